// Atomic file replacement with a choice of flush, for the Linux layer's own files (the
// stand-in hive). Any thread may call.
#pragma once

#include <filesystem>
#include <string_view>

namespace twvpn_desktop::platform {

enum class Flush {
  to_disk,     // survives a power cut once it returns
  cache_only,  // survives the death of the process, as the Windows registry's lazy flush
};

// As replace_file_atomically, with the flush chosen; never leaves a torn file.
bool replace_file(const std::filesystem::path& path, std::string_view bytes, Flush flush);

}  // namespace twvpn_desktop::platform
