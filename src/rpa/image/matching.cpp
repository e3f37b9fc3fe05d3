#include "rpa/image/matching.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <exception>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/thread.h"
#include "base/try.h"
#include "rpa/image/fft_plans.h"

namespace larkspire::rpa::matching {

namespace {

using Complex = std::complex<double>;
__extension__ typedef unsigned __int128 u128; // Exact window tests of flat needles.

constexpr auto worker_died = "A thread of the cross-correlation panicked";
constexpr auto no_memory = "There is not enough memory for the cross-correlation";

bool is_5_smooth(std::uint64_t n)
{
    for (std::uint64_t factor : { 2, 3, 5 })
        while (n % factor == 0)
            n /= factor;
    return n == 1;
}

std::uint64_t next_5_smooth(std::uint64_t n)
{
    n = std::max<std::uint64_t>(n, 1);
    while (!is_5_smooth(n))
        ++n;
    return n;
}

unsigned processors(CorrelateOptions const& options)
{
    if (options.threads != 0)
        return options.threads;
    return std::max(std::thread::hardware_concurrency(), 1U);
}

// A needle is flat when every channel holds one value. Tested exactly: the double-precision variance of a
// one-colour needle is not always below epsilon (a 7 x 7 needle of 255 gives 7e-12).
bool is_flat(Image const& needle)
{
    auto const channels = needle.channels;
    auto const* samples = needle.samples.data();
    auto const count = needle.samples.size();
    for (std::size_t index = channels; index < count; ++index)
        if (samples[index] != samples[index % channels])
            return false;
    return true;
}

struct NeedleStatistics {
    std::vector<double> means;
    double inv_area = 0;
    double norm = 0; // Root of the summed squared deviations over all channels.
};

NeedleStatistics needle_statistics(Image const& needle)
{
    auto const channels = needle.channels;
    NeedleStatistics statistics;
    statistics.inv_area = 1.0 / static_cast<double>(needle.width * needle.height);
    std::vector<double> sums(channels), squares(channels);
    for (std::size_t index = 0; index < needle.samples.size(); ++index) {
        double const value = needle.samples[index];
        sums[index % channels] += value;
        squares[index % channels] += value * value;
    }
    double total = 0;
    for (std::size_t k = 0; k < channels; ++k) {
        double const mean = sums[k] * statistics.inv_area;
        double const variance = squares[k] * statistics.inv_area - mean * mean;
        statistics.means.push_back(mean);
        total += std::max(variance, 0.0);
    }
    statistics.norm = std::sqrt(total) / std::sqrt(statistics.inv_area);
    return statistics;
}

// Rows 0 ... rows - 1 cut into bands of ceil(rows / min(rows, parts)) whole rows; the last may be shorter.
struct Bands {
    Bands(std::uint64_t rows, std::uint64_t parts)
        : rows(rows)
        , size(rows == 0 ? 1 : (rows + std::min(rows, parts) - 1) / std::min(rows, parts))
        , count((rows + size - 1) / size)
    {
    }
    std::uint64_t first(std::size_t band) const { return band * size; }
    std::uint64_t last(std::size_t band) const { return std::min(rows, (band + 1) * size); }

    std::uint64_t rows;
    std::uint64_t size;
    std::size_t count;
};

// Table rows first + 1 ... last from image rows first ... last - 1, each summed along its own row only; the
// columns are summed afterwards (sum_columns). Channels is the image's channel count when known at compile time.
template <std::uint64_t Channels>
void sum_rows(Image const& image, IntegralTables& tables, std::uint64_t first, std::uint64_t last)
{
    auto const channels = Channels != 0 ? Channels : image.channels;
    std::size_t const row_entries = tables.table_width * channels;
    std::size_t const row_samples = image.width * channels;
    // In registers when the channel count is known.
    std::conditional_t<Channels != 0, std::array<std::uint32_t, Channels>, std::vector<std::uint32_t>> row_sums {};
    std::conditional_t<Channels != 0, std::array<std::uint64_t, Channels>, std::vector<std::uint64_t>> row_squares {};
    if constexpr (Channels == 0) {
        row_sums.resize(channels);
        row_squares.resize(channels);
    }
    for (std::uint64_t y = first; y < last; ++y) {
        std::uint32_t* sums = tables.sums.data() + (y + 1) * row_entries;
        std::uint64_t* squares = tables.squares.data() + (y + 1) * row_entries;
        std::uint8_t const* samples = image.samples.data() + y * row_samples;
        std::fill(row_sums.begin(), row_sums.end(), 0);
        std::fill(row_squares.begin(), row_squares.end(), 0);
        std::fill_n(sums, channels, 0);
        std::fill_n(squares, channels, 0);
        for (std::size_t x = 0; x < row_samples; x += channels) {
            for (std::uint64_t k = 0; k < channels; ++k) {
                std::uint32_t const value = samples[x + k];
                row_sums[k] += value;
                row_squares[k] += value * value;
                sums[channels + x + k] = row_sums[k];
                squares[channels + x + k] = row_squares[k];
            }
        }
    }
}

// Adds each table row to the one below it, top to bottom, in entries first ... last - 1 of every row: the same
// wrapping sums as one pass over whole rows, since each entry's column is summed on its own.
void sum_columns(IntegralTables& tables, std::uint64_t table_height, std::size_t first, std::size_t last)
{
    std::size_t const row_entries = tables.table_width * tables.channels;
    for (std::uint64_t y = 2; y < table_height; ++y) {
        std::uint32_t* sums = tables.sums.data() + y * row_entries;
        std::uint64_t* squares = tables.squares.data() + y * row_entries;
        for (std::size_t entry = first; entry < last; ++entry) {
            sums[entry] += sums[entry - row_entries];
            squares[entry] += squares[entry - row_entries];
        }
    }
}

// Window sums of channel k at position (x, y) for a w x h needle, in the tables' wrapping arithmetic.
struct WindowSums {
    std::uint32_t const* sums;
    std::uint64_t const* squares;
    std::size_t right;  // Offset of the window's right edge from its left edge, in table entries.
    std::size_t bottom; // Offset of its bottom edge from its top edge.

