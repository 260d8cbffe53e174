"""Real and complex LU, solve and inverse of the numerical core, through ctypes.

References: scipy.linalg.lu_factor (LAPACK getrf: same factor layout and 0-based pivot
rows, and the same first-maximum pivot rule for real data), np.linalg.solve and
np.linalg.inv. The complex pivot compares |z|^2 where LAPACK compares |Re| + |Im|, so the
complex factorisation is checked by P A = L U instead.
"""
import ctypes as ct
from fractions import Fraction

import numpy as np
import pytest
from scipy.linalg import lu_factor

from kvn_ctypes import LA_BAD_ARG, LA_SINGULAR, c128_lu, i64p, kvn_lu, ptr

SENTINEL = 7.25
PIV_SENTINEL = -77
SIZES = [1, 2, 3, 8, 9, 17, 50]
# An order whose n * n byte count does not fit in 64 bits.
HUGE = 2**31


def rand(n, seed, cplx=False, shape=None):
    rng = np.random.default_rng(seed)
    shape = (n, n) if shape is None else shape
    a = rng.standard_normal(shape)
    return a + 1j * rng.standard_normal(shape) if cplx else a


FAMILY = {
    "real": dict(dtype=np.float64, inplace="kvn_lu_factor_inplace", factor="kvn_lu_factor",
                 free="kvn_lu_free", solve_lu="kvn_lu_solve", solve="kvn_solve", inv="kvn_inv",
                 handle=kvn_lu),
    "complex": dict(dtype=np.complex128, inplace="c128_lu_factor_inplace",
                    factor="c128_lu_factor", free="c128_lu_free", solve_lu="c128_lu_solve",
                    solve="c128_solve", inv="c128_inv", handle=c128_lu),
}


def fam(core, kind, fn):
    return getattr(core, FAMILY[kind][fn])


def factor_inplace(core, kind, A, n=None):
    A = np.array(A, dtype=FAMILY[kind]["dtype"])
    n = A.shape[0] if n is None else n
    piv = np.full(max(A.shape[0], 1), PIV_SENTINEL, dtype=np.int64)
    st = fam(core, kind, "inplace")(ptr(A), ptr(piv, i64p), n)
    return st, A, piv


def permuted(A, piv):
    """A with the recorded row exchanges applied in order."""
    PA = np.array(A)
    for i, p in enumerate(piv):
        PA[[i, p]] = PA[[p, i]]
    return PA


def lu_product(lu):
    n = lu.shape[0]
    return (np.tril(lu, -1) + np.eye(n)) @ np.triu(lu)


@pytest.mark.parametrize("n", SIZES)
def test_real_factor_matches_scipy(core, n):
    A = rand(n, n)
    st, lu, piv = factor_inplace(core, "real", A)
    ref_lu, ref_piv = lu_factor(A)
    assert st == 0
    np.testing.assert_array_equal(piv, ref_piv)
    np.testing.assert_allclose(lu, ref_lu, rtol=1e-12, atol=1e-13)


@pytest.mark.parametrize("n", SIZES)
def test_complex_factor_reproduces_matrix(core, n):
    A = rand(n, n, cplx=True)
    st, lu, piv = factor_inplace(core, "complex", A)
    assert st == 0
    assert np.all((piv >= np.arange(n)) & (piv < n))
    np.testing.assert_allclose(lu_product(lu), permuted(A, piv), rtol=0, atol=1e-13 * n)
    # Partial pivoting on |z|^2: every multiplier is at most 1 in modulus.
    assert np.all(np.abs(np.tril(lu, -1)) <= 1.0)


