"""Dense products, vector operations, sort and median of the numerical core, through ctypes.

References: NumPy's matmul, dot, sort and median. Small-integer inputs make every product
exact, so those cases compare bit for bit whatever the summation order; random inputs are
compared to round-off.
"""
from fractions import Fraction

import numpy as np
import pytest

from kvn_ctypes import ptr

SENTINEL = 7.25


def ints(rng, *shape):
    return rng.integers(-9, 10, size=shape).astype(np.float64)


def close(got, ref, k):
    # Summation order is free, so allow a few ulps per accumulated term.
    scale = max(1.0, float(np.max(np.abs(ref), initial=0.0)))
    np.testing.assert_allclose(got, ref, rtol=0, atol=8 * max(k, 1) * 2.0**-52 * scale * 4)


# name -> (call, reference); call(core, operands, dims) fills and returns the output.
def _matmul(core, A, B):
    m, k = A.shape
    n = B.shape[1]
    C = np.full((m, n), SENTINEL)
    core.kvn_matmul(ptr(A), ptr(B), ptr(C), m, k, n)
    return C


def _matmul_atb(core, A, B):
    r, a = A.shape
    b = B.shape[1]
    C = np.full((a, b), SENTINEL)
    core.kvn_matmul_atb(ptr(A), ptr(B), ptr(C), r, a, b)
    return C


def _matmul_abt(core, A, B):
    m, k = A.shape
    n = B.shape[0]
    C = np.full((m, n), SENTINEL)
    core.kvn_matmul_abt(ptr(A), ptr(B), ptr(C), m, k, n)
    return C


def _matmul_abt_plus_c(core, A, B, Cin):
    m, k = A.shape
    n = B.shape[0]
    Cout = np.full((m, n), SENTINEL)
    core.kvn_matmul_abt_plus_c(ptr(A), ptr(B), ptr(Cin), ptr(Cout), m, k, n)
    return Cout


def _matvec(core, A, x):
    m, n = A.shape
    y = np.full(m, SENTINEL)
    core.kvn_matvec(ptr(A), ptr(x), ptr(y), m, n)
    return y


def _matvec_plus_vec(core, A, x, b):
    m, n = A.shape
    y = np.full(m, SENTINEL)
    core.kvn_matvec_plus_vec(ptr(A), ptr(x), ptr(b), ptr(y), m, n)
    return y


def _dot(core, a, b):
    return core.kvn_dot(ptr(a), ptr(b), a.size)


# (call, operand shapes from (p, q, r), reference, inner length)
PRODUCTS = {
    "matmul": (_matmul, lambda p, q, r: [(p, q), (q, r)], lambda A, B: A @ B),
    "matmul_atb": (_matmul_atb, lambda p, q, r: [(q, p), (q, r)], lambda A, B: A.T @ B),
    "matmul_abt": (_matmul_abt, lambda p, q, r: [(p, q), (r, q)], lambda A, B: A @ B.T),
    "matmul_abt_plus_c": (_matmul_abt_plus_c, lambda p, q, r: [(p, q), (r, q), (p, r)],
                          lambda A, B, C: C + A @ B.T),
    "matvec": (_matvec, lambda p, q, r: [(p, q), (q,)], lambda A, x: A @ x),
    "matvec_plus_vec": (_matvec_plus_vec, lambda p, q, r: [(p, q), (q,), (p,)],
                        lambda A, x, b: b + A @ x),
    "dot": (_dot, lambda p, q, r: [(q,), (q,)], lambda a, b: a @ b),
}

# Inner lengths below, at and above the eight-way split, with and without a tail, and a
# single output column (the inner-product path of kvn_matmul).
DIMS = [(1, 1, 1), (3, 4, 5), (4, 7, 3), (5, 8, 1), (6, 17, 9), (2, 23, 1), (50, 50, 50)]


@pytest.mark.parametrize("dims", DIMS, ids=str)
@pytest.mark.parametrize("name", PRODUCTS)
def test_product_exact_on_integers(core, name, dims):
    call, shapes, ref = PRODUCTS[name]
    rng = np.random.default_rng(sum(dims))
    ops = [ints(rng, *s) for s in shapes(*dims)]
    np.testing.assert_array_equal(call(core, *ops), ref(*ops))


