// Recursive residuals, CUSUM, CUSUM of squares and the CUSUM survival function.
#include <cstdint>

#include "diag/cusum.hpp"
#include "kelvane/diag.h"

namespace d = kvn::diag;

extern "C" {

int32_t kvn_recursive_residuals(const double *y, const double *X, int64_t n, int64_t k,
                                double *arena, double *w)
{
    const int32_t st = d::rls_dims_status(n, k);
    if (st != DIAG_OK) return st;
    return d::recursive_residuals(y, X, n, k, arena, w);
}

int32_t kvn_cusum_series(const double *y, const double *X, int64_t n, int64_t k, double *arena,
                         double *series)
{
    const int32_t st = d::rls_dims_status(n, k);
    if (st != DIAG_OK) return st;
    return d::cusum_series(y, X, n, k, arena, series);
}

kvn_arena_req kvn_cusum_arena_size(int64_t n, int64_t k)
{
    return {d::cusum_stat_layout(d::wadd(n, -k), k).end, 0};
}

int32_t kvn_cusum_stat(const double *y, const double *X, int64_t n, int64_t k, double *arena,
                       double *stat)
{
    int32_t st = d::rls_dims_status(n, k);
    if (st == DIAG_OK) {
        const d::CusumStatLayout o = d::cusum_stat_layout(n - k, k);
        double *series = arena + o.series;
        st = d::cusum_series(y, X, n, k, arena, series);
        if (st == DIAG_OK) {
            *stat = d::cusum_max(series, n - k);
            return DIAG_OK;
        }
    }
    *stat = d::kQuietNaN;
    return st;
}

kvn_arena_req kvn_cusumsq_arena_size(int64_t n, int64_t k)
{
    return {d::cusumsq_layout(d::wadd(n, -k), k).end, 0};
}

int32_t kvn_cusumsq_stat(const double *y, const double *X, int64_t n, int64_t k, int64_t *n_out,
                         double *arena, double *stat)
{
    // max(n - k, 0) in wide arithmetic: a negative k is refused below but still reported.
    const __int128 m_wide = static_cast<__int128>(n) - k;
    *n_out = m_wide <= 0 ? 0 : m_wide > INT64_MAX ? INT64_MAX : static_cast<int64_t>(m_wide);
    int32_t st = d::rls_dims_status(n, k);
    if (st == DIAG_OK) {
        const d::CusumsqLayout o = d::cusumsq_layout(n - k, k);
        double *w = arena + o.w;
        st = d::recursive_residuals(y, X, n, k, arena + o.rec.A, w);
        if (st == DIAG_OK) {
            *stat = d::cusumsq_max(w, n - k);
            return DIAG_OK;
        }
    }
    *stat = d::kQuietNaN;
    return st;
}

double kvn_cusum_sf(double x) { return d::cusum_sf(x); }

void kvn_cusum_sf_into(const double *x, int64_t n, double *out)
{
    for (int64_t i = 0; i < n; ++i) out[i] = d::cusum_sf(x[i]);
}

}  // extern "C"
