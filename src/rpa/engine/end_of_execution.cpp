#include "rpa/engine/end_of_execution.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/process.h"
#include "logs/log.h"
#include "logs/memory_log.h"
#include "rpa/engine/completion.h"
#include "rpa/engine/context.h"
#include "rpa/engine/execution.h"
#include "rpa/engine/execution_ui.h"
#include "rpa/engine/host_call.h"
#include "rpa/engine/rpa_thread.h"
#include "ws/queue.h"

namespace larkspire::rpa {

namespace {

constexpr char rpa_target[] = "rpa";
constexpr char video_target[] = "larkspire_app_lib::rpa::video";
constexpr char clipboard_target[] = "larkspire_app_lib::rpa::clipboard";
constexpr std::chrono::milliseconds page_html_timeout { 5000 };

std::string seconds_text(std::chrono::nanoseconds duration)
{
    return json::shortest_double(std::chrono::duration<double>(duration).count());
}

double milliseconds(std::chrono::nanoseconds duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Documents a failed execution for the user and the backend: log lines, an error screenshot, the page's HTML.
void report_failure(ScriptError const& error, RpaContext& context, ExecutionCompanions& companions)
{
    std::string const details = error.stack ? fmt::format("\n{}", *error.stack) : std::string();
    bool const meant_for_user
        = error.kind == ScriptErrorKind::UserError || error.kind == ScriptErrorKind::ExecutionStopped;
    if (meant_for_user)
        LOG_WARNING(rpa_target, "Error executing code: {}{}", error.message, details);
    else
        LOG_ERROR(rpa_target, "Error executing code: {}{}", error.message, details);
    if (logs::enabled(logs::Level::Debug, rpa_target))
        LOG_DEBUG(rpa_target, "Active window title: {}", companions.foreground_title());
    if (auto described = companions.foreground_process_windows())
        LOG_INFO(rpa_target, "{}", *described);
    if (auto screenshot = companions.take_error_screenshot(context); !screenshot)
        LOG_ERROR(rpa_target, "Error creating error screenshot: {}", screenshot.error().message());
    if (companions.has_page(context)) {
        if (auto html = companions.upload_page_html(context, page_html_timeout); !html)
            LOG_ERROR(rpa_target, "Error getting page html: {}", html.error().message());
    }
}

} // namespace

std::optional<ScriptError> final_error(
    std::optional<ScriptError> error, std::optional<StopReason> stop, std::chrono::nanoseconds time_limit)
{
    if (!error || !stop)
        return error;
    if (*stop == StopReason::TimeLimit) {
        return ScriptError { fmt::format("Stopped after the execution ran for {} seconds", seconds_text(time_limit)),
            std::nullopt, ScriptErrorKind::InternalError };
    }
    return ScriptError { std::string(api::execution_stopped_text), std::nullopt, ScriptErrorKind::ExecutionStopped };
}

void ExecutionRunner::end(Execution& execution, RpaThread& thread)
{
    RpaContext& context = *execution.context;
    ExecutionCompanions& companions = *m_environment.companions;

    if (execution.time_limit)
        execution.time_limit->cancel();

    // The stop signal is set only after its reason is stored, so a stopped execution always has one.
    std::optional<StopReason> const stop = context.is_stopped() ? context.stop_reason() : std::nullopt;
    execution.error = final_error(std::move(execution.error), stop, m_environment.time_limit);
    if (execution.error)
        report_failure(*execution.error, context, companions);

    // The pause ends for good: the pause thread and every operation waiting on the clock return.
    bool const was_paused = context.clock().end_pause(context.clock().now());
    context.clock().finish();
    if (was_paused && context.ui())
        context.ui()->end_pause(false, context.clock());
    companions.report_input_filter();

    m_environment.dispatcher->end_execution(context);

    LOG_INFO(rpa_target, "Ended code execution {}", execution.id);

    CoverStatistics const checks = companions.take_cover_statistics(m_environment.window_cover);
    if (checks.checks > 0 && logs::enabled(logs::Level::Debug, rpa_target)) {
        LOG_DEBUG(rpa_target, "Covering window checks: {} took {:.1f} ms (longest {:.1f} ms)", checks.checks,
            milliseconds(checks.total), milliseconds(checks.longest));
    }

    // The completion goes before the browser's end and the clean-up, so that the backend learns of the end first.
    auto const extension_versions = context.browser_session().lock()->extension_versions;
    Json completion
        = execution::completion_message(execution.id, execution.error, *context.results().lock(), extension_versions);
    ws::fit_completion(completion, rpa_target); // Its error's text is not bounded.
    execution.backend->send_message(std::string(execution::completion_event), std::move(completion));

    companions.end_browser_session(context);

    std::optional<std::optional<std::string>> saved;
    {
        auto clipboard = context.clipboard().lock();
        saved = std::exchange(clipboard->saved, std::nullopt);
        clipboard->expected_copy.reset();
    }
    if (saved) {
        LOG_DEBUG(clipboard_target, "Restoring original clipboard content");
        if (auto restored = companions.set_clipboard_text(saved->value_or(""), true); !restored)
            LOG_ERROR(
                clipboard_target, "Failed to restore the original clipboard content: {}", restored.error().message);
    }

    std::error_code error;
    if (std::filesystem::exists(context.temp_dir(), error)) {
        std::filesystem::remove_all(context.temp_dir(), error);
        if (error)
            LOG_WARNING(rpa_target, "Failed to remove {}: {}", context.temp_dir().string(), error.message());
    }

    if (execution.recording->is_stopped()) {
        LOG_INFO(video_target, "Video capture already ended, nothing to stop");
    } else {
        LOG_INFO(video_target, "Video capture stopping requested in {} seconds",
            seconds_text(m_environment.recording_stop_delay));
        m_recordings.stop_after(execution.recording, m_environment.recording_stop_delay);
    }

    thread.set_running(nullptr);
    LOG_INFO(rpa_target, "Completed code execution {}", execution.id);
    companions.collect_host_logs();
    logs::end_execution_log();
    return_free_memory(); // What the execution's script, searches and uploads freed.
    thread.finish_after_delay(thread.generation());
}

} // namespace larkspire::rpa
