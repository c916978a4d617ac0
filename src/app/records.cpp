#include "app/records.h"

#include <algorithm>
#include <chrono>

namespace twvpn_desktop {

std::string_view mode_name(Mode mode) {
  return mode == Mode::proxy ? "proxy" : "tun";
}

std::int64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::floor<std::chrono::seconds>(since_epoch).count());
}

}  // namespace twvpn_desktop
