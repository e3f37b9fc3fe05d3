#include "rpa/api/data_operations.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "logs/log.h"
#include "platform/platform_word.h"
#include "rpa/api/arguments.h"
#include "rpa/api/credentials.h"
#include "rpa/api/positions.h"
#include "rpa/api/tmp_file.h"
#include "rpa/engine/backend.h"
#include "rpa/engine/context.h"
#include "ws/queue.h"

namespace larkspire::rpa::api {

namespace {

using namespace std::chrono_literals;

constexpr auto api_target = "larkspire_app_lib::rpa::api";
constexpr auto input_timeout = 30s;

// A string as it is, any other value as compact JSON.
std::string value_text(Json const& value)
{
    return value.is_string() ? value.get<std::string>() : json::dump(value);
}

// The progress windows' text line; none clears it.
void set_progress_text(ProgressDisplay* progress, std::optional<std::string> text)
{
    if (progress)
        progress->update([&](ProgressState& state) { state.text = std::move(text); });
}

CallResult wait_operation(RpaContext& context, HostCall const& call)
{
    auto const seconds = TRY(number_argument(call));
    auto const duration = TRY(seconds_argument("sleep", seconds));
    TRY(from_stop(context.stop_signal().sleep(duration)));
    return std::nullopt;
}

CallResult sleep_operation(RpaContext& context, HostCall const& call)
{
    auto const seconds = TRY(number_argument(call));
    LOG_INFO(api_target, "Sleep {} seconds", plain_decimal(seconds));
    auto const duration = TRY(seconds_argument("sleep", seconds));
    TRY(from_stop(context.stop_signal().sleep(duration)));
    return std::nullopt;
}

bool is_file_input(Json const& value)
{
    return value.is_object() && value.contains("__s3");
}

// The content of a file input, stored in place of its reference so that later calls make no request.
HostResult<Json> fetch_input(RpaContext& context, std::string const& name, Json const& reference)
{
    auto const flag = reference.find("binary");
    bool const binary = flag != reference.end() && *flag == Json(true);
    LOG_INFO(api_target, "Fetching input {} from remote", name);
    auto const failed = [&](std::string_view cause) {
        return internal_error(fmt::format("Could not fetch input {}: {}", name, cause));
    };
    if (!context.backend())
        return failed("the execution has no backend link");
    auto const path = fmt::format("computerapp/rpaexecution/{}/input/{}", backend::path_segment(context.execution_id()),
        backend::path_segment(name));
    auto response = context.backend()->request("GET", path, input_timeout, context.stop_signal().token());
    if (!response && context.is_stopped())
        return stopped();
    if (!response)
        return failed(response.error().text);
    if (response->status < 200 || response->status > 299)
        return failed(fmt::format("HTTP {}", response->status));
    Json content;
    if (binary) {
        content = base64_encode(response->body);
    } else {
        auto parsed = backend::parse_json(response->body);
        if (!parsed)
            return failed(parsed.error().text);
        content = std::move(*parsed);
    }
    {
        auto values = context.input_values().lock();
        if (*values)
            (**values)[name] = content;
    }
    if (binary)
        context.fetched_inputs().lock()->insert(name);
    return content;
}

CallResult input(RpaContext& context, HostCall const& call)
{
    auto const name = TRY(string_argument(call, 0));
    auto const options = TRY(read_input_options(call));
    std::optional<Json> value;
    {
        auto values = context.input_values().lock();
        if (*values) {
            if (auto found = (*values)->find(name); found != (*values)->end())
                value = found->second;
        }
    }
    if (!value) {
        if (options.allow_missing.value_or(false))
            return std::nullopt;
        return internal_error(fmt::format("Input key \"{}\" not found", name));
    }
    if (is_file_input(*value))
        value = TRY(fetch_input(context, name, *value));

    bool const fetched_binary = context.fetched_inputs().lock()->contains(name);
    if (fetched_binary) {
        double const kib = value->is_string()
            ? static_cast<double>(value->get_ref<std::string const&>().size() / 4 * 3) / 1024.0
            : 0.0;
        LOG_DEBUG(api_target, "Input {}: <file, {:.1f} KB>", name, kib);
    } else if (options.log_value.value_or(true)) {
        LOG_DEBUG(api_target, "Input {}: {}", name, value_text(*value));
    }
    TRY(check_input_type("Input", name, *value, options.type));
    return std::move(*value);
}

CallResult config(RpaContext& context, HostCall const& call)
{
    auto const key = TRY(string_argument(call, 0));
    auto const options = TRY(read_input_options(call));
    auto const& configuration = context.config();
    if (!configuration || !configuration->contains(key))
        return internal_error(fmt::format("Config \"{}\" is unknown", key));
    Json const& value = configuration->at(key);
    if (options.log_value.value_or(true))
        LOG_DEBUG(api_target, "Config {}: {}", key, value_text(value));
    TRY(check_input_type("Config", key, value, options.type));
    return value;
}

// The bytes that an entry of the results adds to the completion's JSON text, its separator counted.
std::size_t output_bytes(std::string const& name, Json const& value)
{
    return ws::data_bytes(Json(name)) + ws::data_bytes(value) + 2;
}

std::size_t checklist_bytes(ChecklistReport const& report)
{
    Json const item { { "key", report.key }, { "note", report.note ? Json(*report.note) : Json(nullptr) },
        { "status", report.status } };
    return ws::data_bytes(item) + 1;
}

// Makes room in the results for an entry of `added` bytes in place of one of `replaced`; an error, and nothing
// changed, when they would then pass max_results_bytes.
HostResult<> make_room(ExecutionResults& results, std::size_t replaced, std::size_t added, std::string_view entry)
{
    std::size_t const after = results.bytes - replaced + added;
    if (after > max_results_bytes) {
        return internal_error(fmt::format("The outputs, messages and checklist of an execution may take at most {} "
                                          "bytes as JSON; this {} would make them {} bytes",
            max_results_bytes, entry, after));
    }
    results.bytes = after;
    return {};
}

CallResult output(RpaContext& context, HostCall const& call)
{
    auto const name = TRY(string_argument(call, 0));
    auto value = json_argument(call, 1);
    auto const options = TRY(options_argument<OutputOptions>(call, 2));
    bool const empty = value.is_null() || (value.is_string() && value.get_ref<std::string const&>().empty());
    if (empty && !options.allow_empty.value_or(false))
        return internal_error(fmt::format("Output value for '{}' cannot be empty", name));
    auto const added = output_bytes(name, value);
    {
        auto results = context.results().lock();
        auto const stored = results->outputs.find(name);
        auto const replaced = stored == results->outputs.end() ? 0 : output_bytes(name, stored->second);
        TRY(make_room(*results, replaced, added, "output"));
    }
    LOG_INFO(api_target, "Storing output: {} - {}", name, value_text(value));
    context.results().lock()->outputs[name] = std::move(value);
    return std::nullopt;
}

CallResult message(RpaContext& context, HostCall const& call)
{
    auto text = TRY(string_argument(call, 0));
    auto const options = TRY(options_argument<MessageOptions>(call, 1));
    auto const level = json::name_of(options.level.value_or(MessageLevel::Info));
    Json keys;
    if (options.config) {
        keys = Json::array();
        for (auto const& key : options.config->items())
            keys.push_back(key);
    }
    Json record = { { "featureConfigKeys", std::move(keys) }, { "level", level }, { "text", text } };
    auto const added = ws::data_bytes(record) + 1;
    TRY(make_room(*context.results().lock(), 0, added, "message"));
    LOG_INFO(api_target, "Storing message: {} - {}", text, level);
    context.results().lock()->messages.push_back(std::move(record));
    return std::nullopt;
}

CallResult progress(ProgressDisplay* display, HostCall const& call)
{
    auto text = TRY(string_argument(call, 0));
    LOG_INFO(api_target, "Progress: {}", text);
    set_progress_text(display, std::move(text));
    return std::nullopt;
}

void mark_checklist_item(ProgressDisplay* display, std::string const& key, ChecklistStatus status)
{
    if (!display)
        return;
    bool const done = status == ChecklistStatus::Done || status == ChecklistStatus::Warning;
    display->update([&](ProgressState& state) {
        auto const mark = done ? Mark::Done : Mark::Neutral;
        auto item = std::ranges::find(state.items, key, &ProgressItem::key);
        if (item != state.items.end())
            item->mark = mark;
        else
            state.items.push_back(ProgressItem { .key = key, .label = key, .mark = mark });
        if (done)
            state.last_done = key;
        state.text.reset();
    });
}

CallResult checklist(RpaContext& context, ProgressDisplay* display, HostCall const& call)
{
    auto key = TRY(string_argument(call, 0));
    auto const status = TRY(argument<ChecklistStatus>(call, 1));
    auto note = TRY(optional_string_argument(call, 2));
    auto const status_name = std::string(json::name_of(status));
    ChecklistReport reported { key, status_name, std::move(note) };
    auto const added = checklist_bytes(reported);
    {
        auto results = context.results().lock();
        auto const stored = std::ranges::find(results->checklist, key, &ChecklistReport::key);
        auto const replaced = stored == results->checklist.end() ? 0 : checklist_bytes(*stored);
        TRY(make_room(*results, replaced, added, "checklist item"));
    }
    LOG_INFO(
        api_target, "Storing checklist item: {} - {} - {}", key, status_name, reported.note ? *reported.note : "none");
    mark_checklist_item(display, key, status);
    auto results = context.results().lock();
    auto report = std::ranges::find(results->checklist, key, &ChecklistReport::key);
    if (report != results->checklist.end()) {
        report->status = status_name;
        report->note = std::move(reported.note);
    } else {
        results->checklist.push_back(std::move(reported));
    }
    return std::nullopt;
}

CallResult set_default_area(RpaContext& context, HostCall const& call)
{
    auto const area = TRY(area_argument(call, 0));
    auto const options = TRY(options_argument<DefaultAreaOptions>(call, 1));
    context.set_default_area(area, options.log_message.value_or(true));
    return std::nullopt;
}

CallResult get_default_area(RpaContext& context)
{
    auto const area = context.default_area();
    if (!area)
        return std::nullopt;
    return box_to_json(*area);
}

} // namespace

std::unexpected<HostError> not_available(std::string_view name)
{
    return internal_error(fmt::format("The host operation {} is not available yet", name));
}

InputType kind_of(Json const& value)
{
    if (value.is_null())
        return InputType::Undefined;
    if (value.is_boolean())
        return InputType::Boolean;
    if (value.is_number())
        return InputType::Number;
    if (value.is_string())
        return InputType::String;
    return InputType::Object;
}

HostResult<> check_input_type(std::string_view prefix, std::string_view name, Json const& value,
    std::optional<json::OneOrMany<InputType>> const& type)
{
    static constexpr std::array only_string { InputType::String };
    std::span<InputType const> const allowed = type ? type->items() : std::span<InputType const>(only_string);
    InputType const kind = kind_of(value);
    if (std::ranges::find(allowed, kind) != allowed.end())
        return {};
    std::string expected;
    for (InputType const item : allowed)
        fmt::format_to(std::back_inserter(expected), "{}{}", expected.empty() ? "" : " or ", json::name_of(item));
    return internal_error(fmt::format("{} \"{}\" is {}, expected {}", prefix, name, json::name_of(kind), expected));
}

HostResult<std::optional<Box>> area_argument(HostCall const& call, std::size_t index)
{
    auto area = read_area_argument(json_argument(call, index));
    if (!area)
        return argument_error(call, index, area.error());
    return *area;
}

std::string plain_decimal(double value)
{
    // The shortest digits that read back as the value, placed without an exponent. Fixed notation of its own
    // would write every digit of the exact binary value (1e300 has 301 of them, most not zero).
    std::array<char, 32> buffer {};
    auto const [end, code]
        = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    std::string_view const text(buffer.data(), code == std::errc() ? end : buffer.data());
    std::size_t const e = text.find('e');
    if (e == std::string_view::npos)
        return std::string(text); // inf, nan
    bool const negative = text.starts_with('-');
    std::string digits;
    for (char const c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
        if (c != '.')
            digits += c;
    }
    int exponent = 0;
    std::string_view const exponent_text = text.substr(e + (text[e + 1] == '+' ? 2 : 1));
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    // The decimal point goes after this many digits.
    long const point = static_cast<long>(exponent) + 1;
    auto const count = static_cast<long>(digits.size());
    std::string result = negative ? "-" : "";
    if (point <= 0)
        result += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    else if (point >= count)
        result += digits + std::string(static_cast<std::size_t>(point - count), '0');
    else
        result
            += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    return result;
}

GroupResult ExecutionOperations::call_api(RpaContext& context, HostCall const& call)
{
    std::string_view const name = call.name;
    if (name == "wait")
        return wait_operation(context, call);
    if (name == "sleep")
        return sleep_operation(context, call);
    if (name == "checkpoint")
        return CallResult(std::nullopt);
    if (name == "input")
        return input(context, call);
    if (name == "config")
        return config(context, call);
    if (name == "output")
        return output(context, call);
    if (name == "message")
        return message(context, call);
    if (name == "progress")
        return progress(m_progress.get(), call);
    if (name == "checklist")
        return checklist(context, m_progress.get(), call);
    if (name == "whichOs")
        return CallResult(Json(platform::platform_word_upper));
    if (name == "setDefaultArea")
        return set_default_area(context, call);
    if (name == "getDefaultArea")
        return get_default_area(context);
    if (name == "credential")
        return credential(context, call);
    if (name == "credentialEmailStart")
        return credential_email_start(context, call);
    if (name == "credentialEmailCode")
        return credential_email_code(context, m_progress.get(), call);
    if (name == "createTmpFile")
        return create_tmp_file(context, call, *m_code_page);
    return not_handled;
}

} // namespace larkspire::rpa::api
