// One period of the pruned second-order state space, shared by the simulation kernel and the
// unscented filter (which applies it to every sigma point).
//
// The first-order part x1 of the states moves with hx and the shock impact; the second-order
// part x2 with hx, the risk correction hss and the quadratic terms of x1 and the shock u, so
// that x2 never feeds back into a quadratic term and the path cannot explode through them.
// Controls respond to the previous states x1 + x2 and to the shock of their own period.
// Three-index blocks are row-major matrices of rows x (a b) columns (pair (p, q) in column
// p b + q), so a row dotted with the outer product p (x) q is the quadratic form.
#pragma once

#include <cstdint>

#include "_common/dense.hpp"

namespace kvn::pruned {

// The second-order solution, n states, nc controls, ne shocks. bu spans every variable,
// state rows first; the control and shock blocks are only read when their dimensions are.
struct Blocks {
    const double *hx, *gx, *bu, *hxx, *gxx, *hxu, *gxu, *huu, *guu, *hss, *gss;
    std::int64_t n, nc, ne;
};

// out (na x nb) = scale * a b^T. The one-half of the quadratic terms is carried by the
// products (an exact scaling), so the blocks are applied without a further multiply.
inline void outer(const double *__restrict a, const double *__restrict b, double scale,
                  double *__restrict out, std::int64_t na, std::int64_t nb)
{
    for (std::int64_t i = 0; i < na; ++i) {
        const double ai = scale * a[i];
        for (std::int64_t j = 0; j < nb; ++j) out[i * nb + j] = ai * b[j];
    }
}

// qh = 1/2 hxx (x1 (x) x1) and qg = 1/2 gxx (x1 (x) x1), through XX = 1/2 x1 (x) x1 (n^2). The
// n^3 part of a step, kept apart so that points sharing x1 can share it.
inline void quad_forms(const Blocks &b, const double *x1, double *XX, double *qh, double *qg)
{
    const std::int64_t n = b.n, nn = n * n;
    outer(x1, x1, 0.5, XX, n, n);
    matvec(b.hxx, XX, qh, n, nn);
    matvec(b.gxx, XX, qg, b.nc, nn);
}

// Scratch of one step: XU (n ne) and UU (ne^2) for the shock products, x12 (n) for x1 + x2.
struct StepScratch {
    double *XU, *UU, *x12;
};

// One step from (x1, x2) with shock u (null: no shock terms, as for u = 0) and the quadratic
// forms qh, qg of x1 (quad_forms):
//   x1n  = hx x1 + hu u
//   x2n  = hss/2 + qh + hx x2 + hxu (x1 (x) u) + huu (u (x) u)/2
//   vars = [x1n + x2n; gss/2 + qg + gx (x1 + x2) + gu u + gxu (x1 (x) u) + guu (u (x) u)/2]
// plus `mean` (n + nc, or null) on vars. qh may be x2n, qg may be vars + n and w.x12 may be
// vars: every entry is read before its own slot is written, and the controls are formed
// before the states land in vars. x1n and x2n must not overlap x1 and x2.
inline void step(const Blocks &b, const double *x1, const double *x2, const double *u,
                 const double *qh, const double *qg, const StepScratch &w, double *x1n,
                 double *x2n, double *vars, const double *mean)
{
    const std::int64_t n = b.n, nc = b.nc, ne = b.ne;
    const bool shock = u != nullptr && ne >= 1;
    if (shock) {
        outer(x1, u, 1.0, w.XU, n, ne);
        outer(u, u, 0.5, w.UU, ne, ne);
    }

    if (nc >= 1) {
        double *ctrl = vars + n;
        for (std::int64_t e = 0; e < n; ++e) w.x12[e] = x1[e] + x2[e];
        for (std::int64_t l = 0; l < nc; ++l) ctrl[l] = std::fma(0.5, b.gss[l], qg[l]);
        matvec_plus_vec(b.gx, w.x12, ctrl, ctrl, nc, n);
        if (shock) {
            matvec_plus_vec(b.bu + n * ne, u, ctrl, ctrl, nc, ne);
            matvec_plus_vec(b.gxu, w.XU, ctrl, ctrl, nc, n * ne);
            matvec_plus_vec(b.guu, w.UU, ctrl, ctrl, nc, ne * ne);
        }
        if (mean != nullptr)
            for (std::int64_t l = 0; l < nc; ++l) ctrl[l] += mean[n + l];
    }

    if (n < 1) return;
    matvec(b.hx, x1, x1n, n, n);
    for (std::int64_t k = 0; k < n; ++k) x2n[k] = std::fma(0.5, b.hss[k], qh[k]);
    matvec_plus_vec(b.hx, x2, x2n, x2n, n, n);
    if (shock) {
        matvec_plus_vec(b.bu, u, x1n, x1n, n, ne);
        matvec_plus_vec(b.hxu, w.XU, x2n, x2n, n, n * ne);
        matvec_plus_vec(b.huu, w.UU, x2n, x2n, n, ne * ne);
    }
    for (std::int64_t k = 0; k < n; ++k) vars[k] = x1n[k] + x2n[k];
    if (mean != nullptr)
        for (std::int64_t k = 0; k < n; ++k) vars[k] += mean[k];
}

}  // namespace kvn::pruned
