#include "support.h"

#include <zlib.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace pelcroft::testing {

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<uint8_t> encode_jpeg(const Image& rgb8, int quality, bool progressive, bool arithmetic, bool grey) {
  if (rgb8.channels != 3 || rgb8.depth != 8) throw std::invalid_argument("encode_jpeg needs 8-bit RGB");
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = rgb8.width;
  cinfo.image_height = rgb8.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (grey) jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
  if (progressive) jpeg_simple_progression(&cinfo);
  cinfo.arith_code = arithmetic ? TRUE : FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(rgb8.data.data()) + size_t{cinfo.next_scanline} * rgb8.width * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

std::vector<uint8_t> repeat_last_scan(const std::vector<uint8_t>& jpeg, size_t copies) {
  // Markers cannot occur inside entropy-coded data (a 0xff there is followed
  // by 0x00), so the last start-of-scan marker begins the last scan.
  size_t last = std::string_view::npos;
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xda) last = i;
  }
  const size_t end = jpeg.size() - 2;  // the end-of-image marker
  if (last == std::string_view::npos || jpeg[end] != 0xff || jpeg[end + 1] != 0xd9) {
    throw std::invalid_argument("repeat_last_scan needs a whole JPEG");
  }
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
  for (size_t c = 0; c < copies; ++c)
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(last),
               jpeg.begin() + static_cast<std::ptrdiff_t>(end));
  out.insert(out.end(), jpeg.end() - 2, jpeg.end());
  return out;
}

std::vector<uint8_t> with_jpeg_size(std::vector<uint8_t> jpeg, uint16_t width, uint16_t height) {
  // The frame header is the first SOFn marker (C0-CF except DHT C4, JPG C8,
  // DAC CC); its height and width follow the length and the precision.
  for (size_t i = 2; i + 9 < jpeg.size();) {
    if (jpeg[i] != 0xff) throw std::invalid_argument("with_jpeg_size: no marker where one belongs");
    const uint8_t marker = jpeg[i + 1];
    if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
      jpeg[i + 5] = static_cast<uint8_t>(height >> 8), jpeg[i + 6] = static_cast<uint8_t>(height);
      jpeg[i + 7] = static_cast<uint8_t>(width >> 8), jpeg[i + 8] = static_cast<uint8_t>(width);
      return jpeg;
    }
    i += 2 + (size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
  }
  throw std::invalid_argument("with_jpeg_size: no frame header");
}

std::vector<uint8_t> end_of_band_scans_jpeg(uint16_t width, uint16_t height, size_t scans) {
  std::vector<uint8_t> out = {0xff, 0xd8};
  const auto segment = [&out](uint8_t marker, std::initializer_list<uint8_t> body) {
    const size_t length = body.size() + 2;
    out.insert(out.end(), {0xff, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    out.insert(out.end(), body);
  };
  // Quantisation table 0, all ones.
  out.insert(out.end(), {0xff, 0xdb, 0x00, 0x43, 0x00});
  out.insert(out.end(), 64, 1);
  // Progressive frame, one grey component using table 0.
  segment(0xc2, {8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                 static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 1, 1, 0x11, 0});
  // AC table 0 with one code, "0", for EOB14: a run of 2^14 + 14 more bits
  // of end-of-band blocks.
  out.insert(out.end(), {0xff, 0xc4, 0x00, 0x14, 0x10, 1});
  out.insert(out.end(), 15, 0);
  out.push_back(0xe0);
  // Each scan: the AC band 1-63 of the component, runs of 32767 blocks
  // ("0" then fourteen ones) until every block is covered.
  const uint64_t blocks = uint64_t{(width + 7u) / 8u} * ((height + 7u) / 8u);
  std::vector<uint8_t> data;
  uint32_t bits = 0, count = 0;
  for (uint64_t covered = 0; covered < blocks; covered += 32767) {
    bits = bits << 15 | 0x3fff;
    count += 15;
    while (count >= 8) {
      count -= 8;
      const auto byte = static_cast<uint8_t>(bits >> count);
      data.push_back(byte);
      if (byte == 0xff) data.push_back(0);  // stuffed, so it is not read as a marker
    }
  }
  if (count > 0) {
    const auto byte = static_cast<uint8_t>(bits << (8 - count) | (0xff >> count));  // padded with ones
    data.push_back(byte);
    if (byte == 0xff) data.push_back(0);
  }
  for (size_t s = 0; s < scans; ++s) {
    segment(0xda, {1, 1, 0x00, 1, 63, 0x00});
    out.insert(out.end(), data.begin(), data.end());
  }
  out.insert(out.end(), {0xff, 0xd9});
  return out;
}

std::vector<uint8_t> cut_and_closed(const std::vector<uint8_t>& image, size_t keep) {
  std::vector<uint8_t> out(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(std::min(keep, image.size())));
  if (image.size() >= 8 && image[0] == 0x89 && image[1] == 'P') {
    // A whole IEND chunk: length 0, type, CRC.
    out.insert(out.end(), {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82});
  } else {
    out.insert(out.end(), {0xff, 0xd9});
  }
  return out;
}

namespace {
void append_png_chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  const auto len = static_cast<uint32_t>(data.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(len >> s));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(crc >> s));
}

std::vector<uint8_t> big_endian(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (uint32_t v : values) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  }
  return out;
}
}  // namespace

