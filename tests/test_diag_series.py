"""Autocorrelation, Ljung-Box and Jarque-Bera: the kernels and their `_probes` functions."""
import math
import struct
from ctypes import c_double as ct_double

import numpy as np
import pytest
import scipy.stats
from statsmodels.stats.diagnostic import acorr_ljungbox
from statsmodels.tsa.stattools import acf

import kvn_ctypes as kc
from kvn_ctypes import ptr

NAN = float("nan")
QUIET_NAN = 0x7FF8000000000000


@pytest.fixture(scope="module")
def lib(probes):
    return kc.load(probes)


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def series(n, seed, ar=0.5):
    rng = np.random.default_rng(seed)
    u = rng.standard_normal(n)
    x = np.empty(n)
    x[0] = u[0]
    for t in range(1, n):
        x[t] = ar * x[t - 1] + u[t]
    return 3.0 + x


# ---- Jarque-Bera ----------------------------------------------------------------------------

@pytest.mark.parametrize("n, draw", [
    (10, "normal"), (50, "exponential"), (1000, "standard_t"), (5000, "normal"),
])
def test_jb_matches_scipy(probes, n, draw):
    rng = np.random.default_rng(n)
    x = getattr(rng, draw)(5, size=n) if draw == "standard_t" else getattr(rng, draw)(size=n)
    status, stat = probes.jb_stat(x)
    assert status == 0
    assert type(stat) is np.float64
    assert stat == pytest.approx(scipy.stats.jarque_bera(x).statistic, rel=1e-10)


def test_jb_symmetric_sample_with_kurtosis_three_is_zero(probes):
    x = np.r_[-1.0, -1.0, np.zeros(8), 1.0, 1.0]  # m2 = m4 = 1/3, so K = 3; S = 0
    status, stat = probes.jb_stat(x)
    assert status == 0
    assert stat == pytest.approx(0.0, abs=1e-12)


@pytest.mark.parametrize("x, status, finite", [
    pytest.param([], -1005, False, id="empty"),
    pytest.param([1.0, 4.0, 2.0, 8.0, 3.0], -1005, True, id="five-values"),
    pytest.param(np.arange(9.0) ** 2, -1005, True, id="nine-values"),
    pytest.param(np.arange(10.0) ** 2, 0, True, id="ten-values"),
    pytest.param(np.arange(20.0) ** 1.5, 0, True, id="twenty-values"),
    pytest.param([2.0] * 12, -1003, False, id="constant"),
    pytest.param([1.0, NAN, 2.0] * 4, -1003, False, id="nan"),
    pytest.param([1e200, -1e200] * 6, -1003, False, id="moment-overflow"),
])
def test_jb_statuses(probes, x, status, finite):
    got_status, stat = probes.jb_stat(x)
    assert got_status == status
    assert type(stat) is np.float64
    if finite:
        assert math.isfinite(stat)
        assert stat == pytest.approx(scipy.stats.jarque_bera(x).statistic, rel=1e-10)
    else:
        assert bits(stat) == QUIET_NAN


def test_jb_kernel_negative_count(lib):
    stat = ct_double(5.0)
    assert lib.kvn_jb_stat(None, -3, stat) == -1003
    assert bits(stat.value) == QUIET_NAN


# ---- autocorrelation ------------------------------------------------------------------------

@pytest.mark.parametrize("n, L", [(50, 1), (200, 10), (1000, 40), (37, 36)])
def test_acorr_matches_statsmodels(probes, n, L):
    x = series(n, seed=n)
    status, out = probes.acorr(x, L)
    assert status == 0
    assert out.shape == (L + 1,) and out[0] == 1.0
    np.testing.assert_allclose(out, acf(x, nlags=L, adjusted=False, fft=False),
                               rtol=1e-10, atol=1e-14)


def test_acorr_is_not_clamped(probes):
    x = np.array([1.0, 3.0, 2.0, 5.0])
    status, out = probes.acorr(x, 6)
    assert status == 0
    np.testing.assert_allclose(out[:4], acf(x, nlags=3, adjusted=False, fft=False), rtol=1e-12)
    assert out[4:].tolist() == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("x, L", [(np.full(7, 2.0), 3), (np.empty(0), 2), (np.array([5.0]), 0)])
def test_acorr_without_variance_is_all_nan(probes, x, L):
    status, out = probes.acorr(x, L)
    assert status == -1003
    assert out.shape == (L + 1,)
    assert all(bits(v) == QUIET_NAN for v in out)


@pytest.mark.parametrize("x, L, exc, message", [
    ([1.0, 2.0, 3.0], 1, AttributeError, None),
    (np.array(2.0), 1, IndexError, None),
    (np.arange(5.0), -1, ValueError, "^L must not be negative.$"),
    (np.arange(5.0), -7, ValueError, "^L must not be negative.$"),
    (np.arange(5.0), (1 << 63) - 1, ValueError, "^L is too large.$"),
])
def test_acorr_argument_errors(probes, counting_np, x, L, exc, message):
    counting = counting_np(probes)
    with pytest.raises(exc, match=message):
        probes.acorr(x, L)
    assert counting.allocations == 0


def test_acorr_refuses_a_shape_longer_than_the_data(probes):
    class Lying:
        shape = (1000,)

        def __array__(self, dtype=None, copy=None):
            return np.arange(4.0)

    with pytest.raises(ValueError, match=r"^x.shape\[0\] must not exceed the number of values"):
        probes.acorr(Lying(), 2)


