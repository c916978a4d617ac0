#include "app/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace twvpn_desktop {

std::span<const std::string_view> EmbeddedAssets::inline_script_hashes(
    std::string_view page) const {
  for (const PageScriptHashes& entry : pages) {
    if (entry.page == page) return entry.hashes;
  }
  return {};
}

const EmbeddedFile* find_asset(const EmbeddedAssets& assets, std::string_view key) {
  for (const EmbeddedFile& file : assets.files) {
    if (file.key == key) return &file;
  }
  return nullptr;
}

std::optional<std::string> load_asset(const EmbeddedAssets& assets, std::string_view key) {
  const EmbeddedFile* file = find_asset(assets, key);
  if (file == nullptr) return std::nullopt;

  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  // One byte of room beyond the recorded size, so a stream that decodes to more is caught
  // as a stream that wants more room.
  std::string decoded(file->decoded_size + 1, '\0');
  std::size_t available_in = file->brotli.size();
  const std::uint8_t* next_in = file->brotli.data();
  std::size_t available_out = decoded.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(decoded.data());
  const BrotliDecoderResult result = BrotliDecoderDecompressStream(
      decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
  // Success means the stream ended; bytes after its end would be a different file.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  if (decoded.size() - available_out != file->decoded_size) return std::nullopt;
  decoded.resize(file->decoded_size);
  return decoded;
}

std::span<const unsigned char> window_icon_png(int size) {
  const std::span<const IconImage> images = window_icon_images();
  if (images.empty()) return {};
  const auto fit = std::find_if(images.begin(), images.end(),
                                [size](const IconImage& image) { return image.size >= size; });
  return fit != images.end() ? fit->png : images.back().png;
}

}  // namespace twvpn_desktop
