// The record of one running execution, shared by reference counting between the execution thread (the scripts
// and the host operations they call), its companion threads (time limit, pause detection) and the stop requests.
// Members fixed at construction need no lock; the stop flag and the clock's input flag are atomic; every other
// group sits under a lock of its own. Only the completion holds two of those locks at once (results, then
// browser); nothing holds one while calling out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/geometry.h"
#include "base/json.h"
#include "logs/repeat_summaries.h"
#include "platform/screen.h"
#include "rpa/engine/exec_request.h"
#include "rpa/engine/execution_clock.h"
#include "rpa/engine/guarded.h"
#include "rpa/engine/signature.h"
#include "rpa/engine/stop_signal.h"

namespace larkspire::platform {
class Input;
} // namespace larkspire::platform

namespace larkspire::rpa {

class ExecutionBackend; // The execution's backend link.
class ExecutionCover;   // The process's one window cover.
class ExecutionUi;

// What a module above the engine hands every execution through its context and reads back as its own type (image
// location's seams, image_locate::seams_of): the engine only carries it.
class ContextSeams {
public:
    virtual ~ContextSeams() = default;
};

// One checklist item as the execution reports it.
struct ChecklistReport {
    std::string key;
    std::string status; // "done", "skipped", "warning" or "failed"
    std::optional<std::string> note;
    friend bool operator==(ChecklistReport const&, ChecklistReport const&) = default;
};

// What the outputs, messages and checklist of one execution may take together in its completion, as JSON text
// (escaping can make a text six times longer): the completion must fit in one message to the backend, and what a
// script stores stays in memory until the backend confirms it.
inline constexpr std::size_t max_results_bytes = 16 * 1024 * 1024;

// What host operations store for the completion message.
struct ExecutionResults {
    std::map<std::string, Json> outputs; // By name.
    // MessageRecord objects {"featureConfigKeys": [..] or null, "level": .., "text": ..}, in the order stored.
    std::vector<Json> messages;
    // At most one per key, in the order in which keys were first reported.
    std::vector<ChecklistReport> checklist;
    // What the entries above take in the completion's JSON text, each with its separator; at most
    // max_results_bytes.
    std::size_t bytes = 0;
};

// The table of the script operation logDeduplicated (rpa/api/script_log.h). Only under `mutex`, which the log
// summaries thread takes too, to summarise and forget entries (logs::ScriptLogSource).
struct DeduplicatedTable {
    std::mutex mutex;
    logs::DeduplicatedLog entries; // By "{location}\n{key}": a location never holds a line feed.
    // Same keys: how many more calls are logged before hiding starts. A key that `entries` lacks (the summaries
    // thread forgot the entry) counts as absent.
    std::map<std::string, std::uint64_t> remaining;
};

// Filled on first use and kept for the whole execution, so that a monitor added meanwhile is seen only by the
// next execution.
struct MonitorCache {
    std::optional<std::vector<Box>> monitors;    // Absent until first read.
    std::map<std::size_t, double> scale_factors; // By monitor index.
};

struct ClipboardState {
    // The clipboard's change count when a copy was expected (0: the platform counts no changes); none when no
    // copy is expected.
    std::optional<std::uint32_t> expected_copy;
    // The content saved before the execution first changed the clipboard: absent until then; inside, absent when
    // the clipboard held no text.
    std::optional<std::optional<std::string>> saved;
};

// The execution's browser session: what browserStart chose and learned; the session's end empties it.
struct BrowserSession {
    std::map<std::string, std::string> extension_versions; // Upper-case browser name → the extension's version.
    std::optional<std::string> browser; // Upper-case name of the browser whose tab was chosen; none before.
    bool started = false;               // The extension accepted the start on that tab.
    bool start_called = false;          // browserStart ran in this execution.
};

// A screen for an execution that has none (no display could be opened): every call fails with `reason`.
std::shared_ptr<platform::Screen> unavailable_screen(std::string reason);

class RpaContext {
public:
    struct Parts {
        std::string execution_id;
        std::filesystem::path temp_dir; // Not created in advance.
        std::optional<JsonMap> input;
        std::optional<JsonMap> config;
        std::map<std::string, std::string> extension_versions; // browserExtensionVersions of the request
        std::shared_ptr<ExecutionBackend> backend;
        std::shared_ptr<ExecutionUi> ui; // Null only in tests that need no windows.
        std::shared_ptr<ExecutionCover> window_cover;
        std::uint64_t window_cover_generation = 0;        // What the cover's begin_execution returned.
        Clock const* time = &SystemClock::instance();     // The clock's time source; outlives the context.
        std::shared_ptr<platform::Screen> screen;         // Null: no display, so every capture fails.
        std::shared_ptr<platform::Input> desktop_input;   // Null: no display, so no input can be sent.
        std::shared_ptr<ContextSeams> image_locate_seams; // Null: the stand-ins.
    };

