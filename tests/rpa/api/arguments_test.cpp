// The argument readers: what each accepts, and the exact TypeError texts scripts see for what it refuses.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "rpa/api/arguments.h"

namespace larkspire::rpa::api {
namespace {

using namespace std::chrono_literals;

// A call of `name` with the arguments of a JSON array text.
struct Call {
    std::vector<Json> values;
    HostCall call;
    Call(std::string_view name, std::string_view arguments)
        : values(Json::parse(arguments).get<std::vector<Json>>())
        , call { .name = name, .args = values }
    {
    }
};

// What a reader gives, as text: the value's JSON, or "TypeError: <message>".
template <typename T> std::string outcome(HostResult<T> const& result)
{
    if (!result)
        return fmt::format("{}: {}", name_of(result.error().kind), result.error().message());
    if constexpr (std::is_same_v<T, std::string>)
        return *result;
    else if constexpr (std::is_same_v<T, std::optional<std::string>>)
        return result->value_or("(none)");
    else if constexpr (std::is_same_v<T, std::optional<double>>)
        return *result ? json::shortest_double(**result) : "(none)";
    else if constexpr (std::is_same_v<T, double>)
        return json::shortest_double(*result);
    else
        return fmt::format("{}", static_cast<int>(*result));
}

struct Row {
    std::string arguments;
    std::string expected;
};

void check(std::string_view reader, std::vector<Row> const& rows, auto read)
{
    for (auto const& row : rows) {
        SCOPED_TRACE(fmt::format("{} of {}", reader, row.arguments));
        Call call("op", row.arguments);
        EXPECT_EQ(outcome(read(call.call)), row.expected);
    }
}

TEST(ArgumentReaders, TextReaders)
{
    check("string_argument(1)",
        {
            { R"(["a", "b"])", "b" },
            { R"(["a"])", "TypeError: op: argument 2: invalid type: null, expected a string" },
            { R"(["a", null])", "TypeError: op: argument 2: invalid type: null, expected a string" },
            { R"(["a", 5])", "TypeError: op: argument 2: invalid type: integer `5`, expected a string" },
            { R"(["a", -1.5])", "TypeError: op: argument 2: invalid type: floating point `-1.5`, expected a string" },
            { R"(["a", true])", "TypeError: op: argument 2: invalid type: boolean `true`, expected a string" },
            { R"(["a", [1]])", "TypeError: op: argument 2: invalid type: sequence, expected a string" },
            { R"(["a", {}])", "TypeError: op: argument 2: invalid type: map, expected a string" },
        },
        [](HostCall const& call) { return string_argument(call, 1); });
    check("optional_string_argument(0)",
        {
            { R"(["x"])", "x" },
            { R"([])", "(none)" },
            { R"([null])", "(none)" },
            { R"([5])", "TypeError: op: argument 1: invalid type: integer `5`, expected a string" },
        },
        [](HostCall const& call) { return optional_string_argument(call, 0); });
}

TEST(ArgumentReaders, NumberReadersAcceptIntegersAndFractionsAndNameArgumentOne)
{
    check("number_argument",
        {
            { R"([3])", "3" },
            { R"([3.5, "ignored"])", "3.5" },
            { R"([-2])", "-2" },
            { R"([])", "TypeError: op: argument 1: invalid type: null, expected f64" },
            { R"(["3"])", "TypeError: op: argument 1: invalid type: string \"3\", expected f64" },
        },
        [](HostCall const& call) { return number_argument(call); });
    check("optional_number_argument(2)",
        {
            { R"([0, 0, 7])", "7" },
            { R"([0, 0])", "(none)" },
            { R"([0, 0, null])", "(none)" },
            { R"([0, 0, "7"])", "TypeError: op: argument 3: invalid type: string \"7\", expected f64" },
        },
        [](HostCall const& call) { return optional_number_argument(call, 2); });
}

TEST(ArgumentReaders, LevelIsANameOrASingleMemberObjectWithNull)
{
    check("level_argument",
        {
            { R"(["debug"])", "0" },
            { R"(["error", "text"])", "3" },
            { R"([{"warning": null}])", "2" },
            { R"(["Info"])",
                "TypeError: op: argument 1: unknown variant `Info`, expected one of `debug`, `info`, `warning`, "
                "`error`" },
            { R"([5])", "TypeError: op: argument 1: invalid type: integer `5`, expected string or map" },
            { R"([])", "TypeError: op: argument 1: invalid type: null, expected string or map" },
            { R"([{}])", "TypeError: op: argument 1: invalid value: map, expected map with a single key" },
            { R"([{"info": null, "error": null}])",
                "TypeError: op: argument 1: invalid value: map, expected map with a single key" },
            { R"([{"info": 1}])", "TypeError: op: argument 1: invalid type: integer `1`, expected unit variant" },
        },
        [](HostCall const& call) { return level_argument(call); });
}

TEST(ArgumentReaders, JsonArgumentIsACopyOrNull)
{
    Call call("op", R"([{"a": [1, 2]}])");
    EXPECT_EQ(json_argument(call.call, 0), Json::parse(R"({"a": [1, 2]})"));
    EXPECT_TRUE(json_argument(call.call, 1).is_null());
}

TEST(ArgumentReaders, OneOrManyTexts)
{
    struct Case {
        std::string arguments;
        std::optional<std::vector<std::string>> items;
        std::string error = "";
    };
    std::string const no_match = "op: argument 1: data did not match any variant of untagged enum OneOrMany";
    for (auto const& row : std::vector<Case> {
             { R"(["a"])", std::vector<std::string> { "a" } },
             { R"([["a", "b"]])", std::vector<std::string> { "a", "b" } },
             { R"([[]])", std::vector<std::string> {} },
             { R"([[1]])", std::nullopt, no_match },
             { R"([["a", 1]])", std::nullopt, no_match },
             { R"([1])", std::nullopt, no_match },
             { R"([])", std::nullopt, no_match },
         }) {
        SCOPED_TRACE(row.arguments);
        Call call("op", row.arguments);
        auto read = argument<json::OneOrMany<std::string>>(call.call, 0);
        if (row.items) {
            ASSERT_TRUE(read) << read.error().message();
            auto items = read->items();
            EXPECT_EQ(std::vector<std::string>(items.begin(), items.end()), *row.items);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), (HostError { HostErrorKind::TypeError, row.error }));
        }
    }
}

