// analyze_frame against small fake analysers: shell scripts placed where the
// path rule looks for pelcroft, beside a fake program folder.
#include "analyze_frame.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatch.h"
#include "frame_fixture.h"
#include "paths.h"
#include "zelvane/executor.h"
#include "zelvane/testing/recording_app.h"

namespace zelvane::analysis {
namespace {

namespace fs = std::filesystem;
using zelvane::testing::RecordingApp;
using zelvane::testing::ReplyProbe;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The answer text with the measured wait replaced by T, for exact comparison.
std::string without_wait(const std::string& text) {
  return std::regex_replace(text, std::regex("\"invokeSpawnMs\":[0-9.e+-]+"), "\"invokeSpawnMs\":T");
}

// Processes whose parent is this test program, running or not yet collected.
std::vector<std::string> children_of_this_process() {
  std::vector<std::string> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(pid + " " + state);
  }
  return out;
}

class FakeAnalyser : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zelvane-analysis-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    program_dir_ = root_ / "app" / "x" / "bin";
    fs::create_directories(program_dir_);
    app_ = std::make_unique<RecordingApp>(program_dir_);
  }
  void TearDown() override {
    app_.reset();
    fs::remove_all(root_);
  }

  // A shell script that stands in for the analyser.
  static void install(const fs::path& path, const std::string& body, fs::perms perms = fs::perms(0755)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, perms);
  }
  void install_beside(const std::string& body) { install(program_dir_ / "pelcroft", body); }

  CommandResult call(const std::string& bytes) { return analyze_frame(*app_, testing::encode_base64(bytes)); }

  // The answer as a JSON value; the call must have succeeded.
  static Json answer(const CommandResult& r) {
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok() || !r.value().is_string()) return Json();
    return Json::parse(r.value().get<std::string>());
  }

  fs::path root_;
  fs::path program_dir_;
  std::unique_ptr<RecordingApp> app_;
};

TEST_F(FakeAnalyser, WritesTheFrameAndAnswersDetectionsWithTimings) {
  std::ofstream(program_dir_ / "yolov8n.onnx") << "model";
  install_beside(R"(cat > "$0.input"
printf 'loading\n' >&2
printf 'PELCROFT_METRICS:{"decodeMs":1.5,"preprocessMs":2,"modelLoadMs":3.25,"inferenceMs":4,"postprocessMs":0.5,"totalMs":12,"detectionsCount":1}\n' >&2
printf '[{"y2":4,"x2":3,"y1":2,"x1":1,"score":0.875,"label":"person","argc":%s,"model":"%s"}]\n' "$#" "$1")");
  const std::string frame = random_bytes(200000, 1);

  ::testing::internal::CaptureStderr();
  const CommandResult r = call(frame);
  const std::string console = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(r.ok()) << r.error();
  const std::string model = (program_dir_ / "yolov8n.onnx").string();
  EXPECT_EQ(without_wait(r.value().get<std::string>()),
            "{\"detections\":[{\"argc\":1,\"label\":\"person\",\"model\":\"" + model +
                "\",\"score\":0.875,\"x1\":1,\"x2\":3,\"y1\":2,\"y2\":4}],\"metrics\":{\"invokeSpawnMs\":T,"
                "\"analyzerDecodeMs\":1.5,\"analyzerPreprocessMs\":2.0,\"analyzerModelLoadMs\":3.25,"
                "\"analyzerInferenceMs\":4.0,\"analyzerPostprocessMs\":0.5,\"analyzerTotalMs\":12.0,"
                "\"detectionsCount\":1}}");
  EXPECT_GE(answer(r)["metrics"]["invokeSpawnMs"].get<double>(), 0.0);
  EXPECT_EQ(read_file(program_dir_ / "pelcroft.input"), frame);
  EXPECT_EQ(console, "[analyze_frame] sidecar=" + (program_dir_ / "pelcroft").string() + " model=" + model +
                         " model_exists=true\n");
}

TEST_F(FakeAnalyser, EmptyFrameGivesEmptyDetectionsAndZeroMetrics) {
  install_beside(R"(n=$(wc -c | tr -d ' '); [ "$n" = 0 ] && echo '[]')");
  const CommandResult r = call("");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(without_wait(r.value().get<std::string>()),
            "{\"detections\":[],\"metrics\":{\"invokeSpawnMs\":T,\"analyzerDecodeMs\":0.0,"
            "\"analyzerPreprocessMs\":0.0,\"analyzerModelLoadMs\":0.0,\"analyzerInferenceMs\":0.0,"
            "\"analyzerPostprocessMs\":0.0,\"analyzerTotalMs\":0.0,\"detectionsCount\":0}}");
}

