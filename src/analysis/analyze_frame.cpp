#include "analyze_frame.h"

#include <cstdio>
#include <exception>
#include <future>
#include <system_error>

#include "base64.h"
#include "child_process.h"
#include "errors.h"
#include "metrics.h"
#include "paths.h"
#include "response.h"
#include "utf8.h"

namespace zelvane::analysis {

namespace {

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// One line per analysis on standard error, written in one piece so that
// overlapping analyses do not interleave their lines.
void console_line(const std::filesystem::path& sidecar, const std::filesystem::path& model) {
  const std::string line = "[analyze_frame] sidecar=" + utf8_lossy(sidecar.native()) +
                           " model=" + utf8_lossy(model.native()) +
                           " model_exists=" + (path_exists(model) ? "true" : "false") + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Steps 11-14: the answer from the analyser's outcome.
CommandResult answer_from(const ChildRun& run, const std::filesystem::path& sidecar) {
  switch (run.failure) {
    case ChildRun::Failure::none:
      break;
    case ChildRun::Failure::spawn:
      return CommandResult::error(errors::spawn(utf8_lossy(sidecar.native()), run.cause));
    case ChildRun::Failure::stdin_write:
      return CommandResult::error(errors::stdin_write(run.cause));
    case ChildRun::Failure::wait:
      return CommandResult::error(errors::wait_with_output(run.cause));
  }

  // 11. Only a clean exit counts.
  if (!run.success) return CommandResult::error(errors::analyser_failed(run.status, utf8_lossy(run.err)));

  // 12. The detections, whatever JSON value the analyser wrote.
  if (auto e = utf8_error(run.out)) return CommandResult::error(errors::stdout_utf8(*e));
  auto detections = read_detections(run.out);
  if (auto* e = std::get_if<JsonError>(&detections)) return CommandResult::error(errors::stdout_json(e->text));

  // 13-14. The metrics and the answer.
  AnalyzeFrameResponse response{std::move(std::get<nlohmann::json>(detections)),
                                combine(run.waited.count(), parse_metrics_output(utf8_lossy(run.err)))};
  try {
    return CommandResult::value(Json(to_json_text(response)));
  } catch (const std::exception& e) {
    return CommandResult::error(errors::response_serialize(e.what()));
  }
}

}  // namespace

void analyze_frame(AppHandle& app, const std::string& frame_data_base64, Reply reply) {
  // 1. The frame.
  auto decoded = decode_base64(frame_data_base64);
  if (auto* e = std::get_if<Base64Error>(&decoded)) return reply(CommandResult::error(errors::base64_decode(e->text)));
  std::string& frame = std::get<std::string>(decoded);

  // 2-5. The model and the analyser. The shell's folders stand for the
  // program's own location: on this platform both are the executable's folder.
  const std::filesystem::path resource_dir = app.resource_dir();
  if (resource_dir.empty())
    return reply(CommandResult::error(errors::resource_dir("the shell gave no resource folder")));
  const std::filesystem::path model = resolve_model_path(resource_dir);
  const std::filesystem::path program_dir = app.program_dir();
  if (program_dir.empty()) return reply(CommandResult::error(errors::no_parent_dir()));
  const std::filesystem::path sidecar = resolve_sidecar_path(program_dir);

  // 6. The console line.
  console_line(sidecar, model);

  // 7-10. One analyser process for this frame; the exchange goes on without
  // this thread, and the answer is made where it ends.
  const std::string model_arg = utf8_error(model.native()) ? std::string(kModelFile) : model.native();
  start_child(sidecar, {model_arg}, std::move(frame),
              [sidecar, reply = std::move(reply)](ChildRun run) { reply(answer_from(run, sidecar)); });
}

CommandResult analyze_frame(AppHandle& app, const std::string& frame_data_base64) {
  std::promise<CommandResult> answer;
  auto future = answer.get_future();
  analyze_frame(app, frame_data_base64, [&answer](CommandResult r) { answer.set_value(std::move(r)); });
  return future.get();
}

}  // namespace zelvane::analysis
