// pelcroft as a real process: the protocol (usage, streams, exit codes), the
// search for ONNX Runtime (copies of the built program in temporary folders
// control what lies beside it), and real detections with the real model and
// runtime.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <sstream>

#include "pelcroft/pipeline.h"
#include "support.h"

namespace pelcroft {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::read_file;

const fs::path EXE = PELCROFT_EXE;
const fs::path ORT = PELCROFT_ORT_LIBRARY;
const fs::path MODEL = PELCROFT_MODEL;
const fs::path IMAGES = PELCROFT_TESTDATA_DIR;
// The smallest address space (in KiB) a whole run must work in. About 100 000
// is enough on a development machine; below 90 000 the runtime cannot start
// its threads.
constexpr rlim_t LOWEST_ADDRESS_SPACE_KB = 120000;

struct Outcome {
  int exit_code = -1;
  std::string out, err;
  long max_rss_kb = 0;  // the child's peak resident memory
};

struct RunOptions {
  std::vector<std::string> args;
  std::vector<uint8_t> input;
  std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
  bool merge_streams = false;                             // stderr into stdout's file, to check the order
  bool stdin_is_directory = false;
  fs::path cwd;                            // the working folder; empty keeps this process's
  std::optional<rlim_t> address_space_kb;  // RLIMIT_AS of the child
  fs::path out_path, err_path;             // in place of the files read back (e.g. /dev/full)
  bool stdout_reader_closed = false;       // standard output a pipe nobody reads any more
};

std::string slurp(const fs::path& p) {
  const auto bytes = read_file(p);
  return {bytes.begin(), bytes.end()};
}

// Runs `exe` with files for its three streams and waits for it.
Outcome run(const fs::path& exe, const RunOptions& o) {
  const fs::path dir = fs::temp_directory_path() /
                       ("pelcroft-run-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  testing::write_file(dir / "in", o.input);

  std::vector<std::string> env_storage;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (!o.env.count(key)) env_storage.push_back(entry);
  }
  for (const auto& [k, v] : o.env) {
    if (v) env_storage.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_storage = {exe.string()};
  arg_storage.insert(arg_storage.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  const std::string in = o.stdin_is_directory ? dir.string() : (dir / "in").string();
  const std::string out = (o.out_path.empty() ? dir / "out" : o.out_path).string();
  const std::string err = (o.err_path.empty() ? dir / "err" : o.err_path).string();
  // A pipe whose reading end is closed before the child starts: nothing can
  // ever read what the child writes to it.
  int closed_pipe[2] = {-1, -1};
  if (o.stdout_reader_closed) {
    if (::pipe(closed_pipe) != 0) throw std::runtime_error("pipe");
    ::close(closed_pipe[0]);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fin = ::open(in.c_str(), O_RDONLY);
    const int fout =
        o.stdout_reader_closed ? closed_pipe[1] : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int ferr = o.merge_streams ? fout : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fin, 0);
    ::dup2(fout, 1);
    ::dup2(ferr, 2);
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(126);
    if (o.address_space_kb) {
      const rlimit cap{*o.address_space_kb * 1024, *o.address_space_kb * 1024};
      if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(125);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (o.stdout_reader_closed) ::close(closed_pipe[1]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Outcome r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.max_rss_kb = usage.ru_maxrss;
  if (o.out_path.empty() && !o.stdout_reader_closed) r.out = slurp(out);
  if (!o.merge_streams && o.err_path.empty()) r.err = slurp(err);
  fs::remove_all(dir);
  return r;
}

// A scratch folder removed at the end of each test.
class PelcroftProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("pelcroft-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
    root_ = fs::canonical(root_);  // the program sees its own path resolved
  }
  void TearDown() override { fs::remove_all(root_); }

  // Copies the built program to root/rel and returns its path.
  fs::path place_exe(const fs::path& rel) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    fs::copy_file(EXE, p);
    return p;
  }
  void place(const fs::path& source, const fs::path& rel) {
    fs::create_directories((root_ / rel).parent_path());
    fs::copy_file(source, root_ / rel);
  }
  void place_garbage(const fs::path& rel) {
    fs::create_directories((root_ / rel).parent_path());
    testing::write_file(root_ / rel, {'n', 'o', 't', ' ', 'a', ' ', 'l', 'i', 'b'});
  }
  fs::path root_;
};

std::vector<uint8_t> image(const char* name) { return read_file(IMAGES / name); }

const std::string NOT_FOUND =
    "pelcroft error: ONNX Runtime shared library not found. Set ORT_DYLIB_PATH or place ONNX Runtime next to the "
    "sidecar / app resources / " PELCROFT_BINARIES_DIR ".\n";

// ---- protocol ----------------------------------------------------------------

TEST_F(PelcroftProcess, NoArgumentWritesUsageAndExits1) {
  const Outcome r = run(EXE, {.args = {}, .input = {'x'}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Usage: pelcroft <model_path>\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(PelcroftProcess, EmptyInputAnswersEmptyArrayWithoutLibraryOrModel) {
  const fs::path exe = place_exe("alone/pelcroft");
  const Outcome r = run(exe, {.args = {"/no/such/model.onnx"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(PelcroftProcess, UnreadableStdinStopsWith101) {
  const Outcome r = run(EXE, {.args = {MODEL}, .stdin_is_directory = true});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("failed to read stdin"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(PelcroftProcess, FailuresWriteOneErrorLineAndExit2) {
  const fs::path alone = place_exe("alone/pelcroft");
  struct Case {
    const char* name;
    fs::path exe;
    std::string model;
    std::vector<uint8_t> input;
    std::string err;  // exact, or a prefix when it ends with "..."
  };
  const std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
  const Case cases[] = {
      {"not an image", EXE, MODEL, text,
       "pelcroft error: the input is not a PNG or JPEG image (format not recognised)\n"},
      {"damaged PNG",
       EXE,
       MODEL,
       {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0},
       "pelcroft error: PNG decoder: ..."},
      {"missing model", EXE, "/no/such/model.onnx", image("chelsea.png"),
       "pelcroft error: File at `/no/such/model.onnx` does not exist\n"},
      {"missing library", alone, MODEL, image("chelsea.png"), NOT_FOUND},
      {"missing library wins over a bad image", alone, MODEL, text, NOT_FOUND},
      {"model that is not a model", EXE, IMAGES / "chelsea.png", image("chelsea.png"), "pelcroft error: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run(c.exe, {.args = {c.model}, .input = c.input});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    if (c.err.ends_with("...")) {
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 3))) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_TRUE(r.err.ends_with("\n"));
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// Damaged or oversized images end quickly with the decoder's message, before
// the model is loaded (each case runs in milliseconds, not minutes).
TEST_F(PelcroftProcess, HugeOrCutOffImagesEndWithTheDecodersMessage) {
  const fs::path corpus = PELCROFT_FUZZ_CORPUS_DIR;
  const std::vector<uint8_t> photo_jpeg = testing::encode_jpeg(decode_image(image("astronaut.png")), 90);
  const std::vector<uint8_t> photo_png = image("astronaut.png");
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    std::string err;
  };
  const Case cases[] = {
      {"PNG claiming 2147483647 x 2147483647 RGBA16", read_file(corpus / "huge_rgba16.png"),
       "pelcroft error: image of 2147483647x2147483647 needs 36893488113059364872 bytes, above the decoding memory "
       "limit of 536870912 bytes\n"},
      {"progressive grey JPEG claiming 65500 x 65500", read_file(corpus / "huge_progressive.jpg"),
       "pelcroft error: image of 65500x65500 needs 4290250000 bytes, above the decoding memory limit of 536870912 "
       "bytes\n"},
      {"JPEG claiming 7000 x 7000 over 159 bytes",
       testing::with_jpeg_size(read_file(corpus / "short_13000.jpg"), 7000, 7000),
       "pelcroft error: JPEG decoder: Corrupt JPEG data: premature end of data segment\n"},
      {"JPEG claiming 13000 x 13000 over 159 bytes", read_file(corpus / "short_13000.jpg"),
       "pelcroft error: image of 13000x13000 (169000000 pixels of 1 byte) is above the decoding limit of 50000000 "
       "pixels and 150000000 bytes of pixels\n"},
      {"photo JPEG cut in half",
       {photo_jpeg.begin(), photo_jpeg.begin() + photo_jpeg.size() / 2},
       "pelcroft error: JPEG decoder: Premature end of JPEG file\n"},
      {"photo PNG cut in half",
       {photo_png.begin(), photo_png.begin() + photo_png.size() / 2},
       "pelcroft error: PNG decoder: unexpected end of PNG data\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run(EXE, {.args = {MODEL}, .input = c.input});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// ---- memory, scans and writes ------------------------------------------------------

// Whatever an image claims, the decode stays within its limit and ends with a
// clear message: the process's peak memory follows what the image really
// holds, not what its header claims. Run under an address-space cap, as a
// machine short of memory would run it.
TEST_F(PelcroftProcess, DecodingMemoryFollowsTheImageUnderACap) {
  constexpr rlim_t CAP_KB = 4000000;
  constexpr long SLACK_KB = 32 * 1024;  // page and allocator granularity, huge pages included
  const fs::path corpus = PELCROFT_FUZZ_CORPUS_DIR;
  const auto capped = [&](const std::vector<uint8_t>& input) {
    return run(EXE, {.args = {MODEL}, .input = input, .address_space_kb = CAP_KB});
  };
  // What a run costs without the image: one refused at its first bytes, and a
  // small photograph through the whole detection.
  const Outcome refused = capped({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0});
  ASSERT_EQ(refused.exit_code, 2) << refused.err;
  const Outcome whole = capped(image("chelsea.png"));
  ASSERT_EQ(whole.exit_code, 0) << whole.err;

  const std::vector<uint8_t> photo = testing::encode_jpeg(decode_image(image("astronaut.png")), 90, true);
  const Image big{4000, 4000, 3, 8, PixelBytes(size_t{4000} * 4000 * 3, 90)};
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    int exit_code;
    std::string err;  // exact, or a prefix when it ends with "..."
    long max_rss_kb;  // bound on the peak
  };
  const Case cases[] = {
      // Letterboxed to a width of 0 pixels: answered from its header.
      {"PNG of 1 x 500000000 grey with data for 1000 rows (68 bytes)", read_file(corpus / "tall_grey_1000_rows.png"), 0,
       "PELCROFT_METRICS:...", whole.max_rss_kb + SLACK_KB},
      {"complete PNG of 1 x 50000000 grey", testing::blank_grey_png(1, 50000000), 0, "PELCROFT_METRICS:...",
       whole.max_rss_kb + 50000 + SLACK_KB},
      {"PNG header of 500000000 x 1 grey", read_file(corpus / "wide_grey_header.png"), 2,
       "pelcroft error: image of 500000000x1 needs 500000000 bytes for its pixels and 1000000100 bytes for the "
       "decoder's buffers, above the decoding memory limit of 536870912 bytes\n",
       refused.max_rss_kb + SLACK_KB},
      {"PNG of 11000 x 11000 RGBA cut at 103 bytes", read_file(corpus / "cut_rgba_11000.png"), 2,
       "pelcroft error: image of 11000x11000 (121000000 pixels of 4 bytes) is above the decoding limit of 50000000 "
       "pixels and 150000000 bytes of pixels\n",
       refused.max_rss_kb + SLACK_KB},
      {"PNG of 6000 x 6000 RGBA cut at 103 bytes",
       testing::with_png_size(read_file(corpus / "cut_rgba_11000.png"), 6000, 6000), 2,
       "pelcroft error: PNG decoder: ...", refused.max_rss_kb + SLACK_KB},
      {"JPEG header of 13000 x 13000 and a few bytes of data", read_file(corpus / "header_13000.jpg"), 2,
       "pelcroft error: image of 13000x13000 ...", refused.max_rss_kb + SLACK_KB},
      {"JPEG header of 7000 x 7000 and a few bytes of data",
       testing::with_jpeg_size(read_file(corpus / "header_13000.jpg"), 7000, 7000), 2,
       "pelcroft error: JPEG decoder: ...", refused.max_rss_kb + SLACK_KB},
      // Its blocks over the scans reach the limit before its 100th scan.
      {"progressive JPEG of 4000 x 4000 with its last scan 300 times",
       testing::repeat_last_scan(testing::encode_jpeg(big, 80, true), 300), 2,
       "pelcroft error: JPEG decoder: the scans of this image need more than 10000000 coefficient blocks decoded, the "
       "decoding limit\n",
       // The pixels and the coefficients of the whole image (2 bytes a sample).
       refused.max_rss_kb + 48000 + 96000 + SLACK_KB},
      {"small progressive JPEG with its last scan 300 times", read_file(corpus / "last_scan_repeated.jpg"), 2,
       "pelcroft error: JPEG decoder: more than 100 scans in a progressive image\n", refused.max_rss_kb + SLACK_KB},
      {"progressive photograph", photo, 0, "PELCROFT_METRICS:...", whole.max_rss_kb + SLACK_KB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = capped(c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.err.ends_with("...")) {
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 3))) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
    EXPECT_LE(r.max_rss_kb, c.max_rss_kb);
    if (c.exit_code != 0) EXPECT_EQ(r.out, "");
  }
}

// An allocation the system refuses is the image asking for more memory than
// there is, never an uncaught bad_alloc.
TEST_F(PelcroftProcess, AnImageBeyondTheSystemsMemoryIsRefusedClearly) {
  // 6000 x 6000 RGBA fits the decoding limits but not a 150 MB address space.
  const Outcome r = run(
      EXE, {.args = {MODEL},
            .input = testing::with_png_size(read_file(fs::path(PELCROFT_FUZZ_CORPUS_DIR) / "cut_rgba_11000.png"), 6000,
                                            6000),
            .address_space_kb = 150000});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "pelcroft error: the image needs more memory than is allowed\n");
  EXPECT_EQ(r.out, "");
}

// Every line the program answers with is checked as it is written: one that
// cannot be written (a full device) ends the run with exit 2.
TEST_F(PelcroftProcess, AnAnswerThatCannotBeWrittenEndsWithExit2) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    fs::path out_path, err_path;
    std::string err_end;         // the end of standard error, when it can be read
    bool reader_closed = false;  // standard output a pipe whose reader is gone
  };
  const Case cases[] = {
      {"empty input, standard output full",
       {},
       "/dev/full",
       "",
       "pelcroft error: failed to write the answer: No space left on device\n"},
      {"detections, standard output full", image("astronaut.png"), "/dev/full", "",
       "pelcroft error: failed to write the answer: No space left on device\n"},
      {"metrics line, standard error full", image("astronaut.png"), "", "/dev/full", ""},
      {"empty input, standard output a pipe whose reader closed", {}, "", "", "pelcroft error: failed to write the answer: Broken pipe\n", true},
      {"detections, standard output a pipe whose reader closed", image("astronaut.png"), "", "",
       "pelcroft error: failed to write the answer: Broken pipe\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run(EXE, {.args = {MODEL},
                                .input = c.input,
                                .out_path = c.out_path,
                                .err_path = c.err_path,
                                .stdout_reader_closed = c.reader_closed});
    EXPECT_EQ(r.exit_code, 2) << r.err;  // not 128 + 13, the end by SIGPIPE
    EXPECT_TRUE(r.err.ends_with(c.err_end)) << r.err;
  }
}

// ---- work that follows the input -------------------------------------------------

// Images made to cost far more than their size end with the decoder's message
// or an empty answer, decided from their headers or counted before the work:
// tall thin images, arithmetic coding, scans of end-of-band runs, pixels
// beyond the limit, text chunks, and files cut short and closed again.
TEST_F(PelcroftProcess, CostlyInputsEndWithExit2OrAnEmptyAnswer) {
  const std::vector<uint8_t> photo_png = image("motorcycle_left.png");
  const Image photo = to_rgb8(decode_image(photo_png));
  const Outcome whole = run(EXE, {.args = {MODEL}, .input = testing::encode_jpeg(photo, 90)});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  ASSERT_NE(whole.out.find("\"motorcycle\""), std::string::npos) << whole.out;
  for (const testing::CostlyInput& c : testing::costly_inputs(photo, photo_png)) {
    SCOPED_TRACE(c.name);
    const Outcome r = run(EXE, {.args = {MODEL}, .input = c.bytes});
    if (c.answers_empty) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "[]\n");
      EXPECT_TRUE(r.err.starts_with(METRICS_PREFIX)) << r.err;
    } else {
      EXPECT_EQ(r.exit_code, 2) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with("pelcroft error: ")) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
}

// ---- locating the runtime ----------------------------------------------------------

TEST_F(PelcroftProcess, CandidateOrderFirstExistingWins) {
  // The program sits in root/a/b/bin; each case lays out unloadable files and
  // reads which one the loader tried from its error.
  struct Case {
    std::vector<std::string> files;  // relative to root
    std::string tried;               // relative to root/a/b/bin, joined as written
  };
  const Case cases[] = {
      {{"a/b/bin/libonnxruntime-x86_64.so", "a/b/bin/libonnxruntime.so"}, "libonnxruntime-x86_64.so"},
      {{"a/b/bin/libonnxruntime.so", "a/b/bin/Resources/libonnxruntime-x86_64.so"}, "libonnxruntime.so"},
      {{"a/b/bin/Resources/libonnxruntime.so", "a/b/Resources/libonnxruntime-x86_64.so"},
       "Resources/libonnxruntime.so"},
      {{"a/b/Resources/libonnxruntime.so", "a/Resources/libonnxruntime.so"}, "../Resources/libonnxruntime.so"},
      {{"a/Resources/libonnxruntime-x86_64.so", "a/binaries/libonnxruntime.so"},
       "../../Resources/libonnxruntime-x86_64.so"},
      {{"a/binaries/libonnxruntime.so", "binaries/libonnxruntime-x86_64.so"}, "../../binaries/libonnxruntime.so"},
      {{"binaries/libonnxruntime-x86_64.so"}, "../../../binaries/libonnxruntime-x86_64.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tried);
    fs::remove_all(root_);
    fs::create_directories(root_);
    const fs::path exe = place_exe("a/b/bin/pelcroft");
    for (const auto& f : c.files) place_garbage(f);
    const Outcome r =
        run(exe, {.args = {MODEL}, .input = image("chelsea.png"), .env = {{"ORT_DYLIB_PATH", std::nullopt}}});
    EXPECT_EQ(r.exit_code, 2);
    const std::string expected =
        "pelcroft error: failed to load ONNX Runtime library " + (root_ / "a/b/bin" / c.tried).string() + ": ";
    EXPECT_TRUE(r.err.starts_with(expected)) << r.err;
  }
}

TEST_F(PelcroftProcess, LibraryInResourcesIsFoundAndRuns) {
  const fs::path exe = place_exe("app/pelcroft");
  place(ORT, "app/Resources/libonnxruntime.so");
  const Outcome r =
      run(exe, {.args = {MODEL}, .input = image("chelsea.png"), .env = {{"ORT_DYLIB_PATH", std::nullopt}}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("PELCROFT_METRICS:"));
}

TEST_F(PelcroftProcess, OrtDylibPath) {
  const fs::path alone = place_exe("alone/pelcroft");
  const fs::path beside = place_exe("beside/pelcroft");
  place(ORT, "beside/libonnxruntime.so");
  place_garbage("garbage.so");
  place_garbage("\xff.so");  // a real file whose name is not valid UTF-8
  place(ORT, "runtime-copy.so");
  struct Case {
    const char* name;
    fs::path exe;
    std::string value;
    int exit_code;
    std::string err_prefix;
  };
  const Case cases[] = {
      {"names the real library", alone, ORT.string(), 0, "PELCROFT_METRICS:"},
      {"names nothing: the search goes on", beside, (root_ / "nothing.so").string(), 0, "PELCROFT_METRICS:"},
      {"names nothing and no candidate exists", alone, (root_ / "nothing.so").string(), 2, NOT_FOUND},
      {"comes before the candidates", beside, (root_ / "garbage.so").string(), 2,
       "pelcroft error: failed to load ONNX Runtime library " + (root_ / "garbage.so").string() + ": "},
      {"not valid UTF-8: ignored", alone, (root_ / "\xff.so").string(), 2, NOT_FOUND},
      // A bare file name is the file in the working folder, not a search of
      // the system's library paths.
      {"bare name of a file in the working folder", alone, "runtime-copy.so", 0, "PELCROFT_METRICS:"},
      {"bare name of a damaged file in the working folder", alone, "garbage.so", 2,
       "pelcroft error: failed to load ONNX Runtime library garbage.so: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run(
        c.exe, {.args = {MODEL}, .input = image("chelsea.png"), .env = {{"ORT_DYLIB_PATH", c.value}}, .cwd = root_});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
  }
}

TEST_F(PelcroftProcess, LoaderRefusesLibrariesThatAreNotAUsableRuntime) {
  const fs::path exe = place_exe("alone/pelcroft");
  struct Case {
    const char* name;
    fs::path library;
    std::optional<std::string> version;
    std::string err;
  };
  const Case cases[] = {
      {"no OrtGetApiBase", PELCROFT_NO_API_BASE, std::nullopt,
       std::string("pelcroft error: `OrtGetApiBase` must be present in ONNX Runtime library ") + PELCROFT_NO_API_BASE +
           "\n"},
      {"older than 1.24", PELCROFT_FAKE_ORT, "1.23.2",
       std::string("pelcroft error: ONNX Runtime library ") + PELCROFT_FAKE_ORT +
           " is version 1.23.2; version 1.24 or newer is required\n"},
      {"unreadable version", PELCROFT_FAKE_ORT, "dev",
       std::string("pelcroft error: ONNX Runtime library ") + PELCROFT_FAKE_ORT +
           " is version dev; version 1.24 or newer is required\n"},
      {"version passes but no API table", PELCROFT_FAKE_ORT, "1.24.0",
       std::string("pelcroft error: ONNX Runtime library ") + PELCROFT_FAKE_ORT +
           " gives no API table for API version 24\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run(exe, {.args = {MODEL},
                                .input = image("chelsea.png"),
                                .env = {{"ORT_DYLIB_PATH", c.library.string()}, {"FAKE_ORT_VERSION", c.version}}});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// ---- real detections ---------------------------------------------------------------

struct Answer {
  ordered_json metrics;
  ordered_json detections;
};

Answer detect(const std::vector<uint8_t>& input, std::vector<std::string> extra_args = {}) {
  std::vector<std::string> args = {MODEL.string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  const Outcome r = run(EXE, {.args = args, .input = input});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("PELCROFT_METRICS:")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n"));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  // No blanks in the JSON outside the label texts ("cell phone").
  EXPECT_EQ(std::regex_replace(r.out, std::regex("\"label\":\"[^\"]*\""), "").find(' '), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(' '), std::string::npos) << r.err;
  Answer a;
  a.metrics = ordered_json::parse(r.err.substr(METRICS_PREFIX.size()));
  a.detections = ordered_json::parse(r.out);
  return a;
}

void expect_well_formed(const Answer& a, uint32_t width, uint32_t height) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.metrics.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"decodeMs", "preprocessMs", "modelLoadMs", "inferenceMs", "postprocessMs",
                                            "totalMs", "detectionsCount"}));
  EXPECT_EQ(a.metrics["detectionsCount"].get<size_t>(), a.detections.size());
  double sum = 0;
  for (const char* k : {"decodeMs", "preprocessMs", "modelLoadMs", "inferenceMs", "postprocessMs"}) {
    EXPECT_GT(a.metrics[k].get<double>(), 0.0) << k;
    sum += a.metrics[k].get<double>();
  }
  EXPECT_GE(a.metrics["totalMs"].get<double>(), sum);
  double previous = 2.0;
  for (const auto& d : a.detections) {
    std::vector<std::string> dk;
    for (const auto& [k, v] : d.items()) dk.push_back(k);
    EXPECT_EQ(dk, (std::vector<std::string>{"label", "score", "x1", "y1", "x2", "y2"}));
    EXPECT_LE(d["score"].get<double>(), previous);  // sorted by descending score
    previous = d["score"].get<double>();
    EXPECT_GE(d["x1"].get<double>(), 0);
    EXPECT_LE(d["x1"].get<double>(), d["x2"].get<double>());
    EXPECT_LE(d["x2"].get<double>(), width);
    EXPECT_GE(d["y1"].get<double>(), 0);
    EXPECT_LE(d["y1"].get<double>(), d["y2"].get<double>());
    EXPECT_LE(d["y2"].get<double>(), height);
  }
}

double best(const ordered_json& detections, const std::string& label) {
  double s = 0;
  for (const auto& d : detections) {
    if (d["label"] == label) s = std::max(s, d["score"].get<double>());
  }
  return s;
}

TEST_F(PelcroftProcess, RealModelFindsThePhotographsContents) {
  struct Case {
    const char* file;
    uint32_t w, h;
    const char* label;
    bool present;
  };
  const Case cases[] = {
      {"astronaut.png", 512, 512, "person", true},
      {"coffee.png", 600, 400, "cup", true},
      {"chelsea.png", 451, 300, "person", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Answer a = detect(image(c.file));
    expect_well_formed(a, c.w, c.h);
    if (c.present) {
      EXPECT_GT(best(a.detections, c.label), 0.5) << a.detections.dump();
    } else {
      EXPECT_EQ(best(a.detections, c.label), 0.0) << a.detections.dump();
    }
  }
}

TEST_F(PelcroftProcess, PagesJpegFrameStillFindsThePerson) {
  // What the pages send: scaled to 640 on the longer side, JPEG quality 0.8.
  const Image photo = decode_image(image("astronaut.png"));
  const Answer a = detect(testing::page_frame_jpeg(photo), {"ignored-second-argument"});
  expect_well_formed(a, 640, 640);
  EXPECT_GT(best(a.detections, "person"), 0.5) << a.detections.dump();
}

TEST_F(PelcroftProcess, NothingFoundGivesEmptyArrayAndZeroCount) {
  Image flat{320, 240, 3, 8, PixelBytes(320 * 240 * 3, 128)};
  const Answer a = detect(testing::encode_jpeg(flat, 80));
  EXPECT_EQ(a.detections, ordered_json::array());
  EXPECT_EQ(a.metrics["detectionsCount"], 0);
}

TEST_F(PelcroftProcess, MetricsLineIsCompleteBeforeTheDetections) {
  const Outcome r = run(EXE, {.args = {MODEL}, .input = image("coffee.png"), .merge_streams = true});
  ASSERT_EQ(r.exit_code, 0);
  const size_t newline = r.out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(r.out.starts_with("PELCROFT_METRICS:{\"decodeMs\":"));
  EXPECT_EQ(r.out[newline + 1], '[');
  EXPECT_TRUE(r.out.ends_with("]\n"));
}

// The heap set-up at start leaves room for the runtime library and the model
// under an address-space cap.
TEST_F(PelcroftProcess, RunsUnderAnAddressSpaceCap) {
  for (const rlim_t cap_kb : {LOWEST_ADDRESS_SPACE_KB, rlim_t{150000}, rlim_t{270000}, rlim_t{290000}, rlim_t{300000},
                              rlim_t{314000}, rlim_t{600000}}) {
    SCOPED_TRACE(cap_kb);
    const Outcome r = run(EXE, {.args = {MODEL}, .input = image("astronaut.png"), .address_space_kb = cap_kb});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("PELCROFT_METRICS:")) << r.err;
    EXPECT_GT(best(ordered_json::parse(r.out), "person"), 0.5) << r.out;
  }
}

}  // namespace
}  // namespace pelcroft
