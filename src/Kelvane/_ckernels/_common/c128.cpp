// Exported complex128 product and LU: thin wrappers over the inline cores of c128.hpp,
// plus the allocating handle form, c128_solve and c128_inv.
#include "kelvane/common.h"

#include <cstdlib>
#include <cstring>

#include "_common/c128.hpp"
#include "_common/lu.hpp"

extern "C" {

void c128_matmul(const double *A, const double *B, int64_t m, int64_t k, int64_t n, double *C)
{
    kvn::c128::matmul(A, B, m, k, n, C);
}

int64_t c128_lu_factor_inplace(double *A, int64_t *piv, int64_t n)
{
    return kvn::c128::lu_factor_inplace(A, piv, n);
}

c128_lu c128_lu_factor(const double *A, int64_t n)
{
    return kvn::lu_handle<c128_lu>(A, n, 2 * sizeof(double), kvn::c128::lu_factor_inplace);
}

void c128_lu_free(c128_lu *h) { kvn::lu_handle_free(h); }

void c128_lu_solve(const double *lu, const int64_t *piv, const double *B, double *X, int64_t n,
                   int64_t nrhs)
{
    kvn::c128::lu_solve(lu, piv, B, X, n, nrhs);
}

int64_t c128_solve(const double *A, const double *B, int64_t n, int64_t nrhs, double *X)
{
    // The handle is freed whether or not factoring succeeded. X is written only when the status is
    // 0.
    c128_lu h = c128_lu_factor(A, n);
    const int64_t st = h.status;
    if (st == 0) kvn::c128::lu_solve(h.lu, h.piv, B, X, n, nrhs);
    c128_lu_free(&h);
    return st;
}

int64_t c128_inv(const double *A, int64_t n, double *Ainv)
{
    std::size_t bytes = 0;
    // If n is below 1, or square_bytes refuses the size for 16-byte elements, the call returns
    // LA_BAD_ARG before anything is allocated.
    if (n < 1 || !kvn::square_bytes(n, 2 * sizeof(double), &bytes)) return LA_BAD_ARG;
    // calloc zeroes both parts of every entry. Setting only the real part at double index
    // 2*(i*n+i) then yields the complex identity; for n = 2 these are indices 0 and 6.
    auto *eye = static_cast<double *>(std::calloc(static_cast<std::size_t>(n) * n, 2 * sizeof(double)));
    // A failed allocation is also reported as LA_BAD_ARG.
    if (eye == nullptr) return LA_BAD_ARG;
    for (int64_t i = 0; i < n; ++i) eye[2 * (i * n + i)] = 1.0;
    c128_lu h = c128_lu_factor(A, n);
    const int64_t st = h.status;
    if (st == 0) kvn::c128::lu_solve(h.lu, h.piv, eye, Ainv, n, n);
    c128_lu_free(&h);
    std::free(eye);
    return st;
}

}  // extern "C"