// Analysers that end with 0: what comes back.
struct OutputCase {
  const char* name;
  std::string script;
  std::string detections;  // as written in the answer
  std::string metrics;     // the metrics object after invokeSpawnMs
};
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

const std::string kZeroMetrics =
    "\"analyzerDecodeMs\":0.0,\"analyzerPreprocessMs\":0.0,\"analyzerModelLoadMs\":0.0,\"analyzerInferenceMs\":0.0,"
    "\"analyzerPostprocessMs\":0.0,\"analyzerTotalMs\":0.0,\"detectionsCount\":0";

class FakeAnalyserOutput : public FakeAnalyser, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(FakeAnalyserOutput, Answers) {
  install_beside("cat >/dev/null\n" + GetParam().script);
  const CommandResult r = call("frame");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(
      without_wait(r.value().get<std::string>()),
      "{\"detections\":" + GetParam().detections + ",\"metrics\":{\"invokeSpawnMs\":T," + GetParam().metrics + "}}");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FakeAnalyserOutput,
    ::testing::Values(
        OutputCase{"non_array_value_passed_through", R"(printf ' {"b":1,"a":[2.5,0,1E2,"x",{"d":-1,"c":null}]}\n')",
                   R"({"a":[2.5,0,100.0,"x",{"c":null,"d":-1}],"b":1})", kZeroMetrics},
        OutputCase{"scalar_value_passed_through", "echo 7", "7", kZeroMetrics},
        OutputCase{"no_metrics_line", "echo 'warming up' >&2; echo '[]'", "[]", kZeroMetrics},
        OutputCase{
            "second_metrics_line_when_first_lacks_a_key",
            R"(printf 'PELCROFT_METRICS:{"decodeMs":9,"preprocessMs":9,"modelLoadMs":9,"inferenceMs":9,"postprocessMs":9,"totalMs":9}\n' >&2
printf 'PELCROFT_METRICS:[1,2,3,4,5,6,7]\r\n' >&2
echo '[]')",
            "[]",
            "\"analyzerDecodeMs\":1.0,\"analyzerPreprocessMs\":2.0,\"analyzerModelLoadMs\":3.0,"
            "\"analyzerInferenceMs\":4.0,\"analyzerPostprocessMs\":5.0,\"analyzerTotalMs\":6.0,"
            "\"detectionsCount\":7"},
        OutputCase{"metrics_line_after_bad_stderr_bytes",
                   R"(printf 'x\377\n' >&2; printf 'PELCROFT_METRICS:[0,0,0,0,0,0.125,2]\n' >&2; echo '[]')", "[]",
                   "\"analyzerDecodeMs\":0.0,\"analyzerPreprocessMs\":0.0,\"analyzerModelLoadMs\":0.0,"
                   "\"analyzerInferenceMs\":0.0,\"analyzerPostprocessMs\":0.0,\"analyzerTotalMs\":0.125,"
                   "\"detectionsCount\":2"}),
    [](const auto& info) { return std::string(info.param.name); });

