#include "platform/allocator.h"

#include <malloc.h>

namespace tarvo::platform {

namespace {
// Two arenas: the main one and one the session threads share; more only
// spread the same frame buffers over more retained heaps.
constexpr int kMaxArenas = 2;
}  // namespace

void limit_allocator_arenas() { mallopt(M_ARENA_MAX, kMaxArenas); }

void release_free_memory() { malloc_trim(0); }

}  // namespace tarvo::platform
