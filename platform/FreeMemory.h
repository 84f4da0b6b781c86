#pragma once
// Gives the memory the allocator holds free back to the system.

namespace nimbrel {

// The allocator keeps what was freed for later use, in every thread's own
// pool; after a large load (a store of many rows, made in a few threads,
// with its file and scratch let go) that is tens of megabytes that stay
// resident. This returns the whole free pages inside every pool and the free
// end of the main one (the threads' pools shrink at their end by themselves
// once MergeFreedBlocksAtOnce is in force). It takes a few milliseconds:
// call it after work that freed much, not in a loop.
void ReturnFreeMemory();

// From now on every block of 1 MiB or more (a store's file, a large array)
// is mapped on its own and given back the moment it is freed. Left alone,
// the allocator raises that limit to the size of the first such block freed
// (a whole store file) and keeps the later ones in its pools, where they
// add to the peak while the next store is read. Call it once, early.
void GiveLargeBlocksBackAtOnce();

// From now on a small block freed is merged with its free neighbours at once
// instead of waiting in a list of its size. The rows of a store are made in
// a few threads, each from a pool of its own; once a lock has freed them,
// ReturnFreeMemory cannot give back the free end of those pools, but merged
// blocks reach it and the pool shrinks by itself. Call it once, early.
void MergeFreedBlocksAtOnce();

} // namespace nimbrel
