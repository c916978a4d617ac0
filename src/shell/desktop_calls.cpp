#include "shell/desktop_calls.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "shell/desktop.h"

namespace twvpn_desktop::platform {

namespace {

using nlohmann::json;

// Keeps a reply whose answer may come from any thread, and lets go of it on the main
// thread: a task that ends without answering drops its reply on a worker.
class ReplyKeeper {
 public:
  ReplyKeeper(PageCallShell& shell, std::shared_ptr<PageReply> reply) : shell_(shell), reply_(std::move(reply)) {}
  ReplyKeeper(const ReplyKeeper&) = delete;
  ReplyKeeper& operator=(const ReplyKeeper&) = delete;
  ~ReplyKeeper() {
    shell_.post_to_main_thread([last = std::move(reply_)] {});
  }
  const std::shared_ptr<PageReply>& reply() const { return reply_; }

 private:
  PageCallShell& shell_;
  std::shared_ptr<PageReply> reply_;
};

// A shell operation the page may call; the answer's JSON, or the refusal's text.
Result<std::string> run_operation(std::string_view name, const json& args, const Identity& identity,
                                  PageCallWindow& window) {
  const auto done = [](bool ok, const char* why) -> Result<std::string> {
    if (ok) return std::string("null");
    return Failure{why};
  };
  if (name == "window|hide") return done(window.hide(), "the window cannot be hidden");
  if (name == "window|minimize") return done(window.minimize(), "the window cannot be minimised");
  if (name == "window|start_dragging") return done(window.start_dragging(), "no primary button held on the window");
  if (name == "event|listen" || name == "event|unlisten") {
    // Events go to every page; the page API keeps its own handlers.
    const bool named = args.is_object() && args.contains("event") && args["event"].is_string();
    return done(named, "argument \"event\" must be a string");
  }
  if (name == "app|name") return json_text(identity.product_name);
  if (name == "app|version") return json_text(identity.version);
  return Failure{std::string(name) + " is not available"};
}

// Reads a page message into `target` as nlohmann's own reader does, refusing to open a
// container deeper than `max_depth`, and notes the message's top-level "id" on the way.
// Without `build` it only looks for the id.
class LimitedReader {
 public:
  LimitedReader(json& target, std::size_t max_depth, bool build)
      : dom_(target, false), max_depth_(max_depth), build_(build) {}

  std::optional<json> id;
  bool too_deep = false;

