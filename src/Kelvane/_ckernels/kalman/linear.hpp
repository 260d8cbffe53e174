// Inline single steps of the linear Kalman filter, shared by the exported building blocks,
// kf_hot_loop and the extended filter, plus the one place where the hot loop's arena is laid
// out (so that kf_arena_size and the kernel cannot drift apart).
#pragma once

#include <cmath>
#include <cstdint>

#include "_common/arena.hpp"
#include "_common/chol.hpp"
#include "_common/dense.hpp"

namespace kvn::kf {

// Named slices of the kf_hot_loop arena.
struct KfArena {
    double *x, *x_filt, *yhat, *y_filt, *v, *z, *u, *f, *g;
    double *P, *P_filt, *J1, *J2, *J3, *W, *S, *L, *PCt, *K, *CP, *BQ, *M, *BtCt;
};

// Carves `base` into the slices of `a` in their fixed order and returns the total length,
// spare tail included. With a null base only the length is computed, in the sizers'
// wrapping arithmetic (absurd dimensions give a wrapped length, never a trap).
inline std::int64_t layout(double *base, std::int64_t n, std::int64_t m, std::int64_t k,
                           KfArena *a)
{
    std::int64_t off = 0;
    auto take = [&](double *KfArena::*slot, std::int64_t len) {
        if (base) a->*slot = base + off;
        off = wadd(off, len);
    };
    take(&KfArena::x, n);
    take(&KfArena::x_filt, n);
    take(&KfArena::yhat, m);
    take(&KfArena::y_filt, m);
    take(&KfArena::v, m);
    take(&KfArena::z, m);
    take(&KfArena::u, m);
    take(&KfArena::f, m);
    take(&KfArena::g, m);
    take(&KfArena::P, wmul(n, n));
    take(&KfArena::P_filt, wmul(n, n));
    take(&KfArena::J1, wmul(n, n));
    take(&KfArena::J2, wmul(n, n));
    take(&KfArena::J3, wmul(n, n));
    take(&KfArena::W, wmul(n, n));
    take(&KfArena::S, wmul(m, m));
    take(&KfArena::L, wmul(m, m));
    take(&KfArena::PCt, wmul(n, m));
    take(&KfArena::K, wmul(n, m));
    take(&KfArena::CP, wmul(m, n));
    take(&KfArena::BQ, wmul(n, k));
    take(&KfArena::M, wmul(k, m));
    take(&KfArena::BtCt, wmul(k, m));
    off = wadd(off, wmul(n, m));  // spare tail: part of the published size, never touched
    return off;
}

// dst (cols x rows) = src (rows x cols) transposed. The filter keeps transposed copies of
// its operands so that every large product runs in the core's fast C = A B form, whose
// inner loop streams contiguous rows of B, instead of as A B^T.
inline void transpose(const double *__restrict src, double *__restrict dst, std::int64_t rows,
                      std::int64_t cols)
{
    for (std::int64_t i = 0; i < rows; ++i)
        for (std::int64_t j = 0; j < cols; ++j) dst[j * rows + i] = src[i * cols + j];
}

// a += b elementwise: a start value added after its product, which the core's C = A B
// forms from zero (summation order is free, so this is the same sum).
inline void add_into(double *__restrict a, const double *__restrict b, std::int64_t len)
{
    for (std::int64_t e = 0; e < len; ++e) a[e] += b[e];
}

#if defined(__AVX2__) && defined(__FMA__)
// Transposes the 4 x 4 block held in a..d (rows in, columns out).
[[gnu::always_inline]] inline void transpose4(__m256d &a, __m256d &b, __m256d &c, __m256d &d)
{
    const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
    const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
    a = _mm256_permute2f128_pd(t0, t2, 0x20);
    b = _mm256_permute2f128_pd(t1, t3, 0x20);
    c = _mm256_permute2f128_pd(t0, t2, 0x31);
    d = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Lane `lane` of keep, the other lanes of x.
[[gnu::always_inline]] inline __m256d with_lane(__m256d x, __m256d keep, int lane)
{
    const __m256i sel = _mm256_set_epi64x(lane == 3 ? -1 : 0, lane == 2 ? -1 : 0,
                                          lane == 1 ? -1 : 0, lane == 0 ? -1 : 0);
    return _mm256_blendv_pd(x, keep, _mm256_castsi256_pd(sel));
}
#endif

// a = a + b, or a = b - a with `Sub`, over n x n entries, then symmetrised as sym_inplace
// would ((X_ji + X_ij) / 2 to both) when `sym`: one pass instead of two, each mirror pair
// formed from the same two entries of X, so the result is the two passes' bit for bit.
// On AVX2 hardware the pairs inside the leading multiple of 4 go by 4 x 4 blocks transposed
// in registers: measured 9% less time per filter period at n = 20 (1618 -> 1473 ns), 6% at
// n = 60 and n = 10.
template <bool Sub = false>
inline void combine_sym(double *__restrict a, const double *__restrict b, std::int64_t n,
                        bool sym)
{
    auto x = [a, b](std::int64_t e) { return Sub ? b[e] - a[e] : a[e] + b[e]; };
    if (!sym) {
        for (std::int64_t e = 0; e < n * n; ++e) a[e] = x(e);
        return;
    }
    std::int64_t n4 = 0;
#if defined(__AVX2__) && defined(__FMA__)
    n4 = n & ~std::int64_t{3};
    auto xv = [a, b](std::int64_t e) {
        const __m256d av = _mm256_loadu_pd(a + e), bv = _mm256_loadu_pd(b + e);
        return Sub ? _mm256_sub_pd(bv, av) : _mm256_add_pd(av, bv);
    };
    const __m256d half = _mm256_set1_pd(0.5);
    for (std::int64_t I = 0; I < n4; I += 4) {
        for (std::int64_t J = I; J < n4; J += 4) {
            // r: block (I, J) of X by rows; c: block (J, I), transposed into the same places.
            __m256d r[4], c[4];
            for (int l = 0; l < 4; ++l) r[l] = xv((I + l) * n + J);
            for (int l = 0; l < 4; ++l) c[l] = J == I ? r[l] : xv((J + l) * n + I);
            transpose4(c[0], c[1], c[2], c[3]);
            for (int l = 0; l < 4; ++l) c[l] = _mm256_mul_pd(_mm256_add_pd(c[l], r[l]), half);
            if (J == I) {
                for (int l = 0; l < 4; ++l) c[l] = with_lane(c[l], r[l], l);
            } else {
                for (int l = 0; l < 4; ++l) r[l] = c[l];
                transpose4(r[0], r[1], r[2], r[3]);
                for (int l = 0; l < 4; ++l) _mm256_storeu_pd(a + (J + l) * n + I, r[l]);
            }
            for (int l = 0; l < 4; ++l) _mm256_storeu_pd(a + (I + l) * n + J, c[l]);
        }
    }
#endif
    // Pairs with a row or column past the blocks, one by one.
    for (std::int64_t i = 0; i < n; ++i) {
        if (i >= n4) a[i * n + i] = x(i * n + i);
        for (std::int64_t j = i + 1 > n4 ? i + 1 : n4; j < n; ++j) {
            const double v = (x(j * n + i) + x(i * n + j)) * 0.5;
            a[i * n + j] = v;
            a[j * n + i] = v;
        }
    }
}

// x = (L L^T)^-1 b through tmp = L^-1 b.
inline void chol_solve_into(const double *L, const double *b, double *tmp, double *x,
                            std::int64_t m)
{
    forward_subst(L, b, tmp, m);
    backward_subst_chol_t(L, tmp, x, m);
}

// K = PCt (L L^T)^-1, one row at a time: S is symmetric, so row i of K solves S K[i,:] = PCt[i,:].
inline void gain_from_pc_t(const double *L, const double *PCt, double *tmp, double *x,
                           double *K, std::int64_t n, std::int64_t m)
{
    for (std::int64_t i = 0; i < n; ++i) {
        chol_solve_into(L, PCt + i * m, tmp, x, m);
        copy_vec(x, K + i * m, m);
    }
}

inline void identity_minus(const double *M, double *out, std::int64_t n)
{
    for (std::int64_t e = 0; e < n * n; ++e) out[e] = -M[e];
    for (std::int64_t i = 0; i < n; ++i) out[i * (n + 1)] += 1.0;
}

// (I - K C) P (I - K C)^T + K R K^T: symmetric positive semi-definite by construction, which
// keeps the filtered covariance valid for any gain, at the price of three n^3 products.
// The scratch keeps what the exported building block promises (KC = K C, IKC = I - K C,
// IKCP = IKC P, KR = K R), and the last n^3 product runs in the A B^T form. A caller that
// needs nothing of the scratch afterwards may pass `IKCt` (n x n, possibly KC, which is
// free by then): it receives IKC^T, and that product runs in the faster C = A B form.
inline void joseph_cov(const double *K, const double *C, const double *P, const double *R,
                       double *KC, double *IKC, double *IKCP, double *KR, double *out,
                       std::int64_t n, std::int64_t m, double *IKCt = nullptr)
{
    if (n < 1) return;
    matmul(K, C, KC, n, m, n);
    identity_minus(KC, IKC, n);
    matmul(IKC, P, IKCP, n, n, n);
    if (IKCt) {
        transpose(IKC, IKCt, n, n);
        matmul(IKCP, IKCt, out, n, n, n);
    } else {
        matmul_abt(IKCP, IKC, out, n, n, n);
    }
    if (m < 1) return;
    matmul(K, R, KR, n, m, m);
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j < n; ++j)
            out[i * n + j] = dot_from(out[i * n + j], KR + i * m, K + j * m, m);
}

// X (m x n) = (L L^T)^-1 Bm: every column solved at once, so that both substitutions sweep
// contiguous rows of n entries. With Bm = (P C^T)^T this is the gain transposed.
inline void chol_solve_cols(const double *L, const double *Bm, double *X, std::int64_t m,
                            std::int64_t n)
{
    for (std::int64_t i = 0; i < m; ++i) {
        double *xi = X + i * n;
        copy_vec(Bm + i * n, xi, n);
        for (std::int64_t j = 0; j < i; ++j) axmy(L[i * m + j], X + j * n, xi, n);
        const double dii = L[i * m + i];
        for (std::int64_t c = 0; c < n; ++c) xi[c] /= dii;
    }
    for (std::int64_t i = m - 1; i >= 0; --i) {
        double *xi = X + i * n;
        for (std::int64_t j = m - 1; j > i; --j) axmy(L[j * m + i], X + j * n, xi, n);
        const double dii = L[i * m + i];
        for (std::int64_t c = 0; c < n; ++c) xi[c] /= dii;
    }
}

// P - K PCt^T.
inline void simple_cov(const double *K, const double *PCt, const double *P, double *out,
                       std::int64_t n, std::int64_t m)
{
    matmul_abt(K, PCt, out, n, m, n);
    if (n >= 1) vsub(P, out, out, n * n);
}

// B Q B^T, symmetrised whatever the caller's flags: it is added to every predicted
// covariance, and an asymmetric one would make the prediction drift from symmetry.
inline void build_bqbt(const double *B, const double *Q, double *tmp, double *out,
                       std::int64_t n, std::int64_t k)
{
    matmul(B, Q, tmp, n, k, k);
    matmul_abt(tmp, B, out, n, k, n);
    sym_inplace(out, n);
}

// Q B^T C^T (k x m); tmp = B^T C^T = (C B)^T. Formed once per call, so B is read by columns.
inline void build_shock_projection(const double *B, const double *C, const double *Q,
                                   double *tmp, double *out, std::int64_t n, std::int64_t k,
                                   std::int64_t m)
{
    if (k >= 1 && m >= 1) {
        if (n < 1) {
            zero_vec(tmp, k * m);
        } else {
            for (std::int64_t i = 0; i < k; ++i)
                for (std::int64_t j = 0; j < m; ++j) {
                    double s = 0.0;
                    for (std::int64_t l = 0; l < n; ++l) s = std::fma(B[l * k + i], C[j * n + l], s);
                    tmp[i * m + j] = s;
                }
        }
    }
    matmul(Q, tmp, out, k, k, m);
}

}  // namespace kvn::kf

