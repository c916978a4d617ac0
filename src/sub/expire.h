// The expiry in the subscription's "subscription-userinfo" header: the first usable
// "expire=" piece, in Unix seconds. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace twvpn_desktop {

std::optional<std::int64_t> parse_expire(std::string_view header_value);

}  // namespace twvpn_desktop
