// What a log record costs: through the filter, masking, formatting and the append to logs.jsonl; kept in memory
// during an execution; and dropped by the filter. Beside them, in the same program and on the same disk: a bare
// write() of a prebuilt line of the same length, fwrite with fflush, and spdlog's file sink (as it comes: buffered;
// and flushed after each record like our file), each on one thread and on four. Each run checks that its file got
// one line per record, and each figure is the median of five runs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>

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
        // Beside the agent's own folder, not on a tmpfs: the peers and the pipeline write to the same disk.
        auto const base = std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") / ".cache";
        std::filesystem::create_directories(base);
        std::string pattern = (base / "larkspire-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        m_folder = pattern;
    }
    ~TempFolders() override
    {
        // The log file's watch would make logs.jsonl again while the folder goes.
        logs::reset_log_state_for_tests();
        std::error_code error;
        std::filesystem::remove_all(m_folder, error);
    }
    std::filesystem::path app_data_folder() const override { return m_folder; }
    Result<std::filesystem::path> create_app_data_folder() const override { return m_folder; }

private:
    std::filesystem::path m_folder;
};

TempFolders& folders()
{
    static TempFolders instance;
    return instance;
}

// The line the pipeline writes for the benchmark's record, so that the peers write as many bytes.
std::string const& sample_line()
{
    static std::string const line = [] {
        std::string text = fmt::format(R"({{"id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","rpaExecutionId":null,)"
                                       R"("timestamp":"2026-12-19T10:00:00.000000+00:00","level":"INFO",)"
                                       R"("loggerName":"rpa::api","processId":12345,"fileName":"{}","line":80,)"
                                       R"("message":"Clicked at 100000000,480 in window 'Notepad' after 12 ms"}})",
            __FILE__);
        return text + "\n";
    }();
    return line;
}

// The pipeline as the agent runs it: a fresh log folder and a realistic secret list (a few credentials with
// their escaped forms). Set up by the first thread before the loop, whose start every thread waits for.
void set_up_pipeline(benchmark::State& state)
{
    if (state.thread_index() != 0)
        return;
    logs::reset_log_state_for_tests();
    std::filesystem::remove(folders().app_data_folder() / log_upload::log_file_name);
    log_upload::init_log_dir(folders());
    logs::update_secrets([](logs::LogSecrets const&) {
        return logs::LogSecrets { "correct horse battery staple", "\"correct horse battery staple\"", "hunter2!",
            "\"hunter2!\"", "482913" };
    });
}

// The lines of a file; with `bytes`, also its size.
std::size_t lines_of(std::filesystem::path const& file, std::uintmax_t* bytes = nullptr)
{
    std::ifstream in(file, std::ios::binary);
    std::size_t lines = 0;
    std::uintmax_t size = 0;
    for (std::string line; std::getline(in, line); ++lines)
        size += line.size() + 1;
    if (bytes != nullptr)
        *bytes = size;
    return lines;
}

// After the loop (every thread has passed it): the file holds one line per record of every thread, or the run
// did less than its peers.
void check_lines(benchmark::State& state, std::filesystem::path const& file)
{
    if (state.thread_index() != 0)
        return;
    std::uintmax_t bytes = 0;
    auto const lines = lines_of(file, &bytes);
    auto const records = static_cast<std::size_t>(state.iterations()) * static_cast<std::size_t>(state.threads());
    if (lines != records)
        state.SkipWithError(fmt::format("{} lines for {} records in {}", lines, records, file.string()).c_str());
    state.counters["bytes_per_record"] = lines == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(lines);
}

// Each thread's numbers apart from the others' (the same message from two threads would be a repeat) and of one
// length, the sample line's.
void log_records(benchmark::State& state)
{
    int i = 100000000 * (state.thread_index() + 1);
    for (auto _ : state)
        LOG_INFO("larkspire_app_lib::rpa::api", "Clicked at {},{} in window '{}' after {} ms", i++, 480, "Notepad", 12);
    state.SetItemsProcessed(state.iterations());
}

void BM_RecordToFile(benchmark::State& state)
{
    set_up_pipeline(state);
    log_records(state);
    check_lines(state, folders().app_data_folder() / log_upload::log_file_name);
}
BENCHMARK(BM_RecordToFile)->Threads(1)->Threads(4)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RecordKeptInMemory(benchmark::State& state)
{
    set_up_pipeline(state);
    if (state.thread_index() == 0)
        logs::start_execution_log("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
    log_records(state);
    if (state.thread_index() == 0)
        logs::end_execution_log();
}
BENCHMARK(BM_RecordKeptInMemory)->Threads(1)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RecordDroppedByTheFilter(benchmark::State& state)
{
    logs::reset_log_state_for_tests();
    int i = 0;
    for (auto _ : state)
        LOG_DEBUG("hyper::client::pool", "reuse idle connection {} for {}", i++, "example.org");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordDroppedByTheFilter)->Repetitions(5)->ReportAggregatesOnly(true);

// ---- Peers --------------------------------------------------------------------------------------------------

std::filesystem::path peer_file(std::string_view name)
{
    return folders().app_data_folder() / name;
}

// One write() of the prebuilt line per record to a file open in append mode.
void BM_PeerBareWrite(benchmark::State& state)
{
    static int descriptor = -1;
    if (state.thread_index() == 0)
        descriptor
            = ::open(peer_file("write.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string const& line = sample_line();
    for (auto _ : state) {
        if (::write(descriptor, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        ::close(descriptor);
    check_lines(state, peer_file("write.jsonl"));
}
BENCHMARK(BM_PeerBareWrite)->Threads(1)->Threads(4)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PeerFwriteFflush(benchmark::State& state)
{
    static std::FILE* file = nullptr;
    if (state.thread_index() == 0)
        file = std::fopen(peer_file("fwrite.jsonl").c_str(), "w");
    std::string const& line = sample_line();
    for (auto _ : state) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fflush(file);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        std::fclose(file);
    check_lines(state, peer_file("fwrite.jsonl"));
}
BENCHMARK(BM_PeerFwriteFflush)->Threads(1)->Threads(4)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// spdlog formats the same message with its default pattern (time, level, logger name) into a line of about
// the same length.
void spdlog_records(benchmark::State& state, bool flush_each)
{
    static std::shared_ptr<spdlog::logger> logger;
    if (state.thread_index() == 0) {
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
            peer_file(flush_each ? "spdlog-flushed.log" : "spdlog.log").string(), true);
        logger = std::make_shared<spdlog::logger>("rpa::api", std::move(sink));
        if (flush_each)
            logger->flush_on(spdlog::level::info);
    }
    int i = 100000000 * (state.thread_index() + 1);
    for (auto _ : state)
        logger->info("{} Clicked at {},{} in window '{}' after {} ms {}", "1b4e28ba-2fa1-41d2-883f-0016d3cca427", i++,
            480, "Notepad", 12, __FILE__);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        logger->flush();
        logger.reset();
    }
    check_lines(state, peer_file(flush_each ? "spdlog-flushed.log" : "spdlog.log"));
}

void BM_PeerSpdlog(benchmark::State& state)
{
    spdlog_records(state, false);
}
BENCHMARK(BM_PeerSpdlog)->Threads(1)->Threads(4)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PeerSpdlogFlushedEach(benchmark::State& state)
{
    spdlog_records(state, true);
}
BENCHMARK(BM_PeerSpdlogFlushedEach)->Threads(1)->Threads(4)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
