// What the PNG and JPEG decoders share: the memory budget of one decode and
// the refusals that keep a decode within it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "pelcroft/pipeline.h"

namespace pelcroft::detail {

// Every byte one decode allocates is charged here: the pixels, and each block
// the decoder library asks for (row buffers, coefficients, its own state).
class DecodeBudget {
 public:
  explicit DecodeBudget(uint64_t limit) : limit_(limit) {}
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

 private:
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

void decode_png(std::span<const uint8_t> bytes, DecodeBudget& budget, Image& image);
void decode_jpeg(std::span<const uint8_t> bytes, DecodeBudget& budget, Image& image);

}  // namespace pelcroft::detail
