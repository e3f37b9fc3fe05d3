// Native messaging with the real browser: headless Chromium with the test extension starts the executable as its
// host, and a listener in the benchmark plays the agent. Round trip of a small request agent → host → extension
// → back, and a 5 MB page coming back through the host's chunked relay.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "native_messaging/listener.h"
#include "support/chromium_session.h"

namespace larkspire::native_messaging {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

[[noreturn]] void fail(std::string const& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(1);
}

std::string const page = [] {
    std::string body;
    while (body.size() < 5'000'000)
        body += "Larkspire \xc3\xa9t\xc3\xa9 \xe2\x82\xac 0123456789 abcdefghij\n";
    return "<html><head></head><body><pre>" + body + "</pre></body></html>";
}();

// The browser with its host connected to the listener, and the page's tab.
struct Session {
    Session()
    {
        auto const url = fmt::format("http://127.0.0.1:{}/page.html", server.port());
        chromium.start_browser(url);
        if (!test::wait_until([&] { return listener->extension_version(BrowserType::Chromium).has_value(); }, 60s))
            fail("the extension did not identify");
        auto const pattern = fmt::format("^http://127\\.0\\.0\\.1:{}/", server.port());
        bool const found = test::wait_until(
            [&] {
                auto tabs
                    = listener->request(BrowserType::Chromium, "query_tabs", { { "url_patterns", { pattern } } }, 20s);
                if (!tabs || tabs->data.size() != 1)
                    return false;
                tab_id = tabs->data[0]["tabId"];
                auto html = page_html();
                return html && *html == page;
            },
            60s);
        if (!found)
            fail("the page did not load");
    }
    std::optional<std::string> page_html()
    {
        auto reply = listener->request(BrowserType::Chromium, "browser_code",
            { { "method", "getPageHtml" }, { "args", { tab_id } }, { "timeout_ms", 20000 } }, 60s);
        if (!reply || !reply->data.is_string())
            return std::nullopt;
        return reply->data.get<std::string>();
    }

    test::ChromiumSession chromium { LARKSPIRE_BINARY,
        std::filesystem::path(LARKSPIRE_SOURCE_DIR) / "tests/extension" };
    test::PageServer server { page };
    std::shared_ptr<IpcListener> listener = chromium.listener;
    json tab_id;
};

Session& session()
{
    static Session the_session;
    return the_session;
}

void small_round_trip(benchmark::State& state)
{
    auto& link = session();
    for (auto _ : state) {
        auto reply = link.listener->request(
            BrowserType::Chromium, "browser_code", { { "method", "echo" }, { "args", { "ping" } } }, 10s);
        if (!reply)
            state.SkipWithError(reply.error().text.c_str());
    }
}
BENCHMARK(small_round_trip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void page_through_chunked_relay(benchmark::State& state)
{
    auto& link = session();
    for (auto _ : state) {
        auto html = link.page_html();
        if (!html || html->size() != page.size())
            state.SkipWithError("the page did not come back whole");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(page_through_chunked_relay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

} // namespace
} // namespace larkspire::native_messaging

BENCHMARK_MAIN();