# (kind, A, status, factor after the call, piv after the call; None: not written)
I = 1j
FACTOR_CASES = {
    "exchange": ("real", [[0, 1], [1, 0]], 0, [[1, 0], [0, 1]], [1, 1]),
    "tie-keeps-first": ("real", [[1, 2], [-1, 3]], 0, [[1, 2], [-1, 5]], [0, 1]),
    "singular-at-1": ("real", [[1, 2], [2, 4]], LA_SINGULAR, [[2, 4], [0.5, 0]], [1, 1]),
    "singular-stops-early": ("real", [[1, 2, 3], [2, 4, 6], [1, 2, 1]], LA_SINGULAR,
                             [[2, 4, 6], [0.5, 0, 0], [0.5, 0, -2]], [1, 1, PIV_SENTINEL]),
    "singular-at-0": ("real", [[0, 1], [0, 2]], LA_SINGULAR, [[0, 1], [0, 2]],
                      [0, PIV_SENTINEL]),
    "nan-candidate-never-wins": ("real", [[1, 1], [np.nan, 3]], 0,
                                 [[1, 1], [np.nan, np.nan]], [0, 1]),
    "nan-diagonal-stays-pivot": ("real", [[np.nan, 1], [5, 3]], 0,
                                 [[np.nan, 1], [np.nan, np.nan]], [0, 1]),
    "imaginary-pivot": ("complex", [[I, 0], [0, 1]], 0, [[I, 0], [0, 1]], [0, 1]),
    "equal-modulus-keeps-first": ("complex", [[1, 1], [I, 2]], 0, [[1, 1], [I, 2 - I]], [0, 1]),
    "smith-second-branch": ("complex", [[2 * I, 0], [1 + I, 1]], 0,
                            [[2 * I, 0], [0.5 - 0.5 * I, 1]], [0, 1]),
    "complex-exchange": ("complex", [[1, 0], [2 * I, 1]], 0, [[2 * I, 1], [-0.5 * I, 0.5 * I]],
                         [1, 1]),
    "complex-singular": ("complex", [[I, 2], [-1, 2 * I]], LA_SINGULAR, [[I, 2], [I, 0]],
                         [0, 1]),
}


@pytest.mark.parametrize("name", FACTOR_CASES)
def test_factor_cases(core, name):
    kind, A, status, want, want_piv = FACTOR_CASES[name]
    st, lu, piv = factor_inplace(core, kind, A)
    assert st == status
    np.testing.assert_array_equal(lu, np.array(want, dtype=lu.dtype))
    np.testing.assert_array_equal(piv, want_piv)


@pytest.mark.parametrize("kind", FAMILY)
@pytest.mark.parametrize("A, piv, n", [("A", "piv", 0), ("A", "piv", -2), (None, "piv", 2),
                                       ("A", None, 2)], ids=["n0", "negative", "null-A",
                                                             "null-piv"])
def test_factor_inplace_bad_args(core, kind, A, piv, n):
    a = np.full((2, 2), SENTINEL, dtype=FAMILY[kind]["dtype"])
    p = np.full(2, PIV_SENTINEL, dtype=np.int64)
    st = fam(core, kind, "inplace")(ptr(a) if A else None, ptr(p, i64p) if piv else None, n)
    assert st == LA_BAD_ARG
    np.testing.assert_array_equal(a, SENTINEL)
    np.testing.assert_array_equal(p, PIV_SENTINEL)


def handle_arrays(h, n, dtype):
    k = 2 if dtype == np.complex128 else 1
    lu = np.ctypeslib.as_array(h.lu, shape=(n * n * k,)).copy().view(dtype).reshape(n, n)
    piv = np.ctypeslib.as_array(h.piv, shape=(n,)).copy()
    return lu, piv


def fields(h):
    return (bool(h.lu), bool(h.piv), h.n, h.status)


@pytest.mark.parametrize("kind", FAMILY)
@pytest.mark.parametrize("A, status", [(rand(6, 1), 0),
                                       ([[1.0, 2.0], [2.0, 4.0]], LA_SINGULAR)],
                         ids=["regular", "singular"])
def test_handle_owns_factor_until_freed(core, kind, A, status):
    dtype = FAMILY[kind]["dtype"]
    A = np.array(A, dtype=dtype)
    n = A.shape[0]
    before = A.copy()
    h = fam(core, kind, "factor")(ptr(A), n)
    np.testing.assert_array_equal(A, before)
    # Both arrays stay allocated on a singular matrix, holding the partial factor.
    assert fields(h) == (True, True, n, status)
    st, lu, piv = factor_inplace(core, kind, A)
    got_lu, got_piv = handle_arrays(h, n, dtype)
    np.testing.assert_array_equal(got_lu, lu)
    np.testing.assert_array_equal(got_piv[: 2 if st else n], piv[: 2 if st else n])
    free = fam(core, kind, "free")
    free(ct.byref(h))
    assert fields(h) == (False, False, 0, 0)
    free(ct.byref(h))
    free(None)


