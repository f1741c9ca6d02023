// Helpers shared by pelcroft's tests and benchmark: files, JPEG encoding and
// the frame the pages send (scaled to 640 on the longer side, JPEG 0.8).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "pelcroft/pipeline.h"

namespace pelcroft::testing {

std::vector<uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// Encodes an 8-bit RGB image as baseline (or progressive) JPEG; quality 0-100.
std::vector<uint8_t> encode_jpeg(const Image& rgb8, int quality, bool progressive = false);

// The JPEG with its last scan repeated `copies` more times before its end
// marker.
std::vector<uint8_t> repeat_last_scan(const std::vector<uint8_t>& jpeg, size_t copies);

// A complete 8-bit grey PNG of width x height, every pixel 0 (its data is
// deflated as it is made, so a tall one stays small in memory and on disk).
std::vector<uint8_t> blank_grey_png(uint32_t width, uint32_t height);

// Scales by min(640 / W, 640 / H) and encodes at quality 80, as the pages do.
std::vector<uint8_t> page_frame_jpeg(const Image& image);

// Crops the centre to the aspect of width x height, resizes to exactly that
// size and returns 8-bit RGB.
Image crop_resize_rgb8(const Image& image, uint32_t width, uint32_t height);

}  // namespace pelcroft::testing