namespace kvn::kf::fixed {

// Per-period products of kf_hot_loop with the state dimension N known at compile time, for
// the small models where loop and call overhead, not arithmetic, bound the generic core.
// Every element takes the same fused operations in the same order as in the core's
// products used by the generic loop (from zero, or from the stated start value, in
// ascending order of the summation index), so both loops agree bit for bit for N < 8.
//
// On AVX2 hardware a row of N <= 8 entries is held in ceil(N/4) 4-lane registers (Row
// below) and each product sweeps whole rows: the summation index runs over broadcast
// entries of the left operand times rows of the right one, so every element still gains
// its fused products one at a time in ascending order. The compiler left most of the plain
// loops below scalar at odd N; measured at (n, m) = (5, 2): 30% fewer instructions and 9%
// less time per period (153 -> 139 ns).
#if defined(__AVX2__) && defined(__FMA__)
#define KVN_KF_ROWS 1

// Lanes past the row's end are zero after a load and never stored, so that no access
// leaves the N entries of the row.
template <int Len>
[[gnu::always_inline]] inline __m256d load_part(const double *p)
{
    if constexpr (Len >= 4) return _mm256_loadu_pd(p);
    else if constexpr (Len == 3)
        return _mm256_insertf128_pd(_mm256_zextpd128_pd256(_mm_loadu_pd(p)), _mm_load_sd(p + 2), 1);
    else if constexpr (Len == 2) return _mm256_zextpd128_pd256(_mm_loadu_pd(p));
    else return _mm256_zextpd128_pd256(_mm_load_sd(p));
}

template <int Len>
[[gnu::always_inline]] inline void store_part(double *p, __m256d x)
{
    if constexpr (Len >= 4) {
        _mm256_storeu_pd(p, x);
    } else {
        const __m128d lo = _mm256_castpd256_pd128(x);
        if constexpr (Len == 1) _mm_store_sd(p, lo);
        else _mm_storeu_pd(p, lo);
        if constexpr (Len == 3) _mm_store_sd(p + 2, _mm256_extractf128_pd(x, 1));
    }
}

template <int N>
struct Row {
    static constexpr int R = (N + 3) / 4;
    __m256d c[R];

