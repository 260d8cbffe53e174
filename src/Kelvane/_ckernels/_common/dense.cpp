// Exported dense products, vector operations, sort and median. The products are thin
// wrappers over the inline cores of dense.hpp, which other families inline directly.
#include "kelvane/common.h"

#include <cstdlib>
#include <limits>

#include "_common/dense.hpp"

namespace {

// A total order for qsort: numbers ascending with -0.0 equal to +0.0, then every NaN, all
// NaNs equal. A comparator that made NaN equal to everything would not be an order, and
// qsort is free to misbehave (even outside the array) when given one.
int kvn_cmp_f64(const void *pa, const void *pb)
{
    const double a = *static_cast<const double *>(pa);
    const double b = *static_cast<const double *>(pb);
    const bool na = a != a;
    const bool nb = b != b;
    if (na || nb) return static_cast<int>(na) - static_cast<int>(nb);
    return static_cast<int>(a > b) - static_cast<int>(a < b);
}

}  // namespace

extern "C" {

void kvn_zero_mat(double *A, int64_t m, int64_t n) { kvn::zero_mat(A, m, n); }

void kvn_sym_inplace(double *A, int64_t n) { kvn::sym_inplace(A, n); }

void kvn_matmul(const double *A, const double *B, double *C, int64_t m, int64_t k, int64_t n)
{
    kvn::matmul(A, B, C, m, k, n);
}

void kvn_matmul_atb(const double *A, const double *B, double *C, int64_t r, int64_t a,
                    int64_t b)
{
    kvn::matmul_atb(A, B, C, r, a, b);
}

void kvn_matmul_abt(const double *A, const double *B, double *C, int64_t m, int64_t k,
                    int64_t n)
{
    kvn::matmul_abt(A, B, C, m, k, n);
}

void kvn_matmul_abt_plus_c(const double *A, const double *B, const double *Cin, double *Cout,
                           int64_t m, int64_t k, int64_t n)
{
    kvn::matmul_abt_plus_c(A, B, Cin, Cout, m, k, n);
}

void kvn_matvec(const double *A, const double *x, double *y, int64_t m, int64_t n)
{
    kvn::matvec(A, x, y, m, n);
}

void kvn_matvec_plus_vec(const double *A, const double *x, const double *b, double *y,
                         int64_t m, int64_t n)
{
    kvn::matvec_plus_vec(A, x, b, y, m, n);
}

void kvn_vsub(const double *a, const double *b, double *out, int64_t n) { kvn::vsub(a, b, out, n); }

double kvn_dot(const double *a, const double *b, int64_t n) { return kvn::dot(a, b, n); }

double kvn_logdet_from_chol(const double *L, int64_t n) { return kvn::logdet_from_chol(L, n); }

void kvn_sort_f64(double *x, int64_t n)
{
    if (n < 2) return;
    std::qsort(x, static_cast<size_t>(n), sizeof(double), kvn_cmp_f64);
}

double kvn_median_f64(double *x, int64_t n)
{
    if (n < 1) return std::numeric_limits<double>::quiet_NaN();
    if (n == 1) return x[0];
    kvn_sort_f64(x, n);
    const int64_t h = n / 2;
    return (n % 2 != 0) ? x[h] : (x[h - 1] + x[h]) * 0.5;
}

}  // extern "C"
