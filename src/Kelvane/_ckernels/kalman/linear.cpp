// The linear Kalman filter: its exported single-step building blocks, the scratch sizer and
// the hot loop over a whole sample. The hot loop runs once per likelihood evaluation, so
// every product is inlined from the core and all intermediates live in the caller's arena.
#include "kelvane/kalman.h"

#include <cstddef>
#include <type_traits>

#include "_common/chol.hpp"
#include "_common/dense.hpp"
#include "kalman/linear.hpp"

// The records are filled by address from C, ctypes and the Monte Carlo stages: they must stay
// plain C layouts (the offsets themselves are pinned in the header).
static_assert(std::is_standard_layout<kf_inputs>::value && std::is_trivial<kf_inputs>::value,
              "kf_inputs must be a plain C record");
static_assert(std::is_standard_layout<kf_outputs>::value && std::is_trivial<kf_outputs>::value,
              "kf_outputs must be a plain C record");
static_assert(std::is_standard_layout<ekf_inputs>::value && std::is_trivial<ekf_inputs>::value,
              "ekf_inputs must be a plain C record");
static_assert(std::is_standard_layout<ukf_inputs>::value && std::is_trivial<ukf_inputs>::value,
              "ukf_inputs must be a plain C record");
static_assert(std::is_standard_layout<ukf_outputs>::value && std::is_trivial<ukf_outputs>::value,
              "ukf_outputs must be a plain C record");
static_assert(sizeof(int32_t) == 4 && sizeof(int64_t) == 8 && sizeof(double) == 8,
              "record field widths");
static_assert(offsetof(kf_inputs, symmetrize) == offsetof(kf_inputs, P0) + sizeof(double *),
              "the flags follow the pointers without padding");

namespace {

using kvn::kf::KfArena;

// m ln(2 pi) per period, ln(2 pi) to double precision.
constexpr double kLn2Pi = 1.8378770664093453;

}  // namespace

extern "C" {

void kf_row_minus_vec(const double *M, int64_t row, const double *v, double *out, int64_t len)
{
    if (len < 1) return;
    kvn::vsub(M + row * len, v, out, len);
}

void kf_chol_solve_row(const double *L, const double *Bm, int64_t row, double *tmp, double *x,
                       double *dst, int64_t m)
{
    if (m < 1) return;
    kvn::kf::chol_solve_into(L, Bm + row * m, tmp, x, m);
    kvn::copy_vec(x, dst + row * m, m);
}

void kf_predict_cov(const double *A, const double *P, const double *Qbar, double *tmp,
                    double *out, int64_t n)
{
    kvn::matmul(A, P, tmp, n, n, n);
    kvn::matmul_abt_plus_c(tmp, A, Qbar, out, n, n, n);
}

void kf_measurement_cov(const double *C, const double *P, const double *R, double *tmp,
                        double *out, int64_t n, int64_t m)
{
    kvn::matmul(C, P, tmp, m, n, n);
    kvn::matmul_abt_plus_c(tmp, C, R, out, m, n, m);
}

void kf_pc_t(const double *P, const double *C, double *out, int64_t n, int64_t m)
{
    if (n < 1 || m < 1) return;
    kvn::matmul_abt(P, C, out, n, n, m);
}

void kf_gain_from_pc_t(const double *L, const double *PCt, double *tmp, double *x, double *K,
                       int64_t n, int64_t m)
{
    if (n < 1 || m < 1) return;
    kvn::kf::gain_from_pc_t(L, PCt, tmp, x, K, n, m);
}

void kf_state_update(const double *x, const double *K, const double *v, double *out, int64_t n,
                     int64_t m)
{
    if (n < 1) return;
    kvn::matvec_plus_vec(K, v, x, out, n, m);
}

void kf_identity_minus(const double *M, double *out, int64_t n)
{
    if (n < 1) return;
    kvn::kf::identity_minus(M, out, n);
}

void kf_joseph_cov(const double *K, const double *C, const double *P, const double *R,
                   double *KC, double *IKC, double *IKCP, double *KR, double *out, int64_t n,
                   int64_t m)
{
    kvn::kf::joseph_cov(K, C, P, R, KC, IKC, IKCP, KR, out, n, m);
}

void kf_simple_cov(const double *K, const double *PCt, const double *P, double *out, int64_t n,
                   int64_t m)
{
    kvn::kf::simple_cov(K, PCt, P, out, n, m);
}

void kf_build_bqbt(const double *B, const double *Q, double *tmp, double *out, int64_t n,
                   int64_t k)
{
    kvn::kf::build_bqbt(B, Q, tmp, out, n, k);
}

void kf_build_shock_projection(const double *B, const double *C, const double *Q, double *tmp,
                               double *out, int64_t n, int64_t k, int64_t m)
{
    kvn::kf::build_shock_projection(B, C, Q, tmp, out, n, k, m);
}

kvn_arena_req kf_arena_size(int64_t n, int64_t m, int64_t k)
{
    return kvn_arena_req{kvn::kf::layout(nullptr, n, m, k, nullptr), 0};
}

// The arena blocks keep their documented sizes; inside a period some of them also carry the
// transposed operands that let every n^3 and n^2 m product run in the core's C = A B form:
//   K    C^T (n x m) until the gain is solved (unless J2 holds it), then the gain
//        transposed (m x n);
//   J2   C^T, set once, when Joseph (whose scratch it is) is off and n x m fits in n^2;
//   CP   C P, then (P C^T)^T, the right-hand sides of the gain; Joseph's K R;
//   PCt  P C^T; under Joseph the gain itself (n x m), which that update reads by rows;
//   J1   A^T for the prediction (set once, or after every Joseph update, which uses J1).
}  // extern "C"

