// The task runtime: a worker pool for short tasks and a blocking side for work that waits
// on the network, a process or a sleep. No worker ever waits: a task with blocking work
// hands it to the blocking side and continues on a worker with its result. Both sides are
// created on first use and live until the process ends. Any thread may spawn.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

namespace twvpn_desktop {

// Runs `task` on the worker pool; nothing waits for it. An exception that escapes the
// task ends only that task.
void spawn_task(std::function<void()> task);

// Runs `work` on a thread of the blocking side, at once: a thread is started when none is
// idle (up to a generous bound), and threads left idle for a while end. Nothing waits for
// it. An exception that escapes the work ends only that work.
void spawn_blocking(std::function<void()> work);

// Runs `work` on the blocking side, then `then` with its result on the worker pool. When
// `work` ends with an exception, `then` is not called.
template <class Work, class Then>
void spawn_blocking_then(Work work, Then then) {
  spawn_blocking([work = std::move(work), then = std::move(then)]() mutable {
    spawn_task([then = std::move(then), result = work()]() mutable { then(std::move(result)); });
  });
}

// How many threads the worker pool has.
std::size_t worker_thread_count();

}  // namespace twvpn_desktop
