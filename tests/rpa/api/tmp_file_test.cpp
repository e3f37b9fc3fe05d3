// createTmpFile on real files: names, extensions, strict Base64, and text in the UTF-8 and CP1252 code pages.
#include "rpa/api/tmp_file.h"

#include <filesystem>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "logs/log_fixture.h"
#include "rpa/engine/context.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"

namespace larkspire::rpa::api {
namespace {

class TmpFileTest : public logs::test::LogTest {
protected:
    TmpFileTest()
    {
        RpaContext::Parts parts;
        parts.execution_id = "e1";
        parts.temp_dir = folder / "temp" / "0123456789abcdef0123456789abcdef";
        context = std::make_shared<RpaContext>(std::move(parts));
    }

    CallResult create(std::string const& bytes, std::string const& extension, Json options = nullptr,
        platform::CodePage const* code_page = nullptr)
    {
        std::vector<Json> args { Json(base64_encode(bytes)), Json(extension), std::move(options) };
        return create_tmp_file(
            *context, HostCall { .name = "createTmpFile", .args = args }, code_page ? *code_page : *utf8);
    }
    // The file's bytes, after checking where it lies and how it is named.
    std::string written(CallResult const& result, std::string const& extension)
    {
        EXPECT_TRUE(result) << result.error().message();
        if (!result || !*result)
            return {};
        std::filesystem::path const path = (*result)->get<std::string>();
        EXPECT_EQ(path.parent_path(), context->temp_dir());
        EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("[0-9a-f]{32}\\." + extension))) << path;
        return test::read_text_file(path);
    }

    test::TempFolder folder;
    std::shared_ptr<RpaContext> context;
    std::unique_ptr<platform::CodePage> utf8 = platform::named_code_page("UTF-8");
    std::unique_ptr<platform::CodePage> cp1252 = platform::named_code_page("CP1252");
};

TEST_F(TmpFileTest, ExtensionsAreTenAsciiLettersOrDigitsAtMost)
{
    EXPECT_EQ(written(create("x", ""), "txt"), "x");
    EXPECT_EQ(written(create("x", "Ab3456789Z"), "Ab3456789Z"), "x");
    EXPECT_TRUE(messages().back().starts_with("Created temporary file with extension Ab3456789Z: "))
        << messages().back();
    for (std::string const bad : { "Ab3456789Zx", "../a", "a/b", "a.b", "a-b", "é", " " }) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(create("x", bad).error(),
            (HostError { HostErrorKind::InternalError,
                fmt::format("Failed to create temporary file: invalid extension \"{}\"", bad) }));
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(context->temp_dir()), {}), 2)
        << "nothing written for a refused extension";
}

TEST_F(TmpFileTest, BinaryContentIsWrittenAsDecodedAndBadBase64IsRefused)
{
    EXPECT_EQ(written(create("a\nb", "bin"), "bin"), "a\nb");
    EXPECT_EQ(written(create("", "bin"), "bin"), "");
    EXPECT_EQ(written(create("", "txt", { { "text", true } }, cp1252.get()), "txt"), "");
    for (std::string const bad : { "YQ", "YR==", "Y Q==", "*" }) {
        SCOPED_TRACE(bad);
        std::vector<Json> args { Json(bad), Json("bin"), nullptr };
        auto const refused = create_tmp_file(*context, HostCall { .name = "createTmpFile", .args = args }, *utf8);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().message().starts_with("Failed to create temporary file: "))
            << refused.error().message();
    }
    std::vector<Json> not_text { Json(1), Json("bin"), nullptr };
    EXPECT_EQ(create_tmp_file(*context, HostCall { .name = "createTmpFile", .args = not_text }, *utf8).error().kind,
        HostErrorKind::TypeError);
}

TEST_F(TmpFileTest, TextGetsCrLfLineEndsInTheCodePage)
{
    struct Case {
        std::string text;
        platform::CodePage const* code_page;
        std::optional<std::string> bytes; // None: the code-page error.
    };
    Case const cases[] = {
        { "a\nb", cp1252.get(), "a\r\nb" },
        { "a\r\nb\r\n", cp1252.get(), "a\r\nb\r\n" },
        { "a\rb", cp1252.get(), "a\rb" },
        { "caf\xC3\xA9 \xE2\x82\xAC", cp1252.get(), "caf\xE9 \x80" },
        { "\xE4\xB8\xAD", cp1252.get(), std::nullopt },
        { "\xE4\xB8\xAD\n", utf8.get(), "\xE4\xB8\xAD\r\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const result = create(c.text, "txt", { { "text", true } }, c.code_page);
        if (c.bytes) {
            EXPECT_EQ(written(result, "txt"), *c.bytes);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(),
                "Failed to create temporary file: the text has characters that the Windows code page doesn't have");
        }
    }
    EXPECT_EQ(create("\xFF", "txt", { { "text", true } }).error().message(),
        "Failed to create temporary file: the text is not UTF-8");
}

} // namespace
} // namespace larkspire::rpa::api
