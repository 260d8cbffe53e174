"""Recursive residuals, CUSUM and CUSUM of squares: the kernels and their `_probes` functions."""
import math
import types
from ctypes import c_double as ct_double, c_int64 as ct_int64

import numpy as np
import pytest
import statsmodels.api as sm
from scipy.stats import norm
from statsmodels.stats.diagnostic import recursive_olsresiduals

import kvn_ctypes as kc
from kvn_ctypes import ptr

NAN = float("nan")


@pytest.fixture(scope="module")
def lib(probes):
    return kc.load(probes)


def design(n, k, seed, *, shift=0.0):
    """X (n x k, constant first) and y with a coefficient shift in the second half."""
    rng = np.random.default_rng(seed)
    X = np.column_stack([np.ones(n), rng.standard_normal((n, k - 1))])
    beta = np.linspace(1.0, 2.0, k)
    y = X @ beta + rng.standard_normal(n)
    y[n // 2:] += shift
    return y, X


def reference_residuals(y, X):
    k = X.shape[1]
    return recursive_olsresiduals(sm.OLS(y, X).fit(), skip=k)[4][k:]


def reference_cusum(y, X):
    """Running sums of the recursive residuals over sqrt(RSS/m) (ddof 0), and the boundary
    maximum with i counted from 0."""
    w = reference_residuals(y, X)
    m = len(w)
    rss = sm.OLS(y, X).fit().ssr
    series = np.cumsum(w) / math.sqrt(rss / m)
    c = math.sqrt(m)
    return series, np.max(np.abs(series) / (c + 2.0 * np.arange(m) / c))


SHAPES = [(30, 1, 0.0), (60, 2, 1.5), (200, 3, 0.0), (1000, 5, 0.5)]


@pytest.mark.parametrize("n, k, shift", SHAPES)
def test_recursive_residuals_match_statsmodels(probes, n, k, shift):
    y, X = design(n, k, seed=n + k, shift=shift)
    status, w = probes.recursive_residuals(y, X)
    assert status == 0
    assert w.dtype == np.float64 and w.shape == (n - k,)
    np.testing.assert_allclose(w, reference_residuals(y, X), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("n, k, shift", SHAPES)
def test_cusum_series_and_statistic(probes, n, k, shift):
    y, X = design(n, k, seed=n + k, shift=shift)
    series, stat = reference_cusum(y, X)
    status, got = probes.cusum_series(y, X)
    assert status == 0
    np.testing.assert_allclose(got, series, rtol=1e-9, atol=1e-12)
    status, got = probes.cusum_stat(y, X)
    assert status == 0 and isinstance(got, float)
    assert got == pytest.approx(stat, rel=1e-9)


@pytest.mark.parametrize("n, k, shift", SHAPES)
def test_cusumsq_matches_recursive_ls(probes, n, k, shift):
    y, X = design(n, k, seed=n + k, shift=shift)
    with np.errstate(all="ignore"):
        shares = sm.RecursiveLS(y, X).fit().cusum_squares
    m = n - k
    assert len(shares) == m
    # Divided by √2, not the undivided maximum of Durbin's tables.
    expected = np.max(np.abs(shares - np.arange(1, m + 1) / m)) / math.sqrt(2.0)
    status, count, stat = probes.cusumsq_stat(y, X)
    assert (status, count) == (0, m)
    assert type(count) is int and isinstance(stat, float)
    assert stat == pytest.approx(expected, rel=1e-9, abs=1e-15)


def test_without_regressors_residuals_are_y(probes):
    y = np.random.default_rng(4).standard_normal(25)
    X = np.empty((25, 0))
    assert probes.recursive_residuals(y, X)[1].tolist() == y.tolist()
    status, series = probes.cusum_series(y, X)
    assert status == 0
    np.testing.assert_allclose(series, np.cumsum(y) / math.sqrt(np.sum(y**2) / 25), rtol=1e-12)
    assert probes.cusumsq_stat(y, X)[:2] == (0, 25)


def test_cusumsq_of_one_residual_is_zero(probes):
    y, X = design(4, 3, seed=1)
    assert probes.cusumsq_stat(y, X) == (0, 1, 0.0)


@pytest.mark.parametrize("k", [0, 1])
def test_exact_fit_gives_nan_series_and_statistic(probes, k):
    # RSS = 0 and every recursive residual 0: each entry is 0/0, unguarded, and the
    # statistic keeps its NaN first term.
    y, X = np.zeros(12), np.ones((12, k))
    status, series = probes.cusum_series(y, X)
    assert status == 0 and np.all(np.isnan(series))
    status, stat = probes.cusum_stat(y, X)
    assert status == 0 and math.isnan(stat)


def _collinear_start():
    y, X = design(20, 2, seed=5)
    X[1] = X[0]  # the first k = 2 rows are singular
    return y, X


_Y20, _X20 = design(20, 3, seed=7)

# (function, arguments, status, items after the status: None for an array to check by length)
STATUS_CASES = [
    pytest.param("recursive_residuals", (_Y20[:3], _X20[:3]), -1005, (0,), id="rr-n-equals-k"),
    pytest.param("cusum_series", (_Y20[:3], _X20[:3]), -1005, (0,), id="series-n-equals-k"),
    pytest.param("cusum_stat", (_Y20[:3], _X20[:3]), -1005, (NAN,), id="stat-n-equals-k"),
    pytest.param("cusumsq_stat", (_Y20[:3], _X20[:3]), -1005, (0, NAN), id="sq-n-equals-k"),
    pytest.param("cusum_stat", (_Y20[:2], _X20[:2]), -1005, (NAN,), id="stat-n-below-k"),
    pytest.param("cusumsq_stat", (_Y20[:2], _X20[:2]), -1005, (0, NAN), id="sq-n-below-k"),
    pytest.param("cusumsq_stat", (np.empty(0), np.empty((0, 0))), -1005, (0, NAN), id="sq-empty"),
    pytest.param("recursive_residuals", _collinear_start(), 1, (18,), id="rr-singular-start"),
    pytest.param("cusum_series", _collinear_start(), 1, (18,), id="series-singular-start"),
    pytest.param("cusum_stat", _collinear_start(), 1, (NAN,), id="stat-singular-start"),
    pytest.param("cusumsq_stat", _collinear_start(), 1, (18, NAN), id="sq-singular-start"),
]


@pytest.mark.parametrize("name, args, status, rest", STATUS_CASES)
def test_failure_statuses(probes, name, args, status, rest):
    result = getattr(probes, name)(*args)
    assert result[0] == status
    if name in ("recursive_residuals", "cusum_series"):
        assert result[1].shape == rest  # allocated, and written only on success
        return
    for got, want in zip(result[1:], rest):
        assert (math.isnan(got) and math.isnan(want)) or got == want


def test_cusum_sf_closed_form(probes):
    x = np.r_[-1.0, 0.0, np.linspace(0.01, 3.0, 40)]
    expected = np.minimum(1.0, 2.0 * (norm.sf(2 * x) + norm.cdf(x) * np.exp(-4 * x * x)))
    got = np.array([probes.cusum_sf(v) for v in x])
    np.testing.assert_allclose(got, expected, rtol=1e-13, atol=1e-300)
    np.testing.assert_array_equal(probes.cusum_sf_arr(x), got)


@pytest.mark.parametrize("x, expected", [
    (0.0, 1.0), (0.5, 0.8261), (0.948, 0.1035), (1.143, 0.03165), (2.0, 6.356e-05),
    (-3.0, 1.0), (NAN, 1.0), (math.inf, 0.0),
])
def test_cusum_sf_reference_values(probes, x, expected):
    got = probes.cusum_sf(x)
    assert type(got) is np.float64
    assert got == pytest.approx(expected, rel=5e-4)


def _read_only(a):
    a = np.array(a, dtype=np.float64)
    a.setflags(write=False)
    return a


def test_cusum_sf_arr_shapes(probes):
    empty = probes.cusum_sf_arr([])
    assert empty.shape == (0,) and empty.dtype == np.float64
    assert probes.cusum_sf_arr(0.5).shape == (1,)
    grid = np.array([[0.0, 0.5, 1.0], [1.5, 2.0, -1.0]])
    got = probes.cusum_sf_arr(grid)
    assert got.shape == (2, 3)
    np.testing.assert_array_equal(got.ravel(), [probes.cusum_sf(v) for v in grid.ravel()])
    ints = [0, 1, 2]
    np.testing.assert_array_equal(probes.cusum_sf_arr(ints), probes.cusum_sf_arr([0.0, 1.0, 2.0]))
    assert ints == [0, 1, 2]
    assert probes.cusum_sf_arr(_read_only([])).shape == (0,)
    with pytest.raises(ValueError, match="read-only"):
        probes.cusum_sf_arr(_read_only([0.5]))


def test_cusum_sf_converts_its_argument(probes):
    assert probes.cusum_sf(np.float32(0.5)) == probes.cusum_sf(0.5)
    with pytest.raises(TypeError):
        probes.cusum_sf("0.5")


# ---- kernels through ctypes -----------------------------------------------------------------

@pytest.mark.parametrize("n, k", [(50, 3), (10, 0), (7, 7), (3, 5)])
def test_sizers(lib, n, k):
    assert (lib.kvn_cusum_arena_size(n, k).f64, lib.kvn_cusum_arena_size(n, k).i64) == \
        (2 * n + 5 * k * k + 3 * k, 0)
    assert (lib.kvn_cusumsq_arena_size(n, k).f64, lib.kvn_cusumsq_arena_size(n, k).i64) == \
        (n + 3 * k * k + 2 * k, 0)


def test_kernels_read_only_what_they_wrote(lib):
    """Exact-length arenas prefilled with NaN or with zeros give identical results."""
    y, X = design(40, 4, seed=11, shift=1.0)
    n, k, m = 40, 4, 36
    outputs = []
    for fill in (NAN, 0.0):
        w, series = np.full(m, fill), np.full(m, fill)
        stat, sq, count = ct_double(), ct_double(), ct_int64()
        assert lib.kvn_recursive_residuals(ptr(y), ptr(X), n, k,
                                           ptr(np.full(3 * k * k + 3 * k, fill)), ptr(w)) == 0
        assert lib.kvn_cusum_series(ptr(y), ptr(X), n, k,
                                    ptr(np.full(m + 5 * k * k + 5 * k, fill)), ptr(series)) == 0
        arena = np.full(lib.kvn_cusum_arena_size(n, k).f64, fill)
        assert lib.kvn_cusum_stat(ptr(y), ptr(X), n, k, ptr(arena), stat) == 0
        arena = np.full(lib.kvn_cusumsq_arena_size(n, k).f64, fill)
        assert lib.kvn_cusumsq_stat(ptr(y), ptr(X), n, k, count, ptr(arena), sq) == 0
        outputs.append((w.tolist(), series.tolist(), stat.value, count.value, sq.value))
    assert outputs[0] == outputs[1]
    assert all(math.isfinite(v) for v in outputs[0][0] + outputs[0][1])


@pytest.mark.parametrize("n, k, status", [(20, -1, -1007), (0, -1, -1005), (0, 0, -1005),
                                          (-4, 0, -1005), (3, 3, -1005)])
def test_kernel_dimension_checks(lib, n, k, status):
    # A negative k would index rows before X: refused, nothing written but the NaN and count.
    y, X = design(20, 2, seed=2)
    w = np.full(30, 7.0)
    stat, count = ct_double(7.0), ct_int64(-9)
    assert lib.kvn_recursive_residuals(ptr(y), ptr(X), n, k, None, ptr(w)) == status
    assert lib.kvn_cusum_series(ptr(y), ptr(X), n, k, None, ptr(w)) == status
    assert np.all(w == 7.0)
    assert lib.kvn_cusum_stat(ptr(y), ptr(X), n, k, None, stat) == status
    assert math.isnan(stat.value)
    stat.value = 7.0
    assert lib.kvn_cusumsq_stat(ptr(y), ptr(X), n, k, count, None, stat) == status
    assert math.isnan(stat.value)
    assert count.value == max(n - k, 0)


def test_cusum_sf_into_matches_scalar(lib):
    x = np.r_[np.linspace(-1.0, 3.0, 17), NAN, math.inf]
    out = np.full(len(x) + 1, 9.0)
    lib.kvn_cusum_sf_into(ptr(x), len(x), ptr(out))
    assert out[:-1].tolist() == [lib.kvn_cusum_sf(v) for v in x]
    assert out[-1] == 9.0
    lib.kvn_cusum_sf_into(ptr(x), 0, ptr(out[:1]))
    lib.kvn_cusum_sf_into(ptr(x), -3, ptr(out[:1]))
    assert out[0] == lib.kvn_cusum_sf(x[0])


# ---- the binding ----------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["recursive_residuals", "cusum_series", "cusum_stat",
                                  "cusumsq_stat"])
