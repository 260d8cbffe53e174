/* Numerical core: AS 241 inverse normal, dense float64 linear algebra, complex128 LU. */
#ifndef KELVANE_COMMON_H
#define KELVANE_COMMON_H

#include "kelvane/api.h"

KVN_EXTERN_C_BEGIN

/* ---- AS 241 inverse normal (_common/as241) --------------------------------------------- */

/* ndtri(p) by AS 241 (PPND16): -inf for p <= 0, +inf for p >= 1, NaN for NaN. */
KVN_API double kvn_ndtri_as241(double p);
/* out[i] = kvn_ndtri_as241(p[i]) for i < n; n < 1 writes nothing; out may be p. */
KVN_API void kvn_ndtri_as241_into(const double *p, int64_t n, double *out);
/* kvn_ndtri_as241((0.5*y + 0.5) / sqrt(2)); not the textbook inverse error function. */
KVN_API double kvn_erfinv_from_as241(double y);

/* ---- Dense products, vector operations, sort and median (_common/dense) ---------------- */
/* Row-major float64 matrices with no leading dimension; outputs must not overlap inputs
 * unless stated. Inner products accumulate with fused multiply-adds in an unspecified order.
 * None of these allocates, checks a pointer or fails. */

/* A (m x n) = +0.0 when m, n >= 1; otherwise nothing is written. */
KVN_API void kvn_zero_mat(double *A, int64_t m, int64_t n);
/* A(i,j) = A(j,i) = (A(j,i) + A(i,j)) * 0.5 for i < j; the diagonal is untouched. */
KVN_API void kvn_sym_inplace(double *A, int64_t n);
/* C (m x n) = A (m x k) * B (k x n); m or n <= 0 writes nothing, k <= 0 zeroes C. */
KVN_API void kvn_matmul(const double *A, const double *B, double *C, int64_t m, int64_t k,
                        int64_t n);
/* C (a x b) = A^T * B with A r x a, B r x b; C is cleared whenever a, b >= 1, even if r = 0. */
KVN_API void kvn_matmul_atb(const double *A, const double *B, double *C, int64_t r, int64_t a,
                            int64_t b);
/* C (m x n) = A (m x k) * B^T, B n x k; m or n <= 0 writes nothing, k <= 0 zeroes C. */
KVN_API void kvn_matmul_abt(const double *A, const double *B, double *C, int64_t m, int64_t k,
                            int64_t n);
/* Cout = Cin + A * B^T (all m x n); m or n <= 0 writes nothing, k <= 0 copies Cin. */
KVN_API void kvn_matmul_abt_plus_c(const double *A, const double *B, const double *Cin,
                                   double *Cout, int64_t m, int64_t k, int64_t n);
/* y (m) = A (m x n) * x; m <= 0 writes nothing, n <= 0 zeroes y. */
KVN_API void kvn_matvec(const double *A, const double *x, double *y, int64_t m, int64_t n);
/* y = b + A * x; m <= 0 writes nothing, n <= 0 copies b into y. */
KVN_API void kvn_matvec_plus_vec(const double *A, const double *x, const double *b, double *y,
                                 int64_t m, int64_t n);
/* out = a - b elementwise; out may be a or b. */
KVN_API void kvn_vsub(const double *a, const double *b, double *out, int64_t n);
/* sum a(i) * b(i); 0 for n <= 0. */
KVN_API double kvn_dot(const double *a, const double *b, int64_t n);
/* 2 * sum ln L(i,i) = log det(L * L^T); 0 for n < 1; the diagonal is not tested. */
KVN_API double kvn_logdet_from_chol(const double *L, int64_t n);
/* Ascending in place (qsort); -0.0 equals +0.0 and NaNs go after every number. */
KVN_API void kvn_sort_f64(double *x, int64_t n);
/* Median; NaN for n < 1, x(0) for n = 1; otherwise sorts x in place as kvn_sort_f64 does. */
KVN_API double kvn_median_f64(double *x, int64_t n);

/* ---- Linear-algebra status codes --------------------------------------------------------- */
/* int32 from the Cholesky family, int64 from the LU family. */
enum {
    LA_NOT_POSDEF = -101, /* a Cholesky pivot was not above the tolerance */
    LA_BAD_ARG = -102,    /* null matrix or pivot pointer, order below 1, allocation failure */
    LA_SINGULAR = -103    /* an LU pivot column whose largest magnitude is exactly zero */
};

/* ---- Cholesky family, triangular solves and Gram matrices (_common/chol) --------------- */
/* Pivot tolerance: n * 2^-52 * max(0, largest diagonal entry, jitter included); a pivot at
 * or below it gives LA_NOT_POSDEF. A jitter that is not > 0 is ignored. Only the lower
 * triangle of A is read (the upper one by kvn_chol_upper). n = 0 returns 0 and writes
 * nothing. On failure the factor is zero from the failing pivot on; later outputs are
 * untouched. */

