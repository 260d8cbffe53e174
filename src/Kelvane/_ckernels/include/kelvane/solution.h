/* Model solver: model record, result records, callback types, status codes and kernels.
 *
 * A model of n_var equations F(x_{t+1}, x_t, x_{t-1}, e_t; params) = 0 is described by the
 * caller through compiled residual callbacks. The solver finds the steady state by Newton,
 * linearises by complex steps into A x_{t+1} = B x_t + C x_{t-1} + D e_t, solves the Klein
 * pencil through a caller-supplied zgges (static variables eliminated first) and, on
 * request, the second-order perturbation from bicomplex-step Hessians. The first-order
 * policy is x_t = [hx; gx] s_{t-1} + bu e_t in deviations from the steady state, s being
 * the first n_state variables. No LAPACK is linked: the caller passes zgges, dgeqrf and
 * dormqr by address. */
#ifndef KELVANE_SOLUTION_H
#define KELVANE_SOLUTION_H

#include "kelvane/api.h"
#include "kelvane/common.h"

KVN_EXTERN_C_BEGIN

/* ---- status codes ---------------------------------------------------------------------------
 *
 * int64; 0 is success. The entry points (kvn_klein_linearize, kvn_klein_solve1,
 * kvn_sgu_klein_solve2, kvn_klein_from_pencil) return only 0 or a -5xx code; the inner
 * routines return their own families when called directly. "Singular" means an exact zero
 * pivot in a partial-pivoting LU (LA_SINGULAR); the LU's LA_BAD_ARG (empty system or, in
 * kvn_solve, an allocation failure) is reported under the same code. */
#define KLEIN_SINGULAR (-301)             /* klein_postproc: Z11 or S11 exactly singular */
#define KLEIN_NO_STATES (-302)            /* klein_postproc: no predetermined pencil entry */
#define KLEIN_QZ_FAILED (-401)            /* klein_qz: zgges returned INFO != 0 */
#define SOLVE_NEWTON_SINGULAR (-501)      /* steady-state Newton met a singular Jacobian */
#define SOLVE_NEWTON_FAILED (-502)        /* steady-state Newton did not converge */
#define SOLVE_QZ_FAILED (-503)            /* klein_qz failed */
#define SOLVE_POSTPROC_FAILED (-504)      /* post-processing or shock-impact system singular */
#define SOLVE_NO_STATES (-505)            /* no backward-only or mixed variable */
#define SOLVE_SECOND_ORDER_FAILED (-506)  /* kvn_second_order: SECOND_ORDER_SINGULAR */
#define SOLVE_SIGMA_SINGULAR (-507)       /* kvn_second_order: SECOND_ORDER_SIGMA_SINGULAR */
#define SOLVE_PARTITION_FAILED (-508)     /* a variable has timing flags 0, or a count < 0 */
#define SOLVE_ROTATE_FAILED (-509)        /* the static-column rotation failed */
#define SOLVE_STATIC_SINGULAR (-510)      /* the static-variable system is singular */
#define PENCIL_UNUSED_VARIABLE (-601)     /* kvn_pencil_partition: a variable has flags 0 */
#define PENCIL_LAPACK_FAILED (-602)       /* kvn_pencil_rotate_static: dgeqrf/dormqr INFO != 0 */
#define RESIDUAL_PATH_NO_MEMORY (-701)    /* kvn_residual_path: buffer allocation failed */
#define SECOND_ORDER_SINGULAR (-801)      /* state-block or shock-block system singular */
#define SECOND_ORDER_SIGMA_SINGULAR (-802) /* risk-correction system singular */
#define NEWTON_SINGULAR (-901)            /* kvn_steady_state_newton: zero Jacobian pivot */
#define NEWTON_NO_CONVERGENCE (-902)      /* iteration limit, or a residual not finite */

/* Values of kvn_klein_result.determinacy. */
#define KLEIN_DETERMINATE 0
#define KLEIN_TOO_FEW_STABLE (-1) /* fewer stable roots than predetermined entries */
#define KLEIN_TOO_MANY_STABLE 1   /* more stable roots than predetermined entries */
#define KLEIN_NOT_COMPUTED 2

/* Timing-flag bits of kvn_model.var_flags; other bits play no part. A byte of 0 is invalid,
 * one with neither bit marks a static variable. */
#define KVN_FLAG_LAGGED 1
#define KVN_FLAG_LED 4

