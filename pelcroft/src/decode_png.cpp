// PNG decoding from memory under the decode's budget. libpng reports errors
// by longjmp: decode_png keeps only trivially destructible locals between its
// setjmp and the calls that may jump, and turns the library's message into an
// Error after the jump.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "decode_budget.h"

namespace pelcroft::detail {
namespace {

// Data of ancillary chunks (text, colour profiles) that libpng may hold at
// once: its own default, said here so that nothing raises it.
constexpr png_alloc_size_t CHUNK_LIMIT = 8000000;

// The rows decode_png asks libpng for: every row once in each pass of an
// interlaced image.
uint64_t row_reads(uint64_t height, int interlace_type) {
  return height * (interlace_type == PNG_INTERLACE_ADAM7 ? 7 : 1);
}

void check_rows(uint64_t width, uint64_t height, int interlace_type, uint64_t limit) {
  if (row_reads(height, interlace_type) > limit) {
    throw Error("PNG decoder: image of " + std::to_string(width) + "x" + std::to_string(height) + " needs " +
                std::to_string(row_reads(height, interlace_type)) + " row reads" +
                (interlace_type == PNG_INTERLACE_ADAM7 ? " over its 7 interlace passes" : "") +
                ", above the decoding limit of " + std::to_string(limit) + " rows");
  }
}

struct PngSource {
  const uint8_t* data;
  size_t size;
  size_t offset;
};

// The state the library's callbacks reach through its error and memory
// pointers.
struct PngState {
  std::jmp_buf jump;
  char message[200];
  DecodeBudget* budget;
};

void png_read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > src->size - src->offset) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, src->data + src->offset, length);
  src->offset += length;
}

void png_on_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  if (state->budget->refused()) {
    // The library's own words for a refused block ("Out of memory", a zlib
    // error) would hide the reason.
    std::snprintf(state->message, sizeof state->message, "%s", over_budget(state->budget->limit()).c_str());
  } else {
    std::snprintf(state->message, sizeof state->message, "%s", message ? message : "unknown error");
  }
  std::longjmp(state->jump, 1);
}

// Warnings are ignored, except those that say the image data ended early:
// libpng would go on with what it has, but a cut-off file is damaged.
void png_on_warning(png_structp png, png_const_charp message) {
  if (!message) return;
  for (const char* early_end : {"Truncated", "Not enough", "unexpected end", "beyond end"}) {
    if (std::strstr(message, early_end)) png_error(png, message);
  }
}

// Every block libpng allocates, zlib's included, is charged to the budget;
// the size sits in front of the block for the release.
constexpr size_t BLOCK_HEADER = alignof(std::max_align_t);

png_voidp png_counted_malloc(png_structp png, png_alloc_size_t size) {
  auto* state = static_cast<PngState*>(png_get_mem_ptr(png));
  if (size > SIZE_MAX - BLOCK_HEADER || !state->budget->charge(size + BLOCK_HEADER)) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + BLOCK_HEADER));
  if (!block) {
    state->budget->release(size + BLOCK_HEADER);
    return nullptr;
  }
  std::memcpy(block, &size, sizeof size);
  return block + BLOCK_HEADER;
}

void png_counted_free(png_structp png, png_voidp ptr) {
  if (!ptr) return;
  auto* block = static_cast<unsigned char*>(ptr) - BLOCK_HEADER;
  png_alloc_size_t size;
  std::memcpy(&size, block, sizeof size);
  static_cast<PngState*>(png_get_mem_ptr(png))->budget->release(size + BLOCK_HEADER);
  std::free(block);
}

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

// libpng's two row buffers (the current and the previous row, for the
// filters): each a row of the width rounded up to 8 pixels, plus a byte, a
// pixel and 48 bytes of its own margin.
unsigned __int128 png_row_buffers(uint64_t width, uint64_t channels, uint64_t sample_bytes) {
  const uint64_t pixel_bytes = channels * sample_bytes;
  return 2 * (static_cast<unsigned __int128>((width + 7) / 8 * 8) * pixel_bytes + 1 + pixel_bytes + 48);
}

void check_png(uint64_t width, uint64_t height, uint32_t channels, uint32_t sample_bytes, uint64_t limit) {
  check_limit(width, height, channels, sample_bytes, png_row_buffers(width, channels, sample_bytes), limit);
}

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
  check_png(big_endian32(ihdr), big_endian32(ihdr + 4), channels, sample_bytes, limit);
}

}  // namespace

