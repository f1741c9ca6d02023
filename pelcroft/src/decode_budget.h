// What the PNG and JPEG decoders share: the memory and work budget of one
// decode and the refusals that keep a decode within it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "pelcroft/pipeline.h"

namespace pelcroft::detail {

// Every byte one decode allocates is charged here: the pixels, and each block
// the decoder library asks for (row buffers, coefficients, its own state).
// The work limits ride along, for the decoders to check before the work.
class DecodeBudget {
 public:
  explicit DecodeBudget(const DecodeLimits& limits) : limits_(limits), limit_(limits.memory) {}
  // Counts `bytes` and answers true when they fit under the limit; otherwise
  // counts nothing, remembers the refusal and answers false.
  bool charge(uint64_t bytes) {
    if (bytes > limit_ - used_) {
      refused_ = true;
      return false;
    }
    used_ += bytes;
    return true;
  }
  void release(uint64_t bytes) { used_ -= bytes < used_ ? bytes : used_; }
  uint64_t limit() const { return limit_; }
  uint64_t left() const { return limit_ - used_; }
  bool refused() const { return refused_; }
  const DecodeLimits& limits() const { return limits_; }

 private:
  DecodeLimits limits_;
  uint64_t limit_;
  uint64_t used_ = 0;
  bool refused_ = false;
};

// Refuses, from the sizes a header claims and before anything is allocated for
// them, an image whose pixels alone (width x height x channels x sample
// bytes) exceed the limit, then one whose pixels and the decoder's buffers
// for them (`buffers` bytes) do.
void check_limit(uint64_t width, uint64_t height, uint64_t channels, uint64_t sample_bytes, uint64_t limit);
void check_limit(uint64_t width, uint64_t height, uint64_t channels, uint64_t sample_bytes, unsigned __int128 buffers,
                 uint64_t limit);

// The text of a decode that asked for more than its budget part-way through.
std::string over_budget(uint64_t limit);

// True when the letterboxed image has a side of 0 pixels: no pixel of it
// reaches the model's input, so its header is all a run needs.
bool letterboxes_to_nothing(uint32_t width, uint32_t height);

// True when an image of `pixel_bytes` bytes a pixel is within the limits of
// the pixels a decode may pass over; check_pixels refuses one that is not.
bool pixels_within(uint64_t width, uint64_t height, uint64_t pixel_bytes, const DecodeLimits& limits);
void check_pixels(uint64_t width, uint64_t height, uint64_t pixel_bytes, const DecodeLimits& limits);

void decode_png(std::span<const uint8_t> bytes, DecodeBudget& budget, Image& image);
void decode_jpeg(std::span<const uint8_t> bytes, DecodeBudget& budget, Image& image);

}  // namespace pelcroft::detail
