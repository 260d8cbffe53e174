// Column-wise panel transforms and their stage runners.
//
// Every loop runs over the p columns of one row, so rows are read contiguously and the
// per-column recurrences (Welford updates, running sums, difference levels) advance side by
// side. The cores below trust their sizes; the exported kernels and the runners check them
// first, by the same predicate.
#include <cmath>
#include <cstdint>

#include "_common/arena.hpp"
#include "_common/dense.hpp"
#include "kelvane/mc_transform.h"

namespace {

using kvn::wadd;
using kvn::wmul;

// The input slice of a transform stage: the panel x (n x p), then `scratch_rows` rows of p
// scratch values. The sizers return `end`; the runners find their scratch at `scratch`.
struct PanelLayout {
    std::int64_t scratch, end;
};

constexpr PanelLayout panel_layout(std::int64_t n, std::int64_t p, std::int64_t scratch_rows)
{
    return {wmul(n, p), wmul(wadd(n, scratch_rows), p)};
}

// Integer divisors such as n - ddof, exact in 128 bits before the conversion, so that a
// caller's absurd ddof cannot overflow the subtraction.
inline double count_diff(std::int64_t a, std::int64_t b)
{
    return static_cast<double>(static_cast<__int128>(a) - b);
}

// ---- shape rules, shared by kernels and runners ---------------------------------------------

inline bool standardize_ok(std::int64_t n, std::int64_t p, std::int64_t ddof)
{
    return n >= 1 && p >= 1 && ddof <= n - 1;
}
inline bool panel_ok(std::int64_t n, std::int64_t p) { return n >= 1 && p >= 1; }
inline bool diff_ok(std::int64_t n, std::int64_t p, std::int64_t d)
{
    return d >= 1 && n >= 1 && p >= 1;
}
inline bool rolling_ok(std::int64_t n, std::int64_t p, std::int64_t w)
{
    return w >= 1 && w <= n && p >= 1;
}
inline bool rolling_moment_ok(std::int64_t n, std::int64_t p, std::int64_t w, std::int64_t ddof)
{
    return rolling_ok(n, p, w) && ddof <= w - 1;
}

// ---- cores ---------------------------------------------------------------------------------

// Welford's update for the i-th value (1-based) of every column of row x.
inline void welford_row(const double *__restrict x, double *__restrict mean,
                        double *__restrict m2, double i, std::int64_t p)
{
    for (std::int64_t j = 0; j < p; ++j) {
        const double delta = x[j] - mean[j];
        mean[j] = mean[j] + delta / i;
        m2[j] = std::fma(x[j] - mean[j], delta, m2[j]);
    }
}

void standardize(const double *x, std::int64_t ddof, std::int64_t n, std::int64_t p,
                 double *scratch, double *out)
{
    double *mean = scratch, *scale = scratch + p;  // scale holds M2 until the pass ends
    kvn::zero_vec(scratch, 2 * p);
    for (std::int64_t i = 0; i < n; ++i)
        welford_row(x + i * p, mean, scale, static_cast<double>(i + 1), p);
    const double dof = count_diff(n, ddof);
    for (std::int64_t j = 0; j < p; ++j) {
        const double v = scale[j] / dof;
        scale[j] = v > 0.0 ? 1.0 / std::sqrt(v) : 0.0;  // also 0 for a NaN variance
    }
    for (std::int64_t i = 0; i < n; ++i) {
        const double *xi = x + i * p;
        double *oi = out + i * p;
        for (std::int64_t j = 0; j < p; ++j) oi[j] = (xi[j] - mean[j]) * scale[j];
    }
}

void log_shift(const double *x, std::int64_t n, std::int64_t p, double *out, double shift)
{
    const std::int64_t len = n * p;
    for (std::int64_t e = 0; e < len; ++e) out[e] = std::log(x[e] + shift);
}

void log_diff(const double *x, std::int64_t n, std::int64_t p, double *prev, double *out,
              double shift)
{
    for (std::int64_t j = 0; j < p; ++j) prev[j] = std::log(x[j] + shift);
    for (std::int64_t i = 1; i < n; ++i) {
        const double *xi = x + i * p;
        double *oi = out + (i - 1) * p;
        for (std::int64_t j = 0; j < p; ++j) {
            const double l = std::log(xi[j] + shift);
            oi[j] = l - prev[j];
            prev[j] = l;
        }
    }
}

// Level l of the state keeps the last value that reached level l. Row i passes levels
// 0..min(i, d) - 1 and, when i < d, is the first value to reach level i, which it stores.
// The running value v lives in the row's output (or, while i < d, in its own state level,
// where it ends up anyway); only a row past the warm-up with no output needs a detour.
void diff(const double *x, std::int64_t d, std::int64_t n, std::int64_t p, double *state,
          double *out)
{
    for (std::int64_t i = 0; i < n; ++i) {
        const double *xi = x + i * p;
        const std::int64_t levels = i < d ? i : d;
        double *v = i < d ? state + i * p : (out ? out + (i - d) * p : nullptr);
        if (!v) {
            for (std::int64_t j = 0; j < p; ++j) {
                double vj = xi[j];
                for (std::int64_t l = 0; l < d; ++l) {
                    const double u = state[l * p + j];
                    state[l * p + j] = vj;
                    vj = vj - u;
                }
            }
            continue;
        }
        kvn::copy_vec(xi, v, p);
        for (std::int64_t l = 0; l < levels; ++l) {
            double *s = state + l * p;
            for (std::int64_t j = 0; j < p; ++j) {
                const double u = s[j];
                s[j] = v[j];
                v[j] = v[j] - u;
            }
        }
    }
}

void rolling_mean(const double *x, std::int64_t n, std::int64_t p, std::int64_t w, double *sums,
                  double *out)
{
    kvn::zero_vec(sums, p);
    for (std::int64_t i = 0; i < w; ++i) {
        const double *xi = x + i * p;
        for (std::int64_t j = 0; j < p; ++j) sums[j] += xi[j];
    }
    const double c = 1.0 / static_cast<double>(w);
    for (std::int64_t j = 0; j < p; ++j) out[j] = sums[j] * c;
    for (std::int64_t r = 1; r <= n - w; ++r) {
        const double *enter = x + (r + w - 1) * p, *leave = x + (r - 1) * p;
        double *o = out + r * p;
        for (std::int64_t j = 0; j < p; ++j) {
            sums[j] = sums[j] + (enter[j] - leave[j]);
            o[j] = sums[j] * c;
        }
    }
}

// Sliding Welford: each step removes the oldest value of the window and adds the newest,
// so the pass is O(n p) whatever the window.
void rolling_moment_ax0(const double *x, std::int64_t n, std::int64_t p, std::int64_t w,
                        std::int64_t ddof, std::int32_t take_root, double *scratch, double *out)
{
    double *mean = scratch, *m2 = scratch + p;
    kvn::zero_vec(scratch, 2 * p);
    for (std::int64_t i = 0; i < w; ++i)
        welford_row(x + i * p, mean, m2, static_cast<double>(i + 1), p);
    const double wd = static_cast<double>(w);
    const double r = w >= 2 ? 1.0 / static_cast<double>(w - 1) : 0.0;
    const double dof = count_diff(w, ddof);
    auto emit = [&](double *o) {
        for (std::int64_t j = 0; j < p; ++j) {
            const double v = std::fmax(m2[j], 0.0) / dof;  // fmax takes the number: NaN -> 0
            o[j] = take_root ? std::sqrt(v) : v;
        }
    };
    emit(out);
    for (std::int64_t row = 1; row <= n - w; ++row) {
        const double *xl = x + (row - 1) * p, *xe = x + (row + w - 1) * p;
        for (std::int64_t j = 0; j < p; ++j) {
            double mean_r = 0.0, m2_r = 0.0;
            if (w >= 2) {
                mean_r = std::fma(mean[j], wd, -xl[j]) * r;
                m2_r = std::fma(mean_r - xl[j], xl[j] - mean[j], m2[j]);
            }
            const double delta = xe[j] - mean_r;
            mean[j] = mean_r + delta / wd;
            const double m = std::fma(xe[j] - mean[j], delta, m2_r);
            m2[j] = m < 0.0 ? 0.0 : m;
        }
        emit(out + row * p);
    }
}

// ---- runners -------------------------------------------------------------------------------

inline std::int32_t report(std::int64_t status, std::int64_t *status_out)
{
    if (status_out) status_out[0] = status;
    return static_cast<std::int32_t>(status);
}

// The variance and standard-deviation payloads share their fields.
template <class Payload>
std::int32_t rolling_moment_runner(const Payload &q, std::int32_t take_root, double *input,
                                   double *output, std::int64_t *status_out)
{
    if (!rolling_moment_ok(q.n, q.p, q.window, q.ddof))
        return report(TRANSFORM_BAD_SHAPE, status_out);
    rolling_moment_ax0(input, q.n, q.p, q.window, q.ddof, take_root,
                       input + panel_layout(q.n, q.p, 2).scratch, output);
    return report(0, status_out);
}

}  // namespace

