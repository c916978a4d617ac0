#include "shell/win32/window.h"

#include <shlwapi.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "app/app_config.h"
#include "app/assets.h"
#include "app/view.h"
#include "platform/files.h"
#include "shell/win32/shell.h"
#include "platform/win32/environment.h"
#include "platform/win32/text.h"

namespace twvpn_desktop::platform {

extern const std::string_view kPageApiScript;  // desktop_page_api.js, embedded at build time

namespace {

using nlohmann::json;
using win32::Callback;
using win32::ComPtr;
using win32::CoString;
using win32::narrow;
using win32::widen;

constexpr wchar_t kWindowClass[] = L"TarnwickelVpnWindow";
constexpr UINT kStartDragMessage = WM_APP + 10;
constexpr UINT kRecreateWebViewMessage = WM_APP + 11;

[[noreturn]] void missing_runtime(std::string_view why) {
  end_with_fatal_error("the Microsoft Edge WebView2 Runtime is not installed (" + std::string(why) + ")");
}

// Installed but not running: a damaged or blocked runtime, which installing does not cure.
[[noreturn]] void runtime_failed(std::string_view version, std::string_view what, HRESULT result) {
  end_with_fatal_error("the Microsoft Edge WebView2 Runtime " + std::string(version) +
                       " is installed but failed to start: " + std::string(what) + " (" + hresult_text(result) + ")");
}

using GetVersionFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
using CreateEnvironmentFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// A function of a DLL, as a plain pointer to be cast to its own type.
void* entry_point(HMODULE module, const char* name) { return reinterpret_cast<void*>(::GetProcAddress(module, name)); }

// The view's interface for suspending it, or null when the runtime is too old for it.
ComPtr<ICoreWebView2_3> suspendable(ICoreWebView2* view) {
  ComPtr<ICoreWebView2_3> found;
  if (view) view->QueryInterface(IID_ICoreWebView2_3, reinterpret_cast<void**>(found.GetAddressOf()));
  return found;
}

// The SDK's loader beside the executable, loaded once and kept.
HMODULE webview2_loader() {
  static const HMODULE loader = [] {
    const auto folder = executable_folder();
    if (!folder) return HMODULE{nullptr};
    // Its own dependencies from its folder and the system's, never from the current folder.
    return ::LoadLibraryExW((*folder / L"WebView2Loader.dll").c_str(), nullptr,
                            LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  }();
  return loader;
}

}  // namespace

MainWindow::MainWindow(Win32DesktopShell& shell) : shell_(shell) {
  const WindowEntry& entry = shell.context().window;
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  // The default window icon, which the shell keeps, and the same icon at the small size.
  const auto metric = [](int index) {
    const int size = ::GetSystemMetrics(index);
    return size <= 0 ? 16 : size;
  };
  big_icon_ = shell.window_icon();
  small_icon_ = load_program_icon(metric(SM_CXSMICON), metric(SM_CYSMICON));
  const Rgba& colour = entry.background;
  // The window's own colour, so nothing white shows before the web view paints.
  background_ = ::CreateSolidBrush(RGB(colour.red, colour.green, colour.blue));

  static const bool registered = [&] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.style = entry.shadow ? CS_DROPSHADOW : 0;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = instance;
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    window_class.lpszClassName = kWindowClass;
    return ::RegisterClassExW(&window_class) != 0;
  }();
  if (!registered) end_with_fatal_error("the window class cannot be registered");

  DWORD style = entry.decorations ? WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU : WS_POPUP | WS_SYSMENU;
  if (entry.resizable) style |= WS_THICKFRAME;
  if (entry.resizable && entry.maximizable) style |= WS_MAXIMIZEBOX;
  if (entry.minimizable) style |= WS_MINIMIZEBOX;
  DWORD extended = entry.skip_taskbar ? WS_EX_TOOLWINDOW : WS_EX_APPWINDOW;
  if (entry.always_on_top) extended |= WS_EX_TOPMOST;

