#include "core/reader.h"

#include <array>
#include <cstring>
#include <string>

namespace twvpn_desktop {

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

void read_core_output(std::shared_ptr<CoreLog> core_log, platform::PipeEnd pipe) {
  std::array<char, 8192> buffer;
  std::size_t start = 0;
  std::size_t end = 0;
  for (;;) {
    // One line: the bytes up to and including "\n", or up to the end of the stream. A
    // line may be longer than the buffer.
    std::string line;
    bool stream_ended = false;
    for (;;) {
      if (start == end) {
        const long got = pipe.read(buffer.data(), buffer.size());
        if (got < 0) return;
        if (got == 0) {
          stream_ended = true;
          break;
        }
        start = 0;
        end = static_cast<std::size_t>(got);
      }
      const char* first = buffer.data() + start;
      const auto* newline = static_cast<const char*>(std::memchr(first, '\n', end - start));
      if (newline) {
        line.append(first, newline + 1);
        start = static_cast<std::size_t>(newline + 1 - buffer.data());
        break;
      }
      line.append(first, end - start);
      start = end;
    }
    if (stream_ended && line.empty()) return;
    if (!is_valid_utf8(line)) return;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    core_log->add(std::move(line));
    if (stream_ended) return;
  }
}

}  // namespace twvpn_desktop
