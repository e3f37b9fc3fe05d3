// LogState: the process-wide record of the log pipeline under one lock. The lock is taken last: whoever holds it
// takes no other lock (and logs nothing through the facade), so any module may log while holding its own locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"
#include "logs/log_entry.h"

namespace larkspire::logs {

// Texts shown as "***" in every log message. Shared and read-only: a writer replaces the whole list.
using LogSecrets = std::vector<std::string>;

// An entry of the in-memory execution log with the size the budget counts for it.
struct KeptEntry {
    LogEntry entry;
    std::size_t size = 0;
};

struct LogState {
    std::vector<LogEntry> early_entries; // Made before the log folder was known; written out by init_log_dir.
    std::deque<KeptEntry> memory_log;    // The execution's entries, oldest first.
    std::size_t memory_bytes = 0;        // Sum of the sizes in memory_log.
    std::optional<std::filesystem::path> log_folder;
    std::optional<std::string> execution_id;
    std::chrono::steady_clock::time_point last_upload_time; // Until the first upload: when the state was made.
    std::shared_ptr<LogSecrets const> secrets = std::make_shared<LogSecrets const>();
    std::uint64_t entries_since_upload = 0;
    bool upload_wanted = false;
    bool upload_at_once = false;
    bool more_waiting = false;
};

// Holds the LogState lock for as long as it lives; functions that must be called with the lock held take it as
// their proof. Not movable: it stays on the stack of the thread that locked.
class LockedLogState {
public:
    LockedLogState();
    ~LockedLogState();
    LockedLogState(LockedLogState const&) = delete;
    LockedLogState& operator=(LockedLogState const&) = delete;

    LogState* operator->() { return &m_state; }
    LogState& operator*() { return m_state; }

private:
    std::unique_lock<BriefMutex> m_lock;
    LogState& m_state;
};

// Whether an execution id may be current, read without the lock: a hint for work done before taking it, which
// the state under the lock then decides. Set with the id, under the lock.
bool execution_may_be_current();
void set_execution_may_be_current(bool);

// Whether the calling thread holds the LogState lock (the crash path must not wait for it then).
bool this_thread_holds_log_state();

// The current secrets; the list stays valid and unchanged for as long as the caller keeps it.
std::shared_ptr<LogSecrets const> current_secrets();
// Replaces the secrets by what `change` makes of the current list, under the lock, so that two writers never
// lose each other's additions. `change` runs under the LogState lock: it must not log.
void update_secrets(std::function<LogSecrets(LogSecrets const&)> const& change);

// The clock of the pipeline's timestamps, upload spacing and repeat suppression (the system clock but in tests).
Clock const& log_clock();

// The native-messaging host's process: every record passes down to debug and is named "nativeMessaging-host",
// and the pipeline's own notices "nativeMessaging-log_upload". Set once, before init_log_dir.
void set_host_mode(bool);
bool host_mode();

} // namespace larkspire::logs
