// The rules that name a process from what the system shows of it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvane/platform/processes.h"

using namespace zelvane::platform;

TEST(ProcessNames, ExecutableFileName) {
  struct Case {
    std::string_view link;
    std::string_view name;
  } cases[] = {
      {"/usr/bin/gnome-calculator", "gnome-calculator"},
      {"/tmp/gnome-calculator (deleted)", "gnome-calculator"},
      {"/tmp/a b (deleted) (deleted)", "a b (deleted)"},
      // A memory file: the file name of its name.
      {"/memfd:gnome-calculator (deleted)", "gnome-calculator"},
      {"/memfd:folder/gnome-calculator (deleted)", "gnome-calculator"},
      {"/memfd: (deleted)", ""},
      // Files that only look like one.
      {"/memfd:gnome-calculator", "memfd:gnome-calculator"},
      {"/tmp/memfd:gnome-calculator (deleted)", "memfd:gnome-calculator"},
  };
  for (auto& c : cases) EXPECT_EQ(executable_file_name(c.link), c.name) << c.link;
}

TEST(ProcessNames, TheProgramTheLoaderRuns) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::optional<std::string_view> program;
  } cases[] = {
      {{"ld.so", "./calc"}, "./calc"},
      {{"ld.so", "calc", "--list", "x"}, "calc"},
      {{"ld.so", "--list", "./calc"}, "./calc"},
      {{"ld.so", "--verify", "--inhibit-cache", "--list-diagnostics", "calc"}, "calc"},
      {{"ld.so", "--library-path", "/opt/lib", "calc"}, "calc"},
      {{"ld.so", "--argv0", "other", "./calc"}, "./calc"},
      {{"ld.so", "--preload", "a.so b.so", "--audit", "x.so", "--inhibit-rpath", "y", "--glibc-hwcaps-prepend", "z",
        "--glibc-hwcaps-mask", "w", "calc"},
       "calc"},
      {{"ld.so", "-x"}, "-x"},
      {{"ld.so", "--", "calc"}, "calc"},
      // It runs nothing.
      {{"ld.so"}, std::nullopt},
      {{}, std::nullopt},
      {{"ld.so", "--library-path", "calc"}, std::nullopt},
      {{"ld.so", "--argv0"}, std::nullopt},
      {{"ld.so", "--help", "calc"}, std::nullopt},
      {{"ld.so", "--version"}, std::nullopt},
      {{"ld.so", "--list-tunables"}, std::nullopt},
      {{"ld.so", "--unknown-option", "calc"}, std::nullopt},
      {{"ld.so", "--"}, std::nullopt},
  };
  for (auto& c : cases) {
    std::string shown;
    for (auto a : c.arguments) shown += std::string(a) + " ";
    EXPECT_EQ(loader_program(c.arguments), c.program) << shown;
  }
}

TEST(ProcessNames, TheSystemsDynamicLoader) {
  char* real = realpath("/lib64/ld-linux-x86-64.so.2", nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_TRUE(is_dynamic_loader(real));
  free(real);
  EXPECT_TRUE(is_dynamic_loader("/lib64/ld-linux-x86-64.so.2"));
  EXPECT_FALSE(is_dynamic_loader("/usr/bin/sleep"));
  EXPECT_FALSE(is_dynamic_loader("/tmp/ld-linux-x86-64.so.2"));
  EXPECT_FALSE(is_dynamic_loader(""));
}
