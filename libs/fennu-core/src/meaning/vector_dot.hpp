#pragma once
// The integer dot product of the vector scan: an AVX2 kernel chosen at run time and a scalar
// one; both give the exact 32-bit sum, so their results are identical.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace fennu::core::vector_dot {

inline constexpr std::size_t kWidth = 256;

// A query laid out for the kernels: 256 values (zeros past its length) and their magnitudes.
struct PreparedQuery {
    alignas(32) std::array<int8_t, kWidth> values{};
    alignas(32) std::array<uint8_t, kWidth> magnitudes{};
};

PreparedQuery prepare(std::span<const int8_t> query);

// Sums of the query times each of `count` consecutive 256-value rows. Rows hold no -128.
void dot_rows_scalar(const PreparedQuery& query, const int8_t* rows, std::size_t count,
                     int32_t* out);
void dot_rows_avx2(const PreparedQuery& query, const int8_t* rows, std::size_t count, int32_t* out);

bool avx2_available();

// The fastest kernel this processor runs.
void dot_rows(const PreparedQuery& query, const int8_t* rows, std::size_t count, int32_t* out);

}  // namespace fennu::core::vector_dot
