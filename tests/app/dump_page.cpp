// Writes the packed page files, decoded, and the policy that the page is served with into a
// folder, for the browser test of the policy:  dump_page FOLDER IPC_ORIGIN...
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_config.h"

using namespace twvpn_desktop;

namespace {

bool write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
  return static_cast<bool>(file.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: dump_page FOLDER IPC_ORIGIN...\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const AppContext context = build_app_context(embedded_assets());
  for (const EmbeddedFile& file : context.assets->files) {
    const std::optional<std::string> bytes = load_asset(*context.assets, file.key);
    if (!bytes || !write(folder / file.key.substr(1), *bytes)) return 1;
  }
  const std::vector<std::string_view> origins(argv + 2, argv + argc);
  return write(folder / "policy.txt", page_policy(context, context.window.page, origins)) ? 0 : 1;
}
