#include "platform/allocator.h"

#include <malloc.h>

// Under AddressSanitizer the sanitizer's own allocator serves every
// allocation; glibc's arenas are unused and trimming them touches state the
// sanitizer never set up.
#if defined(__SANITIZE_ADDRESS__)
#define TARVO_GLIBC_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVO_GLIBC_ALLOCATOR 0
#endif
#endif
#ifndef TARVO_GLIBC_ALLOCATOR
#define TARVO_GLIBC_ALLOCATOR 1
#endif

namespace tarvo::platform {

namespace {
// Two arenas: the main one and one the session threads share; more only
// spread the same frame buffers over more retained heaps.
constexpr int kMaxArenas = 2;
// Blocks from this size on are mapped on their own and unmapped when freed.
// Fixing it also turns off glibc's sliding threshold, which after the first
// freed frame buffer would serve every later one from a heap that keeps
// what a session used after it ended, session after session.
constexpr int kMmapThreshold = 1 << 20;
}  // namespace

void configure_allocator() {
  if constexpr (TARVO_GLIBC_ALLOCATOR) {
    mallopt(M_ARENA_MAX, kMaxArenas);
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  }
}

void release_free_memory() {
  if constexpr (TARVO_GLIBC_ALLOCATOR) malloc_trim(0);
}

}  // namespace tarvo::platform
