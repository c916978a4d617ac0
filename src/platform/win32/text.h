// UTF-8 (the engine's text) to UTF-16 (the Win32 calls) and back. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace twvpn_desktop::platform::win32 {

// Invalid UTF-8 sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

}  // namespace twvpn_desktop::platform::win32
