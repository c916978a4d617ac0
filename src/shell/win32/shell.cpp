#include "shell/win32/shell.h"

#include <objbase.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "app/app_config.h"
#include "platform/files.h"
#include "shell/win32/tray.h"
#include "shell/win32/window.h"
#include "platform/win32/instance.h"
#include "platform/win32/open_address.h"
#include "platform/win32/text.h"

namespace twvpn_desktop::platform {
namespace {

constexpr wchar_t kMessageWindowClass[] = L"TarnwickelVpnMessages";
using win32::kTrayWindowClass;

// Once per process: a shell built again (as the tests do) finds its classes registered.
bool register_class(WNDPROC procedure, const wchar_t* name) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = name;
  return ::RegisterClassExW(&window_class) || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// The shell of a window made with it as the creation parameter.
Win32DesktopShell* shell_of(HWND window, UINT message, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* created = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created->lpCreateParams));
  }
  return reinterpret_cast<Win32DesktopShell*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
}

// Writes "tarnwickel-vpn: <message>" as one line on standard error; false when the
// program has no usable error stream, as a program of the Windows subsystem started from
// Explorer has none.
bool write_error_line(std::string_view message) {
  std::string line = "tarnwickel-vpn: " + std::string(message);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  std::fflush(stdout);
  DWORD written = 0;
  const HANDLE errors = ::GetStdHandle(STD_ERROR_HANDLE);
  return errors && errors != INVALID_HANDLE_VALUE &&
         ::WriteFile(errors, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
         written == line.size();
}

void write_warning_line(std::string_view message) { write_error_line("warning: " + std::string(message)); }

class WindowHandle final : public Window {
 public:
  explicit WindowHandle(std::weak_ptr<DesktopShell> shell) : shell_(std::move(shell)) {}
  bool unminimize() override { return on_main([](MainWindow& window) { return window.unminimize(); }); }
  bool show() override { return on_main([](MainWindow& window) { return window.show(); }); }
  bool set_focus() override { return on_main([](MainWindow& window) { return window.set_focus(); }); }

 private:
  template <class Operation>
  bool on_main(Operation operation) {
    const auto shell = std::static_pointer_cast<Win32DesktopShell>(shell_.lock());
    if (!shell) return false;
    bool ok = false;
    shell->run_on_main_thread([&] {
      if (MainWindow* window = shell->main_window()) ok = operation(*window);
    });
    return ok;
  }
  std::weak_ptr<DesktopShell> shell_;
};

// The icon's pixels as RGBA, row by row; nothing for a monochrome icon.
std::optional<RgbaImage> icon_pixels(HICON icon) {
  ICONINFO info{};
  if (!::GetIconInfo(icon, &info)) return std::nullopt;
  std::optional<RgbaImage> image;
  BITMAP bitmap{};
  if (info.hbmColor && ::GetObjectW(info.hbmColor, sizeof bitmap, &bitmap) && bitmap.bmWidth > 0 && bitmap.bmHeight > 0) {
    RgbaImage pixels;
    pixels.width = bitmap.bmWidth;
    pixels.height = bitmap.bmHeight;
    pixels.rgba.resize(static_cast<std::size_t>(pixels.width) * static_cast<std::size_t>(pixels.height) * 4);
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = pixels.width;
    format.bmiHeader.biHeight = -pixels.height;  // top-down rows
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    HDC screen = ::GetDC(nullptr);
    const int rows = ::GetDIBits(screen, info.hbmColor, 0, static_cast<UINT>(pixels.height), pixels.rgba.data(),
                                 &format, DIB_RGB_COLORS);
    ::ReleaseDC(nullptr, screen);
    if (rows == pixels.height) {
      for (std::size_t i = 0; i < pixels.rgba.size(); i += 4) std::swap(pixels.rgba[i], pixels.rgba[i + 2]);
      image = std::move(pixels);
    }
  }
  if (info.hbmColor) ::DeleteObject(info.hbmColor);
  if (info.hbmMask) ::DeleteObject(info.hbmMask);
  return image;
}

}  // namespace

