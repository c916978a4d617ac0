// A separate program for the crash tests, so that they can kill it for real.
//   connect-stop   a signed-in "proxy" connect, then a stop
//   connect-crash  the same connect, then a kill instead of the stop
//   start          the program's set-up routine, against a desktop without a window system
//   seed-on, seed-off  GNOME's proxy as a user has it, on or off
//   read           read_proxy's answer, on standard error as "read <server>"
// This test program's GSettings keep what they read until a main loop tells them of a
// change, so the settings another process changed are read in a fresh one.
// With TWVPN_TEST_FULL_DISK set, the settings folder is on a full file system for this
// run only (exit code 77 when that cannot be had), so every save of this run fails and
// the folder's files stay as they were.
// Every file replacement (the settings file, the stand-in hive) ends in one rename; each
// is reported on standard error as "replace <file name>", and each flush to disk as
// "flush <folder name>". With TWVPN_TEST_KILL_AT_REPLACE set to N, the program kills
// itself just before its N-th rename, as a crash or a forced shutdown would.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

#include "app/settings.h"
#include "shell/startup.h"
#include "core/connect.h"
#include "core/stop.h"
#include "platform/files.h"
#include "support/core_fixture.h"
#include "support/desktop_proxy.h"
#include "support/fake_desktop.h"
#include "support/full_disk.h"

namespace {

void report(std::string_view line) {
  std::string text = std::string(line) + "\n";
  [[maybe_unused]] auto ignored = ::write(2, text.data(), text.size());
}

std::filesystem::path data_folder() {
  return *twvpn_desktop::platform::roaming_data_folder() / "com.tarnwickel.vpn";
}

int connect_then(bool stop) {
  using namespace twvpn_desktop;
  twvpn_desktop::testing::TestApp test_app;
  const App app = test_app.app();
  {
    auto state = app.state->lock_state();
    state->settings.token = "AbC123def456";
    state->settings.server = twvpn_desktop::testing::sample_server();
    state->settings.mode = Mode::proxy;
    state->settings.lang = "en";
    state->settings_path = data_folder() / "settings.json";
  }
  const auto connected = connect_blocking(app);
  if (!connected.ok()) {
    report("connect failed: " + connected.error());
    return 1;
  }
  if (!stop) ::kill(::getpid(), SIGKILL);
  stop_core(*app.state->lock_state());
  return 0;
}

int start_up() {
  using namespace twvpn_desktop;
  const auto state = std::make_shared<AppState>();
  const DesktopApp app{state, std::make_shared<twvpn_desktop::testing::FakeDesktop>(state, data_folder())};
  const auto set_up = setup_app(app);
  if (!set_up.ok()) report("set-up failed: " + set_up.error());
  // Ends here, its watchdog thread still asleep, as a program ended after its start would.
  ::_exit(set_up.ok() ? 0 : 1);
}

}  // namespace

// Takes the place of the C library's rename for this program and the library linked in.
extern "C" int rename(const char* from, const char* to) noexcept {
  static int count = 0;
  ++count;
  if (const char* kill_at = std::getenv("TWVPN_TEST_KILL_AT_REPLACE");
      kill_at && std::atoi(kill_at) == count) {
    ::kill(::getpid(), SIGKILL);
  }
  report("replace " + std::filesystem::path(to).filename().string());
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

// Likewise for the flushes: the folder of the file behind `fd`.
namespace {
int report_flush(int fd, long call) {
  std::error_code error;
  const auto file = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  report("flush " + file.parent_path().filename().string());
  return static_cast<int>(::syscall(call, fd));
}
}  // namespace

extern "C" int fdatasync(int fd) { return report_flush(fd, SYS_fdatasync); }
extern "C" int fsync(int fd) { return report_flush(fd, SYS_fsync); }

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  std::optional<twvpn_desktop::testing::FullDisk> full_disk;
  if (std::getenv("TWVPN_TEST_FULL_DISK")) {
    full_disk.emplace(data_folder());
    if (full_disk->unavailable()) {
      report("no full disk: " + *full_disk->unavailable());
      return 77;
    }
  }
  if (mode == "connect-stop") return connect_then(true);
  if (mode == "connect-crash") return connect_then(false);
  if (mode == "start") return start_up();
  if (mode == "seed-on" || mode == "seed-off") {
    twvpn_desktop::testing::set_user_proxy(mode == "seed-on", mode == "seed-on" ? "10.1.2.3" : "corp",
                                           mode == "seed-on" ? 8080 : 3128);
    return 0;
  }
  if (mode == "read") {
    const auto read = twvpn_desktop::read_proxy();
    if (!read.ok()) return 1;
    report("read " + std::to_string(read.value().enable) + " " + read.value().server);
    return 0;
  }
  report("usage: proxy_crash_helper connect-stop|connect-crash|start|seed-on|seed-off|read");
  return 2;
}
