// What a start brings the frame: the deep link of its command line, and the message in which a second start hands
// its command line over; and the answer to a navigation that a hook may give late or never.
#include "framework/deep_link.h"
#include "framework/single_instance.h"
#include "framework/web_view_hooks.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace larkspire::framework {
namespace {

TEST(DeepLink, OnlyASingleUrlOfAConfiguredSchemeIsALink)
{
    std::vector<std::string> const schemes { "larkspire" };
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> link;
    };
    Case const cases[] = {
        { { "agent", "larkspire://open?x=1" }, "larkspire://open?x=1" },
        { { "agent", "LARKSPIRE://open" }, "LARKSPIRE://open" },
        { { "agent", "larkspire:open" }, "larkspire:open" },
        { { "agent", "larkspire://open", "more" }, std::nullopt },
        { { "agent", "https://example.com" }, std::nullopt },
        { { "agent", "larkspire-app://localhost/" }, std::nullopt },
        { { "agent", "larkspirex://open" }, std::nullopt },
        { { "agent", "larkspire:" }, "larkspire:" },
        { { "agent", "larkspire://a b" }, std::nullopt },
        { { "larkspire://open" }, std::nullopt },
        { {}, std::nullopt },
    };
    for (auto const& [arguments, link] : cases) {
        SCOPED_TRACE(arguments.empty() ? "no arguments" : arguments.back());
        EXPECT_EQ(deep_link_of(arguments, schemes), link);
    }
    EXPECT_EQ(deep_link_of(std::vector<std::string> { "agent", "larkspire://open" }, {}), std::nullopt);
}

TEST(DeepLink, AUrlIsReadIntoItsPartsAndShownWithThem)
{
    struct Case {
        std::string text;
        std::optional<std::string> shown;
    };
    std::vector<Case> const cases {
        { "larkspire://x",
            R"(Url { scheme: "larkspire", username: "", password: None, host: Some("x"), port: None, path: "", query: None, fragment: None })" },
        { "LarkSpire://u:p@[::1]:8080/a/b?c=1&d#e",
            R"(Url { scheme: "larkspire", username: "u", password: Some("p"), host: Some("[::1]"), port: Some(8080), path: "/a/b", query: Some("c=1&d"), fragment: Some("e") })" },
        { "larkspire:open?x",
            R"(Url { scheme: "larkspire", username: "", password: None, host: None, port: None, path: "open", query: Some("x"), fragment: None })" },
        { "larkspire://x:65536/", std::nullopt },
        { "larkspire://x:8a/", std::nullopt },
        { "larkspire://[::1/", std::nullopt },
        { "larkspire://a b", std::nullopt },
        { "no scheme", std::nullopt },
        { "1x://y", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& [text, shown] : cases) {
        SCOPED_TRACE(text);
        auto const url = parse_url(text);
        EXPECT_EQ(url.has_value(), shown.has_value());
        if (url && shown) {
            EXPECT_EQ(debug_text(*url), *shown);
        }
    }
}

TEST(DeepLink, TheValuesOfTheQueryAreMaskedForTheLog)
{
    struct Case {
        char const* text;
        std::optional<std::string> query;
    };
    Case const cases[] = {
        { "larkspire://open?password=hunter2&token=abc&from=mail", "password=***&token=***&from=***" },
        { "larkspire://open?secret", "***" },
        { "larkspire://open?a=&=b&&c==d", "a=&=***&&c=***" },
        { "larkspire://open?", "" },
        { "larkspire://open#a=1", std::nullopt },
    };
    for (auto const& [text, query] : cases) {
        SCOPED_TRACE(text);
        auto url = parse_url(text);
        ASSERT_TRUE(url);
        auto const masked = with_query_values_masked(*url);
        EXPECT_EQ(masked.query, query);
        url->query = query;
        EXPECT_EQ(masked, *url) << "the other parts stay";
    }
}

TEST(SecondStart, TheCommandLineCrossesIntactOrIsRefused)
{
    SecondStart const start { .arguments = { "/opt/larkspire", "larkspire://open", "", "a \"b\"\n" },
        .working_folder = "/home/user" };
    auto const read = decode_second_start(encode_second_start(start));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, start);

    for (std::string const& message : { std::string("[]"), std::string(R"({"arguments":["a"]})"),
             std::string(R"({"arguments":["a",1],"workingFolder":""})"), std::string("not json"),
             std::string(max_second_start_size + 1, ' ') }) {
        SCOPED_TRACE(message.substr(0, 40));
        EXPECT_FALSE(decode_second_start(message));
    }
}

TEST(NavigationDecision, TheFirstAnswerCountsAndNoAnswerBlocks)
{
    std::vector<bool> answers;
    {
        NavigationDecision decision([&](bool allow) { answers.push_back(allow); });
        auto copy = decision;
        std::thread([copy] { copy.allow(); }).join();
        decision.block();
    }
    {
        NavigationDecision forgotten([&](bool allow) { answers.push_back(allow); });
    }
    EXPECT_EQ(answers, (std::vector<bool> { true, false }));
}

} // namespace
} // namespace larkspire::framework
