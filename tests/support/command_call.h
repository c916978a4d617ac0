// Calling a page command through the dispatcher from a test, as the page would, and
// waiting for its one answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"

namespace twvpn_desktop::testing {

struct Answer {
  bool ok = false;
  std::string payload;  // the JSON text of the result or the error
  bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << (answer.ok ? "resolved " : "rejected ") << answer.payload;
}

inline std::future<Answer> call(const App& app, std::string name,
                                nlohmann::json arguments = nlohmann::json::object()) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answered = promise->get_future();
  dispatch_command(app, CommandCall{std::move(name), std::move(arguments),
                                    Reply([promise](bool ok, std::string payload) {
                                      promise->set_value({ok, std::move(payload)});
                                    })});
  return answered;
}

// The answer, once it has come; a generous bound turns a lost answer into a failure.
inline Answer wait(std::future<Answer> answered) {
  if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the command never answered";
    return {};
  }
  return answered.get();
}

inline Answer call_and_wait(const App& app, std::string name,
                            nlohmann::json arguments = nlohmann::json::object()) {
  return wait(call(app, std::move(name), std::move(arguments)));
}

}  // namespace twvpn_desktop::testing