def test_acorr_kernel_negative_lag_writes_nothing(lib):
    x, z, out = np.arange(6.0), np.empty(6), np.full(3, 7.0)
    assert lib.kvn_acorr(ptr(x), 6, -1, ptr(z), ptr(out)) == -1007
    assert lib.kvn_acorr(ptr(np.ones(6)), 6, -1, ptr(z), ptr(out)) == -1003
    assert out.tolist() == [7.0, 7.0, 7.0]


# ---- Ljung-Box ------------------------------------------------------------------------------

@pytest.mark.parametrize("n, L", [(30, 1), (200, 10), (2000, 25)])
def test_lb_matches_statsmodels(probes, n, L):
    x = series(n, seed=n, ar=0.3)
    status, stat = probes.lb_stat(x, L)
    assert status == 0
    assert type(stat) is np.float64
    expected = acorr_ljungbox(x, lags=[L])["lb_stat"].iloc[0]
    assert stat == pytest.approx(expected, rel=1e-10)


@pytest.mark.parametrize("n, L", [(5, 10), (12, 12), (12, 11)])
def test_lb_clamps_lag_to_the_sample(probes, n, L):
    x = series(n, seed=3)
    expected = acorr_ljungbox(x, lags=[n - 1])["lb_stat"].iloc[0]
    assert probes.lb_stat(x, L) == (0, pytest.approx(expected, rel=1e-10))


@pytest.mark.parametrize("x, L, status", [
    pytest.param([1.5], 1, -1005, id="one-value"),
    pytest.param([], 3, -1005, id="empty"),
    pytest.param(np.arange(10.0), 0, -1004, id="lag-zero"),
    pytest.param(np.arange(10.0), -3, -1004, id="lag-negative"),
    pytest.param([2.0] * 10, 4, -1003, id="constant"),
])
def test_lb_statuses(probes, x, L, status):
    got, stat = probes.lb_stat(x, L)
    assert got == status
    assert type(stat) is np.float64 and bits(stat) == QUIET_NAN


def test_lb_kernel_fills_clamped_rho_with_nan(lib):
    x, z, rho = np.full(5, 2.0), np.empty(5), np.full(7, 7.0)
    stat = ct_double()
    assert lib.kvn_lb_stat(ptr(x), 5, 10, ptr(z), ptr(rho), stat) == -1003
    assert all(bits(v) == QUIET_NAN for v in rho[:5]) and rho[5:].tolist() == [7.0, 7.0]
    assert bits(stat.value) == QUIET_NAN


@pytest.mark.parametrize("n, L, f64", [
    (100, 10, 111), (5, 10, 10), (1, 3, 2), (0, 3, 1), (-4, 3, 1), (10, -2, 11), (10, 0, 11),
])
def test_lb_arena_size(lib, n, L, f64):
    req = lib.kvn_lb_arena_size(n, L)
    assert (req.f64, req.i64) == (f64, 0)


def test_lb_runs_in_one_sized_arena(lib):
    n, L = 60, 8
    x = series(n, seed=9)
    arena = np.full(lib.kvn_lb_arena_size(n, L).f64, NAN)
    stat = ct_double()
    rho = arena[n:].ctypes.data_as(kc.f64p)
    assert lib.kvn_lb_stat(ptr(x), n, L, ptr(arena), rho, stat) == 0
    assert stat.value == pytest.approx(acorr_ljungbox(x, lags=[L])["lb_stat"].iloc[0], rel=1e-10)


# ---- the binding ----------------------------------------------------------------------------

def test_lists_and_keywords(probes):
    x = series(40, seed=1)
    assert probes.jb_stat(list(x)) == probes.jb_stat(x)
    assert probes.lb_stat(L=5, x=list(x)) == probes.lb_stat(x, 5)
    assert probes.acorr(L=2, x=x)[1].tolist() == probes.acorr(x, 2)[1].tolist()


def test_docstrings_and_order(probes):
    assert probes.jb_stat.__doc__.endswith(
        "Jarque-Bera normality statistic. Returns (status, stat).")
    acorr_doc = probes.acorr.__doc__
    assert "Autocorrelation of x up to lag L. Returns (status, out(L+1))." in acorr_doc
    assert "numba" in acorr_doc and "DIAG_UDEF_VARIANCE" in acorr_doc
    lb_doc = probes.lb_stat.__doc__
    assert "Ljung-Box statistic for x up to lag L. Returns (status, stat)." in lb_doc
    assert "n-1" in lb_doc
    names = list(vars(probes))
    order = [names.index(n) for n in ("cusumsq_stat", "jb_stat", "acorr", "lb_stat",
                                      "jb_find_hilo_ascending")]
    assert order == sorted(order)


@pytest.mark.parametrize("call", [
    lambda p, x: p.jb_stat(x), lambda p, x: p.acorr(x, 4), lambda p, x: p.lb_stat(x, 4),
])
def test_misaligned_inputs_give_identical_results(probes, misaligned, call):
    x = series(30, seed=2)
    aligned, moved = call(probes, x), call(probes, misaligned(x))
    assert aligned[0] == moved[0] == 0
    np.testing.assert_array_equal(aligned[1], moved[1])
