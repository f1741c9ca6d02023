// Where analyze_frame finds the model and the analyser.
#pragma once

#include <filesystem>
#include <string_view>

namespace zelvane::analysis {

inline constexpr std::string_view kModelFile = "yolov8n.onnx";
inline constexpr std::string_view kModelSubfolder = "resources";
inline constexpr std::string_view kAnalyserFile = "pelcroft";
// The name the development tree gives the built analyser: "pelcroft-" + the
// target triple.
std::string_view development_analyser_file();

// resource_dir/yolov8n.onnx when that exists, else
// resource_dir/resources/yolov8n.onnx (not checked).
std::filesystem::path resolve_model_path(const std::filesystem::path& resource_dir);

// The first existing of program_dir/pelcroft, program_dir/../../binaries/<dev
// name>, program_dir/../../../binaries/<dev name> (joined as written), else
// program_dir/pelcroft.
std::filesystem::path resolve_sidecar_path(const std::filesystem::path& program_dir);

}  // namespace zelvane::analysis
