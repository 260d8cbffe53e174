"""The AS 241 inverse normal, from Python and through its exported C symbols."""
import math

import numpy as np
import pytest
import scipy.special as sp

import kvn_ctypes

INF = math.inf


@pytest.mark.parametrize("p, expected", [
    (0.0, -INF), (-1.0, -INF), (-INF, -INF), (1.0, INF), (2, INF), (INF, INF),
    (0.5, 0.0), (0.975, 1.9599639845400536), (5e-324, -38.46740561714434),
])
def test_ndtri_special_values(distributions, p, expected):
    assert distributions.ndtri_as241(p) == pytest.approx(expected, rel=4e-15, abs=0)


def test_ndtri_nan(distributions):
    assert math.isnan(distributions.ndtri_as241(math.nan))


def test_ndtri_matches_scipy_across_the_range(distributions):
    # Central region, both near tails and the far tails down to the smallest subnormal.
    rng = np.random.default_rng(1)
    p = np.concatenate([rng.random(200_000), np.logspace(-323, -1, 4000),
                        1.0 - np.logspace(-16, -1, 2000), [0.075, 0.925, 0.0749999, 0.9250001]])
    ours = distributions.ndtri_as241_into(p)
    ref = sp.ndtri(p)
    np.testing.assert_allclose(ours, ref, rtol=4e-15, atol=0)


@pytest.mark.parametrize("y, expected", [
    (0.0, -0.3757445949145002), (1.0, 0.5449521356173601), (-1.0, -INF), (-3.0, -INF),
    (2.0, INF), (1.8284271247461903, INF), (1.82842712474619, None),
])
def test_erfinv_is_ndtri_of_the_scaled_argument(distributions, y, expected):
    # The binding's documented formula ndtri(0.5*(y+1)/sqrt(2)), not the textbook erfinv.
    got = distributions.erfinv_from_as241(y)
    ref = sp.ndtri((0.5 * y + 0.5) / math.sqrt(2)) if expected is None else expected
    assert got == pytest.approx(ref, rel=4e-15, abs=0)


def test_erfinv_differs_from_textbook_inverse(distributions):
    y = np.linspace(-0.9, 0.9, 7)
    ours = np.array([distributions.erfinv_from_as241(v) for v in y])
    np.testing.assert_allclose(ours, sp.ndtri((0.5 * y + 0.5) / math.sqrt(2)), rtol=4e-15)
    assert not np.any(np.isclose(ours, sp.erfinv(y)))


@pytest.mark.parametrize("p", [
    np.array([0.1, 0.5, 0.9]),
    np.linspace(0.01, 0.99, 6).reshape(2, 3),
    np.array([[1, 0], [2, -1]], dtype=np.int64),
    np.linspace(0, 1, 24)[::2],                   # non-contiguous
    np.array([0.3, np.nan, 0.0, 1.0]),
])
def test_into_matches_scalar_bit_for_bit(distributions, p):
    out = distributions.ndtri_as241_into(p)
    assert out.shape == np.shape(p) and out.dtype == np.float64 and out.flags.c_contiguous
    ref = np.array([distributions.ndtri_as241(float(v)) for v in np.ravel(p)])
    np.testing.assert_array_equal(out.ravel().view(np.int64), ref.view(np.int64))


@pytest.mark.parametrize("p, shape", [
    (0.3, (1,)), (np.float64(0.3), (1,)), (np.array(0.3), (1,)), ([[0.2, 0.4]], (1, 2)),
    (np.empty((0, 3)), (0, 3)), ([], (0,)),
])
def test_into_result_shape(distributions, p, shape):
    out = distributions.ndtri_as241_into(p)
    assert out.shape == shape and out.dtype == np.float64


def test_into_never_writes_its_input(distributions):
    p = np.array([0.2, 0.7])
    before = p.copy()
    out = distributions.ndtri_as241_into(p)
    assert out is not p and not np.shares_memory(out, p)
    np.testing.assert_array_equal(p, before)


def test_into_accepts_read_only_input(distributions):
    p = np.array([0.2, 0.7])
    p.flags.writeable = False
    np.testing.assert_array_equal(distributions.ndtri_as241_into(p), sp.ndtri(p))


def test_exported_symbols(distributions):
    lib = kvn_ctypes.load(distributions)
    assert lib.kvn_ndtri_as241(0.975) == pytest.approx(1.9599639845400536, rel=4e-15)
    assert lib.kvn_erfinv_from_as241(0.0) == pytest.approx(-0.3757445949145002, rel=4e-15)
    p = np.array([0.1, 0.2, 0.3])
    out = np.full(4, 7.0)
    lib.kvn_ndtri_as241_into(kvn_ctypes.ptr(p), 3, kvn_ctypes.ptr(out))
    np.testing.assert_array_equal(out[:3], [distributions.ndtri_as241(v) for v in p])
    assert out[3] == 7.0
    # n = 0 and negative n write nothing; in place is allowed.
    for n in (0, -5):
        lib.kvn_ndtri_as241_into(kvn_ctypes.ptr(p), n, kvn_ctypes.ptr(out))
        assert out[3] == 7.0
    q = p.copy()
    lib.kvn_ndtri_as241_into(kvn_ctypes.ptr(q), 3, kvn_ctypes.ptr(q))
    np.testing.assert_array_equal(q, out[:3])
