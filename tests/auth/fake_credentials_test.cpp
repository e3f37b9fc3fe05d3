// The promises of the fake that core tests rely on, the same as the real store's.
#include "support/fake_credentials.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace larkspire::test {
namespace {

using namespace std::chrono_literals;
using Operation = FakeCredentials::Operation;

// What a read gave, in one comparable text.
std::string shown(platform::CredentialResult<std::optional<std::string>> const& value)
{
    if (!value)
        return "error " + std::to_string(value.error().code) + ": " + value.error().detail;
    return value->value_or("(none)");
}

TEST(FakeCredentials, KeepsPairsApartAndTellsEmptyFromNothing)
{
    FakeCredentials store;
    EXPECT_EQ(shown(store.read("app", "one")), "(none)");
    EXPECT_TRUE(store.remove("app", "one"));

    ASSERT_TRUE(store.write("app", "one", ""));
    ASSERT_TRUE(store.write("app", "two", "2"));
    ASSERT_TRUE(store.write("other", "one", "x"));
    ASSERT_TRUE(store.write("app", "two", "22"));
    EXPECT_EQ(shown(store.read("app", "one")), "");
    EXPECT_EQ(shown(store.read("app", "two")), "22");

    ASSERT_TRUE(store.remove("app", "one"));
    EXPECT_EQ(shown(store.read("app", "one")), "(none)");
    EXPECT_EQ(store.stored("other", "one"), "x");
}

TEST(FakeCredentials, FailsTheChosenOperationUntilHealed)
{
    FakeCredentials store;
    store.fail(Operation::Read, { 5, "Access denied" });

    EXPECT_EQ(shown(store.read("app", "one")), "error 5: Access denied");
    ASSERT_TRUE(store.write("app", "one", "1"));
    store.heal();
    EXPECT_EQ(shown(store.read("app", "one")), "1");
}

TEST(FakeCredentials, HeldCallsWaitForTheReleaseAndThenActOnTheStateOfThatMoment)
{
    FakeCredentials store;
    store.hold();
    std::optional<platform::CredentialResult<std::optional<std::string>>> answer;
    std::jthread reader([&] { answer = store.read("app", "one"); });

    ASSERT_TRUE(store.wait_for_held_calls(1, 10s));
    store.put("app", "one", "late");
    store.release();
    reader.join();

    ASSERT_TRUE(answer);
    EXPECT_EQ(shown(*answer), "late");
}

} // namespace
} // namespace larkspire::test
