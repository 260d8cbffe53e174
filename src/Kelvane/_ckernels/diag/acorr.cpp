// Autocorrelations, Ljung-Box and Jarque-Bera.
#include <cstdint>

#include "diag/acorr.hpp"
#include "kelvane/diag.h"

namespace d = kvn::diag;

extern "C" {

// out needs L + 1 entries and z needs n; with a negative L nothing is written unless the variance
// check fails first.
int32_t kvn_acorr(const double *x, int64_t n, int64_t L, double *z, double *out)
{
    return d::acorr(x, n, L, z, out);
}

// rho must hold min(L, n - 1) + 1 entries, which is what the arena sizer's rho slot provides.
int32_t kvn_lb_stat(const double *x, int64_t n, int64_t L, double *z, double *rho, double *stat)
{
    return d::lb_stat(x, n, L, z, rho, stat);
}

// For n = 100, L = 10: z takes 100 doubles, then rho 11, so 111 in all.
kvn_arena_req kvn_lb_arena_size(int64_t n, int64_t L) { return {d::lb_layout(n, L).end, 0}; }

int32_t kvn_jb_stat(const double *x, int64_t n, double *stat) { return d::jb_stat(x, n, stat); }

}  // extern "C"