void decode_png(std::span<const uint8_t> bytes, DecodeBudget& budget, Image& image) {
  check_png_header(bytes, budget.limit());
  PngSource source{bytes.data(), bytes.size(), 0};
  PngState state{};
  state.budget = &budget;
  // What the header decides, acted on once libpng's state is released.
  enum class Outcome { decoded, over_limit, header_only, too_much_work };
  Outcome outcome = Outcome::decoded;
  bool out_of_memory = false;
  png_uint_32 width = 0, height = 0;
  int interlace_type = PNG_INTERLACE_NONE;
  uint32_t channels = 0, sample_bytes = 0;
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &state, png_on_error, png_on_warning, &state,
                                             png_counted_malloc, png_counted_free);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    throw Error("PNG decoder: " + (budget.refused() ? over_budget(budget.limit()) : std::string("out of memory")));
  }
  if (setjmp(state.jump)) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw Error(std::string("PNG decoder: ") + state.message);
  }
  png_set_read_fn(png, &source, png_read_from_memory);
  // No limit on width or height as such (the budget decides), only what the
  // budget could never hold: a row needs its pixels and two row buffers of at
  // least a byte a pixel, a column at least a byte a row.
  const auto side_limit = [&](uint64_t bytes_per_unit) {
    return static_cast<png_uint_32>(std::clamp<uint64_t>(budget.limit() / bytes_per_unit, 1, PNG_UINT_31_MAX));
  };
  png_set_user_limits(png, side_limit(3), side_limit(1));
  png_set_chunk_malloc_max(png, CHUNK_LIMIT);
  // Only the chunks the pixels need are read (the header, the palette, the
  // transparency, the data); text, colour profiles and everything else are
  // skipped unread, compressed ones never inflated.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png, info);

  const png_byte color_type = png_get_color_type(png, info);
  const png_byte bit_depth = png_get_bit_depth(png, info);
  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  width = png_get_image_width(png, info);
  height = png_get_image_height(png, info);
  interlace_type = png_get_interlace_type(png, info);
  png_output_format(color_type, bit_depth, has_trns, channels, sample_bytes);
  // Checked again with the transparency chunk known, before
  // png_read_update_info allocates rows of the claimed width.
  const unsigned __int128 pixels = static_cast<unsigned __int128>(width) * height * channels * sample_bytes;
  const DecodeLimits& limits = budget.limits();
  if (pixels + png_row_buffers(width, channels, sample_bytes) > budget.left()) {
    outcome = Outcome::over_limit;
  } else if (letterboxes_to_nothing(width, height)) {
    outcome = Outcome::header_only;
  } else if (!pixels_within(width, height, channels * sample_bytes, limits) ||
             row_reads(height, interlace_type) > limits.png_rows) {
    outcome = Outcome::too_much_work;
  } else {
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (has_trns) png_set_tRNS_to_alpha(png);
    if (bit_depth == 16) png_set_swap(png);  // samples in native (little-endian) order
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_channels(png, info) != channels || png_get_bit_depth(png, info) != sample_bytes * 8) {
      png_error(png, "unexpected output format");
    }
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.depth = sample_bytes * 8;
    // The pixels are charged like the decoder's blocks; the buffer is only
    // reserved here and each row is written as it is decoded.
    if (!budget.charge(static_cast<uint64_t>(pixels))) png_error(png, "pixel buffer");
    try {
      image.data.resize(static_cast<size_t>(pixels));
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    if (!out_of_memory) {
      // Row by row: each pass of an interlaced image fills in its pixels.
      const size_t row_bytes = image.row_bytes();
      for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, image.data.data() + y * row_bytes, nullptr);
      }
      // Reads on to the end chunk: a file cut after its last row is damaged too.
      png_read_end(png, nullptr);
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (out_of_memory) throw std::bad_alloc();
  switch (outcome) {
    case Outcome::decoded:
      break;
    case Outcome::over_limit:
      check_png(width, height, channels, sample_bytes, budget.limit());
      throw Error("PNG decoder: " + over_budget(budget.limit()));  // the header's own chunks took the rest
    case Outcome::header_only:
      image.width = width;
      image.height = height;
      image.channels = channels;
      image.depth = sample_bytes * 8;
      break;
    case Outcome::too_much_work:
      check_pixels(width, height, channels * sample_bytes, budget.limits());
      check_rows(width, height, interlace_type, budget.limits().png_rows);
  }
}

}  // namespace pelcroft::detail
