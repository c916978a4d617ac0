#include "shell/win32/tray.h"

#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <set>
#include <utility>

#include "shell/win32/shell.h"
#include "platform/win32/text.h"

namespace twvpn_desktop::platform {
namespace {

// Menu command ids: the position of the item plus one (0 means nothing was chosen).
std::string choose_from(const std::vector<std::shared_ptr<MenuEntry>>& entries, HWND owner) {
  HMENU menu = ::CreatePopupMenu();
  if (!menu) return {};
  std::vector<const Win32MenuItem*> items;
  for (const auto& entry : entries) {
    if (const auto* item = dynamic_cast<const Win32MenuItem*>(entry.get())) {
      items.push_back(item);
      const UINT flags = MF_STRING | (item->enabled() ? MF_ENABLED : MF_GRAYED);
      ::AppendMenuW(menu, flags, items.size(), win32::widen(item->text()).c_str());
    } else {
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    }
  }
  POINT at{};
  ::GetCursorPos(&at);
  // A tray menu closes when the user clicks elsewhere only if its owner is in the
  // foreground; the message after it lets the next click open it again (see
  // TrackPopupMenu's documentation).
  ::SetForegroundWindow(owner);
  const auto chosen = static_cast<std::size_t>(
      ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, owner, nullptr));
  ::PostMessageW(owner, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
  if (chosen == 0 || chosen > items.size()) return {};
  return items[chosen - 1]->id();
}

// The process's icons in the notification area. Every change of them is made under one
// lock, so that a thread ending the process removes them all and none comes back after.
class NotificationArea {
 public:
  // NIM_ADD; when the icon is there already, NIM_MODIFY brings it up to date. Whether the
  // icon is there afterwards.
  bool add(const NOTIFYICONDATAW& data) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    NOTIFYICONDATAW notify = data;
    const bool present = ::Shell_NotifyIconW(NIM_ADD, &notify) || ::Shell_NotifyIconW(NIM_MODIFY, &notify);
    if (present) icons_.emplace(data.hWnd, data.uID);
    return present;
  }
  bool modify(const NOTIFYICONDATAW& data) {
    std::lock_guard lock(mutex_);
    NOTIFYICONDATAW notify = data;
    return !closed_ && ::Shell_NotifyIconW(NIM_MODIFY, &notify);
  }
  void remove(HWND window, UINT id) {
    std::lock_guard lock(mutex_);
    if (icons_.erase({window, id})) remove_locked(window, id);
  }
  void remove_all() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& [window, id] : std::exchange(icons_, {})) remove_locked(window, id);
  }

 private:
  static void remove_locked(HWND window, UINT id) {
    NOTIFYICONDATAW gone{};
    gone.cbSize = sizeof gone;
    gone.hWnd = window;
    gone.uID = id;
    ::Shell_NotifyIconW(NIM_DELETE, &gone);
  }

  std::mutex mutex_;
  std::set<std::pair<HWND, UINT>> icons_;
  bool closed_ = false;
};

// Never destroyed: a thread may end the process while static destructors would run.
NotificationArea& notification_area() {
  static auto* area = new NotificationArea;
  return *area;
}

}  // namespace

void remove_tray_icons() { notification_area().remove_all(); }

std::string Win32Menu::choose(HWND owner) const { return choose_from(entries_, owner); }

HICON icon_from_image(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return nullptr;
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.width;
  header.bV5Height = -image.height;  // top-down rows
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (!colour) return nullptr;
  auto* pixels = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    pixels[i] = image.rgba[i + 2];      // blue
    pixels[i + 1] = image.rgba[i + 1];  // green
    pixels[i + 2] = image.rgba[i];      // red
    pixels[i + 3] = image.rgba[i + 3];  // alpha
  }
  HBITMAP mask = ::CreateBitmap(image.width, image.height, 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, colour};
  HICON icon = mask ? ::CreateIconIndirect(&info) : nullptr;
  ::DeleteObject(colour);
  if (mask) ::DeleteObject(mask);
  return icon;
}

TrayIcon::TrayIcon(Win32DesktopShell& shell, UINT number, TrayIconOptions options)
    : shell_(shell), number_(number), options_(std::move(options)) {
  icon_ = icon_from_image(options_.icon);
  tooltip_ = win32::widen(options_.tooltip);
  if (!icon_) return;
  present_ = notification_area().add(data());
}

TrayIcon::~TrayIcon() {
  notification_area().remove(shell_.tray_window(), number_);
  if (icon_) ::DestroyIcon(icon_);
}

NOTIFYICONDATAW TrayIcon::data() const {
  NOTIFYICONDATAW notify{};
  notify.cbSize = sizeof notify;
  notify.hWnd = shell_.tray_window();
  notify.uID = number_;
  notify.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  notify.uCallbackMessage = kTrayMessage;
  notify.hIcon = icon_;
  const std::size_t length = std::min(tooltip_.size(), std::size(notify.szTip) - 1);
  std::wmemcpy(notify.szTip, tooltip_.data(), length);
  notify.szTip[length] = L'\0';
  return notify;
}

void TrayIcon::set_tooltip(std::string_view text) {
  tooltip_ = win32::widen(text);
  if (!present_) return;
  NOTIFYICONDATAW notify = data();
  notify.uFlags = NIF_TIP;
  notification_area().modify(notify);
}

void TrayIcon::add_again() {
  if (!icon_ || removed_) return;
  present_ = notification_area().add(data());
}

void TrayIcon::remove() {
  removed_ = true;
  present_ = false;
  notification_area().remove(shell_.tray_window(), number_);
}

void TrayIcon::on_notification(UINT event) {
  const DesktopApp app = shell_.handle();
  const auto report = [&](TrayEventKind kind, MouseButton button, ButtonState state) {
    if (options_.on_icon_event) options_.on_icon_event(app, TrayEvent{kind, button, state});
  };
  switch (event) {
    case WM_LBUTTONDOWN: report(TrayEventKind::click, MouseButton::left, ButtonState::down); break;
    case WM_RBUTTONDOWN: report(TrayEventKind::click, MouseButton::right, ButtonState::down); break;
    case WM_MBUTTONDOWN: report(TrayEventKind::click, MouseButton::middle, ButtonState::down); break;
    case WM_MBUTTONUP: report(TrayEventKind::click, MouseButton::middle, ButtonState::up); break;
    case WM_LBUTTONDBLCLK: report(TrayEventKind::double_click, MouseButton::left, ButtonState::up); break;
    case WM_RBUTTONDBLCLK: report(TrayEventKind::double_click, MouseButton::right, ButtonState::up); break;
    case WM_MOUSEMOVE: report(TrayEventKind::move, MouseButton::left, ButtonState::up); break;
    case WM_LBUTTONUP:
      report(TrayEventKind::click, MouseButton::left, ButtonState::up);
      if (options_.menu_on_left_click) break;
      return;
    case WM_RBUTTONUP:
      report(TrayEventKind::click, MouseButton::right, ButtonState::up);
      break;
    default:
      return;
  }
  // The menu opens at the release of the right button (and of the left one when asked).
  const bool opens = event == WM_RBUTTONUP || (event == WM_LBUTTONUP && options_.menu_on_left_click);
  const auto* menu = dynamic_cast<const Win32Menu*>(options_.menu.get());
  if (!opens || !menu) return;
  const std::string chosen = menu->choose(shell_.tray_window());
  if (!chosen.empty() && options_.on_menu) options_.on_menu(app, chosen);
}

}  // namespace twvpn_desktop::platform