namespace {

// Steps kept out of line (and unspecialised): the fixed-size copies take everything else
// inline, and these (once per call, or the Joseph update, three n^3 products) would only
// multiply their code.
[[gnu::noinline, gnu::noclone]] void per_call_constants(const double *B, const double *C,
                                                        const double *Q, KfArena &w, int64_t n,
                                                        int64_t m, int64_t k, bool shocks)
{
    kvn::kf::build_bqbt(B, Q, w.BQ, w.W, n, k);
    if (shocks) kvn::kf::build_shock_projection(B, C, Q, w.BtCt, w.M, n, k, m);
}

[[gnu::noinline, gnu::noclone]] void joseph_step(const double *C, const double *R, KfArena &w,
                                                 int64_t n, int64_t m)
{
    // J1 is free after K C: it takes (I - K C)^T for the fast product form.
    kvn::kf::joseph_cov(w.PCt, C, w.P, R, w.J1, w.J2, w.J3, w.CP, w.P_filt, n, m, w.J1);
}

// The whole loop, with the state and observation dimensions fixed at compile time when
// NF, MF > 0 (both or neither): every product then has constant extents, which the compiler
// unrolls into straight-line code. The operations on every element are those of the generic
// instance, so both give identical results for n < 8 (at n = 8 the generic inner products
// of length n split into partial sums; the fixed copy sums in order).
template <int NF, int MF>
inline int32_t hot_loop(const kf_inputs *inp, double *arena, const kf_outputs *out)
{
    using kvn::kf::transpose;

    const int64_t n = NF > 0 ? NF : inp->n, m = MF > 0 ? MF : inp->m, k = inp->k, T = inp->T;
    const double *A = inp->A, *B = inp->B, *C = inp->C, *d = inp->d, *R = inp->R;
    const bool symmetrize = inp->symmetrize != 0;
    const bool joseph = inp->joseph_cov != 0;
    const bool history = inp->store_history != 0;
    const bool shocks = history && inp->return_shocks != 0;
    const double jitter = inp->jitter;

    KfArena w{};
    kvn::kf::layout(arena, n, m, k, &w);
    const int64_t nn = n * n;
    double *const KT = w.K, *const PCtT = w.CP, *const At = w.J1;
    // C^T for the generic products: kept whole in J2 when the Joseph update does not need
    // it and it is large enough, else formed again every period in K (measured: 3% less
    // time per period at n = 20).
    const bool ct_kept = !joseph && m <= n;
    double *const Ct = ct_kept ? w.J2 : w.K;

    // Per-sample constants: B Q B^T always, the shock projection only when it is used.
    per_call_constants(B, C, inp->Q, w, n, m, k, shocks);

    if (n >= 1) {
        kvn::copy_vec(inp->x0, w.x, n);
        kvn::copy_vec(inp->P0, w.P, nn);
        if (!joseph) transpose(A, At, n, n);
        if (ct_kept && NF == 0) transpose(C, Ct, m, n);
    }
    if (T < 1) {
        *out->loglik = 0.0;
        return KF_OK;
    }

    // C^T for the fixed-size products; the generic loop keeps it in the arena instead.
    double Ct_fixed[NF > 0 && MF > 0 ? NF * MF : 1];
    if constexpr (NF > 0 && MF > 0) transpose(C, Ct_fixed, MF, NF);

    double ll = 0.0;
    const double c = static_cast<double>(m) * kLn2Pi;

    for (int64_t t = 0; t < T; ++t) {
        // Predicted observation, innovation and its covariance S = R + C P C^T.
        if constexpr (NF > 0) {
            namespace fx = kvn::kf::fixed;
            fx::matvec_t<MF, NF>(Ct_fixed, w.x, d, w.yhat);
            if (m >= 1) kvn::vsub(inp->y + t * m, w.yhat, w.v, m);
            fx::c_p<NF>(C, w.P, w.CP, m);
            fx::s_from_cp_t<NF, MF>(w.CP, Ct_fixed, R, w.S);
            if (symmetrize) kvn::sym_inplace(w.S, m);
        } else {
            kvn::matvec_plus_vec(C, w.x, d, w.yhat, m, n);
            if (m >= 1) kvn::vsub(inp->y + t * m, w.yhat, w.v, m);
            if (!ct_kept) transpose(C, Ct, m, n);
            kvn::matmul(C, w.P, w.CP, m, n, n);
            kvn::matmul(w.CP, Ct, w.S, m, n, m);
            if (m >= 1) kvn::kf::combine_sym(w.S, R, m, symmetrize);
        }

        if (kvn::chol(w.S, w.L, m, jitter) != 0) {
            *out->loglik = ll;
            return KF_ERR_NOT_POSDEF;
        }
        kvn::forward_subst(w.L, w.v, w.z, m);
        kvn::backward_subst_chol_t(w.L, w.z, w.u, m);

        // Gain K = P C^T S^-1, solved for all n rows at once as K^T = S^-1 (P C^T)^T, and
        // the state update x_filt = x + K v accumulated from x.
        // Once P has been symmetrised (t >= 1) it is exactly symmetric, and (P C^T)^T is
        // C P^T = C P, already in the CP block (PCtT), bit for bit: each element takes the
        // same products in the same order. Not so in the generic loop at m = 1, where P C^T
        // is an inner product in partial sums. Measured: 7-11% fewer instructions per period
        // at n = 5-60.
        const bool cp_is_pct_t = symmetrize && t >= 1 && (NF > 0 || m >= 2);
        if constexpr (NF > 0) {
            namespace fx = kvn::kf::fixed;
            if (m >= 1) {
                if (!cp_is_pct_t) fx::pct_t<NF, MF>(w.P, Ct_fixed, PCtT);
                fx::solve_cols<NF>(w.L, PCtT, KT, m);
            }
            fx::state_update<NF>(w.x, KT, w.v, w.x_filt, m);
        } else if (n >= 1) {
            kvn::copy_vec(w.x, w.x_filt, n);
            if (m >= 1) {
                if (!cp_is_pct_t) {
                    kvn::matmul(w.P, Ct, w.PCt, n, n, m);
                    transpose(w.PCt, PCtT, n, m);
                }
                kvn::kf::chol_solve_cols(w.L, PCtT, KT, m, n);
                for (int64_t j = 0; j < m; ++j) kvn::axpy(w.v[j], KT + j * n, w.x_filt, n);
            }
        }

        // Filtered covariance.
        if (joseph) {
            double *const K = w.PCt;
            if (n >= 1 && m >= 1) transpose(KT, K, m, n);
            joseph_step(C, R, w, n, m);
            if (n >= 1) transpose(A, At, n, n);
        } else if constexpr (NF > 0) {
            kvn::kf::fixed::simple_cov<NF>(KT, PCtT, w.P, w.P_filt, m, symmetrize);
        } else {
            kvn::matmul_atb(KT, PCtT, w.P_filt, m, n, n);
            kvn::kf::combine_sym<true>(w.P_filt, w.P, n, symmetrize);
        }
        if (symmetrize && joseph) kvn::sym_inplace(w.P_filt, n);

        const double lambda = kvn::logdet_from_chol(w.L, m);
        const double q = kvn::dot(w.v, w.u, m);

        if (shocks) kvn::matvec(w.M, w.u, out->eps_hat + t * k, k, m);
        if (history) {
            kvn::matvec_plus_vec(C, w.x_filt, d, w.y_filt, m, n);
            kvn::copy_vec(w.x, out->x_pred + t * n, n);
            kvn::copy_vec(w.x_filt, out->x_filt + t * n, n);
            kvn::copy_vec(w.P, out->P_pred + t * nn, nn);
            kvn::copy_vec(w.P_filt, out->P_filt + t * nn, nn);
            kvn::copy_vec(w.yhat, out->y_pred + t * m, m);
            kvn::copy_vec(w.y_filt, out->y_filt + t * m, m);
            kvn::copy_vec(w.v, out->innov + t * m, m);
            kvn::copy_vec(w.z, out->std_innov + t * m, m);
            kvn::copy_vec(w.S, out->S + t * m * m, m * m);
        }

        // Prediction for the next period (also after the last one, where it is discarded):
        // x = A x_filt, P = W + (A P_filt) A^T.
        if constexpr (NF > 0) {
            kvn::kf::fixed::matvec_t<NF, NF>(At, w.x_filt, nullptr, w.x);
            kvn::kf::fixed::predict_cov<NF>(A, At, w.P_filt, w.W, w.J3, w.P, symmetrize);
        } else {
            kvn::matvec(A, w.x_filt, w.x, n, n);
            kvn::matmul(A, w.P_filt, w.J3, n, n, n);
            kvn::matmul(w.J3, At, w.P, n, n, n);
            kvn::kf::combine_sym(w.P, w.W, n, symmetrize);
        }

        ll = std::fma(-0.5, (lambda + c) + q, ll);
    }

    *out->loglik = ll;
    return KF_OK;
}

// The fixed-size copies take every core routine inline, so that the constant extents
// reach them too; the generic copy keeps its calls.
template <int NF, int MF>
[[gnu::flatten]] int32_t hot_loop_fixed(const kf_inputs *inp, double *arena,
                                        const kf_outputs *out)
{
    return hot_loop<NF, MF>(inp, arena, out);
}

}  // namespace

