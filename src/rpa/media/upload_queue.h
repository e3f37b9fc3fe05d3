// The background queues through which an execution's screenshots, browser logs and storage, HTML dumps and
// recordings reach the backend without holding up the scripts: one queue and one thread "rpa uploads {kind}"
// per kind, started by its first upload and running until the process ends. Each kind's items go one at a time,
// in order, through the backend link that queued them; failures are retried with a growing delay, during which
// the items of the same execution (of the same backend link) wait behind the failed one and those of other
// executions are sent. Screenshots
// arrive as captures and are encoded on the queue's thread (screenshot_encoding.h); the screenshot queue is
// bounded by the bytes of the captures it holds. Any thread may queue.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"
#include "rpa/engine/backend.h"
#include "rpa/media/screenshot_encoding.h"

namespace larkspire::rpa::upload {

enum class UploadKind : std::uint8_t { Screenshots, BrowserLogs, BrowserStorage, HtmlDumps, Videos };
inline constexpr std::size_t upload_kind_count = 5;

// "Screenshots", "BrowserLogs", "BrowserStorage", "HtmlDumps", "Videos".
std::string_view display_name(UploadKind);

struct PreparedBody {
    std::string path; // Relative to the API root, query included.
    std::string body;
    std::string content_type;
};

using UploadPayload = std::variant<CapturedScreenshot, PreparedBody>;

struct UploadItem {
    std::string name;
    UploadPayload payload;
    std::shared_ptr<ExecutionBackend> backend; // Kept until the item is sent or dropped.
    double due = 0;                            // Seconds since the queues' epoch; the order of the queue.
    std::uint32_t max_retries = 0;
    std::uint32_t attempt = 1;
    UploadKind kind = UploadKind::Screenshots;
};

class UploadQueues {
public:
    struct Options {
        Clock const* clock = &SystemClock::instance();
        // How long a retry really waits for the delay that it logs; the delay itself by default.
        std::function<std::chrono::nanoseconds(std::chrono::seconds)> retry_wait;
        // Starts a queue's thread.
        std::function<Result<NamedThread>(std::string name, NamedThread::Body)> spawn;
        // The capture bytes that the screenshot queue holds at most: beyond it the oldest screenshots waiting for
        // their first try go.
        std::size_t screenshot_bytes = std::size_t { 256 } << 20;
    };

    UploadQueues();
    explicit UploadQueues(Options);
    UploadQueues(UploadQueues const&) = delete;
    UploadQueues& operator=(UploadQueues const&) = delete;
    // Stops the threads after the item each is sending; what is still queued is lost.
    ~UploadQueues();

    // Logs "{} queued for upload" and pushes the item at attempt 1, due now. Never blocks beyond the queue's lock.
    void queue_upload(
        std::shared_ptr<ExecutionBackend>, UploadKind, UploadPayload, std::string name, std::uint32_t max_retries);
    // Pushes a whole item into its kind's queue and starts the queue's thread when it does not run yet.
    void push_item(UploadItem);
    // Seconds since the epoch, which is fixed by the first call.
    double now();
    // At exit: the threads take no further item (what is queued is lost, later pushes are dropped) and this waits
    // up to `grace` for the items being sent, so that no request is left running while the process ends.
    void stop(std::chrono::nanoseconds grace);

    // The process's queues, which live until the process ends.
    static UploadQueues& process();

private:
    struct Entry {
        UploadItem item;
        std::uint64_t order = 0; // Push order: equal due times go first in, first out.
        double not_before = 0;   // Seconds since the epoch: a retry waits until then.
    };
    struct Queue {
        std::mutex mutex;
        std::condition_variable_any wake;
        // Sent smallest due time first (IEEE total order), except that an item waits while an earlier one of
        // its execution does.
        std::vector<Entry> heap;
        std::uint64_t next_order = 0;
        std::uint64_t pushes = 0;      // Wakes a worker that waits for a retry's time.
        std::size_t capture_bytes = 0; // Of the screenshots in the heap.
        bool started = false;
        NamedThread thread;
    };

    // The heap's order: whether `a` goes after `b`.
    static bool after(Entry const& a, Entry const& b);
    // Pushes the item, to be sent no earlier than `not_before`, and starts the queue's thread when it does not run.
    void push(UploadItem, double not_before);
    void push_locked(Queue&, UploadItem, double not_before);
    // The next item to send, or none with the time until one may be sent (none: until a push).
    static std::optional<UploadItem> take_next(Queue&, double now, std::optional<double>& wait);
    void bound_screenshots(Queue&);
    void run(UploadKind, std::stop_token);
    void send(UploadItem);
    // The request of a screenshot, encoded against the keyframe state; none when it is dropped.
    std::optional<PreparedBody> encode(UploadItem const&);

    Options m_options;
    std::mutex m_busy_mutex;
    std::condition_variable m_idle;
    std::uint32_t m_sending = 0; // Threads inside a request.
    std::atomic<bool> m_stopped { false };
    std::mutex m_epoch_mutex;
    std::optional<std::chrono::steady_clock::time_point> m_epoch;
    std::mutex m_keyframe_mutex;
    KeyframeState m_keyframes; // Only the screenshot thread uses it.
    Queue m_queues[upload_kind_count];
};

// Through UploadQueues::process().
void queue_upload(
    std::shared_ptr<ExecutionBackend>, UploadKind, UploadPayload, std::string name, std::uint32_t max_retries);
void push_item(UploadItem);

} // namespace larkspire::rpa::upload
