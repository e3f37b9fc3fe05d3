// The option records of the execution's operations: their forms (object, array, null or missing), the unset
// members, and the texts with which a bad value is refused.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "rpa/api/options.h"

namespace larkspire::rpa::api {
namespace {

std::vector<Json> parse_arguments(std::string_view arguments)
{
    auto parsed = json::parse(arguments);
    EXPECT_TRUE(parsed && parsed->is_array()) << arguments;
    return parsed ? parsed->get<std::vector<Json>>() : std::vector<Json> {};
}

// Argument 1 of an operation "op" read as the record; the refusal's text, or "" for success.
template <typename T> std::string refusal(std::string_view arguments, T* record = nullptr)
{
    auto const args = parse_arguments(arguments);
    auto result = options_argument<T>(HostCall { .name = "op", .args = args }, 0);
    if (!result)
        return result.error().kind == HostErrorKind::TypeError ? result.error().text : "not a TypeError";
    if (record)
        *record = std::move(*result);
    return "";
}

std::vector<InputType> types_of(InputOptions const& options)
{
    if (!options.type)
        return {};
    auto const items = options.type->items();
    return { items.begin(), items.end() };
}

TEST(OptionRecords, NullEmptyOrMissingLeavesEveryMemberUnset)
{
    for (auto const* arguments :
        { "[]", "[null]", "[{}]", R"([{"type": null, "allowMissing": null, "logValue": null}])" }) {
        SCOPED_TRACE(arguments);
        InputOptions input { json::OneOrMany<InputType> { InputType::Number }, true, true };
        EXPECT_EQ(refusal(arguments, &input), "");
        EXPECT_FALSE(input.type || input.allow_missing || input.log_value);
    }
    for (auto const* arguments : { "[]", "[null]", "[{}]" }) {
        SCOPED_TRACE(arguments);
        OutputOptions output { true };
        MessageOptions message { MessageLevel::Error, {} };
        CredentialOptions credential { true };
        TimeoutOptions timeout { 1 };
        TmpFileOptions tmp_file { true };
        DefaultAreaOptions area { false };
        EXPECT_EQ(refusal(arguments, &output) + refusal(arguments, &message) + refusal(arguments, &credential)
                + refusal(arguments, &timeout) + refusal(arguments, &tmp_file) + refusal(arguments, &area),
            "");
        EXPECT_FALSE(output.allow_empty || message.level || message.config || credential.allow_missing
            || timeout.timeout || tmp_file.text || area.log_message);
    }
}

TEST(OptionRecords, InputOptionsForms)
{
    struct Case {
        std::string_view arguments;
        std::vector<InputType> types;
        std::optional<bool> allow_missing;
        std::optional<bool> log_value;
    };
    using enum InputType;
    Case const cases[] {
        { R"([{"type": "number"}])", { Number }, {}, {} },
        { R"([{"type": ["number", "undefined"], "allowMissing": true}])", { Number, Undefined }, true, {} },
        { R"([{"type": [0, 3]}])", { String, Object }, {}, {} },
        { R"([{"type": 4}])", { Undefined }, {}, {} },
        { R"([{"type": [{"boolean": null}]}])", { Boolean }, {}, {} },
        { R"([[["number"], true, false]])", { Number }, true, false },
        { R"([[null, null, true]])", {}, {}, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments);
        InputOptions options;
        ASSERT_EQ(refusal(c.arguments, &options), "");
        EXPECT_EQ(types_of(options), c.types);
        EXPECT_EQ(options.allow_missing, c.allow_missing);
        EXPECT_EQ(options.log_value, c.log_value);
    }
    InputOptions empty_list;
    ASSERT_EQ(refusal(R"([{"type": []}])", &empty_list), "");
    ASSERT_TRUE(empty_list.type) << "an empty list is a list, not unset";
    EXPECT_TRUE(empty_list.type->items().empty());
}

TEST(OptionRecords, RefusalsNameTheProblem)
{
    struct Case {
        std::string_view arguments;
        std::string (*read)(std::string_view);
        std::string_view error;
    };
    auto const input = [](std::string_view a) { return refusal<InputOptions>(a); };
    auto const output = [](std::string_view a) { return refusal<OutputOptions>(a); };
    auto const message = [](std::string_view a) { return refusal<MessageOptions>(a); };
    auto const timeout = [](std::string_view a) { return refusal<TimeoutOptions>(a); };
    auto const area = [](std::string_view a) { return refusal<DefaultAreaOptions>(a); };
    Case const cases[] {
        { R"([{"allowMissing": "yes"}])", input, "invalid type: string \"yes\", expected a boolean" },
        { R"([{"alowMissing": true}])", input,
            "unknown field `alowMissing`, expected one of `type`, `allowMissing`, `logValue`" },
        { R"([[["number"], true]])", input, "invalid length 2, expected struct InputOptions with 3 elements" },
        { R"([[["number"], true, false, 1]])", input, "invalid length 4, expected fewer elements in array" },
        { R"([{"type": ["text"]}])", input,
            "unknown variant `text`, expected one of `string`, `number`, `boolean`, `object`, `undefined`" },
        { R"([{"type": "text"}])", input,
            "unknown variant `text`, expected one of `string`, `number`, `boolean`, `object`, `undefined`" },
        { R"([{"type": 5}])", input, "invalid value: integer `5`, expected variant index 0 <= i < 5" },
        { R"([{"type": [1, 5]}])", input, "invalid value: integer `5`, expected variant index 0 <= i < 5" },
        { R"([{"type": 1.5}])", input, "data did not match any variant of untagged enum OneOrMany" },
        { R"([{"type": [true]}])", input, "data did not match any variant of untagged enum OneOrMany" },
        { R"(["number"])", input, "invalid type: string \"number\", expected struct InputOptions" },
        { R"([{"x": 1}])", output, "unknown field `x`, expected `allowEmpty`" },
        { R"([[]])", output, "invalid length 0, expected struct OutputOptions with 1 element" },
        { R"([true])", output, "invalid type: boolean `true`, expected struct OutputOptions" },
        { R"([{"x": 1}])", message, "unknown field `x`, expected `level` or `config`" },
        { R"([{"level": "warn"}])", message, "unknown variant `warn`, expected one of `info`, `warning`, `error`" },
        { R"([{"level": 2}])", message, "invalid type: integer `2`, expected string or map" },
        { R"([{"level": {"error": null, "info": null}}])", message,
            "invalid value: map, expected map with a single key" },
        { R"([{"level": {}}])", message, "invalid value: map, expected map with a single key" },
        { R"([{"config": [1]}])", message, "data did not match any variant of untagged enum OneOrMany" },
        { R"([["info"]])", message, "invalid length 1, expected struct MessageOptions with 2 elements" },
        { R"([{"timeout": "12"}])", timeout, "invalid type: string \"12\", expected f64" },
        { R"([7])", timeout, "invalid type: integer `7`, expected struct TimeoutOptions" },
        { R"([{"logMessage": 1}])", area, "invalid type: integer `1`, expected a boolean" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(c.read(c.arguments), fmt::format("op: argument 1: {}", c.error));
    }
}

TEST(OptionRecords, MembersReadAsTheirKinds)
{
    MessageOptions message;
    ASSERT_EQ(refusal(R"([{"level": {"error": null}, "config": "a"}])", &message), "");
    EXPECT_EQ(message.level, MessageLevel::Error);
    ASSERT_TRUE(message.config);
    EXPECT_EQ(std::vector<std::string>(message.config->items().begin(), message.config->items().end()),
        std::vector<std::string> { "a" });
    ASSERT_EQ(refusal(R"([["warning", ["a", "b"]]])", &message), "");
    EXPECT_EQ(message.level, MessageLevel::Warning);
    EXPECT_EQ(message.config->items().size(), 2u);

    for (auto const& [arguments, seconds] :
        { std::pair { R"([{"timeout": 1.5}])", 1.5 }, std::pair { R"([[2]])", 2.0 } }) {
        TimeoutOptions timeout;
        ASSERT_EQ(refusal(arguments, &timeout), "");
        EXPECT_EQ(timeout.timeout, seconds);
    }
}

TEST(OptionRecords, TheNamedReadersTakeTheirOperationsArguments)
{
    auto const input_args = parse_arguments(R"(["name", {"allowMissing": 1}])");
    auto input = read_input_options(HostCall { .name = "input", .args = input_args });
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error().text, "input: argument 2: invalid type: integer `1`, expected a boolean");

    auto const timeout_args = parse_arguments(R"(["name", "part", {"timeout": 30}])");
    auto timeout = read_timeout_options(HostCall { .name = "credentialEmailCode", .args = timeout_args });
    ASSERT_TRUE(timeout) << timeout.error().text;
    EXPECT_EQ(timeout->timeout, 30.0);
    auto const short_args = parse_arguments(R"(["name", "part"])");
    timeout = read_timeout_options(HostCall { .name = "credentialEmailStart", .args = short_args });
    ASSERT_TRUE(timeout);
    EXPECT_FALSE(timeout->timeout);
}

} // namespace
} // namespace larkspire::rpa::api
