// The run of one execution on the execution thread: the rpaExec data read as a request and its signatures
// verified, the execution registered as running, the agent's windows and the progress windows prepared, the
// companion threads started (time limit, input filter, pause detection, recording), each script run in a fresh
// context of one engine runtime after the prelude, and then the end: the final error, the failure report, the
// completion message, the clean-up and the idle housekeeping 4 s later.
//
// A request whose signatures do not verify is answered at once with a completion carrying the check's error,
// before anything of the execution starts: no log of it is kept, no window is touched, no companion runs. So is
// every request on a desktop that the environment refuses.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/app_handle.h"
#include "base/clock.h"
#include "base/json.h"
#include "http/trace.h"
#include "platform/input.h"
#include "platform/screen.h"
#include "rpa/engine/backend.h"
#include "rpa/engine/context.h"
#include "rpa/engine/execution_companions.h"
#include "rpa/engine/host_entry.h"
#include "rpa/engine/progress_windows.h"
#include "rpa/engine/recording_slot.h"
#include "rpa/engine/rpa_thread.h"
#include "rpa/engine/script.h"
#include "rpa/engine/signature.h"
#include "rpa/engine/time_limit.h"
#include "settings/settings.h"

namespace larkspire::rpa {

// What every execution of the process is run with.
struct ExecutionEnvironment {
    // Where the completion of a request that never became an execution goes: the backend connection.
    std::shared_ptr<MessageSink> messages;
    // The execution's backend link, in the trace of its rpaExec message.
    std::function<std::shared_ptr<ExecutionBackend>(http::TraceContext const&)> make_backend;
    std::shared_ptr<api::Dispatcher> dispatcher; // None: no operations, every name is unknown.
    std::shared_ptr<std::string const> prelude;  // None: the embedded prelude.
    execution::SignatureKeys keys;
    std::chrono::nanoseconds time_limit = execution_time_limit;
    script::RuntimeLimits limits;
    settings::SettingsStore* settings = nullptr;     // The progress windows' corner; without it, TopRight.
    bool cloud_mode = false;                         // No progress window opens.
    std::shared_ptr<ExecutionCompanions> companions; // None: unavailable_companions().
    std::shared_ptr<platform::Screen> screen;        // What image location captures; none: no display.
    std::shared_ptr<platform::Input> input;          // What the desktop operations drive; none: no display.
    // The same cover that the scripts' window operations use; none: no display.
    std::shared_ptr<ExecutionCover> window_cover;
    // The window cover's check and the screenshot uploads of image location (image_locate::ImageLocateSeams);
    // none: the stand-ins.
    std::shared_ptr<ContextSeams> image_locate_seams;
    Clock const* time = &SystemClock::instance(); // Outlives the runner.
    std::chrono::nanoseconds recording_start_wait = std::chrono::seconds(3);
    std::chrono::nanoseconds recording_stop_delay = std::chrono::seconds(2);
    // Set when no execution can run on this desktop (a Wayland session): every request that verifies is
    // answered at once with this error, as one whose signatures don't verify.
    std::optional<std::string> refusal;
};

// The environment of the agent: completions through the session's command channel, backend requests over the
// HTTP clients, the given dispatcher of this build's host operations, the build's keys, time limit and prelude, the
// companions that have arrived.
ExecutionEnvironment agent_environment(AppHandle app, std::shared_ptr<SignIn> sign_in,
    std::shared_ptr<api::Dispatcher> dispatcher, settings::SettingsStore* settings, bool cloud_mode);

// Runs the executions of the process, one at a time, on the execution thread; keeps what lasts between them
// (the progress windows' numbering, the current recording).
class ExecutionRunner final : public Executor {
public:
    explicit ExecutionRunner(ExecutionEnvironment environment);
    ExecutionRunner(ExecutionRunner const&) = delete;
    ExecutionRunner& operator=(ExecutionRunner const&) = delete;
    ~ExecutionRunner();

    // The whole execution of an rpaExec message: returns after its end, its completion queued. Failures end up
    // in the completion or in the log. The request reader refuses a member that the data's text repeated.
    void run(RpaThread&, json::Document data, http::TraceContext trace) override;
    // The same for data whose text is not known.
    void run(RpaThread&, Json data, http::TraceContext trace);

    ExecutionEnvironment const& environment() const { return m_environment; }

private:
    // The objects of one run, released when it returns unless another holder keeps them.
    struct Execution {
        std::string id;
        std::shared_ptr<ExecutionBackend> backend;
        std::shared_ptr<RpaContext> context;
        std::optional<TimeLimit> time_limit;
        std::shared_ptr<StopSignal> recording;
        std::optional<ScriptError> error;
        NamedThread pause_detection; // Last: ends once the clock is finished, and joins before the context goes.
    };

    // The completion of a request that never became an execution: InternalError with `error`, nothing recorded.
    void answer_unstarted(http::TraceContext const& received, std::string_view id, std::string error);
    std::optional<ScriptError> run_scripts(Execution&, ExecRequest const&, execution::VerifiedRequest const&);
    void start_recording(Execution&);
    // The end of every execution that was read and verified (end_of_execution.cpp).
    void end(Execution&, RpaThread&);

    ExecutionEnvironment m_environment;
    ProgressWindows m_progress_windows;
    RecordingSlot m_recordings;
};

// What the execution thread does with an Execute command.
void run_execution(ExecutionRunner&, RpaThread&, Json data, http::TraceContext trace);

} // namespace larkspire::rpa
