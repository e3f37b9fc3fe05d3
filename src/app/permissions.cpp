#include "app/permissions.h"

#include "base/runtime.h"
#include "logs/log.h"

namespace larkspire::app {

std::string_view debug_name(PermissionKind kind)
{
    return kind == PermissionKind::Accessibility ? "Accessibility" : "ScreenRecording";
}

nlohmann::ordered_json to_json(PermissionState const& state)
{
    return { { "kind", json::name_of(state.kind) }, { "isGranted", state.is_granted } };
}

Result<std::vector<PermissionState>> query_permissions()
{
    return std::vector<PermissionState> {};
}

Result<> request_permission_of_system(PermissionKind)
{
    return {};
}

boost::asio::awaitable<nlohmann::ordered_json> get_permissions(Runtime& runtime)
{
    // The job writes the reply itself: g++ 12 wrongly warns of a free of the known-empty list's memory when
    // the list is handed back through the pool.
    auto job = [] {
        auto reply = nlohmann::ordered_json::array();
        if (auto states = query_permissions()) {
            for (auto const& state : *states)
                reply.push_back(to_json(state));
        }
        return reply;
    };
    co_return co_await runtime.run_blocking(job);
}

boost::asio::awaitable<nlohmann::ordered_json> request_permission(Runtime& runtime, PermissionKind kind)
{
    auto job = [kind] { return request_permission_of_system(kind); };
    auto requested = co_await runtime.run_blocking(job);
    if (!requested)
        LOG_ERROR("larkspire_app_lib::permissions", "Failed to request permission {}: {}", debug_name(kind),
            requested.error().message);
    co_return nullptr;
}

nlohmann::ordered_json open_permission_settings(PermissionKind)
{
    return nullptr;
}

} // namespace larkspire::app
