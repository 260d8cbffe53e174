// Register blocks of the core's C = A B product (detail::gemm_rows in dense.hpp).
//
// One template spells every AVX2 block: R rows of C by NV registers of V::lanes columns,
// held in registers across the whole sum, so that each row of B is loaded once per R rows
// of C. V is a small set of register operations. On AVX-512 machines gemm_avx512.cpp, the
// only code compiled for it, takes every product of two columns or more with blocks whose
// last register is masked. Whatever the blocking, every element of C starts from +0.0 and
// takes one fused multiply-add per e in ascending order, so all blockings and register
// widths give the same bits.
#pragma once

#include <cmath>
#include <cstdint>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace kvn::detail {

// A(r, e) is read at A[r*si + e*se]; B and C are row-major with n columns; A, B and C
// already point at the block's first row and column.
// Everything here is inlined into the caller, as hand-written blocks would be, so that the
// product keeps its constant strides (se = 1 for A B): a call per block cost 3-5%.
template <class V, int R, int NV>
[[gnu::always_inline]] inline void gemm_block(const double *__restrict A, std::int64_t si, std::int64_t se,
                       const double *__restrict B, double *__restrict C, std::int64_t k,
                       std::int64_t n)
{
    // One pointer per row, all indexed by e. The empty asm hides that they are A + r*si,
    // which GCC would otherwise rebuild from A and si with an extra instruction per e.
    const double *a[R];
    typename V::reg x[R][NV];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        a[r] = A + r * si;
        asm("" : "+r"(a[r]));
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) x[r][v] = V::zero();
    }
    for (std::int64_t e = 0; e < k; ++e) {
        typename V::reg b[NV];
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) b[v] = V::load(B + e * n + v * V::lanes);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const typename V::reg w = V::broadcast(a[r] + e * se);
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) x[r][v] = V::fmadd(w, b[v], x[r][v]);
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) V::store(C + r * n + v * V::lanes, x[r][v]);
}

// One column of R rows, in scalar registers. (V only keeps the instantiation with its set.)
template <class V, int R>
[[gnu::always_inline]] inline void gemm_column(const double *__restrict A, std::int64_t si, std::int64_t se,
                        const double *__restrict B, double *__restrict C, std::int64_t k,
                        std::int64_t n)
{
    double y[R] = {};
    for (std::int64_t e = 0; e < k; ++e) {
        const double b = B[e * n];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) y[r] = std::fma(A[r * si + e * se], b, y[r]);
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) C[r * n] = y[r];
}

// R rows of C, left to right: pairs of Wide registers, one Wide register, one Narrow
// register (when narrower), then single columns.
template <class Wide, class Narrow, int R>
[[gnu::always_inline]] inline void gemm_row_block(const double *__restrict A, std::int64_t si, std::int64_t se,
                           const double *__restrict B, double *__restrict C, std::int64_t k,
                           std::int64_t n)
{
    std::int64_t j = 0;
    for (; j + 2 * Wide::lanes <= n; j += 2 * Wide::lanes)
        gemm_block<Wide, R, 2>(A, si, se, B + j, C + j, k, n);
    for (; j + Wide::lanes <= n; j += Wide::lanes)
        gemm_block<Wide, R, 1>(A, si, se, B + j, C + j, k, n);
    if constexpr (Narrow::lanes < Wide::lanes)
        for (; j + Narrow::lanes <= n; j += Narrow::lanes)
            gemm_block<Narrow, R, 1>(A, si, se, B + j, C + j, k, n);
    for (; j < n; ++j) gemm_column<Wide, R>(A, si, se, B + j, C + j, k, n);
}

// C (m x n) = sum over e < k of column e of A times row e of B: four rows at a time, then
// the remaining rows one by one.
template <class Wide, class Narrow>
[[gnu::always_inline]] inline void gemm_rows_blocked(const double *__restrict A, std::int64_t si, std::int64_t se,
                              const double *__restrict B, double *__restrict C, std::int64_t m,
                              std::int64_t k, std::int64_t n)
{
    std::int64_t i = 0;
    for (; i + 4 <= m; i += 4) gemm_row_block<Wide, Narrow, 4>(A + i * si, si, se, B, C + i * n, k, n);
    for (; i < m; ++i) gemm_row_block<Wide, Narrow, 1>(A + i * si, si, se, B, C + i * n, k, n);
}

#if defined(__AVX2__) && defined(__FMA__)
struct Avx2 {
    using reg = __m256d;
    static constexpr int lanes = 4;
    static reg zero() { return _mm256_setzero_pd(); }
    static reg load(const double *p) { return _mm256_loadu_pd(p); }
    static void store(double *p, reg x) { _mm256_storeu_pd(p, x); }
    static reg broadcast(const double *p) { return _mm256_broadcast_sd(p); }
    static reg fmadd(reg a, reg b, reg c) { return _mm256_fmadd_pd(a, b, c); }
};
#endif

#if defined(KVN_AVX512)
// The same product in 8-lane registers with a masked last register (gemm_avx512.cpp), for
// at least this many columns. Measured per period of the linear filter against the AVX2
// blocks: 16% faster at n = 16; the masked blocks a further 15% at n = 20, 19% at n = 60.
// Down to two columns (the masked register replaces a 4-lane block and single columns whose
// short chains wait on the FMA latency): n = 10 20% faster, n = 20 6%, n = 60 4%, n = 5
// unchanged.
constexpr std::int64_t kAvx512MinColumns = 2;
void gemm_rows_avx512(const double *A, std::int64_t si, std::int64_t se, const double *B,
                      double *C, std::int64_t m, std::int64_t k, std::int64_t n);
#endif

}  // namespace kvn::detail
