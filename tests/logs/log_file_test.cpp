// The open log file: lines go to the file at the path after it was moved aside or removed, and the hand-over to
// the log upload leaves nothing behind in the file taken; with several threads writing, nothing is lost or doubled.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_fixture.h"
#include "logs/log.h"
#include "logs/log_file.h"
#include "logs/log_state.h"

namespace larkspire::logs::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> messages_of(std::filesystem::path const& file)
{
    std::vector<std::string> result;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        result.push_back(nlohmann::json::parse(line).at("message").get<std::string>());
    return result;
}

// Waits for a state of the file system that the log file's watch brings about; false after a generous bound.
bool eventually(std::function<bool()> const& done)
{
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Threads logging "w{writer} {i}" until told to stop (at most a bound each, so that a test ends by itself).
class Writers {
public:
    explicit Writers(int count)
    {
        for (int writer = 0; writer < count; ++writer)
            m_threads.emplace_back([this, writer] {
                for (int i = 0; i < 200000 && !m_stop; ++i) {
                    LOG_INFO("larkspire_app_lib::app", "w{} {}", writer, i);
                    m_written.fetch_add(1);
                }
            });
    }
    ~Writers() { stop(); }
    void stop()
    {
        m_stop = true;
        for (auto& thread : m_threads)
            if (thread.joinable())
                thread.join();
    }
    // Waits until at least `more` further records have been written.
    void wait_for(int more)
    {
        int const target = m_written.load() + more;
        while (m_written.load() < target && !m_stop)
            std::this_thread::yield();
    }
    int written() const { return m_written.load(); }

private:
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_written { 0 };
    std::vector<std::thread> m_threads;
};

// Each writer's records appear once, in its order, across the files in the order given.
void expect_each_once_in_order(std::vector<std::filesystem::path> const& files, int writers, int total)
{
    std::vector<int> next(static_cast<std::size_t>(writers), 0);
    int count = 0;
    for (auto const& file : files) {
        for (auto const& message : messages_of(file)) {
            int writer = 0;
            int index = 0;
            ASSERT_EQ(std::sscanf(message.c_str(), "w%d %d", &writer, &index), 2) << message;
            EXPECT_EQ(index, next[static_cast<std::size_t>(writer)]++) << message;
            ++count;
        }
    }
    EXPECT_EQ(count, total);
}

struct Change {
    char const* name;
    // Makes the change to the log file and tells where its old lines are now (empty: gone with it).
    std::function<std::filesystem::path(std::filesystem::path const& file)> make;
};

TEST_F(LogTest, ARecordWrittenAfterTheFileIsMovedAsideOrRemovedLandsInANewFileAtThePath)
{
    Change const changes[] = {
        { "moved aside",
            [](std::filesystem::path const& file) {
                auto const aside = file.parent_path() / "logs.aside.jsonl";
                std::filesystem::rename(file, aside);
                return aside;
            } },
        { "removed",
            [](std::filesystem::path const& file) {
                std::filesystem::remove(file);
                return std::filesystem::path();
            } },
    };
    for (auto const& change : changes) {
        SCOPED_TRACE(change.name);
        LOG_INFO("larkspire_app_lib::app", "before");
        auto const old_lines = change.make(log_file());
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(log_file()); }));
        LOG_INFO("larkspire_app_lib::app", "after");

        EXPECT_EQ(messages(), std::vector<std::string> { "after" });
        if (!old_lines.empty()) {
            EXPECT_EQ(messages_of(old_lines), std::vector<std::string> { "before" });
            std::filesystem::remove(old_lines);
        }
        std::filesystem::remove(log_file());
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(log_file()); }));
    }
}

TEST_F(LogTest, RecordsWrittenWhileTheFileIsMovedAsideAreNeitherLostNorDoubled)
{
    auto const aside = m_folder / "logs.aside.jsonl";
    Writers writers(4);
    writers.wait_for(2000);
    std::filesystem::rename(log_file(), aside);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(log_file()); }));
    writers.wait_for(2000);
    writers.stop();

    EXPECT_FALSE(messages_of(aside).empty());
    EXPECT_FALSE(messages().empty());
    expect_each_once_in_order({ aside, log_file() }, 4, writers.written());
}

TEST_F(LogTest, AfterTheHandOverNoRecordLandsInTheFileTaken)
{
    auto const taken = m_folder / "logs.uploading.jsonl";
    Writers writers(4);
    writers.wait_for(2000);
    {
        LockedLogState state;
        ASSERT_TRUE(log_upload::hand_over_log_file(state, taken));
    }
    auto const size_at_hand_over = std::filesystem::file_size(taken);
    writers.wait_for(2000);
    writers.stop();

    EXPECT_EQ(std::filesystem::file_size(taken), size_at_hand_over);
    EXPECT_FALSE(messages().empty());
    expect_each_once_in_order({ taken, log_file() }, 4, writers.written());
}

TEST_F(LogTest, AHandOverFailsWithNothingMovedWhenTheDestinationExists)
{
    auto const taken = m_folder / "logs.uploading.jsonl";
    std::ofstream(taken) << "earlier\n";
    LOG_INFO("larkspire_app_lib::app", "kept");
    {
        LockedLogState state;
        EXPECT_FALSE(log_upload::hand_over_log_file(state, taken));
    }
    LOG_INFO("larkspire_app_lib::app", "still here");
    EXPECT_EQ(messages(), (std::vector<std::string> { "kept", "still here" }));
    std::ifstream in(taken);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier\n");
}

TEST_F(LogTest, AWriteCutShortIsEndedByTheNextSoThatItsLineStaysWhole)
{
    LOG_INFO("larkspire_app_lib::app", "before");
    auto const size = std::filesystem::file_size(log_file());
    // The file may grow by 20 bytes only, as a full disk would let it: the next line is cut short there.
    rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    rlimit cut = limit;
    cut.rlim_cur = size + 20;
    auto const previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
    LOG_INFO("larkspire_app_lib::app", "cut short");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::signal(SIGXFSZ, previous);
    ASSERT_EQ(std::filesystem::file_size(log_file()), size + 20);

    LOG_INFO("larkspire_app_lib::app", "after");
    auto const raw = raw_lines();
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(raw[1].size(), 20u) << "the piece of the line cut short, on a line of its own";
    EXPECT_EQ(nlohmann::json::parse(raw[0]).at("message"), "before");
    EXPECT_EQ(nlohmann::json::parse(raw[2]).at("message"), "after");
}

} // namespace
} // namespace larkspire::logs::test
