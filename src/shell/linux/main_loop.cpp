#include "shell/linux/main_loop.h"

#include <glib.h>

#include <deque>
#include <mutex>
#include <utility>

namespace twvpn_desktop::platform {
namespace {

// The tasks pass from thread to thread through this queue and its mutex, never through
// GLib: its own lock orders them just as well, but GLib is built without ThreadSanitizer,
// which would then see a task written on one thread and read on another with nothing in
// between. A GLib source only wakes the loop, one per task.
struct PostedTasks {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
};

PostedTasks& posted_tasks() {
  // Never destroyed: a task still queued at the process's end must not be freed on
  // whatever thread runs the static destructors.
  static PostedTasks* const posted = new PostedTasks;
  return *posted;
}

gboolean run_next_posted(gpointer) {
  std::function<void()> task;
  {
    PostedTasks& posted = posted_tasks();
    std::lock_guard lock(posted.mutex);
    if (posted.tasks.empty()) return G_SOURCE_REMOVE;
    task = std::move(posted.tasks.front());
    posted.tasks.pop_front();
  }
  task();
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_main_context(std::function<void()> task) {
  {
    PostedTasks& posted = posted_tasks();
    std::lock_guard lock(posted.mutex);
    posted.tasks.push_back(std::move(task));
  }
  // Not g_main_context_invoke: with no loop owning the context (before it runs, or once it
  // has ended) that runs the task at once on the caller's thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_next_posted, nullptr, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace twvpn_desktop::platform
