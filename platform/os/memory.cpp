/*
 * Sets fixed mmap and trim thresholds for glibc malloc, and asks it to give back free heap memory.
 */
#include "platform/os/memory.hpp"

#include <malloc.h>

namespace os {

void TuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

void ReturnFreeMemory() {
  malloc_trim(0);
}

}  // namespace os