    [[gnu::always_inline]] static Row zero()
    {
        Row x;
        for (int q = 0; q < R; ++q) x.c[q] = _mm256_setzero_pd();
        return x;
    }
    [[gnu::always_inline]] static Row load(const double *p)
    {
        Row x;
        x.c[0] = load_part<N>(p);
        if constexpr (R > 1) x.c[1] = load_part<N - 4>(p + 4);
        return x;
    }
    [[gnu::always_inline]] void store(double *p) const
    {
        store_part<N>(p, c[0]);
        if constexpr (R > 1) store_part<N - 4>(p + 4, c[1]);
    }
    // this += s * y (Sub: this -= s * y), one fused operation per lane.
    template <bool Sub = false>
    [[gnu::always_inline]] void fma(const double *s, const Row &y)
    {
        const __m256d b = _mm256_broadcast_sd(s);
        for (int q = 0; q < R; ++q)
            c[q] = Sub ? _mm256_fnmadd_pd(b, y.c[q], c[q]) : _mm256_fmadd_pd(b, y.c[q], c[q]);
    }
    [[gnu::always_inline]] Row operator+(const Row &y) const
    {
        Row x;
        for (int q = 0; q < R; ++q) x.c[q] = _mm256_add_pd(c[q], y.c[q]);
        return x;
    }
    [[gnu::always_inline]] Row operator-(const Row &y) const
    {
        Row x;
        for (int q = 0; q < R; ++q) x.c[q] = _mm256_sub_pd(c[q], y.c[q]);
        return x;
    }
    // A part of at most two lanes is divided in a 2-lane register: the divider takes a
    // 4-lane division in two passes, and the solves' divisions are on the critical path of
    // the period (measured: 6% less time per period at (n, m) = (2, 2), none at 5 and 6).
    [[gnu::always_inline]] Row operator/(double s) const
    {
        Row x;
        const __m256d b = _mm256_set1_pd(s);
        for (int q = 0; q < R; ++q) {
            if (N - 4 * q <= 2)
                x.c[q] = _mm256_zextpd128_pd256(
                    _mm_div_pd(_mm256_castpd256_pd128(c[q]), _mm256_castpd256_pd128(b)));
            else
                x.c[q] = _mm256_div_pd(c[q], b);
        }
        return x;
    }
};

// Stores the N x N matrix held in the rows x, symmetrised as sym_inplace would ((X + X^T) / 2
// off the diagonal, which keeps its entries) when `sym`. The transpose is formed in registers
// by 4 x 4 blocks, so that every row leaves in whole-row stores: the next product loads
// those rows whole, and a load spanning several narrower stores would wait for them to
// retire instead of taking their data directly. Measured against the scalar store_square:
// 11% less time per period at (n, m) = (5, 2) (134 -> 119 ns).
template <int N>
[[gnu::always_inline]] inline void store_rows(const Row<N> *x, double *__restrict out, bool sym)
{
    constexpr int R = Row<N>::R;
    if (!sym) {
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i) x[i].store(out + i * N);
        return;
    }
    Row<N> t[N];
#pragma GCC unroll 2
    for (int I = 0; I < R; ++I)
#pragma GCC unroll 2
        for (int J = 0; J < R; ++J) {
            __m256d b[4];
#pragma GCC unroll 4
            for (int l = 0; l < 4; ++l)
                b[l] = 4 * I + l < N ? x[4 * I + l].c[J] : _mm256_setzero_pd();
            transpose4(b[0], b[1], b[2], b[3]);
#pragma GCC unroll 4
            for (int l = 0; l < 4; ++l)
                if (4 * J + l < N) t[4 * J + l].c[I] = b[l];
        }
    const __m256d half = _mm256_set1_pd(0.5);
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
        Row<N> r;
#pragma GCC unroll 2
        for (int q = 0; q < R; ++q) {
            r.c[q] = _mm256_mul_pd(_mm256_add_pd(t[i].c[q], x[i].c[q]), half);
            // The diagonal entry is kept as it is (its doubled sum could overflow).
            if (q == i / 4) r.c[q] = with_lane(r.c[q], x[i].c[q], i % 4);
        }
        r.store(out + i * N);
    }
}

