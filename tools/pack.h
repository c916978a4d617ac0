// The asset packer's parts: compression, the policy's hash-sources, the inline scripts of a
// page, the PNG images of an icon file and the generated C++ source. Build machine only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace twvpn_pack {

// One Brotli stream at the highest quality.
std::string compress(std::string_view bytes);

// "'sha256-" + standard Base64 of the SHA-256 of `bytes` + "'".
std::string hash_source(std::string_view bytes);

// The text of every script element without a src attribute, as a browser hashes it.
std::vector<std::string_view> inline_scripts(std::string_view html);

struct IconPng {
  int size = 0;
  std::string png;
};

// The images of an icon file, smallest first; an error text when the file is not an icon
// whose every image is a square 32-bit PNG matching its directory entry.
struct IconImages {
  std::vector<IconPng> images;
  std::string error;
};
IconImages read_icon_images(std::string_view ico);

struct PackedFile {
  std::string key;
  std::string mime_type;
  std::string brotli;
  std::size_t decoded_size = 0;
  std::vector<std::string> inline_script_hashes;  // pages only
  bool page = false;
};

struct Pack {
  std::vector<PackedFile> files;
  std::vector<std::string> global_script_hashes;
  std::vector<IconPng> icon;
};

// The asset key and type of a file name by its extension; nothing for another kind.
struct FileKind {
  std::string mime_type;
  bool page = false;
  bool script = false;
};
std::optional<FileKind> kind_of(std::string_view file_name);

// Adds `bytes` packed under the key "/" + `file_name`; false for an unknown kind of file.
bool add_file(Pack& pack, std::string_view file_name, std::string_view bytes);

// The C++ source that defines embedded_assets() and window_icon_images().
std::string generate_source(const Pack& pack);

}  // namespace twvpn_pack