    // The clock starts now, the stop signal is clear, every group is empty.
    explicit RpaContext(Parts parts);
    RpaContext(RpaContext const&) = delete;
    RpaContext& operator=(RpaContext const&) = delete;
    ~RpaContext();

    std::string const& execution_id() const { return m_execution_id; }
    std::filesystem::path const& temp_dir() const { return m_temp_dir; }
    std::optional<JsonMap> const& config() const { return m_config; }
    std::map<std::string, std::string> const& configured_extension_versions() const { return m_extension_versions; }
    std::shared_ptr<ExecutionBackend> const& backend() const { return m_backend; }
    std::shared_ptr<ExecutionUi> const& ui() const { return m_ui; }
    std::shared_ptr<ExecutionCover> const& window_cover() const { return m_window_cover; }
    std::uint64_t window_cover_generation() const { return m_window_cover_generation; }
    // The screen that captures and monitor lists read; any thread.
    platform::Screen& screen() const { return *m_screen; }
    // Null: the stand-ins (image_locate::seams_of).
    ContextSeams* image_locate_seams() const { return m_image_locate_seams.get(); }
    // The keyboard and mouse that the desktop operations drive; null without a display. Execution thread.
    platform::Input* desktop_input() const { return m_desktop_input.get(); }

    ExecutionClock& clock() { return m_clock; }
    ExecutionClock const& clock() const { return m_clock; }
    StopSignal const& stop_signal() const { return m_stop; }
    bool is_stopped() const { return m_stop.is_stopped(); }

    // Stops the execution; the first reason given wins. Sets the stop signal, and when this call's User is the
    // reason kept, tells the ExecutionUi (once per execution, on the calling thread). Any thread.
    void stop(StopReason reason);
    // Empty until the first stop; never changes after it.
    std::optional<StopReason> stop_reason() const { return m_stop_reason.get(); }

    // The input filter of the execution hears through this when the pause check saw the cursor move although
    // the filter should have held the mouse; set by the filter while it runs (none: no filter). Any thread.
    void set_cursor_moved_note(std::function<void()> note) { m_cursor_moved_note.set(std::move(note)); }
    // Switches the execution's input filter off and writes its report, so that a stop gives the user's keyboard
    // and mouse back at once; set by the filter while it runs (none: no filter). Any thread.
    void set_input_filter_off(std::function<void()> off) { m_input_filter_off.set(std::move(off)); }
    void note_cursor_moved() const
    {
        if (auto const note = m_cursor_moved_note.get())
            note();
    }

    // Replaces the default area (none clears it); with `log`, logs "Setting default area to {}".
    void set_default_area(std::optional<Box> area, bool log);
    std::optional<Box> default_area() const { return m_default_area.get(); }

    // A copy of the request's input; a file input is replaced by its content once fetched.
    Guarded<std::optional<JsonMap>>& input_values() { return m_input_values; }
    Guarded<ExecutionResults>& results() { return m_results; }
    // Names of the inputs whose content was fetched in binary form.
    Guarded<std::set<std::string>>& fetched_inputs() { return m_fetched_inputs; }
    // Empty until the signature check succeeded.
    Guarded<execution::VerifiedImages>& images() { return m_images; }
    Guarded<MonitorCache>& monitors() { return m_monitors; }
    Guarded<ClipboardState>& clipboard() { return m_clipboard; }
    DeduplicatedTable& deduplicated_log() { return m_deduplicated_log; }
    Guarded<BrowserSession>& browser_session() { return m_browser_session; }

private:
    std::string const m_execution_id;
    std::filesystem::path const m_temp_dir;
    std::optional<JsonMap> const m_config;
    std::map<std::string, std::string> const m_extension_versions;
    std::shared_ptr<ExecutionBackend> const m_backend;
    std::shared_ptr<ExecutionUi> const m_ui;
    std::shared_ptr<ExecutionCover> const m_window_cover;
    std::uint64_t const m_window_cover_generation;
    std::shared_ptr<platform::Screen> const m_screen;
    std::shared_ptr<platform::Input> const m_desktop_input;
    std::shared_ptr<ContextSeams> const m_image_locate_seams;
    ExecutionClock m_clock;
    StopSignal m_stop;

    Guarded<std::optional<StopReason>> m_stop_reason;
    Guarded<std::optional<Box>> m_default_area;
    Guarded<std::function<void()>> m_cursor_moved_note;
    Guarded<std::function<void()>> m_input_filter_off;
    Guarded<std::optional<JsonMap>> m_input_values;
    Guarded<ExecutionResults> m_results;
    Guarded<std::set<std::string>> m_fetched_inputs;
    Guarded<execution::VerifiedImages> m_images;
    Guarded<MonitorCache> m_monitors;
    Guarded<ClipboardState> m_clipboard;
    Guarded<BrowserSession> m_browser_session;
    DeduplicatedTable m_deduplicated_log;
};

} // namespace larkspire::rpa
