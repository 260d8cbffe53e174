// The first-order pencil of a linearised model: variable classes from the timing flags, the
// orthogonal rotation that takes the static variables out of all but n_static equations,
// and the N x N pair (P1, P2) with P2 s_{t+1} = P1 s_t. Inline so that the pencil solution
// calls them directly; pencil.cpp exports thin wrappers.
#pragma once

#include <cstdint>

#include "_common/arena.hpp"
#include "_common/dense.hpp"
#include "kelvane/solution.h"

namespace kvn::pencil {

enum VarClass : int { kStatic = 0, kBackward = 1, kMixed = 2, kForward = 3, kUnused = -1 };

inline int var_class(std::uint8_t f)
{
    if (f == 0) return kUnused;
    const bool lag = (f & KVN_FLAG_LAGGED) != 0, lead = (f & KVN_FLAG_LED) != 0;
    return lag ? (lead ? kMixed : kBackward) : (lead ? kForward : kStatic);
}

// Class counts and the pencil sizes they imply: k predetermined entries (lagged backward-only
// and mixed), m forward-looking ones (current mixed and forward-only).
struct Classes {
    std::int64_t s, b, mx, f;
    std::int64_t k() const { return b + mx; }
    std::int64_t m() const { return mx + f; }
    std::int64_t N() const { return b + 2 * mx + f; }
    std::int64_t n() const { return s + b + mx + f; }
};

inline std::int64_t dim(const std::uint8_t *flags, std::int64_t n)
{
    std::int64_t N = 0;
    for (std::int64_t v = 0; v < n; ++v) {
        const bool lag = (flags[v] & KVN_FLAG_LAGGED) != 0, lead = (flags[v] & KVN_FLAG_LED) != 0;
        N += (lag || lead) + (lag && lead);
    }
    return N;
}

// Stable counting sort of the variables by class.
inline std::int64_t partition(const std::uint8_t *flags, std::int64_t n, std::int64_t *perm,
                              Classes *out)
{
    std::int64_t count[4] = {0, 0, 0, 0};
    for (std::int64_t v = 0; v < n; ++v) {
        const int c = var_class(flags[v]);
        if (c == kUnused) return PENCIL_UNUSED_VARIABLE;
        ++count[c];
    }
    std::int64_t next[4] = {0, count[0], count[0] + count[1], count[0] + count[1] + count[2]};
    for (std::int64_t v = 0; v < n; ++v) perm[next[var_class(flags[v])]++] = v;
    *out = Classes{count[0], count[1], count[2], count[3]};
    return 0;
}

// The rotation arena, in order: the column-major n x n_static static columns (then their QR
// factors), TAU, and LAPACK's WORK, whose length is the LWORK passed to both routines.
// Its sizer measures unvalidated dimensions, hence the wrapping arithmetic.
struct RotateLayout {
    std::int64_t qr, tau, work, lwork, end;
};

inline RotateLayout rotate_layout(std::int64_t n, std::int64_t n_static, std::int64_t max_width)
{
    RotateLayout o{};
    o.qr = 0;
    o.tau = wmul(n, n_static);
    o.work = wadd(o.tau, n_static);
    o.lwork = wadd(n, wmul(64, n > max_width ? n : max_width));
    o.end = wadd(o.work, o.lwork);
    return o;
}

// Fortran integers are 32-bit: a dimension that does not fit cannot be passed faithfully.
inline bool fits_int32(std::int64_t v) { return v >= 0 && v <= INT32_MAX; }

// Rotates every block by Q^T, where B[:, static columns] = Q R (Householder QR by the caller's
// dgeqrf, applied by its dormqr). A row-major n x w block, seen column-major, is the w x n
// matrix X^T, so C := C Q with SIDE = 'R' gives (Q^T X)^T.
inline std::int64_t rotate_static(kvn_dgeqrf_fn dgeqrf, kvn_dormqr_fn dormqr, const double *B,
                                  const std::int64_t *perm, std::int64_t n, std::int64_t n_static,
                                  double *const *mats, const std::int64_t *widths,
                                  std::int64_t count, double *arena)
{
    if (n_static <= 0) return 0;
    std::int64_t W = 0;
    for (std::int64_t i = 0; i < count; ++i)
        if (widths[i] > W) W = widths[i];
    const RotateLayout o = rotate_layout(n, n_static, W);
    if (!fits_int32(n) || !fits_int32(W) || !fits_int32(o.lwork)) return PENCIL_LAPACK_FAILED;
    double *qr = arena + o.qr, *tau = arena + o.tau, *work = arena + o.work;
    for (std::int64_t i = 0; i < n_static; ++i) {
        const std::int64_t col = perm[i];
        for (std::int64_t r = 0; r < n; ++r) qr[i * n + r] = B[r * n + col];
    }
    const std::int32_t M = static_cast<std::int32_t>(n), K = static_cast<std::int32_t>(n_static);
    const std::int32_t lwork = static_cast<std::int32_t>(o.lwork);
    std::int32_t info = 0;
    dgeqrf(&M, &K, qr, &M, tau, work, &lwork, &info);
    if (info != 0) return PENCIL_LAPACK_FAILED;
    const char side = 'R', trans = 'N';
    for (std::int64_t i = 0; i < count; ++i) {
        if (widths[i] == 0) continue;
        const std::int32_t w = static_cast<std::int32_t>(widths[i]);
        info = 0;
        dormqr(&side, &trans, &w, &M, &K, qr, &M, tau, mats[i], &w, work, &lwork, &info);
        if (info != 0) return PENCIL_LAPACK_FAILED;
    }
    return 0;
}

// P2 s_{t+1} = P1 s_t from the rows n_s .. n-1 of the rotated blocks, which no longer hold
// the static variables at time t, plus one identity row per mixed variable linking its
// lagged copy to its current one. A mixed variable's current value enters through its
// forward-looking entry of P1, so columns n_b .. k-1 of P2 stay 0 in the equation rows.
inline void assemble(const double *A, const double *B, const double *C, const std::int64_t *perm,
                     std::int64_t n, const Classes &cl, double *P1, double *P2)
{
    const std::int64_t N = cl.N(), k = cl.k(), m = cl.m(), ns = cl.s, nb = cl.b;
    if (N != 0) {
        zero_vec(P1, N * N);
        zero_vec(P2, N * N);
    }
    const std::int64_t *pred = perm + ns, *fwd = perm + ns + nb;
    for (std::int64_t i = 0; i < n - ns; ++i) {
        const std::int64_t r = ns + i;
        const double *a = A + r * n, *b = B + r * n, *c = C + r * n;
        double *p1 = P1 + i * N, *p2 = P2 + i * N;
        for (std::int64_t j = 0; j < nb; ++j) p2[j] = -b[pred[j]];
        for (std::int64_t j = 0; j < m; ++j) p2[k + j] = a[fwd[j]];
        for (std::int64_t j = 0; j < k; ++j) p1[j] = c[pred[j]];
        for (std::int64_t j = 0; j < m; ++j) p1[k + j] = b[fwd[j]];
    }
    for (std::int64_t i = 0; i < cl.mx; ++i) {
        P2[(n - ns + i) * N + nb + i] = 1.0;
        P1[(n - ns + i) * N + k + i] = 1.0;
    }
}

}  // namespace kvn::pencil
