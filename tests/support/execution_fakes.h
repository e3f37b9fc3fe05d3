// Fakes of what the run of an execution calls around it, for core tests of the run: each notes what it was asked
// in one ordered list of events, shared by every thread of the run.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/try.h"
#include "rpa/engine/backend.h"
#include "rpa/engine/context.h"
#include "rpa/engine/execution_companions.h"
#include "rpa/engine/host_entry.h"
#include "rpa/engine/pause.h"
#include "rpa/engine/progress_windows.h"
#include "rpa/engine/rpa_thread.h"
#include "support/fake_execution_ui.h"

namespace larkspire::test {

class Events {
public:
    void add(std::string event)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    std::vector<std::string> all() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    bool contains(std::string_view event) const
    {
        std::lock_guard lock(m_mutex);
        return std::find(m_events.begin(), m_events.end(), event) != m_events.end();
    }
    // The position of the first event, or -1.
    int position(std::string_view event) const
    {
        std::lock_guard lock(m_mutex);
        auto found = std::find(m_events.begin(), m_events.end(), event);
        return found == m_events.end() ? -1 : int(found - m_events.begin());
    }
    // Waits up to 10 s for the event.
    bool wait_for(std::string_view event) const
    {
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
            if (contains(event))
                return true;
        }
        return false;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

class FakeProgressWindow final : public rpa::ProgressWindow {
public:
    FakeProgressWindow(Events& events, std::string label, bool excluded)
        : m_events(events)
        , m_label(std::move(label))
        , m_excluded(excluded)
    {
    }
    bool is_excluded_from_capture() override { return m_excluded; }
    Result<> disable_browser_shortcuts() override { return note("no shortcuts"); }
    Result<> ignore_cursor_events() override { return note("click-through"); }
    Result<> move_to(std::int32_t x, std::int32_t y) override { return note(fmt::format("move {} {}", x, y)); }
    Result<> resize(double width, double height) override { return note(fmt::format("resize {} {}", width, height)); }
    Result<> show() override { return note("show"); }
    void destroy() override { (void)note("destroy"); }

private:
    Result<> note(std::string what)
    {
        m_events.add(fmt::format("{} {}", m_label, what));
        return {};
    }
    Events& m_events;
    std::string m_label;
    bool m_excluded;
};

class FakeProgressSystem final : public rpa::ProgressWindowSystem {
public:
    explicit FakeProgressSystem(Events& events)
        : m_events(events)
    {
    }

    void close_progress_windows() override
    {
        m_events.add("close progress windows");
        state_exists = false;
    }
    rpa::ProgressShown show_execution(rpa::ProgressWindowInfo const& info, bool at_bottom) override
    {
        m_events.add(fmt::format("show progress {}", at_bottom ? "at the bottom" : "at the top"));
        rpa::ProgressShown shown { .created = !state_exists, .snapshot = {} };
        shown.snapshot.title = info.title;
        shown.snapshot.items = rpa::progress_items(info);
        shown.snapshot.is_at_bottom = at_bottom;
        state_exists = true;
        return shown;
    }
    void emit_progress_update(rpa::ProgressState const& state) override
    {
        m_events.add(fmt::format("emit progress {}", state.title.value_or("")));
    }
    void set_pauses_on(bool input) override { m_events.add(input ? "pauses on input" : "pauses on movement"); }
    Result<std::vector<rpa::ProgressMonitor>> monitors() override
    {
        if (!monitor_list)
            return error_text("no monitors");
        return *monitor_list;
    }
    Result<std::unique_ptr<rpa::ProgressWindow>> create_window(std::string label, std::string url) override
    {
        m_events.add(fmt::format("create {} {}", label, url));
        if (creation_fails)
            return error_text("the window system said no");
        return std::make_unique<FakeProgressWindow>(m_events, label, excluded_from_capture);
    }

