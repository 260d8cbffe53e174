/* Diagnostic-test kernels: status codes, statistics and their arena sizes. */
#ifndef KELVANE_DIAG_H
#define KELVANE_DIAG_H

#include "kelvane/api.h"
#include "kelvane/common.h"

KVN_EXTERN_C_BEGIN

/* ---- status codes ---------------------------------------------------------------------------
 *
 * Every diagnostic kernel that can fail returns one of these as an int32. DIAG_FALLBACK is
 * positive but is a failure all the same: an auxiliary regression design was rank-deficient
 * (its Cholesky solve reported LA_NOT_POSDEF) and the caller should recompute the statistic
 * by its own route. Test a status for non-zero, never for negative. -1006 is unassigned and
 * stays so.
 *
 * What the result out-pointer holds after a failure is part of each kernel's contract and is
 * stated with the kernel. "NaN" is the quiet NaN 0x7FF8000000000000; "untouched" means the
 * kernel did not write it, so it keeps whatever the caller put there. */
#define DIAG_OK 0
#define DIAG_FALLBACK 1
#define DIAG_BAD_SHAPE (-1001)      /* a target matrix is not symmetric within tolerance */
#define DIAG_SINGULAR (-1002)       /* a Wald covariance factors by neither Cholesky nor LU */
#define DIAG_UDEF_VARIANCE (-1003)  /* a divisor variance is not a positive finite number */
#define DIAG_BAD_LAG (-1004)        /* the Ljung-Box lag count is not positive */
#define DIAG_TOO_FEW_OBS (-1005)    /* too few observations for the statistic */
#define DIAG_BAD_ARG (-1007)        /* an argument outside its domain */

/* Scratch: each kernel below takes one caller-owned float64 arena of at least the length its
 * `_arena_size` companion returns (kvn_arena_req.f64). The int64 word is 0 for every sizer
 * but the three HAC Wald sizers, whose tests also take q int64 pivot rows (.i64 = q). The
 * arena need not be initialised and holds nothing between calls. The sizers are plain signed
 * 64-bit arithmetic without validation; they wrap rather than trap on absurd dimensions. */

/* ---- Breusch-Godfrey, Breusch-Pagan, Chow (diag/regression) ---------------------------------
 *
 * Each rests on auxiliary least-squares fits through the normal equations: G = ZᵀZ, b = Zᵀv,
 * G·beta = b by Cholesky without jitter. Matrices are row-major n x k. */

/* {c·(n + 2c + 2), 0} with c = k + lags + 1. */
KVN_API kvn_arena_req kvn_bg_arena_size(int64_t n, int64_t k, int64_t lags);

/* Breusch-Godfrey LM statistic n·(1 - SSR/S) of the residuals eps (n) regressed on
 * [1, X (n x k, no intercept column), eps lagged 1..lags, zero before the sample], with
 * S = Σ eps² uncentred (0 when S = 0).
 * DIAG_TOO_FEW_OBS (stat NaN) when n <= lags; DIAG_BAD_ARG (stat NaN) when lags < 0 or
 * k < 0; DIAG_FALLBACK (stat untouched) on a rank-deficient design. */
KVN_API int32_t kvn_bg_stat(const double *eps, const double *X, int64_t n, int64_t k,
                            int64_t lags, double *arena, double *stat);

/* {n + 2k² + 2k, 0}. */
KVN_API kvn_arena_req kvn_bp_arena_size(int64_t n, int64_t k);

/* Breusch-Pagan auxiliary regression of u = eps²/mean(eps²) on X_aug (n x k, intercept
 * column included by the caller): writes its residual and centred total sums of squares.
 * DIAG_TOO_FEW_OBS for n = 0; DIAG_UDEF_VARIANCE for n < 0 or mean(eps²) not positive and
 * finite; DIAG_BAD_ARG for k < 0; DIAG_FALLBACK on a rank-deficient design. rss and tss are
 * written only on success. */
KVN_API int32_t kvn_bp_aux(const double *eps, const double *X_aug, int64_t n, int64_t k,
                           double *arena, double *rss, double *tss);

/* Breusch-Pagan statistic over kvn_bp_aux: robust non-zero gives the studentised form n·R²
 * (R² clamped to [0, 1], 0 when tss <= 0), robust zero the classic form (tss - rss)/2 floored
 * at 0. stat is set to NaN on entry; a failure of kvn_bp_aux is returned unchanged. */
KVN_API int32_t kvn_bp_stat(const double *eps, const double *X_aug, int64_t n, int64_t k,
                            int64_t robust, double *arena, double *stat);

/* {2k² + 2k, 0}. */
KVN_API kvn_arena_req kvn_chow_arena_size(int64_t k);

