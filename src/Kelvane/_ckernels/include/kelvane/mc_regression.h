/* Monte Carlo regression stages: OLS, ridge and the ridge grid search, lasso and elastic net
 * by coordinate descent with their grid searches, and the LARS-lasso path. */
#ifndef KELVANE_MC_REGRESSION_H
#define KELVANE_MC_REGRESSION_H

#include "kelvane/api.h"
#include "kelvane/monte_carlo.h"

KVN_EXTERN_C_BEGIN

/* ---- fit record and statuses --------------------------------------------------------------
 *
 * Statuses are int64 in the record and the solvers and int32 from the runners. After any
 * failure the coefficients, both sums of squares and the standard errors are NaN. */
#define REG_NOT_POSDEF ((int64_t)-1501)    /* the (scaled, penalised) Gram matrix did not factor */
#define REG_NOT_CONVERGED ((int64_t)-1502) /* iteration limit, no usable grid point, or unset */

/* How a runner and its fit communicate. tss is always taken about the mean of y. */
typedef struct kvn_mc_fit_result {
    int64_t n;    /* rows of X, entries of y */
    int64_t p;    /* columns of X, coefficients */
    double *coef; /* p coefficients */
    double *se;   /* p standard errors, or null (OLS only) */
    double rss;   /* residual sum of squares of coef */
    double tss;   /* total sum of squares of y about its mean */
    int64_t status;
} kvn_mc_fit_result;

KVN_STATIC_ASSERT(offsetof(kvn_mc_fit_result, coef) == 16, "kvn_mc_fit_result.coef");
KVN_STATIC_ASSERT(offsetof(kvn_mc_fit_result, se) == 24, "kvn_mc_fit_result.se");
KVN_STATIC_ASSERT(offsetof(kvn_mc_fit_result, rss) == 32, "kvn_mc_fit_result.rss");
KVN_STATIC_ASSERT(offsetof(kvn_mc_fit_result, tss) == 40, "kvn_mc_fit_result.tss");
KVN_STATIC_ASSERT(offsetof(kvn_mc_fit_result, status) == 48, "kvn_mc_fit_result.status");
KVN_STATIC_ASSERT(sizeof(kvn_mc_fit_result) == 56, "kvn_mc_fit_result size");

/* ---- stage layout -------------------------------------------------------------------------
 *
 * Input slice: X (n x p, row-major), y (n), then the stage's work arena; the work-arena
 * sizers return the length of the whole slice. When a payload's `intercept` is set, column 0
 * of X is the intercept column of ones: it is not penalised (and, in the sparse fits, the
 * other columns are centred about their means). Output slice: coef (p), rss, tss; OLS then
 * appends p standard errors. Status slice: entry 0 receives the fit status. Criteria of the
 * grid searches: 1 scores n ln(rss/n) + 2 df, 3 scores rss, anything else n ln(rss/n) +
 * ln(n) df (minus infinity when rss <= 0). */

typedef struct kvn_mc_ols_payload {
    int64_t n, p;
} kvn_mc_ols_payload;
typedef struct kvn_mc_ridge_payload {
    int64_t n, p;
    int32_t intercept;
    double alpha;
} kvn_mc_ridge_payload;
typedef struct kvn_mc_ridge_gs_payload {
    const double *alphas; /* n_alpha penalties */
    int64_t n, p, n_alpha, criterion;
    int32_t intercept;
} kvn_mc_ridge_gs_payload;
typedef struct kvn_mc_lasso_payload {
    int64_t n, p;
    int32_t intercept;
    int64_t max_iter;
    double tol, alpha;
} kvn_mc_lasso_payload;
typedef struct kvn_mc_lasso_gs_payload {
    const double *alphas;
    int64_t n, p, n_alpha;
    int32_t intercept;
    int64_t max_steps;
    double alpha_min;
} kvn_mc_lasso_gs_payload;
typedef struct kvn_mc_elastic_net_payload {
    int64_t n, p;
    int32_t intercept;
    int64_t max_iter;
    double tol, alpha, l1_ratio;
} kvn_mc_elastic_net_payload;
typedef struct kvn_mc_elastic_net_gs_payload {
    const double *alphas;
    int64_t n, p, n_alpha, criterion;
    int32_t intercept;
    int64_t max_iter;
    double tol, l1_ratio;
} kvn_mc_elastic_net_gs_payload;

