// The proxy lookup as the rest of the agent starts it: in the background after a failed connection, or for a
// user who waits for something that couldn't connect.
// FIXME: the lookup itself isn't built yet: these answer that nothing changed and start nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/app_handle.h"

namespace larkspire::proxy {

enum class LookupReason { AfterFailedConnection, ForUser };

// Changed: the detected proxy is now different. Reachable: it stayed and the backend answered. Nothing: the
// lookup was skipped, failed, found the backend unreachable, or (for the time-limited form) didn't end in time.
enum class LookupResult { Changed, Reachable, Nothing };

// Runs a lookup for the user as a task of its own and waits for it at most 20 s.
boost::asio::awaitable<LookupResult> lookup_with_time_limit(AppHandle const&);

// Starts a lookup in the background and returns at once; its result is dropped. Any thread.
void spawn_lookup(AppHandle const&, LookupReason);

} // namespace larkspire::proxy
