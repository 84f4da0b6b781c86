#pragma once
// Gives the memory the allocator holds free back to the system.

namespace nimbrel {

// The allocator keeps what was freed for later use, in every thread's own
// pool; after a large load (a store of many rows, made in a few threads,
// with its file and scratch let go) that is tens of megabytes that stay
// resident. This returns the whole free pages of every pool. It takes a few
// milliseconds: call it after work that freed much, not in a loop.
void ReturnFreeMemory();

// From now on every block of 1 MiB or more (a store's file, a large array)
// is mapped on its own and given back the moment it is freed. Left alone,
// the allocator raises that limit to the size of the first such block freed
// (a whole store file) and keeps the later ones in its pools, where they
// add to the peak while the next store is read. Call it once, early.
void GiveLargeBlocksBackAtOnce();

} // namespace nimbrel
