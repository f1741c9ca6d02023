// Start-up's guard of what the engine and the toolkit take from outside: in a
// release build nothing but the allow-listed engine switch reaches the engine,
// the platform is X11 and no plugin folder or extra plugin is taken, with one
// line for each thing removed; a development build keeps everything.
#include "app/engine_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

// POSIX leaves this declaration to the program. The last test here walks the array to save the
// real environment before clearing it.
extern char** environ;

namespace {

using namespace zelvane::app;
using Env = std::map<std::string, std::string>;

// One row serves both modes. The release test compares the guard's result with the kept inputs and
// the notes; the development test compares it with the given inputs and wants no notes. Rows are
// filled by position, so a field moved here changes what the table's values mean.
struct Case {
  const char* what;
  EngineInputs given;
  EngineInputs kept;  // the platform ("xcb") is added to every release result
  // The exact lines in the exact order, already escaped: a tab in the input stands here as a
  // backslash and a t.
  std::vector<std::string> notes;
};

// Each reason begins with its own colon and space, so it joins straight on to a name, a value or a
// source. Whole lines are compared, so the wording has to match the guard's to the letter.
const std::string kNoDebugging = ": this build does not allow remote debugging";
const std::string kOwn = ": this build runs only its own engine processes";
const std::string kNoSwitches = ": this build takes no engine switches from outside";
const std::string kOnlyX11 = ": this build runs only on X11 (xcb)";
const std::string kOwnPlugins = ": this build loads only the toolkit's installed plugins";
const std::string kNoOptions = ": this build takes no options from the command line";
const std::string kSandboxOn = ": this build keeps the web engine's sandbox on";
const std::string kInstalled = ": this build reads the engine's and the toolkit's files only where they are installed";
// The source stands between the item and the reason, hence the leading space: "zelvane: removed
// --no-sandbox from QTWEBENGINE_CHROMIUM_FLAGS: this build takes no engine switches from outside".
const std::string kFromFlags = " from QTWEBENGINE_CHROMIUM_FLAGS";
const std::string kFromArgs = " from the command line";

// Puts the program's path in front, as in a real argv, so args({}) is one element and not an empty
// list.
std::vector<std::string> args(std::vector<std::string> more) {
  more.insert(more.begin(), "/opt/zelvane/supervisor");
  return more;
}

// An input with the engine's flags variable and nothing else. The table also uses it for the
// expected side, where flags("--disable-gpu") is the cleaned variable that is left.
EngineInputs flags(std::string text) { return {{{"QTWEBENGINE_CHROMIUM_FLAGS", std::move(text)}}, args({})}; }

// The item must be given as the line shows it, with the quotes gone and control characters
// escaped.
std::string removed(const std::string& item, const std::string& why) {
  return "zelvane: removed " + item + kFromFlags + why;
}

const std::string kAllowListOnly = ": this build keeps only the variables of its allow-list";
// LD_PRELOAD and its like act in this process before main runs, so dropping them can only keep
// them from processes started later, and the line has to say so.
const std::string kReadBeforeStart =
    ": the system's loader read it before this program started; this build passes it to none of its processes";
// The rejected values in the table all hold a slash: es_PE.UTF-8 stays, while /home/ana/locale,
// ../../home/ana/l and es:/tmp/l are dropped with their value shown.
const std::string kLocaleByName = ": this build takes a locale by name, not from a folder";

// What a desktop session passes that the program, the toolkit and the engine need.
const Env kSession = {{"DISPLAY", ":0"},
                      {"XAUTHORITY", "/home/ana/.Xauthority"},
                      {"HOME", "/home/ana"},
                      {"USER", "ana"},
                      {"LOGNAME", "ana"},
                      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                      {"TMPDIR", "/tmp"},
                      {"TZ", ":America/Lima"},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                      {"XDG_RUNTIME_DIR", "/run/user/1000"},
                      {"XDG_CONFIG_HOME", "/home/ana/.config"},
                      {"XDG_DATA_HOME", "/home/ana/.local/share"},
                      {"XDG_CACHE_HOME", "/home/ana/.cache"},
                      {"XDG_STATE_HOME", "/home/ana/.local/state"},
                      {"XDG_CONFIG_DIRS", "/etc/xdg"},
                      {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
                      {"XDG_CURRENT_DESKTOP", "GNOME"},
                      {"XDG_SESSION_TYPE", "x11"},
                      {"XDG_SESSION_DESKTOP", "gnome"},
                      {"DESKTOP_SESSION", "gnome"},
                      {"LANG", "es_PE.UTF-8"},
                      {"LANGUAGE", "es_PE:es"},
                      {"LC_ALL", "es_PE.UTF-8"},
                      {"LC_TIME", "C"},
                      {"LC_MESSAGES", "es_ES.UTF-8"},
                      {"XMODIFIERS", "@im=ibus"},
                      {"QT_IM_MODULE", "ibus"},
                      {"QT_SCALE_FACTOR", "1.5"},
                      {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                      {"https_proxy", "http://proxy.colegio.pe:3128"},
                      {"NO_PROXY", "localhost"},
                      {"ZELVANE_PROFILE_DIR", "/home/ana/perfil"},
                      {"ZELVANE_INSTANCE_KEY", "com.zelvane"}};

// Variables of libraries below the program that choose which code or files
// they load: each is dropped with a line.
const std::vector<std::string> kLoaderVariables = {"LIBGL_DRIVERS_PATH",
                                                   "LIBGL_ALWAYS_SOFTWARE",
                                                   "MESA_LOADER_DRIVER_OVERRIDE",
                                                   "GALLIUM_DRIVER",
                                                   "__EGL_VENDOR_LIBRARY_FILENAMES",
                                                   "__GLX_VENDOR_LIBRARY_NAME",
                                                   "EGL_PLATFORM",
                                                   "GBM_BACKEND",
                                                   "VK_ICD_FILENAMES",
                                                   "VK_LAYER_PATH",
                                                   "VK_INSTANCE_LAYERS",
                                                   "LIBVA_DRIVERS_PATH",
                                                   "VDPAU_DRIVER",
                                                   "GST_PLUGIN_PATH",
                                                   "GST_PLUGIN_SYSTEM_PATH_1_0",
                                                   "GIO_EXTRA_MODULES",
                                                   "GIO_MODULE_DIR",
                                                   "GTK_MODULES",
                                                   "GTK_PATH",
                                                   "GDK_PIXBUF_MODULE_FILE",
                                                   "GSETTINGS_BACKEND",
                                                   "ALSA_CONFIG_PATH",
                                                   "PULSE_SERVER",
                                                   "PIPEWIRE_MODULE_DIR",
                                                   "SPA_PLUGIN_DIR",
                                                   "FONTCONFIG_FILE",
                                                   "OPENSSL_CONF",
                                                   "OPENSSL_MODULES",
                                                   "SSL_CERT_FILE",
                                                   "NSS_DEFAULT_DB_TYPE",
                                                   "GCONV_PATH",
                                                   "LOCPATH",
                                                   "NLSPATH",
                                                   "ORT_DYLIB_PATH",
                                                   "QT_QUICK_BACKEND",
                                                   "QSG_RHI_BACKEND",
                                                   "QML2_IMPORT_PATH",
                                                   "QT_XCB_GL_INTEGRATION",
                                                   "QTWEBENGINE_OTHER",
                                                   "CHROME_CONFIG_HOME",
                                                   "ZELVANE_PROBE_MARKER",
                                                   "PYTHONPATH",
                                                   "XCURSOR_PATH"};

// The sorted lines for dropped names (the guard goes through them in order).
std::vector<std::string> ignored(std::vector<std::string> names, const std::string& why) {
  // Byte order is the order in which std::map walks its keys, so the list above can stay grouped
  // by library. An underscore sorts after the capitals: ALSA_CONFIG_PATH comes first and
  // __GLX_VENDOR_LIBRARY_NAME last. Without the sort the row would fail on order alone.
  std::sort(names.begin(), names.end());
  for (std::string& name : names) name = "zelvane: " + name + " is ignored" + why;
  return names;
}

// Works on its own copy of the environment, so kSession stays as it is for the expected side of
// the same row. A name already present would get the new value.
Env with(Env env, const std::vector<std::string>& names, const std::string& value) {
  for (const std::string& name : names) env[name] = value;
  return env;
}

// Builds the table anew on each call. Notes follow the order in which the guard looks at things,
// not the order of the row's input: with all sources at once, the engine's own variables come
// first, then the flags, the platform, the plugins and last the command line.
// QTWEBENGINE_DISABLE_SANDBOX is reported before CHROME_SANDBOX_DEBUGGING, whereas the allow-list
// pass goes by name.
std::vector<Case> cases() {
  // No variables and only the program's path. It is also the expected result of many rows: where
  // the last switch is removed, the flags variable must be gone, not left empty.
  const EngineInputs none{{}, args({})};
  // The flag rows fix how the string is cut: at ASCII whitespace outside quotes, with the quotes
  // dropped and whitespace inside them kept. So --renderer-cmd-prefix=/tmp/a b in quotes is one
  // item, and a no-break space does not split. The item is then matched without its outer
  // whitespace, with one dash or two and by exact case: -disable-gpu passes as --disable-gpu,
  // while --disable-GPU, --disable-gpu=1 and ---disable-gpu do not.
  return {
      // The environment beyond the engine's and the toolkit's own variables:
      // an allow-list.
      {"a desktop session's environment", {kSession, args({})}, {kSession, args({})}, {}},
      {"a shell's, a terminal's and other programs' variables, dropped silently",
       {{{"TERM", "xterm-256color"},
         {"SHELL", "/bin/bash"},
         {"PWD", "/home/ana"},
         {"SSH_AUTH_SOCK", "/run/user/1000/ssh"},
         {"EDITOR", "/usr/bin/vi"},
         {"LS_COLORS", "di=01;34"},
         {"WAYLAND_DISPLAY", "wayland-0"},
         {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/bus"}},
        args({})},
       none,
       {}},
      {"the loader variables of the libraries below the program, each said",
       {with(kSession, kLoaderVariables, "/home/ana/x"), args({})},
       {kSession, args({})},
       ignored(kLoaderVariables, kAllowListOnly)},
      {"the dynamic loader's variables, which acted before the program",
       {{{"LD_PRELOAD", "/home/ana/x.so"},
         {"LD_LIBRARY_PATH", "/home/ana/lib"},
         {"LD_AUDIT", "/home/ana/a.so"},
         {"GLIBC_TUNABLES", "glibc.malloc.check=3"}},
        args({})},
       none,
       ignored({"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "GLIBC_TUNABLES"}, kReadBeforeStart)},
      {"a locale named by a folder",
       {{{"LC_ALL", "/home/ana/locale"},
         {"LANG", "../../home/ana/l"},
         {"LANGUAGE", "es:/tmp/l\n"},
         {"LC_CTYPE", "es_PE.UTF-8"}},
        args({})},
       {{{"LC_CTYPE", "es_PE.UTF-8"}}, args({})},
       {"zelvane: LANG=../../home/ana/l is ignored" + kLocaleByName,
        "zelvane: LANGUAGE=es:/tmp/l\\n is ignored" + kLocaleByName,
        "zelvane: LC_ALL=/home/ana/locale is ignored" + kLocaleByName}},
      {"a loader variable whose name holds a line break",
       {{{"LIBGL_\nDRIVERS_PATH", "/tmp/d"}}, args({})},
       none,
       {"zelvane: LIBGL_\\nDRIVERS_PATH is ignored" + kAllowListOnly}},

      {"nothing given", none, none, {}},
      {"the debugging variable, set and empty",
       {{{"QTWEBENGINE_REMOTE_DEBUGGING", ""}}, args({})},
       none,
       {"zelvane: QTWEBENGINE_REMOTE_DEBUGGING is ignored" + kNoDebugging}},
      {"the engine process path",
       {{{"QTWEBENGINEPROCESS_PATH", "/tmp/wrapper.sh"}}, args({})},
       none,
       {"zelvane: QTWEBENGINEPROCESS_PATH is ignored" + kOwn}},

      {"the sandbox taken off or weakened from outside",
       {{{"QTWEBENGINE_DISABLE_SANDBOX", "1"}, {"CHROME_SANDBOX_DEBUGGING", ""}, {"CHROME_DEVEL_SANDBOX", "/tmp/w"}},
        args({})},
       none,
       {"zelvane: QTWEBENGINE_DISABLE_SANDBOX is ignored" + kSandboxOn,
        "zelvane: CHROME_SANDBOX_DEBUGGING is ignored" + kSandboxOn,
        "zelvane: CHROME_DEVEL_SANDBOX is ignored" + kOwn}},
      {"the engine's data folders and the toolkit's Vulkan library",
       {{{"QTWEBENGINE_RESOURCES_PATH", "/tmp/r"},
         {"QTWEBENGINE_LOCALES_PATH", "/tmp/l"},
         {"QTWEBENGINE_DICTIONARIES_PATH", "/tmp/d"},
         {"QT_VULKAN_LIB", "/tmp/v.so"}},
        args({})},
       none,
       {"zelvane: QTWEBENGINE_RESOURCES_PATH is ignored" + kInstalled,
        "zelvane: QTWEBENGINE_LOCALES_PATH is ignored" + kInstalled,
        "zelvane: QTWEBENGINE_DICTIONARIES_PATH is ignored" + kInstalled,
        "zelvane: QT_VULKAN_LIB is ignored" + kInstalled}},

      // The engine flags: only the allow-listed switch, in every spelling the
      // engine reads as it, comes through, and in its own spelling.
      {"the allowed switch", flags("--disable-gpu"), flags("--disable-gpu"), {}},
      {"the allowed switch with one dash, around whitespace and quoted",
       flags("-disable-gpu \t\"\v--disable-gpu\f\"\r\n"),
       flags("--disable-gpu --disable-gpu"),
       {}},
      {"the allowed switch's look-alikes",
       flags("--disable-gpu=1 --disable-GPU ---disable-gpu --disable-gpu-sandbox disable-gpu"),
       none,
       {removed("--disable-gpu=1", kNoSwitches), removed("--disable-GPU", kNoSwitches),
        removed("---disable-gpu", kNoSwitches), removed("--disable-gpu-sandbox", kNoSwitches),
        removed("disable-gpu", kNoSwitches)}},
      {"any other switch, harmless or not",
       flags("--use-fake-device-for-media-stream --js-flags=--x --no-sandbox"),
       none,
       {removed("--use-fake-device-for-media-stream", kNoSwitches), removed("--js-flags=--x", kNoSwitches),
        removed("--no-sandbox", kNoSwitches)}},
      {"whitespace before a switch",
       flags("--disable-gpu\t--remote-debugging-port=9362\n--renderer-cmd-prefix=/tmp/w\v--gpu-launcher=/tmp/w"
             "\f--remote-debugging-pipe\r--browser-subprocess-path=/tmp/w"),
       flags("--disable-gpu"),
       {removed("--remote-debugging-port=9362", kNoDebugging), removed("--renderer-cmd-prefix=/tmp/w", kOwn),
        removed("--gpu-launcher=/tmp/w", kOwn), removed("--remote-debugging-pipe", kNoDebugging),
        removed("--browser-subprocess-path=/tmp/w", kOwn)}},
      {"whitespace inside a quoted switch, before, inside and after",
       flags("\"\t--remote-debugging-port=1\" \"--renderer-cmd-prefix=/tmp/a b\" \"--remote-allow-origins=* \""),
       none,
       {removed("\\t--remote-debugging-port=1", kNoDebugging), removed("--renderer-cmd-prefix=/tmp/a b", kOwn),
        removed("--remote-allow-origins=* ", kNoDebugging)}},
      {"quotes inside a switch, single and double dashes, any case",
       flags("-remote-debugging-port=1 \"--remote-debugging-port\"=2 --REMOTE-DEBUGGING-PORT=3 "
             "--auto-open-devtools-for-tabs --utility-cmd-prefix=/tmp/w"),
       none,
       {removed("-remote-debugging-port=1", kNoDebugging), removed("--remote-debugging-port=2", kNoDebugging),
        removed("--REMOTE-DEBUGGING-PORT=3", kNoSwitches), removed("--auto-open-devtools-for-tabs", kNoDebugging),
        removed("--utility-cmd-prefix=/tmp/w", kOwn)}},
      {"a switch in whitespace other than ASCII",
       flags("--disable-gpu\u00a0--remote-debugging-port=1"),
       none,
       {removed("--disable-gpu\u00a0--remote-debugging-port=1", kNoSwitches)}},
      {"only whitespace", flags(" \t\n "), none, {}},
      // What some tools take as a line break is shown escaped too.
      {"line and paragraph separators and C1 controls in a switch",
       flags("--x\u2028--remote-debugging-port=1\u2029 --y\u0085--z\u009f"),
       none,
       {removed("--x\\u2028--remote-debugging-port=1\\u2029", kNoSwitches),
        removed("--y\\u0085--z\\u009f", kNoSwitches)}},

      // The window system.
      {"the X11 platform", {{{"QT_QPA_PLATFORM", "xcb"}}, args({})}, none, {}},
      {"every other platform",
       {{{"QT_QPA_PLATFORM", "vnc:port=5962"}}, args({})},
       none,
       {"zelvane: QT_QPA_PLATFORM=vnc:port=5962 is ignored" + kOnlyX11}},
      {"a list of platforms",
       {{{"QT_QPA_PLATFORM", "wayland;xcb"}}, args({})},
       none,
       {"zelvane: QT_QPA_PLATFORM=wayland;xcb is ignored" + kOnlyX11}},
      {"a platform after a line break",
       {{{"QT_QPA_PLATFORM", "\nvnc"}}, args({})},
       none,
       {"zelvane: QT_QPA_PLATFORM=\\nvnc is ignored" + kOnlyX11}},
      {"a platform after a line separator",
       {{{"QT_QPA_PLATFORM", "\u2028vnc"}}, args({})},
       none,
       {"zelvane: QT_QPA_PLATFORM=\\u2028vnc is ignored" + kOnlyX11}},
      {"plugin folders, a platform theme and extra plugins",
       {{{"QT_QPA_PLATFORM_PLUGIN_PATH", "/tmp/p"},
         {"QT_PLUGIN_PATH", "/tmp/p"},
         {"QT_QPA_PLATFORMTHEME", "gtk3"},
         {"QT_QPA_GENERIC_PLUGINS", "tuiotouch"}},
        args({})},
       none,
       {"zelvane: QT_QPA_PLATFORM_PLUGIN_PATH is ignored" + kOwnPlugins,
        "zelvane: QT_PLUGIN_PATH is ignored" + kOwnPlugins, "zelvane: QT_QPA_PLATFORMTHEME is ignored" + kOwnPlugins,
        "zelvane: QT_QPA_GENERIC_PLUGINS is ignored" + kOwnPlugins}},

      // The command line keeps the deep link only.
      {"a deep link", {{}, args({"supervisor-app://open/x"})}, {{}, args({"supervisor-app://open/x"})}, {}},
      {"the toolkit's options with their values, one or two dashes, around whitespace",
       {{},
        args({"-platform", "vnc:port=5945", "--platform", "vnc", "\t-platformpluginpath", "/tmp/p", "-plugin ",
              "tuiotouch", "-platformtheme", "gtk3", "--platform=vnc", "-display", ":1", "-stylesheet", "/tmp/s.qss",
              "-testability", "-qmljsdebugger=port:1", "supervisor-app://open/x"})},
       {{}, args({"supervisor-app://open/x"})},
       {"zelvane: removed -platform vnc:port=5945" + kFromArgs + kNoOptions,
        "zelvane: removed --platform vnc" + kFromArgs + kNoOptions,
        "zelvane: removed \\t-platformpluginpath /tmp/p" + kFromArgs + kNoOptions,
        "zelvane: removed -plugin  tuiotouch" + kFromArgs + kNoOptions,
        "zelvane: removed -platformtheme gtk3" + kFromArgs + kNoOptions,
        "zelvane: removed --platform=vnc" + kFromArgs + kNoOptions,
        "zelvane: removed -display :1" + kFromArgs + kNoOptions,
        "zelvane: removed -stylesheet /tmp/s.qss" + kFromArgs + kNoOptions,
        "zelvane: removed -testability" + kFromArgs + kNoOptions,
        "zelvane: removed -qmljsdebugger=port:1" + kFromArgs + kNoOptions}},
      {"an option last, with no value",
       {{}, args({"-platform"})},
       none,
       {"zelvane: removed -platform" + kFromArgs + kNoOptions}},
      {"the engine's arguments after --webEngineArgs, switches or not",
       {{},
        args({"supervisor-app://open/x", "--webEngineArgs", "\t--remote-debugging-port=9222", "--disable-gpu",
              "--renderer-cmd-prefix=gdb", "x"})},
       {{}, args({"supervisor-app://open/x"})},
       {"zelvane: removed --webEngineArgs" + kFromArgs + kNoSwitches,
        "zelvane: removed \\t--remote-debugging-port=9222" + kFromArgs + kNoDebugging,
        "zelvane: removed --disable-gpu" + kFromArgs + kNoSwitches,
        "zelvane: removed --renderer-cmd-prefix=gdb" + kFromArgs + kOwn,
        "zelvane: removed x" + kFromArgs + kNoSwitches}},
      {"all of them at once",
       {{{"QTWEBENGINE_REMOTE_DEBUGGING", "9222"},
         {"QTWEBENGINEPROCESS_PATH", "/tmp/wrapper.sh"},
         {"QTWEBENGINE_CHROMIUM_FLAGS", "--remote-debugging-port=9223"},
         {"QT_QPA_PLATFORM", "vnc"},
         {"QT_PLUGIN_PATH", "/tmp/p"}},
        args({"--remote-debugging-port=9224"})},
       none,
       {"zelvane: QTWEBENGINE_REMOTE_DEBUGGING is ignored" + kNoDebugging,
        "zelvane: QTWEBENGINEPROCESS_PATH is ignored" + kOwn, removed("--remote-debugging-port=9223", kNoDebugging),
        "zelvane: QT_QPA_PLATFORM=vnc is ignored" + kOnlyX11, "zelvane: QT_PLUGIN_PATH is ignored" + kOwnPlugins,
        "zelvane: removed --remote-debugging-port=9224" + kFromArgs + kNoOptions}},
  };
}

// Checks all three parts of the result for each row, so a missing or surplus line fails as surely
// as an input let through.
TEST(EngineGuard, ReleaseStartTakesOnlyWhatItAllows) {
  // A copy, because the expected environment is completed below.
  for (Case c : cases()) {
    const GuardedInputs got = guard_engine_inputs(c.given, /*remote_debugging_honoured=*/false);
    // The platform is set even when none was given, and in place of a rejected one: the row with
    // vnc:port=5962 expects exactly this one variable.
    c.kept.environment["QT_QPA_PLATFORM"] = "xcb";
    // Comparing whole maps also catches what should have gone silently. For the row with TERM,
    // SHELL and the rest, the result must hold the platform and nothing more.
    EXPECT_EQ(got.inputs.environment, c.kept.environment) << c.what;
    // The command-line rows fix which options take the next argument with them: -platform vnc goes
    // as a pair, while -testability goes alone, as does --platform=vnc, which carries its value. A
    // missed pair would leave vnc behind as an argument. After --webEngineArgs everything goes,
    // even --disable-gpu, which the flags variable may hold.
    EXPECT_EQ(got.inputs.args, c.kept.args) << c.what;
    // The reason is part of the check: -remote-debugging-port=1 is refused as debugging, but
    // --REMOTE-DEBUGGING-PORT=3 as just another switch, since names are matched by case.
    EXPECT_EQ(got.notes, c.notes) << c.what;
    for (const std::string& line : got.notes) {
      // A platform given as a line break and vnc must not begin a line of its own in the output,
      // where it could pass for another message. These four are single bytes, so a search for any
      // one of them will do.
      EXPECT_EQ(line.find_first_of("\n\r\v\f"), std::string::npos) << c.what;
      // These take two or three bytes each in UTF-8 and have to be sought whole. A search by
      // single bytes would trip over the no-break space in one row's note, which shares its first
      // byte, 0xC2, with U+0085 and is shown as it is.
      for (const char* separator : {"\u0085", "\u2028", "\u2029"})
        EXPECT_EQ(line.find(separator), std::string::npos) << c.what;
    }
  }
}

// The engine cannot sandbox its processes for the superuser: a release build
// does not start there, a development build does (the tests run as root).
TEST(EngineGuard, ReleaseStartRefusesTheSuperuser) {
  // Compared whole, so the wording is fixed here too. Whether the user is the superuser comes in
  // as an argument, which lets the test cover both answers without changing its user.
  const std::string refusal =
      "zelvane: this build does not run as root, where the web engine cannot sandbox the exam pages; "
      "start supervisor as an ordinary user (not with sudo or su)";
  // Of the four combinations only the superuser with a release build yields a text; an empty
  // optional means that there is no refusal.
  struct {
    bool superuser, honoured;
    std::optional<std::string> refusal;
  } const kCases[] = {
      {true, false, refusal}, {false, false, std::nullopt}, {true, true, std::nullopt}, {false, true, std::nullopt}};
  for (const auto& c : kCases)
    EXPECT_EQ(release_start_refusal(c.superuser, c.honoured), c.refusal) << c.superuser << c.honoured;
}

// The expected side of each row is its own input here, so a new row covers this mode too.
TEST(EngineGuard, DevelopmentStartKeepsEverything) {
  for (const Case& c : cases()) {
    const GuardedInputs got = guard_engine_inputs(c.given, /*remote_debugging_honoured=*/true);
    // No platform is added here either: the row with nothing given must come back with an empty
    // environment.
    EXPECT_EQ(got.inputs.environment, c.given.environment) << c.what;
    EXPECT_EQ(got.inputs.args, c.given.args) << c.what;
    EXPECT_TRUE(got.notes.empty()) << c.what;
  }
}

// The table tests work on values; this one checks that the outcome reaches the process itself,
// through getenv, argc, argv and the error output. It replaces the real environment while it runs,
// so it has to put it back for the tests that follow.
TEST(EngineGuard, AppliesToTheEnvironmentAndArgv) {
  std::vector<std::string> saved;
  // Copies the text, since pointers into the environment are of no use after clearenv. A null
  // pointer ends the array.
  for (char** e = environ; *e; ++e) saved.emplace_back(*e);
  ::clearenv();
  ::setenv("HOME", "/home/ana", 1);
  ::setenv("LIBGL_DRIVERS_PATH", "/home/ana/dri", 1);
  ::setenv("LD_LIBRARY_PATH", "/home/ana/lib", 1);
  ::setenv("TERM", "xterm", 1);
  ::setenv("QTWEBENGINE_REMOTE_DEBUGGING", "9222", 1);
  ::setenv("QTWEBENGINEPROCESS_PATH", "/tmp/wrapper.sh", 1);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu\t--remote-debugging-port=1", 1);
  ::setenv("QT_QPA_PLATFORM", "vnc:port=5962", 1);
  ::setenv("QT_PLUGIN_PATH", "/tmp/p", 1);
  // These strings own the text that argv points to, so they must live as long as it does.
  std::string a0 = "supervisor", a1 = "-platform", a2 = "vnc", a3 = "supervisor-app://open/x", a4 = "--webEngineArgs",
              a5 = "--remote-debugging-port=2";
  // Ends with a null pointer, as main's argv does; argc does not count it.
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
  int argc = 6;
  testing::internal::CaptureStderr();
  guard_engine_start(argc, argv, false);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::getenv("QTWEBENGINE_REMOTE_DEBUGGING"), nullptr);
  EXPECT_EQ(std::getenv("QTWEBENGINEPROCESS_PATH"), nullptr);
  // Rewritten, not unset: the allowed switch before the tab stays and the one after it goes.
  EXPECT_STREQ(std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"), "--disable-gpu");
  EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "xcb");
  EXPECT_EQ(std::getenv("QT_PLUGIN_PATH"), nullptr);
  EXPECT_STREQ(std::getenv("HOME"), "/home/ana");
  EXPECT_EQ(std::getenv("LIBGL_DRIVERS_PATH"), nullptr);
  EXPECT_EQ(std::getenv("LD_LIBRARY_PATH"), nullptr);
  EXPECT_EQ(std::getenv("TERM"), nullptr);
  ASSERT_EQ(argc, 2);
  EXPECT_EQ(argv[0], a0.data());
  // Pointers are compared, not text: a kept argument must be the original string moved up, here
  // from place 3 to place 1.
  EXPECT_EQ(argv[1], a3.data());
  // The shortened array must end in a null pointer at the new count, for code that walks argv
  // without argc.
  EXPECT_EQ(argv[2], nullptr);
  // Ten lines: LIBGL_DRIVERS_PATH, LD_LIBRARY_PATH, the debugging variable, the process path, the
  // debugging switch in the flags, the platform, the plugin folder, -platform vnc as one,
  // --webEngineArgs and the switch after it. HOME is kept and TERM goes unmentioned, so neither
  // counts.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 10) << err;
  EXPECT_NE(err.find("zelvane: LIBGL_DRIVERS_PATH is ignored"), std::string::npos) << err;
  EXPECT_NE(err.find("zelvane: LD_LIBRARY_PATH is ignored"), std::string::npos) << err;
  ::clearenv();
  for (const std::string& entry : saved) {
    // Split at the first equals sign, since a value may hold more of them: A=b=c is the name A and
    // the value b=c.
    const auto equals = entry.find('=');
    // An entry without the sign has no name to set and is passed over. With A= the pointer lands
    // on the closing null byte, which sets an empty value.
    if (equals != std::string::npos) ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
  }
}

}  // namespace
