// The frame analysis client: runs pelcroft on one Base64 frame.
#pragma once

#include <string>

#include "zelvane/command.h"

namespace zelvane::analysis {

// Blocks the calling worker while the analyser runs. The success value is a
// JSON string holding the compact JSON text of the response.
CommandResult analyze_frame(AppHandle& app, const std::string& frame_data_base64);

}  // namespace zelvane::analysis
