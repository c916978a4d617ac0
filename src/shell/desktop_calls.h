// What both desktop shells share above their toolkits: the handling of the page's calls,
// and the hand-over of work from other threads to the main loop. No system headers: each
// shell supplies only how messages arrive, how answers travel and how tasks are posted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_config.h"
#include "app/dispatcher.h"

namespace twvpn_desktop::platform {

// A task for the main loop, queued from any thread.
using PostTask = std::function<void(std::function<void()>)>;

// `text` as a JSON string.
std::string json_text(std::string_view text);

// One call of the page, answered once on the main thread. A call dropped without an answer
// is rejected, so no promise of the page waits forever.
class PageReply {
 public:
  // `send(ok, value_json)` carries the answer to the page; `value_json` is JSON text.
  using Send = std::function<void(bool ok, std::string_view value_json)>;
  explicit PageReply(Send send) : send_(std::move(send)) {}
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  ~PageReply();

  void answer(bool ok, std::string_view value_json);

 private:
  Send send_;
  bool answered_ = false;
};

// The loads of the page in one window, numbered. Each load numbers its calls afresh, so the
// answer to a call of an earlier load (a reload while the call ran, a new web process) would
// settle whichever call of the new page holds the same number: an answer is carried only
// while the load that made its call lasts. Main thread.
class PageLoads {
 public:
  // A new document has taken the page's place; what the old one is still owed is dropped.
  void begin() { ++*current_; }
  // `send` for a call of the current load: it carries nothing once another load has begun.
  PageReply::Send for_current(PageReply::Send send) const;

 private:
  std::shared_ptr<std::uint64_t> current_ = std::make_shared<std::uint64_t>(0);
};

// What a page call needs of the shell; main thread.
class PageCallShell {
 public:
  virtual const AppContext& context() const = 0;
  virtual void dispatch_command(CommandCall call) = 0;
  // Any thread.
  virtual void post_to_main_thread(std::function<void()> task) = 0;

 protected:
  ~PageCallShell() = default;
};

// The window operations the page may ask of its own window; false when one failed.
class PageCallWindow {
 public:
  virtual bool hide() = 0;
  virtual bool minimize() = 0;
  virtual bool start_dragging() = 0;

 protected:
  ~PageCallWindow() = default;
};

// A page message is refused when it is larger or nests deeper than this: the page has no
// call that comes near, and a tree without bounds would exhaust the stack as it is walked.
inline constexpr std::size_t kPageMessageMaxBytes = 64 * 1024;
inline constexpr std::size_t kPageMessageMaxDepth = 128;  // the message itself counts as one

// A message of the page as read.
struct PageMessage {
  nlohmann::json call;  // discarded when the text is not JSON or the message is refused
  std::string refusal;  // why the message was refused, if it was
  nlohmann::json id;    // the message's top-level "id" when it has one (read before a
                        // refusal only when it comes first), else null
};

// Reads the JSON text of a page message within the bounds above. Any thread.
PageMessage read_page_message(std::string_view text);

// Runs a handler called from the toolkit or the message loop; an exception that escapes it
// is a fatal error, since it cannot travel through the toolkit's frames.
void guard(const char* where, const std::function<void()>& body);

// Handles a page call {kind, name, args} from the page of window `label`: one of the
// program's commands, for its own page only, or a shell operation the page's permissions
// grant. `local_page` says the page came from the program's own assets. Main thread.
void handle_page_call(nlohmann::json call, PageCallShell& shell, std::string_view label, bool local_page,
                      PageCallWindow& window, const std::shared_ptr<PageReply>& reply);

// Runs tasks of other threads on the main loop, through `post`, and lets callers wait for
// them until the loop has ended for good. Work handed over once the loop has ended is
// dropped unrun: it would call the toolkit from a thread that does not own it.
class MainThreadHandover {
 public:
  // Made on the thread that becomes the main thread. `post` queues a task for the main
  // loop from any thread and never runs it on the caller.
  explicit MainThreadHandover(PostTask post) : post_(std::move(post)), main_thread_(std::this_thread::get_id()) {}

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  bool loop_ended();
  // Wakes the waiting callers for good and drops whatever comes later; once the loop has
  // returned, on the main thread.
  void end_loop();

  // Hands `task` to the main thread without waiting; runs it at once on the main thread.
  void post(std::function<void()> task);
  // Runs `task` on the main thread and waits for it, rethrowing what it threw; runs it at
  // once on the main thread. Once the loop has ended the caller goes on without it.
  void run_and_wait(std::function<void()> task);
  // `deliver(event, payload_json)` at once on the main thread, its result the answer; from
  // elsewhere handed over without waiting, since the caller may hold the state lock.
  bool emit(std::string_view event, std::string_view payload_json,
            std::function<bool(std::string_view event, std::string_view payload_json)> deliver);

 private:
  // False when the loop has ended and the task was dropped.
  bool hand_over(std::function<void()> task);

  PostTask post_;
  std::thread::id main_thread_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool loop_ended_ = false;
  // Dropped tasks are kept rather than freed on the handing thread, where what they hold
  // (a page's reply) would reach the toolkit as it goes.
  std::vector<std::function<void()>> dropped_;
};

}  // namespace twvpn_desktop::platform
