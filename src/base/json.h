// JSON on nlohmann-json: parses that never throw and bound the nesting, the one lenient typed record reader
// (whose error texts are the ones peers and scripts see), compact writing, and the shortest form of a double.
//
// Reading a record. Declare the struct's fields once, next to the struct, in a constexpr function found by
// argument-dependent lookup:
//
//     struct Script {
//         std::string path;
//         std::string code;
//         std::string signature;
//     };
//     constexpr auto json_record(json::Tag<Script>)
//     {
//         return json::record<Script>("Script",
//             json::required("path", &Script::path),
//             json::required("code", &Script::code),
//             json::defaulted("signature", &Script::signature));
//     }
//     Result<Script> script = json::read<Script>(std::move(value));
//
// A record is read from an object or from an array of its field values in declaration order:
// - Object: members are visited in the value's order (ascending byte order of the names). A member that names
//   no field is skipped, or refused with "unknown field `{}`, expected {}" for records declared with
//   .refusing_unknown_fields(). A member that the parsed text gave twice (known only to values that come from
//   parse_document) fails with "duplicate field `{}`". After the last member, the first required field not
//   met, in declaration order, fails with "missing field `{}`".
// - Array: element i is field i. A missing trailing element of a required or optional field fails with
//   "invalid length {}, expected struct X with N elements" (the array's length); a defaulted field keeps its
//   default. More elements than fields fail with "invalid length {}, expected fewer elements in array", once
//   the fields have been read.
// - Anything else fails with "invalid type: {}, expected struct X".
// Field presence:
// - required: must be there; the member's own reader reads the value (null fails unless the member type
//   is std::optional).
// - optional: the member is a std::optional; an absent member, or null, leaves it empty. In the array form the
//   element must be there, so an options record read from an array must have every element.
// - defaulted: when absent (object member or trailing array element) the struct's own initial value stays;
//   when present the member's reader reads it (so null fails unless the member type is std::optional).
// The first failure ends the read; no partial record is returned. The Error's message is the bare text
// ("missing field `path`"), which callers quote or prefix as their own messages require.
//
// Readers by member type (the expected text of an invalid type in quotes):
//   bool "a boolean"; double any number "f64"; integers "i8".."i64", "u8".."u64" (a number with a fraction
//   or exponent is an invalid type, an integer out of range an invalid value; json::integer<T>("usize") reads
//   with another expected text); std::string "a string"; std::vector<T> "a sequence"; std::map<std::string, T>
//   "a map"; std::optional<T> null or T; Json any value; records; enumerations; OneOrMany<T>.
//   Further types: specialise json::Reader<T> with static Result<T> read(Json&, ReadContext const&).
//
// Enumerations are declared by their names, in the order of the enumerators, which must be 0, 1, 2, ...:
//     enum class MessageLevel { Info, Warning, Error };
//     constexpr auto json_enum(json::Tag<MessageLevel>) { return json::enumeration<MessageLevel>("info", "warning",
//     "error"); }
// and read from a name, or from an object with exactly that one member whose value is null ({"error": null}).
// Another name fails with "unknown variant `{}`, expected {}"; an object with no member or several with
// "invalid value: map, expected map with a single key"; a non-null member value with "invalid type: {},
// expected unit variant"; any other kind with "invalid type: {}, expected string or map".
//
// OneOrMany<T> reads one T, else an array of T. Inside it an enumeration also takes its index (a non-negative
// integer; one past the last fails with "invalid value: integer `5`, expected variant index 0 <= i < 5").
// When neither form fits, a value of the right kind but not accepted (unknown variant, invalid value) is
// reported as such, anything else as "data did not match any variant of untagged enum OneOrMany".
//
// How found values are described inside "invalid type: {}, expected {}" and "invalid value: {}, expected {}":
//   null                 null
//   true                 boolean `true`
//   5, -5                integer `5`, integer `-5`
//   1.5, 1e300, 2.0      floating point `1.5`, floating point `1e+300`, floating point `2.0`
//                        (the shortest round-trip form, with ".0" added when it would read as an integer)
//   "abc"                string "abc" (in double quotes; \" \\ \n \r \t \0 escaped, other control
//                        characters as \u{1b}; other characters as they are)
//   [..]                 sequence
//   {..}                 map
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/try.h"

