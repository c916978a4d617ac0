// How a later start finds the running copy on Windows: the class of the shell's tray
// window, and the registered message that it posts there to have the window shown.
#pragma once

namespace twvpn_desktop::platform::win32 {

inline constexpr wchar_t kTrayWindowClass[] = L"TarnwickelVpnTray";
inline constexpr wchar_t kShowWindowMessage[] = L"TarnwickelVpnShowWindow";

}  // namespace twvpn_desktop::platform::win32
