#include "rpa/engine/rpa_thread.h"

#include <algorithm>
#include <system_error>
#include <type_traits>
#include <utility>

#include "logs/log.h"
#include "rpa/engine/backend.h"
#include "rpa/engine/completion.h"
#include "rpa/engine/context.h"
#include "rpa/engine/exec_request.h"
#include "ws/completion_store.h"
#include "ws/running_executions.h"

namespace larkspire::rpa {

namespace {

constexpr char log_target[] = "larkspire_app_lib::rpa";

void answer_as_interrupted(MessageSink& messages, std::string const& id, http::TraceContext trace)
{
    ScriptError const error { std::string(interrupted_execution_error), std::nullopt, ScriptErrorKind::InternalError };
    messages.send(EngineMessage {
        std::string(execution::completion_event), execution::completion_message(id, error, {}, {}), std::move(trace) });
}

bool is_execute(RpaCommand const& command)
{
    return std::holds_alternative<RpaCommand::Execute>(command.value);
}

std::optional<std::string> queued_execution_id(RpaCommand const& command)
{
    auto const* execute = std::get_if<RpaCommand::Execute>(&command.value);
    return execute ? execution_id_of(execute->data) : std::nullopt;
}

} // namespace

// The executions recorded as running by the last run, not queued by this one: each gets its completion with the
// interrupted error once, unless the completion store already keeps one (the process ended between keeping it and
// forgetting the record). The connection forgets the record once it keeps the completion.
void RpaThread::answer_interrupted(AppHandle const& app)
{
    auto const& folder = m_options.app_data_folder;
    if (folder.empty())
        return;
    std::vector<std::string> answered;
    if (auto kept = ws::CompletionStore(folder / std::string(ws::completion_store_file_name)).load()) {
        for (auto const& message : *kept) {
            if (auto id = message.data.find("execution_id"); id != message.data.end() && id->is_string())
                answered.push_back(id->get<std::string>());
        }
    }
    std::unique_lock submitting(m_submit_mutex);
    auto recorded = ws::recorded_running_executions(folder);
    if (!recorded) {
        LOG_ERROR(log_target, "{}", recorded.error().message);
        return;
    }
    if (recorded->empty())
        return;
    std::vector<std::string> queued;
    {
        std::lock_guard lock(m_queue_mutex);
        for (auto const& command : m_queue) {
            if (auto id = queued_execution_id(command))
                queued.push_back(std::move(*id));
        }
    }
    for (auto const& id : *recorded) {
        if (std::ranges::find(answered, id) == answered.end() && std::ranges::find(queued, id) == queued.end())
            m_answered_at_start.push_back(id);
    }
    submitting.unlock();

    auto const messages = session_message_sink(app);
    for (auto const& id : m_answered_at_start) {
        LOG_WARNING(log_target, "Execution {} ended with the app; reporting it as interrupted", id);
        answer_as_interrupted(*messages, id, http::TraceContext::create());
    }
    if (auto forgotten = ws::forget_running_executions(folder, answered); !forgotten)
        LOG_ERROR(log_target, "{}", forgotten.error().message);
}

// The executions that the exit leaves queued: answered now, as the next start would answer them, so that the
// connection can keep their completions before it stops; their records stay until it does.
void RpaThread::answer_queued_at_exit(AppHandle const& app)
{
    std::deque<RpaCommand> left;
    {
        std::lock_guard lock(m_queue_mutex);
        left = std::exchange(m_queue, {});
    }
    std::shared_ptr<MessageSink> messages;
    for (auto const& command : left) {
        auto const id = queued_execution_id(command);
        if (!id)
            continue;
        if (!messages)
            messages = session_message_sink(app);
        LOG_WARNING(log_target, "Execution {} was still queued at the exit; reporting it as interrupted", *id);
        // In the trace that the execution came in, as its own completion would be.
        answer_as_interrupted(*messages, *id, http::new_trace(std::get<RpaCommand::Execute>(command.value).trace));
    }
}

RpaThread::RpaThread(RpaThreadOptions options)
    : m_options(std::move(options))
    , m_temp_dir(m_options.app_data_folder / "temp")
{
}

bool RpaThread::send(AppHandle const& app, RpaCommand command)
{
    RpaThread* thread = app.try_state<RpaThread>();
    if (!thread)
        return false;
    thread->send(std::move(command));
    return true;
}

void RpaThread::send(RpaCommand command)
{
    std::unique_lock submitting(m_submit_mutex, std::defer_lock);
    if (auto const id = queued_execution_id(command)) {
        submitting.lock();
        if (std::ranges::find(m_answered_at_start, *id) != m_answered_at_start.end()) {
            LOG_WARNING(log_target, "Execution {} was reported as interrupted already; it is not run again", *id);
            return;
        }
        // Before the backend hears that it arrived (the acknowledgement follows this call).
        if (!m_options.app_data_folder.empty()) {
            if (auto recorded = ws::record_running_execution(m_options.app_data_folder, *id); !recorded)
                LOG_ERROR(log_target, "{}", recorded.error().message);
        }
    }
    {
        std::lock_guard lock(m_queue_mutex);
        m_queue.push_back(std::move(command));
    }
    m_wake.notify_one();
}

std::uint64_t RpaThread::advance_generation()
{
    return m_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
}

std::uint64_t RpaThread::generation() const
{
    return m_generation.load(std::memory_order_acquire);
}

void RpaThread::set_running(std::shared_ptr<RpaContext> context)
{
    std::shared_ptr<RpaContext> previous;
    {
        std::lock_guard lock(m_running_mutex);
        if (context && m_exiting) {
            LOG_INFO(log_target, "Stopping execution {} ({})", context->execution_id(), StopReason::User);
            context->stop(StopReason::User);
        }
        previous = std::exchange(m_running, std::move(context));
    }
    // A context that this held last is released outside the lock.
}

std::shared_ptr<RpaContext> RpaThread::running() const
{
    std::lock_guard lock(m_running_mutex);
    return m_running;
}

void RpaThread::stop_running(StopReason reason)
{
    std::lock_guard lock(m_running_mutex);
    if (!m_running)
        return;
    LOG_INFO(log_target, "Stopping execution {} ({})", m_running->execution_id(), reason);
    m_running->stop(reason);
}

void RpaThread::stop_for_exit()
{
    std::lock_guard lock(m_running_mutex);
    m_exiting = true;
    if (!m_running)
        return;
    LOG_INFO(log_target, "Stopping execution {} ({})", m_running->execution_id(), StopReason::User);
    m_running->stop(StopReason::User);
}

bool RpaThread::is_busy() const
{
    if (running())
        return true;
    std::lock_guard lock(m_queue_mutex);
    return m_execute_in_hand || std::ranges::any_of(m_queue, is_execute);
}

std::optional<ProgressState> RpaThread::progress_snapshot() const
{
    if (!m_options.progress_snapshot)
        return std::nullopt;
    return m_options.progress_snapshot();
}

void RpaThread::finish_after_delay(std::uint64_t counter)
{
    std::lock_guard lock(m_queue_mutex);
    m_pending_finish = PendingFinish { counter, std::chrono::steady_clock::now() + m_options.finish_delay };
}

std::optional<std::chrono::steady_clock::time_point> RpaThread::finish_due() const
{
    if (!m_pending_finish)
        return std::nullopt;
    return m_pending_finish->due;
}

void RpaThread::run(AppHandle const& app, std::stop_token stop)
{
    std::error_code error;
    std::filesystem::remove_all(m_temp_dir, error);
    if (error && error != std::errc::no_such_file_or_directory)
        LOG_ERROR("rpa", "Error removing temp files in {}: {}", m_temp_dir.string(), error.message());
    answer_interrupted(app);

    std::stop_callback wake_on_stop(stop, [this] {
        // Under the lock, so that the thread cannot miss it between its check and its wait.
        std::lock_guard lock(m_queue_mutex);
        m_wake.notify_all();
    });
    while (!stop.stop_requested()) {
        std::optional<RpaCommand> command;
        std::optional<std::uint64_t> finished;
        {
            std::unique_lock lock(m_queue_mutex);
            if (stop.stop_requested())
                break;
            if (m_queue.empty()) {
                if (auto due = finish_due()) {
                    if (m_wake.wait_until(lock, *due) == std::cv_status::timeout && m_pending_finish
                        && std::chrono::steady_clock::now() >= m_pending_finish->due)
                        finished = std::exchange(m_pending_finish, std::nullopt)->counter;
                } else {
                    m_wake.wait(lock);
                }
                if (!finished)
                    continue;
            } else {
                command = std::move(m_queue.front());
                m_queue.pop_front();
                // Busy from here: the execution registers itself as running only once its request is read.
                m_execute_in_hand = is_execute(*command);
            }
        }
        if (finished) {
            finish(app, *finished);
        } else {
            handle(app, std::move(*command));
            std::lock_guard lock(m_queue_mutex);
            m_execute_in_hand = false;
        }
    }
    answer_queued_at_exit(app);
}

void RpaThread::finish(AppHandle const& app, std::uint64_t counter)
{
    if (generation() != counter || running())
        return;
    send(RpaCommand { RpaCommand::ExecutionEnded { counter } });
    if (!m_options.services->is_main_window_visible(app))
        m_options.services->show_main_window(app);
}

void RpaThread::handle(AppHandle const& app, RpaCommand command)
{
    RpaServices& services = *m_options.services;
    std::visit(
        [&]<typename Command>(Command& payload) {
            if constexpr (std::is_same_v<Command, RpaCommand::Execute>) {
                json::Document data { std::move(payload.data), std::move(payload.duplicates) };
                m_options.runner->run(*this, std::move(data), std::move(payload.trace));
            } else if constexpr (std::is_same_v<Command, RpaCommand::Idle>) {
                advance_generation();
                services.restore_windows(app, "action ended");
                services.close_progress_windows(app);
                services.show_main_window(app);
                services.show_offer_window(app);
            } else if constexpr (std::is_same_v<Command, RpaCommand::ExecutionEnded>) {
                if (generation() == payload.counter) {
                    services.restore_windows(app, "action ended");
                    services.close_progress_windows(app);
                }
            } else if constexpr (std::is_same_v<Command, RpaCommand::CloudComputerTerminating>) {
                LOG_INFO(log_target, "Cloud computer is terminating, uploading the logs");
                services.upload_logs_now(app, std::chrono::seconds(45));
            } else if constexpr (std::is_same_v<Command, RpaCommand::InstallUpdate>) {
                {
                    // Never while an execution waits: behind the waiting ones it comes round again.
                    std::lock_guard lock(m_queue_mutex);
                    if (std::ranges::any_of(m_queue, is_execute)) {
                        m_queue.push_back(RpaCommand { payload });
                        return;
                    }
                }
                services.restore_windows(app, "app update");
                services.install_update(app, payload.trigger);
            }
        },
        command.value);
}

NamedThread start_thread(AppHandle const& app, RpaThreadOptions options)
{
    app.manage<RpaThread>(std::move(options));
    auto started = NamedThread::start(
        "rpa",
        [app](std::stop_token stop) {
            if (RpaThread* thread = app.try_state<RpaThread>())
                thread->run(app, std::move(stop));
        },
        ThreadOptions { .stack_size = rpa_thread_stack_size });
    if (!started) {
        LOG_ERROR(log_target, "Failed to start the RPA thread: {}", started.error().message);
        return {};
    }
    return std::move(*started);
}

bool is_execution_running(AppHandle const& app)
{
    RpaThread const* thread = app.try_state<RpaThread>();
    return thread && thread->running();
}

bool is_busy(AppHandle const& app)
{
    RpaThread const* thread = app.try_state<RpaThread>();
    return thread && thread->is_busy();
}

void stop_running_execution(AppHandle const& app, StopReason reason)
{
    if (RpaThread* thread = app.try_state<RpaThread>())
        thread->stop_running(reason);
}

OrderedJson progress_state_reply(AppHandle const& app)
{
    RpaThread const* thread = app.try_state<RpaThread>();
    std::optional<ProgressState> const state = thread ? thread->progress_snapshot() : std::nullopt;
    return state ? state->to_json() : OrderedJson(nullptr);
}

} // namespace larkspire::rpa
