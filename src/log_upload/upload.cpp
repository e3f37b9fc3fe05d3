#include "log_upload/upload.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "auth/auth_state.h"
#include "auth/authorized_request.h"
#include "auth/token_life.h"
#include "base/try.h"
#include "http/backend.h"
#include "http/clients.h"
#include "http/request_log.h"
#include "http/trace.h"
#include "log_upload/upload_file.h"
#include "logs/log_file.h"

namespace larkspire::log_upload {

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view request_name = "POST computerapp/logs";
constexpr std::chrono::milliseconds longest_slot_wait { 3'600'000 };

// At most one run at a time. Its mutex is never held with the LogState lock.
class RunSlot {
public:
    // False at the deadline while another run is under way.
    bool take(std::optional<Deadline> deadline)
    {
        std::unique_lock lock(m_mutex);
        while (m_running) {
            if (!deadline) {
                m_done.wait_for(lock, longest_slot_wait);
            } else if (m_done.wait_until(lock, *deadline) == std::cv_status::timeout && m_running) {
                return false;
            }
        }
        m_running = true;
        return true;
    }
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_running = false;
        }
        m_done.notify_all();
    }
    // A Retry-After of the backend: no run sends anything before then.
    void hold_back_until(SteadyClock::time_point until)
    {
        std::lock_guard lock(m_mutex);
        m_not_before = std::max(m_not_before, until);
    }
    void forget_hold()
    {
        std::lock_guard lock(m_mutex);
        m_not_before = {};
    }
    bool held_back(SteadyClock::time_point now)
    {
        std::lock_guard lock(m_mutex);
        return now < m_not_before;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_running = false;
    SteadyClock::time_point m_not_before {};
};

RunSlot& run_slot()
{
    static RunSlot* const slot = new RunSlot; // Never destroyed: an upload may run while the process ends.
    return *slot;
}

class TakenSlot {
public:
    TakenSlot() = default;
    TakenSlot(TakenSlot const&) = delete;
    TakenSlot& operator=(TakenSlot const&) = delete;
    ~TakenSlot() { run_slot().release(); }
};

// Statuses that say "not now" rather than "never": their entries stay for a later run.
bool is_temporary_refusal(int status)
{
    return status == 408 || status == 425 || status == 429;
}

bool honours_retry_after(int status)
{
    return is_temporary_refusal(status) || status == 503;
}

void write_notice(logs::LockedLogState& state, std::string message)
{
    append_entries(state, module_entry(state->execution_id, "WARNING", std::move(message)));
}

// What a run took, to send and then to remove by id.
struct Taken {
    std::set<std::string, std::less<>> file_ids;
    std::set<std::string, std::less<>> memory_ids;
    std::size_t count = 0;
    std::string body;
};

std::string body_of(std::vector<logs::LogEntry> const& file, std::vector<logs::LogEntry> const& memory)
{
    std::string body = R"({"messages":[)";
    bool first = true;
    for (auto const* entries : { &file, &memory }) {
        for (auto const& entry : *entries) {
            if (!first)
                body.push_back(',');
            first = false;
            body += logs::to_upload_json(entry);
        }
    }
    body += "]}";
    return body;
}

// Steps under the LogState lock up to the request: the rename, the size cut and the batch. None: nothing to send.
std::optional<Taken> take_entries(logs::LockedLogState& state)
{
    if (!state->log_folder)
        return std::nullopt;
    auto const uploading = *state->log_folder / uploading_file_name;
    std::error_code error;
    if (!fs::exists(uploading, error))
        (void)hand_over_log_file(state, uploading); // No logs.jsonl: the run works with what there is.
    auto size = fs::file_size(uploading, error);
    if (error)
        size = 0;
    if (size > size_limit) {
        cut_to_first_lines(uploading);
        write_notice(state, "Removed logs due to size limit");
        return std::nullopt;
    }

    bool const everything = size + state->memory_bytes <= whole_upload_bytes;
    auto file = read_file_batch(uploading, everything ? std::nullopt : std::optional(batch_bytes));
    MemoryBatch memory;
    if (everything)
        memory = take_batch(state, std::nullopt);
    else if (file.bytes < batch_bytes)
        memory = take_batch(state, batch_bytes - file.bytes);
    else
        memory.left = state->memory_bytes > 0;
    if (file.entries.empty() && memory.entries.empty())
        return std::nullopt;

    state->upload_wanted = false;
    state->last_upload_time = logs::log_clock().steady_now();
    state->more_waiting = file.stopped_early || memory.left;
    Taken taken;
    for (auto const& entry : file.entries)
        taken.file_ids.insert(entry.id);
    for (auto const& entry : memory.entries)
        taken.memory_ids.insert(entry.id);
    taken.count = file.entries.size() + memory.entries.size();
    taken.body = body_of(file.entries, memory.entries);
    return taken;
}

void deliver(logs::LockedLogState& state, Taken const& taken)
{
    state->entries_since_upload = 0;
    if (state->log_folder)
        remove_sent_lines(*state->log_folder / uploading_file_name, taken.file_ids);
    auto& memory = state->memory_log;
    std::erase_if(memory, [&](logs::KeptEntry const& kept) { return taken.memory_ids.contains(kept.entry.id); });
    state->memory_bytes = 0;
    for (auto const& kept : memory)
        state->memory_bytes += kept.size;
    if (state->more_waiting)
        state->upload_wanted = true;
}