/* Chow break-point F statistic ((RSS - S)/k) / (S/(n - 2k)) of y (n) on X (n x k, used as
 * given), S = RSS1 + RSS2 of the fits on rows [0, t_break) and [t_break, n).
 * DIAG_TOO_FEW_OBS (stat NaN) when n - 2k <= 0, checked first; DIAG_BAD_ARG (stat NaN) when
 * k < 1 or t_break is outside 1..n-1; DIAG_FALLBACK (stat untouched) when any of the three
 * fits is rank-deficient. A zero S gives an infinite or NaN statistic with DIAG_OK. */
KVN_API int32_t kvn_chow_stat(const double *y, const double *X, int64_t n, int64_t k,
                              int64_t t_break, double *arena, double *stat);

/* ---- Recursive residuals, CUSUM, CUSUM of squares (diag/cusum) ------------------------------
 *
 * Parameter stability of y (n) = X (n x k) beta + u. m = n - k recursive residuals; every
 * kernel needs n >= 1 and 0 <= k < n: n = 0 or n <= k gives DIAG_TOO_FEW_OBS, and a negative
 * k (which would index rows before X) DIAG_BAD_ARG. A singular Gram matrix of the first k
 * rows, or of the full-sample fit, gives DIAG_FALLBACK. */

/* Brown-Durbin-Evans recursive residuals into w (m) by recursive least squares; k = 0 copies
 * y. arena: 3k² + 3k slots (A, F, P: k x k; b, beta, h: k), no sizer of its own. w is
 * written only on success. */
KVN_API int32_t kvn_recursive_residuals(const double *y, const double *X, int64_t n, int64_t k,
                                        double *arena, double *w);

/* Standardised CUSUM series (m): running sums of the recursive residuals divided by
 * sqrt(RSS/m) of the full-sample OLS fit (non-finite when RSS = 0, unguarded).
 * arena: m + 5k² + 5k slots (w, one k-column fit, a recursive-residual arena), no sizer of
 * its own. series is written only on success. */
KVN_API int32_t kvn_cusum_series(const double *y, const double *X, int64_t n, int64_t k,
                                 double *arena, double *series);

/* {2n + 5k² + 3k, 0}, that is 2m + 5k(k + 1): a CUSUM-series arena and the series. */
KVN_API kvn_arena_req kvn_cusum_arena_size(int64_t n, int64_t k);

/* max over i = 0..m-1 of |W_i| / (√m + 2i/√m), i counted from 0, over the CUSUM series W.
 * A NaN first term is kept, later NaN terms are skipped. stat is NaN on every non-zero
 * status, DIAG_FALLBACK included. */
KVN_API int32_t kvn_cusum_stat(const double *y, const double *X, int64_t n, int64_t k,
                               double *arena, double *stat);

/* {n + 3k² + 2k, 0}, that is m + 3k(k + 1): a recursive-residual arena and the residuals. */
KVN_API kvn_arena_req kvn_cusumsq_arena_size(int64_t n, int64_t k);

/* CUSUM of squares max_j |S_j - j/m| / √2 (j = 1..m, S_j the cumulated share of Σw²), the
 * undivided maximum being what Durbin's tables cover. n_out = max(n - k, 0) is written
 * first, on every path; stat is NaN on every non-zero status. */
KVN_API int32_t kvn_cusumsq_stat(const double *y, const double *X, int64_t n, int64_t k,
                                 int64_t *n_out, double *arena, double *stat);

/* min(1, 2[(1 - Φ(2x)) + Φ(x)·exp(-4x²)]) by fmin: 1 for x <= 0 and for NaN, 0 at +inf.
 * The first term uses 2x, not the 3x of the Brown-Durbin-Evans approximation. */
KVN_API double kvn_cusum_sf(double x);
/* out[i] = kvn_cusum_sf(x[i]) for i < n; n < 1 writes nothing. */
KVN_API void kvn_cusum_sf_into(const double *x, int64_t n, double *out);

/* ---- Autocorrelation, Ljung-Box, Jarque-Bera (diag/acorr) -----------------------------------
 *
 * z (n) receives the demeaned series; D = Σz² (0 for n < 1) must be positive and finite
 * (a positive subnormal counts), else DIAG_UDEF_VARIANCE. NaN is the quiet NaN. */

/* out[0] = 1, out[j] = Σ_{t=j..n-1} z_t z_{t-j} / D for j = 1..L (0 for j >= n; L is not
 * clamped). out has L + 1 entries: all NaN on DIAG_UDEF_VARIANCE. A negative L (with a
 * usable D) returns DIAG_BAD_ARG and writes nothing to out. */
KVN_API int32_t kvn_acorr(const double *x, int64_t n, int64_t L, double *z, double *out);

