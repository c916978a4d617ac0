#include "error_stream.h"

#include <windows.h>

namespace twvpn_desktop::testing {

bool write_error_stream(std::string_view bytes) {
  const HANDLE stream = ::GetStdHandle(STD_ERROR_HANDLE);
  while (!bytes.empty()) {
    DWORD put = 0;
    if (!::WriteFile(stream, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) || put == 0) return false;
    bytes.remove_prefix(put);
  }
  return true;
}

}  // namespace twvpn_desktop::testing