namespace larkspire {

using Json = nlohmann::json;                // Objects keep their members in ascending byte order of the names.
using OrderedJson = nlohmann::ordered_json; // Objects keep their members in insertion order.

} // namespace larkspire

namespace larkspire::json {

// Arrays and objects nested more deeply than this (the outermost counting as one) are refused by every parse.
inline constexpr std::size_t max_nesting = 127;

// Members that one parse met more than once, by the object that holds them (the object keeps the last value).
// Entries name objects by the address of their member storage, which moving a Json keeps: use the table only
// with values of the document it came from.
class Duplicates {
public:
    // Records the repeat and keeps the value it replaces, whose storage no later object may then reuse.
    void add(Json const& object, std::string key, Json replaced);
    bool contains(Json const& object, std::string_view key) const;
    bool empty() const { return m_members.empty(); }

private:
    std::vector<std::pair<void const*, std::string>> m_members;
    std::vector<Json> m_replaced;
};

struct Document {
    Json value;
    Duplicates duplicates;
};

// Parses one JSON value with optional white space around it (space, tab, line feed, carriage return). An Error's
// message describes the fault without a "Failed to" prefix, e.g. "parse error at line 1, column 5: syntax
// error while parsing value - invalid literal; last read: 'tru'". None of them throws.
// A member repeated in one object keeps its last value.
Result<Json> parse(std::string_view text);
// A member repeated in one object is an error ("duplicate member `{}`").
Result<Json> parse_strict(std::string_view text);
// Keeps the last value of a repeated member and records it, so that the record reader reports it.
Result<Document> parse_document(std::string_view text);

// Compact text (no white space); UTF-8 kept as it is, invalid UTF-8 in strings written as U+FFFD; members in
// the value's own order. Doubles that are not finite are written as null.
std::string dump(Json const&);
std::string dump(OrderedJson const&);
// The same appended to the caller's text (a buffer it reuses).
void dump_to(std::string& out, Json const&);

// The shortest decimal text that reads back as the same double: "1", "1.25", "0.1", "1e+300", "-0"; not finite:
// "inf", "-inf", "nan".
std::string shortest_double(double);

// The description of a value inside the reader's texts (table at the top of this header).
std::string describe(Json const&);

// The reader's texts, for readers written by hand.
std::unexpected<Error> invalid_type(Json const& found, std::string_view expected);
std::unexpected<Error> invalid_value(std::string_view found_description, std::string_view expected);
std::unexpected<Error> invalid_length(std::size_t length, std::string_view expected);
std::unexpected<Error> missing_field(std::string_view key);
std::unexpected<Error> duplicate_field(std::string_view key);
std::unexpected<Error> unknown_field(std::string_view key, std::span<std::string_view const> fields);
std::unexpected<Error> unknown_variant(std::string_view name, std::span<std::string_view const> variants);
std::unexpected<Error> no_matching_variant(std::string_view untagged_enum);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" (callers handle the empty list).
std::string one_of(std::span<std::string_view const> names);

// What a read may know beyond the value itself.
class ReadContext {
public:
    ReadContext() = default;
    explicit ReadContext(Duplicates const& duplicates)
        : m_duplicates(&duplicates)
    {
    }
    bool is_duplicate(Json const& object, std::string_view key) const
    {
        return m_duplicates != nullptr && !m_duplicates->empty() && m_duplicates->contains(object, key);
    }

private:
    Duplicates const* m_duplicates = nullptr;
};

template <typename T> struct Tag {
};

// Reads a T from a value, which it may consume (strings and containers are moved out).
template <typename T> struct Reader;

template <typename T>
concept RecordType = requires
{
    json_record(Tag<T> {});
};
template <typename T>
concept EnumType = std::is_enum_v<T> && requires
{
    json_enum(Tag<T> {});
};

// Reads the value (consumed).
template <typename T> Result<T> read(Json value, ReadContext const& context = {})
{
    return Reader<T>::read(value, context);
}
// Reads a parsed document, reporting the members that its text repeated.
template <typename T> Result<T> read_document(Document document)
{
    return Reader<T>::read(document.value, ReadContext(document.duplicates));
}
// Parses and reads a text: parse errors as parse_document gives them, then the reader's texts.
template <typename T> Result<T> read_text(std::string_view text)
{
    return read_document<T>(TRY(parse_document(text)));
}

// ---- Declaring records ----------------------------------------------------------------------------------

enum class Presence { Required, Optional, Defaulted };

struct MemberReader { }; // Reads with Reader<the member's type>.

template <typename Record, typename Member, typename Read> struct Field {
    using RecordType = Record;
    using MemberType = Member;
    std::string_view key;
    Member Record::*member;
    Presence presence;
    Read read; // Result<V>(Json&, ReadContext const&), V the member type (its value type for optional).
};

template <typename T> struct IsOptional : std::false_type {
};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {
};

template <typename Record, typename Member, typename Read = MemberReader>
constexpr Field<Record, Member, Read> required(std::string_view key, Member Record::*member, Read read = {})
{
    return { key, member, Presence::Required, read };
}
template <typename Record, typename Member, typename Read = MemberReader>
constexpr Field<Record, Member, Read> optional(std::string_view key, Member Record::*member, Read read = {})
{
    static_assert(IsOptional<Member>::value, "an optional field is a std::optional member");
    return { key, member, Presence::Optional, read };
}
template <typename Record, typename Member, typename Read = MemberReader>
constexpr Field<Record, Member, Read> defaulted(std::string_view key, Member Record::*member, Read read = {})
{
    return { key, member, Presence::Defaulted, read };
}

template <typename T, typename... Fields> struct RecordShape {
    std::string_view name;
    std::tuple<Fields...> fields;
    std::array<std::string_view, sizeof...(Fields)> keys;
    bool refuse_unknown = false;

    // For option records: a member that names no field is an error instead of being skipped.
    constexpr RecordShape refusing_unknown_fields() const
    {
        RecordShape copy = *this;
        copy.refuse_unknown = true;
        return copy;
    }
};

template <typename T, typename... Fields>
constexpr RecordShape<T, Fields...> record(std::string_view name, Fields... fields)
{
    static_assert((std::is_same_v<typename Fields::RecordType, T> && ...), "every field is a member of the record");
    return { name, std::tuple<Fields...>(fields...), { fields.key... } };
}

template <typename E, std::size_t N> struct EnumShape {
    std::array<std::string_view, N> names;
};

template <typename E, typename... Names> constexpr EnumShape<E, sizeof...(Names)> enumeration(Names... names)
{
    return { { std::string_view(names)... } };
}

template <EnumType E> inline constexpr auto enum_shape = json_enum(Tag<E> {});

// The name of an enumerator, as written in JSON.
template <EnumType E> constexpr std::string_view name_of(E value)
{
    return enum_shape<E>.names.at(static_cast<std::size_t>(value));
}

template <typename T> struct OneOrMany {
    std::variant<T, std::vector<T>> value;

    // One value as a list of one.
    std::span<T const> items() const
    {
        if (auto const* one = std::get_if<T>(&value))
            return { one, 1 };
        return std::get<std::vector<T>>(value);
    }
};

// ---- Implementation -----------------------------------------------------------------------------------

namespace detail {

Result<std::int64_t> read_signed(Json const&, std::int64_t min, std::int64_t max, std::string_view expected);
Result<std::uint64_t> read_unsigned(Json const&, std::uint64_t max, std::string_view expected);
// The index of the enumerator that the value names (see the header's enumeration rules).
Result<std::size_t> read_variant(Json const&, std::span<std::string_view const> names, bool accept_index);
std::unexpected<Error> short_record(std::size_t length, std::string_view name, std::size_t fields);
std::unexpected<Error> long_record(std::size_t length);
std::unexpected<Error> not_a_record(Json const& found, std::string_view name);
// Whether the error says the value had the right kind but was not accepted (unknown variant, invalid value).
bool is_value_error(Error const&);

template <typename T> constexpr std::string_view integer_name()
{
    constexpr bool is_signed = std::is_signed_v<T>;
    switch (sizeof(T)) {
    case 1:
        return is_signed ? "i8" : "u8";
    case 2:
        return is_signed ? "i16" : "u16";
    case 4:
        return is_signed ? "i32" : "u32";
    default:
        return is_signed ? "i64" : "u64";
    }
}

template <typename T> Result<T> read_integer(Json const& value, std::string_view expected)
{
    if constexpr (std::is_signed_v<T>) {
        return static_cast<T>(
            TRY(read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expected)));
    } else {
        return static_cast<T>(TRY(read_unsigned(value, std::numeric_limits<T>::max(), expected)));
    }
}

template <typename Value, typename Read>
Result<Value> read_with(Read const& read, Json& value, ReadContext const& context)
{
    if constexpr (std::is_same_v<Read, MemberReader>)
        return Reader<Value>::read(value, context);
    else
        return read(value, context);
}

template <typename T, typename F>
Result<> read_field(F const& field, T& record, Json& value, ReadContext const& context)
{
    auto& member = record.*field.member;
    using Member = typename F::MemberType;
    if constexpr (IsOptional<Member>::value) {
        // Null empties an optional member whatever its presence, also with a reader of its own.
        if (value.is_null())
            member.reset();
        else
            member = TRY(read_with<typename Member::value_type>(field.read, value, context));
    } else {
        member = TRY(read_with<Member>(field.read, value, context));
    }
    return {};
}

template <typename Tuple, typename F, std::size_t... I>
Result<> with_field(Tuple const& fields, std::size_t index, F&& f, std::index_sequence<I...>)
{
    Result<> result;
    ((I == index ? (void)(result = f(std::get<I>(fields))) : void()), ...);
    return result;
}

template <typename Shape> constexpr std::size_t index_of(Shape const& shape, std::string_view key)
{
    for (std::size_t i = 0; i < shape.keys.size(); ++i) {
        if (shape.keys[i] == key)
            return i;
    }
    return shape.keys.size();
}

template <RecordType T> inline constexpr auto record_shape = json_record(Tag<T> {});

template <typename T> Result<T> read_element(Json& value, ReadContext const& context)
{
    if constexpr (EnumType<T>)
        return static_cast<T>(TRY(read_variant(value, enum_shape<T>.names, true)));
    else
        return Reader<T>::read(value, context);
}

} // namespace detail

