// pelcroft: the one-shot detector.
//
//   pelcroft <model_path>  < image.(png|jpg)
//
// Reads one PNG or JPEG on standard input, runs the 80-class detector through
// ONNX Runtime (loaded at run time) and answers with one metrics line on
// standard error ("PELCROFT_METRICS:{...}") followed by one JSON array of
// detections on standard output. Exit codes: 0 success (also empty input),
// 1 usage, 2 any failure after the input was read (an answer that cannot be
// written included), 101 standard input unreadable or too large to hold.
#include <onnxruntime_c_api.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "pelcroft/pipeline.h"
#include "pelcroft/runtime.h"
#include "platform.h"

namespace {

using pelcroft::Error;

constexpr int INTRA_OP_THREADS = 2;
constexpr int GRAPH_OPTIMIZATION_LEVEL = 3;  // between ORT_ENABLE_EXTENDED (2) and ORT_ENABLE_ALL (99)

// A monotonic span in milliseconds: (seconds + nanoseconds / 1e9) * 1000.
class Span {
 public:
  Span() : start_(std::chrono::steady_clock::now()) {}
  double stop() const {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
    return (static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9) * 1000.0;
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Turns an OrtStatus into an Error carrying the runtime's message.
void check(const OrtApi& api, OrtStatus* status) {
  if (!status) return;
  std::string message = api.GetErrorMessage(status);
  api.ReleaseStatus(status);
  throw Error(message);
}

// Owner of one runtime object, released through its API function.
template <typename T, void (*OrtApi::*Release)(T*)>
struct OrtOwned {
  const OrtApi* api;
  T* ptr = nullptr;
  explicit OrtOwned(const OrtApi& a) : api(&a) {}
  OrtOwned(const OrtOwned&) = delete;
  ~OrtOwned() {
    if (ptr) (api->*Release)(ptr);
  }
};
using SessionOptions = OrtOwned<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using Session = OrtOwned<OrtSession, &OrtApi::ReleaseSession>;
using Value = OrtOwned<OrtValue, &OrtApi::ReleaseValue>;
using MemoryInfo = OrtOwned<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>;
using TensorInfo = OrtOwned<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>;

[[noreturn]] void stdin_failed(const char* reason) {
  std::fprintf(stderr, "pelcroft: failed to read stdin: %s\n", reason);
  std::exit(101);
}

// Reads standard input to its end. Exit 101 when a read fails, or when the
// input does not fit in the memory the process may use.
std::vector<uint8_t> read_all_stdin() {
  std::vector<uint8_t> input;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      try {
        input.insert(input.end(), buf, buf + n);
      } catch (const std::bad_alloc&) {
        stdin_failed("the input needs more memory than is allowed");
      }
    } else if (n == 0) {
      return input;
    } else if (errno != EINTR) {
      stdin_failed(std::strerror(errno));
    }
  }
}

// Writes one line and flushes it. Throws Error when the stream does not take
// it (a full device, a closed file): an answer that was not delivered is a
// failed run.
void write_line(FILE* stream, const std::string& line, const char* what) {
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), stream) == line.size() &&
                       std::fputc('\n', stream) != EOF && std::fflush(stream) == 0;
  if (!written) {
    const int error = errno;
    std::clearerr(stream);
    throw Error(std::string("failed to write ") + what + ": " + (error ? std::strerror(error) : "write error"));
  }
}

