/* Linear, extended and unscented Kalman filters: records, status codes and kernels. */
#ifndef KELVANE_KALMAN_H
#define KELVANE_KALMAN_H

#include "kelvane/api.h"
#include "kelvane/common.h"

KVN_EXTERN_C_BEGIN

/* ---- status codes ------------------------------------------------------------------------ */

/* Filter family (int32). -1103 and -1104 are reserved in the same hundred. */
#define KF_OK 0
#define KF_ERR_BAD_INPUT (-1101)      /* unscented filter: null meas, n_state < 1 or n_obs < 1 */
#define KF_ERR_NOT_POSDEF (-1102)     /* a Cholesky factorisation failed */
#define KF_ERR_NO_CONVERGENCE (-1105) /* stationary covariance: non-finite value or no convergence */

/* ---- records -------------------------------------------------------------------------------
 *
 * Arrays are row-major contiguous float64 without a leading dimension. A history of extent
 * T x a is T rows of a entries; one of extent T x a x b is T row-major a x b blocks. Flags
 * are int32, any nonzero value meaning on. Every pointer is borrowed for one call; a pointer
 * the kernel does not touch under the given dimensions and flags may be null. The kernels
 * check no extents: they are the caller's contract. */

/* Caller-compiled measurement callback: (input vector, parameters, output). A measurement
 * function writes one value per observable; a Jacobian writes the row-major observable-by-
 * state matrix. It must write every entry of its output and keep none of the pointers. */
typedef void (*kf_vector_fn)(const double *x, const double *params, double *out);

/* Input of kf_hot_loop. x0 and P0 are the prediction for the first period: no transition
 * is applied before the first update. */
typedef struct kf_inputs {
    int64_t n; /* states */
    int64_t m; /* observables */
    int64_t k; /* shocks */
    int64_t T; /* periods to filter */
    const double *A;  /* n x n transition */
    const double *B;  /* n x k shock loading */
    const double *C;  /* m x n measurement */
    const double *d;  /* m measurement constant */
    const double *Q;  /* k x k shock covariance */
    const double *R;  /* m x m measurement-noise covariance */
    const double *y;  /* T x m observations; may be null when T < 1 */
    const double *x0; /* n predicted state of the first period */
    const double *P0; /* n x n its covariance */
    int32_t symmetrize;    /* symmetrise S, the filtered and the next predicted covariance */
    int32_t joseph_cov;    /* Joseph-form covariance update instead of the simple one */
    double jitter;         /* added to the diagonal of S inside its factorisation when > 0 */
    int32_t return_shocks; /* with store_history: write the shock estimates */
    int32_t store_history; /* write the per-period history rows */
} kf_inputs;

/* Output of kf_hot_loop and ekf_hot_loop. History pointers may be null when store_history is
 * off; eps_hat may be null unless both return_shocks and store_history are on; loglik is
 * always written and never null. Row t is written only after period t has succeeded. */
typedef struct kf_outputs {
    double *x_pred;    /* T x n predicted state entering period t */
    double *x_filt;    /* T x n filtered state */
    double *P_pred;    /* T x n x n predicted covariance */
    double *P_filt;    /* T x n x n filtered covariance */
    double *y_pred;    /* T x m predicted observation */
    double *y_filt;    /* T x m observation implied by the filtered state */
    double *innov;     /* T x m innovation */
    double *std_innov; /* T x m innovation standardised by the lower Cholesky factor of S */
    double *S;         /* T x m x m innovation covariance (without jitter) */
    double *eps_hat;   /* T x k shock estimate */
    double *loglik;    /* one double: log-likelihood of the periods filtered */
} kf_outputs;

/* Input of ekf_hot_loop (outputs in a kf_outputs). */
typedef struct ekf_inputs {
    kf_vector_fn meas; /* h(x, params) -> m values */
    kf_vector_fn jac;  /* its Jacobian at x, m x n */
    const double *A;
    const double *B;
    const double *params; /* handed unchanged to both callbacks */
    const double *Q;
    const double *R;
    const double *y;
    const double *x0;
    const double *P0;
    int64_t T;
    int64_t n;
    int64_t m;
    int64_t k;
    int64_t n_params; /* carried for the caller, not read by the kernel */
    double jitter;
    int32_t symmetrize; /* also symmetrises the copy of P0 */
    int32_t joseph_cov;
    int32_t compute_y_filt; /* with store_history: y_filt = meas(filtered state) */
    int32_t return_shocks;
    int32_t store_history;
} ekf_inputs;

/* Input of ukf_hot_loop: the pruned second-order solution of a model with n_state states,
 * n_ctrl controls and n_exog shocks; the filter state z = [x1; x2] has 2 n_state entries. */
