// The command dispatcher: takes one call from the page (a name, a JSON object of
// arguments and a one-shot reply) and runs the matching command. Called on the main
// thread by the shell; knows nothing of the shell's toolkit.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.h"

namespace twvpn_desktop {

// Answers a call exactly once: the first resolve or reject counts, later ones are dropped.
class Reply {
 public:
  // `send(ok, payload_json)` carries the answer to the page.
  using Send = std::function<void(bool ok, std::string payload_json)>;
  explicit Reply(Send send) : send_(std::move(send)) {}
  Reply(Reply&&) = default;
  Reply& operator=(Reply&&) = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void resolve(std::string payload_json) { answer(true, std::move(payload_json)); }
  void reject(std::string payload_json) { answer(false, std::move(payload_json)); }

 private:
  void answer(bool ok, std::string payload_json) {
    if (Send send = std::exchange(send_, nullptr)) send(ok, std::move(payload_json));
  }
  Send send_;
};

struct CommandCall {
  std::string name;
  nlohmann::json arguments;  // a JSON object keyed by argument name
  Reply reply;
};

// Runs the command named in `call`. Synchronous commands have answered when this
// returns; asynchronous ones answer later from a task. A call with a name that is none of
// the ten, or with a missing or unfit argument, is rejected with a text naming what is
// wrong, and no command runs.
void dispatch_command(const App& app, CommandCall call);

}  // namespace twvpn_desktop
