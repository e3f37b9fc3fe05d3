// The update window that offers an update (optional, required, or too old to update itself), the answers to it,
// the install request that the answers, the tray menu and the check loop share, the download notice and the
// download page.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.h"
#include "framework/window.h"

namespace larkspire::updater::offer {

inline constexpr std::string_view window_label = "update";
inline constexpr auto offer_again_after = std::chrono::hours(4);

// Whether an offer last shown at `last_shown` may be shown at `now`: never shown, 4 hours or more ago, or the
// clock went back.
bool may_show_again(
    std::optional<std::chrono::system_clock::time_point> last_shown, std::chrono::system_clock::time_point now);

// Shows the update window when the main window is visible and has the focus, no execution runs or waits, no
// update window exists and an offer is due. Any thread but the event loop's.
void show_offer_window(AppHandle const&);
// Removes the update window, withdrawing an unanswered showing.
void close_offer_window(AppHandle const&);
void on_offer_window_event(AppHandle const&, framework::WebWindow&, framework::WindowEvent&);
// Carries out an answer; true when an install was requested that waits for the download.
bool answer_offer(AppHandle const&, bool is_install);
// Installs the offered update or arranges that it is installed; true when the install waits for the download.
bool request_install(AppHandle const&);
void open_download_page(AppHandle const&);
void show_download_notice(AppHandle const&);

// "{backend}/download".
std::string download_page_url();

inline constexpr std::string_view log_target = "larkspire_app_lib::updater::offer";

} // namespace larkspire::updater::offer
