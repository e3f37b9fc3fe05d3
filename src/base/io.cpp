#include "base/io.h"

#include <algorithm>
#include <cstring>

namespace larkspire {

IoResult<std::size_t> read_up_to(ByteReader& reader, std::span<std::byte> buffer)
{
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto const count = reader.read_some(buffer.subspan(filled));
        if (!count)
            return std::unexpected(count.error());
        if (*count == 0)
            break;
        filled += *count;
    }
    return filled;
}

IoResult<std::size_t> MemoryReader::read_some(std::span<std::byte> buffer)
{
    auto const count = std::min(buffer.size(), m_rest.size());
    if (count > 0)
        std::memcpy(buffer.data(), m_rest.data(), count);
    m_rest = m_rest.subspan(count);
    return count;
}

} // namespace larkspire
