// Every block of memory the program gives back is overwritten first, so
// that no text it once held stays readable in freed memory, where a core
// dump or the swap would find it after a lock. The program wipes its own
// buffers where it lets them go (tables, password edits); this reaches the
// buffers it cannot: those of Qt's text documents, layouts and models.
//
// The executable defines free and realloc, which take precedence over the C
// library's for every library the program loads; after wiping they hand the
// block to the C library's own functions. This file is linked as an object
// into the program that shows data (never into a library), so no test tool,
// benchmark or sanitizer build is affected.
#include <malloc.h>
#include <sodium.h>

#include <cstddef>
#include <cstring>

// A sanitizer build keeps its own free and realloc (they check every block).
#if defined(__SANITIZE_ADDRESS__)
#define NIMBREL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define NIMBREL_SANITIZED 1
#endif
#endif

#ifndef NIMBREL_SANITIZED
extern "C" {

void* __libc_malloc(std::size_t size);
void __libc_free(void* block);

void free(void* block) noexcept
{
    if (!block)
        return;
    sodium_memzero(block, malloc_usable_size(block));
    __libc_free(block);
}

// Growing moves the content to a new block and wipes the old one; shrinking
// keeps the block as it is (nothing is given back, so nothing is left
// behind).
void* realloc(void* block, std::size_t size) noexcept
{
    if (!block)
        return __libc_malloc(size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    const std::size_t have = malloc_usable_size(block);
    if (size <= have)
        return block;
    void* grown = __libc_malloc(size);
    if (!grown)
        return nullptr;
    std::memcpy(grown, block, have);
    free(block);
    return grown;
}

} // extern "C"
#endif
