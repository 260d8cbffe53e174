// Arena layouts of the ordered QZ, the Klein post-processing and the pencil solution: one
// carve-up each, shared by the sizers and the kernels so that the two cannot drift apart.
#pragma once

#include <cstdint>

#include "kelvane/solution.h"
#include "solution/pencil.hpp"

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
    o.beta = 2 * N;
    o.rwork = 4 * N;
    o.work = 12 * N;
    o.lwork = 65 * N;
    o.end = o.work + 2 * o.lwork;
    o.bwork_i64 = (N + 1) / 2;
    return o;
}

// klein_postproc, complex128 blocks (two float64 slots per element) in order; k int64 pivots.
struct PostprocArena {
    double *z11, *z21, *s11, *t11, *z11inv, *x, *w, *lu, *eye;
};

inline std::int64_t postproc_layout(double *base, std::int64_t k, std::int64_t m,
                                    PostprocArena *a)
{
    std::int64_t off = 0;
    auto take = [&](double *PostprocArena::*slot, std::int64_t elems) {
        if (base) a->*slot = base + off;
        off += 2 * elems;
    };
    take(&PostprocArena::z11, k * k);
    take(&PostprocArena::z21, m * k);
    take(&PostprocArena::s11, k * k);
    take(&PostprocArena::t11, k * k);
    take(&PostprocArena::z11inv, k * k);
    take(&PostprocArena::x, k * k);  // S11^-1 T11
    take(&PostprocArena::w, k * k);  // Z11 S11^-1 T11
    take(&PostprocArena::lu, k * k);
    take(&PostprocArena::eye, k * k);
    return off;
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
    std::int64_t off = 0;
    auto take = [&](double *PencilArena::*slot, std::int64_t len) {
        if (base) a->*slot = base + off;
        off += len;
    };
    take(&PencilArena::A, n * n);
    take(&PencilArena::B, n * n);
    take(&PencilArena::C, n * n);
    take(&PencilArena::D, n * n_exog);
    take(&PencilArena::P1, N * N);
    take(&PencilArena::P2, N * N);
    take(&PencilArena::Fc, 2 * m * k);
    take(&PencilArena::Pc, 2 * k * k);
    take(&PencilArena::Fr, m * k);
    take(&PencilArena::Pr, k * k);
    take(&PencilArena::W1, n * k);
    take(&PencilArena::W2, n * n);  // static system, then impact system
    take(&PencilArena::W3, n * k);  // static right-hand sides, then A'·F
    take(&PencilArena::W4, n * n_exog);
    take(&PencilArena::rest, 0);
    return off;
}

// The leading block of the solver's arena that no step reads or writes: the entry points and
// the pencil solution all start their working arena after it.
inline std::int64_t skipped_lead(std::int64_t n_state, std::int64_t n_ctrl)
{
    return 2 * n_state * (n_state + n_ctrl);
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
    const std::int64_t post = postproc_layout(nullptr, N, N, nullptr);
    return {(8 * N + 2 * n) * N + (4 * n + 2 * n_exog) * n + max3(rot, qz, post),
            N + n + max3(0, qz_layout(N).bwork_i64, N)};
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
