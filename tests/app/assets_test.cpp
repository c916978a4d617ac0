/*
 * Checks the packed asset table against the source files. Each of the three page files loads by
 * its exact key with its MIME type and is stored Brotli-compressed. Every other key finds nothing,
 * and a stream that does not decode to exactly its recorded size is refused. It also recomputes
 * the script's SHA-256 with an external command and compares it with the packed hash, then checks
 * the window icon images' PNG headers, their sizes and the nearest-size lookup.
 */
#include "app/assets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace twvpn_desktop {
namespace {

using testing::read_file;
using testing::TempDir;

// A compile-time path, so expected contents come from the source tree whatever directory the test
// runs in.
const std::filesystem::path kSourceDir = TWVPN_SOURCE_DIR;

TEST(LoadAsset, ServesTheThreePageFilesByExactKey) {
  struct Case {
    std::string_view key;
    std::string_view file;
    std::string_view mime_type;
  };
  const Case cases[] = {
      {"/index.html", "ui/index.html", "text/html; charset=utf-8"},
      {"/app.js", "ui/app.js", "text/javascript; charset=utf-8"},
      {"/app.css", "ui/app.css", "text/css; charset=utf-8"},
  };
  const EmbeddedAssets& assets = embedded_assets();
  // The table must hold exactly these three files; a newly packed file has to be added to the
  // cases.
  ASSERT_EQ(assets.files.size(), std::size(cases));
  for (const Case& c : cases) {
    const std::string expected = read_file(kSourceDir / c.file);
    // An empty expected file would let a failed read pass as a match.
    ASSERT_FALSE(expected.empty()) << c.file;
    EXPECT_EQ(load_asset(assets, c.key), expected) << c.key;
    const EmbeddedFile* file = find_asset(assets, c.key);
    ASSERT_NE(file, nullptr) << c.key;
    EXPECT_EQ(file->mime_type, c.mime_type);
    // Carried compressed, not as the file itself.
    EXPECT_LT(file->brotli.size(), expected.size() / 2) << c.key;
  }
}

TEST(LoadAsset, FindsNothingForAnyOtherKey) {
  // Keys match byte for byte, with no normalising of case, slashes, dot segments, query, fragment,
  // trailing space or escapes. The 8-byte view with an embedded NUL shows the NUL does not end the
  // key early.
  const std::string_view keys[] = {
       "", "/", "index.html", "/index.htm", "/Index.html", "/index.html/", "//index.html",
        "/app.js?x", "/app.js#x", "/../app.js", "/./app.js", "/ui/app.js", "/app.js ",
        "/app.js%00", std::string_view("/app.js\0", 8), "/icon.ico", "/favicon.ico"};
  for (const std::string_view key : keys) {
    EXPECT_EQ(load_asset(embedded_assets(), key), std::nullopt) << key;
    EXPECT_EQ(find_asset(embedded_assets(), key), nullptr) << key;
  }
}

// load_asset must refuse a file both when its bytes are not one complete Brotli stream and when
// they decode cleanly but to a size other than the recorded one.
TEST(LoadAsset, FindsNothingForAStreamThatDoesNotDecodeToItsRecordedSize) {
  const EmbeddedFile* real = find_asset(embedded_assets(), "/app.css");
  ASSERT_NE(real, nullptr);
  const std::vector<unsigned char> stream(real->brotli.begin(), real->brotli.end());
  std::vector<unsigned char> trailing = stream;
  trailing.push_back(0x03);
  // Half of the real stream, so the decoder runs out of input.
  const std::vector<unsigned char> truncated(stream.begin(), stream.begin() + stream.size() / 2);
  const std::vector<unsigned char> not_brotli = {'b', 'o', 'd', 'y', ' ', '{', ' ', '}'};
  const std::vector<unsigned char> empty;
  struct Case {
    std::string_view what;
    const std::vector<unsigned char>& bytes;
    std::size_t decoded_size;
  };
  const Case cases[] = {
      {"bytes after the stream's end", trailing, real->decoded_size},
      {"cut in the middle", truncated, real->decoded_size},
      {"not a Brotli stream", not_brotli, 8},
      {"no stream at all", empty, 0},
      {"decodes to more than recorded", stream, real->decoded_size - 1},
      {"decodes to less than recorded", stream, real->decoded_size + 1},
  };
  for (const Case& c : cases) {
    // A one-file table built per case, with the real key and MIME type so only the stream and size
    // differ.
    const EmbeddedFile files[] = {{"/app.css", "text/css; charset=utf-8", c.bytes, c.decoded_size}};
    const EmbeddedAssets assets{files, {}, {}};
    EXPECT_EQ(load_asset(assets, "/app.css"), std::nullopt) << c.what;
  }
  // The same stream with its true size decodes, so the cases above fail for their fault.
  const EmbeddedFile files[] = {{"/app.css", "text/css; charset=utf-8", stream, real->decoded_size}};
  EXPECT_EQ(load_asset(EmbeddedAssets{files, {}, {}}, "/app.css"),
            read_file(kSourceDir / "ui/app.css"));
}

TEST(EmbeddedAssets, TheScriptHashIsTheSha256OfTheScriptFile) {
  // Computed by the openssl command, apart from the packer.
  const TempDir temp;
  const std::filesystem::path digest = temp.path() / "digest";
  // The binary digest is base64-encoded on one line and written to a file in the temporary
  // directory, then read back.
  const std::string command = "openssl dgst -sha256 -binary '" + (kSourceDir / "ui/app.js").string() +
                              "' | openssl base64 -A > '" + digest.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string base64 = read_file(digest);
  // A 32-byte digest is 44 base64 characters with padding; the packed value adds the 8 characters
  // of "'sha256-" and a closing quote, giving 53.
  ASSERT_EQ(base64.size(), 44u) << base64;

  const EmbeddedAssets& assets = embedded_assets();
  ASSERT_EQ(assets.global_script_hashes.size(), 1u);
  EXPECT_EQ(assets.global_script_hashes[0], "'sha256-" + base64 + "'");
  EXPECT_EQ(assets.global_script_hashes[0].size(), 53u);
  // The page has no inline script.
  EXPECT_TRUE(assets.inline_script_hashes("/index.html").empty());
}

TEST(WindowIcon, CarriesTheSixPngImagesOfTheIconFile) {
  const std::span<const IconImage> images = window_icon_images();
  std::vector<int> sizes;
  for (const IconImage& image : images) {
    sizes.push_back(image.size);
    const std::string_view png(reinterpret_cast<const char*>(image.png.data()), image.png.size());
    // 33 bytes cover the 8-byte signature and the whole IHDR chunk (length, type, 13 data bytes,
    // CRC), so every index read below is in range.
    ASSERT_GT(png.size(), 33u);
    EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n")) << image.size;
    // IHDR: big-endian width and height, then bit depth 8 and colour type 6 (RGBA).
    const auto byte = [&png](std::size_t at) { return static_cast<unsigned char>(png[at]); };
    // Width and height are 32-bit values at bytes 16 and 20; reading only their low two bytes is
    // enough for sizes up to 256.
    EXPECT_EQ(byte(18) * 256 + byte(19), image.size);
    EXPECT_EQ(byte(22) * 256 + byte(23), image.size);
    EXPECT_EQ(byte(24), 8);
    EXPECT_EQ(byte(25), 6);
  }
  // The images are stored in ascending size order.
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
  // The packaging PNG of the same size is the same rendering.
  const std::string packaging = read_file(kSourceDir / "icons/32x32.png");
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(window_icon_png(32).data()),
                             window_icon_png(32).size()),
            packaging);

  struct Case {
    int asked;
    int given;
  };
  // The lookup gives the smallest image at least as large as asked, or the largest when none is,
  // so 17 gives 24 and 1000 gives 256. Comparing data pointers shows the returned bytes are the
  // stored image's own.
  for (const Case c : {Case{0, 16}, Case{16, 16}, Case{17, 24}, Case{32, 32}, Case{65, 256},
                       Case{256, 256}, Case{1000, 256}}) {
    const std::span<const unsigned char> png = window_icon_png(c.asked);
    ASSERT_FALSE(png.empty()) << c.asked;
    EXPECT_EQ(png.data(), std::find_if(images.begin(), images.end(),
                                       [&c](const IconImage& image) { return image.size == c.given; })
                              ->png.data())
        << c.asked;
  }
}

}  // namespace
}  // namespace twvpn_desktop
