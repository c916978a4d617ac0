// The network commands through the dispatcher, against the service address built into
// the test build (a loopback HTTPS service) and, in proxy mode, the stand-in core's
// local proxy.
#include <csignal>
#include <gtest/gtest.h>

#include "build_config.h"
#include "support/core_fixture.h"
#include "app/view.h"
#include "support/command_call.h"
#include "support/test_service.h"

namespace twvpn_desktop {
namespace {

using nlohmann::json;

// The answer's success and its JSON value.
std::pair<bool, json> call(const App& app, std::string name, json arguments = json::object()) {
  const testing::Answer answer = testing::call_and_wait(app, std::move(name), std::move(arguments));
  return {answer.ok, answer.payload.empty() ? json() : json::parse(answer.payload)};
}

constexpr const char* kLink =
    "vless://id-1@new.example:8443?security=reality&sni=s.example&pbk=KEY&sid=ab#name";

class BuiltInServiceCommands : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (std::string_view(build::kTestCaFile).empty()) {
      GTEST_SKIP() << "a production build: its service is not on this machine";
    }
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                             "https_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(name);
    }
    const std::string base = build::kServiceBase;
    service = std::make_unique<testing::TestService>(std::stoi(base.substr(base.rfind(':') + 1)));
    service->routes().Get("/sub/AbCdEf123456", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("subscription-userinfo", "upload=0; expire=4102444800");
      response.set_content(kLink, "text/plain");
    });
    service->routes().Get("/json", [this](const httplib::Request& request, httplib::Response& response) {
      ip_requests_from.push_back(request.get_header_value("user-agent"));
      response.set_content(R"({"ip":"192.0.2.9","country":"MN","city":"Darkhan","org":"x"})", "application/json");
    });
    service->start();
    auto state = app.state->lock_state();
    state->settings = Settings{};
    state->settings.lang = "en";
  }

  std::unique_ptr<testing::TestService> service;
  std::vector<std::string> ip_requests_from;
};

TEST_F(BuiltInServiceCommands, SignInRefreshAndCheckIp) {
  auto [signed_in, view] = call(app, "sign_in", {{"input", "  https://tarnwickel.mn/k/AbCdEf123456/?x#y "}});
  ASSERT_TRUE(signed_in) << view;
  EXPECT_EQ(view, json::parse(R"({"signed_in":true,"active":true,"expires_at":4102444800,"connected":false,"mode":"tun","lang":"en"})"));
  EXPECT_EQ(app.state->lock_state()->settings.server->host, "new.example");

  auto [refreshed, refreshed_view] = call(app, "refresh");
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(refreshed_view, view);
  EXPECT_EQ(app_.shell->events_named("state").size(), 2u);

  auto [checked, info] = call(app, "check_ip");
  ASSERT_TRUE(checked) << info;
  EXPECT_EQ(info, json::parse(R"({"ip":"192.0.2.9","country":"MN","city":"Darkhan"})"));

  auto [missing, code] = call(app, "sign_in", {{"input", "AbCdEf123457"}});
  EXPECT_FALSE(missing);
  EXPECT_EQ(code, "not_found");
}

// Binds the local proxy port too: while connected in proxy mode the IP check goes through
// the core's local proxy, so it sees what the tunnel sees, and fails when the core has died.
TEST_F(BuiltInServiceCommands, ProxyPortCheckIpGoesThroughTheLocalProxyWhileConnected) {
  ASSERT_TRUE(call(app, "sign_in", {{"input", "AbCdEf123456"}}).first);
  ASSERT_TRUE(call(app, "set_mode", {{"mode", "proxy"}}).first);
  const auto [connected, answer] = call(app, "connect");
  ASSERT_TRUE(connected) << answer;
  ASSERT_TRUE(wait_for_local_proxy());
  EXPECT_TRUE(call(app, "check_ip").first) << "through the stand-in core's proxy";

  // The core dies behind the state's back (no watchdog runs here): the proxy is gone.
  const long core = core_id();
  ASSERT_EQ(::kill(static_cast<pid_t>(core), SIGKILL), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !testing::process_alive(core); }));
  EXPECT_EQ(call(app, "check_ip"), std::make_pair(false, json("network")));

  ASSERT_TRUE(call(app, "disconnect").first);
  EXPECT_TRUE(call(app, "check_ip").first) << "not connected: straight to the service";
  EXPECT_EQ(ip_requests_from.size(), 2u);
}

}  // namespace
}  // namespace twvpn_desktop
