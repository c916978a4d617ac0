// Opening an address with its default handler, as the desktop's user. The calling thread
// must not be one whose apartment forbids waiting (a window's thread is fine).
#pragma once

#include <windows.h>
#include <shldisp.h>

#include <string>

namespace twvpn_desktop::platform::win32 {

enum class OpenedBy { desktop_shell, nobody };

// Hands `address` to the desktop shell's (Explorer's) own ShellExecute, reached through
// IShellWindows, so that the handler (the user's browser) starts as the desktop's user with
// the user's ordinary rights, even when this program runs elevated. Where no desktop shell
// answers (none runs, or it offers no such window) nothing is opened: this program always
// runs elevated, and a handler it started itself would have its rights. Says whether the
// desktop shell took it.
OpenedBy open_as_desktop_user(const std::wstring& address);

// The same once the desktop shell has been looked for: `desktop_shell` is null when none
// answered.
OpenedBy open_through(const std::wstring& address, IShellDispatch2* desktop_shell);

}  // namespace twvpn_desktop::platform::win32
