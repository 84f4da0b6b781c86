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

void MergeFreedBlocksAtOnce()
{
#if defined(__GLIBC__)
    // No "fast" lists: the per-thread cache in front of them stays.
    mallopt(M_MXFAST, 0);
#endif
}

} // namespace nimbrel
