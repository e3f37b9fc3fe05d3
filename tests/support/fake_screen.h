// An in-memory platform::Screen for core tests: monitors of the test's choice and a canvas of BGRA pixels
// covering the virtual screen (black until painted), which captures copy from. It records every capture and
// each list of monitors asked for, and can be told to fail. Thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/screen.h"

namespace larkspire::test {

class FakeScreen final : public platform::Screen {
public:
    // One monitor of 1920x1080 at 96 DPI.
    FakeScreen()
        : FakeScreen({ platform::MonitorInfo { { 0, 0, 1920, 1080 }, { 0, 0, 1920, 1050 }, true, 96, 96 } })
    {
    }
    // The virtual screen is the monitors' bounding box.
    explicit FakeScreen(std::vector<platform::MonitorInfo> monitors) { set_monitors(std::move(monitors)); }

    // Replaces the monitors; the canvas is cleared to black in the new bounding box.
    void set_monitors(std::vector<platform::MonitorInfo> monitors)
    {
        std::lock_guard lock(m_mutex);
        m_monitors = std::move(monitors);
        Box whole {};
        if (!m_monitors.empty()) {
            std::int64_t left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
            for (auto const& monitor : m_monitors) {
                left = std::min<std::int64_t>(left, monitor.bounds.x);
                top = std::min<std::int64_t>(top, monitor.bounds.y);
                right = std::max<std::int64_t>(right, std::int64_t { monitor.bounds.x } + monitor.bounds.width);
                bottom = std::max<std::int64_t>(bottom, std::int64_t { monitor.bounds.y } + monitor.bounds.height);
            }
            whole = { static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                static_cast<std::int32_t>(right - left), static_cast<std::int32_t>(bottom - top) };
        }
        m_whole = whole;
        m_canvas.assign(static_cast<std::size_t>(whole.width) * static_cast<std::size_t>(whole.height) * 4, 0);
    }

    // Paints a rectangle of the virtual screen in one colour (the part on the canvas).
    void fill(Box area, std::uint8_t blue, std::uint8_t green, std::uint8_t red)
    {
        std::lock_guard lock(m_mutex);
        for (std::int64_t y = area.y; y < std::int64_t { area.y } + area.height; ++y) {
            for (std::int64_t x = area.x; x < std::int64_t { area.x } + area.width; ++x) {
                if (std::uint8_t* pixel = at(x, y)) {
                    pixel[0] = blue;
                    pixel[1] = green;
                    pixel[2] = red;
                    pixel[3] = 0xff;
                }
            }
        }
    }

    // Copies BGRA rows (width x 4 bytes each, top-down) to the canvas with their corner at (left, top).
    void paste(std::int32_t left, std::int32_t top, std::int32_t width, std::span<std::uint8_t const> bgra)
    {
        std::lock_guard lock(m_mutex);
        auto const height = static_cast<std::int64_t>(bgra.size() / 4 / static_cast<std::size_t>(width));
        for (std::int64_t y = 0; y < height; ++y) {
            for (std::int64_t x = 0; x < width; ++x) {
                if (std::uint8_t* pixel = at(left + x, top + y))
                    std::memcpy(pixel, &bgra[static_cast<std::size_t>((y * width + x) * 4)], 4);
            }
        }
    }

    // A failure text for every later call of that kind, or none to succeed again.
    void fail_monitors(std::optional<std::string> message)
    {
        std::lock_guard lock(m_mutex);
        m_monitor_failure = std::move(message);
    }
    void fail_captures(std::optional<std::string> message)
    {
        std::lock_guard lock(m_mutex);
        m_capture_failure = std::move(message);
    }

    struct CaptureCall {
        Box area;
        std::vector<platform::WindowId> leave_out;
    };
    std::vector<CaptureCall> captures() const
    {
        std::lock_guard lock(m_mutex);
        return m_captures;
    }
    int monitor_queries() const
    {
        std::lock_guard lock(m_mutex);
        return m_monitor_queries;
    }

    Result<std::vector<platform::MonitorInfo>> monitors() override
    {
        std::lock_guard lock(m_mutex);
        ++m_monitor_queries;
        if (m_monitor_failure)
            return error_text(*m_monitor_failure);
        return m_monitors;
    }

    Result<Box> virtual_screen() override
    {
        std::lock_guard lock(m_mutex);
        if (m_monitor_failure)
            return error_text(*m_monitor_failure);
        return m_whole;
    }

    Result<std::unique_ptr<platform::CaptureExclusion>> exclude_windows() override
    {
        return std::make_unique<platform::CaptureExclusion>();
    }

    Result<std::chrono::steady_clock::time_point> capture(
        Box area, std::span<platform::WindowId const> leave_out, std::span<std::uint8_t> bgra) override
    {
        std::lock_guard lock(m_mutex);
        m_captures.push_back({ area, { leave_out.begin(), leave_out.end() } });
        if (m_capture_failure)
            return error_text(*m_capture_failure);
        if (area.width < 1 || area.height < 1 || area.x < m_whole.x || area.y < m_whole.y
            || std::int64_t { area.x } + area.width > std::int64_t { m_whole.x } + m_whole.width
            || std::int64_t { area.y } + area.height > std::int64_t { m_whole.y } + m_whole.height)
            return error_text("the area is not within the screen");
        if (bgra.size() != static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height) * 4)
            return error_text("the buffer does not fit the area");
        for (std::int32_t y = 0; y < area.height; ++y) {
            std::memcpy(&bgra[static_cast<std::size_t>(y) * static_cast<std::size_t>(area.width) * 4],
                at(area.x, std::int64_t { area.y } + y), static_cast<std::size_t>(area.width) * 4);
        }
        return std::chrono::steady_clock::now();
    }

private:
    // The canvas pixel at a virtual-screen position, or null off the canvas. Under the lock.
    std::uint8_t* at(std::int64_t x, std::int64_t y)
    {
        if (x < m_whole.x || y < m_whole.y || x >= std::int64_t { m_whole.x } + m_whole.width
            || y >= std::int64_t { m_whole.y } + m_whole.height)
            return nullptr;
        auto const offset = ((y - m_whole.y) * m_whole.width + (x - m_whole.x)) * 4;
        return &m_canvas[static_cast<std::size_t>(offset)];
    }

    mutable std::mutex m_mutex;
    std::vector<platform::MonitorInfo> m_monitors;
    Box m_whole;
    std::vector<std::uint8_t> m_canvas;
    std::optional<std::string> m_monitor_failure;
    std::optional<std::string> m_capture_failure;
    std::vector<CaptureCall> m_captures;
    int m_monitor_queries = 0;
};

} // namespace larkspire::test
