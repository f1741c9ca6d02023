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
    // The program's own limits, memory and work alike, so that an input that
    // holds the program for seconds shows up here as a slow input (the
    // fuzzer's -timeout) or one over its memory (-rss_limit_mb).
    const pelcroft::Image image = pelcroft::decode_image({data, size});
    pelcroft::letterbox_preprocess(image, input);
  } catch (const pelcroft::Error&) {
  }
  return 0;
}
