// The watchdog's passes, driven one by one without the 2-second sleep, against real
// stand-in cores.
#include "core/watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/connect.h"
#include "core/stop.h"
#include "support/core_fixture.h"
#include "json/json.h"
#include "app/settings.h"
#include "proxy/proxy.h"
#include "support/desktop_proxy.h"

namespace twvpn_desktop {
namespace {

using testing::wait_until;

const std::string kStartedLine = "\x1b[36mINFO\x1b[0m[0000] sing-box stand-in started";
const std::string kLostLine = "\x1b[31mERROR\x1b[0m[0005] outbound/vless[proxy]: connection lost";
const RefreshStarter kNoRefresh = [](const App&) {};

class WatchdogTest : public testing::CoreTest {
 protected:
  // Tells the running stand-in core to exit with code 0, then drives passes until the
  // watchdog has reported it.
  void end_core_and_watch() {
    const std::size_t reported = app_.shell->events_named("error").size();
    testing::write_file(work_folder() / "exit-now", "");
    ASSERT_TRUE(wait_until([&] { return !log_lines().empty() && log_lines().back() == "stopping on request"; }));
    ASSERT_TRUE(wait_until([&] {
      watchdog_pass(app, passes_, kNoRefresh);
      return app_.shell->events_named("error").size() > reported;
    }));
  }
  std::vector<testing::RecordedEvent> events_after_connect() {
    auto events = app_.shell->events();
    events.erase(events.begin());  // the connect's own push
    return events;
  }

  std::uint64_t passes_ = 0;
};

TEST_F(WatchdogTest, CoreExitWhileConnectedIsReportedAfterTheView) {
  ASSERT_TRUE(connect_blocking(app).ok());
  end_core_and_watch();
  const auto events = events_after_connect();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "state");
  EXPECT_NE(events[0].payload.find("\"connected\":false"), std::string::npos);
  EXPECT_EQ(events[1], (testing::RecordedEvent{"error", json_string("core_failed:" + kLostLine)}));
  EXPECT_EQ(core_id(), 0);
  EXPECT_FALSE(app.state->lock_state()->connected);
  EXPECT_FALSE(std::filesystem::exists(settings_path())) << "tun mode: nothing saved, nothing written";
}

TEST_F(WatchdogTest, LooksAtTheCoreOnlyWhileConnected) {
  // A core that has exited, held while not connected (as during a connect's wait).
  auto exited = platform::ChildProcess::start("/bin/true", {});
  ASSERT_TRUE(exited);
  const long id = exited->id();
  ASSERT_TRUE(wait_until([&] { return !testing::process_alive(id); }));
  app.state->lock_state()->core = std::move(exited);
  for (int i = 0; i < 3; ++i) watchdog_pass(app, passes_, kNoRefresh);
  EXPECT_EQ(core_id(), id);
  EXPECT_TRUE(app_.shell->events().empty());

  // Connected with no process counts as an exit; an empty log gives the bare prefix.
  {
    auto state = app.state->lock_state();
    state->core.reset();
    state->connected = true;
  }
  watchdog_pass(app, passes_, kNoRefresh);
  EXPECT_FALSE(app.state->lock_state()->connected);
  EXPECT_EQ(app_.shell->events_named("error"),
            (std::vector<testing::RecordedEvent>{{"error", json_string("core_failed:")}}));
}

TEST_F(WatchdogTest, RefreshStartsAfterEvery1800thPass) {
  std::vector<std::uint64_t> started_at;
  const RefreshStarter record = [&](const App&) { started_at.push_back(passes_); };
  while (passes_ < 5399) watchdog_pass(app, passes_, record);
  EXPECT_EQ(started_at, (std::vector<std::uint64_t>{1800, 3600}));
}

// A core log line that is not UTF-8 is not kept, and nothing else changes: 5 seconds on,
// the core writing all the while, it still runs and the state is still connected.
TEST_F(WatchdogTest, ALogLineThatIsNotUtf8LeavesTheConnectionUp) {
  behave("bad-utf8");
  const auto connected = connect_blocking(app);
  ASSERT_TRUE(connected.ok()) << connected.error();
  const long core = core_id();
  const int written = testing::lines_after_bad(work_folder());
  // What is tested is that the core outlives its writes meanwhile, so a fixed time passes.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  watchdog_pass(app, passes_, kNoRefresh);
  EXPECT_GE(testing::lines_after_bad(work_folder()), written + 10) << "lines kept coming";
  EXPECT_TRUE(testing::process_alive(core));
  EXPECT_EQ(core_id(), core);
  EXPECT_TRUE(app.state->lock_state()->connected);
  EXPECT_TRUE(app_.shell->events_named("error").empty());
  EXPECT_EQ(log_lines(), std::vector<std::string>{kStartedLine}) << "lines after the bad one are not kept";
}

class ProxyPortWatchdog : public WatchdogTest {};

TEST_F(ProxyPortWatchdog, ExitInProxyModeClearsTheSavedCopyAndRestoresOnlyOurs) {
  const Saved elsewhere = testing::set_user_proxy(true, "other", 8080);
  const Saved user = testing::set_user_proxy(false, "corp", 3128);
  struct Case {
    const char* what;
    bool changed_by_user;
    Saved expected;
  };
  const Case cases[] = {
      {"still ours", false, user},
      {"the user pointed it elsewhere", true, elsewhere},
  };
  set_mode(Mode::proxy);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::set_user_proxy(false, "corp", 3128);
    ASSERT_TRUE(connect_blocking(app).ok());
    if (c.changed_by_user) testing::set_user_proxy(true, "other", 8080);
    end_core_and_watch();
    EXPECT_EQ(read_proxy().value(), c.expected);
    EXPECT_EQ(app.state->lock_state()->settings.proxy_saved, std::nullopt);
    EXPECT_EQ(load_settings(settings_path().parent_path()).settings.proxy_saved, std::nullopt);
    std::filesystem::remove(work_folder() / "exit-now");
  }
}

}  // namespace
}  // namespace twvpn_desktop
