// The message that a second start sends the running agent over the instance socket: any text must give the
// command line or an error, never crash, leak or hang, and a command line that reads must cross again intact.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/single_instance.h"

using namespace larkspire::framework;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const start = decode_second_start(std::string_view(reinterpret_cast<char const*>(data), size));
    if (!start)
        return 0;
    auto const message = encode_second_start(*start);
    if (message.size() > max_second_start_size)
        return 0;
    auto const again = decode_second_start(message);
    if (!again || *again != *start)
        std::abort();
    return 0;
}
