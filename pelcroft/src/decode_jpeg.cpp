// JPEG decoding from memory under the decode's budget. libjpeg reports errors
// by longjmp: decode_jpeg keeps only trivially destructible locals between its
// setjmp and the calls that may jump, and turns the library's message into an
// Error after the jump.
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
// After jpeglib.h: the message codes, for the end-of-data error below.
#include <jerror.h>

#include "decode_budget.h"

namespace pelcroft::detail {
namespace {

// A progressive image is decoded in one pass over the whole image per scan.
// Encoders write about ten; a file with many more (a scan repeated over and
// over, or a large image whose scans are a few bytes of end-of-band runs)
// would hold the run for seconds without showing anything more. Each scan's
// blocks are counted as the scan begins, before any of them is decoded.
constexpr int MAX_SCANS = DECODE_JPEG_SCAN_LIMIT;

enum class Refusal { none, over_budget, too_many_scans, too_much_work, arithmetic };

// The state the library's callbacks reach: `manager` first, so that
// cinfo->err leads back to the whole record.
struct JpegState {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX + 100];
  DecodeBudget* budget;
  Refusal refusal;
  jpeg_memory_mgr library;  // the library's own allocation functions
  jpeg_progress_mgr progress;
  int counted_scan;         // the last scan whose blocks are counted
  uint64_t blocks;          // coefficient blocks of the scans counted so far
};

JpegState& state_of(j_common_ptr cinfo) { return *reinterpret_cast<JpegState*>(cinfo->err); }

void jpeg_on_error(j_common_ptr cinfo) {
  JpegState& state = state_of(cinfo);
  switch (state.refusal) {
    case Refusal::over_budget:
      std::snprintf(state.message, sizeof state.message, "%s", over_budget(state.budget->limit()).c_str());
      break;
    case Refusal::too_many_scans:
      std::snprintf(state.message, sizeof state.message, "more than %d scans in a progressive image", MAX_SCANS);
      break;
    case Refusal::too_much_work:
      std::snprintf(state.message, sizeof state.message,
                    "the scans of this image need more than %llu coefficient blocks decoded, the decoding limit",
                    static_cast<unsigned long long>(state.budget->limits().jpeg_blocks));
      break;
    case Refusal::arithmetic:
      std::snprintf(state.message, sizeof state.message,
                    "arithmetic-coded JPEG is not supported (only Huffman-coded JPEG is decoded)");
      break;
    case Refusal::none:
      cinfo->err->format_message(cinfo, state.message);
  }
  std::longjmp(state.jump, 1);
}

void refuse(j_common_ptr cinfo, Refusal refusal) {
  state_of(cinfo).refusal = refusal;
  cinfo->err->error_exit(cinfo);
}

// Warnings are ignored, except the two that say the data ended early: at the
// end of the file, or at a marker in the middle of a scan. The decoder would
// fill the rest of the image with grey; a cut-off file is damaged instead.
void jpeg_on_message(j_common_ptr cinfo, int level) {
  if (level == -1 && (cinfo->err->msg_code == JWRN_HIT_MARKER || cinfo->err->msg_code == JWRN_JPEG_EOF)) {
    cinfo->err->error_exit(cinfo);
  }
}

// The coefficient blocks of the scan whose header was just read: every block
// of its one component, or the whole MCUs of an interleaved scan.
uint64_t scan_blocks(const jpeg_decompress_struct& cinfo) {
  if (cinfo.comps_in_scan == 1) {
    const jpeg_component_info& comp = *cinfo.cur_comp_info[0];
    return uint64_t{comp.width_in_blocks} * comp.height_in_blocks;
  }
  uint64_t blocks_in_mcu = 0;
  for (int c = 0; c < cinfo.comps_in_scan; ++c) {
    blocks_in_mcu += uint64_t{static_cast<uint32_t>(cinfo.cur_comp_info[c]->MCU_blocks)};
  }
  return uint64_t{cinfo.MCUs_per_row} * cinfo.MCU_rows_in_scan * blocks_in_mcu;
}

// Called before each step of input, so the first call after a scan's header
// comes before any of its data is decoded.
void jpeg_on_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  const auto& decompress = *reinterpret_cast<j_decompress_ptr>(cinfo);
  JpegState& state = state_of(cinfo);
  if (decompress.input_scan_number == state.counted_scan) return;
  state.counted_scan = decompress.input_scan_number;
  if (decompress.input_scan_number > MAX_SCANS) refuse(cinfo, Refusal::too_many_scans);
  state.blocks += scan_blocks(decompress);
  if (state.blocks > state.budget->limits().jpeg_blocks) refuse(cinfo, Refusal::too_much_work);
}

