// What scripts do with the clipboard, over platform::Clipboard: writing and reading its text with the retries of a
// clipboard that another program holds, the execution's original text saved before its first change, waiting
// for the copy that a script causes, and pasting. Log records go to the target "rpa". Execution thread, except
// set_text, which the application's own copy commands call from theirs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/clipboard.h"
#include "rpa/desktop/input_pacing.h"
#include "rpa/engine/host_call.h"

namespace larkspire::rpa {
class RpaContext;
} // namespace larkspire::rpa

namespace larkspire::rpa::clipboard {

inline constexpr int open_attempts = 50;
inline constexpr std::chrono::milliseconds open_retry { 10 };

// The options of clipboardCopy and clipboardGet (argument 1).
struct ClipboardOptions {
    std::optional<bool> allow_missing; // Unset: false.
    std::optional<double> timeout;     // Seconds; unset: 2, or 0.5 with allowMissing.
};
constexpr auto json_record(json::Tag<ClipboardOptions>)
{
    return json::record<ClipboardOptions>("ClipboardOptions",
        json::optional("allowMissing", &ClipboardOptions::allow_missing),
        json::optional("timeout", &ClipboardOptions::timeout))
        .refusing_unknown_fields();
}
api::HostResult<ClipboardOptions> clipboard_options(api::HostCall const&, std::size_t index);
bool allows_missing(ClipboardOptions const&);
double timeout_seconds(ClipboardOptions const&);

// Replaces the clipboard's content with `text`; an empty text empties it, without the history hint. A clipboard
// that can't be taken is tried 50 times, 10 ms apart: then "The clipboard can't be opened: {}". A hint that could
// not go with the text is a throttled warning, not a failure.
Result<> set_text(platform::Clipboard&, std::string_view text, bool exclude_from_history);
// The clipboard's text; none when it holds none, or when its owner announced text but gave none (a throttled
// warning). Fails, after the same retries, when the clipboard can't be reached.
Result<std::optional<std::string>> read_text(platform::Clipboard&);

// Saves the clipboard's text as the execution's original, once per execution.
void save_original(platform::Clipboard&, RpaContext&);
// Saves the original, empties the clipboard (when it can) and notes its change count, so that the next
// wait_for_copy waits for a change. Never fails.
void expect_copy(platform::Clipboard&, RpaContext&);
// The copied text, possibly empty, within `timeout_seconds` of active time; without a pending expectation the
// clipboard's text at once. Errors: ExecutionStopped, and a clipboard that can't be read when none was expected.
api::HostResult<std::string> wait_for_copy(platform::Clipboard&, RpaContext&, double timeout_seconds);
// Logs "Clipboard get: {}"; the text, or null for an empty one with `allow_missing`, else InternalError
// "Geen tekst gevonden op het klembord".
api::CallResult clipboard_get(std::string const& text, bool allow_missing);
// Saves the original, drops a pending expectation and sets the text with the history hint.
api::HostResult<> clipboard_set(platform::Clipboard&, RpaContext&, std::string_view text);
// Ctrl+V.
api::HostResult<> paste_keys(input::Pacing const&);
// Pastes `text` and puts back what the clipboard held before (emptying it when that was no text). `sleep` is
// the caller's stoppable 300 ms rest after the keys; its stop is the result once the clipboard is back.
api::HostResult<> paste_with_restore(platform::Clipboard&, input::Pacing const&, std::string_view text,
    std::function<StopResult(std::chrono::nanoseconds)> const& sleep);

} // namespace larkspire::rpa::clipboard
