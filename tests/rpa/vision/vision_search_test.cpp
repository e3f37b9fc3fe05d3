// The text search through the backend's vision service, called as the dispatcher of this build serves it: a fake
// screen, a manual execution clock that each window-cover check moves on, and a backend whose answers the test
// chooses and that notes the execution time of each request.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/host_operations.h"
#include "base/encoding.h"
#include "logs/log_fixture.h"
#include "rpa/api/dispatcher.h"
#include "rpa/engine/backend.h"
#include "rpa/engine/context.h"
#include "rpa/image/needle_png.h"
#include "rpa/vision/vision_search.h"
#include "support/fake_screen.h"
#include "support/image_locate_fakes.h"
#include "support/test_images.h"

namespace larkspire::rpa::vision {
namespace {

using namespace std::chrono_literals;
using matching::Image;

constexpr std::string_view ok_options
    = "%7B%22caseInsensitive%22%3Atrue%2C%22key%22%3A%22OK%22%2C%22regex%22%3Afalse%2C%22scalingFactor%22%3A1.0%2C%22"
      "text%22%3A%22OK%22%7D";

// Answers every request with what `answer` gives (by default no results); a request takes `takes` of the clock.
class VisionBackend final : public ExecutionBackend {
public:
    struct Request {
        std::string method;
        std::string path;
        RequestBody body;
        std::optional<std::chrono::milliseconds> timeout;
        double at_seconds = 0; // Execution time when it came.
    };

    VisionBackend(ManualClock& clock)
        : m_clock(clock)
        , m_start(clock.steady_now())
    {
    }

    std::function<BackendResult(Request const&)> answer;
    std::chrono::nanoseconds takes { 0 };

    std::vector<Request> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::vector<double> times() const
    {
        std::vector<double> times;
        for (auto const& request : requests())
            times.push_back(request.at_seconds);
        return times;
    }

    void send_message(std::string, Json) override { }
    BackendResult request(
        std::string_view, std::string_view, std::optional<std::chrono::milliseconds>, std::stop_token) override
    {
        return std::unexpected(BackendError::failure("unexpected request"));
    }
    BackendResult request_with_body(std::string_view method, std::string_view path, RequestBody body,
        std::optional<std::chrono::milliseconds> timeout) override
    {
        Request request { std::string(method), std::string(path), std::move(body), timeout,
            std::chrono::duration<double>(m_clock.steady_now() - m_start).count() };
        std::function<BackendResult(Request const&)> respond;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
            respond = answer;
        }
        m_clock.advance(takes);
        return respond ? respond(request) : reply({});
    }

    static BackendResult reply(std::vector<Json> results)
    {
        return BackendResponse { 200, json::dump(Json { { "results", std::move(results) } }), {} };
    }
    static BackendResult status(std::uint16_t code, std::string body)
    {
        return BackendResponse { code, std::move(body), {} };
    }

private:
    ManualClock& m_clock;
    std::chrono::steady_clock::time_point const m_start;
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
};

Json result(double x, double y, double width, double height, std::optional<std::string> text, std::string crop)
{
    Json found { { "x", x }, { "y", y }, { "width", width }, { "height", height }, { "confidence", 0.9 },
        { "croppedImageBase64", std::move(crop) } };
    if (text)
        found["text"] = *text;
    return found;
}

class VisionSearchTest : public logs::test::LogTest {
protected:
    VisionSearchTest()
    {
        RpaContext::Parts parts;
        parts.execution_id = "exec-1";
        parts.time = &m_clock;
        parts.screen = screen;
        parts.image_locate_seams = seams;
        parts.backend = backend;
        context = std::make_shared<RpaContext>(std::move(parts));
        seams->passes_take(m_clock, 250ms);
    }

    api::CallResult call(std::string_view name, std::string_view text, std::string_view options = "null")
    {
        auto const parsed = json::parse(options);
        EXPECT_TRUE(parsed) << options;
        std::vector<Json> const args { Json(std::string(text)), parsed ? *parsed : Json() };
        return dispatcher.dispatch(*context, api::HostCall { name, args });
    }
    // The answer as JSON text ("undefined" for none), or "{kind}: {message}".
    std::string outcome(std::string_view name, std::string_view text, std::string_view options = "null")
    {
        auto const answer = call(name, text, options);
        if (!answer)
            return fmt::format("{}: {}", api::name_of(answer.error().kind), answer.error().message());
        return *answer ? json::dump(**answer) : "undefined";
    }

