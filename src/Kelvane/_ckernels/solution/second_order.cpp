// Second-order perturbation: the blocks G_ss, G_su, G_uu and G_σσ of the policy
//   x_t = G1 s + bu u + ½ G_ss (s⊗s) + G_su (s⊗u) + ½ G_uu (u⊗u) + ½ G_σσ
// from the first-order solution and the Hessians of every equation in the stacked
// variables w = [x_{t-1}, x_t, x_{t+1}, e_t]. Each block solves the second derivative of
// F(w) = 0 along the policy, with x_{t+1} = g(h(s, u), u') and E u' = 0, E u'u'ᵀ = Σ.
#include "kelvane/solution.h"

#include "_common/arena.hpp"
#include "_common/dense.hpp"
#include "_common/lu.hpp"

namespace {

using std::int64_t;

struct Dims {
    int64_t n, nx, ne, E, M, K;
};

// The sizer passes unvalidated dimensions: the derived ones wrap (kvn::wadd, kvn::wmul).
Dims dims(int64_t n, int64_t nx, int64_t ne)
{
    using kvn::wadd, kvn::wmul;
    int64_t K = wmul(nx, nx);
    if (wmul(nx, ne) > K) K = wmul(nx, ne);
    if (wmul(ne, ne) > K) K = wmul(ne, ne);
    return {n, nx, ne, wadd(wmul(3, n), ne), wmul(wmul(n, nx), nx), K};
}

// Named slices of the arena. `spare_*` are part of the published size and never touched.
struct SoArena {
    double *Ns, *Nu, *Nsig, *tmp;  // derivative maps (E rows) and the contraction scratch
    double *M1, *W, *spare_n2;     // M1 = -B + [A G1, 0], a factorisation work matrix
    double *G1, *AG1;              // [hx; gx] and A G1
    double *Guu;                   // G_uu, kept for the risk correction
    double *Q, *Kr, *Gsu;          // contraction output, Kronecker terms, G_su
    double *Mat, *rhs, *Gss, *spare_m;  // the dense state system, its right side, G_ss
    double *Gsig;                  // G_σσ
};

// The one carve-up of the arena: with a null base it only measures.
int64_t layout(double *base, const Dims &d, SoArena *a)
{
    using kvn::wadd, kvn::wmul;
    int64_t off = 0;
    auto take = [&](double *SoArena::*slot, int64_t len) {
        if (base) a->*slot = base + off;
        off = wadd(off, len);
    };
    const int64_t n = d.n, n2 = wmul(d.n, d.n);
    take(&SoArena::Ns, wmul(d.E, d.nx));
    take(&SoArena::Nu, wmul(d.E, d.ne));
    take(&SoArena::Nsig, wmul(d.E, d.ne));
    take(&SoArena::tmp, wmul(d.E, d.K));
    take(&SoArena::M1, n2);
    take(&SoArena::W, n2);
    take(&SoArena::spare_n2, n2);
    take(&SoArena::G1, wmul(n, d.nx));
    take(&SoArena::AG1, wmul(n, d.nx));
    take(&SoArena::Guu, wmul(wmul(n, d.ne), d.ne));
    take(&SoArena::Q, wmul(n, d.K));
    take(&SoArena::Kr, wmul(n, d.K));
    take(&SoArena::Gsu, wmul(n, d.K));
    take(&SoArena::Mat, wmul(d.M, d.M));
    take(&SoArena::rhs, d.M);
    take(&SoArena::Gss, d.M);
    take(&SoArena::spare_m, d.M);
    take(&SoArena::Gsig, n);
    return off;
}

// out_k = Lᵀ H_k R (a x b) for each of the count E x E blocks H_k; L is E x a, R is E x b,
// tmp holds H_k R.
void kvn_contract2(const double *H, const double *L, int64_t a, const double *R, int64_t b,
                   int64_t count, int64_t E, double *tmp, double *out)
{
    if (a < 1 || b < 1) return;
    for (int64_t k = 0; k < count; ++k) {
        kvn::matmul(H + k * E * E, R, tmp, E, E, b);
        kvn::matmul_atb(L, tmp, out + k * a * b, E, a, b);
    }
}

// K_i = Pᵀ G_ss,i R for every equation i (P is nx x a, R is nx x b, G_ss,i nx x nx): the
// led term of G_ss seen through the first-order maps. Terms with a zero factor are skipped,
// as the maps are often sparse.
void kron_terms(const double *Gss, const double *P, int64_t a, const double *R, int64_t b,
                const Dims &d, double *Kout)
{
    const int64_t nx = d.nx;
    kvn::zero_mat(Kout, d.n, a * b);
    for (int64_t i = 0; i < d.n; ++i) {
        const double *G = Gss + i * nx * nx;
        double *Ki = Kout + i * a * b;
        for (int64_t l = 0; l < nx; ++l)
            for (int64_t j = 0; j < a; ++j) {
                const double p = P[l * a + j];
                if (p == 0.0) continue;
                for (int64_t m = 0; m < nx; ++m) {
                    const double pg = p * G[l * nx + m];
                    for (int64_t k = 0; k < b; ++k) {
                        const double r = R[m * b + k];
                        if (r != 0.0) Ki[j * b + k] += pg * r;
                    }
                }
            }
    }
}

// The dense state system of G_ss: row (i, j, k), column (l, m, q), all in row-major index
// order, entry A[i][l]·hx[m][j]·hx[q][k] + [m = j, q = k]·M1[i][l].
void state_system(const double *A, const double *M1, const double *hx, const Dims &d,
                  double *Mat)
{
    const int64_t n = d.n, nx = d.nx, nx2 = nx * nx, M = d.M;
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < nx; ++j)
            for (int64_t k = 0; k < nx; ++k) {
                double *row = Mat + (i * nx2 + j * nx + k) * M;
                for (int64_t l = 0; l < n; ++l) {
                    const double a = A[i * n + l];
                    double *blk = row + l * nx2;
                    for (int64_t m = 0; m < nx; ++m) {
                        const double t = a * hx[m * nx + j];
                        for (int64_t q = 0; q < nx; ++q) blk[m * nx + q] = t * hx[q * nx + k];
                    }
                    blk[j * nx + k] += M1[i * n + l];
                }
            }
}

