// The desktop shell on Win32 and WebView2: the message loop on the main thread, a
// message-only window that takes work handed over from other threads, a hidden top-level
// window for the tray, the window "main" with its web view, the tray icons. The classes
// here live on the main thread; only the members that say so may be called from elsewhere.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/desktop.h"
#include "shell/desktop_calls.h"

namespace twvpn_desktop::platform {

class MainWindow;
class TrayIcon;

// Window messages of the shell's own.
inline constexpr UINT kRunPostedMessage = WM_APP + 1;   // to the message-only window
inline constexpr UINT kTrayMessage = WM_APP + 2;        // to the tray window; wParam: the icon's number
inline constexpr UINT kEndLoopMessage = WM_APP + 3;     // wParam: the exit code

class Win32DesktopShell final : public DesktopShell, public PageCallShell {
 public:
  Win32DesktopShell(DesktopBuilder builder, const AppContext& context);
  ~Win32DesktopShell() override;
  // Creates the shell's two windows; false when the system refuses.
  bool start();

  // Shell
  bool emit(std::string_view event, std::string_view payload_json) override;
  void set_tray_tooltip(std::string_view text) override;
  void run_on_main_thread(std::function<void()> task) override;
  void open_link(std::string_view address) override;

  // DesktopShell
  Result<std::shared_ptr<MenuItem>> create_menu_item(std::string_view id, std::string_view text,
                                                     bool enabled) override;
  Result<std::shared_ptr<MenuEntry>> create_separator() override;
  Result<std::shared_ptr<Menu>> create_menu(const std::vector<std::shared_ptr<MenuEntry>>& entries) override;
  Outcome build_tray_icon(TrayIconOptions options) override;
  std::optional<RgbaImage> default_window_icon() const override;
  std::optional<std::filesystem::path> app_data_folder() const override;
  std::shared_ptr<Window> window(std::string_view label) override;
  void request_exit(int code) override;
  int run(std::function<void(const DesktopApp&, RunEvent)> on_run_event) override;
  std::shared_ptr<AppState> state() const override { return state_; }

  // Hands `task` to the main thread without waiting; runs it at once on the main thread.
  // Any thread.
  void post_to_main_thread(std::function<void()> task) override;

  // What the window and the tray need of the shell; main thread.
  const AppContext& context() const override { return context_; }
  void dispatch_command(CommandCall call) override { commands_(handle().app(), std::move(call)); }
  HWND message_window() const { return message_window_; }
  // The tray icons' window, which owns their menu: top-level, so that it receives what the
  // system sends every top-level window, and never shown.
  HWND tray_window() const { return tray_window_; }
  // The default window icon at the system's large-icon size, or null; the shell keeps it.
  HICON window_icon() const { return window_icon_; }
  // The window "main" while it exists.
  MainWindow* main_window() const;
  void window_destroyed();

 private:
  static LRESULT CALLBACK message_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK tray_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  // Queues `task` for the message loop, from any thread, the main one included.
  void enqueue(std::function<void()> task);
  void run_posted_tasks();
  void start_on_ready();
  void end_loop(int code);
  void end_session();
  // Takes the tray icons out of the notification area as the loop ends.
  void remove_icons();
  // The exit event, once: at the end of the loop, or earlier at the end of the session.
  void send_exit_event();
  TrayIcon* tray_icon(std::string_view id) const;

  DesktopBuilder builder_;
  AppContext context_;
  std::shared_ptr<AppState> state_;
  CommandHandler commands_;
  HWND message_window_ = nullptr;
  HWND tray_window_ = nullptr;
  HICON window_icon_ = nullptr;
  UINT taskbar_created_ = 0;
  UINT show_window_ = 0;
  int exit_code_ = 0;
  bool loop_ending_ = false;
  bool exit_sent_ = false;
  std::function<void(const DesktopApp&, RunEvent)> on_run_event_;
  std::unique_ptr<MainWindow> main_window_;
  std::map<std::string, std::unique_ptr<TrayIcon>, std::less<>> tray_icons_;

  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
  MainThreadHandover handover_;
};

// An HRESULT as the documentation prints it, e.g. "0x80070005".
std::string hresult_text(HRESULT result);

// The icon group 32512 of the executable at this size; null when missing.
HICON load_program_icon(int width, int height);

}  // namespace twvpn_desktop::platform