@pytest.mark.parametrize("args, message", [
    ((_Y20[:19], _X20), "y must have at least as many values as X has rows."),
    ((np.empty(0), np.empty((0, 1 << 40))), "the scratch arena would be too large."),
])
def test_contract_checks_raise_before_allocating(probes, counting_np, name, args, message):
    counting = counting_np(probes)
    with pytest.raises(ValueError) as info:
        getattr(probes, name)(*args)
    assert str(info.value) == message
    assert counting.allocations == 0


def test_longer_y_and_lists_are_accepted(probes):
    expected = probes.cusum_stat(_Y20[:15], _X20[:15])
    assert probes.cusum_stat(_Y20, _X20[:15]) == expected
    assert probes.cusum_stat(list(_Y20[:15]), _X20[:15].tolist()) == expected
    assert probes.cusumsq_stat(X=_X20, y=_Y20) == probes.cusumsq_stat(_Y20, _X20)


def test_result_array_from_a_rebound_numpy_is_checked(probes, monkeypatch):
    fake = types.ModuleType("numpy")
    fake.__dict__.update(vars(np))
    fake.empty = lambda shape, dtype: np.empty(1 if shape == (17,) else shape, dtype)
    monkeypatch.setattr(probes, "np", fake)
    with pytest.raises(ValueError, match="wrong shape"):
        probes.recursive_residuals(_Y20, _X20)


