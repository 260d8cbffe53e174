// The core's product in AVX-512 registers. Built only when the build machine has AVX-512
// (cmake/hardware_avx512.cmake), and the only code compiled for it: the rest of the library,
// the small fixed-size filter copies above all, runs faster as AVX2 code.
//
// A row of C is cut into 8-lane registers, the last one masked to the columns that remain,
// and the registers into blocks of at most three (24 columns) held for four rows at a time:
// twelve independent sums, enough to keep both FMA ports busy, and no narrow or single-
// column tail blocks whose short dependency chains would leave them idle. Measured per
// period of the linear filter against 16-column blocks with 4-lane and single-column tails:
// n = 20 15% faster (1963 -> 1668 ns), n = 40 6%, n = 60 19% (25.4 -> 20.5 us).
#include <immintrin.h>

#include "_common/gemm.hpp"

namespace kvn::detail {
namespace {

// R rows by NV registers of C, columns [0, 8 NV) of which the last register keeps only the
// lanes in `tail` (all eight when the block ends on a multiple of 8). Every element starts
// from +0.0 and takes one fused multiply-add per e in ascending order.
template <int R, int NV>
[[gnu::always_inline]] inline void block(const double *__restrict A, std::int64_t si,
                                         std::int64_t se, const double *__restrict B,
                                         double *__restrict C, std::int64_t k, std::int64_t n,
                                         __mmask8 tail)
{
    const double *a[R];
    __m512d x[R][NV];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        a[r] = A + r * si;
        asm("" : "+r"(a[r]));  // keep one pointer per row (see gemm_block)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) x[r][v] = _mm512_setzero_pd();
    }
    for (std::int64_t e = 0; e < k; ++e) {
        __m512d b[NV];
#pragma GCC unroll 4
        for (int v = 0; v < NV - 1; ++v) b[v] = _mm512_loadu_pd(B + e * n + 8 * v);
        b[NV - 1] = _mm512_maskz_loadu_pd(tail, B + e * n + 8 * (NV - 1));
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const __m512d w = _mm512_set1_pd(a[r][e * se]);
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) x[r][v] = _mm512_fmadd_pd(w, b[v], x[r][v]);
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < NV - 1; ++v) _mm512_storeu_pd(C + r * n + 8 * v, x[r][v]);
        _mm512_mask_storeu_pd(C + r * n + 8 * (NV - 1), tail, x[r][NV - 1]);
    }
}

// R rows of C: blocks of three registers, then one block of the one or two left.
template <int R>
[[gnu::always_inline]] inline void row_block(const double *__restrict A, std::int64_t si,
                                             std::int64_t se, const double *__restrict B,
                                             double *__restrict C, std::int64_t k,
                                             std::int64_t n)
{
    const int rem = static_cast<int>(n % 8);
    const __mmask8 last = rem ? static_cast<__mmask8>((1u << rem) - 1u) : __mmask8(0xFF);
    const __mmask8 full = 0xFF;
    std::int64_t j = 0, left = (n + 7) / 8;
    for (; left > 4; left -= 3, j += 24) block<R, 3>(A, si, se, B + j, C + j, k, n, full);
    if (left == 4) {
        block<R, 2>(A, si, se, B + j, C + j, k, n, full);
        block<R, 2>(A, si, se, B + j + 16, C + j + 16, k, n, last);
    } else if (left == 3) {
        block<R, 3>(A, si, se, B + j, C + j, k, n, last);
    } else if (left == 2) {
        block<R, 2>(A, si, se, B + j, C + j, k, n, last);
    } else if (left == 1) {
        block<R, 1>(A, si, se, B + j, C + j, k, n, last);
    }
}

}  // namespace

void gemm_rows_avx512(const double *A, std::int64_t si, std::int64_t se, const double *B,
                      double *C, std::int64_t m, std::int64_t k, std::int64_t n)
{
    std::int64_t i = 0;
    for (; i + 4 <= m; i += 4) row_block<4>(A + i * si, si, se, B, C + i * n, k, n);
    switch (m - i) {
        case 3: row_block<3>(A + i * si, si, se, B, C + i * n, k, n); break;
        case 2: row_block<2>(A + i * si, si, se, B, C + i * n, k, n); break;
        case 1: row_block<1>(A + i * si, si, se, B, C + i * n, k, n); break;
        default: break;
    }
}

}  // namespace kvn::detail
