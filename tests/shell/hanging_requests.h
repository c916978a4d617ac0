// Every kind of request that goes to the built-in service, started through the program's
// own entry points: for the tests whose service never answers, and for the program they
// start. Any thread.
#pragma once

#include <cstddef>
#include <future>
#include <vector>

#include "app/runtime.h"
#include "core/watchdog.h"
#include "support/command_call.h"

namespace twvpn_desktop::testing {

// How many requests start_hanging_requests starts: more of each kind than the runtime has
// workers.
inline std::size_t hanging_request_count() { return 4 * (worker_thread_count() + 4); }

// Starts them; the answers of those that answer a caller, to come.
inline std::vector<std::future<Answer>> start_hanging_requests(const App& app) {
  std::vector<std::future<Answer>> answers;
  for (std::size_t i = 0; i < hanging_request_count() / 4; ++i) {
    answers.push_back(call(app, "refresh"));
    answers.push_back(call(app, "sign_in", {{"input", "https://tarnwickel.mn/k/AbCdEf654321"}}));
    answers.push_back(call(app, "check_ip"));
    start_refresh_task(app);  // the hourly refresh
  }
  return answers;
}

}  // namespace twvpn_desktop::testing
