// The process layer with real children: pipes, the null device, status, kill, wait, and
// that a child never outlives the program that started it.
#include "platform/process.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/stop.h"
#include "support/core_fixture.h"

namespace twvpn_desktop {
namespace {

using platform::ChildProcess;
using platform::ProcessStatus;

std::string read_to_end(platform::PipeEnd& pipe) {
  std::string out;
  char buffer[256];
  for (long got; (got = pipe.read(buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
  return out;
}

TEST(Process, PipesCarryInputAndErrorsButNotOutput) {
  auto child = ChildProcess::start(
      "/bin/sh", {"-c", "out=$(readlink /proc/$$/fd/1); cat >&2; echo to-stdout; echo \"$0|$1\" >&2; echo \"$out\" >&2; exit 3", "a b", "\"c\""});
  ASSERT_TRUE(child);
  {
    auto input = child->take_stdin();
    ASSERT_TRUE(input);
    EXPECT_EQ(input->write("hello\n"), 6);
  }
  EXPECT_FALSE(child->take_stdin()) << "each end is handed out once";
  auto errors = child->take_stderr();
  ASSERT_TRUE(errors);
  EXPECT_EQ(read_to_end(*errors), "hello\na b|\"c\"\n/dev/null\n");
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(child->poll(), ProcessStatus::exited);
  EXPECT_EQ(child->exit_code(), 3);
}

// A program started without standard streams (as a desktop launcher may do) gets its
// pipes as descriptors 0 to 2; the child must still see them in the right places.
TEST(Process, PipesWorkWhenTheProgramHasNoStandardStreams) {
  int saved[3];
  for (int fd = 0; fd < 3; ++fd) saved[fd] = ::dup(fd);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  auto child = ChildProcess::start("/bin/sh", {"-c", "cat >&2; echo to-stdout"});
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  ASSERT_TRUE(child);
  child->take_stdin()->write("ping\n");
  auto errors = child->take_stderr();
  EXPECT_EQ(read_to_end(*errors), "ping\n");
  child->wait();
}

TEST(Process, TerminateEndsARunningChildAndToleratesAnEndedOne) {
  auto child = ChildProcess::start("/bin/sleep", {"1000"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->poll(), ProcessStatus::running);
  EXPECT_TRUE(child->terminate());
  EXPECT_TRUE(child->wait());
  EXPECT_EQ(child->poll(), ProcessStatus::exited);
  EXPECT_TRUE(child->terminate()) << "terminating an ended process counts as done";
  EXPECT_FALSE(testing::process_alive(child->id()));
}

TEST(Process, StartFailuresLeaveNothing) {
  const testing::TempDir dir;
  testing::write_file(dir.path() / "not-executable", "#!/bin/sh\n");
  EXPECT_FALSE(ChildProcess::start(dir.path() / "missing", {}));
  EXPECT_FALSE(ChildProcess::start(dir.path() / "not-executable", {}));
  EXPECT_FALSE(ChildProcess::start(dir.path(), {}));
}

TEST(Process, KillCoreReleasesRunningEndedAndAbsentProcesses) {
  std::optional<ChildProcess> core;
  kill_core(core);
  EXPECT_FALSE(core);

  core = ChildProcess::start("/bin/sleep", {"1000"});
  const long running = core->id();
  kill_core(core);
  EXPECT_FALSE(core);
  EXPECT_FALSE(testing::process_alive(running));

  core = ChildProcess::start("/bin/true", {});
  ASSERT_TRUE(testing::wait_until([&] { return core->poll() == ProcessStatus::exited; }));
  kill_core(core);
  EXPECT_FALSE(core);
}

// A child of the program dies with it, however the program ends: here the stand-in core,
// killed, takes its own child (started through this layer) with it.
TEST(Process, ChildDiesWithTheProgram) {
  const testing::TempDir dir;
  auto parent = testing::start_stand_in(dir.path(), "spawn-child");
  ASSERT_TRUE(parent);
  long grandchild = 0;
  ASSERT_TRUE(testing::wait_until([&] {
    grandchild = std::atol(testing::read_file(dir.path() / "child.pid").c_str());
    return grandchild > 0;
  }));
  EXPECT_TRUE(testing::process_alive(grandchild));
  parent->terminate();
  parent->wait();
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(grandchild); }));
}

TEST(Process, ProgramFileName) { EXPECT_EQ(platform::program_file_name("sing-box"), "sing-box"); }

}  // namespace
}  // namespace twvpn_desktop
