#include "base/json.h"

#include <charconv>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace larkspire {
namespace {

// Records shaped like the backend's execution request and the scripts' option records.
struct Script {
    std::string path;
    std::string code;
    std::string signature;
};
constexpr auto json_record(json::Tag<Script>)
{
    return json::record<Script>("Script", json::required("path", &Script::path), json::required("code", &Script::code),
        json::defaulted("signature", &Script::signature));
}

struct Progress {
    std::optional<std::string> title;
    std::vector<std::string> items;
};
constexpr auto json_record(json::Tag<Progress>)
{
    return json::record<Progress>(
        "Progress", json::defaulted("title", &Progress::title), json::defaulted("items", &Progress::items));
}

struct Request {
    std::string execution_id;
    std::optional<Json::object_t> input;
    std::map<std::string, std::map<std::string, std::vector<std::string>>> images;
    std::vector<Script> scripts;
    Progress progress;
};
constexpr auto json_record(json::Tag<Request>)
{
    return json::record<Request>("Request", json::required("executionId", &Request::execution_id),
        json::defaulted("input", &Request::input), json::defaulted("images", &Request::images),
        json::required("scripts", &Request::scripts), json::defaulted("progress", &Request::progress));
}

enum class InputType { String, Number, Boolean, Object, Undefined };
constexpr auto json_enum(json::Tag<InputType>)
{
    return json::enumeration<InputType>("string", "number", "boolean", "object", "undefined");
}

enum class MessageLevel { Info, Warning, Error };
constexpr auto json_enum(json::Tag<MessageLevel>)
{
    return json::enumeration<MessageLevel>("info", "warning", "error");
}

struct InputOptions {
    std::optional<json::OneOrMany<InputType>> type;
    std::optional<bool> allow_missing;
    std::optional<bool> log_value;
};
constexpr auto json_record(json::Tag<InputOptions>)
{
    return json::record<InputOptions>("InputOptions", json::optional("type", &InputOptions::type),
        json::optional("allowMissing", &InputOptions::allow_missing),
        json::optional("logValue", &InputOptions::log_value))
        .refusing_unknown_fields();
}

struct MessageOptions {
    std::optional<MessageLevel> level;
    std::optional<json::OneOrMany<std::string>> config;
};
constexpr auto json_record(json::Tag<MessageOptions>)
{
    return json::record<MessageOptions>("MessageOptions", json::optional("level", &MessageOptions::level),
        json::optional("config", &MessageOptions::config))
        .refusing_unknown_fields();
}

struct OutputOptions {
    std::optional<bool> allow_empty;
};
constexpr auto json_record(json::Tag<OutputOptions>)
{
    return json::record<OutputOptions>("OutputOptions", json::optional("allowEmpty", &OutputOptions::allow_empty))
        .refusing_unknown_fields();
}

struct Numbers {
    std::optional<std::uint32_t> count;
    std::optional<std::size_t> index;
    std::optional<std::int64_t> seconds;
    std::optional<double> timeout;
};
constexpr auto json_record(json::Tag<Numbers>)
{
    return json::record<Numbers>("Numbers", json::optional("count", &Numbers::count),
        json::optional("index", &Numbers::index, json::integer<std::size_t>("usize")),
        json::optional("seconds", &Numbers::seconds), json::optional("timeout", &Numbers::timeout));
}

Json parsed(std::string_view text)
{
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text << ": " << value.error().message;
    return value ? std::move(*value) : Json();
}

// Reads the text as a T and gives the error text, or "" when the read succeeded.
template <typename T> std::string read_error(std::string_view text)
{
    auto result = json::read_text<T>(text);
    return result ? std::string() : result.error().message;
}

struct ErrorCase {
    std::string_view text;
    std::string_view error;
};

template <typename T> void expect_errors(std::initializer_list<ErrorCase> cases)
{
    for (auto const& [text, error] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read_error<T>(text), error);
    }
}

TEST(JsonParse, RepeatedMembersKeepTheLastValueOrAreRefusedWhenStrict)
{
    EXPECT_EQ(parsed(R"({"a": 1, "b": {"c": 2, "c": 3}, "a": 4})"), Json::parse(R"({"a": 4, "b": {"c": 3}})"));

    for (std::string_view text : { R"({"a": 1, "a": 2})", R"([{"x": {"a": [], "a": null}}])" }) {
        SCOPED_TRACE(text);
        auto strict = json::parse_strict(text);
        ASSERT_FALSE(strict);
        EXPECT_EQ(strict.error().message, "duplicate member `a`");
    }
    EXPECT_TRUE(json::parse_strict(R"({"a": {"a": 1}, "b": [{"a": 1}, {"a": 2}]})"));
}

