// Complex128 product and LU with partial pivoting, inline for the Klein post-processing;
// the exported c128_* functions in c128.cpp wrap these. A complex value is two float64
// (real part, then imaginary part); matrices are row-major arrays of such pairs.
#pragma once

#include <cmath>
#include <cstdint>

#include "kelvane/common.h"

namespace kvn::c128 {

// |z|^2 with the second product fused onto the first.
inline double abs2(double re, double im) { return std::fma(im, im, re * re); }

// x, rounded on its own. GCC 12's SLP vectoriser turns the lane pair (a*r + b, b*r - a)
// into one fused multiply-add/subtract instruction even under -ffp-contract=off; an empty
// asm on the product keeps it a separately rounded value.
inline double rounded(double x)
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __asm__("" : "+x"(x));
#elif defined(__GNUC__) && defined(__aarch64__)
    __asm__("" : "+w"(x));
#endif
    return x;
}

// (a + bi) / (c + di) by Smith's division, which scales by the larger part of the divisor
// so that forming c^2 + d^2 can neither overflow nor underflow.
inline void div(double a, double b, double c, double d, double *re, double *im)
{
    if (std::fabs(c) >= std::fabs(d)) {
        const double r = d / c;
        const double den = std::fma(d, r, c);
        *re = (a + rounded(b * r)) / den;
        *im = (b - rounded(a * r)) / den;
    } else {
        const double r = c / d;
        const double den = std::fma(c, r, d);
        *re = (rounded(a * r) + b) / den;
        *im = (rounded(b * r) - a) / den;
    }
}

// y[e] -= m * x[e] over n complex values, the product formed with fused multiply-adds.
inline void axmy(double mr, double mi, const double *__restrict x, double *__restrict y,
                 std::int64_t n)
{
    for (std::int64_t e = 0; e < n; ++e) {
        const double xr = x[2 * e], xi = x[2 * e + 1];
        y[2 * e] -= std::fma(-mi, xi, mr * xr);
        y[2 * e + 1] -= std::fma(mi, xr, mr * xi);
    }
}

inline void swap_rows(double *__restrict a, double *__restrict b, std::int64_t n)
{
    for (std::int64_t e = 0; e < 2 * n; ++e) {
        const double t = a[e];
        a[e] = b[e];
        b[e] = t;
    }
}

// C (m x n) = A (m x k) * B (k x n). Rows of C accumulate rows of B; a single column of B
// takes inner products as eight interleaved partial sums for k > 7.
inline void matmul(const double *__restrict A, const double *__restrict B, std::int64_t m,
                   std::int64_t k, std::int64_t n, double *__restrict C)
{
    if (m <= 0 || n <= 0) return;
    if (k <= 0) {
        for (std::int64_t e = 0; e < 2 * m * n; ++e) C[e] = 0.0;
        return;
    }
    if (n == 1) {
        const std::int64_t k8 = k > 7 ? (k & ~std::int64_t{7}) : 0;
        for (std::int64_t i = 0; i < m; ++i) {
            const double *a = A + 2 * i * k;
            double sr = 0.0, si = 0.0;
            if (k8 > 0) {
                double pr[8] = {}, pi[8] = {};
                for (std::int64_t e = 0; e < k8; e += 8)
                    for (int q = 0; q < 8; ++q) {
                        const double ar = a[2 * (e + q)], ai = a[2 * (e + q) + 1];
                        const double br = B[2 * (e + q)], bi = B[2 * (e + q) + 1];
                        pr[q] = std::fma(-ai, bi, std::fma(ar, br, pr[q]));
                        pi[q] = std::fma(ai, br, std::fma(ar, bi, pi[q]));
                    }
                sr = ((pr[0] + pr[4]) + (pr[2] + pr[6])) + ((pr[1] + pr[5]) + (pr[3] + pr[7]));
                si = ((pi[0] + pi[4]) + (pi[2] + pi[6])) + ((pi[1] + pi[5]) + (pi[3] + pi[7]));
            }
            for (std::int64_t e = k8; e < k; ++e) {
                const double ar = a[2 * e], ai = a[2 * e + 1];
                const double br = B[2 * e], bi = B[2 * e + 1];
                sr = std::fma(-ai, bi, std::fma(ar, br, sr));
                si = std::fma(ai, br, std::fma(ar, bi, si));
            }
            C[2 * i] = sr;
            C[2 * i + 1] = si;
        }
        return;
    }
    for (std::int64_t i = 0; i < m; ++i) {
        double *c = C + 2 * i * n;
        const double *a = A + 2 * i * k;
        for (std::int64_t j = 0; j < 2 * n; ++j) c[j] = 0.0;
        for (std::int64_t e = 0; e < k; ++e) {
            const double ar = a[2 * e], ai = a[2 * e + 1];
            const double *b = B + 2 * e * n;
            for (std::int64_t j = 0; j < n; ++j) {
                const double br = b[2 * j], bi = b[2 * j + 1];
                c[2 * j] = std::fma(-ai, bi, std::fma(ar, br, c[2 * j]));
                c[2 * j + 1] = std::fma(ai, br, std::fma(ar, bi, c[2 * j + 1]));
            }
        }
    }
}