KVN_STATIC_ASSERT(sizeof(kvn_mc_ols_payload) == 16, "kvn_mc_ols_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_ridge_payload, intercept) == 16, "kvn_mc_ridge_payload.intercept");
KVN_STATIC_ASSERT(offsetof(kvn_mc_ridge_payload, alpha) == 24, "kvn_mc_ridge_payload.alpha");
KVN_STATIC_ASSERT(sizeof(kvn_mc_ridge_payload) == 32, "kvn_mc_ridge_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_ridge_gs_payload, criterion) == 32, "kvn_mc_ridge_gs_payload.criterion");
KVN_STATIC_ASSERT(offsetof(kvn_mc_ridge_gs_payload, intercept) == 40, "kvn_mc_ridge_gs_payload.intercept");
KVN_STATIC_ASSERT(sizeof(kvn_mc_ridge_gs_payload) == 48, "kvn_mc_ridge_gs_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_lasso_payload, max_iter) == 24, "kvn_mc_lasso_payload.max_iter");
KVN_STATIC_ASSERT(offsetof(kvn_mc_lasso_payload, alpha) == 40, "kvn_mc_lasso_payload.alpha");
KVN_STATIC_ASSERT(sizeof(kvn_mc_lasso_payload) == 48, "kvn_mc_lasso_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_lasso_gs_payload, intercept) == 32, "kvn_mc_lasso_gs_payload.intercept");
KVN_STATIC_ASSERT(offsetof(kvn_mc_lasso_gs_payload, alpha_min) == 48, "kvn_mc_lasso_gs_payload.alpha_min");
KVN_STATIC_ASSERT(sizeof(kvn_mc_lasso_gs_payload) == 56, "kvn_mc_lasso_gs_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_elastic_net_payload, l1_ratio) == 48, "kvn_mc_elastic_net_payload.l1_ratio");
KVN_STATIC_ASSERT(sizeof(kvn_mc_elastic_net_payload) == 56, "kvn_mc_elastic_net_payload size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_elastic_net_gs_payload, intercept) == 40, "kvn_mc_elastic_net_gs_payload.intercept");
KVN_STATIC_ASSERT(offsetof(kvn_mc_elastic_net_gs_payload, l1_ratio) == 64, "kvn_mc_elastic_net_gs_payload.l1_ratio");
KVN_STATIC_ASSERT(sizeof(kvn_mc_elastic_net_gs_payload) == 72, "kvn_mc_elastic_net_gs_payload size");

/* ---- runners ------------------------------------------------------------------------------
 *
 * Each fills a fit record (coef = output, rss = tss = NaN, status REG_NOT_CONVERGED), runs its
 * fit on the input slice, writes rss and tss to output[p] and output[p + 1] and the status to
 * status_out[0], and returns the status. Only the elastic-net grid runner uses its work slice
 * (n_alpha int64 statuses). */
KVN_API int32_t kvn_mc_ols_runner(int64_t rep, double *input, double *output, double *work,
                                  int64_t *status_out, const void *payload);
KVN_API int32_t kvn_mc_ridge_runner(int64_t rep, double *input, double *output, double *work,
                                    int64_t *status_out, const void *payload);
KVN_API int32_t kvn_mc_ridge_gs_runner(int64_t rep, double *input, double *output, double *work,
                                       int64_t *status_out, const void *payload);
KVN_API int32_t kvn_mc_lasso_runner(int64_t rep, double *input, double *output, double *work,
                                    int64_t *status_out, const void *payload);
KVN_API int32_t kvn_mc_lasso_gs_runner(int64_t rep, double *input, double *output, double *work,
                                       int64_t *status_out, const void *payload);
KVN_API int32_t kvn_mc_elastic_net_runner(int64_t rep, double *input, double *output,
                                          double *work, int64_t *status_out,
                                          const void *payload);
KVN_API int32_t kvn_mc_elastic_net_gs_runner(int64_t rep, double *input, double *output,
                                             double *work, int64_t *status_out,
                                             const void *payload);

/* ---- work-arena sizers (whole input slice; plain signed arithmetic that wraps) ------------
 * With e = p - 1 when `intercept` is non-zero, else p (the penalised coefficients). */

/* {n + n p + p(2p + 2), 0}: L, G (p x p each), rhs, unit (p each). */
KVN_API kvn_arena_req kvn_mc_ols_work_arena_size(int64_t n, int64_t p);
/* {n + n p + p(3p + 2), 0}: L, G, G0 (p x p each), r, col (p each). */
KVN_API kvn_arena_req kvn_mc_ridge_work_arena_size(int64_t n, int64_t p);
/* {n + n p + p(3p + 3), 0}: G, A, L (p x p each), r, coef_work, col (p each). */
KVN_API kvn_arena_req kvn_mc_ridge_gs_work_arena_size(int64_t n, int64_t p);
/* {n + n p + p(2p + 2), 0}: G, Gc (p x p each), r, w (p each). */
KVN_API kvn_arena_req kvn_mc_lasso_work_arena_size(int64_t n, int64_t p);
/* {n + n p + p(2p + 1) + (max_steps + 1)(e + 1) + e(e + n_alpha + 8), 0}: G, Gc, r, knots
 * (max_steps + 1), path coefficients ((max_steps + 1) x e), grid coefficients (n_alpha x e),
 * LARS work (e^2 + 8e). */
KVN_API kvn_arena_req kvn_mc_lasso_gs_work_arena_size(int64_t n, int64_t p, int32_t intercept,
                                                      int64_t n_alpha, int64_t max_steps);
/* As the lasso. */
KVN_API kvn_arena_req kvn_mc_elastic_net_work_arena_size(int64_t n, int64_t p);
/* {n + n p + p(2p + 3) + e(3e + n_alpha + 1), n_alpha}: G, Gc, r, grid coefficients
 * (n_alpha x e), Gb, warm (p each), degrees-of-freedom work (3e^2 + e); the second word is
 * the work slice of int64 statuses. */
KVN_API kvn_arena_req kvn_mc_elastic_net_gs_work_arena_size(int64_t n, int64_t p,
                                                            int32_t intercept, int64_t n_alpha);

/* ---- fits ---------------------------------------------------------------------------------
 *
 * Each runs its solver on X (fit->n x fit->p) and y and closes with the epilogue: on success
 * rss of fit->coef and tss (both 0 when n < 1), on failure NaN coefficients, sums and standard
 * errors. Arena arguments are the slices of the sizers above, in arena order. Nothing checks
 * n, p or the slice lengths. */

/* OLS on the unscaled normal equations; standard errors (when fit->se is set) from the
 * Cholesky factor, NaN when n <= p. */
KVN_API void kvn_mc_ols_fit(const double *X, const double *y, kvn_mc_fit_result *fit, double *L,
                            double *G, double *rhs, double *unit);
KVN_API void kvn_mc_ridge_fit(const double *X, const double *y, int64_t intercept,
                              kvn_mc_fit_result *fit, double *L, double *G, double *G0, double *r,
                              double *col, double alpha);
KVN_API void kvn_mc_ridge_gs_fit(const double *X, const double *y, const double *alphas,
                                 int64_t n_alpha, int64_t criterion, int64_t intercept,
                                 kvn_mc_fit_result *fit, double *G, double *A, double *L,
                                 double *r, double *coef_work, double *col);
KVN_API void kvn_mc_lasso_fit(const double *X, const double *y, int64_t intercept,
                              int64_t max_iter, kvn_mc_fit_result *fit, double *G, double *Gc,
                              double *r, double *w, double alpha, double tol);
KVN_API void kvn_mc_elastic_net_fit(const double *X, const double *y, int64_t intercept,
                                    int64_t max_iter, kvn_mc_fit_result *fit, double *G,
                                    double *Gc, double *r, double *w, double alpha,
                                    double l1_ratio, double tol);
KVN_API void kvn_mc_elastic_net_gs_fit(const double *X, const double *y, const double *alphas,
                                       int64_t n_alpha, int64_t criterion, int64_t intercept,
                                       int64_t max_iter, kvn_mc_fit_result *fit, double *G,
                                       double *Gc, double *r, double *path, int64_t *statuses,
                                       double *Gb, double *warm, double *dof_work,
                                       double l1_ratio, double tol);
/* The smallest in-sample rss along the grid, from one LARS path; an empty grid (n_alpha < 1)
 * reports REG_NOT_CONVERGED with NaN outputs. */
KVN_API void kvn_mc_lasso_gs_fit(const double *X, const double *y, const double *alphas,
                                 int64_t n_alpha, int64_t intercept, int64_t max_steps,
                                 kvn_mc_fit_result *fit, double *G, double *Gc, double *r,
                                 double *knots, double *coefs, double *path, double *work,
                                 double alpha_min);

/* ---- solvers ------------------------------------------------------------------------------ */

/* coef = (X^T X)^-1 X^T y through the Cholesky factor L (p x p); G (p x p) and rhs (p) are
 * scratch. *status: 0, or REG_NOT_POSDEF with NaN coefficients. */
KVN_API void kvn_ols_chol_solve(const double *X, const double *y, int64_t n, int64_t p,
                                double *coef, double *L, int64_t *status, double *G,
                                double *rhs);
/* coef = (G + alpha D)^-1 r with G = X^T X / n, r = X^T y / n and D the identity without its
 * (0, 0) entry when intercept is non-zero; *df = trace((G + alpha D)^-1 G). G0 (p x p), r and
 * col (p) are scratch. *status: 0, or REG_NOT_POSDEF with NaN coefficients and df. */
KVN_API void kvn_chol_solve_L2(const double *X, const double *y, int64_t n, int64_t p,
                               int64_t intercept, double *coef, double *L, double *df,
                               int64_t *status, double *G, double *G0, double *r, double *col,
                               double alpha);
/* The ridge fit over alphas with the smallest score by `criterion` (the first point is
 * always taken; among equal scores the earliest stays). Note the scratch order: G, A, r, L,
 * coef_work, col. n_alpha < 1 writes nothing after G and r. */
KVN_API void kvn_ridge_grid_search(const double *X, const double *y, int64_t n, int64_t p,
                                   const double *alphas, int64_t n_alpha, int64_t criterion,
                                   int64_t intercept, double *best_alpha, double *best_coef,
                                   double *best_score, int64_t *status, double *G, double *A,
                                   double *r, double *L, double *coef_work, double *col);
/* Cyclic coordinate descent on (1/2) b^T G b - r^T b + alpha |b|_1 from b = 0, G e x e and
 * symmetric (a Gram matrix: its rows serve as its columns); Gb (e) tracks G b. Converged
 * (0) when a sweep moves no coordinate by tol or more. */
KVN_API int64_t kvn_lasso_gram_cd(const double *G, const double *r, int64_t e, int64_t max_iter,
                                  double *beta, double *Gb, double alpha, double tol);
/* As kvn_lasso_gram_cd on (1/2) b^T (G + l2 I) b - r^T b + l1 |b|_1, started from beta0
 * (which may be the same array as Gb). */
KVN_API int64_t kvn_en_gram_cd(const double *G, const double *r, int64_t e, const double *beta0,
                               int64_t max_iter, double *beta, double *Gb, double l1, double l2,
                               double tol);
/* Warm-started elastic net along the grid, from the largest penalty down when the grid
 * increases; path row g and statuses[g] belong to alphas[g]. */
KVN_API void kvn_en_gram_cd_path(const double *G, const double *r, int64_t e,
                                 const double *alphas, int64_t n_alpha, int64_t max_iter,
                                 double *path, int64_t *statuses, double *Gb, double *warm,
                                 double l1_ratio, double tol);
/* (1 if intercept) + trace((G_A + l2 I)^-1 G_A) over the active set |beta_j| > tol; the
 * active count when that matrix does not factor. work: 3e^2 + e. */
KVN_API double kvn_en_active_dof(const double *G, const double *beta, int64_t e,
                                 int64_t intercept, double *work, double l2, double tol);
/* The LARS-lasso path of (1/2) b^T G b - r^T b + C |b|_1 (G symmetric) as C falls from max |r_j| to
 * alpha_min: knots (decreasing C) and coefs (one row of e per knot), at most max_steps + 1
 * of each; work: e^2 + 8e. Returns 0, or REG_NOT_CONVERGED when the step limit is reached or
 * the active Gram matrix is singular. */
KVN_API int64_t kvn_lars_lasso_gram(const double *G, const double *r, int64_t e,
                                    int64_t max_steps, double *knots, double *coefs,
                                    int64_t *n_knots, double *work, double alpha_min);
/* out (n_alpha x e) = the path at each penalty, linear between knots: zeros at or above the
 * first knot, the last row at or below the last (zeros when n_knots < 1). */
KVN_API void kvn_lasso_path_eval(const double *knots, const double *coefs, int64_t n_knots,
                                 int64_t e, const double *alphas, int64_t n_alpha, double *out);

KVN_EXTERN_C_END

#endif