// Block rows [r0, r0 + rows) of an E x c map = src (rows x c).
void put_rows(double *N, int64_t c, int64_t r0, const double *src, int64_t rows)
{
    if (c >= 1 && rows >= 1) kvn::copy_vec(src, N + r0 * c, rows * c);
}

// x = -(x + y) elementwise.
void negate_sum(double *x, const double *y, int64_t len)
{
    for (int64_t e = 0; e < len; ++e) x[e] = -(x[e] + y[e]);
}

// Copies the state rows of an n x cols block into h, the rest into g.
void split_rows(const double *G, int64_t cols, const Dims &d, double *h, double *g)
{
    if (cols < 1) return;
    if (d.nx >= 1) kvn::copy_vec(G, h, d.nx * cols);
    if (d.n - d.nx >= 1) kvn::copy_vec(G + d.nx * cols, g, (d.n - d.nx) * cols);
}

}  // namespace

extern "C" {

kvn_arena_req kvn_second_order_arena_size(int64_t n_var, int64_t n_state, int64_t n_exog)
{
    SoArena a{};
    const Dims d = dims(n_var, n_state, n_exog);
    return {layout(nullptr, d, &a), d.M > n_var ? d.M : n_var};
}

int64_t kvn_second_order(const double *A, const double *B, const double *H, const double *gx,
                         const double *hx, const double *bu, const double *shock_cov,
                         int64_t n_var, int64_t n_state, int64_t n_exog, double *gxx,
                         double *hxx, double *gxu, double *hxu, double *guu, double *huu,
                         double *gss, double *hss, double *arena, int64_t *iwork)
{
    const Dims d = dims(n_var, n_state, n_exog);
    const int64_t n = d.n, nx = d.nx, ne = d.ne, E = d.E;
    SoArena w{};
    layout(arena, d, &w);
    const double *hu = bu;  // the state rows of bu

    // G1 = [hx; gx]; M1 = -B + [A G1, 0].
    if (n >= 1 && nx >= 1) {
        kvn::copy_vec(hx, w.G1, nx * nx);
        if (n > nx) kvn::copy_vec(gx, w.G1 + nx * nx, (n - nx) * nx);
    }
    kvn::matmul(A, w.G1, w.AG1, n, n, nx);
    for (int64_t i = 0; i < n; ++i)
        for (int64_t c = 0; c < n; ++c)
            w.M1[i * n + c] = c < nx ? -B[i * n + c] + w.AG1[i * nx + c] : -B[i * n + c];

    // Derivative maps of w: N_s = dw/ds, N_u = dw/du, N_σ = the next period's shock.
    kvn::zero_mat(w.Ns, E, nx);
    kvn::zero_mat(w.Nu, E, ne);
    kvn::zero_mat(w.Nsig, E, ne);
    for (int64_t v = 0; v < nx; ++v) w.Ns[v * nx + v] = 1.0;
    put_rows(w.Ns, nx, n, w.G1, n);
    if (nx >= 1) kvn::matmul(w.G1, hx, w.Ns + 2 * n * nx, n, nx, nx);
    put_rows(w.Nu, ne, n, bu, n);
    if (ne >= 1) kvn::matmul(w.G1, hu, w.Nu + 2 * n * ne, n, nx, ne);
    for (int64_t q = 0; q < ne; ++q) w.Nu[(3 * n + q) * ne + q] = 1.0;
    put_rows(w.Nsig, ne, 2 * n, bu, n);

    // State block: A G_ss (hx ⊗ hx) + M1 G_ss = -Q_ss as one dense M x M system.
    kvn_contract2(H, w.Ns, nx, w.Ns, nx, n, E, w.tmp, w.Q);
    state_system(A, w.M1, hx, d, w.Mat);
    for (int64_t r = 0; r < d.M; ++r) w.rhs[r] = -w.Q[r];
    if (kvn::lu_factor_inplace(w.Mat, iwork, d.M) != 0) return SECOND_ORDER_SINGULAR;
    kvn::lu_solve(w.Mat, iwork, w.rhs, w.Gss, d.M, 1);

    // The cross and shock blocks share one factorisation of M1.
    if (n >= 1) kvn::copy_vec(w.M1, w.W, n * n);
    if (kvn::lu_factor_inplace(w.W, iwork, n) != 0) return SECOND_ORDER_SINGULAR;

    // Cross block: M1 G_su = -(Q_su + A K_su), K_su,i = hxᵀ G_ss,i hu.
    const int64_t xu = nx * ne, uu = ne * ne;
    kvn_contract2(H, w.Ns, nx, w.Nu, ne, n, E, w.tmp, w.Q);
    kron_terms(w.Gss, hx, nx, hu, ne, d, w.Kr);
    kvn::matmul(A, w.Kr, w.Gsu, n, n, xu);
    negate_sum(w.Gsu, w.Q, n * xu);
    kvn::lu_solve(w.W, iwork, w.Gsu, w.Gsu, n, xu);

    // Shock block: M1 G_uu = -(Q_uu + A K_uu), K_uu,i = huᵀ G_ss,i hu.
    kvn_contract2(H, w.Nu, ne, w.Nu, ne, n, E, w.tmp, w.Q);
    kron_terms(w.Gss, hu, ne, hu, ne, d, w.Kr);
    kvn::matmul(A, w.Kr, w.Guu, n, n, uu);
    negate_sum(w.Guu, w.Q, n * uu);
    kvn::lu_solve(w.W, iwork, w.Guu, w.Guu, n, uu);

    // Risk correction: (A + M1) G_σσ = r, r_i = -Σ_pq Σ[p][q] (Q_σ,i + (A G_uu)_i)[p][q].
    kvn_contract2(H, w.Nsig, ne, w.Nsig, ne, n, E, w.tmp, w.Q);
    kvn::matmul(A, w.Guu, w.Kr, n, n, uu);
    for (int64_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (int64_t pq = 0; pq < uu; ++pq)
            s += shock_cov[pq] * (w.Q[i * uu + pq] + w.Kr[i * uu + pq]);
        w.Gsig[i] = -s;
    }
    for (int64_t e = 0; e < n * n; ++e) w.W[e] = A[e] + w.M1[e];
    if (kvn::lu_factor_inplace(w.W, iwork, n) != 0) return SECOND_ORDER_SIGMA_SINGULAR;
    kvn::lu_solve(w.W, iwork, w.Gsig, w.Gsig, n, 1);

    // Every solve succeeded: only now are the outputs written.
    split_rows(w.Gss, nx * nx, d, hxx, gxx);
    split_rows(w.Gsu, xu, d, hxu, gxu);
    split_rows(w.Guu, uu, d, huu, guu);
    split_rows(w.Gsig, 1, d, hss, gss);
    return 0;
}

}  // extern "C"
