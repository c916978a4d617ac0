// The Win32 process and file layers against the real system calls (under Wine in CI).
#include <windows.h>

#include <gtest/gtest.h>

#include "core/config.h"
#include "platform/files.h"
#include "platform/process.h"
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

}  // namespace
}  // namespace twvpn_desktop::platform