struct SampleOptions {
    std::optional<std::string> key;
    std::optional<double> max_suppress_seconds;
    std::optional<std::uint64_t> initial_log_count;
};

constexpr auto json_record(json::Tag<SampleOptions>)
{
    return json::record<SampleOptions>("SampleOptions", json::optional("key", &SampleOptions::key),
        json::optional("maxSuppressSeconds", &SampleOptions::max_suppress_seconds),
        json::optional("initialLogCount", &SampleOptions::initial_log_count))
        .refusing_unknown_fields();
}

TEST(ArgumentReaders, OptionRecords)
{
    struct Case {
        std::string arguments;
        std::string expected; // key|seconds|count, or the error's message
    };
    for (auto const& row : std::vector<Case> {
             { R"([])", "-|-|-" },
             { R"([null])", "-|-|-" },
             { R"([{}])", "-|-|-" },
             { R"([{"key": "k", "initialLogCount": 2}])", "k|-|2" },
             { R"([{"key": null, "maxSuppressSeconds": 1.5}])", "-|1.5|-" },
             { R"([["k", null, 4]])", "k|-|4" },
             { R"([{"maxSupressSeconds": 1}])",
                 "op: argument 1: unknown field `maxSupressSeconds`, expected one of `key`, `maxSuppressSeconds`, "
                 "`initialLogCount`" },
             { R"([["k", null]])", "op: argument 1: invalid length 2, expected struct SampleOptions with 3 elements" },
             { R"([["k", null, 1, 2]])", "op: argument 1: invalid length 4, expected fewer elements in array" },
             { R"(["k"])", "op: argument 1: invalid type: string \"k\", expected struct SampleOptions" },
             { R"([{"initialLogCount": -1}])", "op: argument 1: invalid value: integer `-1`, expected u64" },
             { R"([{"key": 5}])", "op: argument 1: invalid type: integer `5`, expected a string" },
         }) {
        SCOPED_TRACE(row.arguments);
        Call call("op", row.arguments);
        auto read = options_argument<SampleOptions>(call.call, 0);
        if (!read) {
            EXPECT_EQ(read.error().kind, HostErrorKind::TypeError);
            EXPECT_EQ(read.error().message(), row.expected);
            continue;
        }
        EXPECT_EQ(fmt::format("{}|{}|{}", read->key.value_or("-"),
                      read->max_suppress_seconds ? json::shortest_double(*read->max_suppress_seconds) : "-",
                      read->initial_log_count ? std::to_string(*read->initial_log_count) : "-"),
            row.expected);
    }
}

