// The unscented Kalman filter on the pruned second-order state space: the one carve-up of its
// arena (shared by ukf_arena_size and the kernel) and the hot loop, inline so that callers
// in other families can take it whole.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>

#include "_common/chol.hpp"
#include "_common/dense.hpp"
#include "kalman/linear.hpp"
#include "kelvane/kalman.h"
#include "solution/pruned.hpp"

namespace kvn::ukf {

// Named slices of the ukf_hot_loop arena, in arena order. n states, nc controls, ne shocks,
// m observables; L = 2n + ne augmented dimensions, N = 2L + 1 sigma points.
struct UkfArena {
    double *zA, *zhat, *zB, *PA, *Phat, *PB, *LP, *Root, *LQ;
    double *X, *Z, *Y, *XX, *XU, *UU;
    double *ybar, *v, *w, *s, *f, *g, *S, *LS, *Pzy, *K;
    double *V, *xbar, *xhat, *Pxy, *Kx, *a;
};

// Carves `base` into the slices of `a` and returns the total length; with a null base only
// the length is computed.
inline std::int64_t layout(double *base, std::int64_t n, std::int64_t nc, std::int64_t ne,
                           std::int64_t m, UkfArena *a)
{
    const std::int64_t L = 2 * n + ne, N = 2 * L + 1, nz = 2 * n, nv = n + nc;
    std::int64_t off = 0;
    auto take = [&](double *UkfArena::*slot, std::int64_t len) {
        if (base) a->*slot = base + off;
        off += len;
    };
    take(&UkfArena::zA, nz);
    take(&UkfArena::zhat, nz);
    take(&UkfArena::zB, nz);
    take(&UkfArena::PA, nz * nz);
    take(&UkfArena::Phat, nz * nz);
    take(&UkfArena::PB, nz * nz);
    take(&UkfArena::LP, nz * nz);
    take(&UkfArena::Root, L * L);
    take(&UkfArena::LQ, ne * ne);
    take(&UkfArena::X, N * L);
    take(&UkfArena::Z, N * nz);
    take(&UkfArena::Y, N * m);
    take(&UkfArena::XX, n * n);
    take(&UkfArena::XU, n * ne);
    take(&UkfArena::UU, ne * ne);
    take(&UkfArena::ybar, m);
    take(&UkfArena::v, m);
    take(&UkfArena::w, m);
    take(&UkfArena::s, m);
    take(&UkfArena::f, m);
    take(&UkfArena::g, m);
    take(&UkfArena::S, m * m);
    take(&UkfArena::LS, m * m);
    take(&UkfArena::Pzy, nz * m);
    take(&UkfArena::K, nz * m);
    take(&UkfArena::V, N * nv);
    take(&UkfArena::xbar, nv);
    take(&UkfArena::xhat, nv);
    take(&UkfArena::Pxy, nv * m);
    take(&UkfArena::Kx, nv * m);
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

// rows -= mean in place; with `scaled` non-null it also receives the deviations times their
// covariance weights, so that a weighted covariance sum over the points is one product
// scaled^T rows, each term (w_p d_i) d_j accumulated over the points in order.
inline void deviations(double *rows, std::int64_t N, std::int64_t width, const double *mean,
                       const Weights &wt, double *scaled)
{
    for (std::int64_t p = 0; p < N; ++p) {
        double *r = rows + p * width;
        for (std::int64_t e = 0; e < width; ++e) r[e] -= mean[e];
        if (scaled != nullptr) {
            const double wp = wt.cov(p);
            double *s = scaled + p * width;
            for (std::int64_t e = 0; e < width; ++e) s[e] = wp * r[e];
        }
    }
}

// S (m x m) = sum_p w_p E_p E_p^T over the N deviation rows of E, from zero in point order.
inline void weighted_gram(const double *E, std::int64_t N, std::int64_t m, const Weights &wt,
                          double *S)
{
    zero_vec(S, m * m);
    for (std::int64_t p = 0; p < N; ++p) {
        const double wp = wt.cov(p);
        const double *e = E + p * m;
        for (std::int64_t i = 0; i < m; ++i) axpy(wp * e[i], e, S + i * m, m);
    }
}

// The propagation keeps the points as columns: X, Z and V hold one row per component
// (x1, x2, u; x1', x2'; states, controls) and one column per point, so that the terms every
// point shares run as products over all N columns at once. What differs by point is added
// column by column: the quadratic forms of x1 for the 2n + 1 points whose x1 is not the
// mean, and the shock terms for the 2 ne points whose u is not zero.
struct Columns {
    std::int64_t n, nc, ne, L, N;
    // Root's column behind point p (-1 for the central point).
    std::int64_t root_col(std::int64_t p) const { return p == 0 ? -1 : (p - 1) % L; }
};

// Point-phase scratch in blocks that only the history reads, and only after the points:
// q0 (xhat) keeps the quadratic forms [qh; qg] of the central x1, which every point whose x1
// is the mean shares; col (xbar) gathers one point's entries from the columns; tmp (Pxy,
// nv m >= nv entries) takes a point's own quadratic forms or shock terms.
struct PointScratch {
    double *q0, *col, *tmp;
};

// Z (2n x N), V (nv x N) and the measurements Y (N x m, point-major) of the sigma points X
// (L x N). Root is block lower triangular: only its first n columns move x1, only its last
// ne carry a shock, and the points of the other columns are exact copies of the mean there.
inline void propagate(const pruned::Blocks &b, const Columns &cs, const double *X,
                      double *a, const double *ss, kf_vector_fn meas, const double *params,
                      std::int64_t m, const PointScratch &ps, double *XX, double *XU,
                      double *UU, double *Z, double *V, double *Y)
{
    const std::int64_t n = cs.n, nc = cs.nc, ne = cs.ne, N = cs.N, nz = 2 * n, nv = n + nc;
    double *Z1 = Z, *Z2 = Z + n * N, *Vc = V + n * N;

    matmul(b.hx, X, Z1, n, n, N);
    matmul(b.hx, X + n * N, Z2, n, n, N);
    if (nc >= 1) {
        for (std::int64_t e = 0; e < n * N; ++e) V[e] = X[e] + X[n * N + e];  // x1 + x2
        matmul(b.gx, V, Vc, nc, n, N);
    }

    for (std::int64_t p = 0; p < N; ++p) {
        const std::int64_t col = cs.root_col(p);
        const double *q = ps.q0;
        if (col < n) {
            double *qp = p == 0 ? ps.q0 : ps.tmp;
            for (std::int64_t j = 0; j < n; ++j) ps.col[j] = X[j * N + p];
            pruned::quad_forms(b, ps.col, XX, qp);
            q = qp;
        }
        for (std::int64_t k = 0; k < n; ++k) Z2[k * N + p] += std::fma(0.5, b.hss[k], q[k]);
        for (std::int64_t l = 0; l < nc; ++l)
            Vc[l * N + p] += std::fma(0.5, b.gss[l], q[n + l]);
        if (col >= nz) {
            // The point is [mean; u]: a holds the mean with u = 0, so it takes the point's u.
            double *u = a + nz, *lin = ps.col, *quad = ps.tmp;
            for (std::int64_t j = 0; j < ne; ++j) u[j] = X[(nz + j) * N + p];
            pruned::shock_terms(b, a, u, XU, UU, lin, quad);
            for (std::int64_t k = 0; k < n; ++k) {
                Z1[k * N + p] += lin[k];
                Z2[k * N + p] += quad[k];
            }
            for (std::int64_t l = 0; l < nc; ++l) Vc[l * N + p] += lin[n + l] + quad[n + l];
        }
    }

    for (std::int64_t k = 0; k < n; ++k) {
        const double s = ss != nullptr ? ss[k] : 0.0;
        double *v = V + k * N;
        const double *z1 = Z1 + k * N, *z2 = Z2 + k * N;
        for (std::int64_t p = 0; p < N; ++p) v[p] = z1[p] + z2[p];
        if (ss != nullptr)
            for (std::int64_t p = 0; p < N; ++p) v[p] += s;
    }
    if (ss != nullptr)
        for (std::int64_t l = 0; l < nc; ++l)
            for (std::int64_t p = 0; p < N; ++p) Vc[l * N + p] += ss[n + l];

    for (std::int64_t p = 0; p < N; ++p) {
        for (std::int64_t i = 0; i < nv; ++i) ps.col[i] = V[i * N + p];
        meas(ps.col, params, Y + p * m);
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
    const PointScratch ps{w.xhat, w.xbar, w.Pxy};

    copy_vec(inp->z0, w.zA, nz);
    copy_vec(inp->P0, w.PA, nz * nz);
    if (ne >= 1 && !guarded_chol(inp->Q, w.LQ, ne, jitter)) return KF_ERR_NOT_POSDEF;
    zero_vec(w.Root, L * L);
    for (std::int64_t i = 0; i < ne; ++i) copy_vec(w.LQ + i * ne, w.Root + (nz + i) * L + nz, ne);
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
        for (std::int64_t i = 0; i < nz; ++i) copy_vec(w.LP + i * nz, w.Root + i * L, nz);
        copy_vec(z, w.a, nz);
        zero_vec(w.a + nz, ne);

        // Sigma points a, a + sqrt(c) Root[:, i], then a - sqrt(c) Root[:, i], as columns.
        for (std::int64_t j = 0; j < L; ++j) {
            double *x = w.X + j * N;
            const double aj = w.a[j], *root = w.Root + j * L;
            x[0] = aj;
            for (std::int64_t i = 0; i < L; ++i) {
                const double d = root[i] * wt.spread;
                x[1 + i] = aj + d;
                x[1 + L + i] = aj - d;
            }
        }
        propagate(blk, cs, w.X, w.a, inp->steady_state, inp->meas, inp->params, m, ps, w.XX,
                  w.XU, w.UU, w.Z, w.V, w.Y);

        // Predicted moments, over point-major rows: X (free once the points have moved)
        // takes the deviations of Z, and Z their weighted copies.
        kf::transpose(w.Z, w.X, nz, N);
        weighted_mean(w.X, N, nz, wt, w.zhat);
        deviations(w.X, N, nz, w.zhat, wt, w.Z);
        matmul_atb(w.Z, w.X, w.Phat, N, nz, nz);
        if (symmetrize) sym_inplace(w.Phat, nz);
        weighted_mean(w.Y, N, m, wt, w.ybar);
        deviations(w.Y, N, m, w.ybar, wt, nullptr);
        weighted_gram(w.Y, N, m, wt, w.S);
        matmul_atb(w.Y, w.Z, PzyT, N, m, nz);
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
        matmul_atb(KT, PzyT, Pf, m, nz, nz);
        vsub(w.Phat, Pf, Pf, nz * nz);
        if (symmetrize) sym_inplace(Pf, nz);

        const double lambda = logdet_from_chol(w.LS, m);
        const double q = dot(w.v, w.s, m);

        if (history) {
            // Variables: mean, weighted deviations in place (still as columns), their cross
            // covariance with y and its gain, row by row.
            for (std::int64_t i = 0; i < nv; ++i) {
                double *r = w.V + i * N, s = 0.0;
                for (std::int64_t p = 1; p < N; ++p) s += r[p];
                const double mean = std::fma(wt.W0, r[0], wt.Wi * s);
                w.xbar[i] = mean;
                for (std::int64_t p = 0; p < N; ++p) r[p] = wt.cov(p) * (r[p] - mean);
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
