// The desktop shell: the window "main" with the page, the tray icon with its menu, the
// event loop. Start-up fills a DesktopBuilder, builds the shell on the thread that becomes
// the main thread and runs its loop; the engine reaches it through the Shell interface.
// Each member says which thread may call it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/app.h"
#include "app/app_config.h"
#include "app/dispatcher.h"
#include "base/result.h"
#include "platform/instance.h"

namespace twvpn_desktop::platform {

// Success, or the failure's text.
using Outcome = Result<std::monostate>;
inline Outcome success() { return std::monostate{}; }

// What the event loop reports to the run-event handler: ready once the window exists and
// set-up has run, exit_requested when something asks the loop to end, exit as the loop's
// very last event.
enum class RunEvent { ready, exit_requested, exit };

enum class TrayEventKind { click, double_click, enter, move, leave };
enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };

struct TrayEvent {
  TrayEventKind kind = TrayEventKind::click;
  MouseButton button = MouseButton::left;  // clicks only
  ButtonState state = ButtonState::up;     // clicks only
};

// 32-bit RGBA pixels, row by row, no padding.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// An entry of a menu: an item or a separator.
class MenuEntry {
 public:
  virtual ~MenuEntry() = default;
};

// A menu item with an id, whose text and enabled state may change later (main thread).
class MenuItem : public MenuEntry, public TrayItem {};

class Menu {
 public:
  virtual ~Menu() = default;
};

// A window of the shell. Any thread: the operations are carried out on the main thread.
// Each gives false when it failed.
class Window {
 public:
  virtual ~Window() = default;
  virtual bool unminimize() = 0;
  virtual bool show() = 0;
  virtual bool set_focus() = 0;
};

class DesktopShell;

// The application handle of start-up and the tray: the shared state and the shell.
struct DesktopApp {
  std::shared_ptr<AppState> state;
  std::shared_ptr<DesktopShell> shell;

  // The engine's handle to the same application.
  App app() const;
};

using MenuHandler = std::function<void(const DesktopApp&, std::string_view item_id)>;
using TrayEventHandler = std::function<void(const DesktopApp&, const TrayEvent&)>;

struct TrayIconOptions {
  std::string id;
  RgbaImage icon;
  std::string tooltip;
  std::shared_ptr<Menu> menu;
  bool menu_on_left_click = false;
  MenuHandler on_menu;
  TrayEventHandler on_icon_event;
};

class DesktopShell : public Shell, public std::enable_shared_from_this<DesktopShell> {
 public:
  // Menus and the tray; main thread. Creations fail with a text.
  virtual Result<std::shared_ptr<MenuItem>> create_menu_item(std::string_view id, std::string_view text,
                                                             bool enabled) = 0;
  virtual Result<std::shared_ptr<MenuEntry>> create_separator() = 0;
  virtual Result<std::shared_ptr<Menu>> create_menu(const std::vector<std::shared_ptr<MenuEntry>>& entries) = 0;
  // The shell keeps the icon, under its id, until the process ends.
  virtual Outcome build_tray_icon(TrayIconOptions options) = 0;
  // The application's default window icon, if it has one.
  virtual std::optional<RgbaImage> default_window_icon() const = 0;

  // The program's data folder: the user's roaming application-data folder joined with the
  // application identifier; nothing when it cannot be resolved. Any thread.
  virtual std::optional<std::filesystem::path> app_data_folder() const = 0;

  // The window with this label, or nothing; any thread.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // Ends the event loop with `code`; any thread.
  virtual void request_exit(int code) = 0;

  // Runs the event loop on the main thread until it ends, sending run events to
  // `on_run_event`; gives the loop's exit code.
  virtual int run(std::function<void(const DesktopApp&, RunEvent)> on_run_event) = 0;

  DesktopApp handle() { return DesktopApp{state(), shared_from_this()}; }
  virtual std::shared_ptr<AppState> state() const = 0;
};

inline App DesktopApp::app() const { return App{state, shell}; }

using CommandHandler = std::function<void(const App&, CommandCall)>;
using SetupRoutine = std::function<Outcome(const DesktopApp&)>;

// What start-up registers before the application is built.
struct DesktopBuilder {
  bool link_opener = false;  // without it, open_link does nothing
  std::shared_ptr<AppState> state;
  CommandHandler commands;
  SetupRoutine setup;
  // The claim of the one running copy, when it could be made (Linux: its socket carries
  // later starts' requests), and what such a request does; on the main thread.
  std::shared_ptr<InstanceLock> instance;
  std::function<void(const DesktopApp&)> on_show_request;
};

// Builds the application on the calling thread, which becomes the main thread: the event
// loop and the shell's machinery. The window is created, and set-up runs, once run() has
// started the loop. A set-up failure is fatal.
Result<std::shared_ptr<DesktopShell>> build_desktop(DesktopBuilder builder, const AppContext& context);

// Writes "tarnwickel-vpn: <message>" on standard error and ends the process with code 101
// at once, without any stop. A program without an error stream (on Windows, one started
// from Explorer) shows the message in an error box first and ends once it is confirmed.
// Any thread.
[[noreturn]] void end_with_fatal_error(std::string_view message);

// Ends the process with `code` at once; for the end of the event loop. Any thread.
[[noreturn]] void end_process(int code);

}  // namespace twvpn_desktop::platform