    std::uint32_t sum(std::size_t top_left) const
    {
        return sums[top_left + bottom + right] + sums[top_left] - sums[top_left + right] - sums[top_left + bottom];
    }
    std::uint64_t square(std::size_t top_left) const
    {
        return squares[top_left + bottom + right] + squares[top_left] - squares[top_left + right]
            - squares[top_left + bottom];
    }
};

WindowSums window_sums(IntegralTables const& tables, Image const& needle)
{
    auto const channels = tables.channels;
    return { tables.sums.data(), tables.squares.data(), needle.width * channels,
        needle.height * tables.table_width * channels };
}

// The terms of each position of a row, kept between the two loops of score_row.
struct RowTerms {
    std::vector<double> cross;   // g: the raw cross term less the window sums times the needle's means.
    std::vector<double> squares; // m2: the window sums squared.
    std::vector<double> energy;  // s2: the window's summed squares.
};

// score() for count positions of one row: the terms first, then the coefficients in a loop of their own that
// the compiler can vectorise (the same operations in the same order, so the same values).
template <std::uint64_t Channels>
void score_row(double const* raw, double tile_area, WindowSums const& window, std::size_t top_left,
    std::uint64_t channels, NeedleStatistics const& statistics, std::uint64_t count, float* target, RowTerms& terms)
{
    if constexpr (Channels != 0)
        channels = Channels;
    double* cross = terms.cross.data();
    double* squares = terms.squares.data();
    double* energy = terms.energy.data();
    double const* means = statistics.means.data();
    for (std::uint64_t q = 0; q < count; ++q) {
        double g = raw[q] / tile_area;
        double m2 = 0;
        double s2 = 0;
        std::size_t const at = top_left + q * channels;
        for (std::uint64_t k = 0; k < channels; ++k) {
            double const a = window.sum(at + k);
            double const e = static_cast<double>(window.square(at + k));
            g -= a * means[k];
            m2 += a * a;
            s2 += e;
        }
        cross[q] = g;
        squares[q] = m2;
        energy[q] = s2;
    }
    double const inv_area = statistics.inv_area;
    double const norm = statistics.norm;
    for (std::uint64_t q = 0; q < count; ++q) {
        double const g = cross[q];
        double const s2 = energy[q];
        double const d = std::max(s2 - squares[q] * inv_area, 0.0);
        double const limit = std::min(s2 * 1.1920928955078125e-6, 0.5);
        double const root = std::sqrt(d) * norm; // Taken always, so that the loop needs no branch.
        double const t = d > limit ? root : 0.0;
        double const magnitude = std::abs(g);
        // Divided always too, by 1 where t is 0 (the quotient is unused there).
        double const ratio = g / (t > 0 ? t : 1.0);
        double const sign = g > 0 ? 1.0 : -1.0;
        double const result = magnitude < t ? ratio : (magnitude < 1.125 * t ? sign : 0.0);
        target[q] = static_cast<float>(result);
    }
}

// A flat needle matches only windows of its own colour: 1 where the window is flat too and its means lie
// within 0.5 of the needle's, 0 elsewhere. Both tests run in exact integer arithmetic.
void score_flat_rows(
    Image const& needle, IntegralTables const& tables, ScoreMap& map, std::uint64_t first, std::uint64_t last)
{
    auto const channels = tables.channels;
    auto const window = window_sums(tables, needle);
    u128 const area = static_cast<u128>(needle.width) * needle.height;
    for (std::uint64_t y = first; y < last; ++y) {
        for (std::uint64_t x = 0; x < map.width; ++x) {
            std::size_t const top_left = (y * tables.table_width + x) * channels;
            bool same = true;
            for (std::uint64_t k = 0; k < channels && same; ++k) {
                u128 const sum = window.sum(top_left + k);
                u128 const square = window.square(top_left + k);
                u128 const expected = area * needle.samples[k];
                u128 const distance = sum > expected ? sum - expected : expected - sum;
                same = area * square == sum * sum && 2 * distance <= area;
            }
            map.scores[y * map.width + x] = same ? 1.0F : 0.0F;
        }
    }
}

// Complex products of the tile's bins and the needle's conjugated bins, added to (or stored in) acc. Written
// out because std::complex's operator* takes the slow NaN-checking path.
void multiply_spectra(Complex const* tile, Complex const* needle, Complex* acc, std::size_t count, bool first)
{
    auto const* a = reinterpret_cast<double const*>(tile);
    auto const* b = reinterpret_cast<double const*>(needle);
    auto* out = reinterpret_cast<double*>(acc);
    if (first) {
        for (std::size_t i = 0; i < 2 * count; i += 2) {
            out[i] = a[i] * b[i] - a[i + 1] * b[i + 1];
            out[i + 1] = a[i] * b[i + 1] + a[i + 1] * b[i];
        }
    } else {
        for (std::size_t i = 0; i < 2 * count; i += 2) {
            out[i] += a[i] * b[i] - a[i + 1] * b[i + 1];
            out[i + 1] += a[i] * b[i + 1] + a[i + 1] * b[i];
        }
    }
}

// An FFT buffer that keeps its memory and grows when a larger tile needs it.
template <typename T> struct GrowingBuffer {
    FftBuffer<T> buffer;
    std::size_t capacity = 0;

    Result<> reserve(std::size_t count)
    {
        if (count <= capacity)
            return {};
        buffer.reset();
        capacity = 0;
        auto made = [&] {
            if constexpr (std::is_same_v<T, double>)
                return real_buffer(count);
            else
                return complex_buffer(count);
        }();
        if (!made)
            return std::unexpected(std::move(made).error());
        buffer = std::move(*made);
        capacity = count;
        return {};
    }
    T* get() const { return buffer.get(); }
};

// What one worker transforms a tile in: its samples (and afterwards the correlation), the spectrum of each
// channel and the products' sum.
struct TileBuffers {
    GrowingBuffer<double> real;
    RowTerms terms;
    std::vector<GrowingBuffer<Complex>> spectra;
    GrowingBuffer<Complex> accumulator;
};

template <typename T> Result<> reserve_vector(T& vector, std::size_t count)
{
    try {
        vector.resize(count);
    } catch (std::bad_alloc const&) {
        return error_text(no_memory);
    } catch (std::length_error const&) {
        return error_text(no_memory);
    }
    return {};
}

} // namespace

struct Workspace::Memory {
    std::vector<TileBuffers> workers;
    std::vector<GrowingBuffer<Complex>> needle_spectra;
    std::vector<ScoreMap> maps; // Handed back, for the next correlations.
    // The haystack's channels one after another, so that a tile's samples are read in runs of one channel.
    std::vector<std::uint8_t> planes;
};

Workspace::Workspace()
    : m_memory(std::make_unique<Memory>())
{
}
Workspace::Workspace(Workspace&&) noexcept = default;
Workspace& Workspace::operator=(Workspace&&) noexcept = default;
Workspace::~Workspace() = default;

void Workspace::recycle(ScoreMap map)
{
    if (map.scores.capacity() != 0)
        m_memory->maps.push_back(std::move(map));
}

struct WorkspaceMemory {
    static Workspace::Memory& of(Workspace& workspace) { return *workspace.m_memory; }
};

struct HaystackTables {
    static std::mutex& lock(Haystack const& haystack) { return haystack.m_tables_lock; }
    static IntegralTables& tables(Haystack const& haystack) { return haystack.m_tables; }
    static void set_built(Haystack const& haystack) { haystack.m_tables_built.store(true, std::memory_order_release); }
};

namespace {

// One needle of a batch.
struct Job {
    Image const* needle = nullptr;
    bool flat = false;
    NeedleStatistics statistics;
    std::size_t group = 0;
    std::size_t first_spectrum = 0; // Index of its channel 0 in the batch's needle spectra.
    ScoreMap map;
    std::optional<CorrelateError> error;
    std::atomic<bool> failed { false };       // Set by a worker whose task of this job died.
    std::atomic<std::size_t> remaining { 0 }; // Tasks left; the worker that ends the last one stamps done.
    std::chrono::steady_clock::time_point done;
};

// Needles of one size share a tile size, tile grid and the haystack's tile spectra.
struct Group {
    std::shared_ptr<TilePlans const> plans;
    std::uint64_t needle_width = 0;
    std::uint64_t needle_height = 0;
    std::uint64_t valid_x = 0; // Positions per tile across: N_x - w + 1.
    std::uint64_t valid_y = 0;
    std::uint64_t across = 0;
    std::uint64_t down = 0;
    std::vector<std::size_t> jobs;
    std::size_t count() const { return across * down; }
    std::size_t cost() const { return plans->rows() * plans->columns() * (1 + jobs.size()); }
};

struct Task {
    enum class Kind { TableRows, TableColumns, Planes, NeedleSpectrum, Tile, FlatRows };
    Kind kind;
    std::size_t item = 0;    // The job, or the group.
    std::uint64_t first = 0; // Rows, entries, the channel or the tile.
    std::uint64_t last = 0;
};

// One cross_correlate_each: the phases of tasks that a set of worker threads runs, each phase after the one
// before it has ended on every worker.
class Batch {
public:
    Batch(Haystack const& haystack, std::span<Image const* const> needles, Workspace& workspace,
        CorrelateOptions const& options)
        : m_haystack(haystack)
        , m_image(haystack.image())
        , m_memory(WorkspaceMemory::of(workspace))
        , m_options(options)
        , m_jobs(needles.size())
    {
        for (std::size_t index = 0; index < needles.size(); ++index)
            m_jobs[index].needle = needles[index];
    }

