/*
 * Turns a decoded image into the model's planar float input, and the model's raw output into boxes
 * in image coordinates and then JSON text. The geometry that letterbox_preprocess returns must
 * reach decode_detections unchanged, because the scale and padding are undone with it.
 * check_output_shape has to pass first, since decode_detections indexes the data without bounds
 * checks. per_class_nms relies on the order left by sort_by_score_desc, and the indices it returns
 * refer to that same sorted vector, which collect_kept_detections then reads. The functions share
 * no mutable state: results travel through return values and the caller's buffers.
 */
#include "pelcroft/pipeline.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace pelcroft {

// The position is the class id: decode_detections indexes this table with the number of the
// winning score row, so the order must follow the model's class rows.
const std::string_view CLASS_NAMES[NUM_CLASSES] = {
    "person",         "bicycle",    "car",           "motorcycle",    "airplane",     "bus",           "train",
    "truck",          "boat",       "traffic light", "fire hydrant",  "stop sign",    "parking meter", "bench",
    "bird",           "cat",        "dog",           "horse",         "sheep",        "cow",           "elephant",
    "bear",           "zebra",      "giraffe",       "backpack",      "umbrella",     "handbag",       "tie",
    "suitcase",       "frisbee",    "skis",          "snowboard",     "sports ball",  "kite",          "baseball bat",
    "baseball glove", "skateboard", "surfboard",     "tennis racket", "bottle",       "wine glass",    "cup",
    "fork",           "knife",      "spoon",         "bowl",          "banana",       "apple",         "sandwich",
    "orange",         "broccoli",   "carrot",        "hot dog",       "pizza",        "donut",         "cake",
    "chair",          "couch",      "potted plant",  "bed",           "dining table", "toilet",        "tv",
    "laptop",         "mouse",      "remote",        "keyboard",      "cell phone",   "microwave",     "oven",
    "toaster",        "sink",       "refrigerator",  "book",          "clock",        "vase",          "scissors",
    "teddy bear",     "hair drier", "toothbrush",
};

// ---- letterbox ---------------------------------------------------------------

