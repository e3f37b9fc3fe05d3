// The readers of an update package: the gzip tar archive and the executable at its top level, the minisign
// signature file against a fixed key and fixed data (the input is the file itself; the target writes it as the
// Base64 text that a release description carries), and the version that a trusted comment names. The first byte
// picks the reader. Every input must give a value or an error, never crash, leak or hang; a verified signature
// gives the trusted comment of its file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "updater/minisign.h"
#include "updater/package.h"
#include "updater/signed_package.h"

using namespace larkspire;
using namespace larkspire::updater;

namespace {

// The public half of a key made for the seed corpus with `minisign -G -W`; fuzz/corpus/update_package/ holds
// signatures of `signed_data` by it.
constexpr std::string_view key_file = "untrusted comment: minisign public key DA7A1F7CE492FB10\n"
                                      "RWQQ+5LkfB962gOuFnXOhLfzR4AEeu07+JDn2LCBk1cxPT/bfluCDUY+\n";
constexpr std::string_view signed_data = "the package";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static std::string const key = base64_encode(key_file);
    if (size == 0)
        return 0;
    std::string_view const rest(reinterpret_cast<char const*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0:
        (void)package::executable_of(rest);
        break;
    case 1: {
        auto const comment = verify_minisign(signed_data, base64_encode(rest), key);
        if (comment) {
            if (rest.find("trusted comment: " + *comment) == std::string_view::npos)
                std::abort();
            (void)check_signed_version(*comment, "2.0.9", "2.0.8");
        }
        break;
    }
    default:
        if (auto const version = signed_version(rest);
            version && rest.find("version:" + *version) == std::string_view::npos)
            std::abort();
        break;
    }
    return 0;
}
