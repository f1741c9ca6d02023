// Decoding PNG and JPEG from memory: colour types, bit depths, the memory
// limit and the decoder's messages; every committed seed and regression input
// must decode or fail cleanly, then letterbox.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>

#include "pelcroft/pipeline.h"
#include "support.h"

namespace pelcroft {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

std::vector<uint8_t> corpus(const char* name) { return read_file(fs::path(PELCROFT_FUZZ_CORPUS_DIR) / name); }

TEST(DecodeImage, KeepsTheColourTypeOfEachFormat) {
  struct Case {
    const char* file;
    uint32_t w, h, channels, depth;
  };
  const Case cases[] = {
      {"grey1.png", 12, 9, 1, 8},          // 1-bit grey expanded to 8 bits
      {"grey16.png", 7, 5, 1, 16},         // 16-bit grey kept
      {"greyalpha.png", 8, 6, 2, 8},       // grey + alpha
      {"palette_trns.png", 10, 10, 4, 8},  // palette with transparency -> RGBA
      {"rgba16.png", 9, 7, 4, 16},        {"interlaced.png", 11, 8, 3, 8},   {"colour.jpg", 16, 12, 3, 8},
      {"grey.jpg", 13, 9, 1, 8},          {"progressive.jpg", 17, 11, 3, 8}, {"cmyk.jpg", 9, 9, 3, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Image img = decode_image(corpus(c.file));
    EXPECT_EQ(img.width, c.w);
    EXPECT_EQ(img.height, c.h);
    EXPECT_EQ(img.channels, c.channels);
    EXPECT_EQ(img.depth, c.depth);
    EXPECT_EQ(img.data.size(), size_t{c.w} * c.h * c.channels * c.depth / 8);
  }
}

TEST(DecodeImage, RealPhotographDecodes) {
  const Image img = decode_image(read_file(fs::path(PELCROFT_TESTDATA_DIR) / "astronaut.png"));
  EXPECT_EQ(img.width, 512u);
  EXPECT_EQ(img.height, 512u);
  EXPECT_EQ(img.channels, 3u);
  // Round trip through JPEG keeps the size.
  const Image again = decode_image(testing::encode_jpeg(img, 80));
  EXPECT_EQ(again.width, 512u);
  EXPECT_EQ(again.channels, 3u);
}

std::string error_of(const std::vector<uint8_t>& bytes, uint64_t limit = DECODE_MEMORY_LIMIT) {
  try {
    decode_image(bytes, limit);
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

void append_chunk(std::vector<uint8_t>& out, std::vector<uint8_t> type_and_data) {
  const uint32_t len = static_cast<uint32_t>(type_and_data.size() - 4);
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(len >> s));
  out.insert(out.end(), type_and_data.begin(), type_and_data.end());
  const uLong crc = crc32(0, type_and_data.data(), static_cast<uInt>(type_and_data.size()));
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(crc >> s));
}

// A PNG of the given size (8-bit RGB) with a valid header and an empty IDAT.
std::vector<uint8_t> png_header_only(uint32_t w, uint32_t h) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  append_chunk(out, {'I', 'H', 'D', 'R', uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w),
                     uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h), 8, 2, 0, 0, 0});
  append_chunk(out, {'I', 'D', 'A', 'T'});
  return out;
}