typedef struct ukf_inputs {
    kf_vector_fn meas;   /* (all n_state + n_ctrl variables, params) -> n_obs values */
    const double *hx;    /* n_state x n_state */
    const double *gx;    /* n_ctrl x n_state */
    const double *bu;    /* (n_state + n_ctrl) x n_exog, state rows first */
    const double *hxx;   /* n_state x n_state x n_state */
    const double *gxx;   /* n_ctrl x n_state x n_state */
    const double *hxu;   /* n_state x n_state x n_exog */
    const double *gxu;   /* n_ctrl x n_state x n_exog */
    const double *huu;   /* n_state x n_exog x n_exog */
    const double *guu;   /* n_ctrl x n_exog x n_exog */
    const double *hss;   /* n_state */
    const double *gss;   /* n_ctrl */
    const double *steady_state; /* n_state + n_ctrl, or null for none */
    const double *params;
    const double *Q;     /* n_exog x n_exog */
    const double *R;     /* n_obs x n_obs */
    const double *obs;   /* T x n_obs */
    const double *z0;    /* 2 n_state, prior mean of z before the first period */
    const double *P0;    /* 2 n_state x 2 n_state */
    int64_t T;
    int64_t n_state;
    int64_t n_ctrl;
    int64_t n_exog;
    int64_t n_obs;
    int64_t n_params; /* not read by the kernel */
    double alpha;     /* spread c = alpha^2 (L + kappa), L = 2 n_state + n_exog */
    double beta;      /* added to the covariance weight of the central sigma point */
    double kappa;
    double jitter;
    int32_t symmetrize;
    int32_t store_history;
} ukf_inputs;

/* Output of ukf_hot_loop. */
typedef struct ukf_outputs {
    double *x1_pred;   /* T x n_state */
    double *x2_pred;   /* T x n_state */
    double *x1_filt;   /* T x n_state */
    double *x2_filt;   /* T x n_state */
    double *x_pred;    /* T x (n_state + n_ctrl) */
    double *x_filt;    /* T x (n_state + n_ctrl) */
    double *P_pred;    /* T x 2n_state x 2n_state */
    double *P_filt;    /* T x 2n_state x 2n_state */
    double *y_pred;    /* T x n_obs */
    double *y_filt;    /* T x n_obs */
    double *innov;     /* T x n_obs */
    double *std_innov; /* T x n_obs */
    double *S;         /* T x n_obs x n_obs */
    double *loglik;    /* one double */
} ukf_outputs;

/* The offsets below hold for every 64-bit ABI the package ships on. */
KVN_STATIC_ASSERT(sizeof(void *) == 8, "the filter records assume 64-bit pointers");

KVN_STATIC_ASSERT(offsetof(kf_inputs, n) == 0, "kf_inputs.n");
KVN_STATIC_ASSERT(offsetof(kf_inputs, T) == 24, "kf_inputs.T");
KVN_STATIC_ASSERT(offsetof(kf_inputs, A) == 32, "kf_inputs.A");
KVN_STATIC_ASSERT(offsetof(kf_inputs, y) == 80, "kf_inputs.y");
KVN_STATIC_ASSERT(offsetof(kf_inputs, P0) == 96, "kf_inputs.P0");
KVN_STATIC_ASSERT(offsetof(kf_inputs, symmetrize) == 104, "kf_inputs.symmetrize");
KVN_STATIC_ASSERT(offsetof(kf_inputs, joseph_cov) == 108, "kf_inputs.joseph_cov");
KVN_STATIC_ASSERT(offsetof(kf_inputs, jitter) == 112, "kf_inputs.jitter");
KVN_STATIC_ASSERT(offsetof(kf_inputs, return_shocks) == 120, "kf_inputs.return_shocks");
KVN_STATIC_ASSERT(offsetof(kf_inputs, store_history) == 124, "kf_inputs.store_history");
KVN_STATIC_ASSERT(sizeof(kf_inputs) == 128, "kf_inputs size");

KVN_STATIC_ASSERT(offsetof(kf_outputs, x_pred) == 0, "kf_outputs.x_pred");
KVN_STATIC_ASSERT(offsetof(kf_outputs, S) == 64, "kf_outputs.S");
KVN_STATIC_ASSERT(offsetof(kf_outputs, eps_hat) == 72, "kf_outputs.eps_hat");
KVN_STATIC_ASSERT(offsetof(kf_outputs, loglik) == 80, "kf_outputs.loglik");
KVN_STATIC_ASSERT(sizeof(kf_outputs) == 88, "kf_outputs size");