// Every request to the library's memory manager is charged to the budget
// before the library serves it. Blocks are freed only with the whole decode.
void charge(j_common_ptr cinfo, unsigned __int128 bytes) {
  if (bytes > UINT64_MAX || !state_of(cinfo).budget->charge(static_cast<uint64_t>(bytes))) {
    refuse(cinfo, Refusal::over_budget);
  }
}
void* counted_small(j_common_ptr cinfo, int pool, size_t size) {
  charge(cinfo, size);
  return state_of(cinfo).library.alloc_small(cinfo, pool, size);
}
void* counted_large(j_common_ptr cinfo, int pool, size_t size) {
  charge(cinfo, size);
  return state_of(cinfo).library.alloc_large(cinfo, pool, size);
}
JSAMPARRAY counted_sarray(j_common_ptr cinfo, int pool, JDIMENSION samples, JDIMENSION rows) {
  charge(cinfo, static_cast<unsigned __int128>(rows) * (samples * sizeof(JSAMPLE) + sizeof(JSAMPROW)));
  return state_of(cinfo).library.alloc_sarray(cinfo, pool, samples, rows);
}
JBLOCKARRAY counted_barray(j_common_ptr cinfo, int pool, JDIMENSION blocks, JDIMENSION rows) {
  charge(cinfo, static_cast<unsigned __int128>(rows) * (blocks * sizeof(JBLOCK) + sizeof(JBLOCKROW)));
  return state_of(cinfo).library.alloc_barray(cinfo, pool, blocks, rows);
}
// Whole-image arrays (a progressive image's coefficients) are allocated when
// the decoder starts; they are charged in full when they are asked for.
jvirt_sarray_ptr counted_virt_sarray(j_common_ptr cinfo, int pool, boolean zero, JDIMENSION samples, JDIMENSION rows,
                                     JDIMENSION access) {
  charge(cinfo, static_cast<unsigned __int128>(rows) * (samples * sizeof(JSAMPLE) + sizeof(JSAMPROW)));
  return state_of(cinfo).library.request_virt_sarray(cinfo, pool, zero, samples, rows, access);
}
jvirt_barray_ptr counted_virt_barray(j_common_ptr cinfo, int pool, boolean zero, JDIMENSION blocks, JDIMENSION rows,
                                     JDIMENSION access) {
  charge(cinfo, static_cast<unsigned __int128>(rows) * (blocks * sizeof(JBLOCK) + sizeof(JBLOCKROW)));
  return state_of(cinfo).library.request_virt_barray(cinfo, pool, zero, blocks, rows, access);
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

// The coefficients the decoder keeps for the whole image when the file has
// more than one scan (progressive, or colour components in separate scans):
// one 128-byte block per 8 x 8 samples of each component, in whole MCUs.
unsigned __int128 whole_image_coefficients(const jpeg_decompress_struct& cinfo) {
  if (!cinfo.progressive_mode && cinfo.comps_in_scan >= cinfo.num_components) return 0;
  unsigned __int128 bytes = 0;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    const uint64_t h = comp.h_samp_factor, v = comp.v_samp_factor;
    bytes += static_cast<unsigned __int128>((comp.width_in_blocks + h - 1) / h * h) *
             ((comp.height_in_blocks + v - 1) / v * v) * sizeof(JBLOCK);
  }
  return bytes;
}

}  // namespace

