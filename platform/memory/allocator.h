#ifndef PLATFORM_MEMORY_ALLOCATOR_H_
#define PLATFORM_MEMORY_ALLOCATOR_H_

namespace memory {

// Sets the heap up for a process that works in bursts and idles between
// them: a block from 128 KiB on always gets a mapping of its own, which
// goes back to the system when it is freed. By default the allocator
// raises that threshold to the largest such block freed so far, after
// which the big buffers of a burst come from the threads' arenas instead;
// freed, they join an arena's top, which giving free memory back
// (ReturnFreeMemory) never shrinks in any arena but the main one: after
// a collection of many files that kept about 7 MiB for good. Call once,
// at start-up, before any thread starts.
void SetUpAllocator();

// Hands the heap's free memory back to the system, in every arena and
// also between blocks still in use: for a task that has just dropped many
// small blocks (a collection of many files) in a process that then idles.
void ReturnFreeMemory();

}  // namespace memory

#endif  // PLATFORM_MEMORY_ALLOCATOR_H_