def test_docstrings_and_order(probes):
    docs = {
        "recursive_residuals": "Brown-Durbin-Evans recursive residuals. Returns (status, w).",
        "cusum_series": "Standardized CUSUM series. Returns (status, series).",
        "cusum_stat": "CUSUM statistic. Returns (status, stat).",
        "cusum_sf": "Clamped Durbin CUSUM survival function. Scalar in float64 out.",
        "cusum_sf_arr": "Elementwise CUSUM sf; returns a new float64 array shaped like ``a``.",
        "cusumsq_stat": "CUSUM-of-squares statistic. Returns (status, n, stat).",
    }
    for name, doc in docs.items():
        assert getattr(probes, name).__doc__.endswith(doc)
    names = list(vars(probes))
    order = [names.index(n) for n in ("chow_stat", *docs, "jb_stat")]
    assert order == sorted(order)


@pytest.mark.parametrize("name", ["recursive_residuals", "cusum_series", "cusum_stat",
                                  "cusumsq_stat"])
def test_misaligned_inputs_give_identical_results(probes, misaligned, name):
    y, X = design(40, 3, seed=6, shift=1.0)
    fn = getattr(probes, name)
    aligned, moved = fn(y, X), fn(misaligned(y), misaligned(X))
    assert aligned[0] == moved[0] == 0
    for a, b in zip(aligned[1:], moved[1:]):
        np.testing.assert_array_equal(a, b)


def test_misaligned_elementwise_input(probes, misaligned):
    x = np.linspace(0.0, 2.0, 7)
    np.testing.assert_array_equal(probes.cusum_sf_arr(misaligned(x)), probes.cusum_sf_arr(x))
