// Writes the test service's CA, server certificate and key to the three given files, once
// per build tree. Each file appears whole or not at all, so a build stopped halfway leaves
// no torn certificate behind, and the next build makes all three again.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/test_certificates.h"

namespace {

void write_whole(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  const std::filesystem::path partial = path.string() + ".partial";
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file << bytes;
    file.close();
    if (!file) throw std::runtime_error("cannot write " + partial.string());
  }
  std::filesystem::rename(partial, path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s CA-FILE CERTIFICATE-FILE KEY-FILE\n", argv[0]);
    return 2;
  }
  try {
    const auto certificates = twvpn_desktop::testing::make_test_certificates();
    write_whole(argv[1], certificates.ca_pem);
    write_whole(argv[2], certificates.server_cert_pem);
    write_whole(argv[3], certificates.server_key_pem);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