TEST(JsonParse, RefusesArraysAndObjectsNestedMoreThan127Deep)
{
    auto nested = [](std::size_t depth, char open, char close, std::string_view inner) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i)
            text += open == '{' ? "{\"k\":" : "[";
        text += inner;
        text.append(depth, close);
        return text;
    };
    for (char open : { '[', '{' }) {
        char const close = open == '[' ? ']' : '}';
        SCOPED_TRACE(open);
        EXPECT_TRUE(json::parse(nested(127, open, close, "1")));
        EXPECT_TRUE(json::parse_strict(nested(126, open, close, "[]")));
        for (auto const& text :
            { nested(128, open, close, "1"), nested(127, open, close, "{}"), nested(100000, open, close, "1") }) {
            auto document = json::parse_document(text);
            ASSERT_FALSE(document);
            for (auto const& error : { json::parse(text).error(), json::parse_strict(text).error(), document.error() })
                EXPECT_EQ(error.message, "arrays and objects nested more than 127 levels deep");
        }
    }
}

TEST(JsonParse, ReportsFaultsAsValuesWithoutTheLibraryPrefix)
{
    for (std::string_view text :
        { "", " ", "tru", "{} x", "[1,]", "{\"a\" 1}", "\"\xff\"", "\"\\ud800\"", "1e400", "01" }) {
        SCOPED_TRACE(text);
        auto result = json::parse(text);
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().message.empty());
        EXPECT_FALSE(result.error().message.starts_with("[json.exception")) << result.error().message;
    }
    EXPECT_EQ(json::parse("tru").error().message,
        "parse error at line 1, column 4: syntax error while parsing value - invalid literal; last read: 'tru'");
    EXPECT_EQ(parsed(" \t\r\n[1, -2, 3.5, \"\xc3\xa9\"] \n"), Json::array({ 1u, -2, 3.5, "\xc3\xa9" }));
}

TEST(JsonDescribe, FollowsTheReaderConvention)
{
    std::pair<Json, std::string_view> const cases[] = {
        { Json(), "null" },
        { Json(true), "boolean `true`" },
        { Json(false), "boolean `false`" },
        { parsed("5"), "integer `5`" },
        { parsed("-5"), "integer `-5`" },
        { parsed("18446744073709551615"), "integer `18446744073709551615`" },
        { parsed("1.5"), "floating point `1.5`" },
        { parsed("2.0"), "floating point `2.0`" },
        { parsed("-0.0"), "floating point `-0.0`" },
        { parsed("1e300"), "floating point `1e+300`" },
        { parsed(R"("abc")"), R"(string "abc")" },
        { parsed(R"("a\"b\\c\nd\u0001\u00e9")"), "string \"a\\\"b\\\\c\\nd\\u{1}\xc3\xa9\"" },
        { parsed("[1]"), "sequence" },
        { parsed("{}"), "map" },
    };
    for (auto const& [value, description] : cases) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(json::describe(value), description);
    }
}

TEST(JsonRecord, ReadsAnObjectIgnoringUnknownMembersAndDefaultingAbsentOnes)
{
    auto script = json::read<Script>(parsed(R"~({"code": "run()", "path": "main.js", "extra": [1, {"x": null}]})~"));
    ASSERT_TRUE(script) << script.error().message;
    EXPECT_EQ(script->path, "main.js");
    EXPECT_EQ(script->code, "run()");
    EXPECT_EQ(script->signature, "");

    auto request
        = json::read<Request>(parsed(R"({"executionId": "e1", "scripts": [["a.js", "1", "sig"]], "input": null})"));
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(request->execution_id, "e1");
    EXPECT_FALSE(request->input);
    EXPECT_TRUE(request->images.empty());
    ASSERT_EQ(request->scripts.size(), 1u);
    EXPECT_EQ(request->scripts[0].signature, "sig");
    EXPECT_FALSE(request->progress.title);

    auto full = json::read<Request>(
        parsed(R"({"executionId": "e2", "scripts": [], "input": {"n": 1.5, "o": {"b": 1, "a": [null]}},
        "images": {"logo": {"1.25": ["AA==", "AQ=="]}}, "progress": {"title": null, "items": ["x"]}})"));
    ASSERT_TRUE(full) << full.error().message;
    ASSERT_TRUE(full->input);
    EXPECT_EQ(Json(*full->input), parsed(R"({"n": 1.5, "o": {"a": [null], "b": 1}})"));
    EXPECT_EQ(full->images.at("logo").at("1.25"), (std::vector<std::string> { "AA==", "AQ==" }));
    EXPECT_EQ(full->progress.items, std::vector<std::string> { "x" });
}

