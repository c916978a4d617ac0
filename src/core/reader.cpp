#include "core/reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "base/lock.h"
#include "base/text.h"

namespace twvpn_desktop {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Cuts `line` to `size` bytes, and drops a character that the cut split, so that a line
// that was valid UTF-8 stays so.
void cut(std::string& line, std::size_t size) {
  line.resize(size);
  std::size_t lead = line.size();
  std::size_t continuations = 0;
  while (lead > 0 && continuations < 3 && is_continuation(line[lead - 1])) {
    --lead;
    ++continuations;
  }
  if (lead == 0) return;
  const auto first = static_cast<unsigned char>(line[lead - 1]);
  const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  if (length > continuations + 1) line.resize(lead - 1);
}

// Reads and drops what comes until the stream ends. The core writes its log for as long as
// it runs; a pipe closed under it would kill it at its next write.
void drain(platform::PipeEnd& pipe, std::array<char, 8192>& buffer) {
  while (pipe.read(buffer.data(), buffer.size()) > 0) {
  }
}

}  // namespace

void read_core_output(std::shared_ptr<CoreLog> core_log, platform::PipeEnd pipe) {
  std::array<char, 8192> buffer;
  std::size_t start = 0;
  std::size_t end = 0;
  for (;;) {
    // One line: the bytes up to and including "\n", or up to the end of the stream. A
    // line may be longer than the buffer; only its start is kept (with room for "\r\n"),
    // so a line without end costs no memory.
    std::string line;
    bool stream_ended = false;
    bool dropped = false;
    const auto keep = [&](const char* bytes, std::size_t count) {
      const std::size_t room = CoreLog::kLineLimit + 2 - line.size();
      if (count > room) dropped = true;
      line.append(bytes, std::min(count, room));
    };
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
        keep(first, static_cast<std::size_t>(newline + 1 - first));
        start = static_cast<std::size_t>(newline + 1 - buffer.data());
        break;
      }
      keep(first, end - start);
      start = end;
    }
    if (stream_ended && line.empty()) return;
    if (!dropped && !line.empty() && line.back() == '\n') {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    if (line.size() > CoreLog::kLineLimit) cut(line, CoreLog::kLineLimit);
    if (!is_valid_utf8(line)) {
      drain(pipe, buffer);
      return;
    }
    try {
      core_log->add(std::move(line));
    } catch (const BrokenLock&) {
      // The log can no longer be trusted: this reader keeps nothing more, the core and the
      // program go on (an exception leaving a detached thread would end the whole program).
      drain(pipe, buffer);
      return;
    }
    if (stream_ended) return;
  }
}

}  // namespace twvpn_desktop
