// The desktop shell on GTK 3 and WebKitGTK 4.1: the event loop on the main thread, the
// hand-over of work to it, the window "main" with its web view, the tray. The classes here
// live on the main thread; only the members that say so may be called from elsewhere.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/desktop.h"
#include "shell/desktop_calls.h"
#include "shell/linux/gobject.h"

namespace twvpn_desktop::platform {

class MainWindow;
class TrayIcon;

class GtkDesktopShell final : public DesktopShell, public PageCallShell {
 public:
  GtkDesktopShell(DesktopBuilder builder, const AppContext& context);
  ~GtkDesktopShell() override;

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
  MainWindow* main_window() const { return main_window_.get(); }
  TrayIcon* tray_icon(std::string_view id) const;
  void window_destroyed(std::string_view label);
  // Whether a system tray shows one of the program's icons, through which a hidden window
  // comes back.
  bool tray_docked() const;
  // A tray icon was docked or lost its tray.
  void tray_docking_changed();
  // A button went down on a tray icon: the window may be asked for next.
  void tray_pressed();
  // Says on the error stream, once, that the program runs without a system tray.
  void tell_no_tray();
  // Shows the window for the later starts that asked since the last call.
  void take_show_requests();

 private:
  void start_on_ready();
  void end_loop(int code);

  DesktopBuilder builder_;
  AppContext context_;
  std::shared_ptr<AppState> state_;
  CommandHandler commands_;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  std::function<void(const DesktopApp&, RunEvent)> on_run_event_;
  std::unique_ptr<MainWindow> main_window_;
  std::map<std::string, std::unique_ptr<TrayIcon>, std::less<>> tray_icons_;
  std::vector<GObjectRef<GdkPixbuf>> icon_pixbufs_;  // smallest first
  bool told_no_tray_ = false;

  // Cross-thread hand-over: waiting callers sleep here until their task has run or the loop
  // has ended for good.
  MainThreadHandover handover_;
};

// Test builds only: answers the whole-program tests' requests; production builds compile an
// empty one.
void start_test_hook(GtkDesktopShell& shell);

// The Linux notion of the default window icon's images, as pixbufs.
std::vector<GObjectRef<GdkPixbuf>> load_icon_pixbufs(std::span<const IconImage> images);

}  // namespace twvpn_desktop::platform
