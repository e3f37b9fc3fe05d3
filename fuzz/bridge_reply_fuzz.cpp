// What the localhost bridge reads from an extension: the reply to its challenge and, after the authentication,
// the text messages of the loop. Every text must end in a reply or an error, never crash, leak or hang; a nonce
// that decodes gives half as many bytes as it has digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browser/bridge_auth.h"
#include "native_messaging/extension_message.h"
#include "native_messaging/ipc_wire.h"

using namespace larkspire;
using namespace larkspire::native_messaging;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    if (auto reply = bridge::read_auth_reply(text)) {
        if (auto const* auth = std::get_if<bridge::AuthReplyAuth>(&*reply); auth && auth->nonce) {
            auto const nonce = ipc::hex_decode(*auth->nonce);
            if (nonce && nonce->size() * 2 != auth->nonce->size())
                std::abort();
        }
    }
    if (auto document = json::parse_document(text)) {
        if (auto message = host::read_extension_message(std::move(*document)))
            (void)host::debug_name(message->type);
    }
    return 0;
}
