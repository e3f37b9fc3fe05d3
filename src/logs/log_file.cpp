#include "logs/log_file.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/process.h"
#include "base/random.h"
#include "base/thread.h"
#include "logs/crash_record.h"
#include "logs/testing.h"

namespace larkspire::log_upload {

namespace {

std::string error_text(int code)
{
    return std::error_code(code, std::generic_category()).message();
}

// Whether the file, just opened, ends inside a line cut short. Another process's write under way looks the same
// for a moment (the size grows page by page), so a cut is believed once the end has stood still for a while.
bool ends_cut_short(AppendFile const& file, std::filesystem::path const& path)
{
    using namespace std::chrono_literals;
    constexpr int rounds = 50;
    constexpr int still_rounds = 5;
    auto end = file.mid_line_end(path);
    for (int round = 0, still = 0; end && round < rounds && still < still_rounds; ++round) {
        std::this_thread::sleep_for(10ms);
        auto const now = file.mid_line_end(path);
        still = now == end ? still + 1 : 0;
        end = now;
    }
    return end.has_value();
}

// The open logs.jsonl and the lines queued for it. Its lock is taken under the LogState lock or alone, never
// the other way round, and nothing is logged while it is held.
class Writer {
public:
    QueuedLine queue(logs::LogEntry const& entry)
    {
        std::lock_guard lock(m_mutex);
        logs::append_json_line(m_pending, entry);
        return ++m_queued;
    }

    QueuedLine queue(std::string_view id_part, std::string_view timestamp, std::string_view rest)
    {
        std::lock_guard lock(m_mutex);
        m_pending.append(id_part);
        logs::append_json_execution_and_time(m_pending, std::nullopt, timestamp);
        m_pending.append(rest).push_back('\n');
        return ++m_queued;
    }

    QueuedLine queue(std::span<logs::LogEntry const> entries)
    {
        std::lock_guard lock(m_mutex);
        for (auto const& entry : entries)
            logs::append_json_line(m_pending, entry);
        m_queued += entries.size();
        return m_queued;
    }

    void wait_written(QueuedLine line)
    {
        wait_for_write_under_way();
        if (m_written_seen.load(std::memory_order_acquire) >= line)
            return;
        std::unique_lock lock(m_mutex);
        write_until(lock, line);
    }

    // A new log file (or none, with an empty path), after the lines queued for the old one have been written.
    void set_file(std::filesystem::path file)
    {
        std::unique_lock lock(m_mutex);
        write_until(lock, m_queued);
        m_path = std::move(file);
        m_file.close(); // Opened by the first line, so that a folder without lines gets no file.
        if (m_watch)
            m_watch->watch(m_path);
    }

    Result<> hand_over(std::filesystem::path const& destination)
    {
        std::unique_lock lock(m_mutex);
        write_until(lock, m_queued);
        if (m_path.empty())
            return failure("hand over the log file", "there is no log folder");
        auto moved = rename_without_replacing(m_path, destination);
        if (moved && m_file.is_open())
            open_at_path();
        return moved;
    }

    // What the watch calls after a change: a file no longer at the path is given up for a new one there.
    void reopen_if_moved()
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [&] { return !m_writing; });
        // Until the first line there is no file to follow (and none is made).
        if (m_file.is_open() && !m_file.is_at(m_path))
            open_at_path();
    }

    void start_watch()
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [&] { return !m_writing; });
        if (m_watch)
            return;
        auto watch = FileMoveWatch::create();
        if (!watch)
            return; // Without a watch the file is still written; a move is not followed.
        m_watch.emplace(std::move(*watch));
        // Never stopped: it lives as long as the process, as the pipeline does.
        auto thread = NamedThread::start("log_file_watch", [this](std::stop_token) {
            while (m_watch->wait())
                reopen_if_moved();
        });
        if (thread)
            m_watch_thread = new NamedThread(std::move(*thread));
        m_watch->watch(m_path);
    }

    void reset_for_tests()
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [&] { return !m_writing; });
        m_pending.clear();
        m_written = m_queued;
        m_written_seen.store(m_written);
        m_path.clear();
        m_file.close();
        if (m_watch)
            m_watch->watch({});
    }

