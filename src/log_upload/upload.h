// The log upload: the thread that looks once a second whether an upload is due, one run that moves logs.jsonl
// aside, cuts it when it has grown too large and sends one batch of file and in-memory entries to the backend, the
// bounded upload-now of the exit and the update install, and the request of the menu item send_logs.
//
// Entries leave the file and the memory only when the backend took them (2xx) or refused them for good (a 4xx
// other than 401, 408, 425 and 429). No answer, 401 (which starts a token refresh), 408, 425, 429 and every
// other status keep them for a later run; a Retry-After of 408, 425, 429 or 503 holds the next runs back that
// long (at most an hour). The upload's own notices go straight into the log file as "log_upload" entries.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/result.h"
#include "base/thread.h"
#include "http/client.h"
#include "http/trace.h"
#include "logs/log_entry.h"
#include "logs/log_state.h"

namespace larkspire::log_upload {

using Deadline = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds upload_spacing { 60 };
inline constexpr std::chrono::seconds tick { 1 };
// Up to this total of the file and the memory, a request takes everything; beyond it, about batch_bytes.
inline constexpr std::size_t whole_upload_bytes = 1'024'000;
inline constexpr std::size_t batch_bytes = 512'000;
inline constexpr std::chrono::seconds request_timeout { 30 };
inline constexpr std::chrono::hours longest_retry_after { 1 };

// Whether the thread runs an upload now: one is wanted, and 60 s have passed since the last one unless the
// upload-at-once or the more-waiting flag says otherwise.
bool upload_due(logs::LogState const&, std::chrono::steady_clock::time_point now);

// The thread "log upload"; runs until the application ends.
Result<NamedThread> start_upload_thread(AppHandle const&);
// Its body: a tick a second until `stop` is requested.
void upload_thread(AppHandle const&, std::stop_token stop);

// One run: sends one batch when somebody is signed in and there is anything to send; gives whether a batch was
// sent, whatever the answer. With a deadline it waits for another run at most until then and bounds its request
// by the time left. Blocks; never on a task of the runtime.
bool upload(AppHandle const&, std::optional<Deadline> deadline);
// Runs uploads until nothing more waits or `limit` is over (exit and update install: 2 s).
void upload_now(AppHandle const&, std::chrono::seconds limit);
// The menu item send_logs: an upload on the thread's next tick, without the 60 s spacing.
void request_upload();

// In-memory entries from the front, cloned: all of them without a budget, else while their counted sizes stay
// within it (the first always); and whether some were left.
struct MemoryBatch {
    std::vector<logs::LogEntry> entries;
    bool left = false;
};
MemoryBatch take_batch(logs::LockedLogState&, std::optional<std::size_t> budget);

// POST {base}/api/v1/computerapp/logs with the current token as Bearer, a new traceparent and the body; the
// response, or the request's error ("Not logged in" when the token is gone). Logged as "POST computerapp/logs".
Result<http::Response> post_logs(AppHandle const&, std::string const& body,
    std::optional<std::chrono::milliseconds> timeout, http::TraceContext& trace);

// How long a Retry-After header asks to wait: delta seconds, capped at longest_retry_after; none when missing or
// not a number of seconds.
std::optional<std::chrono::seconds> retry_after(http::Response const&);

namespace testing {
// Lets runs send again at once after a Retry-After.
void forget_retry_after();
} // namespace testing

} // namespace larkspire::log_upload
