#include "support.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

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

std::vector<uint8_t> encode_jpeg(const Image& rgb8, int quality) {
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
