// Acts on the running program from outside, as Explorer, the system or a user would, for
// the tests under Wine. The program is named by its executable's file name, or by
// "pid:<id>". Prints what it saw, one "name: value" line each; exits with 0 when the
// action went as asked.
//   taskbar-created           Explorer's announcement after a restart, to all top-level windows
//   tray <program>            "tray: present" or "tray: absent"
//   tray-forget <program>     removes its tray icon, as a restart of Explorer does
//   tray-event <program> <e>  the tray's callback message for the mouse event e (left-up,
//                             left-down, right-up, right-down, middle-up, left-double, move)
//   menu <program> <choice>   waits for its popup menu, says whether the menu's owner is a
//                             top-level window in the foreground (exit 1 if not), then picks
//                             the item at place <choice> (1 = first, separators not counted)
//                             with the keyboard, or closes the menu with "none"
//   end-session <program>     WM_QUERYENDSESSION, then WM_ENDSESSION, to each of its
//                             top-level windows, as at logoff; says what the user's proxy
//                             server reads then; then ends the process, as the system may
//                             once every window has answered
//   watch-core <program>      says "watching: core" once it holds the program's running core,
//                             then waits for the core to end and says whether the program
//                             still ran then, and the core's exit code
//   tray-tips                 the tooltip of each icon in the notification area, one
//                             "tip: <text>" line each
//   window-size <program> <w> <h>  sizes its window "main" to w by h pixels, frame included
//   window <program>          "window: visible" or "window: hidden": its window "main"
//   error-box <exe> [args]    starts the program as Explorer does, without standard
//                             handles, waits for its message box, prints its title, text,
//                             whether it shows an icon and whether the program's tray icon
//                             is still there, confirms it, and prints the program's exit code
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "desktop_probe.h"
#include "shell/win32/shell.h"

namespace {

using namespace twvpn_desktop::testing;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = std::chrono::seconds(30);

std::string utf8(const std::wstring& text) {
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), length, nullptr, nullptr);
  return out;
}

void say(const std::string& name, const std::string& value) {
  std::printf("%s: %s\n", name.c_str(), value.c_str());
  std::fflush(stdout);
}

DWORD find_process(const std::wstring& name) {
  if (name.starts_with(L"pid:")) return static_cast<DWORD>(std::wcstoul(name.c_str() + 4, nullptr, 10));
  return process_by_image(name);
}

template <class Condition>
bool wait_for(Condition condition, Clock::duration limit = kLimit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void press(HWND window, WPARAM key) {
  ::PostMessageW(window, WM_KEYDOWN, key, 1);
  ::PostMessageW(window, WM_KEYUP, key, 0xC0000001);
}

int tray_event(DWORD pid, const std::wstring& event) {
  static const std::map<std::wstring, UINT> events = {
      {L"left-up", WM_LBUTTONUP},     {L"left-down", WM_LBUTTONDOWN}, {L"right-up", WM_RBUTTONUP},
      {L"right-down", WM_RBUTTONDOWN}, {L"middle-up", WM_MBUTTONUP},   {L"left-double", WM_LBUTTONDBLCLK},
      {L"move", WM_MOUSEMOVE}};
  const auto found = events.find(event);
  const HWND owner = tray_icon_owner(pid);
  if (found == events.end() || !owner) return 1;
  // As the notification area sends it: the icon's id and the mouse message.
  return ::PostMessageW(owner, twvpn_desktop::platform::kTrayMessage, 0, found->second) ? 0 : 1;
}

int menu(DWORD pid, const std::wstring& choice) {
  HWND menu_window = nullptr;
  if (!wait_for([&] { return (menu_window = open_menu(pid)) != nullptr; })) {
    say("menu", "none opened");
    return 1;
  }
  const HWND owner = ::GetWindow(menu_window, GW_OWNER);
  const bool top_level = is_top_level(owner);
  const bool foreground = owner && ::GetForegroundWindow() == owner;
  say("owner", top_level ? "top-level" : "not top-level");
  say("foreground", foreground ? "owner" : "other");
  if (choice == L"none") {
    press(menu_window, VK_ESCAPE);
  } else {
    const int place = std::stoi(choice);
    for (int i = 0; i < place; ++i) press(menu_window, VK_DOWN);
    press(menu_window, VK_RETURN);
  }
  const bool closed = wait_for([&] { return !::IsWindow(menu_window) || !::IsWindowVisible(menu_window); });
  say("menu", closed ? "closed" : "still open");
  return top_level && foreground && closed ? 0 : 1;
}

// The user's proxy server as the Internet Settings hold it, or "(none)".
std::wstring proxy_server() {
  wchar_t value[512] = {};
  DWORD size = sizeof value;
  const LSTATUS status =
      ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                     L"ProxyServer", RRF_RT_REG_SZ, nullptr, value, &size);
  return status == ERROR_SUCCESS ? value : L"(none)";
}

