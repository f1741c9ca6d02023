// A program that hides its name the ways a forbidden program could, then
// waits. Started by the process tests under forbidden names.
//
//   hiding_helper [--non-dumpable] [--comm NAME] [--clear-arguments] [--then-exec PATH ARGV...]
//
// --non-dumpable     forbids other processes to look into it (as ptrace would)
// --comm NAME        gives itself the kernel's short name NAME
// --clear-arguments  overwrites its arguments, the first one included, with zeros
// --then-exec        once ready, waits for one byte on standard input and then
//                    runs PATH in its place with the arguments ARGV (its
//                    argv[0] first): the same process becomes another program
//
// Writes one byte to standard output once it has done all that, and ends by
// itself after 120 s.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
  bool clear = false;
  char** then_exec = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--non-dumpable") {
      if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 2;
    } else if (arg == "--comm" && i + 1 < argc) {
      if (prctl(PR_SET_NAME, argv[++i], 0, 0, 0) != 0) return 2;
    } else if (arg == "--clear-arguments") {
      clear = true;
    } else if (arg == "--then-exec" && i + 2 < argc) {
      then_exec = argv + i + 1;
      break;
    } else {
      return 2;
    }
  }
  if (clear && argc > 0) {
    // The argument strings lie one after the other.
    char* end = argv[argc - 1] + std::strlen(argv[argc - 1]);
    std::memset(argv[0], 0, static_cast<std::size_t>(end - argv[0]));
  }
  if (write(1, "r", 1) != 1) return 2;
  if (then_exec) {
    // Standard output stays open: the next program writes its own byte.
    char byte;
    if (read(0, &byte, 1) != 1) return 2;
    execv(then_exec[0], then_exec + 1);
    return 2;
  }
  close(1);
  sleep(120);
  return 0;
}
