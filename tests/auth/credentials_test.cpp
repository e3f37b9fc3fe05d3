#include "auth/credentials.h"

#include <sys/mman.h>

#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_credentials.h"

namespace larkspire::auth::credentials {
namespace {

using test::FakeCredentials;

constexpr std::string_view service = "nl.larkspire.computerapp";

TEST(Credentials, ReadsUtf8AsTextAndNamesTheIndexWhereInvalidBytesStart)
{
    struct Case {
        std::string_view bytes;
        std::string_view error; // Empty: the bytes read back as they are.
    };
    using namespace std::string_view_literals;
    Case const cases[] = {
        { ""sv, "" },
        { "{\"accessToken\":\"a\"}"sv, "" },
        { "p\xc3\xa4ss \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \x7f"sv, "" }, // Two to four bytes, U+10FFFF.
        { "a\0b\0"sv, "" },                                                          // NUL is a character.
        { "ab\xff"
          "cd"sv,
            "invalid utf-8 sequence of 1 bytes from index 2" },
        { "\xff\xfe"
          "a\0"sv,
            "invalid utf-8 sequence of 1 bytes from index 0" },              // UTF-16 with its byte-order mark.
        { "\xe9\0t\0"sv, "invalid utf-8 sequence of 1 bytes from index 0" }, // "ét" as UTF-16.
        { "\x80"sv, "invalid utf-8 sequence of 1 bytes from index 0" },
        { "x\xc0\xaf"sv, "invalid utf-8 sequence of 1 bytes from index 1" },        // Overlong "/".
        { "x\xe0\x80\xaf"sv, "invalid utf-8 sequence of 1 bytes from index 1" },    // Overlong, three bytes.
        { "\xed\xa0\x80"sv, "invalid utf-8 sequence of 1 bytes from index 0" },     // A surrogate.
        { "\xf4\x90\x80\x80"sv, "invalid utf-8 sequence of 1 bytes from index 0" }, // Above U+10FFFF.
        { "\xf5\x80\x80\x80"sv, "invalid utf-8 sequence of 1 bytes from index 0" },
        { "\xe0\x80"sv, "invalid utf-8 sequence of 1 bytes from index 0" }, // Bad before cut off.
        { "ok\xe2\x82x"sv, "invalid utf-8 sequence of 2 bytes from index 2" },
        { "\xf0\x9f\x98x"sv, "invalid utf-8 sequence of 3 bytes from index 0" },
        { "abc\xe2\x82"sv, "incomplete utf-8 byte sequence from index 3" },
        { "\xc3"sv, "incomplete utf-8 byte sequence from index 0" },
        { "\xf0\x9f\x98\x80\xf0\x9f\x98"sv, "incomplete utf-8 byte sequence from index 4" },
    };
    for (auto const& [bytes, error] : cases) {
        std::string hex;
        for (unsigned char byte : bytes)
            hex += fmt::format(" {:02x}", byte);
        SCOPED_TRACE("bytes" + hex);
        FakeCredentials store;
        store.put(service, accounts::auth_token, std::string(bytes));
        auto const value = read(store, service, accounts::auth_token);
        if (error.empty()) {
            ASSERT_TRUE(value) << value.error().message;
            EXPECT_EQ(value->value_or("(none)"), bytes);
        } else {
            ASSERT_FALSE(value);
            EXPECT_EQ(value.error().message, error);
        }
    }
}

TEST(Credentials, RefusesAValueBeyondA32BitLengthWithoutStoringIt)
{
    // Address space without memory behind it: the length is checked before a byte is read.
    std::size_t const length = std::size_t { std::numeric_limits<std::uint32_t>::max() } + 1;
    void* pages = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    FakeCredentials store;

    auto const written = write(store, service, accounts::auth_token, { static_cast<char const*>(pages), length });

    ::munmap(pages, length);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "number too large to fit in target type");
    EXPECT_EQ(store.stored(service, accounts::auth_token), std::nullopt);
}

TEST(Credentials, FailuresNameTheAccountAndTheStoreCodeWithItsWords)
{
    using Operation = FakeCredentials::Operation;
    struct Case {
        Operation operation;
        std::string_view account;
        platform::CredentialStoreError error;
        std::string_view message;
    };
    Case const cases[] = {
        { Operation::Write, accounts::auth_token, { 2, "Cannot create an item in a locked collection" },
            "Writing credential auth_token failed with error 2: Cannot create an item in a locked collection" },
        { Operation::Read, accounts::auth_token, { 4294967295, "Timeout was reached" },
            "Reading credential auth_token failed with error 4294967295: Timeout was reached" },
        { Operation::Remove, accounts::proxy_password, { 1168, "" },
            "Deleting credential proxy_password failed with error 1168" },
    };
    for (auto const& [operation, account, error, message] : cases) {
        SCOPED_TRACE(message);
        FakeCredentials store;
        store.put(service, account, "secret");
        store.fail(operation, error);

        auto const failure = [&]() -> Result<> {
            switch (operation) {
            case Operation::Write:
                return write(store, service, account, "other");
            case Operation::Read:
                if (auto value = read(store, service, account); !value)
                    return std::unexpected(value.error());
                return {};
            case Operation::Remove:
                return remove(store, service, account);
            }
            return {};
        }();

        ASSERT_FALSE(failure);
        EXPECT_EQ(failure.error().message, message);
        EXPECT_EQ(store.stored(service, account), "secret");
    }
}

} // namespace
} // namespace larkspire::auth::credentials