std::string hresult_text(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

HICON load_program_icon(int width, int height) {
  return static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512), IMAGE_ICON, width,
                                         height, LR_DEFAULTCOLOR));
}

Win32DesktopShell::Win32DesktopShell(DesktopBuilder builder, const AppContext& context)
    : builder_(std::move(builder)),
      context_(context),
      state_(builder_.state),
      commands_(builder_.commands),
      handover_([this](std::function<void()> task) { enqueue(std::move(task)); }) {}

Win32DesktopShell::~Win32DesktopShell() {
  tray_icons_.clear();
  main_window_.reset();
  if (tray_window_) ::DestroyWindow(tray_window_);
  if (message_window_) ::DestroyWindow(message_window_);
  if (window_icon_) ::DestroyIcon(window_icon_);
}

bool Win32DesktopShell::start() {
  // Sizes in the record are device-independent pixels; the manifest asks for the same.
  ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // The default window icon, once, at the system's large-icon size. Without it the window
  // has no icon and set-up fails at the tray.
  const auto metric = [](int index) {
    const int size = ::GetSystemMetrics(index);
    return size <= 0 ? 32 : size;
  };
  window_icon_ = load_program_icon(metric(SM_CXICON), metric(SM_CYICON));
  if (!window_icon_) {
    write_warning_line("the program's icon (icon group 32512) cannot be loaded: error " +
                       std::to_string(::GetLastError()));
  }
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  if (!register_class(message_procedure, kMessageWindowClass) || !register_class(tray_procedure, kTrayWindowClass)) {
    return false;
  }
  message_window_ = ::CreateWindowExW(0, kMessageWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
  // Explorer announces a restart to every top-level window, so that tray icons can be
  // added again; the end of the session comes the same way. A message-only window
  // receives neither, hence a top-level one, never shown and without a taskbar button.
  taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  tray_window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass, L"TARNWICKEL VPN", WS_POPUP, 0, 0, 0, 0,
                                   nullptr, nullptr, instance, this);
  // A later start of the program asks, through the tray window, for the window "main".
  show_window_ = ::RegisterWindowMessageW(win32::kShowWindowMessage);
  // The program runs elevated, and Explorer does not: its announcement must be let through,
  // as must a later start's request, whatever rights that start has.
  for (const UINT message : {taskbar_created_, show_window_}) {
    if (tray_window_ && message) ::ChangeWindowMessageFilterEx(tray_window_, message, MSGFLT_ALLOW, nullptr);
  }
  return message_window_ && tray_window_;
}

LRESULT CALLBACK Win32DesktopShell::message_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  Win32DesktopShell* self = shell_of(window, message, lparam);
  if (!self) return ::DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case kRunPostedMessage:
      self->run_posted_tasks();
      return 0;
    case kEndLoopMessage:
      guard("the exit request", [&] { self->end_loop(static_cast<int>(wparam)); });
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

LRESULT CALLBACK Win32DesktopShell::tray_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  Win32DesktopShell* self = shell_of(window, message, lparam);
  if (!self) return ::DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case kTrayMessage:
      for (const auto& [id, icon] : self->tray_icons_) {
        if (icon->number() == wparam) guard("a tray event", [&] { icon->on_notification(LOWORD(lparam)); });
      }
      return 0;
    case WM_ENDSESSION:
      if (wparam) guard("the end of the session", [&] { self->end_session(); });
      return 0;
    default:
      if (message == self->taskbar_created_ && message != 0) {
        for (const auto& [id, icon] : self->tray_icons_) icon->add_again();
        return 0;
      }
      if (message == self->show_window_ && message != 0) {
        if (self->builder_.on_show_request) {
          guard("a later start's request", [&] { self->builder_.on_show_request(self->handle()); });
        }
        return 0;
      }
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

