// The tray on Shell_NotifyIconW: an icon with its tooltip and its menu, which is built
// anew each time it opens, from items whose text and enabled state may change meanwhile.
// Main thread, except remove_tray_icons.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/desktop.h"

namespace twvpn_desktop::platform {

class Win32DesktopShell;

class Win32MenuItem final : public MenuItem {
 public:
  Win32MenuItem(std::string id, std::string text, bool enabled)
      : id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}
  void set_text(std::string_view text) override { text_ = text; }
  void set_enabled(bool enabled) override { enabled_ = enabled; }
  const std::string& id() const { return id_; }
  const std::string& text() const { return text_; }
  bool enabled() const { return enabled_; }

 private:
  std::string id_;
  std::string text_;
  bool enabled_;
};

class Win32Separator final : public MenuEntry {};

class Win32Menu final : public Menu {
 public:
  explicit Win32Menu(std::vector<std::shared_ptr<MenuEntry>> entries) : entries_(std::move(entries)) {}
  // Shows the menu at the pointer and gives the chosen item's id, or "" for none.
  std::string choose(HWND owner) const;

 private:
  std::vector<std::shared_ptr<MenuEntry>> entries_;
};

class TrayIcon {
 public:
  // Adds the icon to the notification area; check added() afterwards.
  TrayIcon(Win32DesktopShell& shell, UINT number, TrayIconOptions options);
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  ~TrayIcon();

  bool added() const { return present_; }
  UINT number() const { return number_; }
  void set_tooltip(std::string_view text);
  // After Explorer restarts, the icon must be added again. Any program may announce a
  // restart, so the icon may still be there: then it is brought up to date.
  void add_again();
  // Takes the icon out of the notification area for good, as the program ends.
  void remove();
  // A notification of the icon (the low word of the message's lParam).
  void on_notification(UINT event);

 private:
  NOTIFYICONDATAW data() const;

  Win32DesktopShell& shell_;
  UINT number_;
  TrayIconOptions options_;
  HICON icon_ = nullptr;
  std::wstring tooltip_;
  bool present_ = false;
  bool removed_ = false;
};

// The image as an icon of its own size; null when the system refuses.
HICON icon_from_image(const RgbaImage& image);

// Takes every icon of this process out of the notification area, for good, as a fatal error
// ends the process. Any thread; later additions are refused.
void remove_tray_icons();

}  // namespace twvpn_desktop::platform
