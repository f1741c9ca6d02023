// A shared library that loads but is not ONNX Runtime: it lacks OrtGetApiBase.
extern "C" __attribute__((visibility("default"))) int pelcroft_not_a_runtime() { return 0; }