TEST(ArgumentReaders, Seconds)
{
    std::string const too_big = "cannot convert float seconds to Duration: value is either too big or NaN";
    struct Case {
        double seconds;
        std::optional<std::chrono::nanoseconds> duration;
        std::string error = "";
    };
    for (auto const& row : std::vector<Case> {
             { 1.5, 1500ms },
             { 0, 0ns },
             { -1, 0ns },
             { -std::numeric_limits<double>::infinity(), 0ns },
             { std::nan(""), 0ns },
             { 0x1p-32, 0ns },
             { 1e-9, 1ns },
             { 1.4e-9, 1ns },
             { 1.6e-9, 2ns },
             { 2.9999999999, 3s },
             { 300, 300s },
             { 1e12, std::chrono::nanoseconds::max() },
             { 0x1p64 - 2048, std::chrono::nanoseconds::max() },
             { 0x1p64, std::nullopt,
                 fmt::format("log.deduplicated: 18446744073709551616 is not a number of seconds: {}", too_big) },
             { 1e300, std::nullopt, fmt::format("log.deduplicated: 1e+300 is not a number of seconds: {}", too_big) },
             { std::numeric_limits<double>::infinity(), std::nullopt,
                 fmt::format("log.deduplicated: inf is not a number of seconds: {}", too_big) },
         }) {
        SCOPED_TRACE(json::shortest_double(row.seconds));
        auto duration = seconds_argument("log.deduplicated", row.seconds);
        if (row.duration) {
            ASSERT_TRUE(duration) << duration.error().message();
            EXPECT_EQ(*duration, *row.duration);
        } else {
            ASSERT_FALSE(duration);
            EXPECT_EQ(duration.error(), (HostError { HostErrorKind::TypeError, row.error }));
        }
    }
}

TEST(ArgumentReaders, ScriptLocationFromAStack)
{
    struct Case {
        std::optional<std::string> stack;
        std::optional<ScriptLocation> location;
    };
    for (auto const& row : std::vector<Case> {
             { std::nullopt, std::nullopt },
             { "", std::nullopt },
             { "    at main (main.js:12:5)", ScriptLocation { "main.js", 12 } },
             { "    at log (eval_script:40:7)\n    at main (flows/main.js:3:1)\n",
                 ScriptLocation { "flows/main.js", 3 } },
             { R"(    at x (C:\dir\my script.js:7:1))", ScriptLocation { "script.js", 7 } },
             { "    at <anonymous> (a.js:)\n    at b (b.js:2)", ScriptLocation { "b.js", 2 } },
             { "a.js:x b.js:9", std::nullopt }, // only the first ".js:" of a line counts
             { "at m.js:1:2", ScriptLocation { "m.js", 1 } },
             { "m.js:4", ScriptLocation { "m.js", 4 } },
             { "at (x.js:99999999999)", ScriptLocation { "x.js", 4294967295 } },
             { "at (x.js:18446744073709551616)\nat (y.js:5)", ScriptLocation { "y.js", 5 } },
             { "at (x.json:5)", std::nullopt },
         }) {
        SCOPED_TRACE(row.stack.value_or("(none)"));
        EXPECT_EQ(script_location(row.stack), row.location);
    }
}

} // namespace
} // namespace larkspire::rpa::api
