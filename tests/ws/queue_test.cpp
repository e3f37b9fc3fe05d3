#include <chrono>
#include <regex>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ws/client.h"
#include "ws/queue.h"

namespace larkspire::ws::test {
namespace {

using namespace std::chrono_literals;

std::chrono::steady_clock::time_point const t0(1000s);
http::TraceContext const trace { "0af7651916cd43dd8448eb211c80319c", "b7ad6b7169203331", "1111111111111111" };
Account const alice { "org-1", "alice" };
Account const bob { "org-1", "bob" };
AccountGate const open_to_alice { .open = true, .account = alice };

std::vector<std::string> ids_of(std::vector<DueMessage> const& due)
{
    std::vector<std::string> ids;
    for (auto const& message : due)
        ids.push_back(message.id);
    return ids;
}

TEST(OutgoingQueue, AMessageIsDueAtOnceThenExactlyFiveSecondsAfterEachTake)
{
    OutgoingQueue queue;
    auto const id = queue.enqueue("e", Json { { "k", 1 } }, trace, t0, alice);
    auto const first = queue.take_due(t0, false, open_to_alice);
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(first[0], (DueMessage { id, "e", Json { { "k", 1 } }, trace.trace_id, trace.span_id }));
    EXPECT_TRUE(queue.take_due(t0 + 4900ms, false, open_to_alice).empty());
    EXPECT_EQ(ids_of(queue.take_due(t0 + 5s, false, open_to_alice)), std::vector { id });
    EXPECT_TRUE(queue.take_due(t0 + 9999ms, false, open_to_alice).empty());
    EXPECT_EQ(ids_of(queue.take_due(t0 + 10s, false, open_to_alice)), std::vector { id });
    EXPECT_EQ(queue.messages().size(), 1U);
}

TEST(OutgoingQueue, OnlyTheSubscriptionLeavesBeforeItsReplyAndTheOthersStayDue)
{
    OutgoingQueue queue;
    auto const waiting = queue.enqueue("e", nullptr, trace, t0, alice);
    auto const subscription = queue.enqueue(std::string(subscribe_event), nullptr, trace, t0, std::nullopt);
    EXPECT_EQ(ids_of(queue.take_due(t0, true, open_to_alice)), std::vector { subscription });
    EXPECT_EQ(ids_of(queue.take_due(t0 + 1s, false, open_to_alice)), std::vector { waiting });
}

// The HTTP fallback sends the due messages in one body: those past the budget wait for the next body, in order,
// and a first message larger than the budget still goes alone.
TEST(OutgoingQueue, MessagesPastTheByteBudgetWaitForTheNextTake)
{
    OutgoingQueue queue;
    auto const first = queue.enqueue("e", Json(std::string(40, 'a')), trace, t0, alice);  // 42 bytes
    auto const second = queue.enqueue("e", Json(std::string(50, 'b')), trace, t0, alice); // 52 bytes
    auto const third = queue.enqueue("e", Json(1), trace, t0, alice);                     // 1 byte
    EXPECT_EQ(ids_of(queue.take_due(t0, false, open_to_alice, 95)), (std::vector { first, second, third }));
    EXPECT_EQ(ids_of(queue.take_due(t0 + 5s, false, open_to_alice, 94)), (std::vector { first, second }));
    EXPECT_EQ(ids_of(queue.take_due(t0 + 5s, false, open_to_alice, 94)), std::vector { third });
    EXPECT_EQ(ids_of(queue.take_due(t0 + 10s, false, open_to_alice, 10)), std::vector { first });
    EXPECT_EQ(ids_of(queue.take_due(t0 + 10s, false, open_to_alice, 10)), std::vector { second });
}

TEST(FitCompletion, ACompletionTooLargeForTheBackendBecomesOneThatSaysSo)
{
    Json fitting { { "execution_id", "e1" }, { "outputs", { { "a", std::string(1000, 'a') } } } };
    Json const before = fitting;
    EXPECT_FALSE(fit_completion(fitting));
    EXPECT_EQ(fitting, before);

    // Escaped, the text takes six bytes for each of its characters.
    Json large { { "browser_extension_versions", { { "CHROME", "1.2" } } }, { "error", nullptr },
        { "execution_id", "e1" }, { "messages", Json::array({ std::string(max_message_data_bytes / 6, '\x01') }) } };
    auto const bytes = json::dump(large).size();
    ASSERT_GT(bytes, max_message_data_bytes);
    EXPECT_TRUE(fit_completion(large));
    EXPECT_EQ(large,
        (Json { { "browser_extension_versions", Json::object() }, { "checklist", Json::array() },
            { "error",
                fmt::format("The completion of this execution takes {} bytes, more than the 67043328 bytes that the "
                            "backend takes; its outputs, messages and checklist are left out",
                    bytes) },
            { "error_name", "InternalError" }, { "execution_id", "e1" }, { "messages", Json::array() },
            { "outputs", Json::object() } }));
}

TEST(OutgoingQueue, IdsAreFreshVersionFourUuids)
{
    std::regex const uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    OutgoingQueue queue;
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        auto const id = queue.enqueue("e", nullptr, trace, t0, std::nullopt);
        EXPECT_TRUE(std::regex_match(id, uuid)) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 200U);
}

TEST(OutgoingQueue, AReplyTakesOnlyTheMessageWithExactlyItsId)
{
    OutgoingQueue queue;
    auto const a = queue.enqueue("a", nullptr, trace, t0, std::nullopt);
    auto const b = queue.enqueue("b", nullptr, trace, t0, std::nullopt);
    auto const c = queue.enqueue("c", nullptr, trace, t0, std::nullopt);
    std::string upper = b;
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(queue.take_replied(upper));
    EXPECT_FALSE(queue.take_replied(b.substr(1)));
    auto const taken = queue.take_replied(b);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->event, "b");
    EXPECT_FALSE(queue.take_replied(b));
    EXPECT_EQ(ids_of(queue.take_due(t0, false, open_to_alice)), (std::vector { a, c }));
}

