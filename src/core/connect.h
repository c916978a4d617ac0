// The connect procedure: ends the connection in place, starts the proxy core with its
// document, gives it 1.2 seconds to come up, points the system proxy at it in "proxy"
// mode, marks the state connected and pushes the view. A mode chosen during the wait
// starts the core again in that mode and waits again. Blocks for at least 1.2 seconds,
// so it runs on the blocking pool or the tray's connect thread, never on the main thread.
#pragma once

#include "app/app.h"
#include "base/result.h"
#include "app/view.h"

namespace twvpn_desktop {

// The view it has pushed, or "core_missing", "expired", "core_failed", "core_failed:"
// followed by the core's explaining log line, or "proxy_failed". A core that a program
// with fewer rights could have replaced is not started: "core_failed:" and the one line
// that it leaves in the core log, saying why. On failure it pushes
// and emits nothing; the callers report the code.
Result<StateView> connect_blocking(const App& app);

}  // namespace twvpn_desktop
