// The IPC frame reader and the Message record. The first byte picks the frame limit (handshake or message); the
// rest is the byte stream of a connection. Every frame must give a value, the end or an error, never crash, leak
// or hang; a Message that reads back must write a text that reads back as the same Message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/io.h"
#include "native_messaging/ipc_wire.h"

using namespace larkspire;
using namespace larkspire::native_messaging;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    auto const limit = (data[0] & 1) != 0 ? ipc::handshake_frame_limit : std::size_t(1) << 16;
    auto const bytes = std::as_bytes(std::span(data + 1, size - 1));
    MemoryReader reader(bytes);
    while (true) {
        auto frame = ipc::read_frame(reader, limit);
        if (!frame || !*frame)
            break;
        auto message = Message::read(**frame);
        if (!message)
            continue;
        auto again = Message::read(Json::parse(message->write_json()));
        if (!again || again->id != message->id || again->type != message->type
            || again->response_to != message->response_to)
            std::abort();
    }
    (void)ipc::parse_marker(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
    return 0;
}