/* ---- callback and routine-pointer types -------------------------------------------------------
 *
 * Complex arrays are interleaved (real, imaginary) float64 pairs; bicomplex arrays hold four
 * float64 per element: (real, i1, i2, i1·i2), with i1² = i2² = -1 and i1·i2 = i2·i1. All are
 * called on the thread that runs the kernel, one call at a time. */

/* The model residual in complex arithmetic: out (n_var) = F(lead, cur, lag, shocks; params),
 * array lengths n_var, n_var, n_var, n_exog, n_params, n_var. It writes every entry of out
 * (which is not cleared between calls), changes none of its inputs, and must be analytic in
 * its arguments (no abs or comparisons on imaginary parts) for the complex steps to be exact. */
typedef void (*kvn_residual_fn)(const double *lead, const double *cur, const double *lag,
                                const double *shocks, const double *params, double *out);
/* The same residual in bicomplex arithmetic (second order only). */
typedef void (*kvn_residual_bc_fn)(const double *lead, const double *cur, const double *lag,
                                   const double *shocks, const double *params, double *out);

/* LAPACK calling sequences, Fortran convention: every argument by reference, INTEGER and
 * LOGICAL 32-bit, CHARACTER one byte, column-major matrices, no trailing string lengths. */

/* The eigenvalue selector zgges calls: a 32-bit LOGICAL (not a C bool) from one complex128
 * alpha and one complex128 beta. */
typedef int32_t (*kvn_zgges_select_fn)(const double *alpha, const double *beta);
/* zgges (21 arguments). */
typedef void (*kvn_zgges_fn)(const char *jobvsl, const char *jobvsr, const char *sort,
                             kvn_zgges_select_fn selctg, const int32_t *n, double *a,
                             const int32_t *lda, double *b, const int32_t *ldb, int32_t *sdim,
                             double *alpha, double *beta, double *vsl, const int32_t *ldvsl,
                             double *vsr, const int32_t *ldvsr, double *work,
                             const int32_t *lwork, double *rwork, int32_t *bwork,
                             int32_t *info);
/* dgeqrf (8 arguments). */
typedef void (*kvn_dgeqrf_fn)(const int32_t *m, const int32_t *n, double *a, const int32_t *lda,
                              double *tau, double *work, const int32_t *lwork, int32_t *info);
/* dormqr (13 arguments). a is not const: reference implementations restore it but write it
 * while they work. */
typedef void (*kvn_dormqr_fn)(const char *side, const char *trans, const int32_t *m,
                              const int32_t *n, const int32_t *k, double *a, const int32_t *lda,
                              const double *tau, double *c, const int32_t *ldc, double *work,
                              const int32_t *lwork, int32_t *info);

/* A function of four int64 returning int64, the target of spike_call. */
typedef int64_t (*spike_call_fn)(int64_t a, int64_t b, int64_t c, int64_t d);

/* ---- records ----------------------------------------------------------------------------------
 *
 * Row-major float64 matrices without padding; three-index blocks are rows x (a·b) matrices,
 * pair (p, q) in column p·b + q. Every pointer is the caller's and borrowed for one call. */

/* The model (read only). Contract, not checked: n_var = n_state + n_ctrl, and the variables
 * with flag bit 1 (the predetermined ones) are exactly variables 0 .. n_state - 1. */
typedef struct kvn_model {
    kvn_residual_fn residual;       /* F in complex arithmetic */
    kvn_zgges_fn zgges;
    kvn_dgeqrf_fn dgeqrf;
    kvn_dormqr_fn dormqr;
    const double *x_guess;          /* n_var: start of the steady-state search */
    const double *params;           /* n_params: passed to both residuals */
    const uint8_t *var_flags;       /* n_var: KVN_FLAG_LAGGED | KVN_FLAG_LED bits */
    int64_t n_var;
    int64_t n_state;
    int64_t n_ctrl;
    int64_t n_exog;
    int64_t n_params;
    kvn_residual_bc_fn residual_bc; /* F in bicomplex arithmetic (second order only) */
    const double *shock_cov;        /* n_exog x n_exog covariance (second order only) */
} kvn_model;

/* First-order result: the caller sets every pointer, the solver fills arrays and scalars.
 * N is the pencil dimension from kvn_pencil_dim(var_flags, n_var). */
