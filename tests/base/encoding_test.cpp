#include "base/encoding.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/random.h"

namespace larkspire {
namespace {

TEST(PercentEncoding, KeepsOnlyUnreservedCharactersAndRoundTripsEveryByte)
{
    EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percent_encode("a b/c?d=e&f+g%h"), "a%20b%2Fc%3Fd%3De%26f%2Bg%25h");
    EXPECT_EQ(percent_encode("caf\xc3\xa9"), "caf%C3%A9");
    EXPECT_EQ(percent_encode("a/b c", "/"), "a/b%20c");

    std::string every_byte;
    for (int byte = 0; byte < 256; ++byte)
        every_byte += static_cast<char>(byte);
    EXPECT_EQ(percent_decode(percent_encode(every_byte)).value(), every_byte);
    EXPECT_EQ(percent_decode("%c3%A9+x").value(), "\xc3\xa9+x");

    for (std::string_view bad : { "%", "%4", "a%zz", "%4g", "100%" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(percent_decode(bad));
    }
}

TEST(Base64Encoding, MatchesTheRfcVectorsInEachAlphabet)
{
    struct Case {
        std::string_view bytes, standard, url_safe_no_padding;
    };
    Case const cases[] = {
        { "", "", "" },
        { "f", "Zg==", "Zg" },
        { "fo", "Zm8=", "Zm8" },
        { "foo", "Zm9v", "Zm9v" },
        { "foob", "Zm9vYg==", "Zm9vYg" },
        { "\xfb\xff\xbf", "+/+/", "-_-_" },
    };
    for (auto const& [bytes, standard, url_safe] : cases) {
        SCOPED_TRACE(standard);
        EXPECT_EQ(base64_encode(bytes), standard);
        EXPECT_EQ(base64_encode(bytes, Base64::UrlSafeNoPadding), url_safe);
        EXPECT_EQ(base64_decode(standard).value(), bytes);
        EXPECT_EQ(base64_decode(url_safe, Base64::UrlSafeNoPadding).value(), bytes);
    }
    for (auto variant : { Base64::Standard, Base64::StandardNoPadding, Base64::UrlSafe, Base64::UrlSafeNoPadding }) {
        for (std::size_t size = 0; size < 40; ++size) {
            std::string bytes(size, '\0');
            random_bytes(std::as_writable_bytes(std::span(bytes)));
            auto decoded = base64_decode(base64_encode(bytes, variant), variant);
            ASSERT_TRUE(decoded) << decoded.error().message;
            EXPECT_EQ(*decoded, bytes);
        }
    }
}

TEST(Base64Encoding, RefusesAnythingButTheCanonicalForm)
{
    struct Case {
        std::string_view text;
        Base64 variant;
        std::string_view error;
    };
    Case const cases[] = {
        { "Zg", Base64::Standard, "missing padding" },
        { "Zm8", Base64::Standard, "missing padding" },
        { "Zg=", Base64::Standard, "invalid length" },
        { "Z", Base64::Standard, "invalid length" },
        { "Zg===", Base64::Standard, "invalid length" },
        { "Zm9v====", Base64::Standard, "invalid padding" },
        { "Zg=a", Base64::Standard, "invalid padding" },
        { "Z===", Base64::Standard, "invalid padding" },
        { "Zh==", Base64::Standard, "invalid trailing bits" }, // "f" with a bit set in the unused part
        { "Zm9=", Base64::Standard, "invalid trailing bits" },
        { "Zm9v\n", Base64::Standard, "invalid byte 0x0a at offset 4" },
        { " Zm9v", Base64::Standard, "invalid character ' ' at offset 0" },
        { "Zm-v", Base64::Standard, "invalid character '-' at offset 2" },
        { "Zm+v", Base64::UrlSafe, "invalid character '+' at offset 2" },
        { "Zg==", Base64::UrlSafeNoPadding, "invalid padding" },
        { "Zm9vY", Base64::UrlSafeNoPadding, "invalid length" },
        { "Zh", Base64::UrlSafeNoPadding, "invalid trailing bits" },
        { "Zm9v\xc3\xa9", Base64::StandardNoPadding, "invalid byte 0xc3 at offset 4" },
    };
    for (auto const& [text, variant, error] : cases) {
        SCOPED_TRACE(text);
        auto decoded = base64_decode(text, variant);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message, error);
    }
}

TEST(HexEncoding, WritesLowerCaseAndReadsOnlyWholeDigitPairs)
{
    EXPECT_EQ(hex_encode(std::string_view("\x00\x01\xab\xff", 4)), "0001abff");
    EXPECT_EQ(hex_decode("0001abFF").value(), std::string_view("\x00\x01\xab\xff", 4));
    EXPECT_EQ(hex_decode("").value(), "");
    EXPECT_EQ(hex_decode("abc").error().message, "odd number of hex digits");
    EXPECT_EQ(hex_decode("ab cd").error().message, "invalid character ' ' at offset 2");
    EXPECT_EQ(hex_decode("0x12").error().message, "invalid character 'x' at offset 1");
}

} // namespace
} // namespace larkspire