// The token is read again here: it may have gone since the run began.
Result<http::Response> send_logs(AppHandle const& app, std::string const& body,
    std::optional<std::chrono::milliseconds> timeout, http::TraceContext& trace)
{
    auto const* auth = app.try_state<auth::AuthState>();
    if (auth == nullptr)
        return auth::not_logged_in();
    auto request = TRY(auth::authorized_request(*auth, "POST", http::backend()->base_url + "/api/v1/computerapp/logs"));
    request.body = body;
    request.set_header("Content-Type", "application/json");
    request.timeout = timeout;
    trace = http::new_trace(request, std::nullopt);
    auto const client = TRY(http::client(app, request_timeout));
    return client.send(request);
}

} // namespace

bool upload_due(logs::LogState const& state, std::chrono::steady_clock::time_point now)
{
    if (!state.upload_wanted)
        return false;
    if (state.upload_at_once || state.more_waiting)
        return true;
    return now >= state.last_upload_time && now - state.last_upload_time >= upload_spacing;
}

Result<NamedThread> start_upload_thread(AppHandle const& app)
{
    return NamedThread::start("log upload", [app](std::stop_token stop) { upload_thread(app, std::move(stop)); });
}

void upload_thread(AppHandle const& app, std::stop_token stop)
{
    std::mutex mutex;
    std::condition_variable_any woken;
    while (true) {
        {
            std::unique_lock lock(mutex);
            if (woken.wait_for(lock, stop, tick, [] { return false; }); stop.stop_requested())
                return;
        }
        {
            logs::LockedLogState state;
            if (!upload_due(*state, logs::log_clock().steady_now()))
                continue;
            state->upload_at_once = false;
        }
        (void)upload(app, std::nullopt);
    }
}

bool upload(AppHandle const& app, std::optional<Deadline> deadline)
{
    auto const* auth = app.try_state<auth::AuthState>();
    if (auth == nullptr || !auth->is_logged_in())
        return false;
    if (!run_slot().take(deadline))
        return false;
    TakenSlot const slot;
    if (run_slot().held_back(SteadyClock::now()))
        return false;

    std::optional<Taken> taken;
    {
        logs::LockedLogState state;
        taken = take_entries(state);
    }
    if (!taken)
        return false;

    std::optional<std::chrono::milliseconds> timeout;
    if (deadline) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
        timeout = std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(request_timeout));
    }
    http::TraceContext trace;
    auto const response = post_logs(app, taken->body, timeout, trace);
    if (response && honours_retry_after(response->status)) {
        if (auto const wait = retry_after(*response))
            run_slot().hold_back_until(SteadyClock::now() + *wait);
    }

    bool refresh = false;
    {
        logs::LockedLogState state;
        if (!response) {
            write_notice(state,
                fmt::format("Failed to upload logs to computerApp.logs: {}", http::error_text(response.error())));
        } else if (response->status == 401) {
            refresh = true;
        } else if (response->success()) {
            deliver(state, *taken);
        } else if (response->status >= 400 && response->status <= 499 && !is_temporary_refusal(response->status)) {
            write_notice(state,
                fmt::format(
                    "The backend rejected {} log entries: {}", taken->count, http::status_text(response->status)));
            deliver(state, *taken);
        } else {
            write_notice(state,
                fmt::format("Failed to upload logs to computerApp.logs: {}", http::status_text(response->status)));
        }
    }
    // Outside the lock: the refresh may log.
    if (refresh)
        auth::spawn_refresh(app, trace);
    return true;
}

void upload_now(AppHandle const& app, std::chrono::seconds limit)
{
    auto const deadline = SteadyClock::now() + limit;
    while (true) {
        if (!upload(app, deadline))
            return;
        {
            logs::LockedLogState state;
            if (!state->more_waiting)
                return;
        }
        if (SteadyClock::now() >= deadline)
            return;
    }
}

void request_upload()
{
    logs::LockedLogState state;
    state->upload_wanted = true;
    state->upload_at_once = true;
}

MemoryBatch take_batch(logs::LockedLogState& state, std::optional<std::size_t> budget)
{
    MemoryBatch batch;
    std::size_t used = 0;
    for (auto const& kept : state->memory_log) {
        if (budget && !batch.entries.empty() && used + kept.size > *budget) {
            batch.left = true;
            break;
        }
        batch.entries.push_back(kept.entry);
        used += kept.size;
    }
    return batch;
}

Result<http::Response> post_logs(AppHandle const& app, std::string const& body,
    std::optional<std::chrono::milliseconds> timeout, http::TraceContext& trace)
{
    trace = http::TraceContext::create();
    auto response = send_logs(app, body, timeout, trace);
    if (!response)
        http::log_failed(request_name, response.error(), trace);
    else if (!response->success())
        http::log_returned(request_name, response->status, trace);
    return response;
}

std::optional<std::chrono::seconds> retry_after(http::Response const& response)
{
    auto const value = response.header("Retry-After");
    if (!value)
        return std::nullopt;
    std::string_view text = *value;
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    std::uint64_t seconds = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        // An HTTP date, or garbage: the usual spacing of the runs is the wait.
        return error == std::errc::result_out_of_range ? std::optional(std::chrono::seconds(longest_retry_after))
                                                       : std::nullopt;
    }
    return std::min(std::chrono::seconds(seconds), std::chrono::seconds(longest_retry_after));
}

void testing::forget_retry_after()
{
    run_slot().forget_hold();
}

} // namespace larkspire::log_upload
