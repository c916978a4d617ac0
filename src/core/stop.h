// Ending the core process. Called with the state lock held, on the caller's thread.
#pragma once

#include <optional>

#include "platform/process.h"

namespace twvpn_desktop {

// Takes the process out of `core`, terminates it, waits for it and releases it. Nothing
// happens when `core` is empty; failures are ignored.
void kill_core(std::optional<platform::ChildProcess>& core);

}  // namespace twvpn_desktop
