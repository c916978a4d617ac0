// Ending the core process and the connection around it. Called with the state lock held,
// on the caller's thread: the main thread for most stops, a runtime thread for a mode
// change and the connect procedure, the watchdog thread for kill_core.
#pragma once

#include <optional>

#include "app/state.h"
#include "platform/process.h"

namespace twvpn_desktop {

// Takes the process out of `core`, terminates it, waits for it and releases it. Nothing
// happens when `core` is empty; failures are ignored.
void kill_core(std::optional<platform::ChildProcess>& core);

// The full stop: kills the core, clears `connected`, and when the user's proxy values
// were saved, writes them back (only over our own setting) and saves the settings.
// Never fails; pushes nothing, the caller pushes.
void stop_core(StateFields& state);

// The stop at the program's exit: afterwards no connect starts a core any more.
void stop_core_for_exit(StateFields& state);

}  // namespace twvpn_desktop
