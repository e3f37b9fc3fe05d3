#include "auth/credentials.h"

#include <cstddef>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace larkspire::auth::credentials {

namespace {

// The store's code and, after ": ", its words, so that a code that says nothing on its own still tells what
// went wrong.
std::unexpected<Error> store_failure(
    std::string_view operation, std::string_view account, platform::CredentialStoreError const& error)
{
    auto message = fmt::format("{} credential {} failed with error {}", operation, account, error.code);
    if (!error.detail.empty())
        message += fmt::format(": {}", error.detail);
    return error_text(std::move(message));
}

// The length of the UTF-8 sequence that a lead byte starts; 0 for a byte that starts none.
int sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead < 0xC2)
        return 0;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    if (lead < 0xF5)
        return 4;
    return 0;
}

// The allowed range of the byte after the lead excludes overlong forms, surrogates and code points above
// U+10FFFF.
bool valid_second_byte(unsigned char lead, unsigned char second)
{
    switch (lead) {
    case 0xE0:
        return second >= 0xA0 && second <= 0xBF;
    case 0xED:
        return second >= 0x80 && second <= 0x9F;
    case 0xF0:
        return second >= 0x90 && second <= 0xBF;
    case 0xF4:
        return second >= 0x80 && second <= 0x8F;
    default:
        return second >= 0x80 && second <= 0xBF;
    }
}

// The common decoding error: a bad sequence counts the bytes up to the first that can't belong to it; a
// sequence cut off by the end of the bytes is incomplete.
Result<> check_utf8(std::string_view bytes)
{
    std::size_t index = 0;
    while (index < bytes.size()) {
        std::size_t const start = index;
        auto const lead = static_cast<unsigned char>(bytes[index]);
        int const length = sequence_length(lead);
        auto invalid = [&](int invalid_length) {
            return error_text(fmt::format("invalid utf-8 sequence of {} bytes from index {}", invalid_length, start));
        };
        if (length == 0)
            return invalid(1);
        for (int position = 1; position < length; ++position) {
            if (start + position >= bytes.size())
                return error_text(fmt::format("incomplete utf-8 byte sequence from index {}", start));
            auto const byte = static_cast<unsigned char>(bytes[start + position]);
            bool const fits = position == 1 ? valid_second_byte(lead, byte) : (byte & 0xC0) == 0x80;
            if (!fits)
                return invalid(position);
        }
        index = start + length;
    }
    return {};
}

} // namespace

Result<> write(platform::Credentials& store, std::string_view service, std::string_view account, std::string_view value)
{
    // A 32-bit length is the cap of the strictest credential store the agent runs on; keeping it everywhere
    // means a value stored on one platform fits them all.
    if (value.size() > std::numeric_limits<std::uint32_t>::max())
        return error_text("number too large to fit in target type");
    auto written = store.write(service, account, value);
    if (!written)
        return store_failure("Writing", account, written.error());
    return {};
}

Result<std::optional<std::string>> read(
    platform::Credentials& store, std::string_view service, std::string_view account)
{
    auto value = store.read(service, account);
    if (!value)
        return store_failure("Reading", account, value.error());
    if (*value) {
        auto const checked = check_utf8(**value);
        if (!checked)
            return std::unexpected(checked.error());
    }
    return std::move(value).value();
}

Result<> remove(platform::Credentials& store, std::string_view service, std::string_view account)
{
    auto removed = store.remove(service, account);
    if (!removed)
        return store_failure("Deleting", account, removed.error());
    return {};
}

} // namespace larkspire::auth::credentials