  window_ = ::CreateWindowExW(extended, kWindowClass, widen(entry.title).c_str(), style, 0, 0, 1, 1, nullptr,
                              nullptr, instance, this);
  if (!window_) end_with_fatal_error("the window cannot be created");
  ::SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon_));
  ::SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon_));
  ::SetClassLongPtrW(window_, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(background_));

  // The record's size is in device-independent pixels: scaled by the monitor's DPI, with
  // the frame (if any) around it, centred on the monitor's work area.
  const UINT dpi = ::GetDpiForWindow(window_);
  RECT frame{0, 0, ::MulDiv(entry.width, static_cast<int>(dpi), 96), ::MulDiv(entry.height, static_cast<int>(dpi), 96)};
  ::AdjustWindowRectExForDpi(&frame, style, FALSE, extended, dpi);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ::GetMonitorInfoW(::MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& area = monitor.rcWork;
  const int x = entry.centered ? area.left + (area.right - area.left - width) / 2 : area.left;
  const int y = entry.centered ? area.top + (area.bottom - area.top - height) / 2 : area.top;
  ::SetWindowPos(window_, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);

  if (entry.visible) {
    ::ShowWindow(window_, entry.focus ? SW_SHOW : SW_SHOWNOACTIVATE);
    if (entry.focus) ::SetForegroundWindow(window_);
  }
  create_web_view();
}

MainWindow::~MainWindow() {
  if (controller_) controller_->Close();
  if (window_) {
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    ::DestroyWindow(window_);
  }
  if (small_icon_) ::DestroyIcon(small_icon_);
  if (background_) ::DeleteObject(background_);
}

std::string_view MainWindow::label() const { return shell_.context().window.label; }

LRESULT CALLBACK MainWindow::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* created = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created->lpCreateParams));
    // Messages arrive before CreateWindowExW returns the handle.
    static_cast<MainWindow*>(created->lpCreateParams)->window_ = window;
  }
  auto* self = reinterpret_cast<MainWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return ::DefWindowProcW(window, message, wparam, lparam);
  LRESULT result = 0;
  guard("the window", [&] { result = self->handle(message, wparam, lparam); });
  return result;
}

LRESULT MainWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      fit_web_view();
      return 0;
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale: the size the system proposes keeps the
      // device-independent size.
      const auto* proposed = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(window_, nullptr, proposed->left, proposed->top, proposed->right - proposed->left,
                     proposed->bottom - proposed->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_ACTIVATE:
      // Keys go to the page whenever the window is active.
      if (LOWORD(wparam) != WA_INACTIVE && controller_) {
        controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        return 0;
      }
      break;
    case WM_GETMINMAXINFO:
      break;
    case kStartDragMessage:
      // The system's own move loop, as if the title bar had been pressed.
      ::ReleaseCapture();
      ::SendMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
      return 0;
    case kRecreateWebViewMessage:
      recreate_web_view();
      return 0;
    case WM_DESTROY: {
      // Closed by the system (Alt+F4, the taskbar): nothing prevents it, and the program
      // ends as when the last window of any application closes.
      if (controller_) controller_->Close();
      controller_.Reset();
      web_view_.Reset();
      ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      window_ = nullptr;
      shell_.window_destroyed();
      return 0;
    }
    default:
      break;
  }
  return ::DefWindowProcW(window_, message, wparam, lparam);
}

void MainWindow::fit_web_view() {
  if (!controller_ || !window_) return;
  RECT bounds{};
  ::GetClientRect(window_, &bounds);
  controller_->put_Bounds(bounds);
}

void MainWindow::create_web_view() {
  // Any program of the user can set these (in HKCU\Environment, say) to choose the browser
  // that runs the page, pass it arguments such as a debugging port, or move its data: none
  // of that may reach a web view of an elevated program.
  win32::clear_variables_starting_with(L"WEBVIEW2_");
  const HMODULE loader = webview2_loader();
  if (!loader) {
    end_with_fatal_error("WebView2Loader.dll cannot be loaded from the program's folder: error " +
                         std::to_string(::GetLastError()));
  }
  const auto get_version =
      reinterpret_cast<GetVersionFunction>(entry_point(loader, "GetAvailableCoreWebView2BrowserVersionString"));
  const auto create_environment =
      reinterpret_cast<CreateEnvironmentFunction>(entry_point(loader, "CreateCoreWebView2EnvironmentWithOptions"));
  if (!get_version || !create_environment) {
    end_with_fatal_error("WebView2Loader.dll in the program's folder lacks its entry points");
  }
  CoString version;
  const HRESULT found = get_version(nullptr, version.out());
  if (FAILED(found) || version.view().empty()) missing_runtime("no version of it is found");
  runtime_version_ = narrow(version.view());

  // The web view's own data lives with the program's local data, not beside the program.
  const auto local = local_data_folder();
  const std::wstring data_folder = local ? (*local / std::string(shell_.context().identity.identifier) / "EBWebView").wstring()
                                         : std::wstring();
  auto on_environment = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                 IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                 ICoreWebView2Environment*>::make([this](HRESULT result, ICoreWebView2Environment* made) {
    guard("the web view", [&] {
      if (FAILED(result) || !made) runtime_failed(runtime_version_, "its browser process does not start", result);
      environment_ = made;
      if (!window_) return;
      auto controller_done = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                    IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                    ICoreWebView2Controller*>::make([this](HRESULT done, ICoreWebView2Controller* controller) {
        guard("the web view", [&] {
          // Closed while the view was being made (Alt+F4, the end of the session): the
          // runtime gives up with E_ABORT, and the program ends as a closed window ends it.
          if (!window_) {
            if (controller) controller->Close();
            return;
          }
          if (FAILED(done) || !controller) runtime_failed(runtime_version_, "the web view cannot be created", done);
          on_controller(controller);
        });
        return S_OK;
      });
      const HRESULT started = environment_->CreateCoreWebView2Controller(window_, controller_done.Get());
      if (FAILED(started)) runtime_failed(runtime_version_, "the web view cannot be created", started);
    });
    return S_OK;
  });
  const HRESULT started = create_environment(nullptr, data_folder.empty() ? nullptr : data_folder.c_str(), nullptr,
                                             on_environment.Get());
  if (FAILED(started)) runtime_failed(runtime_version_, "its browser process does not start", started);
}