// out[i, :] = sum over e < K of X[i*K + e] * Y[e, :] (Y rows of N), from zero, e ascending.
template <int N, int K>
[[gnu::always_inline]] inline Row<N> row_times(const double *__restrict X, const double *__restrict Y)
{
    Row<N> r = Row<N>::zero();
#pragma GCC unroll 8
    for (int e = 0; e < K; ++e) r.fma(X + e, Row<N>::load(Y + e * N));
    return r;
}
#endif

// out = C P (m x N).
template <int N>
inline void c_p(const double *__restrict C, const double *__restrict P, double *__restrict out,
                std::int64_t m)
{
#ifdef KVN_KF_ROWS
    for (std::int64_t i = 0; i < m; ++i) row_times<N, N>(C + i * N, P).store(out + i * N);
#else
    for (std::int64_t i = 0; i < m; ++i) {
        double r[N] = {};
        for (int e = 0; e < N; ++e) {
            const double c = C[i * N + e];
            for (int j = 0; j < N; ++j) r[j] = std::fma(c, P[e * N + j], r[j]);
        }
        for (int j = 0; j < N; ++j) out[i * N + j] = r[j];
    }
#endif
}

// S = CP C^T + R: each element summed from zero, R added after the product.
template <int N>
inline void s_from_cp(const double *__restrict CP, const double *__restrict C,
                      const double *__restrict R, double *__restrict S, std::int64_t m)
{
    for (std::int64_t i = 0; i < m; ++i)
        for (std::int64_t j = 0; j < m; ++j) {
            double s = 0.0;
            for (int e = 0; e < N; ++e) s = std::fma(CP[i * N + e], C[j * N + e], s);
            S[i * m + j] = s + R[i * m + j];
        }
}

