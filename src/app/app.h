// The application handle: what an operation needs to reach the shared state and the
// desktop shell (page events, tray, main thread). Cheap to copy; threads take their own.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "app/state.h"

namespace twvpn_desktop {

// The tray menu's connect/disconnect item. Called on the main thread only.
class TrayItem {
 public:
  virtual ~TrayItem() = default;
  virtual void set_text(std::string_view text) = 0;
  virtual void set_enabled(bool enabled) = 0;
};

// The desktop shell as the engine sees it. emit() and run_on_main_thread() may be called
// from any thread; set_tray_tooltip() on the main thread only.
class Shell {
 public:
  virtual ~Shell() = default;

  // Sends `event` with a JSON payload to every page; false when it could not be sent.
  virtual bool emit(std::string_view event, std::string_view payload_json) = 0;
  // Sets the tooltip of the tray icon "main"; does nothing when there is no such icon.
  virtual void set_tray_tooltip(std::string_view text) = 0;
  // Runs `task` on the main thread and returns after it has run: at once when called on
  // the main thread, otherwise through the event loop. The caller must hold no lock that
  // the main thread may wait for.
  virtual void run_on_main_thread(std::function<void()> task) = 0;
  // Opens `address` with the desktop's default handler (the default browser); failures
  // are the handler's business and are not reported.
  virtual void open_link(std::string_view address) = 0;
};

struct App {
  std::shared_ptr<AppState> state;
  std::shared_ptr<Shell> shell;
};

}  // namespace twvpn_desktop
