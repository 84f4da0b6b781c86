#pragma once
// Gives the memory the allocator holds free back to the system.

namespace nimbrel {

// The allocator keeps what was freed for later use, in every thread's own
// pool; after a large load (a store of many rows, made in a few threads,
// with its file and scratch let go) that is tens of megabytes that stay
// resident. This returns the whole free pages of every pool. It takes a few
// milliseconds: call it after work that freed much, not in a loop.
void ReturnFreeMemory();

} // namespace nimbrel
