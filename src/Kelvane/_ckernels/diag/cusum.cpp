// Recursive residuals, CUSUM, CUSUM of squares and the CUSUM survival function.
#include <cstdint>

#include "diag/cusum.hpp"
#include "kelvane/diag.h"

namespace d = kvn::diag;

extern "C" {

int32_t kvn_recursive_residuals(const double *y, const double *X, int64_t n, int64_t k,
                                double *arena, double *w)
{
    // w receives n - k residuals; DIAG_FALLBACK when the Gram matrix of the first k rows cannot be
    // inverted.
    return d::recursive_residuals(y, X, n, k, arena, w);
}

int32_t kvn_cusum_series(const double *y, const double *X, int64_t n, int64_t k, double *arena,
                         double *series)
{
    return d::cusum_series(y, X, n, k, arena, series);
}

kvn_arena_req kvn_cusum_arena_size(int64_t n, int64_t k)
{
    // m = n - k in wrapping arithmetic; the arena is a CUSUM-series arena followed by m series
    // slots.
    return {d::cusum_stat_layout(d::wadd(n, d::wmul(k, -1)), k).end, 0};
}

int32_t kvn_cusum_stat(const double *y, const double *X, int64_t n, int64_t k, double *arena,
                       double *stat)
{
    // On any failure stat is set to NaN before the status returns.
    return d::cusum_stat(y, X, n, k, arena, stat);
}

kvn_arena_req kvn_cusumsq_arena_size(int64_t n, int64_t k)
{
    // For n = 50, k = 3 the recursive scratch takes 3·9 + 3·3 = 36 doubles, then 47 residuals, so
    // 83.
    return {d::cusumsq_layout(d::wadd(n, d::wmul(k, -1)), k).end, 0};
}

// n_out gets max(n - k, 0) even when the dimensions are refused.
int32_t kvn_cusumsq_stat(const double *y, const double *X, int64_t n, int64_t k, int64_t *n_out,
                         double *arena, double *stat)
{
    return d::cusumsq_stat(y, X, n, k, n_out, arena, stat);
}

double kvn_cusum_sf(double x) { return d::cusum_sf(x); }

void kvn_cusum_sf_into(const double *x, int64_t n, double *out)
{
    // A non-positive n writes nothing.
    for (int64_t i = 0; i < n; ++i) out[i] = d::cusum_sf(x[i]);
}

}  // extern "C"
