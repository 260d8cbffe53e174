// Cholesky family, triangular solves and Gram matrices, inline for the filters, the
// diagnostic tests and the regression fits; the exported kvn_* functions in chol.cpp wrap
// these.
//
//     #include "_common/chol.hpp"
//     if (kvn::chol(F, L, p, jitter) != 0) return KF_ERR_NOT_POSDEF;
//
// Only one triangle of the input is read (the lower one, or the upper one by chol_upper).
// Nothing here allocates; the factor scratch of chol_solve and chol_inv is the caller's.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "_common/dense.hpp"
#include "kelvane/common.h"

namespace kvn {

// Pivot floor n * 2^-52 * max(0, largest diagonal entry, jitter included). The ordering of
// the product is fixed (n * eps first) so the threshold is reproducible; `v > d` skips a NaN.
inline double chol_tolerance(const double *A, std::int64_t n, double jitter)
{
    const bool jit = jitter > 0.0;
    double d = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = jit ? A[i * n + i] + jitter : A[i * n + i];
        if (v > d) d = v;
    }
    return (static_cast<double>(n) * 0x1p-52) * d;
}

// L*L^T = A + jitter*I, row by row so that every inner product runs along two rows of L.
// On failure at row i, rows 0..i-1 are complete, row i holds its entries left of the
// diagonal and the rest of L is zero. A NaN pivot passes the test (comparisons with NaN
// are false) and propagates.
inline std::int32_t chol(const double *__restrict A, double *__restrict L, std::int64_t n,
                         double jitter)
{
    if (n <= 0) return 0;
    zero_vec(L, n * n);
    const double tol = chol_tolerance(A, n, jitter);
    const bool jit = jitter > 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        double *li = L + i * n;
        for (std::int64_t j = 0; j < i; ++j)
            li[j] = dot_sub_from(A[i * n + j], li, L + j * n, j) / L[j * n + j];
        const double s = dot_sub_from(jit ? A[i * n + i] + jitter : A[i * n + i], li, li, i);
        if (s <= tol) return LA_NOT_POSDEF;
        li[i] = std::sqrt(s);
    }
    return 0;
}

// U*U^T = A + jitter*I with U upper triangular, built from the last row backwards so that
// the inner products run along rows of U from the right. Reads the upper triangle of A.
inline std::int32_t chol_upper(const double *__restrict A, double *__restrict U, std::int64_t n,
                               double jitter)
{
    if (n <= 0) return 0;
    zero_vec(U, n * n);
    const double tol = chol_tolerance(A, n, jitter);
    const bool jit = jitter > 0.0;
    for (std::int64_t k = n - 1; k >= 0; --k) {
        double *uk = U + k * n;
        for (std::int64_t i = n - 1; i > k; --i)
            uk[i] = dot_sub_from(A[k * n + i], uk + i + 1, U + i * n + i + 1, n - 1 - i) /
                    U[i * n + i];
        const double s =
            dot_sub_from(jit ? A[k * n + k] + jitter : A[k * n + k], uk + k + 1, uk + k + 1,
                         n - 1 - k);
        if (s <= tol) return LA_NOT_POSDEF;
        uk[k] = std::sqrt(s);
    }
    return 0;
}

// Solves L*y = b; y may be b (b(i) is read before y(i) is written).
inline void forward_subst(const double *L, const double *b, double *y, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i) y[i] = dot_sub_from(b[i], L + i * n, y, i) / L[i * n + i];
}

// Solves L^T*x = y; x may be y. Column-oriented: once x(j) is final, row j of L (which is
// column j of L^T) is swept out of the entries above it, so the loop runs along rows.
inline void backward_subst_chol_t(const double *L, const double *y, double *x, std::int64_t n)
{
    if (n <= 0) return;
    if (x != y) copy_vec(y, x, n);
    for (std::int64_t j = n - 1; j >= 0; --j) {
        const double xj = x[j] / L[j * n + j];
        x[j] = xj;
        const double *lj = L + j * n;
        for (std::int64_t k = 0; k < j; ++k) x[k] = std::fma(-lj[k], xj, x[k]);
    }
}

namespace detail {

#if defined(__AVX2__) && defined(__FMA__)
// Lower triangle of G += X^T X on AVX2. A task is a segment of up to four entries
// G(a, b..b+3) of one row of the triangle; four tasks share each sweep over a tile of rows,
// so that their fused chains overlap instead of waiting on each other's latency. Every entry
// still gains X(t, a)*X(t, b) for t in ascending order, one fused multiply-add each, so the
// result is identical to the row-by-row update. Lanes past a segment accumulate whatever
// they load and are never stored; loads are plain except in the last three rows, where a
// segment's four lanes could run past the end of X.
// Lanes 0..width-1 on, the rest off (width 0 to 4).
inline __m256i lane_mask(std::int64_t width)
{
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(width), _mm256_set_epi64x(3, 2, 1, 0));
}

// The segments G(a, b..b+3) of the lower triangle, row by row, handed out one at a time; an
// exhausted list hands out idle segments (G(0, 0), no lanes), which store nothing.
struct GramSegments {
    std::int64_t k, a = 0, b = 0;

    bool done() const { return a >= k; }
    void next(std::int64_t *row, std::int64_t *col, __m256i *mask)
    {
        if (done()) {
            *row = 0;
            *col = 0;
            *mask = lane_mask(0);
            return;
        }
        *row = a;
        *col = b;
        *mask = lane_mask(std::min<std::int64_t>(a + 1 - b, 4));
        b += 4;
        if (b > a) {
            ++a;
            b = 0;
        }
    }
};