int Win32DesktopShell::run(std::function<void(const DesktopApp&, RunEvent)> on_run_event) {
  on_run_event_ = std::move(on_run_event);
  // Once the loop runs: the window, then set-up.
  enqueue([this] { guard("start-up", [this] { start_on_ready(); }); });
  MSG message{};
  BOOL got;
  while ((got = ::GetMessageW(&message, nullptr, 0, 0)) != 0) {
    if (got == -1) end_with_fatal_error("the message loop failed");
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  handover_.end_loop();
  remove_icons();
  guard("the end of the program", [this] { send_exit_event(); });
  return exit_code_;
}

void Win32DesktopShell::end_session() {
  // The system ends this process once its windows have answered, so the exit's stop runs
  // now: the core ends and a proxy of ours is put back. Should the process outlive the
  // session, it ends as after "quit".
  end_loop(0);
  remove_icons();
  send_exit_event();
}

void Win32DesktopShell::remove_icons() {
  // The process ends through end_process, without destructors, and Windows keeps a dead
  // program's icon until the pointer passes over it.
  for (const auto& [id, icon] : tray_icons_) icon->remove();
}

void Win32DesktopShell::send_exit_event() {
  if (std::exchange(exit_sent_, true) || !on_run_event_) return;
  on_run_event_(handle(), RunEvent::exit);
}

void Win32DesktopShell::start_on_ready() {
  main_window_ = std::make_unique<MainWindow>(*this);
  if (builder_.setup) {
    if (const Outcome outcome = builder_.setup(handle()); !outcome) {
      end_with_fatal_error("set-up failed: " + outcome.error());
    }
  }
  on_run_event_(handle(), RunEvent::ready);
}

void Win32DesktopShell::end_loop(int code) {
  if (std::exchange(loop_ending_, true)) return;
  exit_code_ = code;
  guard("the exit request", [this] { on_run_event_(handle(), RunEvent::exit_requested); });
  ::PostQuitMessage(code);
}

void Win32DesktopShell::request_exit(int code) {
  if (handover_.on_main_thread()) {
    end_loop(code);
    return;
  }
  ::PostMessageW(message_window_, kEndLoopMessage, static_cast<WPARAM>(code), 0);
}

void Win32DesktopShell::window_destroyed() {
  // The only window is gone: the program ends, as when the last window of any
  // application closes.
  end_loop(0);
}

MainWindow* Win32DesktopShell::main_window() const {
  return main_window_ && main_window_->exists() ? main_window_.get() : nullptr;
}

void Win32DesktopShell::post_to_main_thread(std::function<void()> task) { handover_.post(std::move(task)); }

void Win32DesktopShell::enqueue(std::function<void()> task) {
  {
    std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(task));
  }
  // Should the message be lost (the loop has ended and its window is gone), the task stays
  // queued unrun; the hand-over drops whatever comes after the loop's end before this.
  ::PostMessageW(message_window_, kRunPostedMessage, 0, 0);
}

void Win32DesktopShell::run_posted_tasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(posted_mutex_);
      if (posted_.empty()) return;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
  }
}

void Win32DesktopShell::run_on_main_thread(std::function<void()> task) { handover_.run_and_wait(std::move(task)); }

bool Win32DesktopShell::emit(std::string_view event, std::string_view payload_json) {
  return handover_.emit(event, payload_json, [this](std::string_view name, std::string_view payload) {
    MainWindow* window = main_window();
    return window && window->deliver_event(name, payload);
  });
}

TrayIcon* Win32DesktopShell::tray_icon(std::string_view id) const {
  const auto found = tray_icons_.find(id);
  return found == tray_icons_.end() ? nullptr : found->second.get();
}

void Win32DesktopShell::set_tray_tooltip(std::string_view text) {
  if (TrayIcon* icon = tray_icon("main")) icon->set_tooltip(text);
}

