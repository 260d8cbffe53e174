// Wald statistics: the quadratic form from a mean and a covariance, the half-vectorisation
// kernels, and the HAC Wald tests on column means, covariances and second moments.
#include <cmath>
#include <limits>

#include "_common/arena.hpp"
#include "_common/chol.hpp"
#include "_common/dense.hpp"
#include "_common/lu.hpp"
#include "diag/hac.hpp"
#include "kelvane/diag.h"

namespace {

using kvn::wadd;
using kvn::wmul;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTargetAtol = 1e-8;
constexpr double kTargetRtol = 1e-5;

// ---- arenas ---------------------------------------------------------------------------------
//
// One description of each HAC test's arena, shared by its sizer and its kernel. The Wald
// core's scratch comes last: mean (q), gamma (q x q), omega (q x q), dev (q), factor (q x q),
// solved (q), bandwidth scratch (q); its int64 pivot rows (q) are a separate array.

enum class Moments { Mean, Covariance, SecondMoment };

struct CoreLayout {
    std::int64_t mean, gamma, omega, dev, factor, solved, bw, end;
};

constexpr CoreLayout core_layout(std::int64_t q)
{
    CoreLayout o{};
    const std::int64_t qq = wmul(q, q);
    o.mean = 0;
    o.gamma = q;
    o.omega = wadd(o.gamma, qq);
    o.dev = wadd(o.omega, qq);
    o.factor = wadd(o.dev, q);
    o.solved = wadd(o.factor, qq);
    o.bw = wadd(o.solved, q);
    o.end = wadd(o.bw, q);
    return o;
}

// Slot offsets of a HAC test: packed target (covariance and second-moment tests), centred
// data (covariance test), the moment matrix g (n x q; the mean test's copy of x), then the
// core. q = p for the mean test, p(p + 1)/2 otherwise.
struct TestLayout {
    std::int64_t q, target, centred, g, core, end;
};

constexpr TestLayout test_layout(Moments m, std::int64_t n, std::int64_t p)
{
    TestLayout o{};
    o.q = m == Moments::Mean ? p : wmul(p, wadd(p, 1)) / 2;
    o.target = 0;
    o.centred = m == Moments::Mean ? 0 : o.q;
    o.g = m == Moments::Covariance ? wadd(o.centred, wmul(n, p)) : o.centred;
    o.core = wadd(o.g, wmul(n, o.q));
    o.end = wadd(o.core, core_layout(o.q).end);
    return o;
}

kvn_arena_req test_arena_req(Moments m, std::int64_t n, std::int64_t p)
{
    const TestLayout o = test_layout(m, n, p);
    return {o.end, o.q};
}

struct Core {
    double *mean, *gamma, *omega, *dev, *factor, *solved, *bw;
};

Core carve_core(double *s, std::int64_t q)
{
    const CoreLayout o = core_layout(q);
    return {s + o.mean, s + o.gamma, s + o.omega, s + o.dev, s + o.factor, s + o.solved, s + o.bw};
}

// ---- building blocks ------------------------------------------------------------------------

// n dev^T omega^-1 dev with dev = mean - target: Cholesky first, partial-pivot LU on a copy of
// omega when the Cholesky pivots fail.
inline std::int32_t wald_quadratic(const double *mean, const double *target, const double *omega,
                                   std::int64_t n, std::int64_t p, double *dev, double *factor,
                                   std::int64_t *pivot, double *solved, double *stat)
{
    *stat = kNaN;
    kvn::vsub(mean, target, dev, p);
    if (kvn::chol(omega, factor, p, 0.0) == 0) {
        kvn::forward_subst(factor, dev, solved, p);
        kvn::backward_subst_chol_t(factor, solved, solved, p);
    } else {
        kvn::copy_vec(omega, factor, p * p);
        if (kvn::lu_factor_inplace(factor, pivot, p) != 0) return DIAG_SINGULAR;
        kvn::lu_solve(factor, pivot, dev, solved, p, 1);
    }
    double w = static_cast<double>(n) * kvn::dot(dev, solved, p);
    // A rounding-level negative from a nearly singular omega is a zero statistic; a clearly
    // negative one (indefinite omega) is reported as it is.
    if (w > -1e-12 && w < 0.0) w = 0.0;
    *stat = w;
    return DIAG_OK;
}

// a = A(i, j) and b = A(j, i) agree exactly, or within atol + rtol |b|.
inline bool symmetric_pair(double a, double b, double atol, double rtol)
{
    if (a == b) return true;
    const double d = a - b;
    return std::isfinite(d) && std::fabs(d) <= atol + rtol * std::fabs(b);
}

// vec = upper triangle of target row by row, up to the first asymmetric pair.
inline bool pack_symmetric(const double *target, std::int64_t p, double *vec, double atol,
                           double rtol)
{
    std::int64_t k = 0;
    for (std::int64_t i = 0; i < p; ++i)
        for (std::int64_t j = i; j < p; ++j) {
            if (!symmetric_pair(target[i * p + j], target[j * p + i], atol, rtol)) return false;
            vec[k++] = target[i * p + j];
        }
    return true;
}

// out = vech(x x^T) for one row x of p values.
inline void outer_vech(const double *x, std::int64_t p, double *out)
{
    for (std::int64_t i = 0; i < p; ++i) {
        const double xi = x[i];
        for (std::int64_t j = i; j < p; ++j) *out++ = x[j] * xi;
    }
}

inline void outer_vech_rows(const double *x, std::int64_t n, std::int64_t p, std::int64_t ld_out,
                            double *out)
{
    if (p < 1) return;
    for (std::int64_t t = 0; t < n; ++t) outer_vech(x + t * p, p, out + t * ld_out);
}

// The Wald test of mean(g) = target with the HAC long-run covariance of g (n x q). g is
// centred in place before any argument is checked.
std::int32_t wald_hac_from_moments(double *g, const double *target, std::int64_t n,
                                   std::int64_t q, std::int32_t kernel_id,
                                   std::int32_t bandwidth_mode, std::int64_t manual_bandwidth,
                                   double *scratch, std::int64_t *pivot, double *stat)
{
    const Core w = carve_core(scratch, q);
    if (q >= 1) {
        kvn::diag::column_means(g, n, q, w.mean);
        kvn::diag::centre_rows(g, w.mean, n, q, g);
    }
    if (!kvn::diag::known_kernel(kernel_id)) return DIAG_BAD_ARG;

    const bool andrews = bandwidth_mode == WALD_BW_ANDREWS ||
                         (bandwidth_mode == WALD_BW_AUTO && kernel_id != kvn::diag::kBartlett);
    std::int64_t bw;
    switch (bandwidth_mode) {
    case WALD_BW_MANUAL:
        if (manual_bandwidth < 0) return DIAG_BAD_ARG;
        bw = manual_bandwidth;
        break;
    case WALD_BW_WOOLDRIDGE:
    case WALD_BW_ANDREWS:
    case WALD_BW_AUTO:
        bw = andrews ? kvn::diag::andrews_columns(g, kernel_id, n, q, w.bw)
                     : kvn::diag::wooldridge_rule(n);
        break;
    default:
        return DIAG_BAD_ARG;
    }
    if (bw > n - 1) bw = n - 1;

    kvn::diag::hac_estimator(g, kernel_id, bw, n, q, w.gamma, w.omega);
    return wald_quadratic(w.mean, target, w.omega, n, q, w.dev, w.factor, pivot, w.solved, stat);
}

// The covariance and second-moment tests: pack the target, form g_t = vech(z_t z_t^T) of the
// rows z_t (centred for the covariance test), then run the core.
std::int32_t wald_hac_outer(Moments m, const double *x, const double *target, std::int64_t n,
                            std::int64_t p, std::int32_t kernel_id, std::int32_t bandwidth_mode,
                            std::int64_t manual_bandwidth, double *arena, std::int64_t *pivot,
                            double *stat)
{
    if (n < 2) return DIAG_TOO_FEW_OBS;
    const TestLayout o = test_layout(m, n, p);
    double *vec = arena + o.target;
    double *g = arena + o.g;
    if (p >= 1) {
        const double *z = x;
        if (m == Moments::Covariance) {
            double *centred = arena + o.centred;
            double *mean = g;  // the first p slots of g, free until g is formed below
            kvn::diag::column_means(x, n, p, mean);
            kvn::diag::centre_rows(x, mean, n, p, centred);
            z = centred;
        }
        if (!pack_symmetric(target, p, vec, kTargetAtol, kTargetRtol)) return DIAG_BAD_SHAPE;
        outer_vech_rows(z, n, p, o.q, g);
    }
    return wald_hac_from_moments(g, vec, n, o.q, kernel_id, bandwidth_mode, manual_bandwidth,
                                 arena + o.core, pivot, stat);
}

}  // namespace

