// One call of a script into the agent: the operation's name with its JSON arguments, and the error type of every
// host operation with its four kinds, which the reply names and the prelude turns into its error classes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "rpa/engine/stop_signal.h"

namespace larkspire::rpa::execution {
class VerifiedScript;
} // namespace larkspire::rpa::execution

namespace larkspire::rpa::api {

// The kind's index is its number wherever a number is needed; the name is the reply's `type`.
enum class HostErrorKind : std::uint8_t { UserError, InternalError, ExecutionStopped, TypeError };

// "UserError", "InternalError", "ExecutionStopped", "TypeError".
std::string_view name_of(HostErrorKind);

// What every stop says to the script, whatever stopped the execution; the end of the execution reports the real
// reason separately.
inline constexpr std::string_view execution_stopped_text = "Uitvoering gestopt door gebruiker";

struct HostError {
    HostErrorKind kind = HostErrorKind::InternalError;
    std::string text; // Empty for ExecutionStopped, which has no text of its own.

    // The reply's `message`: the text, or execution_stopped_text for a stop.
    std::string_view message() const;
    friend bool operator==(HostError const&, HostError const&) = default;
};

// A value or the operation's error.
template <typename T = void> struct [[nodiscard]] HostResult : std::expected<T, HostError> {
    using std::expected<T, HostError>::expected;
};

std::unexpected<HostError> user_error(std::string text);
std::unexpected<HostError> internal_error(std::string text);
std::unexpected<HostError> type_error(std::string text);
std::unexpected<HostError> stopped();

// A stop of the execution as the host error; success stays success.
HostResult<> from_stop(StopResult);

// Runs further scripts in the script context of the running call, for the browser operations, which fetch and
// verify their own scripts. Each script is added to the execution's scripts unless its path is there already
// (the first code of a path wins); then the named scripts run in order and the first failure ends the call:
// UserError stays UserError, a stop is ExecutionStopped, any other failure is InternalError "{kind}: {message}".
// Called on the execution thread, only while the call that handed it over runs.
class ScriptRunner {
public:
    virtual HostResult<> run_scripts(
        std::span<execution::VerifiedScript const> scripts, std::span<std::string const> names)
        = 0;

protected:
    ~ScriptRunner() = default;
};

// One host call; it borrows everything and lives as long as the call.
struct HostCall {
    std::string_view name;
    // In order. It may be shorter than the operation expects: the argument readers read a missing one as null.
    std::span<Json const> args;
    // Set in every call that __host makes; a call made by a test of a single operation may leave it null.
    ScriptRunner* run_scripts = nullptr;
};

// The result of an operation: a value, nothing (std::nullopt, and a null value too: the script receives
// undefined), or the operation's error.
using CallResult = HostResult<std::optional<Json>>;

} // namespace larkspire::rpa::api
