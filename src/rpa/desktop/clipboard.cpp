#include "rpa/desktop/clipboard.h"

#include <array>
#include <source_location>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/try.h"
#include "logs/log.h"
#include "logs/throttle_sites.h"
#include "rpa/api/arguments.h"
#include "rpa/api/data_operations.h"
#include "rpa/desktop/keyboard.h"
#include "rpa/engine/context.h"
#include "rpa/engine/pause.h"

namespace larkspire::rpa::clipboard {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view log_target = "rpa";
constexpr auto poll_interval = 20ms;
constexpr auto unnumbered_rest = 300ms;

// Runs `attempt` until it succeeds, at most open_attempts times, 10 ms apart; then its last failure.
template <typename Attempt> auto with_retries(Attempt&& attempt) -> decltype(attempt())
{
    auto result = attempt();
    for (int tried = 1; !result && tried < open_attempts; ++tried) {
        std::this_thread::sleep_for(open_retry);
        result = attempt();
    }
    if (!result)
        return error_text(fmt::format("The clipboard can't be opened: {}", result.error().message));
    return result;
}

std::string owner_description(platform::ClipboardContent const& content)
{
    if (content.owner_pid == 0)
        return "pid unknown";
    // Linux has no integrity levels.
    return fmt::format("{} (pid {}, integrity {})", content.owner_program.empty() ? "unknown" : content.owner_program,
        content.owner_pid, "n/a");
}

double seconds_of(std::chrono::nanoseconds duration)
{
    return std::chrono::duration<double>(duration).count();
}

} // namespace

api::HostResult<ClipboardOptions> clipboard_options(api::HostCall const& call, std::size_t index)
{
    return api::options_argument<ClipboardOptions>(call, index);
}

bool allows_missing(ClipboardOptions const& options)
{
    return options.allow_missing.value_or(false);
}

double timeout_seconds(ClipboardOptions const& options)
{
    return options.timeout.value_or(allows_missing(options) ? 0.5 : 2.0);
}

Result<> set_text(platform::Clipboard& clipboard, std::string_view text, bool exclude_from_history)
{
    auto const written
        = TRY(with_retries([&] { return clipboard.set_text(text, exclude_from_history && !text.empty()); }));
    if (!written.history_hint_error.empty())
        logs::log_throttled(logs::sites::clipboard_set, std::source_location::current(),
            fmt::format(
                "The clipboard text could not be kept out of the clipboard history: {}", written.history_hint_error));
    return {};
}

Result<std::optional<std::string>> read_text(platform::Clipboard& clipboard)
{
    auto content = TRY(with_retries([&] { return clipboard.read_text(); }));
    if (!content.unreadable.empty())
        logs::log_throttled(logs::sites::clipboard_read, std::source_location::current(),
            fmt::format("The clipboard reports text, but its data could not be read: {}. Clipboard owner: {}",
                content.unreadable, owner_description(content)));
    return std::move(content.text);
}

void save_original(platform::Clipboard& clipboard, RpaContext& context)
{
    auto state = context.clipboard().lock();
    if (state->saved)
        return;
    LOG_DEBUG(log_target, "Saving original clipboard content");
    auto text = read_text(clipboard);
    state->saved = text ? std::move(*text) : std::nullopt;
}

void expect_copy(platform::Clipboard& clipboard, RpaContext& context)
{
    save_original(clipboard, context);
    // A clipboard that can't be emptied still shows a copy by its change count.
    [[maybe_unused]] auto const emptied = set_text(clipboard, "", false);
    std::uint32_t const count = clipboard.change_count();
    context.clipboard().lock()->expected_copy = count;
}

api::HostResult<std::string> wait_for_copy(platform::Clipboard& clipboard, RpaContext& context, double timeout)
{
    std::optional<std::uint32_t> const expected
        = std::exchange(context.clipboard().lock()->expected_copy, std::nullopt);
    auto const read_now = [&]() -> api::HostResult<std::string> {
        auto text = read_text(clipboard);
        if (!text)
            return api::internal_error(text.error().message);
        return text->value_or("");
    };
    if (!expected)
        return read_now();
    if (*expected == 0) {
        TRY(api::from_stop(context.stop_signal().sleep(unnumbered_rest)));
        return read_now();
    }

    auto const start = context.clock().elapsed();
    std::optional<std::optional<std::string>> kept; // Set once a read after a change succeeded.
    std::optional<std::string> read_error;
    bool changed = false;
    for (;;) {
        TRY(api::from_stop(pause::wait_while_paused(context)));
        if (clipboard.change_count() != *expected) {
            changed = true;
            auto text = read_text(clipboard);
            if (!text) {
                read_error = std::move(text.error().message);
            } else {
                read_error.reset();
                kept = std::move(*text);
                if (*kept && !(*kept)->empty()) {
                    LOG_DEBUG(log_target, "Copied text arrived after {:.2f} seconds",
                        seconds_of(context.clock().elapsed() - start));
                    return std::move(**kept);
                }
            }
        }
        if (seconds_of(context.clock().elapsed() - start) >= timeout) {
            std::string const limit = api::plain_decimal(timeout);
            if (read_error) {
                LOG_WARNING(log_target, "Clipboard could not be read within {} seconds: {}", limit, *read_error);
            } else if (changed) {
                LOG_INFO(log_target,
                    "The clipboard changed within {} seconds but holds no text ({}): the application copied an empty "
                    "selection",
                    limit, kept && *kept ? "Some(\"\")" : "None");
            } else {
                LOG_INFO(log_target, "The clipboard did not change within {} seconds: the application copied nothing",
                    limit);
            }
            return kept && *kept ? std::move(**kept) : std::string();
        }
        TRY(api::from_stop(context.stop_signal().sleep(poll_interval)));
    }
}

api::CallResult clipboard_get(std::string const& text, bool allow_missing)
{
    LOG_INFO_QUOTED(log_target, "Clipboard get: ", text);
    if (!text.empty())
        return Json(text);
    if (allow_missing)
        return std::nullopt;
    return api::internal_error("Geen tekst gevonden op het klembord");
}

api::HostResult<> clipboard_set(platform::Clipboard& clipboard, RpaContext& context, std::string_view text)
{
    save_original(clipboard, context);
    context.clipboard().lock()->expected_copy.reset();
    if (auto set = set_text(clipboard, text, true); !set)
        return api::internal_error(set.error().message);
    return {};
}

api::HostResult<> paste_keys(input::Pacing const& pacing)
{
    static std::array<std::string, 2> const keys { "ctrl", "v" };
    return input::hotkey(pacing, keys);
}

api::HostResult<> paste_with_restore(platform::Clipboard& clipboard, input::Pacing const& pacing, std::string_view text,
    std::function<StopResult(std::chrono::nanoseconds)> const& sleep)
{
    auto previous = read_text(clipboard);
    std::string const before = previous && *previous ? std::move(**previous) : std::string();
    if (auto set = set_text(clipboard, text, true); !set)
        return api::internal_error(set.error().message);
    auto pasted = paste_keys(pacing);
    auto rested = sleep(unnumbered_rest);
    if (auto restored = set_text(clipboard, before, true); !restored)
        LOG_ERROR(log_target, "Failed to restore the original clipboard content: {}", restored.error().message);
    if (!pasted)
        return pasted;
    return api::from_stop(rested);
}

} // namespace larkspire::rpa::clipboard