extern "C" {

int32_t kf_hot_loop(const kf_inputs *inp, double *arena, const kf_outputs *out)
{
    // Small models run a copy of the loop with n and m fixed (n < 1 and m < 1 stay generic).
    if (inp->n >= 1 && inp->n <= 8 && inp->m >= 1 && inp->m <= 4) {
        switch ((inp->n - 1) * 4 + (inp->m - 1)) {
#define KVN_KF_CASE(N)                                                   \
    case 4 * (N - 1): return hot_loop_fixed<N, 1>(inp, arena, out);            \
    case 4 * (N - 1) + 1: return hot_loop_fixed<N, 2>(inp, arena, out);        \
    case 4 * (N - 1) + 2: return hot_loop_fixed<N, 3>(inp, arena, out);        \
    case 4 * (N - 1) + 3: return hot_loop_fixed<N, 4>(inp, arena, out);
            KVN_KF_CASE(1)
            KVN_KF_CASE(2)
            KVN_KF_CASE(3)
            KVN_KF_CASE(4)
            KVN_KF_CASE(5)
            KVN_KF_CASE(6)
            KVN_KF_CASE(7)
            KVN_KF_CASE(8)
#undef KVN_KF_CASE
            default: break;
        }
    }
    return hot_loop<0, 0>(inp, arena, out);
}

}  // extern "C"
