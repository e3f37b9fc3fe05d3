// An in-memory main window for the settings' geometry logic: it answers what saving asks and keeps what
// restoring does to it. Any operation named in `failing` fails.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/try.h"
#include "settings/settings.h"

namespace larkspire::test {

struct FakeMainWindow final : settings::MainWindowView, settings::RestorableWindow {
    bool minimized = false;
    bool maximized = false;
    settings::PhysicalPosition position;
    settings::PhysicalSize physical_size { 800, 600 };
    double scale = 1;
    std::vector<settings::MonitorArea> monitor_areas;
    std::set<std::string> failing;

    // Set by the restore.
    std::optional<settings::LogicalSize> logical_size;
    bool centered = false;

    Result<bool> is_minimized() override { return answer("is_minimized", minimized); }
    Result<bool> is_maximized() override { return answer("is_maximized", maximized); }
    Result<settings::PhysicalPosition> outer_position() override { return answer("outer_position", position); }
    Result<settings::PhysicalSize> inner_size() override { return answer("inner_size", physical_size); }
    Result<double> scale_factor() override { return answer("scale_factor", scale); }
    Result<std::vector<settings::MonitorArea>> monitors() override { return answer("monitors", monitor_areas); }

    Result<> set_outer_position(settings::PhysicalPosition to) override
    {
        TRY(answer("set_outer_position"));
        position = to;
        centered = false;
        return {};
    }
    Result<> set_inner_size(settings::LogicalSize size) override
    {
        TRY(answer("set_inner_size"));
        logical_size = size;
        return {};
    }
    Result<> center() override
    {
        TRY(answer("center"));
        centered = true;
        return {};
    }
    Result<> maximize() override
    {
        TRY(answer("maximize"));
        maximized = true;
        return {};
    }

private:
    Result<> answer(std::string const& operation)
    {
        if (failing.contains(operation))
            return failure(operation, "the fake was told to fail");
        return {};
    }
    template <typename T> Result<T> answer(std::string const& operation, T value)
    {
        TRY(answer(operation));
        return value;
    }
};

} // namespace larkspire::test
