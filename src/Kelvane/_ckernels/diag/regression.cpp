// Breusch-Godfrey, Breusch-Pagan and Chow: residual tests over auxiliary least-squares fits.
#include <cmath>
#include <limits>

#include "diag/lsq.hpp"
#include "kelvane/diag.h"

namespace {

using kvn::diag::carve;
using kvn::diag::lsq_fit;
using kvn::diag::lsq_layout;
using kvn::diag::lsq_rss;
using kvn::diag::LsqLayout;
using kvn::diag::wadd;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Design [1, X, e lagged 1..lags] of c = k + lags + 1 columns ahead of the fit buffers.
constexpr LsqLayout bg_layout(std::int64_t n, std::int64_t k, std::int64_t lags)
{
    const std::int64_t c = wadd(wadd(k, lags), 1);
    return lsq_layout(kvn::diag::wmul(n, c), c);
}

// The scaled squared residuals u ahead of the fit buffers.
constexpr LsqLayout bp_layout(std::int64_t n, std::int64_t k) { return lsq_layout(n, k); }

// No lead slice: the three fits reuse the same buffers in turn.
constexpr LsqLayout chow_layout(std::int64_t k) { return lsq_layout(0, k); }

}  // namespace

extern "C" {

kvn_arena_req kvn_bg_arena_size(int64_t n, int64_t k, int64_t lags)
{
    return {bg_layout(n, k, lags).end, 0};
}

int32_t kvn_bg_stat(const double *eps, const double *X, int64_t n, int64_t k, int64_t lags,
                    double *arena, double *stat)
{
    if (n <= lags) {
        *stat = kNaN;
        return DIAG_TOO_FEW_OBS;
    }
    // Negative lags or regressors would make rows of the design overlap or start before the
    // arena; the Monte Carlo runners pass both unchecked.
    if (lags < 0 || k < 0) {
        *stat = kNaN;
        return DIAG_BAD_ARG;
    }
    const std::int64_t c = k + lags + 1;
    const auto w = carve(arena, bg_layout(n, k, lags));

    double *Z = w.lead;
    for (std::int64_t t = 0; t < n; ++t) {
        double *z = Z + t * c;
        const double *x = X + t * k;
        z[0] = 1.0;
        for (std::int64_t j = 0; j < k; ++j) z[1 + j] = x[j];
        // Lag columns are kept over the whole sample, zero-padded before its start.
        double *zl = z + 1 + k;
        for (std::int64_t j = 1; j <= lags; ++j) zl[j - 1] = t >= j ? eps[t - j] : 0.0;
    }

    if (!lsq_fit(Z, eps, n, c, w)) return DIAG_FALLBACK;
    const double ssr = lsq_rss(Z, eps, w.beta, n, c);
    // Uncentred: the residuals of a regression with an intercept already have mean zero.
    // All-zero residuals give 0; a NaN residual makes s NaN, which propagates.
    double s = 0.0;
    for (std::int64_t t = 0; t < n; ++t) s += eps[t] * eps[t];
    *stat = s == 0.0 ? 0.0 : static_cast<double>(n) * (1.0 - ssr / s);
    return DIAG_OK;
}

kvn_arena_req kvn_bp_arena_size(int64_t n, int64_t k) { return {bp_layout(n, k).end, 0}; }

int32_t kvn_bp_aux(const double *eps, const double *X_aug, int64_t n, int64_t k, double *arena,
                   double *rss, double *tss)
{
    if (n == 0) return DIAG_TOO_FEW_OBS;
    if (n < 0) return DIAG_UDEF_VARIANCE;
    if (k < 0) return DIAG_BAD_ARG;

    double sum_e2 = 0.0;
    for (std::int64_t t = 0; t < n; ++t) sum_e2 += eps[t] * eps[t];
    const double s2 = sum_e2 / static_cast<double>(n);
    if (!(s2 > 0.0 && std::isfinite(s2))) return DIAG_UDEF_VARIANCE;

    const auto w = carve(arena, bp_layout(n, k));
    double *u = w.lead;
    for (std::int64_t t = 0; t < n; ++t) u[t] = eps[t] * eps[t] / s2;

    if (!lsq_fit(X_aug, u, n, k, w)) return DIAG_FALLBACK;
    double sum_u = 0.0;
    for (std::int64_t t = 0; t < n; ++t) sum_u += u[t];
    const double ubar = sum_u / static_cast<double>(n);
    double tss_ = 0.0;
    for (std::int64_t t = 0; t < n; ++t) tss_ += (u[t] - ubar) * (u[t] - ubar);
    *rss = lsq_rss(X_aug, u, w.beta, n, k);
    *tss = tss_;
    return DIAG_OK;
}

int32_t kvn_bp_stat(const double *eps, const double *X_aug, int64_t n, int64_t k, int64_t robust,
                    double *arena, double *stat)
{
    *stat = kNaN;
    double rss, tss;
    const int32_t status = kvn_bp_aux(eps, X_aug, n, k, arena, &rss, &tss);
    if (status != DIAG_OK) return status;
    if (robust != 0) {
        // Studentised form, n·R². The clamp keeps a rounding-level R² outside [0, 1] from
        // leaking out; a NaN R² passes through both comparisons unchanged.
        if (tss <= 0.0) {
            *stat = 0.0;
        } else {
            double r2 = 1.0 - rss / tss;
            if (r2 > 1.0) r2 = 1.0;
            if (r2 < 0.0) r2 = 0.0;
            *stat = static_cast<double>(n) * r2;
        }
    } else {
        // Classic form: half the explained sum of squares of the scaled squared residuals.
        const double half_ess = (tss - rss) / 2.0;
        *stat = half_ess < 0.0 ? 0.0 : half_ess;
    }
    return DIAG_OK;
}

kvn_arena_req kvn_chow_arena_size(int64_t k) { return {chow_layout(k).end, 0}; }

int32_t kvn_chow_stat(const double *y, const double *X, int64_t n, int64_t k, int64_t t_break,
                      double *arena, double *stat)
{
    // Wide arithmetic: a zero-row design may have any number of columns.
    if (static_cast<__int128>(n) - 2 * static_cast<__int128>(k) <= 0) {
        *stat = kNaN;
        return DIAG_TOO_FEW_OBS;
    }
    // The statistic divides by k: without regressors there is nothing to test.
    if (k < 1 || t_break < 1 || t_break >= n) {
        *stat = kNaN;
        return DIAG_BAD_ARG;
    }
    const auto w = carve(arena, chow_layout(k));

    if (!lsq_fit(X, y, n, k, w)) return DIAG_FALLBACK;
    const double rss = lsq_rss(X, y, w.beta, n, k);
    if (!lsq_fit(X, y, t_break, k, w)) return DIAG_FALLBACK;
    const double rss1 = lsq_rss(X, y, w.beta, t_break, k);
    const double *X2 = X + t_break * k;
    const double *y2 = y + t_break;
    const std::int64_t n2 = n - t_break;
    if (!lsq_fit(X2, y2, n2, k, w)) return DIAG_FALLBACK;
    const double rss2 = lsq_rss(X2, y2, w.beta, n2, k);

    const double s = rss1 + rss2;
    const double kd = static_cast<double>(k);
    *stat = ((rss - s) / kd) / (s / static_cast<double>(n - 2 * k));
    return DIAG_OK;
}

}  // extern "C"