namespace {

// Rounds half away from zero and saturates into uint32 (NaN and negatives -> 0).
uint32_t round_saturate_u32(float v) {
  // Written as a negated comparison because NaN fails every comparison and so lands here too.
  if (!(v > 0.0f)) return 0;
  float r = std::round(v);
  // The bound is 2^32, which a float holds exactly; UINT32_MAX itself does not fit a float.
  // Converting a value this large to uint32_t would be undefined, so it is caught before the cast.
  if (r >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

// Catmull-Rom: the cubic B-C spline with B = 0, C = 0.5.
float catmull_rom(float x) {
  // The kernel is symmetric, so the distance is enough. It is 1 at 0, 0 at 1 and 2, and negative
  // in between: at 1.5 it gives -0.0625. Those negative lobes are why resized values can leave the
  // sample range.
  x = std::fabs(x);
  if (x < 1.0f) return (1.5f * x - 2.5f) * x * x + 1.0f;
  if (x < 2.0f) return ((-0.5f * x + 2.5f) * x - 4.0f) * x + 2.0f;
  return 0.0f;
}

// Filter taps of one output coordinate: source index of the first tap and
// normalised weights. The kernel is widened by the reduction factor when
// shrinking, so every source pixel contributes.
struct Taps {
  std::vector<uint32_t> start;
  std::vector<uint32_t> count;
  std::vector<float> weights;  // count[i] entries per output, at offsets[i]
  // Kept per output because the tap counts differ: windows that reach over the image border are
  // cut short.
  std::vector<size_t> offsets;
};

// Both sizes must be non-zero: dst divides, and the clamps need at least one source pixel.
// Example: src 1280, dst 640 gives ratio 2 and support 4; output 10 has its centre at 21, so it
// reads pixels 17 to 24, eight taps.
Taps make_taps(uint32_t src, uint32_t dst) {
  Taps t;
  t.start.resize(dst);
  t.count.resize(dst);
  t.offsets.resize(dst);
  const float ratio = static_cast<float>(src) / static_cast<float>(dst);
  // When enlarging, the ratio is below 1 and the kernel keeps its natural reach of two pixels to a
  // side; narrowing it further could leave outputs between source pixels without weight.
  const float sratio = std::max(ratio, 1.0f);
  const float support = 2.0f * sratio;
  for (uint32_t o = 0; o < dst; ++o) {
    const float center = (static_cast<float>(o) + 0.5f) * ratio;
    int64_t left = static_cast<int64_t>(std::floor(center - support));
    left = std::clamp<int64_t>(left, 0, int64_t{src} - 1);
    int64_t right = static_cast<int64_t>(std::ceil(center + support));
    // The lower bound of left + 1 guarantees at least one tap, and the upper bound keeps the
    // window inside the source.
    right = std::clamp<int64_t>(right, left + 1, int64_t{src});
    t.start[o] = static_cast<uint32_t>(left);
    t.count[o] = static_cast<uint32_t>(right - left);
    t.offsets[o] = t.weights.size();
    float sum = 0.0f;
    for (int64_t i = left; i < right; ++i) {
      // Source pixel i has its centre at i + 0.5, hence the half pixel taken off the centre. The
      // division stretches the kernel by the reduction factor.
      float w = catmull_rom((static_cast<float>(i) - (center - 0.5f)) / sratio);
      t.weights.push_back(w);
      sum += w;
    }
    // Makes the weights add up to 1, so a flat area keeps its brightness, also at the borders
    // where taps were cut off. A zero sum leaves the weights as they are instead of dividing by
    // it.
    if (sum != 0.0f) {
      for (size_t k = t.offsets[o]; k < t.weights.size(); ++k) t.weights[k] /= sum;
    }
  }
  return t;
}

template <typename S>
float sample_at(const Image& img, size_t index) {
  S v;
  std::memcpy(&v, img.data.data() + index * sizeof(S), sizeof(S));
  return static_cast<float>(v);
}

// Resamples in two passes, rows first and columns second, so a pixel costs the sum of the two tap
// counts and not their product. The price is a float buffer of the new width by the old height:
// 1920x1080 RGB going to 640x360 needs 640 * 1080 * 3 = 2,073,600 floats. S must match the image's
// depth, and no side may be zero.
template <typename S>
Image resize_typed(const Image& image, uint32_t new_width, uint32_t new_height) {
  const uint32_t c = image.channels;
  const Taps tx = make_taps(image.width, new_width);
  const Taps ty = make_taps(image.height, new_height);

  // Horizontal pass into floats: new_width x height.
  // Left uninitialised: every element is written below.
  const std::unique_ptr<float[]> mid_storage(new float[size_t{new_width} * image.height * c + 1]);
  float* const mid = mid_storage.get();
  const S* src = reinterpret_cast<const S*>(image.data.data());
  // Each source row is turned into floats once (exactly: every sample value
  // is a float), not once per tap that reads it.
  const size_t src_row_len = size_t{image.width} * c;
  const std::unique_ptr<float[]> row_storage(new float[src_row_len + 1]);
  float* const row = row_storage.get();
  // The four-float load of the row's last pixel reads this element, so it needs a defined value.
  row[src_row_len] = 0.0f;
  for (uint32_t y = 0; y < image.height; ++y) {
    const S* src_row = src + size_t{y} * src_row_len;
    for (size_t i = 0; i < src_row_len; ++i) row[i] = static_cast<float>(src_row[i]);
    float* out = mid + size_t{y} * new_width * c;
    for (uint32_t x = 0; x < new_width; ++x) {
      const float* w = tx.weights.data() + tx.offsets[x];
      const float* p = row + size_t{tx.start[x]} * c;
      if (c == 3) {
        // The usual colour frame: the three sums side by side, each still
        // added up in tap order with a separate multiply and add, so the
        // result is the same as below.
#ifdef __SSE2__
        // Lanes r, g, b and one spare (the next pixel's red, never used);
        // both buffers have a spare float at their end for it.
        __m128 acc = _mm_setzero_ps();
        for (uint32_t k = 0; k < tx.count[x]; ++k) {
          acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(w[k]), _mm_loadu_ps(p + size_t{k} * 3)));
        }
        // Writes four floats, the fourth over the next pixel's first channel. This works because x
        // and y go upwards: that element is written with its real value afterwards. The last pixel
        // of the last row spills into the spare element of the buffer.
        _mm_storeu_ps(out + size_t{x} * 3, acc);
        continue;
#endif
        float r = 0.0f, g = 0.0f, b = 0.0f;
        for (uint32_t k = 0; k < tx.count[x]; ++k) {
          r += w[k] * p[size_t{k} * 3 + 0];
          g += w[k] * p[size_t{k} * 3 + 1];
          b += w[k] * p[size_t{k} * 3 + 2];
        }
        out[size_t{x} * 3 + 0] = r;
        out[size_t{x} * 3 + 1] = g;
        out[size_t{x} * 3 + 2] = b;
        continue;
      }
      // Any other channel count, alpha included, is filtered one channel at a time.
      for (uint32_t ch = 0; ch < c; ++ch) {
        float acc = 0.0f;
        for (uint32_t k = 0; k < tx.count[x]; ++k) acc += w[k] * p[size_t{k} * c + ch];
        out[size_t{x} * c + ch] = acc;
      }
    }
  }

  // Vertical pass, rounded and clamped back into the sample type.
  Image out;
  out.width = new_width;
  out.height = new_height;
  out.channels = c;
  out.depth = image.depth;
  out.data.resize(size_t{new_width} * new_height * c * sizeof(S));
  S* dst = reinterpret_cast<S*>(out.data.data());
  const size_t row_len = size_t{new_width} * c;
  std::vector<float> acc(row_len);
  // 255 or 65535, both exact as floats.
  constexpr float max_value = static_cast<float>(std::numeric_limits<S>::max());
  for (uint32_t y = 0; y < new_height; ++y) {
    // The accumulator is shared by the output rows and must start from zero for each.
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = ty.weights.data() + ty.offsets[y];
    // Adds whole weighted rows instead of walking down columns, so the large intermediate buffer
    // is read in memory order.
    for (uint32_t k = 0; k < ty.count[y]; ++k) {
      const float* row = mid + size_t{ty.start[y] + k} * row_len;
      const float wk = w[k];
      for (size_t i = 0; i < row_len; ++i) acc[i] += wk * row[i];
    }
    S* out_row = dst + size_t{y} * row_len;
    for (size_t i = 0; i < row_len; ++i) {
      // Clamped first (the cubic overshoots at hard edges), then rounded half up.
      const float v = std::clamp(acc[i], 0.0f, max_value);
      // The cast truncates, so adding 0.5 rounds: 254.6 becomes 255.1 and then 255. The top value
      // stays in range, as 255.5 truncates to 255.
      out_row[i] = static_cast<S>(v + 0.5f);
    }
  }
  return out;
}

}  // namespace

