#include "core/config.h"

#include <gtest/gtest.h>

namespace twvpn_desktop {
namespace {

std::string document(const Vless& server, Mode mode) {
  const auto bytes = serialize_core_config(build_core_config(server, mode));
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

Vless empty_server() {
  Vless server;
  server.port = 443;
  return server;
}

// The whole "proxy" document for the all-empty server, byte for byte: key order, no
// white space, bare integers, every boolean true.
constexpr std::string_view kEmptyProxyDocument =
    R"({"dns":{"final":"remote","servers":[{"detour":"proxy","server":"1.1.1.1","tag":"remote","type":"https"},)"
    R"({"tag":"local","type":"local"}],"strategy":"ipv4_only"},)"
    R"("inbounds":[{"listen":"127.0.0.1","listen_port":20808,"tag":"mixed-in","type":"mixed"}],)"
    R"("log":{"level":"warn","timestamp":true},)"
    R"("outbounds":[{"flow":"","server":"","server_port":443,"tag":"proxy","tls":{"enabled":true,)"
    R"("reality":{"enabled":true,"public_key":"","short_id":""},"server_name":"",)"
    R"("utls":{"enabled":true,"fingerprint":""}},"type":"vless","uuid":""},{"tag":"direct","type":"direct"}],)"
    R"("route":{"auto_detect_interface":true,"default_domain_resolver":"local","final":"proxy",)"
    R"("rules":[{"action":"sniff"},{"action":"hijack-dns","protocol":"dns"},{"ip_is_private":true,"outbound":"direct"}]}})";

constexpr std::string_view kTunInbound =
    R"({"address":["172.19.0.1/30"],"auto_route":true,"interface_name":"TARNWICKEL","mtu":9000,)"
    R"("stack":"mixed","strict_route":true,"tag":"tun-in","type":"tun"})";

TEST(CoreConfig, EmptyServerGivesTheExactDocumentInBothModes) {
  const std::string proxy = document(empty_server(), Mode::proxy);
  const std::string tun = document(empty_server(), Mode::tun);
  EXPECT_EQ(proxy, kEmptyProxyDocument);
  EXPECT_EQ(proxy.size(), 756u);
  EXPECT_EQ(tun.size(), 834u);

  // The modes differ only in their one inbound.
  std::string expected_tun(kEmptyProxyDocument);
  const std::string mixed = R"({"listen":"127.0.0.1","listen_port":20808,"tag":"mixed-in","type":"mixed"})";
  expected_tun.replace(expected_tun.find(mixed), mixed.size(), kTunInbound);
  EXPECT_EQ(tun, expected_tun);
}

TEST(CoreConfig, ServerFieldsLandInTheirMembers) {
  const Vless server{"id-1", "Example.COM", 8443, "xtls-rprx-vision", "sni.example",
                     "firefox", "pub/key+", "ab12"};
  const std::string out = document(server, Mode::tun);
  for (std::string_view member :
       {R"("uuid":"id-1")", R"("server":"Example.COM","server_port":8443)",
        R"("flow":"xtls-rprx-vision")", R"("server_name":"sni.example")",
        R"("fingerprint":"firefox")", R"("public_key":"pub/key+","short_id":"ab12")"}) {
    EXPECT_NE(out.find(member), std::string::npos) << member;
  }
}

TEST(CoreConfig, EachTextCharacterCostsItsEscapedLength) {
  const size_t base = document(empty_server(), Mode::proxy).size();
  struct Case {
    std::string text;
    size_t added;
  };
  const Case cases[] = {
      {"a", 1},      {"/", 1},          {"~", 1},  {"\"", 2},       {"\\", 2},
      {"\n", 2},     {"\t", 2},         {"\b", 2}, {"\x01", 6},     {"\x1f", 6},
      {"é", 2},      {"\xE2\x82\xAC", 3}, {"😀", 4}, {"\x7f", 1},
  };
  for (const Case& c : cases) {
    for (std::string Vless::*field : {&Vless::uuid, &Vless::host, &Vless::flow, &Vless::sni,
                                      &Vless::fingerprint, &Vless::public_key, &Vless::short_id}) {
      Vless server = empty_server();
      server.*field = c.text;
      EXPECT_EQ(document(server, Mode::proxy).size(), base + c.added) << "text " << c.text;
    }
  }
  const std::string control = document(Vless{"\x01", "", 443, "", "", "", "", ""}, Mode::proxy);
  EXPECT_NE(control.find(R"("uuid":"\u0001")"), std::string::npos);
}

TEST(CoreConfig, PortIsABareInteger) {
  for (const auto& [port, text] : {std::pair<std::uint16_t, std::string>{443, "443"},
                                   {0, "0"}, {65535, "65535"}}) {
    Vless server = empty_server();
    server.port = port;
    const std::string out = document(server, Mode::proxy);
    EXPECT_NE(out.find("\"server_port\":" + text + ","), std::string::npos);
    EXPECT_EQ(out.size(), 756 - 3 + text.size());
  }
}

TEST(CoreConfig, InvalidUtf8CannotBeSerialised) {
  Vless server = empty_server();
  server.host = "\xff";
  EXPECT_FALSE(serialize_core_config(build_core_config(server, Mode::proxy)).has_value());
}

}  // namespace
}  // namespace twvpn_desktop
