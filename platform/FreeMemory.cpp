#include "platform/FreeMemory.h"

#include <malloc.h>

namespace nimbrel {

void ReturnFreeMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace nimbrel
