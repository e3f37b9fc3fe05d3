#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_folder.h"
#include "ws/completion_store.h"

namespace larkspire::ws::test {
namespace {

OutgoingMessage completion(std::string id, std::optional<Account> account, Json data)
{
    return OutgoingMessage { .id = std::move(id),
        .event = std::string(completion_event),
        .trace_id = "0af7651916cd43dd8448eb211c80319c",
        .span_id = "b7ad6b7169203331",
        .data = std::move(data),
        .next_send_at = {},
        .account = std::move(account) };
}

void expect_same(std::vector<OutgoingMessage> const& loaded, std::vector<OutgoingMessage> const& saved)
{
    ASSERT_EQ(loaded.size(), saved.size());
    for (std::size_t i = 0; i < saved.size(); ++i) {
        SCOPED_TRACE(saved[i].id);
        EXPECT_EQ(loaded[i].id, saved[i].id);
        EXPECT_EQ(loaded[i].event, saved[i].event);
        EXPECT_EQ(loaded[i].trace_id, saved[i].trace_id);
        EXPECT_EQ(loaded[i].span_id, saved[i].span_id);
        EXPECT_EQ(loaded[i].data, saved[i].data);
        EXPECT_EQ(loaded[i].account, saved[i].account);
    }
}

TEST(CompletionStore, KeepsTheMessagesWithTheirIdsTracesAndAccountsInAPrivateFile)
{
    larkspire::test::TempFolder folder;
    CompletionStore const store(folder / std::string(completion_store_file_name));
    auto loaded = store.load();
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_TRUE(loaded->empty());

    std::vector<OutgoingMessage> const saved {
        completion("a", Account { "org-1", "alice" }, Json { { "outputs", { { "x", 1.5 } } }, { "text", "é\n\"" } }),
        completion("b", Account { "org-2", std::nullopt }, nullptr),
        completion("c", std::nullopt, Json::array({ 1, 2 })),
    };
    ASSERT_TRUE(store.save(saved));
    loaded = store.load();
    ASSERT_TRUE(loaded) << loaded.error().message;
    expect_same(*loaded, saved);

    struct stat status { };
    ASSERT_EQ(::stat(store.file().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);
    // Nothing but the file: no temporary copy is left beside it.
    auto const entries
        = std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator());
    EXPECT_EQ(entries, 1);

    ASSERT_TRUE(store.save(std::vector { saved[1] }));
    expect_same(store.load().value_or(std::vector<OutgoingMessage> {}), { saved[1] });

    ASSERT_TRUE(store.save({}));
    EXPECT_FALSE(std::filesystem::exists(store.file()));
    ASSERT_TRUE(store.save({}));
}

TEST(CompletionStore, AFileThatDoesNotReadIsAnError)
{
    larkspire::test::TempFolder folder;
    CompletionStore const store(folder / "kept.json");
    for (std::string text : { "", "{", R"({"messages":[{"id":"a"}]})", R"([])" }) {
        SCOPED_TRACE(text);
        std::ofstream(store.file()) << text;
        auto const loaded = store.load();
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error().message.starts_with("Failed to read " + store.file().string() + ": "))
            << loaded.error().message;
    }
    CompletionStore const unwritable(folder / "missing" / "kept.json");
    EXPECT_FALSE(unwritable.save(std::vector { completion("a", std::nullopt, nullptr) }));
}

} // namespace
} // namespace larkspire::ws::test
