// Everything that calls the caller's model residual: complex-step Jacobians, the
// bicomplex-step Hessian, the steady state by Newton, the residual along a path, and the
// four-argument call trampoline.
#include "kelvane/solution.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "_common/dense.hpp"
#include "_common/lu.hpp"
#include "solution/residual.hpp"

namespace {

using kvn::sol::HessianArena;
using kvn::sol::NewtonArena;
using kvn::sol::PreprocArena;

// The bicomplex element of stacked variable v in the order [x_{t-1}, x_t, x_{t+1}, e_t].
inline double *stacked(const HessianArena &w, std::int64_t n, std::int64_t v)
{
    if (v < n) return w.lag + 4 * v;
    if (v < 2 * n) return w.cur + 4 * (v - n);
    if (v < 3 * n) return w.lead + 4 * (v - 2 * n);
    return w.shocks + 4 * (v - 3 * n);
}

// Largest |Re F_k|, or a negative value when some Re F_k is NaN.
inline double real_norm(const double *F, double *Fr, std::int64_t n)
{
    double norm = 0.0;
    for (std::int64_t k = 0; k < n; ++k) {
        const double r = F[2 * k];
        if (std::isnan(r)) return -1.0;
        Fr[k] = r;
        if (std::fabs(r) > norm) norm = std::fabs(r);
    }
    return norm;
}

}  // namespace