    void store(std::string const& key, std::string const& scale, std::vector<std::string> crops)
    {
        context->images().lock()->vision_images[key][scale] = std::move(crops);
    }
    std::map<std::string, std::vector<std::string>> stored(std::string const& key)
    {
        return context->images().lock()->vision_images[key];
    }

    Image const word = test_images::noise({ 40, 20 }, 11);
    Image const other_word = test_images::noise({ 30, 16 }, 12);
    std::shared_ptr<test::FakeScreen> screen = std::make_shared<test::FakeScreen>(
        std::vector { platform::MonitorInfo { { 0, 0, 400, 300 }, { 0, 0, 400, 300 }, true, 96, 96 } });
    std::shared_ptr<test::RecordingSeams> seams = std::make_shared<test::RecordingSeams>();
    std::shared_ptr<VisionBackend> backend = std::make_shared<VisionBackend>(m_clock);
    api::ExecutionDispatcher dispatcher { app::host_operation_groups(nullptr) };
    std::shared_ptr<RpaContext> context;
};

TEST_F(VisionSearchTest, EachMonitorsScreenshotGoesOutWithItsOptionsAndTheCropsFindTheTextLocally)
{
    screen->set_monitors({ platform::MonitorInfo { { 0, 0, 400, 300 }, { 0, 0, 400, 300 }, true, 96, 96 },
        platform::MonitorInfo { { 400, 0, 400, 300 }, { 400, 0, 400, 300 }, false, 120, 120 } });
    test::paste(*screen, word, 30, 40);
    backend->answer = [&](VisionBackend::Request const& request) {
        if (request.path.ends_with(ok_options))
            return VisionBackend::reply({ result(30, 40, 40, 20, "OK", test::base64_png(word)) });
        return VisionBackend::reply({ result(10, 5, 30, 16, "ok", test::base64_png(other_word)) });
    };
    Json const found = json::parse(outcome("imgLocateVisionAll", "OK", "{}")).value_or(Json());
    ASSERT_EQ(found.size(), 1u) << found;
    EXPECT_EQ(found[0]["x"], 30);
    EXPECT_EQ(found[0]["y"], 40);
    EXPECT_EQ(found[0]["centerX"], 50);
    EXPECT_FALSE(found[0].contains("text")) << "found locally: " << found;

    // One request per monitor in one round, at 0.5 s; the backend's own boxes only served to store the crops.
    auto const requests = backend->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(backend->times(), (std::vector { 0.5, 0.5 }));
    std::vector<std::string> options;
    for (auto const& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.body.content_type, "image/png");
        EXPECT_TRUE(request.body.priority);
        EXPECT_EQ(request.timeout, 30s);
        std::string_view path = request.path;
        ASSERT_TRUE(path.starts_with("computerapp/imglocatevision/exec-1/")) << path;
        path.remove_prefix(35);
        EXPECT_EQ(path.find("?options="), 36u) << "a UUID: " << path;
        options.emplace_back(path.substr(36 + 9));

        auto const png = matching::decode_png_rgb(
            std::span(reinterpret_cast<std::uint8_t const*>(request.body.bytes.data()), request.body.bytes.size()),
            false);
        ASSERT_TRUE(png) << png.error().message;
        if (path.ends_with(ok_options)) {
            EXPECT_EQ(
                png->image.samples, test_images::with(test_images::blank({ 400, 300 }, 3), word, { 30, 40 }).samples);
        }
    }
    std::ranges::sort(options);
    EXPECT_EQ(options[0], ok_options);
    EXPECT_EQ(percent_decode(options[1]).value(),
        R"({"caseInsensitive":true,"key":"OK","regex":false,"scalingFactor":1.25,"text":"OK"})");
    EXPECT_EQ(stored("OK"),
        (std::map<std::string, std::vector<std::string>> {
            { "1", { test::png_of(word) } }, { "1.25", { test::png_of(other_word) } } }));
    EXPECT_TRUE(logged("Start imgLocateVisionAll \"OK\" key=OK (timeout 0 s, confidence 0.95, regex false, area none, "
                       "colors none, allowMissing false, returnIndex none)"));
    EXPECT_TRUE(logged("Cache miss for \"OK\" at scale 1 on monitor 0, requesting remote"));
    EXPECT_TRUE(logged("Cache miss for \"OK\" at scale 1.25 on monitor 1, requesting remote"));
    EXPECT_TRUE(logged_starting("imgLocateVisionAll \"OK\" results: [BoxWithCenterConfidenceAndText(x=30, y=40, "));