    std::vector<Correlation> run()
    {
        prepare();
        if (std::ranges::any_of(m_phases, [](std::vector<Task> const& phase) { return !phase.empty(); }))
            work();
        std::vector<Correlation> results;
        results.reserve(m_jobs.size());
        for (auto& job : m_jobs) {
            if (!job.error && (m_tables_failed || job.failed.load()))
                job.error = CorrelateError::failed(worker_died);
            if (job.error) {
                if (job.map.scores.capacity() != 0)
                    m_memory.maps.push_back(std::move(job.map));
                results.push_back({ std::unexpected(std::move(*job.error)), job.done });
            } else {
                results.push_back({ std::move(job.map), job.done });
            }
        }
        return results;
    }

private:
    void prepare()
    {
        auto const& haystack = m_image;
        bool const haystack_whole = haystack.samples.size() == haystack.width * haystack.height * haystack.channels;
        std::vector<std::size_t> searched;
        for (std::size_t index = 0; index < m_jobs.size(); ++index) {
            auto& job = m_jobs[index];
            Image const& needle = *job.needle;
            if (haystack.width < needle.width || needle.width < 1 || needle.height < 1
                || needle.height > haystack.height || needle.channels != haystack.channels)
                job.error = CorrelateError::needle_too_large();
            else if (!haystack_whole || needle.samples.size() != needle.width * needle.height * needle.channels)
                job.error = CorrelateError::failed("The samples of an image do not match its size");
            else
                searched.push_back(index);
        }
        if (searched.empty())
            return;
        m_threads = processors(m_options);

        // The tables: built here unless an earlier correlation did; the lock keeps a concurrent one waiting.
        m_tables_lock = std::unique_lock(HaystackTables::lock(m_haystack));
        if (m_haystack.has_tables())
            m_tables_lock.unlock();
        else if (auto made = plan_tables(); !made) {
            fail_all(searched, CorrelateError::failed(std::move(made).error().message));
            return;
        }

        std::vector<Task> spectra;
        std::vector<Task> scoring;
        for (std::size_t index : searched) {
            auto& job = m_jobs[index];
            Image const& needle = *job.needle;
            job.map.width = haystack.width - needle.width + 1;
            job.map.height = haystack.height - needle.height + 1;
            if (auto made = map_memory(job.map); !made) {
                job.error = CorrelateError::failed(std::move(made).error().message);
                continue;
            }
            job.flat = is_flat(needle);
            if (job.flat) {
                Bands const bands(job.map.height, m_threads);
                for (std::size_t band = 0; band < bands.count; ++band)
                    scoring.push_back({ Task::Kind::FlatRows, index, bands.first(band), bands.last(band) });
                job.remaining = bands.count;
                continue;
            }
            auto const tile = tile_size(haystack.width, haystack.height, needle.width, needle.height);
            if (tile.width > INT_MAX || tile.height > INT_MAX) {
                job.error = CorrelateError::failed(
                    fmt::format("A tile of {} x {} samples is too large for the FFT", tile.width, tile.height));
                continue;
            }
            job.statistics = needle_statistics(needle);
            auto found = std::ranges::find_if(m_groups, [&](Group const& group) {
                return group.needle_width == needle.width && group.needle_height == needle.height;
            });
            if (found == m_groups.end()) {
                auto planned = tile_plans(tile.height, tile.width);
                if (!planned) {
                    job.error = CorrelateError::failed(std::move(planned).error());
                    continue;
                }
                Group group;
                group.plans = std::move(*planned);
                group.needle_width = needle.width;
                group.needle_height = needle.height;
                group.valid_x = tile.width - needle.width + 1;
                group.valid_y = tile.height - needle.height + 1;
                group.across = (job.map.width + group.valid_x - 1) / group.valid_x;
                group.down = (job.map.height + group.valid_y - 1) / group.valid_y;
                m_groups.push_back(std::move(group));
                found = m_groups.end() - 1;
            }
            job.group = static_cast<std::size_t>(found - m_groups.begin());
            job.first_spectrum = m_spectra_count;
            m_spectra_count += needle.channels;
            found->jobs.push_back(index);
            for (std::uint64_t k = 0; k < needle.channels; ++k)
                spectra.push_back({ Task::Kind::NeedleSpectrum, index, k, 0 });
        }

        if (auto made = tile_memory(); !made) {
            for (auto const& group : m_groups)
                for (std::size_t index : group.jobs)
                    m_jobs[index].error = CorrelateError::failed(made.error().message);
            m_groups.clear();
            spectra.clear();
        }
        if (!m_groups.empty() && haystack.channels > 1) {
            if (auto made = reserve_vector(m_memory.planes, haystack.samples.size()); made) {
                Bands const bands(haystack.height, m_threads);
                for (std::size_t band = 0; band < bands.count; ++band)
                    spectra.push_back({ Task::Kind::Planes, 0, bands.first(band), bands.last(band) });
            } else {
                for (auto const& group : m_groups)
                    for (std::size_t index : group.jobs)
                        m_jobs[index].error = CorrelateError::failed(made.error().message);
                m_groups.clear();
                spectra.clear();
            }
        }
        for (std::size_t group = 0; group < m_groups.size(); ++group) {
            for (std::size_t tile = 0; tile < m_groups[group].count(); ++tile)
                scoring.push_back({ Task::Kind::Tile, group, tile, 0 });
            for (std::size_t index : m_groups[group].jobs)
                m_jobs[index].remaining = m_groups[group].count();
        }
        // The dearest tiles first, so that the last ones to end are short.
        std::ranges::stable_sort(scoring, std::greater {},
            [&](Task const& task) { return task.kind == Task::Kind::Tile ? m_groups[task.item].cost() : 0; });

        m_phases[first_phase].insert(m_phases[first_phase].end(), spectra.begin(), spectra.end());
        m_phases[scoring_phase] = std::move(scoring);
    }