// As kvn::lu_factor_inplace, pivoting on |z|^2 (first of equal maxima) with multipliers by
// Smith's division.
inline std::int64_t lu_factor_inplace(double *A, std::int64_t *piv, std::int64_t n)
{
    if (A == nullptr || piv == nullptr || n < 1) return LA_BAD_ARG;
    for (std::int64_t i = 0; i < n; ++i) {
        std::int64_t p = i;
        double best = abs2(A[2 * (i * n + i)], A[2 * (i * n + i) + 1]);
        for (std::int64_t r = i + 1; r < n; ++r) {
            const double v = abs2(A[2 * (r * n + i)], A[2 * (r * n + i) + 1]);
            if (v > best) {
                best = v;
                p = r;
            }
        }
        piv[i] = p;
        if (best == 0.0) return LA_SINGULAR;
        if (p != i) swap_rows(A + 2 * i * n, A + 2 * p * n, n);
        const double *ai = A + 2 * i * n;
        const double dr = ai[2 * i], di = ai[2 * i + 1];
        for (std::int64_t k = i + 1; k < n; ++k) {
            double *ak = A + 2 * k * n;
            double mr, mi;
            div(ak[2 * i], ak[2 * i + 1], dr, di, &mr, &mi);
            ak[2 * i] = mr;
            ak[2 * i + 1] = mi;
            axmy(mr, mi, ai + 2 * (i + 1), ak + 2 * (i + 1), n - i - 1);
        }
    }
    return 0;
}

// X = A^-1 B (n x nrhs complex) from a successful factorisation; nothing is checked.
inline void lu_solve(const double *lu, const std::int64_t *piv, const double *B, double *X,
                     std::int64_t n, std::int64_t nrhs)
{
    if (n < 1 || nrhs < 1) return;
    if (X != B)
        for (std::int64_t e = 0; e < 2 * n * nrhs; ++e) X[e] = B[e];
    for (std::int64_t i = 0; i < n; ++i)
        if (piv[i] != i) swap_rows(X + 2 * i * nrhs, X + 2 * piv[i] * nrhs, nrhs);
    for (std::int64_t j = 1; j < n; ++j) {
        double *xj = X + 2 * j * nrhs;
        for (std::int64_t k = 0; k < j; ++k) {
            const double *l = lu + 2 * (j * n + k);
            axmy(l[0], l[1], X + 2 * k * nrhs, xj, nrhs);
        }
    }
    for (std::int64_t r = n - 1; r >= 0; --r) {
        double *xr = X + 2 * r * nrhs;
        for (std::int64_t k = r + 1; k < n; ++k) {
            const double *u = lu + 2 * (r * n + k);
            axmy(u[0], u[1], X + 2 * k * nrhs, xr, nrhs);
        }
        const double dr = lu[2 * (r * n + r)], di = lu[2 * (r * n + r) + 1];
        for (std::int64_t c = 0; c < nrhs; ++c) div(xr[2 * c], xr[2 * c + 1], dr, di, &xr[2 * c],
                                                     &xr[2 * c + 1]);
    }
}

}  // namespace kvn::c128
