// Regression stages: OLS, ridge and its grid search, lasso and elastic net by coordinate
// descent with their grid searches, and the LARS-lasso path.
//
// Everything past the Gram matrix works on p x p quantities, so once G = X^T X (/ n) is
// formed a solve, a coordinate-descent sweep or a LARS step costs nothing that grows with n;
// only the closing sums of squares and the grid scores go back to X.
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "_common/arena.hpp"
#include "_common/chol.hpp"
#include "kelvane/mc_regression.h"

namespace {

using kvn::wadd;
using kvn::wmul;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

inline void fill(double *a, std::int64_t n, double v)
{
    for (std::int64_t i = 0; i < n; ++i) a[i] = v;
}

// ---- stage layouts -------------------------------------------------------------------------
// Offsets into a stage's input slice in arena order: X (n x p), y (n), then the work arena.
// The sizers return `end`; the runners carve their slices from the same record. Wrapping
// arithmetic: the sizers take unvalidated dimensions. (A braced list evaluates its members
// in order, so each layout lists its slices as the arena holds them.)

class Cursor {
public:
    // Starts past X; y is the first slice taken.
    Cursor(std::int64_t n, std::int64_t p) : off_(wmul(n, p)) {}
    std::int64_t take(std::int64_t len)
    {
        const std::int64_t at = off_;
        off_ = wadd(off_, len);
        return at;
    }
    std::int64_t end() const { return off_; }

private:
    std::int64_t off_;
};

// Penalised coefficients. An intercept needs its column: with p < 1 there is none.
constexpr std::int64_t penalised(std::int64_t p, std::int64_t intercept)
{
    return intercept != 0 && p >= 1 ? p - 1 : p;
}

struct OlsLayout {
    std::int64_t y, L, G, rhs, unit, end;
};
inline OlsLayout ols_layout(std::int64_t n, std::int64_t p)
{
    Cursor c(n, p);
    const std::int64_t pp = wmul(p, p);
    return {c.take(n), c.take(pp), c.take(pp), c.take(p), c.take(p), c.end()};
}

struct RidgeLayout {
    std::int64_t y, L, G, G0, r, col, end;
};
inline RidgeLayout ridge_layout(std::int64_t n, std::int64_t p)
{
    Cursor c(n, p);
    const std::int64_t pp = wmul(p, p);
    return {c.take(n), c.take(pp), c.take(pp), c.take(pp), c.take(p), c.take(p), c.end()};
}

struct RidgeGsLayout {
    std::int64_t y, G, A, L, r, coef_work, col, end;
};
inline RidgeGsLayout ridge_gs_layout(std::int64_t n, std::int64_t p)
{
    Cursor c(n, p);
    const std::int64_t pp = wmul(p, p);
    return {c.take(n), c.take(pp), c.take(pp), c.take(pp),
            c.take(p), c.take(p),  c.take(p),  c.end()};
}

// Lasso and elastic net with a fixed penalty share one arena.
struct SparseLayout {
    std::int64_t y, G, Gc, r, w, end;
};
inline SparseLayout sparse_layout(std::int64_t n, std::int64_t p)
{
    Cursor c(n, p);
    const std::int64_t pp = wmul(p, p);
    return {c.take(n), c.take(pp), c.take(pp), c.take(p), c.take(p), c.end()};
}

// LARS work inside the lasso-grid arena, e^2 + 8e slots.
struct LarsWork {
    double *beta, *s, *c, *rhs, *u, *d, *a, *GA, *flags;
};
inline LarsWork lars_work(double *w, std::int64_t e)
{
    return {w, w + e, w + 2 * e, w + 3 * e, w + 4 * e, w + 5 * e, w + 6 * e, w + 7 * e,
            w + 7 * e + e * e};
}

struct LassoGsLayout {
    std::int64_t y, G, Gc, r, knots, coefs, path, work, end;
};
inline LassoGsLayout lasso_gs_layout(std::int64_t n, std::int64_t p, std::int64_t intercept,
                                     std::int64_t n_alpha, std::int64_t max_steps)
{
    const std::int64_t e = penalised(p, intercept), knots = wadd(max_steps, 1);
    Cursor c(n, p);
    const std::int64_t pp = wmul(p, p);
    return {c.take(n),                             // y
            c.take(pp),                            // G
            c.take(pp),                            // Gc
            c.take(p),                             // r
            c.take(knots),                         // knots
            c.take(wmul(knots, e)),                // path coefficients, one row per knot
            c.take(wmul(n_alpha, e)),              // grid coefficients
            c.take(wadd(wmul(e, e), wmul(8, e))),  // LARS work
            c.end()};
}

struct EnGsLayout {
    std::int64_t y, G, Gc, r, path, Gb, warm, dof, end;
};
inline EnGsLayout en_gs_layout(std::int64_t n, std::int64_t p, std::int64_t intercept,
                               std::int64_t n_alpha)
{
    const std::int64_t e = penalised(p, intercept);
    Cursor c(n, p);
    const std::int64_t pp = wmul(p, p);
    return {c.take(n),                             // y
            c.take(pp),                            // G
            c.take(pp),                            // Gc
            c.take(p),                             // r
            c.take(wmul(n_alpha, e)),              // grid coefficients
            c.take(p),                             // Gb
            c.take(p),                             // warm start
            c.take(wadd(wmul(3, wmul(e, e)), e)),  // degrees-of-freedom work
            c.end()};
}

// ---- shared pieces -------------------------------------------------------------------------

// Residual sum of squares of coef over all n rows; with p < 1 every fitted value is 0.
inline double rss_of(const double *X, const double *y, const double *coef, std::int64_t n,
                     std::int64_t p)
{
    double rss = 0.0;
    for (std::int64_t t = 0; t < n; ++t) {
        const double d = kvn::dot_sub_from(y[t], X + t * p, coef, p);
        rss += d * d;
    }
    return rss;
}

// Residual sum of squares of penalised coefficients beta of a centred fit: with an intercept
// the fitted value is mean(y) + sum over k >= 1 of (X_tk - mean_k) beta_k-1, the means being
// row 0 of the scaled Gram matrix and r_e.
inline double rss_centred(const double *X, const double *y, std::int64_t n, std::int64_t p,
                          bool intercept, const double *G, const double *r,
                          const double *beta)
{
    if (!intercept) return rss_of(X, y, beta, n, p);
    const double ybar = r[p - 1];
    double rss = 0.0;
    for (std::int64_t t = 0; t < n; ++t) {
        const double *x = X + t * p;
        double fit = ybar;
        for (std::int64_t k = 1; k < p; ++k) fit += (x[k] - G[k]) * beta[k - 1];
        const double d = y[t] - fit;
        rss += d * d;
    }
    return rss;
}

// Closes every fit: NaN everywhere after a failure, else rss and tss (0 when n < 1).
void epilogue(const double *X, const double *y, kvn_mc_fit_result *f)
{
    const std::int64_t n = f->n, p = f->p;
    if (f->status != 0) {
        if (p >= 1) fill(f->coef, p, kNaN);
        f->rss = f->tss = kNaN;
        if (f->se && p >= 1) fill(f->se, p, kNaN);
        return;
    }
    if (n < 1) {
        f->rss = f->tss = 0.0;
        return;
    }
    double sum = 0.0;
    for (std::int64_t t = 0; t < n; ++t) sum += y[t];
    const double ybar = sum / static_cast<double>(n);
    double tss = 0.0;
    for (std::int64_t t = 0; t < n; ++t) tss += (y[t] - ybar) * (y[t] - ybar);
    f->rss = rss_of(X, y, f->coef, n, p);
    f->tss = tss;
}

// G = X^T X / n and r = X^T y / n, every entry divided by n.
inline void scaled_gram(const double *X, const double *y, std::int64_t n, std::int64_t p,
                        double *G, double *r)
{
    if (p < 1) return;
    kvn::gram(X, G, n, p);
    kvn::gram_rhs(X, y, r, n, p);
    const double nd = static_cast<double>(n);
    for (std::int64_t i = 0; i < p * p; ++i) G[i] /= nd;
    for (std::int64_t i = 0; i < p; ++i) r[i] /= nd;
}

// x = (L L^T)^-1 b; x may be b.
inline void chol_apply(const double *L, const double *b, double *x, std::int64_t n)
{
    kvn::forward_subst(L, b, x, n);
    kvn::backward_subst_chol_t(L, x, x, n);
}

// trace((L L^T)^-1 S) for symmetric S (n x n): row j of S is its column j.
inline double trace_solve(const double *L, const double *S, double *col, std::int64_t n)
{
    double tr = 0.0;
    for (std::int64_t j = 0; j < n; ++j) {
        chol_apply(L, S + j * n, col, n);
        tr += col[j];
    }
    return tr;
}

inline double grid_score(double rss, std::int64_t n, double c, double df, std::int64_t criterion)
{
    if (criterion == 3) return rss;
    if (rss <= 0.0) return -kInf;
    const double nd = static_cast<double>(n);
    return nd * std::log(rss / nd) + c * df;
}

inline double penalty_factor(std::int64_t n, std::int64_t criterion)
{
    return criterion == 1 ? 2.0 : std::log(static_cast<double>(n));
}

// The scaled Gram matrix and, with an intercept, its centred form: Gc (e x e) and r_0..e-1
// are the covariances of the centred regressors with each other and with y, and r_e keeps
// the mean of y.
void kvn_mc_sparse_gram(const double *X, const double *y, std::int64_t n, std::int64_t p,
                        bool intercept, double *G, double *Gc, double *r)
{
    scaled_gram(X, y, n, p, G, r);
    if (p < 1) return;
    if (!intercept) {
        kvn::copy_vec(G, Gc, p * p);
        return;
    }
    const std::int64_t e = p - 1;
    const double r0 = r[0];
    for (std::int64_t i = 0; i < e; ++i) {
        const double *gi = G + (i + 1) * p;
        r[i] = r[i + 1] - gi[0] * r0;
        for (std::int64_t k = 0; k < e; ++k) Gc[i * e + k] = gi[k + 1] - G[k + 1] * gi[0];
    }
    r[e] = r0;
}

// coef_0 = mean(y) - sum over j >= 1 of mean_j coef_j, after a centred solve into coef_1..p-1.
inline void recover_intercept(const double *G, const double *r, double *coef, std::int64_t p)
{
    double c0 = r[p - 1];
    for (std::int64_t j = 1; j < p; ++j) c0 -= G[j] * coef[j];
    coef[0] = c0;
}

inline double soft_threshold(double rho, double t)
{
    if (rho > t) return rho - t;
    if (rho < -t) return rho + t;
    return 0.0;
}

// Sweeps of cyclic coordinate descent on (1/2) b^T (G + l2 I) b - r^T b + l1 |b|_1 with Gb
// tracking (G + l2 I) b. G is symmetric, so the column update runs along row j.
std::int64_t cd_sweeps(const double *G, const double *r, std::int64_t e, std::int64_t max_iter,
                       double *beta, double *Gb, double l1, double l2, double tol)
{
    for (std::int64_t it = 0; it < max_iter; ++it) {
        double maxd = 0.0;
        for (std::int64_t j = 0; j < e; ++j) {
            const double gjj = G[j * e + j] + l2;
            if (gjj <= 0.0) continue;
            const double rho = (r[j] - Gb[j]) + beta[j] * gjj;
            const double next = soft_threshold(rho, l1) / gjj;
            const double delta = std::fabs(next - beta[j]);
            if (delta <= tol) continue;
            const double step = next - beta[j];
            const double *gj = G + j * e;
            for (std::int64_t k = 0; k < e; ++k) Gb[k] = Gb[k] + gj[k] * step;
            if (l2 != 0.0) Gb[j] = Gb[j] + l2 * step;
            beta[j] = next;
            if (delta > maxd) maxd = delta;
        }
        if (maxd < tol) return 0;
    }
    return REG_NOT_CONVERGED;
}

inline std::int64_t empty_cd_status(std::int64_t max_iter, double tol)
{
    return max_iter > 0 && tol > 0.0 ? 0 : REG_NOT_CONVERGED;
}

// Solves the m x m system GA u = rhs in place by Gaussian elimination with partial pivoting
// (the first row of largest magnitude; its right-hand side moves with it).
void gauss_solve(double *GA, double *rhs, double *u, std::int64_t m)
{
    for (std::int64_t col = 0; col < m; ++col) {
        std::int64_t piv = col;
        double big = std::fabs(GA[col * m + col]);
        for (std::int64_t i = col + 1; i < m; ++i)
            if (std::fabs(GA[i * m + col]) > big) {
                big = std::fabs(GA[i * m + col]);
                piv = i;
            }
        if (piv != col) {
            for (std::int64_t k = 0; k < m; ++k) std::swap(GA[piv * m + k], GA[col * m + k]);
            std::swap(rhs[piv], rhs[col]);
        }
        const double *pr = GA + col * m;
        for (std::int64_t i = col + 1; i < m; ++i) {
            double *ri = GA + i * m;
            const double f = ri[col] / pr[col];
            for (std::int64_t k = col + 1; k < m; ++k) ri[k] = ri[k] - f * pr[k];
            rhs[i] = rhs[i] - f * rhs[col];
        }
    }
    for (std::int64_t i = m - 1; i >= 0; --i) {
        double s = rhs[i];
        for (std::int64_t k = i + 1; k < m; ++k) s = s - GA[i * m + k] * u[k];
        u[i] = s / GA[i * m + i];
    }
}

// The fit record a runner fills before its fit: NaN sums, status preset to "never set".
inline kvn_mc_fit_result fit_record(std::int64_t n, std::int64_t p, double *output, bool with_se)
{
    return {n, p, output, with_se ? output + p + 2 : nullptr, kNaN, kNaN, REG_NOT_CONVERGED};
}

inline std::int32_t finish(const kvn_mc_fit_result &f, double *output, std::int64_t *status_out)
{
    output[f.p] = f.rss;
    output[f.p + 1] = f.tss;
    if (status_out) status_out[0] = f.status;
    return static_cast<std::int32_t>(f.status);
}

}  // namespace

