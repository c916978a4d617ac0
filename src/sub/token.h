// Taking the access token out of what the user pastes: the private page's link, a link
// to the subscription, or the bare token. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace twvpn_desktop {

// The last path segment of the input when it is 12 to 64 ASCII letters and digits.
std::optional<std::string> extract_token(std::string_view input);

}  // namespace twvpn_desktop