TEST(JsonRecord, ObjectFormErrors)
{
    expect_errors<Request>({
        { R"({})", "missing field `executionId`" },
        { R"({"scripts": []})", "missing field `executionId`" },
        { R"({"executionId": "e"})", "missing field `scripts`" },
        { R"({"executionId": 5, "scripts": []})", "invalid type: integer `5`, expected a string" },
        { R"({"executionId": "e", "scripts": {}})", "invalid type: map, expected a sequence" },
        { R"({"executionId": "e", "scripts": [{"path": "a"}]})", "missing field `code`" },
        { R"({"executionId": "e", "scripts": [{"path": "a", "code": "b", "signature": null}]})",
            "invalid type: null, expected a string" },
        { R"({"executionId": "e", "scripts": [], "input": []})", "invalid type: sequence, expected a map" },
        { R"({"executionId": "e", "scripts": [], "images": null})", "invalid type: null, expected a map" },
        { R"({"executionId": "e", "scripts": [], "images": {"a": []}})", "invalid type: sequence, expected a map" },
        { R"({"executionId": "e", "scripts": [], "images": {"a": {"1": "x"}}})",
            R"(invalid type: string "x", expected a sequence)" },
        { R"({"executionId": "e", "scripts": [], "progress": null})", "invalid type: null, expected struct Progress" },
        { R"({"executionId": "e", "scripts": [], "progress": true})",
            "invalid type: boolean `true`, expected struct Progress" },
    });
    expect_errors<Script>({
        { R"("main.js")", R"(invalid type: string "main.js", expected struct Script)" },
        { "null", "invalid type: null, expected struct Script" },
        { "1.5", "invalid type: floating point `1.5`, expected struct Script" },
    });
}

TEST(JsonRecord, ArrayFormFillsFieldsInOrder)
{
    auto script = json::read<Script>(parsed(R"~(["main.js", "run()"])~"));
    ASSERT_TRUE(script) << script.error().message;
    EXPECT_EQ(script->path, "main.js");
    EXPECT_EQ(script->signature, "");

    auto request = json::read<Request>(parsed(R"(["e", null, {}, []])"));
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(request->execution_id, "e");

    expect_errors<Script>({
        { "[]", "invalid length 0, expected struct Script with 3 elements" },
        { R"(["main.js"])", "invalid length 1, expected struct Script with 3 elements" },
        { R"(["a", "b", "c", "d"])", "invalid length 4, expected fewer elements in array" },
        // Fields are read before the length is judged.
        { R"([5, "b", "c", "d"])", "invalid type: integer `5`, expected a string" },
        { R"(["a", null])", "invalid type: null, expected a string" },
    });
    expect_errors<Request>({
        { R"(["e", null, {}])", "invalid length 3, expected struct Request with 5 elements" },
        { R"(["e", null, {}, [], {}, 6])", "invalid length 6, expected fewer elements in array" },
    });
}

TEST(JsonRecord, RepeatedMembersOfAParsedTextAreDuplicateFields)
{
    expect_errors<Script>({
        { R"({"path": "a", "code": "b", "path": "c"})", "duplicate field `path`" },
        { R"({"path": "a", "code": "b", "x": 1, "x": 2})", "" }, // Unknown members are skipped, however often.
    });
    expect_errors<Request>({
        { R"({"executionId": "e", "scripts": [{"path": "a", "code": "b", "code": "c"}]})", "duplicate field `code`" },
        // A free-form map is no record: its last value stands.
        { R"({"executionId": "e", "scripts": [], "input": {"a": 1, "a": 2}})", "" },
        // A replaced value's repeats stay with it, not with objects parsed after it.
        { R"({"x": {"path": "a", "path": "b"}, "x": 1, "executionId": "e", "scripts": [{"path": "a", "code": "b"}]})",
            "" },
    });

    // The same values without the parse's record of repeats read fine: an object holds each name once.
    auto document = json::parse_document(R"({"path": "a", "code": "b", "path": "c"})");
    ASSERT_TRUE(document);
    auto script = json::read<Script>(document->value);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->path, "c");
}

