// The claim of the one running copy on Linux: a later start hands over to the copy that
// holds it, and a copy that died, with a child that outlives it and the socket file it
// left, never blocks the next start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/linux/instance.h"
#include "support/temp_dir.h"

namespace twvpn_desktop::platform {
namespace {

using testing::TempDir;
using Outcome = InstanceClaim::Outcome;

// A copy of the program in a process of its own, which claims `folder`, starts a child that
// outlives it (as the core does) and waits to be killed.
class RunningCopy {
 public:
  explicit RunningCopy(const std::filesystem::path& folder) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const InstanceClaim claim = claim_instance(folder);
      // Until its exec the child shares every descriptor, close-on-exec or not: wait for
      // the exec, which closes the write end of this pipe.
      int started[2];
      if (::pipe2(started, O_CLOEXEC) != 0) ::_exit(1);
      const pid_t child = ::fork();
      if (child == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(started[1]);
      char ignored;
      while (::read(started[0], &ignored, 1) > 0) {
      }
      const int answer[2] = {claim.outcome == Outcome::claimed ? 1 : 0, child};
      (void)!::write(ready[1], answer, sizeof answer);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    int answer[2] = {0, -1};
    claimed_ = ::read(ready[0], answer, sizeof answer) == sizeof answer && answer[0] == 1;
    child_ = answer[1];
    ::close(ready[0]);
  }
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;
  ~RunningCopy() {
    crash();
    if (child_ > 0) ::kill(child_, SIGKILL);
  }

  bool claimed() const { return claimed_; }
  void crash() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  pid_t child_ = -1;
  bool claimed_ = false;
};

TEST(InstanceClaim, ALaterStartHandsOverToTheRunningCopyWhichAloneHearsTheRequest) {
  TempDir home;
  const auto folder = home.path() / "config" / "com.tarnwickel.vpn";
  const InstanceClaim first = claim_instance(folder);
  ASSERT_EQ(first.outcome, Outcome::claimed) << first.problem;
  EXPECT_FALSE(take_show_requests(*first.lock)) << "a request before any later start";

  EXPECT_EQ(claim_instance(folder).outcome, Outcome::handed_over);
  EXPECT_EQ(claim_instance(folder).outcome, Outcome::handed_over);
  EXPECT_TRUE(take_show_requests(*first.lock));
  EXPECT_FALSE(take_show_requests(*first.lock)) << "both requests are taken at once";

  EXPECT_EQ(claim_instance(home.path() / "other" / "com.tarnwickel.vpn").outcome, Outcome::claimed)
      << "another settings folder is another user's";
}

TEST(InstanceClaim, ACopyThatDiedBlocksNoStartThoughItsChildLivesOnAndItsSocketIsLeft) {
  TempDir home;
  const auto folder = home.path() / "com.tarnwickel.vpn";
  RunningCopy crashed(folder);
  ASSERT_TRUE(crashed.claimed());
  EXPECT_EQ(claim_instance(folder).outcome, Outcome::handed_over) << "while the copy runs";
  crashed.crash();
  ASSERT_TRUE(std::filesystem::exists(folder / "instance.socket"));

  const InstanceClaim next = claim_instance(folder);
  ASSERT_EQ(next.outcome, Outcome::claimed) << next.problem;
  // The socket left behind was replaced: later starts reach the new copy.
  EXPECT_EQ(claim_instance(folder).outcome, Outcome::handed_over);
  EXPECT_TRUE(take_show_requests(*next.lock));
}

TEST(InstanceClaim, AFolderPathTooLongForASocketAddressStillCarriesTheRequest) {
  TempDir home;
  const auto folder = home.path() / std::string(120, 'x') / "com.tarnwickel.vpn";
  const InstanceClaim first = claim_instance(folder);
  ASSERT_EQ(first.outcome, Outcome::claimed) << first.problem;
  ASSERT_GE(show_request_socket(*first.lock), 0);
  EXPECT_EQ(claim_instance(folder).outcome, Outcome::handed_over);
  EXPECT_TRUE(take_show_requests(*first.lock));
}

TEST(InstanceClaim, ARunningCopyWithoutItsSocketStillEndsALaterStart) {
  TempDir home;
  const auto folder = home.path() / "com.tarnwickel.vpn";
  std::filesystem::create_directories(folder);
  // A copy that has taken the lock and not yet made its socket, and never will.
  const int held = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(claim_instance(folder).outcome, Outcome::handed_over);
  ::close(held);
}

}  // namespace
}  // namespace twvpn_desktop::platform