@pytest.mark.parametrize("dims", DIMS, ids=str)
@pytest.mark.parametrize("name", PRODUCTS)
def test_product_matches_numpy(core, name, dims):
    call, shapes, ref = PRODUCTS[name]
    rng = np.random.default_rng(100 + sum(dims))
    ops = [rng.standard_normal(s) * 3.0 for s in shapes(*dims)]
    close(call(core, *ops), ref(*ops), dims[1])


def test_product_accumulates_with_fma(core):
    # (1 + 2^-30)^2 added to -(1 + 2^-29) leaves 2^-60 only when the product is not
    # rounded before the addition; a separate multiply would give 0.
    a = np.array([1.0, 1 + 2.0**-30])
    b = np.array([-(1 + 2.0**-29), 1 + 2.0**-30])
    assert core.kvn_dot(ptr(a), ptr(b), 2) == 2.0**-60


def _fma(a, b, c):
    # Exactly rounded a*b + c: Fraction arithmetic is exact and float() rounds once.
    return float(Fraction(a) * Fraction(b) + Fraction(c))


@pytest.mark.parametrize("m, k, n", [(5, 6, 3), (6, 3, 7), (5, 4, 12), (5, 6, 17), (9, 3, 33),
                                     (7, 4, 20), (6, 5, 60), (3, 2, 32), (2, 3, 47)], ids=str)
def test_products_accumulate_in_order_at_every_block_width(core, m, k, n):
    # Every element starts from +0.0 and gains one fused product per e in ascending order,
    # whichever register block (AVX2 or AVX-512, 1 to 4 rows, 4 to 24 columns, a masked last
    # register) holds it.
    rng = np.random.default_rng(m * 100 + n)
    A, B = rng.standard_normal((m, k)), rng.standard_normal((k, n))
    ref = np.zeros((m, n))
    for i in range(m):
        for j in range(n):
            acc = 0.0
            for e in range(k):
                acc = _fma(A[i, e], B[e, j], acc)
            ref[i, j] = acc
    C, D = np.empty((m, n)), np.empty((m, n))
    core.kvn_matmul(ptr(A), ptr(B), ptr(C), m, k, n)
    At = np.ascontiguousarray(A.T)
    core.kvn_matmul_atb(ptr(At), ptr(B), ptr(D), k, m, n)
    np.testing.assert_array_equal(C.view(np.int64), ref.view(np.int64))
    np.testing.assert_array_equal(D.view(np.int64), ref.view(np.int64))


# Empty-dimension guards: (name, operand shapes, dims passed, expected output).
# "keep" means the sentinel is untouched; "zero" all zeros; an int picks the operand copied.
GUARDS = [
    ("matmul", [(2, 3), (3, 4)], (0, 3, 4), (0, 4), "keep"),
    ("matmul", [(2, 3), (3, 4)], (2, 3, 0), (2, 0), "keep"),
    ("matmul", [(2, 3), (3, 4)], (2, 0, 4), (2, 4), "zero"),
    ("matmul_atb", [(3, 2), (3, 4)], (0, 2, 4), (2, 4), "zero"),
    ("matmul_atb", [(3, 2), (3, 4)], (3, 0, 4), (0, 4), "keep"),
    ("matmul_abt", [(2, 3), (4, 3)], (2, 0, 4), (2, 4), "zero"),
    ("matmul_abt", [(2, 3), (4, 3)], (0, 3, 4), (0, 4), "keep"),
    ("matmul_abt_plus_c", [(2, 3), (4, 3), (2, 4)], (2, 0, 4), (2, 4), 2),
    ("matmul_abt_plus_c", [(2, 3), (4, 3), (2, 4)], (2, 3, 0), (2, 0), "keep"),
    ("matvec", [(3, 2), (2,)], (3, 0), (3,), "zero"),
    ("matvec", [(3, 2), (2,)], (0, 2), (0,), "keep"),
    ("matvec_plus_vec", [(3, 2), (2,), (3,)], (3, 0), (3,), 2),
    ("matvec_plus_vec", [(3, 2), (2,), (3,)], (0, 2), (0,), "keep"),
]

