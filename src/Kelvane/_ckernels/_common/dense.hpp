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

// C = A*B. Rows of C accumulate rows of B (contiguous, vectorisable); a single column of B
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
    for (std::int64_t i = 0; i < m; ++i) {
        double *c = C + i * n;
        const double *a = A + i * k;
        zero_vec(c, n);
        for (std::int64_t e = 0; e < k; ++e) axpy(a[e], B + e * n, c, n);
    }
}

// C = A^T*B with A r x a and B r x b: C is cleared, then each row i of B, scaled by A(i, j),
// is added to row j of C, rows in ascending order.
inline void matmul_atb(const double *__restrict A, const double *__restrict B,
                       double *__restrict C, std::int64_t r, std::int64_t a, std::int64_t b)
{
    zero_mat(C, a, b);
    if (r <= 0 || a <= 0 || b <= 0) return;
    for (std::int64_t i = 0; i < r; ++i) {
        const double *ai = A + i * a;
        const double *bi = B + i * b;
        for (std::int64_t j = 0; j < a; ++j) axpy(ai[j], bi, C + j * b, b);
    }
}

// C = A*B^T: both operands are read along rows.
inline void matmul_abt(const double *__restrict A, const double *__restrict B,
                       double *__restrict C, std::int64_t m, std::int64_t k, std::int64_t n)
{
    if (m <= 0 || n <= 0) return;
    if (k <= 0) {
        zero_vec(C, m * n);
        return;
    }
    for (std::int64_t i = 0; i < m; ++i)
        for (std::int64_t j = 0; j < n; ++j) C[i * n + j] = dot_from(0.0, A + i * k, B + j * k, k);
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
    for (std::int64_t i = 0; i < m; ++i)
        for (std::int64_t j = 0; j < n; ++j)
            Cout[i * n + j] = dot_from(Cin[i * n + j], A + i * k, B + j * k, k);
}

inline void matvec(const double *__restrict A, const double *__restrict x, double *__restrict y,
                   std::int64_t m, std::int64_t n)
{
    if (m <= 0) return;
    if (n <= 0) {
        zero_vec(y, m);
        return;
    }
    for (std::int64_t i = 0; i < m; ++i) y[i] = dot_from(0.0, A + i * n, x, n);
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
    for (std::int64_t i = 0; i < m; ++i) y[i] = dot_from(b[i], A + i * n, x, n);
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
