// The stand-in core's standard error, written byte for byte (no line-end translation),
// as the real core writes it. Each platform has its own file.
#pragma once

#include <string_view>

namespace twvpn_desktop::testing {

// False when a write failed, as it does once the reading end is closed.
bool write_error_stream(std::string_view bytes);

}  // namespace twvpn_desktop::testing
