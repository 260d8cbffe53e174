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
// covariance weights (C0 for point 0, Wi for the others), so that a weighted covariance sum
// over the points is one product scaled^T rows.
inline void deviations(double *rows, std::int64_t N, std::int64_t width, const double *mean,
                       const Weights &wt, double *scaled)
{
    for (std::int64_t p = 0; p < N; ++p) {
        double *r = rows + p * width;
        for (std::int64_t e = 0; e < width; ++e) r[e] -= mean[e];
        if (scaled != nullptr) {
            const double wp = p == 0 ? wt.C0 : wt.Wi;
            double *s = scaled + p * width;
            for (std::int64_t e = 0; e < width; ++e) s[e] = wp * r[e];
        }
    }
}

// S (m x m) = sum_p w_p E_p E_p^T over the N deviation rows of E, accumulated over p in
// order from zero, each term (w_p E_p[i]) E_p[j].
inline void weighted_gram(const double *E, std::int64_t N, std::int64_t m, const Weights &wt,
                          double *S)
{
    zero_vec(S, m * m);
    for (std::int64_t p = 0; p < N; ++p) {
        const double wp = p == 0 ? wt.C0 : wt.Wi;
        const double *e = E + p * m;
        for (std::int64_t i = 0; i < m; ++i) axpy(wp * e[i], e, S + i * m, m);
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
    const kf_vector_fn meas = inp->meas;
    const double *params = inp->params, *ss = inp->steady_state;
    const pruned::Blocks blk{inp->hx,  inp->gx,  inp->bu,  inp->hxx, inp->gxx, inp->hxu,
                             inp->gxu, inp->huu, inp->guu, inp->hss, inp->gss, n,
                             nc,       ne};

    copy_vec(inp->z0, w.zA, nz);
    copy_vec(inp->P0, w.PA, nz * nz);
    if (ne >= 1 && !guarded_chol(inp->Q, w.LQ, ne, jitter)) return KF_ERR_NOT_POSDEF;
    zero_vec(w.Root, L * L);
    for (std::int64_t i = 0; i < ne; ++i) copy_vec(w.LQ + i * ne, w.Root + (nz + i) * L + nz, ne);
    if (T < 1) {
        *out->loglik = 0.0;
        return KF_OK;
    }

    // The point loop borrows two blocks that only the history reads, and only after it:
    // xhat keeps the quadratic forms of the central x1 (qh then qg), which every point whose
    // x1 is the mean shares; xbar is the x1 + x2 scratch of the controls.
    double *const qh0 = w.xhat, *const qg0 = w.xhat + n;
    const pruned::StepScratch scratch{w.XU, w.UU, w.xbar};

    double ll = 0.0;
    const double ln2pi_m = static_cast<double>(m) * 1.8378770664093453;
    double *z = w.zA, *P = w.PA, *zf = w.zB, *Pf = w.PB;

    for (std::int64_t t = 0; t < T; ++t) {
        if (!guarded_chol(P, w.LP, nz, jitter)) {
            *out->loglik = ll;
            return KF_ERR_NOT_POSDEF;
        }
        for (std::int64_t i = 0; i < nz; ++i) copy_vec(w.LP + i * nz, w.Root + i * L, nz);
        copy_vec(z, w.a, nz);
        zero_vec(w.a + nz, ne);

        // Sigma points a, a + sqrt(c) Root[:, i], then a - sqrt(c) Root[:, i].
        copy_vec(w.a, w.X, L);
        for (std::int64_t i = 0; i < L; ++i) {
            double *xp = w.X + (1 + i) * L, *xm = w.X + (1 + L + i) * L;
            for (std::int64_t j = 0; j < L; ++j) {
                const double d = w.Root[j * L + i] * wt.spread;
                xp[j] = w.a[j] + d;
                xm[j] = w.a[j] - d;
            }
        }

        // Propagation, point by point in order (the order of the measurement calls). Root is
        // block lower triangular, so only its first n columns move x1 and only its last ne
        // carry a shock: the other points share the central point's quadratic forms of x1,
        // and all but the last ne column pairs have u = 0, whose shock terms vanish.
        for (std::int64_t p = 0; p < N; ++p) {
            const std::int64_t col = p == 0 ? -1 : (p - 1) % L;
            const double *x1 = w.X + p * L, *x2 = x1 + n, *u = col >= nz ? x1 + nz : nullptr;
            double *zp = w.Z + p * nz, *vp = w.V + p * nv;
            const double *qh = qh0, *qg = qg0;
            if (p == 0) {
                pruned::quad_forms(blk, x1, w.XX, qh0, qg0);
            } else if (col < n) {
                pruned::quad_forms(blk, x1, w.XX, zp + n, vp + n);
                qh = zp + n;
                qg = vp + n;
            }
            pruned::step(blk, x1, x2, u, qh, qg, scratch, zp, zp + n, vp, ss);
            meas(vp, params, w.Y + p * m);
        }

        // Predicted moments. Z, Y and (with the history) V become deviations from their
        // means; X, no longer needed, holds the weighted deviations of Z.
        weighted_mean(w.Z, N, nz, wt, w.zhat);
        weighted_mean(w.Y, N, m, wt, w.ybar);
        deviations(w.Z, N, nz, w.zhat, wt, w.X);
        deviations(w.Y, N, m, w.ybar, wt, nullptr);
        matmul_atb(w.X, w.Z, w.Phat, N, nz, nz);
        if (symmetrize) sym_inplace(w.Phat, nz);
        weighted_gram(w.Y, N, m, wt, w.S);
        matmul_atb(w.X, w.Y, w.Pzy, N, nz, m);
        kf::add_into(w.S, inp->R, m * m);
        if (symmetrize) sym_inplace(w.S, m);
        vsub(inp->obs + t * m, w.ybar, w.v, m);

        if (!guarded_chol(w.S, w.LS, m, jitter)) {
            *out->loglik = ll;
            return KF_ERR_NOT_POSDEF;
        }
        forward_subst(w.LS, w.v, w.w, m);
        backward_subst_chol_t(w.LS, w.w, w.s, m);

        kf::gain_from_pc_t(w.LS, w.Pzy, w.f, w.g, w.K, nz, m);
        matvec_plus_vec(w.K, w.v, w.zhat, zf, nz, m);
        kf::simple_cov(w.K, w.Pzy, w.Phat, Pf, nz, m);
        if (symmetrize) sym_inplace(Pf, nz);

        const double lambda = logdet_from_chol(w.LS, m);
        const double q = dot(w.v, w.s, m);

        if (history) {
            weighted_mean(w.V, N, nv, wt, w.xbar);
            deviations(w.V, N, nv, w.xbar, wt, nullptr);
            for (std::int64_t p = 0; p < N; ++p) {
                const double wp = p == 0 ? wt.C0 : wt.Wi;
                double *r = w.V + p * nv;
                for (std::int64_t e = 0; e < nv; ++e) r[e] *= wp;
            }
            matmul_atb(w.V, w.Y, w.Pxy, N, nv, m);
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
            meas(x_filt, params, out->y_filt + t * m);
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
