#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <iterator>

#include <fmt/format.h>

#include "base/debug_text.h"

namespace larkspire::json {

namespace {

enum class Repeated { KeepLast, Refuse, Record };

// Builds the value as nlohmann's own DOM parser does, with a nesting limit and a choice about repeated members.
class Builder {
public:
    Builder(Repeated repeated, Duplicates* duplicates)
        : m_repeated(repeated)
        , m_duplicates(duplicates)
    {
    }

    bool null() { return add(Json(nullptr)); }
    bool boolean(bool value) { return add(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
    bool number_float(Json::number_float_t value, Json::string_t const&) { return add(Json(value)); }
    bool string(Json::string_t& value) { return add(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return add(Json(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& key)
    {
        Json& object = *m_open.back();
        auto [member, inserted] = object.get_ref<Json::object_t&>().try_emplace(key);
        if (!inserted) {
            if (m_repeated == Repeated::Refuse) {
                m_error = fmt::format("duplicate member `{}`", key);
                return false;
            }
            if (m_repeated == Repeated::Record)
                m_duplicates->add(object, key, std::move(member->second));
        }
        m_member = &member->second;
        return true;
    }

    bool parse_error(std::size_t, std::string const&, Json::exception const& error)
    {
        // nlohmann prefixes its texts with "[json.exception.parse_error.101] ".
        std::string_view text = error.what();
        if (text.starts_with('[')) {
            if (auto end = text.find("] "); end != std::string_view::npos)
                text.remove_prefix(end + 2);
        }
        m_error = text;
        return false;
    }

    Json& root() { return m_root; }
    std::string const& error() const { return m_error; }

private:
    Json* place(Json value)
    {
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json& parent = *m_open.back();
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *m_member = std::move(value);
        return m_member;
    }

    bool add(Json value)
    {
        place(std::move(value));
        return true;
    }

    bool open(Json::value_t type)
    {
        if (m_open.size() >= max_nesting) {
            m_error = fmt::format("arrays and objects nested more than {} levels deep", max_nesting);
            return false;
        }
        m_open.push_back(place(Json(type)));
        return true;
    }

    bool close()
    {
        m_open.pop_back();
        return true;
    }

    Repeated m_repeated;
    Duplicates* m_duplicates;
    Json m_root;
    std::vector<Json*> m_open; // The arrays and objects being filled, innermost last.
    Json* m_member = nullptr;  // Where the value of the object member whose key came last goes.
    std::string m_error;
};

Result<Json> parse_with(std::string_view text, Repeated repeated, Duplicates* duplicates)
{
    Builder builder(repeated, duplicates);
    try {
        if (!Json::sax_parse(text.begin(), text.end(), &builder))
            return error_text(builder.error());
    } catch (std::exception const& error) {
        // The SAX parser reports its own faults through parse_error; this is only memory running out.
        return error_text(error.what());
    }
    return std::move(builder.root());
}

std::string integer_description(std::int64_t value)
{
    return fmt::format("integer `{}`", value);
}

std::string integer_description(std::uint64_t value)
{
    return fmt::format("integer `{}`", value);
}

} // namespace

void Duplicates::add(Json const& object, std::string key, Json replaced)
{
    m_members.emplace_back(object.get_ptr<Json::object_t const*>(), std::move(key));
    m_replaced.push_back(std::move(replaced));
}

bool Duplicates::contains(Json const& object, std::string_view key) const
{
    void const* storage = object.get_ptr<Json::object_t const*>();
    return std::any_of(m_members.begin(), m_members.end(),
        [&](auto const& member) { return member.first == storage && member.second == key; });
}

Result<Json> parse(std::string_view text)
{
    return parse_with(text, Repeated::KeepLast, nullptr);
}

Result<Json> parse_strict(std::string_view text)
{
    return parse_with(text, Repeated::Refuse, nullptr);
}

Result<Document> parse_document(std::string_view text)
{
    Document document;
    document.value = TRY(parse_with(text, Repeated::Record, &document.duplicates));
    return document;
}

std::string dump(Json const& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void dump_to(std::string& out, Json const& value)
{
    nlohmann::detail::serializer<Json> serializer(
        nlohmann::detail::output_adapter<char>(out), ' ', Json::error_handler_t::replace);
    serializer.dump(value, false, false, 0);
}

std::string dump(OrderedJson const& value)
{
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string shortest_double(double value)
{
    char buffer[32];
    auto [end, code] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

std::string describe(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return "null";
    case Json::value_t::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
        return integer_description(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return integer_description(value.get<std::uint64_t>());
    case Json::value_t::number_float: {
        std::string text = shortest_double(value.get<double>());
        if (text.find_first_not_of("-0123456789") == std::string::npos)
            text += ".0";
        return fmt::format("floating point `{}`", text);
    }
    case Json::value_t::string: {
        std::string text = "string ";
        append_debug_quoted(text, value.get_ref<std::string const&>());
        return text;
    }
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    case Json::value_t::binary:
        return "byte array";
    }
    return "null";
}

std::string one_of(std::span<std::string_view const> names)
{
    if (names.size() == 1)
        return fmt::format("`{}`", names[0]);
    if (names.size() == 2)
        return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string text = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i)
        fmt::format_to(std::back_inserter(text), "{}`{}`", i == 0 ? "" : ", ", names[i]);
    return text;
}

std::unexpected<Error> invalid_type(Json const& found, std::string_view expected)
{
    return error_text(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

std::unexpected<Error> invalid_value(std::string_view found_description, std::string_view expected)
{
    return error_text(fmt::format("invalid value: {}, expected {}", found_description, expected));
}

std::unexpected<Error> invalid_length(std::size_t length, std::string_view expected)
{
    return error_text(fmt::format("invalid length {}, expected {}", length, expected));
}

std::unexpected<Error> missing_field(std::string_view key)
{
    return error_text(fmt::format("missing field `{}`", key));
}

std::unexpected<Error> duplicate_field(std::string_view key)
{
    return error_text(fmt::format("duplicate field `{}`", key));
}

std::unexpected<Error> unknown_field(std::string_view key, std::span<std::string_view const> fields)
{
    if (fields.empty())
        return error_text(fmt::format("unknown field `{}`, there are no fields", key));
    return error_text(fmt::format("unknown field `{}`, expected {}", key, one_of(fields)));
}

std::unexpected<Error> unknown_variant(std::string_view name, std::span<std::string_view const> variants)
{
    if (variants.empty())
        return error_text(fmt::format("unknown variant `{}`, there are no variants", name));
    return error_text(fmt::format("unknown variant `{}`, expected {}", name, one_of(variants)));
}

std::unexpected<Error> no_matching_variant(std::string_view untagged_enum)
{
    return error_text(fmt::format("data did not match any variant of untagged enum {}", untagged_enum));
}

namespace detail {

Result<std::int64_t> read_signed(Json const& value, std::int64_t min, std::int64_t max, std::string_view expected)
{
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(max))
            return invalid_value(integer_description(number), expected);
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if (number < min || number > max)
            return invalid_value(integer_description(number), expected);
        return number;
    }
    return invalid_type(value, expected);
}

Result<std::uint64_t> read_unsigned(Json const& value, std::uint64_t max, std::string_view expected)
{
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > max)
            return invalid_value(integer_description(number), expected);
        return number;
    }
    if (value.is_number_integer()) {
        // Values built in code hold non-negative integers as signed too.
        auto number = value.get<std::int64_t>();
        if (number < 0 || static_cast<std::uint64_t>(number) > max)
            return invalid_value(integer_description(number), expected);
        return static_cast<std::uint64_t>(number);
    }
    return invalid_type(value, expected);
}

Result<std::size_t> read_variant(Json const& value, std::span<std::string_view const> names, bool accept_index)
{
    auto by_name = [&](std::string_view name) -> Result<std::size_t> {
        auto found = std::find(names.begin(), names.end(), name);
        if (found == names.end())
            return unknown_variant(name, names);
        return static_cast<std::size_t>(found - names.begin());
    };
    if (value.is_string())
        return by_name(value.get_ref<std::string const&>());
    if (value.is_object()) {
        if (value.size() != 1)
            return invalid_value("map", "map with a single key");
        auto const& [name, unit] = *value.get_ref<Json::object_t const&>().begin();
        auto index = TRY(by_name(name));
        if (!unit.is_null())
            return invalid_type(unit, "unit variant");
        return index;
    }
    if (accept_index && value.is_number_integer()) {
        std::string const expected = fmt::format("variant index 0 <= i < {}", names.size());
        if (value.is_number_unsigned() || value.get<std::int64_t>() >= 0) {
            auto index = value.get<std::uint64_t>();
            if (index >= names.size())
                return invalid_value(integer_description(index), expected);
            return static_cast<std::size_t>(index);
        }
        return invalid_type(value, "variant identifier");
    }
    return invalid_type(value, "string or map");
}

std::unexpected<Error> short_record(std::size_t length, std::string_view name, std::size_t fields)
{
    return invalid_length(length, fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s"));
}

std::unexpected<Error> long_record(std::size_t length)
{
    return invalid_length(length, "fewer elements in array");
}

std::unexpected<Error> not_a_record(Json const& found, std::string_view name)
{
    return invalid_type(found, fmt::format("struct {}", name));
}

bool is_value_error(Error const& error)
{
    return error.message.starts_with("unknown variant ") || error.message.starts_with("invalid value: ");
}

} // namespace detail

} // namespace larkspire::json