extern "C" {

// ---- sizers --------------------------------------------------------------------------------

kvn_arena_req kvn_mc_ols_work_arena_size(int64_t n, int64_t p) { return {ols_layout(n, p).end, 0}; }
kvn_arena_req kvn_mc_ridge_work_arena_size(int64_t n, int64_t p)
{
    return {ridge_layout(n, p).end, 0};
}
kvn_arena_req kvn_mc_ridge_gs_work_arena_size(int64_t n, int64_t p)
{
    return {ridge_gs_layout(n, p).end, 0};
}
kvn_arena_req kvn_mc_lasso_work_arena_size(int64_t n, int64_t p)
{
    return {sparse_layout(n, p).end, 0};
}
kvn_arena_req kvn_mc_elastic_net_work_arena_size(int64_t n, int64_t p)
{
    return {sparse_layout(n, p).end, 0};
}
kvn_arena_req kvn_mc_lasso_gs_work_arena_size(int64_t n, int64_t p, int32_t intercept,
                                              int64_t n_alpha, int64_t max_steps)
{
    return {lasso_gs_layout(n, p, intercept, n_alpha, max_steps).end, 0};
}
kvn_arena_req kvn_mc_elastic_net_gs_work_arena_size(int64_t n, int64_t p, int32_t intercept,
                                                    int64_t n_alpha)
{
    return {en_gs_layout(n, p, intercept, n_alpha).end, n_alpha};
}

// ---- least squares -------------------------------------------------------------------------

void kvn_ols_chol_solve(const double *X, const double *y, int64_t n, int64_t p, double *coef,
                        double *L, int64_t *status, double *G, double *rhs)
{
    kvn::gram(X, G, n, p);
    kvn::gram_rhs(X, y, rhs, n, p);
    if (kvn::chol_solve(G, rhs, coef, L, p) != 0) {
        fill(coef, p, kNaN);
        *status = REG_NOT_POSDEF;
        return;
    }
    *status = 0;
}

void kvn_mc_ols_fit(const double *X, const double *y, kvn_mc_fit_result *fit, double *L,
                    double *G, double *rhs, double *unit)
{
    const std::int64_t n = fit->n, p = fit->p;
    kvn_ols_chol_solve(X, y, n, p, fit->coef, L, &fit->status, G, rhs);
    epilogue(X, y, fit);
    if (!fit->se || fit->status != 0) return;
    if (n - p <= 0) {
        fill(fit->se, p, kNaN);
        return;
    }
    // Row j of (X^T X)^-1 = L^-T L^-1 has diagonal entry |L^-1 e_j|^2: one forward solve each.
    const double dof = static_cast<double>(n - p);
    for (std::int64_t j = 0; j < p; ++j) {
        kvn::zero_vec(unit, p);
        unit[j] = 1.0;
        kvn::forward_subst(L, unit, unit, p);
        fit->se[j] = std::sqrt((kvn::dot(unit, unit, p) * fit->rss) / dof);
    }
}

// df may be null: the fixed-penalty fit never reads it, so its p solves are skipped.
void kvn_chol_solve_L2(const double *X, const double *y, int64_t n, int64_t p, int64_t intercept,
                       double *coef, double *L, double *df, int64_t *status, double *G,
                       double *G0, double *r, double *col, double alpha)
{
    scaled_gram(X, y, n, p, G, r);
    kvn::copy_vec(G, G0, p * p);
    for (std::int64_t j = intercept != 0 ? 1 : 0; j < p; ++j) G[j * p + j] += alpha;
    if (kvn::chol(G, L, p, 0.0) != 0) {
        fill(coef, p, kNaN);
        if (df) *df = kNaN;
        *status = REG_NOT_POSDEF;
        return;
    }
    chol_apply(L, r, coef, p);
    if (df) *df = trace_solve(L, G0, col, p);
    *status = 0;
}

void kvn_mc_ridge_fit(const double *X, const double *y, int64_t intercept,
                      kvn_mc_fit_result *fit, double *L, double *G, double *G0, double *r,
                      double *col, double alpha)
{
    kvn_chol_solve_L2(X, y, fit->n, fit->p, intercept, fit->coef, L, nullptr, &fit->status, G,
                      G0, r, col, alpha);
    epilogue(X, y, fit);
}

void kvn_ridge_grid_search(const double *X, const double *y, int64_t n, int64_t p,
                           const double *alphas, int64_t n_alpha, int64_t criterion,
                           int64_t intercept, double *best_alpha, double *best_coef,
                           double *best_score, int64_t *status, double *G, double *A,
                           double *r, double *L, double *coef_work, double *col)
{
    scaled_gram(X, y, n, p, G, r);
    if (n_alpha < 1) return;
    const double c = penalty_factor(n, criterion);
    for (std::int64_t i = 0; i < n_alpha; ++i) {
        const double a = alphas[i];
        kvn::copy_vec(G, A, p * p);
        for (std::int64_t j = intercept != 0 ? 1 : 0; j < p; ++j) A[j * p + j] += a;
        if (kvn::chol(A, L, p, 0.0) != 0) {
            fill(coef_work, p, kNaN);
            if (i == 0) {
                *best_alpha = a;
                *best_score = kInf;
                *status = REG_NOT_POSDEF;
                kvn::copy_vec(coef_work, best_coef, p);
            }
            continue;
        }
        chol_apply(L, r, coef_work, p);
        const double df = trace_solve(L, G, col, p);
        const double score = grid_score(rss_of(X, y, coef_work, n, p), n, c, df, criterion);
        if (i == 0 || score < *best_score) {
            *best_alpha = a;
            *best_score = score;
            *status = 0;
            kvn::copy_vec(coef_work, best_coef, p);
        }
    }
}

void kvn_mc_ridge_gs_fit(const double *X, const double *y, const double *alphas, int64_t n_alpha,
                         int64_t criterion, int64_t intercept, kvn_mc_fit_result *fit, double *G,
                         double *A, double *L, double *r, double *coef_work, double *col)
{
    double best_alpha = 0.0, best_score = 0.0;  // chosen and discarded
    // An empty grid writes no status; set it here too, not only through the runner's preset,
    // so that a direct caller's record cannot report unset coefficients as a fit.
    if (n_alpha < 1) fit->status = REG_NOT_CONVERGED;
    kvn_ridge_grid_search(X, y, fit->n, fit->p, alphas, n_alpha, criterion, intercept,
                          &best_alpha, fit->coef, &best_score, &fit->status, G, A, r, L,
                          coef_work, col);
    epilogue(X, y, fit);
}

// ---- coordinate descent --------------------------------------------------------------------

int64_t kvn_lasso_gram_cd(const double *G, const double *r, int64_t e, int64_t max_iter,
                          double *beta, double *Gb, double alpha, double tol)
{
    if (e < 1) return empty_cd_status(max_iter, tol);
    kvn::zero_vec(beta, e);
    kvn::zero_vec(Gb, e);
    return cd_sweeps(G, r, e, max_iter, beta, Gb, alpha, 0.0, tol);
}

int64_t kvn_en_gram_cd(const double *G, const double *r, int64_t e, const double *beta0,
                       int64_t max_iter, double *beta, double *Gb, double l1, double l2,
                       double tol)
{
    if (e < 1) return empty_cd_status(max_iter, tol);
    if (beta != beta0)
        for (std::int64_t j = 0; j < e; ++j) beta[j] = beta0[j];  // beta0 may be Gb: copy first
    for (std::int64_t i = 0; i < e; ++i) Gb[i] = kvn::dot(G + i * e, beta, e) + l2 * beta[i];
    if (max_iter <= 0) return REG_NOT_CONVERGED;
    return cd_sweeps(G, r, e, max_iter, beta, Gb, l1, l2, tol);
}

void kvn_en_gram_cd_path(const double *G, const double *r, int64_t e, const double *alphas,
                         int64_t n_alpha, int64_t max_iter, double *path, int64_t *statuses,
                         double *Gb, double *warm, double l1_ratio, double tol)
{
    if (e >= 1) kvn::zero_vec(warm, e);
    if (n_alpha < 1) return;
    // From the largest penalty down on an increasing grid, so each warm start is close.
    const bool backwards = n_alpha >= 2 && alphas[0] < alphas[n_alpha - 1];
    for (std::int64_t s = 0; s < n_alpha; ++s) {
        const std::int64_t g = backwards ? n_alpha - 1 - s : s;
        double *row = path + g * e;
        statuses[g] = kvn_en_gram_cd(G, r, e, warm, max_iter, row, Gb, alphas[g] * l1_ratio,
                                     alphas[g] * (1.0 - l1_ratio), tol);
        if (e >= 1) kvn::copy_vec(row, warm, e);  // a failed point still seeds the next
    }
}

double kvn_en_active_dof(const double *G, const double *beta, int64_t e, int64_t intercept,
                         double *work, double l2, double tol)
{
    const double base = intercept != 0 ? 1.0 : 0.0;
    if (e < 1) return base;
    double *GA = work, *R = work + e * e, *L = work + 2 * e * e, *col = work + 3 * e * e;
    std::int64_t k = 0;
    for (std::int64_t i = 0; i < e; ++i) k += std::fabs(beta[i]) > tol;
    if (k == 0) return base;
    for (std::int64_t i = 0, a = 0; i < e; ++i) {
        if (!(std::fabs(beta[i]) > tol)) continue;
        for (std::int64_t j = 0, b = 0; j < e; ++j)
            if (std::fabs(beta[j]) > tol) GA[a * k + b++] = G[i * e + j];
        ++a;
    }
    kvn::copy_vec(GA, R, k * k);
    for (std::int64_t i = 0; i < k; ++i) R[i * k + i] += l2;
    if (kvn::chol(R, L, k, 0.0) != 0) return base + static_cast<double>(k);
    return base + trace_solve(L, GA, col, k);
}

// ---- LARS-lasso path -----------------------------------------------------------------------

int64_t kvn_lars_lasso_gram(const double *G, const double *r, int64_t e, int64_t max_steps,
                            double *knots, double *coefs, int64_t *n_knots, double *work,
                            double alpha_min)
{
    const LarsWork w = lars_work(work, e);
    double C = 0.0;
    if (e >= 1) {
        kvn::zero_vec(w.beta, e);
        kvn::zero_vec(w.s, e);
        kvn::zero_vec(w.flags, e);
        kvn::copy_vec(r, w.c, e);
        for (std::int64_t j = 0; j < e; ++j)
            if (std::fabs(w.c[j]) > C) C = std::fabs(w.c[j]);
        kvn::zero_vec(coefs, e);
    }
    knots[0] = C;
    if (C <= alpha_min) {
        *n_knots = 1;
        return 0;
    }
    if (max_steps < 1) {
        *n_knots = 1;
        return REG_NOT_CONVERGED;
    }
    bool dropped = false;
    for (std::int64_t step = 1;; ++step) {
        std::int64_t m = 0;  // active count
        for (std::int64_t j = 0; j < e; ++j) m += w.flags[j] != 0.0;
        if (!dropped) {
            std::int64_t enter = -1;
            for (std::int64_t k = 0; k < e; ++k)
                if (w.flags[k] == 0.0 && (enter < 0 || std::fabs(w.c[k]) > std::fabs(w.c[enter])))
                    enter = k;
            if (enter >= 0) {
                w.s[enter] = w.c[enter] > 0.0 ? 1.0 : -1.0;
                w.flags[enter] = 1.0;
                C = std::fabs(w.c[enter]);
                ++m;
            } else if (m == 0) {
                *n_knots = step;
                return 0;
            }
        }
        // Equiangular direction over the active set, in increasing index order.
        for (std::int64_t i = 0, a = 0; i < e; ++i) {
            if (w.flags[i] == 0.0) continue;
            for (std::int64_t j = 0, b = 0; j < e; ++j)
                if (w.flags[j] != 0.0) w.GA[a * m + b++] = G[i * e + j];
            w.rhs[a++] = w.s[i];
        }
        gauss_solve(w.GA, w.rhs, w.u, m);
        double v = 0.0;
        for (std::int64_t i = 0, a = 0; i < e; ++i)
            if (w.flags[i] != 0.0) v += w.s[i] * w.u[a++];
        if (!(v > 0.0 && std::isfinite(v))) {
            *n_knots = step;
            return REG_NOT_CONVERGED;
        }
        const double A = 1.0 / std::sqrt(v);
        kvn::zero_vec(w.d, e);
        for (std::int64_t i = 0, a = 0; i < e; ++i)
            if (w.flags[i] != 0.0) w.d[i] = A * w.u[a++];
        kvn::zero_vec(w.a, e);
        for (std::int64_t i = 0; i < e; ++i)
            if (w.d[i] != 0.0) {
                const double *gi = G + i * e;  // G symmetric: row i is column i
                for (std::int64_t k = 0; k < e; ++k) w.a[k] = w.a[k] + gi[k] * w.d[i];
            }
        // Longest step before an inactive correlation catches up or an active one turns.
        double gamma = C / A;
        for (std::int64_t k = 0; k < e; ++k) {
            if (w.flags[k] != 0.0) continue;
            if (A - w.a[k] > 1e-14) {
                const double g = (C - w.c[k]) / (A - w.a[k]);
                if (g > 0.0 && g < gamma) gamma = g;
            }
            if (A + w.a[k] > 1e-14) {
                const double g = (C + w.c[k]) / (A + w.a[k]);
                if (g > 0.0 && g < gamma) gamma = g;
            }
        }
        std::int64_t drop = -1;
        for (std::int64_t j = 0; j < e; ++j) {
            if (w.flags[j] == 0.0 || w.d[j] == 0.0) continue;
            const double g = -w.beta[j] / w.d[j];
            if (g > 0.0 && g < gamma) {
                gamma = g;
                drop = j;
            }
        }
        for (std::int64_t k = 0; k < e; ++k) {
            w.beta[k] = w.beta[k] + gamma * w.d[k];
            w.c[k] = w.c[k] - gamma * w.a[k];
        }
        dropped = drop >= 0;
        if (dropped) {
            w.flags[drop] = 0.0;
            w.beta[drop] = 0.0;
        }
        C = C - gamma * A;
        if (C > -alpha_min && C < 0.0) C = 0.0;
        knots[step] = C;
        kvn::copy_vec(w.beta, coefs + step * e, e);
        if (C <= alpha_min) {
            *n_knots = step + 1;
            return 0;
        }
        if (step == max_steps) {
            *n_knots = step + 1;
            return REG_NOT_CONVERGED;
        }
    }
}

void kvn_lasso_path_eval(const double *knots, const double *coefs, int64_t n_knots, int64_t e,
                         const double *alphas, int64_t n_alpha, double *out)
{
    if (n_alpha < 1 || e < 1) return;
    for (std::int64_t i = 0; i < n_alpha; ++i) {
        const double a = alphas[i];
        double *row = out + i * e;
        kvn::zero_vec(row, e);
        // Without knots there is no path to read: the zero solution stands.
        if (n_knots < 1 || a >= knots[0]) continue;
        if (a <= knots[n_knots - 1]) {
            kvn::copy_vec(coefs + (n_knots - 1) * e, row, e);
            continue;
        }
        std::int64_t lo = 0, hi = n_knots - 1;
        while (hi - lo > 1) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            if (knots[mid] < a)
                hi = mid;
            else
                lo = mid;
        }
        const double *cl = coefs + lo * e, *ch = coefs + hi * e;
        const double span = knots[hi] - knots[lo], off = a - knots[lo];
        for (std::int64_t j = 0; j < e; ++j) row[j] = cl[j] + ((ch[j] - cl[j]) * off) / span;
    }
}

