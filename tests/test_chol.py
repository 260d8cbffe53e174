"""Cholesky family, triangular solves and Gram matrices of the numerical core, through ctypes.

References: np.linalg.cholesky (lower factor, A = L L^T), the same factorisation of the
row-and-column-reversed matrix for the upper variant (A = U U^T with U = J chol(J A J) J),
scipy.linalg.solve_triangular, np.linalg.solve and np.linalg.inv.
"""
from fractions import Fraction

import numpy as np
import pytest
from scipy.linalg import solve_triangular

from kvn_ctypes import LA_NOT_POSDEF, ptr

SENTINEL = 7.25
SQ2 = np.sqrt(2.0)


def spd(n, seed):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n + 3, n))
    return X.T @ X + n * np.eye(n)


def factor(core, A, jitter=0.0, upper=False, n=None):
    A = np.asarray(A, dtype=np.float64)
    n = A.shape[0] if n is None else n
    L = np.full(A.shape, SENTINEL)
    fn = core.kvn_chol_upper if upper else core.kvn_chol
    return fn(ptr(A), ptr(L), n, jitter), L


def flip_upper(A):
    J = np.eye(A.shape[0])[::-1]
    return J @ np.linalg.cholesky(J @ A @ J) @ J


SIZES = [1, 2, 3, 8, 9, 17, 50]


@pytest.mark.parametrize("upper", [False, True], ids=["lower", "upper"])
@pytest.mark.parametrize("jitter", [0.0, 0.5])
@pytest.mark.parametrize("n", SIZES)
def test_factor_matches_reference(core, n, jitter, upper):
    A = spd(n, n)
    ref = (flip_upper if upper else np.linalg.cholesky)(A + jitter * np.eye(n))
    # The unread triangle holds garbage that must not leak into the factor.
    garbage = np.where(np.tri(n, k=-1, dtype=bool).T if not upper else np.tri(n, k=-1,
                       dtype=bool), 1e6, A)
    st, L = factor(core, garbage, jitter, upper)
    assert st == 0
    np.testing.assert_allclose(L, ref, rtol=1e-13, atol=1e-13 * np.sqrt(np.max(A)))
    off = np.tril(L, -1) if upper else np.triu(L, 1)
    assert np.all(off == 0.0)


# (A, jitter, upper, status, factor)
CASES = {
    "textbook": ([[4, 2], [2, 3]], 0.0, False, 0, [[2, 0], [1, SQ2]]),
    "upper-unread": ([[4, 999], [2, 3]], 0.0, False, 0, [[2, 0], [1, SQ2]]),
    "singular": ([[1, 0], [0, 0]], 0.0, False, LA_NOT_POSDEF, [[1, 0], [0, 0]]),
    "singular-jitter": ([[1, 0], [0, 0]], 1e-8, False, 0,
                        [[np.sqrt(1 + 1e-8), 0], [0, 1e-4]]),
    "tiny-but-relative": (np.diag([1e-300, 1e-300]), 0.0, False, 0,
                          np.diag([1e-150, 1e-150])),
    "below-tolerance": (np.diag([1.0, 1e-16]), 0.0, False, LA_NOT_POSDEF, np.diag([1.0, 0])),
    "negative-jitter-ignored": ([[4, 2], [2, 3]], -1.0, False, 0, [[2, 0], [1, SQ2]]),
    "nan-jitter-ignored": ([[4, 2], [2, 3]], np.nan, False, 0, [[2, 0], [1, SQ2]]),
    "negative-pivot": ([[1, 2], [2, 1]], 0.0, False, LA_NOT_POSDEF, [[1, 0], [2, 0]]),
    "inf-diagonal": ([[np.inf, 0], [0, 1]], 0.0, False, LA_NOT_POSDEF, [[0, 0], [0, 0]]),
    "nan-pivot-propagates": ([[np.nan, 0], [0, 1]], 0.0, False, 0, [[np.nan, 0], [np.nan, np.nan]]),
    "upper-textbook": ([[4, 2], [2, 3]], 0.0, True, 0,
                       [[np.sqrt(4 - 4 / 3), 2 / np.sqrt(3)], [0, np.sqrt(3)]]),
    "upper-lower-unread": ([[4, 2], [-999, 3]], 0.0, True, 0,
                           [[np.sqrt(4 - 4 / 3), 2 / np.sqrt(3)], [0, np.sqrt(3)]]),
    "upper-singular": ([[0, 0], [0, 1]], 0.0, True, LA_NOT_POSDEF, [[0, 0], [0, 1]]),
}