TEST(JsonOptions, UnknownMembersAndShortArraysAreRefused)
{
    auto none = json::read<std::optional<InputOptions>>(Json());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    auto empty = json::read<InputOptions>(parsed("{}"));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->type || empty->allow_missing || empty->log_value);

    auto listed = json::read<InputOptions>(parsed(R"([["number"], true, false])"));
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(
        std::vector(listed->type->items().begin(), listed->type->items().end()), std::vector { InputType::Number });
    EXPECT_EQ(listed->allow_missing, true);
    EXPECT_EQ(listed->log_value, false);

    auto nulls = json::read<InputOptions>(parsed(R"([null, null, true])"));
    ASSERT_TRUE(nulls) << nulls.error().message;
    EXPECT_FALSE(nulls->type || nulls->allow_missing);

    expect_errors<InputOptions>({
        { R"({"allowMissing": null})", "" },
        { R"({"alowMissing": true})",
            "unknown field `alowMissing`, expected one of `type`, `allowMissing`, `logValue`" },
        { R"({"allowMissing": "yes"})", R"(invalid type: string "yes", expected a boolean)" },
        { R"([["number"], true])", "invalid length 2, expected struct InputOptions with 3 elements" },
        { R"([["number"], true, false, null])", "invalid length 4, expected fewer elements in array" },
        { "5", "invalid type: integer `5`, expected struct InputOptions" },
    });
    expect_errors<MessageOptions>({
        { R"({"levels": 1})", "unknown field `levels`, expected `level` or `config`" },
        { R"([])", "invalid length 0, expected struct MessageOptions with 2 elements" },
    });
    expect_errors<OutputOptions>({
        { R"({"allow": 1})", "unknown field `allow`, expected `allowEmpty`" },
        { R"([])", "invalid length 0, expected struct OutputOptions with 1 element" },
    });
}

TEST(JsonOptions, EnumerationsReadNamesAndSingleMemberObjects)
{
    auto level_of = [](std::string_view text) { return json::read<MessageOptions>(parsed(text)).value().level; };
    EXPECT_EQ(level_of(R"({"level": "warning"})"), MessageLevel::Warning);
    EXPECT_EQ(level_of(R"({"level": {"error": null}})"), MessageLevel::Error);
    EXPECT_EQ(level_of(R"({"level": null})"), std::nullopt);
    EXPECT_EQ(json::name_of(MessageLevel::Warning), "warning");

    expect_errors<MessageOptions>({
        { R"({"level": "warn"})", "unknown variant `warn`, expected one of `info`, `warning`, `error`" },
        { R"({"level": "Info"})", "unknown variant `Info`, expected one of `info`, `warning`, `error`" },
        { R"({"level": {"err": null}})", "unknown variant `err`, expected one of `info`, `warning`, `error`" },
        { R"({"level": {"error": 1}})", "invalid type: integer `1`, expected unit variant" },
        { R"({"level": {}})", "invalid value: map, expected map with a single key" },
        { R"({"level": {"info": null, "error": null}})", "invalid value: map, expected map with a single key" },
        { R"({"level": 1})", "invalid type: integer `1`, expected string or map" },
        { R"({"level": ["info"]})", "invalid type: sequence, expected string or map" },
    });
    // Outside a record nothing makes null mean absent.
    EXPECT_EQ(json::read<MessageLevel>(Json()).error().message, "invalid type: null, expected string or map");
}

TEST(JsonOptions, OneOrManyTakesOneValueOrAList)
{
    auto types_of = [](std::string_view text) {
        auto options = json::read<InputOptions>(parsed(text));
        EXPECT_TRUE(options) << text << ": " << options.error().message;
        auto items = options.value().type.value().items();
        return std::vector(items.begin(), items.end());
    };
    EXPECT_EQ(types_of(R"({"type": "number"})"), std::vector { InputType::Number });
    EXPECT_EQ(types_of(R"({"type": []})"), std::vector<InputType> {});
    EXPECT_EQ(types_of(R"({"type": [0, 3]})"), (std::vector { InputType::String, InputType::Object }));
    EXPECT_EQ(types_of(R"({"type": ["boolean", {"undefined": null}, 1]})"),
        (std::vector { InputType::Boolean, InputType::Undefined, InputType::Number }));

    expect_errors<InputOptions>({
        { R"({"type": ["text"]})",
            "unknown variant `text`, expected one of `string`, `number`, `boolean`, `object`, `undefined`" },
        { R"({"type": "text"})",
            "unknown variant `text`, expected one of `string`, `number`, `boolean`, `object`, `undefined`" },
        { R"({"type": [5]})", "invalid value: integer `5`, expected variant index 0 <= i < 5" },
        { R"({"type": true})", "data did not match any variant of untagged enum OneOrMany" },
        { R"({"type": [true]})", "data did not match any variant of untagged enum OneOrMany" },
    });

    auto config = json::read<MessageOptions>(parsed(R"({"config": "key"})"));
    ASSERT_TRUE(config);
    EXPECT_EQ(std::get<std::string>(config->config->value), "key");
    config = json::read<MessageOptions>(parsed(R"({"config": ["a", "b"]})"));
    ASSERT_TRUE(config);
    EXPECT_EQ(std::get<std::vector<std::string>>(config->config->value), (std::vector<std::string> { "a", "b" }));
    expect_errors<MessageOptions>({
        { R"({"config": [5]})", "data did not match any variant of untagged enum OneOrMany" },
        { R"({"config": 5})", "data did not match any variant of untagged enum OneOrMany" },
        { R"({"config": ["a", null]})", "data did not match any variant of untagged enum OneOrMany" },
    });
}