/* Ljung-Box Q = n(n + 2) Σ_{j=1..L} ρ_j² / (n - j), L clamped silently to n - 1; rho
 * (L_eff + 1) receives the autocorrelations. DIAG_TOO_FEW_OBS for n < 2, DIAG_BAD_LAG for
 * L < 1, DIAG_UDEF_VARIANCE (rho NaN as well); stat is NaN on every failure. */
KVN_API int32_t kvn_lb_stat(const double *x, int64_t n, int64_t L, double *z, double *rho,
                            double *stat);

/* {max(n, 0) + min(max(L, 0), max(n, 1) - 1) + 1, 0}: z followed by rho in one arena. */
KVN_API kvn_arena_req kvn_lb_arena_size(int64_t n, int64_t L);

/* Jarque-Bera n((K - 3)²/24 + S²/6) from the population central moments (divisor n).
 * DIAG_TOO_FEW_OBS with NaN for n = 0; DIAG_UDEF_VARIANCE with NaN when m2 is not positive
 * and finite; DIAG_TOO_FEW_OBS with the finished statistic for 1 <= n <= 9 (the small-sample
 * tables start at 10); DIAG_OK otherwise. */
KVN_API int32_t kvn_jb_stat(const double *x, int64_t n, double *stat);

/* ---- Jarque-Bera small-sample tables (diag/jb_tables) ---------------------------------------
 *
 * Upper-tail critical values for sample sizes 10 to 10000 and tail probabilities 0.0001 to
 * 0.9999, interpolated linearly; outside the grids the edge column or row is used (no
 * extrapolation). Nothing here fails. */

/* Bracket val in the ascending arr (n): with i the first index whose entry is >= val,
 * (0, 0) for n < 1 or i = 0 (NaN included), (n - 1, n - 1) for i = n, (i, i) on an exact
 * hit, else (i - 1, i). */
KVN_API void kvn_jb_find_hilo_ascending(const double *arr, int64_t n, int64_t *lo, int64_t *hi,
                                        double val);
/* The same for a descending arr, i the first index whose entry is <= val. */
KVN_API void kvn_jb_find_hilo_descending(const double *arr, int64_t n, int64_t *lo,
                                         int64_t *hi, double val);

/* Critical value x with P(JB > x) = p at size n, bilinear (n first). NaN for NaN, +inf for
 * p <= 0, 0 for p >= 1. */
KVN_API double kvn_jb_isf_interp(int64_t n, double p);
/* p-value of stat at size n, linear in the statistic within the size's column, in
 * [0.0001, 0.9999] for finite positive statistics; NaN for NaN, 1 for stat <= 0, 0 at +inf. */
KVN_API double kvn_jb_pval_interp(int64_t n, double stat);
/* out[i] = kvn_jb_isf_interp(n, p[i]) for i < count; count < 1 writes nothing. */
KVN_API void kvn_jb_isf_interp_into(int64_t n, const double *p, int64_t count, double *out);
/* out[i] = kvn_jb_pval_interp(n, x[i]) for i < count; count < 1 writes nothing. */
KVN_API void kvn_jb_pval_interp_into(int64_t n, const double *x, int64_t count, double *out);

/* ---- HAC long-run covariance (diag/hac) ------------------------------------------------------
 *
 * Moment matrices are row-major n x p. Kernel identifiers: 0 Bartlett, 1 Parzen,
 * 2 quadratic spectral; the Andrews rules return 1 for any other identifier. */

/* mean(p) = column means of x; nothing for p < 1, NaN means for n = 0. */
KVN_API void kvn_fill_mean_ax0(const double *x, int64_t n, int64_t p, double *mean);
/* centered = x minus mean, row by row; nothing for p < 1. centered may be x. */
KVN_API void kvn_fill_centered_ax0(const double *x, const double *mean, int64_t n, int64_t p,
                                   double *centered);
/* floor(4 (n/100)^(2/9)); 0 for n <= 0. The first argument is not read. */
KVN_API int64_t wooldridge_bandwidth(const void *unused, int64_t n);
/* Andrews' AR(1) plug-in bandwidth of one series from its raw lag-one ratio (clamped to
 * +-0.999), at least 1; 1 for n < 2, a variance <= 1e-14 or a non-positive ratio. */
KVN_API int64_t andrews_bandwidth(const double *x, int32_t kernel_id, int64_t n);
/* The floor of the median of the columns' Andrews bandwidths, near-constant and NaN columns
 * skipped (1 when none is left); scratch holds p doubles and is sorted in place. */
KVN_API int64_t andrews_bandwidth_matrix(const double *x, int32_t kernel_id, int64_t n,
                                         int64_t p, double *scratch);
/* Window weight at x = j / (bw + 1): Bartlett 1 - x (0 for j > bw), Parzen, quadratic
 * spectral (1 for |x| <= 1e-8); 0 for any other identifier. */