    // The table tasks of the first phases: rows summed in bands, then columns in strips.
    Result<> plan_tables()
    {
        auto& tables = HaystackTables::tables(m_haystack);
        tables.table_width = m_image.width + 1;
        tables.channels = m_image.channels;
        std::size_t const row_entries = tables.table_width * tables.channels;
        m_table_height = m_image.height + 1;
        TRY(reserve_vector(tables.sums, row_entries * m_table_height));
        TRY(reserve_vector(tables.squares, row_entries * m_table_height));
        std::fill_n(tables.sums.begin(), row_entries, 0);
        std::fill_n(tables.squares.begin(), row_entries, 0);
        m_building_tables = true;

        bool const small = row_entries * m_image.height < (std::size_t { 1 } << 16);
        std::uint64_t const parts = small ? 1 : m_threads;
        Bands const rows(m_image.height, parts);
        for (std::size_t band = 0; band < rows.count; ++band)
            m_phases[first_phase].push_back({ Task::Kind::TableRows, 0, rows.first(band), rows.last(band) });
        // Strips of whole cache lines of sums.
        constexpr std::size_t line = 16;
        std::size_t const lines = (row_entries + line - 1) / line;
        Bands const strips(lines, parts);
        for (std::size_t strip = 0; strip < strips.count; ++strip)
            m_phases[tables_phase].push_back({ Task::Kind::TableColumns, 0, strips.first(strip) * line,
                std::min(row_entries, strips.last(strip) * line) });
        return {};
    }