// ---- sparse fits ---------------------------------------------------------------------------

void kvn_mc_lasso_fit(const double *X, const double *y, int64_t intercept, int64_t max_iter,
                      kvn_mc_fit_result *fit, double *G, double *Gc, double *r, double *w,
                      double alpha, double tol)
{
    const std::int64_t n = fit->n, p = fit->p, e = penalised(p, intercept);
    const bool icpt = e != p;
    kvn_mc_sparse_gram(X, y, n, p, icpt, G, Gc, r);
    fit->status = kvn_lasso_gram_cd(Gc, r, e, max_iter, fit->coef + (icpt ? 1 : 0), w, alpha, tol);
    if (fit->status == 0 && icpt) recover_intercept(G, r, fit->coef, p);
    epilogue(X, y, fit);
}

void kvn_mc_elastic_net_fit(const double *X, const double *y, int64_t intercept,
                            int64_t max_iter, kvn_mc_fit_result *fit, double *G, double *Gc,
                            double *r, double *w, double alpha, double l1_ratio, double tol)
{
    const std::int64_t n = fit->n, p = fit->p, e = penalised(p, intercept);
    const bool icpt = e != p;
    const double l1 = alpha * l1_ratio, l2 = alpha * (1.0 - l1_ratio);
    kvn_mc_sparse_gram(X, y, n, p, icpt, G, Gc, r);
    kvn::zero_vec(w, e);
    // w is the zero warm start and then Gb: kvn_en_gram_cd copies it before overwriting it.
    fit->status = kvn_en_gram_cd(Gc, r, e, w, max_iter, fit->coef + (icpt ? 1 : 0), w, l1, l2,
                                 tol);
    if (fit->status == 0 && icpt) recover_intercept(G, r, fit->coef, p);
    epilogue(X, y, fit);
}

