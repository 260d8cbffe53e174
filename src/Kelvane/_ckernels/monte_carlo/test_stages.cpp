// Stage runners for the residual diagnostic tests.
//
// A test that cannot be computed does not fail the replication: its status goes to the
// status slice and the runner returns 0. The statistic is preset to NaN before the kernel
// runs, because some kernels leave it unwritten on failure (Breusch-Godfrey and Chow on a
// rank-deficient design, the HAC Wald tests on early refusals); without the preset the
// output slice would still hold an earlier replication's statistic from the same thread,
// and the stored result would depend on the schedule.
#include "kelvane/mc_stages.h"
#include "kelvane/diag.h"

#include <cstdint>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline std::int32_t finish(std::int64_t *status_out, std::int32_t status)
{
    if (status_out) status_out[0] = status;
    return 0;
}

}  // namespace

extern "C" {

std::int32_t kvn_mc_wald_test_runner(std::int64_t rep, double *input, double *output,
                                     double *work, std::int64_t *status_out, const void *payload)
{
    const auto &p = *static_cast<const kvn_mc_wald_test_payload *>(payload);
    auto *pivots = reinterpret_cast<std::int64_t *>(work);
    double *scratch = input + p.n * p.p;
    output[0] = kNaN;
    std::int32_t status;
    if (p.kind == 0)
        status = kvn_wald_mean_hac(input, p.target, p.n, p.p, p.kernel_id, p.bandwidth_mode,
                                   p.manual_bandwidth, scratch, pivots, output);
    else if (p.kind == 1)
        status = kvn_wald_covariance_hac(input, p.target, p.n, p.p, p.kernel_id,
                                         p.bandwidth_mode, p.manual_bandwidth, scratch, pivots,
                                         output);
    else
        status = kvn_wald_second_moment_hac(input, p.target, p.n, p.p, p.kernel_id,
                                            p.bandwidth_mode, p.manual_bandwidth, scratch,
                                            pivots, output);
    return finish(status_out, status);
}

std::int32_t kvn_mc_ljung_box_test_runner(std::int64_t rep, double *input, double *output,
                                          double *work, std::int64_t *status_out,
                                          const void *payload)
{
    const auto &p = *static_cast<const kvn_mc_ljung_box_test_payload *>(payload);
    output[0] = kNaN;
    return finish(status_out,
                  kvn_lb_stat(input, p.n, p.lags, input + p.n, input + 2 * p.n, output));
}

std::int32_t kvn_mc_jarque_bera_test_runner(std::int64_t rep, double *input, double *output,
                                            double *work, std::int64_t *status_out,
                                            const void *payload)
{
    const auto &p = *static_cast<const kvn_mc_jarque_bera_test_payload *>(payload);
    output[0] = kNaN;
    return finish(status_out, kvn_jb_stat(input, p.n, output));
}

// The auxiliary regression's design [1 | X] is built after X; a negative k counts as 0, since
// the design would otherwise start inside e and overwrite the residuals it regresses.
std::int32_t kvn_mc_breusch_pagan_test_runner(std::int64_t rep, double *input, double *output,
                                              double *work, std::int64_t *status_out,
                                              const void *payload)
{
    const auto &p = *static_cast<const kvn_mc_breusch_pagan_test_payload *>(payload);
    const std::int64_t n = p.n, k = p.k > 0 ? p.k : 0, c = k + 1;
    const double *X = input + n;
    double *design = input + n + n * k;
    for (std::int64_t i = 0; i < n; ++i) {
        double *row = design + i * c;
        row[0] = 1.0;
        for (std::int64_t j = 0; j < k; ++j) row[1 + j] = X[i * k + j];
    }
    output[0] = kNaN;
    return finish(status_out,
                  kvn_bp_stat(input, design, n, c, p.robust, design + (n > 0 ? n * c : 0), output));
}

std::int32_t kvn_mc_breusch_godfrey_test_runner(std::int64_t rep, double *input, double *output,
                                                double *work, std::int64_t *status_out,
                                                const void *payload)
{
    const auto &p = *static_cast<const kvn_mc_breusch_godfrey_test_payload *>(payload);
    double *X = input + p.n;
    output[0] = kNaN;
    return finish(status_out, kvn_bg_stat(input, X, p.n, p.k, p.lags, X + p.n * p.k, output));
}

std::int32_t kvn_mc_cusum_test_runner(std::int64_t rep, double *input, double *output,
                                      double *work, std::int64_t *status_out, const void *payload)
{
    const auto &p = *static_cast<const kvn_mc_cusum_test_payload *>(payload);
    double *X = input + p.n;
    output[0] = kNaN;
    return finish(status_out, kvn_cusum_stat(input, X, p.n, p.k, X + p.n * p.k, output));
}

std::int32_t kvn_mc_cusumsq_test_runner(std::int64_t rep, double *input, double *output,
                                        double *work, std::int64_t *status_out,
                                        const void *payload)
{
    const auto &p = *static_cast<const kvn_mc_cusumsq_test_payload *>(payload);
    double *X = input + p.n;
    std::int64_t n_resid = 0;  // not reported by the stage
    output[0] = kNaN;
    return finish(status_out,
                  kvn_cusumsq_stat(input, X, p.n, p.k, &n_resid, X + p.n * p.k, output));
}

std::int32_t kvn_mc_chow_test_runner(std::int64_t rep, double *input, double *output,
                                     double *work, std::int64_t *status_out, const void *payload)
{
    const auto &p = *static_cast<const kvn_mc_chow_test_payload *>(payload);
    double *X = input + p.n;
    output[0] = kNaN;
    return finish(status_out,
                  kvn_chow_stat(input, X, p.n, p.k, p.t_break, X + p.n * p.k, output));
}

}  // extern "C"
