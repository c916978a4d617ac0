// Strict Base64: the standard alphabet with "=" padding and nothing else, as the
// service encodes subscription bodies. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace twvpn_desktop {

// The decoded bytes, or nothing unless `text` is canonical Base64: a length that is a
// multiple of 4, only the standard alphabet, exactly the padding the data needs, and
// zero bits where the last character carries no data. No line breaks or spaces.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace twvpn_desktop