    Result<> map_memory(ScoreMap& map)
    {
        std::size_t const count = map.width * map.height;
        // The smallest kept map that is large enough.
        auto best = m_memory.maps.end();
        for (auto at = m_memory.maps.begin(); at != m_memory.maps.end(); ++at)
            if (at->scores.capacity() >= count
                && (best == m_memory.maps.end() || at->scores.capacity() < best->scores.capacity()))
                best = at;
        if (best != m_memory.maps.end()) {
            map.scores = std::move(best->scores);
            m_memory.maps.erase(best);
        }
        return reserve_vector(map.scores, count);
    }

    Result<> tile_memory()
    {
        std::size_t largest_real = 0;
        std::size_t largest_columns = 0;
        std::size_t largest_bins = 0;
        std::size_t shared_channels = 0;
        for (auto const& group : m_groups) {
            largest_real = std::max(largest_real, group.plans->rows() * group.plans->columns());
            largest_columns = std::max(largest_columns, group.plans->columns());
            largest_bins = std::max(largest_bins, group.plans->rows() * group.plans->bins());
            if (group.jobs.size() > 1)
                shared_channels = m_image.channels;
        }
        if (m_groups.empty())
            return {};
        if (m_memory.needle_spectra.size() < m_spectra_count)
            m_memory.needle_spectra.resize(m_spectra_count);
        for (auto const& group : m_groups) {
            std::size_t const bins = group.plans->rows() * group.plans->bins();
            for (std::size_t index : group.jobs)
                for (std::uint64_t k = 0; k < m_image.channels; ++k)
                    TRY(m_memory.needle_spectra[m_jobs[index].first_spectrum + k].reserve(bins));
        }
        if (m_memory.workers.size() < m_threads)
            m_memory.workers.resize(m_threads);
        for (std::size_t worker = 0; worker < m_threads; ++worker) {
            auto& buffers = m_memory.workers[worker];
            TRY(buffers.real.reserve(largest_real));
            TRY(reserve_vector(buffers.terms.cross, largest_columns));
            TRY(reserve_vector(buffers.terms.squares, largest_columns));
            TRY(reserve_vector(buffers.terms.energy, largest_columns));
            TRY(buffers.accumulator.reserve(largest_bins));
            if (buffers.spectra.size() < std::max<std::size_t>(shared_channels, 1))
                buffers.spectra.resize(std::max<std::size_t>(shared_channels, 1));
            for (std::size_t k = 0; k < std::max<std::size_t>(shared_channels, 1); ++k)
                TRY(buffers.spectra[k].reserve(largest_bins));
        }
        return {};
    }

    void fail_all(std::vector<std::size_t> const& jobs, CorrelateError const& error)
    {
        for (std::size_t index : jobs)
            m_jobs[index].error = error;
    }

    // Starts the workers, waits for them to run every task and joins them. The workers take the tasks in phase
    // order; a task waits for the phases before its own only where it needs their results, and those tasks are
    // all taken already, by workers that wait for nothing later.
    void work()
    {
        std::size_t largest_phase = 0;
        for (std::size_t phase = 0; phase < phases; ++phase) {
            largest_phase = std::max(largest_phase, m_phases[phase].size());
            m_left[phase] = m_phases[phase].size();
            for (auto const& task : m_phases[phase])
                m_tasks.push_back({ task, phase });
        }
        std::size_t const wanted = std::max<std::size_t>(std::min<std::size_t>(largest_phase, m_threads), 1);
        if (m_memory.workers.size() < wanted)
            m_memory.workers.resize(wanted); // Buffers for table and flat tasks need none.
        std::latch gate(1);
        std::atomic<bool> abandoned { false };
        std::optional<std::string> start_failure;
        std::vector<NamedThread> workers;
        workers.reserve(wanted);
        for (std::size_t index = 0; index < wanted; ++index) {
            auto started = NamedThread::start(fmt::format("matching {}", index), [&, index](std::stop_token) {
                gate.wait();
                if (!abandoned.load())
                    run_tasks(m_memory.workers[index]);
            });
            if (!started) {
                start_failure = fmt::format(
                    "A thread of the cross-correlation could not be started: {}", started.error().message);
                break;
            }
            workers.push_back(std::move(*started));
        }
        if (start_failure)
            abandoned = true;
        gate.count_down();
        for (auto& worker : workers)
            worker.join();

        if (start_failure) {
            for (auto& job : m_jobs)
                if (!job.error)
                    job.error = CorrelateError::failed(*start_failure);
        } else if (m_building_tables && !m_tables_failed) {
            HaystackTables::set_built(m_haystack);
        }
        if (m_tables_lock.owns_lock())
            m_tables_lock.unlock();
    }