typedef struct kvn_klein_result {
    double *x_ss;        /* n_var: steady state (last Newton iterate on failure) */
    double *A;           /* n_var x n_var: dF/dx_{t+1} */
    double *B;           /* n_var x n_var: -dF/dx_t */
    double *C;           /* n_var x n_var: -dF/dx_{t-1} */
    double *D;           /* n_var x n_exog: -dF/de_t */
    double *S;           /* complex N x N: triangular Schur factor of the left matrix */
    double *T;           /* complex N x N: triangular Schur factor of the right matrix */
    double *Z;           /* complex N x N: right Schur vectors */
    double *gx;          /* n_ctrl x n_state */
    double *hx;          /* n_state x n_state */
    double *eig;         /* complex N: T_ii / S_ii of the ordered pencil */
    int64_t determinacy; /* KLEIN_DETERMINATE, _TOO_FEW_STABLE, _TOO_MANY_STABLE, _NOT_COMPUTED */
    double *transition;  /* (n_state + n_ctrl)^2: [[hx, 0], [gx, 0]] */
    double *bu;          /* n_var x n_exog: shock impact, variable order */
    int64_t *perm;       /* n_var: variables by class (static, backward, mixed, forward) */
    int64_t n_static;    /* flags without bits 1 and 4 */
    int64_t n_bwd;       /* bit 1 only */
    int64_t n_mixed;     /* bits 1 and 4 */
    int64_t n_fwd;       /* bit 4 only */
} kvn_klein_result;

/* Second-order result (caller-allocated arrays). E = 3 n_var + n_exog; the policy is
 * x_t = G1 s + bu u + ½ G_ss (s⊗s) + G_su (s⊗u) + ½ G_uu (u⊗u) + ½ G_σσ, state rows h*,
 * control rows g*. */
typedef struct kvn_sgu_result {
    double *H;   /* n_var x E x E: Hessians in the order [x_{t-1}, x_t, x_{t+1}, e_t] */
    double *hu;  /* n_state x n_exog: the state rows of bu */
    double *gxx; /* n_ctrl x n_state^2 */
    double *hxx; /* n_state x n_state^2 */
    double *gxu; /* n_ctrl x (n_state n_exog) */
    double *hxu; /* n_state x (n_state n_exog) */
    double *guu; /* n_ctrl x n_exog^2 */
    double *huu; /* n_state x n_exog^2 */
    double *gss; /* n_ctrl */
    double *hss; /* n_state */
} kvn_sgu_result;

