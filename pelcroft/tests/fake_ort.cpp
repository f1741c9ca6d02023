// A stand-in for a broken ONNX Runtime build, for the loader's refusals that
// no real library produces on demand. FAKE_ORT_VERSION sets the version text;
// GetApi answers no table.
#include <cstdlib>

struct OrtApi;
struct OrtApiBase {
  const OrtApi* (*GetApi)(unsigned version);
  const char* (*GetVersionString)();
};

namespace {
const OrtApi* get_api(unsigned) { return nullptr; }
const char* version() {
  const char* v = std::getenv("FAKE_ORT_VERSION");
  return v ? v : "1.24.0";
}
const OrtApiBase base = {get_api, version};
}  // namespace

extern "C" __attribute__((visibility("default"))) const OrtApiBase* OrtGetApiBase() { return &base; }
