// Template matching: where a needle image lies in a haystack (a screenshot), scored at every position by the
// normalised cross-correlation coefficient (means removed, over all channels together). The cross terms come
// from FFTs over tiles of the haystack on worker threads; window means and variances from summed-area tables
// that are built once per haystack and kept with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace larkspire::rpa::matching {

// Leaves new elements of trivial types uninitialised: the tables and score maps are written whole right after
// they are made, and zeroing hundreds of megabytes first would cost as much as filling them.
template <typename T> struct UninitialisedAllocator : std::allocator<T> {
    template <typename U> struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    template <typename U> void construct(U* place) noexcept { ::new (static_cast<void*>(place)) U; }
    template <typename U, typename... Arguments> void construct(U* place, Arguments&&... arguments)
    {
        ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
    }
};
template <typename T> using UninitialisedVector = std::vector<T, UninitialisedAllocator<T>>;

// 8-bit samples, rows top first, channels of a pixel side by side: channel c of pixel (x, y) is at
// (y * width + x) * channels + c. Colour images are R, G, B (3 channels); gray images have 1.
struct Image {
    std::vector<std::uint8_t> samples;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t channels = 0;
    friend bool operator==(Image const&, Image const&) = default;
};

// Summed-area tables of a W x H x C image, laid out like an image of (W + 1) x (H + 1) pixels with C channels:
// entry (X, Y, c) sums channel c over the pixels x < X, y < Y. Sums wrap modulo 2^32, squares modulo 2^64; a
// window taken from them in the same arithmetic is exact while its true sum stays below that bound.
struct IntegralTables {
    UninitialisedVector<std::uint32_t> sums;
    UninitialisedVector<std::uint64_t> squares;
    std::uint64_t table_width = 0; // W + 1
    std::uint64_t channels = 0;
};

// The memory of a haystack that is no longer searched, for the next one: its samples and its tables keep their
// capacity, so that a haystack of the same size neither allocates nor faults in fresh pages.
struct HaystackMemory {
    std::vector<std::uint8_t> samples;
    IntegralTables tables;
};

// The image that is searched, with its integral tables, built by the first correlation that needs them and
// then shared by every later one (other needles, other scales). Any thread may correlate against one
// haystack at the same time as others; the tables are built once.
class Haystack {
public:
    // recycled: the tables' memory of an earlier haystack, reused for this one's tables.
    explicit Haystack(Image image, IntegralTables recycled = {});
    Haystack(Haystack const&) = delete;
    Haystack& operator=(Haystack const&) = delete;

    Image const& image() const { return m_image; }
    bool has_tables() const { return m_tables_built.load(std::memory_order_acquire); }
    // Gives up the image's and the tables' memory; the haystack must not be searched afterwards.
    HaystackMemory release() &&;

private:
    friend struct HaystackTables;
    Image m_image;
    mutable std::mutex m_tables_lock; // Held while a correlation builds the tables.
    mutable IntegralTables m_tables;
    mutable std::atomic<bool> m_tables_built { false };
};

// Scores of every position (x, y) at which the needle's top-left pixel can lie with the needle wholly inside
// the haystack, at index y * width + x; width = W - w + 1, height = H - h + 1. Scores lie in -1 ... 1.
struct ScoreMap {
    UninitialisedVector<float> scores;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

struct Match {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    float score = 0;
    friend bool operator==(Match const&, Match const&) = default;
};

struct CorrelateError {
    enum class Kind {
        NeedleTooLarge, // The needle cannot be placed in the haystack (or its channels differ): "not searched".
        Failed,         // text says why.
    };
    Kind kind = Kind::Failed;
    std::string text;

    static CorrelateError needle_too_large() { return { Kind::NeedleTooLarge, {} }; }
    static CorrelateError failed(std::string text) { return { Kind::Failed, std::move(text) }; }
    friend bool operator==(CorrelateError const&, CorrelateError const&) = default;
};

struct CorrelateOptions {
    // Worker threads of each phase; 0 means one per logical processor.
    unsigned threads = 0;
    // Runs in a worker before each of its tiles, with the tile's index; tests make a worker die with it.
    std::function<void(std::size_t tile)> before_tile;
    // Runs in the worker that scores a needle's last position, with the needle's index among those of
    // cross_correlate_each and its map, so that the maps of several needles are read at the same time.
    std::function<void(std::size_t needle, ScoreMap&)> after_needle {};
};

// Blocks until all its threads have ended. NeedleTooLarge leaves the haystack's tables unbuilt.
[[nodiscard]] std::expected<ScoreMap, CorrelateError> cross_correlate(
    Haystack const&, Image const& needle, CorrelateOptions const& = {});

// Memory that correlations reuse instead of allocating (and faulting in) afresh each time: every worker's tile
// buffers and the needles' spectra, grown to the largest tile met so far, and the score maps handed back. One
// correlation at a time may use a workspace; any thread.
class Workspace {
public:
    Workspace();
    Workspace(Workspace&&) noexcept;
    Workspace& operator=(Workspace&&) noexcept;
    ~Workspace();

    // Keeps the map's memory for a later correlation.
    void recycle(ScoreMap);

    struct Memory; // Known to the correlation only.

private:
    friend struct WorkspaceMemory;
    std::unique_ptr<Memory> m_memory;
};

struct Correlation {
    std::expected<ScoreMap, CorrelateError> map;
    std::chrono::steady_clock::time_point done; // When its last position was scored and after_needle had run.
};

// Correlates every needle with the haystack at once: one set of worker threads shares the tiles of all needles
// (the largest first), and needles of one size share the haystack's tile spectra. Each result is what
// cross_correlate gives for that needle alone, in the needles' order. Blocks until all its threads have ended.
[[nodiscard]] std::vector<Correlation> cross_correlate_each(
    Haystack const&, std::span<Image const* const> needles, Workspace&, CorrelateOptions const& = {});

// The greedy matches above the threshold (at least 0), best first; each accepted match zeroes the scores
// within floor(w / 2) columns and floor(h / 2) rows of it, in the map itself, so that a later best_match
// gives the best score left outside them.
std::vector<Match> find_matches(ScoreMap&, double threshold, std::uint64_t needle_width, std::uint64_t needle_height);

// The first position of the highest score; NaN never wins; an empty map gives (0, 0) and the lowest float.
Match best_match(ScoreMap const&);

// The FFT tile of a correlation: tile_width is even, both have no prime factor but 2, 3 and 5.
struct TileSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    friend bool operator==(TileSize, TileSize) = default;
};
TileSize tile_size(std::uint64_t haystack_width, std::uint64_t haystack_height, std::uint64_t needle_width,
    std::uint64_t needle_height);

} // namespace larkspire::rpa::matching
