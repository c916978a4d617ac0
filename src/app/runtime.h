// The task runtime: a worker pool for short tasks and a blocking pool for work that
// sleeps or waits (the connect procedure). Both are created on first use and live until
// the process ends. Any thread may spawn.
#pragma once

#include <functional>

namespace twvpn_desktop {

// Runs `task` on the worker pool; nothing waits for it. An exception that escapes the
// task ends only that task.
void spawn_task(std::function<void()> task);

// Runs `work` on the blocking pool; nothing waits for it. An exception that escapes the
// work ends only that work.
void spawn_blocking(std::function<void()> work);

}  // namespace twvpn_desktop