    void run_tasks(TileBuffers& buffers)
    {
        while (true) {
            std::size_t const index = m_next.fetch_add(1);
            if (index >= m_tasks.size())
                return;
            auto const& [task, phase] = m_tasks[index];
            run_task(task, buffers);
            if (m_left[phase].fetch_sub(1) == 1)
                m_left[phase].notify_all();
        }
    }

    // Until every task of phase and of the phases before it has ended.
    void wait_for(std::size_t phase)
    {
        for (std::size_t earlier = 0; earlier <= phase; ++earlier)
            for (std::size_t left = m_left[earlier].load(); left != 0; left = m_left[earlier].load())
                m_left[earlier].wait(left);
    }

    void run_task(Task const& task, TileBuffers& buffers)
    {
        switch (task.kind) {
        case Task::Kind::TableColumns:
            wait_for(first_phase);
            [[fallthrough]];
        case Task::Kind::TableRows:
            try {
                build_tables(task);
            } catch (...) {
                m_tables_failed = true;
            }
            return;
        case Task::Kind::Planes:
            split_planes(task.first, task.last);
            return;
        case Task::Kind::NeedleSpectrum:
            guarded(task.item, [&] { needle_spectrum(m_jobs[task.item], task.first, buffers); });
            return;
        case Task::Kind::FlatRows: {
            wait_for(tables_phase);
            auto& job = m_jobs[task.item];
            if (!m_tables_failed)
                guarded(task.item, [&] {
                    score_flat_rows(*job.needle, HaystackTables::tables(m_haystack), job.map, task.first, task.last);
                });
            finish(job);
            return;
        }
        case Task::Kind::Tile:
            tile(m_groups[task.item], task.first, buffers);
            return;
        }
    }

    template <typename Body> void guarded(std::size_t job, Body const& body)
    {
        if (m_jobs[job].failed.load(std::memory_order_relaxed))
            return;
        try {
            body();
        } catch (...) {
            m_jobs[job].failed = true;
        }
    }

    void finish(Job& job)
    {
        if (job.remaining.fetch_sub(1) != 1)
            return;
        if (m_options.after_needle && !m_tables_failed)
            guarded(static_cast<std::size_t>(&job - m_jobs.data()),
                [&] { m_options.after_needle(static_cast<std::size_t>(&job - m_jobs.data()), job.map); });
        job.done = std::chrono::steady_clock::now();
    }

    void build_tables(Task const& task)
    {
        auto& tables = HaystackTables::tables(m_haystack);
        if (task.kind == Task::Kind::TableColumns)
            return sum_columns(tables, m_table_height, task.first, task.last);
        switch (m_image.channels) {
        case 1:
            return sum_rows<1>(m_image, tables, task.first, task.last);
        case 3:
            return sum_rows<3>(m_image, tables, task.first, task.last);
        default:
            return sum_rows<0>(m_image, tables, task.first, task.last);
        }
    }

    // Rows first ... last - 1 of each channel into its plane.
    void split_planes(std::uint64_t first, std::uint64_t last)
    {
        auto const channels = m_image.channels;
        std::size_t const plane = m_image.width * m_image.height;
        for (std::uint64_t k = 0; k < channels; ++k) {
            std::uint8_t* target = m_memory.planes.data() + k * plane;
            for (std::size_t at = first * m_image.width; at < last * m_image.width; ++at)
                target[at] = m_image.samples[at * channels + k];
        }
    }

    // Channel k of the needle at the tile's top left, zero elsewhere, transformed and conjugated, so that its
    // product with a tile's spectrum correlates.
    void needle_spectrum(Job const& job, std::uint64_t k, TileBuffers& buffers)
    {
        Image const& needle = *job.needle;
        TilePlans const& plans = *m_groups[job.group].plans;
        std::size_t const columns = plans.columns();
        double* real = buffers.real.get();
        std::memset(real, 0, plans.rows() * columns * sizeof(double));
        for (std::uint64_t r = 0; r < needle.height; ++r)
            for (std::uint64_t q = 0; q < needle.width; ++q)
                real[r * columns + q] = needle.samples[(r * needle.width + q) * needle.channels + k];
        Complex* spectrum = m_memory.needle_spectra[job.first_spectrum + k].get();
        plans.forward(real, spectrum);
        for (std::size_t bin = 0; bin < plans.rows() * plans.bins(); ++bin)
            spectrum[bin] = std::conj(spectrum[bin]);
    }

