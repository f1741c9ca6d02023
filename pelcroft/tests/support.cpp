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

std::vector<uint8_t> encode_jpeg(const Image& rgb8, int quality, bool progressive) {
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
  if (progressive) jpeg_simple_progression(&cinfo);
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

std::vector<uint8_t> blank_grey_png(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> ihdr = big_endian({width, height});
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
  append_png_chunk(out, "IHDR", ihdr);
  // Rows of a filter byte and `width` zero samples, all zero bytes.
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit");
  const std::vector<uint8_t> zeros(size_t{1} << 20, 0);
  std::vector<uint8_t> idat;
  uint64_t left = uint64_t{height} * (uint64_t{width} + 1);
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
      idat.insert(idat.end(), buf, buf + (sizeof buf - z.avail_out));
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  append_png_chunk(out, "IDAT", idat);
  append_png_chunk(out, "IEND", {});
  return out;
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
