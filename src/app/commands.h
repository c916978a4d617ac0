// The bodies of the page commands. The synchronous ones run on the main thread and
// answer at once; the asynchronous ones run inside runtime tasks and answer through a
// continuation. Each takes the state lock itself and pushes after releasing it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/result.h"
#include "app/view.h"

namespace twvpn_desktop::commands {

// Receives the outcome of an asynchronous command, on a worker thread.
using Then = std::function<void(Result<StateView>)>;

StateView get_state(AppState& state);
StateView disconnect(const App& app);
StateView set_lang(const App& app, std::string_view lang);
StateView sign_out(const App& app);
void open_page(const App& app, std::string_view page);

Result<StateView> refresh(const App& app);
Result<StateView> sign_in(const App& app, std::string_view input);
void set_mode(const App& app, Mode mode, Then then);

// The address that open_page opens for `page`, given the stored token.
std::string service_page_address(std::string_view page, const std::optional<std::string>& token);

}  // namespace twvpn_desktop::commands

namespace twvpn_desktop {

// Runs the connect procedure on the blocking pool and hands its outcome to `then` on a
// worker, so no worker waits for the core's start-up. A procedure that ends without a
// result (a fatal error such as a broken lock) gives "core_failed".
void connect_async(const App& app, commands::Then then);

}  // namespace twvpn_desktop