    // The same key again: found locally at once, nothing sent.
    EXPECT_EQ(json::parse(outcome("imgLocateVision", "OK")).value_or(Json())["x"], 30);
    EXPECT_EQ(backend->requests().size(), 2u);
}

TEST_F(VisionSearchTest, OptionsOfTheScriptAreSentAsTheBackendReadsThem)
{
    RemoteSearchRequest request { "Totaal: €", "bedrag", {} };
    request.options.regex = true;
    request.options.case_insensitive = false;
    request.options.color_logic = ColorLogic::And;
    request.options.colors = std::vector { ColorFilter { .r = 1, .g = 2, .b = 3, .region = ColorRegion::Both } };
    request.options.padding = Padding { 4u };
    request.options.confidence = 0.5; // Not sent: only the local matching uses it.
    EXPECT_EQ(remote_options(request, 150),
        R"({"caseInsensitive":false,"colorLogic":"and","colors":[{"b":3,"g":2,"r":1,"region":"both"}],"key":"bedrag",)"
        R"("padding":4,"regex":true,"scalingFactor":1.5,"text":"Totaal: €"})");
    EXPECT_NE(remote_options(request, std::int64_t { 1 } << 40).find(R"("scalingFactor":1.0,)"), std::string::npos)
        << "a percent beyond 32 bits";
    EXPECT_EQ(scale_text(100), "1");
    EXPECT_EQ(scale_text(125), "1.25");
}

TEST_F(VisionSearchTest, TheReplysBoxesBecomeScreenBoxesAndTheirDecodableCropsAreStoredOnce)
{
    auto const capture = std::make_shared<screen::Capture>();
    capture->width = 1920;
    capture->height = 1080;
    capture->pixels.assign(1920 * 1080 * 4, 0);
    MonitorCapture const second_monitor { capture, 1, { 1920, 0, 1920, 1080 }, 1, 100 };
    std::string const crop = test::base64_png(word);
    backend->answer = [&](VisionBackend::Request const&) {
        return VisionBackend::reply({
            result(100.7, 50.2, 41, 21, "OK", crop),
            result(-1, -1, 10, 10, std::nullopt, crop), // The same crop again.
            result(0, 0, 0, 10, "OK", crop),
            result(-2, 0, 10, 10, "OK", crop),
            result(1911, 0, 11, 10, "OK", crop),
            result(500, 500, 20, 10, "OK?", "bm90IGEgUE5H"), // "not a PNG"
            result(600, 500, 20, 10, "OK!", "not base64"),
        });
    };
    auto const boxes = remote_search(*context, second_monitor, { "OK", "OK", {} });
    ASSERT_TRUE(boxes) << boxes.error().text;
    EXPECT_EQ(*boxes,
        (std::vector<ResultBox> { { 2020, 50, 41, 21, 2040, 60, 0.9, "OK" }, { 1919, -1, 10, 10, 1924, 4, 0.9, {} },
            { 2420, 500, 20, 10, 2430, 505, 0.9, "OK?" }, { 2520, 500, 20, 10, 2530, 505, 0.9, "OK!" } }));
    EXPECT_EQ(stored("OK"), (std::map<std::string, std::vector<std::string>> { { "1", { test::png_of(word) } } }));
    std::string const id = backend->requests().at(0).path.substr(35, 36);
    for (auto const* box :
        { "x=0 y=0 width=0 height=10", "x=-2 y=0 width=10 height=10", "x=1911 y=0 width=11 height=10" })
        EXPECT_TRUE(logged(fmt::format(
            "imgLocateVision request {} returned a box outside the capture of monitor 1 (1920x1080): {}", id, box)));
    EXPECT_TRUE(logged_starting("A crop of imgLocateVision is not a PNG image: "));
    EXPECT_TRUE(logged_starting("A crop of imgLocateVision is not base64: "));
    EXPECT_TRUE(logged_starting(fmt::format("imgLocateVision remote result {} for monitor 1 (", id)));

    // A screenshot with twice the pixels of its rectangle.
    MonitorCapture const sharper { capture, 0, { -960, 0, 960, 540 }, 2, 200 };
    backend->answer = [&](VisionBackend::Request const&) {
        return VisionBackend::reply({ result(100.7, 50.2, 41, 21, "OK", crop) });
    };
    auto const halved = remote_search(*context, sharper, { "OK", "OK", {} });
    ASSERT_TRUE(halved) << halved.error().text;
    EXPECT_EQ(*halved, (std::vector<ResultBox> { { -910, 25, 20, 10, -900, 30, 0.9, "OK" } }));
    EXPECT_EQ(stored("OK").at("2").size(), 1u);
}