void kvn_mc_elastic_net_gs_fit(const double *X, const double *y, const double *alphas,
                               int64_t n_alpha, int64_t criterion, int64_t intercept,
                               int64_t max_iter, kvn_mc_fit_result *fit, double *G, double *Gc,
                               double *r, double *path, int64_t *statuses, double *Gb,
                               double *warm, double *dof_work, double l1_ratio, double tol)
{
    const std::int64_t n = fit->n, p = fit->p, e = penalised(p, intercept);
    const bool icpt = e != p;
    kvn_mc_sparse_gram(X, y, n, p, icpt, G, Gc, r);
    kvn_en_gram_cd_path(Gc, r, e, alphas, n_alpha, max_iter, path, statuses, Gb, warm, l1_ratio,
                        tol);
    const double c = penalty_factor(n, criterion);
    double best = kInf;
    for (std::int64_t k = 0; k < n_alpha; ++k) {
        if (statuses[k] != 0) continue;
        const double *row = path + k * e;
        const double rss = rss_centred(X, y, n, p, icpt, G, r, row);
        const double df = kvn_en_active_dof(Gc, row, e, icpt, dof_work,
                                            alphas[k] * (1.0 - l1_ratio), tol);
        const double score = grid_score(rss, n, c, df, criterion);
        if (score < best) {
            fit->status = 0;
            if (e >= 1) kvn::copy_vec(row, fit->coef + (icpt ? 1 : 0), e);
            best = score;
        }
    }
    if (best == kInf) {
        fit->status = REG_NOT_CONVERGED;  // also for an empty grid
    } else if (icpt) {
        recover_intercept(G, r, fit->coef, p);
    }
    epilogue(X, y, fit);
}

