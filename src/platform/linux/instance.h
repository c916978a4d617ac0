// The running copy's side of the claim on Linux, for the shell's main loop: the socket on
// which later starts ask for the window. Main thread.
#pragma once

#include "platform/instance.h"

namespace twvpn_desktop::platform {

// The listening socket (non-blocking) that later starts connect to, or -1 when the claim
// has none.
int show_request_socket(const InstanceLock& lock);

// Accepts every connection waiting on the socket and closes it; true when at least one came
// from a process of this user, for whom it asks to show the window. Never blocks.
bool take_show_requests(const InstanceLock& lock);

}  // namespace twvpn_desktop::platform
