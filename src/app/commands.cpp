#include "app/commands.h"

#include <optional>

#include "build_config.h"
#include "core/connect.h"
#include "core/stop.h"
#include "app/runtime.h"
#include "app/settings.h"
#include "app/sign_in.h"
#include "sub/token.h"

namespace twvpn_desktop {

Result<StateView> connect_or_core_failed(const App& app) {
  try {
    return connect_blocking(app);
  } catch (...) {
    // The procedure met a fatal error; the caller still gets an answer.
    return Failure{"core_failed"};
  }
}

void connect_async(const App& app, commands::Then then) {
  spawn_blocking_then([app] { return connect_or_core_failed(app); }, std::move(then));
}

namespace commands {
namespace {

// The shape every state command shares: change under the lock, view under the lock,
// push after releasing it, answer with the same view.
template <class Change>
StateView change_and_push(const App& app, Change change) {
  auto state = app.state->lock_state();
  change(*state);
  StateView view = build_view(*state);
  state.unlock();
  push_state(app, view);
  return view;
}

}  // namespace

StateView get_state(AppState& app_state) { return build_view(*app_state.lock_state()); }

StateView disconnect(const App& app) {
  return change_and_push(app, [](StateFields& state) { stop_core(state); });
}

StateView set_lang(const App& app, std::string_view lang) {
  return change_and_push(app, [&](StateFields& state) {
    state.settings.lang = lang == "en" ? "en" : "mn";
    save_settings(state);
  });
}

StateView sign_out(const App& app) {
  return change_and_push(app, [](StateFields& state) {
    stop_core(state);
    Settings kept;
    kept.lang = std::move(state.settings.lang);
    kept.mode = state.settings.mode;
    state.settings = std::move(kept);
    // A token left on disk would sign the user back in at the next start.
    if (!save_settings(state)) erase_settings_file(state);
  });
}

std::string service_page_address(std::string_view page, const std::optional<std::string>& token) {
  std::string address = build::kServiceBase;
  if (page == "buy") {
    address += "/#plans";
  } else if (page == "account" && token) {
    address += "/k/" + *token;
  }
  return address;
}

void open_page(const App& app, std::string_view page) {
  std::optional<std::string> token = app.state->lock_state()->settings.token;
  app.shell->open_link(service_page_address(page, token));
}

Result<StateView> refresh(const App& app) { return refresh_body(app); }

Result<StateView> sign_in(const App& app, std::string_view input) {
  const std::optional<std::string> token = extract_token(input);
  if (!token) return Failure{"bad_link"};
  return sign_in_with_token(app, *token);
}

Result<StateView> set_mode(const App& app, Mode mode) {
  auto state = app.state->lock_state();
  state->settings.mode = mode;
  save_settings(*state);
  const bool was_connected = state->connected;
  if (was_connected) stop_core(*state);
  state.unlock();

  // Already on the blocking side, so the reconnect runs right here.
  if (was_connected) return connect_or_core_failed(app);
  return change_and_push(app, [](StateFields&) {});
}

}  // namespace commands
}  // namespace twvpn_desktop
