#include "rpa/engine/execution.h"

#include <utility>

#include <fmt/format.h>

#include "base/build_settings.h"
#include "base/random.h"
#include "logs/log.h"
#include "logs/memory_log.h"
#include "rpa/engine/completion.h"
#include "rpa/engine/context.h"
#include "rpa/engine/exec_request.h"
#include "rpa/engine/prelude.h"
#include "rpa/engine/rpa_thread.h"

namespace larkspire::rpa {

namespace {

constexpr char rpa_target[] = "rpa";
constexpr char script_target[] = "larkspire_app_lib::rpa::script";
constexpr char pause_target[] = "larkspire_app_lib::rpa::pause";
constexpr char video_target[] = "larkspire_app_lib::rpa::video";
constexpr char windows_target[] = "larkspire_app_lib::windows";

ScriptError internal_error(std::string message)
{
    return ScriptError { std::move(message), std::nullopt, ScriptErrorKind::InternalError };
}

} // namespace

ExecutionEnvironment agent_environment(AppHandle app, std::shared_ptr<SignIn> sign_in,
    std::shared_ptr<api::Dispatcher> dispatcher, settings::SettingsStore* settings, bool cloud_mode)
{
    std::shared_ptr<MessageSink> messages = session_message_sink(app);
    BuildSettings const& build = build_settings();
    ExecutionEnvironment environment;
    environment.messages = messages;
    environment.make_backend = [app, messages, sign_in](http::TraceContext const& trace) {
        return make_execution_backend(app, trace, BackendLinks { .messages = messages, .sign_in = sign_in });
    };
    environment.dispatcher = std::move(dispatcher);
    environment.prelude = prelude();
    environment.keys = execution::SignatureKeys::from(build);
    environment.time_limit = configured_time_limit(build);
    environment.settings = settings;
    environment.cloud_mode = cloud_mode;
    environment.companions = unavailable_companions();
    return environment;
}

ExecutionRunner::ExecutionRunner(ExecutionEnvironment environment)
    : m_environment(std::move(environment))
{
    if (!m_environment.companions)
        m_environment.companions = unavailable_companions();
    if (!m_environment.dispatcher)
        m_environment.dispatcher = std::make_shared<api::NoOperations>();
    if (!m_environment.prelude)
        m_environment.prelude = prelude();
}

ExecutionRunner::~ExecutionRunner() = default;

void ExecutionRunner::run(RpaThread& thread, Json data, http::TraceContext trace)
{
    run(thread, json::Document { std::move(data), {} }, std::move(trace));
}

void ExecutionRunner::run(RpaThread& thread, json::Document data, http::TraceContext trace)
{
    // Reading the request, and its signatures before anything of the execution begins: a request that the backend
    // did not sign must not hide a window or start a recording.
    std::optional<std::string> const id = execution_id_of(data.value);
    auto request = ExecRequest::from_json(std::move(data.value), json::ReadContext(data.duplicates));
    if (!request) {
        LOG_ERROR(rpa_target, "Invalid rpaExec: {}", request.error().message);
        if (id)
            answer_unstarted(trace, *id, fmt::format("Invalid execution: {}", request.error().message));
        return;
    }
    auto verified = execution::verify_signatures(*request, m_environment.keys);
    if (!verified) {
        LOG_ERROR(rpa_target, "Error executing code: {}", verified.error().message);
        answer_unstarted(trace, request->execution_id, verified.error().message);
        return;
    }
    if (m_environment.refusal) {
        LOG_ERROR(rpa_target, "Error executing code: {}", *m_environment.refusal);
        answer_unstarted(trace, request->execution_id, *m_environment.refusal);
        return;
    }

    // Start of the execution.
    ExecutionCompanions& companions = *m_environment.companions;
    Execution execution;
    execution.id = request->execution_id;
    logs::start_execution_log(execution.id);
    companions.announce_execution(execution.id);
    execution.backend = m_environment.make_backend(trace);
    settings::ProgressPlacement const placement = m_environment.settings
        ? settings::progress_placement(*m_environment.settings)
        : settings::ProgressPlacement::TopRight;
    std::uint64_t const cover_token = companions.begin_cover(m_environment.window_cover, placement);
    execution.context = std::make_shared<RpaContext>(RpaContext::Parts {
        .execution_id = execution.id,
        .temp_dir = thread.temp_dir() / uuid_v4_simple(),
        .input = std::move(request->input),
        .config = std::move(request->config),
        .extension_versions = std::move(request->browser_extension_versions),
        .backend = execution.backend,
        .ui = companions.make_execution_ui(cover_token),
        .window_cover = m_environment.window_cover,
        .window_cover_generation = cover_token,
        .time = m_environment.time,
        .screen = m_environment.screen,
        .desktop_input = m_environment.input,
        .image_locate_seams = m_environment.image_locate_seams,
    });
    thread.advance_generation();
    thread.set_running(execution.context);

    // Windows.
    companions.hide_main_window();
    if (auto closed = companions.close_settings_window(); !closed)
        LOG_ERROR(windows_target, "Failed to close the settings window: {}", closed.error().message);
    companions.close_update_offer();
    m_progress_windows.show_for_execution(
        companions.progress_windows(), placement, m_environment.cloud_mode, request->progress_window);
    LOG_DEBUG(rpa_target, "Starting code execution of {}", execution.id);

    // Companion threads, in this order.
    if (auto limit = TimeLimit::start(execution.context, m_environment.time_limit))
        execution.time_limit.emplace(std::move(*limit));
    else
        LOG_ERROR(rpa_target, "Failed to start the time limit of the execution: {}", limit.error().message);
    companions.start_input_filter(execution.context);
    companions.progress_windows().set_pauses_on(companions.pauses_on_input());
    if (auto detection = companions.start_pause_detection(execution.context))
        execution.pause_detection = std::move(*detection);
    else
        LOG_ERROR(pause_target, "Failed to watch the mouse: {}", detection.error().message);
    start_recording(execution);

    *execution.context->images().lock() = std::move(verified->images);
    execution.error = run_scripts(execution, *request, *verified);
    end(execution, thread);
}

void ExecutionRunner::answer_unstarted(http::TraceContext const& trace, std::string_view id, std::string error)
{
    Json completion = execution::completion_message(id, internal_error(std::move(error)), {}, {});
    if (m_environment.messages)
        m_environment.messages->send(
            EngineMessage { std::string(execution::completion_event), std::move(completion), http::new_trace(trace) });
}

void ExecutionRunner::start_recording(Execution& execution)
{
    execution.recording = std::make_shared<StopSignal>();
    if (m_recordings.replace(execution.recording))
        LOG_INFO(video_target, "Video capture: stopped the previous recording immediately");
    auto started = std::make_shared<StartSignal>();
    auto begun
        = m_environment.companions->start_recording(execution.id, execution.backend, execution.recording, started);
    if (!begun) {
        LOG_ERROR(video_target, "Failed to start the video capture: {}", begun.error().message);
        // Nothing records, so the end has nothing to stop.
        execution.recording->stop();
        return;
    }
    if (!started->wait_for(m_environment.recording_start_wait))
        LOG_WARNING(video_target, "Video capture did not start within {} seconds, continuing without waiting",
            json::shortest_double(std::chrono::duration<double>(m_environment.recording_start_wait).count()));
}

std::optional<ScriptError> ExecutionRunner::run_scripts(
    Execution& execution, ExecRequest const& request, execution::VerifiedRequest const& verified)
{
    std::vector<std::string> const& names = request.scripts_to_run;
    if (names.empty())
        return internal_error("The execution has no script to run");
    auto scripts = std::make_shared<script::ScriptSet>(verified.scripts);
    for (auto const& name : names) {
        if (!scripts->contains(name))
            return internal_error(fmt::format("The script to run {} was not sent with the execution", name));
    }
    auto runtime = script::ScriptRuntime::create(scripts, execution.context->stop_signal(), m_environment.limits);
    if (!runtime)
        return runtime.error();

    // Every script compiles before any runs, so that a syntax error anywhere keeps them all from running.
    for (auto const& name : names) {
        auto context = (*runtime)->new_context();
        if (!context)
            return context.error();
        if (auto compiled = script::compile_script(context->get(), *scripts, name); !compiled)
            return compiled.error();
    }

    api::HostBinding const binding { execution.context, scripts, m_environment.dispatcher, m_environment.prelude };
    for (std::size_t index = 0; index < names.size(); ++index) {
        LOG_INFO(script_target, "Running script {} of {}: {}", index + 1, names.size(), names[index]);
        auto context = (*runtime)->new_context();
        if (!context)
            return context.error();
        if (auto prepared = api::prepare_context(context->get(), binding); !prepared)
            return prepared.error();
        auto ran = script::run_script(context->get(), *scripts, names[index]);
        if (ran)
            continue;
        if (ran.error().kind == ScriptErrorKind::ExecInterrupt) {
            LOG_INFO(rpa_target, "The script ended with ExecInterrupt: {}", ran.error().message);
            return std::nullopt;
        }
        return ran.error();
    }
    return std::nullopt;
}

void run_execution(ExecutionRunner& runner, RpaThread& thread, Json data, http::TraceContext trace)
{
    runner.run(thread, std::move(data), std::move(trace));
}

} // namespace larkspire::rpa