RAW = {
    "matmul": lambda c, o, out, d: c.kvn_matmul(ptr(o[0]), ptr(o[1]), ptr(out), *d),
    "matmul_atb": lambda c, o, out, d: c.kvn_matmul_atb(ptr(o[0]), ptr(o[1]), ptr(out), *d),
    "matmul_abt": lambda c, o, out, d: c.kvn_matmul_abt(ptr(o[0]), ptr(o[1]), ptr(out), *d),
    "matmul_abt_plus_c": lambda c, o, out, d: c.kvn_matmul_abt_plus_c(
        ptr(o[0]), ptr(o[1]), ptr(o[2]), ptr(out), *d),
    "matvec": lambda c, o, out, d: c.kvn_matvec(ptr(o[0]), ptr(o[1]), ptr(out), *d),
    "matvec_plus_vec": lambda c, o, out, d: c.kvn_matvec_plus_vec(
        ptr(o[0]), ptr(o[1]), ptr(o[2]), ptr(out), *d),
}


@pytest.mark.parametrize("name, shapes, dims, out_shape, expect", GUARDS,
                         ids=[f"{g[0]}-{g[2]}" for g in GUARDS])
def test_empty_dimension_guards(core, name, shapes, dims, out_shape, expect):
    rng = np.random.default_rng(7)
    ops = [rng.standard_normal(s) for s in shapes]
    # The output buffer is larger than the logical result so that stray writes show.
    out = np.full(16, SENTINEL)
    RAW[name](core, ops, out, dims)
    size = int(np.prod(out_shape))
    if expect == "keep":
        np.testing.assert_array_equal(out, SENTINEL)
        return
    want = np.zeros(size) if expect == "zero" else ops[expect].ravel()[:size]
    np.testing.assert_array_equal(out[:size], want)
    np.testing.assert_array_equal(out[size:], SENTINEL)


@pytest.mark.parametrize("m, n, zeroed", [(2, 3, 6), (0, 3, 0), (3, 0, 0), (-2, -3, 0)])
def test_zero_mat(core, m, n, zeroed):
    A = np.full(8, SENTINEL)
    core.kvn_zero_mat(ptr(A), m, n)
    assert np.all(A[:zeroed] == 0) and not np.any(np.signbit(A[:zeroed]))
    np.testing.assert_array_equal(A[zeroed:], SENTINEL)


@pytest.mark.parametrize("A, want", [
    ([[1.0, 2.0], [4.0, 3.0]], [[1.0, 3.0], [3.0, 3.0]]),
    ([[5.0]], [[5.0]]),
])
def test_sym_inplace_cases(core, A, want):
    A = np.array(A)
    core.kvn_sym_inplace(ptr(A), A.shape[0])
    np.testing.assert_array_equal(A, want)


def test_sym_inplace_keeps_diagonal(core):
    A = np.random.default_rng(3).standard_normal((6, 6))
    want = (A + A.T) * 0.5
    np.fill_diagonal(want, np.diag(A))
    core.kvn_sym_inplace(ptr(A), 6)
    np.testing.assert_array_equal(A, want)


@pytest.mark.parametrize("alias", ["none", "a", "b"])
def test_vsub(core, alias):
    rng = np.random.default_rng(5)
    a, b = rng.standard_normal(37), rng.standard_normal(37)
    want = a - b
    out = {"none": np.empty(37), "a": a, "b": b}[alias]
    core.kvn_vsub(ptr(a), ptr(b), ptr(out), 37)
    np.testing.assert_array_equal(out, want)


def test_vsub_empty_writes_nothing(core):
    out = np.full(3, SENTINEL)
    core.kvn_vsub(ptr(np.ones(3)), ptr(np.ones(3)), ptr(out), 0)
    np.testing.assert_array_equal(out, SENTINEL)


