// The detector's arithmetic as tables of cases: letterbox geometry, output
// decoding with per-class thresholds, sorting, per-class NMS and the JSON text.
#include "pelcroft/pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "pelcroft/runtime.h"

namespace pelcroft {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// ---- letterbox -------------------------------------------------------------------

struct GeometryCase {
  // The cases below fill these fields by position, so their order is part of every table row.
  uint32_t w, h;
  float scale;
  uint32_t new_w, new_h, pad_x, pad_y;
};

TEST(LetterboxGeometry, MatchesTheDocumentedCases) {
  // The scale is the smaller of 640 / w and 640 / h, and half of what is left over becomes the
  // padding. For 1000 x 333 the scale is 0.64, 333 * 0.64 = 213.12 gives 213 rows, and (640 - 213)
  // / 2 = 213.5 gives a pad of 213, which leaves 214 fill rows below the picture.
  const GeometryCase cases[] = {
      {1280, 720, 0.5f, 640, 360, 0, 140},   // the usual webcam frame, halved
      {640, 360, 1.0f, 640, 360, 0, 140},    // the pages' usual frame
      {1000, 333, 0.64f, 640, 213, 0, 213},  // 427 / 2, remainder dropped
      {320, 240, 2.0f, 640, 480, 0, 80},     // enlarged
      {641, 480, 640.0f / 641.0f, 640, 479, 0, 80},
      {360, 640, 1.0f, 360, 640, 140, 0},  // portrait
      {1, 1, 640.0f, 640, 640, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const LetterboxGeometry g = letterbox_geometry(c.w, c.h);
    // Exact float equality: the scale has to come out with the same bits as the quotient in the
    // table, not merely close to it.
    EXPECT_EQ(g.scale, c.scale);
    EXPECT_EQ(g.new_width, c.new_w);
    EXPECT_EQ(g.new_height, c.new_h);
    EXPECT_EQ(g.pad_x, c.pad_x);
    EXPECT_EQ(g.pad_y, c.pad_y);
  }
}

// Builds an image whose samples all hold the same value, alpha included. At a depth of 8 only the
// low byte of the value is kept, so callers pass at most 255 there.
Image solid(uint32_t w, uint32_t h, uint32_t channels, uint32_t depth, uint16_t value) {
  Image img{w, h, channels, depth, {}};
  // Widening w first makes the whole product size_t. 641 x 480 with 4 channels of 16 bits gives
  // 2461440 bytes.
  img.data.resize(size_t{w} * h * channels * depth / 8);
  for (size_t i = 0; i < size_t{w} * h * channels; ++i) {
    if (depth == 16) {
      // The data is a byte buffer, so a 16-bit sample is copied in as two bytes in the machine's
      // own order.
      std::memcpy(img.data.data() + i * 2, &value, 2);
    } else {
      img.data[i] = static_cast<uint8_t>(value);
    }
  }
  return img;
}

TEST(LetterboxPreprocess, PlacesA640x360FrameAtRows140To499) {
  Image img{640, 360, 3, 8, {}};
  img.data.resize(640 * 360 * 3);
  for (size_t p = 0; p < 640 * 360; ++p) {
    // Consecutive pixels differ, and one row further down the value moves by 640 % 251 = 138, so a
    // picture placed one row or one column off fails the comparisons below. The constant green and
    // the full blue expose swapped channels.
    img.data[p * 3 + 0] = static_cast<uint8_t>(p % 251);
    img.data[p * 3 + 1] = 7;
    img.data[p * 3 + 2] = 255;
  }
  std::vector<float> input(INPUT_LEN);
  const LetterboxGeometry g = letterbox_preprocess(img, input);
  EXPECT_EQ(g.pad_y, 140u);
  // The input is planar: all of red, then all of green, then all of blue, each plane 640 x 640 and
  // row by row, while the image's own bytes are interleaved.
  const float* r = input.data();
  const float* gp = r + INPUT_PLANE;
  const float* b = gp + INPUT_PLANE;
  // Rows 139 and 500 are the fill rows that touch the picture, which covers rows 140 to 140 + 360
  // - 1 = 499.
  EXPECT_EQ(r[139 * 640 + 5], LETTERBOX_FILL);
  EXPECT_EQ(r[500 * 640 + 639], LETTERBOX_FILL);
  EXPECT_EQ(b[639 * 640 + 639], LETTERBOX_FILL);
  // Same size: the pixels arrive unchanged, byte / 255.
  for (uint32_t y : {0u, 1u, 180u, 359u}) {
    for (uint32_t x : {0u, 3u, 639u}) {
      const size_t p = size_t{y} * 640 + x;
      EXPECT_EQ(r[(y + 140) * 640 + x], static_cast<float>(p % 251) / 255.0f);
      EXPECT_EQ(gp[(y + 140) * 640 + x], 7.0f / 255.0f);
      EXPECT_EQ(b[(y + 140) * 640 + x], 1.0f);
    }
  }
}

TEST(LetterboxPreprocess, ConvertsEveryColourTypeAndKeepsFlatAreasFlat) {
  struct Case {
    const char* name;
    Image image;
    float expect;
  };
  // Grey has to reach all three planes, and an alpha of 10 must not dim the grey of 10. In 16 bits
  // 257 * 99 stands for 99 in 8 bits, because 65535 = 257 * 255.
  const Case cases[] = {
      {"grey 8-bit enlarged", solid(320, 240, 1, 8, 200), 200.0f / 255.0f},
      {"grey+alpha shrunk", solid(1280, 720, 2, 8, 10), 10.0f / 255.0f},
      {"RGBA 16-bit odd size", solid(641, 480, 4, 16, 65535), 1.0f},
      {"RGB 16-bit", solid(1000, 333, 3, 16, 257 * 99), 99.0f / 255.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> input(INPUT_LEN);
    const LetterboxGeometry g = letterbox_preprocess(c.image, input);
    for (int plane = 0; plane < 3; ++plane) {
      const float* p = input.data() + plane * INPUT_PLANE;
      // The first pixel, the last pixel and the middle of the pasted area: resampling weights that
      // do not add up to one, or a wrong border treatment, would show at one of them.
      EXPECT_EQ(p[size_t{g.pad_y} * 640 + g.pad_x], c.expect);
      EXPECT_EQ(p[size_t{g.pad_y + g.new_height - 1} * 640 + g.pad_x + g.new_width - 1], c.expect);
      EXPECT_EQ(p[size_t{g.pad_y + g.new_height / 2} * 640 + g.pad_x + g.new_width / 2], c.expect);
      // The sizes are unsigned, so without the guard a pad of 0 would wrap around to a huge row
      // number.
      if (g.pad_y > 0) EXPECT_EQ(p[size_t{g.pad_y - 1} * 640], LETTERBOX_FILL);
      if (g.pad_y + g.new_height < 640) EXPECT_EQ(p[size_t{g.pad_y + g.new_height} * 640], LETTERBOX_FILL);
    }
  }
}

TEST(Resize, CatmullRomOvershootIsClampedAtAHardEdge) {
  // Half black, half white, enlarged: the cubic rings, and the result must stay in 0..255.
  Image img{4, 1, 1, 8, {0, 0, 255, 255}};
  const Image big = resize_catmull_rom(img, 16, 1);
  ASSERT_EQ(big.data.size(), 16u);
  EXPECT_EQ(big.data.front(), 0);
  EXPECT_EQ(big.data.back(), 255);
  // An overshoot stored without clamping would wrap, 260 turning into 4 for example, and break the
  // rising order.
  for (size_t i = 1; i < big.data.size(); ++i) EXPECT_GE(big.data[i], big.data[i - 1]);
}

// ---- output decoding -------------------------------------------------------------

// A model output of n anchors, channel-major [84, n], all zero.
struct Output {
  size_t n;
  std::vector<float> d;
  // Anchors that a test leaves untouched score 0 in every class and therefore yield no detection.
  explicit Output(size_t anchors) : n(anchors), d(OUTPUT_CHANNELS * anchors, 0.0f) {}
  void box(size_t j, float cx, float cy, float w, float h) {
    // Rows 0 to 3 hold the centre and the size of the box, and value j of a row belongs to anchor
    // j.
    d[j] = cx, d[n + j] = cy, d[2 * n + j] = w, d[3 * n + j] = h;
  }
  // Class scores start at row 4. With n = 3, class 5 of anchor 1 lands at (4 + 5) * 3 + 1 = 28.
  void score(size_t j, size_t cls, float s) { d[(4 + cls) * n + j] = s; }
};

const LetterboxGeometry SQUARE = letterbox_geometry(640, 640);  // identity mapping

TEST(DecodeDetections, MapsABoxBackThroughTheLetterbox) {
  Output out(1);
  out.box(0, 320, 320, 64, 64);
  out.score(0, 0, 0.9f);
  // The box spans 288 to 352 on both axes. The geometry has scale 0.5 and pads 0 and 140, so x
  // becomes 288 / 0.5 = 576 and 352 / 0.5 = 704, and y becomes (288 - 140) / 0.5 = 296 and (352 -
  // 140) / 0.5 = 424.
  const auto dets = decode_detections(out.d, out.n, letterbox_geometry(1280, 720));
  ASSERT_EQ(dets.size(), 1u);
  EXPECT_EQ(dets[0].label, "person");
  EXPECT_EQ(dets[0].x1, 576.0f);
  EXPECT_EQ(dets[0].y1, 296.0f);
  EXPECT_EQ(dets[0].x2, 704.0f);
  EXPECT_EQ(dets[0].y2, 424.0f);
}

TEST(DecodeDetections, ThresholdsAtTheirEdges) {
  struct Case {
    size_t cls;
    float score;
    bool passes;
  };
  // A score equal to the threshold passes. Class 67 passes from 0.18 and class 65 from 0.20;
  // classes 62 and 63 get no such lower limit, so 0.24 fails for them.
  const Case cases[] = {
      {67, 0.18f, true},  {67, 0.179f, false}, {65, 0.20f, true}, {65, 0.199f, false},
      {62, 0.24f, false}, {63, 0.24f, false},  {0, 0.25f, true},  {0, 0.2499f, false},
      {41, 0.25f, true},  {0, INF, true},      {67, INF, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(CLASS_NAMES[c.cls]) + " " + std::to_string(c.score));
    Output out(1);
    out.box(0, 100, 100, 20, 20);
    out.score(0, c.cls, c.score);
    const auto dets = decode_detections(out.d, out.n, SQUARE);
    ASSERT_EQ(dets.size(), c.passes ? 1u : 0u);
    if (c.passes) {
      EXPECT_EQ(dets[0].class_id, c.cls);
      EXPECT_EQ(dets[0].label, CLASS_NAMES[c.cls]);
      EXPECT_EQ(dets[0].score, c.score);
    }
  }
}

TEST(DecodeDetections, BestClassTiesKeepTheLowerIndexAndNaNNeverWins) {
  Output out(3);
  out.score(0, 7, 0.6f);
  out.score(0, 3, 0.6f);  // tie: 3 wins
  out.score(1, 0, NaN);
  out.score(1, 5, 0.5f);  // NaN is skipped, 5 wins
  out.score(2, 0, NaN);   // nothing but NaN: class 0 with score 0, below every threshold
  const auto dets = decode_detections(out.d, out.n, SQUARE);
  // The boxes here are all zero, so this also shows that decoding does not drop a box for having
  // no area.
  ASSERT_EQ(dets.size(), 2u);
  EXPECT_EQ(dets[0].class_id, 3u);
  EXPECT_EQ(dets[1].class_id, 5u);
}

TEST(DecodeDetections, ClampsToTheImage) {
  struct Case {
    float cx, cy, w, h;
    float x1, y1, x2, y2;
  };
  const LetterboxGeometry g = letterbox_geometry(640, 360);  // pad_y 140
  // The pad comes off before the clamp. In the first row y runs from 430 to 530 in model space,
  // 290 to 390 in the image, and is cut at the height of 360; x runs from 570 to 670 and is cut at
  // 640.
  const Case cases[] = {
      {620, 480, 100, 100, 570, 290, 640, 360},  // beyond right and bottom
      {10, 150, 100, 40, 0, 0, 60, 30},          // beyond left and top
      {-50, 300, 20, 20, 0, 150, 0, 170},        // entirely left: x1 = x2 = 0, still reported
      {NaN, 300, 20, 20, 0, 150, 0, 170},        // not a number becomes 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cx) + "," + std::to_string(c.cy));
    Output out(1);
    out.box(0, c.cx, c.cy, c.w, c.h);
    out.score(0, 0, 0.5f);
    const auto dets = decode_detections(out.d, out.n, g);
    ASSERT_EQ(dets.size(), 1u);
    EXPECT_EQ(dets[0].x1, c.x1);
    EXPECT_EQ(dets[0].y1, c.y1);
    EXPECT_EQ(dets[0].x2, c.x2);
    EXPECT_EQ(dets[0].y2, c.y2);
  }
}

TEST(CheckOutputShape, RefusesOutputsOutsideTheContract) {
  const std::vector<int64_t> good = {1, 84, 8400};
  EXPECT_EQ(check_output_shape(good, 84 * 8400), 8400u);
  // The anchor count comes from the third dimension, and the length has to be 84 times that count,
  // not the product of all dimensions.
  EXPECT_EQ(check_output_shape(std::vector<int64_t>{1, 90, 10, 2}, 84 * 10), 10u);  // 2nd dimension not examined
  EXPECT_THROW(check_output_shape(std::vector<int64_t>{84, 8400}, 84 * 8400), Error);
  EXPECT_THROW(check_output_shape(std::vector<int64_t>{}, 0), Error);
  // One value short is refused, since decoding addresses 84 rows of n values and would read past
  // the end.
  EXPECT_THROW(check_output_shape(good, 84 * 8400 - 1), Error);
  EXPECT_THROW(check_output_shape(std::vector<int64_t>{1, 84, -1}, 0), Error);
  // 84 * 2^62 does not fit in 64 bits, so a check that multiplies first cannot rely on the
  // product.
  EXPECT_THROW(check_output_shape(std::vector<int64_t>{1, 84, int64_t{1} << 62}, 84), Error);
}

// ---- sort and NMS ----------------------------------------------------------------

Detection det(size_t cls, float score, float x1, float y1, float x2, float y2) {
  // Filled by position: label, class, score, then the corners. The sorting and collecting tests
  // use x1 merely as a tag that tells the boxes apart.
  return {std::string(CLASS_NAMES[cls]), cls, score, x1, y1, x2, y2};
}

TEST(SortByScore, IsStableForEqualScores) {
  std::vector<Detection> d = {det(0, 0.5f, 1, 0, 0, 0), det(0, 0.9f, 2, 0, 0, 0), det(0, 0.5f, 3, 0, 0, 0),
                              det(0, INF, 4, 0, 0, 0), det(0, 0.5f, 5, 0, 0, 0)};
  sort_by_score_desc(d);
  std::vector<float> order;
  for (const auto& x : d) order.push_back(x.x1);
  EXPECT_EQ(order, (std::vector<float>{4, 2, 1, 3, 5}));
}

TEST(PerClassNms, SuppressesOnlyStrictlyAboveTheThresholdWithinAClass) {
  struct Case {
    const char* name;
    // Must already be in descending score order, because an earlier box suppresses later ones.
    std::vector<Detection> sorted;
    // Positions in the sorted list, the form collect_kept_detections takes.
    std::vector<size_t> kept;
  };
  // In the first case the overlap is 100 * 45 = 4500 and the union 10000, exactly 0.45. In the
  // case of the suppressed box, the third overlaps the second by 4000 / 6500, about 0.62, but the
  // second has already fallen to the first (0.6), and the third's own overlap with the first is
  // only 0.45, so it stays.
  const Case cases[] = {
      {"IoU exactly 0.45 keeps both", {det(0, 0.9f, 0, 0, 100, 100), det(0, 0.8f, 0, 0, 100, 45)}, {0, 1}},
      {"IoU 0.46 drops the lower", {det(0, 0.9f, 0, 0, 100, 100), det(0, 0.8f, 0, 0, 100, 46)}, {0}},
      {"other class on the same spot", {det(0, 0.9f, 0, 0, 100, 100), det(67, 0.8f, 0, 0, 100, 100)}, {0, 1}},
      {"identical zero-area boxes", {det(0, 0.9f, 5, 5, 5, 50), det(0, 0.8f, 5, 5, 5, 50)}, {0, 1}},
      {"disjoint boxes", {det(0, 0.9f, 0, 0, 10, 10), det(0, 0.8f, 20, 20, 30, 30)}, {0, 1}},
      {"a suppressed box suppresses nothing",
       {det(0, 0.9f, 0, 0, 100, 100), det(0, 0.8f, 0, 0, 100, 60), det(0, 0.7f, 0, 20, 100, 65)},
       {0, 2}},
      {"chain: survivor of the first round keeps its own neighbours",
       {det(0, 0.9f, 0, 0, 100, 100), det(0, 0.8f, 200, 0, 300, 100), det(0, 0.7f, 200, 0, 300, 95)},
       {0, 1}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(per_class_nms(c.sorted), c.kept);
  }
}

TEST(CollectKept, CopiesSurvivorsInOrder) {
  const std::vector<Detection> d = {det(0, 0.9f, 1, 0, 0, 0), det(0, 0.8f, 2, 0, 0, 0), det(0, 0.7f, 3, 0, 0, 0)};
  const auto kept = collect_kept_detections(d, {0, 2});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].x1, 1);
  EXPECT_EQ(kept[1].x1, 3);
}

// ---- JSON --------------------------------------------------------------------------

TEST(Json, NumbersAreShortestRoundTripAndNullWhenNotFinite) {
  struct Case {
    float value;
    const char* text;
  };
  // JSON has no notation for infinity or NaN, hence null.
  const Case cases[] = {{576.0f, "576"},  {0.0f, "0"},         {0.84f, "0.84"}, {LETTERBOX_FILL, "0.44705883"},
                        {1e-7f, "1e-07"}, {-2.5f, "-2.5"},     {INF, "null"},   {-INF, "null"},
                        {NaN, "null"},    {0.1f + 0.2f, "0.3"}};
  for (const auto& c : cases) {
    std::string out;
    append_json_number(out, c.value);
    EXPECT_EQ(out, c.text);
  }
  std::string d;
  // Float and double each need their own shortest text: 0.84f widened to double would print as a
  // long number beginning 0.83999.
  append_json_number(d, 0.1 + 0.2);
  EXPECT_EQ(d, "0.30000000000000004");
}

TEST(Json, DetectionsArrayIsCompactInKeyOrder) {
  EXPECT_EQ(detections_json({}), "[]");
  // An infinite score passes the thresholds and sorts first, so it can reach this point. The class
  // index is not written, only the label.
  EXPECT_EQ(detections_json({det(0, INF, 0, 1.5f, 640, 360), det(67, 0.18f, 1, 2, 3, 4)}),
            "[{\"label\":\"person\",\"score\":null,\"x1\":0,\"y1\":1.5,\"x2\":640,\"y2\":360},"
            "{\"label\":\"cell phone\",\"score\":0.18,\"x1\":1,\"y1\":2,\"x2\":3,\"y2\":4}]");
}

TEST(Json, MetricsLineKeysInOrder) {
  PelcroftMetrics m{1.5, 2.25, 100, 50.125, 0.001, 200.5, 3};
  EXPECT_EQ(metrics_json(m),
            "{\"decodeMs\":1.5,\"preprocessMs\":2.25,\"modelLoadMs\":100,\"inferenceMs\":50.125,"
            "\"postprocessMs\":0.001,\"totalMs\":200.5,\"detectionsCount\":3}");
  m.total_ms = std::numeric_limits<double>::infinity();
  // The comma in the search text shows that the line carries on properly after the null.
  EXPECT_NE(metrics_json(m).find("\"totalMs\":null,"), std::string::npos);
}

TEST(ClassNames, AreTheEightyCocoNames) {
  EXPECT_EQ(CLASS_NAMES[0], "person");
  EXPECT_EQ(CLASS_NAMES[1], "bicycle");
  EXPECT_EQ(CLASS_NAMES[41], "cup");
  EXPECT_EQ(CLASS_NAMES[62], "tv");
  EXPECT_EQ(CLASS_NAMES[63], "laptop");
  EXPECT_EQ(CLASS_NAMES[65], "remote");
  EXPECT_EQ(CLASS_NAMES[67], "cell phone");
  // The last of 80 names; one missing or added earlier in the list would shift it.
  EXPECT_EQ(CLASS_NAMES[79], "toothbrush");
}

// ---- runtime search helpers ------------------------------------------------------

TEST(LibraryCandidates, TwelveInSearchOrderJoinedAsWritten) {
  // Six folders with two file names each, the x86_64 name first: entry 5 is folder 5 / 2 = 2 with
  // the plain name. The ".." parts stay unresolved, and the loader's error messages show the path
  // in that form.
  const auto c = library_candidates("/opt/app/bin");
  ASSERT_EQ(c.size(), 12u);
  EXPECT_EQ(c[0], "/opt/app/bin/libonnxruntime-x86_64.so");
  EXPECT_EQ(c[1], "/opt/app/bin/libonnxruntime.so");
  EXPECT_EQ(c[2], "/opt/app/bin/Resources/libonnxruntime-x86_64.so");
  EXPECT_EQ(c[5], "/opt/app/bin/../Resources/libonnxruntime.so");
  EXPECT_EQ(c[7], "/opt/app/bin/../../Resources/libonnxruntime.so");
  EXPECT_EQ(c[8], "/opt/app/bin/../../binaries/libonnxruntime-x86_64.so");
  EXPECT_EQ(c[11], "/opt/app/bin/../../../binaries/libonnxruntime.so");
}

// The minor part is returned as a number because 9 has to rank below 24, which a comparison of
// texts would get wrong. Text without a readable second number gives no value.
TEST(VersionMinor, ReadsTheSecondNumber) {
  EXPECT_EQ(version_minor("1.24.3"), 24ul);
  EXPECT_EQ(version_minor("1.30.0"), 30ul);
  EXPECT_EQ(version_minor("1.9"), 9ul);
  EXPECT_EQ(version_minor("2"), std::nullopt);
  EXPECT_EQ(version_minor("1.x.0"), std::nullopt);
  EXPECT_EQ(version_minor("1..0"), std::nullopt);
  EXPECT_EQ(version_minor(""), std::nullopt);
}

// The search for the runtime ignores an ORT_DYLIB_PATH that is not valid UTF-8, even when such a
// file exists.
TEST(Utf8, ValidityCheck) {
  EXPECT_TRUE(is_valid_utf8("/opt/ört/lib.so"));
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_FALSE(is_valid_utf8("\xff/lib.so"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));          // truncated
  // These two bytes would spell "/", which has a one-byte form, and UTF-8 allows only the
  // shortest.
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
}

}  // namespace
}  // namespace pelcroft
