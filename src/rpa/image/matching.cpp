#include "rpa/image/matching.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "rpa/image/fft_plans.h"

namespace larkspire::rpa::matching {

namespace {

using Complex = std::complex<double>;
__extension__ typedef unsigned __int128 u128; // Exact window tests of flat needles.

constexpr auto worker_died = "A thread of the cross-correlation panicked";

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

// Threads that run body(0) ... body(count - 1), started at once. wait() joins them and gives the first failure in
// thread order: the text a body returned, or worker_died for a body that threw.
class ThreadGroup {
public:
    using Body = std::function<std::optional<std::string>(std::size_t)>;

    ThreadGroup(std::size_t count, Body body)
        : m_body(std::move(body))
        , m_outcomes(count)
    {
        m_threads.reserve(count);
        for (std::size_t index = 0; index < count; ++index) {
            try {
                m_threads.emplace_back([this, index] {
                    try {
                        m_outcomes[index] = m_body(index);
                    } catch (...) {
                        m_outcomes[index] = worker_died;
                    }
                });
            } catch (std::system_error const& error) {
                m_start_failure
                    = fmt::format("A thread of the cross-correlation could not be started: {}", error.what());
                break;
            }
        }
    }
    ThreadGroup(ThreadGroup const&) = delete;
    ThreadGroup& operator=(ThreadGroup const&) = delete;
    ~ThreadGroup() { join(); }

    std::optional<std::string> wait()
    {
        join();
        for (auto& outcome : m_outcomes)
            if (outcome)
                return outcome;
        return m_start_failure;
    }

private:
    void join()
    {
        for (auto& thread : m_threads)
            if (thread.joinable())
                thread.join();
    }

    Body m_body;
    std::vector<std::optional<std::string>> m_outcomes;
    std::optional<std::string> m_start_failure;
    std::vector<std::thread> m_threads; // Last, so that the threads end before what they use.
};

// Rows 0 ... rows - 1 cut into bands of ceil(rows / min(rows, threads)) whole rows; the last may be shorter.
struct Bands {
    Bands(std::uint64_t rows, unsigned threads)
        : rows(rows)
        , size((rows + std::min<std::uint64_t>(rows, threads) - 1) / std::min<std::uint64_t>(rows, threads))
        , count((rows + size - 1) / size)
    {
    }
    std::uint64_t first(std::size_t band) const { return band * size; }
    std::uint64_t last(std::size_t band) const { return std::min(rows, (band + 1) * size); }

