#include "pack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace twvpn_pack {
namespace {

using twvpn_desktop::testing::read_file;

TEST(HashSource, IsTheQuotedBase64Sha256) {
  // The published SHA-256 test vectors, in Base64.
  EXPECT_EQ(hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_EQ(hash_source(std::string(1'000'000, 'a')).size(), 53u);
}

TEST(InlineScripts, FindsTheScriptsWithoutSource) {
  struct Case {
    std::string_view html;
    std::vector<std::string_view> scripts;
  };
  const Case cases[] = {
      {R"(<body><script src="app.js"></script></body>)", {}},
      {"<script\nsrc=app.js></script>", {}},
      {R"(<script defer src='app.js'></script>)", {}},
      {"<script>go()</script>", {"go()"}},
      {"<SCRIPT type=\"module\">\n x \n</SCRIPT >", {"\n x \n"}},
      {R"(<script data-x="a>b">y</script>)", {"y"}},
      {R"(<script srcdoc="x">v</script>)", {"v"}},
      {"<script></script>", {""}},
      {"<!-- <script>hidden()</script> --><script>shown()</script>", {"shown()"}},
      {"<scripts>no</scripts><noscript>no</noscript>", {}},
      {"<script>if (a < b) {}</script><script src=x></script><script>2</script>",
       {"if (a < b) {}", "2"}},
      {"<script>unterminated", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
  EXPECT_TRUE(inline_scripts(read_file(std::filesystem::path(TWVPN_SOURCE_DIR) / "ui/index.html")).empty());
}

TEST(AddFile, PacksByKindAndHashesScriptsAndInlineScripts) {
  Pack pack;
  EXPECT_TRUE(add_file(pack, "page.html", "<p><script>one()</script>"));
  EXPECT_TRUE(add_file(pack, "app.js", "two()"));
  EXPECT_TRUE(add_file(pack, "app.css", "p{}"));
  EXPECT_FALSE(add_file(pack, "notes.txt", "x"));
  ASSERT_EQ(pack.files.size(), 3u);
  EXPECT_EQ(pack.files[0].key, "/page.html");
  EXPECT_TRUE(pack.files[0].page);
  EXPECT_EQ(pack.files[0].inline_script_hashes, std::vector<std::string>{hash_source("one()")});
  EXPECT_EQ(pack.files[1].mime_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(pack.global_script_hashes, std::vector<std::string>{hash_source("two()")});
  EXPECT_EQ(pack.files[2].decoded_size, 3u);
}

// An icon file of one entry whose image is `image`.
std::string icon_file(int entry_size, int bits, std::string_view image, int type = 1) {
  std::string ico = {0, 0, static_cast<char>(type), 0, 1, 0};
  ico += static_cast<char>(entry_size & 0xff);
  ico += static_cast<char>(entry_size & 0xff);
  ico += std::string{0, 0, 1, 0, static_cast<char>(bits), 0};
  const auto le32 = [&ico](std::size_t value) {
    for (int shift = 0; shift < 32; shift += 8) ico += static_cast<char>((value >> shift) & 0xff);
  };
  le32(image.size());
  le32(22);
  return ico + std::string(image);
}

std::string png_header(int size, char colour_type) {
  std::string png = "\x89PNG\r\n\x1a\n";
  png += std::string{0, 0, 0, 13} + "IHDR";
  png += std::string{0, 0, static_cast<char>(size >> 8), static_cast<char>(size & 0xff)};
  png += std::string{0, 0, static_cast<char>(size >> 8), static_cast<char>(size & 0xff)};
  png += std::string{8, colour_type, 0, 0, 0};
  return png + std::string(8, '\0');
}

TEST(ReadIconImages, TakesOnlySquare32BitPngImages) {
  const IconImages good = read_icon_images(icon_file(0, 32, png_header(256, 6)));
  EXPECT_EQ(good.error, "");
  ASSERT_EQ(good.images.size(), 1u);
  EXPECT_EQ(good.images[0].size, 256);

  struct Case {
    std::string_view what;
    std::string ico;
    std::string_view error;
  };
  const Case cases[] = {
      {"bitmap image", icon_file(16, 32, std::string("\x28\0\0\0", 4) + std::string(60, '\0')),
       "icon image 1 is not stored as PNG"},
      {"entry and image sizes differ", icon_file(32, 32, png_header(16, 6)),
       "icon image 1 is not square or not the size of its entry"},
      {"RGB without alpha", icon_file(16, 32, png_header(16, 2)),
       "icon image 1 is not 32 bits per pixel"},
      {"entry says 8 bits", icon_file(16, 8, png_header(16, 6)),
       "icon image 1 is not 32 bits per pixel"},
      {"a cursor file", icon_file(16, 32, png_header(16, 6), 2), "not an icon file"},
      {"image past the end", icon_file(16, 32, png_header(16, 6)).substr(0, 40),
       "icon image 1 lies outside the file"},
      {"directory cut short", icon_file(16, 32, png_header(16, 6)).substr(0, 12),
       "icon directory cut short"},
  };
  for (const Case& c : cases) {
    const IconImages result = read_icon_images(c.ico);
    EXPECT_EQ(result.error, c.error) << c.what;
    EXPECT_TRUE(result.images.empty() || !result.error.empty()) << c.what;
  }
}

TEST(ReadIconImages, ReadsTheProgramsIconFile) {
  const IconImages icon =
      read_icon_images(read_file(std::filesystem::path(TWVPN_SOURCE_DIR) / "icons/icon.ico"));
  EXPECT_EQ(icon.error, "");
  std::vector<int> sizes;
  for (const IconPng& image : icon.images) sizes.push_back(image.size);
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
}

}  // namespace
}  // namespace twvpn_pack
