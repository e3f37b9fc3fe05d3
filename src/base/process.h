// The process's own id, asked of the system once (and once more in a child made by fork), the memory that the
// allocator keeps free handed back to the system, and the size it gave an allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace larkspire {

std::uint32_t process_id();

// Freed memory stays with the allocator, ready for the next allocation; this returns what it can of it (free
// pages inside its heaps too), so that an idle process shrinks after a burst of large allocations.
void return_free_memory();

// The bytes the allocator reserved for a block from malloc (at least the size asked for).
std::size_t allocation_size(void* pointer);

} // namespace larkspire
