// The argument readers of the host operations. The first byte picks a reader and the argument it reads; the
// rest is the call's argument text, parsed as __host parses it (a JSON array). Every reader must give a value
// or its TypeError, never crash, leak or hang.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "rpa/api/arguments.h"
#include "rpa/api/options.h"
#include "rpa/engine/host_call.h"

namespace {

using namespace larkspire;
using namespace larkspire::rpa::api;

// Reads argument `index` with reader number `choice`.
void read_one(HostCall const& call, std::size_t choice, std::size_t index)
{
    switch (choice) {
    case 0:
        (void)string_argument(call, index);
        break;
    case 1:
        (void)optional_string_argument(call, index);
        break;
    case 2: {
        auto const number = number_argument(call);
        if (number)
            (void)seconds_argument(call.name, *number);
        break;
    }
    case 3: {
        auto const number = optional_number_argument(call, index);
        if (number && *number)
            (void)seconds_argument(call.name, **number);
        break;
    }
    case 4:
        (void)level_argument(call);
        break;
    case 5:
        (void)options_argument<InputOptions>(call, index);
        break;
    case 6:
        (void)options_argument<OutputOptions>(call, index);
        break;
    case 7:
        (void)options_argument<MessageOptions>(call, index);
        break;
    case 8:
        (void)options_argument<CredentialOptions>(call, index);
        break;
    case 9:
        (void)options_argument<TimeoutOptions>(call, index);
        break;
    case 10:
        (void)options_argument<TmpFileOptions>(call, index);
        break;
    case 11:
        (void)options_argument<DefaultAreaOptions>(call, index);
        break;
    case 12:
        (void)argument<json::OneOrMany<std::string>>(call, index);
        break;
    case 13:
        (void)argument<json::OneOrMany<InputType>>(call, index);
        break;
    case 14:
        (void)argument<ChecklistStatus>(call, index);
        break;
    default: {
        // The stack text of a script error, as the host's log operations search it.
        auto const text = optional_string_argument(call, index);
        if (text)
            (void)script_location(text->has_value() ? std::optional<std::string_view>(**text) : std::nullopt);
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t const choice = data[0] & 0x0f;
    std::size_t const index = (data[0] >> 4) & 0x03; // Past the end of the list as well: a missing argument.
    auto parsed = json::parse(std::string_view(reinterpret_cast<char const*>(data + 1), size - 1));
    if (!parsed || !parsed->is_array())
        return 0;
    HostCall const call { .name = "fuzz", .args = parsed->get_ref<Json::array_t const&>() };
    read_one(call, choice, index);
    return 0;
}