  bool null() { return value(nullptr) && (!build_ || dom_.null()); }
  bool boolean(bool v) { return value(v) && (!build_ || dom_.boolean(v)); }
  bool number_integer(json::number_integer_t v) { return value(v) && (!build_ || dom_.number_integer(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(v) && (!build_ || dom_.number_unsigned(v)); }
  bool number_float(json::number_float_t v, const json::string_t& text) {
    return value(v) && (!build_ || dom_.number_float(v, text));
  }
  bool string(json::string_t& v) { return value(v) && (!build_ || dom_.string(v)); }
  bool binary(json::binary_t& v) { return value(nullptr) && (!build_ || dom_.binary(v)); }
  bool start_object(std::size_t size) { return open() && (!build_ || dom_.start_object(size)); }
  bool key(json::string_t& name) {
    id_next_ = depth_ == 1 && name == "id";
    return !build_ || dom_.key(name);
  }
  bool end_object() {
    --depth_;
    return !build_ || dom_.end_object();
  }
  bool start_array(std::size_t size) { return open() && (!build_ || dom_.start_array(size)); }
  bool end_array() {
    --depth_;
    return !build_ || dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  template <typename Value>
  bool value(Value&& v) {
    if (!std::exchange(id_next_, false)) return true;
    id = json(std::forward<Value>(v));
    return build_;  // looking only for the id: done
  }
  bool open() {
    id_next_ = false;
    if (depth_ >= max_depth_) {
      too_deep = build_;
      return false;
    }
    ++depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t max_depth_;
  bool build_;
  std::size_t depth_ = 0;
  bool id_next_ = false;
};

}  // namespace

std::string json_text(std::string_view text) { return json(std::string(text)).dump(); }

PageReply::~PageReply() {
  if (!answered_) send_(false, json_text("the call ended without an answer"));
}

void PageReply::answer(bool ok, std::string_view value_json) {
  if (std::exchange(answered_, true)) return;
  send_(ok, value_json);
}

PageReply::Send PageLoads::for_current(PageReply::Send send) const {
  return [current = current_, load = *current_, send = std::move(send)](bool ok, std::string_view value_json) {
    if (*current == load) send(ok, value_json);
  };
}

PageMessage read_page_message(std::string_view text) {
  PageMessage message;
  message.call = json(json::value_t::discarded);
  const bool oversized = text.size() > kPageMessageMaxBytes;
  // An oversized message is read only as far as its leading id, for the answer.
  LimitedReader reader(message.call, oversized ? 1 : kPageMessageMaxDepth, !oversized);
  const bool read = json::sax_parse(text, &reader, json::input_format_t::json, true);
  if (reader.id) message.id = *reader.id;
  if (oversized) {
    message.call = json(json::value_t::discarded);
    message.refusal = "the message is larger than " + std::to_string(kPageMessageMaxBytes) + " bytes";
  } else if (reader.too_deep) {
    message.call = json(json::value_t::discarded);
    message.refusal = "the message is nested deeper than " + std::to_string(kPageMessageMaxDepth) + " levels";
  } else if (!read) {
    message.call = json(json::value_t::discarded);
  }
  return message;
}

void guard(const char* where, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    end_with_fatal_error(std::string(where) + ": " + error.what());
  } catch (...) {
    end_with_fatal_error(std::string(where) + ": unknown failure");
  }
}

void handle_page_call(json call, PageCallShell& shell, std::string_view label, bool local_page,
                      PageCallWindow& window, const std::shared_ptr<PageReply>& reply) {
  const json* kind = call.is_object() && call.contains("kind") ? &call["kind"] : nullptr;
  const json* name = call.is_object() && call.contains("name") ? &call["name"] : nullptr;
  if (!kind || !kind->is_string() || !name || !name->is_string()) {
    reply->answer(false, json_text("malformed call"));
    return;
  }
  const std::string call_name = name->get<std::string>();
  json args = json::object();
  if (const auto found = call.find("args"); found != call.end()) args = std::move(*found);

  if (*kind == "command") {
    // The program's own commands need no grant, but only its own page may call them.
    if (!local_page) {
      reply->answer(false, json_text("command " + call_name + " not allowed for this page"));
      return;
    }
    auto keeper = std::make_shared<ReplyKeeper>(shell, reply);
    shell.dispatch_command(CommandCall{
        call_name, std::move(args), Reply([&shell, keeper](bool ok, std::string payload) {
          shell.post_to_main_thread([reply = keeper->reply(), ok, payload = std::move(payload)] {
            reply->answer(ok, payload);
          });
        })});
    return;
  }
  if (*kind != "operation" || !shell.context().permissions.allows(call_name, label, local_page)) {
    reply->answer(false, json_text(call_name + " not allowed"));
    return;
  }
  const Result<std::string> answer = run_operation(call_name, args, shell.context().identity, window);
  if (answer) {
    reply->answer(true, *answer);
  } else {
    reply->answer(false, json_text(answer.error()));
  }
}

bool MainThreadHandover::loop_ended() {
  std::lock_guard lock(mutex_);
  return loop_ended_;
}

void MainThreadHandover::end_loop() {
  {
    std::lock_guard lock(mutex_);
    loop_ended_ = true;
  }
  done_.notify_all();
}

bool MainThreadHandover::hand_over(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (loop_ended_) {
    dropped_.push_back(std::move(task));
    return false;
  }
  // Still queued when the loop ends, it is not run by whatever turns the toolkit's queue later.
  post_([this, task = std::move(task)] {
    if (!loop_ended()) task();
  });
  return true;
}

void MainThreadHandover::post(std::function<void()> task) {
  if (on_main_thread()) {
    task();
    return;
  }
  hand_over(std::move(task));
}

void MainThreadHandover::run_and_wait(std::function<void()> task) {
  if (on_main_thread()) {
    task();
    return;
  }
  struct Pending {
    std::function<void()> task;
    std::exception_ptr failure;
    bool done = false;
  };
  auto pending = std::make_shared<Pending>();
  pending->task = std::move(task);
  const bool handed = hand_over([this, pending] {
    try {
      pending->task();
    } catch (...) {
      pending->failure = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      pending->done = true;
    }
    done_.notify_all();
  });
  if (!handed) return;
  std::unique_lock lock(mutex_);
  // Once the loop has ended nothing runs the task any more: the caller goes on without it.
  done_.wait(lock, [&] { return pending->done || loop_ended_; });
  if (pending->failure) std::rethrow_exception(pending->failure);
}

bool MainThreadHandover::emit(std::string_view event, std::string_view payload_json,
                              std::function<bool(std::string_view event, std::string_view payload_json)> deliver) {
  if (on_main_thread()) return deliver(event, payload_json);
  return hand_over([deliver = std::move(deliver), event = std::string(event), payload = std::string(payload_json)] {
    deliver(event, payload);
  });
}

}  // namespace twvpn_desktop::platform
