#include "pack.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

namespace twvpn_pack {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t index = 0; index < prefix.size(); ++index) {
    if (lower(text[at + index]) != prefix[index]) return false;
  }
  return true;
}

std::size_t find_nocase(std::string_view text, std::size_t from, std::string_view needle) {
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
    if (starts_with_nocase(text, at, needle)) return at;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::uint32_t read_le(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int index = width - 1; index >= 0; --index) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(index)]);
  }
  return value;
}

std::uint32_t read_be32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t index = 0; index < 4; ++index) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + index]);
  }
  return value;
}

// A C++ string literal that holds exactly `text` (asset keys, types and hashes are ASCII).
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

void append_bytes(std::string& out, std::string_view name, std::string_view bytes) {
  out += "constexpr unsigned char " + std::string(name) + "[] = {";
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    out += index % 16 == 0 ? "\n   " : "";
    std::array<char, 8> hex{};
    std::snprintf(hex.data(), hex.size(), " 0x%02x,", static_cast<unsigned char>(bytes[index]));
    out += hex.data();
  }
  out += "\n};\n";
}

void append_texts(std::string& out, std::string_view name, const std::vector<std::string>& texts) {
  out += "constexpr std::string_view " + std::string(name) + "[] = {";
  for (const std::string& text : texts) out += "\n    " + quoted(text) + ",";
  out += "\n};\n";
}

// A span over the named array, or an empty span when there is nothing to name: C++ has no
// arrays of length zero.
std::string span_of(std::string_view name, bool empty) {
  return empty ? std::string("{}") : std::string(name);
}

}  // namespace

std::string compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                            bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                            &size, reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string hash_source(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &digest_size, EVP_sha256(),
                 nullptr) != 1) {
    return {};
  }
  // Four characters for every three bytes, plus the terminating zero that it writes.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> base64{};
  const int length = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest_size));
  return "'sha256-" +
         std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(length)) +
         "'";
}

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> scripts;
  std::size_t at = 0;
  while (at < html.size()) {
    if (html.compare(at, 4, "<!--") == 0) {
      const std::size_t end = html.find("-->", at + 4);
      if (end == std::string_view::npos) break;
      at = end + 3;
      continue;
    }
    if (!starts_with_nocase(html, at, "<script") || at + 7 >= html.size() ||
        !(is_space(html[at + 7]) || html[at + 7] == '>' || html[at + 7] == '/')) {
      ++at;
      continue;
    }
    // Attribute names of the start tag; values may hold '>' inside quotes.
    at += 7;
    bool has_src = false;
    while (at < html.size() && html[at] != '>') {
      if (is_space(html[at]) || html[at] == '/') {
        ++at;
        continue;
      }
      const std::size_t name_start = at;
      while (at < html.size() && !is_space(html[at]) && html[at] != '=' && html[at] != '>' &&
             html[at] != '/') {
        ++at;
      }
      if (at - name_start == 3 && starts_with_nocase(html, name_start, "src")) has_src = true;
      while (at < html.size() && is_space(html[at])) ++at;
      if (at < html.size() && html[at] == '=') {
        ++at;
        while (at < html.size() && is_space(html[at])) ++at;
        if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
          const std::size_t close = html.find(html[at], at + 1);
          at = close == std::string_view::npos ? html.size() : close + 1;
        } else {
          while (at < html.size() && !is_space(html[at]) && html[at] != '>') ++at;
        }
      }
    }
    if (at >= html.size()) break;
    const std::size_t body = at + 1;
    const std::size_t end = find_nocase(html, body, "</script");
    if (end == std::string_view::npos) break;
    if (!has_src) scripts.push_back(html.substr(body, end - body));
    at = end + 8;
  }
  return scripts;
}

IconImages read_icon_images(std::string_view ico) {
  IconImages result;
  if (ico.size() < 6 || read_le(ico, 0, 2) != 0 || read_le(ico, 2, 2) != 1) {
    result.error = "not an icon file";
    return result;
  }
  const std::uint32_t count = read_le(ico, 4, 2);
  if (ico.size() < 6 + 16 * std::size_t{count}) {
    result.error = "icon directory cut short";
    return result;
  }
  constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
  for (std::uint32_t index = 0; index < count; ++index) {
    const std::size_t entry = 6 + 16 * std::size_t{index};
    const std::uint32_t width = read_le(ico, entry, 1);
    const std::uint32_t height = read_le(ico, entry + 1, 1);
    const std::uint32_t bits = read_le(ico, entry + 6, 2);
    const std::uint32_t length = read_le(ico, entry + 8, 4);
    const std::uint32_t offset = read_le(ico, entry + 12, 4);
    const std::string which = "icon image " + std::to_string(index + 1);
    if (offset > ico.size() || length > ico.size() - offset) {
      result.error = which + " lies outside the file";
      return result;
    }
    const std::string_view png = ico.substr(offset, length);
    // The PNG header: signature, then the IHDR chunk with width, height, bit depth and
    // colour type (6: RGBA).
    if (png.size() < 33 || !png.starts_with(kPngSignature) || png.substr(12, 4) != "IHDR") {
      result.error = which + " is not stored as PNG";
      return result;
    }
    const std::uint32_t size = width == 0 ? 256 : width;
    if (height != width || read_be32(png, 16) != size || read_be32(png, 20) != size) {
      result.error = which + " is not square or not the size of its entry";
      return result;
    }
    if (bits != 32 || png[24] != 8 || png[25] != 6) {
      result.error = which + " is not 32 bits per pixel";
      return result;
    }
    result.images.push_back({static_cast<int>(size), std::string(png)});
  }
  std::sort(result.images.begin(), result.images.end(),
            [](const IconPng& a, const IconPng& b) { return a.size < b.size; });
  return result;
}

