// The PAC evaluator: a script that a proxy's auto-configuration URL serves, with the standard helpers. The first
// line of the input is the host (the URL is made from it), the rest the script. Every script must end in an answer
// or an error within the limits, never crash, leak or hang. dnsResolve asks a resolver of the target's own, never
// the network.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/pac.h"

using namespace larkspire;
using namespace std::chrono_literals;

// A fresh runtime per input makes thousands of allocations, which QuickJS, built without the sanitizers, frees
// itself: their stacks and a large quarantine cost most of the time and find nothing in our code. ASan asks before
// the coverage map exists: this function must not count edges.
extern "C" __attribute__((no_sanitize_coverage)) char const* __asan_default_options()
{
    return "malloc_context_size=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0:max_malloc_fill_size=0";
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static proxy::PacResolver const resolve = [](std::string const& host) -> std::optional<std::string> {
        if (host.ends_with(".internal"))
            return "10.1.2.3";
        if (host == "localhost")
            return "127.0.0.1";
        return std::nullopt;
    };
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const end = text.find('\n');
    auto const host = text.substr(0, end);
    auto const script = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Tight limits: an endless loop costs its time limit, and the fuzzer's rate with it.
    proxy::PacLimits const limits { .memory_bytes = 8 * 1024 * 1024, .stack_bytes = 256 * 1024, .time = 5ms };
    (void)proxy::find_proxy_for_url(script, "http://" + std::string(host) + "/path?q=1", host, limits, resolve);
    return 0;
}
