#pragma once
// The integer dot product of the vector scan: SIMD kernels chosen at run time and a scalar one;
// every kernel gives the exact 32-bit sum, so their results are identical.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fennu::core::vector_dot {

inline constexpr std::size_t kWidth = 256;

// A query laid out for the kernels: 256 values (zeros past its length), their magnitudes, and
// 128 times their sum (what the kernels that read rows as unsigned bytes take back off).
struct PreparedQuery {
    alignas(64) std::array<int8_t, kWidth> values{};
    alignas(64) std::array<uint8_t, kWidth> magnitudes{};
    int32_t bias = 0;
};

PreparedQuery prepare(std::span<const int8_t> query);

enum class Kernel { Scalar, Avx2, AvxVnni, Avx512Vnni };

// Sums of the query times each of `count` consecutive 256-value rows. Rows hold no -128.
void dot_rows_scalar(const PreparedQuery& query, const int8_t* rows, std::size_t count,
                     int32_t* out);
void dot_rows_avx2(const PreparedQuery& query, const int8_t* rows, std::size_t count, int32_t* out);
void dot_rows_avx_vnni(const PreparedQuery& query, const int8_t* rows, std::size_t count,
                       int32_t* out);
void dot_rows_avx512_vnni(const PreparedQuery& query, const int8_t* rows, std::size_t count,
                          int32_t* out);

bool avx2_available();
// The kernels this processor runs, scalar first, fastest last.
std::vector<Kernel> available_kernels();
void dot_rows_with(Kernel kernel, const PreparedQuery& query, const int8_t* rows, std::size_t count,
                   int32_t* out);

// Scores (query_scale * sum) * scales[i] of up to 64 rows, exactly as that f32 expression gives
// them; bit i of the result is set unless score i is below `threshold` (so NaN sets it).
uint64_t scores_from(const int32_t* sums, std::size_t count, float query_scale, const float* scales,
                     float threshold, float* scores);

using DotRows = void (*)(const PreparedQuery&, const int8_t*, std::size_t, int32_t*);
// The fastest kernel this processor runs.
DotRows fastest();
void dot_rows(const PreparedQuery& query, const int8_t* rows, std::size_t count, int32_t* out);

}  // namespace fennu::core::vector_dot
