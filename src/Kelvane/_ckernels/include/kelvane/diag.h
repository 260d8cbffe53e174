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
 * `_arena_size` companion returns (kvn_arena_req.f64; .i64 is 0 for all of them). The arena
 * need not be initialised and holds nothing between calls. The sizers are plain signed 64-bit
 * arithmetic without validation; they wrap rather than trap on absurd dimensions. */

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

KVN_EXTERN_C_END

#endif
