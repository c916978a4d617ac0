// The Win32 shell's own parts under Wine, on a display, without a web view: the thread it
// is built on, the default window icon, and the tray icon's clicks and menu. The menu is
// picked from by the helper program, a process of its own beside this one, as a user would.
// (Explorer's restart and the rest of the tray are the whole program's tests.)
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_config.h"
#include "app/assets.h"
#include "desktop_probe.h"
#include "platform/files.h"
#include "shell/win32/shell.h"

namespace twvpn_desktop {
namespace {

using platform::DesktopShell;
using platform::TrayEvent;
using namespace twvpn_desktop::testing;

const AppContext& app_context() {
  static const AppContext context = build_app_context(embedded_assets());
  return context;
}

// Runs the main thread's messages until `condition` holds or a generous limit passes.
bool pump_until(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MSG message{};
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    ::Sleep(10);
  }
  return true;
}

// Runs them for a while, for whatever might still arrive.
void pump_for(std::chrono::seconds time) { pump_until([] { return false; }, time); }

struct HelperRun {
  DWORD exit_code = 1;
  std::string output;
};

// Runs the helper program while this thread keeps serving its windows.
HelperRun run_helper(const std::wstring& arguments) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  HelperRun run;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 1 << 16)) return run;
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  const std::wstring helper = (*platform::executable_folder() / L"twvpn_desktop_helper.exe").wstring();
  std::wstring command = L"\"" + helper + L"\" " + arguments;
  PROCESS_INFORMATION process{};
  const bool started = ::CreateProcessW(helper.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
  ::CloseHandle(write_end);
  if (started) {
    pump_until([&] { return ::WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0; });
    ::GetExitCodeProcess(process.hProcess, &run.exit_code);
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) run.output.append(buffer, got);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  ::CloseHandle(read_end);
  return run;
}

std::wstring me() { return L"pid:" + std::to_wstring(::GetCurrentProcessId()); }

// What the shell writes on standard error while `action` runs.
std::string standard_error_of(const std::function<void()>& action) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 1 << 16)) return "(no pipe)";
  const HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_ERROR_HANDLE, write_end);
  action();
  ::SetStdHandle(STD_ERROR_HANDLE, saved);
  ::CloseHandle(write_end);
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  ::CloseHandle(read_end);
  return text;
}

class Win32Shell : public ::testing::Test {
 protected:
  std::shared_ptr<DesktopShell> build() {
    platform::DesktopBuilder builder;
    builder.state = std::make_shared<AppState>();
    builder.commands = [](const App&, CommandCall) {};
    auto shell = platform::build_desktop(std::move(builder), app_context());
    EXPECT_TRUE(shell) << (shell ? "" : shell.error());
    return shell ? *shell : nullptr;
  }

  // The tray as start-up builds it, with a plain image in place of the program's icon,
  // which this test program does not carry.
  void build_tray(DesktopShell& shell) {
    std::vector<std::shared_ptr<platform::MenuEntry>> entries;
    for (const char* id : {"toggle", "open", "", "quit"}) {
      if (*id) {
        entries.push_back(*shell.create_menu_item(id, id, true));
      } else {
        entries.push_back(*shell.create_separator());
      }
    }
    platform::TrayIconOptions options;
    options.id = "main";
    options.icon.width = 16;
    options.icon.height = 16;
    options.icon.rgba.assign(16 * 16 * 4, 0xFF);
    options.tooltip = "TARNWICKEL VPN";
    options.menu = *shell.create_menu(entries);
    options.on_menu = [this](const platform::DesktopApp&, std::string_view id) { chosen_.emplace_back(id); };
    options.on_icon_event = [this](const platform::DesktopApp&, const TrayEvent& event) { events_.push_back(event); };
    ASSERT_TRUE(shell.build_tray_icon(std::move(options)));
  }

  std::vector<std::string> chosen_;
  std::vector<TrayEvent> events_;
};

TEST_F(Win32Shell, TheThreadItIsBuiltOnIsASingleThreadedApartment) {
  // WebView2 and the shell's own COM calls need it, whether or not a window was shown.
  const auto shell = build();
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  ASSERT_EQ(::CoGetApartmentType(&type, &qualifier), S_OK);
  EXPECT_TRUE(type == APTTYPE_STA || type == APTTYPE_MAINSTA) << type;
}

