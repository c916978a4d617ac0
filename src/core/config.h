// The configuration document handed to the proxy core on its standard input. Pure
// functions; any thread.
#pragma once

#include <optional>
#include <string>

#include "json/json_value.h"
#include "app/records.h"

namespace twvpn_desktop {

// The local mixed proxy of "proxy" mode: 127.0.0.1 and this port.
inline constexpr int kLocalProxyPort = 20808;

// The document for `server` in `mode`. Depends on nothing else, so the same input always
// gives the same bytes; it owns copies of the server's texts.
JsonValue build_core_config(const Vless& server, Mode mode);

// Compact serialisation: members in ascending key order, no white space, "/" and
// non-ASCII written raw. Nothing when a text is not valid UTF-8.
std::optional<std::string> serialize_core_config(const JsonValue& document);

}  // namespace twvpn_desktop
