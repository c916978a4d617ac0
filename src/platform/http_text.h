// Small text rules of HTTP answers that both HTTP clients apply the same way. Any thread.
#pragma once

#include <string_view>

namespace twvpn_desktop::platform {

// ASCII case-insensitive equality, as header names and URL schemes compare.
bool equal_ignoring_case(std::string_view a, std::string_view b);

// `text` without the spaces and tabs around it, nor a line end after it.
std::string_view trim_header_space(std::string_view text);

inline bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace twvpn_desktop::platform
