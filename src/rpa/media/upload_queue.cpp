#include "rpa/media/upload_queue.h"

#include <algorithm>

#include <fmt/format.h>

#include "logs/log.h"
#include "logs/throttle_sites.h"

namespace larkspire::rpa::upload {

namespace {

constexpr char log_target[] = "larkspire_app_lib::rpa::upload";
constexpr std::chrono::milliseconds request_timeout { 30000 };
constexpr std::uint32_t screenshot_retries_after_failure = 20;

std::size_t capture_bytes(UploadItem const& item)
{
    auto const* shot = std::get_if<CapturedScreenshot>(&item.payload);
    return shot != nullptr && shot->capture ? shot->capture->pixels.size() : 0;
}

// An item pushed back for its next attempt waits at the front and is never dropped for room.
bool is_retry(UploadItem const& item)
{
    return item.attempt > 1;
}

std::chrono::nanoseconds whole_delay(std::chrono::seconds delay)
{
    return delay;
}

Result<NamedThread> spawn_thread(std::string name, NamedThread::Body body)
{
    return NamedThread::start(std::move(name), std::move(body));
}

std::string trace_suffix(http::TraceContext const& trace)
{
    return trace.trace_id.empty() ? std::string() : " " + trace.text();
}

} // namespace

std::string_view display_name(UploadKind kind)
{
    switch (kind) {
    case UploadKind::Screenshots:
        return "Screenshots";
    case UploadKind::BrowserLogs:
        return "BrowserLogs";
    case UploadKind::BrowserStorage:
        return "BrowserStorage";
    case UploadKind::HtmlDumps:
        return "HtmlDumps";
    case UploadKind::Videos:
        return "Videos";
    }
    return "Unknown";
}

UploadQueues::UploadQueues()
    : UploadQueues(Options {})
{
}

UploadQueues::UploadQueues(Options options)
    : m_options(std::move(options))
{
    if (!m_options.retry_wait)
        m_options.retry_wait = whole_delay;
    if (!m_options.spawn)
        m_options.spawn = spawn_thread;
}

UploadQueues::~UploadQueues()
{
    for (Queue& queue : m_queues) {
        NamedThread thread;
        {
            std::lock_guard lock(queue.mutex);
            thread = std::move(queue.thread);
        }
        // Joining outside the lock: the thread takes it to wait for work and sees the stop there.
    }
}

UploadQueues& UploadQueues::process()
{
    // Never destroyed: its threads run until the process ends, whatever they are sending then.
    static UploadQueues* const queues = new UploadQueues();
    return *queues;
}

double UploadQueues::now()
{
    auto const present = m_options.clock->steady_now();
    std::lock_guard lock(m_epoch_mutex);
    if (!m_epoch)
        m_epoch = present;
    return std::chrono::duration<double>(present - *m_epoch).count();
}

void UploadQueues::queue_upload(std::shared_ptr<ExecutionBackend> backend, UploadKind kind, UploadPayload payload,
    std::string name, std::uint32_t max_retries)
{
    LOG_DEBUG(log_target, "{} queued for upload", name);
    push_item(UploadItem { std::move(name), std::move(payload), std::move(backend), now(), max_retries, 1, kind });
}

bool UploadQueues::after(Entry const& a, Entry const& b)
{
    auto const order = std::strong_order(a.item.due, b.item.due);
    return order != 0 ? order > 0 : a.order > b.order;
}

void UploadQueues::stop(std::chrono::nanoseconds grace)
{
    m_stopped = true;
    for (Queue& queue : m_queues) {
        std::lock_guard lock(queue.mutex);
        queue.thread.request_stop();
        queue.wake.notify_all();
    }
    std::unique_lock lock(m_busy_mutex);
    if (!m_idle.wait_for(lock, grace, [&] { return m_sending == 0; }))
        LOG_WARNING(log_target, "Ending while {} uploads are still being sent", m_sending);
}

void UploadQueues::push_item(UploadItem item)
{
    push(std::move(item), 0);
}

void UploadQueues::push(UploadItem item, double not_before)
{
    if (m_stopped) {
        LOG_DEBUG(log_target, "{} not queued: the uploads have ended", item.name);
        return;
    }
    auto const kind = item.kind;
    Queue& queue = m_queues[static_cast<std::size_t>(kind)];
    std::lock_guard lock(queue.mutex);
    push_locked(queue, std::move(item), not_before);
    if (kind == UploadKind::Screenshots)
        bound_screenshots(queue);
    if (!queue.started) {
        queue.started = true;
        auto thread = m_options.spawn(
            fmt::format("rpa uploads {}", display_name(kind)), [this, kind](std::stop_token stop) { run(kind, stop); });
        if (thread) {
            queue.thread = std::move(*thread);
        } else {
            LOG_ERROR(log_target, "Failed to start the uploads of {}: {}", display_name(kind), thread.error().message);
            queue.started = false;
        }
    }
    queue.wake.notify_one();
}

void UploadQueues::push_locked(Queue& queue, UploadItem item, double not_before)
{
    queue.capture_bytes += capture_bytes(item);
    queue.heap.push_back(Entry { std::move(item), queue.next_order++, not_before });
    ++queue.pushes;
}

std::optional<UploadItem> UploadQueues::take_next(Queue& queue, double now, std::optional<double>& wait)
{
    // Each execution's first item in the queue's order: only these may go, so that a screenshot never overtakes
    // the keyframe that it may be a delta against. The queues hold few items, so a walk is cheap.
    std::vector<std::size_t> heads;
    for (std::size_t i = 0; i < queue.heap.size(); ++i) {
        ExecutionBackend const* const link = queue.heap[i].item.backend.get();
        auto const same = std::ranges::find_if(
            heads, [&](std::size_t head) { return queue.heap[head].item.backend.get() == link; });
        if (same == heads.end())
            heads.push_back(i);
        else if (after(queue.heap[*same], queue.heap[i]))
            *same = i;
    }
    std::optional<std::size_t> next;
    for (std::size_t const head : heads) {
        Entry const& entry = queue.heap[head];
        if (entry.not_before > now) {
            wait = std::min(wait.value_or(entry.not_before - now), entry.not_before - now);
            continue;
        }
        if (!next || after(queue.heap[*next], entry))
            next = head;
    }
    if (!next)
        return std::nullopt;
    UploadItem item = std::move(queue.heap[*next].item);
    queue.heap.erase(queue.heap.begin() + static_cast<std::ptrdiff_t>(*next));
    return item;
}

void UploadQueues::bound_screenshots(Queue& queue)
{
    std::vector<std::string> dropped;
    while (queue.capture_bytes > m_options.screenshot_bytes) {
        // The oldest screenshot that waits for its first try (or its fresh start after a failure).
        auto oldest = queue.heap.end();
        for (auto it = queue.heap.begin(); it != queue.heap.end(); ++it) {
            if (!is_retry(it->item) && (oldest == queue.heap.end() || after(*oldest, *it)))
                oldest = it;
        }
        if (oldest == queue.heap.end())
            break;
        queue.capture_bytes -= capture_bytes(oldest->item);
        dropped.push_back(std::move(oldest->item.name));
        queue.heap.erase(oldest);
    }
    if (!dropped.empty()) {
        logs::log_throttled(logs::sites::screenshot_queue_full, std::source_location::current(),
            fmt::format("The screenshot upload queue is full ({} MiB of captures), dropping the oldest screenshots",
                m_options.screenshot_bytes >> 20),
            fmt::format("{}", fmt::join(dropped, ", ")));
    }
}

void UploadQueues::run(UploadKind kind, std::stop_token stop)
{
    Queue& queue = m_queues[static_cast<std::size_t>(kind)];
    while (!stop.stop_requested()) {
        std::optional<UploadItem> item;
        {
            std::unique_lock lock(queue.mutex);
            while (!item) {
                if (stop.stop_requested())
                    return;
                std::optional<double> wait;
                item = take_next(queue, now(), wait);
                if (item)
                    break;
                // Until a push or the time of the first retry that waits.
                std::uint64_t const seen = queue.pushes;
                auto const pushed = [&] { return queue.pushes != seen; };
                if (wait)
                    queue.wake.wait_for(lock, stop,
                        std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(*wait)), pushed);
                else
                    queue.wake.wait(lock, stop, pushed);
            }
            queue.capture_bytes -= capture_bytes(*item);
        }
        send(std::move(*item));
    }
}

