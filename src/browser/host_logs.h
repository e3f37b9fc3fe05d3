// The native-messaging hosts' log records of an execution: the hosts keep them in memory from the execution's
// start and hand them over at its end, when they join the execution's in-memory log in timestamp order.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "logs/log_entry.h"
#include "native_messaging/listener.h"

namespace larkspire::rpa::browser {

void start_host_logs(native_messaging::IpcListener&, std::string const& execution_id);
void collect_host_logs(native_messaging::IpcListener&);

// One entry of a host's batch; none when a required text is missing or a member has the wrong kind.
std::optional<logs::LogEntry> read_log_entry(Json const&);

} // namespace larkspire::rpa::browser
