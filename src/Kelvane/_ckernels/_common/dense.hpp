// Dense float64 products and vector operations, inline so that kernels of every family can
// fold them into their own loops; the exported kvn_* functions in dense.cpp wrap these.
//
//     #include "_common/dense.hpp"
//     kvn::matmul_abt(A, B, C, m, k, n);
//
// Matrices are row-major with no leading dimension. Every product accumulates with
// std::fma; nothing here allocates, checks a pointer or returns a status.
#pragma once

#include <cmath>
#include <cstdint>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

#include "_common/gemm.hpp"

namespace kvn {

namespace detail {

// Eight interleaved partial sums over the leading multiple of 8, combined pairwise:
// returns start + sum (or start - sum when Sub) over e < n8, each term fused. GCC does not
// vectorise the eight-accumulator form by itself, so on AVX2 hardware the accumulators are
// spelled as two 4-lane registers; every lane sees the same fused operations as the
// portable form, so both give identical results.
template <bool Sub>
inline double dot8(double start, const double *a, const double *b, std::int64_t n8)
{
#if defined(__AVX2__) && defined(__FMA__)
    __m256d lo = _mm256_set_pd(0.0, 0.0, 0.0, start);
    __m256d hi = _mm256_setzero_pd();
    for (std::int64_t e = 0; e < n8; e += 8) {
        const __m256d a0 = _mm256_loadu_pd(a + e), a1 = _mm256_loadu_pd(a + e + 4);
        const __m256d b0 = _mm256_loadu_pd(b + e), b1 = _mm256_loadu_pd(b + e + 4);
        if constexpr (Sub) {
            lo = _mm256_fnmadd_pd(a0, b0, lo);
            hi = _mm256_fnmadd_pd(a1, b1, hi);
        } else {
            lo = _mm256_fmadd_pd(a0, b0, lo);
            hi = _mm256_fmadd_pd(a1, b1, hi);
        }
    }
    const __m256d t = _mm256_add_pd(lo, hi);  // p[q] + p[q + 4]
    const __m128d u = _mm_add_pd(_mm256_castpd256_pd128(t), _mm256_extractf128_pd(t, 1));
    return _mm_cvtsd_f64(u) + _mm_cvtsd_f64(_mm_unpackhi_pd(u, u));
#else
    double p[8] = {start, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (std::int64_t e = 0; e < n8; e += 8)
        for (int q = 0; q < 8; ++q) p[q] = std::fma(Sub ? -a[e + q] : a[e + q], b[e + q], p[q]);
    return ((p[0] + p[4]) + (p[2] + p[6])) + ((p[1] + p[5]) + (p[3] + p[7]));
#endif
}

}  // namespace detail

// start + sum a[e]*b[e], fused. Sums longer than 7 run as eight interleaved partial sums
// (element e feeds sum e mod 8, the start value seeds the first) so that they vectorise;
// the tail then continues left to right.
inline double dot_from(double start, const double *a, const double *b, std::int64_t n)
{
    std::int64_t e = 0;
    double s = start;
    if (n > 7) {
        e = n & ~std::int64_t{7};
        s = detail::dot8<false>(start, a, b, e);
    }
    for (; e < n; ++e) s = std::fma(a[e], b[e], s);
    return s;
}

// start - sum a[e]*b[e], each term a fused multiply-subtract; same partial-sum scheme.
inline double dot_sub_from(double start, const double *a, const double *b, std::int64_t n)
{
    std::int64_t e = 0;
    double s = start;
    if (n > 7) {
        e = n & ~std::int64_t{7};
        s = detail::dot8<true>(start, a, b, e);
    }
    for (; e < n; ++e) s = std::fma(-a[e], b[e], s);
    return s;
}

namespace detail {

#if defined(__AVX2__) && defined(__FMA__)
// Sum of the eight partial sums held in lo (sums 0..3) and hi (sums 4..7), in the same
// pairwise order as dot8.
inline double combine8(__m256d lo, __m256d hi)
{
    const __m256d t = _mm256_add_pd(lo, hi);
    const __m128d u = _mm_add_pd(_mm256_castpd256_pd128(t), _mm256_extractf128_pd(t, 1));
    return _mm_cvtsd_f64(u) + _mm_cvtsd_f64(_mm_unpackhi_pd(u, u));
}
#endif

}  // namespace detail

// out[q] = dot_from(s[q], a, bq, n) for the four rows b0..b3, with exactly the same
// operations per result; on AVX2 hardware the four sums share each load of `a`.
inline void dot4_from(const double *s, const double *a, const double *b0, const double *b1,
                      const double *b2, const double *b3, std::int64_t n, double *out)
{
#if defined(__AVX2__) && defined(__FMA__)
    if (n > 7) {
        const std::int64_t n8 = n & ~std::int64_t{7};
        const __m256d z = _mm256_setzero_pd();
        __m256d l0 = _mm256_set_pd(0.0, 0.0, 0.0, s[0]), h0 = z;
        __m256d l1 = _mm256_set_pd(0.0, 0.0, 0.0, s[1]), h1 = z;
        __m256d l2 = _mm256_set_pd(0.0, 0.0, 0.0, s[2]), h2 = z;
        __m256d l3 = _mm256_set_pd(0.0, 0.0, 0.0, s[3]), h3 = z;
        for (std::int64_t e = 0; e < n8; e += 8) {
            const __m256d a0 = _mm256_loadu_pd(a + e), a1 = _mm256_loadu_pd(a + e + 4);
            l0 = _mm256_fmadd_pd(a0, _mm256_loadu_pd(b0 + e), l0);
            h0 = _mm256_fmadd_pd(a1, _mm256_loadu_pd(b0 + e + 4), h0);
            l1 = _mm256_fmadd_pd(a0, _mm256_loadu_pd(b1 + e), l1);
            h1 = _mm256_fmadd_pd(a1, _mm256_loadu_pd(b1 + e + 4), h1);
            l2 = _mm256_fmadd_pd(a0, _mm256_loadu_pd(b2 + e), l2);
            h2 = _mm256_fmadd_pd(a1, _mm256_loadu_pd(b2 + e + 4), h2);
            l3 = _mm256_fmadd_pd(a0, _mm256_loadu_pd(b3 + e), l3);
            h3 = _mm256_fmadd_pd(a1, _mm256_loadu_pd(b3 + e + 4), h3);
        }
        double r0 = detail::combine8(l0, h0), r1 = detail::combine8(l1, h1);
        double r2 = detail::combine8(l2, h2), r3 = detail::combine8(l3, h3);
        for (std::int64_t e = n8; e < n; ++e) {
            r0 = std::fma(a[e], b0[e], r0);
            r1 = std::fma(a[e], b1[e], r1);
            r2 = std::fma(a[e], b2[e], r2);
            r3 = std::fma(a[e], b3[e], r3);
        }
        out[0] = r0;
        out[1] = r1;
        out[2] = r2;
        out[3] = r3;
        return;
    }
#endif
    // Short rows: four independent chains, interleaved for latency.
    double r0 = s[0], r1 = s[1], r2 = s[2], r3 = s[3];
    if (n > 7) {
        r0 = detail::dot8<false>(s[0], a, b0, n & ~std::int64_t{7});
        r1 = detail::dot8<false>(s[1], a, b1, n & ~std::int64_t{7});
        r2 = detail::dot8<false>(s[2], a, b2, n & ~std::int64_t{7});
        r3 = detail::dot8<false>(s[3], a, b3, n & ~std::int64_t{7});
    }
    for (std::int64_t e = n > 7 ? (n & ~std::int64_t{7}) : 0; e < n; ++e) {
        r0 = std::fma(a[e], b0[e], r0);
        r1 = std::fma(a[e], b1[e], r1);
        r2 = std::fma(a[e], b2[e], r2);
        r3 = std::fma(a[e], b3[e], r3);
    }
    out[0] = r0;
    out[1] = r1;
    out[2] = r2;
    out[3] = r3;
}

inline double dot(const double *a, const double *b, std::int64_t n)
{
    return n > 0 ? dot_from(0.0, a, b, n) : 0.0;
}

// y[e] += alpha * x[e], fused.
inline void axpy(double alpha, const double *__restrict x, double *__restrict y, std::int64_t n)
{
    for (std::int64_t e = 0; e < n; ++e) y[e] = std::fma(alpha, x[e], y[e]);
}

// y[e] -= alpha * x[e], fused.
inline void axmy(double alpha, const double *__restrict x, double *__restrict y, std::int64_t n)
{
    for (std::int64_t e = 0; e < n; ++e) y[e] = std::fma(-alpha, x[e], y[e]);
}

inline void zero_vec(double *x, std::int64_t n)
{
    for (std::int64_t e = 0; e < n; ++e) x[e] = 0.0;
}

inline void copy_vec(const double *__restrict src, double *__restrict dst, std::int64_t n)
{
    for (std::int64_t e = 0; e < n; ++e) dst[e] = src[e];
}

inline void zero_mat(double *A, std::int64_t m, std::int64_t n)
{
    // Two negative extents would make a positive product: test each one.
    if (m >= 1 && n >= 1) zero_vec(A, m * n);
}

inline void sym_inplace(double *A, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = i + 1; j < n; ++j) {
            const double v = (A[j * n + i] + A[i * n + j]) * 0.5;
            A[i * n + j] = v;
            A[j * n + i] = v;
        }
}

namespace detail {

// C (m x n) = sum over e < k of column e of A times row e of B, with A(i, e) read at
// A[i*si + e*se] (si = k, se = 1 for A*B; si = 1, se = rows for A^T*B). Every element
// starts from +0.0 and takes one fused multiply-add per e in ascending order, whatever the
// blocking. On AVX2 hardware blocks of 4 rows x 8 columns stay in registers across the
// whole e loop, so each row of B is loaded once per four rows of C (gemm.hpp). Inlined
// into matmul and matmul_atb, so that each keeps its A stride constant.
[[gnu::always_inline]] inline void gemm_rows(const double *__restrict A, std::int64_t si, std::int64_t se,
                      const double *__restrict B, double *__restrict C, std::int64_t m,
                      std::int64_t k, std::int64_t n)
{
#if defined(__AVX2__) && defined(__FMA__)
#if defined(KVN_AVX512)
    if (n >= kAvx512MinColumns) {
        gemm_rows_avx512(A, si, se, B, C, m, k, n);
        return;
    }
#endif
    gemm_rows_blocked<Avx2, Avx2>(A, si, se, B, C, m, k, n);
#else
    for (std::int64_t i = 0; i < m; ++i) {
        double *c = C + i * n;
        const double *a = A + i * si;
        zero_vec(c, n);
        for (std::int64_t e = 0; e < k; ++e) axpy(a[e * se], B + e * n, c, n);
    }
#endif
}

}  // namespace detail

// C = A*B, accumulated over the rows of B (contiguous, vectorisable); a single column of B
// is a plain inner product per row of A.
inline void matmul(const double *__restrict A, const double *__restrict B, double *__restrict C,
                   std::int64_t m, std::int64_t k, std::int64_t n)
{
    if (m <= 0 || n <= 0) return;
    if (k <= 0) {
        zero_vec(C, m * n);
        return;
    }
    if (n == 1) {
        for (std::int64_t i = 0; i < m; ++i) C[i] = dot_from(0.0, A + i * k, B, k);
        return;
    }
    detail::gemm_rows(A, k, 1, B, C, m, k, n);
}

// C = A^T*B with A r x a and B r x b: C is cleared (even when r = 0), then each element
// accumulates A(i, j) * B(i, c) over the rows i in ascending order.
inline void matmul_atb(const double *__restrict A, const double *__restrict B,
                       double *__restrict C, std::int64_t r, std::int64_t a, std::int64_t b)
{
    if (a < 1 || b < 1) return;
    if (r <= 0) {
        zero_vec(C, a * b);
        return;
    }
    detail::gemm_rows(A, 1, a, B, C, a, r, b);
}

namespace detail {

// out[i*os + j*ot] = start(i, j) + row i of X . row j of Y, for i < m, j < n (rows of
// length k), four j at a time. start is null for +0.0, else read like out.
inline void dot_rows(const double *__restrict X, const double *__restrict Y, const double *start,
                     double *out, std::int64_t m, std::int64_t k, std::int64_t n,
                     std::int64_t os, std::int64_t ot)
{
    for (std::int64_t i = 0; i < m; ++i) {
        const double *x = X + i * k;
        std::int64_t j = 0;
        for (; j + 4 <= n; j += 4) {
            double s0[4] = {0.0, 0.0, 0.0, 0.0}, r[4];
            if (start != nullptr)
                for (int q = 0; q < 4; ++q) s0[q] = start[i * os + (j + q) * ot];
            dot4_from(s0, x, Y + j * k, Y + (j + 1) * k, Y + (j + 2) * k, Y + (j + 3) * k, k, r);
            for (int q = 0; q < 4; ++q) out[i * os + (j + q) * ot] = r[q];
        }
        for (; j < n; ++j) {
            const double s0 = start != nullptr ? start[i * os + j * ot] : 0.0;
            out[i * os + j * ot] = dot_from(s0, x, Y + j * k, k);
        }
    }
}

}  // namespace detail

// C = A*B^T: both operands are read along rows.
inline void matmul_abt(const double *__restrict A, const double *__restrict B,
                       double *__restrict C, std::int64_t m, std::int64_t k, std::int64_t n)
{
    if (m <= 0 || n <= 0) return;
    if (k <= 0) {
        zero_vec(C, m * n);
        return;
    }
    detail::dot_rows(A, B, nullptr, C, m, k, n, n, 1);
}

// Cout = Cin + A*B^T, each element starting from Cin(i, j).
inline void matmul_abt_plus_c(const double *__restrict A, const double *__restrict B,
                              const double *Cin, double *Cout, std::int64_t m, std::int64_t k,
                              std::int64_t n)
{
    if (m <= 0 || n <= 0) return;
    if (k <= 0) {
        for (std::int64_t i = 0; i < m; ++i)
            for (std::int64_t j = 0; j < n; ++j) Cout[i * n + j] = Cin[i * n + j];
        return;
    }
    detail::dot_rows(A, B, Cin, Cout, m, k, n, n, 1);
}

// y = A*x: x against four rows of A at a time.
inline void matvec(const double *__restrict A, const double *__restrict x, double *__restrict y,
                   std::int64_t m, std::int64_t n)
{
    if (m <= 0) return;
    if (n <= 0) {
        zero_vec(y, m);
        return;
    }
    detail::dot_rows(x, A, nullptr, y, 1, n, m, 0, 1);
}

// y = b + A*x, each y(i) starting from b(i). y may be b.
inline void matvec_plus_vec(const double *__restrict A, const double *__restrict x,
                            const double *b, double *y, std::int64_t m, std::int64_t n)
{
    if (m <= 0) return;
    if (n <= 0) {
        for (std::int64_t i = 0; i < m; ++i) y[i] = b[i];
        return;
    }
    detail::dot_rows(x, A, b, y, 1, n, m, 0, 1);
}

// out = a - b; out may be a or b (element i is read before it is written).
inline void vsub(const double *a, const double *b, double *out, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i) out[i] = a[i] - b[i];
}

inline double logdet_from_chol(const double *L, std::int64_t n)
{
    if (n < 1) return 0.0;
    double s = 0.0;
    for (std::int64_t i = 0; i < n; ++i) s += std::log(L[i * (n + 1)]);
    return 2.0 * s;
}

}  // namespace kvn
