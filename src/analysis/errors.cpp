#include "errors.h"

namespace zelvane::analysis::errors {

namespace {
std::string labelled(std::string_view label, std::string_view cause) {
  std::string out(label);
  out += ": ";
  out += cause;
  return out;
}
}  // namespace

std::string base64_decode(std::string_view decoder_text) { return labelled("base64 decode error", decoder_text); }
std::string resource_dir(std::string_view cause) { return labelled("resource_dir error", cause); }
std::string no_parent_dir() { return "no parent dir"; }

std::string spawn(std::string_view analyser_path, std::string_view cause) {
  std::string label = "spawn error (path: ";
  label += analyser_path;
  label += ")";
  return labelled(label, cause);
}

std::string stdin_write(std::string_view cause) { return labelled("stdin write error", cause); }
std::string wait_with_output(std::string_view cause) { return labelled("wait_with_output error", cause); }

std::string analyser_failed(std::string_view status, std::string_view standard_error) {
  std::string out = "pelcroft exited with status ";
  out += status;
  out += ". stderr: ";
  out += standard_error;
  return out;
}

std::string stdout_utf8(std::string_view cause) { return labelled("stdout utf8 error", cause); }
std::string stdout_json(std::string_view cause) { return labelled("stdout json parse error", cause); }
std::string response_serialize(std::string_view cause) { return labelled("response json serialize error", cause); }

}  // namespace zelvane::analysis::errors