void kvn_mc_lasso_gs_fit(const double *X, const double *y, const double *alphas, int64_t n_alpha,
                         int64_t intercept, int64_t max_steps, kvn_mc_fit_result *fit,
                         double *G, double *Gc, double *r, double *knots, double *coefs,
                         double *path, double *work, double alpha_min)
{
    const std::int64_t n = fit->n, p = fit->p, e = penalised(p, intercept);
    const bool icpt = e != p;
    kvn_mc_sparse_gram(X, y, n, p, icpt, G, Gc, r);
    std::int64_t n_knots = 0;
    fit->status = kvn_lars_lasso_gram(Gc, r, e, max_steps, knots, coefs, &n_knots, work, alpha_min);
    // An empty grid chooses nothing: report it as the other grids do, not with coefficients
    // left over from an earlier replication.
    if (fit->status == 0 && n_alpha < 1) fit->status = REG_NOT_CONVERGED;
    if (fit->status != 0) {
        epilogue(X, y, fit);
        return;
    }
    kvn_lasso_path_eval(knots, coefs, n_knots, e, alphas, n_alpha, path);
    double best = 0.0;
    for (std::int64_t k = 0; k < n_alpha; ++k) {
        const double *row = path + k * e;
        const double rss = rss_centred(X, y, n, p, icpt, G, r, row);
        if (k == 0 || rss < best) {
            best = rss;
            if (e >= 1) kvn::copy_vec(row, fit->coef + (icpt ? 1 : 0), e);
        }
    }
    if (icpt) recover_intercept(G, r, fit->coef, p);
    epilogue(X, y, fit);
}