void MainWindow::on_controller(ICoreWebView2Controller* controller) {
  controller_ = controller;
  if (const HRESULT got = controller_->get_CoreWebView2(&web_view_); FAILED(got) || !web_view_) {
    runtime_failed(runtime_version_, "the web view cannot be created", FAILED(got) ? got : E_POINTER);
  }
  const Rgba& colour = shell_.context().window.background;
  ComPtr<ICoreWebView2Controller2> controller2;
  if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2, reinterpret_cast<void**>(controller2.GetAddressOf())))) {
    controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{colour.alpha, colour.red, colour.green, colour.blue});
  }
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(web_view_->get_Settings(&settings))) {
    settings->put_IsZoomControlEnabled(FALSE);
  }

  // The page API comes before the page's own script on every load.
  web_view_->AddScriptToExecuteOnDocumentCreated(widen(kPageApiScript).c_str(), nullptr);

  EventRegistrationToken token{};
  web_view_->add_WebMessageReceived(
      Callback<ICoreWebView2WebMessageReceivedEventHandler, IID_ICoreWebView2WebMessageReceivedEventHandler,
               ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>::make(
          [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            guard("a page call", [&] { on_page_message(args); });
            return S_OK;
          })
          .Get(),
      &token);

  // A new document begins a new load of the page; the runtime raises this before the
  // document's first script runs, so every call it receives later comes from that load.
  web_view_->add_ContentLoading(
      Callback<ICoreWebView2ContentLoadingEventHandler, IID_ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*,
               ICoreWebView2ContentLoadingEventArgs*>::make([this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
        page_loads_.begin();
        return S_OK;
      })
          .Get(),
      &token);

  // Without the filter and its handler the page's origin would go to the network, and
  // without the navigation guard the view could be taken elsewhere: either is a runtime
  // that cannot run this program.
  const auto required = [this](HRESULT result, std::string_view what) {
    if (FAILED(result)) runtime_failed(runtime_version_, what, result);
  };
  const std::wstring filter = std::wstring(kPageOrigin) + L"/*";
  required(web_view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
           "the page cannot be served to the web view");
  required(web_view_->add_WebResourceRequested(
      Callback<ICoreWebView2WebResourceRequestedEventHandler, IID_ICoreWebView2WebResourceRequestedEventHandler,
               ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>::make(
          [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            HRESULT result = S_OK;
            guard("serving the page", [&] { result = serve(args); });
            return result;
          })
          .Get(),
      &token), "the page cannot be served to the web view");

  // The view shows the program's own page and nothing else; the service's pages open in
  // the browser through the open_page command, and no page opens windows of its own.
  required(web_view_->add_NavigationStarting(
      Callback<ICoreWebView2NavigationStartingEventHandler, IID_ICoreWebView2NavigationStartingEventHandler,
               ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>::make(
          [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            CoString uri;
            args->get_Uri(uri.out());
            if (!uri.view().starts_with(std::wstring(kPageOrigin) + L"/")) args->put_Cancel(TRUE);
            return S_OK;
          })
          .Get(),
      &token), "the web view's navigation cannot be guarded");
  web_view_->add_NewWindowRequested(
      Callback<ICoreWebView2NewWindowRequestedEventHandler, IID_ICoreWebView2NewWindowRequestedEventHandler,
               ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>::make(
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            args->put_Handled(TRUE);
            return S_OK;
          })
          .Get(),
      &token);

  // A dead web process would leave the window blank until the program restarts.
  web_view_->add_ProcessFailed(
      Callback<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
               ICoreWebView2ProcessFailedEventArgs*>::make([this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        guard("the web view", [&] { on_process_failed(args); });
        return S_OK;
      })
          .Get(),
      &token);

  fit_web_view();
  controller_->put_IsVisible(hidden_ ? FALSE : TRUE);
  const std::wstring address = std::wstring(kPageOrigin) + widen(shell_.context().window.page);
  web_view_->Navigate(address.c_str());
}

