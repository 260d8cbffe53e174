// Exported HAC building blocks: thin wrappers over the inline cores of hac.hpp.
#include "diag/hac.hpp"
#include "kelvane/diag.h"

extern "C" {

void kvn_fill_mean_ax0(const double *x, int64_t n, int64_t p, double *mean)
{
    kvn::diag::column_means(x, n, p, mean);
}

void kvn_fill_centered_ax0(const double *x, const double *mean, int64_t n, int64_t p,
                           double *centered)
{
    kvn::diag::centre_rows(x, mean, n, p, centered);
}

int64_t wooldridge_bandwidth(const void *, int64_t n) { return kvn::diag::wooldridge_rule(n); }

// The rules index the kernel constants by identifier; an outside caller's unknown identifier
// gets the rules' fallback of 1 instead of a read past the table.
int64_t andrews_bandwidth(const double *x, int32_t kernel_id, int64_t n)
{
    if (!kvn::diag::known_kernel(kernel_id)) return 1;
    return kvn::diag::andrews_series(x, kernel_id, n);
}

int64_t andrews_bandwidth_matrix(const double *x, int32_t kernel_id, int64_t n, int64_t p,
                                 double *scratch)
{
    if (!kvn::diag::known_kernel(kernel_id)) return 1;
    return kvn::diag::andrews_columns(x, kernel_id, n, p, scratch);
}

double kernel_weight(int64_t j, int64_t bw, int32_t kernel_id)
{
    // bw + 1 in double: the integer sum would overflow for bw = INT64_MAX.
    const double x = static_cast<double>(j) / (static_cast<double>(bw) + 1.0);
    if (kernel_id == kvn::diag::kBartlett && j > bw) return 0.0;
    return kvn::diag::window_weight(x, kernel_id);
}

void kvn_hac_estimator_matmul(const double *r, int32_t kernel_id, int64_t L, int64_t n,
                              int64_t p, double *gamma, double *omega)
{
    kvn::diag::hac_estimator(r, kernel_id, L, n, p, gamma, omega);
}

}  // extern "C"
