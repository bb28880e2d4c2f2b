#pragma once
// How the process hands memory back to the system: glibc's allocator tuned once, and asked
// to give back what its arenas hold. One home for both, so that the tuning is read in one place.

namespace os {

// A request's large buffers (a body, its form) go back to the system when the request ends:
// glibc would otherwise raise its mmap threshold after the first such block is freed and keep
// later ones in its heaps, where a burst of large bodies leaves the memory held. Call once in
// main, before any thread starts.
void TuneAllocator();

// glibc keeps freed memory in the arenas of the threads that used it; this hands it back
// (after a burst of work whose threads have ended, or a client's release).
void ReturnFreeMemory();

}  // namespace os