// ---- runners -------------------------------------------------------------------------------

int32_t kvn_mc_ols_runner(int64_t, double *input, double *output, double *, int64_t *status_out,
                          const void *payload)
{
    const auto &q = *static_cast<const kvn_mc_ols_payload *>(payload);
    const OlsLayout o = ols_layout(q.n, q.p);
    kvn_mc_fit_result f = fit_record(q.n, q.p, output, true);
    kvn_mc_ols_fit(input, input + o.y, &f, input + o.L, input + o.G, input + o.rhs,
                   input + o.unit);
    return finish(f, output, status_out);
}

int32_t kvn_mc_ridge_runner(int64_t, double *input, double *output, double *,
                            int64_t *status_out, const void *payload)
{
    const auto &q = *static_cast<const kvn_mc_ridge_payload *>(payload);
    const RidgeLayout o = ridge_layout(q.n, q.p);
    kvn_mc_fit_result f = fit_record(q.n, q.p, output, false);
    kvn_mc_ridge_fit(input, input + o.y, q.intercept, &f, input + o.L, input + o.G,
                     input + o.G0, input + o.r, input + o.col, q.alpha);
    return finish(f, output, status_out);
}

int32_t kvn_mc_ridge_gs_runner(int64_t, double *input, double *output, double *,
                               int64_t *status_out, const void *payload)
{
    const auto &q = *static_cast<const kvn_mc_ridge_gs_payload *>(payload);
    const RidgeGsLayout o = ridge_gs_layout(q.n, q.p);
    kvn_mc_fit_result f = fit_record(q.n, q.p, output, false);
    kvn_mc_ridge_gs_fit(input, input + o.y, q.alphas, q.n_alpha, q.criterion, q.intercept, &f,
                        input + o.G, input + o.A, input + o.L, input + o.r, input + o.coef_work,
                        input + o.col);
    return finish(f, output, status_out);
}

