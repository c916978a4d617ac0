#include "shell/reload_backoff.h"

#include <algorithm>

namespace twvpn_desktop::platform {

ReloadPlan plan_reload(std::optional<milliseconds> previous_delay, milliseconds ran_for) {
  if (!previous_delay || ran_for >= kReloadCalmTime) return {kFirstReloadDelay, false};
  return {std::min(*previous_delay * 2, kLongestReloadDelay), true};
}

}  // namespace twvpn_desktop::platform
