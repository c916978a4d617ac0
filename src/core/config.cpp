#include "core/config.h"

namespace twvpn_desktop {
namespace {

using nlohmann::json;

json inbound(Mode mode) {
  if (mode == Mode::proxy) {
    return {{"listen", "127.0.0.1"}, {"listen_port", kLocalProxyPort}, {"tag", "mixed-in"},
            {"type", "mixed"}};
  }
  return {{"address", json::array({"172.19.0.1/30"})},
          {"auto_route", true},
          {"interface_name", "TARNWICKEL"},
          {"mtu", 9000},
          {"stack", "mixed"},
          {"strict_route", true},
          {"tag", "tun-in"},
          {"type", "tun"}};
}

json server_outbound(const Vless& server) {
  return {{"flow", server.flow},
          {"server", server.host},
          {"server_port", server.port},
          {"tag", "proxy"},
          {"tls",
           {{"enabled", true},
            {"reality",
             {{"enabled", true}, {"public_key", server.public_key}, {"short_id", server.short_id}}},
            {"server_name", server.sni},
            {"utls", {{"enabled", true}, {"fingerprint", server.fingerprint}}}}},
          {"type", "vless"},
          {"uuid", server.uuid}};
}

}  // namespace

json build_core_config(const Vless& server, Mode mode) {
  return {
      {"dns",
       {{"final", "remote"},
        {"servers",
         json::array({
             {{"detour", "proxy"}, {"server", "1.1.1.1"}, {"tag", "remote"}, {"type", "https"}},
             {{"tag", "local"}, {"type", "local"}},
         })},
        {"strategy", "ipv4_only"}}},
      {"inbounds", json::array({inbound(mode)})},
      {"log", {{"level", "warn"}, {"timestamp", true}}},
      {"outbounds", json::array({server_outbound(server), {{"tag", "direct"}, {"type", "direct"}}})},
      {"route",
       {{"auto_detect_interface", true},
        {"default_domain_resolver", "local"},
        {"final", "proxy"},
        {"rules", json::array({
                      {{"action", "sniff"}},
                      {{"action", "hijack-dns"}, {"protocol", "dns"}},
                      {{"ip_is_private", true}, {"outbound", "direct"}},
                  })}}},
  };
}

std::optional<std::string> serialize_core_config(const json& document) {
  try {
    return document.dump();
  } catch (const json::type_error&) {
    return std::nullopt;
  }
}

}  // namespace twvpn_desktop