def test_matvec_plus_vec_in_place(core):
    rng = np.random.default_rng(9)
    A, x, b = rng.standard_normal((9, 11)), rng.standard_normal(11), rng.standard_normal(9)
    want = _matvec_plus_vec(core, A, x, b)
    core.kvn_matvec_plus_vec(ptr(A), ptr(x), ptr(b), ptr(b), 9, 11)
    np.testing.assert_array_equal(b, want)


@pytest.mark.parametrize("n", [0, -1])
def test_dot_empty_is_zero(core, n):
    assert core.kvn_dot(ptr(np.ones(2)), ptr(np.ones(2)), n) == 0.0


@pytest.mark.parametrize("L, n, want", [
    (np.diag([2.0, 3.0]), 2, 2 * np.log(6.0)),
    (np.diag([2.0, 3.0]), 0, 0.0),
    (np.diag([2.0, 0.0]), 2, -np.inf),
    (np.diag([2.0, -1.0]), 2, np.nan),
])
def test_logdet_from_chol_cases(core, L, n, want):
    got = core.kvn_logdet_from_chol(ptr(L), n)
    np.testing.assert_equal(got, want)


def test_logdet_from_chol_matches_slogdet(core):
    rng = np.random.default_rng(11)
    X = rng.standard_normal((30, 12))
    S = X.T @ X
    L = np.linalg.cholesky(S)
    sign, ref = np.linalg.slogdet(S)
    assert sign == 1
    assert core.kvn_logdet_from_chol(ptr(L), 12) == pytest.approx(ref, rel=1e-13)


def _sorted(core, x):
    x = np.array(x, dtype=np.float64)
    core.kvn_sort_f64(ptr(x), x.size)
    return x


NAN, INF = np.nan, np.inf

# NumPy sorts NaN after +inf, as the total order here does.
SORTS = {
    "random": np.random.default_rng(1).standard_normal(257),
    "ties": np.random.default_rng(2).integers(0, 5, 100).astype(float),
    "nan-inf": [3.0, NAN, -INF, 1.0, NAN, INF, -2.0, NAN],
    "all-nan": [NAN] * 9,
    "nan-heavy": np.where(np.random.default_rng(3).random(2000) < 0.3, NAN,
                          np.random.default_rng(4).standard_normal(2000)),
    "descending": np.arange(500.0)[::-1],
}


@pytest.mark.parametrize("name", SORTS)
def test_sort_matches_numpy(core, name):
    x = np.asarray(SORTS[name], dtype=np.float64)
    np.testing.assert_array_equal(_sorted(core, x), np.sort(x))


def test_sort_signed_zeros_compare_equal(core):
    got = _sorted(core, [0.0, 1.0, -0.0, -1.0, 0.0, -0.0])
    np.testing.assert_array_equal(got, [-1.0, 0.0, 0.0, 0.0, 0.0, 1.0])


@pytest.mark.parametrize("n", [0, 1, -3])
def test_sort_short_does_nothing(core, n):
    x = np.array([2.0, 1.0])
    core.kvn_sort_f64(ptr(x), n)
    np.testing.assert_array_equal(x, [2.0, 1.0])


@pytest.mark.parametrize("x, want, after", [
    ([3.0, 1.0, 2.0], 2.0, [1.0, 2.0, 3.0]),
    ([4.0, 1.0, 3.0, 2.0], 2.5, [1.0, 2.0, 3.0, 4.0]),
    ([], NAN, []),
    ([NAN], NAN, [NAN]),
    ([-5.5], -5.5, [-5.5]),
    # NaN sorts last, so the middle of the ordered data is a number.
    ([NAN, 1.0, 2.0], 2.0, [1.0, 2.0, NAN]),
])
def test_median_cases(core, x, want, after):
    x = np.array(x, dtype=np.float64)
    got = core.kvn_median_f64(ptr(x) if x.size else None, x.size)
    np.testing.assert_equal(got, want)
    np.testing.assert_array_equal(x, after)


@pytest.mark.parametrize("n", [2, 7, 8, 101, 1000])
def test_median_matches_numpy(core, n):
    x = np.random.default_rng(n).standard_normal(n)
    want = np.median(x)
    assert core.kvn_median_f64(ptr(x), n) == want
    np.testing.assert_array_equal(x, np.sort(x))
