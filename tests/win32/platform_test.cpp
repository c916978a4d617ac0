// The Win32 process and file layers against the real system calls (under Wine in CI).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "core/config.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/win32/environment.h"
#include "platform/win32/open_address.h"
#include "platform/win32/text.h"
#include "win32_fixture.h"

namespace twvpn_desktop::platform {
namespace {

using testing::process_alive;
using testing::wait_until;

std::filesystem::path here() { return *executable_folder(); }
std::filesystem::path helper() { return here() / "twvpn_child_helper.exe"; }

std::string read_all(PipeEnd& pipe) {
  std::string bytes;
  char buffer[4096];
  long got;
  while ((got = pipe.read(buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(got));
  EXPECT_EQ(got, 0) << "the end of the stream, not an error";
  return bytes;
}

TEST(Win32Process, InputAndErrorArePipesOutputGoesNowhere) {
  auto child = ChildProcess::start(helper(), {"echo"});
  ASSERT_TRUE(child);
  auto input = child->take_stdin();
  auto errors = child->take_stderr();
  ASSERT_TRUE(input && errors);
  EXPECT_FALSE(child->take_stdin()) << "each end is handed out once";
  EXPECT_EQ(input->write("document\r\nwithout translation\n"), 30);
  input->close();
  EXPECT_EQ(read_all(*errors), "document\r\nwithout translation\n");
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(child->exit_code(), 3);
  EXPECT_EQ(child->poll(), ProcessStatus::exited);
}

// Each argument must reach the child exactly as given, whatever it holds.
TEST(Win32Process, ArgumentsArriveAsGiven) {
  const std::vector<std::string> arguments = {
      "run", "with space", "", "tab\there", "quote\"inside", "back\\slash", "trailing\\",
      "trailing\\ space\\", "\\\"", "a\\\\\"b", "\"", "C:\\Users\\Батбаяр\\AppData\\Local\\core",
      "new\nline"};
  std::vector<std::string> with_mode = {"args"};
  with_mode.insert(with_mode.end(), arguments.begin(), arguments.end());
  auto child = ChildProcess::start(helper(), with_mode);
  ASSERT_TRUE(child);
  child->close_stdin();
  auto errors = child->take_stderr();
  const std::string echoed = read_all(*errors);
  child->wait();
  std::vector<std::string> received;
  for (std::size_t start = 0, end; (end = echoed.find('\0', start)) != std::string::npos; start = end + 1) {
    received.push_back(echoed.substr(start, end - start));
  }
  EXPECT_EQ(received, arguments);
}

TEST(Win32Process, TerminateEndsWithCodeOneAndStatusFollows) {
  auto child = ChildProcess::start(helper(), {"sleep"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->poll(), ProcessStatus::running);
  EXPECT_FALSE(child->exit_code());
  EXPECT_TRUE(process_alive(child->id()));
  EXPECT_TRUE(child->terminate());
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(child->exit_code(), 1);
  EXPECT_EQ(child->poll(), ProcessStatus::exited);
  EXPECT_TRUE(child->terminate()) << "an ended process counts as terminated";
  EXPECT_FALSE(process_alive(child->id()));
}

TEST(Win32Process, AMissingProgramStartsNothing) {
  EXPECT_FALSE(ChildProcess::start(here() / "no-such-program.exe", {}));
}

TEST(Win32Process, ProgramFileName) { EXPECT_EQ(program_file_name("sing-box"), "sing-box.exe"); }

// A program that is killed takes the children it started with it: the stand-in core
// plays the program here, and its own child (started through this layer) the core.
TEST(Win32Process, ChildDiesWithTheProgram) {
  const testing::TempDir dir;
  auto program = ChildProcess::start(here() / "core" / "sing-box.exe",
                                     {"run", "-c", "stdin", "-D", dir.path().string()});
  ASSERT_TRUE(program);
  testing::write_file(dir.path() / "behaviour", "spawn-child");
  auto input = program->take_stdin();
  const std::string document = *serialize_core_config(build_core_config(
      Vless{"8f2c5f1e-6c4b-4f7e-9d2a-0b1c2d3e4f50", "vpn.example.mn", 443, "xtls-rprx-vision", "www.example.com",
            "chrome", "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw", "6ba85179e30d4fc2"},
      Mode::tun));
  ASSERT_EQ(input->write(document), static_cast<long>(document.size()));
  input->close();
  long grandchild = 0;
  ASSERT_TRUE(wait_until([&] {
    grandchild = std::atol(testing::read_file(dir.path() / "child.pid").c_str());
    return grandchild > 0;
  }));
  EXPECT_TRUE(process_alive(grandchild));
  program->terminate();
  program->wait();
  EXPECT_TRUE(wait_until([&] { return !process_alive(grandchild); }));
}

TEST(Win32Files, ReplaceWritesWholeFilesAndRespectsTheReadOnlyMark) {
  const testing::TempDir dir;
  const auto path = dir.path() / "settings.json";
  ASSERT_TRUE(replace_file_atomically(path, "first"));
  ASSERT_TRUE(replace_file_atomically(path, std::string("second\0\r\n", 9)));
  EXPECT_EQ(read_whole_file(path), std::string("second\0\r\n", 9));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary left";

  ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(replace_file_atomically(path, "third"));
  EXPECT_EQ(read_whole_file(path), std::string("second\0\r\n", 9));
  ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);

  EXPECT_FALSE(replace_file_atomically(dir.path() / "missing" / "x.json", "x"));
  EXPECT_FALSE(read_whole_file(dir.path() / "missing.json"));
  EXPECT_FALSE(read_whole_file(dir.path())) << "a folder is not a file";
}

// What a write that died before its file was marked left; nothing else is touched.
TEST(Win32Files, ReplaceRemovesTemporariesThatEarlierWritesLeft) {
  const testing::TempDir dir;
  const auto path = dir.path() / "settings.json";
  for (const char* name : {"settings.json.tmp4120-0", "settings.json.tmp7-15"}) {
    testing::write_file(dir.path() / name, "{\"token\": \"AbC123def456\"}");
  }
  const std::vector<std::string> kept = {"other.json.tmp4120-0", "settings.json.tmp4120",
                                         "settings.json.tmpx-1", "settings.json.tmp1-2x"};
  for (const auto& name : kept) testing::write_file(dir.path() / name, "mine");

  ASSERT_TRUE(replace_file_atomically(path, "new"));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename() != "settings.json") left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  auto expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// A program replacing a file in a loop, ended (TerminateProcess) at random moments: its
// temporary file is marked for deletion while it is written, so the system removes it
// with the program. Only a kill between unmarking and the rename can leave one, which the
// next replacement removes. (Under Wine, where each of these calls is a round trip to its
// server, that moment is a larger share of the loop than on Windows: about one kill in
// ten lands there, against four in five before the mark.)
TEST(Win32Files, AKilledReplaceLeavesNoTemporaryFile) {
  const testing::TempDir dir;
  const auto path = dir.path() / "settings.json";
  constexpr int kKills = 60;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay(0, 30);
  int left_a_copy = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    auto child = ChildProcess::start(helper(), {"save-loop", path.string()});
    ASSERT_TRUE(child);
    child->close_stdin();
    char ready[5];
    ASSERT_EQ(child->take_stderr()->read(ready, sizeof ready), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    child->terminate();
    child->wait();
    EXPECT_EQ(read_whole_file(path), R"({"token": "AbC123def456"})") << "whole after kill " << kill;
    if (std::distance(std::filesystem::directory_iterator(dir.path()), {}) != 1) ++left_a_copy;
    ASSERT_TRUE(replace_file_atomically(path, R"({"token": "AbC123def456"})"));
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
        << "after the replacement that follows kill " << kill;
  }
  EXPECT_LE(left_a_copy, kKills / 3) << "kills that left a temporary file, of " << kKills;
  std::cout << left_a_copy << " of " << kKills << " kills left a temporary file\n";
}

TEST(Win32Files, FoldersAreTheKnownFoldersAndTheExecutables) {
  wchar_t buffer[MAX_PATH];
  ASSERT_GT(::GetEnvironmentVariableW(L"APPDATA", buffer, MAX_PATH), 0u);
  EXPECT_EQ(roaming_data_folder(), std::filesystem::path(buffer));
  ASSERT_GT(::GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, MAX_PATH), 0u);
  EXPECT_EQ(local_data_folder(), std::filesystem::path(buffer));
  ASSERT_GT(::GetModuleFileNameW(nullptr, buffer, MAX_PATH), 0u);
  EXPECT_EQ(executable_folder(), std::filesystem::path(buffer).parent_path());
}

// The engine hands paths to this layer as UTF-8 text (path::string()); a user name
// outside ASCII must survive the round trip.
TEST(Win32Files, PathTextIsUtf8) {
  const std::filesystem::path path(L"C:\\Users\\\u0411\u0430\u0442\\AppData");
  EXPECT_EQ(path.string(), "C:\\Users\\Бат\\AppData");
}

// Whatever an unelevated program put into the user's environment for the web view must
// not reach it: each WEBVIEW2_ variable goes, in any case of its name; others stay.
TEST(Win32Environment, ClearsEveryVariableWithThePrefix) {
  const std::pair<const wchar_t*, bool> variables[] = {
      {L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", true},
      {L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", true},
      {L"WEBVIEW2_USER_DATA_FOLDER", true},
      {L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", true},
      {L"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER", true},
      {L"webview2_wait_for_script_debugger", true},
      {L"WebView2_Something_Newer", true},
      {L"WEBVIEW2_", true},
      {L"XWEBVIEW2_KEPT", false},
      {L"WEBVIEW_KEPT", false},
      {L"WEBVIEW2KEPT", false},
  };
  for (const auto& [name, cleared] : variables) ASSERT_TRUE(::SetEnvironmentVariableW(name, L"--remote-debugging-port=9222"));
  win32::clear_variables_starting_with(L"WEBVIEW2_");
  for (const auto& [name, cleared] : variables) {
    SCOPED_TRACE(win32::narrow(name));
    wchar_t value[64];
    const DWORD length = ::GetEnvironmentVariableW(name, value, 64);
    EXPECT_EQ(length == 0, cleared);
    if (!cleared) ::SetEnvironmentVariableW(name, nullptr);
  }
  wchar_t path[8];
  EXPECT_NE(::GetEnvironmentVariableW(L"PATH", path, 8), 0u) << "other variables stay";
}

// An address scheme of the test's own, whose handler is the child helper: it records the
// address and the process that started it.
class ProbeScheme {
 public:
  explicit ProbeScheme(const std::filesystem::path& record) {
    std::random_device random;
    name_ = L"twvpn-probe-" + std::to_wstring(random());
    const std::wstring key = name_;
    const std::wstring command = L"\"" + helper().wstring() + L"\" opened \"" + record.wstring() + L"\" \"%1\"";
    put(key, L"", L"URL:twvpn probe");
    put(key, L"URL Protocol", L"");
    put(key + L"\\shell\\open\\command", L"", command);
  }
  ~ProbeScheme() { ::RegDeleteTreeW(HKEY_CLASSES_ROOT, name_.c_str()); }
  ProbeScheme(const ProbeScheme&) = delete;
  ProbeScheme& operator=(const ProbeScheme&) = delete;
  const std::wstring& name() const { return name_; }

 private:
  static void put(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), name, REG_SZ, value.c_str(),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  std::wstring name_;
};

// What the probe scheme's handler recorded: the address, and the id and file name of the
// process that started it.
struct Opened {
  std::string address;
  unsigned long parent = 0;
  std::string parent_name;
};

std::optional<Opened> wait_for_handler(const std::filesystem::path& record) {
  // The handler renames its record into place while its handle, shared with nobody, is
  // still open: the name can exist a moment before the file can be read.
  std::string text;
  const auto whole = [&] {
    text = testing::read_file(record);
    return std::count(text.begin(), text.end(), '\n') == 3;
  };
  if (!wait_until(whole)) return std::nullopt;
  std::istringstream lines(text);
  Opened opened;
  std::string parent;
  std::getline(lines, opened.address);
  std::getline(lines, parent);
  std::getline(lines, opened.parent_name);
  opened.parent = std::strtoul(parent.c_str(), nullptr, 10);
  return opened;
}

// An elevated program must not start the user's browser with its own rights: where the
// desktop shell answers, as Wine's does, the desktop shell starts the handler.
TEST(Win32OpenAddress, TheDesktopShellStartsTheHandler) {
  const testing::TempDir dir;
  const auto record = dir.path() / "opened.txt";
  const ProbeScheme scheme(record);
  const std::wstring address = scheme.name() + L":page/#plans?x=1";
  EXPECT_EQ(win32::open_as_desktop_user(address), win32::OpenedBy::desktop_shell);
  const auto opened = wait_for_handler(record);
  ASSERT_TRUE(opened) << "the handler never ran";
  EXPECT_EQ(opened->address, win32::narrow(address));
  EXPECT_NE(opened->parent, 0u);
  EXPECT_NE(opened->parent, ::GetCurrentProcessId()) << "started by this process, with its rights";
  EXPECT_EQ(opened->parent_name, "explorer.exe");
}

// Where no desktop shell answers, nothing opens: this process, which runs elevated in the
// program, would start the handler with its rights. The desktop shell opens the next one,
// which is the only address the handler ever gets.
TEST(Win32OpenAddress, WithoutADesktopShellNothingOpens) {
  const testing::TempDir dir;
  const auto record = dir.path() / "opened.txt";
  const ProbeScheme scheme(record);
  EXPECT_EQ(win32::open_through(scheme.name() + L":account", nullptr), win32::OpenedBy::nobody);
  const std::wstring next = scheme.name() + L":page";
  EXPECT_EQ(win32::open_as_desktop_user(next), win32::OpenedBy::desktop_shell);
  const auto opened = wait_for_handler(record);
  ASSERT_TRUE(opened) << "the handler never ran";
  EXPECT_EQ(opened->address, win32::narrow(next));
}

}  // namespace
}  // namespace twvpn_desktop::platform