int32_t kvn_mc_lasso_runner(int64_t, double *input, double *output, double *,
                            int64_t *status_out, const void *payload)
{
    const auto &q = *static_cast<const kvn_mc_lasso_payload *>(payload);
    const SparseLayout o = sparse_layout(q.n, q.p);
    kvn_mc_fit_result f = fit_record(q.n, q.p, output, false);
    kvn_mc_lasso_fit(input, input + o.y, q.intercept, q.max_iter, &f, input + o.G, input + o.Gc,
                     input + o.r, input + o.w, q.alpha, q.tol);
    return finish(f, output, status_out);
}

int32_t kvn_mc_lasso_gs_runner(int64_t, double *input, double *output, double *,
                               int64_t *status_out, const void *payload)
{
    const auto &q = *static_cast<const kvn_mc_lasso_gs_payload *>(payload);
    const LassoGsLayout o = lasso_gs_layout(q.n, q.p, q.intercept, q.n_alpha, q.max_steps);
    kvn_mc_fit_result f = fit_record(q.n, q.p, output, false);
    kvn_mc_lasso_gs_fit(input, input + o.y, q.alphas, q.n_alpha, q.intercept, q.max_steps, &f,
                        input + o.G, input + o.Gc, input + o.r, input + o.knots,
                        input + o.coefs, input + o.path, input + o.work, q.alpha_min);
    return finish(f, output, status_out);
}

