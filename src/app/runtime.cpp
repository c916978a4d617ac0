#include "app/runtime.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <thread>

namespace twvpn_desktop {
namespace {

// Never destroyed: tasks may still be running when the process ends, and joining them
// at exit would hold the exit up for a network time-out.
asio::thread_pool& worker_pool() {
  static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(16);
  return *pool;
}

void post_guarded(asio::thread_pool& pool, std::function<void()> task) {
  asio::post(pool, [task = std::move(task)] {
    try {
      task();
    } catch (...) {
      // A broken lock or another fatal error ends this task only.
    }
  });
}

}  // namespace

void spawn_task(std::function<void()> task) { post_guarded(worker_pool(), std::move(task)); }

void spawn_blocking(std::function<void()> work) { post_guarded(blocking_pool(), std::move(work)); }

}  // namespace twvpn_desktop
