// The icon of the agent in the desktop's notification area: its tooltip, its menu (framework::Menu, whose chosen
// items reach the frame's MenuEventHandler) and the clicks on it.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include "base/result.h"
#include "framework/menu.h"

namespace larkspire::framework {

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayClick {
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};
struct TrayDoubleClick {
    MouseButton button = MouseButton::Left;
};
// The pointer entered, moved over or left the icon.
struct TrayPointer { };
using TrayIconEvent = std::variant<TrayClick, TrayDoubleClick, TrayPointer>;

struct TrayIconOptions {
    std::string id;
    std::string tooltip;
    std::string icon_name;           // Of the desktop's icon theme.
    bool menu_on_left_click = false; // False: a left click only reports the event.
    // Runs on the event-loop thread.
    std::function<void(TrayIconEvent const&)> on_event = {};
};

// Any thread may call these; they are carried out on the event-loop thread.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual std::string const& id() const = 0;
    // Replaces the menu.
    virtual Result<> set_menu(Menu) = 0;
    virtual Result<> set_tooltip(std::string) = 0;
};

} // namespace larkspire::framework
