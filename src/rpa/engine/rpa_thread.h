// The execution thread "rpa": every execution runs on it, one after the other, fed by a first-in-first-out queue
// of commands that other parts post and return from at once. Between executions it does the housekeeping that
// must not overlap one: putting the windows back and closing the progress windows once the agent is idle,
// uploading the log when a cloud computer is terminated, and installing an update only when no execution waits.
// RpaThread, the thread's shared record, is managed state of the application; it also tells whether an execution
// runs or waits, and stops the running one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/app_handle.h"
#include "base/json.h"
#include "base/thread.h"
#include "http/trace.h"
#include "rpa/engine/progress_state.h"
#include "rpa/engine/stop_signal.h"

namespace larkspire::rpa {

class RpaContext;
class RpaThread;

// Whether the user asked for the install; the updater's type of the same name lies in a module the engine may
// not include, and the shell converts.
enum class InstallTrigger { Requested, Automatic };

struct RpaCommand {
    // The rpaExec data as received (not yet read), the trace it came in, and the members that its text repeated.
    struct Execute {
        Json data;
        http::TraceContext trace;
        json::Duplicates duplicates {};
    };
    struct Idle { };
    // The generation read when an execution ended; stale once another execution started or Idle came.
    struct ExecutionEnded {
        std::uint64_t counter = 0;
    };
    struct CloudComputerTerminating { };
    struct InstallUpdate {
        InstallTrigger trigger = InstallTrigger::Requested;
    };

    std::variant<Execute, Idle, ExecutionEnded, CloudComputerTerminating, InstallUpdate> value;
};

// What runs the executions that the thread takes: the ExecutionRunner (execution.h). Called on the thread "rpa"
// only.
class Executor {
public:
    virtual ~Executor() = default;
    // Runs the whole execution of the data (with the members that its text repeated); the thread takes no other
    // command until it returns.
    virtual void run(RpaThread&, json::Document data, http::TraceContext trace) = 0;
};

// What the thread does with its commands beyond the queue and the executions: the other parts' windows, log
// upload and update install. Called on the thread "rpa" only.
class RpaServices {
public:
    virtual ~RpaServices() = default;
    // Puts back the windows that the window cover moved aside.
    virtual void restore_windows(AppHandle const&, std::string_view reason) = 0;
    virtual void close_progress_windows(AppHandle const&) = 0;
    virtual void show_main_window(AppHandle const&) = 0;
    virtual bool is_main_window_visible(AppHandle const&) = 0;
    // Shows a pending update offer when its own conditions hold.
    virtual void show_offer_window(AppHandle const&) = 0;
    // Keeps uploading pending log entries for at most `limit`.
    virtual void upload_logs_now(AppHandle const&, std::chrono::seconds limit) = 0;
    virtual void install_update(AppHandle const&, InstallTrigger) = 0;
};

// The completion error of an execution that the end of the process interrupted.
inline constexpr std::string_view interrupted_execution_error
    = "Uitvoering onderbroken: de app is gestopt tijdens de uitvoering";

struct RpaThreadOptions {
    std::shared_ptr<Executor> runner {};
    std::shared_ptr<RpaServices> services;
    std::filesystem::path app_data_folder; // Executions keep their temporary files below its folder "temp".
    std::chrono::milliseconds finish_delay { 4000 };
    // The process's progress state as the progress windows keep it: a copy taken under its lock, none while no
    // progress window was opened since the last close. Unset: there is never one. Any thread.
    std::function<std::optional<ProgressState>()> progress_snapshot {};
};

class RpaThread {
public:
    explicit RpaThread(RpaThreadOptions options);
    RpaThread(RpaThread const&) = delete;
    RpaThread& operator=(RpaThread const&) = delete;

    // Queues the command at the back and wakes the thread. False, and the command dropped, when the application
    // has no RpaThread. An execution is recorded as running first (ws/running_executions.h), so that an end of
    // the process from then on is answered at the next start; one that this run answered as interrupted already
    // (the backend sent it again) is dropped. Any thread.
    static bool send(AppHandle const&, RpaCommand);
    void send(RpaCommand);

