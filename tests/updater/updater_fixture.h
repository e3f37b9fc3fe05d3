// An application with the update state, neighbours that record what the updater asks of them, the log fixture's
// manual clock, a settings store in the log folder, and a check loop whose endpoint checks are scripted.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "logs/log_fixture.h"
#include "updater/check.h"
#include "updater/neighbours.h"
#include "updater/update_state.h"

namespace larkspire::updater::test {

struct Recorded {
    int menus = 0;
    int checks = 0;
    int proxy_lookups = 0;
    int background_lookups = 0;
    bool lookup_changes = false;
    bool signed_in = false;
    bool busy = false;
    bool main_window_visible = false;
    bool has_execution_thread = true;
    std::optional<std::chrono::steady_clock::time_point> unfocused_since;
    std::optional<std::uint32_t> random = 77;
    std::vector<InstallTrigger> installs;
    std::deque<check::CheckOutcome> outcomes;
    std::function<void()> on_notify_extensions;
};

class UpdaterTest : public logs::test::LogTest {
protected:
    UpdaterTest()
    {
        app.manage<UpdateState>();
        app.set_settings_store_path(m_folder / "settings.json");
        Neighbours wired;
        auto recorded = calls;
        wired.clock = &m_clock;
        wired.update_menu = [recorded](AppHandle const&) { ++recorded->menus; };
        wired.is_busy = [recorded](AppHandle const&) { return recorded->busy; };
        wired.send_install_command = [recorded](AppHandle const&, InstallTrigger trigger) {
            recorded->installs.push_back(trigger);
            return recorded->has_execution_thread;
        };
        wired.is_main_window_visible = [recorded](AppHandle const&) { return recorded->main_window_visible; };
        wired.unfocused_since = [recorded] { return recorded->unfocused_since; };
        wired.signed_in = [recorded](AppHandle const&) { return recorded->signed_in; };
        wired.lookup_proxy_for_user = [recorded](AppHandle const&) {
            ++recorded->proxy_lookups;
            return recorded->lookup_changes;
        };
        wired.spawn_proxy_lookup = [recorded](AppHandle const&) { ++recorded->background_lookups; };
        wired.notify_extensions = [recorded](AppHandle const&) {
            if (recorded->on_notify_extensions)
                recorded->on_notify_extensions();
        };
        wired.random = [recorded] { return recorded->random; };
        app.manage<Neighbours>(std::move(wired));
    }
    ~UpdaterTest() override { app.end(); }

    UpdateState& state() { return app.state<UpdateState>(); }
    check::CheckLoop scripted_loop()
    {
        auto loop = check::make_loop(app);
        loop.endpoint_check = [recorded = calls, this](check::CheckLoop& checked) {
            checked.last_check = m_clock.system_now();
            ++recorded->checks;
            auto outcome = recorded->outcomes.empty() ? check::CheckOutcome::Done : recorded->outcomes.front();
            if (!recorded->outcomes.empty())
                recorded->outcomes.pop_front();
            return outcome;
        };
        return loop;
    }
    void offer(UpdateOffer offered)
    {
        std::lock_guard lock(state().offer_mutex);
        state().offer = std::move(offered);
    }
    void download(std::string version, std::string bytes = "package")
    {
        std::lock_guard lock(state().download_mutex);
        state().download = DownloadedUpdate { .update
            = { .version = std::move(version), .url = {}, .signature = {}, .release = {}, .date = {}, .notes = {} },
            .installer = std::move(bytes) };
    }
    std::optional<UpdateOffer> current_offer()
    {
        std::lock_guard lock(state().offer_mutex);
        return state().offer;
    }
    std::optional<std::string> downloaded_version()
    {
        std::lock_guard lock(state().download_mutex);
        if (!state().download)
            return std::nullopt;
        return state().download->update.version;
    }
    std::size_t count(std::string_view message)
    {
        auto const all = messages();
        return static_cast<std::size_t>(std::ranges::count(all, std::string(message)));
    }

    AppHandle app;
    std::shared_ptr<Recorded> calls = std::make_shared<Recorded>();
};

} // namespace larkspire::updater::test