TEST_F(VisionSearchTest, FailedRepliesAreLoggedAndGiveNoBoxesButARejectionIsTheCallsError)
{
    auto const captures = capture_monitors(*context, std::nullopt);
    ASSERT_TRUE(captures && captures->size() == 1u);
    std::string const crop = test::base64_png(word);
    struct Case {
        BackendResult answer;
        std::string failure; // The start of the failure's text; empty: the reply was read.
    };
    std::vector<Case> const cases {
        { std::unexpected(BackendError::failure("connection refused")), "connection refused" },
        { std::unexpected(BackendError::not_signed_in()), "Not logged in" },
        { VisionBackend::status(500, "oops \xff"), "status 500: oops \xef\xbf\xbd" },
        { VisionBackend::status(200, "{}"), "missing field `results`" },
        { VisionBackend::status(200, R"({"results": [], "results": []})"), "duplicate field `results`" },
        { VisionBackend::status(200, R"({"results": [{"x": 1, "croppedImageBase64": ""}]})"), "missing field `y`" },
        { VisionBackend::status(200, R"({"results": []} [])"), "parse error" },
        { VisionBackend::status(200, R"({"results": []})"), "" },
        { VisionBackend::status(200, fmt::format(R"([[[1, 2, 3, 4, 0.9, null, "{}"]]])", crop)), "" },
        { VisionBackend::status(299,
              fmt::format(R"( {{"results": [{{"x": 1, "y": 2, "width": 3, "height": 4,
            "confidence": 1, "croppedImageBase64": "{}", "extra": 1}}], "more": 2}} )",
                  crop)),
            "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.failure);
        backend->answer = [&](VisionBackend::Request const&) { return c.answer; };
        auto const boxes = remote_search(*context, captures->front(), { "OK", "OK", {} });
        ASSERT_TRUE(boxes) << boxes.error().text;
        if (c.failure.empty()) {
            EXPECT_EQ(boxes->size(), c.answer->body == R"({"results": []})" ? 0u : 1u);
            continue;
        }
        EXPECT_TRUE(boxes->empty());
        auto const all = messages();
        ASSERT_GE(all.size(), 2u);
        std::string const error = all[all.size() - 2];
        EXPECT_TRUE(error.starts_with("Error calling imgLocateVision: " + c.failure)) << error;
        std::string const text = error.substr(std::string_view("Error calling imgLocateVision: ").size());
        EXPECT_TRUE(all.back().starts_with("imgLocateVision request ")) << all.back();
        EXPECT_NE(all.back().find(" failed for monitor 0 after "), std::string::npos) << all.back();
        EXPECT_TRUE(all.back().ends_with("s: " + text)) << all.back();
    }

    backend->answer = [](VisionBackend::Request const&) { return VisionBackend::status(400, "bad regex"); };
    auto const rejected = remote_search(*context, captures->front(), { "O\"K", "OK", {} });
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(),
        (api::HostError { api::HostErrorKind::InternalError,
            "imgLocateVision: the backend rejected the search for \"O\\\"K\": bad regex" }));
}

