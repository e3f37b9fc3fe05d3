// What the update flow asks of the rest of the agent, which lies above it: the shell wires these as managed state
// of the application. One that is not wired (or an application without them) answers as an agent without that
// part would: not busy, no main window, nobody signed in, no execution thread, no proxy, nothing to notify.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/app_handle.h"
#include "base/clock.h"
#include "updater/update_state.h"

namespace larkspire::updater {

struct Neighbours {
    std::function<void(AppHandle const&)> update_menu;                          // menu::update_menu
    std::function<bool(AppHandle const&)> is_busy;                              // rpa::is_busy
    std::function<bool(AppHandle const&, InstallTrigger)> send_install_command; // RpaThread::send; false: none
    std::function<bool(AppHandle const&)> is_main_window_visible;               // windows::is_main_window_visible
    std::function<std::optional<std::chrono::steady_clock::time_point>()> unfocused_since; // main window
    std::function<bool(AppHandle const&)> signed_in;                                       // AuthState holds a token
    std::function<bool(AppHandle const&)> lookup_proxy_for_user; // proxy::lookup_with_time_limit: changed?
    std::function<void(AppHandle const&)> spawn_proxy_lookup;    // after a failed connection
    std::function<void(AppHandle const&)> save_main_window_geometry;
    // Tells the connected browser extensions to reconnect later (the "schedule_reconnect" broadcast).
    std::function<void(AppHandle const&)> notify_extensions;
    std::function<void(AppHandle const&, std::chrono::milliseconds)> upload_logs; // log_upload::upload_now
    // Waits at most the duration until the completions not yet confirmed by the backend are stored.
    std::function<void(AppHandle const&, std::chrono::milliseconds)> store_unconfirmed_completions;
    // A draw from the secure random source; none when it fails.
    std::function<std::optional<std::uint32_t>()> random;
    Clock const* clock = nullptr; // The system's when none.
    // The key that packages are verified with at the install; the build's updater key when none.
    std::optional<std::string> updater_key;
};

// The wired neighbours, or an empty set.
Neighbours const& neighbours(AppHandle const&);
Clock const& clock_of(AppHandle const&);
std::optional<std::uint32_t> draw_random(AppHandle const&);

} // namespace larkspire::updater
