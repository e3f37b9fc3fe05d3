// FFTW plans of the correlation tiles: 2-D real transforms, planned once per tile size for the whole process
// (FFTW's planner is not thread-safe, so planning and destroying take one lock) and run by any thread on
// buffers from fft_buffer (FFTW's new-array execution needs the planner's alignment).
#pragma once

#include <complex>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "base/result.h"

namespace larkspire::rpa::matching {

struct FftFree {
    void operator()(void* buffer) const;
};
template <typename T> using FftBuffer = std::unique_ptr<T[], FftFree>;

// Uninitialised, aligned for FFTW (every buffer alike, as new-array execution needs); fails when there is no
// memory.
Result<FftBuffer<double>> real_buffer(std::size_t count);
Result<FftBuffer<std::complex<double>>> complex_buffer(std::size_t count);

class TilePlans {
public:
    struct Handles;
    TilePlans(std::size_t rows, std::size_t columns, std::unique_ptr<Handles>);
    ~TilePlans();

    std::size_t rows() const { return m_rows; }
    std::size_t columns() const { return m_columns; }
    std::size_t bins() const { return m_columns / 2 + 1; } // Complex bins per row of a spectrum.

    // rows x columns real samples (row-major) to rows x bins() complex bins, unnormalised; keeps the input.
    void forward(double const* real, std::complex<double>* spectrum) const;
    // The inverse, unnormalised (forward then inverse multiplies by rows x columns); overwrites the spectrum.
    void inverse(std::complex<double>* spectrum, double* real) const;

private:
    std::size_t m_rows;
    std::size_t m_columns;
    std::unique_ptr<Handles> m_handles;
};

// The plans of a rows x columns tile (columns even), from the cache or planned now; the error says why FFTW
// could not plan them.
std::expected<std::shared_ptr<TilePlans const>, std::string> tile_plans(std::size_t rows, std::size_t columns);

} // namespace larkspire::rpa::matching
