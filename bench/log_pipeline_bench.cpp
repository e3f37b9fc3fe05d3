// What a log record costs: through the filter, masking, formatting and the append to logs.jsonl; kept in memory
// during an execution; and dropped by the filter.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "logs/log.h"
#include "logs/log_file.h"
#include "logs/log_state.h"
#include "logs/memory_log.h"
#include "logs/testing.h"
#include "platform/folders.h"

namespace {

using namespace larkspire;

class TempFolders final : public platform::Folders {
public:
    TempFolders()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "larkspire-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        m_folder = pattern;
    }
    ~TempFolders() override { std::filesystem::remove_all(m_folder); }
    std::filesystem::path app_data_folder() const override { return m_folder; }
    Result<std::filesystem::path> create_app_data_folder() const override { return m_folder; }

private:
    std::filesystem::path m_folder;
};

// The pipeline as the agent runs it: a fresh log folder and a realistic secret list (a few credentials with
// their escaped forms).
class Pipeline {
public:
    Pipeline()
    {
        logs::reset_log_state_for_tests();
        log_upload::init_log_dir(m_folders);
        logs::update_secrets([](logs::LogSecrets const&) {
            return logs::LogSecrets { "correct horse battery staple", "\"correct horse battery staple\"", "hunter2!",
                "\"hunter2!\"", "482913" };
        });
    }
    ~Pipeline() { logs::reset_log_state_for_tests(); }

    void log_records(benchmark::State& state)
    {
        int i = 0;
        for (auto _ : state)
            LOG_INFO(
                "larkspire_app_lib::rpa::api", "Clicked at {},{} in window '{}' after {} ms", i++, 480, "Notepad", 12);
        state.SetItemsProcessed(state.iterations());
    }

private:
    TempFolders m_folders;
};

void BM_RecordToFile(benchmark::State& state)
{
    Pipeline().log_records(state);
}
BENCHMARK(BM_RecordToFile);

void BM_RecordKeptInMemory(benchmark::State& state)
{
    Pipeline pipeline;
    logs::start_execution_log("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
    pipeline.log_records(state);
}
BENCHMARK(BM_RecordKeptInMemory);

void BM_RecordDroppedByTheFilter(benchmark::State& state)
{
    logs::reset_log_state_for_tests();
    int i = 0;
    for (auto _ : state)
        LOG_DEBUG("hyper::client::pool", "reuse idle connection {} for {}", i++, "example.org");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordDroppedByTheFilter);

} // namespace

BENCHMARK_MAIN();
