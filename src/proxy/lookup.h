// The proxy lookup: when the backend can't be reached, the manual proxy or the proxies of the system's automatic
// configuration are tested, the one that gets through is remembered as the detected proxy, and the connection,
// the sign-in and the update check are told. Started in the background after a failed connection (under a
// back-off), or for a user who waits for something that couldn't connect.
#pragma once

#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/app_handle.h"

namespace larkspire::proxy {

struct Url;

enum class LookupReason { AfterFailedConnection, ForUser };

// Changed: the detected proxy is now different. Reachable: it stayed and the backend answered. Nothing: the
// lookup was skipped, failed, found the backend unreachable, or (for the time-limited form) didn't end in time.
enum class LookupResult { Changed, Reachable, Nothing };

// The whole lookup, on the application's runtime (Services). Never fails; a lookup without services is Nothing.
boost::asio::awaitable<LookupResult> lookup(AppHandle, LookupReason);

// Runs a lookup for the user as a task of its own and waits for it at most 20 s; the task goes on after that.
boost::asio::awaitable<LookupResult> lookup_with_time_limit(AppHandle const&);

// Starts a lookup in the background and returns at once; its result is dropped. Any thread.
void spawn_lookup(AppHandle const&, LookupReason);

// The first candidate that answered; else the old detected proxy when it is among the candidates; else none.
// `answered[i]` tells of candidates[i].
std::optional<Url> choose_detected(
    std::vector<Url> const& candidates, std::vector<bool> const& answered, std::optional<Url> const& old_detected);

} // namespace larkspire::proxy