/* Layout checks: callers fill these records by address from other languages. */
KVN_STATIC_ASSERT(sizeof(void *) == 8, "the solver records assume 64-bit pointers");
KVN_STATIC_ASSERT(offsetof(kvn_model, residual) == 0, "kvn_model.residual");
KVN_STATIC_ASSERT(offsetof(kvn_model, zgges) == 8, "kvn_model.zgges");
KVN_STATIC_ASSERT(offsetof(kvn_model, dgeqrf) == 16, "kvn_model.dgeqrf");
KVN_STATIC_ASSERT(offsetof(kvn_model, dormqr) == 24, "kvn_model.dormqr");
KVN_STATIC_ASSERT(offsetof(kvn_model, x_guess) == 32, "kvn_model.x_guess");
KVN_STATIC_ASSERT(offsetof(kvn_model, params) == 40, "kvn_model.params");
KVN_STATIC_ASSERT(offsetof(kvn_model, var_flags) == 48, "kvn_model.var_flags");
KVN_STATIC_ASSERT(offsetof(kvn_model, n_var) == 56, "kvn_model.n_var");
KVN_STATIC_ASSERT(offsetof(kvn_model, n_state) == 64, "kvn_model.n_state");
KVN_STATIC_ASSERT(offsetof(kvn_model, n_ctrl) == 72, "kvn_model.n_ctrl");
KVN_STATIC_ASSERT(offsetof(kvn_model, n_exog) == 80, "kvn_model.n_exog");
KVN_STATIC_ASSERT(offsetof(kvn_model, n_params) == 88, "kvn_model.n_params");
KVN_STATIC_ASSERT(offsetof(kvn_model, residual_bc) == 96, "kvn_model.residual_bc");
KVN_STATIC_ASSERT(offsetof(kvn_model, shock_cov) == 104, "kvn_model.shock_cov");
KVN_STATIC_ASSERT(sizeof(kvn_model) == 112, "kvn_model size");
KVN_STATIC_ASSERT(offsetof(kvn_klein_result, x_ss) == 0, "kvn_klein_result.x_ss");
KVN_STATIC_ASSERT(offsetof(kvn_klein_result, A) == 8, "kvn_klein_result.A");
KVN_STATIC_ASSERT(offsetof(kvn_klein_result, B) == 16, "kvn_klein_result.B");
KVN_STATIC_ASSERT(offsetof(kvn_klein_result, C) == 24, "kvn_klein_result.C");
KVN_STATIC_ASSERT(offsetof(kvn_klein_result, D) == 32, "kvn_klein_result.D");
KVN_STATIC_ASSERT(offsetof(kvn_klein_result, S) == 40, "kvn_klein_result.S");
KVN_STATIC_ASSERT(offsetof(kvn_klein_result, T) == 48, "kvn_klein_result.T");
KVN_STATIC_ASSERT(offsetof(kvn_klein_result, Z) == 56, "kvn_klein_result.Z");
KVN_STATIC_ASSERT(offsetof(kvn_klein_result, gx) == 64, "kvn_klein_result.gx");
KVN_STATIC_ASSERT(offsetof(kvn_klein_result, hx) == 72, "kvn_klein_result.hx");
KVN_STATIC_ASSERT(offsetof(kvn_klein_result, eig) == 80, "kvn_klein_result.eig");
KVN_STATIC_ASSERT(offsetof(kvn_klein_result, determinacy) == 88, "kvn_klein_result.determinacy");
KVN_STATIC_ASSERT(offsetof(kvn_klein_result, transition) == 96, "kvn_klein_result.transition");
KVN_STATIC_ASSERT(offsetof(kvn_klein_result, bu) == 104, "kvn_klein_result.bu");
KVN_STATIC_ASSERT(offsetof(kvn_klein_result, perm) == 112, "kvn_klein_result.perm");
KVN_STATIC_ASSERT(offsetof(kvn_klein_result, n_static) == 120, "kvn_klein_result.n_static");
KVN_STATIC_ASSERT(offsetof(kvn_klein_result, n_bwd) == 128, "kvn_klein_result.n_bwd");
KVN_STATIC_ASSERT(offsetof(kvn_klein_result, n_mixed) == 136, "kvn_klein_result.n_mixed");
KVN_STATIC_ASSERT(offsetof(kvn_klein_result, n_fwd) == 144, "kvn_klein_result.n_fwd");
KVN_STATIC_ASSERT(sizeof(kvn_klein_result) == 152, "kvn_klein_result size");
KVN_STATIC_ASSERT(offsetof(kvn_sgu_result, H) == 0, "kvn_sgu_result.H");
KVN_STATIC_ASSERT(offsetof(kvn_sgu_result, hu) == 8, "kvn_sgu_result.hu");
KVN_STATIC_ASSERT(offsetof(kvn_sgu_result, gxx) == 16, "kvn_sgu_result.gxx");
KVN_STATIC_ASSERT(offsetof(kvn_sgu_result, hxx) == 24, "kvn_sgu_result.hxx");
KVN_STATIC_ASSERT(offsetof(kvn_sgu_result, gxu) == 32, "kvn_sgu_result.gxu");
KVN_STATIC_ASSERT(offsetof(kvn_sgu_result, hxu) == 40, "kvn_sgu_result.hxu");
KVN_STATIC_ASSERT(offsetof(kvn_sgu_result, guu) == 48, "kvn_sgu_result.guu");
KVN_STATIC_ASSERT(offsetof(kvn_sgu_result, huu) == 56, "kvn_sgu_result.huu");
KVN_STATIC_ASSERT(offsetof(kvn_sgu_result, gss) == 64, "kvn_sgu_result.gss");
KVN_STATIC_ASSERT(offsetof(kvn_sgu_result, hss) == 72, "kvn_sgu_result.hss");
KVN_STATIC_ASSERT(sizeof(kvn_sgu_result) == 80, "kvn_sgu_result size");

/* ---- entry points (solution/solve) -------------------------------------------------------------
 *
 * The caller computes N = kvn_pencil_dim(var_flags, n_var), allocates the result arrays,
 * sizes `arena` (float64) and `iwork` (int64) with the matching arena-size function and
 * reads both the status and `determinacy`: a status of 0 does not mean a determinate model.
 * Each entry point leaves the first 2·n_state·(n_state + n_ctrl) float64 of the arena
 * (none when that is negative) untouched and works in the rest. Fields are written in step
 * order (x_ss, A..D, perm and the counts, the pencil solution, then hu, H and the
 * second-order blocks); a failing step leaves what earlier steps wrote. */

