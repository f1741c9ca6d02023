// The program's allocations of 256 KiB or more (decoded image, resize
// buffers, the model input) are written in full right after they are made.
// Served from huge pages where the system offers them, their first touch
// costs a few page faults instead of one per 4 KiB page, which is most of the
// cost of decoding and letterboxing a camera frame. Freed with free() like
// every other allocation, so the standard operator delete fits.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "platform.h"

namespace {
constexpr std::size_t LARGE = std::size_t{256} << 10;
}  // namespace

void* operator new(std::size_t size) {
  if (size >= LARGE) return pelcroft::platform::allocate_large(size);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
