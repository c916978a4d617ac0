// A reader thread that finds the core-log lock broken keeps no more lines; the core and the
// program go on. The lock breaks only when a holder fails, in practice when memory runs
// out, so this binary's allocator can be told to refuse one request.
#include <cstdlib>
#include <filesystem>
#include <new>

#include <gtest/gtest.h>

#include "core/reader.h"
#include "base/lock.h"
#include "support/temp_dir.h"

namespace {
thread_local bool refuse_next_allocation = false;
}  // namespace

// Allocation and release are replaced as a pair, so that checkers of the allocator
// (AddressSanitizer) see new and delete match.
void* operator new(std::size_t size) {
  if (refuse_next_allocation) {
    refuse_next_allocation = false;
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace twvpn_desktop {
namespace {

TEST(BrokenCoreLog, ReaderStopsKeepingLinesWithoutLettingTheFailureOutAndTheCoreGoesOn) {
  auto log = std::make_shared<CoreLog>();
  log->add("before");
  EXPECT_THROW((refuse_next_allocation = true, log->lines()), std::bad_alloc);
  EXPECT_THROW(log->lines(), BrokenLock);

  // Like the real core, it goes on writing and dies at a write to a closed pipe.
  const testing::TempDir dir;
  const std::string finished = (dir.path() / "finished").string();
  auto core = platform::ChildProcess::start(
      "/bin/sh", {"-c", "echo one >&2; i=0; while [ $i -lt 50 ]; do sleep 0.02; echo more >&2; i=$((i+1)); done; : >'" +
                            finished + "'"});
  ASSERT_TRUE(core);
  core->close_stdin();
  // Runs on this thread so that what escapes it is seen; on a detached thread it would
  // end the program. Returns at the end of the stream.
  EXPECT_NO_THROW(read_core_output(log, *core->take_stderr()));
  core->wait();
  EXPECT_TRUE(std::filesystem::exists(finished)) << "the core lived to write all its lines";
}

}  // namespace
}  // namespace twvpn_desktop