// Fits the image into the model's square with its proportions kept, enlarging small images as
// well. 1280x720 gives min(0.5, 0.889) = 0.5, a 640x360 picture, pad_x 0 and pad_y 140.
LetterboxGeometry letterbox_geometry(uint32_t width, uint32_t height) {
  LetterboxGeometry g;
  g.width = width;
  g.height = height;
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float side = static_cast<float>(MODEL_INPUT_SIZE);
  g.scale = std::min(side / w, side / h);
  // The short side of a very thin image can round to 0: 4000x1 has scale 0.16 and a new height of
  // 0. The resize and the fill below cope with that.
  g.new_width = round_saturate_u32(w * g.scale);
  g.new_height = round_saturate_u32(h * g.scale);
  // The test keeps the unsigned subtraction from wrapping. The halving rounds down, so an odd
  // remainder goes to the right or bottom: a height of 427 leaves 106 rows above and 107 below.
  g.pad_x = g.new_width <= MODEL_INPUT_SIZE ? (MODEL_INPUT_SIZE - g.new_width) / 2 : 0;
  g.pad_y = g.new_height <= MODEL_INPUT_SIZE ? (MODEL_INPUT_SIZE - g.new_height) / 2 : 0;
  return g;
}

Image resize_catmull_rom(const Image& image, uint32_t new_width, uint32_t new_height) {
  // make_taps cannot take a zero size, so these cases end here with a zero-filled image of the
  // requested size, which has no data when a new side is 0.
  if (new_width == 0 || new_height == 0 || image.width == 0 || image.height == 0) {
    Image empty;
    empty.width = new_width;
    empty.height = new_height;
    empty.channels = image.channels;
    empty.depth = image.depth;
    empty.data.assign(size_t{new_width} * new_height * image.channels * image.sample_bytes(), 0);
    return empty;
  }
  return image.depth == 16 ? resize_typed<uint16_t>(image, new_width, new_height)
                           : resize_typed<uint8_t>(image, new_width, new_height);
}

