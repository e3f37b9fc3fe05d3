// The upload queues against a scripted backend: screenshots as keyframes and deltas that the backend's side
// rebuilds, the retry rules with their delays, the keyframe state after failures, and the screenshot queue's bound.
#include "rpa/media/upload_queue.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/log_entry.h"
#include "logs/log_fixture.h"
#include "support/screenshot_rebuild.h"
#include "support/scripted_backend.h"

namespace larkspire::rpa::upload {
namespace {

using namespace std::chrono_literals;
using test::ScriptedBackend;

std::shared_ptr<screen::Capture const> capture_of(
    std::uint64_t width, std::uint64_t height, std::function<std::array<std::uint8_t, 3>(std::size_t, std::size_t)> rgb)
{
    auto capture = std::make_shared<screen::Capture>();
    capture->width = width;
    capture->height = height;
    capture->pixels.resize(4 * width * height);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            auto const [r, g, b] = rgb(x, y);
            std::uint8_t* pixel = &capture->pixels[4 * (y * width + x)];
            pixel[0] = b;
            pixel[1] = g;
            pixel[2] = r;
            pixel[3] = 255;
        }
    }
    return capture;
}

// Smooth colours, so that PNG compresses them well and small deltas pay.
std::shared_ptr<screen::Capture const> gradient(std::uint64_t width = 64, std::uint64_t height = 48)
{
    return capture_of(width, height, [](std::size_t x, std::size_t y) {
        return std::array<std::uint8_t, 3> { static_cast<std::uint8_t>(x * 3), static_cast<std::uint8_t>(y * 5), 90 };
    });
}

test::RgbImage rgb_of(screen::Capture const& capture)
{
    test::RgbImage image { static_cast<std::uint32_t>(capture.width), static_cast<std::uint32_t>(capture.height), {} };
    for (std::size_t i = 0; i < capture.width * capture.height; ++i)
        image.rgb.insert(
            image.rgb.end(), { capture.pixels[4 * i + 2], capture.pixels[4 * i + 1], capture.pixels[4 * i] });
    return image;
}

std::string query_value(std::string const& path, std::string const& key)
{
    auto const at = path.find(key + "=");
    if (at == std::string::npos)
        return {};
    auto const start = at + key.size() + 1;
    return path.substr(start, path.find('&', start) - start);
}

class UploadQueueTest : public logs::test::LogTest {
protected:
    UploadQueues::Options options()
    {
        UploadQueues::Options options;
        options.retry_wait = [this](std::chrono::seconds duration) -> std::chrono::nanoseconds {
            std::lock_guard lock(m_mutex);
            m_sleeps.push_back(duration);
            return retry_wait;
        };
        return options;
    }

    void queue_shot(UploadQueues& queues, std::string const& id, std::shared_ptr<screen::Capture const> capture,
        std::string const& execution = "exec-1", std::shared_ptr<ScriptedBackend> link = nullptr)
    {
        queues.queue_upload(link ? link : backend, UploadKind::Screenshots,
            CapturedScreenshot { execution, id, "2026-03-05T14:07:09.000042+01:00", std::move(capture) },
            "Screenshot " + id, 0);
    }

    std::vector<std::chrono::seconds> sleeps()
    {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }

    bool logged(std::string const& text)
    {
        auto const all = messages();
        return std::ranges::any_of(all, [&](std::string const& m) { return m.find(text) != std::string::npos; });
    }

    // "full" or "delta <prev>" of each screenshot request, with the screenshot's id first.
    std::vector<std::string> kinds(std::shared_ptr<ScriptedBackend> link = nullptr)
    {
        std::vector<std::string> out;
        for (auto const& request : (link ? link : backend)->requests()) {
            std::string const id = request.path.substr(
                request.path.find('/', 28) + 1, request.path.find('?') - request.path.find('/', 28) - 1);
            std::string const type = query_value(request.path, "type");
            out.push_back(id + " " + (type == "delta" ? "delta " + query_value(request.path, "prev") : type));
        }
        return out;
    }

    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::chrono::nanoseconds retry_wait {}; // What a retry really waits, whatever delay it logs.

private:
    std::mutex m_mutex;
    std::vector<std::chrono::seconds> m_sleeps;
};

