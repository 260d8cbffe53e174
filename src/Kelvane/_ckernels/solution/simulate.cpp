// State-space simulation: the first-order state recursion, the pruned second-order path and
// affine observations. No status and no allocation: the Monte Carlo simulation stages run
// these once per replication.
#include <cmath>
#include <utility>

#include "_common/dense.hpp"
#include "kelvane/solution.h"
#include "solution/pruned.hpp"
#include "solution/residual.hpp"

namespace {

// kvn_simulate_linear_states: the current and the next state, swapped after every step.
struct LinearArena {
    double *cur, *next;
};

std::int64_t linear_layout(double *base, std::int64_t n, LinearArena *a)
{
    kvn::sol::Carver c{base};
    a->cur = c.take(n, 1);
    a->next = c.take(n, 1);
    return c.off;
}

// kvn_simulate_second_order_pruned: first-order state xf and its next value, second-order
// state xs and its next value, then XX = 1/2 xf (x) xf, XU = xf (x) u and UU = 1/2 u (x) u.
struct PrunedArena {
    double *xf, *xf_next, *xs, *xs_next, *XX, *XU, *UU;
};

std::int64_t pruned_layout(double *base, std::int64_t n, std::int64_t ne, PrunedArena *a)
{
    kvn::sol::Carver c{base};
    a->xf = c.take(n, 1);
    a->xf_next = c.take(n, 1);
    a->xs = c.take(n, 1);
    a->xs_next = c.take(n, 1);
    a->XX = c.take(kvn::wmul(n, n), 1);
    a->XU = c.take(kvn::wmul(n, ne), 1);
    a->UU = c.take(kvn::wmul(ne, ne), 1);
    return c.off;
}

// One period of the pruned path into `row` (n + nc): the controls from the current xf, xs
// and the shock u (null when there are no shocks), then the next states and their sum.
// The quadratic forms of xf land in row first and are finished there in place; xs_next
// holds xf + xs for the controls until the states are formed.
void pruned_period(const kvn::pruned::Blocks &b, const PrunedArena &w, const double *u,
                   const double *mean, double *row)
{
    using namespace kvn;
    const std::int64_t n = b.n, nc = b.nc, ne = b.ne;
    pruned::quad_forms(b, w.xf, w.XX, row);
    if (u != nullptr) {
        pruned::outer(w.xf, u, 1.0, w.XU, n, ne);
        pruned::outer(u, u, 0.5, w.UU, ne, ne);
    }

    double *ctrl = row + n;
    for (std::int64_t l = 0; l < nc; ++l) ctrl[l] = std::fma(0.5, b.gss[l], ctrl[l]);
    if (nc >= 1 && n >= 1) {
        for (std::int64_t e = 0; e < n; ++e) w.xs_next[e] = w.xf[e] + w.xs[e];
        matvec_plus_vec(b.gx, w.xs_next, ctrl, ctrl, nc, n);
    }
    if (u != nullptr) {
        matvec_plus_vec(b.bu + n * ne, u, ctrl, ctrl, nc, ne);
        matvec_plus_vec(b.gxu, w.XU, ctrl, ctrl, nc, n * ne);
        matvec_plus_vec(b.guu, w.UU, ctrl, ctrl, nc, ne * ne);
    }
    if (mean != nullptr)
        for (std::int64_t l = 0; l < nc; ++l) ctrl[l] += mean[n + l];

    if (n < 1) return;
    for (std::int64_t k = 0; k < n; ++k) w.xs_next[k] = std::fma(0.5, b.hss[k], row[k]);
    matvec_plus_vec(b.hx, w.xs, w.xs_next, w.xs_next, n, n);
    matvec(b.hx, w.xf, w.xf_next, n, n);
    if (u != nullptr) {
        matvec_plus_vec(b.bu, u, w.xf_next, w.xf_next, n, ne);
        matvec_plus_vec(b.hxu, w.XU, w.xs_next, w.xs_next, n, n * ne);
        matvec_plus_vec(b.huu, w.UU, w.xs_next, w.xs_next, n, ne * ne);
    }
    for (std::int64_t k = 0; k < n; ++k) row[k] = w.xf_next[k] + w.xs_next[k];
    if (mean != nullptr)
        for (std::int64_t k = 0; k < n; ++k) row[k] += mean[k];
}

constexpr int64_t kShortRow = 8;

// y = b + A x (b null: 0) for A of m rows of n entries, each row summed in order; y may be b.
inline void short_matvec(const double *A, const double *x, const double *b, double *y,
                         int64_t m, int64_t n)
{
    for (int64_t i = 0; i < m; ++i) {
        const double *a = A + i * n;
        double acc = b ? b[i] : 0.0;
        for (int64_t k = 0; k < n; ++k) acc = std::fma(a[k], x[k], acc);
        y[i] = acc;
    }
}

}  // namespace