/* L * L^T = A + jitter * I, L lower triangular with zeros above the diagonal. */
KVN_API int32_t kvn_chol(const double *A, double *L, int64_t n, double jitter);
/* U * U^T = A + jitter * I, U upper triangular, factored from the last row. */
KVN_API int32_t kvn_chol_upper(const double *A, double *U, int64_t n, double jitter);
/* Solves L * y = b; y may be b. */
KVN_API void kvn_forward_subst(const double *L, const double *b, double *y, int64_t n);
/* Solves L^T * x = y with L lower; x may be y. */
KVN_API void kvn_backward_subst_chol_t(const double *L, const double *y, double *x, int64_t n);
/* G (k x k) = X^T X for X T x k, exactly symmetric; T = 0 gives the zero matrix. */
KVN_API void kvn_gram(const double *X, double *G, int64_t T, int64_t k);
/* g (k) = X^T y. */
KVN_API void kvn_gram_rhs(const double *X, const double *y, double *g, int64_t T, int64_t k);
/* x = A^-1 b through the factor L (n x n scratch) of A without jitter. */
KVN_API int32_t kvn_chol_solve(const double *A, const double *b, double *x, double *L,
                               int64_t n);
/* Ainv = A^-1 through the factor L (n x n scratch) of A without jitter; not symmetrised. */
KVN_API int32_t kvn_chol_inv(const double *A, double *Ainv, double *L, int64_t n);

/* ---- Real LU with partial pivoting (_common/lu) ------------------------------------------ */
/* Factor layout: U on and above the diagonal, the multipliers of the unit lower L below it.
 * piv(i) is the 0-based row exchanged with row i at step i (i when none); applying the
 * exchanges for i = 0, 1, ... in order gives the row order of the factorisation. Status
 * (int64): 0, LA_BAD_ARG or LA_SINGULAR. B and X are n x nrhs, one column per right-hand
 * side. */

/* Float64 LU handle from kvn_lu_factor; release with kvn_lu_free whatever its status. */
typedef struct kvn_lu {
    double *lu;     /* owned n x n factor, or NULL */
    int64_t *piv;   /* owned pivot rows (n), or NULL */
    int64_t n;      /* the order passed, also on failure */
    int64_t status; /* 0, LA_BAD_ARG or LA_SINGULAR */
} kvn_lu;

/* Factors A in place, pivot rows into piv. LA_BAD_ARG (nothing written) for a null pointer
 * or n < 1; LA_SINGULAR leaves the earlier steps in A and piv(0..i) written. */
KVN_API int64_t kvn_lu_factor_inplace(double *A, int64_t *piv, int64_t n);
/* Factors an owned copy of A. On LA_SINGULAR both arrays are allocated. Allocates. */
KVN_API kvn_lu kvn_lu_factor(const double *A, int64_t n);
/* Frees both arrays and zeroes all four fields; NULL, or a zeroed handle, is harmless. */
KVN_API void kvn_lu_free(kvn_lu *h);
/* X = A^-1 B from a successful factorisation of order n; nothing is checked. */
KVN_API void kvn_lu_solve(const double *lu, const int64_t *piv, const double *B, double *X,
                          int64_t n, int64_t nrhs);
/* X = A^-1 B; X untouched on failure. Allocates a temporary factor. */
KVN_API int64_t kvn_solve(const double *A, const double *B, int64_t n, int64_t nrhs, double *X);
/* Ainv = A^-1; Ainv untouched on failure. Allocates temporaries. */
KVN_API int64_t kvn_inv(const double *A, int64_t n, double *Ainv);

/* ---- Complex128 product and LU (_common/c128) -------------------------------------------- */
/* A complex value is two float64, real then imaginary; matrices are row-major arrays of
 * such pairs, passed as double pointers. Layouts, pivots and statuses as the real LU; the
 * pivot is the first row of largest |z|^2, multipliers and solve divisions use Smith's
 * division. */

/* Complex128 LU handle from c128_lu_factor; release with c128_lu_free whatever its status. */
typedef struct c128_lu {
    double *lu;     /* owned n x n complex factor (2 n^2 float64), or NULL */
    int64_t *piv;   /* owned pivot rows (n), or NULL */
    int64_t n;      /* the order passed, also on failure */
    int64_t status; /* 0, LA_BAD_ARG or LA_SINGULAR */
} c128_lu;

/* C (m x n) = A (m x k) * B (k x n); note the output comes last. m or n <= 0 writes nothing,
 * k <= 0 zeroes C. */
KVN_API void c128_matmul(const double *A, const double *B, int64_t m, int64_t k, int64_t n,
                         double *C);
KVN_API int64_t c128_lu_factor_inplace(double *A, int64_t *piv, int64_t n);
KVN_API c128_lu c128_lu_factor(const double *A, int64_t n);
KVN_API void c128_lu_free(c128_lu *h);
KVN_API void c128_lu_solve(const double *lu, const int64_t *piv, const double *B, double *X,
                           int64_t n, int64_t nrhs);
KVN_API int64_t c128_solve(const double *A, const double *B, int64_t n, int64_t nrhs, double *X);
/* The identity it solves against has 1 + 0i on the diagonal. */
KVN_API int64_t c128_inv(const double *A, int64_t n, double *Ainv);

KVN_EXTERN_C_END

#endif