TEST_F(UploadQueueTest, TwelveIdenticalScreenshotsGiveAKeyframeTenEmptyDeltasAndAKeyframe)
{
    UploadQueues queues(options());
    for (int i = 0; i < 12; ++i)
        queue_shot(queues, fmt::format("s{}", i), gradient());
    ASSERT_TRUE(backend->wait_for(12));
    std::vector<std::string> expected { "s0 full" };
    for (int i = 1; i <= 10; ++i)
        expected.push_back(fmt::format("s{} delta s0", i));
    expected.push_back("s11 full");
    EXPECT_EQ(kinds(), expected);

    auto const requests = backend->requests();
    EXPECT_EQ(requests[0].path,
        "computerapp/screenshot/exec-1/s0?type=full&createdAt=2026-03-05T14%3A07%3A09.000042%2B01%3A00");
    EXPECT_EQ(requests[1].path,
        "computerapp/screenshot/exec-1/s1?type=delta&prev=s0&createdAt=2026-03-05T14%3A07%3A09.000042%2B01%3A00");
    for (auto const& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.content_type, "image/png");
        EXPECT_EQ(request.timeout, 30s);
        EXPECT_FALSE(request.priority);
    }
    EXPECT_EQ(test::decode_png_image(requests[0].body), rgb_of(*gradient()));
    EXPECT_EQ(test::inflate_all(requests[5].body), std::string(4, '\0'));
    EXPECT_TRUE(logged("Execution changed from None to exec-1, resetting keyframe"));
    EXPECT_TRUE(logged("Screenshot s0 sending as keyframe"));
    EXPECT_TRUE(logged("Screenshot s1 finished computing delta, changed pixels: 0.00%"));
    EXPECT_TRUE(logged("Screenshot s0 completed uploading"));
}

TEST_F(UploadQueueTest, DeltasRebuildTheScreenshotsUpToTheChangesBelowTheThreshold)
{
    UploadQueues queues(options());
    auto const keyframe = gradient();
    // A box of strong changes, a line changed by 1 in every channel (below the threshold), and a new size.
    auto const changed = capture_of(64, 48, [](std::size_t x, std::size_t y) {
        std::array<std::uint8_t, 3> rgb { static_cast<std::uint8_t>(x * 3), static_cast<std::uint8_t>(y * 5), 90 };
        if (x >= 10 && x < 20 && y >= 5 && y < 9)
            rgb = { 250, 10, 200 };
        if (y == 30)
            rgb = { static_cast<std::uint8_t>(rgb[0] + 1), static_cast<std::uint8_t>(rgb[1] + 1), 91 };
        return rgb;
    });
    queue_shot(queues, "k", keyframe);
    queue_shot(queues, "d", changed);
    queue_shot(queues, "other-size", gradient(64, 47));
    queue_shot(queues, "after", changed);
    ASSERT_TRUE(backend->wait_for(4));
    EXPECT_EQ(kinds(), (std::vector<std::string> { "k full", "d delta k", "other-size full", "after full" }));

    auto const requests = backend->requests();
    test::RgbImage const base = test::decode_png_image(requests[0].body);
    test::RgbImage expected = rgb_of(*changed);
    for (std::size_t x = 0; x < 64; ++x) { // The row changed by 1 keeps the keyframe's colours.
        for (std::size_t c = 0; c < 3; ++c)
            expected.rgb[3 * (30 * 64 + x) + c] = base.rgb[3 * (30 * 64 + x) + c];
    }
    EXPECT_EQ(test::apply_delta(base, requests[1].body), expected);
    EXPECT_EQ(test::inflate_all(requests[1].body).size(), 4U + 7 * 40);
    EXPECT_EQ(test::decode_png_image(requests[2].body), rgb_of(*gradient(64, 47)));
}