// Reads an integer with its own expected text, for fields whose kind the type alone does not name:
// json::optional("returnIndex", &ImgLocateOptions::return_index, json::integer<std::size_t>("usize")).
template <std::integral T> struct IntegerReader {
    std::string_view expected;
    Result<T> operator()(Json& value, ReadContext const&) const { return detail::read_integer<T>(value, expected); }
};
template <std::integral T> constexpr IntegerReader<T> integer(std::string_view expected)
{
    return { expected };
}

template <> struct Reader<bool> {
    static Result<bool> read(Json& value, ReadContext const&)
    {
        if (!value.is_boolean())
            return invalid_type(value, "a boolean");
        return value.get<bool>();
    }
};

template <> struct Reader<double> {
    static Result<double> read(Json& value, ReadContext const&)
    {
        if (!value.is_number())
            return invalid_type(value, "f64");
        return value.get<double>();
    }
};

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Reader<T> {
    static Result<T> read(Json& value, ReadContext const&)
    {
        return detail::read_integer<T>(value, detail::integer_name<T>());
    }
};

template <> struct Reader<std::string> {
    static Result<std::string> read(Json& value, ReadContext const&)
    {
        if (!value.is_string())
            return invalid_type(value, "a string");
        return std::move(value.get_ref<std::string&>());
    }
};

