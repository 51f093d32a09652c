#pragma once
// The process allocator's memory: how many arenas its threads share, and giving freed memory
// back to the system.

namespace mirevolt {

// Threads share at most `arenas` allocator arenas. Each terminal's reader would otherwise take
// an arena of its own, whose freed pages stay with the process after the terminal ended.
// Call before any thread exists.
void limit_allocator_arenas(int arenas);

// Returns the allocator's free pages, in every arena, to the system: a terminal's buffers are
// large and are freed all at once when it ends.
void release_free_memory();

} // namespace mirevolt