private:
    // Opens the path's file now, making a new one, and watches it; an error is reported by the next write,
    // which tries again.
    void open_at_path()
    {
        m_file.close();
        // Its end is looked at by the next write, outside the lock.
        if (!m_path.empty() && m_file.open(m_path) == 0)
            m_end_unchecked = true;
        if (m_watch)
            m_watch->watch(m_path);
    }

    // Writes batches until `line` is written. One thread writes at a time, outside the lock, everything queued
    // when it began; whoever comes meanwhile waits for that write and then writes the next batch, if its own
    // line is still not written.
    void write_until(std::unique_lock<BriefMutex>& lock, QueuedLine line)
    {
        while (m_written < line) {
            if (m_writing) {
                lock.unlock();
                bool const ended = wait_for_write_under_way();
                lock.lock();
                if (!ended)
                    m_idle.wait(lock, [&] { return !m_writing; });
                continue;
            }
            m_writing = true;
            m_writing_seen.store(true, std::memory_order_release);
            m_batch.swap(m_pending);
            QueuedLine const end = m_queued;
            std::size_t const lines = end - m_written;
            lock.unlock();
            write_batch(lines);
            lock.lock();
            m_batch.clear();
            m_written = end;
            m_writing = false;
            m_written_seen.store(end, std::memory_order_release);
            m_writing_seen.store(false, std::memory_order_release);
            m_idle.notify_all();
        }
    }

    // A write takes microseconds: waiting for the one under way without sleeping, for a moment, saves a sleep and
    // a wake-up, which cost more. True when no write is under way (any more).
    bool wait_for_write_under_way() const
    {
        for (int spin = 0; spin < 4000; ++spin) {
            if (!m_writing_seen.load(std::memory_order_acquire))
                return true;
            cpu_relax();
        }
        return false;
    }

    // Outside the lock; m_path and m_file are left alone by everyone else while m_writing is set.
    void write_batch(std::size_t lines)
    {
        int error = 0;
        if (!m_file.is_open()) {
            error = m_file.open(m_path);
            m_end_unchecked = error == 0;
            if (error == 0 && m_watch)
                m_watch->watch(m_path);
        }
        if (error == 0 && std::exchange(m_end_unchecked, false))
            m_mid_line = ends_cut_short(m_file, m_path);
        if (error == 0) {
            // A line cut short (by a crash, or by a short write here) gets its end first, or the next line would
            // be glued to it and lost with it.
            if (m_mid_line)
                m_batch.insert(m_batch.begin(), '\n');
            auto written = m_file.append(m_batch);
            if (!written) {
                error = written.error();
            } else if (*written != m_batch.size()) {
                if (*written > 0)
                    m_mid_line = m_batch[*written - 1] != '\n';
                fmt::print(stderr, "Failed to write to {}: {}\n", m_path.string(),
                    fmt::format("only {} of {} bytes were written", *written, m_batch.size()));
                return;
            } else {
                m_mid_line = false;
            }
        }
        if (error == 0)
            return;
        // Each entry of the batch is lost, and each is reported.
        std::string const text = fmt::format("Failed to write to {}: {}\n", m_path.string(), error_text(error));
        for (std::size_t i = 0; i < lines; ++i)
            std::fputs(text.c_str(), stderr);
    }

    BriefMutex m_mutex;
    std::condition_variable_any m_idle; // A write ended.
    std::filesystem::path m_path;       // Empty: no log folder yet.
    AppendFile m_file;
    // The file ends inside a line: the next write starts a new one. Both kept as m_file is.
    bool m_mid_line = false;
    bool m_end_unchecked = false; // Opened, and not yet looked at for a line cut short.
    std::string m_pending;        // Whole lines, in queue order.
    std::string m_batch;          // The lines being written; kept for its capacity.
    QueuedLine m_queued = 0;
    QueuedLine m_written = 0; // Lines whose write has ended, written or lost.
    bool m_writing = false;
    // m_written and m_writing, for waiting without the lock.
    // On a cache line of their own, which the waiters read without slowing the queueing.
    alignas(64) std::atomic<QueuedLine> m_written_seen { 0 };
    std::atomic<bool> m_writing_seen { false };
    std::optional<FileMoveWatch> m_watch;
    NamedThread* m_watch_thread = nullptr; // Kept, not joined: a join at exit would wait for the watch for ever.
};

Writer& writer()
{
    static Writer* const instance = new Writer; // Never destroyed: threads may log while static destructors run.
    return *instance;
}

} // namespace

logs::LogEntry module_entry(std::optional<std::string> execution_id, std::string_view level, std::string message)
{
    return {
        .id = uuid_v4(),
        .rpa_execution_id = std::move(execution_id),
        .timestamp = logs::format_timestamp(logs::log_clock().system_now()),
        .level = std::string(level),
        .logger_name = logs::host_mode() ? "nativeMessaging-log_upload" : "log_upload",
        .process_id = process_id(),
        .file_name = "src/log_upload.cpp",
        .line = 0,
        .message = std::move(message),
    };
}

void append_entries(logs::LockedLogState& state, logs::LogEntry const& entry)
{
    append_entries(state, std::span(&entry, 1));
}

void append_entries(logs::LockedLogState& state, std::span<logs::LogEntry const> entries)
{
    if (!state->log_folder) {
        state->early_entries.insert(state->early_entries.end(), entries.begin(), entries.end());
        return;
    }
    writer().wait_written(writer().queue(entries));
}

QueuedLine queue_entry(logs::LockedLogState& state, logs::LogEntry const& entry)
{
    if (!state->log_folder) {
        state->early_entries.push_back(entry);
        return 0;
    }
    return writer().queue(entry);
}

QueuedLine queue_line(logs::LockedLogState& state, std::string_view id_part, std::string_view timestamp,
    std::string_view rest, std::function<logs::LogEntry()> const& entry)
{
    if (!state->log_folder) {
        state->early_entries.push_back(entry());
        return 0;
    }
    return writer().queue(id_part, timestamp, rest);
}

void wait_written(QueuedLine line)
{
    if (line != 0)
        writer().wait_written(line);
}

void init_log_dir(platform::Folders const& folders)
{
    auto created = folders.create_app_data_folder();
    if (!created)
        fmt::print(stderr, "{}\n", created.error().message);
    auto const folder = created ? *created : folders.app_data_folder();

    logs::LockedLogState state;
    state->log_folder = folder;
    logs::publish_log_file(folder / log_file_name);
    writer().set_file(folder / log_file_name);
    writer().start_watch();
    auto const early = std::exchange(state->early_entries, {});
    append_entries(state, early);
}

Result<> hand_over_log_file(logs::LockedLogState&, std::filesystem::path const& destination)
{
    return writer().hand_over(destination);
}

} // namespace larkspire::log_upload

namespace larkspire::logs {

void reset_log_file_for_tests()
{
    log_upload::writer().reset_for_tests();
}

} // namespace larkspire::logs
