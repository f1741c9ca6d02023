#include "app/engine_guard.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace zelvane::app {

namespace {

constexpr std::string_view kRemoteDebuggingEnv = "QTWEBENGINE_REMOTE_DEBUGGING";
constexpr std::string_view kProcessPathEnv = "QTWEBENGINEPROCESS_PATH";
constexpr std::string_view kFlagsEnv = "QTWEBENGINE_CHROMIUM_FLAGS";

constexpr std::string_view kNoDebugging = "this build does not allow remote debugging";
constexpr std::string_view kOwnProcesses = "this build runs only its own engine processes";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The switch's name without its prefix ("--" or "-", both switches to the
// engine on this system) and value; empty when the token is no switch.
std::string switch_name(std::string_view token) {
  if (token.starts_with("--"))
    token.remove_prefix(2);
  else if (token.starts_with("-"))
    token.remove_prefix(1);
  else
    return {};
  return lower(token.substr(0, token.find('=')));
}

// Why a switch is refused; nullopt for a switch the engine may have.
std::optional<std::string_view> refusal_reason(std::string_view token) {
  const std::string name = switch_name(token);
  if (name.empty()) return std::nullopt;
  // DevTools over a port, a pipe or a socket, and what widens or opens it.
  if (name.starts_with("remote-debugging") || name == "remote-allow-origins" || name == "auto-open-devtools-for-tabs")
    return kNoDebugging;
  // Another program run as (or in front of) an engine process.
  if (name.ends_with("-cmd-prefix") || name.ends_with("-launcher") || name == "browser-subprocess-path")
    return kOwnProcesses;
  return std::nullopt;
}

}  // namespace

bool is_unsafe_engine_switch(std::string_view token) { return refusal_reason(token).has_value(); }

std::vector<std::string> split_engine_flags(std::string_view flags) {
  std::vector<std::string> tokens;
  std::string token;
  bool quoted = false;
  bool in_token = false;
  for (const char c : flags) {
    if (c == '"') {
      quoted = !quoted;
      in_token = true;
    } else if (c == ' ' && !quoted) {
      if (in_token && !token.empty()) tokens.push_back(token);
      token.clear();
      in_token = false;
    } else {
      token += c;
      in_token = true;
    }
  }
  if (!token.empty()) tokens.push_back(token);
  return tokens;
}

std::string join_engine_flags(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& t : tokens) {
    if (!out.empty()) out += ' ';
    out += t.find(' ') == std::string::npos ? t : '"' + t + '"';
  }
  return out;
}

GuardedInputs guard_engine_inputs(EngineInputs inputs, bool remote_debugging_honoured) {
  GuardedInputs out;
  if (remote_debugging_honoured) {
    out.inputs = std::move(inputs);
    return out;
  }
  auto note = [&out](std::string line) { out.notes.push_back("zelvane: " + std::move(line)); };

  if (inputs.remote_debugging) {
    note(std::string(kRemoteDebuggingEnv) + " is ignored: " + std::string(kNoDebugging));
    inputs.remote_debugging.reset();
  }
  if (inputs.process_path) {
    note(std::string(kProcessPathEnv) + " is ignored: " + std::string(kOwnProcesses));
    inputs.process_path.reset();
  }
  if (inputs.chromium_flags) {
    std::vector<std::string> kept;
    for (std::string& token : split_engine_flags(*inputs.chromium_flags)) {
      if (auto why = refusal_reason(token))
        note("removed " + token + " from " + std::string(kFlagsEnv) + ": " + std::string(*why));
      else
        kept.push_back(std::move(token));
    }
    if (kept.empty())
      inputs.chromium_flags.reset();
    else
      inputs.chromium_flags = join_engine_flags(kept);
  }
  std::vector<std::string> args;
  for (std::size_t i = 0; i < inputs.args.size(); ++i) {
    std::optional<std::string_view> why = i > 0 ? refusal_reason(inputs.args[i]) : std::nullopt;
    if (why)
      note("removed " + inputs.args[i] + " from the command line: " + std::string(*why));
    else
      args.push_back(std::move(inputs.args[i]));
  }
  inputs.args = std::move(args);
  out.inputs = std::move(inputs);
  return out;
}

void guard_engine_start(int& argc, char** argv, bool remote_debugging_honoured) {
  if (remote_debugging_honoured) return;
  auto read = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  EngineInputs given;
  given.remote_debugging = read(kRemoteDebuggingEnv);
  given.process_path = read(kProcessPathEnv);
  given.chromium_flags = read(kFlagsEnv);
  given.args.assign(argv, argv + argc);
  const GuardedInputs guarded = guard_engine_inputs(given, remote_debugging_honoured);

  auto apply = [](std::string_view name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(std::string(name).c_str(), value->c_str(), 1);
    else
      ::unsetenv(std::string(name).c_str());
  };
  apply(kRemoteDebuggingEnv, guarded.inputs.remote_debugging);
  apply(kProcessPathEnv, guarded.inputs.process_path);
  if (guarded.inputs.chromium_flags != given.chromium_flags) apply(kFlagsEnv, guarded.inputs.chromium_flags);

  // Keep the surviving entries of argv (the same strings, in order).
  int kept = 0;
  std::size_t next = 0;
  for (int i = 0; i < argc; ++i) {
    if (next < guarded.inputs.args.size() && guarded.inputs.args[next] == argv[i]) {
      argv[kept++] = argv[i];
      ++next;
    }
  }
  for (int i = kept; i < argc; ++i) argv[i] = nullptr;
  argc = kept;

  for (const std::string& line : guarded.notes) std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace zelvane::app
