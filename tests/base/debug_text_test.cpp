// The quoted form of texts in diagnostics: escapes, control characters and UTF-8 between plain runs.
#include "base/debug_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace larkspire {
namespace {

TEST(DebugQuoted, EscapesWhatNeedsItAndKeepsEveryOtherByte)
{
    struct Case {
        std::string text;
        std::string quoted;
    };
    for (Case const& row : std::vector<Case> {
             { "", R"("")" },
             { "plain text", R"("plain text")" },
             { "say \"hi\"", R"("say \"hi\"")" },
             { "C:\\dir\\", R"("C:\\dir\\")" },
             { "a\nb\rc\td", R"("a\nb\rc\td")" },
             { std::string("nul\0end", 7), R"("nul\0end")" },
             { "\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")" },
             { "caf\xc3\xa9 \xf0\x9f\x98\x80 \xff", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xff\"" },
             { "\"\"", R"("\"\"")" },
         }) {
        EXPECT_EQ(debug_quoted(row.text), row.quoted);
        // Every byte at every place within a word of eight, and after the last whole word.
        for (std::string const& padded : { row.text, "abc" + row.text, "abcdefg" + row.text + "xyz" })
            EXPECT_EQ(debug_quoted_size(padded), debug_quoted(padded).size()) << padded;
    }
    std::string every_byte;
    for (int byte = 0; byte < 256; ++byte)
        every_byte += static_cast<char>(byte);
    EXPECT_EQ(debug_quoted_size(every_byte + every_byte), debug_quoted(every_byte + every_byte).size());
    std::string out = "x=";
    append_debug_quoted(out, "y\n");
    EXPECT_EQ(out, R"(x="y\n")");
    // A megabyte of one run, then an escape at its very end.
    std::string const long_text = std::string(1 << 20, 'a') + "\"";
    EXPECT_EQ(debug_quoted(long_text), "\"" + std::string(1 << 20, 'a') + "\\\"\"");
}

} // namespace
} // namespace larkspire
