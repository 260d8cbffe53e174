// HAC long-run covariance: column means and centring, the lag-window weights, the Wooldridge
// and Andrews bandwidth rules and the estimator itself. Inline so that the Wald tests fold
// them into their own loops; the exported functions in hac.cpp wrap these.
#pragma once

#include <cmath>
#include <cstdint>

#include "_common/chol.hpp"
#include "_common/dense.hpp"
#include "kelvane/common.h"

namespace kvn::diag {

enum HacKernel : std::int32_t { kBartlett = 0, kParzen = 1, kQuadraticSpectral = 2 };

// Andrews (1991): the bandwidth constant c and the characteristic exponent q of each window.
struct KernelSpec {
    double c, q;
};
constexpr KernelSpec kKernelSpecs[3] = {{1.1447, 1.0}, {2.6614, 2.0}, {1.3221, 2.0}};

// 0, 1 or 2; compared unsigned, so negative identifiers are unknown too.
constexpr bool known_kernel(std::int32_t kernel_id)
{
    return static_cast<std::uint32_t>(kernel_id) <= kQuadraticSpectral;
}

// mean(p) = column means of x (n x p); n = 0 gives NaN means.
inline void column_means(const double *x, std::int64_t n, std::int64_t p, double *mean)
{
    if (p < 1) return;
    zero_vec(mean, p);
    for (std::int64_t t = 0; t < n; ++t) {
        const double *row = x + t * p;
        for (std::int64_t j = 0; j < p; ++j) mean[j] += row[j];
    }
    const double nd = static_cast<double>(n);
    for (std::int64_t j = 0; j < p; ++j) mean[j] /= nd;
}

// out = x minus mean row by row; out may be x.
inline void centre_rows(const double *x, const double *mean, std::int64_t n, std::int64_t p,
                        double *out)
{
    if (p < 1) return;
    for (std::int64_t t = 0; t < n; ++t) vsub(x + t * p, mean, out + t * p, p);
}

// floor(4 (n/100)^(2/9)) (Newey and West's rule of thumb as Wooldridge states it). pow of a
// negative base is NaN, whose conversion to an integer is undefined, so n <= 0 gives 0.
inline std::int64_t wooldridge_rule(std::int64_t n)
{
    if (n <= 0) return 0;
    return static_cast<std::int64_t>(
        std::floor(4.0 * std::pow(static_cast<double>(n) / 100.0, 0.2222222222222222)));
}

// Weight of the window at x = j/(bw + 1) for j in 1..bw; Bartlett without its truncation test
// (the callers stay inside the window), any other identifier 0.
inline double window_weight(double x, std::int32_t kernel_id)
{
    switch (kernel_id) {
    case kBartlett:
        return 1.0 - x;
    case kParzen: {
        if (x > 1.0) return 0.0;
        const double x2 = x * x;
        if (x <= 0.5) return 6.0 * (x2 * x - x2) + 1.0;
        const double u = 1.0 - x;
        return u * u * (2.0 * u);
    }
    case kQuadraticSpectral: {
        if (std::fabs(x) <= 1e-8) return 1.0;
        const double z = x * 18.84955592153876 / 5.0;  // 6 pi x / 5
        return ((std::sin(z) / z - std::cos(z)) * 25.0) / (x * x * 118.4352528130723);  // 12 pi^2
    }
    default:
        return 0.0;
    }
}

// Population variance of n values spaced `stride` apart.
inline double strided_variance(const double *x, std::int64_t stride, std::int64_t n)
{
    double s = 0.0;
    for (std::int64_t t = 0; t < n; ++t) s += x[t * stride];
    const double nd = static_cast<double>(n);
    const double mean = s / nd;
    double v = 0.0;
    for (std::int64_t t = 0; t < n; ++t) {
        const double d = x[t * stride] - mean;
        v += d * d;
    }
    return v / nd;
}

// Andrews' AR(1) plug-in bandwidth from the raw lag-one ratio of one series, given
// cn = n^e c: floor(cn a^e) with a = 2 rho (1 + rho) / (1 - rho)^2, or 1 wherever the
// ratio, a or the floor is unusable.
inline std::int64_t andrews_from_lag_one(const double *x, std::int64_t stride, std::int64_t n,
                                         double cn, double e)
{
    double num = 0.0, den = 0.0;
    for (std::int64_t t = 1; t < n; ++t) {
        const double prev = x[(t - 1) * stride];
        num += x[t * stride] * prev;
        den += prev * prev;
    }
    if (!std::isfinite(num) || !std::isfinite(den) || den == 0.0) return 1;
    double rho = num / den;
    if (rho > 0.999) rho = 0.999;
    if (rho < -0.999) rho = -0.999;
    const double a = (rho * (2.0 * (rho + 1.0))) / ((1.0 - rho) * (1.0 - rho));
    if (!(a > 0.0 && std::isfinite(a))) return 1;
    const double bw = std::floor(cn * std::pow(a, e));
    return bw <= 1.0 ? 1 : static_cast<std::int64_t>(bw);
}

inline double andrews_exponent(std::int32_t kernel_id)
{
    return 1.0 / (2.0 * kKernelSpecs[kernel_id].q + 1.0);
}

// kernel_id must be 0, 1 or 2.
inline std::int64_t andrews_series(const double *x, std::int32_t kernel_id, std::int64_t n)
{
    if (n < 2) return 1;
    if (strided_variance(x, 1, n) <= 1e-14) return 1;  // a NaN variance goes on
    const double e = andrews_exponent(kernel_id);
    const double cn = std::pow(static_cast<double>(n), e) * kKernelSpecs[kernel_id].c;
    return andrews_from_lag_one(x, 1, n, cn, e);
}

// Median over the columns of their own Andrews bandwidths, skipping near-constant (or NaN)
// columns; scratch holds one double per kept column and is sorted in place.
inline std::int64_t andrews_columns(const double *x, std::int32_t kernel_id, std::int64_t n,
                                    std::int64_t p, double *scratch)
{
    if (p == 1) return andrews_series(x, kernel_id, n);
    if (p < 1 || n < 2) return 1;
    const double e = andrews_exponent(kernel_id);
    const double cn = std::pow(static_cast<double>(n), e) * kKernelSpecs[kernel_id].c;
    std::int64_t kept = 0;
    for (std::int64_t j = 0; j < p; ++j) {
        const double var = strided_variance(x + j, p, n);
        if (!(var > 1e-14)) continue;
        scratch[kept++] = static_cast<double>(andrews_from_lag_one(x + j, p, n, cn, e));
    }
    if (kept == 0) return 1;
    return static_cast<std::int64_t>(std::floor(kvn_median_f64(scratch, kept)));
}

// omega = (Gamma_0 + sum_j w_j (Gamma_j + Gamma_j^T)) / n over Lc = min(L, n - 1) lags, the
// weights taken at j / (Lc + 1); r is not centred here. gamma is p x p scratch.
inline void hac_estimator(const double *r, std::int32_t kernel_id, std::int64_t L,
                          std::int64_t n, std::int64_t p, double *gamma, double *omega)
{
    // With no columns omega is empty, and the lag loop would still take min(L, n - 1) turns.
    if (p < 1) return;
    gram(r, omega, n, p);
    const std::int64_t lags = L < n - 1 ? L : n - 1;
    const double denom = static_cast<double>(lags) + 1.0;
    for (std::int64_t j = 1; j <= lags; ++j) {
        const double w = window_weight(static_cast<double>(j) / denom, kernel_id);
        if (w == 0.0) continue;
        matmul_atb(r, r + j * p, gamma, n - j, p, p);
        for (std::int64_t a = 0; a < p; ++a)
            for (std::int64_t b = 0; b < p; ++b)
                omega[a * p + b] += w * (gamma[b * p + a] + gamma[a * p + b]);
    }
    const double nd = static_cast<double>(n);
    for (std::int64_t e = 0; e < p * p; ++e) omega[e] /= nd;
}

}  // namespace kvn::diag