KVN_STATIC_ASSERT(offsetof(ekf_inputs, jac) == 8, "ekf_inputs.jac");
KVN_STATIC_ASSERT(offsetof(ekf_inputs, P0) == 72, "ekf_inputs.P0");
KVN_STATIC_ASSERT(offsetof(ekf_inputs, T) == 80, "ekf_inputs.T");
KVN_STATIC_ASSERT(offsetof(ekf_inputs, n_params) == 112, "ekf_inputs.n_params");
KVN_STATIC_ASSERT(offsetof(ekf_inputs, jitter) == 120, "ekf_inputs.jitter");
KVN_STATIC_ASSERT(offsetof(ekf_inputs, symmetrize) == 128, "ekf_inputs.symmetrize");
KVN_STATIC_ASSERT(offsetof(ekf_inputs, store_history) == 144, "ekf_inputs.store_history");
KVN_STATIC_ASSERT(sizeof(ekf_inputs) == 152, "ekf_inputs size");

KVN_STATIC_ASSERT(offsetof(ukf_inputs, hx) == 8, "ukf_inputs.hx");
KVN_STATIC_ASSERT(offsetof(ukf_inputs, obs) == 128, "ukf_inputs.obs");
KVN_STATIC_ASSERT(offsetof(ukf_inputs, P0) == 144, "ukf_inputs.P0");
KVN_STATIC_ASSERT(offsetof(ukf_inputs, T) == 152, "ukf_inputs.T");
KVN_STATIC_ASSERT(offsetof(ukf_inputs, n_params) == 192, "ukf_inputs.n_params");
KVN_STATIC_ASSERT(offsetof(ukf_inputs, alpha) == 200, "ukf_inputs.alpha");
KVN_STATIC_ASSERT(offsetof(ukf_inputs, jitter) == 224, "ukf_inputs.jitter");
KVN_STATIC_ASSERT(offsetof(ukf_inputs, symmetrize) == 232, "ukf_inputs.symmetrize");
KVN_STATIC_ASSERT(offsetof(ukf_inputs, store_history) == 236, "ukf_inputs.store_history");
KVN_STATIC_ASSERT(sizeof(ukf_inputs) == 240, "ukf_inputs size");

KVN_STATIC_ASSERT(offsetof(ukf_outputs, S) == 96, "ukf_outputs.S");
KVN_STATIC_ASSERT(offsetof(ukf_outputs, loglik) == 104, "ukf_outputs.loglik");
KVN_STATIC_ASSERT(sizeof(ukf_outputs) == 112, "ukf_outputs size");

/* ---- linear filter building blocks -----------------------------------------------------------
 *
 * Single steps of the linear filter, each exactly the formula the hot loops apply at that
 * point. None allocates, fails or reports a status; scratch arrays are the caller's and
 * hold unspecified contents on return unless stated. Shapes are rows x columns. */

/* out = M[row, :] - v (the innovation when M is the observation matrix); len < 1: nothing. */
KVN_API void kf_row_minus_vec(const double *M, int64_t row, const double *v, double *out,
                              int64_t len);
/* x = (L L^T)^-1 Bm[row, :], then copied into dst[row, :] only; tmp = L^-1 Bm[row, :]. */
KVN_API void kf_chol_solve_row(const double *L, const double *Bm, int64_t row, double *tmp,
                               double *x, double *dst, int64_t m);
/* out = A P A^T + Qbar, formed as tmp = A P, out = Qbar + tmp A^T. */
KVN_API void kf_predict_cov(const double *A, const double *P, const double *Qbar, double *tmp,
                            double *out, int64_t n);
/* out = C P C^T + R, formed as tmp = C P (m x n), out = R + tmp C^T. */
KVN_API void kf_measurement_cov(const double *C, const double *P, const double *R, double *tmp,
                                double *out, int64_t n, int64_t m);
/* out = P C^T (n x m); nothing when n < 1 or m < 1. */
KVN_API void kf_pc_t(const double *P, const double *C, double *out, int64_t n, int64_t m);
/* K = PCt S^-1 row by row through the lower factor L of S; nothing when n < 1 or m < 1. */
KVN_API void kf_gain_from_pc_t(const double *L, const double *PCt, double *tmp, double *x,
                               double *K, int64_t n, int64_t m);
/* out = x + K v, each out[i] accumulated from x[i]; m < 1 copies x; n < 1: nothing. */
KVN_API void kf_state_update(const double *x, const double *K, const double *v, double *out,
                             int64_t n, int64_t m);
/* out = I - M; n < 1: nothing. */
KVN_API void kf_identity_minus(const double *M, double *out, int64_t n);
/* out = (I - K C) P (I - K C)^T + K R K^T through the scratch KC, IKC, IKCP (n x n) and
 * KR (n x m). */
KVN_API void kf_joseph_cov(const double *K, const double *C, const double *P, const double *R,
                           double *KC, double *IKC, double *IKCP, double *KR, double *out,
                           int64_t n, int64_t m);
/* out = P - K PCt^T. */
KVN_API void kf_simple_cov(const double *K, const double *PCt, const double *P, double *out,
                           int64_t n, int64_t m);
