#include "base/app_handle.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace larkspire {
namespace {

struct Counter {
    explicit Counter(int start)
        : value(start)
    {
    }
    int value;
};

struct Named {
    std::string name;
};

TEST(AppHandle, KeepsTheFirstValueOfEachTypeAndSharesItWithEveryCopy)
{
    AppHandle app;
    EXPECT_EQ(app.try_state<Counter>(), nullptr);

    EXPECT_TRUE(app.manage<Counter>(1));
    EXPECT_FALSE(app.manage<Counter>(2)); // The old value stays.
    EXPECT_TRUE(app.manage<Named>(Named { "main" }));

    AppHandle const copy = app;
    EXPECT_EQ(copy, app);
    EXPECT_EQ(copy.state<Counter>().value, 1);
    copy.state<Counter>().value = 5;
    EXPECT_EQ(app.state<Counter>().value, 5);
    EXPECT_EQ(&app.state<Named>(), copy.try_state<Named>());

    AppHandle const other;
    EXPECT_NE(other, app);
    EXPECT_EQ(other.try_state<Counter>(), nullptr);
}

TEST(AppHandle, DestroysItsValuesInTheReverseOrderOfManagingWithItsLastCopy)
{
    std::vector<std::string> destroyed;
    struct Recorder {
        std::vector<std::string>* log;
        std::string name;
        ~Recorder() { log->push_back(name); }
    };
    struct First : Recorder { };
    struct Second : Recorder { };
    {
        AppHandle app;
        app.manage<First>(First { { &destroyed, "first" } });
        app.manage<Second>(Second { { &destroyed, "second" } });
        destroyed.clear(); // The temporaries moved into the registry.
        AppHandle const last = app;
        app = AppHandle();
        EXPECT_TRUE(destroyed.empty());
    }
    EXPECT_EQ(destroyed, (std::vector<std::string> { "second", "first" }));
}

TEST(AppHandle, EndingItDestroysValuesThatHoldCopiesOfItsHandleEachWhileTheEarlierOnesExist)
{
    std::vector<std::string> seen;
    struct Earlier {
        std::vector<std::string>* log;
        ~Earlier() { log->push_back("earlier"); }
    };
    // Holds a copy of the handle, as a thread's body does: without the end it would keep the application alive.
    struct Later {
        std::vector<std::string>* log;
        AppHandle app;
        ~Later()
        {
            log->push_back(app.try_state<Earlier>() != nullptr ? "later, earlier there" : "later, earlier gone");
            log->push_back(app.try_state<Later>() == nullptr ? "later, itself gone" : "later, itself there");
        }
    };
    {
        AppHandle const app;
        app.manage<Earlier>(&seen);
        app.manage<Later>(&seen, app);
        app.end();
        EXPECT_EQ(seen, (std::vector<std::string> { "later, earlier there", "later, itself gone", "earlier" }));
        EXPECT_EQ(app.try_state<Earlier>(), nullptr);
        EXPECT_FALSE(app.manage<int>(1)); // An ended application stores nothing more.
        EXPECT_EQ(app.try_state<int>(), nullptr);
        app.end(); // Again: nothing left.
    }
    EXPECT_EQ(seen.size(), 3u);
}

TEST(AppHandle, OneValuePerTypeWhenThreadsRaceToManageAndLookUp)
{
    AppHandle const app;
    std::atomic<int> stored = 0;
    std::atomic<int> found = 0;
    std::vector<std::thread> threads;
    for (int index = 0; index < 8; ++index) {
        threads.emplace_back([&, index] {
            for (int round = 0; round < 200; ++round) {
                if (app.manage<Counter>(index))
                    ++stored;
                if (app.manage<Named>(Named { std::to_string(index) }))
                    ++stored;
                if (app.try_state<Counter>() != nullptr)
                    ++found;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(stored, 2);
    EXPECT_EQ(found, 8 * 200);
}

TEST(AppHandle, KeepsTheSettingsStorePath)
{
    AppHandle const app;
    EXPECT_FALSE(app.settings_store_path());
    AppHandle const copy = app;
    copy.set_settings_store_path("/tmp/settings.json");
    EXPECT_EQ(app.settings_store_path(), std::filesystem::path("/tmp/settings.json"));
}

TEST(AppHandleDeathTest, AStateThatWasNeverManagedEndsTheProcessNamingItsType)
{
    AppHandle const app;
    EXPECT_DEATH(app.state<Named>(), "No state of type larkspire::.*Named is managed");
}

} // namespace
} // namespace larkspire
