// The unscented Kalman filter on the pruned second-order state space: the one carve-up of its
// arena (shared by ukf_arena_size and the kernel) and the hot loop, inline so that callers
// in other families can take it whole.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

#include "_common/chol.hpp"
#include "_common/dense.hpp"
#include "kalman/linear.hpp"
#include "kelvane/kalman.h"
#include "solution/pruned.hpp"

namespace kvn::ukf {

// Named slices of the ukf_hot_loop arena, in arena order. n states, nc controls, ne shocks,
// m observables; L = 2n + ne augmented dimensions, N = 2L + 1 sigma points. XX, XU and UU
// (one point's products) keep their place in the published size, but the point phase works
// on all points at once in the larger blocks it borrows (PointScratch).
struct UkfArena {
    double *zA, *zhat, *zB, *PA, *Phat, *PB, *LP, *Root, *LQ;
    double *X, *Z, *Y, *XX, *XU, *UU;
    double *ybar, *v, *w, *s, *f, *g, *S, *LS, *Pzy, *K;
    double *V, *xbar, *xhat, *Pxy, *Kx, *a;
};

// Carves `base` into the slices of `a` and returns the total length; with a null base only
// the length is computed, from unvalidated dimensions, so the arithmetic wraps.
inline std::int64_t layout(double *base, std::int64_t n, std::int64_t nc, std::int64_t ne,
                           std::int64_t m, UkfArena *a)
{
    const std::int64_t L = wadd(wmul(2, n), ne), N = wadd(wmul(2, L), 1), nz = wmul(2, n);
    const std::int64_t nv = wadd(n, nc);
    std::int64_t off = 0;
    auto take = [&](double *UkfArena::*slot, std::int64_t len) {
        if (base) a->*slot = base + off;
        off = wadd(off, len);
    };
    take(&UkfArena::zA, nz);
    take(&UkfArena::zhat, nz);
    take(&UkfArena::zB, nz);
    take(&UkfArena::PA, wmul(nz, nz));
    take(&UkfArena::Phat, wmul(nz, nz));
    take(&UkfArena::PB, wmul(nz, nz));
    take(&UkfArena::LP, wmul(nz, nz));
    take(&UkfArena::Root, wmul(L, L));
    take(&UkfArena::LQ, wmul(ne, ne));
    take(&UkfArena::X, wmul(N, L));
    take(&UkfArena::Z, wmul(N, nz));
    take(&UkfArena::Y, wmul(N, m));
    take(&UkfArena::XX, wmul(n, n));
    take(&UkfArena::XU, wmul(n, ne));
    take(&UkfArena::UU, wmul(ne, ne));
    take(&UkfArena::ybar, m);
    take(&UkfArena::v, m);
    take(&UkfArena::w, m);
    take(&UkfArena::s, m);
    take(&UkfArena::f, m);
    take(&UkfArena::g, m);
    take(&UkfArena::S, wmul(m, m));
    take(&UkfArena::LS, wmul(m, m));
    take(&UkfArena::Pzy, wmul(nz, m));
    take(&UkfArena::K, wmul(nz, m));
    take(&UkfArena::V, wmul(N, nv));
    take(&UkfArena::xbar, nv);
    take(&UkfArena::xhat, nv);
    take(&UkfArena::Pxy, wmul(nv, m));
    take(&UkfArena::Kx, wmul(nv, m));
    take(&UkfArena::a, L);
    return off;
}

// Cholesky factor of A (order r) with the caller's jitter, retried once with 1e-10 times the
// largest diagonal entry (at least 0, NaN skipped) added: a covariance that is singular only
// to rounding, such as that of a part without noise, still factors.
inline bool guarded_chol(const double *A, double *F, std::int64_t r, double jitter)
{
    if (chol(A, F, r, jitter) == 0) return true;
    double d = 0.0;
    for (std::int64_t i = 0; i < r; ++i)
        if (A[i * r + i] > d) d = A[i * r + i];
    return chol(A, F, r, jitter + 1e-10 * d) == 0;
}

// Sigma-point weights and spread, fixed for a call.
struct Weights {
    double W0, Wi, C0, spread;
    double cov(std::int64_t p) const { return p == 0 ? C0 : Wi; }
};

// mean = W0 rows[0] + Wi (rows[1] + ... + rows[N-1]) for N rows of `width`.
inline void weighted_mean(const double *rows, std::int64_t N, std::int64_t width,
                          const Weights &wt, double *mean)
{
    zero_vec(mean, width);
    for (std::int64_t p = 1; p < N; ++p) {
        const double *r = rows + p * width;
        for (std::int64_t e = 0; e < width; ++e) mean[e] += r[e];
    }
    for (std::int64_t e = 0; e < width; ++e) mean[e] = std::fma(wt.W0, rows[e], wt.Wi * mean[e]);
}

// rows -= mean in place, for N rows of `width`.
inline void deviations(double *rows, std::int64_t N, std::int64_t width, const double *mean)
{
    for (std::int64_t p = 0; p < N; ++p) {
        double *r = rows + p * width;
        for (std::int64_t e = 0; e < width; ++e) r[e] -= mean[e];
    }
}

// mean[i] = W0 T[i][0] + Wi (T[i][1] + ... + T[i][N-1]) for the `width` rows of a column
// layout T (N entries each), each sum in four lanes.
inline void weighted_row_means(const double *T, std::int64_t N, std::int64_t width,
                               const Weights &wt, double *mean)
{
    for (std::int64_t i = 0; i < width; ++i) {
        const double *r = T + i * N;
        double lane[4] = {0.0, 0.0, 0.0, 0.0};
        std::int64_t p = 1;
        for (; p + 4 <= N; p += 4)
            for (int q = 0; q < 4; ++q) lane[q] += r[p + q];
        double sum = (lane[0] + lane[2]) + (lane[1] + lane[3]);
        for (; p < N; ++p) sum += r[p];
        mean[i] = std::fma(wt.W0, r[0], wt.Wi * sum);
    }
}

// D (N x width, point-major) = the columns of T (width x N) less mean (or as they stand,
// for a null mean: x - 0 is x). On AVX2 hardware
// the transposition runs in 4 x 4 tiles held in registers, four rows of T read along their
// length at a time (n = 4, nc = 4, ne = 2: 2.40 to 2.25 us per period; within the noise at
// n = 10); the edges, and other hardware, go entry by entry.
inline void column_deviations(const double *T, std::int64_t N, std::int64_t width,
                              const double *mean, double *D)
{
    std::int64_t i0 = 0;
#if defined(__AVX2__) && defined(__FMA__)
    for (; i0 + 4 <= width; i0 += 4) {
        const __m256d mu = mean ? _mm256_loadu_pd(mean + i0) : _mm256_setzero_pd();
        const double *t = T + i0 * N;
        std::int64_t p = 0;
        for (; p + 4 <= N; p += 4) {
            const __m256d r0 = _mm256_loadu_pd(t + p), r1 = _mm256_loadu_pd(t + N + p);
            const __m256d r2 = _mm256_loadu_pd(t + 2 * N + p);
            const __m256d r3 = _mm256_loadu_pd(t + 3 * N + p);
            const __m256d lo01 = _mm256_unpacklo_pd(r0, r1), hi01 = _mm256_unpackhi_pd(r0, r1);
            const __m256d lo23 = _mm256_unpacklo_pd(r2, r3), hi23 = _mm256_unpackhi_pd(r2, r3);
            double *d = D + p * width + i0;
            _mm256_storeu_pd(d, _mm256_sub_pd(_mm256_permute2f128_pd(lo01, lo23, 0x20), mu));
            _mm256_storeu_pd(d + width,
                             _mm256_sub_pd(_mm256_permute2f128_pd(hi01, hi23, 0x20), mu));
            _mm256_storeu_pd(d + 2 * width,
                             _mm256_sub_pd(_mm256_permute2f128_pd(lo01, lo23, 0x31), mu));
            _mm256_storeu_pd(d + 3 * width,
                             _mm256_sub_pd(_mm256_permute2f128_pd(hi01, hi23, 0x31), mu));
        }
        for (; p < N; ++p)
            for (std::int64_t i = i0; i < i0 + 4; ++i)
                D[p * width + i] = T[i * N + p] - (mean ? mean[i] : 0.0);
    }
#endif
    for (std::int64_t p = 0; p < N; ++p) {
        double *d = D + p * width;
        for (std::int64_t i = i0; i < width; ++i) d[i] = T[i * N + p] - (mean ? mean[i] : 0.0);
    }
}

// The propagation keeps the points as columns: X, Z and V hold one row per component
// (x1, x2, u; x1', x2'; states, controls) and one column per point, so that the terms every
// point shares run as products over all N columns at once. What differs by point is added
// column by column: the quadratic forms of x1 for the 2n + 1 points whose x1 is not the
// mean, and the shock terms for the 2 ne points whose u is not zero.
// Point 0 is the mean; points 1 + i and 1 + L + i are the mean plus and minus column i of
// sqrt(c) Root.
struct Columns {
    std::int64_t n, nc, ne, L, N;
};

namespace detail {

// C (m x n, row stride ldc) = A B with A(i, e) at A[i si + e se] and B(e, j) at
// B[e ldb + j]: the core's blocked product with row strides, so that a product can cover a
// band of columns or the lower triangle only. Every element starts from +0.0 and takes one
// fused multiply-add per e in ascending order, as in the core; on AVX2 hardware blocks of
// R <= 4 rows x 8 (then 4) columns stay in registers across the whole e loop. Weighted
// (Wtd), row e of B is first scaled by w0 (e = 0) or w1 (e > 0), the sigma-point weights
// when e runs over the points: a weighted sum over the points then needs no weighted copy
// of its operands (n = 10, nc = 10, ne = 3: about 10.9 to 10.65 us per period, noisy).
template <int R, bool Wtd>
inline void gemm_ld_rows(const double *A, std::int64_t si, std::int64_t se, const double *B,
                         std::int64_t ldb, double *C, std::int64_t ldc, std::int64_t k,
                         std::int64_t n, double w0, double w1)
{
    std::int64_t j = 0;
#if defined(__AVX2__) && defined(__FMA__)
    for (; j + 8 <= n; j += 8) {
        __m256d x[R][2];
        for (int r = 0; r < R; ++r) x[r][0] = x[r][1] = _mm256_setzero_pd();
        for (std::int64_t e = 0; e < k; ++e) {
            __m256d b0 = _mm256_loadu_pd(B + e * ldb + j);
            __m256d b1 = _mm256_loadu_pd(B + e * ldb + j + 4);
            if constexpr (Wtd) {
                const __m256d we = _mm256_set1_pd(e == 0 ? w0 : w1);
                b0 = _mm256_mul_pd(we, b0);
                b1 = _mm256_mul_pd(we, b1);
            }
            for (int r = 0; r < R; ++r) {
                const __m256d w = _mm256_broadcast_sd(A + r * si + e * se);
                x[r][0] = _mm256_fmadd_pd(w, b0, x[r][0]);
                x[r][1] = _mm256_fmadd_pd(w, b1, x[r][1]);
            }
        }
        for (int r = 0; r < R; ++r) {
            _mm256_storeu_pd(C + r * ldc + j, x[r][0]);
            _mm256_storeu_pd(C + r * ldc + j + 4, x[r][1]);
        }
    }
    for (; j + 4 <= n; j += 4) {
        __m256d x[R];
        for (int r = 0; r < R; ++r) x[r] = _mm256_setzero_pd();
        for (std::int64_t e = 0; e < k; ++e) {
            __m256d b0 = _mm256_loadu_pd(B + e * ldb + j);
            if constexpr (Wtd) b0 = _mm256_mul_pd(_mm256_set1_pd(e == 0 ? w0 : w1), b0);
            for (int r = 0; r < R; ++r)
                x[r] = _mm256_fmadd_pd(_mm256_broadcast_sd(A + r * si + e * se), b0, x[r]);
        }
        for (int r = 0; r < R; ++r) _mm256_storeu_pd(C + r * ldc + j, x[r]);
    }
#endif
    for (; j < n; ++j) {
        double y[R];
        for (int r = 0; r < R; ++r) y[r] = 0.0;
        for (std::int64_t e = 0; e < k; ++e) {
            const double b = Wtd ? (e == 0 ? w0 : w1) * B[e * ldb + j] : B[e * ldb + j];
            for (int r = 0; r < R; ++r) y[r] = std::fma(A[r * si + e * se], b, y[r]);
        }
        for (int r = 0; r < R; ++r) C[r * ldc + j] = y[r];
    }
}

template <bool Wtd = false>
inline void gemm_ld(const double *A, std::int64_t si, std::int64_t se, const double *B,
                    std::int64_t ldb, double *C, std::int64_t ldc, std::int64_t m,
                    std::int64_t k, std::int64_t n, double w0 = 1.0, double w1 = 1.0)
{
    std::int64_t i = 0;
    for (; i + 4 <= m; i += 4)
        gemm_ld_rows<4, Wtd>(A + i * si, si, se, B, ldb, C + i * ldc, ldc, k, n, w0, w1);
    const double *Ai = A + i * si;
    double *Ci = C + i * ldc;
    switch (m - i) {
        case 3: gemm_ld_rows<3, Wtd>(Ai, si, se, B, ldb, Ci, ldc, k, n, w0, w1); break;
        case 2: gemm_ld_rows<2, Wtd>(Ai, si, se, B, ldb, Ci, ldc, k, n, w0, w1); break;
        case 1: gemm_ld_rows<1, Wtd>(Ai, si, se, B, ldb, Ci, ldc, k, n, w0, w1); break;
        default: break;
    }
}

// For M and E (n x W, W a multiple of four, column 0 of E holding mu): acc (3 x W) =
// [sum_j mu_j M_j; sum_j E_j M_j (entrywise); sum_j M_j[0] E_j] over the rows j in order,
// each from zero. On AVX2 hardware twelve columns at a time stay in registers.
template <int B>
inline void pair_sums_block(const double *M, const double *E, std::int64_t n, std::int64_t W,
                            std::int64_t k0, double *acc)
{
#if defined(__AVX2__) && defined(__FMA__)
    __m256d a1[B], a2[B], a3[B];
    for (int q = 0; q < B; ++q) a1[q] = a2[q] = a3[q] = _mm256_setzero_pd();
    for (std::int64_t j = 0; j < n; ++j) {
        const double *mj = M + j * W, *ej = E + j * W;
        const __m256d mu = _mm256_broadcast_sd(ej), r = _mm256_broadcast_sd(mj);
        for (int q = 0; q < B; ++q) {
            const __m256d m = _mm256_loadu_pd(mj + k0 + 4 * q);
            const __m256d e = _mm256_loadu_pd(ej + k0 + 4 * q);
            a1[q] = _mm256_fmadd_pd(mu, m, a1[q]);
            a2[q] = _mm256_fmadd_pd(e, m, a2[q]);
            a3[q] = _mm256_fmadd_pd(r, e, a3[q]);
        }
    }
    for (int q = 0; q < B; ++q) {
        _mm256_storeu_pd(acc + k0 + 4 * q, a1[q]);
        _mm256_storeu_pd(acc + W + k0 + 4 * q, a2[q]);
        _mm256_storeu_pd(acc + 2 * W + k0 + 4 * q, a3[q]);
    }
#else
    const std::int64_t k1 = k0 + 4 * B;
    for (std::int64_t k = k0; k < k1; ++k) acc[k] = acc[W + k] = acc[2 * W + k] = 0.0;
    for (std::int64_t j = 0; j < n; ++j) {
        const double *mj = M + j * W, *ej = E + j * W;
        const double muj = ej[0], rj = mj[0];
        for (std::int64_t k = k0; k < k1; ++k) {
            acc[k] = std::fma(muj, mj[k], acc[k]);
            acc[W + k] = std::fma(ej[k], mj[k], acc[W + k]);
            acc[2 * W + k] = std::fma(rj, ej[k], acc[2 * W + k]);
        }
    }
#endif
}

inline void pair_sums(const double *M, const double *E, std::int64_t n, std::int64_t W,
                      double *acc)
{
    for (std::int64_t k0 = 0; k0 < W; k0 += 12) {
        switch ((W - k0) / 4) {
            case 1: pair_sums_block<1>(M, E, n, W, k0, acc); break;
            case 2: pair_sums_block<2>(M, E, n, W, k0, acc); break;
            default: pair_sums_block<3>(M, E, n, W, k0, acc); break;
        }
    }
}

}  // namespace detail

// C (r x r) = A^T B for A and B (N x r) whose product is symmetric (such as the weighted
// sum over the points of the deviations' outer products, with the weights when wt is given,
// else between weighted and plain deviations): formed on and below the diagonal, four rows
// at a time, and mirrored, so C is exactly symmetric and symmetrising it changes nothing.
// About 40% fewer fused operations than the full product at r = 20 (11.5 to 11.05 us per
// period at n = 10, nc = 10, ne = 3).
inline void atb_lower_mirrored(const double *A, const double *B, double *C, std::int64_t N,
                               std::int64_t r, const Weights *wt = nullptr)
{
    for (std::int64_t i0 = 0; i0 < r; i0 += 4) {
        const std::int64_t rows = r - i0 < 4 ? r - i0 : 4, cols = i0 + rows;
        if (wt != nullptr)
            detail::gemm_ld<true>(A + i0, 1, r, B, r, C + i0 * r, r, rows, N, cols, wt->C0,
                                  wt->Wi);
        else
            detail::gemm_ld(A + i0, 1, r, B, r, C + i0 * r, r, rows, N, cols);
    }
    for (std::int64_t i = 0; i < r; ++i)
        for (std::int64_t j = 0; j < i; ++j) C[j * r + i] = C[i * r + j];
}

// Point-phase scratch in blocks that are free until the update (or, for the history blocks,
// only read after the points): XXs (PA .. Root, 16 n^2 + L^2 slots) holds the quadratic
// forms' products E and M, then the shock points' u, x1 (x) u and u (x) u (ne (1 + n + ne)
// each, at least one point's worth since L^2 alone holds it). The prior covariance is not
// needed once factored, the filtered one is written only later, LP is read (into E) before
// any of it is overwritten and refactored every period, and Root is never materialised
// (the points read LP and LQ). col (xbar) gathers a point's variables; spare (Pxy,
// nv m >= nv) is the last resort for one shock point's terms.
struct PointScratch {
    double *XXs;
    std::int64_t capacity;
    double *col, *spare;
};

// Z (2n x N), V (nv x N) and the measurements Y (N x m, point-major) of the sigma points X
// (L x N); LP and the spread give the quadratic forms their directions. Root is block lower
// triangular: only its first n columns move x1, only its last ne carry a shock, and the
// points of the other columns are exact copies of the mean there.
inline void propagate(const pruned::Blocks &b, const Columns &cs, const double *X,
                      const double *LP, double spread, double *a, const double *ss,
                      kf_vector_fn meas, const double *params, std::int64_t m,
                      const PointScratch &ps, double *Z, double *V, double *Y)
{
    const std::int64_t n = cs.n, nc = cs.nc, ne = cs.ne, N = cs.N, L = cs.L, nz = 2 * n;
    const std::int64_t nv = n + nc;
    double *Z1 = Z, *Z2 = Z + n * N, *Vc = V + n * N;

    // First-order terms over the points that differ: x1 only moves in points 1 .. n and
    // L + 1 .. L + n, x2 (and so x1 + x2) in points 1 .. 2n and L + 1 .. L + 2n; every other
    // column is the mean's, so its products are copies of column 0 (n = 10, nc = 10, ne = 3:
    // 11.05 to 10.85 us per period; n = 20, nc = 10, ne = 5: 55 to 53 us).
    auto linear = [&](const double *A, std::int64_t rows, const double *B, double *C,
                      std::int64_t moved) {
        detail::gemm_ld(A, n, 1, B, N, C, N, rows, n, 1 + moved);
        detail::gemm_ld(A, n, 1, B + L + 1, N, C + L + 1, N, rows, n, moved);
        for (std::int64_t r = 0; r < rows; ++r) {
            double *c = C + r * N;
            for (std::int64_t p = moved + 1; p <= L; ++p) c[p] = c[p + L] = c[0];
        }
    };
    linear(b.hx, n, X, Z1, n);
    linear(b.hx, n, X + n * N, Z2, nz);
    if (nc >= 1) {
        for (std::int64_t e = 0; e < n * N; ++e) V[e] = X[e] + X[n * N + e];  // x1 + x2
        linear(b.gx, nc, V, Vc, nz);
    }

    // Quadratic forms of x1. The points whose x1 moves come in pairs mu +- d_k (d_k = column
    // k of sqrt(c) LP, k < n, zero above row k), so for every block row H (n x n, one-half
    // applied at the end) 1/2 (mu +- d)^T H (mu +- d) = A + C_k +- B_k with A = 1/2 mu^T H mu,
    // B_k = 1/2 (mu^T H d_k + d_k^T H mu) and C_k = 1/2 d_k^T H d_k. All three come from one
    // product M = H E with E = [mu | D] (n x W, W = n + 1 padded to whole registers):
    // A from column 0, B_k and C_k from column 1 + k, each a sum over the rows j of M. This
    // halves the block work against forming every point's x1 (x) x1 (measured at n = 10,
    // nc = 10, ne = 3: 13.0 to 11.6 us per period). Every other point shares A. A band of
    // eight columns from 1 + k on only needs the rows of E from k on (D is lower
    // triangular), so each band runs over those rows alone (n = 20, nc = 10, ne = 5: 62 to
    // 59 us per period; no measurable change at n = 10).
    {
        const std::int64_t W = (n + 4) & ~std::int64_t{3};
        double *E = ps.XXs, *acc = E + n * W, *M = acc + 3 * W;
        // W <= n + 4, so E, acc and at least one block row of M fit in 16 n^2 (n >= 1).
        const std::int64_t chunk = (ps.capacity - n * W - 3 * W) / (n * W);
        for (std::int64_t j = 0; j < n; ++j) {
            double *e = E + j * W;
            e[0] = a[j];
            for (std::int64_t k = 0; k < n; ++k) e[1 + k] = LP[j * nz + k] * spread;
            for (std::int64_t k = n + 1; k < W; ++k) e[k] = 0.0;
        }
        double *acc1 = acc, *acc2 = acc + W, *acc3 = acc + 2 * W;
        for (std::int64_t r0 = 0, r1 = 0; r0 < nv; r0 = r1) {
            // Rows r0 .. r1 - 1, not crossing the seam between hxx and gxx.
            r1 = r0 + chunk < nv ? r0 + chunk : nv;
            if (r0 < n && r1 > n) r1 = n;
            const double *H = r0 < n ? b.hxx + r0 * n * n : b.gxx + (r0 - n) * n * n;
            for (std::int64_t j0 = 0; j0 < W; j0 += 8) {
                const std::int64_t e0 = j0 > 0 ? j0 - 1 : 0, width = W - j0 < 8 ? W - j0 : 8;
                detail::gemm_ld(H + e0, n, 1, E + e0 * W + j0, W, M + j0, W, (r1 - r0) * n,
                                n - e0, width);
            }
            for (std::int64_t r = r0; r < r1; ++r) {
                const double *Mr = M + (r - r0) * n * W;
                detail::pair_sums(Mr, E, n, W, acc);
                const bool state = r < n;
                double *row = state ? Z2 + r * N : Vc + (r - n) * N;
                const double half = 0.5 * (state ? b.hss[r] : b.gss[r - n]);
                const double A = 0.5 * acc1[0];
                row[0] += half + A;
                for (std::int64_t k = 0; k < n; ++k) {
                    const double B = 0.5 * (acc1[1 + k] + acc3[1 + k]);
                    const double AC = A + 0.5 * acc2[1 + k];
                    row[1 + k] += half + (AC + B);
                    row[1 + L + k] += half + (AC - B);
                }
                for (std::int64_t p = n + 1; p <= L; ++p) {
                    row[p] += half + A;
                    row[p + L] += half + A;
                }
            }
        }
    }

    // Shock points, [mean; u]: the points 2n + 1 .. L and L + 2n + 1 .. 2L, in chunks of up
    // to cw columns (as many as the borrowed blocks hold). Their u, x1 (x) u and 1/2 u (x) u
    // are laid out as columns (UT, XUT, UUT), so that the shock terms of a chunk are three
    // products; Sc (nv x cw) takes each product in turn before it is added to the columns.
    // A chunk is padded with zero columns to a multiple of four: the products then run
    // whole register blocks, whose independent sums hide the latency of the short rows.
    if (ne >= 1) {
        const std::int64_t nS = 2 * ne, in_len = ne * (1 + n + ne);
        auto shock = [&](std::int64_t i) { return i < ne ? nz + 1 + i : L + nz + 1 + i - ne; };
        std::int64_t cw = ps.capacity / (in_len + nv);
        double *Sc = nullptr;
        if (cw < 1) {
            cw = 1;  // controls by the thousand: one point, its terms in the spare block
            Sc = ps.spare;
        }
        const std::int64_t nS4 = (nS + 3) & ~std::int64_t{3};
        if (cw >= 4) cw = (cw > nS4 ? nS4 : cw) & ~std::int64_t{3};
        double *UT = ps.XXs, *XUT = UT + ne * cw, *UUT = XUT + n * ne * cw;
        if (Sc == nullptr) Sc = UUT + ne * ne * cw;
        for (std::int64_t i0 = 0; i0 < nS; i0 += cw) {
            const std::int64_t real = nS - i0 < cw ? nS - i0 : cw;
            const std::int64_t w = cw >= 4 ? (real + 3) & ~std::int64_t{3} : real;
            for (std::int64_t q = 0; q < ne; ++q) {
                double *ut = UT + q * w;
                for (std::int64_t g = 0; g < real; ++g) ut[g] = X[(nz + q) * N + shock(i0 + g)];
                for (std::int64_t g = real; g < w; ++g) ut[g] = 0.0;
            }
            for (std::int64_t j = 0; j < n; ++j)
                for (std::int64_t q = 0; q < ne; ++q) {
                    const double *ut = UT + q * w;
                    double *t = XUT + (j * ne + q) * w;
                    for (std::int64_t g = 0; g < w; ++g) t[g] = a[j] * ut[g];
                }
            for (std::int64_t q = 0; q < ne; ++q)
                for (std::int64_t r = 0; r < ne; ++r) {
                    const double *uq = UT + q * w, *ur = UT + r * w;
                    double *t = UUT + (q * ne + r) * w;
                    for (std::int64_t g = 0; g < w; ++g) t[g] = (0.5 * uq[g]) * ur[g];
                }
            // Adds Sc's state rows to `states` (Z1 or Z2) and its control rows to Vc.
            auto add = [&](double *states) {
                for (std::int64_t r = 0; r < nv; ++r) {
                    double *row = r < n ? states + r * N : Vc + (r - n) * N;
                    for (std::int64_t g = 0; g < real; ++g)
                        row[shock(i0 + g)] += Sc[r * w + g];
                }
            };
            matmul(b.bu, UT, Sc, nv, ne, w);
            add(Z1);
            matmul(b.hxu, XUT, Sc, n, n * ne, w);
            matmul(b.gxu, XUT, Sc + n * w, nc, n * ne, w);
            add(Z2);
            matmul(b.huu, UUT, Sc, n, ne * ne, w);
            matmul(b.guu, UUT, Sc + n * w, nc, ne * ne, w);
            add(Z2);
        }
    }

    // Variables: x1' + x2' for the states, then the steady state on every row.
    for (std::int64_t k = 0; k < n; ++k) {
        double *v = V + k * N;
        const double *z1 = Z1 + k * N, *z2 = Z2 + k * N;
        if (ss != nullptr)
            for (std::int64_t p = 0; p < N; ++p) v[p] = (z1[p] + z2[p]) + ss[k];
        else
            for (std::int64_t p = 0; p < N; ++p) v[p] = z1[p] + z2[p];
    }
    if (ss != nullptr)
        for (std::int64_t l = 0; l < nc; ++l) {
            double *v = Vc + l * N;
            for (std::int64_t p = 0; p < N; ++p) v[p] += ss[n + l];
        }

    // The points' variables as rows for the callback: transposed in tiles into the free
    // scratch when it holds them all (n = 10, nc = 10, ne = 3: 10.8 to 10.6 us per period),
    // else gathered one point at a time.
    if (N * nv <= ps.capacity) {
        column_deviations(V, N, nv, nullptr, ps.XXs);
        for (std::int64_t p = 0; p < N; ++p) meas(ps.XXs + p * nv, params, Y + p * m);
    } else {
        for (std::int64_t p = 0; p < N; ++p) {
            for (std::int64_t i = 0; i < nv; ++i) ps.col[i] = V[i * N + p];
            meas(ps.col, params, Y + p * m);
        }
    }
}

inline std::int32_t hot_loop(const ukf_inputs *inp, double *arena, const ukf_outputs *out)
{
    const std::int64_t n = inp->n_state, m = inp->n_obs;
    if (inp->meas == nullptr || n < 1 || m < 1) return KF_ERR_BAD_INPUT;
    const std::int64_t nc = inp->n_ctrl, ne = inp->n_exog, T = inp->T;
    const std::int64_t L = 2 * n + ne, N = 2 * L + 1, nz = 2 * n, nv = n + nc;

    const double alpha2 = inp->alpha * inp->alpha;
    const double c = alpha2 * (inp->kappa + static_cast<double>(L));
    if (!(c > 0.0) || !std::isfinite(c)) return KF_ERR_NOT_POSDEF;
    Weights wt;
    wt.W0 = (c - static_cast<double>(L)) / c;
    wt.Wi = 1.0 / (2.0 * c);
    wt.C0 = ((1.0 - alpha2) + inp->beta) + wt.W0;
    wt.spread = std::sqrt(c);

    UkfArena w{};
    layout(arena, n, nc, ne, m, &w);
    const double jitter = inp->jitter;
    const bool symmetrize = inp->symmetrize != 0, history = inp->store_history != 0;
    const pruned::Blocks blk{inp->hx,  inp->gx,  inp->bu,  inp->hxx, inp->gxx, inp->hxu,
                             inp->gxu, inp->huu, inp->guu, inp->hss, inp->gss, n,
                             nc,       ne};
    const Columns cs{n, nc, ne, L, N};
    const PointScratch ps{w.PA, 16 * n * n + L * L, w.xbar, w.Pxy};

    copy_vec(inp->z0, w.zA, nz);
    copy_vec(inp->P0, w.PA, nz * nz);
    if (ne >= 1 && !guarded_chol(inp->Q, w.LQ, ne, jitter)) return KF_ERR_NOT_POSDEF;
    if (T < 1) {
        *out->loglik = 0.0;
        return KF_OK;
    }

    double ll = 0.0;
    const double ln2pi_m = static_cast<double>(m) * 1.8378770664093453;
    double *z = w.zA, *P = w.PA, *zf = w.zB, *Pf = w.PB;
    // Per period the K block holds the gain transposed (m x 2n) and Pzy its right-hand sides
    // (Pzy^T, m x 2n), so that both substitutions run along rows of 2n entries.
    double *const KT = w.K, *const PzyT = w.Pzy;

    for (std::int64_t t = 0; t < T; ++t) {
        if (!guarded_chol(P, w.LP, nz, jitter)) {
            *out->loglik = ll;
            return KF_ERR_NOT_POSDEF;
        }
        copy_vec(z, w.a, nz);
        zero_vec(w.a + nz, ne);

        // Sigma points a, a + sqrt(c) Root[:, i], then a - sqrt(c) Root[:, i], as columns,
        // read straight from the two blocks of Root = blockdiag(LP, LQ): its off-diagonal
        // blocks are zero, so those entries of a point are a's own (a_j +- 0 = a_j). Root's
        // slots are thus left to the point phase.
        for (std::int64_t j = 0; j < L; ++j) {
            double *x = w.X + j * N;
            const double aj = w.a[j];
            const bool state = j < nz;
            const double *root = state ? w.LP + j * nz : w.LQ + (j - nz) * ne;
            const std::int64_t lo = state ? 0 : nz, width = state ? nz : ne;
            for (std::int64_t i = 0; i < N; ++i) x[i] = aj;
            for (std::int64_t i = 0; i < width; ++i) {
                const double d = root[i] * wt.spread;
                x[1 + lo + i] = aj + d;
                x[1 + L + lo + i] = aj - d;
            }
        }
        propagate(blk, cs, w.X, w.LP, wt.spread, w.a, inp->steady_state, inp->meas, inp->params,
                  m, ps, w.Z, w.V, w.Y);

        // Predicted moments, over point-major rows: X (free once the points have moved)
        // takes the deviations of Z; the products weight the points as they go.
        weighted_row_means(w.Z, N, nz, wt, w.zhat);
        column_deviations(w.Z, N, nz, w.zhat, w.X);
        atb_lower_mirrored(w.X, w.X, w.Phat, N, nz, &wt);
        weighted_mean(w.Y, N, m, wt, w.ybar);
        deviations(w.Y, N, m, w.ybar);
        detail::gemm_ld<true>(w.Y, 1, m, w.X, nz, PzyT, nz, m, N, nz, wt.C0, wt.Wi);
        atb_lower_mirrored(w.Y, w.Y, w.S, N, m, &wt);
        kf::add_into(w.S, inp->R, m * m);
        if (symmetrize) sym_inplace(w.S, m);
        vsub(inp->obs + t * m, w.ybar, w.v, m);

        if (!guarded_chol(w.S, w.LS, m, jitter)) {
            *out->loglik = ll;
            return KF_ERR_NOT_POSDEF;
        }
        forward_subst(w.LS, w.v, w.w, m);
        backward_subst_chol_t(w.LS, w.w, w.s, m);

        // Gain, filtered mean zhat + K v and covariance Phat - K Pzy^T.
        kf::chol_solve_cols(w.LS, PzyT, KT, m, nz);
        copy_vec(w.zhat, zf, nz);
        for (std::int64_t j = 0; j < m; ++j) axpy(w.v[j], KT + j * nz, zf, nz);
        atb_lower_mirrored(KT, PzyT, Pf, m, nz);  // K Pzy^T = Pzy S^-1 Pzy^T
        vsub(w.Phat, Pf, Pf, nz * nz);

        const double lambda = logdet_from_chol(w.LS, m);
        const double q = dot(w.v, w.s, m);

        if (history) {
            // Variables: mean, weighted deviations in place (still as columns), their cross
            // covariance with y and its gain, row by row.
            weighted_row_means(w.V, N, nv, wt, w.xbar);
            for (std::int64_t i = 0; i < nv; ++i) {
                double *r = w.V + i * N;
                for (std::int64_t p = 0; p < N; ++p) r[p] = wt.cov(p) * (r[p] - w.xbar[i]);
            }
            matmul(w.V, w.Y, w.Pxy, nv, N, m);
            kf::gain_from_pc_t(w.LS, w.Pxy, w.f, w.g, w.Kx, nv, m);
            matvec_plus_vec(w.Kx, w.v, w.xbar, w.xhat, nv, m);

            copy_vec(w.zhat, out->x1_pred + t * n, n);
            copy_vec(w.zhat + n, out->x2_pred + t * n, n);
            copy_vec(w.xbar, out->x_pred + t * nv, nv);
            copy_vec(zf, out->x1_filt + t * n, n);
            copy_vec(zf + n, out->x2_filt + t * n, n);
            double *x_filt = out->x_filt + t * nv;
            copy_vec(w.xhat, x_filt, nv);
            copy_vec(w.Phat, out->P_pred + t * nz * nz, nz * nz);
            copy_vec(Pf, out->P_filt + t * nz * nz, nz * nz);
            copy_vec(w.ybar, out->y_pred + t * m, m);
            inp->meas(x_filt, inp->params, out->y_filt + t * m);
            copy_vec(w.v, out->innov + t * m, m);
            copy_vec(w.w, out->std_innov + t * m, m);
            copy_vec(w.S, out->S + t * m * m, m * m);
        }

        ll = std::fma(-0.5, (lambda + ln2pi_m) + q, ll);
        std::swap(z, zf);
        std::swap(P, Pf);
    }

    *out->loglik = ll;
    return KF_OK;
}

}  // namespace kvn::ukf
