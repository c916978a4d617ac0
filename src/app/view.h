// The state view sent to the page and the events that carry it. build_view runs under the
// state lock; push_state and emit_error run with no lock held, on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/records.h"
#include "app/state.h"

namespace twvpn_desktop {

struct StateView {
  bool signed_in = false;
  bool active = false;
  std::optional<std::int64_t> expires_at;
  bool connected = false;
  Mode mode = Mode::tun;
  std::string lang;

  bool operator==(const StateView&) const = default;
};

StateView build_view(const StateFields& state, std::int64_t now);
inline StateView build_view(const StateFields& state) { return build_view(state, unix_now()); }

// The view as one compact JSON object, members in declaration order.
std::string serialize_view(const StateView& view);

// The tray's connect/disconnect text and the tray icon's tooltip for a view.
std::string_view toggle_item_text(std::string_view lang, bool connected);
std::string_view tray_tooltip(bool connected);

// Sends the "state" event and brings the tray item and tooltip in line with `view`.
// The caller must not hold the state lock.
void push_state(const App& app, const StateView& view);

// Sends the "error" event with `text`; returns whether it was sent.
bool emit_error(const App& app, std::string_view text);

}  // namespace twvpn_desktop
