#include <map>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_fixture.h"
#include "logs/log.h"

namespace larkspire::logs::test {
namespace {

// Lines of a few kilobytes each, so that a write that isn't one append would show as a torn line.
void log_many(int writer, int count)
{
    for (int i = 0; i < count; ++i)
        LOG_INFO("larkspire_app_lib::app", "writer {} line {} {}", writer, i,
            std::string(100 + (i * 997) % 9000, 'a' + writer));
}

TEST_F(LogTest, ProcessesAndThreadsAppendingToOneFileNeverTearALine)
{
#if defined(__SANITIZE_ADDRESS__)
    // gcc 12's sanitizer runtime has no fork handler for its allocator: a child forked while another thread is
    // inside it waits for ever on a lock nobody releases. The appends are the kernel's; the dev build checks them.
    GTEST_SKIP() << "fork() of a threaded process is unsafe under this sanitizer runtime";
#endif
    constexpr int processes = 4;
    constexpr int threads = 2;
    constexpr int per_writer = 1500;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::vector<std::thread> writers;
            for (int t = 0; t < threads; ++t)
                writers.emplace_back(log_many, p * threads + t, per_writer);
            for (auto& writer : writers)
                writer.join();
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::map<int, int> next_line; // Per writer, lines come in its own order.
    std::size_t count = 0;
    for (auto const& text : raw_lines()) {
        auto const line = nlohmann::json::parse(text); // Throws on a torn line.
        int writer = 0;
        int index = 0;
        ASSERT_EQ(std::sscanf(line["message"].get<std::string>().c_str(), "writer %d line %d", &writer, &index), 2);
        EXPECT_EQ(index, next_line[writer]++);
        ++count;
    }
    EXPECT_EQ(count, std::size_t(processes * threads * per_writer));
}

} // namespace
} // namespace larkspire::logs::test