TEST(OutgoingQueue, MessagesOfAnotherAccountWaitAndAreDroppedWhenTheAccountIsNamed)
{
    OutgoingQueue queue;
    auto const of_alice = queue.enqueue("a", nullptr, trace, t0, alice);
    auto const of_bob = queue.enqueue("b", nullptr, trace, t0, bob);
    auto const unknown = queue.enqueue("u", nullptr, trace, t0, std::nullopt);
    auto const subscription = queue.enqueue(std::string(subscribe_event), nullptr, trace, t0, std::nullopt);

    // After a log-out nothing but the subscription goes, and what waited stays due.
    EXPECT_EQ(ids_of(queue.take_due(t0, false, AccountGate { .open = false, .account = alice })),
        std::vector { subscription });
    EXPECT_EQ(ids_of(queue.take_due(t0, false, open_to_alice)), (std::vector { of_alice, unknown }));

    auto const dropped = queue.settle_account(alice);
    ASSERT_EQ(dropped.size(), 1U);
    EXPECT_EQ(dropped[0].id, of_bob);
    std::vector<std::string> kept;
    for (auto const& message : queue.messages()) {
        kept.push_back(message.id);
        if (message.event != subscribe_event) {
            EXPECT_EQ(message.account, alice) << message.event;
        }
    }
    EXPECT_EQ(kept, (std::vector { of_alice, unknown, subscription }));
}

TEST(SeenIds, RemembersTheLast500DistinctIds)
{
    SeenIds seen;
    for (int i = 1; i <= 500; ++i)
        ASSERT_TRUE(seen.insert(std::to_string(i)));
    // A repeat keeps its place: 1 is still the oldest.
    EXPECT_FALSE(seen.insert("1"));
    EXPECT_TRUE(seen.insert("501"));
    EXPECT_EQ(seen.size(), 500U);
    EXPECT_FALSE(seen.contains("1"));
    EXPECT_TRUE(seen.contains("2"));
    EXPECT_TRUE(seen.insert("1"));
    EXPECT_FALSE(seen.contains("2"));
}

} // namespace
} // namespace larkspire::ws::test
