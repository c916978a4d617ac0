// What every test binary shares: waiting for a condition, and how a saved proxy prints.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <thread>

#include "app/records.h"

namespace twvpn_desktop {

inline void PrintTo(const Saved& saved, std::ostream* out) {
  *out << "{" << saved.enable << ", \"" << saved.server << "\", \"" << saved.bypass << "\"}";
}

}  // namespace twvpn_desktop

namespace twvpn_desktop::testing {

// Polls `condition` until it holds or a generous limit passes.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace twvpn_desktop::testing