template <> struct Reader<Json> {
    static Result<Json> read(Json& value, ReadContext const&) { return std::move(value); }
};

template <typename T> struct Reader<std::optional<T>> {
    static Result<std::optional<T>> read(Json& value, ReadContext const& context)
    {
        if (value.is_null())
            return std::optional<T>();
        return std::optional<T>(TRY(Reader<T>::read(value, context)));
    }
};

template <typename T> struct Reader<std::vector<T>> {
    static Result<std::vector<T>> read(Json& value, ReadContext const& context)
    {
        if (!value.is_array())
            return invalid_type(value, "a sequence");
        std::vector<T> items;
        items.reserve(value.size());
        for (Json& element : value.get_ref<Json::array_t&>())
            items.push_back(TRY(Reader<T>::read(element, context)));
        return items;
    }
};

template <typename T, typename Compare, typename Allocator>
struct Reader<std::map<std::string, T, Compare, Allocator>> {
    using Map = std::map<std::string, T, Compare, Allocator>;
    static Result<Map> read(Json& value, ReadContext const& context)
    {
        if (!value.is_object())
            return invalid_type(value, "a map");
        Map map;
        for (auto& [key, member] : value.get_ref<Json::object_t&>())
            map.emplace_hint(map.end(), key, TRY(Reader<T>::read(member, context)));
        return map;
    }
};

