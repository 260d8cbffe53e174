/* Monte Carlo stage runners for model data, simulation, filtering and diagnostic tests.
 *
 * Each runner has the kvn_mc_runner_fn signature and reads one payload record, shared by all
 * threads and only read. Its input slice holds the blocks listed beside the payload, packed
 * one after another without gaps (row-major float64), followed by the kernel's scratch; its
 * output slice receives the results in the order listed. No runner checks its dimensions
 * against the slice lengths: size the slices with the length functions below (or the
 * _arena module). The data, simulation and test runners always return 0; the filter runners
 * return their kernel's status. Every runner writes its status to element 0 of the status
 * slice when that slice is not null. */
#ifndef KELVANE_MC_STAGES_H
#define KELVANE_MC_STAGES_H

#include "kelvane/api.h"
#include "kelvane/kalman.h"
#include "kelvane/mc_random.h"

KVN_EXTERN_C_BEGIN

/* ---- payloads: data, simulation and filter stages ----------------------------------------- */

/* Output: the `len` values of data (offset rep*len when per_rep). */
typedef struct kvn_mc_copy_payload {
    const double *data;
    int64_t len;
    int32_t per_rep;
} kvn_mc_copy_payload;

/* Output: block a (a_len values), then block b (b_len values), each offset by rep times its
 * length when its per_rep flag is set. */
typedef struct kvn_mc_raw_model_data_payload {
    const double *a;
    int64_t a_len;
    int32_t a_per_rep;
    const double *b;
    int64_t b_len;
    int32_t b_per_rep;
} kvn_mc_raw_model_data_payload;

/* Input: A n x n, B n x k, mean n, x0 n, eps T x k, params n_params, work 2n.
 * Output: states T x n (mean added), then observations T x m (meas of each state row).
 * With `shocks` set, the eps block is drawn for each replication, using the shock scratch at
 * input + scratch_offset (outside the blocks); the spec's T and row stride must be T and k. */
typedef struct kvn_mc_simulate_order1_payload {
    kf_vector_fn meas;
    int64_t T;
    int64_t n;
    int64_t k;
    int64_t n_params;
    int64_t m;
    const kvn_mc_shock_spec *shocks;
    int64_t scratch_offset;
} kvn_mc_simulate_order1_payload;

/* Input (X = n_state, Y = n_ctrl, Z = n_exog): hx X x X, gx Y x X, bu (X+Y) x Z, hxx X x X²,
 * gxx Y x X², hxu X x XZ, gxu Y x XZ, huu X x Z², guu Y x Z², hss X, gss Y, mean X+Y, x0 X,
 * eps T x Z, params n_params, then the pruned simulation's work.
 * Output: variables T x (X+Y) (mean added), then observations T x m. */
typedef struct kvn_mc_simulate_order2_payload {
    kf_vector_fn meas;
    int64_t T;
    int64_t n_state;
    int64_t n_ctrl;
    int64_t n_exog;
    int64_t n_params;
    int64_t m;
    const kvn_mc_shock_spec *shocks;
    int64_t scratch_offset;
} kvn_mc_simulate_order2_payload;

/* Input: A n x n, B n x k, C m x n, d m, Q k x k, R m x m, y T x m, x0 n, P0 n x n, then the
 * kf_arena_size scratch. Output: x_pred T x n, x_filt T x n, P_pred T x n², P_filt T x n²,
 * y_pred T x m, y_filt T x m, innov T x m, std_innov T x m, S T x m², eps_hat T x k (only
 * with return_shocks), loglik 1. */
typedef struct kvn_mc_filter_linear_payload {
    int64_t T;
    int64_t n;
    int64_t m;
    int64_t k;
    int32_t symmetrize;
    int32_t joseph_cov;
    double jitter;
    int32_t return_shocks;
} kvn_mc_filter_linear_payload;

/* Input: A n x n, B n x k, params n_params, Q k x k, R m x m, y T x m, x0 n, P0 n x n, then
 * the ekf_arena_size scratch. Output as for the linear filter. */
typedef struct kvn_mc_filter_extended_payload {
    kf_vector_fn meas;
    kf_vector_fn jac;
    int64_t T;
    int64_t n;
    int64_t m;
    int64_t k;
    int64_t n_params;
    int32_t symmetrize;
    int32_t joseph_cov;
    double jitter;
    int32_t return_shocks;
} kvn_mc_filter_extended_payload;