    // One tile of every needle of the group: the haystack's spectrum of each channel, then for each needle the
    // products' inverse, scored at the tile's own positions, which no other tile covers.
    void tile(Group const& group, std::size_t tile, TileBuffers& buffers)
    {
        auto const& haystack = m_image;
        auto const channels = haystack.channels;
        TilePlans const& plans = *group.plans;
        auto const tile_width = plans.columns();
        auto const tile_height = plans.rows();
        auto const bin_count = tile_height * plans.bins();
        std::uint64_t const x0 = (tile % group.across) * group.valid_x;
        std::uint64_t const y0 = (tile / group.across) * group.valid_y;
        std::uint64_t const columns = std::min<std::uint64_t>(tile_width, haystack.width - x0);
        std::uint64_t const rows = std::min<std::uint64_t>(tile_height, haystack.height - y0);
        bool const partial = columns < tile_width || rows < tile_height;
        bool const shared = group.jobs.size() > 1;
        double* real = buffers.real.get();

        std::vector<std::size_t> live;
        for (std::size_t index : group.jobs) {
            guarded(index, [&] {
                if (m_options.before_tile)
                    m_options.before_tile(tile);
                live.push_back(index);
            });
        }
        auto const transform = [&](std::uint64_t k, Complex* spectrum) {
            if (partial) // A whole tile overwrites every sample; the forward transform keeps its input.
                std::memset(real, 0, tile_width * tile_height * sizeof(double));
            // A gray image is its own plane.
            auto const* plane = channels == 1 ? haystack.samples.data()
                                              : m_memory.planes.data() + k * haystack.width * haystack.height;
            for (std::uint64_t r = 0; r < rows; ++r) {
                auto const* source = plane + (y0 + r) * haystack.width + x0;
                double* target = real + r * tile_width;
                for (std::uint64_t q = 0; q < columns; ++q)
                    target[q] = source[q];
            }
            plans.forward(real, spectrum);
        };
        auto const needle_bins = [&](std::size_t index, std::uint64_t k) {
            return m_memory.needle_spectra[m_jobs[index].first_spectrum + k].get();
        };
        try {
            if (!live.empty() && !m_tables_failed) {
                wait_for(first_phase); // The planes and the needles' spectra.
                if (shared) {
                    for (std::uint64_t k = 0; k < channels; ++k)
                        transform(k, buffers.spectra[k].get());
                } else {
                    for (std::uint64_t k = 0; k < channels; ++k) {
                        transform(k, buffers.spectra[0].get());
                        multiply_spectra(buffers.spectra[0].get(), needle_bins(live.front(), k),
                            buffers.accumulator.get(), bin_count, k == 0);
                    }
                }
            }
        } catch (...) {
            for (std::size_t index : live)
                m_jobs[index].failed = true;
            live.clear();
        }
        if (!live.empty())
            wait_for(tables_phase);
        for (std::size_t index : live) {
            guarded(index, [&] {
                if (shared)
                    for (std::uint64_t k = 0; k < channels; ++k)
                        multiply_spectra(buffers.spectra[k].get(), needle_bins(index, k), buffers.accumulator.get(),
                            bin_count, k == 0);
                plans.inverse(buffers.accumulator.get(), real);
                score_tile(m_jobs[index], group, x0, y0, buffers, tile_width * tile_height);
            });
        }
        for (std::size_t index : group.jobs)
            finish(m_jobs[index]);
    }

    void score_tile(
        Job& job, Group const& group, std::uint64_t x0, std::uint64_t y0, TileBuffers& buffers, std::uint64_t samples)
    {
        switch (m_image.channels) {
        case 1:
            return score_tile<1>(job, group, x0, y0, buffers, samples);
        case 3:
            return score_tile<3>(job, group, x0, y0, buffers, samples);
        default:
            return score_tile<0>(job, group, x0, y0, buffers, samples);
        }
    }

    template <std::uint64_t Channels>
    void score_tile(
        Job& job, Group const& group, std::uint64_t x0, std::uint64_t y0, TileBuffers& buffers, std::uint64_t samples)
    {
        double const* real = buffers.real.get();
        auto const& tables = HaystackTables::tables(m_haystack);
        auto const channels = tables.channels;
        auto const window = window_sums(tables, *job.needle);
        auto const tile_width = group.plans->columns();
        double const tile_area = static_cast<double>(samples);
        ScoreMap& map = job.map;
        std::uint64_t const valid_rows = std::min(group.valid_y, map.height - y0);
        std::uint64_t const valid_columns = std::min(group.valid_x, map.width - x0);
        for (std::uint64_t r = 0; r < valid_rows; ++r) {
            double const* source = real + r * tile_width;
            float* target = map.scores.data() + (y0 + r) * map.width + x0;
            std::size_t const row_start = ((y0 + r) * tables.table_width + x0) * channels;
            score_row<Channels>(
                source, tile_area, window, row_start, channels, job.statistics, valid_columns, target, buffers.terms);
        }
    }