TEST_F(VisionSearchTest, RoundsComeAfterHalfASecondThenTwoSecondsAfterTheLastEndedAndOnceMoreAtTheTimeOut)
{
    backend->takes = 300ms;
    EXPECT_EQ(outcome("imgLocateVisionAll", "OK", "{\"timeout\": 3.2}"), "[]");
    // Passes of 0.25 s: the first round at 0.5 s ends at 0.8 s, the next at 2.8 s ends at 3.1 s; the pass at
    // 3.35 s is past the time-out and makes the final search.
    EXPECT_EQ(backend->times(), (std::vector { 0.5, 2.8, 3.35 }));
    EXPECT_TRUE(logged("No images for OK yet, waiting for the next remote search"));
    EXPECT_EQ(
        std::ranges::count(messages(), std::string("No images for OK yet, waiting for the next remote search")), 1);
    EXPECT_TRUE(logged("imgLocateVision timeout for \"OK\", doing final remote search"));
    EXPECT_TRUE(logged("Final remote search for \"OK\" on monitor 0"));
}

TEST_F(VisionSearchTest, AFailedRoundIsTriedAgainWhileARejectionEndsTheCallAlsoInTheFinalSearch)
{
    test::paste(*screen, word, 200, 100);
    int calls = 0;
    backend->answer = [&](VisionBackend::Request const&) {
        if (++calls == 1)
            return VisionBackend::status(500, "busy");
        return VisionBackend::reply({ result(200, 100, 40, 20, "OK", test::base64_png(word)) });
    };
    EXPECT_EQ(json::parse(outcome("imgLocateVision", "OK")).value_or(Json())["x"], 200);
    EXPECT_EQ(backend->times(), (std::vector { 0.5, 2.5 }));
    EXPECT_TRUE(logged("Error calling imgLocateVision: status 500: busy"));

    // Crops complete but nothing on the screen: only the final search asks, and its 400 is the answer.
    store("gone", "1", { test::png_of(other_word) });
    backend->answer = [](VisionBackend::Request const&) { return VisionBackend::status(400, "no such text"); };
    EXPECT_EQ(outcome("imgLocateVision", "x", R"({"key": "gone", "timeout": 0.5})"),
        "InternalError: imgLocateVision: the backend rejected the search for \"x\": no such text");
    EXPECT_EQ(backend->requests().size(), 3u);
}

TEST_F(VisionSearchTest, CropsOfTheRequestAnswerWithoutTheBackendUntilTheTimeOut)
{
    store("OK", "1.0", { test::png_of(word) });
    store("OK", "abc", { "ignored" });
    test::paste(*screen, word, 30, 40);
    Json const found = json::parse(outcome("imgLocateVision", "OK")).value_or(Json());
    EXPECT_EQ(found.size(), 7u) << "no text member: " << found;
    EXPECT_EQ(found["x"], 30);
    EXPECT_EQ(found["y"], 40);
    EXPECT_EQ(found["width"], 40);
    EXPECT_EQ(found["height"], 20);
    EXPECT_TRUE(backend->requests().empty());
    EXPECT_TRUE(has_crops(*context, "OK", 100));
    EXPECT_FALSE(has_crops(*context, "OK", 125));
    EXPECT_FALSE(has_crops(*context, "missing", 100));
    store("only text", "abc", { "ignored" });
    EXPECT_FALSE(has_crops(*context, "only text", 100));

    // Nothing on the screen: without the final search the time-out answers at once.
    screen->fill({ 0, 0, 400, 300 }, 0, 0, 0);
    EXPECT_EQ(outcome("imgLocateVision", "OK", R"({"timeout": 1, "allowMissing": true, "finalRemoteSearch": false})"),
        "undefined");
    EXPECT_TRUE(backend->requests().empty());
    // imgLocateVisionAll without options: one local pass, then the final search.
    EXPECT_EQ(outcome("imgLocateVisionAll", "OK"), "[]");
    EXPECT_EQ(backend->requests().size(), 1u);
}

