#include "core/connect.h"

#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>

#include "core/config.h"
#include "core/reader.h"
#include "core/stop.h"
#include "app/settings.h"
#include "platform/files.h"
#include "proxy/proxy.h"

namespace twvpn_desktop {
namespace {

constexpr std::string_view kAppIdentifier = "com.tarnwickel.vpn";
constexpr auto kStartUpWait = std::chrono::seconds(1) + std::chrono::nanoseconds(200'000'000);

struct CorePaths {
  std::filesystem::path program;
  std::filesystem::path work_folder;
};

Result<CorePaths> locate_core() {
  const auto exe_folder = platform::executable_folder();
  if (!exe_folder) return Failure{"core_missing"};
  CorePaths paths;
  paths.program = *exe_folder / "core" / platform::program_file_name("sing-box");
  std::error_code error;
  if (!std::filesystem::exists(paths.program, error) || error) return Failure{"core_missing"};
  const auto local = platform::local_data_folder();
  if (!local) return Failure{"core_missing"};
  paths.work_folder = *local / kAppIdentifier / "core";
  return paths;
}

bool write_whole(platform::PipeEnd& pipe, std::string_view bytes) {
  while (!bytes.empty()) {
    const long put = pipe.write(bytes);
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

struct Started {};

// Under the state lock: the expiry test, the full stop and the start of a new core with
// its reader thread. The process is in `core` when this succeeds.
Result<Started> start_core(StateFields& state, const CorePaths& paths) {
  if (!state.settings.server || has_expired(state.settings.expires_at, unix_now())) {
    return Failure{"expired"};
  }
  // The program is exiting and its stop has run: a core started now would outlive it.
  if (state.ending) return Failure{"core_failed"};
  const Vless server = *state.settings.server;
  const Mode mode = state.settings.mode;

  stop_core(state);

  std::error_code error;
  std::filesystem::create_directories(paths.work_folder, error);
  if (error) return Failure{"core_failed"};
  const auto document = serialize_core_config(build_core_config(server, mode));
  if (!document) return Failure{"core_failed"};

  // The core runs with this program's rights, which may be an administrator's.
  if (const auto reason = platform::replaceable_by_others(paths.program)) {
    const std::string line = "the core is not started: " + *reason;
    state.core_log->clear();
    state.core_log->add(line);
    return Failure{"core_failed:" + line};
  }
  auto process = platform::ChildProcess::start(
      paths.program, {"run", "-c", "stdin", "-D", paths.work_folder.string()});
  if (!process) return Failure{"core_failed"};
  {
    // Closing our end at the end of this block gives the core the end of its input.
    auto input = process->take_stdin();
    if (!input || !write_whole(*input, *document)) {
      kill_core(process);
      return Failure{"core_failed"};
    }
  }
  auto errors = process->take_stderr();
  if (!errors) {
    kill_core(process);
    return Failure{"core_failed"};
  }

  state.core_log->clear();
  // Stored before the reader starts: if the thread cannot be created, the exception
  // leaves the lock broken and the state still owns (and will kill) the process.
  state.core = std::move(process);
  state.core_mode = mode;
  std::thread(read_core_output, state.core_log, std::move(*errors)).detach();
  return Started{};
}

// Under the state lock again, after the wait: did the core stay up; then the system
// proxy in "proxy" mode.
Result<Started> check_and_apply(StateFields& state) {
  bool running = false;
  if (state.core) {
    running = state.core->poll() == platform::ProcessStatus::running;
    // Gone, or its status unreadable: let go of it without killing or waiting.
    if (!running) state.core.reset();
  }
  if (!running) {
    const std::string line = last_core_error(state.core_log).value_or("");
    stop_core(state);
    return Failure{"core_failed:" + line};
  }

  if (state.settings.mode != Mode::proxy) return Started{};
  const auto before = read_proxy();
  if (!before.ok()) {
    stop_core(state);
    return Failure{"proxy_failed"};
  }
  // The copy is on disk before our setting goes in: a crash in between must leave the
  // next start something to put back, or the user's browser stays on our dead port.
  // Restoring writes only while our own setting is in force, so an unused copy is
  // harmless. A copy already here means an overlapping connect applied our setting after
  // the last stop, so what was just read is our own setting, not the user's: keep it.
  // Our own setting with no copy held is what a crash left behind; putting it "back"
  // later would keep the browser on our dead port, so it is never taken for the user's.
  const bool taken = !state.settings.proxy_saved && !is_own_proxy_setting(before.value());
  if (taken) state.settings.proxy_saved = before.value();
  if (!save_settings(state) && state.settings.proxy_saved) {
    // The copy may not be on disk (a full disk, a file held open): apply nothing. A copy
    // taken just now goes unused, so the stop has nothing of ours to undo.
    if (taken) state.settings.proxy_saved.reset();
    stop_core(state);
    return Failure{"proxy_failed"};
  }
  if (!write_proxy(own_proxy_setting()).ok()) {
    // A write that failed part-way may have enabled the proxy or pointed it at our
    // address, which is dead once the core stops: put back what was read, then let the
    // stop drop the copy and save.
    write_proxy(before.value());
    stop_core(state);
    return Failure{"proxy_failed"};
  }
  return Started{};
}

}  // namespace

Result<StateView> connect_blocking(const App& app) {
  const auto paths = locate_core();
  if (!paths.ok()) return Failure{paths.error()};
  {
    auto state = app.state->lock_state();
    const auto started = start_core(*state, paths.value());
    if (!started.ok()) return Failure{started.error()};
  }

  for (;;) {
    std::this_thread::sleep_for(kStartUpWait);

    auto state = app.state->lock_state();
    // A mode chosen during the wait found the state not yet connected and was only
    // stored; the core runs the other mode's document. The connect ends in the mode
    // chosen last, as a change while connected would: the core starts again in it.
    if (state->core && state->core_mode != state->settings.mode) {
      const auto started = start_core(*state, paths.value());
      if (started.ok()) continue;
      // "expired" returns before the stop, and the core of the old mode is this connect's.
      stop_core(*state);
      return Failure{started.error()};
    }
    const auto applied = check_and_apply(*state);
    if (!applied.ok()) return Failure{applied.error()};
    state->connected = true;
    const StateView view = build_view(*state);
    state.unlock();
    push_state(app, view);
    return view;
  }
}

}  // namespace twvpn_desktop