@pytest.mark.parametrize("kind", FAMILY)
@pytest.mark.parametrize("has_A, n", [(True, 0), (True, -3), (False, 2), (True, HUGE)],
                         ids=["n0", "negative", "null", "byte-count-overflow"])
def test_handle_bad_args(core, kind, has_A, n):
    A = np.eye(2, dtype=FAMILY[kind]["dtype"])
    h = fam(core, kind, "factor")(ptr(A) if has_A else None, n)
    assert fields(h) == (False, False, n, LA_BAD_ARG)


@pytest.mark.parametrize("kind", FAMILY)
@pytest.mark.parametrize("nrhs", [1, 3, 12])
@pytest.mark.parametrize("n", SIZES)
def test_solve_and_inverse_match_numpy(core, kind, n, nrhs):
    cplx = kind == "complex"
    A = rand(n, 3 * n + nrhs, cplx) + 2 * np.eye(n)
    B = rand(n, nrhs, cplx, shape=(n, nrhs))
    want = np.linalg.solve(A, B)
    tol = dict(rtol=1e-10, atol=1e-12)

    X = np.full_like(B, SENTINEL)
    assert fam(core, kind, "solve")(ptr(A), ptr(B), n, nrhs, ptr(X)) == 0
    np.testing.assert_allclose(X, want, **tol)

    st, lu, piv = factor_inplace(core, kind, A)
    X2 = np.full_like(B, SENTINEL)
    fam(core, kind, "solve_lu")(ptr(lu), ptr(piv, i64p), ptr(B), ptr(X2), n, nrhs)
    np.testing.assert_array_equal(X2, X)

    Ainv = np.full_like(A, SENTINEL)
    assert fam(core, kind, "inv")(ptr(A), n, ptr(Ainv)) == 0
    np.testing.assert_allclose(Ainv, np.linalg.inv(A), **tol)


# (kind, A, B, X): exact small systems.
SOLVE_CASES = {
    "real-two-rhs": ("real", [[2, 0], [0, 4]], [[2, 4], [8, 12]], [[1, 2], [2, 3]]),
    "complex-diag": ("complex", [[2 * I, 0], [0, 1]], [[2], [3]], [[-I], [3]]),
    "smith-second-branch": ("complex", [[2 * I]], [[1 + I]], [[0.5 - 0.5 * I]]),
    # |c|^2 + |d|^2 would overflow here; Smith's scaling keeps the quotient exact.
    "smith-no-overflow": ("complex", [[1e300 + 1e300 * I]], [[1]], [[0.5e-300 - 0.5e-300 * I]]),
}


@pytest.mark.parametrize("name", SOLVE_CASES)
def test_solve_cases(core, name):
    kind, A, B, want = SOLVE_CASES[name]
    dtype = FAMILY[kind]["dtype"]
    A, B = np.array(A, dtype=dtype), np.array(B, dtype=dtype)
    X = np.full_like(B, SENTINEL)
    assert fam(core, kind, "solve")(ptr(A), ptr(B), A.shape[0], B.shape[1], ptr(X)) == 0
    np.testing.assert_array_equal(X, np.array(want, dtype=dtype))


def smith(a, b, c, d):
    """(a + bi) / (c + di) by Smith's division: only the denominator is fused (exact
    rational arithmetic rounded once); Python floats round every other operation."""
    if abs(c) >= abs(d):
        r = d / c
        den = float(Fraction(c) + Fraction(d) * Fraction(r))
        return complex((a + b * r) / den, (b - a * r) / den)
    r = c / d
    den = float(Fraction(d) + Fraction(c) * Fraction(r))
    return complex((a * r + b) / den, (b * r - a) / den)


@pytest.mark.parametrize("divisor", [0.3 + 1.7j, 1.9 - 0.4j], ids=["im-larger", "re-larger"])
def test_smith_division_rounds_as_stated(core, divisor):
    # A 1 x 1 solve is one division per right-hand side. A compiler that fuses a*r + b
    # (GCC's SLP vectoriser does, despite -ffp-contract=off) changes the last bit here.
    B = rand(1, 5, True, shape=(1, 400))
    A = np.array([[divisor]])
    X = np.empty_like(B)
    assert core.c128_solve(ptr(A), ptr(B), 1, B.shape[1], ptr(X)) == 0
    want = [smith(z.real, z.imag, divisor.real, divisor.imag) for z in B[0]]
    np.testing.assert_array_equal(X[0], want)


