#include "browser/extension_update.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/try.h"
#include "base/utf8.h"
#include "browser/extension_connection.h"
#include "browser/tabs.h"
#include "logs/log.h"
#include "rpa/desktop/window_api.h"
#include "rpa/desktop/window_cover.h"
#include "rpa/engine/backend.h"
#include "rpa/engine/context.h"
#include "rpa/engine/exec_request.h"
#include "rpa/engine/pause.h"
#include "rpa/engine/signature.h"

namespace larkspire::rpa::browser {

namespace {

using namespace std::chrono_literals;

std::optional<std::vector<std::uint64_t>> version_parts(std::string_view text)
{
    std::vector<std::uint64_t> parts;
    for (;;) {
        auto const dot = text.find('.');
        auto part = text.substr(0, dot);
        if (part.starts_with('+'))
            part.remove_prefix(1);
        if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        std::uint64_t number = 0;
        auto const [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
        if (error != std::errc() || end != part.data() + part.size())
            return std::nullopt;
        parts.push_back(number);
        if (dot == std::string_view::npos)
            return parts;
        text.remove_prefix(dot + 1);
    }
}

std::string lower(BrowserType type)
{
    return std::string(native_messaging::lower_name(type));
}

} // namespace

bool version_at_least(std::string_view current, std::string_view required)
{
    auto have = version_parts(current);
    auto want = version_parts(required);
    if (!have || !want)
        return false;
    auto const length = std::max(have->size(), want->size());
    have->resize(length, 0);
    want->resize(length, 0);
    return *have >= *want;
}

api::HostResult<bool> wait_for_reconnect(RpaContext& context, IpcListener const& listener, BrowserType type)
{
    auto const start = context.clock().elapsed();
    for (;;) {
        TRY(api::from_stop(pause::wait_while_paused(context)));
        if (listener.extension_version(type))
            return true;
        if (context.clock().elapsed() - start >= 15s)
            return false;
        TRY(api::from_stop(context.stop_signal().sleep(500ms)));
    }
}

api::HostResult<> update_extensions(RpaContext& context, BrowserEnvironment const& environment,
    api::ScriptRunner* runner, IpcListener& listener, BrowserType type)
{
    auto const name = std::string(native_messaging::upper_name(type));
    auto const& required_versions = context.configured_extension_versions();
    auto const configured = required_versions.find(name);
    if (configured == required_versions.end())
        return api::internal_error(fmt::format("No extension version configured for browser {}", name));
    std::string const& required = configured->second;
    auto const current = listener.extension_version(type);
    if (!current)
        return api::internal_error(fmt::format(
            "{} is not connected \u2014 ensure the browser is connected before checking its version.", name));
    LOG_INFO(browser_target, "Browser {} connected with version {}", name, *current);
    if (version_at_least(*current, required))
        return {};
    LOG_INFO(browser_target, "Updating browser extension version for {} from {} to {}", name, *current, required);
    ProgressTextScope progress(environment);
    progress.set("Browserextensie bijwerken");
    TRY(api::from_stop(pause::wait_while_paused(context)));

    bool updated = false;
    if (type == BrowserType::Firefox) {
        LOG_INFO(browser_target, "Firefox does not support command-based updates, skipping FIREFOX update");
    } else {
        LOG_INFO(browser_target, "Attempting command-based update for {}", name);
        auto const reply = listener.request(type, "update_extension", Json::object(), 5s);
        if (!reply) {
            if (reply.error().kind == native_messaging::BrowserClientError::Kind::NoResponse)
                LOG_WARNING(browser_target, "No response from {} for update_extension command", name);
            else
                LOG_WARNING(browser_target, "The update_extension command for {} failed: {}", name, reply.error().text);
        } else {
            LOG_INFO(browser_target, "Command update response for {}: {}", name, reply->data.dump());
            auto const& data = reply->data;
            if (data.is_object() && data.contains("status") && data["status"] == "reloading") {
                LOG_INFO(browser_target, "{} extension is reloading, waiting for reconnect...", name);
                if (TRY(wait_for_reconnect(context, listener, type))) {
                    auto const version = listener.extension_version(type).value_or("");
                    if (version_at_least(version, required)) {
                        LOG_INFO(browser_target, "{} command update succeeded, new version: {}", name, version);
                        updated = true;
                    } else {
                        LOG_INFO(
                            browser_target, "{} reconnected with version {}, still below {}", name, version, required);
                    }
                } else {
                    LOG_WARNING(browser_target, "{} did not reconnect after command update", name);
                }
            }
        }
    }
    if (!updated) {
        LOG_INFO(browser_target, "Command update failed or unavailable, falling back to RPA script");
        auto const open = TRY(detect_open_browsers(context, environment));
        for (auto const& browser : open) {
            if (browser.type != type)
                continue;
            if (environment.windows) {
                desktop::WindowInfo const info { browser.window.title, browser.window.process_name,
                    browser.window.window, browser.window.process_id };
                (void)environment.windows->window_activate(info, desktop::own_input_runner(context));
            }
            if (auto const& cover = desktop::window_cover_of(context))
                cover->set_target(browser.window.window);
            break;
        }
        TRY(api::from_stop(context.stop_signal().sleep(100ms)));
        LOG_INFO(browser_target, "Updating extension for {} to version {}", name, required);
        TRY(run_extension_script(context, runner, "update", type));
    }
    TRY(api::from_stop(context.stop_signal().sleep(300ms)));
    auto const after = listener.extension_version(type);
    if (after && version_at_least(*after, required))
        return {};
    LOG_ERROR(browser_target, "Browser extension for {} is outdated, expected version {} but got {} after update.",
        name, required, after ? fmt::format("Some(\"{}\")", *after) : std::string("None"));
    return api::internal_error(fmt::format("Failed to update {} extension to version {}.", lower(type), required));
}

api::HostResult<> run_extension_script(
    RpaContext& context, api::ScriptRunner* runner, std::string_view action, BrowserType type)
{
    auto const name = native_messaging::upper_name(type);
    auto const path = fmt::format("computerapp/browser_{}_script/{}", action, lower(type));
    auto response
        = context.backend()->request("GET", path, std::chrono::milliseconds(30'000), context.stop_signal().token());
    if (!response && context.is_stopped())
        return api::stopped();
    if (!response)
        return api::internal_error(
            fmt::format("The {} script of {} could not be fetched: {}", action, name, response.error().text));
    if (response->status < 200 || response->status > 299)
        return api::internal_error(fmt::format("The {} script of {} could not be fetched: {} {}", action, name,
            response->status, to_utf8_lossy(std::string_view(response->body))));
    Json value = TRY(backend::parse_json(response->body));
    if (value.is_object())
        value["executionId"] = context.execution_id();
    auto request = ExecRequest::from_json(std::move(value));
    if (!request)
        return api::internal_error(fmt::format("Invalid {} script: {}", action, request.error().message));
    auto verified = execution::verify_signatures(*request);
    if (!verified)
        return api::internal_error(verified.error().message);
    {
        auto images = context.images().lock();
        for (auto& [image, keys] : verified->images.images) {
            for (auto& [key, bytes] : keys)
                images->images[image][key] = std::move(bytes);
        }
        for (auto& [image, keys] : verified->images.vision_images) {
            for (auto& [key, list] : keys)
                images->vision_images[image][key] = std::move(list);
        }
    }
    LOG_DEBUG(
        browser_target, "Executing {} extension {} script: {}", name, action, quoted_list(request->scripts_to_run));
    if (runner == nullptr)
        return api::internal_error(fmt::format("The {} script of {} has no script runner", action, name));
    return runner->run_scripts(verified->scripts, request->scripts_to_run);
}

} // namespace larkspire::rpa::browser