/* Steady state (Newton, at most 50 iterations, tolerance 1e-12), A..D at it, and the variable
 * classes: 0, SOLVE_NEWTON_SINGULAR, SOLVE_NEWTON_FAILED or SOLVE_PARTITION_FAILED. A
 * negative n_var, n_state, n_ctrl, n_exog or n_params returns SOLVE_PARTITION_FAILED before
 * anything is written or any callback runs (so from all three entry points). */
KVN_API int64_t kvn_klein_linearize(const kvn_model *model, kvn_klein_result *res,
                                    double *arena, int64_t *iwork);
/* kvn_klein_linearize, then kvn_klein_from_pencil. */
KVN_API int64_t kvn_klein_solve1(const kvn_model *model, kvn_klein_result *res, double *arena,
                                 int64_t *iwork);
/* First order, then hu, the Hessians and the second-order blocks: adds
 * SOLVE_SECOND_ORDER_FAILED and SOLVE_SIGMA_SINGULAR. */
KVN_API int64_t kvn_sgu_klein_solve2(const kvn_model *model, kvn_klein_result *res,
                                     kvn_sgu_result *res2, double *arena, int64_t *iwork);
KVN_API kvn_arena_req kvn_klein_solve1_arena_size(int64_t n_var, int64_t n_state, int64_t n_ctrl,
                                                  int64_t n_params, int64_t n_exog, int64_t N);
KVN_API kvn_arena_req kvn_sgu_klein_solve2_arena_size(int64_t n_var, int64_t n_state,
                                                      int64_t n_ctrl, int64_t n_params,
                                                      int64_t n_exog, int64_t N);

/* ---- steady state by Newton (solution/residual) -------------------------------------------- */

/* {n(4n + n_exog) + 2(3n + n_params + n_exog) + 2(5n + n_params + n_exog), n}. */
KVN_API kvn_arena_req kvn_newton_arena_size(int64_t n, int64_t n_params, int64_t n_exog);
/* Solves F(x, x, x, 0; params) = 0 from x_guess with the exact Jacobian: 0 when the largest
 * |Re F| falls strictly below tol, NEWTON_SINGULAR, or NEWTON_NO_CONVERGENCE (max_iter
 * updates, or a residual entry NaN or infinite). On every return x_out holds the last
 * iterate and *iters the number of updates. Each iteration calls the residual 1 + 3n + n_exog
 * times. */
KVN_API int64_t kvn_steady_state_newton(kvn_residual_fn residual, const double *x_guess,
                                        const double *params, int64_t n, int64_t n_params,
                                        int64_t n_exog, int64_t max_iter, double *x_out,
                                        double tol, int64_t *iters, double *arena,
                                        int64_t *iwork);

/* ---- complex-step Jacobians and bicomplex Hessian (solution/residual) ---------------------- */

/* {2(4n + n_params + n_exog + n_eq), 0}. */
KVN_API kvn_arena_req klein_preproc_arena_size(int64_t n, int64_t n_params, int64_t n_exog,
                                               int64_t n_eq);
/* A = dF/dx_{t+1}, B = -dF/dx_t, C = -dF/dx_{t-1} (n_eq x n each), D = -dF/de_t (n_eq x
 * n_exog) at the real point x, by complex steps of 1e-30: 3n + n_exog residual calls, lead
 * columns, then current, lagged and shock columns. */
KVN_API void klein_preproc(kvn_residual_fn residual, const double *x, const double *params,
                           int64_t n, int64_t n_params, int64_t n_exog, int64_t n_eq, double *A,
                           double *B, double *C, double *D, double *arena);
/* {4(3n + n_params + n_exog + n_eq), 0}. */
KVN_API kvn_arena_req kvn_bicomplex_hessian_arena_size(int64_t n, int64_t n_params,
                                                       int64_t n_exog, int64_t n_eq);
/* H (n_eq x E x E, E = 3n + n_exog): the Hessian of every equation in the stacked variables
 * [x_{t-1}, x_t, x_{t+1}, e_t] at x, by bicomplex steps of 1e-9: one call per pair i <= j. */