@pytest.mark.parametrize("name", CASES)
def test_factor_cases(core, name):
    A, jitter, upper, status, want = CASES[name]
    st, L = factor(core, A, jitter, upper)
    assert st == status
    np.testing.assert_allclose(L, want, rtol=1e-15, atol=0)


@pytest.mark.parametrize("upper", [False, True], ids=["lower", "upper"])
def test_failure_leaves_partial_factor(core, upper):
    # Indefinite at the third pivot from the starting end: the factor up to there is
    # complete, the failing row holds its off-diagonal entries, the rest is zero.
    n = 5
    A = spd(n, 4)
    A[2, 2] = -1.0
    st, L = factor(core, A, upper=upper)
    assert st == LA_NOT_POSDEF
    if upper:
        ref = flip_upper(A[3:, 3:])
        np.testing.assert_allclose(L[3:, 3:], ref, rtol=1e-13)
        want_row = solve_triangular(ref, A[2, 3:], lower=False)
        np.testing.assert_allclose(L[2, 3:], want_row, rtol=1e-12)
        done = np.zeros((n, n), bool)
        done[3:, 3:] = True
        done[2, 3:] = True
    else:
        ref = np.linalg.cholesky(A[:2, :2])
        np.testing.assert_allclose(L[:2, :2], ref, rtol=1e-13)
        want_row = solve_triangular(ref, A[2, :2], lower=True)
        np.testing.assert_allclose(L[2, :2], want_row, rtol=1e-12)
        done = np.zeros((n, n), bool)
        done[:2, :2] = True
        done[2, :2] = True
    assert np.all(L[~done] == 0.0)


def test_zero_order_writes_nothing(core):
    A = np.eye(2)
    out = np.full((2, 2), SENTINEL)
    b = np.ones(2)
    for st in (core.kvn_chol(ptr(A), ptr(out), 0, 0.0),
               core.kvn_chol_upper(ptr(A), ptr(out), 0, 0.0),
               core.kvn_chol_solve(ptr(A), ptr(b), ptr(out), ptr(out), 0),
               core.kvn_chol_inv(ptr(A), ptr(out), ptr(out), 0)):
        assert st == 0
    core.kvn_forward_subst(ptr(A), ptr(b), ptr(out), 0)
    core.kvn_backward_subst_chol_t(ptr(A), ptr(b), ptr(out), 0)
    core.kvn_gram(ptr(A), ptr(out), 2, 0)
    core.kvn_gram_rhs(ptr(A), ptr(b), ptr(out), 2, 0)
    np.testing.assert_array_equal(out, SENTINEL)


