#include "app/engine_guard.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>

extern char** environ;

namespace zelvane::app {

namespace {

constexpr std::string_view kRemoteDebuggingEnv = "QTWEBENGINE_REMOTE_DEBUGGING";
constexpr std::string_view kProcessPathEnv = "QTWEBENGINEPROCESS_PATH";
constexpr std::string_view kFlagsEnv = "QTWEBENGINE_CHROMIUM_FLAGS";
// The engine's ways to take its sandbox off or to weaken it: the first adds
// --no-sandbox to every engine process; the second leaves them open to a
// debugger; the third names a program that the engine runs as the sandbox's
// helper where the kernel has no user namespaces.
constexpr std::string_view kSandboxOffEnv = "QTWEBENGINE_DISABLE_SANDBOX";
constexpr std::string_view kSandboxDebuggingEnv = "CHROME_SANDBOX_DEBUGGING";
constexpr std::string_view kSandboxHelperEnv = "CHROME_DEVEL_SANDBOX";
// Folders and libraries in place of the installed ones: the engine's resources
// (with its ICU data), translations and spelling dictionaries, the toolkit's
// Vulkan library.
constexpr std::string_view kInstalledFilesEnvs[] = {"QTWEBENGINE_RESOURCES_PATH", "QTWEBENGINE_LOCALES_PATH",
                                                    "QTWEBENGINE_DICTIONARIES_PATH", "QT_VULKAN_LIB"};
constexpr std::string_view kPlatformEnv = "QT_QPA_PLATFORM";
// The toolkit's plugins: where they come from and which extra ones it loads.
constexpr std::string_view kPluginEnvs[] = {"QT_QPA_PLATFORM_PLUGIN_PATH", "QT_PLUGIN_PATH", "QT_QPA_PLATFORMTHEME",
                                            "QT_QPA_GENERIC_PLUGINS"};

// The one window system a release build runs on.
constexpr std::string_view kPlatform = "xcb";

// The engine switches a release build takes from QTWEBENGINE_CHROMIUM_FLAGS,
// bare (no value). "disable-gpu": the engine's way out when a graphics driver
// draws the exam window black; it turns a feature off and reaches nothing.
constexpr std::string_view kAllowedEngineSwitches[] = {"disable-gpu"};

// The rest of the environment: a release build keeps only what the program,
// the toolkit and the engine need to run in the user's desktop session, and
// drops every other variable, whatever library below the program would read
// it (graphics drivers, Vulkan and EGL loaders, media, GIO and GTK modules,
// sound, TLS settings). The variables of the display and its key, the user,
// their folders and the session's bus:
constexpr std::string_view kAllowedVariables[] = {
    "DISPLAY", "XAUTHORITY", "HOME", "USER", "LOGNAME", "PATH", "TMPDIR", "TZ", "DBUS_SESSION_BUS_ADDRESS",
    "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_DIRS",
    "XDG_DATA_DIRS",
    // Which desktop runs: how the system's URL handler opens a link.
    "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION",
    // The user's input method (the toolkit's plugin of that name comes from
    // the installed plugin folder only).
    "XMODIFIERS", "QT_IM_MODULE",
    // Scaling and accessibility of the window.
    "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_ENABLE_HIGHDPI_SCALING",
    "QT_SCALE_FACTOR_ROUNDING_POLICY", "QT_FONT_DPI", "QT_ACCESSIBILITY", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON",
    // The network's proxy, as a school or company network sets it.
    "http_proxy", "https_proxy", "no_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY",
    // The program's own settings for applicants (README, "Settings of the program").
    "ZELVANE_PROFILE_DIR", "ZELVANE_INSTANCE_KEY"};
// The locale, by name: the C library reads a value that holds a '/' as the
// folder of the locale's files, so such a value is dropped.
constexpr std::string_view kLocaleVariables[] = {"LANG",         "LANGUAGE",       "LC_ALL",           "LC_CTYPE",
                                                 "LC_NUMERIC",   "LC_TIME",        "LC_COLLATE",       "LC_MONETARY",
                                                 "LC_MESSAGES",  "LC_PAPER",       "LC_NAME",          "LC_ADDRESS",
                                                 "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"};
// A dropped variable is said on standard error when it belongs to a library
// that loads code or files after its setting: its name begins with one of
// these (the system's loader and C library, the toolkit, the engine, the
// graphics, media, sound, desktop and TLS libraries below them, ONNX Runtime
// in pelcroft, the program's own) or holds "PATH" (a search path). The rest
// (a shell's, a terminal's, other programs' settings) goes silently.
constexpr std::string_view kLoaderPrefixes[] = {
    "LD_",    "GLIBC_",      "GCONV_", "LOCPATH",  "NLSPATH", "QT_",    "QTWEBENGINE", "QSG_",    "QML",    "QV4_",
    "CHROME", "LIBGL_",      "MESA",   "GALLIUM_", "EGL_",    "__EGL_", "__GL",        "GBM_",    "DRI_",   "VK_",
    "LIBVA_", "VDPAU_",      "GST_",   "GIO_",     "GTK",     "GDK_",   "GSETTINGS_",  "ALSA",    "PULSE_", "PIPEWIRE_",
    "SPA_",   "FONTCONFIG_", "FC_",    "OPENSSL_", "SSL_",    "NSS_",   "ORT_",        "ZELVANE_"};
// The dynamic loader reads its variables before the program runs: the program
// cannot refuse them for itself, and hands them to none of its processes.
constexpr std::string_view kLoaderBeforeStart[] = {"LD_", "GLIBC_TUNABLES"};

constexpr std::string_view kNoDebugging = "this build does not allow remote debugging";
constexpr std::string_view kOwnProcesses = "this build runs only its own engine processes";
constexpr std::string_view kNoEngineSwitches = "this build takes no engine switches from outside";
constexpr std::string_view kOnlyX11 = "this build runs only on X11 (xcb)";
constexpr std::string_view kOwnPlugins = "this build loads only the toolkit's installed plugins";
constexpr std::string_view kNoOptions = "this build takes no options from the command line";
constexpr std::string_view kSandboxOn = "this build keeps the web engine's sandbox on";
constexpr std::string_view kInstalledFiles =
    "this build reads the engine's and the toolkit's files only where they are installed";
constexpr std::string_view kAllowListOnly = "this build keeps only the variables of its allow-list";
constexpr std::string_view kReadBeforeStart =
    "the system's loader read it before this program started; this build passes it to none of its processes";
constexpr std::string_view kLocaleByName = "this build takes a locale by name, not from a folder";
constexpr std::string_view kNotAsRoot =
    "zelvane: this build does not run as root, where the web engine cannot sandbox the exam pages; "
    "start supervisor as an ordinary user (not with sudo or su)";

// The toolkit's options that take the next argument as their value.
constexpr std::string_view kOptionsWithValue[] = {"platform",        "platformpluginpath",
                                                  "platformtheme",   "plugin",
                                                  "qwindowgeometry", "geometry",
                                                  "qwindowtitle",    "title",
                                                  "qwindowicon",     "icon",
                                                  "display",         "name",
                                                  "session",         "style",
                                                  "stylesheet"};

// The engine trims these from every switch before reading it.
constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";

std::string_view trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(kAsciiWhitespace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kAsciiWhitespace) - first + 1);
}