// Analysers whose answer cannot be used: the error text the page receives.
struct FailureCase {
  const char* name;
  std::string script;
  std::string error;
  bool prefix_only = false;  // the rest is the JSON reader's own wording
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FakeAnalyserFailure : public FakeAnalyser, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FakeAnalyserFailure, RejectsWithItsText) {
  install_beside("cat >/dev/null\n" + GetParam().script);
  const CommandResult r = call("frame");
  ASSERT_FALSE(r.ok()) << r.value().dump();
  if (GetParam().prefix_only)
    EXPECT_EQ(r.error().substr(0, GetParam().error.size()), GetParam().error) << r.error();
  else
    EXPECT_EQ(r.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FakeAnalyserFailure,
    ::testing::Values(
        FailureCase{"non_zero_exit_quotes_stderr_whole",
                    "printf 'loading\\n' >&2\nprintf 'pelcroft error: File at `/m/yolov8n.onnx` does not exist\\n' "
                    ">&2\necho '[]'\nexit 2",
                    "pelcroft exited with status exit code: 2. stderr: loading\npelcroft error: File at "
                    "`/m/yolov8n.onnx` does not exist\n"},
        FailureCase{"non_zero_exit_with_bad_stderr_bytes", "printf 'bad \\377 byte' >&2; exit 101",
                    "pelcroft exited with status exit code: 101. stderr: bad \xEF\xBF\xBD byte"},
        FailureCase{"ended_by_a_signal", "printf 'dying\\n' >&2; kill -KILL $$",
                    "pelcroft exited with status signal: 9 (SIGKILL). stderr: dying\n"},
        FailureCase{"stdout_not_utf8", R"(printf '["\377"]\n')",
                    "stdout utf8 error: invalid utf-8 sequence of 1 bytes from index 2"},
        FailureCase{"stdout_not_json", "echo 'no detections'",
                    "stdout json parse error: [json.exception.parse_error.101] parse error at line 1, column 2", true},
        FailureCase{"stdout_two_values", "echo '[] []'",
                    "stdout json parse error: [json.exception.parse_error.101] parse error at line 1, column 4", true},
        FailureCase{"stdout_empty", "exit 0", "stdout json parse error: ", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeAnalyser, BadBase64StartsNoAnalyser) {
  install_beside("touch \"$0.started\"; echo '[]'");
  for (const auto& [text, error] :
       {std::pair{"Zg", "base64 decode error: Invalid padding"},
        {"data:image/jpeg;base64,Zg==", "base64 decode error: Invalid symbol 58, offset 4."},
        {"Zm9v\n", "base64 decode error: Invalid symbol 10, offset 4."}}) {
    const CommandResult r = analyze_frame(*app_, text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_FALSE(fs::exists(program_dir_ / "pelcroft.started"));
}

TEST_F(FakeAnalyser, AnalyserThatCannotBeStarted) {
  const std::string path = (program_dir_ / "pelcroft").string();
  ::testing::internal::CaptureStderr();
  CommandResult r = call("frame");
  const std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "spawn error (path: " + path + "): No such file or directory (os error 2)");
  EXPECT_EQ(console, "[analyze_frame] sidecar=" + path +
                         " model=" + (program_dir_ / "resources/yolov8n.onnx").string() + " model_exists=false\n");

  install(program_dir_ / "pelcroft", "echo '[]'", fs::perms(0644));
  r = call("frame");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "spawn error (path: " + path + "): Permission denied (os error 13)");
}

struct ModelCase {
  bool beside;
  bool in_resources;
  const char* expected;  // relative to the resource folder
  bool exists;
};

class ModelPathRule : public FakeAnalyser, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ModelPathRule, PassesTheModelPath) {
  const auto& c = GetParam();
  if (c.beside) std::ofstream(program_dir_ / "yolov8n.onnx") << "m";
  if (c.in_resources) {
    fs::create_directories(program_dir_ / "resources");
    std::ofstream(program_dir_ / "resources" / "yolov8n.onnx") << "m";
  }
  install_beside(R"(cat >/dev/null; printf '"%s"\n' "$1")");
  const std::string expected = (program_dir_ / c.expected).string();
  ::testing::internal::CaptureStderr();
  const CommandResult r = call("frame");
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer(r)["detections"], expected);
  EXPECT_NE(console.find(" model=" + expected + " model_exists=" + (c.exists ? "true\n" : "false\n")),
            std::string::npos)
      << console;
}

INSTANTIATE_TEST_SUITE_P(Cases, ModelPathRule,
                         ::testing::Values(ModelCase{true, true, "yolov8n.onnx", true},
                                           ModelCase{false, true, "resources/yolov8n.onnx", true},
                                           ModelCase{false, false, "resources/yolov8n.onnx", false}));

struct SidecarCase {
  const char* name;
  std::vector<std::string> present;  // of "beside", "dev2" (../../binaries), "dev3" (../../../binaries)
  const char* started;
};
void PrintTo(const SidecarCase& c, std::ostream* os) { *os << c.name; }

class SidecarPathRule : public FakeAnalyser, public ::testing::WithParamInterface<SidecarCase> {};

TEST_P(SidecarPathRule, StartsTheFirstThatExists) {
  const std::string dev(development_analyser_file());
  for (const auto& which : GetParam().present) {
    const fs::path where = which == "beside" ? program_dir_ / "pelcroft"
                           : which == "dev2" ? root_ / "app" / "binaries" / dev
                                             : root_ / "binaries" / dev;
    install(where, "cat >/dev/null; echo '\"" + which + "\"'");
  }
  EXPECT_EQ(answer(call("frame"))["detections"], GetParam().started);
}

INSTANTIATE_TEST_SUITE_P(Cases, SidecarPathRule,
                         ::testing::Values(SidecarCase{"beside_first", {"beside", "dev2", "dev3"}, "beside"},
                                           SidecarCase{"then_two_up", {"dev2", "dev3"}, "dev2"},
                                           SidecarCase{"then_three_up", {"dev3"}, "dev3"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SidecarPath, DevelopmentFileIsNamedForTheTarget) {
  EXPECT_EQ(development_analyser_file(), "pelcroft-x86_64-unknown-linux-gnu");
  EXPECT_EQ(resolve_sidecar_path("/nonexistent/bin"), fs::path("/nonexistent/bin/pelcroft"));
}

// An analyser that fills both output pipes before it reads a byte of its input:
// writing the whole frame first and reading afterwards would wait forever.
TEST_F(FakeAnalyser, LargeInputAndOutputDoNotBlock) {
  install_beside(R"(head -c 3000000 /dev/zero | tr '\0' e >&2
printf '\n' >&2
printf '"'; head -c 5000000 /dev/zero | tr '\0' o; printf '"\n'
n=$(wc -c | tr -d ' ')
printf 'PELCROFT_METRICS:[0,0,0,0,0,0,%s]\n' "$n" >&2)");
  const std::string frame = random_bytes(6 << 20, 2);
  auto pending = std::async(std::launch::async, [&] { return call(frame); });
  if (pending.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    std::cerr << "analyze_frame did not finish in 120 s: the exchange with the analyser is stuck\n";
    std::_Exit(1);
  }
  const Json a = answer(pending.get());
  EXPECT_EQ(a["detections"].get<std::string>().size(), 5000000u);
  EXPECT_EQ(a["metrics"]["detectionsCount"], frame.size());
}

// The analyser closes its input early: writing to the pipe fails (and must not
// end this program by SIGPIPE), the call answers at once and the analyser ends
// by itself without staying behind as a zombie.
TEST_F(FakeAnalyser, AnalyserClosingItsInputGivesStdinWriteError) {
  install_beside("exec 0<&-; sleep 0.3; echo '[]'");
  const CommandResult r = call(random_bytes(4 << 20, 3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "stdin write error: Broken pipe (os error 32)");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!children_of_this_process().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(children_of_this_process().empty()) << children_of_this_process().front();
}

// Calls side by side keep their own process, pipes and answer.
TEST_F(FakeAnalyser, SeveralCallsAtOnceAllAnswer) {
  install_beside(R"(n=$(wc -c | tr -d ' '); sleep 0.3; printf '[%s]\n' "$n")");
  constexpr int kCalls = 8;
  std::vector<std::unique_ptr<ReplyProbe>> probes;
  for (int i = 0; i < kCalls; ++i) {
    probes.push_back(std::make_unique<ReplyProbe>());
    app_->executor().post([this, i, reply = probes.back()->reply()] {
      analyze_frame(*app_, testing::encode_base64(random_bytes(1000 + i, i)), reply);
    });
  }
  for (int i = 0; i < kCalls; ++i) {
    const Json a = answer(probes[i]->get(std::chrono::seconds(60)));
    EXPECT_EQ(a["detections"], Json::array({1000 + i})) << "call " << i;
  }
}

// Analysers that hang hold no worker while the page waits for them: with more
// of them than the pool has workers, another task command still answers
// through the command table, and each analysis answers once its analyser ends.
TEST_F(FakeAnalyser, HungAnalysersDoNotStallOtherCommands) {
  install_beside(R"(cat >/dev/null; touch "$0.started.$$"
while [ ! -e "$0.release" ]; do sleep 0.05; done
echo '[]')");
  const int hung = static_cast<int>(std::max<std::size_t>(9, Executor::default_workers() + 1));
  auto dispatch = [this](const std::string& name, Json args, Reply reply) {
    commands::Call c;
    c.name = name;
    c.args = std::move(args);
    c.app = app_.get();
    c.answer = std::move(reply);
    ASSERT_TRUE(commands::dispatch_command(std::move(c)));
  };
  std::vector<std::unique_ptr<ReplyProbe>> analyses;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < hung; ++i) {
    analyses.push_back(std::make_unique<ReplyProbe>());
    dispatch("analyze_frame", Json{{"frameDataBase64", testing::encode_base64("frame")}}, analyses.back()->reply());
  }
  // Every analyser is running before the other command is sent.
  const auto started = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(program_dir_))
      if (e.path().filename().string().starts_with("pelcroft.started.")) ++n;
    return n;
  };
  for (int waited = 0; started() < hung && waited < 600; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(started(), hung);

  ReplyProbe other;
  dispatch("stop_screen_recording", Json::object(), other.reply());
  const bool answered = [&] {
    try {
      return other.get(std::chrono::seconds(30)).value() == Json(true);
    } catch (const std::runtime_error&) {
      return false;
    }
  }();
  EXPECT_TRUE(answered) << "a task command waited behind " << hung << " hung analysers";
  for (const auto& probe : analyses) EXPECT_FALSE(probe->ready());

  std::ofstream(program_dir_ / "pelcroft.release") << "";
  for (const auto& probe : analyses)
    EXPECT_EQ(answer(probe->get(std::chrono::seconds(60)))["detections"], Json::array());
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace zelvane::analysis