template <EnumType E> struct Reader<E> {
    static Result<E> read(Json& value, ReadContext const&)
    {
        return static_cast<E>(TRY(detail::read_variant(value, enum_shape<E>.names, false)));
    }
};

template <typename T> struct Reader<OneOrMany<T>> {
    static Result<OneOrMany<T>> read(Json& value, ReadContext const& context)
    {
        Error one_error;
        {
            // An array may also be one T (a record in its array form), so that attempt reads a copy.
            Json copy;
            auto one = detail::read_element<T>(value.is_array() ? (copy = value) : value, context);
            if (one)
                return OneOrMany<T> { std::move(*one) };
            one_error = std::move(one).error();
        }
        if (value.is_array()) {
            std::vector<T> items;
            items.reserve(value.size());
            for (Json& element : value.get_ref<Json::array_t&>()) {
                auto item = detail::read_element<T>(element, context);
                if (!item)
                    return detail::is_value_error(item.error()) ? std::unexpected(std::move(item).error())
                                                                : no_matching_variant("OneOrMany");
                items.push_back(std::move(*item));
            }
            return OneOrMany<T> { std::move(items) };
        }
        if (detail::is_value_error(one_error))
            return std::unexpected(std::move(one_error));
        return no_matching_variant("OneOrMany");
    }
};

template <RecordType T> struct Reader<T> {
    static Result<T> read(Json& value, ReadContext const& context)
    {
        static constexpr auto const& shape = detail::record_shape<T>;
        static constexpr std::size_t count = shape.keys.size();
        constexpr auto indices = std::make_index_sequence<count>();
        T record {};
        if (value.is_object()) {
            std::array<bool, count> seen {};
            for (auto& [key, member] : value.get_ref<Json::object_t&>()) {
                std::size_t const index = detail::index_of(shape, key);
                if (index == count) {
                    if (shape.refuse_unknown)
                        return unknown_field(key, shape.keys);
                    continue;
                }
                if (context.is_duplicate(value, key))
                    return duplicate_field(key);
                seen[index] = true;
                TRY(detail::with_field(
                    shape.fields, index,
                    [&](auto const& field) { return detail::read_field(field, record, member, context); }, indices));
            }
            for (std::size_t index = 0; index < count; ++index) {
                if (seen[index])
                    continue;
                TRY(detail::with_field(
                    shape.fields, index,
                    [&](auto const& field) -> Result<> {
                        if (field.presence == Presence::Required)
                            return missing_field(field.key);
                        if constexpr (IsOptional<typename std::decay_t<decltype(field)>::MemberType>::value) {
                            if (field.presence == Presence::Optional)
                                (record.*field.member).reset();
                        }
                        return {};
                    },
                    indices));
            }
            return record;
        }
        if (value.is_array()) {
            auto& elements = value.get_ref<Json::array_t&>();
            for (std::size_t index = 0; index < count; ++index) {
                TRY(detail::with_field(
                    shape.fields, index,
                    [&](auto const& field) -> Result<> {
                        if (index < elements.size())
                            return detail::read_field(field, record, elements[index], context);
                        if (field.presence == Presence::Defaulted)
                            return {};
                        return detail::short_record(elements.size(), shape.name, count);
                    },
                    indices));
            }
            if (elements.size() > count)
                return detail::long_record(elements.size());
            return record;
        }
        return detail::not_a_record(value, shape.name);
    }
};

} // namespace larkspire::json
