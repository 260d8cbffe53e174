// Exported real LU: the in-place factorisation and the solve wrap the inline cores of
// lu.hpp; the handle form, kvn_solve and kvn_inv are the only float64 routines that
// allocate.
#include "kelvane/common.h"

#include <cstdlib>
#include <cstring>

#include "_common/lu.hpp"

extern "C" {

int64_t kvn_lu_factor_inplace(double *A, int64_t *piv, int64_t n)
{
    return kvn::lu_factor_inplace(A, piv, n);
}

kvn_lu kvn_lu_factor(const double *A, int64_t n)
{
    return kvn::lu_handle<kvn_lu>(A, n, sizeof(double), kvn::lu_factor_inplace);
}

void kvn_lu_free(kvn_lu *h) { kvn::lu_handle_free(h); }

void kvn_lu_solve(const double *lu, const int64_t *piv, const double *B, double *X, int64_t n,
                  int64_t nrhs)
{
    kvn::lu_solve(lu, piv, B, X, n, nrhs);
}

int64_t kvn_solve(const double *A, const double *B, int64_t n, int64_t nrhs, double *X)
{
    kvn_lu h = kvn_lu_factor(A, n);
    const int64_t st = h.status;
    if (st == 0) kvn::lu_solve(h.lu, h.piv, B, X, n, nrhs);
    kvn_lu_free(&h);
    return st;
}

int64_t kvn_inv(const double *A, int64_t n, double *Ainv)
{
    std::size_t bytes = 0;
    if (n < 1 || !kvn::square_bytes(n, sizeof(double), &bytes)) return LA_BAD_ARG;
    auto *eye = static_cast<double *>(std::calloc(static_cast<std::size_t>(n) * n, sizeof(double)));
    if (eye == nullptr) return LA_BAD_ARG;
    for (int64_t i = 0; i < n; ++i) eye[i * n + i] = 1.0;
    kvn_lu h = kvn_lu_factor(A, n);
    const int64_t st = h.status;
    if (st == 0) kvn::lu_solve(h.lu, h.piv, eye, Ainv, n, n);
    kvn_lu_free(&h);
    std::free(eye);
    return st;
}

}  // extern "C"
