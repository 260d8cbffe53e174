/* Monte Carlo transform stages: column-wise transforms of an n x p panel, as kernels over
 * explicit buffers and as stage runners. */
#ifndef KELVANE_MC_TRANSFORM_H
#define KELVANE_MC_TRANSFORM_H

#include "kelvane/api.h"
#include "kelvane/monte_carlo.h"

KVN_EXTERN_C_BEGIN

/* The sizes are invalid; decided before anything (scratch or output) is written. */
#define TRANSFORM_BAD_SHAPE ((int64_t)-1301)

/* ---- kernels ------------------------------------------------------------------------------
 *
 * Panels are row-major n x p float64 (rows are periods, columns series); every transform
 * works down each column. Each returns 0 or TRANSFORM_BAD_SHAPE. Values are not examined:
 * NaN and infinities propagate, except that the standardising scale and the rolling
 * variance map a NaN to 0. A column's Welford updates fuse (x - mean) * delta into M2. */

/* out = (x - mean) / sqrt(M2 / (n - ddof)) per column, 0 where that variance is not > 0.
 * scratch: 2p (means, then scales). Valid: n >= 1, p >= 1, n - ddof >= 1. */
KVN_API int64_t kvn_standardize_ax0(const double *x, int64_t ddof, int64_t n, int64_t p,
                                    double *scratch, double *out);
/* out = log(x + shift), no domain check. Valid: n >= 1, p >= 1. */
KVN_API int64_t kvn_log(const double *x, int64_t n, int64_t p, double *out, double shift);
/* out (n - 1 rows) = successive differences of log(x + shift); prev (p) ends holding the
 * logs of the last row. Valid: n >= 1, p >= 1. */
KVN_API int64_t kvn_log_diff(const double *x, int64_t n, int64_t p, double *prev, double *out,
                             double shift);
/* out (n - d rows) = the d-th difference; state (d x p) holds each level's last value.
 * `out` may be null: only the state advances. Valid: d >= 1, n >= 1, p >= 1. */
KVN_API int64_t kvn_diff(const double *x, int64_t d, int64_t n, int64_t p, double *state,
                         double *out);
/* out (n - window + 1 rows) = means over each window, from running sums (p).
 * Valid: 1 <= window <= n, p >= 1. */
KVN_API int64_t kvn_rolling_mean(const double *x, int64_t n, int64_t p, int64_t window,
                                 double *sums, double *out);
/* Rolling variance with divisor window - ddof by sliding Welford updates; scratch 2p (means,
 * then M2). A negative M2 is clipped to 0, a NaN one reads as 0 (so once a NaN enters a
 * column, that window and every later one give 0). Valid: 1 <= window <= n, p >= 1,
 * window - ddof >= 1. */
KVN_API int64_t kvn_rolling_var(const double *x, int64_t n, int64_t p, int64_t window,
                                int64_t ddof, double *scratch, double *out);
/* The square root of kvn_rolling_var. */
KVN_API int64_t kvn_rolling_std(const double *x, int64_t n, int64_t p, int64_t window,
                                int64_t ddof, double *scratch, double *out);

/* Whole input-slice lengths of the transform stages (the panel, then the scratch); the
 * second word is 0. The rolling sizers do not use `window`. Plain signed arithmetic that
 * wraps rather than traps on absurd dimensions. */
KVN_API kvn_arena_req kvn_standardize_ax0_arena_size(int64_t n, int64_t p); /* (n + 2)p */
KVN_API kvn_arena_req kvn_log_arena_size(int64_t n, int64_t p);             /* n p */
KVN_API kvn_arena_req kvn_log_diff_arena_size(int64_t n, int64_t p);        /* (n + 1)p */
KVN_API kvn_arena_req kvn_diff_arena_size(int64_t n, int64_t p, int64_t d); /* (n + d)p */
KVN_API kvn_arena_req kvn_rolling_mean_arena_size(int64_t n, int64_t p, int64_t window);
KVN_API kvn_arena_req kvn_rolling_var_arena_size(int64_t n, int64_t p, int64_t window);
KVN_API kvn_arena_req kvn_rolling_std_arena_size(int64_t n, int64_t p, int64_t window);

/* ---- stage runners ------------------------------------------------------------------------
 *
 * Input slice: the panel x (n x p), then the kernel's scratch at input + n p. Output slice:
 * the transformed rows. Each runner checks the same sizes as its kernel, writes the status
 * into status_out[0] when that is not null and returns it. */

