// The connect procedure and the full stop against the stand-in core: real processes,
// real pipes, the stand-in registry hive and a settings file in a temporary home.
#include "core/connect.h"

#include <future>

#include <gtest/gtest.h>

#include "core/stop.h"
#include "support/core_fixture.h"
#include "app/settings.h"
#include "app/view.h"

namespace twvpn_desktop {
namespace {

using testing::wait_until;

const std::string kStarted = "\x1b[36mINFO\x1b[0m[0000] sing-box stand-in started";

using ConnectTest = testing::CoreTest;

TEST_F(ConnectTest, StartsTheCoreWithItsDocumentAndPushesTheView) {
  const auto result = connect_blocking(app);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->connected);
  EXPECT_TRUE(result->active);

  const auto events = app_.shell->events_named("state");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, serialize_view(*result));
  ASSERT_TRUE(wait_for_core_started());
  EXPECT_EQ(testing::read_file(work_folder() / "received.json"),
            *serialize_core_config(build_core_config(testing::sample_server(), Mode::tun)));
  EXPECT_TRUE(testing::process_alive(core_id()));
  EXPECT_EQ(log_lines(), std::vector<std::string>{kStarted});
  EXPECT_FALSE(std::filesystem::exists(settings_path())) << "tun mode with nothing saved writes no settings";
}

// Failures found before the stop leave a connection in place as it was.
TEST_F(ConnectTest, EarlyFailuresLeaveTheConnectionInPlace) {
  ASSERT_TRUE(connect_blocking(app).ok());
  const long running = core_id();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"no local data folder", [] { ::unsetenv("XDG_DATA_HOME"); ::unsetenv("HOME"); }, "core_missing"},
      {"no server", [this] { app.state->lock_state()->settings.server.reset(); }, "expired"},
      {"expires this second", [this] { app.state->lock_state()->settings.expires_at = unix_now(); }, "expired"},
      {"expired", [this] { app.state->lock_state()->settings.expires_at = -1; }, "expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const Settings before = app.state->lock_state()->settings;
    c.arrange();
    const auto result = connect_blocking(app);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(core_id(), running);
    EXPECT_TRUE(testing::process_alive(running));
    EXPECT_TRUE(app.state->lock_state()->connected);
    app.state->lock_state()->settings = before;
    ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
  }
  EXPECT_EQ(app_.shell->events_named("state").size(), 1u) << "failures push nothing";
}

TEST_F(ConnectTest, FailedStartAnswersWithTheExplainingLine) {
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
    EXPECT_FALSE(app.state->lock_state()->connected);
  }
  EXPECT_FALSE(testing::process_alive(previous)) << "the connection in place was ended";
  EXPECT_EQ(app_.shell->events_named("state").size(), 1u);
}

// Failures after the full stop leave no connection: the one in place has been ended.
TEST_F(ConnectTest, LateFailuresEndTheConnectionInPlace) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<void()> repair;
  };
  const Case cases[] = {
      {"working folder blocked by a file",
       [this] {
         std::filesystem::remove_all(work_folder());
         testing::write_file(work_folder(), "");
       },
       [this] { std::filesystem::remove(work_folder()); }},
      {"server text that cannot be serialised",
       [this] { app.state->lock_state()->settings.server->host = "\xff"; },
       [this] { app.state->lock_state()->settings.server = testing::sample_server(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(connect_blocking(app).ok());
    const long running = core_id();
    c.arrange();
    const auto result = connect_blocking(app);
    c.repair();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "core_failed");
    EXPECT_EQ(core_id(), 0);
    EXPECT_FALSE(testing::process_alive(running));
    EXPECT_FALSE(app.state->lock_state()->connected);
  }
  EXPECT_EQ(app_.shell->events_named("state").size(), std::size(cases)) << "failures push nothing";
}

TEST_F(ConnectTest, DisconnectDuringTheWaitFailsTheConnect) {
  auto pending = std::async(std::launch::async, [this] { return connect_blocking(app); });
  long starting = 0;
  // Held from the moment the core is stored, the state lock keeps the connect in its wait
  // until the stop below has run, however slowly the core comes up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto state = app.state->lock_state();
    if (state->core) {
      ASSERT_FALSE(state->connected) << "the connect finished before the test could stop it";
      starting = state->core->id();
      ASSERT_TRUE(wait_until([&] { return state->core_log->lines() == std::vector<std::string>{kStarted}; }));
      stop_core(*state);
      break;
    }
    state.unlock();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto result = pending.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "core_failed:" + kStarted);
  EXPECT_FALSE(app.state->lock_state()->connected);
  EXPECT_FALSE(testing::process_alive(starting));
}

TEST_F(ConnectTest, NoCoreStartsAfterTheExitStop) {
  stop_core_for_exit(*app.state->lock_state());
  const auto result = connect_blocking(app);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "core_failed");
  EXPECT_EQ(core_id(), 0);
  EXPECT_FALSE(std::filesystem::exists(work_folder() / "received.json"));
}

TEST_F(ConnectTest, StopWithNothingRunningOnlyClearsConnected) {
  auto state = app.state->lock_state();
  state->connected = true;
  stop_core(*state);
  EXPECT_FALSE(state->connected);
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

}  // namespace
}  // namespace twvpn_desktop
