#include "platform/FreeMemory.h"

#include <malloc.h>

namespace nimbrel {

void ReturnFreeMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void GiveLargeBlocksBackAtOnce()
{
#if defined(__GLIBC__)
    // A fixed threshold also keeps the allocator from moving it later.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

} // namespace nimbrel