// S = CP C^T + R from Ct = C^T (N x M), each row of S formed at once with the operations
// of s_from_cp.
template <int N, int M>
inline void s_from_cp_t(const double *__restrict CP, const double *__restrict Ct,
                        const double *__restrict R, double *__restrict S)
{
#ifdef KVN_KF_ROWS
    for (int i = 0; i < M; ++i)
        (row_times<M, N>(CP + i * N, Ct) + Row<M>::load(R + i * M)).store(S + i * M);
#else
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < M; ++j) {
            double s = 0.0;
            for (int e = 0; e < N; ++e) s = std::fma(CP[i * N + e], Ct[e * M + j], s);
            S[i * M + j] = s + R[i * M + j];
        }
#endif
}

// out (m x N) = (P C^T)^T from Ct = C^T (N x m): out[j][i] sums P[i][e] Ct[e][j] over e
// from zero. Rows of P against rows of Ct keep every load contiguous.
template <int N, int M>
inline void pct_t(const double *__restrict P, const double *__restrict Ct,
                  double *__restrict out)
{
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
        double r[M] = {};
        for (int e = 0; e < N; ++e) {
            const double p = P[i * N + e];
            for (int j = 0; j < M; ++j) r[j] = std::fma(p, Ct[e * M + j], r[j]);
        }
        for (int j = 0; j < M; ++j) out[j * N + i] = r[j];
    }
}