    Haystack const& m_haystack;
    Image const& m_image;
    Workspace::Memory& m_memory;
    CorrelateOptions const& m_options;
    std::vector<Job> m_jobs;
    std::vector<Group> m_groups;
    std::size_t m_spectra_count = 0;
    unsigned m_threads = 1;
    std::unique_lock<std::mutex> m_tables_lock;
    bool m_building_tables = false;
    std::uint64_t m_table_height = 0;
    std::atomic<bool> m_tables_failed { false };
    // The tables' rows, the haystack's planes and the needles' spectra; the tables' columns; the scores.
    static constexpr std::size_t first_phase = 0;
    static constexpr std::size_t tables_phase = 1;
    static constexpr std::size_t scoring_phase = 2;
    static constexpr std::size_t phases = 3;
    std::array<std::vector<Task>, phases> m_phases;
    std::array<std::atomic<std::size_t>, phases> m_left {}; // Tasks of each phase not yet ended.
    std::vector<std::pair<Task, std::size_t>> m_tasks;      // With their phases, in the order taken.
    std::atomic<std::size_t> m_next { 0 };
};

} // namespace

Haystack::Haystack(Image image, IntegralTables recycled)
    : m_image(std::move(image))
    , m_tables(std::move(recycled))
{
}

HaystackMemory Haystack::release() &&
{
    m_tables_built = false;
    return { std::move(m_image.samples), std::move(m_tables) };
}

std::vector<Correlation> cross_correlate_each(Haystack const& haystack, std::span<Image const* const> needles,
    Workspace& workspace, CorrelateOptions const& options)
{
    try {
        return Batch(haystack, needles, workspace, options).run();
    } catch (std::bad_alloc const&) { // Of the batch's own small bookkeeping.
        std::vector<Correlation> results;
        for (std::size_t index = 0; index < needles.size(); ++index)
            results.push_back({ std::unexpected(CorrelateError::failed(no_memory)), {} });
        return results;
    }
}

std::expected<ScoreMap, CorrelateError> cross_correlate(
    Haystack const& haystack, Image const& needle, CorrelateOptions const& options)
{
    Workspace workspace;
    Image const* const needles[] = { &needle };
    auto results = cross_correlate_each(haystack, needles, workspace, options);
    if (results.empty())
        return std::unexpected(CorrelateError::failed(no_memory));
    return std::move(results.front().map);
}

TileSize tile_size(std::uint64_t haystack_width, std::uint64_t haystack_height, std::uint64_t needle_width,
    std::uint64_t needle_height)
{
    auto const span = [](std::uint64_t haystack, std::uint64_t needle) {
        return std::min(std::max(haystack, 2 * needle), std::max<std::uint64_t>(4 * needle, 128));
    };
    std::uint64_t const half = next_5_smooth((span(haystack_width, needle_width) + 1) / 2);
    return { 2 * half, next_5_smooth(span(haystack_height, needle_height)) };
}

namespace {

// The scans of a score map look at blocks of this many scores whose largest could change their result.
constexpr std::size_t scan_block = 1024;

// The largest score that is not NaN, or the lowest float when there is none. Only compared with a bound, so the
// sign of a zero does not matter.
float largest_score(float const* scores, std::size_t count)
{
    float largest = std::numeric_limits<float>::lowest();
    std::size_t index = 0;
#if defined(__SSE2__)
    // maxps gives its second operand when the first is NaN: the running maxima never take a NaN.
    __m128 first = _mm_set1_ps(largest);
    __m128 second = first;
    for (; index + 8 <= count; index += 8) {
        first = _mm_max_ps(_mm_loadu_ps(scores + index), first);
        second = _mm_max_ps(_mm_loadu_ps(scores + index + 4), second);
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, _mm_max_ps(first, second));
    for (float const lane : lanes)
        largest = lane > largest ? lane : largest;
#endif
    for (; index < count; ++index)
        largest = scores[index] > largest ? scores[index] : largest;
    return largest;
}

} // namespace

std::vector<Match> find_matches(
    ScoreMap& map, double threshold, std::uint64_t needle_width, std::uint64_t needle_height)
{
    std::vector<std::size_t> candidates;
    for (std::size_t start = 0; start < map.scores.size(); start += scan_block) {
        std::size_t const end = std::min(map.scores.size(), start + scan_block);
        if (!(static_cast<double>(largest_score(&map.scores[start], end - start)) > threshold))
            continue;
        for (std::size_t index = start; index < end; ++index)
            if (static_cast<double>(map.scores[index]) > threshold)
                candidates.push_back(index);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
        [&](std::size_t a, std::size_t b) { return map.scores[a] > map.scores[b]; });

    std::vector<Match> matches;
    std::uint64_t const reach_x = needle_width / 2;
    std::uint64_t const reach_y = needle_height / 2;
    for (std::size_t index : candidates) {
        float const score = map.scores[index];
        if (!(static_cast<double>(score) > threshold))
            continue;
        std::uint64_t const x = index % map.width;
        std::uint64_t const y = index / map.width;
        matches.push_back({ x, y, score });
        std::uint64_t const right = std::min(x + reach_x, map.width - 1);
        std::uint64_t const bottom = std::min(y + reach_y, map.height - 1);
        for (std::uint64_t row = y - std::min(y, reach_y); row <= bottom; ++row)
            for (std::uint64_t column = x - std::min(x, reach_x); column <= right; ++column)
                map.scores[row * map.width + column] = 0.0F;
    }
    return matches;
}

Match best_match(ScoreMap const& map)
{
    Match best { 0, 0, std::numeric_limits<float>::lowest() };
    std::size_t best_index = 0;
    for (std::size_t start = 0; start < map.scores.size(); start += scan_block) {
        std::size_t const end = std::min(map.scores.size(), start + scan_block);
        if (!(largest_score(&map.scores[start], end - start) > best.score))
            continue;
        for (std::size_t index = start; index < end; ++index) {
            if (map.scores[index] > best.score) {
                best.score = map.scores[index];
                best_index = index;
            }
        }
    }
    if (map.width != 0) {
        best.x = best_index % map.width;
        best.y = best_index / map.width;
    }
    return best;
}

} // namespace larkspire::rpa::matching