// Steps 3-14 of a run over a non-empty input. Ends the process after writing
// its answer; returns only by throwing.
[[noreturn]] void detect(const char* model_path, const std::vector<uint8_t>& input) {
  pelcroft::PelcroftMetrics metrics;
  const Span total;

  // 1. Find and load ONNX Runtime, create the process-wide environment.
  const std::filesystem::path library = pelcroft::locate_onnxruntime(pelcroft::platform::environment("ORT_DYLIB_PATH"),
                                                                     pelcroft::platform::executable_path);
  const pelcroft::OrtRuntime runtime = pelcroft::OrtRuntime::load(library);
  const OrtApi& api = runtime.api();

  // 2. Decode the image.
  Span span;
  const pelcroft::Image image = pelcroft::decode_image(input);
  metrics.decode_ms = span.stop();

  // 3. Letterbox it into the 1x3x640x640 input.
  span = Span();
  // Left uninitialised: the letterbox writes every element.
  const std::unique_ptr<float[]> tensor_data = std::make_unique_for_overwrite<float[]>(pelcroft::INPUT_LEN);
  const pelcroft::LetterboxGeometry geometry =
      pelcroft::letterbox_preprocess(image, {tensor_data.get(), pelcroft::INPUT_LEN});
  metrics.preprocess_ms = span.stop();

  // 4. Build the session: optimisation level 3, 2 intra-op threads (idle ones
  // wait instead of spinning), CPU only.
  span = Span();
  Session session(api);
  {
    SessionOptions options(api);
    check(api, api.CreateSessionOptions(&options.ptr));
    check(api, api.SetSessionGraphOptimizationLevel(options.ptr,
                                                    static_cast<GraphOptimizationLevel>(GRAPH_OPTIMIZATION_LEVEL)));
    check(api, api.SetIntraOpNumThreads(options.ptr, INTRA_OP_THREADS));
    check(api, api.AddSessionConfigEntry(options.ptr, "session.intra_op.allow_spinning", "0"));
    if (!pelcroft::platform::entry_exists(model_path)) throw Error(pelcroft::errors::model_missing(model_path));
    if (!runtime.env()) throw Error(runtime.env_error());
    check(api, api.CreateSession(runtime.env(), model_path, options.ptr, &session.ptr));
  }
  metrics.model_load_ms = span.stop();

  // 5. Wrap the letterboxed buffer as the "images" tensor.
  MemoryInfo memory(api);
  check(api, api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory.ptr));
  const int64_t input_shape[] = {1, 3, pelcroft::MODEL_INPUT_SIZE, pelcroft::MODEL_INPUT_SIZE};
  Value input_tensor(api);
  check(api,
        api.CreateTensorWithDataAsOrtValue(memory.ptr, tensor_data.get(), pelcroft::INPUT_LEN * sizeof(float),
                                           input_shape, 4, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input_tensor.ptr));

  OrtAllocator* allocator = nullptr;
  check(api, api.GetAllocatorWithDefaultOptions(&allocator));
  size_t output_count = 0;
  check(api, api.SessionGetOutputCount(session.ptr, &output_count));
  if (output_count == 0) throw Error("the model has no outputs");
  std::vector<std::unique_ptr<char, std::function<void(char*)>>> output_names;
  std::vector<const char*> output_name_ptrs;
  for (size_t i = 0; i < output_count; ++i) {
    char* name = nullptr;
    check(api, api.SessionGetOutputName(session.ptr, i, allocator, &name));
    output_names.emplace_back(name, [&api, allocator](char* p) {
      if (OrtStatus* status = api.AllocatorFree(allocator, p)) api.ReleaseStatus(status);
    });
    output_name_ptrs.push_back(name);
  }

  // 6. Run the model once.
  span = Span();
  std::vector<OrtValue*> outputs(output_count, nullptr);
  const char* input_names[] = {"images"};
  const OrtValue* inputs[] = {input_tensor.ptr};
  OrtStatus* run_status =
      api.Run(session.ptr, nullptr, input_names, inputs, 1, output_name_ptrs.data(), output_count, outputs.data());
  metrics.inference_ms = span.stop();
  std::vector<std::unique_ptr<Value>> owned_outputs;
  for (OrtValue* v : outputs) {
    owned_outputs.push_back(std::make_unique<Value>(api));
    owned_outputs.back()->ptr = v;
  }
  check(api, run_status);

  // 7. Read the first output as floats with its shape.
  TensorInfo info(api);
  check(api, api.GetTensorTypeAndShape(outputs[0], &info.ptr));
  ONNXTensorElementDataType element_type;
  check(api, api.GetTensorElementType(info.ptr, &element_type));
  if (element_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    throw Error("the model's first output holds element type " + std::to_string(element_type) + ", not 32-bit floats");
  }
  size_t dims = 0;
  check(api, api.GetDimensionsCount(info.ptr, &dims));
  std::vector<int64_t> shape(dims);
  check(api, api.GetDimensions(info.ptr, shape.data(), dims));
  size_t element_count = 0;
  check(api, api.GetTensorShapeElementCount(info.ptr, &element_count));
  void* raw = nullptr;
  check(api, api.GetTensorMutableData(outputs[0], &raw));
  const size_t n = pelcroft::check_output_shape(shape, element_count);

  // 8. Thresholds, sort, per-class NMS.
  span = Span();
  std::vector<pelcroft::Detection> candidates =
      pelcroft::decode_detections({static_cast<const float*>(raw), element_count}, n, geometry);
  pelcroft::sort_by_score_desc(candidates);
  const std::vector<size_t> kept = pelcroft::per_class_nms(candidates);
  const std::vector<pelcroft::Detection> detections = pelcroft::collect_kept_detections(candidates, kept);
  metrics.postprocess_ms = span.stop();
  metrics.total_ms = total.stop();
  metrics.detections_count = detections.size();

  // 9. The metrics line first, then the detections.
  write_line(stderr, std::string(pelcroft::METRICS_PREFIX) + pelcroft::metrics_json(metrics), "the metrics");
  write_line(stdout, pelcroft::detections_json(detections), "the answer");
  // Both lines are written and flushed: the process ends here. Releasing the
  // session, the runtime's threads and the library one by one costs several
  // milliseconds and frees nothing the end of the process does not.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  pelcroft::platform::prepare_heap();
  // A reader that went away makes the write fail (EPIPE), which write_line
  // reports as a failed run (exit 2), instead of ending the process by signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Arguments: the model path; anything after it is ignored.
  if (argc < 2) {
    std::fputs("Usage: pelcroft <model_path>\n", stderr);
    return 1;
  }

  // The whole input first; empty input answers "[]" without touching the
  // runtime or the model.
  const std::vector<uint8_t> input = read_all_stdin();
  try {
    if (input.empty()) {
      write_line(stdout, "[]", "the answer");
      return 0;
    }
    detect(argv[1], input);
  } catch (const std::bad_alloc&) {
    // The image decides the large allocations of a run (its pixels, the
    // resize); the decoder's own limit comes first and this is the system's.
    std::fprintf(stderr, "pelcroft error: %s\n", pelcroft::IMAGE_NEEDS_MORE_MEMORY);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pelcroft error: %s\n", e.what());
    return 2;
  }
}
