// PNG and JPEG decoding from memory, recognised by their signatures. Both C
// libraries report errors by longjmp; each decoder keeps only trivially
// destructible locals between its setjmp and the calls that may jump, and
// turns the library's message into an Error after the jump.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <png.h>

#include "pelcroft/pipeline.h"

namespace pelcroft {
namespace {

constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr uint8_t JPEG_SIGNATURE[3] = {0xff, 0xd8, 0xff};

bool starts_with(std::span<const uint8_t> bytes, std::span<const uint8_t> sig) {
  return bytes.size() >= sig.size() && std::memcmp(bytes.data(), sig.data(), sig.size()) == 0;
}

void check_limit(uint64_t width, uint64_t height, uint64_t channels, uint64_t sample_bytes, uint64_t limit) {
  const uint64_t need = width * height * channels * sample_bytes;  // < 2^64: each factor < 2^32, last two tiny
  if (need > limit) {
    throw Error("image of " + std::to_string(width) + "x" + std::to_string(height) + " needs " + std::to_string(need) +
                " bytes, above the decoding memory limit of " + std::to_string(limit) + " bytes");
  }
}

// ---- PNG -----------------------------------------------------------------------

struct PngSource {
  const uint8_t* data;
  size_t size;
  size_t offset;
};

struct PngFailure {
  std::jmp_buf jump;
  char message[200];
};

void png_read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > src->size - src->offset) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, src->data + src->offset, length);
  src->offset += length;
}

void png_on_error(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", message ? message : "unknown error");
  std::longjmp(failure->jump, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

// `image` and `rows` live in the caller's frame so that nothing this frame
// changes after setjmp needs to survive the jump.
void decode_png(std::span<const uint8_t> bytes, uint64_t limit, Image& image, std::vector<png_bytep>& rows) {
  PngSource source{bytes.data(), bytes.size(), 0};
  PngFailure failure{};
  bool over_limit = false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, png_on_error, png_on_warning);
  if (!png) throw Error("PNG decoder: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    throw Error("PNG decoder: out of memory");
  }
  if (setjmp(failure.jump)) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw Error(std::string("PNG decoder: ") + failure.message);
  }
  png_set_read_fn(png, &source, png_read_from_memory);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);  // no limit on width or height of our own
  png_read_info(png, info);

  const png_byte color_type = png_get_color_type(png, info);
  const png_byte bit_depth = png_get_bit_depth(png, info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (bit_depth == 16) png_set_swap(png);  // samples in native (little-endian) order
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const uint32_t channels = png_get_channels(png, info);
  const uint32_t depth = png_get_bit_depth(png, info);
  const uint64_t need = uint64_t{width} * height * channels * (depth / 8);
  if (need > limit) {
    over_limit = true;
  } else {
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.depth = depth;
    image.data.resize(need);
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.data.data() + size_t{y} * image.row_bytes();
    png_read_image(png, rows.data());
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (over_limit) check_limit(width, height, channels, depth / 8, limit);
}

// ---- JPEG ----------------------------------------------------------------------

struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_on_error(j_common_ptr cinfo) {
  auto* failure = reinterpret_cast<JpegFailure*>(cinfo->err);
  cinfo->err->format_message(cinfo, failure->message);
  std::longjmp(failure->jump, 1);
}

void jpeg_on_message(j_common_ptr, int) {}

void decode_jpeg(std::span<const uint8_t> bytes, uint64_t limit, Image& image) {
  jpeg_decompress_struct cinfo{};
  JpegFailure failure{};
  bool over_limit = false;
  bool cmyk = false;
  cinfo.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_on_error;
  failure.manager.emit_message = jpeg_on_message;
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&cinfo);
    throw Error(std::string("JPEG decoder: ") + failure.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo.out_color_space = JCS_CMYK;
      cmyk = true;
      break;
    default:
      cinfo.out_color_space = JCS_RGB;
  }
  jpeg_start_decompress(&cinfo);
  const uint32_t channels = cinfo.output_components;
  const uint64_t out_channels = cmyk ? 3 : channels;
  if (uint64_t{cinfo.output_width} * cinfo.output_height * std::max<uint64_t>(channels, out_channels) > limit) {
    over_limit = true;
  } else {
    image.width = cinfo.output_width;
    image.height = cinfo.output_height;
    image.channels = static_cast<uint32_t>(out_channels);
    image.depth = 8;
    image.data.resize(size_t{image.width} * image.height * channels);
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = image.data.data() + size_t{cinfo.output_scanline} * image.width * channels;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
  }
  const uint64_t width = cinfo.output_width, height = cinfo.output_height;
  jpeg_destroy_decompress(&cinfo);
  if (over_limit) check_limit(width, height, std::max<uint64_t>(channels, out_channels), 1, limit);
  if (cmyk) {
    // Adobe writes CMYK JPEGs inverted: each byte is 255 - ink.
    const size_t pixels = size_t{image.width} * image.height;
    for (size_t p = 0; p < pixels; ++p) {
      const uint8_t* s = image.data.data() + p * 4;
      uint8_t* d = image.data.data() + p * 3;
      const uint32_t k = s[3];
      const uint8_t r = static_cast<uint8_t>(s[0] * k / 255), g = static_cast<uint8_t>(s[1] * k / 255),
                    b = static_cast<uint8_t>(s[2] * k / 255);
      d[0] = r;
      d[1] = g;
      d[2] = b;
    }
    image.data.resize(pixels * 3);
  }
}

}  // namespace

Image decode_image(std::span<const uint8_t> bytes, uint64_t memory_limit) {
  Image image;
  if (starts_with(bytes, PNG_SIGNATURE)) {
    std::vector<png_bytep> rows;
    decode_png(bytes, memory_limit, image, rows);
    return image;
  }
  if (starts_with(bytes, JPEG_SIGNATURE)) {
    decode_jpeg(bytes, memory_limit, image);
    return image;
  }
  throw Error("the input is not a PNG or JPEG image (format not recognised)");
}

}  // namespace pelcroft