TEST(JsonRecord, NumbersKeepTheirKindAndRange)
{
    auto numbers = json::read<Numbers>(parsed(R"([4294967295, 0, -9223372036854775808, 3])"));
    ASSERT_TRUE(numbers) << numbers.error().message;
    EXPECT_EQ(numbers->count, 4294967295u);
    EXPECT_EQ(numbers->seconds, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(numbers->timeout, 3.0);
    EXPECT_EQ(json::read<Numbers>(parsed(R"({"timeout": 1.5})")).value().timeout, 1.5);
    // Integers built in code are signed even when not negative.
    EXPECT_EQ(json::read<Numbers>(Json { { "count", 7 } }).value().count, 7u);

    expect_errors<Numbers>({
        { R"({"count": -1})", "invalid value: integer `-1`, expected u32" },
        { R"({"count": 4294967296})", "invalid value: integer `4294967296`, expected u32" },
        { R"({"count": 1.0})", "invalid type: floating point `1.0`, expected u32" },
        { R"({"count": 1e3})", "invalid type: floating point `1000.0`, expected u32" },
        { R"({"count": "1"})", R"(invalid type: string "1", expected u32)" },
        { R"({"index": -2})", "invalid value: integer `-2`, expected usize" },
        { R"({"index": 0.5})", "invalid type: floating point `0.5`, expected usize" },
        { R"({"seconds": 9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64" },
        { R"({"timeout": "2"})", R"(invalid type: string "2", expected f64)" },
        { R"({"timeout": [2]})", "invalid type: sequence, expected f64" },
    });
}

TEST(JsonDump, IsCompactKeepsUtf8AndTheGivenOrder)
{
    OrderedJson ordered;
    ordered["type"] = "log";
    ordered["id"] = nullptr;
    ordered["data"] = OrderedJson { { "zeta", 1 }, { "alpha", 1.0 }, { "text", "caf\xc3\xa9 \xf0\x9f\x98\x80" } };
    EXPECT_EQ(json::dump(ordered),
        "{\"type\":\"log\",\"id\":null,\"data\":{\"zeta\":1,\"alpha\":1.0,\"text\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}}");

    Json sorted { { "zeta", 1 }, { "Alpha", { 1, 2 } }, { "alpha", "line\nbreak\x01" } };
    EXPECT_EQ(json::dump(sorted), R"({"Alpha":[1,2],"alpha":"line\nbreak\u0001","zeta":1})");
    EXPECT_EQ(json::dump(OrderedJson(sorted)), json::dump(sorted));

    EXPECT_EQ(json::dump(Json("bad \xff byte")), "\"bad \xef\xbf\xbd byte\"");
    EXPECT_EQ(json::dump(Json(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonShortestDouble, IsTheShortestTextThatReadsBackTheSame)
{
    std::pair<double, std::string_view> const cases[] = {
        { 1.0, "1" },
        { 1.25, "1.25" },
        { 0.1, "0.1" },
        { 0.1 + 0.2, "0.30000000000000004" },
        { -0.0, "-0" },
        { 1e300, "1e+300" },
        { 5e-324, "5e-324" },
        { 123456789.0, "123456789" },
        { std::numeric_limits<double>::infinity(), "inf" },
    };
    for (auto const& [value, text] : cases)
        EXPECT_EQ(json::shortest_double(value), text);

    std::mt19937_64 random(7);
    for (int i = 0; i < 10000; ++i) {
        std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value))
            continue;
        std::string const text = json::shortest_double(value);
        double back = 0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
        // A JSON parser reads it back too.
        ASSERT_EQ(parsed(text).get<double>(), value) << text;
    }
}

} // namespace
} // namespace larkspire
