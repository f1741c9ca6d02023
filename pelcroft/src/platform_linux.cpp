#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pelcroft/pipeline.h"
#include "platform.h"

namespace pelcroft::platform {

std::filesystem::path executable_path() {
  std::string buf(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) throw Error(std::strerror(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void* open_library(const std::filesystem::path& path, std::string& reason) {
  // dlopen searches the system's library paths for a name without a slash;
  // the path names a file relative to the working folder like any other.
  const std::string target = path.native().find('/') == std::string::npos ? "./" + path.native() : path.native();
  void* handle = ::dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* text = ::dlerror();
    reason = text ? text : "unknown error";
  }
  return handle;
}

void* find_symbol(void* library, const char* name) { return ::dlsym(library, name); }

void close_library(void* library) {
  if (library) ::dlclose(library);
}

namespace {

// Address space the process may still map under its cap (RLIMIT_AS); all of
// it when there is no cap.
std::size_t address_space_left() {
  rlimit cap{};
  if (::getrlimit(RLIMIT_AS, &cap) != 0 || cap.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  // The first figure of statm: the pages mapped now.
  char text[64] = {};
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  const std::size_t used =
      n > 0 ? std::strtoull(text, nullptr, 10) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : cap.rlim_cur;
  return cap.rlim_cur > used ? cap.rlim_cur - used : 0;
}

}  // namespace

void prepare_heap() {
#ifdef __GLIBC__
  constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;  // the size the kernel backs a marked range with
  constexpr std::size_t RESERVE = std::size_t{256} << 20;
  // Blocks up to the largest threshold come from the heap instead of a mapping
  // of their own, freed memory stays for the next block, and the runtime's
  // threads share the one heap.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * RESERVE));
  ::mallopt(M_ARENA_MAX, 1);
  const std::size_t reserve = std::min(RESERVE, address_space_left() / 2 / HUGE_PAGE * HUGE_PAGE);
  if (reserve < 2 * HUGE_PAGE) return;  // nothing to gain: the heap grows as usual
  // Grow the heap once by the reserve (address space only: nothing is touched)
  // and mark it for huge pages.
  auto* before = static_cast<char*>(::sbrk(0));
  ::mallopt(M_TOP_PAD, static_cast<int>(reserve));
  void* volatile probe = std::malloc(HUGE_PAGE);  // volatile: the pair must not be optimised away
  std::free(probe);
  ::mallopt(M_TOP_PAD, 128 << 10);
  auto* after = static_cast<char*>(::sbrk(0));
  if (before == reinterpret_cast<char*>(-1) || after <= before) return;
  const auto first = (reinterpret_cast<std::uintptr_t>(before) + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  const auto end = reinterpret_cast<std::uintptr_t>(after) / HUGE_PAGE * HUGE_PAGE;
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);  // a hint only
#endif
}

}  // namespace pelcroft::platform