extern "C" {

kvn_arena_req klein_preproc_arena_size(int64_t n, int64_t n_params, int64_t n_exog, int64_t n_eq)
{
    PreprocArena a;
    return {kvn::sol::preproc_layout(nullptr, n, n_params, n_exog, n_eq, &a), 0};
}

void klein_preproc(kvn_residual_fn residual, const double *x, const double *params, int64_t n,
                   int64_t n_params, int64_t n_exog, int64_t n_eq, double *A, double *B,
                   double *C, double *D, double *arena)
{
    kvn::sol::preproc(residual, x, params, n, n_params, n_exog, n_eq, A, B, C, D, arena);
}

kvn_arena_req kvn_bicomplex_hessian_arena_size(int64_t n, int64_t n_params, int64_t n_exog,
                                               int64_t n_eq)
{
    HessianArena a;
    return {kvn::sol::hessian_layout(nullptr, n, n_params, n_exog, n_eq, &a), 0};
}

// The bicomplex step puts h on i1 of variable i and on i2 of variable j; the i1·i2 part of
// F is then h² d²F/dx_i dx_j with no subtraction, exact to rounding (two complex-step
// evaluations differenced at h = 1e-9 would lose about half the digits). 1e18 = 1/h².
void kvn_bicomplex_hessian(kvn_residual_bc_fn residual_bc, const double *x,
                           const double *params, int64_t n, int64_t n_params, int64_t n_exog,
                           int64_t n_eq, double *H, double *arena)
{
    constexpr double h = 1e-9;
    HessianArena w;
    kvn::sol::hessian_layout(arena, n, n_params, n_exog, n_eq, &w);
    auto bicomplex = [](const double *src, double *dst, int64_t len) {
        for (int64_t i = 0; i < len; ++i) {
            dst[4 * i] = src[i];
            dst[4 * i + 1] = dst[4 * i + 2] = dst[4 * i + 3] = 0.0;
        }
    };
    bicomplex(x, w.lead, n);
    bicomplex(x, w.cur, n);
    bicomplex(x, w.lag, n);
    bicomplex(params, w.params, n_params);
    if (n_exog >= 1) kvn::zero_vec(w.shocks, 4 * n_exog);
    const int64_t E = 3 * n + n_exog;
    for (int64_t i = 0; i < E; ++i) {
        double *vi = stacked(w, n, i);
        for (int64_t j = i; j < E; ++j) {
            double *vj = stacked(w, n, j);
            vi[1] = h;
            vj[2] = h;
            residual_bc(w.lead, w.cur, w.lag, w.shocks, w.params, w.out);
            for (int64_t k = 0; k < n_eq; ++k) {
                const double d2 = w.out[4 * k + 3] * 1e18;
                double *Hk = H + k * E * E;
                Hk[i * E + j] = d2;
                Hk[j * E + i] = d2;
            }
            vi[1] = 0.0;
            vj[2] = 0.0;
        }
    }
}

kvn_arena_req kvn_newton_arena_size(int64_t n, int64_t n_params, int64_t n_exog)
{
    NewtonArena a;
    return {kvn::sol::newton_layout(nullptr, n, n_params, n_exog, &a), n};
}

int64_t kvn_steady_state_newton(kvn_residual_fn residual, const double *x_guess,
                                const double *params, int64_t n, int64_t n_params,
                                int64_t n_exog, int64_t max_iter, double *x_out, double tol,
                                int64_t *iters, double *arena, int64_t *iwork)
{
    NewtonArena w;
    kvn::sol::newton_layout(arena, n, n_params, n_exog, &w);
    if (n >= 1) kvn::copy_vec(x_guess, x_out, n);
    kvn::sol::to_complex(params, w.pc, n_params);
    if (n_exog >= 1) kvn::zero_vec(w.shocks, 2 * n_exog);
    *iters = 0;
    if (max_iter < 1) return NEWTON_NO_CONVERGENCE;
    for (int64_t i = 0;;) {
        // F(x, x, x, 0): one array serves as the led, current and lagged values.
        kvn::sol::to_complex(x_out, w.xc, n);
        residual(w.xc, w.xc, w.xc, w.shocks, w.pc, w.Fout);
        const double norm = real_norm(w.Fout, w.Fr, n);
        if (!(norm >= 0.0) || std::isinf(norm)) return NEWTON_NO_CONVERGENCE;
        if (norm < tol) {
            *iters = i;
            return 0;
        }
        kvn::sol::preproc(residual, x_out, params, n, n_params, n_exog, n, w.A, w.B, w.C, w.D,
                          w.rest);
        // d/dx F(x, x, x, 0) = dF/dx_{t+1} + dF/dx_t + dF/dx_{t-1} = A - B - C.
        kvn::vsub(w.A, w.B, w.J, n * n);
        kvn::vsub(w.J, w.C, w.J, n * n);
        if (kvn::lu_factor_inplace(w.J, iwork, n) != 0) return NEWTON_SINGULAR;
        kvn::lu_solve(w.J, iwork, w.Fr, w.dx, n, 1);
        kvn::vsub(x_out, w.dx, x_out, n);
        *iters = ++i;
        if (i == max_iter) return NEWTON_NO_CONVERGENCE;
    }
}

int64_t kvn_residual_path(kvn_residual_fn residual, const double *cur, const double *lead,
                          const double *lag, const double *shocks, const double *params,
                          int64_t steps, int64_t var_stride, int64_t shock_stride, int64_t n_eq,
                          double *out)
{
    // A request that cannot be represented is refused like a failed allocation.
    const int64_t len = n_eq > 1 ? n_eq : 1;
    if (static_cast<uint64_t>(len) > PTRDIFF_MAX / (2 * sizeof(double)))
        return RESIDUAL_PATH_NO_MEMORY;
    auto *buf = static_cast<double *>(std::malloc(static_cast<size_t>(len) * 2 * sizeof(double)));
    if (buf == nullptr) return RESIDUAL_PATH_NO_MEMORY;
    for (int64_t t = 0; t < steps; ++t) {
        const int64_t v = 2 * t * var_stride, s = 2 * t * shock_stride;
        residual(lead + v, cur + v, lag + v, shocks + s, params, buf);
        for (int64_t i = 0; i < n_eq; ++i) out[t * n_eq + i] = buf[2 * i];
    }
    std::free(buf);
    return 0;
}

int64_t spike_call(spike_call_fn fn, int64_t a, int64_t b, int64_t c, int64_t d)
{
    return fn(a, b, c, d);
}

}  // extern "C"
