// Pieces of one period of the pruned second-order state space, shared by the simulation
// kernel and the unscented filter (which applies the period to every sigma point).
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

// [y1; y2] = start + [A1; A2] x for A1 (r1 x len) and A2 (r2 x len) stacked, four rows at a
// time across the seam, so that a state block and its control block share every group
// (start null: from zero). y2 = y1 + r1.
inline void matvec_stacked(const double *A1, std::int64_t r1, const double *A2, std::int64_t r2,
                           const double *x, std::int64_t len, const double *start, double *y)
{
    const std::int64_t rows = r1 + r2;
    if (rows < 1) return;
    if (len < 1) {
        for (std::int64_t i = 0; i < rows; ++i) y[i] = start != nullptr ? start[i] : 0.0;
        return;
    }
    auto row = [&](std::int64_t i) { return i < r1 ? A1 + i * len : A2 + (i - r1) * len; };
    std::int64_t i = 0;
    for (; i + 4 <= rows; i += 4) {
        double s0[4] = {0.0, 0.0, 0.0, 0.0};
        if (start != nullptr)
            for (int q = 0; q < 4; ++q) s0[q] = start[i + q];
        dot4_from(s0, x, row(i), row(i + 1), row(i + 2), row(i + 3), len, y + i);
    }
    for (; i < rows; ++i) y[i] = dot_from(start != nullptr ? start[i] : 0.0, x, row(i), len);
}

// [qh; qg] = 1/2 [hxx; gxx] (x1 (x) x1), through XX = 1/2 x1 (x) x1 (n^2): the n^3 part of a
// step, kept apart so that points sharing x1 can share it. qg = qh + n.
inline void quad_forms(const Blocks &b, const double *x1, double *XX, double *q)
{
    const std::int64_t n = b.n, nn = n * n;
    outer(x1, x1, 0.5, XX, n, n);
    matvec_stacked(b.hxx, n, b.gxx, b.nc, XX, nn, nullptr, q);
}

}  // namespace kvn::pruned