@pytest.mark.parametrize("kind", FAMILY)
@pytest.mark.parametrize("A, n, status", [
    ([[1.0, 2.0], [2.0, 4.0]], 2, LA_SINGULAR),
    ([[1.0, 2.0], [2.0, 4.0]], 0, LA_BAD_ARG),
    ([[1.0, 2.0], [2.0, 4.0]], -1, LA_BAD_ARG),
    (None, 2, LA_BAD_ARG),
    ([[1.0, 2.0], [2.0, 4.0]], HUGE, LA_BAD_ARG),
], ids=["singular", "n0", "negative", "null", "byte-count-overflow"])
def test_solve_and_inverse_failures_leave_outputs(core, kind, A, n, status):
    dtype = FAMILY[kind]["dtype"]
    Ap = None if A is None else ptr(np.array(A, dtype=dtype))
    B = np.ones((2, 2), dtype=dtype)
    X = np.full((2, 2), SENTINEL, dtype=dtype)
    assert fam(core, kind, "solve")(Ap, ptr(B), n, 2, ptr(X)) == status
    np.testing.assert_array_equal(X, SENTINEL)
    if A is not None:
        assert fam(core, kind, "inv")(Ap, n, ptr(X)) == status
        np.testing.assert_array_equal(X, SENTINEL)


@pytest.mark.parametrize("kind", FAMILY)
@pytest.mark.parametrize("n, nrhs", [(0, 2), (2, 0)])
def test_lu_solve_empty_writes_nothing(core, kind, n, nrhs):
    dtype = FAMILY[kind]["dtype"]
    lu, B = np.eye(2, dtype=dtype), np.ones((2, 2), dtype=dtype)
    X = np.full((2, 2), SENTINEL, dtype=dtype)
    fam(core, kind, "solve_lu")(ptr(lu), ptr(np.arange(2), i64p), ptr(B), ptr(X), n, nrhs)
    np.testing.assert_array_equal(X, SENTINEL)


def c128_matmul(core, A, B, dims=None):
    m, k = A.shape
    n = B.shape[1]
    m, k, n = dims or (m, k, n)
    C = np.full(max(A.shape[0] * B.shape[1], 1) + 4, SENTINEL, dtype=np.complex128)
    core.c128_matmul(ptr(A), ptr(B), m, k, n, ptr(C))
    return C


@pytest.mark.parametrize("m, k, n", [(1, 1, 1), (3, 4, 5), (5, 8, 1), (2, 23, 1), (6, 17, 9),
                                     (30, 30, 30)], ids=str)
def test_c128_matmul(core, m, k, n):
    rng = np.random.default_rng(m * k * n)
    # Gaussian integers: exact whatever the summation order.
    A = (rng.integers(-9, 10, (m, k)) + 1j * rng.integers(-9, 10, (m, k)))
    B = (rng.integers(-9, 10, (k, n)) + 1j * rng.integers(-9, 10, (k, n)))
    C = c128_matmul(core, A, B)
    np.testing.assert_array_equal(C[: m * n].reshape(m, n), A @ B)
    np.testing.assert_array_equal(C[m * n:], SENTINEL)
    A, B = rand(0, 1, True, (m, k)), rand(0, 2, True, (k, n))
    C = c128_matmul(core, A, B)
    np.testing.assert_allclose(C[: m * n].reshape(m, n), A @ B, rtol=0, atol=1e-13 * k)


@pytest.mark.parametrize("dims, zeroed", [((2, 0, 3), 6), ((0, 2, 3), 0), ((2, 2, 0), 0)],
                         ids=["k0", "m0", "n0"])
def test_c128_matmul_guards(core, dims, zeroed):
    A, B = np.ones((2, 2), np.complex128), np.ones((2, 3), np.complex128)
    C = c128_matmul(core, A, B, dims)
    np.testing.assert_array_equal(C[:zeroed], 0)
    np.testing.assert_array_equal(C[zeroed:], SENTINEL)
