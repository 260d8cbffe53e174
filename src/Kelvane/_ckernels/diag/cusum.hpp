// Recursive least squares and the parameter-stability statistics built on it (recursive
// residuals, CUSUM, CUSUM of squares), inline so that the Monte Carlo test runners fold them
// into their own loops; the exported kvn_* functions in cusum.cpp wrap these.
//
// The arenas nest: a recursive-residual arena sits at the end of the CUSUM-series arena,
// which the CUSUM statistic extends by the series; CUSUM of squares puts the residuals after
// a recursive-residual arena. The layouts below are the single description of all four, so
// the sizers and the kernels cannot drift apart.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "_common/chol.hpp"
#include "_common/dense.hpp"
#include "diag/lsq.hpp"
#include "kelvane/diag.h"

namespace kvn::diag {

// Recursive-residual scratch: A, F, P (k x k each), then b, beta, h (k each).
struct RecursiveLayout {
    std::int64_t A, F, P, b, beta, h, end;
};

constexpr RecursiveLayout recursive_layout(std::int64_t base, std::int64_t k)
{
    const std::int64_t kk = wmul(k, k);
    RecursiveLayout o{};
    o.A = base;
    o.F = wadd(o.A, kk);
    o.P = wadd(o.F, kk);
    o.b = wadd(o.P, kk);
    o.beta = wadd(o.b, k);
    o.h = wadd(o.beta, k);
    o.end = wadd(o.h, k);
    return o;
}

// CUSUM series: the m residuals and one k-column fit (an LsqLayout whose lead is w), then a
// recursive-residual arena.
struct CusumSeriesLayout {
    LsqLayout fit;
    RecursiveLayout rec;
    std::int64_t end;
};

constexpr CusumSeriesLayout cusum_series_layout(std::int64_t m, std::int64_t k)
{
    CusumSeriesLayout o{};
    o.fit = lsq_layout(m, k);
    o.rec = recursive_layout(o.fit.end, k);
    o.end = o.rec.end;
    return o;
}

// CUSUM statistic: a CUSUM-series arena, then the series (m).
struct CusumStatLayout {
    CusumSeriesLayout series_arena;
    std::int64_t series, end;
};

constexpr CusumStatLayout cusum_stat_layout(std::int64_t m, std::int64_t k)
{
    CusumStatLayout o{};
    o.series_arena = cusum_series_layout(m, k);
    o.series = o.series_arena.end;
    o.end = wadd(o.series, m);
    return o;
}

// CUSUM of squares: a recursive-residual arena, then the residuals (m).
struct CusumsqLayout {
    RecursiveLayout rec;
    std::int64_t w, end;
};

constexpr CusumsqLayout cusumsq_layout(std::int64_t m, std::int64_t k)
{
    CusumsqLayout o{};
    o.rec = recursive_layout(0, k);
    o.w = o.rec.end;
    o.end = wadd(o.w, m);
    return o;
}

inline constexpr double kQuietNaN = std::numeric_limits<double>::quiet_NaN();

// The shared precondition n >= 1 and 0 <= k < n. `n <= k` rather than `n - k <= 0` so that
// no count can overflow; a negative k would index rows before X and is refused outright.
inline std::int32_t rls_dims_status(std::int64_t n, std::int64_t k)
{
    if (n == 0 || n <= k) return DIAG_TOO_FEW_OBS;
    if (k < 0) return DIAG_BAD_ARG;
    return DIAG_OK;
}

namespace detail {

// Brown-Durbin-Evans recursive residuals w (n - k) by recursive least squares: P = (X'X)^-1
// over the first k rows, then a rank-one update of P and beta per further row, so nothing is
// refactorised. Dimensions must already have passed rls_dims_status.
inline std::int32_t recursive_residuals(const double *__restrict y, const double *__restrict X,
                                        std::int64_t n, std::int64_t k, double *arena,
                                        double *__restrict w)
{
    const RecursiveLayout o = recursive_layout(0, k);
    double *A = arena + o.A, *F = arena + o.F, *P = arena + o.P;
    double *b = arena + o.b, *beta = arena + o.beta, *h = arena + o.h;
    gram(X, A, k, k);
    gram_rhs(X, y, b, k, k);
    if (chol_inv(A, P, F, k) != 0) return DIAG_FALLBACK;
    if (k == 0) {
        copy_vec(y, w, n);
        return DIAG_OK;
    }
    matvec(P, b, beta, k, k);
    for (std::int64_t r = k; r < n; ++r) {
        const double *x = X + r * k;
        const double v = y[r] - dot(x, beta, k);  // one-step forecast error
        matvec(P, x, h, k, k);
        const double f = 1.0 + dot(x, h, k);
        w[r - k] = v / std::sqrt(f);
        const double g = 1.0 / f;
        const double gv = g * v;
        for (std::int64_t i = 0; i < k; ++i) beta[i] = beta[i] + gv * h[i];
        // Row by row with the same products on both sides of the diagonal, so P stays
        // exactly as symmetric as chol_inv left it.
        for (std::int64_t i = 0; i < k; ++i) {
            const double hg = h[i] * g;
            double *Pi = P + i * k;
            for (std::int64_t j = 0; j < k; ++j) Pi[j] = Pi[j] - hg * h[j];
        }
    }
    return DIAG_OK;
}

// Standardised CUSUM: running sums of the recursive residuals over the full-sample residual
// standard deviation sqrt(RSS / m). A zero RSS gives non-finite entries, unguarded. Checked
// dimensions, as above.
inline std::int32_t cusum_series(const double *y, const double *X, std::int64_t n,
                                 std::int64_t k, double *arena, double *__restrict series)
{
    const std::int64_t m = n - k;
    const CusumSeriesLayout o = cusum_series_layout(m, k);
    const LsqArena fit = carve(arena, o.fit);
    double *w = fit.lead;
    const std::int32_t st = recursive_residuals(y, X, n, k, arena + o.rec.A, w);
    if (st != DIAG_OK) return st;
    if (!lsq_fit(X, y, n, k, fit)) return DIAG_FALLBACK;
    const double sigma = std::sqrt(lsq_rss(X, y, fit.beta, n, k) / static_cast<double>(m));
    double run = 0.0;
    for (std::int64_t j = 0; j < m; ++j) {
        run += w[j];
        series[j] = run / sigma;
    }
    return DIAG_OK;
}

// max_i |W_i| / (c + 2i/c), c = sqrt(m), with i counted from 0 (the boundary of Brown, Durbin
// and Evans shifted by one observation). Strictly-greater replacement: a NaN first term
// stays, later NaN terms are skipped.
inline double cusum_max(const double *series, std::int64_t m)
{
    const double c = std::sqrt(static_cast<double>(m));
    double best = std::fabs(series[0]) / c;
    for (std::int64_t i = 1; i < m; ++i) {
        const double v = std::fabs(series[i]) / (c + 2.0 * static_cast<double>(i) / c);
        if (v > best) best = v;
    }
    return best;
}

// max_j |S_j - j/m| over the cumulated shares S_j of Σw², j = 1..m, divided by √2. The last
// term is exactly 0; a zero Σw² gives NaN, unguarded.
inline double cusumsq_max(const double *w, std::int64_t m)
{
    double total = 0.0;
    for (std::int64_t j = 0; j < m; ++j) total += w[j] * w[j];
    const double md = static_cast<double>(m);
    double run = w[0] * w[0];
    double best = std::fabs(run / total - 1.0 / md);
    for (std::int64_t j = 2; j <= m; ++j) {
        run += w[j - 1] * w[j - 1];
        const double v = std::fabs(run / total - static_cast<double>(j) / md);
        if (v > best) best = v;
    }
    return best / 1.4142135623730951;
}

}  // namespace detail

// The checked kernels behind the exported kvn_* functions (contracts in kelvane/diag.h).

inline std::int32_t recursive_residuals(const double *y, const double *X, std::int64_t n,
                                        std::int64_t k, double *arena, double *w)
{
    const std::int32_t st = rls_dims_status(n, k);
    return st != DIAG_OK ? st : detail::recursive_residuals(y, X, n, k, arena, w);
}

inline std::int32_t cusum_series(const double *y, const double *X, std::int64_t n,
                                 std::int64_t k, double *arena, double *series)
{
    const std::int32_t st = rls_dims_status(n, k);
    return st != DIAG_OK ? st : detail::cusum_series(y, X, n, k, arena, series);
}

inline std::int32_t cusum_stat(const double *y, const double *X, std::int64_t n, std::int64_t k,
                               double *arena, double *stat)
{
    std::int32_t st = rls_dims_status(n, k);
    if (st == DIAG_OK) {
        double *series = arena + cusum_stat_layout(n - k, k).series;
        st = detail::cusum_series(y, X, n, k, arena, series);
        if (st == DIAG_OK) {
            *stat = detail::cusum_max(series, n - k);
            return DIAG_OK;
        }
    }
    *stat = kQuietNaN;
    return st;
}

inline std::int32_t cusumsq_stat(const double *y, const double *X, std::int64_t n,
                                 std::int64_t k, std::int64_t *n_out, double *arena,
                                 double *stat)
{
    // max(n - k, 0) in wide arithmetic: a negative k is refused below but still reported.
    const __int128 m_wide = static_cast<__int128>(n) - k;
    *n_out = m_wide <= 0 ? 0 : m_wide > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(m_wide);
    std::int32_t st = rls_dims_status(n, k);
    if (st == DIAG_OK) {
        const CusumsqLayout o = cusumsq_layout(n - k, k);
        double *w = arena + o.w;
        st = detail::recursive_residuals(y, X, n, k, arena + o.rec.A, w);
        if (st == DIAG_OK) {
            *stat = detail::cusumsq_max(w, n - k);
            return DIAG_OK;
        }
    }
    *stat = kQuietNaN;
    return st;
}

// 2[(1 - Φ(2x)) + Φ(x)·exp(-4x²)] clamped to 1 by fmin, so that a NaN x gives 1.
inline double cusum_sf(double x)
{
    const double a = std::erfc((x + x) / 1.4142135623730951);
    const double b = std::exp((x * x) * (-4.0));
    const double c = std::erf(x / 1.4142135623730951);
    const double p = 2.0 * ((0.5 * c + 0.5) * b + 0.5 * a);
    return std::fmin(p, 1.0);
}

}  // namespace kvn::diag