TEST(DecodeImage, RefusesWithTheDecodersMessage) {
  const std::vector<uint8_t> png = corpus("interlaced.png");
  const std::vector<uint8_t> jpg = corpus("colour.jpg");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t limit;
    const char* contains;
  };
  const Case cases[] = {
      {"text", {'h', 'e', 'l', 'l', 'o'}, DECODE_MEMORY_LIMIT, "not a PNG or JPEG"},
      {"GIF", corpus("not_image.gif"), DECODE_MEMORY_LIMIT, "not a PNG or JPEG"},
      {"PNG signature only", {png.begin(), png.begin() + 8}, DECODE_MEMORY_LIMIT, "PNG decoder: "},
      {"truncated PNG", {png.begin(), png.begin() + png.size() / 2}, DECODE_MEMORY_LIMIT, "PNG decoder: "},
      {"truncated JPEG header", {jpg.begin(), jpg.begin() + 20}, DECODE_MEMORY_LIMIT, "JPEG decoder: "},
      // 13000 x 13000 RGB is 507 MB: allowed by size but refused under a small limit.
      {"over a given limit", png, 11 * 8 * 3 - 1, "decoding memory limit of 263 bytes"},
      // 20000 x 10000 RGB = 600 000 000 bytes > 512 MiB, refused before any allocation.
      {"over 512 MiB", png_header_only(20000, 10000), DECODE_MEMORY_LIMIT,
       "20000x10000 needs 600000000 bytes, above the decoding memory limit of 536870912 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(error_of(c.bytes, c.limit).find(c.contains), std::string::npos) << error_of(c.bytes, c.limit);
  }
  // The limit holds the decoder's own memory as well as the pixels: the
  // pixels alone are not enough, with room for the decoder they are.
  EXPECT_NE(error_of(png, 11 * 8 * 3).find("limit of 264 bytes"), std::string::npos) << error_of(png, 11 * 8 * 3);
  EXPECT_NO_THROW(decode_image(png, 11 * 8 * 3 + 96 * 1024));
}

size_t count_scans(const std::vector<uint8_t>& jpeg) {
  size_t scans = 0;
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) scans += jpeg[i] == 0xff && jpeg[i + 1] == 0xda;
  return scans;
}

// A progressive file is decoded scan by scan over the whole image; more scans
// than any encoder writes is refused instead of holding the run for seconds.
TEST(DecodeImage, ProgressiveScansAreLimited) {
  // A flat image: its last scan (a refinement with nothing to refine) can be
  // decoded again and again without damage.
  const Image flat{64, 48, 3, 8, PixelBytes(size_t{64} * 48 * 3, 90)};
  const std::vector<uint8_t> progressive = testing::encode_jpeg(flat, 80, true);
  const size_t scans = count_scans(progressive);
  ASSERT_LT(scans, 100u);
  EXPECT_NO_THROW(decode_image(testing::repeat_last_scan(progressive, 100 - scans)));
  const char* refused = "JPEG decoder: more than 100 scans in a progressive image";
  EXPECT_EQ(error_of(testing::repeat_last_scan(progressive, 101 - scans)), refused);
  EXPECT_EQ(error_of(corpus("last_scan_repeated.jpg")), refused);
}

// What the decoders allocate besides the pixels counts against the limit:
// libpng's two row buffers, libjpeg's coefficients of a progressive image
// (kept whole until its last scan), and whatever else they ask for as they go.
TEST(DecodeImage, TheLimitCountsTheDecodersBuffers) {
  const Image photo =
      testing::crop_resize_rgb8(decode_image(read_file(fs::path(PELCROFT_TESTDATA_DIR) / "astronaut.png")), 1000, 1000);
  const std::vector<uint8_t> baseline = testing::encode_jpeg(photo, 80);
  const std::vector<uint8_t> progressive = testing::encode_jpeg(photo, 80, true);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t limit;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {"PNG whose row buffers are twice its pixels", corpus("wide_grey_header.png"), DECODE_MEMORY_LIMIT,
       "image of 500000000x1 needs 500000000 bytes for its pixels and 1000000100 bytes for the decoder's buffers, "
       "above the decoding memory limit of 536870912 bytes"},
      {"PNG row of 20000 RGB pixels", png_header_only(20000, 1), 100000,
       "image of 20000x1 needs 60000 bytes for its pixels and 120104 bytes for the decoder's buffers, above the "
       "decoding memory limit of 100000 bytes"},
      // 3 000 000 bytes of pixels; 4:2:0 coefficients of 2 bytes a sample
      // (126 x 126 luma blocks, whole MCUs, and 63 x 63 for each chroma) take
      // 3 048 192.
      {"progressive JPEG", progressive, 4000000,
       "image of 1000x1000 needs 3000000 bytes for its pixels and 3048192 bytes for the decoder's buffers, above the "
       "decoding memory limit of 4000000 bytes"},
      {"the same image as baseline JPEG", baseline, 4000000, ""},
      {"PNG whose decoder needs more as it goes", corpus("interlaced.png"), 11 * 8 * 3 + 2 * (48 + 1 + 3 + 48) + 1024,
       "PNG decoder: the image needs more memory than is allowed (decoding memory limit of 1488 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_NO_THROW(decode_image(c.bytes, c.limit));
    } else {
      EXPECT_EQ(error_of(c.bytes, c.limit), c.error);
    }
  }
}

