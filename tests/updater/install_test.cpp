// The installation's records and its failure path, and the watcher that installs a required update by itself.
#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "settings/settings.h"
#include "support/fake_app_frame.h"
#include "updater/install.h"
#include "updater/minisign_signer.h"
#include "updater/updater_fixture.h"

namespace larkspire::updater {
namespace {

using namespace std::chrono_literals;

class Install : public test::UpdaterTest {
protected:
    settings::SettingsStore& store() { return settings::open_store(*app.settings_store_path()); }
};

TEST_F(Install, WithoutADownloadNothingChanges)
{
    install::install_update(app, InstallTrigger::Requested);
    EXPECT_EQ(count("No downloaded update to install"), 1u);
    EXPECT_FALSE(settings::read_pending_update(store()));
}

TEST_F(Install, AFailedInstallUndoesItsRecordsAndKeepsTheNewestDownload)
{
    larkspire::test::FakeAppFrame frame;
    framework::set_frame_of(app, &frame);
    for (auto trigger : { InstallTrigger::Requested, InstallTrigger::Automatic }) {
        SCOPED_TRACE(display_name(trigger));
        frame.dialogs.clear();
        download("2.0.9", "not a signed package");
        calls->on_notify_extensions
            = [&] { EXPECT_FALSE(downloaded_version()) << "the install takes the download first"; };
        install::install_update(app, trigger);
        EXPECT_EQ(count(fmt::format("Installing update 2.0.9 ({})", display_name(trigger))), 1u);
        EXPECT_FALSE(settings::read_pending_update(store())) << "cleared again";
        EXPECT_EQ(downloaded_version(), "2.0.9") << "back in its slot for another try";
        EXPECT_EQ(frame.dialogs.size(), trigger == InstallTrigger::Requested ? 1u : 0u);
        EXPECT_TRUE(frame.exit_requests.empty());
    }
    EXPECT_EQ(settings::get(store(), "automaticUpdateVersion"), "2.0.9") << "kept after the failure";

    // A newer download that arrives while the install fails stays; the older one goes.
    calls->on_notify_extensions = [&] { download("2.1.0"); };
    install::install_update(app, InstallTrigger::Requested);
    EXPECT_EQ(downloaded_version(), "2.1.0");
    framework::set_frame_of(app, nullptr);
}

// A validly signed package of another release would install itself as it pleases once started: the version that
// its signature names must be the offered one, and newer than this agent's.
TEST_F(Install, APackageSignedForAnotherOrOlderVersionIsRefusedAndDropped)
{
    test::MinisignSigner const signer;
    app.state<Neighbours>().updater_key = signer.key_text();
    auto const& running = build_settings().version;
    struct Case {
        char const* name;
        std::string offered, trusted_comment, error;
    };
    Case const cases[] = {
        { "an older release offered as a newer one", "99.0.0", "timestamp:1\tversion:1.9.0",
            "the package is version 1.9.0, not the offered 99.0.0" },
        { "no version signed", "99.0.0", "timestamp:1 file:larkspire.tar.gz",
            "the package's signature names no version" },
        { "two versions signed", "99.0.0", "version:99.0.0 version:1.9.0",
            "the package's signature names more than one version" },
        { "an older release offered as itself", "1.9.0", "version:1.9.0",
            fmt::format("the package's version 1.9.0 is not newer than the running {}", running) },
        { "the running release", running, "version:" + running,
            fmt::format("the package's version {0} is not newer than the running {0}", running) },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        std::string const package = std::string("package of ") + row.name;
        {
            std::lock_guard lock(state().download_mutex);
            state().download = DownloadedUpdate { .update = { .version = row.offered,
                                                      .url = {},
                                                      .signature = signer.sign(package, true, row.trusted_comment),
                                                      .release = {},
                                                      .date = {},
                                                      .notes = {} },
                .installer = package };
        }
        install::install_update(app, InstallTrigger::Automatic);
        EXPECT_EQ(count(fmt::format("Failed to install update {}: {}", row.offered, row.error)), 1u);
        EXPECT_FALSE(downloaded_version()) << "refused for good: not put back";
        EXPECT_FALSE(settings::read_pending_update(store()));
    }

    // The offered version signed gets past the check, to the install folder that this test doesn't run from; a
    // failure there keeps the download.
    std::string const package = "package of 99.0.0";
    {
        std::lock_guard lock(state().download_mutex);
        state().download = DownloadedUpdate { .update = { .version = "99.0.0",
                                                  .url = {},
                                                  .signature = signer.sign(package, false, "version:99.0.0"),
                                                  .release = {},
                                                  .date = {},
                                                  .notes = {} },
            .installer = package };
    }
    install::install_update(app, InstallTrigger::Automatic);
    EXPECT_EQ(downloaded_version(), "99.0.0");
}

class Watcher : public test::UpdaterTest {
protected:
    Watcher()
    {
        offer({ .version = "2.0.9", .required = true, .update_automatically = true });
        download("2.0.9");
        calls->unfocused_since = m_clock.steady_now();
        calls->random = 3;
    }
};

TEST_F(Watcher, InstallsOnlyAfterTenIdleMinutesWhenTheDrawPasses)
{
    m_clock.advance(9min);
    install::watch_cycle(app);
    EXPECT_TRUE(calls->installs.empty());
    m_clock.advance(1min);
    calls->random = 4;
    install::watch_cycle(app);
    EXPECT_TRUE(calls->installs.empty()) << "4 % 3 != 0";
    calls->random = 3;
    install::watch_cycle(app);
    calls->random.reset();
    install::watch_cycle(app);
    EXPECT_EQ(calls->installs, (std::vector { InstallTrigger::Automatic, InstallTrigger::Automatic }))
        << "a failing random source lets it pass";
    EXPECT_EQ(count("Installing required update 2.0.9 automatically, because the app isn't in use"), 2u);

    calls->installs.clear();
    calls->busy = true;
    install::watch_cycle(app);
    EXPECT_TRUE(calls->installs.empty()) << "a queued execution counts as busy";
}

TEST_F(Watcher, EachReasonToWaitIsLoggedOncePerSituation)
{
    m_clock.advance(10min);
    calls->main_window_visible = true;
    install::watch_cycle(app);
    install::watch_cycle(app);
    std::string const shown = "Required update 2.0.9 isn't installed automatically, because the window is shown";
    EXPECT_EQ(count(shown), 1u);
    calls->main_window_visible = false;
    {
        std::lock_guard lock(state().offer_mutex);
        state().offer->update_automatically = false;
    }
    install::watch_cycle(app);
    install::watch_cycle(app);
    EXPECT_EQ(count("Required update 2.0.9 would be installed automatically now: no execution runs or waits, and the "
                    "window is closed and hasn't had the focus for 10 minutes"),
        1u);
    calls->main_window_visible = true;
    install::watch_cycle(app);
    EXPECT_EQ(count(shown), 2u) << "hidden and shown again";
    EXPECT_TRUE(calls->installs.empty());
}

TEST_F(Watcher, NeverForAnOptionalUndownloadedOrTriedVersion)
{
    m_clock.advance(10min);
    settings::set(settings::open_store(*app.settings_store_path()), "automaticUpdateVersion", OrderedJson("2.0.9"));
    install::watch_cycle(app);
    settings::set(settings::open_store(*app.settings_store_path()), "automaticUpdateVersion", OrderedJson("2.0.8"));
    download("2.0.8");
    install::watch_cycle(app);
    download("2.0.9");
    {
        std::lock_guard lock(state().offer_mutex);
        state().offer->required = false;
    }
    install::watch_cycle(app);
    EXPECT_TRUE(calls->installs.empty());
}

} // namespace
} // namespace larkspire::updater
