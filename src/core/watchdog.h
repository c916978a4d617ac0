// The watchdog: one thread for the program's life that notices when the core has gone
// while the state is marked connected, and starts the subscription refresh once an hour.
// The refresh task runs on the runtime's blocking side, as it waits on the network.
#pragma once

#include <cstdint>
#include <functional>

#include "app/app.h"

namespace twvpn_desktop {

// Every 2 seconds, one pass. Never returns; after finding the state lock broken it does
// no more passes.
[[noreturn]] void watchdog_loop(App app);

// What a pass does to start the refresh; tests pass their own.
using RefreshStarter = std::function<void(const App&)>;

// Starts refresh_task on the runtime's blocking side and forgets it.
void start_refresh_task(const App& app);

// One pass without its sleep: the exit check (only while connected), then the pass count,
// with a refresh after every 1800th pass.
void watchdog_pass(const App& app, std::uint64_t& passes,
                   const RefreshStarter& start_refresh = start_refresh_task);

// The hourly refresh: refresh_body, its result dropped.
void refresh_task(App app);

}  // namespace twvpn_desktop
