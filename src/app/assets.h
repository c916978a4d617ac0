// The page files and icon images carried inside the executable. The tables are generated
// at build time from ui/ and icons/icon.ico by the packer in tools/; everything here is a
// constant of the build and may be read from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace twvpn_desktop {

struct EmbeddedFile {
  std::string_view key;                   // "/index.html", "/app.js", "/app.css"
  std::string_view mime_type;             // with "; charset=utf-8"
  std::span<const unsigned char> brotli;  // one Brotli stream
  std::size_t decoded_size;
};

// The hash-sources ("'sha256-...'", 53 characters) of the inline scripts of one page.
struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct EmbeddedAssets {
  std::span<const EmbeddedFile> files;
  // One hash-source per script file, computed from the bytes that are packed.
  std::span<const std::string_view> global_script_hashes;
  std::span<const PageScriptHashes> pages;

  // The inline-script hashes of `page` (an asset key); empty for a page without any.
  std::span<const std::string_view> inline_script_hashes(std::string_view page) const;
};

// The table packed from ui/ when the program was built.
const EmbeddedAssets& embedded_assets();

// The decoded bytes of `key` by exact match; nothing for any other key, and nothing for a
// stream that does not decode to exactly its recorded size.
std::optional<std::string> load_asset(const EmbeddedAssets& assets, std::string_view key);

// The file of `key` by exact match, for its type; nullptr for any other key.
const EmbeddedFile* find_asset(const EmbeddedAssets& assets, std::string_view key);

// One square PNG image (32 bits per pixel) of the program's icon.
struct IconImage {
  int size;
  std::span<const unsigned char> png;
};

// Every image of icons/icon.ico, smallest first: the same artwork as the Windows icon.
std::span<const IconImage> window_icon_images();

// The PNG of the smallest image at least `size` pixels wide, else of the largest.
std::span<const unsigned char> window_icon_png(int size);

}  // namespace twvpn_desktop
