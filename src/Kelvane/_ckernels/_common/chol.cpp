// Exported Cholesky family, triangular solves and Gram matrices: thin wrappers over the
// inline cores of chol.hpp, which the filters, tests and fits inline directly.
#include "kelvane/common.h"

#include "_common/chol.hpp"

extern "C" {

int32_t kvn_chol(const double *A, double *L, int64_t n, double jitter)
{
    return kvn::chol(A, L, n, jitter);
}

int32_t kvn_chol_upper(const double *A, double *U, int64_t n, double jitter)
{
    return kvn::chol_upper(A, U, n, jitter);
}

void kvn_forward_subst(const double *L, const double *b, double *y, int64_t n)
{
    kvn::forward_subst(L, b, y, n);
}

void kvn_backward_subst_chol_t(const double *L, const double *y, double *x, int64_t n)
{
    kvn::backward_subst_chol_t(L, y, x, n);
}

void kvn_gram(const double *X, double *G, int64_t T, int64_t k) { kvn::gram(X, G, T, k); }

void kvn_gram_rhs(const double *X, const double *y, double *g, int64_t T, int64_t k)
{
    kvn::gram_rhs(X, y, g, T, k);
}

int32_t kvn_chol_solve(const double *A, const double *b, double *x, double *L, int64_t n)
{
    return kvn::chol_solve(A, b, x, L, n);
}

int32_t kvn_chol_inv(const double *A, double *Ainv, double *L, int64_t n)
{
    return kvn::chol_inv(A, Ainv, L, n);
}

}  // extern "C"