extern "C" {

kvn_arena_req kvn_simulate_linear_states_arena_size(int64_t n)
{
    LinearArena sizes_only{};
    return {linear_layout(nullptr, n, &sizes_only), 0};
}

void kvn_simulate_linear_states(const double *T, const double *R, const double *x0,
                                const double *eps, const double *mean_or_null, double *out,
                                double *arena, int64_t steps, int64_t n, int64_t n_exog)
{
    if (n < 1) return;
    LinearArena w{};
    linear_layout(arena, n, &w);
    kvn::copy_vec(x0, w.cur, n);
    // Short rows take plain fused loops: the core's eight-lane inner products spend more on
    // setup and reduction than on the sum there (n = 2, two shocks: 15.7 ns per step with
    // the core's products, 10.4 ns with the loops).
    const bool short_rows = n <= kShortRow && n_exog <= kShortRow;
    for (int64_t t = 0; t < steps; ++t) {
        if (short_rows) {
            short_matvec(T, w.cur, nullptr, w.next, n, n);
            if (n_exog >= 1) short_matvec(R, eps + t * n_exog, w.next, w.next, n, n_exog);
        } else {
            kvn::matvec(T, w.cur, w.next, n, n);
            if (n_exog >= 1)
                kvn::matvec_plus_vec(R, eps + t * n_exog, w.next, w.next, n, n_exog);
        }
        double *row = out + t * n;
        // The mean shifts the output only; the recursion runs on the deviations.
        if (mean_or_null != nullptr)
            for (int64_t j = 0; j < n; ++j) row[j] = w.next[j] + mean_or_null[j];
        else
            kvn::copy_vec(w.next, row, n);
        std::swap(w.cur, w.next);
    }
}

kvn_arena_req kvn_simulate_second_order_pruned_arena_size(int64_t n_state, int64_t n_exog)
{
    PrunedArena sizes_only{};
    return {pruned_layout(nullptr, n_state, n_exog, &sizes_only), 0};
}

void kvn_simulate_second_order_pruned(const double *hx, const double *gx, const double *bu,
                                      const double *hxx, const double *gxx, const double *hxu,
                                      const double *gxu, const double *huu, const double *guu,
                                      const double *hss, const double *gss, const double *x0,
                                      const double *eps, const double *mean_or_null,
                                      double *out, double *arena, int64_t steps,
                                      int64_t n_state, int64_t n_ctrl, int64_t n_exog)
{
    const kvn::pruned::Blocks b{hx,  gx,  bu,  hxx, gxx,     hxu,    gxu,
                                huu, guu, hss, gss, n_state, n_ctrl, n_exog};
    PrunedArena w{};
    pruned_layout(arena, n_state, n_exog, &w);
    if (n_state >= 1) {
        kvn::copy_vec(x0, w.xf, n_state);
        kvn::zero_vec(w.xs, n_state);
    }
    const int64_t nv = n_state + n_ctrl;
    for (int64_t t = 0; t < steps; ++t) {
        pruned_period(b, w, n_exog >= 1 ? eps + t * n_exog : nullptr, mean_or_null,
                      out + t * nv);
        std::swap(w.xf, w.xf_next);
        std::swap(w.xs, w.xs_next);
    }
}

void kvn_affine_observations(const double *X, const double *Z, const double *d, double *Y,
                             int64_t steps, int64_t m, int64_t k)
{
    if (m < 1) return;
    for (int64_t t = 0; t < steps; ++t) kvn::matvec_plus_vec(Z, X + t * k, d, Y + t * m, m, k);
}

}  // extern "C"