std::optional<PreparedBody> UploadQueues::encode(UploadItem const& item)
{
    if (auto const* body = std::get_if<PreparedBody>(&item.payload))
        return *body;
    auto const& shot = std::get<CapturedScreenshot>(item.payload);
    std::lock_guard lock(m_keyframe_mutex);
    auto encoded = encode_screenshot(m_keyframes, shot);
    if (!encoded) {
        LOG_ERROR(log_target, "{} could not be encoded: {}", item.name, encoded.error().message);
        return std::nullopt;
    }
    return PreparedBody { std::move(encoded->path), std::move(encoded->body), "image/png" };
}

void UploadQueues::send(UploadItem item)
{
    std::optional<PreparedBody> const request = encode(item);
    if (!request)
        return;
    bool const screenshot = std::holds_alternative<CapturedScreenshot>(item.payload);

    {
        std::lock_guard lock(m_busy_mutex);
        if (m_stopped)
            return;
        ++m_sending;
    }
    LOG_DEBUG(log_target, "{} start uploading to {}", item.name, request->path);
    auto const start = m_options.clock->steady_now();
    BackendResult result = item.backend->request_with_body(
        "POST", request->path, RequestBody { request->content_type, request->body, false }, request_timeout);
    {
        std::lock_guard lock(m_busy_mutex);
        --m_sending;
        m_idle.notify_all();
    }
    // The backend never got this screenshot: later ones must not be deltas against it.
    auto const forget_keyframe = [&] {
        if (!screenshot)
            return;
        std::lock_guard lock(m_keyframe_mutex);
        if (m_keyframes.keyframe_id == std::get<CapturedScreenshot>(item.payload).screenshot_id)
            m_keyframes.reset();
    };
    std::uint32_t const tries = item.max_retries + 1;
    std::string failure;
    if (result) {
        if (result->status >= 200 && result->status <= 299) {
            LOG_DEBUG(log_target, "{} completed uploading {} bytes in {:.2f}s{}", item.name, request->body.size(),
                std::chrono::duration<double>(m_options.clock->steady_now() - start).count(),
                trace_suffix(result->trace));
            return;
        }
        failure = fmt::format("status {}{}", result->status, trace_suffix(result->trace));
    } else if (result.error().kind == BackendError::Kind::NotSignedIn) {
        LOG_WARNING(log_target, "Not logged in, can't send {}", item.name);
        if (screenshot) {
            std::lock_guard lock(m_keyframe_mutex);
            m_keyframes.reset();
        }
        return;
    } else if (result.error().kind == BackendError::Kind::InvalidRequest) {
        // No retry could mend a request that can't even be made.
        LOG_WARNING(
            log_target, "{} error uploading (attempt {}/{}): {}", item.name, item.attempt, tries, result.error().text);
        forget_keyframe();
        return;
    } else {
        failure = result.error().text;
    }

    LOG_WARNING(log_target, "{} error uploading (attempt {}/{}): {}", item.name, item.attempt, tries, failure);
    if (item.attempt <= item.max_retries) {
        auto const delay = std::chrono::seconds(std::min(1LL << std::min<std::uint32_t>(item.attempt - 1, 7), 120LL));
        LOG_DEBUG(log_target, "Retrying in {} seconds (attempt {}/{})", delay.count(), item.attempt + 1, tries);
        item.attempt += 1;
        item.due = -1.0;
        // Ahead of its execution's other items, which wait with it; other executions' items go meanwhile.
        double const not_before = now() + std::chrono::duration<double>(m_options.retry_wait(delay)).count();
        push(std::move(item), not_before);
        return;
    }
    if (item.max_retries == 0 && screenshot) {
        {
            std::lock_guard lock(m_keyframe_mutex);
            m_keyframes.reset();
        }
        item.attempt = 1;
        item.max_retries = screenshot_retries_after_failure;
        item.due = now();
        push_item(std::move(item));
        return;
    }
    forget_keyframe();
}

void queue_upload(std::shared_ptr<ExecutionBackend> backend, UploadKind kind, UploadPayload payload, std::string name,
    std::uint32_t max_retries)
{
    UploadQueues::process().queue_upload(std::move(backend), kind, std::move(payload), std::move(name), max_retries);
}

void push_item(UploadItem item)
{
    UploadQueues::process().push_item(std::move(item));
}

} // namespace larkspire::rpa::upload