namespace {
// The bytes of a PNG's image data before compression: per row (of each
// interlace pass) a filter byte and the row's samples.
uint64_t png_raw_size(uint32_t width, uint32_t height, uint8_t bit_depth, bool interlaced) {
  const auto rows_bytes = [&](uint64_t columns, uint64_t rows) {
    return columns == 0 || rows == 0 ? 0 : rows * (1 + (columns * bit_depth + 7) / 8);
  };
  if (!interlaced) return rows_bytes(width, height);
  // Adam7: first column and row, and the steps between them, of each pass.
  constexpr uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
  constexpr uint32_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  uint64_t total = 0;
  for (int p = 0; p < 7; ++p) {
    const uint64_t columns = width > x0[p] ? (uint64_t{width} - x0[p] + dx[p] - 1) / dx[p] : 0;
    const uint64_t rows = height > y0[p] ? (uint64_t{height} - y0[p] + dy[p] - 1) / dy[p] : 0;
    total += rows_bytes(columns, rows);
  }
  return total;
}

// `count` zero bytes, deflated.
std::vector<uint8_t> deflated_zeros(uint64_t count) {
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit");
  const std::vector<uint8_t> zeros(size_t{1} << 20, 0);
  std::vector<uint8_t> compressed;
  uint64_t left = count;
  uint8_t buf[1 << 16];
  int flush = Z_NO_FLUSH;
  do {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    left -= take;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = const_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(take);
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      compressed.insert(compressed.end(), buf, buf + (sizeof buf - z.avail_out));
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return compressed;
}
}  // namespace

std::vector<uint8_t> blank_grey_png(uint32_t width, uint32_t height, uint8_t bit_depth, bool interlaced) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> ihdr = big_endian({width, height});
  ihdr.insert(ihdr.end(), {bit_depth, 0, 0, 0, static_cast<uint8_t>(interlaced ? 1 : 0)});
  append_png_chunk(out, "IHDR", ihdr);
  // Every filter byte and sample zero.
  append_png_chunk(out, "IDAT", deflated_zeros(png_raw_size(width, height, bit_depth, interlaced)));
  append_png_chunk(out, "IEND", {});
  return out;
}

std::vector<uint8_t> with_png_size(std::vector<uint8_t> png, uint32_t width, uint32_t height) {
  constexpr size_t IHDR_DATA = 8 + 8, IHDR_CRC = IHDR_DATA + 13;
  if (png.size() < IHDR_CRC + 4 || std::memcmp(png.data() + 12, "IHDR", 4) != 0) {
    throw std::invalid_argument("with_png_size: no header chunk");
  }
  const std::vector<uint8_t> size = big_endian({width, height});
  std::copy(size.begin(), size.end(), png.begin() + IHDR_DATA);
  const std::vector<uint8_t> crc = big_endian({static_cast<uint32_t>(crc32(0, png.data() + 12, 4 + 13))});
  std::copy(crc.begin(), crc.end(), png.begin() + IHDR_CRC);
  return png;
}

std::vector<uint8_t> with_png_chunks(const std::vector<uint8_t>& png, const char* type,
                                     const std::vector<uint8_t>& data, size_t copies) {
  constexpr size_t HEADER_END = 8 + 8 + 13 + 4;  // signature, IHDR chunk
  std::vector<uint8_t> out(png.begin(), png.begin() + HEADER_END);
  for (size_t c = 0; c < copies; ++c) append_png_chunk(out, type, data);
  out.insert(out.end(), png.begin() + HEADER_END, png.end());
  return out;
}

std::vector<uint8_t> compressed_text(size_t inflated) {
  std::vector<uint8_t> data = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};  // keyword, its end, method 0
  const std::vector<uint8_t> text = deflated_zeros(inflated);
  data.insert(data.end(), text.begin(), text.end());
  return data;
}

