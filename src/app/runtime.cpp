#include "app/runtime.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace twvpn_desktop {
namespace {

const std::size_t kWorkers = std::max(2u, std::thread::hardware_concurrency());

// Every blocked request or connect holds one thread; far more than the program ever has
// in flight, so the bound only guards against a runaway.
constexpr std::size_t kMaxBlockingThreads = 512;
constexpr auto kBlockingIdleTime = std::chrono::seconds(10);

void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    // A broken lock or another fatal error ends this task only.
  }
}

// Threads that start when work arrives and none is idle, and end after lying idle, so
// as many jobs wait at once as are given. They are detached: a job stuck in a request
// does not hold up the end of the process.
class BlockingPool {
 public:
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_) {
      work_arrived_.notify_one();
    } else if (threads_ < kMaxBlockingThreads) {
      start_thread();
    }
    // Otherwise every thread is busy at the bound; the first to finish takes the job.
  }

 private:
  void start_thread() {
    try {
      std::thread([this] { serve(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // Out of threads: the job waits for one that is running to finish.
    }
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool has_work = work_arrived_.wait_for(lock, kBlockingIdleTime, [&] { return !jobs_.empty(); });
      --idle_;
      if (!has_work) break;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      run_guarded(job);
      job = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
    }
    --threads_;
  }

  std::mutex mutex_;
  std::condition_variable work_arrived_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

// Neither pool is ever destroyed: jobs may still be running when the process ends, and
// joining them at exit would hold the exit up for a network time-out.
asio::thread_pool& worker_pool() {
  static auto* pool = new asio::thread_pool(kWorkers);
  return *pool;
}

BlockingPool& blocking_pool() {
  static auto* pool = new BlockingPool;
  return *pool;
}

}  // namespace

void spawn_task(std::function<void()> task) {
  asio::post(worker_pool(), [task = std::move(task)] { run_guarded(task); });
}

void spawn_blocking(std::function<void()> work) { blocking_pool().post(std::move(work)); }

std::size_t worker_thread_count() { return kWorkers; }

}  // namespace twvpn_desktop
