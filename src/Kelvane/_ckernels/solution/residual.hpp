// Inline cores of the solver's calls into the caller's residual: complex-step Jacobians and
// the bicomplex-step Hessian, plus the one description of each arena so that the sizers and
// the kernels cannot drift apart.
#pragma once

#include <cstdint>

#include "kelvane/solution.h"
#include "_common/arena.hpp"
#include "_common/dense.hpp"

namespace kvn::sol {

// Carves consecutive slices of `width` float64 per element from `base`; with a null base
// only the running length is kept. Sizers measure unvalidated dimensions with it, so the
// length wraps (kvn::wadd, kvn::wmul) and callers form their element counts the same way.
struct Carver {
    double *base;
    std::int64_t off = 0;
    double *take(std::int64_t elems, std::int64_t width)
    {
        double *p = base ? base + off : nullptr;
        off = wadd(off, wmul(elems, width));
        return p;
    }
};

// klein_preproc: complex elements xc (n), pc (n_params), lead, cur, lag (n each), shocks
// (n_exog), out (n_eq).
struct PreprocArena {
    double *xc, *pc, *lead, *cur, *lag, *shocks, *out;
};

inline std::int64_t preproc_layout(double *base, std::int64_t n, std::int64_t n_params,
                                   std::int64_t n_exog, std::int64_t n_eq, PreprocArena *a)
{
    Carver c{base};
    a->xc = c.take(n, 2);
    a->pc = c.take(n_params, 2);
    a->lead = c.take(n, 2);
    a->cur = c.take(n, 2);
    a->lag = c.take(n, 2);
    a->shocks = c.take(n_exog, 2);
    a->out = c.take(n_eq, 2);
    return c.off;
}

// kvn_bicomplex_hessian: bicomplex elements lead, cur, lag (n each), params, shocks, out.
struct HessianArena {
    double *lead, *cur, *lag, *params, *shocks, *out;
};

inline std::int64_t hessian_layout(double *base, std::int64_t n, std::int64_t n_params,
                                   std::int64_t n_exog, std::int64_t n_eq, HessianArena *a)
{
    Carver c{base};
    a->lead = c.take(n, 4);
    a->cur = c.take(n, 4);
    a->lag = c.take(n, 4);
    a->params = c.take(n_params, 4);
    a->shocks = c.take(n_exog, 4);
    a->out = c.take(n_eq, 4);
    return c.off;
}

// kvn_steady_state_newton: xc, pc, Fout, shocks (complex), Fr, dx, A, B, C, D, J, then the
// scratch of klein_preproc.
struct NewtonArena {
    double *xc, *pc, *Fout, *shocks, *Fr, *dx, *A, *B, *C, *D, *J, *rest;
};

inline std::int64_t newton_layout(double *base, std::int64_t n, std::int64_t n_params,
                                  std::int64_t n_exog, NewtonArena *a)
{
    Carver c{base};
    a->xc = c.take(n, 2);
    a->pc = c.take(n_params, 2);
    a->Fout = c.take(n, 2);
    a->shocks = c.take(n_exog, 2);
    a->Fr = c.take(n, 1);
    a->dx = c.take(n, 1);
    a->A = c.take(wmul(n, n), 1);
    a->B = c.take(wmul(n, n), 1);
    a->C = c.take(wmul(n, n), 1);
    a->D = c.take(wmul(n, n_exog), 1);
    a->J = c.take(wmul(n, n), 1);
    PreprocArena p;
    a->rest = c.take(preproc_layout(nullptr, n, n_params, n_exog, n, &p), 1);
    return c.off;
}

// Real vector into interleaved complex with zero imaginary parts.
inline void to_complex(const double *x, double *z, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i) {
        z[2 * i] = x[i];
        z[2 * i + 1] = 0.0;
    }
}

// The complex step: h = 1e-30 is far below any cancellation scale, so Im F(x + ih) / h is
// the derivative to rounding. The sign of the divisor turns dF/dx_t, dF/dx_{t-1} and
// dF/de_t into the B, C and D of A x_{t+1} = B x_t + C x_{t-1} + D e_t.
inline void preproc(kvn_residual_fn residual, const double *x, const double *params,
                    std::int64_t n, std::int64_t n_params, std::int64_t n_exog,
                    std::int64_t n_eq, double *A, double *B, double *C, double *D,
                    double *arena)
{
    constexpr double h = 1e-30;
    PreprocArena w;
    preproc_layout(arena, n, n_params, n_exog, n_eq, &w);
    to_complex(x, w.xc, n);
    to_complex(params, w.pc, n_params);
    auto reset = [&] {
        if (n >= 1) {
            copy_vec(w.xc, w.lead, 2 * n);
            copy_vec(w.xc, w.cur, 2 * n);
            copy_vec(w.xc, w.lag, 2 * n);
        }
        if (n_exog >= 1) zero_vec(w.shocks, 2 * n_exog);
    };
    // One column of the Jacobian block `J` (n_eq x cols): perturb element j of `blk`, call,
    // and read the imaginary parts.
    auto column = [&](double *blk, std::int64_t j, double *J, std::int64_t cols, double div) {
        reset();
        blk[2 * j] += -0.0;
        blk[2 * j + 1] += h;
        residual(w.lead, w.cur, w.lag, w.shocks, w.pc, w.out);
        for (std::int64_t k = 0; k < n_eq; ++k) J[k * cols + j] = w.out[2 * k + 1] / div;
    };
    for (std::int64_t j = 0; j < n; ++j) column(w.lead, j, A, n, h);
    for (std::int64_t j = 0; j < n; ++j) column(w.cur, j, B, n, -h);
    for (std::int64_t j = 0; j < n; ++j) column(w.lag, j, C, n, -h);
    for (std::int64_t j = 0; j < n_exog; ++j) {
        reset();
        w.shocks[2 * j] = 0.0;
        w.shocks[2 * j + 1] = h;
        residual(w.lead, w.cur, w.lag, w.shocks, w.pc, w.out);
        for (std::int64_t k = 0; k < n_eq; ++k) D[k * n_exog + j] = w.out[2 * k + 1] / -h;
    }
}

}  // namespace kvn::sol