extern "C" {

int32_t kvn_wald_stat_from_mean_and_cov(const double *mean, const double *target,
                                        const double *omega, int64_t n, int64_t p, double *dev,
                                        double *factor, int64_t *pivot, double *solved,
                                        double *stat)
{
    return wald_quadratic(mean, target, omega, n, p, dev, factor, pivot, solved, stat);
}

int32_t kvn_fill_symmetric_target_vec(const double *target, int64_t p, double *vec, double atol,
                                      double rtol)
{
    return pack_symmetric(target, p, vec, atol, rtol) ? DIAG_OK : DIAG_BAD_SHAPE;
}

int32_t kvn_symmetric_outer_prod_2dim(const double *x, int64_t n, int64_t p, int64_t ld_out,
                                      double *out)
{
    outer_vech_rows(x, n, p, ld_out, out);
    return DIAG_OK;
}

kvn_arena_req kvn_wald_mean_hac_arena_size(int64_t n, int64_t p)
{
    return test_arena_req(Moments::Mean, n, p);
}

kvn_arena_req kvn_wald_covariance_hac_arena_size(int64_t n, int64_t p)
{
    return test_arena_req(Moments::Covariance, n, p);
}

kvn_arena_req kvn_wald_second_moment_hac_arena_size(int64_t n, int64_t p)
{
    return test_arena_req(Moments::SecondMoment, n, p);
}

int32_t kvn_wald_mean_hac(const double *x, const double *target, int64_t n, int64_t p,
                          int32_t kernel_id, int32_t bandwidth_mode, int64_t manual_bandwidth,
                          double *arena, int64_t *pivot, double *stat)
{
    if (n < 2) return DIAG_TOO_FEW_OBS;
    const TestLayout o = test_layout(Moments::Mean, n, p);
    double *g = arena + o.g;
    if (p >= 1) kvn::copy_vec(x, g, n * p);  // the caller's x is never modified
    return wald_hac_from_moments(g, target, n, p, kernel_id, bandwidth_mode, manual_bandwidth,
                                 arena + o.core, pivot, stat);
}

int32_t kvn_wald_covariance_hac(const double *x, const double *target, int64_t n, int64_t p,
                                int32_t kernel_id, int32_t bandwidth_mode,
                                int64_t manual_bandwidth, double *arena, int64_t *pivot,
                                double *stat)
{
    return wald_hac_outer(Moments::Covariance, x, target, n, p, kernel_id, bandwidth_mode,
                          manual_bandwidth, arena, pivot, stat);
}

int32_t kvn_wald_second_moment_hac(const double *x, const double *target, int64_t n, int64_t p,
                                   int32_t kernel_id, int32_t bandwidth_mode,
                                   int64_t manual_bandwidth, double *arena, int64_t *pivot,
                                   double *stat)
{
    return wald_hac_outer(Moments::SecondMoment, x, target, n, p, kernel_id, bandwidth_mode,
                          manual_bandwidth, arena, pivot, stat);
}

}  // extern "C"