// Grey images repeat their first channel three times. An alpha channel is dropped, not blended
// with a background.
Image to_rgb8(const Image& image) {
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.channels = 3;
  out.depth = 8;
  const size_t pixels = size_t{image.width} * image.height;
  out.data.resize(pixels * 3);
  const uint32_t c = image.channels;
  const bool wide = image.depth == 16;
  const bool grey = c < 3;
  for (size_t p = 0; p < pixels; ++p) {
    for (uint32_t ch = 0; ch < 3; ++ch) {
      const size_t index = p * c + (grey ? 0 : ch);
      uint32_t v;
      if (wide) {
        uint16_t s;
        std::memcpy(&s, image.data.data() + index * 2, 2);
        // Scales 0..65535 to 0..255, rounded to nearest: 128 gives 0 and 129 gives 1. The largest
        // intermediate, 65535 * 255 + 32767, fits in 32 bits.
        v = (uint32_t{s} * 255 + 32767) / 65535;
      } else {
        v = image.data[index];
      }
      out.data[p * 3 + ch] = static_cast<uint8_t>(v);
    }
  }
  return out;
}

// Fills input with three consecutive planes, red, green and blue, so it must have room for 3 *
// INPUT_PLANE floats.
LetterboxGeometry letterbox_preprocess(const Image& image, std::span<float> input) {
  const LetterboxGeometry g = letterbox_geometry(image.width, image.height);

  // Catmull-Rom at the same size is the identity (weights 0, 0, 1, 0, 0), so
  // the pages' usual 640-wide frames skip the resampling altogether.
  Image resized_storage;
  // Points at the caller's image or at the local storage, so an image that needs no change is not
  // copied.
  const Image* resized = &image;
  if (g.new_width != image.width || g.new_height != image.height) {
    resized_storage = resize_catmull_rom(image, g.new_width, g.new_height);
    resized = &resized_storage;
  }
  Image rgb_storage;
  const Image* rgb = resized;
  if (resized->channels != 3 || resized->depth != 8) {
    // Done after the resize, so that 16-bit images are resampled at full precision and the smaller
    // picture is what gets converted.
    rgb_storage = to_rgb8(*resized);
    rgb = &rgb_storage;
  }

  // Equals the new height as long as that fits the square; the minimum keeps the writes inside the
  // plane in any case.
  const uint32_t rows = std::min(g.new_height, MODEL_INPUT_SIZE - g.pad_y);
  const uint32_t cols = std::min(g.new_width, MODEL_INPUT_SIZE - g.pad_x);
  float* r_plane = input.data();
  float* g_plane = r_plane + INPUT_PLANE;
  float* b_plane = g_plane + INPUT_PLANE;
  // Only the border gets the fill colour, so every element is written once.
  for (float* plane : {r_plane, g_plane, b_plane}) {
    // With 1280x720, rows 0 to 139 are filled here, rows 140 to 499 hold the picture and the last
    // fill covers 500 to 639. With a new height of 0 the two fills meet and cover the whole plane.
    std::fill(plane, plane + size_t{g.pad_y} * MODEL_INPUT_SIZE, LETTERBOX_FILL);
    for (uint32_t y = g.pad_y; y < g.pad_y + rows; ++y) {
      float* row = plane + size_t{y} * MODEL_INPUT_SIZE;
      std::fill(row, row + g.pad_x, LETTERBOX_FILL);
      std::fill(row + g.pad_x + cols, row + MODEL_INPUT_SIZE, LETTERBOX_FILL);
    }
    std::fill(plane + size_t{g.pad_y + rows} * MODEL_INPUT_SIZE, plane + INPUT_PLANE, LETTERBOX_FILL);
  }
  for (uint32_t y = 0; y < rows; ++y) {
    const uint8_t* px = rgb->data.data() + size_t{y} * rgb->width * 3;
    const size_t base = size_t{y + g.pad_y} * MODEL_INPUT_SIZE + g.pad_x;
    for (uint32_t x = 0; x < cols; ++x) {
      r_plane[base + x] = static_cast<float>(px[x * 3 + 0]) / 255.0f;
      g_plane[base + x] = static_cast<float>(px[x * 3 + 1]) / 255.0f;
      b_plane[base + x] = static_cast<float>(px[x * 3 + 2]) / 255.0f;
    }
  }
  return g;
}