TEST_F(VisionSearchTest, ACropThatIsNoImageIsSkippedSoTheKeyStillServesLaterSearches)
{
    int calls = 0;
    backend->answer = [&](VisionBackend::Request const&) {
        return VisionBackend::reply({ result(
            30, 40, 40, 20, "OK", ++calls == 1 ? base64_encode(std::string("GIF89a")) : test::base64_png(word)) });
    };
    // The round's crop is skipped, the final search's is kept; its box carries the backend's text.
    Json const found = json::parse(outcome("imgLocateVisionAll", "OK")).value_or(Json());
    ASSERT_EQ(found.size(), 1u) << found;
    EXPECT_EQ(found[0]["text"], "OK");
    EXPECT_EQ(stored("OK"), (std::map<std::string, std::vector<std::string>> { { "1", { test::png_of(word) } } }));
    EXPECT_TRUE(logged_starting("A crop of imgLocateVision is not a PNG image: "));

    test::paste(*screen, word, 30, 40);
    EXPECT_EQ(json::parse(outcome("imgLocateVision", "OK")).value_or(Json())["x"], 30);
    EXPECT_EQ(backend->requests().size(), 2u);
}

TEST_F(VisionSearchTest, TheArmsCheckTheirOptionsBeforeAnySearchAndPickByIndex)
{
    struct Case {
        std::string_view name;
        std::string_view options;
        std::string error;
    };
    std::vector<Case> const cases {
        { "imgLocateVision", R"({"stopAtMatches": 2})",
            "imgLocateVision: stopAtMatches is only for imgLocateVisionAll" },
        { "imgLocateVisionAll", R"({"allowMissing": false})",
            "imgLocateVisionAll: allowMissing and returnIndex are only for imgLocateVision" },
        { "imgLocateVisionAll", R"({"returnIndex": 0})",
            "imgLocateVisionAll: allowMissing and returnIndex are only for imgLocateVision" },
        { "imgLocateVisionAll", R"({"stopAtMatches": 0})", "imgLocateVisionAll: stopAtMatches must be at least 1" },
        { "imgLocateVision", R"({"confidence": 1.5})", "The confidence must be between 0 and 1, not 1.5" },
        { "imgLocateVision", R"({"timeout": "5"})",
            "imgLocateVision: argument 2: invalid type: string \"5\", expected f64" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(outcome(c.name, "OK", c.options), "TypeError: " + c.error);
    }
    std::vector<Json> const number { Json(5) };
    auto const not_text = dispatcher.dispatch(*context, api::HostCall { "imgLocateVision", number });
    EXPECT_EQ(not_text.error().text, "imgLocateVision: argument 1: invalid type: integer `5`, expected a string");
    EXPECT_TRUE(screen->captures().empty());

    store("OK", "1", { test::png_of(word) });
    for (auto const& [x, y] : { std::pair(30, 150), std::pair(200, 40), std::pair(30, 40) })
        test::paste(*screen, word, x, y);
    EXPECT_EQ(json::parse(outcome("imgLocateVision", "OK", R"({"returnIndex": 2})")).value_or(Json())["y"], 150);
    EXPECT_EQ(outcome("imgLocateVision", "OK", "{\"timeout\": 0}"), "InternalError: Found 3 results for OK");
    EXPECT_EQ(json::parse(outcome("imgLocateVisionAll", "OK", R"({"stopAtMatches": 4, "timeout": 0,
        "finalRemoteSearch": false})"))
                  .value_or(Json())
                  .size(),
        3u);
    EXPECT_TRUE(backend->requests().empty());

    // The largest index cannot be reached: the search goes on until its time-out, not a single pass.
    EXPECT_EQ(outcome("imgLocateVision", "OK", R"({"returnIndex": 18446744073709551615, "timeout": 0.5})"),
        "InternalError: Could not find OK at index 18446744073709551615 (found 3)");
    EXPECT_EQ(backend->requests().size(), 1u) << "the final search";
}

} // namespace
} // namespace larkspire::rpa::vision
