// GNOME's proxy settings switched on a thread of the program's own while its main loop runs
// GLib's default main context, as a connect or a stop does beside the window, and while
// other programs write their own settings. Under GLib's key-file backend (this test
// program's) every program keeps its settings in one file, which GLib watches.
#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop_proxy.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace twvpn_desktop {
namespace {

using platform::DesktopProxyStore;
using platform::DesktopProxyValues;

const std::vector<std::string> kKeys = {"http.host", "http.port", "https.host", "https.port",
                                        "socks.host", "socks.port", "mode", "ignore-hosts"};

DesktopProxyValues values_of(int round) {
  const std::string host = "'host-" + std::to_string(round) + "'";
  const std::string port = std::to_string(1000 + round);
  return {{"mode", round % 2 ? "'manual'" : "'none'"}, {"ignore-hosts", "['h" + std::to_string(round) + "']"},
          {"http.host", host}, {"http.port", port}, {"https.host", host}, {"https.port", port},
          {"socks.host", host}, {"socks.port", port}};
}

// GLib's own command-line tool in this test program's private desktop, as another program
// of the user's; `script` runs in a shell.
std::optional<platform::ChildProcess> start_gsettings(const std::string& script) {
  return platform::ChildProcess::start(
      "/bin/sh", {"-c", "XDG_CONFIG_HOME=\"$TWVPN_TEST_DESKTOP_HOME\"; export XDG_CONFIG_HOME; " + script});
}

// Runs GLib's default main context on a thread of its own, as GTK's main loop does.
class MainLoopThread {
 public:
  MainLoopThread() : thread_([this] { run(); }) {}
  MainLoopThread(const MainLoopThread&) = delete;
  MainLoopThread& operator=(const MainLoopThread&) = delete;
  ~MainLoopThread() {
    stopping_ = true;
    g_main_context_wakeup(g_main_context_default());
    thread_.join();
  }

 private:
  void run() {
    GMainContext* context = g_main_context_default();
    g_main_context_acquire(context);
    while (!stopping_) g_main_context_iteration(context, TRUE);
    g_main_context_release(context);
  }

  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class GnomeProxySettings : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::find_desktop_proxy_stores() != std::vector<DesktopProxyStore>{DesktopProxyStore::gnome}) {
      GTEST_SKIP() << "GNOME's proxy schemas are not installed";
    }
  }
};

// The key-file backend rereads its file on a main context whenever the file changes; a
// reread on the main loop's thread must not meet a read or write on ours (it freed the key
// file under it: the program died with SIGSEGV during a connect).
TEST_F(GnomeProxySettings, HoldWhileTheMainLoopRunsAndAnotherProgramWrites) {
  const MainLoopThread loop;
  const std::string stop = std::string(std::getenv("TWVPN_TEST_DESKTOP_HOME")) + "/stop-writing";
  auto other = start_gsettings("n=0; while [ ! -e \"$TWVPN_TEST_DESKTOP_HOME/stop-writing\" ]; do n=$((n + 1)); "
                               "gsettings set org.gnome.system.proxy.ftp port $n || exit 1; done");
  ASSERT_TRUE(other);
  for (int round = 0; round < 1000; ++round) {
    // The other program rewrites the whole file from the copy it read, so a write of ours
    // can be undone in between; what counts here is that each call comes back whole.
    platform::write_desktop_proxy(DesktopProxyStore::gnome, kKeys, values_of(round));
    platform::read_desktop_proxy(DesktopProxyStore::gnome, kKeys);
  }
  EXPECT_EQ(other->poll(), platform::ProcessStatus::running) << "the other program stopped writing";
  // It stops between two writes, so none of its writes can come after ours.
  testing::write_file(stop, "");
  const bool stopped = testing::wait_until([&] { return other->poll() != platform::ProcessStatus::running; },
                                           std::chrono::seconds(60));
  std::filesystem::remove(stop);
  if (!stopped) other->terminate();
  ASSERT_TRUE(stopped) << "the other program did not stop writing";
  EXPECT_EQ(other->exit_code(), 0);

  const DesktopProxyValues last = values_of(1000);
  ASSERT_TRUE(platform::write_desktop_proxy(DesktopProxyStore::gnome, kKeys, last).ok());
  const auto read = platform::read_desktop_proxy(DesktopProxyStore::gnome, kKeys);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().own, last);
}

// What another program wrote is what the next read finds, whether or not a main loop has
// run since: the switch keeps nothing of the settings between its calls.
TEST_F(GnomeProxySettings, AReadFindsWhatAnotherProgramWroteWithoutAMainLoop) {
  ASSERT_TRUE(platform::write_desktop_proxy(DesktopProxyStore::gnome, kKeys, values_of(1)).ok());
  auto other = start_gsettings("gsettings set org.gnome.system.proxy.http host \"'elsewhere'\"");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->wait());
  ASSERT_EQ(other->exit_code(), 0);

  const auto read = platform::read_desktop_proxy(DesktopProxyStore::gnome, kKeys);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().own.at("http.host"), "'elsewhere'");
  EXPECT_EQ(read.value().own.at("https.host"), "'host-1'");
}

}  // namespace
}  // namespace twvpn_desktop
