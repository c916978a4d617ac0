#include "error_stream.h"

#include <unistd.h>

namespace twvpn_desktop::testing {

bool write_error_stream(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(2, bytes.data(), bytes.size());
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

}  // namespace twvpn_desktop::testing