TEST(ScreenshotDelta, PixelsChangeFromAWeightedDifferenceOfTwo)
{
    struct Case {
        std::array<std::uint8_t, 3> rgb; // Added to 100, 100, 100.
        bool changed;
    };
    for (Case const c : { Case { { 1, 1, 1 }, false }, Case { { 2, 2, 2 }, true }, Case { { 6, 0, 0 }, false },
             Case { { 7, 0, 0 }, true }, Case { { 0, 3, 0 }, false }, Case { { 0, 4, 0 }, true },
             Case { { 0, 0, 17 }, false }, Case { { 0, 0, 18 }, true } }) {
        std::uint8_t const before[4] = { 100, 100, 100, 0 };
        // BGRA, and the difference counts either way round; alpha plays no part.
        std::uint8_t const after[4] = { static_cast<std::uint8_t>(100 - c.rgb[2]),
            static_cast<std::uint8_t>(100 + c.rgb[1]), static_cast<std::uint8_t>(100 + c.rgb[0]), 255 };
        EXPECT_EQ(pixel_changed(before, after), c.changed)
            << int(c.rgb[0]) << " " << int(c.rgb[1]) << " " << int(c.rgb[2]);
    }
    EXPECT_FALSE(delta_is_small_enough(7, 10)) << "a size ratio of exactly 0.7 is a keyframe";
    EXPECT_TRUE(delta_is_small_enough(6999, 10000));
}

TEST_F(UploadQueueTest, HalfThePixelsChangedStillMakesADeltaAndMoreAKeyframe)
{
    struct Case {
        std::size_t changed; // Of 10000 pixels.
        bool too_high;
    };
    for (Case const c : { Case { 5000, false }, Case { 5001, true } }) {
        KeyframeState state;
        auto const black
            = capture_of(100, 100, [](std::size_t, std::size_t) { return std::array<std::uint8_t, 3> {}; });
        auto const part = capture_of(100, 100, [&](std::size_t x, std::size_t y) {
            return y * 100 + x < c.changed ? std::array<std::uint8_t, 3> { 255, 255, 255 }
                                           : std::array<std::uint8_t, 3> {};
        });
        ASSERT_TRUE(encode_screenshot(state, { "e", "a", "t", black }));
        std::string const id = fmt::format("b{}", c.changed);
        auto encoded = encode_screenshot(state, { "e", id, "t", part });
        ASSERT_TRUE(encoded);
        EXPECT_EQ(logged(fmt::format("Screenshot {} finished computing delta, changed pixels: {}", id,
                      c.too_high ? "50.01%" : "50.00%")),
            true);
        EXPECT_EQ(
            logged(fmt::format("Screenshot {} change percentage 50.01% too high, skipping encoding and sending as "
                               "new keyframe",
                id)),
            c.too_high);
        EXPECT_EQ(logged(fmt::format("Screenshot {} delta size ratio: ", id)), !c.too_high);
        if (c.too_high) {
            EXPECT_FALSE(encoded->delta);
            EXPECT_EQ(state.keyframe_id, id);
        }
    }
}

TEST_F(UploadQueueTest, AFailedScreenshotIsTriedAgainBehindTheWaitingOnesThenWithDelays)
{
    UploadQueues queues(options());
    backend->script({ ScriptedBackend::status(500), ScriptedBackend::status(200), ScriptedBackend::status(200),
        ScriptedBackend::failure("connection reset") });
    backend->hold();
    queue_shot(queues, "a", gradient());
    ASSERT_TRUE(backend->wait_for(1));
    queue_shot(queues, "b", gradient());
    queue_shot(queues, "c", gradient());
    backend->release();
    ASSERT_TRUE(backend->wait_for(5));
    // a failed; its fresh start (with the keyframe state reset) comes after b and c; then it waits 1 s.
    EXPECT_EQ(kinds(), (std::vector<std::string> { "a full", "b full", "c delta b", "a delta b", "a delta b" }));
    EXPECT_TRUE(logged("Screenshot a error uploading (attempt 1/1): status 500"));
    EXPECT_TRUE(logged("Screenshot a error uploading (attempt 1/21): connection reset"));
    EXPECT_TRUE(logged("Retrying in 1 seconds (attempt 2/21)"));
    EXPECT_EQ(sleeps(), (std::vector<std::chrono::seconds> { 1s }));
}