extern "C" {

// ---- kernels -------------------------------------------------------------------------------

int64_t kvn_standardize_ax0(const double *x, int64_t ddof, int64_t n, int64_t p,
                            double *scratch, double *out)
{
    if (!standardize_ok(n, p, ddof)) return TRANSFORM_BAD_SHAPE;
    standardize(x, ddof, n, p, scratch, out);
    return 0;
}

int64_t kvn_log(const double *x, int64_t n, int64_t p, double *out, double shift)
{
    if (!panel_ok(n, p)) return TRANSFORM_BAD_SHAPE;
    log_shift(x, n, p, out, shift);
    return 0;
}

int64_t kvn_log_diff(const double *x, int64_t n, int64_t p, double *prev, double *out,
                     double shift)
{
    if (!panel_ok(n, p)) return TRANSFORM_BAD_SHAPE;
    log_diff(x, n, p, prev, out, shift);
    return 0;
}

int64_t kvn_diff(const double *x, int64_t d, int64_t n, int64_t p, double *state, double *out)
{
    if (!diff_ok(n, p, d)) return TRANSFORM_BAD_SHAPE;
    diff(x, d, n, p, state, out);
    return 0;
}

int64_t kvn_rolling_mean(const double *x, int64_t n, int64_t p, int64_t window, double *sums,
                         double *out)
{
    if (!rolling_ok(n, p, window)) return TRANSFORM_BAD_SHAPE;
    rolling_mean(x, n, p, window, sums, out);
    return 0;
}

int64_t kvn_rolling_var(const double *x, int64_t n, int64_t p, int64_t window, int64_t ddof,
                        double *scratch, double *out)
{
    if (!rolling_moment_ok(n, p, window, ddof)) return TRANSFORM_BAD_SHAPE;
    rolling_moment_ax0(x, n, p, window, ddof, 0, scratch, out);
    return 0;
}

int64_t kvn_rolling_std(const double *x, int64_t n, int64_t p, int64_t window, int64_t ddof,
                        double *scratch, double *out)
{
    if (!rolling_moment_ok(n, p, window, ddof)) return TRANSFORM_BAD_SHAPE;
    rolling_moment_ax0(x, n, p, window, ddof, 1, scratch, out);
    return 0;
}

kvn_arena_req kvn_standardize_ax0_arena_size(int64_t n, int64_t p)
{
    return {panel_layout(n, p, 2).end, 0};
}
kvn_arena_req kvn_log_arena_size(int64_t n, int64_t p) { return {panel_layout(n, p, 0).end, 0}; }
kvn_arena_req kvn_log_diff_arena_size(int64_t n, int64_t p)
{
    return {panel_layout(n, p, 1).end, 0};
}
kvn_arena_req kvn_diff_arena_size(int64_t n, int64_t p, int64_t d)
{
    return {panel_layout(n, p, d).end, 0};
}
kvn_arena_req kvn_rolling_mean_arena_size(int64_t n, int64_t p, int64_t)
{
    return {panel_layout(n, p, 1).end, 0};
}
kvn_arena_req kvn_rolling_var_arena_size(int64_t n, int64_t p, int64_t)
{
    return {panel_layout(n, p, 2).end, 0};
}
kvn_arena_req kvn_rolling_std_arena_size(int64_t n, int64_t p, int64_t)
{
    return {panel_layout(n, p, 2).end, 0};
}

// ---- runners -------------------------------------------------------------------------------

int32_t kvn_mc_standardize_runner(int64_t, double *input, double *output, double *,
                                  int64_t *status_out, const void *payload)
{
    const auto &q = *static_cast<const kvn_mc_standardize_payload *>(payload);
    if (!standardize_ok(q.n, q.p, q.ddof)) return report(TRANSFORM_BAD_SHAPE, status_out);
    standardize(input, q.ddof, q.n, q.p, input + panel_layout(q.n, q.p, 2).scratch, output);
    return report(0, status_out);
}

int32_t kvn_mc_log_runner(int64_t, double *input, double *output, double *, int64_t *status_out,
                          const void *payload)
{
    const auto &q = *static_cast<const kvn_mc_log_payload *>(payload);
    if (!panel_ok(q.n, q.p)) return report(TRANSFORM_BAD_SHAPE, status_out);
    log_shift(input, q.n, q.p, output, q.shift);
    return report(0, status_out);
}

int32_t kvn_mc_log_diff_runner(int64_t, double *input, double *output, double *,
                               int64_t *status_out, const void *payload)
{
    const auto &q = *static_cast<const kvn_mc_log_diff_payload *>(payload);
    if (!panel_ok(q.n, q.p)) return report(TRANSFORM_BAD_SHAPE, status_out);
    log_diff(input, q.n, q.p, input + panel_layout(q.n, q.p, 1).scratch, output, q.shift);
    return report(0, status_out);
}

int32_t kvn_mc_diff_runner(int64_t, double *input, double *output, double *,
                           int64_t *status_out, const void *payload)
{
    const auto &q = *static_cast<const kvn_mc_diff_payload *>(payload);
    if (!diff_ok(q.n, q.p, q.d)) return report(TRANSFORM_BAD_SHAPE, status_out);
    diff(input, q.d, q.n, q.p, input + panel_layout(q.n, q.p, q.d).scratch, output);
    return report(0, status_out);
}

int32_t kvn_mc_rolling_mean_runner(int64_t, double *input, double *output, double *,
                                   int64_t *status_out, const void *payload)
{
    const auto &q = *static_cast<const kvn_mc_rolling_mean_payload *>(payload);
    if (!rolling_ok(q.n, q.p, q.window)) return report(TRANSFORM_BAD_SHAPE, status_out);
    rolling_mean(input, q.n, q.p, q.window, input + panel_layout(q.n, q.p, 1).scratch, output);
    return report(0, status_out);
}

int32_t kvn_mc_rolling_var_runner(int64_t, double *input, double *output, double *,
                                  int64_t *status_out, const void *payload)
{
    return rolling_moment_runner(*static_cast<const kvn_mc_rolling_var_payload *>(payload), 0,
                                 input, output, status_out);
}

int32_t kvn_mc_rolling_std_runner(int64_t, double *input, double *output, double *,
                                  int64_t *status_out, const void *payload)
{
    return rolling_moment_runner(*static_cast<const kvn_mc_rolling_std_payload *>(payload), 1,
                                 input, output, status_out);
}

int32_t kvn_mc_user_transform_runner(int64_t, double *input, double *output, double *,
                                     int64_t *status_out, const void *payload)
{
    const auto &q = *static_cast<const kvn_mc_user_transform_payload *>(payload);
    const std::int64_t r = q.fn(input, output, q.w1, q.w2, q.w3, q.w4);
    if (status_out) status_out[0] = r;
    // Saturate rather than keep the low 32 bits, which could turn a failure such as 2^32
    // into the engine's success.
    if (r > INT32_MAX) return INT32_MAX;
    if (r < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(r);
}

}  // extern "C"