void Win32DesktopShell::open_link(std::string_view address) {
  if (!builder_.link_opener) return;
  // The default handler for the address, the user's browser for http and https, started
  // as the desktop's user: never with this program's administrator rights.
  if (win32::open_as_desktop_user(win32::widen(address)) == win32::OpenedBy::nobody) {
    write_warning_line("the link cannot be opened as the desktop's user: nothing was opened");
  }
}

Result<std::shared_ptr<MenuItem>> Win32DesktopShell::create_menu_item(std::string_view id, std::string_view text,
                                                                     bool enabled) {
  return std::shared_ptr<MenuItem>(std::make_shared<Win32MenuItem>(std::string(id), std::string(text), enabled));
}

Result<std::shared_ptr<MenuEntry>> Win32DesktopShell::create_separator() {
  return std::shared_ptr<MenuEntry>(std::make_shared<Win32Separator>());
}

Result<std::shared_ptr<Menu>> Win32DesktopShell::create_menu(const std::vector<std::shared_ptr<MenuEntry>>& entries) {
  return std::shared_ptr<Menu>(std::make_shared<Win32Menu>(entries));
}

Outcome Win32DesktopShell::build_tray_icon(TrayIconOptions options) {
  const std::string id = options.id;
  // Notifications name an icon by its place among the icons, which never changes.
  const auto number = static_cast<UINT>(tray_icons_.size());
  auto icon = std::make_unique<TrayIcon>(*this, number, std::move(options));
  if (!icon->added()) return Failure{"the tray icon cannot be added to the notification area"};
  tray_icons_[id] = std::move(icon);
  return success();
}

std::optional<RgbaImage> Win32DesktopShell::default_window_icon() const {
  if (!window_icon_) return std::nullopt;
  return icon_pixels(window_icon_);
}

std::optional<std::filesystem::path> Win32DesktopShell::app_data_folder() const {
  const auto roaming = roaming_data_folder();
  if (!roaming) return std::nullopt;
  return *roaming / std::string(context_.identity.identifier);
}

std::shared_ptr<Window> Win32DesktopShell::window(std::string_view label) {
  if (label != context_.window.label) return nullptr;
  bool exists = false;
  run_on_main_thread([&] { exists = main_window() != nullptr; });
  if (!exists) return nullptr;
  return std::make_shared<WindowHandle>(weak_from_this());
}

Result<std::shared_ptr<DesktopShell>> build_desktop(DesktopBuilder builder, const AppContext& context) {
  // WebView2 and the shell's own COM calls need a single-threaded apartment on the main
  // thread; nothing else makes one reliably (a shown window does only by chance).
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return Failure{"the main thread cannot enter a single-threaded apartment: " + hresult_text(com)};
  auto shell = std::make_shared<Win32DesktopShell>(std::move(builder), context);
  if (!shell->start()) return Failure{"the shell's windows cannot be created"};
  return std::shared_ptr<DesktopShell>(shell);
}

void end_with_fatal_error(std::string_view message) {
  static std::atomic<bool> ending{false};
  // Another thread is already ending the program, maybe still showing its box.
  if (ending.exchange(true)) {
    for (;;) ::Sleep(INFINITE);
  }
  // No icon of a program that has ended: the process ends without destructors.
  remove_tray_icons();
  if (!write_error_line(message)) {
    // Started from Explorer, with no error stream: the user reads the line in a box. It
    // has a thread of its own, so that no window of the main thread runs again meanwhile.
    const std::wstring text = win32::widen(message);
    const auto show = [&text] {
      ::MessageBoxW(nullptr, text.c_str(), L"TARNWICKEL VPN", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    };
    try {
      std::thread(show).join();
    } catch (const std::system_error&) {
      show();
    }
  }
  end_process(101);
}

void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // At once, as _Exit: no static destructors racing the threads still running.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  std::_Exit(code);
}

}  // namespace twvpn_desktop::platform
