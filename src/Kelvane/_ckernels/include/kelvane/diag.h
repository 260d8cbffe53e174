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

KVN_EXTERN_C_END

#endif
