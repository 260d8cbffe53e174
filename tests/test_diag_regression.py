"""Breusch-Godfrey, Breusch-Pagan and Chow: the kernels and their `_probes` functions."""
import math
import struct
import types
from ctypes import c_double as ct_double

import numpy as np
import pytest
import statsmodels.api as sm
from statsmodels.stats.diagnostic import acorr_breusch_godfrey, het_breuschpagan

import kvn_ctypes as kc
from kvn_ctypes import ptr

QUIET_NAN = 0x7FF8000000000000
NAN = float("nan")


@pytest.fixture(scope="module")
def lib(probes):
    return kc.load(probes)


def regression(n, k, seed, *, ar=0.0, het=0.0, shift=0.0, t_break=None):
    """X (no constant), y and the OLS fit of y on [1, X]; AR(1) errors with coefficient `ar`,
    error scale growing with |X[:, 0]| by `het`, and coefficients shifted by `shift` from
    row `t_break` on."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, k))
    u = rng.standard_normal(n) * (1.0 + het * np.abs(X[:, :1].sum(axis=1)))
    e = np.empty(n)
    e[0] = u[0]
    for t in range(1, n):
        e[t] = ar * e[t - 1] + u[t]
    beta = np.linspace(0.5, 1.5, k)
    y = 1.0 + X @ beta + e
    if t_break is not None:
        y[t_break:] += shift * (1.0 + X[t_break:].sum(axis=1))
    res = sm.OLS(y, sm.add_constant(X, has_constant="add")).fit()
    return X, y, res


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def same(a, b):
    """Equal, or both NaN."""
    return (math.isnan(a) and math.isnan(b)) or a == b


# ---- Breusch-Godfrey ------------------------------------------------------------------------

def bg_definition(e, X, lags):
    """n·R² of e on [1, X, e lagged 1..lags, zero-padded], with R² against the uncentred Σe²."""
    n = len(e)
    lagged = [np.r_[np.zeros(j), e[: n - j]] for j in range(1, lags + 1)]
    Z = np.column_stack([np.ones(n), X, *lagged])
    beta = np.linalg.lstsq(Z, e, rcond=None)[0]
    return n * (1.0 - np.sum((e - Z @ beta) ** 2) / np.sum(e**2))


@pytest.mark.parametrize("n, k, lags, ar", [
    (30, 1, 1, 0.0),
    (120, 3, 4, 0.5),
    (500, 6, 12, 0.2),
    (200, 0, 3, -0.4),
    (80, 2, 0, 0.3),
])
def test_bg_matches_definition(probes, n, k, lags, ar):
    X, _, res = regression(n, k, seed=n + k + lags, ar=ar)
    status, stat = probes.bg_stat(res.resid, X, lags)
    assert status == 0
    assert isinstance(stat, float)
    assert stat == pytest.approx(bg_definition(res.resid, X, lags), rel=1e-9, abs=1e-10)


@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize("lags", [1, 2, 4])
def test_bg_agrees_with_statsmodels_at_small_lags(probes, lags):
    # Its exog already carries the constant; we pass X without it (the kernel adds its own).
    # The two agree because OLS residuals have mean zero, so centred and uncentred R² match.
    X, _, res = regression(200, 3, seed=lags, ar=0.3)
    expected = acorr_breusch_godfrey(res, nlags=lags)[0]
    assert probes.bg_stat(res.resid, X, lags) == (0, pytest.approx(expected, rel=1e-9))


def test_bg_runs_with_lags_one_below_n(probes):
    # Three rows and three columns [1, e(t-1), e(t-2)]: an exact fit, so the statistic is n.
    e = np.array([0.5, -1.0, 2.0])
    status, stat = probes.bg_stat(e, np.empty((3, 0)), 2)
    assert status == 0
    assert stat == pytest.approx(3.0, abs=1e-9)


# ---- Breusch-Pagan --------------------------------------------------------------------------

@pytest.mark.parametrize("n, k, het", [(60, 1, 0.0), (200, 3, 1.0), (1000, 5, 0.5)])
@pytest.mark.parametrize("robust", [True, False])
def test_bp_matches_statsmodels(probes, lib, n, k, het, robust):
    X, _, res = regression(n, k, seed=n + k, het=het)
    e, X_aug = res.resid, sm.add_constant(X, has_constant="add")
    expected = het_breuschpagan(e, X_aug, robust=robust)[0]

    status, rss, tss = probes.bp_aux(e, X_aug)
    assert status == 0
    from_aux = n * (1.0 - rss / tss) if robust else (tss - rss) / 2.0
    assert from_aux == pytest.approx(expected, rel=1e-9)

    stat = ct_double(7.0)
    arena = np.empty(lib.kvn_bp_arena_size(n, k + 1).f64)
    status = lib.kvn_bp_stat(ptr(e), ptr(X_aug), n, k + 1, int(robust), ptr(arena), stat)
    assert status == 0
    assert stat.value == pytest.approx(expected, rel=1e-9)


def test_bp_robust_flag_is_any_nonzero_int64(lib):
    X, _, res = regression(50, 2, seed=3, het=1.0)
    e, X_aug = res.resid, sm.add_constant(X, has_constant="add")
    arena = np.empty(lib.kvn_bp_arena_size(50, 3).f64)
    stats = []
    for robust in (1, -1, 1 << 40):
        stat = ct_double()
        assert lib.kvn_bp_stat(ptr(e), ptr(X_aug), 50, 3, robust, ptr(arena), stat) == 0
        stats.append(stat.value)
    assert stats[0] == stats[1] == stats[2]


def test_bp_statistics_clamp_when_rss_exceeds_tss(probes, lib):
    # Without columns every fitted value is 0, so rss = Σu² = tss + n·ū² with ū = 1.
    e = np.array([1.0, -2.0, 0.5, 3.0, -1.5])
    status, rss, tss = probes.bp_aux(e, np.empty((5, 0)))
    assert status == 0
    assert rss - tss == pytest.approx(5.0)
    for robust in (1, 0):
        stat = ct_double()
        assert lib.kvn_bp_stat(ptr(e), None, 5, 0, robust, ptr(np.empty(5)), stat) == 0
        assert bits(stat.value) == 0  # exactly +0.0


# ---- Chow -----------------------------------------------------------------------------------

def chow_definition(y, X, t_break):
    def rss(yy, XX):
        return float(np.sum((yy - XX @ np.linalg.lstsq(XX, yy, rcond=None)[0]) ** 2))

    n, k = X.shape
    s = rss(y[:t_break], X[:t_break]) + rss(y[t_break:], X[t_break:])
    return ((rss(y, X) - s) / k) / (s / (n - 2 * k))


@pytest.mark.parametrize("n, k, t_break, shift", [
    (60, 2, 30, 0.0),
    (100, 3, 20, 0.8),
    (25, 4, 12, 0.3),
    (200, 5, 150, -0.5),
])
def test_chow_matches_three_least_squares_fits(probes, n, k, t_break, shift):
    X, y, _ = regression(n, k - 1, seed=n, shift=shift, t_break=t_break)
    X = sm.add_constant(X, has_constant="add")  # the intercept is the caller's
    status, stat = probes.chow_stat(y, X, t_break)
    assert status == 0
    assert stat == pytest.approx(chow_definition(y, X, t_break), rel=1e-8)


# ---- failure statuses -----------------------------------------------------------------------

def _twin_columns(n=20):
    X = np.random.default_rng(0).standard_normal((n, 2))
    return np.column_stack([X, X[:, 1]])


_E20 = np.random.default_rng(1).standard_normal(20)
_X20 = np.random.default_rng(2).standard_normal((20, 2))

# (function, arguments, expected status, expected results after the status)
STATUS_CASES = [
    pytest.param("bg_stat", (_E20, _twin_columns(), 2), 1, (0.0,), id="bg-rank-deficient"),
    pytest.param("bg_stat", (np.zeros(20), _X20, 0), 0, (0.0,), id="bg-zero-residuals"),
    pytest.param("bg_stat", (np.zeros(20), _X20, 1), 1, (0.0,), id="bg-zero-residual-lags"),
    pytest.param("bg_stat", (_E20, _X20, 20), -1005, (NAN,), id="bg-lags-equal-n"),
    pytest.param("bg_stat", (np.empty(0), np.empty((0, 2)), 0), -1005, (NAN,), id="bg-empty"),
    pytest.param("bp_aux", (_E20, _twin_columns()), 1, (0.0, 0.0), id="bp-rank-deficient"),
    pytest.param("bp_aux", (np.empty(0), np.empty((0, 2))), -1005, (0.0, 0.0), id="bp-no-rows"),
    pytest.param("bp_aux", (np.zeros(20), _X20), -1003, (0.0, 0.0), id="bp-zero-variance"),
    pytest.param("bp_aux", (np.r_[1e200, _E20[1:]], _X20), -1003, (0.0, 0.0),
                 id="bp-variance-overflow"),
    pytest.param("bp_aux", (np.r_[NAN, _E20[1:]], _X20), -1003, (0.0, 0.0), id="bp-nan"),
    pytest.param("chow_stat", (_E20, _twin_columns(), 10), 1, (0.0,), id="chow-rank-deficient"),
    pytest.param("chow_stat", (_E20[:10], _X20[:10], 1), 1, (0.0,), id="chow-one-row-segment"),
    pytest.param("chow_stat", (_E20[:4], _X20[:4], 2), -1005, (NAN,), id="chow-n-equals-2k"),
    pytest.param("chow_stat", (_E20[:4], _X20[:4], 0), -1005, (NAN,),
                 id="chow-size-checked-before-break"),
    pytest.param("chow_stat", (_E20, _X20, 0), -1007, (NAN,), id="chow-break-zero"),
    pytest.param("chow_stat", (_E20, _X20, 20), -1007, (NAN,), id="chow-break-n"),
    pytest.param("chow_stat", (_E20, np.empty((20, 0)), 10), -1007, (NAN,),
                 id="chow-no-regressors"),
]


@pytest.mark.parametrize("name, args, status, values", STATUS_CASES)
def test_failure_statuses(probes, name, args, status, values):
    result = getattr(probes, name)(*args)
    assert result[0] == status
    assert all(same(a, b) for a, b in zip(result[1:], values)), result
    for v in result[1:]:
        if math.isnan(v):
            assert bits(v) == QUIET_NAN


def test_fallback_constant_is_the_rank_deficient_status(probes):
    assert probes.FALLBACK == 1
    assert type(probes.FALLBACK) is int
    assert probes.bg_stat(_E20, _twin_columns(), 1)[0] == probes.FALLBACK


# Kernel paths the module cannot show: the caller's preset result, negative arguments.
KERNEL_CASES = [
    # (kernel, arguments after the data pointers, status, stat after the call)
    pytest.param("kvn_bg_stat", (20, 3, 1), 1, 123.0, id="bg-fallback-untouched"),
    pytest.param("kvn_bg_stat", (20, 3, -1), -1007, NAN, id="bg-negative-lags"),
    pytest.param("kvn_bg_stat", (20, 3, -25), -1007, NAN, id="bg-negative-lags-product"),
    pytest.param("kvn_bg_stat", (20, -1, 2), -1007, NAN, id="bg-negative-k"),
    pytest.param("kvn_bp_stat", (20, 3, 1), 1, NAN, id="bp-stat-fallback-nan"),
    pytest.param("kvn_bp_stat", (0, 3, 1), -1005, NAN, id="bp-stat-no-rows-nan"),
    pytest.param("kvn_chow_stat", (20, 3, 10), 1, 123.0, id="chow-fallback-untouched"),
    pytest.param("kvn_chow_stat", (20, 0, 10), -1007, NAN, id="chow-zero-regressors"),
    pytest.param("kvn_chow_stat", (20, -2, 10), -1007, NAN, id="chow-negative-k"),
    # n - 2k would overflow int64: still too few observations, not a wrapped count.
    pytest.param("kvn_chow_stat", (0, 1 << 62, 1), -1005, NAN, id="chow-huge-k"),
    pytest.param("kvn_chow_stat", (0, 3 << 61, 1), -1005, NAN, id="chow-huge-k-wraps"),
]


@pytest.mark.parametrize("kernel, args, status, expected", KERNEL_CASES)
def test_kernel_failure_results(lib, kernel, args, status, expected):
    X = _twin_columns()
    stat = ct_double(123.0)
    # An arena that is large enough on every valid path; failures must not touch it.
    arena = np.full(1000, NAN)
    got = getattr(lib, kernel)(ptr(_E20), ptr(X), *args, ptr(arena), stat)
    assert got == status
    assert same(stat.value, expected)


def test_bp_aux_leaves_rss_and_tss_untouched(lib):
    rss, tss = ct_double(5.0), ct_double(6.0)
    for n, status in ((0, -1005), (-3, -1003)):
        assert lib.kvn_bp_aux(ptr(_E20), ptr(_X20), n, 2, None, rss, tss) == status
    assert lib.kvn_bp_aux(ptr(np.zeros(20)), ptr(_X20), 20, 2, ptr(np.empty(48)), rss, tss) \
        == -1003
    assert lib.kvn_bp_aux(ptr(_E20), ptr(_X20), 20, -1, None, rss, tss) == -1007
    assert (rss.value, tss.value) == (5.0, 6.0)


# ---- arenas ---------------------------------------------------------------------------------

@pytest.mark.parametrize("sizer, args, f64", [
    ("kvn_bg_arena_size", (10, 2, 3), 6 * (10 + 12 + 2)),
    ("kvn_bg_arena_size", (0, 0, 0), 1 * (0 + 2 + 2)),
    ("kvn_bp_arena_size", (10, 3), 10 + 18 + 6),
    ("kvn_bp_arena_size", (7, 0), 7),
    ("kvn_chow_arena_size", (3,), 18 + 6),
    ("kvn_chow_arena_size", (0,), 0),
])
def test_sizers(lib, sizer, args, f64):
    req = getattr(lib, sizer)(*args)
    assert (req.f64, req.i64) == (f64, 0)


def test_kernels_read_only_what_they_wrote(lib):
    """Exact-length arenas prefilled with NaN or with zeros give identical results."""
    X, y, res = regression(40, 3, seed=9, ar=0.4)
    e, X_aug = res.resid, sm.add_constant(X, has_constant="add")
    calls = [
        ("kvn_bg_stat", (ptr(e), ptr(X), 40, 3, 2), lib.kvn_bg_arena_size(40, 3, 2)),
        ("kvn_bp_stat", (ptr(e), ptr(X_aug), 40, 4, 1), lib.kvn_bp_arena_size(40, 4)),
        ("kvn_chow_stat", (ptr(y), ptr(X_aug), 40, 4, 25), lib.kvn_chow_arena_size(4)),
    ]
    for kernel, args, req in calls:
        results = []
        for fill in (NAN, 0.0):
            arena, stat = np.full(req.f64, fill), ct_double()
            assert getattr(lib, kernel)(*args, ptr(arena), stat) == 0
            results.append(stat.value)
        assert results[0] == results[1] and math.isfinite(results[0])


# ---- the binding ----------------------------------------------------------------------------

@pytest.mark.parametrize("name, args, message", [
    ("bg_stat", (_E20, _X20, -1), "lags must not be negative."),
    ("bg_stat", (_E20, _X20, -(1 << 40)), "lags must not be negative."),
    ("bg_stat", (_E20, _X20[:19], 1), "X must have at least as many rows as eps has values."),
    ("bg_stat", (_E20, _X20, 1 << 62), "the scratch arena would be too large."),
    ("bp_aux", (_E20[:19], _X20), "eps must have at least as many values as X_aug has rows."),
    ("bp_aux", (np.empty(0), np.empty((0, 1 << 40))), "the scratch arena would be too large."),
    ("chow_stat", (_E20[:19], _X20, 5), "y must have at least as many values as X has rows."),
    ("chow_stat", (np.empty(0), np.empty((0, 1 << 33)), 1),
     "the scratch arena would be too large."),
])
def test_contract_checks_raise_before_allocating(probes, counting_np, name, args, message):
    counting = counting_np(probes)
    with pytest.raises(ValueError) as info:
        getattr(probes, name)(*args)
    assert str(info.value) == message
    assert counting.allocations == 0


def test_short_arena_from_a_rebound_numpy_is_refused(probes, monkeypatch):
    class ShortEmpty(types.ModuleType):
        def __getattr__(self, name):
            return (lambda *a, **k: np.empty(1)) if name == "empty" else getattr(np, name)

    monkeypatch.setattr(probes, "np", ShortEmpty("numpy"))
    with pytest.raises(ValueError, match="^the scratch arena is shorter than requested.$"):
        probes.bg_stat(_E20, _X20, 2)


def test_longer_inputs_than_rows_are_accepted(probes):
    # Only the leading rows are used: extra rows of X, or extra values of eps or y, are fine.
    assert probes.bg_stat(_E20[:15], _X20, 2) == probes.bg_stat(_E20[:15], _X20[:15], 2)
    assert probes.bp_aux(_E20, _X20[:15]) == probes.bp_aux(_E20[:15], _X20[:15])
    assert probes.chow_stat(_E20, _X20[:15], 7) == probes.chow_stat(_E20[:15], _X20[:15], 7)


def test_bg_stat_accepts_lists_and_keywords(probes):
    expected = probes.bg_stat(_E20, _X20, 2)
    assert probes.bg_stat(list(_E20), _X20.tolist(), 2) == expected
    assert probes.bg_stat(X=_X20, lags=2, eps=_E20) == expected
    assert probes.bg_stat(_E20, np.asfortranarray(_X20), np.int64(2)) == expected


def _read_only(a):
    a = a.copy()
    a.setflags(write=False)
    return a


@pytest.mark.parametrize("args, exc, match", [
    ((_E20, _X20), TypeError, r"^bg_stat\(\) takes exactly 3 positional arguments \(2 given\)$"),
    ((_E20, _X20, "2"), TypeError, "^an integer is required$"),
    ((_E20, _X20, 1 << 64), OverflowError, None),
    ((_E20[:, None], _X20, 1), ValueError,
     r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$"),
    ((_E20, _E20, 1), ValueError,
     r"^Buffer has wrong number of dimensions \(expected 2, got 1\)$"),
    ((["a"] * 20, _X20, 1), ValueError, "could not convert string to float"),
    ((_read_only(_E20), _X20, 1), ValueError, "read-only"),
    ((_E20, _read_only(_X20), 1), ValueError, "read-only"),
])
def test_bg_stat_conversion_and_view_errors(probes, args, exc, match):
    with pytest.raises(exc, match=match):
        probes.bg_stat(*args)


# The module's functions in binding order.
PROBES_FUNCTIONS = [
    "bg_stat", "bp_aux", "chow_stat", "recursive_residuals", "cusum_series", "cusum_stat",
    "cusum_sf", "cusum_sf_arr", "cusumsq_stat", "jb_stat", "acorr", "lb_stat",
    "hac_estimator_matmul", "fill_mean_ax0", "fill_centered_ax0", "wald_stat_from_mean_and_cov",
    "symmetric_outer_prod_2dim", "fill_symmetric_target_vec", "jb_find_hilo_ascending",
    "jb_find_hilo_descending", "jb_isf_interp", "jb_pval_interp", "jb_isf_interp_arr",
    "jb_pval_interp_arr",
]


def test_module_namespace(probes):
    doc = probes.__doc__
    assert "NumPy" in doc and "diag" in doc and "(status, ...)" in doc and "numba" in doc
    assert probes.bg_stat.__doc__.endswith("Breusch-Godfrey LM statistic. Returns (status, stat).")
    assert probes.bp_aux.__doc__.endswith(
        "Breusch-Pagan auxiliary regression. Returns (status, rss, tss).")
    assert probes.chow_stat.__doc__.endswith(
        "Chow break-point F statistic. Returns (status, stat).")
    names = list(vars(probes))
    assert names[names.index("np"):] == ["np", "FALLBACK", *PROBES_FUNCTIONS, "__test__"]
    assert probes.__test__ == {}


@pytest.mark.parametrize("name, args", [
    ("bg_stat", lambda e, X, y: (e, X, 2)),
    ("bp_aux", lambda e, X, y: (e, X)),
    ("chow_stat", lambda e, X, y: (y, X, 15)),
])
def test_misaligned_inputs_give_identical_results(probes, misaligned, name, args):
    X, y, res = regression(40, 3, seed=5)
    e = res.resid
    fn = getattr(probes, name)
    aligned = fn(*args(e, X, y))
    moved = fn(*args(misaligned(e), misaligned(X), misaligned(y)))
    assert aligned[0] == 0 and moved == aligned


@pytest.mark.parametrize("lags", [0, 2])
def test_bg_nan_residual_gives_nan_not_zero(probes, lags):
    # A NaN in the last residual reaches the response and the sum of squares (not the lag
    # columns): the statistic propagates it with a success status, as NaN does elsewhere.
    X, _, res = regression(30, 2, seed=3)
    e = np.array(res.resid)
    e[-1] = np.nan
    status, stat = probes.bg_stat(e, X, lags)
    assert status == 0 and math.isnan(stat)


def test_bg_all_zero_residuals_give_zero(probes):
    X, _, _ = regression(30, 2, seed=3)
    assert probes.bg_stat(np.zeros(30), X, 0) == (0, 0.0)