    // Where the running executions are recorded (ws/running_executions.h); none in tests that keep no files.
    std::filesystem::path const& app_data_folder() const { return m_options.app_data_folder; }
    // The folder "temp" of the application data folder; removed with everything in it when the thread starts.
    std::filesystem::path const& temp_dir() const { return m_temp_dir; }

    // Advanced by one when an execution starts and by every Idle command; gives the new value. Any thread.
    std::uint64_t advance_generation();
    std::uint64_t generation() const;

    // The running execution, set and cleared by the run under the running lock; none between executions.
    void set_running(std::shared_ptr<RpaContext>);
    std::shared_ptr<RpaContext> running() const;
    // Under the running lock: logs "Stopping execution {} ({})" and stops the running execution with the reason,
    // so that a context is never stopped after the run removed it. Nothing when none runs. Any thread.
    void stop_running(StopReason);
    // The exit: stops the running execution as the user would, and every one that starts from now on at once.
    void stop_for_exit();
    // Whether an execution runs or an Execute command waits in the queue or is being handled. Any thread.
    bool is_busy() const;
    // What the progress windows show now (RpaThreadOptions::progress_snapshot). Any thread.
    std::optional<ProgressState> progress_snapshot() const;

    // The end of an execution, its last step, with the generation read then: after the finish delay, unless an
    // execution started or Idle came meanwhile, ExecutionEnded(counter) is queued and the main window shown when
    // it is hidden. The thread "rpa" itself keeps the time, so a command that runs then delays it. Called on
    // the thread "rpa".
    void finish_after_delay(std::uint64_t counter);

    // The body of the thread "rpa": removes temp_dir, answers the executions that the last run recorded as running
    // and never completed (with the error interrupted_execution_error), then handles the commands one at a time
    // until `stop`; the executions still queued then are answered as interrupted too.
    void run(AppHandle const&, std::stop_token stop);

private:
    void answer_interrupted(AppHandle const&);
    void answer_queued_at_exit(AppHandle const&);
    void handle(AppHandle const&, RpaCommand);
    // The due time of a pending finish; the queue lock must be held.
    std::optional<std::chrono::steady_clock::time_point> finish_due() const;
    void finish(AppHandle const&, std::uint64_t counter);

    RpaThreadOptions const m_options;
    std::filesystem::path const m_temp_dir;

    // Held while an execution is recorded and queued, and while the records of the last run are read, so that
    // no execution of this run is taken for one of the last.
    std::mutex m_submit_mutex;
    std::vector<std::string> m_answered_at_start; // Under m_submit_mutex.

    mutable std::mutex m_queue_mutex; // Never held together with m_running_mutex; taken after m_submit_mutex.
    std::condition_variable m_wake;
    std::deque<RpaCommand> m_queue;
    struct PendingFinish {
        std::uint64_t counter;
        std::chrono::steady_clock::time_point due;
    };
    std::optional<PendingFinish> m_pending_finish; // Under m_queue_mutex.
    bool m_execute_in_hand = false; // An Execute taken from the queue and not yet handled; under m_queue_mutex.

    mutable std::mutex m_running_mutex;
    std::shared_ptr<RpaContext> m_running;
    bool m_exiting = false; // Under m_running_mutex.

    std::atomic<std::uint64_t> m_generation { 0 };
};

inline constexpr std::size_t rpa_thread_stack_size = 16 * 1024 * 1024;

// Installs the RpaThread state, then starts the thread "rpa" (16 MiB of stack) that runs it with this
// application. When the thread cannot be made, logs "Failed to start the RPA thread: {}" and gives an empty
// thread; the state stays, so commands are queued and never handled. The caller owns the thread, which keeps a
// copy of the handle: stop it (destroy it) before the application can end.
NamedThread start_thread(AppHandle const&, RpaThreadOptions);

// False while the application has no RpaThread.
bool is_execution_running(AppHandle const&);
bool is_busy(AppHandle const&);
// Nothing while no execution runs or the application has no RpaThread.
void stop_running_execution(AppHandle const&, StopReason);
// The answer of the page command get_progress_state: the progress state's JSON, or null while there is none or
// the application has no RpaThread.
OrderedJson progress_state_reply(AppHandle const&);

} // namespace larkspire::rpa
