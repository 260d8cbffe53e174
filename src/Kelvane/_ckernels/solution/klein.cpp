// Klein's first-order solution: the ordered complex QZ of the pencil through the caller's
// zgges, the policy of the stable block, and the whole pencil solution from the Jacobians
// (rotation, assembly, QZ, post-processing, static variables, shock impact, scatter).
#include "kelvane/solution.h"

#include <cmath>
#include <limits>

#include "_common/c128.hpp"
#include "_common/dense.hpp"
#include "solution/klein.hpp"
#include "solution/pencil.hpp"

namespace {

using kvn::pencil::Classes;

// zgges's selector. With alpha = S_ii and beta = T_ii the root of s_{t+1} = mu s_t is
// mu = beta / alpha, so |alpha| > |beta| picks the roots strictly inside the unit circle and
// the stable ones lead; a root on the circle is not selected.
std::int32_t klein_ouc(const double *alpha, const double *beta)
{
    return kvn::c128::abs2(alpha[0], alpha[1]) > kvn::c128::abs2(beta[0], beta[1]) ? 1 : 0;
}

std::int64_t qz(kvn_zgges_fn zgges, std::int64_t N, double *S, double *T, double *Z,
                double *arena, std::int64_t *bwork)
{
    if (N <= 0) return 0;
    const kvn::klein::QzLayout o = kvn::klein::qz_layout(N);
    if (!kvn::pencil::fits_int32(o.lwork)) return KLEIN_QZ_FAILED;
    const char jobvsl = 'N', jobvsr = 'V', sort = 'S';
    const std::int32_t n32 = static_cast<std::int32_t>(N), one = 1;
    const std::int32_t lwork = static_cast<std::int32_t>(o.lwork);
    std::int32_t sdim = 0, info = 0;
    double vsl[2] = {0.0, 0.0};
    zgges(&jobvsl, &jobvsr, &sort, klein_ouc, &n32, S, &n32, T, &n32, &sdim, arena + o.alpha,
          arena + o.beta, vsl, &one, Z, &n32, arena + o.work, &lwork, arena + o.rwork,
          reinterpret_cast<std::int32_t *>(bwork), &info);
    return info != 0 ? KLEIN_QZ_FAILED : 0;
}

// Complex entry (i, j) of a row-major square matrix of order N.
inline const double *at(const double *M, std::int64_t N, std::int64_t i, std::int64_t j)
{
    return M + 2 * (i * N + j);
}

inline double modulus(const double *z) { return std::hypot(z[0], z[1]); }

// rows x cols complex block at (r0, c0) of a row-major matrix of order N, packed.
void copy_block(const double *M, std::int64_t N, std::int64_t r0, std::int64_t c0,
                std::int64_t rows, std::int64_t cols, double *out)
{
    for (std::int64_t i = 0; i < rows; ++i)
        kvn::copy_vec(at(M, N, r0 + i, c0), out + 2 * i * cols, 2 * cols);
}

bool any_nan(const double *x, std::int64_t len)
{
    for (std::int64_t e = 0; e < len; ++e)
        if (std::isnan(x[e])) return true;
    return false;
}

bool all_finite(const double *x, std::int64_t len)
{
    for (std::int64_t e = 0; e < len; ++e)
        if (!std::isfinite(x[e])) return false;
    return true;
}

void fill_nan(double *x, std::int64_t len)
{
    for (std::int64_t e = 0; e < len; ++e) x[e] = std::numeric_limits<double>::quiet_NaN();
}

// Root counting at the boundary of the selected block: the last selected root unstable means
// too few stable roots, the first unselected one stable too many (which takes precedence).
// A Schur form or Schur vectors holding NaN (a NaN Jacobian, say, that zgges let through)
// says nothing about the roots, so the model is then not reported determinate.
std::int64_t determinacy(const double *S, const double *T, const double *Z, std::int64_t k,
                         std::int64_t m)
{
    const std::int64_t N = k + m;
    if (any_nan(S, 2 * N * N) || any_nan(T, 2 * N * N) || any_nan(Z, 2 * N * N))
        return KLEIN_NOT_COMPUTED;
    std::int64_t d = KLEIN_DETERMINATE;
    if (modulus(at(T, N, k - 1, k - 1)) > modulus(at(S, N, k - 1, k - 1))) d = KLEIN_TOO_FEW_STABLE;
    if (m > 0 && modulus(at(T, N, k, k)) < modulus(at(S, N, k, k))) d = KLEIN_TOO_MANY_STABLE;
    return d;
}

// eig[i] = T_ii / S_ii, or +inf for |S_ii| <= 1e-12; a NaN S_ii gives NaN, not an infinite root.
void eigenvalues(const double *S, const double *T, std::int64_t N, double *eig)
{
    for (std::int64_t i = 0; i < N; ++i) {
        const double *s = at(S, N, i, i), *t = at(T, N, i, i);
        if (modulus(s) <= 1e-12) {
            eig[2 * i] = std::numeric_limits<double>::infinity();
            eig[2 * i + 1] = 0.0;
        } else {
            kvn::c128::div(t[0], t[1], s[0], s[1], &eig[2 * i], &eig[2 * i + 1]);
        }
    }
}

// With S t_{t+1} = T t_t in Schur coordinates t = Z^H s and the unstable block set to zero:
// w = Z11 t1, z = Z21 t1, so F = Z21 Z11^-1 and P = Z11 S11^-1 T11 Z11^-1.
std::int64_t postproc(const double *S, const double *T, const double *Z, std::int64_t k,
                      std::int64_t m, double *F, double *P, std::int64_t *det, double *eig,
                      double *arena, std::int64_t *piv)
{
    namespace c = kvn::c128;
    *det = KLEIN_NOT_COMPUTED;
    if (k < 1) return KLEIN_NO_STATES;
    const std::int64_t N = k + m;
    kvn::klein::PostprocArena w{};
    kvn::klein::postproc_layout(arena, k, m, &w);
    copy_block(Z, N, 0, 0, k, k, w.z11);
    copy_block(Z, N, k, 0, m, k, w.z21);
    copy_block(S, N, 0, 0, k, k, w.s11);
    copy_block(T, N, 0, 0, k, k, w.t11);
    kvn::copy_vec(w.z11, w.lu, 2 * k * k);
    kvn::zero_vec(w.eye, 2 * k * k);
    for (std::int64_t i = 0; i < k; ++i) w.eye[2 * (i * k + i)] = 1.0;

    if (c::lu_factor_inplace(w.lu, piv, k) != 0) return KLEIN_SINGULAR;
    c::lu_solve(w.lu, piv, w.eye, w.z11inv, k, k);
    *det = determinacy(S, T, Z, k, m);
    eigenvalues(S, T, N, eig);

    if (c::lu_factor_inplace(w.s11, piv, k) != 0) return KLEIN_SINGULAR;
    c::lu_solve(w.s11, piv, w.t11, w.x, k, k);
    c::matmul(w.z21, w.z11inv, m, k, k, F);
    c::matmul(w.z11, w.x, k, k, k, w.w);
    c::matmul(w.w, w.z11inv, k, k, k, P);
    return 0;
}

// The class counts and permutation come from the caller when the pencil solution is called
// directly, and the scatter writes hx and gx by them: check, before anything is written,
// that they describe a partition of the model's variables whose predetermined block is
// exactly the states 0 .. n_state - 1 (so every scatter index is in range). `mark` holds n
// int64.
bool valid_partition(const kvn_model *md, const kvn_klein_result *res, std::int64_t *mark)
{
    const std::int64_t n = md->n_var, nx = md->n_state, ny = md->n_ctrl;
    const Classes cl{res->n_static, res->n_bwd, res->n_mixed, res->n_fwd};
    if (n < 0 || nx < 0 || ny < 0 || md->n_exog < 0 || n - nx != ny) return false;
    if (cl.s < 0 || cl.b < 0 || cl.mx < 0 || cl.f < 0) return false;
    if (cl.s > n || cl.b > n - cl.s || cl.mx > n - cl.s - cl.b || cl.f != n - cl.s - cl.b - cl.mx)
        return false;
    if (cl.k() != nx) return false;
    const std::int64_t *perm = res->perm;
    for (std::int64_t v = 0; v < n; ++v) mark[v] = 0;
    for (std::int64_t c = 0; c < n; ++c) {
        const std::int64_t v = perm[c];
        if (v < 0 || v >= n || mark[v] != 0) return false;
        mark[v] = 1;
    }
    for (std::int64_t j = 0; j < nx; ++j)
        if (perm[cl.s + j] >= nx) return false;
    return true;
}

// Column-major complex copy of a real square matrix, as zgges takes it.
void to_complex_colmajor(const double *P, std::int64_t N, double *M)
{
    for (std::int64_t r = 0; r < N; ++r)
        for (std::int64_t c = 0; c < N; ++c) {
            M[2 * (c * N + r)] = P[r * N + c];
            M[2 * (c * N + r) + 1] = 0.0;
        }
}

void transpose_complex_inplace(double *M, std::int64_t N)
{
    for (std::int64_t i = 0; i < N; ++i)
        for (std::int64_t j = i + 1; j < N; ++j)
            for (int p = 0; p < 2; ++p) {
                const double t = M[2 * (i * N + j) + p];
                M[2 * (i * N + j) + p] = M[2 * (j * N + i) + p];
                M[2 * (j * N + i) + p] = t;
            }
}

// out (rows x k) = a_rows(gathered columns cols[0 .. m-1]) · X (m x k), a row of the
// rotated block at a time so that X is read by contiguous rows.
void gathered_product(const double *A, std::int64_t n, std::int64_t rows, const std::int64_t *cols,
                      std::int64_t m, const double *X, std::int64_t k, double *out)
{
    for (std::int64_t i = 0; i < rows; ++i) {
        double *o = out + i * k;
        kvn::zero_vec(o, k);
        const double *a = A + i * n;
        for (std::int64_t l = 0; l < m; ++l) kvn::axpy(a[cols[l]], X + l * k, o, k);
    }
}

}  // namespace

