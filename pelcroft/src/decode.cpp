// Image decoding from memory: the format is recognised from the first bytes,
// and every decode runs under one memory budget (decode_budget.h).
#include <cstring>
#include <new>
#include <string>

#include "decode_budget.h"
#include "pelcroft/pipeline.h"

namespace pelcroft {
namespace detail {
namespace {

// Builds the text by hand because std::to_string has no overload for a 128-bit integer. Digits
// come out lowest first and each goes to the front: 307 gives 7, then 0, then 3. The loop body
// runs once even for zero, which yields "0".
std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

std::string size_text(uint64_t width, uint64_t height) {
  return "image of " + std::to_string(width) + "x" + std::to_string(height) + " needs ";
}

std::string limit_text(uint64_t limit) {
  return "above the decoding memory limit of " + std::to_string(limit) + " bytes";
}

}  // namespace

// Each factor is below 2^32 and the last two are at most 4 and 2, so the
// 128-bit products are exact.
void check_limit(uint64_t width, uint64_t height, uint64_t channels, uint64_t sample_bytes, uint64_t limit) {
  // The cast sits on the first factor so that every multiplication is 128-bit; casting the
  // finished product would let it wrap at 64 bits first.
  const unsigned __int128 pixels = static_cast<unsigned __int128>(width) * height * channels * sample_bytes;
  // A size equal to the limit passes.
  if (pixels > limit) throw Error(size_text(width, height) + decimal(pixels) + " bytes, " + limit_text(limit));
}

void check_limit(uint64_t width, uint64_t height, uint64_t channels, uint64_t sample_bytes, unsigned __int128 buffers,
                 uint64_t limit) {
  // Pixels that are too large by themselves are reported here, without mention of the decoder's
  // buffers. Returning normally means both sums fit the whole limit, which can happen even when a
  // partly charged budget has less left.
  check_limit(width, height, channels, sample_bytes, limit);
  const unsigned __int128 pixels = static_cast<unsigned __int128>(width) * height * channels * sample_bytes;
  if (pixels + buffers > limit) {
    throw Error(size_text(width, height) + decimal(pixels) + " bytes for its pixels and " + decimal(buffers) +
                " bytes for the decoder's buffers, " + limit_text(limit));
  }
}

bool letterboxes_to_nothing(uint32_t width, uint32_t height) {
  const LetterboxGeometry geometry = letterbox_geometry(width, height);
  return geometry.new_width == 0 || geometry.new_height == 0;
}

bool pixels_within(uint64_t width, uint64_t height, uint64_t pixel_bytes, const DecodeLimits& limits) {
  const unsigned __int128 pixels = static_cast<unsigned __int128>(width) * height;
  // Either limit can be the one that refuses. With the defaults, 50,000,000 pixels of 3 bytes just
  // fit at 150,000,000 bytes, while 40,000,000 pixels of 4 bytes need 160,000,000 and do not.
  return pixels <= limits.pixels && pixels * pixel_bytes <= limits.pixel_bytes;
}

// Shares its test with pixels_within, so decode_jpeg can decide while libjpeg's state is alive and
// throw here, with the same verdict, once it is released.
void check_pixels(uint64_t width, uint64_t height, uint64_t pixel_bytes, const DecodeLimits& limits) {
  if (pixels_within(width, height, pixel_bytes, limits)) return;
  throw Error("image of " + std::to_string(width) + "x" + std::to_string(height) + " (" +
              decimal(static_cast<unsigned __int128>(width) * height) + " pixels of " + std::to_string(pixel_bytes) +
              (pixel_bytes == 1 ? " byte" : " bytes") + ") is above the decoding limit of " +
              std::to_string(limits.pixels) + " pixels and " + std::to_string(limits.pixel_bytes) +
              " bytes of pixels");
}

// Returns the text instead of throwing, since jpeg_on_error must copy it into its message buffer
// before it jumps.
std::string over_budget(uint64_t limit) {
  return "the image needs more memory than is allowed (decoding memory limit of " + std::to_string(limit) + " bytes)";
}

}  // namespace detail

namespace {
constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr uint8_t JPEG_SIGNATURE[3] = {0xff, 0xd8, 0xff};

bool starts_with(std::span<const uint8_t> bytes, std::span<const uint8_t> sig) {
  // The length is compared first, so memcmp never reads past a short or empty input.
  return bytes.size() >= sig.size() && std::memcmp(bytes.data(), sig.data(), sig.size()) == 0;
}
}  // namespace

Image decode_image(std::span<const uint8_t> bytes, uint64_t memory_limit) {
  DecodeLimits limits;
  limits.memory = memory_limit;
  return decode_image(bytes, limits);
}

Image decode_image(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  const bool png = starts_with(bytes, PNG_SIGNATURE);
  if (!png && !starts_with(bytes, JPEG_SIGNATURE)) {
    throw Error("the input is not a PNG or JPEG image (format not recognised)");
  }
  // The decoder fills this local in place; if it throws, the partly written pixels are freed and
  // the caller gets no image.
  Image image;
  // A new budget for each call, so charges do not carry over between images.
  detail::DecodeBudget budget(limits);
  try {
    if (png) {
      detail::decode_png(bytes, budget, image);
    } else {
      detail::decode_jpeg(bytes, budget, image);
    }
  } catch (const std::bad_alloc&) {
    // Within the limit but beyond what the system grants the process.
    throw Error(IMAGE_NEEDS_MORE_MEMORY);
  }
  return image;
}

}  // namespace pelcroft
