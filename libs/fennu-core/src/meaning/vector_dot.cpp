/*
 * Multiplies one int8 query by many consecutive int8 rows and turns the sums into float scores. A
 * query goes through prepare() once, then a kernel writes one 32-bit sum per row, and
 * scores_from() scales those sums and returns a bit mask of the rows that reach a threshold. The
 * processor is probed once in support(); available_kernels() builds its list from that, fastest()
 * keeps the last entry as a function pointer, and dot_rows() calls through it. Kernels read rows
 * in strides of kWidth and check neither pointers nor sizes.
 */
#include "meaning/vector_dot.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>

// GCC 12's AVX-512 intrinsics pass an undefined source to masked builtins and warn on it.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace fennu::core::vector_dot {

// Values past kWidth are ignored, and a shorter query leaves zeros behind it that add nothing to a
// sum, so the kernels can run over the full width without knowing the query's length.
PreparedQuery prepare(std::span<const int8_t> query) {
    PreparedQuery q;
    const std::size_t n = std::min(query.size(), kWidth);
    for (std::size_t i = 0; i < n; ++i) {
        q.values[i] = query[i];
        // Widening to int before taking the absolute value lets -128 become 128, which fits an
        // unsigned byte but not int8_t.
        q.magnitudes[i] = static_cast<uint8_t>(std::abs(static_cast<int>(query[i])));
        // At its largest the bias is 128 * 128 * 256 = 4,194,304 in magnitude, far inside 32 bits.
        q.bias += 128 * static_cast<int32_t>(query[i]);
    }
    return q;
}

namespace {

// The sum of the eight 32-bit lanes.
__attribute__((target("avx2"))) inline int32_t lane_sum(__m256i v) {
    // Halves the lane count at each step. Lanes 1 to 8 first give 6, 8, 10, 12, then 16, 20, 16,
    // 20, then 36 in the lowest lane.
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

}  // namespace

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
    // The query is loaded once, outside the row loop. Aligned loads rely on the alignas(64) of
    // PreparedQuery; rows may start anywhere, so they use unaligned loads.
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
            // For a query value of -3 and a row value of 5, the magnitude 3 meets -5 and gives
            // -15. The sign step also zeroes the row where the query is zero.
            __m256i pa = _mm256_maddubs_epi16(m[i], _mm256_sign_epi8(a, q[i]));
            __m256i pb = _mm256_maddubs_epi16(m[i + 1], _mm256_sign_epi8(b, q[i + 1]));
            acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(pa, ones));
            acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(pb, ones));
        }
        out[r] = lane_sum(_mm256_add_epi32(acc0, acc1));
    }
}

// Rows read as unsigned bytes (row + 128, by flipping the top bit) meet the signed query in
// one multiply-add into 32-bit lanes; 128 times the query's sum comes back off. Exact for every
// row value, -128 included.
__attribute__((target("avx2,avxvnni"))) void dot_rows_avx_vnni(const PreparedQuery& query,
                                                               const int8_t* rows,
                                                               std::size_t count, int32_t* out) {
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    __m256i q[8];
    for (int i = 0; i < 8; ++i)
        q[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(query.values.data() + 32 * i));
    for (std::size_t r = 0; r < count; ++r) {
        const int8_t* row = rows + r * kWidth;
        __m256i acc0 = _mm256_setzero_si256();
        __m256i acc1 = _mm256_setzero_si256();
        for (int i = 0; i < 8; i += 2) {
            __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32 * i));
            __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32 * (i + 1)));
            // A row value of -2 becomes 126 after the flip; times a query value of 3 that is 378,
            // and the 128 * 3 = 384 held in the bias brings it back to -6.
            acc0 = _mm256_dpbusd_avx_epi32(acc0, _mm256_xor_si256(a, flip), q[i]);
            acc1 = _mm256_dpbusd_avx_epi32(acc1, _mm256_xor_si256(b, flip), q[i + 1]);
        }
        out[r] = lane_sum(_mm256_add_epi32(acc0, acc1)) - query.bias;
    }
}

// Uses the same flip and bias as the AVX-VNNI kernel, with 64 values per step, so four steps cover
// one row.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void dot_rows_avx512_vnni(
    const PreparedQuery& query, const int8_t* rows, std::size_t count, int32_t* out) {
    // One row at a time: measured cheaper than folding four rows' sums together.
    __m512i q[4];
    for (int i = 0; i < 4; ++i)
        q[i] = _mm512_load_si512(reinterpret_cast<const void*>(query.values.data() + 64 * i));
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    for (std::size_t r = 0; r < count; ++r) {
        const int8_t* row = rows + r * kWidth;
        __m512i acc = _mm512_setzero_si512();
        for (int i = 0; i < 4; ++i)
            acc = _mm512_dpbusd_epi32(
                acc,
                _mm512_xor_si512(_mm512_loadu_si512(reinterpret_cast<const void*>(row + 64 * i)),
                                 flip),
                q[i]);
        // The upper 256 bits are added onto the lower ones so that lane_sum() can finish the row,
        // then the bias comes off once.
        out[r] = lane_sum(_mm256_add_epi32(_mm512_castsi512_si256(acc),
                                           _mm512_extracti64x4_epi64(acc, 1))) -
                 query.bias;
    }
}