/* out = B Q B^T (n x n), symmetrised; tmp = B Q; k < 1 gives zero. */
KVN_API void kf_build_bqbt(const double *B, const double *Q, double *tmp, double *out,
                           int64_t n, int64_t k);
/* out = Q B^T C^T (k x m), the map from S^-1 v to the shock estimate; tmp = B^T C^T.
 * Note the dimension order: n, k, m. */
KVN_API void kf_build_shock_projection(const double *B, const double *C, const double *Q,
                                       double *tmp, double *out, int64_t n, int64_t k,
                                       int64_t m);

/* ---- linear Kalman filter --------------------------------------------------------------------- */

/* Scratch of kf_hot_loop: f64 = n (k + 6n + 2) + m (4n + 2(m + k) + 7), i64 = 0. */
KVN_API kvn_arena_req kf_arena_size(int64_t n, int64_t m, int64_t k);
/* The linear Gaussian filter over inp->T periods: KF_OK, or KF_ERR_NOT_POSDEF when S fails to
 * factor in some period t (loglik then holds periods 0 .. t-1, rows from t on untouched).
 * The arena holds at least kf_arena_size(n, m, k).f64 doubles. */
KVN_API int32_t kf_hot_loop(const kf_inputs *inp, double *arena, const kf_outputs *out);

/* ---- stationary state covariance ----------------------------------------------------------- */

/* Scratch of kf_stationary_covariance: f64 = n (4n + k), i64 = 0. */
KVN_API kvn_arena_req kf_stationary_covariance_arena_size(int64_t n, int64_t k);
/* P = A P A^T + B Q B^T by doubling, written into P (n rows of stride ld, the ld - n entries
 * after each row zeroed). Converged when the largest entry of the increment, and then of the
 * residual, is at most max(1, largest |P|) * tolerance. KF_OK, or KF_ERR_NO_CONVERGENCE for a
 * non-finite value, no convergence within max_iterations doubling rounds, or ld < n (then P
 * is untouched; on the other failures P holds an unfinished iterate of stride n). */
KVN_API int32_t kf_stationary_covariance(const double *A, const double *B, const double *Q,
                                         int64_t max_iterations, double *arena, double *P,
                                         int64_t n, int64_t k, int64_t ld, double tolerance);

/* ---- extended Kalman filter -------------------------------------------------------------- */

/* Scratch of ekf_hot_loop: f64 = n (k + 6n + 2) + m (5n + 2(m + k) + 6), i64 = 0. */
KVN_API kvn_arena_req ekf_arena_size(int64_t n, int64_t m, int64_t k);
/* The extended filter over inp->T periods: each period calls meas and then jac at the
 * predicted state (and meas at the filtered state for y_filt when compute_y_filt and
 * store_history are on), then runs the linear filter's steps with H in place of C. P0 is
 * symmetrised first when symmetrize is on. KF_OK, or KF_ERR_NOT_POSDEF as kf_hot_loop.
 * The arena holds at least ekf_arena_size(n, m, k).f64 doubles. */
KVN_API int32_t ekf_hot_loop(const ekf_inputs *inp, double *arena, const kf_outputs *out);

/* ---- unscented Kalman filter ------------------------------------------------------------------ */

/* Scratch of ukf_hot_loop, with L = 2 n_state + n_exog: f64 = L^2 + L + 2(n_state + n_ctrl)
 * + 2 n_exog^2 + (2L + 1)(n_ctrl + 3 n_state + L) + n_state (17 n_state + n_exog + 6)
 * + n_obs (2 n_obs + 2 n_ctrl + 6 n_state + 2L + 7), i64 = 0. */
KVN_API kvn_arena_req ukf_arena_size(int64_t n_state, int64_t n_ctrl, int64_t n_exog,
                                     int64_t n_obs);
/* The unscented filter on the pruned second-order state space, 2L + 1 sigma points a period.
 * Every period, the first included, starts with a transition of the previous distribution
 * (z0, P0 before the first). KF_ERR_BAD_INPUT (null meas, n_state < 1 or n_obs < 1) and
 * KF_ERR_NOT_POSDEF for a spread alpha^2 (L + kappa) that is not positive and finite or a
 * failed factorisation of Q write nothing, loglik included; a failed factorisation of the
 * prior or of S in period t returns KF_ERR_NOT_POSDEF with loglik and the history rows of
 * periods 0 .. t-1 written. Factorisations that fail are retried once with
 * jitter + 1e-10 max(0, largest diagonal entry). meas is called once per sigma point in point
 * order, then (with the history) once on x_filt[t]. */
KVN_API int32_t ukf_hot_loop(const ukf_inputs *inp, double *arena, const ukf_outputs *out);

KVN_EXTERN_C_END

#endif
