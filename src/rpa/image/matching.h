// Template matching: where a needle image lies in a haystack (a screenshot), scored at every position by the
// normalised cross-correlation coefficient (means removed, over all channels together). The cross terms come
// from FFTs over tiles of the haystack on worker threads; window means and variances from summed-area tables
// that are built once per haystack and kept with it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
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

// The image that is searched, with its integral tables, built by the first correlation that needs them and
// then shared by every later one (other needles, other scales). Any thread may correlate against one
// haystack at the same time as others; the tables are built once.
class Haystack {
public:
    explicit Haystack(Image image);
    Haystack(Haystack const&) = delete;
    Haystack& operator=(Haystack const&) = delete;

    Image const& image() const { return m_image; }
    // Builds the tables on first use, on threads threads (0: one per logical processor); a second caller
    // waits until the first has built them.
    IntegralTables const& tables(unsigned threads = 0) const;
    bool has_tables() const { return m_tables_built.load(std::memory_order_acquire); }

private:
    Image m_image;
    mutable std::once_flag m_tables_once;
    mutable IntegralTables m_tables;
    mutable std::atomic<bool> m_tables_built { false };
};

IntegralTables build_integral_tables(Image const&, unsigned threads = 0);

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
};

// Blocks until all its threads have ended. NeedleTooLarge leaves the haystack's tables unbuilt.
[[nodiscard]] std::expected<ScoreMap, CorrelateError> cross_correlate(
    Haystack const&, Image const& needle, CorrelateOptions const& = {});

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
