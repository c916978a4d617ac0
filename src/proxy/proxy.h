// The system proxy that "proxy" mode switches: reading the user's values, pointing them at
// the core's local proxy and putting them back. Windows: the WinINet values of the
// current user (registry_proxy.cpp); Linux: the desktop's own settings, GNOME's and KDE's
// (desktop_proxy.cpp). Runs on the caller's thread; every caller but the start-up repair
// holds the state lock, which serialises them.
#pragma once

#include <string>
#include <string_view>

#include "app/records.h"
#include "platform/sys_result.h"

namespace twvpn_desktop {

// Addresses that never go through our proxy: loopback, the private networks and names
// without a dot ("<local>").
extern const std::string_view kProxyBypassList;

// The system proxy server text of our own setting, and how we recognise it.
std::string local_proxy_address();

// Our own setting: enabled, the local proxy address, the bypass list.
Saved own_proxy_setting();

// Whether `values` are our own setting: enabled and pointing at the local proxy address.
bool is_own_proxy_setting(const Saved& values);

// The user's values as a `Saved`; `own_proxy_setting()` when what is in force is ours.
platform::SysResult<Saved> read_proxy();

// Applies `saved`: our own setting, or a copy read before. Stops at the first failure;
// what was written before it stays.
platform::SysStatus write_proxy(const Saved& saved);

// Writes `saved` back only while our own setting is still in force, so a change the user
// made meanwhile is never overwritten.
platform::SysStatus restore_proxy(const Saved& saved);

}  // namespace twvpn_desktop
