"""HAC long-run covariance, bandwidth rules and Wald statistics: the kernels through ctypes."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest
from statsmodels.stats.sandwich_covariance import S_hac_simple

import kvn_ctypes as kc
from kvn_ctypes import i64p, ptr

NAN = float("nan")


@pytest.fixture(scope="module")
def lib(probes):
    return kc.load(probes)


def ar1(n, p, rho, seed):
    """n rows of p AR(1) columns with coefficients rho (scalar or per column)."""
    rng = np.random.default_rng(seed)
    u = rng.standard_normal((n, p))
    rho = np.broadcast_to(np.asarray(rho, dtype=float), (p,))
    x = np.empty((n, p))
    x[0] = u[0]
    for t in range(1, n):
        x[t] = rho * x[t - 1] + u[t]
    return x


# ---- references -------------------------------------------------------------------------------

def parzen(x):
    return np.where(x <= 0.5, 1 - 6 * x**2 + 6 * x**3, 2 * (1 - x) ** 3)


def quadratic_spectral(x):
    z = 6 * np.pi * x / 5
    with np.errstate(divide="ignore", invalid="ignore"):
        w = 25 / (12 * np.pi**2 * x**2) * (np.sin(z) / z - np.cos(z))
    return np.where(np.abs(x) <= 1e-8, 1.0, w)


WINDOWS = {0: None, 1: parzen, 2: quadratic_spectral}


def hac_reference(r, kernel_id, L):
    """statsmodels' HAC sum over min(L, n - 1) lags, divided by n; Parzen and QS through a
    weights function at j / (L + 1)."""
    n = len(r)
    L = min(L, n - 1)
    window = WINDOWS[kernel_id]
    if window is None:
        return S_hac_simple(r, nlags=L) / n
    return S_hac_simple(r, nlags=L,
                        weights_func=lambda m: window(np.arange(m + 1) / (m + 1))) / n


def andrews_reference(x, kernel_id):
    """The AR(1) plug-in rule as this library states it (2 rho (1 + rho) / (1 - rho)^2)."""
    c, q = [(1.1447, 1.0), (2.6614, 2.0), (1.3221, 2.0)][kernel_id]
    n = len(x)
    if n < 2 or x.var() <= 1e-14:
        return 1
    rho = np.clip(x[1:] @ x[:-1] / (x[:-1] @ x[:-1]), -0.999, 0.999)
    a = 2 * rho * (1 + rho) / (1 - rho) ** 2
    if not a > 0:
        return 1
    e = 1 / (2 * q + 1)
    return max(1, int(np.floor(n**e * c * a**e)))


def vech(A):
    return A[np.triu_indices(A.shape[0])]


def wald_reference(mean, target, omega, n):
    d = mean - target
    return n * d @ np.linalg.solve(omega, d)


# ---- column means and centring --------------------------------------------------------------

def test_column_means_and_centring(lib):
    x = ar1(40, 3, 0.3, seed=1)
    mean = np.empty(3)
    lib.kvn_fill_mean_ax0(ptr(x), 40, 3, ptr(mean))
    np.testing.assert_allclose(mean, x.mean(axis=0), rtol=1e-14)
    out = np.empty_like(x)
    lib.kvn_fill_centered_ax0(ptr(x), ptr(mean), 40, 3, ptr(out))
    np.testing.assert_array_equal(out, x - mean)
    lib.kvn_fill_mean_ax0(ptr(x), 0, 3, ptr(mean))
    assert np.isnan(mean).all()


# ---- bandwidth rules and weights ------------------------------------------------------------

@pytest.mark.parametrize("n, bw", [(1, 1), (2, 1), (10, 2), (50, 3), (99, 3), (100, 4),
                                   (200, 4), (500, 5), (1000, 6), (0, 0), (-5, 0)])
def test_wooldridge_rule(lib, n, bw):
    assert lib.wooldridge_bandwidth(None, n) == bw


@pytest.mark.parametrize("n", [10, 64, 100, 250, 1000, 5000])
def test_wooldridge_agrees_with_statsmodels_default(lib, n):
    assert lib.wooldridge_bandwidth(None, n) == int(np.floor(4 * (n / 100.0) ** (2.0 / 9.0)))


@pytest.mark.parametrize("kernel_id", [0, 1, 2])
@pytest.mark.parametrize("rho, n, seed", [(0.5, 200, 1), (0.9, 500, 2), (0.2, 60, 3),
                                          (-0.4, 100, 4), (0.9999, 300, 5)])
def test_andrews_series(lib, kernel_id, rho, n, seed):
    x = ar1(n, 1, rho, seed)[:, 0] + 0.1
    assert lib.andrews_bandwidth(ptr(x), kernel_id, n) == andrews_reference(x, kernel_id)


def test_andrews_clamps_the_ratio(lib):
    x = 1.001 ** np.arange(50.0)  # lag-one ratio above 0.999
    a = 2 * 0.999 * 1.999 / 0.001**2
    expected = int(np.floor(50 ** (1 / 3) * 1.1447 * a ** (1 / 3)))
    assert lib.andrews_bandwidth(ptr(x), 0, 50) == expected


@pytest.mark.parametrize("x", [np.full(30, 2.5), np.array([1.0]), np.array([1.0, -1.0] * 20)])
def test_andrews_degenerate_series_give_one(lib, x):
    assert lib.andrews_bandwidth(ptr(x), 0, len(x)) == 1


@pytest.mark.parametrize("kernel_id", [3, -1, 2**31 - 1])
def test_andrews_unknown_kernel_gives_one(lib, kernel_id):
    x = ar1(200, 2, 0.9, seed=6)
    assert lib.andrews_bandwidth(ptr(x[:, 0].copy()), kernel_id, 200) == 1
    assert lib.andrews_bandwidth_matrix(ptr(x), kernel_id, 200, 2, ptr(np.empty(2))) == 1


def test_andrews_matrix_median_of_kept_columns(lib):
    x = ar1(300, 4, [0.8, 0.0, 0.4, 0.0], seed=7)
    x[:, 1] = 3.0  # near-constant: skipped
    x[:, 3] = 1e-9 * np.arange(300)  # variance 7.5e-15: skipped too
    scratch = np.empty(4)
    kept = [x[:, j] for j in range(4) if x[:, j].var() > 1e-14]
    per = [andrews_reference(c, 1) for c in kept]
    got = lib.andrews_bandwidth_matrix(ptr(x), 1, 300, 4, ptr(scratch))
    assert got == int(np.floor(np.median(per)))
    x[:, :] = 1.0
    assert lib.andrews_bandwidth_matrix(ptr(x), 1, 300, 4, ptr(scratch)) == 1


@pytest.mark.parametrize("j, bw, kernel_id, expected", [
    (3, 2, 0, 0.0), (2, 2, 0, 1 / 3), (0, 7, 2, 1.0), (4, 9, 7, 0.0),
    (1, 3, 1, float(parzen(0.25))),
    (3, 3, 1, float(parzen(0.75))), (5, 3, 1, 0.0), (2, 4, 2, float(quadratic_spectral(0.4))),
])
def test_kernel_weight(lib, j, bw, kernel_id, expected):
    assert lib.kernel_weight(j, bw, kernel_id) == pytest.approx(expected, rel=1e-14, abs=1e-300)


# ---- HAC estimator --------------------------------------------------------------------------

@pytest.mark.parametrize("kernel_id", [0, 1, 2])
@pytest.mark.parametrize("n, p, L", [(200, 3, 5), (50, 1, 0), (30, 4, 100), (120, 6, 12)])
def test_hac_matches_statsmodels(lib, kernel_id, n, p, L):
    r = ar1(n, p, 0.5, seed=n + p)
    r -= r.mean(axis=0)
    gamma, omega = np.empty((p, p)), np.empty((p, p))
    lib.kvn_hac_estimator_matmul(ptr(r), kernel_id, L, n, p, ptr(gamma), ptr(omega))
    np.testing.assert_allclose(omega, hac_reference(r, kernel_id, L), rtol=1e-12, atol=1e-14)
    np.testing.assert_array_equal(omega, omega.T)


def test_hac_without_lags_is_gram_over_n(lib):
    r = ar1(20, 2, 0.0, seed=3)
    gamma, omega = np.empty((2, 2)), np.empty((2, 2))
    lib.kvn_hac_estimator_matmul(ptr(r), 0, 0, 20, 2, ptr(gamma), ptr(omega))
    np.testing.assert_allclose(omega, r.T @ r / 20, rtol=1e-14)


# ---- Wald statistic -------------------------------------------------------------------------

def wald(lib, mean, target, omega, n):
    p = len(mean)
    dev, factor, pivot, solved = np.empty(p), np.empty((p, p)), np.empty(p, np.int64), np.empty(p)
    stat = kc.ct.c_double(123.0)
    status = lib.kvn_wald_stat_from_mean_and_cov(
        ptr(mean), ptr(target), ptr(omega), n, p, ptr(dev), ptr(factor), ptr(pivot, i64p),
        ptr(solved), kc.ct.byref(stat))
    return status, stat.value


@pytest.mark.parametrize("omega", [
    np.array([[2.0, 0.3, 0.1], [0.3, 1.0, 0.2], [0.1, 0.2, 0.5]]),  # positive definite: Cholesky
    np.array([[1.0, 2.0, 0.0], [2.0, 1.0, 0.5], [0.0, 0.5, -3.0]]),  # indefinite: LU
])
def test_wald_stat_matches_solve(lib, omega):
    mean, target = np.array([0.4, -0.2, 0.9]), np.array([0.1, 0.1, 0.1])
    status, stat = wald(lib, mean, target, omega, 57)
    assert status == kc.DIAG_OK
    assert stat == pytest.approx(wald_reference(mean, target, omega, 57), rel=1e-13)


def test_wald_stat_identity_and_singular(lib):
    d = np.array([0.5, -1.5])
    assert wald(lib, d + 1.0, np.ones(2), np.eye(2), 10) == (0, pytest.approx(10 * d @ d))
    status, stat = wald(lib, d, np.zeros(2), np.zeros((2, 2)), 10)
    assert status == kc.DIAG_SINGULAR and math.isnan(stat)
    assert wald(lib, np.empty(0), np.empty(0), np.empty((0, 0)), 10) == (0, 0.0)


@pytest.mark.parametrize("w, reported", [(-1e-13, 0.0), (-1e-11, -1e-11), (-2.0, -2.0)])
def test_wald_stat_rounding_level_negatives_are_zero(lib, w, reported):
    # omega = [[-1]] fails Cholesky; LU gives W = -d².
    status, stat = wald(lib, np.array([math.sqrt(-w)]), np.zeros(1), np.array([[-1.0]]), 1)
    assert status == 0
    assert stat == pytest.approx(reported, rel=1e-12, abs=0)


# ---- half-vectorisation ---------------------------------------------------------------------

@pytest.mark.parametrize("delta, status", [(0.0, 0), (2e-8, 0), (1e-4, kc.DIAG_BAD_SHAPE)])
def test_symmetric_target_tolerance(lib, delta, status):
    A = np.array([[1.0, 1.0, 0.5], [1.0, 2.0, 0.3], [0.5, 0.3, 3.0]])
    A[0, 1] += delta
    vec = np.full(6, -7.0)
    assert lib.kvn_fill_symmetric_target_vec(ptr(A), 3, ptr(vec), 1e-8, 1e-5) == status
    if status == 0:
        np.testing.assert_array_equal(vec, vech(A))
    else:
        np.testing.assert_array_equal(vec, [1.0, -7, -7, -7, -7, -7])


@pytest.mark.parametrize("a, b, status", [(math.inf, 1.0, kc.DIAG_BAD_SHAPE),
                                          (math.inf, math.inf, 0)])
def test_symmetric_target_infinite_entries(lib, a, b, status):
    A = np.array([[1.0, a], [b, 1.0]])
    vec = np.empty(3)
    assert lib.kvn_fill_symmetric_target_vec(ptr(A), 2, ptr(vec), 1e-8, 1e-5) == status


def test_outer_vech_rows(lib):
    x = ar1(5, 3, 0.0, seed=2)
    out = np.full((5, 8), -1.0)
    assert lib.kvn_symmetric_outer_prod_2dim(ptr(x), 5, 3, 8, ptr(out)) == 0
    np.testing.assert_array_equal(out[:, :6], [vech(np.outer(r, r)) for r in x])
    assert (out[:, 6:] == -1.0).all()


# ---- HAC Wald tests -------------------------------------------------------------------------

SIZERS = {"mean": "kvn_wald_mean_hac_arena_size",
          "covariance": "kvn_wald_covariance_hac_arena_size",
          "second": "kvn_wald_second_moment_hac_arena_size"}
KERNELS = {"mean": "kvn_wald_mean_hac", "covariance": "kvn_wald_covariance_hac",
           "second": "kvn_wald_second_moment_hac"}


def hac_wald(lib, test, x, target, kernel_id, mode, manual=0, preset=NAN):
    n, p = x.shape
    req = getattr(lib, SIZERS[test])(n, p)
    arena = np.full(max(req.f64, 0), NAN)
    pivot = np.zeros(max(req.i64, 0), np.int64)
    stat = kc.ct.c_double(preset)
    xc = x.copy()
    status = getattr(lib, KERNELS[test])(ptr(x), ptr(target), n, p, kernel_id, mode, manual,
                                         ptr(arena), ptr(pivot, i64p), kc.ct.byref(stat))
    np.testing.assert_array_equal(x, xc)  # the caller's data is never modified
    return status, stat.value


def moments(test, x):
    if test == "mean":
        return x
    z = x - x.mean(axis=0) if test == "covariance" else x
    return np.array([vech(np.outer(r, r)) for r in z])


def hac_wald_reference(test, x, target, kernel_id, bw):
    g = moments(test, x)
    n = len(g)
    gbar = g.mean(axis=0)
    omega = hac_reference(g - gbar, kernel_id, min(bw, n - 1))
    t = target if test == "mean" else vech(target)
    return wald_reference(gbar, t, omega, n)


def sym_target(p, seed):
    rng = np.random.default_rng(seed)
    B = rng.standard_normal((p, p))
    return B @ B.T / p + np.eye(p)


@pytest.mark.parametrize("test", ["mean", "covariance", "second"])
@pytest.mark.parametrize("kernel_id, mode, manual", [(0, 0, 3), (1, 0, 0), (0, 0, 10**6),
                                                     (2, 0, 5), (0, 1, 0), (1, 2, 0),
                                                     (2, 3, 0)])
def test_hac_wald_matches_numpy(lib, test, kernel_id, mode, manual):
    n, p = 80, 3
    x = ar1(n, p, 0.4, seed=11) + 0.05
    target = np.full(p, 0.1) if test == "mean" else sym_target(p, 5)
    status, stat = hac_wald(lib, test, x, target, kernel_id, mode, manual)
    assert status == 0
    g = moments(test, x)
    if mode == 0:
        bw = manual
    elif mode == 1 or (mode == 3 and kernel_id == 0):
        bw = lib.wooldridge_bandwidth(None, n)
    else:
        gc = np.ascontiguousarray(g - g.mean(axis=0))
        bw = lib.andrews_bandwidth_matrix(ptr(gc), kernel_id, n, gc.shape[1],
                                          ptr(np.empty(gc.shape[1])))
    ref = hac_wald_reference(test, x, target, kernel_id, bw)
    assert stat == pytest.approx(ref, rel=1e-9)


def test_covariance_test_compares_the_biased_covariance(lib):
    x = ar1(60, 2, 0.0, seed=3)
    target = np.cov(x, rowvar=False, bias=True)
    status, stat = hac_wald(lib, "covariance", x, target, 0, 1)
    assert status == 0 and abs(stat) < 1e-20


@pytest.mark.parametrize("mode_pair", [((0, 3), (0, 1)), ((2, 3), (2, 2))])
def test_auto_mode_picks_the_rule_by_kernel(lib, mode_pair):
    x = ar1(150, 2, 0.6, seed=4)
    (k, auto), (_, rule) = mode_pair
    a = hac_wald(lib, "mean", x, np.zeros(2), k, auto)
    b = hac_wald(lib, "mean", x, np.zeros(2), k, rule)
    assert a == b


@pytest.mark.parametrize("test", ["mean", "covariance", "second"])
@pytest.mark.parametrize("kernel_id, mode, manual", [(0, 4, 0), (0, -1, 0), (3, 1, 0),
                                                     (-1, 1, 0), (0, 0, -1)])
def test_hac_wald_bad_arguments_leave_stat_untouched(lib, test, kernel_id, mode, manual):
    x = ar1(20, 2, 0.1, seed=1)
    target = np.zeros(2) if test == "mean" else np.eye(2)
    assert hac_wald(lib, test, x, target, kernel_id, mode, manual, preset=42.0) == (
        kc.DIAG_BAD_ARG, 42.0)


@pytest.mark.parametrize("test", ["mean", "covariance", "second"])
def test_hac_wald_too_few_observations(lib, test):
    x = np.ones((1, 2))
    stat = kc.ct.c_double(42.0)
    status = getattr(lib, KERNELS[test])(ptr(x), ptr(np.eye(2)), 1, 2, 0, 1, 0, None, None,
                                         kc.ct.byref(stat))
    assert (status, stat.value) == (kc.DIAG_TOO_FEW_OBS, 42.0)


@pytest.mark.parametrize("test", ["mean", "covariance", "second"])
def test_hac_wald_singular_long_run_covariance_gives_nan(lib, test):
    # A constant column centres to zero, so omega has a zero row and column: Cholesky fails
    # and LU meets an exact zero pivot. The preset is overwritten with NaN.
    x = ar1(30, 2, 0.3, seed=8)
    x[:, 1] = 2.0
    target = np.zeros(2) if test == "mean" else np.eye(2)
    status, stat = hac_wald(lib, test, x, target, 0, 1, preset=42.0)
    assert status == kc.DIAG_SINGULAR and math.isnan(stat)


@pytest.mark.parametrize("test", ["covariance", "second"])
def test_hac_wald_asymmetric_target(lib, test):
    target = np.eye(2)
    target[1, 0] = 1e-4
    assert hac_wald(lib, test, ar1(20, 2, 0.1, seed=1), target, 0, 1, preset=42.0) == (
        kc.DIAG_BAD_SHAPE, 42.0)


@pytest.mark.parametrize("test, n, p, f64, i64", [
    ("mean", 100, 3, 339, 3), ("covariance", 100, 3, 1038, 6), ("second", 100, 3, 738, 6),
    ("mean", 0, 0, 0, 0), ("covariance", 0, 0, 0, 0), ("second", 0, 0, 0, 0),
])
def test_hac_wald_sizers(lib, test, n, p, f64, i64):
    req = getattr(lib, SIZERS[test])(n, p)
    assert (req.f64, req.i64) == (f64, i64)


# ---- the _probes functions ------------------------------------------------------------------

@pytest.mark.parametrize("kernel_id", [0, 1, 2])
def test_probes_hac_estimator(probes, kernel_id):
    r = ar1(90, 3, 0.5, seed=9)
    r -= r.mean(axis=0)
    omega = probes.hac_estimator_matmul(r, kernel_id, 4)
    assert omega.shape == (3, 3)
    np.testing.assert_allclose(omega, hac_reference(r, kernel_id, 4), rtol=1e-12)
    assert probes.hac_estimator_matmul(np.empty((5, 0)), kernel_id, 4).shape == (0, 0)


NO_COLUMNS = """
import numpy as np
from Kelvane._ckernels.diag import _probes
from Kelvane._ckernels.monte_carlo import _tests
g = np.empty((2 ** 40, 0))   # no memory behind it; 2^40 - 1 lags once clamped
for kernel_id in (0, 1, 2):
    print(_probes.hac_estimator_matmul(g, kernel_id, 2 ** 62).shape)
    for runner, target in (("mean", np.empty(0)), ("covariance", np.empty((0, 0))),
                           ("second_moment", np.empty((0, 0)))):
        for mode, bw in ((_tests.WALD_BW_MANUAL, 2 ** 62), (_tests.WALD_BW_AUTO, 0)):
            print(getattr(_tests, f"wald_{runner}_hac_runner")(
                g, target, kernel_id, mode, bw, np.empty(0), np.empty(0, np.int64)))