// The text for a line on standard error: control characters (C0, DEL and,
// in UTF-8, C1) and the line and paragraph separators escaped, so each note
// stays one line for every tool that reads it and shows what was given.
std::string shown(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += std::string("\\x") + kHex[u >> 4] + kHex[u & 15];
        } else if (u == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {  // U+0080 to U+009F
          out += std::string("\\u00") + kHex[next(1) >> 4] + kHex[next(1) & 15];
          i += 1;
        } else if (u == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {  // U+2028, U+2029
          out += next(2) == 0xa8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// An option's name without its one or two leading dashes and its "=value";
// nullopt for an argument that is no option.
std::optional<std::string_view> option_name(std::string_view arg) {
  arg = trim_ascii(arg);
  if (!arg.starts_with('-')) return std::nullopt;
  arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
  return arg.substr(0, arg.find('='));
}

// The flag text split into items as the engine's own reader does: on
// whitespace, with double quotes grouping (and removed).
std::vector<std::string> flag_items(std::string_view flags) {
  std::vector<std::string> items;
  std::string item;
  bool quoted = false, in_item = false;
  for (const char c : flags) {
    if (c == '"') {
      quoted = !quoted;
      in_item = true;
    } else if (kAsciiWhitespace.find(c) != std::string_view::npos && !quoted) {
      if (in_item) items.push_back(item);
      item.clear();
      in_item = false;
    } else {
      item += c;
      in_item = true;
    }
  }
  if (in_item) items.push_back(item);
  return items;
}

// The allow-listed switch an item names, in the engine's own spelling.
std::optional<std::string> allowed_engine_switch(std::string_view item) {
  const std::string_view trimmed = trim_ascii(item);
  if (!trimmed.starts_with('-')) return std::nullopt;
  const std::optional<std::string_view> name = option_name(trimmed);
  if (!name || trimmed.find('=') != std::string_view::npos) return std::nullopt;
  for (const std::string_view allowed : kAllowedEngineSwitches)
    if (*name == allowed) return "--" + std::string(allowed);
  return std::nullopt;
}

// Why the engine may not have a switch: what the named ways in do, else the
// general rule.
std::string_view engine_refusal(std::string_view item) {
  const std::string name(option_name(item).value_or(""));
  if (name.starts_with("remote-debugging") || name == "remote-allow-origins" || name == "auto-open-devtools-for-tabs")
    return kNoDebugging;
  if (name.ends_with("-cmd-prefix") || name.ends_with("-launcher") || name == "browser-subprocess-path")
    return kOwnProcesses;
  return kNoEngineSwitches;
}

bool starts_with_any(std::string_view name, std::span<const std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [name](std::string_view prefix) { return name.starts_with(prefix); });
}

bool in_list(std::string_view name, std::span<const std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

}  // namespace

GuardedInputs guard_engine_inputs(EngineInputs inputs, bool remote_debugging_honoured) {
  GuardedInputs out;
  if (remote_debugging_honoured) {
    out.inputs = std::move(inputs);
    return out;
  }
  auto note = [&out](std::string_view a, std::string_view b, std::string_view why) {
    out.notes.push_back("zelvane: " + std::string(a) + std::string(b) + ": " + std::string(why));
  };
  std::map<std::string, std::string>& env = inputs.environment;
  auto take = [&env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    std::string value = std::move(it->second);
    env.erase(it);
    return value;
  };

  if (take(kRemoteDebuggingEnv)) note(kRemoteDebuggingEnv, " is ignored", kNoDebugging);
  if (take(kProcessPathEnv)) note(kProcessPathEnv, " is ignored", kOwnProcesses);
  if (take(kSandboxOffEnv)) note(kSandboxOffEnv, " is ignored", kSandboxOn);
  if (take(kSandboxDebuggingEnv)) note(kSandboxDebuggingEnv, " is ignored", kSandboxOn);
  if (take(kSandboxHelperEnv)) note(kSandboxHelperEnv, " is ignored", kOwnProcesses);
  for (const std::string_view name : kInstalledFilesEnvs)
    if (take(name)) note(name, " is ignored", kInstalledFiles);
  if (const std::optional<std::string> flags = take(kFlagsEnv)) {
    std::string kept;
    for (const std::string& item : flag_items(*flags)) {
      if (const std::optional<std::string> allowed = allowed_engine_switch(item))
        kept += (kept.empty() ? "" : " ") + *allowed;
      else
        note("removed " + shown(item), " from " + std::string(kFlagsEnv), engine_refusal(item));
    }
    if (!kept.empty()) env[std::string(kFlagsEnv)] = kept;
  }
  if (const std::optional<std::string> platform = take(kPlatformEnv); platform && trim_ascii(*platform) != kPlatform)
    note(std::string(kPlatformEnv) + "=" + shown(*platform), " is ignored", kOnlyX11);
  env[std::string(kPlatformEnv)] = std::string(kPlatform);
  for (const std::string_view name : kPluginEnvs)
    if (take(name)) note(name, " is ignored", kOwnPlugins);

  // Everything else: what the allow-list names stays, the rest goes.
  for (auto it = env.begin(); it != env.end();) {
    const std::string& name = it->first;
    const bool locale = in_list(name, kLocaleVariables);
    if (name == kFlagsEnv || name == kPlatformEnv || in_list(name, kAllowedVariables) ||
        (locale && it->second.find('/') == std::string::npos)) {
      ++it;
      continue;
    }
    if (locale)
      note(shown(name) + "=" + shown(it->second), " is ignored", kLocaleByName);
    else if (starts_with_any(name, kLoaderBeforeStart))
      note(shown(name), " is ignored", kReadBeforeStart);
    else if (starts_with_any(name, kLoaderPrefixes) || name.find("PATH") != std::string::npos)
      note(shown(name), " is ignored", kAllowListOnly);
    it = env.erase(it);
  }

  // The command line keeps the program path and the arguments that are no
  // options (a deep link). Everything from --webEngineArgs on is the engine's.
  std::vector<std::string> args;
  bool engine_args = false;
  for (std::size_t i = 0; i < inputs.args.size(); ++i) {
    std::string& arg = inputs.args[i];
    const std::optional<std::string_view> name = i > 0 ? option_name(arg) : std::nullopt;
    if (name && *name == "webEngineArgs") engine_args = true;
    if (!name && !engine_args) {
      args.push_back(std::move(arg));
      continue;
    }
    std::string item = shown(arg);
    const bool takes_value = !engine_args && trim_ascii(arg).find('=') == std::string_view::npos &&
                             std::ranges::find(kOptionsWithValue, *name) != std::end(kOptionsWithValue);
    if (takes_value && i + 1 < inputs.args.size()) item += " " + shown(inputs.args[++i]);
    note("removed " + item, " from the command line", engine_args ? engine_refusal(arg) : kNoOptions);
  }
  inputs.args = std::move(args);
  out.inputs = std::move(inputs);
  return out;
}

bool running_as_superuser() { return ::getuid() == 0 || ::geteuid() == 0; }

std::optional<std::string> release_start_refusal(bool superuser, bool remote_debugging_honoured) {
  if (remote_debugging_honoured || !superuser) return std::nullopt;
  return std::string(kNotAsRoot);
}

void guard_engine_start(int& argc, char** argv, bool remote_debugging_honoured) {
  if (remote_debugging_honoured) return;
  EngineInputs given;
  // The first entry of a name wins, as for getenv; an entry without '=' names nothing.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry = *e;
    const auto equals = entry.find('=');
    if (equals != std::string_view::npos && equals > 0)
      given.environment.emplace(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
  }
  given.args.assign(argv, argv + argc);
  const GuardedInputs guarded = guard_engine_inputs(given, remote_debugging_honoured);

  ::clearenv();
  for (const auto& [name, value] : guarded.inputs.environment) ::setenv(name.c_str(), value.c_str(), 1);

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
