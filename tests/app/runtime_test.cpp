#include "app/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace twvpn_desktop {
namespace {

using namespace std::chrono_literals;

// Each job waits until all of them run: a blocking side with a fixed number of threads
// would leave the last ones queued behind the first.
TEST(Runtime, EveryBlockingJobRunsAtOnce) {
  constexpr int kJobs = 100;
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int saw_all = 0;
  for (int i = 0; i < kJobs; ++i) {
    spawn_blocking([&] {
      std::unique_lock lock(mutex);
      ++running;
      changed.notify_all();
      if (changed.wait_for(lock, 20s, [&] { return running == kJobs; })) ++saw_all;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return saw_all == kJobs; }))
      << running << " of " << kJobs << " jobs ran at once";
}

TEST(Runtime, AContinuationGetsTheResultOnAWorkerAndNoneFollowsAFailure) {
  std::promise<std::thread::id> blocking;
  std::promise<std::pair<int, std::thread::id>> continued;
  spawn_blocking_then(
      [&] {
        blocking.set_value(std::this_thread::get_id());
        return 42;
      },
      [&](int result) { continued.set_value({result, std::this_thread::get_id()}); });
  const auto [result, worker] = continued.get_future().get();
  EXPECT_EQ(result, 42);
  EXPECT_NE(worker, blocking.get_future().get()) << "the continuation runs on a worker";

  std::promise<void> failed;
  std::atomic<bool> called = false;
  spawn_blocking_then(
      [&]() -> int {
        failed.set_value();
        throw std::runtime_error("a fatal error");
      },
      [&](int) { called = true; });
  failed.get_future().wait();
  // The next job on the same side runs, so the failure ended its job only.
  std::promise<void> after;
  spawn_blocking_then([] { return 0; }, [&](int) { after.set_value(); });
  ASSERT_EQ(after.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace twvpn_desktop
