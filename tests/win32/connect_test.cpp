// The connect procedure and the stop on Windows: the Windows build of the stand-in core
// as core\sing-box.exe, real processes and pipes, the account's real folders and the
// prefix's registry.
#include "core/connect.h"

#include <gtest/gtest.h>

#include "app/settings.h"
#include "app/view.h"
#include "core/config.h"
#include "core/stop.h"
#include "proxy/proxy.h"
#include "support/recording_shell.h"
#include "win32_fixture.h"

namespace twvpn_desktop {
namespace {

using testing::process_alive;
using testing::wait_until;

const std::string kStarted = "\x1b[36mINFO\x1b[0m[0000] sing-box stand-in started";

Vless sample_server() {
  return Vless{"8f2c5f1e-6c4b-4f7e-9d2a-0b1c2d3e4f50", "vpn.example.mn", 443, "xtls-rprx-vision",
               "www.example.com", "chrome", "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw",
               "6ba85179e30d4fc2"};
}

class Win32Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = app.state->lock_state();
    state->settings.token = "AbC123def456";
    state->settings.server = sample_server();
    state->settings.lang = "en";
    state->settings_path = folders.roaming() / "settings.json";
  }
  void TearDown() override { stop_core(*app.state->lock_state()); }

  std::filesystem::path work_folder() const { return folders.local() / "core"; }
  void behave(const std::string& word) {
    std::filesystem::create_directories(work_folder());
    testing::write_file(work_folder() / "behaviour", word);
  }
  long core_id() {
    auto state = app.state->lock_state();
    return state->core ? state->core->id() : 0;
  }
  std::vector<std::string> log_lines() { return app.state->lock_state()->core_log->lines(); }

  testing::ProgramFolders folders;
  testing::TestApp test_app;
  App app = test_app.app();
};

TEST_F(Win32Connect, StartsTheCoreWithItsDocumentAndStopsIt) {
  const auto result = connect_blocking(app);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->connected);
  const auto events = test_app.shell->events_named("state");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, serialize_view(*result));
  // The connect only knows the core still runs after its wait; a slow start may not have
  // read its document yet. The stand-in core says when it has.
  ASSERT_TRUE(wait_until([&] { return log_lines() == std::vector<std::string>{kStarted}; }));
  EXPECT_EQ(testing::read_file(work_folder() / "received.json"),
            *serialize_core_config(build_core_config(sample_server(), Mode::tun)))
      << "the document, byte for byte, with the working folder's path passed intact";
  EXPECT_EQ(log_lines(), std::vector<std::string>{kStarted});
  const long core = core_id();
  EXPECT_TRUE(process_alive(core));
  EXPECT_FALSE(std::filesystem::exists(folders.roaming() / "settings.json"));

  stop_core(*app.state->lock_state());
  EXPECT_FALSE(process_alive(core)) << "terminated and waited for";
  EXPECT_EQ(core_id(), 0);
  EXPECT_FALSE(app.state->lock_state()->connected);
}

TEST_F(Win32Connect, FailedStartAnswersWithTheExplainingLine) {
  ASSERT_TRUE(connect_blocking(app).ok());
  const long previous = core_id();
  const std::pair<std::string, std::string> cases[] = {
      {"fatal", "core_failed:\x1b[31mFATAL\x1b[0m[0000] start service: initialize inbound: bind: address already in use"},
      {"plain-exit", "core_failed:giving up"},
      {"silent", "core_failed:"},
  };
  for (const auto& [behaviour, error] : cases) {
    SCOPED_TRACE(behaviour);
    behave(behaviour);
    const auto result = connect_blocking(app);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), error);
    EXPECT_EQ(core_id(), 0);
  }
  EXPECT_FALSE(process_alive(previous)) << "the connection in place was ended";
}

// Line ends as the core writes them through a Windows pipe: CR LF and lone CRs.
TEST_F(Win32Connect, TheCoreLogTakesLinesAsWritten) {
  behave("crlf");
  ASSERT_FALSE(connect_blocking(app).ok());
  EXPECT_TRUE(wait_until([&] { return log_lines().size() == 7; }));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{kStarted, "alpha", "", "beta\r", "", std::string(8192, 'x'),
                                                   "tail\r"}));
}

TEST_F(Win32Connect, ProxyModePointsTheSystemProxyAtTheCoreAndPutsTheUsersBack) {
  const Saved user{0, "corp:3128", "*.corp;<local>"};
  const auto before = read_proxy();
  ASSERT_TRUE(before.ok()) << before.error();
  ASSERT_TRUE(write_proxy(user).ok());
  app.state->lock_state()->settings.mode = Mode::proxy;

  const auto result = connect_blocking(app);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_proxy().value(), own_proxy_setting());
  EXPECT_EQ(app.state->lock_state()->settings.proxy_saved, user);
  EXPECT_EQ(load_settings(folders.roaming()).settings.proxy_saved, user) << "saved before the view was pushed";
  EXPECT_TRUE(wait_until([&] {
    for (const auto& line : log_lines()) {
      if (line.find("tcp server started at 127.0.0.1:20808") != std::string::npos) return true;
    }
    return false;
  })) << "the core's mixed inbound listens";

  stop_core(*app.state->lock_state());
  EXPECT_EQ(read_proxy().value(), user);
  EXPECT_EQ(load_settings(folders.roaming()).settings.proxy_saved, std::nullopt);
  write_proxy(before.value());
}

}  // namespace
}  // namespace twvpn_desktop