/* Input (n = n_state, nc = n_ctrl, ne = n_exog, m = n_obs): hx n x n, gx nc x n,
 * bu (n+nc) x ne, hxx n x n², gxx nc x n², hxu n x n·ne, gxu nc x n·ne, huu n x ne²,
 * guu nc x ne², hss n, gss nc, steady_state n+nc, params n_params, Q ne x ne, R m x m,
 * obs T x m, z0 2n, P0 2n x 2n, then the ukf_arena_size scratch.
 * Output: x_pred T x (n+nc), x_filt T x (n+nc), P_pred T x 4n², P_filt T x 4n², y_pred T x m,
 * y_filt T x m, innov T x m, std_innov T x m, S T x m², loglik 1, x1_pred T x n,
 * x2_pred T x n, x1_filt T x n, x2_filt T x n. */
typedef struct kvn_mc_filter_unscented_payload {
    kf_vector_fn meas;
    int64_t T;
    int64_t n_state;
    int64_t n_ctrl;
    int64_t n_exog;
    int64_t n_obs;
    int64_t n_params;
    double alpha;
    double beta;
    double kappa;
    int32_t symmetrize;
    double jitter;
} kvn_mc_filter_unscented_payload;

/* ---- payloads: diagnostic-test stages ----------------------------------------------------- */
/* Each test stage writes the statistic to its one-value output slice, the test's status to
 * its status slice, and returns 0. The statistic is preset to NaN before the kernel runs, so
 * a test that leaves it unwritten stores NaN, never an earlier replication's value. */

/* Input: x n x p, then the Wald kernel's scratch; work: its int64 pivots. kind 0: mean test,
 * 1: covariance test, any other value: second-moment test. */
typedef struct kvn_mc_wald_test_payload {
    const double *target;
    int64_t n;
    int64_t p;
    int64_t manual_bandwidth;
    int32_t kernel_id;
    int32_t bandwidth_mode;
    int32_t kind;
} kvn_mc_wald_test_payload;

/* Input: x n, then the kvn_lb_arena_size scratch. */
typedef struct kvn_mc_ljung_box_test_payload {
    int64_t n;
    int64_t lags;
} kvn_mc_ljung_box_test_payload;

/* Input: x n. */
typedef struct kvn_mc_jarque_bera_test_payload {
    int64_t n;
} kvn_mc_jarque_bera_test_payload;

/* Input: e n, X n x k, then the design [1 | X] n x (k+1) built by the runner, then the
 * kvn_bp_arena_size(n, k+1) scratch. A negative k counts as 0. */
typedef struct kvn_mc_breusch_pagan_test_payload {
    int64_t n;
    int64_t k;
    int32_t robust;
} kvn_mc_breusch_pagan_test_payload;

/* Input: e n, X n x k, then the kvn_bg_arena_size scratch. */
typedef struct kvn_mc_breusch_godfrey_test_payload {
    int64_t n;
    int64_t k;
    int64_t lags;
} kvn_mc_breusch_godfrey_test_payload;

/* Input: y n, X n x k, then the CUSUM (or CUSUM-of-squares) kernel's scratch. */
typedef struct kvn_mc_cusum_test_payload {
    int64_t n;
    int64_t k;
} kvn_mc_cusum_test_payload;

typedef struct kvn_mc_cusumsq_test_payload {
    int64_t n;
    int64_t k;
} kvn_mc_cusumsq_test_payload;

/* Input: y n, X n x k, then the kvn_chow_arena_size scratch. */
typedef struct kvn_mc_chow_test_payload {
    int64_t n;
    int64_t k;
    int64_t t_break;
} kvn_mc_chow_test_payload;