std::vector<CostlyInput> costly_inputs(const Image& photo, const std::vector<uint8_t>& png) {
  const std::vector<uint8_t> arithmetic = encode_jpeg(photo, 90, false, true);
  const std::vector<uint8_t> baseline = encode_jpeg(photo, 90);
  const std::vector<uint8_t> progressive = encode_jpeg(photo, 90, true);
  std::vector<CostlyInput> inputs;
  const auto add = [&inputs](const char* name, std::vector<uint8_t> bytes, bool answers_empty) {
    inputs.push_back({name, std::move(bytes), answers_empty});
  };
  // Letterboxed to a side of 0 pixels: answered from the header.
  add("PNG 1x500000000 grey, interlaced", blank_grey_png(1, 500000000, 8, true), true);
  add("PNG 1x500000000 grey", blank_grey_png(1, 500000000), true);
  add("PNG 1x100000000 grey", blank_grey_png(1, 100000000), true);
  add("PNG 8x50000000 grey", blank_grey_png(8, 50000000), true);
  // Beyond the pixels one decode may pass over.
  add("PNG 23000x23000 1-bit grey", blank_grey_png(23000, 23000, 1), false);
  add("progressive JPEG 13000x13000, 100 scans of end-of-band runs", end_of_band_scans_jpeg(13000, 13000, 100),
      false);
  add("progressive JPEG 13000x13000, 101 scans of end-of-band runs", end_of_band_scans_jpeg(13000, 13000, 101),
      false);
  // Within the pixels, beyond the blocks its scans may decode.
  add("progressive JPEG 7000x7000, 100 scans of end-of-band runs", end_of_band_scans_jpeg(7000, 7000, 100), false);
  // Arithmetic coding, whatever its size, and cut short.
  // Grey, so that the pixels fit the memory limit: read as zeros past the
  // end of the data, they would be decoded in full.
  add("arithmetic grey JPEG claiming 65500x8000", with_jpeg_size(encode_jpeg(photo, 90, false, true, true), 65500, 8000),
      false);
  add("arithmetic progressive grey JPEG claiming 13000x13000",
      with_jpeg_size(encode_jpeg(photo, 90, true, true, true), 13000, 13000), false);
  add("arithmetic JPEG photograph", arithmetic, false);
  add("arithmetic JPEG, first third and an end marker", cut_and_closed(arithmetic, arithmetic.size() / 3), false);
  // Cut short and closed again.
  add("JPEG, first third and an end marker", cut_and_closed(baseline, baseline.size() / 3), false);
  add("progressive JPEG, first third and an end marker", cut_and_closed(progressive, progressive.size() / 3),
      false);
  add("PNG, first third and an end chunk", cut_and_closed(png, png.size() / 3), false);
  // Text chunks nobody reads, each inflating to 16 MB.
  add("PNG 64x64 grey with 500 zTXt chunks of 16 KB", with_png_chunks(blank_grey_png(64, 64), "zTXt",
                                                                     compressed_text(16 << 20), 500),
      true);
  return inputs;
}

std::vector<uint8_t> page_frame_jpeg(const Image& image) {
  const float scale = std::min(640.0f / static_cast<float>(image.width), 640.0f / static_cast<float>(image.height));
  const auto w = static_cast<uint32_t>(std::lround(static_cast<float>(image.width) * scale));
  const auto h = static_cast<uint32_t>(std::lround(static_cast<float>(image.height) * scale));
  return encode_jpeg(to_rgb8(resize_catmull_rom(image, w, h)), 80);
}

Image crop_resize_rgb8(const Image& image, uint32_t width, uint32_t height) {
  const Image rgb = to_rgb8(image);
  // Largest centred window of the target aspect.
  uint32_t cw = rgb.width, ch = static_cast<uint32_t>(uint64_t{rgb.width} * height / width);
  if (ch > rgb.height) {
    ch = rgb.height;
    cw = static_cast<uint32_t>(uint64_t{rgb.height} * width / height);
  }
  const uint32_t x0 = (rgb.width - cw) / 2, y0 = (rgb.height - ch) / 2;
  Image crop;
  crop.width = cw;
  crop.height = ch;
  crop.channels = 3;
  crop.depth = 8;
  crop.data.resize(size_t{cw} * ch * 3);
  for (uint32_t y = 0; y < ch; ++y) {
    std::memcpy(crop.data.data() + size_t{y} * cw * 3, rgb.data.data() + (size_t{y + y0} * rgb.width + x0) * 3,
                size_t{cw} * 3);
  }
  return resize_catmull_rom(crop, width, height);
}

}  // namespace pelcroft::testing
