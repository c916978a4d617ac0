// The Linux desktop's own proxy settings, which "proxy" mode switches: GNOME's GSettings
// schemas org.gnome.system.proxy* (read by GNOME, Cinnamon, MATE, Xfce and GTK programs,
// Chromium, Firefox and GLib's proxy resolver) and KDE's kioslaverc. Any thread may call;
// the callers serialise (the state lock, or the start-up before it takes that lock).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/sys_result.h"

namespace twvpn_desktop::platform {

enum class DesktopProxyStore { gnome, kde };

// Values of one store in its own text form. GNOME's keys are named "<key>" for the schema
// org.gnome.system.proxy and "<child>.<key>" for its children ("mode", "http.host"), with
// GVariant text values ("'manual'", "20808"); KDE's are the keys of kioslaverc's group
// "Proxy Settings" with the file's own text.
using DesktopProxyValues = std::map<std::string, std::string>;

// The stores this user's desktop has: GNOME's when its schemas are installed and GSettings
// keeps what is written (not its memory backend); KDE's when the user has a kioslaverc or
// XDG_CURRENT_DESKTOP names KDE.
std::vector<DesktopProxyStore> find_desktop_proxy_stores();

struct DesktopProxyRead {
  DesktopProxyValues own;       // the keys the user has set; one left at its default is missing
  DesktopProxyValues in_force;  // what readers see; GNOME's defaults included
};

// The given keys of a store. Fails when the store cannot be read (a kioslaverc that is
// unreadable or that GLib's key file cannot parse, a key the schema lacks).
SysResult<DesktopProxyRead> read_desktop_proxy(DesktopProxyStore store, const std::vector<std::string>& keys);

// Gives each of `keys` its value from `values`, or takes it back to its default (GNOME) or
// out of the file (KDE) when `values` has none, then tells the desktop's programs. GNOME:
// one change per schema, the schemas in the order their first key appears in `keys`, each
// applied at once, checked by reading back. KDE: the file is replaced in one rename, every
// other group and key as it was, then the reparse signal goes out on the session bus.
SysStatus write_desktop_proxy(DesktopProxyStore store, const std::vector<std::string>& keys,
                              const DesktopProxyValues& values);

}  // namespace twvpn_desktop::platform
