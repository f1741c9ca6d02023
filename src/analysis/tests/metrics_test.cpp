#include "metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "response.h"

namespace zelvane::analysis {
namespace {

constexpr char kLine[] =
    R"(PELCROFT_METRICS:{"decodeMs":1.5,"preprocessMs":2,"modelLoadMs":3.25,"inferenceMs":4e1,"postprocessMs":-0.5,"totalMs":61,"detectionsCount":3})";
const PelcroftMetrics kValues{1.5, 2, 3.25, 40, -0.5, 61, 3};
const PelcroftMetrics kZero{};

bool same(const PelcroftMetrics& a, const PelcroftMetrics& b) {
  return a.decodeMs == b.decodeMs && a.preprocessMs == b.preprocessMs && a.modelLoadMs == b.modelLoadMs &&
         a.inferenceMs == b.inferenceMs && a.postprocessMs == b.postprocessMs && a.totalMs == b.totalMs &&
         a.detectionsCount == b.detectionsCount;
}

struct MetricsCase {
  const char* name;
  std::string standard_error;
  PelcroftMetrics expected;
};
void PrintTo(const MetricsCase& c, std::ostream* os) { *os << c.name; }

class ParseMetricsOutput : public ::testing::TestWithParam<MetricsCase> {};

TEST_P(ParseMetricsOutput, TakesTheFirstAcceptableLine) {
  const auto& c = GetParam();
  const PelcroftMetrics m = parse_metrics_output(c.standard_error);
  EXPECT_TRUE(same(m, c.expected)) << c.standard_error << "\n gave decodeMs=" << m.decodeMs << " totalMs=" << m.totalMs
                                   << " detectionsCount=" << m.detectionsCount;
}

std::string with(std::string_view json) { return "PELCROFT_METRICS:" + std::string(json); }

const std::string kObject =
    R"({"decodeMs":1.5,"preprocessMs":2,"modelLoadMs":3.25,"inferenceMs":4e1,"postprocessMs":-0.5,"totalMs":61,)";

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseMetricsOutput,
    ::testing::Values(
        MetricsCase{"plain", std::string(kLine) + "\n", kValues},
        MetricsCase{"last_line_without_line_feed", kLine, kValues},
        MetricsCase{"carriage_return_before_line_feed", std::string(kLine) + "\r\n", kValues},
        MetricsCase{"after_other_lines", "loading\nPELCROFT_METRICS nope\n" + std::string(kLine) + "\n", kValues},
        MetricsCase{"nothing", "", kZero}, MetricsCase{"no_metrics_line", "pelcroft error: x\n", kZero},
        MetricsCase{"prefix_alone", "PELCROFT_METRICS:\n", kZero},
        MetricsCase{"blank_after_prefix", with(" \t" + kObject + R"("detectionsCount":3} )"), kValues},
        MetricsCase{"blank_before_prefix", " " + std::string(kLine), kZero},
        MetricsCase{"prefix_in_other_case", "pelcroft_metrics:" + std::string(kLine).substr(17), kZero},
        MetricsCase{
            "first_line_lacks_a_key_second_counts",
            with(R"({"decodeMs":9,"preprocessMs":9,"modelLoadMs":9,"inferenceMs":9,"postprocessMs":9,"totalMs":9})") +
                "\n" + kLine + "\n",
            kValues},
        MetricsCase{"extra_keys_skipped",
                    with(kObject + R"("gpu":{"name":"none","ids":[1,2]},"detectionsCount":3,"x":null})"), kValues},
        MetricsCase{"key_twice", with(kObject + R"("detectionsCount":3,"totalMs":61})"), kZero},
        MetricsCase{
            "key_in_other_case",
            with(
                R"({"DecodeMs":1.5,"preprocessMs":2,"modelLoadMs":3.25,"inferenceMs":4e1,"postprocessMs":-0.5,"totalMs":61,"detectionsCount":3})"),
            kZero},
        MetricsCase{"text_after_value", with(kObject + R"("detectionsCount":3} x)"), kZero},
        MetricsCase{"malformed_extra_value", with(kObject + R"("detectionsCount":3,"x":[1,})"), kZero},
        MetricsCase{"count_as_float", with(kObject + R"("detectionsCount":3.0})"), kZero},
        MetricsCase{"count_with_exponent", with(kObject + R"("detectionsCount":3e0})"), kZero},
        MetricsCase{"count_negative", with(kObject + R"("detectionsCount":-1})"), kZero},
        MetricsCase{"count_past_64_bits", with(kObject + R"("detectionsCount":18446744073709551616})"), kZero},
        MetricsCase{"count_largest", with(kObject + R"("detectionsCount":18446744073709551615})"),
                    PelcroftMetrics{1.5, 2, 3.25, 40, -0.5, 61, 18446744073709551615ull}},
        MetricsCase{"count_as_text", with(kObject + R"("detectionsCount":"3"})"), kZero},
        MetricsCase{
            "time_null",
            with(
                R"({"decodeMs":null,"preprocessMs":2,"modelLoadMs":3.25,"inferenceMs":4e1,"postprocessMs":-0.5,"totalMs":61,"detectionsCount":3})"),
            kZero},
        MetricsCase{
            "time_nested",
            with(
                R"({"decodeMs":[1],"preprocessMs":2,"modelLoadMs":3.25,"inferenceMs":4e1,"postprocessMs":-0.5,"totalMs":61,"detectionsCount":3})"),
            kZero},
        MetricsCase{
            "time_out_of_range",
            with(
                R"({"decodeMs":1e400,"preprocessMs":2,"modelLoadMs":3.25,"inferenceMs":4e1,"postprocessMs":-0.5,"totalMs":61,"detectionsCount":3})"),
            kZero},
        MetricsCase{"array_of_seven", with("[1.5,2,3.25,4e1,-0.5,61,3]"), kValues},
        MetricsCase{"array_of_six", with("[1.5,2,3.25,4e1,-0.5,61]"), kZero},
        MetricsCase{"array_of_eight", with("[1.5,2,3.25,4e1,-0.5,61,3,4]"), kZero},
        MetricsCase{"array_count_as_float", with("[1.5,2,3.25,4e1,-0.5,61,3.5]"), kZero},
        MetricsCase{"array_with_nested_value", with("[1.5,2,3.25,4e1,-0.5,[61],3]"), kZero},
        MetricsCase{"scalar", with("3"), kZero}),
    [](const auto& info) { return std::string(info.param.name); });

struct FloatCase {
  double value;
  const char* text;
};

class JsonFloat : public ::testing::TestWithParam<FloatCase> {};

TEST_P(JsonFloat, ShortestRoundTripWithFractionOrExponent) {
  std::string out;
  append_json_float(out, GetParam().value);
  EXPECT_EQ(out, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonFloat,
                         ::testing::Values(FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"}, FloatCase{2, "2.0"},
                                           FloatCase{123456, "123456.0"}, FloatCase{0.1, "0.1"},
                                           FloatCase{1.0 / 3, "0.3333333333333333"}, FloatCase{1e21, "1e+21"},
                                           FloatCase{1.5e-7, "1.5e-07"},
                                           FloatCase{double(0.87654321f), "0.8765432238578796"},
                                           FloatCase{std::numeric_limits<double>::quiet_NaN(), "null"},
                                           FloatCase{-std::numeric_limits<double>::infinity(), "null"}));

TEST(ResponseText, CompactWithSortedDetectionKeysAndMetricsInOrder) {
  auto detections = read_detections(
      " [{\"y2\":4,\"x2\":3.0,\"score\":0.875,\"label\":\"person \\\"A\\\"\\n\\u0001é\",\"x1\":1e2,\"y1\":-2,"
      "\"Z\":true,\"extra\":{\"b\":null,\"a\":[]}}] \n");
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(detections)) << std::get<JsonError>(detections).text;
  AnalyzeFrameResponse r{std::get<nlohmann::json>(detections),
                         combine(12.5, PelcroftMetrics{1, 0.25, 100, 3, std::nan(""), 110, 1})};
  EXPECT_EQ(to_json_text(r),
            "{\"detections\":[{\"Z\":true,\"extra\":{\"a\":[],\"b\":null},\"label\":\"person \\\"A\\\"\\n\\u0001é\","
            "\"score\":0.875,\"x1\":100.0,\"x2\":3.0,\"y1\":-2,\"y2\":4}],"
            "\"metrics\":{\"invokeSpawnMs\":12.5,\"analyzerDecodeMs\":1.0,\"analyzerPreprocessMs\":0.25,"
            "\"analyzerModelLoadMs\":100.0,\"analyzerInferenceMs\":3.0,\"analyzerPostprocessMs\":null,"
            "\"analyzerTotalMs\":110.0,\"detectionsCount\":1}}");
}

TEST(ResponseText, DetectionsReaderRejectsWhatIsNotOneJsonValue) {
  for (std::string_view text : {"", "no detections", "[] []", "[1,]", "{\"a\":1"}) {
    auto r = read_detections(text);
    ASSERT_TRUE(std::holds_alternative<JsonError>(r)) << text;
    EXPECT_NE(std::get<JsonError>(r).text.find("line 1, column"), std::string::npos) << std::get<JsonError>(r).text;
  }
  auto deep = read_detections(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_TRUE(std::holds_alternative<JsonError>(deep));
  EXPECT_EQ(std::get<JsonError>(deep).text, "nesting deeper than 128 levels");
}

}  // namespace
}  // namespace zelvane::analysis
