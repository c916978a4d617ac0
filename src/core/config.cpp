#include "core/config.h"

namespace twvpn_desktop {
namespace {

using Member = JsonValue::Member;

JsonValue object(auto&&... members) { return JsonValue::object(std::forward<decltype(members)>(members)...); }
JsonValue array(auto&&... items) { return JsonValue::array(std::forward<decltype(items)>(items)...); }

JsonValue inbound(Mode mode) {
  if (mode == Mode::proxy) {
    return object(Member{"listen", "127.0.0.1"}, Member{"listen_port", kLocalProxyPort},
                  Member{"tag", "mixed-in"}, Member{"type", "mixed"});
  }
  return object(Member{"address", array("172.19.0.1/30")}, Member{"auto_route", true},
                Member{"interface_name", "TARNWICKEL"}, Member{"mtu", 9000},
                Member{"stack", "mixed"}, Member{"strict_route", true}, Member{"tag", "tun-in"},
                Member{"type", "tun"});
}

JsonValue server_outbound(const Vless& server) {
  return object(
      Member{"flow", JsonValue::text(server.flow)}, Member{"server", JsonValue::text(server.host)},
      Member{"server_port", std::uint64_t{server.port}}, Member{"tag", "proxy"},
      Member{"tls",
             object(Member{"enabled", true},
                    Member{"reality", object(Member{"enabled", true},
                                             Member{"public_key", JsonValue::text(server.public_key)},
                                             Member{"short_id", JsonValue::text(server.short_id)})},
                    Member{"server_name", JsonValue::text(server.sni)},
                    Member{"utls", object(Member{"enabled", true},
                                          Member{"fingerprint", JsonValue::text(server.fingerprint)})})},
      Member{"type", "vless"}, Member{"uuid", JsonValue::text(server.uuid)});
}

}  // namespace

JsonValue build_core_config(const Vless& server, Mode mode) {
  return object(
      Member{"dns", object(Member{"final", "remote"},
                           Member{"servers", array(object(Member{"detour", "proxy"}, Member{"server", "1.1.1.1"},
                                                          Member{"tag", "remote"}, Member{"type", "https"}),
                                                   object(Member{"tag", "local"}, Member{"type", "local"}))},
                           Member{"strategy", "ipv4_only"})},
      Member{"inbounds", array(inbound(mode))},
      Member{"log", object(Member{"level", "warn"}, Member{"timestamp", true})},
      Member{"outbounds", array(server_outbound(server), object(Member{"tag", "direct"}, Member{"type", "direct"}))},
      Member{"route", object(Member{"auto_detect_interface", true}, Member{"default_domain_resolver", "local"},
                             Member{"final", "proxy"},
                             Member{"rules", array(object(Member{"action", "sniff"}),
                                                   object(Member{"action", "hijack-dns"}, Member{"protocol", "dns"}),
                                                   object(Member{"ip_is_private", true}, Member{"outbound", "direct"}))})});
}

std::optional<std::string> serialize_core_config(const JsonValue& document) { return document.serialize(); }

}  // namespace twvpn_desktop
