#include "http/user_agent.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

namespace larkspire::http {

namespace {

// Written once under the once-flag, then published by the release store; readers never see it change.
std::once_flag g_once;
std::string g_user_agent;
std::atomic<bool> g_set { false };

} // namespace

std::string format_user_agent(std::string_view version, std::string_view platform)
{
    return fmt::format("Larkspire/{} ({}; {})", version, platform, platform);
}

bool set_user_agent(std::string text)
{
    bool stored = false;
    std::call_once(g_once, [&] {
        g_user_agent = std::move(text);
        g_set.store(true, std::memory_order_release);
        stored = true;
    });
    return stored;
}

std::string_view user_agent()
{
    return g_set.load(std::memory_order_acquire) ? std::string_view(g_user_agent) : std::string_view();
}

} // namespace larkspire::http
