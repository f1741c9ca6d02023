// analyze_frame with the real pelcroft, the real model and ONNX Runtime, all
// beside the program as the build lays them out in bin/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "analyze_frame.h"
#include "frame_fixture.h"
#include "zelvane/testing/recording_app.h"

namespace zelvane::analysis {
namespace {

namespace fs = std::filesystem;
using zelvane::testing::RecordingApp;
using zelvane::testing::ReplyProbe;

const fs::path kBin = ZELVANE_BIN_DIR;
const fs::path kImages = fs::path(ZELVANE_TESTDATA_DIR) / "images";

class RealAnalyser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (fs::exists(kBin / "pelcroft") && fs::exists(kBin / "yolov8n.onnx"))
      frame_ = new std::optional<std::string>(testing::camera_jpeg((kImages / "astronaut.png").string()));
  }
  static void TearDownTestSuite() {
    delete frame_;
    frame_ = nullptr;
  }
  void SetUp() override {
    if (!fs::exists(kBin / "pelcroft"))
      GTEST_SKIP() << kBin / "pelcroft"
                   << " is not built yet (build the pelcroft target)";
    if (!fs::exists(kBin / "yolov8n.onnx")) GTEST_SKIP() << "the model was not copied to " << kBin;
    ASSERT_TRUE(frame_ && *frame_) << "could not make a JPEG of astronaut.png with ImageMagick's convert";
  }

  static const std::string& frame() { return **frame_; }

  static Json answer(const CommandResult& r) {
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) return Json();
    return Json::parse(r.value().get<std::string>());
  }

  // A person among the detections, and every timing filled in.
  static void expect_person_with_metrics(const Json& a) {
    ASSERT_TRUE(a["detections"].is_array()) << a.dump();
    bool person = false;
    for (const auto& d : a["detections"]) {
      std::vector<std::string> keys;
      for (const auto& [k, v] : d.items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"label", "score", "x1", "x2", "y1", "y2"}));
      if (d["label"] == "person" && d["score"].get<double>() >= 0.5) person = true;
    }
    EXPECT_TRUE(person) << a.dump();
    const Json& m = a["metrics"];
    for (const char* key : {"invokeSpawnMs", "analyzerDecodeMs", "analyzerPreprocessMs", "analyzerModelLoadMs",
                            "analyzerInferenceMs", "analyzerPostprocessMs", "analyzerTotalMs"}) {
      ASSERT_TRUE(m[key].is_number_float()) << key;
      EXPECT_GT(m[key].get<double>(), 0.0) << key;
    }
    EXPECT_EQ(m["detectionsCount"].get<std::size_t>(), a["detections"].size());
    EXPECT_GE(m["invokeSpawnMs"].get<double>(), m["analyzerTotalMs"].get<double>());
  }

  static std::optional<std::string>* frame_;
};
std::optional<std::string>* RealAnalyser::frame_ = nullptr;

TEST_F(RealAnalyser, CameraFrameOfAstronautFindsAPerson) {
  RecordingApp app(kBin);
  expect_person_with_metrics(answer(analyze_frame(app, testing::encode_base64(frame()))));
}

TEST_F(RealAnalyser, SeveralCallsAtOnceAllAnswer) {
  RecordingApp app(kBin);
  constexpr int kCalls = 4;
  std::vector<std::unique_ptr<ReplyProbe>> probes;
  const std::string text = testing::encode_base64(frame());
  for (int i = 0; i < kCalls; ++i) {
    probes.push_back(std::make_unique<ReplyProbe>());
    app.executor().post([&app, &text, reply = probes.back()->reply()] { reply(analyze_frame(app, text)); });
  }
  for (auto& p : probes) expect_person_with_metrics(answer(p->get(std::chrono::seconds(120))));
}

TEST_F(RealAnalyser, EmptyFrameAnswersNothingWithZeroAnalyserTimes) {
  RecordingApp app(kBin);
  const Json a = answer(analyze_frame(app, ""));
  EXPECT_EQ(a["detections"], Json::array());
  EXPECT_EQ(a["metrics"]["analyzerTotalMs"], 0.0);
  EXPECT_EQ(a["metrics"]["detectionsCount"], 0);
}

TEST_F(RealAnalyser, BytesThatAreNoImageComeBackAsTheAnalysersError) {
  RecordingApp app(kBin);
  const CommandResult r = analyze_frame(app, testing::encode_base64("not an image"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("pelcroft exited with status exit code: 2. stderr: pelcroft error: ", 0), 0u) << r.error();
  EXPECT_EQ(r.error().back(), '\n');
}

// A program folder holding only pelcroft (a link to the built one, which still
// finds ONNX Runtime beside its real file): the model is missing, so the
// "resources" path is passed and pelcroft reports it.
TEST_F(RealAnalyser, MissingModelIsReportedByTheAnalyser) {
  std::string tmpl = (fs::temp_directory_path() / "zelvane-nomodel-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  fs::create_symlink(fs::absolute(kBin / "pelcroft"), dir / "pelcroft");
  CommandResult r = CommandResult::error("");
  {
    RecordingApp app(dir);
    r = analyze_frame(app, testing::encode_base64(frame()));
  }
  fs::remove_all(dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "pelcroft exited with status exit code: 2. stderr: pelcroft error: File at `" +
                           (dir / "resources" / "yolov8n.onnx").string() + "` does not exist\n");
}

}  // namespace
}  // namespace zelvane::analysis