"""


def test_no_columns_return_at_once():
    # With no columns there is nothing to accumulate; a lag loop over them would run for
    # hours without the interpreter lock, so a separate process bounds the wait.
    out = subprocess.run([sys.executable, "-c", NO_COLUMNS], capture_output=True, text=True,
                         timeout=120, check=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))).stdout
    assert out.split("\n")[:-1] == ["(0, 0)", *["(0.0, 0)"] * 6] * 3


def test_probes_means_and_centring(probes):
    x = ar1(30, 3, 0.2, seed=2)
    np.testing.assert_allclose(probes.fill_mean_ax0(x), x.mean(axis=0), rtol=1e-14)
    assert np.isnan(probes.fill_mean_ax0(np.empty((0, 3)))).all()
    assert probes.fill_mean_ax0(np.empty((4, 0))).shape == (0,)
    np.testing.assert_allclose(probes.fill_centered_ax0(x, x.mean(axis=0)), x - x.mean(axis=0),
                               rtol=0, atol=1e-15)
    with pytest.raises(AttributeError):
        probes.fill_centered_ax0(x.tolist(), x.mean(axis=0))


def test_probes_wald_stat(probes):
    d = np.array([0.3, -0.4, 1.0])
    assert probes.wald_stat_from_mean_and_cov(d + 2.0, [2.0, 2.0, 2.0], np.eye(3).tolist(),
                                              7) == (0, pytest.approx(7 * d @ d))
    status, stat = probes.wald_stat_from_mean_and_cov(d, d, np.zeros((3, 3)), 7)
    assert status == kc.DIAG_SINGULAR and math.isnan(stat)
    with pytest.raises(AttributeError):
        probes.wald_stat_from_mean_and_cov(d.tolist(), object(), object(), 7)
    with pytest.raises(IndexError):
        probes.wald_stat_from_mean_and_cov(np.float64(1.0), d, np.eye(3), 7)


def test_probes_vech_functions(probes):
    x = ar1(6, 3, 0.0, seed=4)
    status, out = probes.symmetric_outer_prod_2dim(x)
    assert status == 0 and out.shape == (6, 6)
    np.testing.assert_array_equal(out, [vech(np.outer(r, r)) for r in x])
    assert probes.symmetric_outer_prod_2dim(np.empty((4, 0)))[1].shape == (4, 0)
    A = sym_target(3, 1)
    status, vec = probes.fill_symmetric_target_vec(A, 1e-8, 1e-5)
    assert status == 0
    np.testing.assert_array_equal(vec, vech(A))
    A[2, 1] += 1.0
    status, vec = probes.fill_symmetric_target_vec(A, 1e-8, 1e-5)
    assert status == kc.DIAG_BAD_SHAPE
    np.testing.assert_array_equal(vec[:4], vech(A)[:4])


class Shaped:
    """An object whose `shape` attribute lies about the array it converts to."""

    def __init__(self, a, shape):
        self.a, self.shape = a, shape

    def __array__(self, dtype=None, copy=None):
        return self.a


@pytest.mark.parametrize("call, message", [
    (lambda p: p.fill_centered_ax0(np.ones((4, 3)), np.ones(2)), "mean must have at least"),
    (lambda p: p.fill_centered_ax0(Shaped(np.ones((2, 2)), (50, 50)), np.ones(50)),
     "x.shape does not match"),
    (lambda p: p.wald_stat_from_mean_and_cov(np.ones(3), np.ones(2), np.eye(3), 5),
     "target must have at least"),
    (lambda p: p.wald_stat_from_mean_and_cov(np.ones(3), np.ones(3), np.eye(2), 5),
     "omega must be a square matrix"),
    (lambda p: p.wald_stat_from_mean_and_cov(np.ones(3), np.ones(3), np.ones((3, 4)), 5),
     "omega must be a square matrix"),
    (lambda p: p.wald_stat_from_mean_and_cov(Shaped(np.ones(2), (9,)), np.ones(9), np.eye(9), 5),
     "mean.shape does not match"),
    (lambda p: p.fill_symmetric_target_vec(np.ones((3, 2)), 1e-8, 1e-5),
     "target must be a square matrix"),
    (lambda p: p.symmetric_outer_prod_2dim(np.empty((0, 2**40))), "the result would be too large"),
])
def test_probes_contract_checks(probes, counting_np, call, message):
    counting = counting_np(probes)
    with pytest.raises(ValueError, match=message):
        call(probes)
    assert counting.allocations == 0


def test_probes_docstrings(probes):
    docs = {
        "hac_estimator_matmul":
            "HAC long-run covariance (Gamma_0 + sum_j w_j(Gamma_j + Gamma_j')) / n.\n\n"
            "Parity oracle: the numba ``jit_hac_estimator_matmul``, with the same inputs (the\n"
            "centred moment array, the integer kernel id and the bandwidth) and the same\n"
            "(p, p) output.",
        "fill_mean_ax0": "Column means of x over axis 0. Returns mean(p).",
        "fill_centered_ax0": "x with its column means subtracted. Returns centered(n, p).",
        "wald_stat_from_mean_and_cov":
            "Wald statistic n * dev^T omega^-1 dev with dev = mean - target.\n\n"
            "Returns (status, stat). The kernel factors omega by Cholesky when it is positive\n"
            "definite and by partial-pivot LU otherwise.",
        "symmetric_outer_prod_2dim":
            "Per-row vech of the outer product x_t x_t'. Returns (status, out(n, q)).",
        "fill_symmetric_target_vec":
            "Pack the upper triangle of a symmetric target into a vech vector.\n\n"
            "Returns (status, vec(q)); the status is DIAG_BAD_SHAPE if the matrix is not\n"
            "symmetric within (atol, rtol).",
    }
    for name, doc in docs.items():
        assert getattr(probes, name).__doc__ == doc