TEST_F(UploadQueueTest, WhileAFailedUploadWaitsForItsRetryOnlyItsOwnExecutionWaitsWithIt)
{
    retry_wait = std::chrono::hours(1);
    UploadQueues queues(options());
    // The first execution's keyframe fails twice: once, then at its fresh start, after which it waits.
    backend->script({ ScriptedBackend::status(500), ScriptedBackend::status(503) });
    queue_shot(queues, "a", gradient(), "exec-1");
    ASSERT_TRUE(backend->wait_for(2));
    queue_shot(queues, "a2", gradient(), "exec-1");
    auto const later = std::make_shared<ScriptedBackend>();
    queue_shot(queues, "b", gradient(), "exec-2", later);
    queue_shot(queues, "b2", gradient(), "exec-2", later);
    ASSERT_TRUE(later->wait_for(2)) << "the other execution's screenshots waited behind the retry";
    EXPECT_EQ(kinds(later), (std::vector<std::string> { "b full", "b2 delta b" }));
    // a2 could be a delta against a, which the backend has not got: it stays behind a.
    EXPECT_FALSE(backend->wait_for(3, 200ms));
    EXPECT_EQ(kinds(), (std::vector<std::string> { "a full", "a full" }));
    EXPECT_TRUE(logged("Retrying in 1 seconds (attempt 2/21)"));
}

TEST_F(UploadQueueTest, ARequestThatCannotBeMadeEndsItsUploadAtOnce)
{
    UploadQueues queues(options());
    backend->script({ ScriptedBackend::status(200),
        rpa::BackendResult(std::unexpected(rpa::BackendError::invalid_request("builder error: invalid URL"))) });
    queue_shot(queues, "a", gradient());
    queue_shot(
        queues, "b", capture_of(64, 48, [](std::size_t, std::size_t) { return std::array<std::uint8_t, 3> {}; }));
    queue_shot(queues, "c", gradient());
    ASSERT_TRUE(backend->wait_for(3));
    EXPECT_TRUE(logged("Screenshot b error uploading (attempt 1/1): builder error: invalid URL"));
    EXPECT_FALSE(logged("Retrying in"));
    // b was the keyframe the backend never got: c is a keyframe again.
    EXPECT_EQ(kinds(), (std::vector<std::string> { "a full", "b full", "c full" }));
    EXPECT_TRUE(sleeps().empty());
}

TEST_F(UploadQueueTest, ARetriedKeyframeGoesOutWholeAgain)
{
    UploadQueues queues(options());
    backend->script({ ScriptedBackend::status(503), ScriptedBackend::status(503) });
    queue_shot(queues, "a", gradient());
    ASSERT_TRUE(backend->wait_for(3));
    EXPECT_EQ(kinds(), (std::vector<std::string> { "a full", "a full", "a full" }));
    EXPECT_EQ(test::decode_png_image(backend->requests()[2].body), rgb_of(*gradient()));
}

TEST_F(UploadQueueTest, AKeyframeDroppedAfterItsLastTryIsNoKeyframeForLaterScreenshots)
{
    UploadQueues queues(options());
    std::vector<rpa::BackendResult> failures(22, ScriptedBackend::status(500));
    backend->script(failures);
    queue_shot(queues, "a", gradient());
    ASSERT_TRUE(backend->wait_for(22));
    queue_shot(queues, "b", gradient());
    ASSERT_TRUE(backend->wait_for(23));
    EXPECT_EQ(kinds().back(), "b full");
    EXPECT_TRUE(logged("Screenshot a error uploading (attempt 21/21): status 500"));
}

