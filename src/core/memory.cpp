#include "core/memory.h"

#include <malloc.h>

// tcmalloc's call, when the process runs on it (the driver's executable links it). Weak, so
// that programs on the C library's allocator link too.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

namespace core {

void ReleaseFreeMemory() {
  if (MallocExtension_ReleaseFreeMemory)
    MallocExtension_ReleaseFreeMemory();
  else
    malloc_trim(0);
}

}  // namespace core
