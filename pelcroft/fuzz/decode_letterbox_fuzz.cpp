// libFuzzer target: arbitrary bytes through image decoding and letterboxing,
// the part of pelcroft that reads outside input. Decoder errors are expected;
// crashes, sanitizer reports and leaks are not.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pelcroft/pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<float> input(pelcroft::INPUT_LEN);
  try {
    // A smaller limit than the program's keeps each run within the fuzzer's
    // memory budget; the limit check itself is the same code.
    const pelcroft::Image image = pelcroft::decode_image({data, size}, 64ull * 1024 * 1024);
    pelcroft::letterbox_preprocess(image, input);
  } catch (const pelcroft::Error&) {
  }
  return 0;
}
