// The process's own id, asked of the system once (and once more in a child made by fork), and the memory that
// the allocator keeps free handed back to the system.
#pragma once

#include <cstdint>

namespace larkspire {

std::uint32_t process_id();

// Freed memory stays with the allocator, ready for the next allocation; this returns what it can of it (free
// pages inside its heaps too), so that an idle process shrinks after a burst of large allocations.
void return_free_memory();

} // namespace larkspire
