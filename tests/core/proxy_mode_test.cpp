// Connecting in "proxy" mode: the system proxy is pointed at the core and the user's
// values come back at the stop, also when connects overlap or the registry refuses.
// Every core here listens on the local proxy port, so these tests hold its lock.
#include <future>

#include <gtest/gtest.h>

#include "core/connect.h"
#include "platform/http.h"
#include "support/test_service.h"
#include "core/stop.h"
#include "support/core_fixture.h"
#include "support/full_disk.h"
#include "app/settings.h"
#include "proxy/proxy.h"
#include "support/desktop_proxy.h"

namespace twvpn_desktop {
namespace {

using testing::wait_until;

class ProxyPortConnect : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    set_mode(Mode::proxy);
    kUser = testing::set_user_proxy(false, "corp", 3128);
  }
  std::optional<Saved> saved() { return app.state->lock_state()->settings.proxy_saved; }
  std::optional<Saved> saved_on_disk() {
    return load_settings(settings_path().parent_path()).settings.proxy_saved;
  }
  std::filesystem::path kioslaverc() const { return home_.path() / "config" / "kioslaverc"; }

  Saved kUser;
};

TEST_F(ProxyPortConnect, AppliesOurSettingAndRestoresTheUsersAtStop) {
  const auto first = connect_blocking(app);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(read_proxy().value(), own_proxy_setting());
  EXPECT_EQ(saved(), kUser);
  EXPECT_EQ(saved_on_disk(), kUser) << "saved before the view was pushed";

  // Connecting again ends the first connection (restoring) and applies ours anew.
  const long first_core = core_id();
  ASSERT_TRUE(connect_blocking(app).ok());
  EXPECT_FALSE(testing::process_alive(first_core));
  EXPECT_EQ(saved(), kUser);

  stop_core(*app.state->lock_state());
  EXPECT_EQ(read_proxy().value(), kUser);
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_EQ(saved_on_disk(), std::nullopt);
}

// What a browser following the system proxy would do: its requests reach loopback
// servers through the core, plain ones and HTTPS through a tunnel.
TEST_F(ProxyPortConnect, RequestsFlowThroughTheSystemProxyWhileConnected) {
  ASSERT_TRUE(connect_blocking(app).ok());
  ASSERT_TRUE(wait_for_local_proxy());
  const std::string proxy = "http://" + read_proxy().value().server;

  httplib::Server plain;
  plain.Get("/hello", [](const httplib::Request&, httplib::Response& answer) { answer.set_content("plain", "text/plain"); });
  const int plain_port = plain.bind_to_any_port("127.0.0.1");
  std::thread plain_thread([&] { plain.listen_after_bind(); });
  const auto ca_file = testing::TestService::ca_file();
  testing::TestService secure;
  secure.routes().Get("/hello", [](const httplib::Request&, httplib::Response& answer) { answer.set_content("secure", "text/plain"); });
  secure.start();

  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:" + std::to_string(plain_port) + "/hello", "plain"},
      {secure.base() + "/hello", "secure"},
  };
  const auto get = [&](const std::string& url) {
    platform::HttpRequest request;
    request.url = url;
    request.time_limit = std::chrono::seconds(20);
    request.proxy_choice = platform::ProxyChoice::given;
    request.proxy = proxy;
    request.extra_ca_file = ca_file.string();
    return platform::http_get(request);
  };
  for (const auto& [url, body] : cases) {
    SCOPED_TRACE(url);
    const auto answer = get(url);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, body);
  }

  // With the core gone the same requests fail: they did go through it.
  stop_core(*app.state->lock_state());
  EXPECT_EQ(read_proxy().value(), kUser);
  for (const auto& [url, body] : cases) EXPECT_FALSE(get(url).ok()) << url;
  plain.stop();
  plain_thread.join();
}

TEST_F(ProxyPortConnect, OverlappingConnectsKeepTheUsersValues) {
  auto earlier = std::async(std::launch::async, [this] { return connect_blocking(app); });
  ASSERT_TRUE(wait_until([&] { return core_id() != 0; }));
  auto later = std::async(std::launch::async, [this] { return connect_blocking(app); });
  const auto first = earlier.get();
  const auto second = later.get();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(saved(), kUser);
  EXPECT_EQ(saved_on_disk(), kUser);

  stop_core(*app.state->lock_state());
  EXPECT_EQ(read_proxy().value(), kUser) << "the user's browser must not be left on a dead proxy";
}

// KDE's file is switched after GNOME's settings; one that GLib cannot read fails the connect.
TEST_F(ProxyPortConnect, ASettingsStoreThatCannotBeReadStopsTheCoreAndKeepsNoCopy) {
  std::filesystem::create_directories(kioslaverc().parent_path());
  testing::write_file(kioslaverc(), "[Proxy Settings][Nested]\nProxyType=0\n");
  const auto result = connect_blocking(app);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "proxy_failed");
  EXPECT_EQ(core_id(), 0);
  EXPECT_FALSE(app.state->lock_state()->connected);
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_EQ(saved_on_disk(), std::nullopt);
  EXPECT_EQ(testing::read_file(kioslaverc()), "[Proxy Settings][Nested]\nProxyType=0\n");
  std::filesystem::remove(kioslaverc());
  EXPECT_EQ(read_proxy().value(), kUser) << "GNOME's settings untouched";
  EXPECT_TRUE(app_.shell->events_named("state").empty());
}

// Without the copy on disk, a crash while our setting is in force would leave nothing to
// put back: the connect applies nothing.
TEST_F(ProxyPortConnect, ACopyThatCannotBeSavedStopsTheConnectBeforeAnyWrite) {
  save_settings(*app.state->lock_state());
  testing::FullDisk disk(settings_path().parent_path());
  if (disk.unavailable()) GTEST_SKIP() << *disk.unavailable();
  testing::write_file(kioslaverc(), "[Proxy Settings]\nProxyType=0\n");
  const Saved before = read_proxy().value();

  const auto result = connect_blocking(app);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "proxy_failed");
  EXPECT_EQ(core_id(), 0);
  EXPECT_FALSE(app.state->lock_state()->connected);
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_EQ(read_proxy().value(), before) << "nothing written to the system proxy";
  EXPECT_EQ(testing::read_file(kioslaverc()), "[Proxy Settings]\nProxyType=0\n");
  EXPECT_TRUE(app_.shell->events_named("state").empty());
}

// Our own setting found in force with no copy held (a crash left it): taking it for the
// user's would make the disconnect put our dead port back.
TEST_F(ProxyPortConnect, OurOwnSettingIsNeverKeptAsTheUsers) {
  ASSERT_TRUE(write_proxy(own_proxy_setting()).ok());
  ASSERT_TRUE(connect_blocking(app).ok());
  EXPECT_EQ(read_proxy().value(), own_proxy_setting());
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_EQ(saved_on_disk(), std::nullopt);
}

}  // namespace
}  // namespace twvpn_desktop