TEST_F(Win32Shell, AMissingWindowIconIsReportedInOneWarningLine) {
  // This test program has no icon group 32512.
  std::shared_ptr<DesktopShell> shell;
  const std::string errors = standard_error_of([&] {
    shell = build();
    if (shell) {
      EXPECT_FALSE(shell->default_window_icon());
      EXPECT_FALSE(shell->default_window_icon());
    }
  });
  ASSERT_TRUE(shell);
  EXPECT_EQ(errors.rfind("tarnwickel-vpn: warning: ", 0), 0u) << errors;
  EXPECT_NE(errors.find("icon"), std::string::npos) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

TEST_F(Win32Shell, TheTrayIconsClicksReachTheHandlersAndTheMenuOpensOnItsOwnerInTheForeground) {
  const auto shell = build();
  ASSERT_TRUE(shell);
  build_tray(*shell);
  const HWND owner = tray_icon_owner(::GetCurrentProcessId());
  ASSERT_NE(owner, nullptr);

  // A left click is the icon handler's alone: no menu opens.
  ::PostMessageW(owner, platform::kTrayMessage, 0, WM_LBUTTONUP);
  pump_until([&] { return !events_.empty(); });
  pump_for(std::chrono::seconds(1));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].kind, platform::TrayEventKind::click);
  EXPECT_EQ(events_[0].button, platform::MouseButton::left);
  EXPECT_EQ(events_[0].state, platform::ButtonState::up);
  EXPECT_EQ(open_menu(::GetCurrentProcessId()), nullptr);
  EXPECT_TRUE(chosen_.empty());

  // A right click opens the menu, again and again; the helper picks with the keyboard.
  const struct {
    const wchar_t* place;
    const char* id;
  } cases[] = {{L"3", "quit"}, {L"none", nullptr}, {L"1", "toggle"}, {L"2", "open"}};
  for (const auto& pick : cases) {
    SCOPED_TRACE(pick.id ? pick.id : "none");
    events_.clear();
    chosen_.clear();
    ::PostMessageW(owner, platform::kTrayMessage, 0, WM_RBUTTONUP);
    const HelperRun run = run_helper(L"menu " + me() + L" " + pick.place);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_NE(run.output.find("owner: top-level"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("foreground: owner"), std::string::npos) << run.output;
    ASSERT_TRUE(pump_until([&] { return open_menu(::GetCurrentProcessId()) == nullptr; }));
    pump_for(std::chrono::seconds(1));
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].button, platform::MouseButton::right);
    EXPECT_EQ(events_[0].state, platform::ButtonState::up);
    if (pick.id) {
      EXPECT_EQ(chosen_, std::vector<std::string>{pick.id});
    } else {
      EXPECT_TRUE(chosen_.empty());
    }
  }
}

// The program ends through end_process, which runs no destructor: the tray icon must have
// left the notification area when the loop ends, or a dead program's icon stays there until
// the pointer passes over it. Each way out ends the loop of a shell of its own, while this
// process lives on as the program's does until end_process.
TEST_F(Win32Shell, TheTrayIconLeavesTheNotificationAreaWhenTheLoopEnds) {
  const DWORD me_id = ::GetCurrentProcessId();
  const auto main_window = [me_id] {
    for (HWND window : top_level_windows(me_id)) {
      if (class_name(window) == L"TarnwickelVpnWindow" && ::IsWindowVisible(window)) return window;
    }
    return HWND{nullptr};
  };
  HWND owner = nullptr;
  std::optional<bool> held_at_session_end;
  const struct {
    const char* way;
    std::function<void(DesktopShell&)> end;
  } ways[] = {
      // First, while no other window of the class is up.
      {"the window closed by the system", [&](DesktopShell&) { ::PostMessageW(main_window(), WM_CLOSE, 0, 0); }},
      {"quit", [](DesktopShell& shell) { shell.request_exit(0); }},
      {"the end of the session",
       [&](DesktopShell&) {
         ::SendMessageW(owner, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
         ::SendMessageW(owner, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
         // The system ends the process once its windows have answered.
         held_at_session_end = tray_holds(owner, 0);
       }},
  };
  // The shells are kept: the runtime may still complete into their windows afterwards.
  static std::vector<std::shared_ptr<DesktopShell>> kept;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.way);
    platform::DesktopBuilder builder;
    builder.state = std::make_shared<AppState>();
    builder.commands = [](const App&, CommandCall) {};
    builder.setup = [this](const platform::DesktopApp& app) {
      build_tray(*app.shell);
      return platform::success();
    };
    auto built = platform::build_desktop(std::move(builder), app_context());
    ASSERT_TRUE(built) << built.error();
    const std::shared_ptr<DesktopShell> shell = *built;
    kept.push_back(shell);
    std::optional<bool> held_at_exit;
    const int code = shell->run([&](const platform::DesktopApp&, platform::RunEvent event) {
      if (event == platform::RunEvent::ready) {
        owner = tray_icon_owner(me_id);
        ASSERT_NE(owner, nullptr) << "no tray icon after set-up";
        way.end(*shell);
      } else if (event == platform::RunEvent::exit) {
        held_at_exit = tray_holds(owner, 0);
      }
    });
    EXPECT_EQ(code, 0);
    ASSERT_NE(owner, nullptr);
    EXPECT_FALSE(tray_holds(owner, 0)) << "the icon outlived the loop";
    EXPECT_EQ(held_at_exit, std::optional<bool>(false)) << "the icon was still there at the exit event";
    if (std::string_view(way.way) == "the end of the session") {
      EXPECT_EQ(held_at_session_end, std::optional<bool>(false)) << "the icon was still there as the session ended";
    }
  }
}

}  // namespace
}  // namespace twvpn_desktop
