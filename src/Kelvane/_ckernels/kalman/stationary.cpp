// The stationary state covariance: the unconditional covariance of x_t = A x_{t-1} + B e_t,
// e_t ~ N(0, Q), which solves the discrete Lyapunov equation P = A P A^T + B Q B^T. The
// doubling algorithm sums the series P = sum_j A^j W (A^j)^T (W = B Q B^T) by squaring A, so
// that r rounds cover 2^r terms: P <- P + A_r P A_r^T, A_{r+1} = A_r^2.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "_common/dense.hpp"
#include "kalman/linear.hpp"
#include "kelvane/kalman.h"

namespace {

// Named slices of the kf_stationary_covariance arena.
struct LyapArena {
    double *W;   // B Q B^T
    double *Ak;  // the current power A^(2^r)
    double *T1;  // product scratch; takes the place of Ak when Ak is squared
    double *D;   // the increment Ak P Ak^T, later A P A^T of the residual check
    double *BQ;  // B Q
};

// Carves `base` into the slices of `a` and returns the total length; with a null base only
// the length is computed. The length wraps (instead of overflowing) for absurd dimensions.
inline std::int64_t lyap_layout(double *base, std::int64_t n, std::int64_t k, LyapArena *a)
{
    std::uint64_t off = 0;
    const std::uint64_t nn = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(n);
    auto take = [&](double *LyapArena::*slot, std::uint64_t len) {
        if (base) a->*slot = base + off;
        off += len;
    };
    take(&LyapArena::W, nn);
    take(&LyapArena::Ak, nn);
    take(&LyapArena::T1, nn);
    take(&LyapArena::D, nn);
    take(&LyapArena::BQ, static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(k));
    return static_cast<std::int64_t>(off);
}

// P += D entry by entry in storage order, tracking the largest |D| and |P|. False at the first
// non-finite increment or sum, with P updated up to that entry.
inline bool accumulate(const double *D, double *P, std::int64_t len, double *maxD, double *maxP)
{
    double md = 0.0, mp = 0.0;
    for (std::int64_t l = 0; l < len; ++l) {
        const double d = std::fabs(D[l]);
        if (!std::isfinite(d)) return false;
        P[l] += D[l];
        const double p = std::fabs(P[l]);
        if (!std::isfinite(p)) return false;
        md = d > md ? d : md;
        mp = p > mp ? p : mp;
    }
    *maxD = md;
    *maxP = mp;
    return true;
}

// Largest |P - (A P A^T + W)|, or NaN when an entry of the residual is not finite. T1 and D
// are scratch.
inline double residual(const double *A, const double *P, const double *W, double *T1, double *D,
                       std::int64_t n)
{
    kvn::matmul(A, P, T1, n, n, n);
    kvn::matmul_abt(T1, A, D, n, n, n);
    double mr = 0.0;
    for (std::int64_t l = 0; l < n * n; ++l) {
        const double r = std::fabs(P[l] - (D[l] + W[l]));
        if (!std::isfinite(r)) return NAN;
        mr = r > mr ? r : mr;
    }
    return mr;
}

// Re-lays the converged P from row stride n to row stride ld >= n in place. Rows move from
// the last to the first, so that no row is overwritten before it has moved; the ld - n
// entries after each moved row lie past every row still to move.
inline void relayout(double *P, std::int64_t n, std::int64_t ld)
{
    for (std::int64_t i = n - 1; i >= 0; --i) {
        std::memmove(P + i * ld, P + i * n, static_cast<std::size_t>(n) * sizeof(double));
        kvn::zero_vec(P + i * ld + n, ld - n);
    }
}

}  // namespace

extern "C" {

kvn_arena_req kf_stationary_covariance_arena_size(int64_t n, int64_t k)
{
    return kvn_arena_req{lyap_layout(nullptr, n, k, nullptr), 0};
}

int32_t kf_stationary_covariance(const double *A, const double *B, const double *Q,
                                 int64_t max_iterations, double *arena, double *P, int64_t n,
                                 int64_t k, int64_t ld, double tolerance)
{
    // The iterate lives in P with row stride n: a shorter stride would not fit the n ld
    // entries the caller provides.
    if (ld < n) return KF_ERR_NO_CONVERGENCE;

    LyapArena w{};
    lyap_layout(arena, n, k, &w);
    const int64_t nn = n * n;

    kvn::kf::build_bqbt(B, Q, w.BQ, w.W, n, k);
    if (n >= 1) {
        kvn::copy_vec(w.W, P, nn);
        kvn::copy_vec(A, w.Ak, nn);
    }
    if (max_iterations < 1) return KF_ERR_NO_CONVERGENCE;

    for (int64_t r = 0; r < max_iterations; ++r) {
        kvn::matmul(w.Ak, P, w.T1, n, n, n);
        kvn::matmul_abt(w.T1, w.Ak, w.D, n, n, n);

        double maxD = 0.0, maxP = 0.0;
        if (!accumulate(w.D, P, nn, &maxD, &maxP)) return KF_ERR_NO_CONVERGENCE;
        kvn::sym_inplace(P, n);

        // Relative to the iterate's largest entry, or `tolerance` absolute when that is below
        // 1, so the threshold is never tighter than `tolerance`.
        const double thr = (maxP > 1.0 ? maxP : 1.0) * tolerance;
        if (maxD <= thr) {
            const double maxR = n >= 1 ? residual(A, P, w.W, w.T1, w.D, n) : 0.0;
            if (std::isnan(maxR)) return KF_ERR_NO_CONVERGENCE;
            if (maxR <= thr) {
                if (n >= 1) relayout(P, n, ld);
                return KF_OK;
            }
        }

        // Ak = Ak Ak, formed in T1, which then takes Ak's place.
        kvn::matmul(w.Ak, w.Ak, w.T1, n, n, n);
        std::swap(w.Ak, w.T1);
    }
    return KF_ERR_NO_CONVERGENCE;
}

}  // extern "C"
