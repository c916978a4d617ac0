// What the core tests share: an application with a signed-in state, its folders in a
// temporary home, the stand-in core's behaviour, and waiting for a condition.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.h"
#include "app/state.h"
#include "platform/process.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace twvpn_desktop::testing {

inline Vless sample_server() {
  return Vless{"8f2c5f1e-6c4b-4f7e-9d2a-0b1c2d3e4f50", "vpn.example.mn", 443, "xtls-rprx-vision",
               "www.example.com", "chrome", "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw",
               "6ba85179e30d4fc2"};
}

// True while a process with this id exists and is not a zombie.
inline bool process_alive(long pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// How many lines the stand-in core of behaviour "bad-utf8" in `folder` has written after
// its bad line.
inline int lines_after_bad(const std::filesystem::path& folder) {
  const std::string count = read_file(folder / "lines-after-bad");
  return count.empty() ? 0 : std::atoi(count.c_str());
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    auto state = app_.state->lock_state();
    state->settings.token = "AbC123def456";
    state->settings.server = sample_server();
    state->settings.lang = "en";
    state->settings_path = settings_path();
  }

  std::filesystem::path settings_path() const {
    return home_.path() / "config" / "com.tarnwickel.vpn" / "settings.json";
  }
  std::filesystem::path work_folder() const {
    return home_.path() / "data" / "com.tarnwickel.vpn" / "core";
  }
  // What the next core started in the working folder does (see the stand-in core).
  void behave(const std::string& word) {
    std::filesystem::create_directories(work_folder());
    write_file(work_folder() / "behaviour", word);
  }
  void set_mode(Mode mode) { app_.state->lock_state()->settings.mode = mode; }

  // The running core's id, or 0.
  long core_id() {
    auto state = app_.state->lock_state();
    return state->core ? state->core->id() : 0;
  }
  std::vector<std::string> log_lines() { return app_.state->lock_state()->core_log->lines(); }
  // The connect only knows the core is still running after its wait; a slow start may not
  // have read its document or opened its local proxy yet. The stand-in core says when it has.
  bool wait_for_core_line(std::string_view text) {
    return wait_until([&] {
      for (const auto& line : log_lines()) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  bool wait_for_core_started() { return wait_for_core_line("sing-box stand-in started"); }
  bool wait_for_local_proxy() { return wait_for_core_line("tcp server started"); }

  TempDir home_;
  TestApp app_;
  App app = app_.app();
};

// Starts the stand-in core directly, with the real arguments and a real document.
inline std::optional<platform::ChildProcess> start_stand_in(const std::filesystem::path& folder,
                                                            const std::string& behaviour,
                                                            Mode mode = Mode::tun) {
  std::filesystem::create_directories(folder);
  write_file(folder / "behaviour", behaviour);
  const auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  auto process = platform::ChildProcess::start(exe / "core" / "sing-box",
                                               {"run", "-c", "stdin", "-D", folder.string()});
  if (!process) return process;
  auto input = process->take_stdin();
  const std::string document = *serialize_core_config(build_core_config(sample_server(), mode));
  if (input->write(document) != static_cast<long>(document.size())) return std::nullopt;
  return process;
}

}  // namespace twvpn_desktop::testing
