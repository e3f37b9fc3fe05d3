// The option records and enumerations of the execution's own host operations: every member optional (unset is
// not false: each operation resolves it), accepted as an object, as an array of the members in declaration
// order, or as null/missing for all unset; a bad value is refused with the record reader's text inside the
// TypeError "{name}: argument {n}: {reason}" for the options argument.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "rpa/api/arguments.h"
#include "rpa/engine/host_call.h"

namespace larkspire::rpa::api {

// The kinds that `input` and `config` check a value against; the index is also accepted inside a list.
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

enum class ChecklistStatus { Done, Skipped, Warning, Failed };
constexpr auto json_enum(json::Tag<ChecklistStatus>)
{
    return json::enumeration<ChecklistStatus>("done", "skipped", "warning", "failed");
}

// Of `input` and `config` (argument 2). `type` unset allows only strings; `allowMissing` unset is false (no
// effect for `config`); `logValue` unset is true.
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

// Of `output` (argument 3): unset is false.
struct OutputOptions {
    std::optional<bool> allow_empty;
};
constexpr auto json_record(json::Tag<OutputOptions>)
{
    return json::record<OutputOptions>("OutputOptions", json::optional("allowEmpty", &OutputOptions::allow_empty))
        .refusing_unknown_fields();
}

// Of `message` (argument 2): `level` unset is info; `config` unset names no configuration key.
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

// Of `credential` (argument 3): unset is false.
struct CredentialOptions {
    std::optional<bool> allow_missing;
};
constexpr auto json_record(json::Tag<CredentialOptions>)
{
    return json::record<CredentialOptions>(
        "CredentialOptions", json::optional("allowMissing", &CredentialOptions::allow_missing))
        .refusing_unknown_fields();
}

// Of `credentialEmailStart` and `credentialEmailCode` (argument 3): seconds of active execution time; unset is
// the operation's own default.
struct TimeoutOptions {
    std::optional<double> timeout;
};
constexpr auto json_record(json::Tag<TimeoutOptions>)
{
    return json::record<TimeoutOptions>("TimeoutOptions", json::optional("timeout", &TimeoutOptions::timeout))
        .refusing_unknown_fields();
}

// Of `createTmpFile` (argument 3): unset is false.
struct TmpFileOptions {
    std::optional<bool> text;
};
constexpr auto json_record(json::Tag<TmpFileOptions>)
{
    return json::record<TmpFileOptions>("TmpFileOptions", json::optional("text", &TmpFileOptions::text))
        .refusing_unknown_fields();
}

// Of `setDefaultArea` (argument 2): unset is true.
struct DefaultAreaOptions {
    std::optional<bool> log_message;
};
constexpr auto json_record(json::Tag<DefaultAreaOptions>)
{
    return json::record<DefaultAreaOptions>(
        "DefaultAreaOptions", json::optional("logMessage", &DefaultAreaOptions::log_message))
        .refusing_unknown_fields();
}

// Argument 2 of `input` and `config`.
inline HostResult<InputOptions> read_input_options(HostCall const& call)
{
    return options_argument<InputOptions>(call, 1);
}
// Argument 3 of `credentialEmailStart` and `credentialEmailCode`.
inline HostResult<TimeoutOptions> read_timeout_options(HostCall const& call)
{
    return options_argument<TimeoutOptions>(call, 2);
}

} // namespace larkspire::rpa::api