/* Layout checks: callers in other languages fill these records through mirrors of it. */
KVN_STATIC_ASSERT(offsetof(kvn_mc_copy_payload, len) == 8, "kvn_mc_copy_payload.len");
KVN_STATIC_ASSERT(offsetof(kvn_mc_copy_payload, per_rep) == 16, "kvn_mc_copy_payload.per_rep");
KVN_STATIC_ASSERT(sizeof(kvn_mc_copy_payload) == 24, "kvn_mc_copy_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_raw_model_data_payload, a_len) == 8, "raw_model_data.a_len");
KVN_STATIC_ASSERT(offsetof(kvn_mc_raw_model_data_payload, a_per_rep) == 16, "raw_model_data.a_per_rep");
KVN_STATIC_ASSERT(offsetof(kvn_mc_raw_model_data_payload, b) == 24, "raw_model_data.b");
KVN_STATIC_ASSERT(offsetof(kvn_mc_raw_model_data_payload, b_len) == 32, "raw_model_data.b_len");
KVN_STATIC_ASSERT(offsetof(kvn_mc_raw_model_data_payload, b_per_rep) == 40, "raw_model_data.b_per_rep");
KVN_STATIC_ASSERT(sizeof(kvn_mc_raw_model_data_payload) == 48, "kvn_mc_raw_model_data_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_simulate_order1_payload, m) == 40, "simulate_order1.m");
KVN_STATIC_ASSERT(offsetof(kvn_mc_simulate_order1_payload, shocks) == 48, "simulate_order1.shocks");
KVN_STATIC_ASSERT(offsetof(kvn_mc_simulate_order1_payload, scratch_offset) == 56, "simulate_order1.scratch_offset");
KVN_STATIC_ASSERT(sizeof(kvn_mc_simulate_order1_payload) == 64, "kvn_mc_simulate_order1_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_simulate_order2_payload, m) == 48, "simulate_order2.m");
KVN_STATIC_ASSERT(offsetof(kvn_mc_simulate_order2_payload, shocks) == 56, "simulate_order2.shocks");
KVN_STATIC_ASSERT(offsetof(kvn_mc_simulate_order2_payload, scratch_offset) == 64, "simulate_order2.scratch_offset");
KVN_STATIC_ASSERT(sizeof(kvn_mc_simulate_order2_payload) == 72, "kvn_mc_simulate_order2_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_filter_linear_payload, symmetrize) == 32, "filter_linear.symmetrize");
KVN_STATIC_ASSERT(offsetof(kvn_mc_filter_linear_payload, joseph_cov) == 36, "filter_linear.joseph_cov");
KVN_STATIC_ASSERT(offsetof(kvn_mc_filter_linear_payload, jitter) == 40, "filter_linear.jitter");
KVN_STATIC_ASSERT(offsetof(kvn_mc_filter_linear_payload, return_shocks) == 48, "filter_linear.return_shocks");
KVN_STATIC_ASSERT(sizeof(kvn_mc_filter_linear_payload) == 56, "kvn_mc_filter_linear_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_filter_extended_payload, n_params) == 48, "filter_extended.n_params");
KVN_STATIC_ASSERT(offsetof(kvn_mc_filter_extended_payload, symmetrize) == 56, "filter_extended.symmetrize");
KVN_STATIC_ASSERT(offsetof(kvn_mc_filter_extended_payload, jitter) == 64, "filter_extended.jitter");
KVN_STATIC_ASSERT(offsetof(kvn_mc_filter_extended_payload, return_shocks) == 72, "filter_extended.return_shocks");
KVN_STATIC_ASSERT(sizeof(kvn_mc_filter_extended_payload) == 80, "kvn_mc_filter_extended_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_filter_unscented_payload, alpha) == 56, "filter_unscented.alpha");
KVN_STATIC_ASSERT(offsetof(kvn_mc_filter_unscented_payload, symmetrize) == 80, "filter_unscented.symmetrize");
KVN_STATIC_ASSERT(offsetof(kvn_mc_filter_unscented_payload, jitter) == 88, "filter_unscented.jitter");
KVN_STATIC_ASSERT(sizeof(kvn_mc_filter_unscented_payload) == 96, "kvn_mc_filter_unscented_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_wald_test_payload, manual_bandwidth) == 24, "wald_test.manual_bandwidth");
KVN_STATIC_ASSERT(offsetof(kvn_mc_wald_test_payload, kernel_id) == 32, "wald_test.kernel_id");
KVN_STATIC_ASSERT(offsetof(kvn_mc_wald_test_payload, bandwidth_mode) == 36, "wald_test.bandwidth_mode");
KVN_STATIC_ASSERT(offsetof(kvn_mc_wald_test_payload, kind) == 40, "wald_test.kind");
KVN_STATIC_ASSERT(sizeof(kvn_mc_wald_test_payload) == 48, "kvn_mc_wald_test_payload size");
KVN_STATIC_ASSERT(sizeof(kvn_mc_ljung_box_test_payload) == 16, "kvn_mc_ljung_box_test_payload size");
KVN_STATIC_ASSERT(sizeof(kvn_mc_jarque_bera_test_payload) == 8, "kvn_mc_jarque_bera_test_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_breusch_pagan_test_payload, robust) == 16, "breusch_pagan_test.robust");
KVN_STATIC_ASSERT(sizeof(kvn_mc_breusch_pagan_test_payload) == 24, "kvn_mc_breusch_pagan_test_payload size");
KVN_STATIC_ASSERT(sizeof(kvn_mc_breusch_godfrey_test_payload) == 24, "kvn_mc_breusch_godfrey_test_payload size");
KVN_STATIC_ASSERT(sizeof(kvn_mc_cusum_test_payload) == 16, "kvn_mc_cusum_test_payload size");
KVN_STATIC_ASSERT(sizeof(kvn_mc_cusumsq_test_payload) == 16, "kvn_mc_cusumsq_test_payload size");
KVN_STATIC_ASSERT(sizeof(kvn_mc_chow_test_payload) == 24, "kvn_mc_chow_test_payload size");

/* ---- runners ------------------------------------------------------------------------------ */

#define KVN_MC_RUNNER(name)                                                                   \
    KVN_API int32_t name(int64_t rep, double *input, double *output, double *work,             \
                         int64_t *status_out, const void *payload)

KVN_MC_RUNNER(kvn_mc_payload_runner);
KVN_MC_RUNNER(kvn_mc_raw_model_data_runner);
KVN_MC_RUNNER(kvn_mc_simulate_order1_runner);
KVN_MC_RUNNER(kvn_mc_simulate_order2_runner);
KVN_MC_RUNNER(kvn_mc_filter_linear_runner);
KVN_MC_RUNNER(kvn_mc_filter_extended_runner);
KVN_MC_RUNNER(kvn_mc_filter_unscented_runner);

KVN_MC_RUNNER(kvn_mc_wald_test_runner);
KVN_MC_RUNNER(kvn_mc_ljung_box_test_runner);
KVN_MC_RUNNER(kvn_mc_jarque_bera_test_runner);
KVN_MC_RUNNER(kvn_mc_breusch_pagan_test_runner);
KVN_MC_RUNNER(kvn_mc_breusch_godfrey_test_runner);
KVN_MC_RUNNER(kvn_mc_cusum_test_runner);
KVN_MC_RUNNER(kvn_mc_cusumsq_test_runner);
KVN_MC_RUNNER(kvn_mc_chow_test_runner);

/* ---- explicit-argument twins (no replication, no status slice, no shock draw) -------------- */

KVN_API void kvn_add_payload_step(const double *data, int64_t len, int32_t per_rep, int64_t rep,
                                  double *dst);
KVN_API void kvn_raw_model_data_step(const double *a, int64_t a_len, int32_t a_per_rep,
                                     double *dst_a, const double *b, int64_t b_len,
                                     int32_t b_per_rep, int64_t rep, double *dst_b);
KVN_API void kvn_simulate_order1_step(double *in, kf_vector_fn meas, int64_t T, int64_t n,
                                      int64_t k, int64_t n_params, int64_t m, double *out);
KVN_API void kvn_simulate_order2_step(double *in, kf_vector_fn meas, int64_t T, int64_t n_state,
                                      int64_t n_ctrl, int64_t n_exog, int64_t n_params,
                                      int64_t m, double *out);
/* The filter twins take the kernel arena separately instead of after the packed blocks. */
KVN_API int32_t kvn_filter_linear_step(const double *in, double *arena, int64_t T, int64_t n,
                                       int64_t m, int64_t k, int32_t symmetrize,
                                       int32_t joseph_cov, double jitter, int32_t return_shocks,
                                       double *out);
KVN_API int32_t kvn_filter_extended_step(const double *in, double *arena, kf_vector_fn meas,
                                         kf_vector_fn jac, int64_t T, int64_t n, int64_t m,
                                         int64_t k, int64_t n_params, int32_t symmetrize,
                                         int32_t joseph_cov, double jitter,
                                         int32_t return_shocks, double *out);
KVN_API int32_t kvn_filter_unscented_step(const double *in, double *arena, kf_vector_fn meas,
                                          int64_t T, int64_t n_state, int64_t n_ctrl,
                                          int64_t n_exog, int64_t n_obs, int64_t n_params,
                                          double alpha, double beta, double kappa,
                                          int32_t symmetrize, double jitter, double *out);

/* ---- packed lengths (one int64 each; wrapping arithmetic on absurd dimensions) ------------- */

/* Whole packed inputs of the simulation stages, without the shock scratch. */
KVN_API int64_t kvn_simulate_order1_arena_size(int64_t n, int64_t k, int64_t T, int64_t n_params);
KVN_API int64_t kvn_simulate_order2_arena_size(int64_t n_state, int64_t n_var, int64_t n_exog,
                                               int64_t T, int64_t n_params);
/* Packed blocks of the filter stages, without the kernel arena. */
KVN_API int64_t kvn_filter_linear_input_arena_size(int64_t n, int64_t m, int64_t k, int64_t T);
KVN_API int64_t kvn_filter_extended_input_arena_size(int64_t n, int64_t m, int64_t k, int64_t T,
                                                     int64_t n_params);
KVN_API int64_t kvn_filter_unscented_input_arena_size(int64_t n_state, int64_t n_ctrl,
                                                      int64_t n_exog, int64_t n_obs, int64_t T,
                                                      int64_t n_params);
KVN_API int64_t kvn_filter_linear_output_arena_size(int64_t n, int64_t m, int64_t k, int64_t T,
                                                    int32_t return_shocks);
KVN_API int64_t kvn_filter_extended_output_arena_size(int64_t n, int64_t m, int64_t k, int64_t T,
                                                      int32_t return_shocks);
KVN_API int64_t kvn_filter_unscented_output_arena_size(int64_t n_state, int64_t n_ctrl,
                                                       int64_t n_obs, int64_t T);

KVN_EXTERN_C_END

#endif