    std::uint64_t rows;
    std::uint64_t size;
    std::size_t count;
};

// Table rows first + 1 ... last from image rows first ... last - 1, as if the table row above them were 0.
// Channels is the image's channel count when known at compile time.
template <std::uint64_t Channels>
void integrate_rows(Image const& image, IntegralTables& tables, std::uint64_t first, std::uint64_t last)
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
        if (y == first)
            continue;
        std::uint32_t const* sums_above = sums - row_entries;
        std::uint64_t const* squares_above = squares - row_entries;
        for (std::size_t entry = channels; entry < row_entries; ++entry) {
            sums[entry] += sums_above[entry];
            squares[entry] += squares_above[entry];
        }
    }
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

// Everything the threads of one correlation share, read-only.
struct Correlation {
    Image const& haystack;
    Image const& needle;
    std::uint64_t map_width;
    std::uint64_t map_height;
};

struct TileGrid {
    std::uint64_t valid_x; // Positions per tile across: N_x - w + 1.
    std::uint64_t valid_y;
    std::uint64_t across;
    std::uint64_t down;
    std::uint64_t count() const { return across * down; }
};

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

// One worker of the first phase: tiles first, first + step, ... Each tile's raw cross terms go straight into
// its own positions of the raw map, which no other tile covers.
void correlate_tiles(Correlation const& work, TilePlans const& plans, TileGrid const& grid,
    std::vector<FftBuffer<Complex>> const& needle_spectra, double* raw, std::size_t first, std::size_t step,
    CorrelateOptions const& options)
{
    auto const& haystack = work.haystack;
    auto const channels = haystack.channels;
    auto const tile_width = plans.columns();
    auto const tile_height = plans.rows();
    auto const bin_count = tile_height * plans.bins();
    double const tile_area = static_cast<double>(tile_width * tile_height);
    auto real = real_buffer(tile_width * tile_height);
    auto spectrum = complex_buffer(bin_count);
    auto accumulator = complex_buffer(bin_count);

    for (std::size_t tile = first; tile < grid.count(); tile += step) {
        if (options.before_tile)
            options.before_tile(tile);
        std::uint64_t const x0 = (tile % grid.across) * grid.valid_x;
        std::uint64_t const y0 = (tile / grid.across) * grid.valid_y;
        std::uint64_t const columns = std::min<std::uint64_t>(tile_width, haystack.width - x0);
        std::uint64_t const rows = std::min<std::uint64_t>(tile_height, haystack.height - y0);
        bool const partial = columns < tile_width || rows < tile_height;
        for (std::uint64_t k = 0; k < channels; ++k) {
            if (partial) // A whole tile overwrites every sample; the forward transform keeps its input.
                std::memset(real.get(), 0, tile_width * tile_height * sizeof(double));
            for (std::uint64_t r = 0; r < rows; ++r) {
                auto const* source = haystack.samples.data() + ((y0 + r) * haystack.width + x0) * channels + k;
                double* target = real.get() + r * tile_width;
                for (std::uint64_t q = 0; q < columns; ++q)
                    target[q] = source[q * channels];
            }
            plans.forward(real.get(), spectrum.get());
            multiply_spectra(spectrum.get(), needle_spectra[k].get(), accumulator.get(), bin_count, k == 0);
        }
        plans.inverse(accumulator.get(), real.get());

        std::uint64_t const valid_rows = std::min(grid.valid_y, work.map_height - y0);
        std::uint64_t const valid_columns = std::min(grid.valid_x, work.map_width - x0);
        for (std::uint64_t r = 0; r < valid_rows; ++r) {
            double const* source = real.get() + r * tile_width;
            double* target = raw + (y0 + r) * work.map_width + x0;
            for (std::uint64_t q = 0; q < valid_columns; ++q)
                target[q] = source[q] / tile_area;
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

// Scores of rows first ... last - 1; Channels is the haystack's channel count when known at compile time.
template <std::uint64_t Channels>
void score_rows(Correlation const& work, IntegralTables const& tables, NeedleStatistics const& statistics,
    double const* raw, float* scores, std::uint64_t first, std::uint64_t last)
{
    auto const channels = Channels != 0 ? Channels : tables.channels;
    auto const window = window_sums(tables, work.needle);
    double const inv_area = statistics.inv_area;
    double const* means = statistics.means.data();
    for (std::uint64_t y = first; y < last; ++y) {
        for (std::uint64_t x = 0; x < work.map_width; ++x) {
            std::size_t const index = y * work.map_width + x;
            std::size_t const top_left = (y * tables.table_width + x) * channels;
            double g = raw[index];
            double m2 = 0;
            double s2 = 0;
            for (std::uint64_t k = 0; k < channels; ++k) {
                double const a = window.sum(top_left + k);
                double const e = static_cast<double>(window.square(top_left + k));
                g -= a * means[k];
                m2 += a * a;
                s2 += e;
            }
            double const d = std::max(s2 - m2 * inv_area, 0.0);
            double const limit = std::min(s2 * 1.1920928955078125e-6, 0.5);
            double const t = d > limit ? std::sqrt(d) * statistics.norm : 0.0;
            double const magnitude = std::abs(g);
            double score = 0;
            if (magnitude < t)
                score = g / t;
            else if (magnitude < 1.125 * t)
                score = g > 0 ? 1.0 : -1.0;
            scores[index] = static_cast<float>(score);
        }
    }
}

// A flat needle matches only windows of its own colour: 1 where the window is flat too and its means lie
// within 0.5 of the needle's, 0 elsewhere. Both tests run in exact integer arithmetic.
void score_flat_rows(
    Correlation const& work, IntegralTables const& tables, float* scores, std::uint64_t first, std::uint64_t last)
{
    auto const channels = tables.channels;
    auto const window = window_sums(tables, work.needle);
    u128 const area = static_cast<u128>(work.needle.width) * work.needle.height;
    for (std::uint64_t y = first; y < last; ++y) {
        for (std::uint64_t x = 0; x < work.map_width; ++x) {
            std::size_t const top_left = (y * tables.table_width + x) * channels;
            bool same = true;
            for (std::uint64_t k = 0; k < channels && same; ++k) {
                u128 const sum = window.sum(top_left + k);
                u128 const square = window.square(top_left + k);
                u128 const expected = area * work.needle.samples[k];
                u128 const distance = sum > expected ? sum - expected : expected - sum;
                same = area * square == sum * sum && 2 * distance <= area;
            }
            scores[y * work.map_width + x] = same ? 1.0F : 0.0F;
        }
    }
}

// The second phase: contiguous bands of rows, one thread each.
template <typename Body>
std::optional<std::string> for_row_bands(std::uint64_t rows, unsigned threads, Body const& body)
{
    Bands const bands(rows, threads);
    ThreadGroup group(bands.count, [&](std::size_t band) -> std::optional<std::string> {
        body(bands.first(band), bands.last(band));
        return std::nullopt;
    });
    return group.wait();
}

std::expected<ScoreMap, CorrelateError> correlate(
    Haystack const& haystack_cache, Image const& needle, CorrelateOptions const& options)
{
    Image const& haystack = haystack_cache.image();
    if (haystack.width < needle.width || needle.width < 1 || needle.height < 1 || needle.height > haystack.height
        || needle.channels != haystack.channels)
        return std::unexpected(CorrelateError::needle_too_large());
    for (Image const* image : { &haystack, &needle })
        if (image->samples.size() != image->width * image->height * image->channels)
            return std::unexpected(CorrelateError::failed("The samples of an image do not match its size"));

    Correlation const work { haystack, needle, haystack.width - needle.width + 1, haystack.height - needle.height + 1 };
    unsigned const threads = processors(options);
    ScoreMap map;
    map.width = work.map_width;
    map.height = work.map_height;
    map.scores.resize(map.width * map.height);

    if (is_flat(needle)) {
        auto const& tables = haystack_cache.tables(threads);
        if (auto failure = for_row_bands(map.height, threads, [&](std::uint64_t first, std::uint64_t last) {
                score_flat_rows(work, tables, map.scores.data(), first, last);
            }))
            return std::unexpected(CorrelateError::failed(std::move(*failure)));
        return map;
    }

    auto const statistics = needle_statistics(needle);
    auto const tile = tile_size(haystack.width, haystack.height, needle.width, needle.height);
    if (tile.width > INT_MAX || tile.height > INT_MAX)
        return std::unexpected(CorrelateError::failed(
            fmt::format("A tile of {} x {} samples is too large for the FFT", tile.width, tile.height)));
    auto planned = tile_plans(tile.height, tile.width);
    if (!planned)
        return std::unexpected(CorrelateError::failed(std::move(planned).error()));
    TilePlans const& plans = **planned;

    // The needle's spectra, conjugated, so that the product with a tile's spectrum correlates.
    std::vector<FftBuffer<Complex>> needle_spectra;
    {
        auto real = real_buffer(tile.width * tile.height);
        std::memset(real.get(), 0, tile.width * tile.height * sizeof(double));
        for (std::uint64_t k = 0; k < needle.channels; ++k) {
            for (std::uint64_t r = 0; r < needle.height; ++r)
                for (std::uint64_t q = 0; q < needle.width; ++q)
                    real[r * tile.width + q] = needle.samples[(r * needle.width + q) * needle.channels + k];
            auto& spectrum = needle_spectra.emplace_back(complex_buffer(tile.height * plans.bins()));
            plans.forward(real.get(), spectrum.get());
            for (std::size_t bin = 0; bin < tile.height * plans.bins(); ++bin)
                spectrum[bin] = std::conj(spectrum[bin]);
        }
    }

    TileGrid grid;
    grid.valid_x = tile.width - needle.width + 1;
    grid.valid_y = tile.height - needle.height + 1;
    grid.across = (work.map_width + grid.valid_x - 1) / grid.valid_x;
    grid.down = (work.map_height + grid.valid_y - 1) / grid.valid_y;
    std::size_t const workers = std::min<std::uint64_t>(std::max<std::uint64_t>(grid.count(), 1), threads);

    // Every position is written by exactly one tile, so the raw map needs no zeroing.
    std::unique_ptr<double[]> raw(new double[work.map_width * work.map_height]);
    std::optional<std::string> failure;
    {
        ThreadGroup group(workers, [&](std::size_t index) -> std::optional<std::string> {
            correlate_tiles(work, plans, grid, needle_spectra, raw.get(), index, workers, options);
            return std::nullopt;
        });
        failure = group.wait();
    }
    if (failure)
        return std::unexpected(CorrelateError::failed(std::move(*failure)));

    auto const& tables = haystack_cache.tables(threads);
    failure = for_row_bands(map.height, threads, [&](std::uint64_t first, std::uint64_t last) {
        switch (tables.channels) {
        case 1:
            return score_rows<1>(work, tables, statistics, raw.get(), map.scores.data(), first, last);
        case 3:
            return score_rows<3>(work, tables, statistics, raw.get(), map.scores.data(), first, last);
        default:
            return score_rows<0>(work, tables, statistics, raw.get(), map.scores.data(), first, last);
        }
    });
    if (failure)
        return std::unexpected(CorrelateError::failed(std::move(*failure)));
    return map;
}

} // namespace

Haystack::Haystack(Image image)
    : m_image(std::move(image))
{
}

IntegralTables const& Haystack::tables(unsigned threads) const
{
    std::call_once(m_tables_once, [this, threads] {
        m_tables = build_integral_tables(m_image, threads);
        m_tables_built.store(true, std::memory_order_release);
    });
    return m_tables;
}

IntegralTables build_integral_tables(Image const& image, unsigned threads)
{
    IntegralTables tables;
    tables.table_width = image.width + 1;
    tables.channels = image.channels;
    std::size_t const row_entries = tables.table_width * tables.channels;
    tables.sums.resize(row_entries * (image.height + 1));
    tables.squares.resize(row_entries * (image.height + 1));
    std::fill_n(tables.sums.begin(), row_entries, 0);
    std::fill_n(tables.squares.begin(), row_entries, 0);
    if (image.height == 0)
        return tables;

    // Bands of rows are integrated each from zero at once, then each band gets the sums of the bands above it
    // added: the same wrapping sums as one pass from the top, since modular addition is associative.
    bool const small = row_entries * image.height < (std::size_t { 1 } << 16);
    unsigned const usable = small ? 1 : (threads != 0 ? threads : std::max(std::thread::hardware_concurrency(), 1U));
    Bands const bands(image.height, usable);
    auto integrate = [&](std::uint64_t first, std::uint64_t last) {
        switch (image.channels) {
        case 1:
            return integrate_rows<1>(image, tables, first, last);
        case 3:
            return integrate_rows<3>(image, tables, first, last);
        default:
            return integrate_rows<0>(image, tables, first, last);
        }
    };
    if (bands.count == 1) {
        integrate(0, image.height);
        return tables;
    }
    auto run = [&](auto const& body) {
        ThreadGroup group(bands.count, [&](std::size_t band) -> std::optional<std::string> {
            body(band, bands.first(band), bands.last(band));
            return std::nullopt;
        });
        if (auto failure = group.wait())
            throw std::runtime_error(*failure);
    };
    run([&](std::size_t, std::uint64_t first, std::uint64_t last) { integrate(first, last); });

    // carries[b - 1]: what lies above band b, the running sum of the bottom rows of the bands before it.
    std::vector<std::uint32_t> carried_sums((bands.count - 1) * row_entries);
    std::vector<std::uint64_t> carried_squares((bands.count - 1) * row_entries);
    for (std::size_t band = 1; band < bands.count; ++band) {
        std::size_t const bottom = bands.last(band - 1) * row_entries;
        for (std::size_t entry = 0; entry < row_entries; ++entry) {
            std::uint32_t sum = tables.sums[bottom + entry];
            std::uint64_t square = tables.squares[bottom + entry];
            if (band > 1) {
                sum += carried_sums[(band - 2) * row_entries + entry];
                square += carried_squares[(band - 2) * row_entries + entry];
            }
            carried_sums[(band - 1) * row_entries + entry] = sum;
            carried_squares[(band - 1) * row_entries + entry] = square;
        }
    }
    run([&](std::size_t band, std::uint64_t first, std::uint64_t last) {
        if (band == 0)
            return;
        auto const* sums_above = carried_sums.data() + (band - 1) * row_entries;
        auto const* squares_above = carried_squares.data() + (band - 1) * row_entries;
        for (std::uint64_t y = first + 1; y <= last; ++y) {
            std::uint32_t* sums = tables.sums.data() + y * row_entries;
            std::uint64_t* squares = tables.squares.data() + y * row_entries;
            for (std::size_t entry = 0; entry < row_entries; ++entry) {
                sums[entry] += sums_above[entry];
                squares[entry] += squares_above[entry];
            }
        }
    });
    return tables;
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

std::expected<ScoreMap, CorrelateError> cross_correlate(
    Haystack const& haystack, Image const& needle, CorrelateOptions const& options)
{
    try {
        return correlate(haystack, needle, options);
    } catch (std::bad_alloc const&) {
        return std::unexpected(CorrelateError::failed("There is not enough memory for the cross-correlation"));
    } catch (std::exception const& error) { // A thread of the tables' that failed.
        return std::unexpected(CorrelateError::failed(error.what()));
    }
}

std::vector<Match> find_matches(
    ScoreMap& map, double threshold, std::uint64_t needle_width, std::uint64_t needle_height)
{
    std::vector<std::size_t> candidates;
    for (std::size_t index = 0; index < map.scores.size(); ++index)
        if (static_cast<double>(map.scores[index]) > threshold)
            candidates.push_back(index);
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
    for (std::size_t index = 0; index < map.scores.size(); ++index) {
        if (map.scores[index] > best.score) {
            best.score = map.scores[index];
            best_index = index;
        }
    }
    if (map.width != 0) {
        best.x = best_index % map.width;
        best.y = best_index / map.width;
    }
    return best;
}

} // namespace larkspire::rpa::matching
