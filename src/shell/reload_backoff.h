// When the page's web process ends, the window loads the page again: how long it waits
// first. A page whose process dies as it starts would otherwise be loaded again at once,
// forever. Pure; any thread.
#pragma once

#include <chrono>
#include <optional>

namespace twvpn_desktop::platform {

using std::chrono::milliseconds;

inline constexpr milliseconds kFirstReloadDelay{1000};
inline constexpr milliseconds kLongestReloadDelay{60'000};
// A page that has run this long since it was last loaded counts as well again.
inline constexpr milliseconds kReloadCalmTime{60'000};

struct ReloadPlan {
  milliseconds delay;
  bool failing_again;  // the page failed again before the calm time was over
};

// The plan after a failure, given the wait before the previous load (none when the page has
// not failed before) and how long the page ran since that load: each failure within the calm
// time doubles the wait, up to the longest; a calm page starts over.
ReloadPlan plan_reload(std::optional<milliseconds> previous_delay, milliseconds ran_for);

}  // namespace twvpn_desktop::platform