KVN_API void kvn_bicomplex_hessian(kvn_residual_bc_fn residual_bc, const double *x,
                                   const double *params, int64_t n, int64_t n_params,
                                   int64_t n_exog, int64_t n_eq, double *H, double *arena);

/* ---- pencil: dimension, partition, static rotation, assembly (solution/pencil) ------------- */

/* N = (variables with bit 1 or 4) + (variables with both); 0 for n < 1. */
KVN_API int64_t kvn_pencil_dim(const uint8_t *var_flags, int64_t n);
/* perm by class (static, backward-only, mixed, forward-only; each in variable order) and the
 * four counts: 0, or PENCIL_UNUSED_VARIABLE with nothing written. */
KVN_API int64_t kvn_pencil_partition(const uint8_t *var_flags, int64_t n, int64_t *perm,
                                     int64_t *n_static, int64_t *n_bwd, int64_t *n_mixed,
                                     int64_t *n_fwd);
/* {n·n_static + n_static + n + 64·max(n, max_width), 0}. */
KVN_API kvn_arena_req kvn_pencil_rotate_arena_size(int64_t n, int64_t n_static,
                                                   int64_t max_width);
/* Rotates the count row-major n x widths[i] blocks mats[i] by Q^T, where B[:, static] = Q R:
 * 0, or PENCIL_LAPACK_FAILED. */
KVN_API int64_t kvn_pencil_rotate_static(kvn_dgeqrf_fn dgeqrf, kvn_dormqr_fn dormqr,
                                         const double *B, const int64_t *perm, int64_t n,
                                         int64_t n_static, double *const *mats,
                                         const int64_t *widths, int64_t count, double *arena);
/* The N x N pencil P2 s_{t+1} = P1 s_t from the rotated A, B, C. */
KVN_API void kvn_pencil_assemble(const double *A, const double *B, const double *C,
                                 const int64_t *perm, int64_t n, int64_t n_static, int64_t n_bwd,
                                 int64_t n_mixed, int64_t n_fwd, double *P1, double *P2);

/* ---- ordered QZ and Klein post-processing (solution/klein) --------------------------------- */

/* {142 N, (N + 1) / 2}: the int64 word holds N 32-bit LOGICALs. */
KVN_API kvn_arena_req klein_qz_arena_size(int64_t N);
/* Ordered complex QZ of (S, T) (column-major, overwritten), stable roots first, Z the right
 * Schur vectors: 0 or KLEIN_QZ_FAILED. */
KVN_API int64_t klein_qz(kvn_zgges_fn zgges, int64_t N, double *S, double *T, double *Z,
                         double *arena, int64_t *bwork);
/* {16k² + 2km, k}. */
KVN_API kvn_arena_req klein_postproc_arena_size(int64_t k, int64_t m);
/* Complex policy F (m x k) and P (k x k) from the row-major Schur form, eigenvalues and
 * determinacy: 0, KLEIN_SINGULAR or KLEIN_NO_STATES. A NaN anywhere in S, T or Z leaves
 * determinacy at KLEIN_NOT_COMPUTED (the status stays 0), and a NaN S_ii a NaN eigenvalue. */
KVN_API int64_t klein_postproc(const double *S, const double *T, const double *Z, int64_t k,
                               int64_t m, double *F, double *P, int64_t *determinacy,
                               double *eig, double *arena, int64_t *piv);

/* ---- Klein solution from the pencil (solution/klein) --------------------------------------- */

/* The pencil half of kvn_klein_solve1, from A..D, perm and the counts in res: 0,
 * SOLVE_NO_STATES, SOLVE_ROTATE_FAILED, SOLVE_QZ_FAILED, SOLVE_POSTPROC_FAILED or
 * SOLVE_STATIC_SINGULAR. Returns 0 whatever the determinacy. Allocates (two kvn_solve).
 * It takes the entry points' arena and iwork as they are (kvn_klein_solve1 passes its own
 * unchanged) and skips the same leading block itself. Before writing anything it returns
 * SOLVE_PARTITION_FAILED unless the counts are non-negative and sum to n_var = n_state +
 * n_ctrl, perm is a permutation of 0 .. n_var - 1 and its predetermined block (backward-only
 * and mixed) holds exactly the variables 0 .. n_state - 1. A pencil holding a NaN or an
 * infinity is not handed to zgges: S, T, Z, eig, hx, gx and bu come back NaN (transition
 * assembled from them), determinacy KLEIN_NOT_COMPUTED, and the status 0. */