void decode_jpeg(std::span<const uint8_t> bytes, DecodeBudget& budget, Image& image) {
  jpeg_decompress_struct cinfo{};
  JpegState state{};
  state.budget = &budget;
  jpeg_source_mgr source{};
  // What the header decides, acted on once libjpeg's state is released.
  enum class Outcome { decoded, over_limit, header_only, too_many_pixels };
  Outcome outcome = Outcome::decoded;
  bool out_of_memory = false;
  bool cmyk = false;
  uint32_t channels = 0;
  uint64_t out_channels = 0;
  unsigned __int128 coefficients = 0;
  cinfo.err = jpeg_std_error(&state.manager);
  state.manager.error_exit = jpeg_on_error;
  state.manager.emit_message = jpeg_on_message;
  if (setjmp(state.jump)) {
    jpeg_destroy_decompress(&cinfo);
    throw Error(std::string("JPEG decoder: ") + state.message);
  }
  jpeg_create_decompress(&cinfo);
  state.library = *cinfo.mem;
  cinfo.mem->alloc_small = counted_small;
  cinfo.mem->alloc_large = counted_large;
  cinfo.mem->alloc_sarray = counted_sarray;
  cinfo.mem->alloc_barray = counted_barray;
  cinfo.mem->request_virt_sarray = counted_virt_sarray;
  cinfo.mem->request_virt_barray = counted_virt_barray;
  state.progress.progress_monitor = jpeg_on_progress;
  cinfo.progress = &state.progress;
  source.next_input_byte = bytes.data();
  source.bytes_in_buffer = bytes.size();
  source.init_source = jpeg_source_init;
  source.fill_input_buffer = jpeg_source_fill;
  source.skip_input_data = jpeg_source_skip;
  source.resync_to_restart = jpeg_resync_to_restart;
  source.term_source = jpeg_source_term;
  cinfo.src = &source;
  jpeg_read_header(&cinfo, TRUE);
  // No camera or browser writes arithmetic coding; its decoder reads past the
  // end of the data as zeros without a word, and costs several times the time.
  if (cinfo.arith_code) refuse(reinterpret_cast<j_common_ptr>(&cinfo), Refusal::arithmetic);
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
  coefficients = whole_image_coefficients(cinfo);
  const unsigned __int128 pixels = static_cast<unsigned __int128>(cinfo.output_width) * cinfo.output_height *
                                   std::max<uint64_t>(channels, out_channels);
  if (pixels + coefficients > budget.left()) {
    outcome = Outcome::over_limit;
  } else if (letterboxes_to_nothing(cinfo.output_width, cinfo.output_height)) {
    outcome = Outcome::header_only;
  } else if (!pixels_within(cinfo.output_width, cinfo.output_height, std::max<uint64_t>(channels, out_channels),
                            budget.limits())) {
    outcome = Outcome::too_many_pixels;
  } else {
    // The pixel buffer first, so that a refusal comes before any decoding;
    // it is only reserved here, and each row is written as it is decoded.
    budget.charge(static_cast<uint64_t>(pixels));
    try {
      image.data.resize(static_cast<size_t>(pixels));
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    if (!out_of_memory) {
      jpeg_start_decompress(&cinfo);
      image.width = cinfo.output_width;
      image.height = cinfo.output_height;
      image.channels = static_cast<uint32_t>(out_channels);
      image.depth = 8;
      while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = image.data.data() + size_t{cinfo.output_scanline} * image.width * channels;
        jpeg_read_scanlines(&cinfo, &row, 1);
      }
      jpeg_finish_decompress(&cinfo);
    }
  }
  const uint64_t width = cinfo.output_width, height = cinfo.output_height;
  jpeg_destroy_decompress(&cinfo);
  if (out_of_memory) throw std::bad_alloc();
  switch (outcome) {
    case Outcome::decoded:
      break;
    case Outcome::over_limit:
      check_limit(width, height, std::max<uint64_t>(channels, out_channels), 1, coefficients, budget.limit());
      throw Error("JPEG decoder: " + over_budget(budget.limit()));  // the header's own tables took the rest
    case Outcome::header_only:
      image.width = static_cast<uint32_t>(width);
      image.height = static_cast<uint32_t>(height);
      image.channels = static_cast<uint32_t>(out_channels);
      image.depth = 8;
      return;
    case Outcome::too_many_pixels:
      check_pixels(width, height, std::max<uint64_t>(channels, out_channels), budget.limits());
  }
  if (cmyk) {
    // Adobe writes CMYK JPEGs inverted: each byte is 255 - ink.
    const size_t pixel_count = size_t{image.width} * image.height;
    for (size_t p = 0; p < pixel_count; ++p) {
      const uint8_t* s = image.data.data() + p * 4;
      uint8_t* d = image.data.data() + p * 3;
      const uint32_t k = s[3];
      const uint8_t r = static_cast<uint8_t>(s[0] * k / 255), g = static_cast<uint8_t>(s[1] * k / 255),
                    b = static_cast<uint8_t>(s[2] * k / 255);
      d[0] = r;
      d[1] = g;
      d[2] = b;
    }
    image.data.resize(pixel_count * 3);
  }
}

}  // namespace pelcroft::detail
