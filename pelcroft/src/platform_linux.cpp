#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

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

void* allocate_large(std::size_t bytes) {
  constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
  const std::size_t size = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  void* p = std::aligned_alloc(HUGE_PAGE, size);
  if (!p) throw std::bad_alloc();
  ::madvise(p, size, MADV_HUGEPAGE);  // a hint: without huge pages the buffer still works
  return p;
}

}  // namespace pelcroft::platform
