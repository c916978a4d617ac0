// A "proxy" connect and its stop, killed before each of their file writes in turn, then
// the next start's repair: the user's browser must never be left on our dead proxy.
// The helper's core listens on the local proxy port, so these tests hold its lock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <sstream>

#include <gtest/gtest.h>

#include "app/settings.h"
#include "core/config.h"
#include "proxy/proxy.h"
#include "support/core_fixture.h"

namespace twvpn_desktop {
namespace {

struct HelperRun {
  std::optional<int> exit_code;
  std::vector<std::string> replaced;  // file names, one per rename, in order
  std::vector<std::string> flushed;   // folder names, one per flush to disk
  std::string output;
};

HelperRun run_helper(const std::string& mode, int kill_at = 0, bool full_disk = false) {
  if (kill_at > 0) ::setenv("TWVPN_TEST_KILL_AT_REPLACE", std::to_string(kill_at).c_str(), 1);
  if (full_disk) ::setenv("TWVPN_TEST_FULL_DISK", "1", 1);
  auto child = platform::ChildProcess::start(PROXY_CRASH_HELPER, {mode});
  ::unsetenv("TWVPN_TEST_KILL_AT_REPLACE");
  ::unsetenv("TWVPN_TEST_FULL_DISK");
  HelperRun run;
  if (!child) return run;
  child->close_stdin();
  auto errors = child->take_stderr();
  char buffer[4096];
  for (long got; (got = errors->read(buffer, sizeof buffer)) > 0;) run.output.append(buffer, got);
  child->wait();
  run.exit_code = child->exit_code();
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("replace ")) run.replaced.push_back(line.substr(8));
    if (line.starts_with("flush ")) run.flushed.push_back(line.substr(6));
  }
  return run;
}

// A killed helper's core dies with it, and lets go of the port soon after.
bool local_proxy_port_free() {
  return testing::wait_until([] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kLocalProxyPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
    ::close(fd);
    return refused;
  });
}

// What read_proxy answers, read in a process of its own: this one's GSettings would not see
// what the helpers changed.
std::string system_proxy() {
  const HelperRun run = run_helper("read");
  const auto start = run.output.find("read ");
  if (run.exit_code != 0 || start == std::string::npos) return "(unreadable) " + run.output;
  return run.output.substr(start + 5, run.output.find('\n', start) - start - 5);
}

std::string text_of(const Saved& values) { return std::to_string(values.enable) + " " + values.server; }

// The user's proxy, on or off.
struct UsersProxy {
  bool on;
};

class ProxyPortCrash : public testing::CoreTest, public ::testing::WithParamInterface<UsersProxy> {
 protected:
  // The user's own values in the desktop's settings, and the signed-in user's settings file.
  std::string seed() {
    EXPECT_EQ(run_helper(GetParam().on ? "seed-on" : "seed-off").exit_code, 0);
    set_mode(Mode::proxy);
    save_settings(*app.state->lock_state());
    return system_proxy();
  }
};

TEST_P(ProxyPortCrash, NoKillLeavesTheSystemProxyOnOurDeadPort) {
  const std::string user = seed();
  const HelperRun whole = run_helper("connect-stop");
  ASSERT_EQ(whole.exit_code, 0) << whole.output;
  ASSERT_EQ(system_proxy(), user);
  const int writes = static_cast<int>(whole.replaced.size());
  ASSERT_GE(writes, 2) << whole.output;

  int our_setting_applied = 0;
  for (int kill_at = 1; kill_at <= writes; ++kill_at) {
    SCOPED_TRACE("killed before write " + std::to_string(kill_at) + " of " + std::to_string(writes) +
                 ", " + whole.replaced[kill_at - 1]);
    seed();
    ASSERT_TRUE(local_proxy_port_free());
    const HelperRun killed = run_helper("connect-stop", kill_at);
    ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.output;
    const std::string at_kill = system_proxy();
    if (at_kill == text_of(own_proxy_setting())) ++our_setting_applied;

    const HelperRun restart = run_helper("start");
    ASSERT_EQ(restart.exit_code, 0) << restart.output;
    const std::string after = system_proxy();
    EXPECT_NE(after, text_of(own_proxy_setting())) << "after the restart: " << ::testing::PrintToString(after);
    // Each schema changes at once, so whatever a kill leaves goes back to the user's.
    EXPECT_EQ(after, user) << "at the kill: " << at_kill;
    const Settings settings = load_settings(settings_path().parent_path()).settings;
    EXPECT_EQ(settings.token, "AbC123def456") << "the settings file is never torn";
    EXPECT_EQ(settings.proxy_saved, std::nullopt);
  }
  EXPECT_GT(our_setting_applied, 0) << "no kill fell while our setting was in force";
}

// The settings file waits for the disk at each of its saves: the copy is on disk before
// ours is applied, and gone only after the user's values are back.
using ProxyPortFlushes = testing::CoreTest;

TEST_F(ProxyPortFlushes, AConnectAndStopFlushTheSettingsFileAtEachSave) {
  ASSERT_EQ(run_helper("seed-off").exit_code, 0);
  const HelperRun run = run_helper("connect-stop");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(std::count(run.flushed.begin(), run.flushed.end(), "com.tarnwickel.vpn"), 2) << run.output;
  EXPECT_GT(std::count(run.replaced.begin(), run.replaced.end(), "keyfile"), 0) << run.output;
}

// A connect whose copy of the user's values cannot be saved (the disk is full) must leave
// the system proxy alone: after a crash nothing on disk would tell the next start what
// to put back, and the next connect would take our own setting for the user's.
TEST_P(ProxyPortCrash, AConnectThatCannotSaveTheCopyLeavesTheUsersProxy) {
  const std::string user = seed();
  const HelperRun crashed = run_helper("connect-crash", 0, true);
  if (crashed.exit_code == 77) GTEST_SKIP() << crashed.output;
  EXPECT_EQ(crashed.exit_code, 1) << crashed.output;
  EXPECT_NE(crashed.output.find("connect failed: proxy_failed"), std::string::npos) << crashed.output;
  EXPECT_EQ(std::count(crashed.replaced.begin(), crashed.replaced.end(), "keyfile"), 0)
      << "nothing written to the system proxy: " << crashed.output;
  EXPECT_EQ(system_proxy(), user);

  // The disk has room again: a start, a connect and a disconnect.
  ASSERT_TRUE(local_proxy_port_free());
  const HelperRun restart = run_helper("start");
  ASSERT_EQ(restart.exit_code, 0) << restart.output;
  const HelperRun cycle = run_helper("connect-stop");
  ASSERT_EQ(cycle.exit_code, 0) << cycle.output;
  EXPECT_EQ(system_proxy(), user) << "the user's proxy is back after the disconnect";
  EXPECT_EQ(load_settings(settings_path().parent_path()).settings.proxy_saved, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(UsersProxy, ProxyPortCrash,
                         ::testing::Values(UsersProxy{false}, UsersProxy{true}),
                         [](const auto& param_info) { return param_info.param.on ? "on" : "off"; });

}  // namespace
}  // namespace twvpn_desktop
