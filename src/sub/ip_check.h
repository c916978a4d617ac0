// The IP check: which address, country and city an outside IP-information service sees,
// through the local proxy while connected in proxy mode. Blocking; runs inside a task of
// the runtime (the check_ip command).
#pragma once

#include <optional>
#include <string>

#include "lib/result.h"
#include "lib/state.h"

namespace twvpn_desktop {

struct IpInfo {
  std::optional<std::string> ip;
  std::optional<std::string> country;
  std::optional<std::string> city;

  bool operator==(const IpInfo&) const = default;
};

// Asks the IP-information service; every failure is "network".
Result<IpInfo> check_ip_command(AppState& state);

// The command's answer: {"ip":..,"country":..,"city":..}, each a string or null.
std::string serialize_ip_info(const IpInfo& info);

}  // namespace twvpn_desktop
