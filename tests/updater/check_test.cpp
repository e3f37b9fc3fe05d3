// The update state and its events, the check loop's schedule and events, the announcement decision, and the
// offer's rules, on scripted endpoint checks and the manual clock.
#include <gtest/gtest.h>

#include "support/fake_app_frame.h"
#include "updater/offer.h"
#include "updater/updater_fixture.h"

namespace larkspire::updater {
namespace {

using namespace std::chrono_literals;
using check::CheckOutcome;

class UpdateState_ : public test::UpdaterTest { };

TEST_F(UpdateState_, EventsReachOnlyARunningLoopAndANewLoopClosesTheOldChannel)
{
    EXPECT_FALSE(send_event(app, UpdaterEvent { event::NoUpdate {} })) << "no loop, as in cloud mode";
    auto first = check::make_loop(app);
    EXPECT_TRUE(state().checks_running);
    EXPECT_TRUE(send_event(app, UpdaterEvent { event::WindowFocused {} }));
    auto second = check::make_loop(app);
    EXPECT_TRUE(first.events->closed());
    EXPECT_TRUE(send_event(app, UpdaterEvent { event::InstallRequested {} }));
    ASSERT_TRUE(second.events->try_pop());
    EXPECT_FALSE(second.events->try_pop());
    EXPECT_EQ(display_name(InstallTrigger::Requested), "Requested");
    EXPECT_EQ(display_name(InstallTrigger::Automatic), "Automatic");
}

TEST_F(UpdateState_, ForgettingTheUpdateDropsOfferAndDownloadAndTellsTheLoop)
{
    auto loop = scripted_loop();
    forget_update(app);
    EXPECT_EQ(count("The backend has no update anymore, the update is forgotten"), 0u);
    EXPECT_EQ(calls->menus, 0);
    auto sent = loop.events->try_pop();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(std::holds_alternative<event::NoUpdate>(sent->value));

    offer({ .version = "2.0.9" });
    download("2.0.9");
    EXPECT_TRUE(is_offered_update_downloaded(app));
    forget_update(app);
    EXPECT_EQ(count("The backend has no update anymore, the update is forgotten"), 1u);
    EXPECT_FALSE(current_offer());
    EXPECT_FALSE(downloaded_version());
    EXPECT_EQ(calls->menus, 1);
}

class CheckLoop_ : public test::UpdaterTest {
protected:
    std::chrono::seconds delay(check::CheckLoop const& loop)
    {
        return std::chrono::duration_cast<std::chrono::seconds>(loop.next_check - m_clock.steady_now());
    }
};

TEST_F(CheckLoop_, TenQuickRetriesThenHourly)
{
    auto loop = scripted_loop();
    calls->outcomes.assign(12, CheckOutcome::Failed);
    loop.retries_left = 10;
    check::check_and_reschedule(loop);
    for (int retry = 1; retry <= 10; ++retry) {
        SCOPED_TRACE(retry);
        EXPECT_EQ(delay(loop), 77s % 51 + 10s);
        EXPECT_FALSE(loop.regular_schedule);
        m_clock.advance(delay(loop));
        check::on_timer(loop);
    }
    EXPECT_EQ(delay(loop), 3600s);
    EXPECT_TRUE(loop.regular_schedule);
    EXPECT_EQ(calls->checks, 11);
    EXPECT_EQ(calls->background_lookups, 11) << "every failed connection starts a lookup";
    EXPECT_EQ(count("Checking for the update again in 36 seconds"), 10u);

    // A failing random source gives 10 s.
    calls->random.reset();
    loop.retries_left = 1;
    check::check_and_reschedule(loop);
    EXPECT_EQ(delay(loop), 10s);
}

TEST_F(CheckLoop_, AfterASuccessFailuresWaitAnHourAndASignedInUserIsNotPolled)
{
    auto loop = scripted_loop();
    calls->outcomes = { CheckOutcome::Done, CheckOutcome::Refused };
    loop.retries_left = 10;
    check::check_and_reschedule(loop);
    EXPECT_EQ(loop.retries_left, 0u);
    EXPECT_EQ(delay(loop), 3600s);

    calls->signed_in = true;
    m_clock.advance(3600s);
    check::on_timer(loop);
    EXPECT_EQ(calls->checks, 1) << "the announcements keep a signed-in user's offer current";
    EXPECT_EQ(delay(loop), 3600s);

    calls->signed_in = false;
    m_clock.advance(3600s);
    check::on_timer(loop);
    EXPECT_EQ(calls->checks, 2);
    EXPECT_EQ(delay(loop), 3600s) << "no retries left after a success";
}

TEST_F(CheckLoop_, TheFocusChecksAgainAfterFiveMinutesOrWhenTheClockWentBack)
{
    auto loop = scripted_loop();
    check::check_and_reschedule(loop);
    auto const focused = [&] { check::on_event(loop, UpdaterEvent { event::WindowFocused {} }); };
    m_clock.advance(299s);
    focused();
    EXPECT_EQ(calls->checks, 1);
    m_clock.advance(1s);
    focused();
    EXPECT_EQ(calls->checks, 2);
    m_clock.set_system_time(m_clock.system_now() - 60s);
    focused();
    EXPECT_EQ(calls->checks, 3);
    calls->signed_in = true;
    m_clock.advance(3600s);
    focused();
    EXPECT_EQ(calls->checks, 3);
}

TEST_F(CheckLoop_, AConnectionChangeChecksAgainOnlyAfterAFailedConnection)
{
    auto loop = scripted_loop();
    calls->outcomes = { CheckOutcome::Refused, CheckOutcome::Failed, CheckOutcome::Done };
    check::check_and_reschedule(loop);
    check::on_event(loop, UpdaterEvent { event::ConnectionChanged {} });
    EXPECT_EQ(calls->checks, 1);
    check::on_timer(loop);
    check::on_event(loop, UpdaterEvent { event::ConnectionChanged {} });
    EXPECT_EQ(calls->checks, 3);
    EXPECT_EQ(count("Checking for the update again, because the connection changed"), 1u);
}

TEST_F(CheckLoop_, AnInstallRequestInstallsADownloadWithoutACheckAndWaitsForOneOtherwise)
{
    auto loop = scripted_loop();
    offer({ .version = "2.0.9" });
    download("2.0.9");
    check::on_event(loop, UpdaterEvent { event::InstallRequested {} });
    EXPECT_EQ(calls->checks, 0);
    EXPECT_EQ(calls->installs, std::vector { InstallTrigger::Requested });

    // Not downloaded and the check can't connect: one proxy lookup, one more check when it changed the proxy,
    // then the request is dropped.
    download("2.0.8");
    calls->outcomes = { CheckOutcome::Failed, CheckOutcome::Failed };
    calls->lookup_changes = true;
    check::on_event(loop, UpdaterEvent { event::InstallRequested {} });
    EXPECT_EQ(calls->proxy_lookups, 1);
    EXPECT_EQ(calls->checks, 2);
    EXPECT_FALSE(loop.install_requested);
    EXPECT_EQ(calls->installs.size(), 1u);
}

TEST_F(CheckLoop_, TheAnnouncementDecision)
{
    auto loop = scripted_loop();
    handle_announcement(loop, "2.0.9", Json::object());
    EXPECT_EQ(count("The backend has optional update 2.0.9"), 1u);
    EXPECT_EQ(calls->menus, 1);

    // The same version, shown once, now required: shown again at once.
    {
        std::lock_guard lock(state().offer_mutex);
        state().offer->last_shown = m_clock.system_now();
    }
    download("2.0.9");
    handle_announcement(loop, "2.0.9", Json { { "required", true }, { "updateAutomatically", true } });
    EXPECT_EQ(count("Update 2.0.9 is required now"), 1u);
    ASSERT_TRUE(current_offer());
    EXPECT_TRUE(current_offer()->required && current_offer()->update_automatically);
    EXPECT_FALSE(current_offer()->last_shown);
    EXPECT_EQ(downloaded_version(), "2.0.9");
    EXPECT_EQ(calls->menus, 1) << "not a new offer";

    // Too old: the download goes, and the line comes once per offer.
    handle_announcement(loop, "2.0.9", Json { { "manual", true } });
    handle_announcement(loop, "2.0.9", Json { { "manual", true } });
    EXPECT_EQ(count("This app is too old to update itself to 2.0.9"), 1u);
    EXPECT_FALSE(downloaded_version());
    EXPECT_TRUE(is_update_manual(app));
}

TEST_F(CheckLoop_, AnAnnouncementThatCantBeUsedAsksTheEndpoint)
{
    auto loop = scripted_loop();
    check::on_event(loop, UpdaterEvent { event::Announced { Json { { "version", "9.9.9" } }, std::nullopt } });
    EXPECT_EQ(calls->checks, 1);
    EXPECT_EQ(loop.retries_left, 0u) << "the check was Done";
    auto const all = messages();
    EXPECT_NE(std::ranges::find(all,
                  "The announced update can't be used, asking the update endpoint: the `url` field was not set on the "
                  "updater response"),
        all.end());
}

class Offer : public test::UpdaterTest { };

TEST_F(Offer, AnOfferComesBackAfterFourHoursOrWhenTheClockWentBack)
{
    auto const ten = std::chrono::system_clock::time_point(std::chrono::hours(10));
    EXPECT_TRUE(offer::may_show_again(std::nullopt, ten));
    EXPECT_FALSE(offer::may_show_again(ten, ten));
    EXPECT_FALSE(offer::may_show_again(ten, ten + 4h - 1s));
    EXPECT_TRUE(offer::may_show_again(ten, ten + 4h));
    EXPECT_TRUE(offer::may_show_again(ten, ten - 1h));
}

TEST_F(Offer, TheAnswersAndTheInstallRequest)
{
    EXPECT_FALSE(offer::request_install(app));
    EXPECT_EQ(count("No update to install"), 1u);

    offer({ .version = "2.0.9" });
    EXPECT_FALSE(offer::answer_offer(app, false));
    EXPECT_EQ(count("Update window: \"Later\" was clicked or the window was closed, the update is offered again in 4 "
                    "hours"),
        1u);

    // Not downloaded and no loop: the install waits for a download that no check makes.
    EXPECT_TRUE(offer::answer_offer(app, true));
    EXPECT_EQ(count("The update isn't downloaded, because the app doesn't check for updates"), 1u);
    auto loop = scripted_loop();
    EXPECT_TRUE(offer::request_install(app));
    auto sent = loop.events->try_pop();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(std::holds_alternative<event::InstallRequested>(sent->value));

    // Required: closing the window installs; downloaded: at once, on the execution thread.
    offer({ .version = "2.0.9", .required = true });
    download("2.0.9");
    EXPECT_FALSE(offer::answer_offer(app, false));
    EXPECT_EQ(count("The update window was closed, installing the required update"), 1u);
    EXPECT_EQ(calls->installs, std::vector { InstallTrigger::Requested });
}

TEST_F(Offer, TheWindowNeedsAVisibleFocusedIdleMainWindowAndAFailedBuildOffersAgain)
{
    larkspire::test::FakeAppFrame frame;
    framework::set_frame_of(app, &frame);
    offer({ .version = "2.0.9" });
    for (int row = 0; row < 3; ++row) {
        calls->main_window_visible = row != 0;
        calls->unfocused_since = row == 1 ? std::optional(m_clock.steady_now()) : std::nullopt;
        calls->busy = row == 2;
        offer::show_offer_window(app);
        EXPECT_FALSE(current_offer()->last_shown) << row;
    }
    EXPECT_EQ(count("Showing the window that offers optional update 2.0.9"), 0u);

    // This frame builds no window: the showing is withdrawn and the offer may come again at once.
    calls->busy = false;
    offer::show_offer_window(app);
    EXPECT_EQ(count("Showing the window that offers optional update 2.0.9"), 1u);
    EXPECT_EQ(
        count("Failed to open the update window: Failed to build the window update: this frame shows no windows"), 1u);
    EXPECT_FALSE(state().window_unanswered);
    EXPECT_FALSE(current_offer()->last_shown);
    framework::set_frame_of(app, nullptr);
}

} // namespace
} // namespace larkspire::updater
