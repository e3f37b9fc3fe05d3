// The process's own id, asked of the system once (and once more in a child made by fork).
#pragma once

#include <cstdint>

namespace larkspire {

std::uint32_t process_id();

} // namespace larkspire
