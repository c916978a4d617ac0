// The asset packer: packs the page's files, each as one Brotli stream, and the PNG images of
// the icon file into a C++ source with the policy's script hashes. Runs on the build machine.
//
//   twvpn_pack --output FILE.cpp [--icon icon.ico] PAGE_FILE...
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "pack.h"

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return std::nullopt;
  return bytes;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "twvpn_pack: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path output;
  std::filesystem::path icon;
  twvpn_pack::Pack pack;
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    if ((argument == "--output" || argument == "--icon") && index + 1 < argc) {
      (argument == "--output" ? output : icon) = argv[++index];
      continue;
    }
    const std::filesystem::path path = argument;
    const std::optional<std::string> bytes = read_file(path);
    if (!bytes) return fail("cannot read " + argument);
    if (!twvpn_pack::add_file(pack, path.filename().string(), *bytes)) {
      return fail("no asset type for " + argument);
    }
    if (pack.files.back().brotli.empty()) return fail("cannot compress " + argument);
  }
  if (output.empty()) return fail("usage: twvpn_pack --output FILE.cpp [--icon FILE.ico] FILE...");
  if (!icon.empty()) {
    const std::optional<std::string> bytes = read_file(icon);
    if (!bytes) return fail("cannot read " + icon.string());
    twvpn_pack::IconImages images = twvpn_pack::read_icon_images(*bytes);
    if (!images.error.empty()) return fail(icon.string() + ": " + images.error);
    pack.icon = std::move(images.images);
  }
  for (const std::string& hash : pack.global_script_hashes) {
    if (hash.size() != 53) return fail("cannot hash a script");
  }

  // Written beside and renamed, so an interrupted build never leaves half a source behind.
  const std::filesystem::path partial = output.string() + ".partial";
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file << twvpn_pack::generate_source(pack);
    if (!file.flush()) return fail("cannot write " + partial.string());
  }
  std::error_code error;
  std::filesystem::rename(partial, output, error);
  if (error) return fail("cannot write " + output.string() + ": " + error.message());
  return 0;
}