int watch_core(DWORD pid) {
  const DWORD core_id = process_by_image(L"sing-box.exe");
  const HANDLE program = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  const HANDLE core = core_id ? ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, core_id) : nullptr;
  if (!program || !core) {
    say("watching", "nothing");
    return 1;
  }
  say("watching", "core");
  const bool ended = ::WaitForSingleObject(core, 120000) == WAIT_OBJECT_0;
  const bool program_ran = ::WaitForSingleObject(program, 0) == WAIT_TIMEOUT;
  DWORD code = 0;
  ::GetExitCodeProcess(core, &code);
  say("core", !ended ? "still running" : program_ran ? "ended while the program ran" : "ended after the program");
  say("core exit", std::to_string(code));
  ::CloseHandle(core);
  ::CloseHandle(program);
  return ended ? 0 : 1;
}

// Explorer keeps each icon's tooltip in a tooltip control of its own, whose text lives in
// Explorer's memory: it is read through a buffer placed there.
int tray_tips() {
  const DWORD explorer = process_by_image(L"explorer.exe");
  const HANDLE process =
      explorer ? ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, explorer) : nullptr;
  if (!process) {
    say("explorer", "not found");
    return 1;
  }
  constexpr SIZE_T kText = 1024;
  auto* remote = static_cast<char*>(::VirtualAllocEx(process, nullptr, 4096, MEM_COMMIT, PAGE_READWRITE));
  if (!remote) {
    ::CloseHandle(process);
    return 1;
  }
  for (HWND tip : top_level_windows(explorer)) {
    if (class_name(tip) != L"tooltips_class32") continue;
    const auto tools = ::SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0);
    for (LRESULT i = 0; i < tools; ++i) {
      TTTOOLINFOW info{};
      info.cbSize = sizeof info;
      info.lpszText = reinterpret_cast<LPWSTR>(remote + kText);
      const wchar_t none[1] = {L'\0'};
      if (!::WriteProcessMemory(process, remote, &info, sizeof info, nullptr) ||
          !::WriteProcessMemory(process, remote + kText, none, sizeof none, nullptr) ||
          !::SendMessageW(tip, TTM_ENUMTOOLSW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(remote))) {
        continue;
      }
      wchar_t text[512] = {};
      if (::ReadProcessMemory(process, remote + kText, text, sizeof text - sizeof(wchar_t), nullptr)) {
        say("tip", utf8(text));
      }
    }
  }
  ::VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  ::CloseHandle(process);
  return 0;
}

int end_session(DWORD pid) {
  const auto windows = top_level_windows(pid);
  if (windows.empty()) return 1;
  bool agreed = true;
  for (HWND window : windows) {
    DWORD_PTR answer = 0;
    const bool answered = ::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL,
                                                30000, &answer) != 0;
    agreed = agreed && answered && answer != 0;
  }
  say("query", agreed ? "agreed" : "refused");
  for (HWND window : windows) {
    DWORD_PTR ignored = 0;
    ::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 30000, &ignored);
  }
  say("ended", std::to_string(windows.size()) + " windows");
  say("proxy server", utf8(proxy_server()));
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (process) {
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, 30000);
    ::CloseHandle(process);
    say("process", "ended by the system");
  }
  return agreed ? 0 : 1;
}

