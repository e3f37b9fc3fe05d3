// The host's standard input: frames of the extension, chunks joined by index in a table with small limits, and
// the ExtensionMessage record. Every input must end in messages, warnings or an error, never crash, leak or hang;
// cutting a data text into pieces must give it back whole.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/io.h"
#include "native_messaging/extension_message.h"

using namespace larkspire;
using namespace larkspire::native_messaging::host;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    MemoryReader reader(std::as_bytes(std::span(data, size)));
    ChunkTable table({ .max_sets = 4, .max_bytes = 4096, .max_age = std::chrono::seconds(60) });
    auto now = std::chrono::steady_clock::time_point {};
    while (true) {
        auto document = read_message(reader);
        if (!document || !*document)
            break;
        now += std::chrono::seconds(7);
        auto outcome = table.add(std::move((*document)->value), now);
        if (!outcome.message)
            continue;
        auto const text = outcome.message->dump();
        auto const pieces = cut_pieces(text, 1 + text.size() % 97);
        std::string joined;
        for (auto piece : pieces)
            joined += piece;
        if (joined != text)
            std::abort();
        if (auto message = read_extension_message({ std::move(*outcome.message), {} }))
            (void)debug_name(message->type);
    }
    return 0;
}
