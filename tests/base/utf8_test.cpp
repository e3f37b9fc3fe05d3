#include "base/utf8.h"

#include <gtest/gtest.h>

namespace larkspire {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalSubpartOnce)
{
    struct Case {
        std::string_view bytes, text;
    };
    Case const cases[] = {
        { "", "" }, { "plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" },
        { "a\x80z", "a\xef\xbf\xbdz" },                                             // lone continuation byte
        { "\xc3", "\xef\xbf\xbd" },                                                 // cut at the end
        { "\xe2\x82", "\xef\xbf\xbd" },                                             // one subpart of two bytes
        { "\xf0\x9f\x98z", "\xef\xbf\xbdz" },                                       // one subpart of three bytes
        { "a\xf0\x9f\x98", "a\xef\xbf\xbd" },                                       // the same, cut at the end
        { "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd" },                                 // overlong: C0 is never a lead byte
        { "\xe0\x80\xaf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" },                 // overlong three-byte form
        { "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" },                 // surrogate U+D800
        { "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" }, // above U+10FFFF
        { "\xf5\xff", "\xef\xbf\xbd\xef\xbf\xbd" },
        { "\xff"
          "b\x80",
            "\xef\xbf\xbd"
            "b\xef\xbf\xbd" },
        { "\xe2\x82\xe2\x82\xac", "\xef\xbf\xbd\xe2\x82\xac" }, // a broken sequence, then a whole one
    };
    for (auto const& [bytes, text] : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
        EXPECT_EQ(to_utf8_lossy(bytes), text);
        EXPECT_EQ(to_utf8_lossy(std::string(bytes)), text);
        EXPECT_EQ(is_valid_utf8(bytes), bytes == text);
        EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(bytes)));
    }
}

TEST(Utf8Lossy, GivesValidTextBackWithoutACopy)
{
    // Long enough to live outside the string object, so that a copy would have another address.
    std::string text = "caf\xc3\xa9 " + std::string(100, 'x');
    char const* const bytes = text.data();
    std::string const kept = to_utf8_lossy(std::move(text));
    EXPECT_EQ(kept.data(), bytes);
}

TEST(Utf8Cut, NeverEndsInsideACharacter)
{
    std::string_view const text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"; // a, é (2), € (3), 😀 (4): 10 bytes
    std::pair<std::size_t, std::size_t> const cuts[] = {
        { 0, 0 },
        { 1, 1 },
        { 2, 1 },
        { 3, 3 },
        { 4, 3 },
        { 5, 3 },
        { 6, 6 },
        { 7, 6 },
        { 8, 6 },
        { 9, 6 },
        { 10, 10 },
        { 99, 10 },
    };
    for (auto const& [max_bytes, length] : cuts) {
        SCOPED_TRACE(max_bytes);
        EXPECT_EQ(cut_utf8(text, max_bytes), text.substr(0, length));
    }
    // Stray continuation bytes belong to no character; a lead byte keeps the ones it claims.
    EXPECT_EQ(cut_utf8("\x80\x80\x80\x80\x80", 2), "\x80\x80");
    EXPECT_EQ(cut_utf8("\xc3\xa9\xa9\xa9", 3), "\xc3\xa9\xa9");
    EXPECT_EQ(cut_utf8("ab\xe2\x82", 3), "ab");
}

} // namespace
} // namespace larkspire