    bool state_exists = false;
    std::optional<std::vector<rpa::ProgressMonitor>> monitor_list
        = std::vector<rpa::ProgressMonitor> { { 0, 0, 1920, 1080, 1 } };
    bool excluded_from_capture = true;
    bool creation_fails = false;

private:
    Events& m_events;
};

class FakeCompanions final : public rpa::ExecutionCompanions {
public:
    explicit FakeCompanions(Events& events)
        : progress(events)
        , m_events(events)
    {
    }

    std::uint64_t begin_cover(std::shared_ptr<rpa::ExecutionCover> const&, settings::ProgressPlacement) override
    {
        m_events.add("begin cover");
        return ++cover_counter;
    }
    rpa::CoverStatistics take_cover_statistics(std::shared_ptr<rpa::ExecutionCover> const&) override
    {
        m_events.add("cover statistics");
        return cover_statistics;
    }
    std::shared_ptr<rpa::ExecutionUi> make_execution_ui(std::uint64_t token) override
    {
        m_events.add(fmt::format("execution ui {}", token));
        return ui;
    }
    void hide_main_window() override { m_events.add("hide main window"); }
    Result<> close_settings_window() override
    {
        m_events.add("close settings window");
        if (settings_window_fails)
            return error_text("it is stuck");
        return {};
    }
    void close_update_offer() override { m_events.add("close update offer"); }
    rpa::ProgressWindowSystem& progress_windows() override { return progress; }
    void announce_execution(std::string const& id) override { m_events.add(fmt::format("announce {}", id)); }
    void collect_host_logs() override
    {
        m_events.add(fmt::format("collect host logs (running: {})", thread && thread->running() != nullptr));
    }
    void start_input_filter(std::shared_ptr<rpa::RpaContext> const&) override { m_events.add("start input filter"); }
    bool pauses_on_input() override { return input_filter_works; }
    void report_input_filter() override { m_events.add("report input filter"); }
    Result<NamedThread> start_pause_detection(std::shared_ptr<rpa::RpaContext> context) override
    {
        m_events.add("start pause detection");
        if (pause_detection_fails)
            return error_text("no mouse");
        // Waits for the clock to finish, as the pause thread does.
        return NamedThread::start("rpa pause", [context, &events = m_events](std::stop_token stop) {
            auto clock = context->clock().lock();
            while (!clock->finished && !stop.stop_requested())
                clock.wait_for(std::chrono::milliseconds(20));
            events.add("pause detection ended");
        });
    }
    Result<> start_recording(std::string id, std::shared_ptr<rpa::ExecutionBackend>,
        std::shared_ptr<rpa::StopSignal> stop, std::shared_ptr<rpa::StartSignal> started) override
    {
        m_events.add(fmt::format("start recording {}", id));
        if (recording_fails)
            return error_text("no screen");
        recording = stop;
        if (recording_starts)
            started->set();
        if (recording_already_ended)
            stop->stop();
        return {};
    }
    std::string foreground_title() override
    {
        m_events.add("foreground title");
        return "Facturen";
    }
    Result<std::string> foreground_process_windows() override
    {
        m_events.add("foreground process windows");
        return std::string("Process boekhouding.exe has 1 top-level windows");
    }
    rpa::api::HostResult<> take_error_screenshot(rpa::RpaContext& context) override
    {
        m_events.add("error screenshot");
        if (context.is_stopped())
            return rpa::api::stopped();
        return {};
    }
    bool has_page(rpa::RpaContext&) override { return page_attached; }
    rpa::api::HostResult<> upload_page_html(rpa::RpaContext&, std::chrono::milliseconds timeout) override
    {
        m_events.add(fmt::format("page html {} ms", timeout.count()));
        return rpa::api::internal_error("the page went away");
    }
    void end_browser_session(rpa::RpaContext&) override
    {
        m_events.add(fmt::format("end browser session (running: {})", thread && thread->running() != nullptr));
    }
    Result<> set_clipboard_text(std::string const& text, bool exclude_from_history) override
    {
        m_events.add(fmt::format("set clipboard '{}' excluded {}", text, exclude_from_history));
        return {};
    }