// ---- model output ------------------------------------------------------------

float score_threshold(size_t class_id) {
  if (class_id == CLASS_REMOTE) return SCORE_THRESHOLD_REMOTE;
  if (class_id == CLASS_CELL_PHONE) return SCORE_THRESHOLD_CELL_PHONE;
  return SCORE_THRESHOLD_DEFAULT;
}

size_t check_output_shape(std::span<const int64_t> shape, size_t element_count) {
  if (shape.size() < 3) {
    throw Error("model output has " + std::to_string(shape.size()) +
                " dimensions; expected [1, 84, N] (at least three)");
  }
  const int64_t n = shape[2];
  if (n < 0) throw Error("model output has a negative third dimension (" + std::to_string(n) + ")");
  const auto un = static_cast<uint64_t>(n);
  // Divides instead of multiplying n by the channel count, so a huge n cannot overflow and pass.
  // For n = 8400 the output needs 84 * 8400 = 705600 values.
  if (un > element_count / OUTPUT_CHANNELS) {
    throw Error("model output holds " + std::to_string(element_count) + " values; expected at least 84 x " +
                std::to_string(un));
  }
  return static_cast<size_t>(un);
}

// The data are laid out as rows of n values: centre x, centre y, width, height, then one row per
// class. Subtracting the padding and dividing by the scale leads back to the image. For 1280x720
// (scale 0.5, pad_y 140), a box at cy 320 with h 40 gets y1 = (320 - 20 - 140) / 0.5 = 320 and y2
// = 400.
std::vector<Detection> decode_detections(std::span<const float> data, size_t n, const LetterboxGeometry& g) {
  std::vector<Detection> out;
  const float width = static_cast<float>(g.width);
  const float height = static_cast<float>(g.height);
  const float pad_x = static_cast<float>(g.pad_x);
  const float pad_y = static_cast<float>(g.pad_y);
  auto clamp_to = [](float v, float hi) {
    v = v >= 0.0f ? v : 0.0f;  // NaN -> 0 as well
    return v <= hi ? v : hi;
  };
  // Best class per anchor, one class row at a time: the data are class-major,
  // so this reads memory in order. Only a strictly greater score wins, so ties
  // keep the lower class and NaN never wins.
  std::vector<float> best(n, 0.0f);
  std::vector<uint8_t> best_class(n, 0);
  for (size_t k = 0; k < NUM_CLASSES; ++k) {
    const float* row = data.data() + (4 + k) * n;
    for (size_t j = 0; j < n; ++j) {
      if (row[j] > best[j]) {
        best[j] = row[j];
        best_class[j] = static_cast<uint8_t>(k);
      }
    }
  }
  for (size_t j = 0; j < n; ++j) {
    const float score = best[j];
    const size_t cls = best_class[j];
    // The threshold is that of the winning class. An anchor that misses it is dropped, even if its
    // second-best class would have passed its own.
    if (!(score >= score_threshold(cls))) continue;

    const float cx = data[j], cy = data[n + j], w = data[2 * n + j], h = data[3 * n + j];
    Detection d;
    d.label = std::string(CLASS_NAMES[cls]);
    d.class_id = cls;
    d.score = score;
    // Corners in the padding fall outside the image after the mapping, so they are clamped to its
    // edges.
    d.x1 = clamp_to((cx - w * 0.5f - pad_x) / g.scale, width);
    d.y1 = clamp_to((cy - h * 0.5f - pad_y) / g.scale, height);
    d.x2 = clamp_to((cx + w * 0.5f - pad_x) / g.scale, width);
    d.y2 = clamp_to((cy + h * 0.5f - pad_y) / g.scale, height);
    out.push_back(std::move(d));
  }
  return out;
}

// The sort is stable, so equal scores stay in anchor order and the same output gives the same
// answer. Scores must not be NaN, which would break the ordering; decode_detections lets none
// through.
void sort_by_score_desc(std::vector<Detection>& detections) {
  std::stable_sort(detections.begin(), detections.end(),
                   [](const Detection& a, const Detection& b) { return a.score > b.score; });
}