@pytest.mark.parametrize("alias", [False, True], ids=["separate", "in-place"])
@pytest.mark.parametrize("n", SIZES)
def test_triangular_solves(core, n, alias):
    L = np.linalg.cholesky(spd(n, 20 + n))
    b = np.random.default_rng(n).standard_normal(n)
    # Forward: L y = b. Backward: L^T x = y.
    for fn, ref in ((core.kvn_forward_subst, solve_triangular(L, b, lower=True)),
                    (core.kvn_backward_subst_chol_t,
                     solve_triangular(L, b, lower=True, trans="T"))):
        rhs = b.copy()
        out = rhs if alias else np.empty(n)
        fn(ptr(L), ptr(rhs), ptr(out), n)
        np.testing.assert_allclose(out, ref, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("T, k", [(3, 2), (1, 4), (40, 9), (200, 17), (0, 3)])
def test_gram_matches_numpy(core, T, k):
    rng = np.random.default_rng(T * 31 + k)
    X = rng.integers(-9, 10, (T, k)).astype(float)
    y = rng.integers(-9, 10, T).astype(float)
    G = np.full((k, k), SENTINEL)
    g = np.full(k, SENTINEL)
    core.kvn_gram(ptr(X) if T else None, ptr(G), T, k)
    core.kvn_gram_rhs(ptr(X) if T else None, ptr(y) if T else None, ptr(g), T, k)
    # Integer data: the products are exact, whatever the order.
    np.testing.assert_array_equal(G, X.T @ X)
    np.testing.assert_array_equal(g, X.T @ y)
    Xr = rng.standard_normal((T, k))
    core.kvn_gram(ptr(Xr) if T else None, ptr(G), T, k)
    np.testing.assert_array_equal(G, G.T)
    np.testing.assert_allclose(G, Xr.T @ Xr, rtol=1e-13, atol=1e-13 * max(T, 1))


def _fma(a, b, c):
    # Exactly rounded a*b + c: Fraction arithmetic is exact and float() rounds once.
    return float(Fraction(a) * Fraction(b) + Fraction(c))


@pytest.mark.parametrize("T, k", [(13, 6), (5, 9), (3, 1), (2, 5), (70, 4)])
def test_gram_accumulates_rows_in_order(core, T, k):
    # Each entry gains X(t, a)*X(t, b) over t in ascending order, one fused step each, so
    # the vectorised kernel must agree bit for bit with the sequential definition.
    X = np.random.default_rng(7 * T + k).standard_normal((T, k))
    G = np.full((k, k), SENTINEL)
    core.kvn_gram(ptr(X), ptr(G), T, k)
    ref = np.zeros((k, k))
    for a in range(k):
        for b in range(a + 1):
            acc = 0.0
            for t in range(T):
                acc = _fma(X[t, a], X[t, b], acc)
            ref[a, b] = ref[b, a] = acc
    np.testing.assert_array_equal(G.view(np.int64), ref.view(np.int64))


@pytest.mark.parametrize("n", SIZES)
def test_chol_solve_and_inv(core, n):
    A = spd(n, 40 + n)
    b = np.random.default_rng(n).standard_normal(n)
    x = np.full(n, SENTINEL)
    L = np.full((n, n), SENTINEL)
    assert core.kvn_chol_solve(ptr(A), ptr(b), ptr(x), ptr(L), n) == 0
    np.testing.assert_allclose(L, np.linalg.cholesky(A), rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(x, np.linalg.solve(A, b), rtol=1e-11, atol=1e-14)

    Ainv = np.full((n, n), SENTINEL)
    L[:] = SENTINEL
    assert core.kvn_chol_inv(ptr(A), ptr(Ainv), ptr(L), n) == 0
    np.testing.assert_allclose(Ainv, np.linalg.inv(A), rtol=1e-11, atol=1e-14)


def test_chol_inv_diagonal(core):
    A = np.diag([4.0, 9.0])
    Ainv, L = np.empty((2, 2)), np.empty((2, 2))
    assert core.kvn_chol_inv(ptr(A), ptr(Ainv), ptr(L), 2) == 0
    np.testing.assert_array_equal(Ainv, np.diag([0.25, 1 / 9]))


def test_solve_and_inv_failure_leave_outputs(core):
    A = np.array([[1.0, 2.0], [2.0, 1.0]])
    x = np.full(2, SENTINEL)
    Ainv = np.full((2, 2), SENTINEL)
    L = np.full((2, 2), SENTINEL)
    assert core.kvn_chol_solve(ptr(A), ptr(np.ones(2)), ptr(x), ptr(L), 2) == LA_NOT_POSDEF
    np.testing.assert_array_equal(L, [[1.0, 0.0], [2.0, 0.0]])
    assert core.kvn_chol_inv(ptr(A), ptr(Ainv), ptr(L), 2) == LA_NOT_POSDEF
    np.testing.assert_array_equal(x, SENTINEL)
    np.testing.assert_array_equal(Ainv, SENTINEL)
