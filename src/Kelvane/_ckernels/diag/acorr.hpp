// Single-series diagnostics: sample autocorrelations, Ljung-Box and Jarque-Bera, inline so
// that the Monte Carlo test runners fold them into their own loops; the exported kvn_*
// functions in acorr.cpp wrap these.
//
// Sums run as four interleaved partial sums (the summation order is free), which lets the
// compiler keep them in one vector register without reassociating anything itself.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "_common/dense.hpp"
#include "diag/lsq.hpp"
#include "kelvane/diag.h"

namespace kvn::diag {

// One Ljung-Box arena: z (max(n, 0)), then the autocorrelations up to the clamped lag
// min(max(L, 0), max(n, 1) - 1), lag 0 included. The sizer returns `end`; a caller that
// holds one arena hands `rho` on to lb_stat.
struct LbLayout {
    std::int64_t z, rho, end;
};

constexpr LbLayout lb_layout(std::int64_t n, std::int64_t L)
{
    const std::int64_t lag = L > 0 ? L : 0;
    const std::int64_t lag_cap = (n > 1 ? n : 1) - 1;
    LbLayout o{};
    o.z = 0;
    o.rho = n > 0 ? n : 0;
    o.end = wadd(wadd(o.rho, lag < lag_cap ? lag : lag_cap), 1);
    return o;
}

inline constexpr double kSeriesNaN = std::numeric_limits<double>::quiet_NaN();

inline double sum4(const double *x, std::int64_t n)
{
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    const std::int64_t n4 = n & ~std::int64_t{3};
    for (std::int64_t t = 0; t < n4; t += 4)
        for (int q = 0; q < 4; ++q) s[q] += x[t + q];
    double r = (s[0] + s[2]) + (s[1] + s[3]);
    for (std::int64_t t = n4; t < n; ++t) r += x[t];
    return r;
}

// z = x - mean(x); returns D = Σz² (not divided by n), 0 when n < 1.
inline double demean(const double *__restrict x, std::int64_t n, double *__restrict z)
{
    if (n < 1) return 0.0;
    const double mean = sum4(x, n) / static_cast<double>(n);
    for (std::int64_t t = 0; t < n; ++t) z[t] = x[t] - mean;
    return dot(z, z, n);
}

// A divisor that is neither zero, negative, infinite nor NaN; a positive subnormal counts.
inline bool usable(double D) { return D > 0.0 && std::isfinite(D); }

inline void fill_nan(double *out, std::int64_t len)
{
    for (std::int64_t j = 0; j < len; ++j) out[j] = kSeriesNaN;
}

// out[j] = Σ_{t>=j} z_t z_{t-j} / D for j = 1..L (0 beyond the sample), out[0] = 1.
inline void autocorrelations(const double *z, std::int64_t n, double D, std::int64_t L,
                             double *out)
{
    out[0] = 1.0;
    for (std::int64_t j = 1; j <= L; ++j) out[j] = j < n ? dot(z + j, z, n - j) / D : 0.0;
}

// out has L + 1 entries. A negative L leaves nothing to write: DIAG_BAD_ARG, out untouched,
// unless the series fails its variance check first.
inline std::int32_t acorr(const double *x, std::int64_t n, std::int64_t L, double *z,
                          double *out)
{
    const double D = demean(x, n, z);
    if (!usable(D)) {
        if (L >= 0) fill_nan(out, L + 1);
        return DIAG_UDEF_VARIANCE;
    }
    if (L < 0) return DIAG_BAD_ARG;
    autocorrelations(z, n, D, L, out);
    return DIAG_OK;
}

// Q = n(n + 2) Σ_{j=1..L} ρ_j² / (n - j), with L clamped to n - 1; rho has L_eff + 1 entries.
inline std::int32_t lb_stat(const double *x, std::int64_t n, std::int64_t L, double *z,
                            double *rho, double *stat)
{
    if (n < 2) {
        *stat = kSeriesNaN;
        return DIAG_TOO_FEW_OBS;
    }
    if (L >= n) {
        L = n - 1;
    } else if (L < 1) {
        *stat = kSeriesNaN;
        return DIAG_BAD_LAG;
    }
    const double D = demean(x, n, z);
    if (!usable(D)) {
        fill_nan(rho, L + 1);
        *stat = kSeriesNaN;
        return DIAG_UDEF_VARIANCE;
    }
    autocorrelations(z, n, D, L, rho);
    double q = 0.0;
    for (std::int64_t j = 1; j <= L; ++j) q += rho[j] * rho[j] / static_cast<double>(n - j);
    const double nd = static_cast<double>(n);
    *stat = ((nd + 2.0) * nd) * q;
    return DIAG_OK;
}

// n((K - 3)²/24 + S²/6) from the population central moments m2, m3, m4. Samples below 10
// get the statistic together with DIAG_TOO_FEW_OBS: the small-sample tables start at 10.
inline std::int32_t jb_stat(const double *x, std::int64_t n, double *stat)
{
    if (n == 0) {
        *stat = kSeriesNaN;
        return DIAG_TOO_FEW_OBS;
    }
    const double nd = static_cast<double>(n);
    const double mean = n > 0 ? sum4(x, n) / nd : 0.0 / nd;
    double s2[4] = {0.0, 0.0, 0.0, 0.0}, s3[4] = {0.0, 0.0, 0.0, 0.0}, s4[4] = {0.0, 0.0, 0.0, 0.0};
    const std::int64_t n4 = n > 0 ? n & ~std::int64_t{3} : 0;
    for (std::int64_t t = 0; t < n4; t += 4) {
        for (int q = 0; q < 4; ++q) {
            const double d = x[t + q] - mean;
            const double d2 = d * d;
            s2[q] += d2;
            s3[q] += d2 * d;
            s4[q] += d2 * d2;
        }
    }
    double a2 = (s2[0] + s2[2]) + (s2[1] + s2[3]);
    double a3 = (s3[0] + s3[2]) + (s3[1] + s3[3]);
    double a4 = (s4[0] + s4[2]) + (s4[1] + s4[3]);
    for (std::int64_t t = n4; t < n; ++t) {
        const double d = x[t] - mean;
        const double d2 = d * d;
        a2 += d2;
        a3 += d2 * d;
        a4 += d2 * d2;
    }
    const double m2 = a2 / nd, m3 = a3 / nd, m4 = a4 / nd;
    if (!usable(m2)) {
        *stat = kSeriesNaN;
        return DIAG_UDEF_VARIANCE;
    }
    const double S = m3 / std::pow(m2, 1.5);
    const double K = m4 / (m2 * m2);
    *stat = nd * ((K - 3.0) * (K - 3.0) / 24.0 + S * S / 6.0);
    return n > 9 ? DIAG_OK : DIAG_TOO_FEW_OBS;
}

}  // namespace kvn::diag