typedef struct kvn_mc_standardize_payload {
    int64_t n, p, ddof;
} kvn_mc_standardize_payload;
typedef struct kvn_mc_log_payload {
    int64_t n, p;
    double shift;
} kvn_mc_log_payload;
typedef struct kvn_mc_log_diff_payload {
    int64_t n, p;
    double shift;
} kvn_mc_log_diff_payload;
typedef struct kvn_mc_diff_payload {
    int64_t n, p, d;
} kvn_mc_diff_payload;
typedef struct kvn_mc_rolling_mean_payload {
    int64_t n, p, window;
} kvn_mc_rolling_mean_payload;
typedef struct kvn_mc_rolling_var_payload {
    int64_t n, p, window, ddof;
} kvn_mc_rolling_var_payload;
typedef struct kvn_mc_rolling_std_payload {
    int64_t n, p, window, ddof;
} kvn_mc_rolling_std_payload;

/* A caller's own transform: (input slice, output slice, w1, w2, w3, w4) -> status, where the
 * four integers mean what the caller chooses. It runs on the engine's worker threads,
 * possibly at the same time, and must be reentrant. */
typedef int64_t (*kvn_mc_transform_fn)(double *input, double *output, int64_t w1, int64_t w2,
                                       int64_t w3, int64_t w4);
typedef struct kvn_mc_user_transform_payload {
    kvn_mc_transform_fn fn; /* never null */
    int64_t w1, w2, w3, w4;
} kvn_mc_user_transform_payload;

KVN_STATIC_ASSERT(sizeof(kvn_mc_standardize_payload) == 24, "kvn_mc_standardize_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_standardize_payload, ddof) == 16, "kvn_mc_standardize_payload.ddof");
KVN_STATIC_ASSERT(sizeof(kvn_mc_log_payload) == 24, "kvn_mc_log_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_log_payload, shift) == 16, "kvn_mc_log_payload.shift");
KVN_STATIC_ASSERT(sizeof(kvn_mc_log_diff_payload) == 24, "kvn_mc_log_diff_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_log_diff_payload, shift) == 16, "kvn_mc_log_diff_payload.shift");
KVN_STATIC_ASSERT(sizeof(kvn_mc_diff_payload) == 24, "kvn_mc_diff_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_diff_payload, d) == 16, "kvn_mc_diff_payload.d");
KVN_STATIC_ASSERT(sizeof(kvn_mc_rolling_mean_payload) == 24, "kvn_mc_rolling_mean_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_rolling_mean_payload, window) == 16, "kvn_mc_rolling_mean_payload.window");
KVN_STATIC_ASSERT(sizeof(kvn_mc_rolling_var_payload) == 32, "kvn_mc_rolling_var_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_rolling_var_payload, ddof) == 24, "kvn_mc_rolling_var_payload.ddof");
KVN_STATIC_ASSERT(sizeof(kvn_mc_rolling_std_payload) == 32, "kvn_mc_rolling_std_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_rolling_std_payload, ddof) == 24, "kvn_mc_rolling_std_payload.ddof");
KVN_STATIC_ASSERT(sizeof(kvn_mc_user_transform_payload) == 40, "kvn_mc_user_transform_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_user_transform_payload, w1) == 8, "kvn_mc_user_transform_payload.w1");
KVN_STATIC_ASSERT(offsetof(kvn_mc_user_transform_payload, w4) == 32, "kvn_mc_user_transform_payload.w4");

KVN_API int32_t kvn_mc_standardize_runner(int64_t rep, double *input, double *output,
                                          double *work, int64_t *status_out, const void *payload);
KVN_API int32_t kvn_mc_log_runner(int64_t rep, double *input, double *output, double *work,
                                  int64_t *status_out, const void *payload);
KVN_API int32_t kvn_mc_log_diff_runner(int64_t rep, double *input, double *output, double *work,
                                       int64_t *status_out, const void *payload);
/* A null output slice (length 0) advances only the difference state. */
KVN_API int32_t kvn_mc_diff_runner(int64_t rep, double *input, double *output, double *work,
                                   int64_t *status_out, const void *payload);
KVN_API int32_t kvn_mc_rolling_mean_runner(int64_t rep, double *input, double *output,
                                           double *work, int64_t *status_out,
                                           const void *payload);
KVN_API int32_t kvn_mc_rolling_var_runner(int64_t rep, double *input, double *output,
                                          double *work, int64_t *status_out, const void *payload);
KVN_API int32_t kvn_mc_rolling_std_runner(int64_t rep, double *input, double *output,
                                          double *work, int64_t *status_out, const void *payload);
/* Calls fn(input, output, w1, w2, w3, w4) once, checking and sizing nothing. The status
 * slice receives all 64 bits of its result; the engine sees the result saturated to int32
 * (INT32_MIN or INT32_MAX by sign when it does not fit), so that no failure reads as 0. */
KVN_API int32_t kvn_mc_user_transform_runner(int64_t rep, double *input, double *output,
                                             double *work, int64_t *status_out,
                                             const void *payload);

KVN_EXTERN_C_END

#endif
