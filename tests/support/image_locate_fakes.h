// For tests of image location: seams that record the window cover's checks and the screenshots queued for upload
// (with a hook into each check, to move a manual clock or stop the execution there), and needle images as PNG
// files and as screen pixels.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "rpa/engine/context.h"
#include "rpa/image/image_locate_screenshots.h"
#include "rpa/image/matching.h"
#include "support/fake_screen.h"
#include "support/png_writer.h"

namespace larkspire::test {

class RecordingSeams final : public rpa::image_locate::ImageLocateSeams {
public:
    rpa::api::HostResult<bool> uncover_target(rpa::RpaContext& context) override
    {
        std::function<rpa::api::HostResult<bool>(rpa::RpaContext&)> hook;
        {
            std::lock_guard lock(m_mutex);
            m_uncovered.push_back(std::chrono::steady_clock::now());
            hook = on_uncover;
        }
        return hook ? hook(context) : false;
    }
    void queue_screenshot(rpa::RpaContext&, rpa::image_locate::QueuedScreenshot screenshot) override
    {
        std::lock_guard lock(m_mutex);
        m_queued.push_back(std::move(screenshot));
    }

    // When each check was made (real time).
    std::vector<std::chrono::steady_clock::time_point> uncovered() const
    {
        std::lock_guard lock(m_mutex);
        return m_uncovered;
    }
    std::vector<rpa::image_locate::QueuedScreenshot> queued() const
    {
        std::lock_guard lock(m_mutex);
        return m_queued;
    }
    // The rectangles of the queued captures, as "left,top widthxheight".
    std::vector<std::string> queued_areas() const
    {
        std::vector<std::string> areas;
        for (auto const& screenshot : queued()) {
            auto const& capture = *screenshot.capture;
            areas.push_back(fmt::format("{},{} {}x{}", capture.left, capture.top, capture.width, capture.height));
        }
        return areas;
    }

    // Each check moves `clock` on by `step`, so that a pass takes that long, and changes nothing.
    void passes_take(ManualClock& clock, std::chrono::nanoseconds step)
    {
        on_uncover = [&clock, step](rpa::RpaContext&) -> rpa::api::HostResult<bool> {
            clock.advance(step);
            return false;
        };
    }

    // Answers each check; none: nothing changed. Set before the search runs.
    std::function<rpa::api::HostResult<bool>(rpa::RpaContext&)> on_uncover;

private:
    mutable std::mutex m_mutex;
    std::vector<std::chrono::steady_clock::time_point> m_uncovered;
    std::vector<rpa::image_locate::QueuedScreenshot> m_queued;
};

// An RGB or gray image as an 8-bit PNG file.
inline std::string png_of(rpa::matching::Image const& image)
{
    auto const bytes = test_png::encode(test_png::Png(static_cast<std::uint32_t>(image.width),
        static_cast<std::uint32_t>(image.height), 8, image.channels == 3 ? 2 : 0, image.samples));
    return std::string(bytes.begin(), bytes.end());
}

inline std::string base64_png(rpa::matching::Image const& image)
{
    return base64_encode(png_of(image));
}

// An RGB image as the BGRA rows of a screen.
inline std::vector<std::uint8_t> bgra_of(rpa::matching::Image const& image)
{
    std::vector<std::uint8_t> bgra;
    bgra.reserve(image.width * image.height * 4);
    for (std::size_t at = 0; at < image.samples.size(); at += 3)
        bgra.insert(bgra.end(), { image.samples[at + 2], image.samples[at + 1], image.samples[at], 0xff });
    return bgra;
}

// Shows an RGB image on the fake screen with its corner at (x, y).
inline void paste(FakeScreen& screen, rpa::matching::Image const& image, std::int32_t x, std::int32_t y)
{
    screen.paste(x, y, static_cast<std::int32_t>(image.width), bgra_of(image));
}

} // namespace larkspire::test