TEST_F(UploadQueueTest, RetriesWaitLongerEachTimeUpTo120Seconds)
{
    struct Case {
        UploadKind kind;
        std::uint32_t retries;
        std::vector<std::chrono::seconds> waits;
    };
    for (Case const& c : { Case { UploadKind::Videos, 5, { 1s, 2s, 4s, 8s, 16s } },
             Case { UploadKind::BrowserLogs, 9, { 1s, 2s, 4s, 8s, 16s, 32s, 64s, 120s, 120s } } }) {
        backend = std::make_shared<ScriptedBackend>();
        UploadQueues queues(options());
        backend->script(std::vector<rpa::BackendResult>(c.retries + 1, ScriptedBackend::failure("refused")));
        queues.queue_upload(
            backend, c.kind, PreparedBody { "computerapp/x/1", "body", "video/mp4" }, "Item", c.retries);
        queues.queue_upload(
            backend, c.kind, PreparedBody { "computerapp/x/2", "next", "video/mp4" }, "Next", c.retries);
        ASSERT_TRUE(backend->wait_for(c.retries + 2));
        auto const requests = backend->requests();
        EXPECT_EQ(requests.back().path, "computerapp/x/2");
        EXPECT_EQ(requests.front().body, "body");
        EXPECT_EQ(requests.front().content_type, "video/mp4");
        EXPECT_EQ(requests.size(), c.retries + 2U) << "tried once more after its last retry";
        auto const waited = sleeps();
        EXPECT_EQ(std::vector(waited.end() - static_cast<std::ptrdiff_t>(c.waits.size()), waited.end()), c.waits);
        EXPECT_TRUE(logged(fmt::format("Item error uploading (attempt {0}/{0}): refused", c.retries + 1)));
    }
}

TEST_F(UploadQueueTest, NotLoggedInDropsTheItemAndTheKeyframe)
{
    UploadQueues queues(options());
    backend->script({ ScriptedBackend::status(200), ScriptedBackend::not_signed_in() });
    auto const videos = std::make_shared<ScriptedBackend>();
    videos->script({ ScriptedBackend::not_signed_in() });
    queue_shot(queues, "a", gradient());
    queue_shot(queues, "b", gradient());
    queues.queue_upload(videos, UploadKind::Videos, PreparedBody { "computerapp/v", "mp4", "video/mp4" }, "Video", 5);
    ASSERT_TRUE(backend->wait_for(2));
    ASSERT_TRUE(videos->wait_for(1));
    queue_shot(queues, "c", gradient());
    ASSERT_TRUE(backend->wait_for(3));
    EXPECT_TRUE(logged("Not logged in, can't send Screenshot b"));
    EXPECT_TRUE(logged("Not logged in, can't send Video"));
    auto const shots = kinds();
    EXPECT_EQ(std::ranges::count(shots, std::string("b delta a")), 1);
    EXPECT_EQ(shots.back(), "c full");
    EXPECT_EQ(backend->requests().size(), 3U) << "a screenshot was tried again after not logged in";
    // The queue's thread sends one item at a time: once the next is sent, the video's retries would have come.
    queues.queue_upload(videos, UploadKind::Videos, PreparedBody { "computerapp/w", "mp4", "video/mp4" }, "Video 2", 5);
    ASSERT_TRUE(videos->wait_for(2));
    EXPECT_EQ(videos->requests()[1].path, "computerapp/w");
}

TEST_F(UploadQueueTest, AFailedThreadStartKeepsTheItemForTheNextPush)
{
    auto opts = options();
    int spawns = 0;
    opts.spawn = [&spawns](std::string name, NamedThread::Body body) -> Result<NamedThread> {
        if (++spawns == 1)
            return error_text("Resource temporarily unavailable");
        return NamedThread::start(std::move(name), std::move(body));
    };
    UploadQueues queues(opts);
    queues.queue_upload(backend, UploadKind::HtmlDumps,
        PreparedBody { "computerapp/htmldump/e/1", "1", "application/json" }, "HTML dump 1", 20);
    EXPECT_TRUE(logged("Failed to start the uploads of HtmlDumps: Resource temporarily unavailable"));
    queues.queue_upload(backend, UploadKind::HtmlDumps,
        PreparedBody { "computerapp/htmldump/e/2", "2", "application/json" }, "HTML dump 2", 20);
    ASSERT_TRUE(backend->wait_for(2));
    EXPECT_EQ(backend->requests()[0].path, "computerapp/htmldump/e/1");
    EXPECT_EQ(backend->requests()[1].path, "computerapp/htmldump/e/2");
    EXPECT_EQ(spawns, 2);
}

