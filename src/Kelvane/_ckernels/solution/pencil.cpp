// Exported pencil routines: thin wrappers over the inline cores of pencil.hpp.
#include "kelvane/solution.h"

#include "solution/pencil.hpp"

using kvn::pencil::Classes;

extern "C" {

// Counts the pencil dimension N: one slot per lagged or led variable and a second for one that is
// both, so a zero flag, which partition rejects, adds nothing.
int64_t kvn_pencil_dim(const uint8_t *var_flags, int64_t n)
{
    return kvn::pencil::dim(var_flags, n);
}

int64_t kvn_pencil_partition(const uint8_t *var_flags, int64_t n, int64_t *perm,
                             int64_t *n_static, int64_t *n_bwd, int64_t *n_mixed, int64_t *n_fwd)
{
    Classes cl{};
    const int64_t st = kvn::pencil::partition(var_flags, n, perm, &cl);
    // Partition fails on a zero flag before it fills perm, so neither perm nor the four counts are
    // written then.
    if (st != 0) return st;
    *n_static = cl.s;
    *n_bwd = cl.b;
    *n_mixed = cl.mx;
    *n_fwd = cl.f;
    return 0;
}

kvn_arena_req kvn_pencil_rotate_arena_size(int64_t n, int64_t n_static, int64_t max_width)
{
    // The int64 part of the request is 0, since the rotation needs only float64 scratch.
    return {kvn::pencil::rotate_layout(n, n_static, max_width).end, 0};
}

int64_t kvn_pencil_rotate_static(kvn_dgeqrf_fn dgeqrf, kvn_dormqr_fn dormqr, const double *B,
                                 const int64_t *perm, int64_t n, int64_t n_static,
                                 double *const *mats, const int64_t *widths, int64_t count,
                                 double *arena)
{
    return kvn::pencil::rotate_static(dgeqrf, dormqr, B, perm, n, n_static, mats, widths, count,
                                      arena);
}

void kvn_pencil_assemble(const double *A, const double *B, const double *C, const int64_t *perm,
                         int64_t n, int64_t n_static, int64_t n_bwd, int64_t n_mixed,
                         int64_t n_fwd, double *P1, double *P2)
{
    // Assemble reads perm as consecutive static, backward, mixed and forward blocks, so the counts
    // must match those from kvn_pencil_partition for this perm.
    kvn::pencil::assemble(A, B, C, perm, n, Classes{n_static, n_bwd, n_mixed, n_fwd}, P1, P2);
}

}  // extern "C"
