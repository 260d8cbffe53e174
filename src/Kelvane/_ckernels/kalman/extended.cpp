// The extended Kalman filter: the linear filter's transition, gain and covariance updates
// around a nonlinear measurement y_t = h(x_t; params) + eta_t, which the caller's callbacks
// evaluate and linearise at each period's predicted state.
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "_common/chol.hpp"
#include "_common/dense.hpp"
#include "kalman/linear.hpp"
#include "kelvane/kalman.h"

namespace {

// Named slices of the ekf_hot_loop arena.
struct EkfArena {
    double *x, *x_filt, *yhat, *v, *z, *u, *f, *g;
    double *P, *P_filt, *J1, *J2, *J3, *W, *S, *L, *PHt, *K, *KR, *H, *HP, *BQ, *M, *BtHt;
};

// Carves `base` into the slices of `a` in their fixed order and returns the total length;
// with a null base only the length is computed. The length wraps (instead of overflowing)
// for absurd dimensions.
inline std::int64_t ekf_layout(double *base, std::int64_t n, std::int64_t m, std::int64_t k,
                               EkfArena *a)
{
    const std::uint64_t un = static_cast<std::uint64_t>(n), um = static_cast<std::uint64_t>(m),
                        uk = static_cast<std::uint64_t>(k);
    std::uint64_t off = 0;
    auto take = [&](double *EkfArena::*slot, std::uint64_t len) {
        if (base) a->*slot = base + off;
        off += len;
    };
    take(&EkfArena::x, un);
    take(&EkfArena::x_filt, un);
    take(&EkfArena::yhat, um);
    take(&EkfArena::v, um);
    take(&EkfArena::z, um);
    take(&EkfArena::u, um);
    take(&EkfArena::f, um);
    take(&EkfArena::g, um);
    take(&EkfArena::P, un * un);
    take(&EkfArena::P_filt, un * un);
    take(&EkfArena::J1, un * un);
    take(&EkfArena::J2, un * un);
    take(&EkfArena::J3, un * un);
    take(&EkfArena::W, un * un);
    take(&EkfArena::S, um * um);
    take(&EkfArena::L, um * um);
    take(&EkfArena::PHt, un * um);
    take(&EkfArena::K, un * um);
    take(&EkfArena::KR, un * um);
    take(&EkfArena::H, um * un);
    take(&EkfArena::HP, um * un);
    take(&EkfArena::BQ, un * uk);
    take(&EkfArena::M, uk * um);
    take(&EkfArena::BtHt, uk * um);
    return static_cast<std::int64_t>(off);
}

// m ln(2 pi) per period, ln(2 pi) to double precision.
constexpr double kLn2Pi = 1.8378770664093453;

// Steps kept out of line (and unspecialised): the fixed-size copies take everything else
// inline, and these (the Joseph update's three n^3 products; the shock projection, formed
// only with the shock estimates) would only multiply their code.
[[gnu::noinline, gnu::noclone]] void joseph_step(const double *A, const double *R, EkfArena &w,
                                                 int64_t n, int64_t m)
{
    using kvn::kf::transpose;
    double *const K = w.PHt, *const KT = w.K, *const At = w.J1;
    if (n >= 1 && m >= 1) transpose(KT, K, m, n);
    kvn::kf::joseph_cov(K, w.H, w.P, R, w.J1, w.J2, w.J3, w.KR, w.P_filt, n, m);
    if (n >= 1) transpose(A, At, n, n);
}

[[gnu::noinline, gnu::noclone]] void shock_estimate(const double *B, const double *Q,
                                                    EkfArena &w, double *eps, int64_t n,
                                                    int64_t m, int64_t k)
{
    kvn::kf::build_shock_projection(B, w.H, Q, w.BtHt, w.M, n, k, m);
    kvn::matvec(w.M, w.u, eps, k, m);
}

// Besides their documented contents, some blocks carry the transposed operands that let the
// n^2 m products run in the core's C = A B form:
//   K    H^T (n x m) until the gain is solved, then the gain transposed (m x n);
//   HP   H P, then (P H^T)^T, the right-hand sides of the gain;
//   PHt  P H^T; under Joseph the gain itself (n x m), which that update reads by rows;
//   J1   A^T for the prediction (set once, or after every Joseph update, which uses J1).
// With NF, MF > 0 (both or neither) the state and observation dimensions are fixed at compile
// time and the per-period products are the linear filter's fixed-size ones, which take the
// same operations on every element as the generic core for n < 8.
template <int NF, int MF>
inline int32_t hot_loop(const ekf_inputs *inp, double *arena, const kf_outputs *out)
{
    using kvn::kf::transpose;
    namespace fx = kvn::kf::fixed;

    const int64_t n = NF > 0 ? NF : inp->n, m = MF > 0 ? MF : inp->m, k = inp->k, T = inp->T;
    const double *A = inp->A, *B = inp->B, *R = inp->R, *params = inp->params;
    const kf_vector_fn meas = inp->meas, jac = inp->jac;
    const bool symmetrize = inp->symmetrize != 0;
    const bool joseph = inp->joseph_cov != 0;
    const bool history = inp->store_history != 0;
    const bool shocks = history && inp->return_shocks != 0;
    const bool y_filt = history && inp->compute_y_filt != 0;
    const double jitter = inp->jitter;

    EkfArena w{};
    ekf_layout(arena, n, m, k, &w);
    const int64_t nn = n * n;
    double *const Ht = w.K, *const KT = w.K, *const PHtT = w.HP, *const At = w.J1;

    kvn::kf::build_bqbt(B, inp->Q, w.BQ, w.W, n, k);
    if (n >= 1) {
        kvn::copy_vec(inp->x0, w.x, n);
        kvn::copy_vec(inp->P0, w.P, nn);
        if (symmetrize) kvn::sym_inplace(w.P, n);
        if (!joseph) transpose(A, At, n, n);
    }
    if (T < 1) {
        *out->loglik = 0.0;
        return KF_OK;
    }

    double ll = 0.0;
    const double c = static_cast<double>(m) * kLn2Pi;

    for (int64_t t = 0; t < T; ++t) {
        // Linearisation at the predicted state, innovation and S = R + H P H^T.
        meas(w.x, params, w.yhat);
        jac(w.x, params, w.H);
        if (m >= 1) kvn::vsub(inp->y + t * m, w.yhat, w.v, m);
        if constexpr (NF > 0) {
            fx::c_p<NF>(w.H, w.P, w.HP, m);
            fx::s_from_cp<NF>(w.HP, w.H, R, w.S, m);
        } else {
            transpose(w.H, Ht, m, n);
            kvn::matmul(w.H, w.P, w.HP, m, n, n);
            kvn::matmul(w.HP, Ht, w.S, m, n, m);
            if (m >= 1) kvn::kf::add_into(w.S, R, m * m);
        }
        if (symmetrize) kvn::sym_inplace(w.S, m);

        if (kvn::chol(w.S, w.L, m, jitter) != 0) {
            *out->loglik = ll;
            return KF_ERR_NOT_POSDEF;
        }
        kvn::forward_subst(w.L, w.v, w.z, m);
        kvn::backward_subst_chol_t(w.L, w.z, w.u, m);

        // Gain K = P H^T S^-1, solved for all n rows at once as K^T = S^-1 (P H^T)^T, and the
        // state update x_filt = x + K v accumulated from x. With symmetrisation on, P is
        // exactly symmetric (P0 included), so (P H^T)^T is the H P already formed (up to the
        // order of summation); otherwise it is formed here.
        if constexpr (NF > 0) {
            if (!symmetrize) {
                double Htf[NF * MF];
                transpose(w.H, Htf, MF, NF);
                fx::pct_t<NF, MF>(w.P, Htf, PHtT);
            }
            fx::solve_cols<NF>(w.L, PHtT, KT, m);
            fx::state_update<NF>(w.x, KT, w.v, w.x_filt, m);
        } else if (n >= 1) {
            kvn::copy_vec(w.x, w.x_filt, n);
            if (m >= 1) {
                if (!symmetrize) {
                    kvn::matmul(w.P, Ht, w.PHt, n, n, m);
                    transpose(w.PHt, PHtT, n, m);
                }
                kvn::kf::chol_solve_cols(w.L, PHtT, KT, m, n);
                for (int64_t j = 0; j < m; ++j) kvn::axpy(w.v[j], KT + j * n, w.x_filt, n);
            }
        }

        // Filtered covariance.
        if (joseph) {
            joseph_step(A, R, w, n, m);
        } else if constexpr (NF > 0) {
            fx::simple_cov<NF>(KT, PHtT, w.P, w.P_filt, m, symmetrize);
        } else {
            kvn::matmul_atb(KT, PHtT, w.P_filt, m, n, n);
            if (n >= 1) kvn::vsub(w.P, w.P_filt, w.P_filt, nn);
        }
        if (symmetrize && (NF == 0 || joseph)) kvn::sym_inplace(w.P_filt, n);

        const double lambda = kvn::logdet_from_chol(w.L, m);
        const double q = kvn::dot(w.v, w.u, m);

        // The shock projection Q B^T H^T follows the period's Jacobian.
        if (shocks) shock_estimate(B, inp->Q, w, out->eps_hat + t * k, n, m, k);
        if (history) {
            kvn::copy_vec(w.x, out->x_pred + t * n, n);
            kvn::copy_vec(w.x_filt, out->x_filt + t * n, n);
            kvn::copy_vec(w.P, out->P_pred + t * nn, nn);
            kvn::copy_vec(w.P_filt, out->P_filt + t * nn, nn);
            kvn::copy_vec(w.yhat, out->y_pred + t * m, m);
            if (y_filt) meas(w.x_filt, params, out->y_filt + t * m);
            kvn::copy_vec(w.v, out->innov + t * m, m);
            kvn::copy_vec(w.z, out->std_innov + t * m, m);
            kvn::copy_vec(w.S, out->S + t * m * m, m * m);
        }

        // Prediction for the next period (also after the last one, where it is discarded).
        if constexpr (NF > 0) {
            fx::matvec<NF>(A, w.x_filt, nullptr, w.x, NF);
            fx::predict_cov<NF>(A, At, w.P_filt, w.W, w.J3, w.P, symmetrize);
        } else {
            kvn::matvec(A, w.x_filt, w.x, n, n);
            kvn::matmul(A, w.P_filt, w.J3, n, n, n);
            kvn::matmul(w.J3, At, w.P, n, n, n);
            if (n >= 1) kvn::kf::add_into(w.P, w.W, nn);
            if (symmetrize) kvn::sym_inplace(w.P, n);
        }

        ll = std::fma(-0.5, (lambda + c) + q, ll);
    }

    *out->loglik = ll;
    return KF_OK;
}

using Loop = int32_t (*)(const ekf_inputs *, double *, const kf_outputs *);

// The fixed-size copies take every core routine inline, so that the constant extents reach
// them too; the generic copy keeps its calls.
template <int NF, int MF>
[[gnu::flatten]] int32_t hot_loop_fixed(const ekf_inputs *inp, double *arena,
                                        const kf_outputs *out)
{
    return hot_loop<NF, MF>(inp, arena, out);
}

// Copies for 1 <= n <= kMaxN and 1 <= m <= kMaxM, entry (n - 1) kMaxM + (m - 1). As in the
// linear filter, they run small models faster, where loop and call overhead dominate: per
// period 1.37x at (n, m) = (2, 1), 1.45x at (4, 2), 1.25x at (8, 4) with compiled callbacks.
constexpr int kMaxN = 8, kMaxM = 4;

template <int... I>
constexpr std::array<Loop, sizeof...(I)> fixed_loops(std::integer_sequence<int, I...>)
{
    return {&hot_loop_fixed<I / kMaxM + 1, I % kMaxM + 1>...};
}

constexpr std::array<Loop, kMaxN * kMaxM> kFixedLoops =
    fixed_loops(std::make_integer_sequence<int, kMaxN * kMaxM>{});

}  // namespace

extern "C" {

kvn_arena_req ekf_arena_size(int64_t n, int64_t m, int64_t k)
{
    return kvn_arena_req{ekf_layout(nullptr, n, m, k, nullptr), 0};
}

int32_t ekf_hot_loop(const ekf_inputs *inp, double *arena, const kf_outputs *out)
{
    if (inp->n >= 1 && inp->n <= kMaxN && inp->m >= 1 && inp->m <= kMaxM)
        return kFixedLoops[(inp->n - 1) * kMaxM + (inp->m - 1)](inp, arena, out);
    return hot_loop<0, 0>(inp, arena, out);
}

}  // extern "C"
