#include "platform/standard_streams.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.h"

namespace larkspire::platform {

namespace {

IoError os_error(int code)
{
    return { IoErrorKind::Other, fmt::format("{} (os error {})", std::strerror(code), code) };
}

class DescriptorReader final : public ByteReader {
public:
    IoResult<std::size_t> read_some(std::span<std::byte> buffer) override
    {
        while (true) {
            auto const count = ::read(0, buffer.data(), buffer.size());
            if (count >= 0)
                return static_cast<std::size_t>(count);
            if (errno != EINTR)
                return std::unexpected(os_error(errno));
        }
    }
};

class DescriptorWriter final : public ByteWriter {
public:
    explicit DescriptorWriter(int descriptor)
        : m_descriptor(descriptor)
    {
    }
    IoResult<> write_all(std::span<std::byte const> bytes) override
    {
        if (m_descriptor < 0)
            return io_error(IoErrorKind::Other, "standard output is not open");
        if (int const code = larkspire::write_all(
                m_descriptor, std::string_view { reinterpret_cast<char const*>(bytes.data()), bytes.size() });
            code != 0)
            return std::unexpected(os_error(code));
        return {};
    }

private:
    int m_descriptor;
};

} // namespace

ByteReader& standard_input()
{
    static DescriptorReader reader;
    return reader;
}

ByteWriter& take_standard_output()
{
    static DescriptorWriter writer([] {
        int const own = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        if (own >= 0)
            ::dup2(2, 1);
        return own;
    }());
    return writer;
}

} // namespace larkspire::platform
