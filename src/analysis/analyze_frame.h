// The frame analysis client: runs pelcroft on one Base64 frame.
#pragma once

#include <string>

#include "zelvane/command.h"

namespace zelvane::analysis {

// Starts the analyser for one Base64 frame and returns without waiting for
// it: reply is called once with the answer, from this thread when the call
// fails before the analyser starts, otherwise from the thread that carries
// the exchange with the analyser (child_process.h). The success value is a
// JSON string holding the compact JSON text of the response.
void analyze_frame(AppHandle& app, const std::string& frame_data_base64, Reply reply);

// The same call for callers that may block: waits for the answer.
CommandResult analyze_frame(AppHandle& app, const std::string& frame_data_base64);

}  // namespace zelvane::analysis
