#include "meaning/vector_dot.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>

namespace fennu::core::vector_dot {

PreparedQuery prepare(std::span<const int8_t> query) {
    PreparedQuery q;
    const std::size_t n = std::min(query.size(), kWidth);
    for (std::size_t i = 0; i < n; ++i) {
        q.values[i] = query[i];
        q.magnitudes[i] = static_cast<uint8_t>(std::abs(static_cast<int>(query[i])));
    }
    return q;
}

void dot_rows_scalar(const PreparedQuery& query, const int8_t* rows, std::size_t count,
                     int32_t* out) {
    for (std::size_t r = 0; r < count; ++r) {
        const int8_t* row = rows + r * kWidth;
        int32_t sum = 0;
        for (std::size_t i = 0; i < kWidth; ++i)
            sum += static_cast<int32_t>(query.values[i]) * static_cast<int32_t>(row[i]);
        out[r] = sum;
    }
}

// |q| times (row with q's sign) gives q * row as unsigned-by-signed products, so one
// multiply-add widens 32 values into 16-bit pair sums (at most 2 * 128 * 127, no saturation
// as rows never hold -128); a second one widens those into 32-bit lanes.
__attribute__((target("avx2"))) void dot_rows_avx2(const PreparedQuery& query, const int8_t* rows,
                                                   std::size_t count, int32_t* out) {
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i q[8];
    __m256i m[8];
    for (int i = 0; i < 8; ++i) {
        q[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(query.values.data() + 32 * i));
        m[i] =
            _mm256_load_si256(reinterpret_cast<const __m256i*>(query.magnitudes.data() + 32 * i));
    }
    for (std::size_t r = 0; r < count; ++r) {
        const int8_t* row = rows + r * kWidth;
        __m256i acc0 = _mm256_setzero_si256();
        __m256i acc1 = _mm256_setzero_si256();
        for (int i = 0; i < 8; i += 2) {
            __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32 * i));
            __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32 * (i + 1)));
            __m256i pa = _mm256_maddubs_epi16(m[i], _mm256_sign_epi8(a, q[i]));
            __m256i pb = _mm256_maddubs_epi16(m[i + 1], _mm256_sign_epi8(b, q[i + 1]));
            acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(pa, ones));
            acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(pb, ones));
        }
        __m256i acc = _mm256_add_epi32(acc0, acc1);
        __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
        out[r] = _mm_cvtsi128_si32(s);
    }
}

bool avx2_available() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return available;
}

void dot_rows(const PreparedQuery& query, const int8_t* rows, std::size_t count, int32_t* out) {
    if (avx2_available())
        dot_rows_avx2(query, rows, count, out);
    else
        dot_rows_scalar(query, rows, count, out);
}

}  // namespace fennu::core::vector_dot
