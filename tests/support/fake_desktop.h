// An in-memory platform::Desktop for the window queries and the window functions: windows topmost first, a
// foreground window, executables by process, windows that don't answer or won't come forward, and a pointer that
// records its clicks. Every request is recorded. One thread.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/desktop.h"
#include "rpa/desktop/windows.h"

namespace larkspire::test {

struct FakeDesktopWindow {
    platform::DesktopWindow id = 0;
    std::uint32_t pid = 0;
    std::string title {};
    std::string class_name = "Fake";
    std::optional<Box> outer {};
    std::optional<Box> visible {}; // The outer rectangle when none.
    std::optional<Box> title_bar {};
    platform::DesktopWindowState state { .exists = true, .visible = true };
    std::optional<platform::DesktopWindow> owner {};
    bool responds = true;
    bool comes_forward = true; // An activation request brings it to the foreground.
};

class FakeDesktop final : public platform::Desktop {
public:
    std::vector<FakeDesktopWindow> list;
    std::optional<platform::DesktopWindow> front;
    std::map<std::uint32_t, std::string> executables;
    std::optional<platform::DesktopWindow> at_point; // What window_at gives.
    std::vector<std::string> requests;

    FakeDesktopWindow* find(platform::DesktopWindow id)
    {
        auto found = std::ranges::find(list, id, &FakeDesktopWindow::id);
        return found == list.end() ? nullptr : &*found;
    }

    std::vector<platform::DesktopWindow> windows() override
    {
        std::vector<platform::DesktopWindow> ids;
        for (auto const& w : list)
            ids.push_back(w.id);
        return ids;
    }
    std::optional<platform::DesktopWindow> foreground() override { return front; }
    std::optional<platform::DesktopWindow> window_at(std::int32_t, std::int32_t) override { return at_point; }
    std::string title(platform::DesktopWindow id) override { return find(id) ? find(id)->title : ""; }
    std::string class_name(platform::DesktopWindow id) override { return find(id) ? find(id)->class_name : ""; }
    std::uint32_t process_id(platform::DesktopWindow id) override { return find(id) ? find(id)->pid : 0; }
    std::optional<std::string> executable(std::uint32_t pid) override
    {
        auto found = executables.find(pid);
        return found == executables.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<platform::DesktopWindow> owner(platform::DesktopWindow id) override
    {
        return find(id) ? find(id)->owner : std::nullopt;
    }
    platform::DesktopWindowState state(platform::DesktopWindow id) override
    {
        return find(id) ? find(id)->state : platform::DesktopWindowState {};
    }
    std::optional<Box> outer_rect(platform::DesktopWindow id) override
    {
        return find(id) ? find(id)->outer : std::nullopt;
    }
    std::optional<Box> visible_rect(platform::DesktopWindow id) override
    {
        auto* w = find(id);
        return w == nullptr ? std::nullopt : w->visible ? w->visible : w->outer;
    }
    std::optional<Box> title_bar(platform::DesktopWindow id) override
    {
        return find(id) ? find(id)->title_bar : std::nullopt;
    }
    std::uint32_t shell_process() override { return 0; }
    bool responds(platform::DesktopWindow id, std::chrono::milliseconds) override
    {
        return find(id) == nullptr || find(id)->responds;
    }

    Result<> show(platform::DesktopWindow id) override { return request("show", id); }
    Result<> show_quietly(platform::DesktopWindow id) override { return request("show_quietly", id); }
    Result<> hide(platform::DesktopWindow id) override { return request("hide", id); }
    Result<> activate(platform::DesktopWindow id) override
    {
        auto outcome = request("activate", id);
        if (auto* w = find(id); w != nullptr && w->comes_forward)
            front = id;
        return outcome;
    }
    Result<> raise(platform::DesktopWindow id) override { return request("raise", id); }
    Result<> minimize(platform::DesktopWindow id) override { return request("minimize", id); }
    Result<> maximize(platform::DesktopWindow id) override
    {
        auto outcome = request("maximize", id);
        if (auto* w = find(id))
            w->state.maximized = true;
        return outcome;
    }
    Result<> restore(platform::DesktopWindow id) override
    {
        auto outcome = request("restore", id);
        if (auto* w = find(id))
            w->state.minimized = false;
        return outcome;
    }
    Result<> move(platform::DesktopWindow id, std::int32_t x, std::int32_t y) override
    {
        return request(fmt::format("move {},{}", x, y), id);
    }
    Result<> send_to_bottom(platform::DesktopWindow id) override { return request("send_to_bottom", id); }
    Result<> set_above(platform::DesktopWindow id) override { return request("set_above", id); }

private:
    Result<> request(std::string const& what, platform::DesktopWindow id)
    {
        requests.push_back(fmt::format("{} {}", what, id));
        if (find(id) == nullptr)
            return failure(what, "the window does not exist");
        return {};
    }
};

// A pointer that records its clicks; `reaches` says whether the cursor gets where it is sent.
class FakePointer final : public rpa::desktop::TitleBarPointer {
public:
    Point position { 5, 5 };
    bool reaches = true;
    std::vector<Point> clicks;
    std::function<void()> on_click;

    std::optional<Point> cursor() override { return position; }
    bool click(Point point) override
    {
        if (!reaches)
            return false;
        position = point;
        clicks.push_back(point);
        if (on_click)
            on_click();
        return true;
    }
    void jump_to(Point point) override { position = point; }
};

} // namespace larkspire::test