// X (m x N) = (L L^T)^-1 Bm, column by column the operations of chol_solve_cols.
template <int N>
inline void solve_cols(const double *__restrict L, const double *__restrict Bm,
                       double *__restrict X, std::int64_t m)
{
#ifdef KVN_KF_ROWS
    using V = Row<N>;
    for (std::int64_t i = 0; i < m; ++i) {
        V r = V::load(Bm + i * N);
        for (std::int64_t j = 0; j < i; ++j) r.template fma<true>(L + i * m + j, V::load(X + j * N));
        (r / L[i * m + i]).store(X + i * N);
    }
    for (std::int64_t i = m - 1; i >= 0; --i) {
        V r = V::load(X + i * N);
        for (std::int64_t j = m - 1; j > i; --j) r.template fma<true>(L + j * m + i, V::load(X + j * N));
        (r / L[i * m + i]).store(X + i * N);
    }
    return;
#endif
    for (std::int64_t i = 0; i < m; ++i) {
        double r[N];
        for (int c = 0; c < N; ++c) r[c] = Bm[i * N + c];
        for (std::int64_t j = 0; j < i; ++j) {
            const double l = L[i * m + j];
            for (int c = 0; c < N; ++c) r[c] = std::fma(-l, X[j * N + c], r[c]);
        }
        const double dii = L[i * m + i];
        for (int c = 0; c < N; ++c) X[i * N + c] = r[c] / dii;
    }
    for (std::int64_t i = m - 1; i >= 0; --i) {
        double r[N];
        for (int c = 0; c < N; ++c) r[c] = X[i * N + c];
        for (std::int64_t j = m - 1; j > i; --j) {
            const double l = L[j * m + i];
            for (int c = 0; c < N; ++c) r[c] = std::fma(-l, X[j * N + c], r[c]);
        }
        const double dii = L[i * m + i];
        for (int c = 0; c < N; ++c) X[i * N + c] = r[c] / dii;
    }
}

// x_filt = x + KT^T v, accumulated from x over the rows of KT in order.
template <int N>
inline void state_update(const double *__restrict x, const double *__restrict KT,
                         const double *__restrict v, double *__restrict out, std::int64_t m)
{
#ifdef KVN_KF_ROWS
    Row<N> r = Row<N>::load(x);
    for (std::int64_t j = 0; j < m; ++j) r.fma(v + j, Row<N>::load(KT + j * N));
    r.store(out);
#else
    double r[N];
    for (int c = 0; c < N; ++c) r[c] = x[c];
    for (std::int64_t j = 0; j < m; ++j)
        for (int c = 0; c < N; ++c) r[c] = std::fma(v[j], KT[j * N + c], r[c]);
    for (int c = 0; c < N; ++c) out[c] = r[c];
#endif
}

// Stores the N x N matrix r into out, symmetrised as sym_inplace would ((X + X^T) / 2) when
// `sym` is on. Reading from the local copy spares the forwarding stalls that the in-place
// pass suffers from reading back entries it has just stored.
template <int N>
inline void store_square(const double *__restrict r, double *__restrict out, bool sym)
{
    if (!sym) {
        for (int e = 0; e < N * N; ++e) out[e] = r[e];
        return;
    }
    if constexpr (N < 8) {
        // Both mirror entries are formed, each from the same sum (addition commutes), so
        // that the pass runs along whole rows; faster below 8, slower at 8.
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < N; ++j)
                out[i * N + j] = i == j ? r[i * N + i] : (r[j * N + i] + r[i * N + j]) * 0.5;
    } else {
        for (int i = 0; i < N; ++i) {
            out[i * N + i] = r[i * N + i];
            for (int j = i + 1; j < N; ++j) {
                const double v = (r[j * N + i] + r[i * N + j]) * 0.5;
                out[i * N + j] = v;
                out[j * N + i] = v;
            }
        }
    }
}