// The dialog of a message box that the process shows, or null.
HWND message_box(DWORD pid) {
  for (HWND window : top_level_windows(pid)) {
    if (::IsWindowVisible(window) && class_name(window) == L"#32770") return window;
  }
  return nullptr;
}

int error_box(int count, wchar_t** arguments) {
  std::wstring command_line;
  for (int i = 2; i < count; ++i) {
    if (i > 2) command_line += L' ';
    command_line += L'"' + std::wstring(arguments[i]) + L'"';
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // A program started from Explorer's shell has no standard handles at all.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = nullptr;
  startup.hStdError = nullptr;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(arguments[2], command_line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                        nullptr, &startup, &process)) {
    say("start", "failed " + std::to_string(::GetLastError()));
    return 1;
  }
  HWND box = nullptr;
  // Long enough for a test to drive the program to its error meanwhile.
  const bool shown = wait_for([&] {
    box = message_box(process.dwProcessId);
    return box != nullptr || ::WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0;
  }, std::chrono::seconds(120)) && box;
  if (shown) {
    say("tray", tray_icon_owner(process.dwProcessId) ? "present" : "absent");
    say("title", utf8(window_text(box)));
    bool icon = false;
    for (HWND child = nullptr; (child = ::FindWindowExW(box, child, L"Static", nullptr)) != nullptr;) {
      if (!::IsWindowVisible(child)) continue;
      if ((::GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
        icon = true;
      } else if (!window_text(child).empty()) {
        say("text", utf8(window_text(child)));
      }
    }
    say("icon", icon ? "yes" : "no");
    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  } else {
    say("box", "none");
  }
  if (::WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) {
    say("exit", "still running");
    ::TerminateProcess(process.hProcess, 1);
    return 1;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  say("exit", std::to_string(code));
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return shown ? 0 : 1;
}

}  // namespace

int main() {
  // Plain "\n" line ends, for the scripts that read them.
  _setmode(_fileno(stdout), _O_BINARY);
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  const std::wstring command = count > 1 ? arguments[1] : L"";
  if (command == L"taskbar-created") {
    announce_taskbar_created();
    return 0;
  }
  if (command == L"error-box" && count > 2) return error_box(count, arguments);
  if (command == L"tray-tips") return tray_tips();
  if (count < 3) {
    std::fprintf(stderr, "usage: see the comment at the top of desktop_helper.cpp\n");
    return 2;
  }
  const DWORD pid = find_process(arguments[2]);
  if (!pid) {
    say("program", "not running");
    return 1;
  }
  if (command == L"tray") {
    const bool present = tray_icon_owner(pid) != nullptr;
    say("tray", present ? "present" : "absent");
    return 0;
  }
  if (command == L"tray-forget") {
    const HWND owner = tray_icon_owner(pid);
    return owner && forget_tray_icon(owner) ? 0 : 1;
  }
  if (command == L"tray-event" && count == 4) return tray_event(pid, arguments[3]);
  if (command == L"menu" && count == 4) return menu(pid, arguments[3]);
  if (command == L"end-session") return end_session(pid);
  if (command == L"watch-core") return watch_core(pid);
  if (command == L"window-size" && count == 5) {
    for (HWND window : top_level_windows(pid)) {
      if (class_name(window) != L"TarnwickelVpnWindow") continue;
      const bool sized = ::SetWindowPos(window, nullptr, 0, 0, std::stoi(arguments[3]), std::stoi(arguments[4]),
                                        SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      RECT client{};
      ::GetClientRect(window, &client);
      say("client", std::to_string(client.right) + "x" + std::to_string(client.bottom));
      return sized ? 0 : 1;
    }
    say("window", "none");
    return 1;
  }
  if (command == L"window") {
    for (HWND window : top_level_windows(pid)) {
      if (class_name(window) == L"TarnwickelVpnWindow") {
        say("window", ::IsWindowVisible(window) && !::IsIconic(window) ? "visible" : "hidden");
        say("foreground", ::GetForegroundWindow() == window ? "yes" : "no");
        return 0;
      }
    }
    say("window", "none");
    return 0;
  }
  std::fprintf(stderr, "unknown command\n");
  return 2;
}