std::optional<FileKind> kind_of(std::string_view file_name) {
  if (file_name.ends_with(".html")) return FileKind{"text/html; charset=utf-8", true, false};
  if (file_name.ends_with(".js")) return FileKind{"text/javascript; charset=utf-8", false, true};
  if (file_name.ends_with(".css")) return FileKind{"text/css; charset=utf-8", false, false};
  return std::nullopt;
}

bool add_file(Pack& pack, std::string_view file_name, std::string_view bytes) {
  const std::optional<FileKind> kind = kind_of(file_name);
  if (!kind) return false;
  PackedFile file;
  file.key = "/" + std::string(file_name);
  file.mime_type = kind->mime_type;
  file.brotli = compress(bytes);
  file.decoded_size = bytes.size();
  file.page = kind->page;
  if (kind->page) {
    for (const std::string_view script : inline_scripts(bytes)) {
      file.inline_script_hashes.push_back(hash_source(script));
    }
  }
  if (kind->script) pack.global_script_hashes.push_back(hash_source(bytes));
  pack.files.push_back(std::move(file));
  return true;
}

std::string generate_source(const Pack& pack) {
  std::string out =
      "// Generated at build time by the asset packer in tools/; do not edit.\n"
      "#include \"app/assets.h\"\n\n"
      "namespace twvpn_desktop {\nnamespace {\n\n";
  std::string files_table = "constexpr EmbeddedFile kFiles[] = {\n";
  std::string pages_table = "constexpr PageScriptHashes kPages[] = {\n";
  bool any_page = false;
  for (std::size_t index = 0; index < pack.files.size(); ++index) {
    const PackedFile& file = pack.files[index];
    const std::string bytes_name = "kFile" + std::to_string(index);
    append_bytes(out, bytes_name, file.brotli);
    files_table += "    {" + quoted(file.key) + ", " + quoted(file.mime_type) + ", " + bytes_name +
                   ", " + std::to_string(file.decoded_size) + "u},\n";
    if (file.page) {
      const std::string hashes_name = "kInlineHashes" + std::to_string(index);
      if (!file.inline_script_hashes.empty()) {
        append_texts(out, hashes_name, file.inline_script_hashes);
      }
      pages_table += "    {" + quoted(file.key) + ", " +
                     span_of(hashes_name, file.inline_script_hashes.empty()) + "},\n";
      any_page = true;
    }
  }
  if (!pack.files.empty()) out += files_table + "};\n";
  if (any_page) out += pages_table + "};\n";
  if (!pack.global_script_hashes.empty()) {
    append_texts(out, "kGlobalScriptHashes", pack.global_script_hashes);
  }

  std::string icon_table = "constexpr IconImage kIcon[] = {\n";
  for (std::size_t index = 0; index < pack.icon.size(); ++index) {
    const std::string bytes_name = "kIconPng" + std::to_string(index);
    append_bytes(out, bytes_name, pack.icon[index].png);
    icon_table += "    {" + std::to_string(pack.icon[index].size) + ", " + bytes_name + "},\n";
  }
  if (!pack.icon.empty()) out += icon_table + "};\n";

  out += "\nconstexpr EmbeddedAssets kAssets{\n    " + span_of("kFiles", pack.files.empty()) +
         ",\n    " + span_of("kGlobalScriptHashes", pack.global_script_hashes.empty()) +
         ",\n    " + span_of("kPages", !any_page) +
         ",\n};\n\n}  // namespace\n\n"
         "const EmbeddedAssets& embedded_assets() { return kAssets; }\n\n"
         "std::span<const IconImage> window_icon_images() {\n  return " +
         (pack.icon.empty() ? std::string("{}") : std::string("kIcon")) +
         ";\n}\n\n}  // namespace twvpn_desktop\n";
  return out;
}

}  // namespace twvpn_pack