// out = P - KT^T PCtT (then symmetrised when `sym`), the product summed from zero over the
// m rows in order.
template <int N>
inline void simple_cov(const double *__restrict KT, const double *__restrict PCtT,
                       const double *__restrict P, double *__restrict out, std::int64_t m,
                       bool sym)
{
#ifdef KVN_KF_ROWS
    Row<N> rows[N];
#pragma GCC unroll 8
    for (int a = 0; a < N; ++a) {
        Row<N> r = Row<N>::zero();
        for (std::int64_t q = 0; q < m; ++q) r.fma(KT + q * N + a, Row<N>::load(PCtT + q * N));
        rows[a] = Row<N>::load(P + a * N) - r;
    }
    store_rows<N>(rows, out, sym);
    return;
#endif
    double res[N * N];
    for (int a = 0; a < N; ++a) {
        double r[N] = {};
        for (std::int64_t q = 0; q < m; ++q) {
            const double kq = KT[q * N + a];
            for (int b = 0; b < N; ++b) r[b] = std::fma(kq, PCtT[q * N + b], r[b]);
        }
        for (int b = 0; b < N; ++b) res[a * N + b] = P[a * N + b] - r[b];
    }
    store_square<N>(res, out, sym);
}

// y = b + A x (b null: from zero), each element summed along row i of A.
template <int N>
inline void matvec(const double *__restrict A, const double *__restrict x, const double *b,
                   double *__restrict y, std::int64_t rows)
{
    for (std::int64_t i = 0; i < rows; ++i) {
        double s = b != nullptr ? b[i] : 0.0;
        for (int e = 0; e < N; ++e) s = std::fma(x[e], A[i * N + e], s);
        y[i] = s;
    }
}

// y (R entries) = b + A x with At = A^T (K x R), b null for zero: the same fused sums as
// matvec, formed across all R results at once.
template <int R, int K>
inline void matvec_t(const double *__restrict At, const double *__restrict x, const double *b,
                     double *__restrict y)
{
#ifdef KVN_KF_ROWS
    Row<R> r = b != nullptr ? Row<R>::load(b) : Row<R>::zero();
#pragma GCC unroll 8
    for (int e = 0; e < K; ++e) r.fma(x + e, Row<R>::load(At + e * R));
    r.store(y);
#else
    for (int i = 0; i < R; ++i) {
        double s = b != nullptr ? b[i] : 0.0;
        for (int e = 0; e < K; ++e) s = std::fma(x[e], At[e * R + i], s);
        y[i] = s;
    }
#endif
}

// P = (A Pf) A^T + W (then symmetrised when `sym`) with At = A^T; J3 receives A Pf. Both
// products from zero, W added after.
template <int N>
inline void predict_cov(const double *__restrict A, const double *__restrict At,
                        const double *__restrict Pf, const double *__restrict W,
                        double *__restrict J3, double *__restrict P, bool sym)
{
    double ap[N * N], res[N * N];
#ifdef KVN_KF_ROWS
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) row_times<N, N>(A + i * N, Pf).store(J3 + i * N);
    Row<N> rows[N];
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) rows[i] = row_times<N, N>(J3 + i * N, At) + Row<N>::load(W + i * N);
    store_rows<N>(rows, P, sym);
    return;
#endif
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
        double r[N] = {};
        for (int e = 0; e < N; ++e) {
            const double a = A[i * N + e];
            for (int j = 0; j < N; ++j) r[j] = std::fma(a, Pf[e * N + j], r[j]);
        }
        for (int j = 0; j < N; ++j) ap[i * N + j] = r[j];
    }
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
        double r[N] = {};
        for (int e = 0; e < N; ++e) {
            const double a = ap[i * N + e];
            for (int j = 0; j < N; ++j) r[j] = std::fma(a, At[e * N + j], r[j]);
        }
        for (int j = 0; j < N; ++j) res[i * N + j] = r[j] + W[i * N + j];
    }
    for (int e = 0; e < N * N; ++e) J3[e] = ap[e];
    store_square<N>(res, P, sym);
}

}  // namespace kvn::kf::fixed