namespace {

// Needs count to be at most 64, one mask bit per row. The order of the two multiplications is part
// of the result: another grouping could round differently and disagree with scores_avx512().
uint64_t scores_scalar(const int32_t* sums, std::size_t count, float query_scale,
                       const float* scales, float threshold, float* scores) {
    uint64_t mask = 0;
    for (std::size_t i = 0; i < count; ++i) {
        scores[i] = (query_scale * static_cast<float>(sums[i])) * scales[i];
        if (!(scores[i] < threshold)) mask |= uint64_t{1} << i;
    }
    return mask;
}

__attribute__((target("avx512f"))) uint64_t scores_avx512(const int32_t* sums, std::size_t count,
                                                          float query_scale, const float* scales,
                                                          float threshold, float* scores) {
    const __m512 qs = _mm512_set1_ps(query_scale);
    const __m512 limit = _mm512_set1_ps(threshold);
    uint64_t mask = 0;
    std::size_t i = 0;
    // With count 40, two full steps fill bits 0 to 31 and the remaining 8 rows go to the scalar
    // loop, whose mask is shifted up by 32.
    for (; i + 16 <= count; i += 16) {
        const __m512 sum = _mm512_cvtepi32_ps(_mm512_loadu_si512(sums + i));
        const __m512 score = _mm512_mul_ps(_mm512_mul_ps(qs, sum), _mm512_loadu_ps(scales + i));
        _mm512_storeu_ps(scores + i, score);
        // The unordered not-less-than predicate is true for NaN, as the scalar test is. The 16-bit
        // mask is widened before the shift, or the bits of later steps would be lost.
        mask |= uint64_t{_mm512_cmp_ps_mask(score, limit, _CMP_NLT_UQ)} << i;
    }
    // With 64 rows the loop ends at i = 64, and shifting a 64-bit value by 64 is undefined, so the
    // tail must be skipped when it is empty.
    if (i < count)
        mask |= scores_scalar(sums + i, count - i, query_scale, scales + i, threshold, scores + i)
                << i;
    return mask;
}

struct Support {
    bool avx2 = false;
    bool avx_vnni = false;
    bool avx512_vnni = false;
};

const Support& support() {
    // A function-local static is initialised once even when several threads arrive together, so
    // later calls only read it.
    static const Support s = [] {
        __builtin_cpu_init();
        Support out;
        out.avx2 = __builtin_cpu_supports("avx2") != 0;
        // The AVX-VNNI kernel is compiled for both instruction sets, so both must be present.
        out.avx_vnni = out.avx2 && __builtin_cpu_supports("avxvnni") != 0;
        out.avx512_vnni = __builtin_cpu_supports("avx512f") != 0 &&
                          __builtin_cpu_supports("avx512bw") != 0 &&
                          __builtin_cpu_supports("avx512vnni") != 0;
        return out;
    }();
    return s;
}

}  // namespace

bool avx2_available() {
    return support().avx2;
}

uint64_t scores_from(const int32_t* sums, std::size_t count, float query_scale, const float* scales,
                     float threshold, float* scores) {
    if (support().avx512_vnni)
        return scores_avx512(sums, count, query_scale, scales, threshold, scores);
    return scores_scalar(sums, count, query_scale, scales, threshold, scores);
}

// The order matters: fastest() takes the last entry, so a new kernel must be inserted by speed.
std::vector<Kernel> available_kernels() {
    std::vector<Kernel> out{Kernel::Scalar};
    if (support().avx2) out.push_back(Kernel::Avx2);
    if (support().avx_vnni) out.push_back(Kernel::AvxVnni);
    if (support().avx512_vnni) out.push_back(Kernel::Avx512Vnni);
    return out;
}

// Does not check that the processor supports the kernel. Callers must pick one from
// available_kernels(), or the call may hit an illegal instruction.
void dot_rows_with(Kernel kernel, const PreparedQuery& query, const int8_t* rows, std::size_t count,
                   int32_t* out) {
    switch (kernel) {
        case Kernel::Avx512Vnni:
            return dot_rows_avx512_vnni(query, rows, count, out);
        case Kernel::AvxVnni:
            return dot_rows_avx_vnni(query, rows, count, out);
        case Kernel::Avx2:
            return dot_rows_avx2(query, rows, count, out);
        case Kernel::Scalar:
            break;
    }
    dot_rows_scalar(query, rows, count, out);
}

DotRows fastest() {
    // The choice is made on the first call and kept, so a scan can fetch the pointer once and
    // avoid repeating the lookup for each block.
    static const DotRows kernel = [] {
        switch (available_kernels().back()) {
            case Kernel::Avx512Vnni:
                return &dot_rows_avx512_vnni;
            case Kernel::AvxVnni:
                return &dot_rows_avx_vnni;
            case Kernel::Avx2:
                return &dot_rows_avx2;
            case Kernel::Scalar:
                break;
        }
        return &dot_rows_scalar;
    }();
    return kernel;
}

void dot_rows(const PreparedQuery& query, const int8_t* rows, std::size_t count, int32_t* out) {
    fastest()(query, rows, count, out);
}

}  // namespace fennu::core::vector_dot
