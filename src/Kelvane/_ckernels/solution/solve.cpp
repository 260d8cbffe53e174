// Solver entry points: fixed sequences of the solver's steps over one shared arena, each
// step's status mapped into the SOLVE_ family, and the arena sizes that cover every step.
#include "kelvane/solution.h"

#include <initializer_list>

#include "_common/dense.hpp"
#include "solution/klein.hpp"
#include "solution/residual.hpp"

namespace {

using std::int64_t;

// The steady-state search of the entry points.
constexpr int64_t kNewtonMaxIter = 50;
constexpr double kNewtonTol = 1e-12;

// The largest float64 and the largest int64 word of the parts (each step reuses the same
// working arena and iwork in turn).
kvn_arena_req largest(std::initializer_list<kvn_arena_req> parts)
{
    kvn_arena_req r{0, 0};
    for (const kvn_arena_req &p : parts) {
        if (p.f64 > r.f64) r.f64 = p.f64;
        if (p.i64 > r.i64) r.i64 = p.i64;
    }
    return r;
}

// The first-order parts: Newton, Jacobians, pencil solution.
kvn_arena_req first_order_part(int64_t n, int64_t n_params, int64_t n_exog, int64_t N)
{
    return largest({kvn_newton_arena_size(n, n_params, n_exog),
                    klein_preproc_arena_size(n, n_params, n_exog, n),
                    kvn::klein::pencil_part_size(n, n_exog, N)});
}

kvn_arena_req with_lead(kvn_arena_req r, int64_t n_state, int64_t n_ctrl)
{
    return {kvn::wadd(kvn::klein::skipped_lead(n_state, n_ctrl), r.f64), r.i64};
}

// The counts are lengths that every step indexes with, and the steady-state search runs
// before the partition could reject the model: a negative one is refused before anything is
// written or any callback runs.
bool counts_non_negative(const kvn_model *md)
{
    return md->n_var >= 0 && md->n_state >= 0 && md->n_ctrl >= 0 && md->n_exog >= 0 &&
           md->n_params >= 0;
}

// The working arena: everything after the leading block the solver leaves alone.
double *working(const kvn_model *md, double *arena)
{
    return arena + kvn::klein::skipped_lead(md->n_state, md->n_ctrl);
}

}  // namespace

extern "C" {

kvn_arena_req kvn_klein_solve1_arena_size(int64_t n_var, int64_t n_state, int64_t n_ctrl,
                                          int64_t n_params, int64_t n_exog, int64_t N)
{
    return with_lead(first_order_part(n_var, n_params, n_exog, N), n_state, n_ctrl);
}

kvn_arena_req kvn_sgu_klein_solve2_arena_size(int64_t n_var, int64_t n_state, int64_t n_ctrl,
                                              int64_t n_params, int64_t n_exog, int64_t N)
{
    const kvn_arena_req r = largest({first_order_part(n_var, n_params, n_exog, N),
                                     kvn_bicomplex_hessian_arena_size(n_var, n_params, n_exog,
                                                                      n_var),
                                     kvn_second_order_arena_size(n_var, n_state, n_exog)});
    return with_lead(r, n_state, n_ctrl);
}

int64_t kvn_klein_linearize(const kvn_model *model, kvn_klein_result *res, double *arena,
                            int64_t *iwork)
{
    if (!counts_non_negative(model)) return SOLVE_PARTITION_FAILED;
    const int64_t n = model->n_var, np = model->n_params, ne = model->n_exog;
    double *work = working(model, arena);
    int64_t iters = 0;
    const int64_t st = kvn_steady_state_newton(model->residual, model->x_guess, model->params,
                                               n, np, ne, kNewtonMaxIter, res->x_ss,
                                               kNewtonTol, &iters, work, iwork);
    if (st == NEWTON_SINGULAR) return SOLVE_NEWTON_SINGULAR;
    if (st != 0) return SOLVE_NEWTON_FAILED;
    kvn::sol::preproc(model->residual, res->x_ss, model->params, n, np, ne, n, res->A, res->B,
                      res->C, res->D, work);
    if (kvn_pencil_partition(model->var_flags, n, res->perm, &res->n_static, &res->n_bwd,
                             &res->n_mixed, &res->n_fwd) != 0)
        return SOLVE_PARTITION_FAILED;
    return 0;
}

int64_t kvn_klein_solve1(const kvn_model *model, kvn_klein_result *res, double *arena,
                         int64_t *iwork)
{
    const int64_t st = kvn_klein_linearize(model, res, arena, iwork);
    if (st != 0) return st;
    // The pencil solution skips the leading block itself: it takes the same arena.
    return kvn_klein_from_pencil(model, res, arena, iwork);
}

int64_t kvn_sgu_klein_solve2(const kvn_model *model, kvn_klein_result *res,
                             kvn_sgu_result *res2, double *arena, int64_t *iwork)
{
    const int64_t st = kvn_klein_solve1(model, res, arena, iwork);
    if (st != 0) return st;
    const int64_t n = model->n_var, nx = model->n_state, ne = model->n_exog;
    if (nx * ne >= 1) kvn::copy_vec(res->bu, res2->hu, nx * ne);
    double *work = working(model, arena);
    kvn_bicomplex_hessian(model->residual_bc, res->x_ss, model->params, n, model->n_params, ne,
                          n, res2->H, work);
    const int64_t so = kvn_second_order(res->A, res->B, res2->H, res->gx, res->hx, res->bu,
                                        model->shock_cov, n, nx, ne, res2->gxx, res2->hxx,
                                        res2->gxu, res2->hxu, res2->guu, res2->huu, res2->gss,
                                        res2->hss, work, iwork);
    if (so == SECOND_ORDER_SIGMA_SINGULAR) return SOLVE_SIGMA_SINGULAR;
    if (so != 0) return SOLVE_SECOND_ORDER_FAILED;
    return 0;
}

}  // extern "C"