// Greedy suppression: walking from the best score down, a box still standing is kept and removes
// later boxes of its class that overlap it too much. A suppressed box removes nothing itself. The
// returned indices ascend, so they keep the score order.
std::vector<size_t> per_class_nms(const std::vector<Detection>& d, float iou_threshold) {
  std::vector<size_t> kept;
  std::vector<bool> suppressed(d.size(), false);
  for (size_t i = 0; i < d.size(); ++i) {
    if (suppressed[i]) continue;
    kept.push_back(i);
    const float area_i = (d[i].x2 - d[i].x1) * (d[i].y2 - d[i].y1);
    for (size_t j = i + 1; j < d.size(); ++j) {
      if (suppressed[j] || d[j].class_id != d[i].class_id) continue;
      const float left = std::max(d[i].x1, d[j].x1);
      const float top = std::max(d[i].y1, d[j].y1);
      const float right = std::min(d[i].x2, d[j].x2);
      const float bottom = std::min(d[i].y2, d[j].y2);
      // Each side is held at 0 separately: for boxes apart in both directions, two negative sides
      // would multiply into a positive overlap.
      const float inter = std::max(0.0f, right - left) * std::max(0.0f, bottom - top);
      const float area_j = (d[j].x2 - d[j].x1) * (d[j].y2 - d[j].y1);
      const float uni = area_i + area_j - inter;
      // Two boxes without area, as clamping can produce, have a union of 0; they are left alone
      // instead of dividing by it. NaN takes this way out too.
      if (!(uni > 0.0f)) continue;
      // Two 10x10 boxes shifted by 5 in x share 50 of 150, an overlap of 0.333. A value equal to
      // the threshold does not suppress.
      if (inter / uni > iou_threshold) suppressed[j] = true;
    }
  }
  return kept;
}

std::vector<Detection> collect_kept_detections(const std::vector<Detection>& detections,
                                               const std::vector<size_t>& kept) {
  std::vector<Detection> out;
  out.reserve(kept.size());
  for (size_t i : kept) out.push_back(detections[i]);
  return out;
}

// ---- JSON --------------------------------------------------------------------

namespace {
// Writes the shortest text that reads back as the same F, so the type matters: 0.9f gives 0.9, but
// widened to double first it would give 0.8999999761581421. JSON has no NaN or infinity, hence
// null. The longest such double takes 24 characters, well within the buffer.
template <typename F>
void append_number(std::string& out, F value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::array<char, 64> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), end);
}

void append_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  // The bytes are taken as unsigned: with a signed char, those from 0x80 up would be negative and
  // be escaped as control characters. As it is, UTF-8 sequences pass through unchanged.
  for (unsigned char ch : s) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (ch < 0x20) {
          out += "\\u00";
          out += hex[ch >> 4];
          out += hex[ch & 15];
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += '"';
}
}  // namespace

void append_json_number(std::string& out, float value) { append_number(out, value); }
void append_json_number(std::string& out, double value) { append_number(out, value); }

void write_detection_json(std::string& out, const Detection& d) {
  out += "{\"label\":";
  append_json_string(out, d.label);
  out += ",\"score\":";
  append_json_number(out, d.score);
  out += ",\"x1\":";
  append_json_number(out, d.x1);
  out += ",\"y1\":";
  append_json_number(out, d.y1);
  out += ",\"x2\":";
  append_json_number(out, d.x2);
  out += ",\"y2\":";
  append_json_number(out, d.y2);
  out += '}';
}

// No detections give "[]", the same answer main writes for empty input. The line end is left to
// the caller.
std::string detections_json(const std::vector<Detection>& detections) {
  std::string out = "[";
  for (size_t i = 0; i < detections.size(); ++i) {
    if (i) out += ',';
    write_detection_json(out, detections[i]);
  }
  out += ']';
  return out;
}

std::string metrics_json(const PelcroftMetrics& m) {
  std::string out = "{\"decodeMs\":";
  append_json_number(out, m.decode_ms);
  out += ",\"preprocessMs\":";
  append_json_number(out, m.preprocess_ms);
  out += ",\"modelLoadMs\":";
  append_json_number(out, m.model_load_ms);
  out += ",\"inferenceMs\":";
  append_json_number(out, m.inference_ms);
  out += ",\"postprocessMs\":";
  append_json_number(out, m.postprocess_ms);
  out += ",\"totalMs\":";
  append_json_number(out, m.total_ms);
  // The count is an integer and goes through to_string, past the floating-point formatting of the
  // times.
  out += ",\"detectionsCount\":" + std::to_string(m.detections_count) + "}";
  return out;
}

}  // namespace pelcroft
