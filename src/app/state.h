// AppState: the one shared state record, with its two locks. The tray-item lock guards
// the tray's connect/disconnect item; the state lock guards everything else. The two are
// never held together; the core-log lock may be taken inside the state lock.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "core/core_log.h"
#include "base/lock.h"
#include "app/records.h"
#include "platform/process.h"

namespace twvpn_desktop {

class TrayItem;

// What the state lock guards.
struct StateFields {
  StateFields() = default;
  StateFields(const StateFields&) = delete;
  StateFields& operator=(const StateFields&) = delete;
  // Dropping the state kills and waits for a running core; it restores and saves nothing.
  ~StateFields();

  Settings settings;
  std::filesystem::path settings_path;
  std::optional<platform::ChildProcess> core;
  // The mode of the document that the process in `core` was given.
  Mode core_mode = Mode::tun;
  std::shared_ptr<CoreLog> core_log = std::make_shared<CoreLog>();
  bool connected = false;
  // Set by the stop at the program's exit; from then on no connect starts a core.
  bool ending = false;
};

class AppState {
 public:
  // Both throw BrokenLock when an earlier holder failed while holding the lock.
  Mutex<StateFields>::Guard lock_state() { return state_.lock(); }
  Mutex<std::shared_ptr<TrayItem>>::Guard lock_toggle_item() { return toggle_item_.lock(); }

 private:
  Mutex<std::shared_ptr<TrayItem>> toggle_item_;
  Mutex<StateFields> state_;
};

}  // namespace twvpn_desktop