KVN_API int64_t kvn_klein_from_pencil(const kvn_model *model, kvn_klein_result *res,
                                      double *arena, int64_t *iwork);
/* T = [[hx, 0], [gx, 0]], (n_state + n_ctrl) square. */
KVN_API void kvn_assemble_transition(const double *hx, const double *gx, int64_t n_state,
                                     int64_t n_ctrl, double *T);

/* ---- second-order perturbation (solution/second_order) ------------------------------------- */

/* With M = n_var n_state², K = max(n_state², n_state n_exog, n_exog²), E = 3 n_var + n_exog:
 * {M² + 3M + n + 3nK + n(n_exog² + 3n + 2 n_state) + (n_state + 2 n_exog + K) E, max(M, n)}. */
KVN_API kvn_arena_req kvn_second_order_arena_size(int64_t n_var, int64_t n_state,
                                                  int64_t n_exog);
/* Second-order blocks from A, B, the Hessians H, the first-order policy and the shock
 * covariance: 0, SECOND_ORDER_SINGULAR (also for n_state = 0) or
 * SECOND_ORDER_SIGMA_SINGULAR; no output is written unless every solve succeeds. */
KVN_API int64_t kvn_second_order(const double *A, const double *B, const double *H,
                                 const double *gx, const double *hx, const double *bu,
                                 const double *shock_cov, int64_t n_var, int64_t n_state,
                                 int64_t n_exog, double *gxx, double *hxx, double *gxu,
                                 double *hxu, double *guu, double *huu, double *gss,
                                 double *hss, double *arena, int64_t *iwork);

/* ---- state-space simulation (solution/simulate) -------------------------------------------- */

/* {2n, 0}. */
KVN_API kvn_arena_req kvn_simulate_linear_states_arena_size(int64_t n);
/* out[t] = s_{t+1} (+ mean) with s_{t+1} = T s_t + R eps[t], s_0 = x0. */
KVN_API void kvn_simulate_linear_states(const double *T, const double *R, const double *x0,
                                        const double *eps, const double *mean_or_null,
                                        double *out, double *arena, int64_t steps, int64_t n,
                                        int64_t n_exog);
/* {n_exog² + n_state (n_state + n_exog + 4), 0}. */
KVN_API kvn_arena_req kvn_simulate_second_order_pruned_arena_size(int64_t n_state,
                                                                  int64_t n_exog);
/* The pruned second-order path: out[t] = [states; controls] after t + 1 steps (+ mean), the
 * first- and second-order parts of the states carried apart from x0 and 0, the controls
 * from the states before the step and the shock of the step; out is steps x (n_state +
 * n_ctrl). Blocks of a zero dimension are not read. */
KVN_API void kvn_simulate_second_order_pruned(
    const double *hx, const double *gx, const double *bu, const double *hxx, const double *gxx,
    const double *hxu, const double *gxu, const double *huu, const double *guu,
    const double *hss, const double *gss, const double *x0, const double *eps,
    const double *mean_or_null, double *out, double *arena, int64_t steps, int64_t n_state,
    int64_t n_ctrl, int64_t n_exog);
/* Y[t] = d + Z X[t] (X steps x k, Z m x k, Y steps x m). */
KVN_API void kvn_affine_observations(const double *X, const double *Z, const double *d,
                                     double *Y, int64_t steps, int64_t m, int64_t k);

/* ---- residual path and call trampoline (solution/residual) --------------------------------- */

/* out[t][i] = Re F(lead_t, cur_t, lag_t, shocks_t; params)_i for t < steps, i < n_eq. Note the
 * argument order: cur comes before lead. Rows of the complex paths start at t·var_stride
 * (t·shock_stride for the shocks) complex elements. 0, or RESIDUAL_PATH_NO_MEMORY. Allocates
 * one buffer of max(n_eq, 1) complex values per call. */
KVN_API int64_t kvn_residual_path(kvn_residual_fn residual, const double *cur,
                                  const double *lead, const double *lag, const double *shocks,
                                  const double *params, int64_t steps, int64_t var_stride,
                                  int64_t shock_stride, int64_t n_eq, double *out);
/* fn(a, b, c, d), returned unchanged. */
KVN_API int64_t spike_call(spike_call_fn fn, int64_t a, int64_t b, int64_t c, int64_t d);

KVN_EXTERN_C_END

#endif
