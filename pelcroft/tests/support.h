// Helpers shared by pelcroft's tests and benchmark: files, JPEG encoding and
// the frame the pages send (scaled to 640 on the longer side, JPEG 0.8).
#pragma once

#include <cstdint>
#include <string>
#include <filesystem>
#include <vector>

#include "pelcroft/pipeline.h"

namespace pelcroft::testing {

std::vector<uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// Encodes an 8-bit RGB image as baseline (or progressive) JPEG; quality 0-100.
// Huffman-coded, as every camera and browser writes it, or arithmetic-coded;
// in colour or grey.
std::vector<uint8_t> encode_jpeg(const Image& rgb8, int quality, bool progressive = false, bool arithmetic = false,
                                 bool grey = false);

// The JPEG with the size in its frame header replaced by width x height (the
// data stays that of the original size).
std::vector<uint8_t> with_jpeg_size(std::vector<uint8_t> jpeg, uint16_t width, uint16_t height);

// A grey progressive JPEG of width x height made of `scans` scans of the AC
// band, each coding every block as end-of-band runs: a few hundred bytes a
// scan however large the image, while each scan is a pass over all of it.
std::vector<uint8_t> end_of_band_scans_jpeg(uint16_t width, uint16_t height, size_t scans);

// The first `keep` bytes of an image file with its end marker appended, as a
// file cut short and closed again would look.
std::vector<uint8_t> cut_and_closed(const std::vector<uint8_t>& image, size_t keep);

// The JPEG with its last scan repeated `copies` more times before its end
// marker.
std::vector<uint8_t> repeat_last_scan(const std::vector<uint8_t>& jpeg, size_t copies);

// A complete grey PNG of width x height, every pixel 0, of 1, 2, 4 or 8 bits
// a sample, interlaced (Adam7) or not (its data is deflated as it is made, so
// a tall one stays small in memory and on disk).
std::vector<uint8_t> blank_grey_png(uint32_t width, uint32_t height, uint8_t bit_depth = 8, bool interlaced = false);

// The PNG with the size in its header replaced by width x height (the data
// stays that of the original size).
std::vector<uint8_t> with_png_size(std::vector<uint8_t> png, uint32_t width, uint32_t height);

// The PNG with `copies` chunks of `type` and `data` inserted after its header.
std::vector<uint8_t> with_png_chunks(const std::vector<uint8_t>& png, const char* type,
                                     const std::vector<uint8_t>& data, size_t copies);

// A zTXt chunk's data: a keyword and `inflated` zero bytes, deflated.
std::vector<uint8_t> compressed_text(size_t inflated);

// An image made to cost far more than its size, and what the program answers.
struct CostlyInput {
  const char* name;
  std::vector<uint8_t> bytes;
  bool answers_empty;  // exit 0 and "[]"; otherwise exit 2 with the decoder's message
};

// Tall thin PNGs, arithmetic-coded JPEGs, progressive scans of end-of-band
// runs, a 1-bit PNG of 529 megapixels, text chunks that inflate to megabytes,
// and files cut short and closed with an end marker (from `photo`, 8-bit RGB,
// and the PNG file it was read from).
std::vector<CostlyInput> costly_inputs(const Image& photo, const std::vector<uint8_t>& photo_png);

// Scales by min(640 / W, 640 / H) and encodes at quality 80, as the pages do.
std::vector<uint8_t> page_frame_jpeg(const Image& image);

// Crops the centre to the aspect of width x height, resizes to exactly that
// size and returns 8-bit RGB.
Image crop_resize_rgb8(const Image& image, uint32_t width, uint32_t height);

}  // namespace pelcroft::testing