// Headers that claim far more than the limit are refused from the header
// alone, before the decoders allocate for the image; the size is computed
// without wrapping around 64 bits.
TEST(DecodeImage, HugeHeadersAreRefusedBeforeDecoding) {
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"huge_rgba16.png",
       "image of 2147483647x2147483647 needs 36893488113059364872 bytes, above the decoding memory limit of "
       "536870912 bytes"},
      // 2147437309 x 1073764994 x 4 x 2 wraps to 537 552 in 64 bits.
      {"wrapping_rgba16.png",
       "image of 2147437309x1073764994 needs 18446744073710089168 bytes, above the decoding memory limit of "
       "536870912 bytes"},
      {"huge_progressive.jpg",
       "image of 65500x65500 needs 4290250000 bytes, above the decoding memory limit of 536870912 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(error_of(corpus(c.file)), c.message);
  }
}

// A file whose data ends early is damaged, whatever the decoder could make of
// the part it got: every cut of a whole image is refused.
TEST(DecodeImage, DataThatEndsEarlyIsRefused) {
  const Image photo = decode_image(read_file(fs::path(PELCROFT_TESTDATA_DIR) / "astronaut.png"));
  struct Case {
    const char* name;
    std::vector<uint8_t> whole;
    size_t step;
    const char* message;
  };
  const Case cases[] = {
      {"progressive JPEG", corpus("progressive.jpg"), 7, "JPEG decoder: "},
      {"baseline JPEG photo", testing::encode_jpeg(photo, 80), 997, "JPEG decoder: "},
      {"PNG", corpus("interlaced.png"), 5, "PNG decoder: "},
      {"PNG photo", read_file(fs::path(PELCROFT_TESTDATA_DIR) / "astronaut.png"), 9973, "PNG decoder: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NO_THROW(decode_image(c.whole));
    for (size_t cut = 8; cut < c.whole.size(); cut += c.step) {
      SCOPED_TRACE(cut);
      EXPECT_TRUE(error_of({c.whole.begin(), c.whole.begin() + cut}).starts_with(c.message));
    }
  }
  // A header that claims 7000 x 7000 over a few bytes of data (13000 x 13000
  // is beyond the pixels a decode may pass over, refused from the header).
  EXPECT_EQ(error_of(testing::with_jpeg_size(corpus("short_13000.jpg"), 7000, 7000)),
            "JPEG decoder: Corrupt JPEG data: premature end of data segment");
  EXPECT_TRUE(error_of(corpus("short_13000.jpg")).starts_with("image of 13000x13000 (169000000 pixels"));
  const std::vector<uint8_t> half = testing::encode_jpeg(photo, 80);
  EXPECT_EQ(error_of({half.begin(), half.begin() + half.size() / 2}), "JPEG decoder: Premature end of JPEG file");
}

// A file cut short and closed again with its end marker is damaged in every
// codec: the decoders would fill the rest with grey (Huffman) or zeros
// (arithmetic coding, refused as such) without an error.
TEST(DecodeImage, AFileCutShortAndClosedIsDamaged) {
  const std::vector<uint8_t> png = read_file(fs::path(PELCROFT_TESTDATA_DIR) / "motorcycle_left.png");
  const Image photo = to_rgb8(decode_image(png));
  struct Case {
    const char* name;
    std::vector<uint8_t> whole;
    const char* message;
  };
  const Case cases[] = {
      {"JPEG", testing::encode_jpeg(photo, 90), "JPEG decoder: Corrupt JPEG data: premature end of data segment"},
      {"progressive JPEG", testing::encode_jpeg(photo, 90, true),
       "JPEG decoder: Corrupt JPEG data: premature end of data segment"},
      {"arithmetic JPEG", testing::encode_jpeg(photo, 90, false, true),
       "JPEG decoder: arithmetic-coded JPEG is not supported (only Huffman-coded JPEG is decoded)"},
      {"PNG", png, "PNG decoder: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const size_t keep : {c.whole.size() / 3, c.whole.size() / 2, c.whole.size() - 100}) {
      SCOPED_TRACE(keep);
      EXPECT_TRUE(error_of(testing::cut_and_closed(c.whole, keep)).starts_with(c.message))
          << error_of(testing::cut_and_closed(c.whole, keep));
    }
  }
}

// The work a decode may do is counted from the headers before the work:
// pixels, rows over the interlace passes, blocks over the scans. An image
// that letterboxes to nothing needs no decoding at all.
TEST(DecodeImage, WorkIsCountedBeforeItIsDone) {
  const std::vector<uint8_t> flat_jpeg =
      testing::encode_jpeg(Image{64, 48, 3, 8, PixelBytes(size_t{64} * 48 * 3, 90)}, 80);
  std::vector<uint8_t> differential = testing::encode_jpeg(Image{64, 48, 3, 8, PixelBytes(size_t{64} * 48 * 3, 90)}, 80,
                                                          false, true);
  for (size_t i = 0; i + 1 < differential.size(); ++i) {
    if (differential[i] == 0xff && differential[i + 1] == 0xc9) {  // the arithmetic baseline frame header
      differential[i + 1] = 0xcd;
      break;
    }
  }
  const auto limited = [](uint64_t DecodeLimits::*field, uint64_t value) {
    DecodeLimits limits;
    limits.*field = value;
    return limits;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    DecodeLimits limits;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {"PNG over the pixels", testing::blank_grey_png(23000, 23000, 1), {},
       "image of 23000x23000 (529000000 pixels of 1 byte) is above the decoding limit of 50000000 pixels and "
       "150000000 bytes of pixels"},
      {"PNG at the pixels", testing::blank_grey_png(100, 50), limited(&DecodeLimits::pixels, 5000), ""},
      {"PNG one pixel over", testing::blank_grey_png(100, 50), limited(&DecodeLimits::pixels, 4999),
       "image of 100x50 (5000 pixels of 1 byte) is above the decoding limit of 4999 pixels and 150000000 bytes of "
       "pixels"},
      {"JPEG at the bytes of pixels", flat_jpeg, limited(&DecodeLimits::pixel_bytes, 64 * 48 * 3), ""},
      {"JPEG one byte of pixels over", flat_jpeg, limited(&DecodeLimits::pixel_bytes, 64 * 48 * 3 - 1),
       "image of 64x48 (3072 pixels of 3 bytes) is above the decoding limit of 50000000 pixels and 9215 bytes of "
       "pixels"},
      {"interlaced PNG over the rows", testing::blank_grey_png(40, 30, 8, true), limited(&DecodeLimits::png_rows, 209),
       "PNG decoder: image of 40x30 needs 210 row reads over its 7 interlace passes, above the decoding limit of 209 "
       "rows"},
      {"interlaced PNG at the rows", testing::blank_grey_png(40, 30, 8, true), limited(&DecodeLimits::png_rows, 210),
       ""},
      {"PNG over the rows", testing::blank_grey_png(40, 30), limited(&DecodeLimits::png_rows, 29),
       "PNG decoder: image of 40x30 needs 30 row reads, above the decoding limit of 29 rows"},
      // 8 x 8 blocks a scan: the fifth scan is refused before it is decoded.
      {"progressive JPEG over the blocks", testing::end_of_band_scans_jpeg(64, 64, 5),
       limited(&DecodeLimits::jpeg_blocks, 319),
       "JPEG decoder: the scans of this image need more than 319 coefficient blocks decoded, the decoding limit"},
      {"progressive JPEG at the blocks", testing::end_of_band_scans_jpeg(64, 64, 5),
       limited(&DecodeLimits::jpeg_blocks, 320), ""},
      {"progressive JPEG 7000x7000, 100 scans", testing::end_of_band_scans_jpeg(7000, 7000, 100), {},
       "JPEG decoder: the scans of this image need more than 10000000 coefficient blocks decoded, the decoding "
       "limit"},
      {"progressive JPEG 13000x13000, 100 scans", testing::end_of_band_scans_jpeg(13000, 13000, 100), {},
       "image of 13000x13000 (169000000 pixels of 1 byte) is above the decoding limit of 50000000 pixels and "
       "150000000 bytes of pixels"},
      {"arithmetic JPEG", testing::encode_jpeg(Image{64, 48, 3, 8, PixelBytes(size_t{64} * 48 * 3, 90)}, 80, true, true),
       {}, "JPEG decoder: arithmetic-coded JPEG is not supported (only Huffman-coded JPEG is decoded)"},
      // The differential (hierarchical) arithmetic processes are refused by libjpeg itself.
      {"arithmetic JPEG marked differential (SOF13)", differential, {},
       "JPEG decoder: Unsupported JPEG process: SOF type 0xcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = "(no error)";
    try {
      decode_image(c.bytes, c.limits);
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error);
  }
}

TEST(DecodeImage, AnImageThatLetterboxesToNothingIsReadFromItsHeaderOnly) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t width, height, channels;
  };
  const Image flat{64, 48, 3, 8, PixelBytes(size_t{64} * 48 * 3, 90)};
  const std::vector<uint8_t> tall_png = testing::blank_grey_png(1, 1281);
  const Case cases[] = {
      // 640 / 1281 x 1 rounds to 0; the data for 1000 of its 500000000 rows is never read.
      {"PNG 1x1281", tall_png, 1, 1281, 1},
      {"PNG 1x500000000, data for 1000 rows", corpus("tall_grey_1000_rows.png"), 1, 500000000, 1},
      {"PNG 1x500000000, interlaced", testing::blank_grey_png(1, 500000000, 8, true), 1, 500000000, 1},
      {"PNG 8x50000000", testing::blank_grey_png(8, 50000000), 8, 50000000, 1},
      {"JPEG 64x48 claiming 65000x40", testing::with_jpeg_size(testing::encode_jpeg(flat, 80), 65000, 40), 65000, 40,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image = decode_image(c.bytes);
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
    EXPECT_EQ(image.channels, c.channels);
    EXPECT_TRUE(image.data.empty());
    std::vector<float> input(INPUT_LEN);
    const LetterboxGeometry geometry = letterbox_preprocess(image, input);
    EXPECT_TRUE(geometry.new_width == 0 || geometry.new_height == 0);
    EXPECT_TRUE(std::all_of(input.begin(), input.end(), [](float v) { return v == LETTERBOX_FILL; }));
  }
  // One pixel more of width and the image is decoded.
  EXPECT_EQ(decode_image(testing::blank_grey_png(1, 1280)).data.size(), 1280u);
}

// Text and profile chunks are skipped without being inflated: 500 zTXt chunks
// that would inflate to 16 MB each cost only their reading, take none of the
// decode's memory, and one whose compressed text is cut short (which an
// inflating reader warns of) does not make the image damaged.
TEST(DecodeImage, TextChunksAreNotInflated) {
  const std::vector<uint8_t> plain = testing::blank_grey_png(64, 64);
  const std::vector<uint8_t> text = testing::compressed_text(16 << 20);
  const std::vector<uint8_t> cut_text(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(text.size() / 2));
  const auto decoded = [](const std::vector<uint8_t>& bytes, uint64_t limit) {
    const Image image = decode_image(bytes, limit);
    return image.width == 64 && image.height == 64 && image.data.size() == 64 * 64;
  };
  // Just above what the plain image needs: no room for a chunk's inflated text.
  constexpr uint64_t LIMIT = 64 * 64 + 96 * 1024;
  ASSERT_TRUE(decoded(plain, LIMIT));
  for (const char* type : {"zTXt", "iTXt", "iCCP", "tEXt"}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(decoded(testing::with_png_chunks(plain, type, text, 3), LIMIT));
    EXPECT_TRUE(decoded(testing::with_png_chunks(plain, type, cut_text, 1), LIMIT));
  }
  EXPECT_TRUE(decoded(testing::with_png_chunks(plain, "zTXt", text, 500), DECODE_MEMORY_LIMIT));
}

// Every seed of the fuzz corpus and every input that once crashed the fuzz
// target goes through decoding and letterboxing without a crash.
TEST(Regressions, SeedsAndFoundCrashesDecodeOrFailCleanly) {
  size_t seen = 0;
  for (const char* dir : {PELCROFT_FUZZ_CORPUS_DIR, PELCROFT_REGRESSIONS_DIR}) {
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
      SCOPED_TRACE(entry.path().string());
      ++seen;
      try {
        const Image img = decode_image(read_file(entry.path()));
        std::vector<float> input(INPUT_LEN);
        letterbox_preprocess(img, input);
      } catch (const Error&) {
      }
    }
  }
  EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace pelcroft
