// PNG and JPEG decoding from memory, recognised by their signatures. Both C
// libraries report errors by longjmp; each decoder keeps only trivially
// destructible locals between its setjmp and the calls that may jump, and
// turns the library's message into an Error after the jump.
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
// After jpeglib.h: the message codes, for the end-of-data error below.
#include <jerror.h>
#include <png.h>

#include "pelcroft/pipeline.h"

namespace pelcroft {
namespace {

constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr uint8_t JPEG_SIGNATURE[3] = {0xff, 0xd8, 0xff};

bool starts_with(std::span<const uint8_t> bytes, std::span<const uint8_t> sig) {
  return bytes.size() >= sig.size() && std::memcmp(bytes.data(), sig.data(), sig.size()) == 0;
}

std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

// Refuses an image whose decoded samples would need more than `limit` bytes.
// Called with the sizes a header claims, before the decoder allocates anything
// for the image. Each factor is below 2^32 and the last two are at most 4 and
// 2, so the 128-bit product is exact.
void check_limit(uint64_t width, uint64_t height, uint64_t channels, uint64_t sample_bytes, uint64_t limit) {
  const unsigned __int128 need = static_cast<unsigned __int128>(width) * height * channels * sample_bytes;
  if (need > limit) {
    throw Error("image of " + std::to_string(width) + "x" + std::to_string(height) + " needs " + decimal(need) +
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

// Channels and sample bytes of the decoded image for a header's colour type,
// bit depth and transparency chunk, after the expansions decode_png asks for.
void png_output_format(png_byte color_type, png_byte bit_depth, bool has_trns, uint32_t& channels,
                       uint32_t& sample_bytes) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
      channels = has_trns ? 2 : 1;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      channels = 2;
      break;
    case PNG_COLOR_TYPE_PALETTE:
    case PNG_COLOR_TYPE_RGB:
      channels = has_trns ? 4 : 3;
      break;
    default:
      channels = 4;
  }
  sample_bytes = bit_depth == 16 ? 2 : 1;
}

// `image` and `rows` live in the caller's frame so that nothing this frame
// changes after setjmp needs to survive the jump.
uint32_t big_endian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The first check, before libpng sees the file: the header chunk that must
// follow the signature, read as it stands (a transparency chunk can only add
// a channel, so this never refuses a file that fits).
void check_png_header(std::span<const uint8_t> bytes, uint64_t limit) {
  constexpr size_t IHDR_END = 8 + 8 + 13;
  if (bytes.size() < IHDR_END || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return;  // libpng reports it
  const uint8_t* ihdr = bytes.data() + 16;
  uint32_t channels = 0, sample_bytes = 0;
  png_output_format(ihdr[9], ihdr[8], false, channels, sample_bytes);
  check_limit(big_endian32(ihdr), big_endian32(ihdr + 4), channels, sample_bytes, limit);
}

void decode_png(std::span<const uint8_t> bytes, uint64_t limit, Image& image, std::vector<png_bytep>& rows) {
  check_png_header(bytes, limit);
  PngSource source{bytes.data(), bytes.size(), 0};
  PngFailure failure{};
  bool over_limit = false;
  png_uint_32 width = 0, height = 0;
  uint32_t channels = 0, sample_bytes = 0;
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
  // A second guard: a row of one byte per pixel, or a column of one row per
  // pixel, beyond the limit is refused by libpng itself.
  const png_uint_32 side_limit = static_cast<png_uint_32>(std::min<uint64_t>(limit, 0x7fffffff));
  png_set_user_limits(png, std::max<png_uint_32>(side_limit, 1), std::max<png_uint_32>(side_limit, 1));
  png_read_info(png, info);

  const png_byte color_type = png_get_color_type(png, info);
  const png_byte bit_depth = png_get_bit_depth(png, info);
  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  width = png_get_image_width(png, info);
  height = png_get_image_height(png, info);
  png_output_format(color_type, bit_depth, has_trns, channels, sample_bytes);
  // Checked again with the transparency chunk known, before
  // png_read_update_info allocates rows of the claimed width.
  if (static_cast<unsigned __int128>(width) * height * channels * sample_bytes > limit) {
    over_limit = true;
  } else {
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (has_trns) png_set_tRNS_to_alpha(png);
    if (bit_depth == 16) png_set_swap(png);  // samples in native (little-endian) order
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_channels(png, info) != channels || png_get_bit_depth(png, info) != sample_bytes * 8) {
      png_error(png, "unexpected output format");
    }
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.depth = sample_bytes * 8;
    image.data.resize(size_t{width} * height * channels * sample_bytes);
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.data.data() + size_t{y} * image.row_bytes();
    png_read_image(png, rows.data());
    // Reads on to the end chunk: a file cut after its last row is damaged too.
    png_read_end(png, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (over_limit) check_limit(width, height, channels, sample_bytes, limit);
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

// Warnings are ignored, except the two that say the data ended early: at the
// end of the file, or at a marker in the middle of a scan. The decoder would
// fill the rest of the image with grey; a cut-off file is damaged instead.
void jpeg_on_message(j_common_ptr cinfo, int level) {
  if (level == -1 && (cinfo->err->msg_code == JWRN_HIT_MARKER || cinfo->err->msg_code == JWRN_JPEG_EOF)) {
    cinfo->err->error_exit(cinfo);
  }
}

// A memory source that treats the end of the data as the damage it is: the
// standard one pads a cut-off file with an end marker and decodes grey rows.
void jpeg_source_init(j_decompress_ptr) {}
boolean jpeg_source_fill(j_decompress_ptr cinfo) {
  cinfo->err->msg_code = JWRN_JPEG_EOF;
  cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
  return FALSE;
}
void jpeg_source_skip(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* src = cinfo->src;
  if (static_cast<unsigned long>(count) > src->bytes_in_buffer) jpeg_source_fill(cinfo);
  src->next_input_byte += count;
  src->bytes_in_buffer -= static_cast<size_t>(count);
}
void jpeg_source_term(j_decompress_ptr) {}

void decode_jpeg(std::span<const uint8_t> bytes, uint64_t limit, Image& image) {
  jpeg_decompress_struct cinfo{};
  JpegFailure failure{};
  jpeg_source_mgr source{};
  bool over_limit = false;
  bool cmyk = false;
  uint32_t channels = 0;
  uint64_t out_channels = 0;
  cinfo.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_on_error;
  failure.manager.emit_message = jpeg_on_message;
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&cinfo);
    throw Error(std::string("JPEG decoder: ") + failure.message);
  }
  jpeg_create_decompress(&cinfo);
  // A second guard behind the check below: the decoder's own buffers (whole
  // coefficient planes for progressive files) stay within twice the limit.
  cinfo.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(limit * 2, LONG_MAX));
  source.next_input_byte = bytes.data();
  source.bytes_in_buffer = bytes.size();
  source.init_source = jpeg_source_init;
  source.fill_input_buffer = jpeg_source_fill;
  source.skip_input_data = jpeg_source_skip;
  source.resync_to_restart = jpeg_resync_to_restart;
  source.term_source = jpeg_source_term;
  cinfo.src = &source;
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
  // The output size from the header alone; jpeg_start_decompress allocates
  // for the whole image (and reads every scan of a progressive file).
  jpeg_calc_output_dimensions(&cinfo);
  channels = static_cast<uint32_t>(cinfo.output_components);
  out_channels = cmyk ? 3 : channels;
  if (static_cast<unsigned __int128>(cinfo.output_width) * cinfo.output_height *
          std::max<uint64_t>(channels, out_channels) >
      limit) {
    over_limit = true;
  } else {
    jpeg_start_decompress(&cinfo);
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