TEST_F(UploadQueueTest, TheScreenshotQueueDropsItsOldestWaitingScreenshotsBeyondItsBound)
{
    auto opts = options();
    std::size_t const one = gradient()->pixels.size();
    opts.screenshot_bytes = 3 * one;
    UploadQueues queues(opts);
    backend->hold();
    queue_shot(queues, "s0", gradient());
    ASSERT_TRUE(backend->wait_for(1)); // Being sent, so no longer queued.
    // A retry waiting at the front is never dropped for room.
    queues.push_item(UploadItem { "Screenshot r", CapturedScreenshot { "exec-1", "r", "t", gradient() }, backend, -1.0,
        20, 2, UploadKind::Screenshots });
    for (int i = 1; i <= 5; ++i)
        queue_shot(queues, fmt::format("s{}", i), gradient());
    backend->release();
    ASSERT_TRUE(backend->wait_for(4));
    std::vector<std::string> sent;
    for (auto const& kind : kinds())
        sent.push_back(kind.substr(0, kind.find(' ')));
    EXPECT_EQ(sent, (std::vector<std::string> { "s0", "r", "s4", "s5" }));
    EXPECT_TRUE(logged(
        "The screenshot upload queue is full (0 MiB of captures), dropping the oldest screenshots Screenshot s1"));
}

TEST_F(UploadQueueTest, AtTheEndNothingFurtherIsSentAndTheItemOnTheWireIsWaitedForBriefly)
{
    UploadQueues queues(options());
    backend->hold();
    queues.queue_upload(backend, UploadKind::Videos, PreparedBody { "computerapp/v/1", "a", "video/mp4" }, "First", 5);
    queues.queue_upload(backend, UploadKind::Videos, PreparedBody { "computerapp/v/2", "b", "video/mp4" }, "Queued", 5);
    ASSERT_TRUE(backend->wait_for(1));
    queues.stop(50ms);
    EXPECT_TRUE(logged("Ending while 1 uploads are still being sent"));
    queues.queue_upload(backend, UploadKind::Videos, PreparedBody { "computerapp/v/3", "c", "video/mp4" }, "Late", 5);
    EXPECT_TRUE(logged("Late not queued: the uploads have ended"));
    backend->release();
    // The stopped thread ends after its item instead of taking the next: nothing more comes.
    EXPECT_FALSE(backend->wait_for(2, 300ms)) << "an upload was sent after the end";
}

TEST(ScreenshotPath, TheCreatedTimeIsLocalWithItsOffsetAndPercentEncoded)
{
    logs::test::set_time_zone("CET-1");
    auto const time = std::chrono::sys_days(std::chrono::year(2026) / 3 / 5) + 13h + 7min + 9s + 42us;
    std::string const created = logs::format_timestamp(time);
    EXPECT_EQ(created, "2026-03-05T14:07:09.000042+01:00");
    EXPECT_EQ(screenshot_path("e1", "id", "kf", created),
        "computerapp/screenshot/e1/id?type=delta&prev=kf&createdAt=2026-03-05T14%3A07%3A09.000042%2B01%3A00");
    logs::test::set_time_zone("UTC");
    EXPECT_EQ(logs::format_timestamp(time), "2026-03-05T13:07:09.000042+00:00");
}

TEST(ScreenshotPath, IdsAreEachOnePathSegment)
{
    struct Case {
        std::string execution;
        std::optional<std::string> keyframe;
        std::string path;
    };
    for (Case const& c : {
             Case { "a/../b?c=1 d", std::nullopt,
                 "computerapp/screenshot/a%2F..%2Fb%3Fc%3D1%20d/id?type=full&createdAt=t" },
             Case { "..", "k&f=1", "computerapp/screenshot/%2E%2E/id?type=delta&prev=k%26f%3D1&createdAt=t" },
             Case { "exec-1", "1a2b", "computerapp/screenshot/exec-1/id?type=delta&prev=1a2b&createdAt=t" },
         }) {
        EXPECT_EQ(screenshot_path(c.execution, "id", c.keyframe, "t"), c.path);
    }
}

} // namespace
} // namespace larkspire::rpa::upload
