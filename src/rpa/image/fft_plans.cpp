#include "rpa/image/fft_plans.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <fftw3.h>
#include <fmt/format.h>

namespace larkspire::rpa::matching {

namespace {

// FFTW's planner keeps process-wide state, so the lock that guards it is process-wide too.
std::mutex& planner_lock()
{
    static std::mutex lock;
    return lock;
}

// Estimated plans are made in microseconds and give the same results on every run; measured ones would make
// the first search of every needle size wait for the planner.
constexpr unsigned plan_flags = FFTW_ESTIMATE;

// A search meets a handful of tile sizes; the oldest plans go when more are made.
constexpr std::size_t cached_sizes = 32;

struct CachedPlans {
    std::size_t rows;
    std::size_t columns;
    std::shared_ptr<TilePlans const> plans;
};

std::mutex& cache_lock()
{
    static std::mutex lock;
    return lock;
}

std::vector<CachedPlans>& cache()
{
    static std::vector<CachedPlans> entries;
    return entries;
}

template <typename T> Result<FftBuffer<T>> allocate(std::size_t count)
{
    void* buffer = count > SIZE_MAX / sizeof(T) ? nullptr : fftw_malloc(count * sizeof(T));
    if (buffer == nullptr)
        return error_text("There is not enough memory for the cross-correlation");
    return FftBuffer<T>(static_cast<T*>(buffer));
}

} // namespace

struct TilePlans::Handles {
    fftw_plan forward = nullptr;
    fftw_plan inverse = nullptr;
};

void FftFree::operator()(void* buffer) const
{
    fftw_free(buffer);
}

Result<FftBuffer<double>> real_buffer(std::size_t count)
{
    return allocate<double>(count);
}

Result<FftBuffer<std::complex<double>>> complex_buffer(std::size_t count)
{
    return allocate<std::complex<double>>(count);
}

TilePlans::TilePlans(std::size_t rows, std::size_t columns, std::unique_ptr<Handles> handles)
    : m_rows(rows)
    , m_columns(columns)
    , m_handles(std::move(handles))
{
}

TilePlans::~TilePlans()
{
    std::lock_guard lock(planner_lock());
    fftw_destroy_plan(m_handles->forward);
    fftw_destroy_plan(m_handles->inverse);
}

void TilePlans::forward(double const* real, std::complex<double>* spectrum) const
{
    // The forward real transform keeps its input (FFTW_PRESERVE_INPUT is its default).
    fftw_execute_dft_r2c(m_handles->forward, const_cast<double*>(real), reinterpret_cast<fftw_complex*>(spectrum));
}

void TilePlans::inverse(std::complex<double>* spectrum, double* real) const
{
    fftw_execute_dft_c2r(m_handles->inverse, reinterpret_cast<fftw_complex*>(spectrum), real);
}

std::expected<std::shared_ptr<TilePlans const>, std::string> tile_plans(std::size_t rows, std::size_t columns)
{
    std::lock_guard lock(cache_lock());
    auto& entries = cache();
    auto found = std::find_if(entries.begin(), entries.end(),
        [&](CachedPlans const& entry) { return entry.rows == rows && entry.columns == columns; });
    if (found != entries.end()) {
        std::rotate(found, found + 1, entries.end()); // Most recently used last.
        return entries.back().plans;
    }

    auto handles = std::make_unique<TilePlans::Handles>();
    {
        auto real = real_buffer(rows * columns);
        auto spectrum = complex_buffer(rows * (columns / 2 + 1));
        if (!real || !spectrum)
            return std::unexpected((real ? spectrum.error() : real.error()).message);
        std::lock_guard planning(planner_lock());
        int const n0 = static_cast<int>(rows);
        int const n1 = static_cast<int>(columns);
        auto* bins = reinterpret_cast<fftw_complex*>(spectrum->get());
        handles->forward = fftw_plan_dft_r2c_2d(n0, n1, real->get(), bins, plan_flags);
        handles->inverse = fftw_plan_dft_c2r_2d(n0, n1, bins, real->get(), plan_flags | FFTW_DESTROY_INPUT);
        if (handles->forward == nullptr || handles->inverse == nullptr) {
            if (handles->forward != nullptr)
                fftw_destroy_plan(handles->forward);
            if (handles->inverse != nullptr)
                fftw_destroy_plan(handles->inverse);
            return std::unexpected(fmt::format("FFTW could not plan a transform of {} x {} samples", columns, rows));
        }
    }
    auto plans = std::make_shared<TilePlans const>(rows, columns, std::move(handles));
    if (entries.size() == cached_sizes)
        entries.erase(entries.begin()); // Its plans live on while a correlation still holds them.
    entries.push_back({ rows, columns, plans });
    return plans;
}

} // namespace larkspire::rpa::matching