void MainWindow::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  if (FAILED(args->get_ProcessFailedKind(&kind))) return;
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      // The web view has closed with its browser; a new one is made once this event is over.
      if (window_) ::PostMessageW(window_, kRecreateWebViewMessage, 0, 0);
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      if (web_view_) web_view_->Reload();
      break;
    default:
      // Helper processes (GPU, utilities, a frame's renderer): the runtime restarts them itself.
      break;
  }
}

void MainWindow::recreate_web_view() {
  if (!window_) return;
  if (controller_) controller_->Close();
  controller_.Reset();
  web_view_.Reset();
  environment_.Reset();
  // The page went with the old web view: nothing it is owed goes to the new one.
  page_loads_.begin();
  create_web_view();
}

namespace {

// A response of the environment's; empty when it cannot be made.
ComPtr<ICoreWebView2WebResourceResponse> make_response(ICoreWebView2Environment* environment, int status,
                                                       const wchar_t* reason, const std::string& headers,
                                                       std::string_view body) {
  ComPtr<IStream> stream;
  stream.Attach(::SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (!environment || !stream ||
      FAILED(environment->CreateWebResourceResponse(stream.Get(), status, reason, widen(headers).c_str(), &response))) {
    response.Reset();
  }
  return response;
}

}  // namespace

HRESULT MainWindow::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  // Every request on the page's origin is answered here. One left without a response goes
  // out to the network, and http://twvpn.localhost is loopback port 80, where any local
  // program could serve content into the page's origin.
  int status = 500;
  const wchar_t* reason = L"Internal Server Error";
  std::string headers = "Content-Type: text/plain";
  std::optional<std::string> bytes;
  ComPtr<ICoreWebView2WebResourceRequest> request;
  CoString uri;
  if (SUCCEEDED(args->get_Request(&request)) && request && SUCCEEDED(request->get_Uri(uri.out()))) {
    // The path of an address on the page's own origin, without query or fragment.
    const std::string prefix = narrow(kPageOrigin) + "/";
    const std::string address = narrow(uri.view());
    std::string key;
    if (address.starts_with(prefix)) {
      key = address.substr(prefix.size() - 1);
      key = key.substr(0, key.find_first_of("?#"));
    }
    const EmbeddedAssets& assets = *shell_.context().assets;
    const EmbeddedFile* file = key.empty() ? nullptr : find_asset(assets, key);
    if (!file) {
      status = 404;
      reason = L"Not Found";
    } else if ((bytes = load_asset(assets, key))) {
      status = 200;
      reason = L"OK";
      headers = "Content-Type: " + std::string(file->mime_type);
      if (file->mime_type.starts_with("text/html")) {
        const std::array<std::string_view, 2> ipc_origins{kIpcScheme, kIpcOrigin};
        headers += "\r\nContent-Security-Policy: " + page_policy(shell_.context(), key, ipc_origins);
      }
    }
    // A file of the table that does not decode stays a 500.
  }
  ComPtr<ICoreWebView2WebResourceResponse> response =
      make_response(environment_.Get(), status, reason, headers, bytes ? std::string_view(*bytes) : std::string_view());
  if (!response) {
    response = make_response(environment_.Get(), 500, L"Internal Server Error", "Content-Type: text/plain", {});
  }
  if (!response) return E_FAIL;  // the runtime makes no response at all: nothing is left to answer with
  return args->put_Response(response.Get());
}

void MainWindow::on_page_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  CoString source;
  args->get_Source(source.out());
  const bool local = source.view().starts_with(std::wstring(kPageOrigin) + L"/");
  CoString message;
  if (FAILED(args->get_WebMessageAsJson(message.out()))) return;
  handle_page_message(read_page_message(narrow(message.view())), local);
}