int32_t kvn_mc_elastic_net_runner(int64_t, double *input, double *output, double *,
                                  int64_t *status_out, const void *payload)
{
    const auto &q = *static_cast<const kvn_mc_elastic_net_payload *>(payload);
    const SparseLayout o = sparse_layout(q.n, q.p);
    kvn_mc_fit_result f = fit_record(q.n, q.p, output, false);
    kvn_mc_elastic_net_fit(input, input + o.y, q.intercept, q.max_iter, &f, input + o.G,
                           input + o.Gc, input + o.r, input + o.w, q.alpha, q.l1_ratio, q.tol);
    return finish(f, output, status_out);
}

// The work slice holds the per-penalty statuses (8-byte slots used as int64).
int32_t kvn_mc_elastic_net_gs_runner(int64_t, double *input, double *output, double *work,
                                     int64_t *status_out, const void *payload)
{
    const auto &q = *static_cast<const kvn_mc_elastic_net_gs_payload *>(payload);
    const EnGsLayout o = en_gs_layout(q.n, q.p, q.intercept, q.n_alpha);
    kvn_mc_fit_result f = fit_record(q.n, q.p, output, false);
    kvn_mc_elastic_net_gs_fit(input, input + o.y, q.alphas, q.n_alpha, q.criterion, q.intercept,
                              q.max_iter, &f, input + o.G, input + o.Gc, input + o.r,
                              input + o.path, reinterpret_cast<std::int64_t *>(work),
                              input + o.Gb, input + o.warm, input + o.dof, q.l1_ratio, q.tol);
    return finish(f, output, status_out);
}

}  // extern "C"
