#include "rpa/desktop/clipboard_api.h"

#include <array>
#include <chrono>
#include <string_view>

#include "base/debug_text.h"
#include "base/try.h"
#include "logs/log.h"
#include "rpa/api/arguments.h"
#include "rpa/desktop/clipboard.h"
#include "rpa/desktop/keyboard.h"
#include "rpa/engine/context.h"

namespace larkspire::rpa::clipboard {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view log_target = "rpa";
constexpr double copy_wait_seconds = 0.2;
constexpr auto paste_rest = 100ms;

// A string as it is, null as none, any other value as compact JSON.
std::optional<std::string> text_argument(api::HostCall const& call)
{
    Json const& value = api::json_argument(call, 0);
    if (value.is_null())
        return std::nullopt;
    return value.is_string() ? value.get<std::string>() : json::dump(value);
}

class Call {
public:
    Call(platform::Clipboard& clipboard, ClipboardSeams const& seams, RpaContext& context, api::HostCall const& call)
        : m_clipboard(clipboard)
        , m_seams(seams)
        , m_context(context)
        , m_call(call)
    {
    }

    api::CallResult copy()
    {
        auto const options = TRY(clipboard_options(m_call, 0));
        double const timeout = timeout_seconds(options);
        LOG_INFO(log_target, "Clipboard copy");
        input::Pacing const pacing = TRY(paced());
        auto const start = m_context.clock().elapsed();
        static std::array<std::string, 2> const keys { "ctrl", "c" };
        std::string text;
        for (int attempts = 1;; ++attempts) {
            TRY(uncover());
            expect_copy(m_clipboard, m_context);
            TRY(input::hotkey(pacing, keys));
            text = TRY(wait_for_copy(m_clipboard, m_context, copy_wait_seconds));
            if (!text.empty())
                break;
            double const elapsed = std::chrono::duration<double>(m_context.clock().elapsed() - start).count();
            if (attempts >= 2 && elapsed >= timeout)
                break;
            LOG_DEBUG(log_target,
                "Nothing copied after {} attempt(s) and {:.2f} seconds, pressing the copy shortcut again (active "
                "window: {})",
                attempts, elapsed, debug_quoted(m_seams.foreground_title ? m_seams.foreground_title() : ""));
        }
        return clipboard_get(text, allows_missing(options));
    }

    api::CallResult expect()
    {
        LOG_INFO(log_target, "Clipboard expect copy");
        expect_copy(m_clipboard, m_context);
        return std::nullopt;
    }

    api::CallResult get()
    {
        auto const options = TRY(clipboard_options(m_call, 0));
        auto const text = TRY(wait_for_copy(m_clipboard, m_context, timeout_seconds(options)));
        return clipboard_get(text, allows_missing(options));
    }

    api::CallResult set()
    {
        std::string const text = text_argument(m_call).value_or("");
        LOG_INFO_QUOTED(log_target, "Clipboard set: ", text);
        TRY(clipboard_set(m_clipboard, m_context, text));
        return std::nullopt;
    }

    api::CallResult paste()
    {
        auto const text = text_argument(m_call);
        if (!text) {
            LOG_INFO(log_target, "Clipboard paste: None");
            return std::nullopt;
        }
        LOG_INFO_QUOTED(log_target, "Clipboard paste: ", *text);
        input::Pacing const pacing = TRY(paced());
        TRY(uncover());
        TRY(clipboard_set(m_clipboard, m_context, *text));
        TRY(paste_keys(pacing));
        TRY(api::from_stop(m_context.stop_signal().sleep(paste_rest)));
        return std::nullopt;
    }

private:
    api::HostResult<input::Pacing> paced()
    {
        if (m_context.desktop_input() == nullptr)
            return api::internal_error("No keyboard and mouse: the agent has no display");
        return input::Pacing(*m_context.desktop_input(), &m_context.stop_signal());
    }
    api::HostResult<> uncover()
    {
        if (!m_seams.uncover_target)
            return {};
        return m_seams.uncover_target(m_context);
    }

    platform::Clipboard& m_clipboard;
    ClipboardSeams const& m_seams;
    RpaContext& m_context;
    api::HostCall const& m_call;
};

} // namespace

api::GroupResult ClipboardOperations::call_api(RpaContext& context, api::HostCall const& call)
{
    std::string_view const name = call.name;
    if (name != "clipboardCopy" && name != "clipboardExpectCopy" && name != "clipboardGet" && name != "clipboardSet"
        && name != "clipboardPaste")
        return api::not_handled;
    if (!m_clipboard)
        return api::CallResult(api::internal_error("No clipboard: the agent has no display"));
    Call run(*m_clipboard, m_seams, context, call);
    if (name == "clipboardCopy")
        return run.copy();
    if (name == "clipboardExpectCopy")
        return run.expect();
    if (name == "clipboardGet")
        return run.get();
    if (name == "clipboardSet")
        return run.set();
    return run.paste();
}

} // namespace larkspire::rpa::clipboard