void MainWindow::answer(const json& id, bool ok, std::string_view value_json) {
  // A call made before the page was suspended is answered into nothing.
  if (!web_view_ || suspended_) return;
  const std::string envelope =
      "{\"reply\":" + id.dump() + ",\"ok\":" + (ok ? "true" : "false") + ",\"value\":" + std::string(value_json) + "}";
  web_view_->PostWebMessageAsJson(widen(envelope).c_str());
}

void MainWindow::handle_page_message(PageMessage message, bool local_page) {
  if (!message.id.is_number_integer()) return;  // nothing to answer to
  Win32DesktopShell& shell = shell_;
  auto send = [&shell, id = message.id](bool ok, std::string_view value) {
    if (MainWindow* window = shell.main_window()) window->answer(id, ok, value);
  };
  auto reply = std::make_shared<PageReply>(page_loads_.for_current(std::move(send)));
  if (!message.refusal.empty()) {
    reply->answer(false, json_text(message.refusal));
    return;
  }
  platform::handle_page_call(std::move(message.call), shell, label(), local_page, *this, reply);
}

bool MainWindow::unminimize() {
  if (!window_) return false;
  if (::IsIconic(window_)) ::ShowWindow(window_, SW_RESTORE);
  return true;
}

bool MainWindow::show() {
  if (!window_) return false;
  // Awake before the window shows, so that it shows the page and not a stale picture.
  if (std::exchange(hidden_, false)) resume_web_view();
  ::ShowWindow(window_, SW_SHOW);
  return true;
}

bool MainWindow::set_focus() {
  if (!window_) return false;
  return ::SetForegroundWindow(window_) != FALSE;
}

bool MainWindow::hide() {
  if (!window_) return false;
  ::ShowWindow(window_, SW_HIDE);
  hidden_ = true;
  suspend_web_view();
  return true;
}

void MainWindow::suspend_web_view() {
  // The program spends most of its life hidden in the tray: a suspended view lets the
  // runtime give most of the page's memory back. The runtime suspends only an invisible view.
  ComPtr<ICoreWebView2_3> view;
  if (!controller_ || FAILED(controller_->put_IsVisible(FALSE)) || !(view = suspendable(web_view_.Get()))) return;
  view->TrySuspend(Callback<ICoreWebView2TrySuspendCompletedHandler, IID_ICoreWebView2TrySuspendCompletedHandler,
                            HRESULT, BOOL>::make([this, asked = web_view_](HRESULT result, BOOL suspended) {
                     // Not when shown again meanwhile, or when this is another view's answer.
                     if (SUCCEEDED(result) && suspended && hidden_ && asked == web_view_) suspended_ = true;
                     return S_OK;
                   }).Get());
}

void MainWindow::resume_web_view() {
  const bool was_suspended = std::exchange(suspended_, false);
  if (controller_) {
    if (const ComPtr<ICoreWebView2_3> view = suspendable(web_view_.Get())) view->Resume();
    controller_->put_IsVisible(TRUE);
  }
  // What was pushed while the page slept was dropped: it gets the current state instead,
  // then the last error, which a page that stayed awake would still show.
  if (was_suspended) {
    const StateView view = build_view(*shell_.state()->lock_state());
    deliver_event("state", serialize_view(view));
    if (held_error_) deliver_event("error", *std::exchange(held_error_, std::nullopt));
  }
}

bool MainWindow::minimize() {
  if (!window_) return false;
  ::ShowWindow(window_, SW_MINIMIZE);
  return true;
}

bool MainWindow::start_dragging() {
  // The page asks after its mousedown has travelled through the browser process: the
  // button may be up again, and a move started then would follow a pointer nobody holds.
  if (!window_ || !(::GetAsyncKeyState(::GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON) & 0x8000)) {
    return false;
  }
  // After the answer: the move loop runs until the button is released.
  ::PostMessageW(window_, kStartDragMessage, 0, 0);
  return true;
}

bool MainWindow::deliver_event(std::string_view event, std::string_view payload_json) {
  if (!web_view_) return false;
  if (suspended_) {
    // Dropped, not piled up: the page gets the state on its return, and the newest error.
    if (event == "error") held_error_ = std::string(payload_json);
    return true;
  }
  const std::string envelope = "{\"event\":" + json_text(event) + ",\"payload\":" + std::string(payload_json) + "}";
  return SUCCEEDED(web_view_->PostWebMessageAsJson(widen(envelope).c_str()));
}

}  // namespace twvpn_desktop::platform
