#pragma once
// The few knobs of the process's memory allocator that matter to a host that
// runs for months and serves one session after another.

namespace tarvo::platform {

// Caps the allocator's per-thread arenas (every thread that allocates
// otherwise gets an arena of its own, and what a session's threads freed
// stays held in theirs long after the session ended), and maps large blocks
// such as frame buffers on their own, so that they go back to the system as
// soon as they are freed. Call it first thing in main, before any thread
// starts.
void configure_allocator();

// Hands the memory an ended session's thread freed back to the system.
void release_free_memory();

}  // namespace tarvo::platform
