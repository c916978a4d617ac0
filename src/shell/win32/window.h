// The window "main": a frameless Win32 window of the configuration record's size in
// device-independent pixels, per-monitor DPI aware, with a WebView2 controller filling it.
// The page comes from the embedded assets on the plain local origin; its calls arrive over
// WebView2's messaging. Main thread, except where a member says otherwise.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/desktop.h"
#include "shell/desktop_calls.h"
#include "shell/win32/webview2.h"

namespace twvpn_desktop::platform {

class Win32DesktopShell;

// The page's origin and the host name whose requests the shell answers from the assets.
inline constexpr std::wstring_view kPageOrigin = L"http://twvpn.localhost";
// The IPC origins that the policy names; the page's calls use WebView2's messaging.
inline constexpr std::string_view kIpcScheme = "ipc:";
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

class MainWindow final : public PageCallWindow {
 public:
  explicit MainWindow(Win32DesktopShell& shell);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  ~MainWindow();

  bool exists() const { return window_ != nullptr; }
  std::string_view label() const;

  bool unminimize();
  bool show();
  bool set_focus();
  bool hide() override;
  bool minimize() override;
  bool start_dragging() override;
  // Sends an event to the page; false when there is no page to send it to.
  bool deliver_event(std::string_view event, std::string_view payload_json);

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  void create_web_view();
  void on_controller(ICoreWebView2Controller* controller);
  void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
  void recreate_web_view();
  void fit_web_view();
  void suspend_web_view();
  void resume_web_view();
  HRESULT serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  void on_page_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void handle_page_message(PageMessage message, bool local_page);
  void answer(const nlohmann::json& id, bool ok, std::string_view value_json);

  Win32DesktopShell& shell_;
  HWND window_ = nullptr;
  HICON big_icon_ = nullptr;  // the shell's
  std::string runtime_version_;  // of the WebView2 Runtime found
  HICON small_icon_ = nullptr;
  HBRUSH background_ = nullptr;
  win32::ComPtr<ICoreWebView2Environment> environment_;
  win32::ComPtr<ICoreWebView2Controller> controller_;
  win32::ComPtr<ICoreWebView2> web_view_;
  PageLoads page_loads_;
  // Hidden in the tray, the view is made invisible and suspended: a suspended page takes no
  // message, so events and answers for it are dropped, and it gets the state on its return.
  bool hidden_ = false;
  bool suspended_ = false;
  // The last "error" pushed while the view was suspended.
  std::optional<std::string> held_error_;
};

}  // namespace twvpn_desktop::platform
