// The window "main": an undecorated GTK window holding the web view that shows the page
// from the program's own scheme, with the page API injected and every page call checked
// against the page's permissions. A window hidden for a while gives its web view up, and with
// it the page's web process; shown again, it builds a new one. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/desktop_calls.h"
#include "shell/linux/gobject.h"

namespace twvpn_desktop::platform {

class GtkDesktopShell;

// The page's origin and the shell's IPC scheme, which answers nothing.
inline constexpr std::string_view kAssetScheme = "twvpn";
inline constexpr std::string_view kPageOrigin = "twvpn://localhost";
inline constexpr std::string_view kIpcScheme = "twvpn-ipc";


class MainWindow final : public PageCallWindow {
 public:
  MainWindow(GtkDesktopShell& shell, std::span<const GObjectRef<GdkPixbuf>> icons);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  ~MainWindow();

  std::string_view label() const;
  // False once the window has been destroyed (closed by the window manager).
  bool alive() const { return window_ != nullptr; }
  GtkWindow* gtk_window() const { return window_; }
  // None while the window is hidden and has given its view up.
  WebKitWebView* web_view() const { return web_view_.get(); }
  // Counts the views this window has had, so that work begun in one can tell it has gone.
  std::uint64_t view_number() const { return view_number_; }
  // Runs `task` once the page has loaded in a view: at once, or when it has.
  void when_page_loaded(std::function<void()> task);

  bool unminimize();
  bool show();
  bool set_focus();
  // Hides the window; without a system tray, which alone could show it again, minimises it.
  bool hide() override;
  bool minimize() override;
  // Shows a hidden window minimised, for a tray that has gone away.
  void show_minimized_if_hidden();
  // The user reached for the tray, which may show the window next: a hidden window that
  // gave its view up builds it again now, and drops it again after the grace time unless
  // it is shown.
  void prepare_to_show();
  // Moves the window with the pointer while the primary button is held.
  bool start_dragging() override;

  // Calls the page API's event entry with `event` and its JSON payload. Without a view the
  // event goes nowhere: the page reads the state afresh when it is loaded again.
  bool deliver_event(std::string_view event, std::string_view payload_json);

 private:
  static void on_destroy(GtkWidget* widget, MainWindow* self);
  static void on_realize(GtkWidget* widget, MainWindow* self);
  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, MainWindow* self);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* message,
                                    WebKitScriptMessageReply* reply, MainWindow* self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, MainWindow* self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        MainWindow* self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, MainWindow* self);
  static gboolean on_hidden_long_enough(gpointer self);
  static gboolean on_reload_due(gpointer self);

  // Runs `body` in the page with `event` and `payload` (JSON text) as its arguments.
  void call_event_entry(const char* body, std::string_view event, std::string_view payload_json);
  void build_view();
  void drop_view();
  void load_page();
  bool page_is_local() const;
  std::string page_address() const;

  GtkDesktopShell& shell_;
  GtkWindow* window_ = nullptr;  // owned by GTK's list of toplevels until destroyed
  GObjectRef<WebKitWebContext> web_context_;
  GObjectRef<WebKitWebView> web_view_;
  GObjectRef<WebKitUserContentManager> content_;
  GObjectRef<GtkCssProvider> background_;
  std::uint32_t last_press_time_ = 0;
  std::uint64_t view_number_ = 0;
  // Lives as long as the current view: a page call's answer for a view that has gone is
  // dropped.
  std::shared_ptr<const bool> view_alive_;
  bool page_loaded_ = false;
  std::vector<std::function<void()>> waiting_for_page_;
  TimeoutSource release_timer_;
  TimeoutSource reload_timer_;
  // The reload's back-off: the wait before the last reload and when the page last loaded.
  std::optional<std::chrono::milliseconds> last_reload_delay_;
  std::chrono::steady_clock::time_point last_load_;
  bool told_keeps_failing_ = false;
  // Whether the current page has asked for the state since it loaded.
  bool page_has_state_ = false;
  // The last "error" sent while the page was gone or had not asked for the state yet.
  std::optional<std::string> held_error_;
};

}  // namespace twvpn_desktop::platform