inline void gram_lower_avx2(const double *__restrict X, double *__restrict G, std::int64_t T,
                            std::int64_t k)
{
    constexpr int kTasks = 4;
    // Rows of X swept together: about 32 KiB of them (4096 doubles), which stay in L1 while
    // every group of segments passes over them.
    constexpr std::int64_t kL1Doubles = 4096;
    const std::int64_t tile = k < 256 ? kL1Doubles / k : 16;
    const std::int64_t plain_end = T > 3 ? T - 3 : 0;  // rows where four lanes fit in X
    for (std::int64_t t0 = 0; t0 < T; t0 += tile) {
        const std::int64_t t1 = std::min(t0 + tile, T);
        const std::int64_t tp = std::clamp(plain_end, t0, t1);
        GramSegments segments{k};
        while (!segments.done()) {
            std::int64_t ta[kTasks], tb[kTasks];
            __m256i mask[kTasks];
            __m256d acc[kTasks];
#pragma GCC unroll 8
            for (int j = 0; j < kTasks; ++j) {
                segments.next(&ta[j], &tb[j], &mask[j]);
                acc[j] = _mm256_maskload_pd(G + ta[j] * k + tb[j], mask[j]);
            }
            for (std::int64_t t = t0; t < tp; ++t) {
                const double *x = X + t * k;
#pragma GCC unroll 8
                for (int j = 0; j < kTasks; ++j)
                    acc[j] = _mm256_fmadd_pd(_mm256_broadcast_sd(x + ta[j]),
                                             _mm256_loadu_pd(x + tb[j]), acc[j]);
            }
            for (std::int64_t t = tp; t < t1; ++t) {
                const double *x = X + t * k;
#pragma GCC unroll 8
                for (int j = 0; j < kTasks; ++j)
                    acc[j] = _mm256_fmadd_pd(_mm256_broadcast_sd(x + ta[j]),
                                             _mm256_maskload_pd(x + tb[j], mask[j]), acc[j]);
            }
#pragma GCC unroll 8
            for (int j = 0; j < kTasks; ++j)
                _mm256_maskstore_pd(G + ta[j] * k + tb[j], mask[j], acc[j]);
        }
    }
}
#endif

}  // namespace detail

// G = X^T X: the lower triangle gains X(t, a)*X(t, b) for every row t in order (fused), then
// is mirrored so that G is exactly symmetric.
inline void gram(const double *__restrict X, double *__restrict G, std::int64_t T, std::int64_t k)
{
    if (k < 1) return;
    zero_vec(G, k * k);
#if defined(__AVX2__) && defined(__FMA__)
    if (T >= 1) detail::gram_lower_avx2(X, G, T, k);
#else
    for (std::int64_t t = 0; t < T; ++t) {
        const double *xt = X + t * k;
        for (std::int64_t a = 0; a < k; ++a) axpy(xt[a], xt, G + a * k, a + 1);
    }
#endif
    for (std::int64_t a = 0; a < k; ++a)
        for (std::int64_t b = 0; b < a; ++b) G[b * k + a] = G[a * k + b];
}

// g = X^T y, rows in order.
inline void gram_rhs(const double *__restrict X, const double *__restrict y,
                     double *__restrict g, std::int64_t T, std::int64_t k)
{
    if (k <= 0) return;
    zero_vec(g, k);
    for (std::int64_t t = 0; t < T; ++t) axpy(y[t], X + t * k, g, k);
}

// x = A^-1 b through the Cholesky factor L of A (no jitter); x is untouched on failure.
inline std::int32_t chol_solve(const double *__restrict A, const double *b, double *x,
                               double *__restrict L, std::int64_t n)
{
    if (n <= 0) return 0;
    const std::int32_t st = chol(A, L, n, 0.0);
    if (st != 0) return st;
    forward_subst(L, b, x, n);
    backward_subst_chol_t(L, x, x, n);
    return 0;
}

// Ainv = A^-1 through L (no jitter), solving for all columns at once: rows of Ainv first
// hold Z = L^-1 (lower triangular, so row j only spans columns 0..j), then the transposed
// backward pass turns them into A^-1 from the last row up. Each element sees the same
// operations, in the same order, as a column-by-column solve. Not symmetrised.
inline std::int32_t chol_inv(const double *__restrict A, double *__restrict Ainv,
                             double *__restrict L, std::int64_t n)
{
    if (n <= 0) return 0;
    const std::int32_t st = chol(A, L, n, 0.0);
    if (st != 0) return st;
    for (std::int64_t j = 0; j < n; ++j) {
        double *zj = Ainv + j * n;
        const double *lj = L + j * n;
        zero_vec(zj, n);
        zj[j] = 1.0;
        for (std::int64_t k = 0; k < j; ++k) axmy(lj[k], Ainv + k * n, zj, k + 1);
        const double d = lj[j];
        for (std::int64_t c = 0; c <= j; ++c) zj[c] /= d;
    }
    for (std::int64_t j = n - 1; j >= 0; --j) {
        double *aj = Ainv + j * n;
        for (std::int64_t k = j + 1; k < n; ++k) axmy(L[k * n + j], Ainv + k * n, aj, n);
        const double d = L[j * n + j];
        for (std::int64_t c = 0; c < n; ++c) aj[c] /= d;
    }
    return 0;
}

}  // namespace kvn
