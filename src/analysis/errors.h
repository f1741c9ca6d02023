// Every error text that analyze_frame sends to the pages, in one place.
#pragma once

#include <string>
#include <string_view>

namespace zelvane::analysis::errors {

std::string base64_decode(std::string_view decoder_text);
std::string resource_dir(std::string_view cause);
std::string no_parent_dir();
std::string spawn(std::string_view analyser_path, std::string_view cause);
std::string stdin_write(std::string_view cause);
std::string wait_with_output(std::string_view cause);
// status: "exit code: N" or the signal form; standard_error: the analyser's
// whole standard error, already made valid UTF-8.
std::string analyser_failed(std::string_view status, std::string_view standard_error);
std::string stdout_utf8(std::string_view cause);
std::string stdout_json(std::string_view cause);
std::string response_serialize(std::string_view cause);

}  // namespace zelvane::analysis::errors
