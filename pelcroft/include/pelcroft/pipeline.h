// The detector's arithmetic: image decoding, letterboxing, decoding of the
// model output, per-class thresholds, sorting, per-class NMS and the JSON
// writers. Everything here is a pure function over plain data, so the tests,
// the fuzz target and the benchmark use exactly what the program runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelcroft {

// Every failure that ends a run after the input was read. main() turns it into
// the "pelcroft error: " line and exit code 2.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr uint32_t MODEL_INPUT_SIZE = 640;
inline constexpr size_t INPUT_PLANE = size_t{MODEL_INPUT_SIZE} * MODEL_INPUT_SIZE;
inline constexpr size_t INPUT_LEN = 3 * INPUT_PLANE;
inline constexpr float LETTERBOX_FILL = 114.0f / 255.0f;  // 0.44705883
inline constexpr float SCORE_THRESHOLD_DEFAULT = 0.25f;
inline constexpr float SCORE_THRESHOLD_REMOTE = 0.20f;
inline constexpr float SCORE_THRESHOLD_CELL_PHONE = 0.18f;
inline constexpr float NMS_IOU_THRESHOLD = 0.45f;
inline constexpr size_t NUM_CLASSES = 80;
inline constexpr size_t OUTPUT_CHANNELS = 4 + NUM_CLASSES;
inline constexpr size_t CLASS_REMOTE = 65;
inline constexpr size_t CLASS_CELL_PHONE = 67;
// What the decoders may allocate for one image: its pixels and the decoder
// libraries' own buffers together.
inline constexpr uint64_t DECODE_MEMORY_LIMIT = 512ull * 1024 * 1024;
// The work one decode may do, each counted from the headers before the work
// is done, so that a small file cannot hold a run for seconds: the decoded
// image's pixels and their bytes (decoding, resizing and converting pass over
// each of them), the rows libpng reads over every interlace pass, and the
// coefficient blocks libjpeg decodes over every scan. A 4K frame or a
// 50-megapixel colour photograph (chroma halved both ways, as cameras write
// it), progressive with the usual ten scans, stays inside each.
inline constexpr uint64_t DECODE_PIXEL_LIMIT = 50'000'000;
inline constexpr uint64_t DECODE_PIXEL_BYTE_LIMIT = 150'000'000;
inline constexpr uint64_t DECODE_PNG_ROW_LIMIT = 2'000'000;
inline constexpr uint64_t DECODE_JPEG_BLOCK_LIMIT = 10'000'000;
// More scans than any encoder writes; each one costs a pass over the image.
inline constexpr int DECODE_JPEG_SCAN_LIMIT = 100;

struct DecodeLimits {
  uint64_t memory = DECODE_MEMORY_LIMIT;   // bytes
  uint64_t pixels = DECODE_PIXEL_LIMIT;    // width x height
  uint64_t pixel_bytes = DECODE_PIXEL_BYTE_LIMIT;  // width x height x channels x sample bytes
  uint64_t png_rows = DECODE_PNG_ROW_LIMIT;  // rows x interlace passes
  uint64_t jpeg_blocks = DECODE_JPEG_BLOCK_LIMIT;  // coefficient blocks x scans
};
// The error text when the system refuses memory that an image asks for.
inline constexpr char IMAGE_NEEDS_MORE_MEMORY[] = "the image needs more memory than is allowed";

// The 80 COCO class names, index = class id.
extern const std::string_view CLASS_NAMES[NUM_CLASSES];

// An allocator whose value-initialisation leaves the bytes as the system hands
// them out: a pixel buffer is written as the decoder delivers rows, so pages
// never written (an image whose data ends early) are never committed.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using PixelBytes = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

// A decoded image in its own colour type: 1 (grey), 2 (grey + alpha), 3 (RGB)
// or 4 (RGBA) interleaved channels of 8- or 16-bit samples (16-bit samples are
// stored as native uint16_t). An image that letterboxes to nothing (a side of
// the placed image rounds to 0 pixels) keeps only its size and colour type:
// `data` is empty, since no pixel of it reaches the model's input.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  uint32_t depth = 8;
  PixelBytes data;  // resize() leaves new bytes unwritten

  size_t sample_bytes() const { return depth / 8; }
  size_t row_bytes() const { return size_t{width} * channels * sample_bytes(); }
};

// PNG or JPEG, recognised from the first bytes. Throws Error with the
// decoder's message for anything else, a damaged file (data cut short
// included), an arithmetic-coded JPEG, a decode beyond one of `limits`
// (memory: pixels and decoder buffers together; pixels; rows; blocks), a
// progressive JPEG of more than 100 scans, or memory the system refuses. An
// image that letterboxes to nothing is answered from its header alone.
Image decode_image(std::span<const uint8_t> bytes, const DecodeLimits& limits = {});
// The same with the given memory limit and the other limits as they stand.
Image decode_image(std::span<const uint8_t> bytes, uint64_t memory_limit);

struct LetterboxGeometry {
  uint32_t width = 0, height = 0;  // decoded image
  float scale = 0;
  uint32_t new_width = 0, new_height = 0;
  uint32_t pad_x = 0, pad_y = 0;
};

// Pure geometry of the letterbox for a width x height image.
LetterboxGeometry letterbox_geometry(uint32_t width, uint32_t height);

// Separable Catmull-Rom resize in the image's own colour type.
Image resize_catmull_rom(const Image& image, uint32_t new_width, uint32_t new_height);

// Converts any Image to 8-bit RGB (alpha dropped, grey repeated, 16-bit scaled).
Image to_rgb8(const Image& image);

// Fills `input` (INPUT_LEN floats: R, G, B planes of 640 x 640) and returns
// the geometry used to map boxes back.
LetterboxGeometry letterbox_preprocess(const Image& image, std::span<float> input);

struct Detection {
  std::string label;
  size_t class_id = 0;
  float score = 0;
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

float score_threshold(size_t class_id);

// The first output's data (channel-major [1, 84, n]) -> candidates at or above
// their class threshold, in anchor order, boxes in image pixels clamped to it.
// `data` must hold at least 84 * n values (see check_output_shape).
std::vector<Detection> decode_detections(std::span<const float> data, size_t n, const LetterboxGeometry& geometry);

// Checks the first output against the model contract and returns N. Throws
// Error when there are fewer than three dimensions, a negative third
// dimension or fewer than 84 * N values.
size_t check_output_shape(std::span<const int64_t> shape, size_t element_count);

// Stable: equal scores keep anchor order.
void sort_by_score_desc(std::vector<Detection>& detections);

// Greedy, class-aware suppression over a sorted list; the survivors' indices
// in list order.
std::vector<size_t> per_class_nms(const std::vector<Detection>& detections, float iou_threshold = NMS_IOU_THRESHOLD);

std::vector<Detection> collect_kept_detections(const std::vector<Detection>& detections,
                                               const std::vector<size_t>& kept);

// Shortest round-trip text, "null" when not finite.
void append_json_number(std::string& out, float value);
void append_json_number(std::string& out, double value);

void write_detection_json(std::string& out, const Detection& detection);
std::string detections_json(const std::vector<Detection>& detections);

struct PelcroftMetrics {
  double decode_ms = 0;
  double preprocess_ms = 0;
  double model_load_ms = 0;
  double inference_ms = 0;
  double postprocess_ms = 0;
  double total_ms = 0;
  uint64_t detections_count = 0;
};

inline constexpr std::string_view METRICS_PREFIX = "PELCROFT_METRICS:";

// Compact JSON of the metrics, keys in declaration order.
std::string metrics_json(const PelcroftMetrics& metrics);

}  // namespace pelcroft
