#include "app/shortcuts.h"

#include <string>

#include "app/start_at_login.h"
#include "base/build_settings.h"
#include "base/try.h"
#include "framework/app_frame.h"
#include "logs/log.h"

namespace larkspire::app {

namespace {

constexpr char target[] = "larkspire_app_lib::menu";

void tell(AppHandle const& app, std::string text, framework::DialogKind kind)
{
    if (auto* frame = framework::frame_of(app))
        (void)frame->show_message_dialog(
            { .title = build_settings().product_name, .text = std::move(text), .kind = kind });
}

} // namespace

std::string_view location_name(platform::ShortcutLocation location)
{
    return location == platform::ShortcutLocation::Desktop ? "Desktop" : "StartMenu";
}

void write_shortcut(AppHandle const& app, platform::ShortcutLocation location, platform::DesktopEntries& entries)
{
    auto const written = [&]() -> Result<> {
        auto launch = TRY(agent_launch_target());
        if (!launch.executable.has_parent_path())
            return failure("create the shortcut", "The app has no folder");
        TRY(entries.write_shortcut(location, launch));
        return {};
    }();
    if (written) {
        tell(app, "Snelkoppeling is aangemaakt.", framework::DialogKind::Info);
        return;
    }
    LOG_ERROR(target, "Shortcut in {} could not be created: {}", location_name(location), written.error().message);
    tell(app, "Snelkoppeling kon niet worden aangemaakt.", framework::DialogKind::Warning);
}

} // namespace larkspire::app
