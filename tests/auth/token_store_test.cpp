#include "auth/token_store.h"

#include <gtest/gtest.h>

#include "auth/token.h"
#include "auth_fixture.h"

namespace larkspire::auth::test {
namespace {

TEST(StoredToken, IsCompactJsonInFieldOrderAndReadsOnlyWholeTokens)
{
    Token const token { "a\"c\\cess", "refresh", -9'223'372'036'854'775'807LL - 1 };
    EXPECT_EQ(
        stored_form(token), R"({"accessToken":"a\"c\\cess","refreshToken":"refresh","expires":-9223372036854775808})");
    EXPECT_EQ(read_stored_form(stored_form(token)).value(), token);

    struct Case {
        std::string_view text;
        std::string_view outcome; // "" when the token {"a", "r", 7} is read.
    };
    Case const cases[] = {
        { R"({"expires":7,"other":[1],"refreshToken":"r","accessToken":"a"})", "" },
        { R"({"accessToken":"a","expires":7})", "missing field `refreshToken`" },
        { R"({"accessToken":"a","refreshToken":"r","expires":7,"expires":8})", "duplicate field `expires`" },
        { R"({"accessToken":"a","refreshToken":"r","expires":"7"})", "invalid type: string \"7\", expected i64" },
        { R"({"accessToken":"a","refreshToken":"r","expires":7.5})",
            "invalid type: floating point `7.5`, expected i64" },
        { "accessToken", "parse error" },
    };
    for (auto const& [text, outcome] : cases) {
        SCOPED_TRACE(text);
        auto const read = read_stored_form(text);
        if (outcome.empty()) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(*read, (Token { "a", "r", 7 }));
        } else {
            ASSERT_FALSE(read);
            EXPECT_TRUE(read.error().message.starts_with(outcome)) << read.error().message;
        }
    }
}

TEST(StoredToken, SecondsLeftSaturatesInsteadOfOverflowing)
{
    auto const now = std::chrono::system_clock::time_point(std::chrono::seconds(1'000));
    EXPECT_EQ(seconds_left(Token { "a", "r", 1'031 }, now), 31);
    EXPECT_EQ(seconds_left(Token { "a", "r", 970 }, now), -30);
    EXPECT_EQ(seconds_left(Token { "a", "r", std::numeric_limits<std::int64_t>::min() }, now),
        std::numeric_limits<std::int64_t>::min());
    auto const before_1970 = std::chrono::system_clock::time_point(std::chrono::seconds(-1'000));
    EXPECT_EQ(seconds_left(Token { "a", "r", std::numeric_limits<std::int64_t>::max() }, before_1970),
        std::numeric_limits<std::int64_t>::max());
}

using TokenStore = AuthTest;

TEST_F(TokenStore, AHangingStoreFailsAfterThirtySecondsThenAtOnceUntilItRespondsAgain)
{
    Token const first { "first", "r1", 100 };
    Token const second { "second", "r2", 200 };
    credentials.hold();
    auto late = start(store_token(app, first));
    ASSERT_TRUE(credentials.wait_for_held_calls(1, 10s));
    ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 1; }));
    m_clock.advance(29s);
    EXPECT_EQ(late.wait_for(50ms), std::future_status::timeout);
    m_clock.advance(1s);
    ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
    auto const failed = late.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "The credential store didn't respond within 30 seconds");
    EXPECT_TRUE(state().store_unresponsive);

    // Later calls never reach the store while the first still hangs there.
    auto const stored = result_of(store_token(app, second));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message, "The credential store still doesn't respond");
    auto const read = result_of(read_stored_token(app));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "The credential store still doesn't respond");
    EXPECT_FALSE(credentials.wait_for_held_calls(2, 50ms));

    credentials.release();
    ASSERT_TRUE(eventually([&] { return !state().store_unresponsive; }));
    EXPECT_EQ(logged("The credential store responds again").size(), 1u);
    EXPECT_EQ(stored_token_text(), stored_form(first)); // The late store did its work.
    ASSERT_TRUE(result_of(store_token(app, second)));
    auto const again = result_of(read_stored_token(app));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, second);
}

TEST_F(TokenStore, ReadsNoneAnErrorOrTheTokenAndTheBlockingFormsWaitForThem)
{
    auto const nothing = result_of(read_stored_token(app));
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, std::nullopt);
    EXPECT_EQ(read_stored_token_blocking(app).value(), false);

    credentials.put(service(), "auth_token", R"({"accessToken":"a"})");
    auto const broken = read_stored_token_blocking(app);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "missing field `refreshToken`");

    credentials.fail(larkspire::test::FakeCredentials::Operation::Write, { 5, "locked" });
    auto const refused = store_token_blocking(app, Token { "a", "r", 1 });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Writing credential auth_token failed with error 5: locked");
    credentials.heal();
    ASSERT_TRUE(store_token_blocking(app, Token { "a", "r", 1 }));
    EXPECT_EQ(read_stored_token_blocking(app).value(), true);
    EXPECT_EQ(stored_token_text(), R"({"accessToken":"a","refreshToken":"r","expires":1})");
}

TEST_F(TokenStore, ALogOutsDeleteNeverRemovesATokenStoredAfterIt)
{
    // A store that checks for the log-out and comes after it stores nothing.
    std::uint64_t const before = state().logout_counter;
    ASSERT_TRUE(result_of(store_token(app, Token { "old", "r", 1 })));
    auto const ticket = advance_logout_counter(app);
    EXPECT_EQ(result_of(store_token_unless_logged_out(app, Token { "old", "r", 1 }, before)).value(), false);

    // A new sign-in's store overtakes the delete that the log-out still owes: the delete leaves it.
    ASSERT_TRUE(result_of(store_token(app, Token { "new", "r", 2 })));
    set_logout_pending(app, true);
    ASSERT_TRUE(result_of(delete_stored_token(app, ticket)));
    EXPECT_EQ(stored_token_text(), stored_form(Token { "new", "r", 2 }));
    EXPECT_FALSE(logout_pending(app));

    // A delete owed from before any store removes the token.
    ASSERT_TRUE(result_of(delete_stored_token(app, delete_ticket(app))));
    EXPECT_EQ(stored_token_text(), std::nullopt);
}

} // namespace
} // namespace larkspire::auth::test
