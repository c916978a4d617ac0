// A thread with a stack of a chosen size, which std::thread cannot give. Any thread may
// call; the caller waits for the new thread to end.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace twvpn_desktop::platform {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for its end.
// Gives the system's error text when the thread cannot be created or joined; `body`
// has run to its end otherwise. `body` must not throw.
std::optional<std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                    const std::function<void()>& body);

}  // namespace twvpn_desktop::platform
