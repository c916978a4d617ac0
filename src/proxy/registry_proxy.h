// The Windows shape of the system proxy: the three WinINet values of the current user,
// their text forms, and the key that holds them. The Windows build switches these; the
// Linux tests run the same rules against a stand-in hive.
#pragma once

#include <string>
#include <string_view>

#include "platform/registry.h"

namespace twvpn_desktop {

// Where WinINet keeps the current user's proxy values.
inline constexpr std::string_view kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

platform::SysResult<platform::RegistryKey> open_internet_settings();

// Registry text data (UTF-16LE) to UTF-8 and back; exposed for tests.
std::string registry_text(const platform::RegistryValue& value);
std::string registry_sz_bytes(std::string_view utf8);

}  // namespace twvpn_desktop
