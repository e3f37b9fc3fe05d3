// The execution request as the agent reads an rpaExec event's data: the duplicate-aware parse, the request
// reader, then the signature check, which decodes every Base64 image and signature. Nothing may crash, leak or
// hang, whatever the bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sodium.h>

#include "base/encoding.h"
#include "base/json.h"
#include "rpa/engine/exec_request.h"
#include "rpa/engine/signature.h"

namespace {

using namespace larkspire;

// One key pair from a fixed seed (bytes 1, 2, ... 32), so that the corpus can hold requests signed with it and
// the success path is explored too. The same key serves both groups.
rpa::execution::SignatureKeys const& fuzz_keys()
{
    static rpa::execution::SignatureKeys const keys = [] {
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed {};
        for (std::size_t i = 0; i < seed.size(); ++i)
            seed[i] = static_cast<unsigned char>(i + 1);
        std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key {};
        std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key {};
        if (sodium_init() < 0 || crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data()) != 0)
            __builtin_trap();
        std::string const key
            = base64_encode(std::string_view(reinterpret_cast<char const*>(public_key.data()), public_key.size()));
        return rpa::execution::SignatureKeys { .execution = { key }, .vision = { key } };
    }();
    return keys;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const& keys = fuzz_keys();
    auto document = json::parse_document(std::string_view(reinterpret_cast<char const*>(data), size));
    if (!document)
        return 0;
    auto request = rpa::ExecRequest::from_json(std::move(document->value), json::ReadContext(document->duplicates));
    if (!request)
        return 0;
    (void)rpa::execution::verify_signatures(*request, keys);
    return 0;
}