KVN_API double kernel_weight(int64_t j, int64_t bw, int32_t kernel_id);
/* omega (p x p) = (Gamma_0 + sum_j w_j (Gamma_j + Gamma_j^T)) / n for j = 1..min(L, n - 1),
 * the weights at j / (min(L, n - 1) + 1), Gamma_j = sum_t r_t r_(t+j)^T. r is used as given
 * (the caller centres it); gamma is p x p scratch. */
KVN_API void kvn_hac_estimator_matmul(const double *r, int32_t kernel_id, int64_t L, int64_t n,
                                      int64_t p, double *gamma, double *omega);

/* ---- Wald statistics (diag/wald) -------------------------------------------------------------
 *
 * vech of a symmetric p x p matrix: its upper triangle row by row, q = p(p + 1)/2 entries.
 * A target pair a = A(i,j), b = A(j,i) is symmetric when a == b or |a - b| is finite and at
 * most atol + rtol |b|; the HAC tests use atol = 1e-8, rtol = 1e-5. */

/* Values of `bandwidth_mode`: the caller's bandwidth, the Wooldridge rule, the Andrews rule
 * over the moment columns, or Wooldridge for Bartlett and Andrews otherwise. */
#define WALD_BW_MANUAL 0
#define WALD_BW_WOOLDRIDGE 1
#define WALD_BW_ANDREWS 2
#define WALD_BW_AUTO 3

/* n dev^T omega^-1 dev, dev = mean - target (p), through the Cholesky factor of omega, or
 * partial-pivot LU of a copy of it in factor when Cholesky fails. stat is NaN on entry;
 * DIAG_SINGULAR (stat NaN) when LU fails too. A result in (-1e-12, 0) is reported as 0.
 * Scratch: dev (p), factor (p x p), pivot (p), solved (p). */
KVN_API int32_t kvn_wald_stat_from_mean_and_cov(const double *mean, const double *target,
                                                const double *omega, int64_t n, int64_t p,
                                                double *dev, double *factor, int64_t *pivot,
                                                double *solved, double *stat);
/* vec (q) = vech(target); DIAG_BAD_SHAPE at the first asymmetric pair, the entries before it
 * written. */
KVN_API int32_t kvn_fill_symmetric_target_vec(const double *target, int64_t p, double *vec,
                                              double atol, double rtol);
/* Row t of out (stride ld_out) = vech(x_t x_t^T); returns 0. */
KVN_API int32_t kvn_symmetric_outer_prod_2dim(const double *x, int64_t n, int64_t p,
                                              int64_t ld_out, double *out);

/* HAC Wald tests that the moments' mean equals a target: the column means of x (n x p)
 * against target (p), the covariance of x (divisor n) or its raw second moments against the
 * symmetric target (p x p). The moments are centred, their HAC long-run covariance taken with
 * the kernel and bandwidth mode given (bandwidth at most n - 1), and the Wald statistic
 * formed as above. Each takes a float64 arena and an int64 pivot array of the lengths its
 * sizer returns ({f64, i64}; i64 = q, the number of moments).
 * DIAG_TOO_FEW_OBS for n < 2, DIAG_BAD_SHAPE for an asymmetric target, DIAG_BAD_ARG for a
 * kernel identifier outside 0..2, an unknown mode or a negative manual bandwidth: stat
 * untouched on all three. DIAG_SINGULAR: stat NaN. */
/* {p(n + 3p + 4), p}. */
KVN_API kvn_arena_req kvn_wald_mean_hac_arena_size(int64_t n, int64_t p);
/* {n(p + q) + q(3q + 5), q} with q = p(p + 1)/2. */
KVN_API kvn_arena_req kvn_wald_covariance_hac_arena_size(int64_t n, int64_t p);
/* {q(n + 3q + 5), q} with q = p(p + 1)/2. */
KVN_API kvn_arena_req kvn_wald_second_moment_hac_arena_size(int64_t n, int64_t p);
KVN_API int32_t kvn_wald_mean_hac(const double *x, const double *target, int64_t n, int64_t p,
                                  int32_t kernel_id, int32_t bandwidth_mode,
                                  int64_t manual_bandwidth, double *arena, int64_t *pivot,
                                  double *stat);
KVN_API int32_t kvn_wald_covariance_hac(const double *x, const double *target, int64_t n,
                                        int64_t p, int32_t kernel_id, int32_t bandwidth_mode,
                                        int64_t manual_bandwidth, double *arena, int64_t *pivot,
                                        double *stat);
KVN_API int32_t kvn_wald_second_moment_hac(const double *x, const double *target, int64_t n,
                                           int64_t p, int32_t kernel_id, int32_t bandwidth_mode,
                                           int64_t manual_bandwidth, double *arena,
                                           int64_t *pivot, double *stat);

KVN_EXTERN_C_END

#endif
