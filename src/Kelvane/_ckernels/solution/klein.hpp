// Arena layouts of the ordered QZ, the Klein post-processing and the pencil solution: one
// carve-up each, shared by the sizers and the kernels so that the two cannot drift apart.
#pragma once

#include <cstdint>

#include "kelvane/solution.h"
#include "solution/pencil.hpp"
#include "solution/residual.hpp"

namespace kvn::klein {

// klein_qz, float64 slots: ALPHA (N complex), BETA (N complex), RWORK (8N), WORK (65N
// complex, the LWORK of a blocked zgges with these job settings). The int64 word holds
// the N 32-bit LOGICALs of BWORK, two to a slot.
struct QzLayout {
    std::int64_t alpha, beta, rwork, work, lwork, end, bwork_i64;
};

inline QzLayout qz_layout(std::int64_t N)
{
    QzLayout o{};
    o.alpha = 0;
    o.beta = wmul(2, N);
    o.rwork = wmul(4, N);
    o.work = wmul(12, N);
    o.lwork = wmul(65, N);
    o.end = wadd(o.work, wmul(2, o.lwork));
    o.bwork_i64 = wadd(N, 1) / 2;
    return o;
}

// klein_postproc, complex128 blocks (two float64 slots per element) in order; k int64 pivots.
struct PostprocArena {
    double *z11, *z21, *s11, *t11, *z11inv, *x, *w, *lu, *eye;
};

inline std::int64_t postproc_layout(double *base, std::int64_t k, std::int64_t m,
                                    PostprocArena *a)
{
    sol::Carver c{base};
    a->z11 = c.take(wmul(k, k), 2);
    a->z21 = c.take(wmul(m, k), 2);
    a->s11 = c.take(wmul(k, k), 2);
    a->t11 = c.take(wmul(k, k), 2);
    a->z11inv = c.take(wmul(k, k), 2);
    a->x = c.take(wmul(k, k), 2);  // S11^-1 T11
    a->w = c.take(wmul(k, k), 2);  // Z11 S11^-1 T11
    a->lu = c.take(wmul(k, k), 2);
    a->eye = c.take(wmul(k, k), 2);
    return c.off;
}

// The pencil solution's working arena, float64 slots in order; `rest` is the shared scratch
// of the rotation, the QZ and the post-processing, and later of the static step's F·P.
struct PencilArena {
    double *A, *B, *C, *D, *P1, *P2, *Fc, *Pc, *Fr, *Pr, *W1, *W2, *W3, *W4, *rest;
};

inline std::int64_t pencil_layout(double *base, std::int64_t n, std::int64_t n_exog,
                                  const pencil::Classes &cl, PencilArena *a)
{
    const std::int64_t N = cl.N(), k = cl.k(), m = cl.m();
    sol::Carver c{base};
    a->A = c.take(wmul(n, n), 1);
    a->B = c.take(wmul(n, n), 1);
    a->C = c.take(wmul(n, n), 1);
    a->D = c.take(wmul(n, n_exog), 1);
    a->P1 = c.take(wmul(N, N), 1);
    a->P2 = c.take(wmul(N, N), 1);
    a->Fc = c.take(wmul(m, k), 2);
    a->Pc = c.take(wmul(k, k), 2);
    a->Fr = c.take(wmul(m, k), 1);
    a->Pr = c.take(wmul(k, k), 1);
    a->W1 = c.take(wmul(n, k), 1);
    a->W2 = c.take(wmul(n, n), 1);  // static system, then impact system
    a->W3 = c.take(wmul(n, k), 1);  // static right-hand sides, then A'·F
    a->W4 = c.take(wmul(n, n_exog), 1);
    a->rest = c.take(0, 1);
    return c.off;
}

// The leading block of the solver's arena that no step reads or writes: the entry points and
// the pencil solution all start their working arena after it. A model with a negative count
// (a broken contract that the pencil solution rejects) would make it negative and start the
// working arena before the caller's: such a block is empty instead, in the sizers too. The
// sizers pass unvalidated counts, so the product wraps.
inline std::int64_t skipped_lead(std::int64_t n_state, std::int64_t n_ctrl)
{
    const std::int64_t lead = wmul(wmul(2, n_state), wadd(n_state, n_ctrl));
    return lead > 0 ? lead : 0;
}

inline std::int64_t max3(std::int64_t a, std::int64_t b, std::int64_t c)
{
    const std::int64_t ab = a > b ? a : b;
    return ab > c ? ab : c;
}

// The pencil part of the entry points' arena: a bound on the pencil solution's need for any
// partition with pencil dimension N, since k, m and n_static never exceed N or n.
inline kvn_arena_req pencil_part_size(std::int64_t n, std::int64_t n_exog, std::int64_t N)
{
    const std::int64_t rot = pencil::rotate_layout(n, n, n > n_exog ? n : n_exog).end;
    const std::int64_t qz = qz_layout(N).end;
    PostprocArena sizes_only{};
    const std::int64_t post = postproc_layout(nullptr, N, N, &sizes_only);
    const std::int64_t by_N = wmul(wadd(wmul(8, N), wmul(2, n)), N);
    const std::int64_t by_n = wmul(wadd(wmul(4, n), wmul(2, n_exog)), n);
    return {wadd(wadd(by_N, by_n), max3(rot, qz, post)),
            wadd(wadd(N, n), max3(0, qz_layout(N).bwork_i64, N))};
}

// T = [[hx, 0], [gx, 0]]: x_t = T x_{t-1} + bu e_t, the lagged controls entering nowhere.
inline void assemble_transition(const double *hx, const double *gx, std::int64_t n_state,
                                std::int64_t n_ctrl, double *T)
{
    const std::int64_t nt = n_state + n_ctrl;
    if (nt >= 1) zero_vec(T, nt * nt);
    if (n_state < 1) return;
    for (std::int64_t i = 0; i < n_state; ++i) copy_vec(hx + i * n_state, T + i * nt, n_state);
    for (std::int64_t i = 0; i < n_ctrl; ++i)
        copy_vec(gx + i * n_state, T + (n_state + i) * nt, n_state);
}

}  // namespace kvn::klein