extern "C" {

kvn_arena_req klein_qz_arena_size(int64_t N)
{
    const kvn::klein::QzLayout o = kvn::klein::qz_layout(N);
    return {o.end, o.bwork_i64};
}

int64_t klein_qz(kvn_zgges_fn zgges, int64_t N, double *S, double *T, double *Z, double *arena,
                 int64_t *bwork)
{
    return qz(zgges, N, S, T, Z, arena, bwork);
}

kvn_arena_req klein_postproc_arena_size(int64_t k, int64_t m)
{
    kvn::klein::PostprocArena sizes_only{};
    return {kvn::klein::postproc_layout(nullptr, k, m, &sizes_only), k};
}

int64_t klein_postproc(const double *S, const double *T, const double *Z, int64_t k, int64_t m,
                       double *F, double *P, int64_t *determinacy, double *eig, double *arena,
                       int64_t *piv)
{
    return postproc(S, T, Z, k, m, F, P, determinacy, eig, arena, piv);
}

void kvn_assemble_transition(const double *hx, const double *gx, int64_t n_state, int64_t n_ctrl,
                             double *T)
{
    kvn::klein::assemble_transition(hx, gx, n_state, n_ctrl, T);
}

int64_t kvn_klein_from_pencil(const kvn_model *model, kvn_klein_result *res, double *arena,
                              int64_t *iwork)
{
    if (!valid_partition(model, res, iwork)) return SOLVE_PARTITION_FAILED;
    const int64_t n = model->n_var, nx = model->n_state, ny = model->n_ctrl, ne = model->n_exog;
    const Classes cl{res->n_static, res->n_bwd, res->n_mixed, res->n_fwd};
    const int64_t ns = cl.s, nb = cl.b, k = cl.k(), m = cl.m(), N = cl.N();
    if (k <= 0) {
        res->determinacy = KLEIN_NOT_COMPUTED;
        return SOLVE_NO_STATES;
    }
    const int64_t *perm = res->perm;
    const int64_t *pred = perm + ns, *fwd = perm + ns + nb;
    kvn::klein::PencilArena w{};
    kvn::klein::pencil_layout(arena + kvn::klein::skipped_lead(nx, ny), n, ne, cl, &w);

    kvn::copy_vec(res->A, w.A, n * n);
    kvn::copy_vec(res->B, w.B, n * n);
    kvn::copy_vec(res->C, w.C, n * n);
    if (n * ne >= 1) kvn::copy_vec(res->D, w.D, n * ne);
    double *const mats[4] = {w.A, w.B, w.C, w.D};
    const int64_t widths[4] = {n, n, n, ne};
    if (kvn::pencil::rotate_static(model->dgeqrf, model->dormqr, res->B, perm, n, ns, mats,
                                   widths, 4, w.rest) != 0)
        return SOLVE_ROTATE_FAILED;
    kvn::pencil::assemble(w.A, w.B, w.C, perm, n, cl, w.P1, w.P2);

    // zgges need not notice a NaN or an infinity in the pencil: some builds return a finite
    // Schur form with INFO = 0, which would pass for a determinate model. Nothing of a QZ of
    // such a pencil can be trusted, so it is not run: the solution is NaN throughout and the
    // determinacy not computed, as for a Schur form holding NaN.
    if (!all_finite(w.P1, N * N) || !all_finite(w.P2, N * N)) {
        fill_nan(res->S, 2 * N * N);
        fill_nan(res->T, 2 * N * N);
        fill_nan(res->Z, 2 * N * N);
        fill_nan(res->eig, 2 * N);
        res->determinacy = KLEIN_NOT_COMPUTED;
        fill_nan(res->hx, nx * nx);
        fill_nan(res->gx, ny * nx);
        fill_nan(res->bu, n * ne);
        kvn::klein::assemble_transition(res->hx, res->gx, nx, ny, res->transition);
        return 0;
    }

    to_complex_colmajor(w.P2, N, res->S);
    to_complex_colmajor(w.P1, N, res->T);
    if (qz(model->zgges, N, res->S, res->T, res->Z, w.rest, iwork) != 0) return SOLVE_QZ_FAILED;
    transpose_complex_inplace(res->S, N);
    transpose_complex_inplace(res->T, N);
    transpose_complex_inplace(res->Z, N);
    if (postproc(res->S, res->T, res->Z, k, m, w.Fc, w.Pc, &res->determinacy, res->eig, w.rest,
                 iwork) != 0)
        return SOLVE_POSTPROC_FAILED;
    for (int64_t e = 0; e < m * k; ++e) w.Fr[e] = w.Fc[2 * e];
    for (int64_t e = 0; e < k * k; ++e) w.Pr[e] = w.Pc[2 * e];

    // Response of the current non-static variables to w_t: the predetermined ones (mixed
    // included) move to w_{t+1} = P w_t, the forward-only ones are z_t = F w_t.
    kvn::copy_vec(w.Pr, w.W1 + ns * k, k * k);
    kvn::copy_vec(w.Fr + cl.mx * k, w.W1 + (ns + k) * k, cl.f * k);

    // Static equations A' x_{t+1} = B' x_t + C' x_{t-1} with x_{t+1} = F P w_t on the
    // forward-looking columns, x_{t-1} = w_t on the predetermined ones and W1 w_t on the
    // other current variables, solved for the static variables' rows of W1.
    if (ns >= 1) {
        double *FP = w.rest;
        kvn::matmul(w.Fr, w.Pr, FP, m, k, k);
        gathered_product(w.A, n, ns, fwd, m, FP, k, w.W3);
        for (int64_t i = 0; i < ns; ++i) {
            const double *b = w.B + i * n, *c = w.C + i * n;
            double *r = w.W3 + i * k;
            for (int64_t j = 0; j < k; ++j) r[j] = c[pred[j]] - r[j];
            for (int64_t t = ns; t < n; ++t) kvn::axpy(b[perm[t]], w.W1 + t * k, r, k);
            for (int64_t j = 0; j < ns; ++j) w.W2[i * ns + j] = -b[perm[j]];
        }
        if (kvn_solve(w.W2, w.W3, ns, k, w.W1) != 0) return SOLVE_STATIC_SINGULAR;
    }

    // Impact: a shock moves x_t by W4 e_t; its predetermined part shifts the expected
    // forward-looking values of t + 1 by F times it, hence the A'·F term.
    gathered_product(w.A, n, n, fwd, m, w.Fr, k, w.W3);
    for (int64_t i = 0; i < n; ++i) {
        const double *b = w.B + i * n, *af = w.W3 + i * k;
        double *r = w.W2 + i * n;
        for (int64_t c = 0; c < n; ++c) r[c] = -b[perm[c]];
        for (int64_t j = 0; j < k; ++j) r[ns + j] += af[j];
    }
    if (kvn_solve(w.W2, w.D, n, ne, w.W4) != 0) return SOLVE_POSTPROC_FAILED;

    for (int64_t c = 0; c < n; ++c) {
        const int64_t v = perm[c];
        double *row = v < nx ? res->hx + v * nx : res->gx + (v - nx) * nx;
        for (int64_t j = 0; j < k; ++j) row[pred[j]] = w.W1[c * k + j];
        if (ne >= 1) kvn::copy_vec(w.W4 + c * ne, res->bu + v * ne, ne);
    }
    kvn::klein::assemble_transition(res->hx, res->gx, nx, ny, res->transition);
    return 0;
}

}  // extern "C"