    FakeProgressSystem progress;
    std::shared_ptr<FakeExecutionUi> ui = std::make_shared<FakeExecutionUi>();
    rpa::RpaThread* thread = nullptr;
    std::uint64_t cover_counter = 0;
    rpa::CoverStatistics cover_statistics;
    std::shared_ptr<rpa::StopSignal> recording;
    bool settings_window_fails = false;
    bool input_filter_works = true;
    bool pause_detection_fails = false;
    bool recording_fails = false;
    bool recording_starts = true;
    bool recording_already_ended = false;
    bool page_attached = false;

private:
    Events& m_events;
};

// The execution's backend: its messages become events; it makes no request.
class FakeBackend final : public rpa::ExecutionBackend {
public:
    explicit FakeBackend(Events& events)
        : m_events(events)
    {
    }
    void send_message(std::string event, Json data) override
    {
        m_events.add(fmt::format("send {}", event));
        std::lock_guard lock(m_mutex);
        messages.push_back({ std::move(event), std::move(data) });
    }
    rpa::BackendResult request(
        std::string_view, std::string_view, std::optional<std::chrono::milliseconds>, std::stop_token) override
    {
        return std::unexpected(rpa::BackendError::failure("no backend in this test"));
    }
    rpa::BackendResult request_with_body(
        std::string_view, std::string_view, rpa::RequestBody, std::optional<std::chrono::milliseconds>) override
    {
        return std::unexpected(rpa::BackendError::failure("no backend in this test"));
    }

    std::mutex m_mutex;
    std::vector<std::pair<std::string, Json>> messages;

private:
    Events& m_events;
};

class RecordingSink final : public rpa::MessageSink {
public:
    void send(rpa::EngineMessage message) override
    {
        std::lock_guard lock(m_mutex);
        messages.push_back(std::move(message));
    }
    std::vector<rpa::EngineMessage> taken()
    {
        std::lock_guard lock(m_mutex);
        return messages;
    }

private:
    std::mutex m_mutex;
    std::vector<rpa::EngineMessage> messages;
};

// A few operations for the scripts of the run's tests. Script log lines become "script: {text}" events;
// clipboard.expectCopy() saves "original" as the clipboard's content; pixel() starts a pause, as a user's hand on
// the mouse would; createTmpFile() writes a file in the execution's temp folder.
class TestOperations final : public rpa::api::Dispatcher {
public:
    explicit TestOperations(Events& events)
        : m_events(events)
    {
    }

    rpa::api::CallResult dispatch(rpa::RpaContext& context, rpa::api::HostCall const& call) override
    {
        auto const arg = [&call](std::size_t index) { return index < call.args.size() ? call.args[index] : Json(); };
        if (call.name == "cmdctrl")
            return Json("ctrl");
        if (call.name == "log") {
            m_events.add(fmt::format("script: {}", arg(1).get<std::string>()));
            return std::nullopt;
        }
        if (call.name == "now")
            return Json(std::chrono::duration<double>(context.clock().elapsed()).count());
        if (call.name == "checkpoint") {
            TRY(rpa::api::from_stop(rpa::pause::wait_while_paused(context)));
            return std::nullopt;
        }
        if (call.name == "sleep" || call.name == "wait") {
            auto const seconds = std::chrono::duration<double>(arg(0).get<double>());
            TRY(rpa::api::from_stop(
                context.stop_signal().sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(seconds))));
            return std::nullopt;
        }
        if (call.name == "output") {
            context.results().lock()->outputs[arg(0).get<std::string>()] = arg(1);
            return std::nullopt;
        }
        if (call.name == "clipboardExpectCopy") {
            context.clipboard().lock()->saved = std::optional<std::string>("original");
            return std::nullopt;
        }
        if (call.name == "pixel") {
            context.clock().lock()->pause_start = context.clock().now();
            return std::nullopt;
        }
        if (call.name == "createTmpFile") {
            std::filesystem::create_directories(context.temp_dir());
            std::ofstream(context.temp_dir() / "file.txt") << "x";
            return Json((context.temp_dir() / "file.txt").string());
        }
        return rpa::api::NoOperations().dispatch(context, call);
    }

private:
    Events& m_events;
};

} // namespace larkspire::test
