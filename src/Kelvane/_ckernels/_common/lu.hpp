// Real LU with partial pivoting, inline for the model solver and the Wald tests (which
// factor in place with pivot rows from their own int64 arena); the exported kvn_* functions
// in lu.cpp wrap these and add the allocating conveniences.
//
//     #include "_common/lu.hpp"
//     if (kvn::lu_factor_inplace(J, piv, n) != 0) ...
//     kvn::lu_solve(J, piv, r, dx, n, 1);
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "_common/dense.hpp"
#include "kelvane/common.h"

namespace kvn {

// n x n elements of `elem` bytes, or false when that byte count does not fit a size_t
// (a huge order would otherwise wrap round to a small allocation and be overrun).
inline bool square_bytes(std::int64_t n, std::size_t elem, std::size_t *bytes)
{
    const auto un = static_cast<std::uint64_t>(n);
    if (un > SIZE_MAX / elem / un) return false;
    *bytes = static_cast<std::size_t>(un * un) * elem;
    return true;
}

// The allocating handle form shared by the real and complex factorisations: an owned copy
// of A (elem bytes per entry) factored in place by `factor`, with its pivots. Any failure to
// allocate, a null A or n < 1 gives status LA_BAD_ARG with both arrays null.
template <class Handle, class Factor>
Handle lu_handle(const double *A, std::int64_t n, std::size_t elem, Factor factor)
{
    Handle h = {nullptr, nullptr, n, 0};
    std::size_t bytes = 0;
    if (A == nullptr || n <= 0 || !square_bytes(n, elem, &bytes)) {
        h.status = LA_BAD_ARG;
        return h;
    }
    h.lu = static_cast<double *>(std::malloc(bytes));
    h.piv = static_cast<std::int64_t *>(
        std::malloc(static_cast<std::size_t>(n) * sizeof(std::int64_t)));
    if (h.lu == nullptr || h.piv == nullptr) {
        std::free(h.lu);
        std::free(h.piv);
        h.lu = nullptr;
        h.piv = nullptr;
        h.status = LA_BAD_ARG;
        return h;
    }
    std::memcpy(h.lu, A, bytes);
    h.status = factor(h.lu, h.piv, n);
    return h;
}

// Releases a handle's arrays and zeroes all four fields.
template <class Handle>
void lu_handle_free(Handle *h)
{
    if (h == nullptr) return;
    std::free(h->lu);
    std::free(h->piv);
    *h = Handle{nullptr, nullptr, 0, 0};
}

inline void swap_rows(double *__restrict a, double *__restrict b, std::int64_t n)
{
    for (std::int64_t e = 0; e < n; ++e) {
        const double t = a[e];
        a[e] = b[e];
        b[e] = t;
    }
}

// Row-major elimination that updates whole trailing rows. The pivot is the first row of
// largest magnitude (strictly greater replaces, so a NaN candidate never does), and piv(i)
// is stored before the zero test so a singular column still reports where it stopped.
inline std::int64_t lu_factor_inplace(double *A, std::int64_t *piv, std::int64_t n)
{
    if (A == nullptr || piv == nullptr || n < 1) return LA_BAD_ARG;
    for (std::int64_t i = 0; i < n; ++i) {
        std::int64_t p = i;
        double best = std::fabs(A[i * n + i]);
        for (std::int64_t r = i + 1; r < n; ++r) {
            const double v = std::fabs(A[r * n + i]);
            if (v > best) {
                best = v;
                p = r;
            }
        }
        piv[i] = p;
        if (best == 0.0) return LA_SINGULAR;
        if (p != i) swap_rows(A + i * n, A + p * n, n);
        const double *ai = A + i * n;
        const double d = ai[i];
        for (std::int64_t k = i + 1; k < n; ++k) {
            double *ak = A + k * n;
            const double m = ak[i] / d;
            ak[i] = m;
            axmy(m, ai + i + 1, ak + i + 1, n - i - 1);
        }
    }
    return 0;
}

// X = A^-1 B for every column of B at once, from a successful factorisation of order n.
// B and X are n x nrhs; nothing is checked.
inline void lu_solve(const double *lu, const std::int64_t *piv, const double *B, double *X,
                     std::int64_t n, std::int64_t nrhs)
{
    if (n <= 0 || nrhs <= 0) return;
    if (X != B) copy_vec(B, X, n * nrhs);
    for (std::int64_t i = 0; i < n; ++i)
        if (piv[i] != i) swap_rows(X + i * nrhs, X + piv[i] * nrhs, nrhs);
    for (std::int64_t j = 1; j < n; ++j) {
        double *xj = X + j * nrhs;
        for (std::int64_t k = 0; k < j; ++k) axmy(lu[j * n + k], X + k * nrhs, xj, nrhs);
    }
    for (std::int64_t r = n - 1; r >= 0; --r) {
        double *xr = X + r * nrhs;
        for (std::int64_t k = r + 1; k < n; ++k) axmy(lu[r * n + k], X + k * nrhs, xr, nrhs);
        const double d = lu[r * n + r];
        for (std::int64_t c = 0; c < nrhs; ++c) xr[c] /= d;
    }
}

}  // namespace kvn
