"""The `_tests` module: arena sizes and the allocation-free runners against their twins."""
import math

import numpy as np
import pytest

import kvn_ctypes as kc
from test_diag_hac_wald import ar1, hac_wald, sym_target

NAN = float("nan")
SIZERS = ["breusch_godfrey_arena_size", "breusch_pagan_arena_size", "chow_arena_size",
          "cusum_arena_size", "cusumsq_arena_size", "ljung_box_arena_size",
          "wald_mean_hac_arena_size", "wald_covariance_hac_arena_size",
          "wald_second_moment_hac_arena_size"]
RUNNERS = ["ljung_box_runner", "jarque_bera_runner", "wald_runner", "wald_mean_hac_runner",
           "wald_covariance_hac_runner", "wald_second_moment_hac_runner", "breusch_pagan_runner",
           "breusch_godfrey_runner", "chow_runner", "cusum_runner", "cusumsq_runner"]
KERNEL_SIZERS = {"breusch_godfrey_arena_size": "kvn_bg_arena_size",
                 "breusch_pagan_arena_size": "kvn_bp_arena_size",
                 "chow_arena_size": "kvn_chow_arena_size",
                 "cusum_arena_size": "kvn_cusum_arena_size",
                 "cusumsq_arena_size": "kvn_cusumsq_arena_size",
                 "ljung_box_arena_size": "kvn_lb_arena_size",
                 "wald_mean_hac_arena_size": "kvn_wald_mean_hac_arena_size",
                 "wald_covariance_hac_arena_size": "kvn_wald_covariance_hac_arena_size",
                 "wald_second_moment_hac_arena_size": "kvn_wald_second_moment_hac_arena_size"}


@pytest.fixture(scope="module")
def lib(mc_tests):
    return kc.load(mc_tests)


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


def design(n, k, seed=0):
    rng = np.random.default_rng(seed)
    X = np.column_stack([np.ones(n), rng.standard_normal((n, k - 1))])
    y = X @ np.linspace(1.0, 2.0, k) + rng.standard_normal(n) * (1 + np.abs(X[:, -1]))
    e = y - X @ np.linalg.lstsq(X, y, rcond=None)[0]
    return X, y, e


def test_namespace_order(mc_tests):
    names = [k for k in vars(mc_tests) if not (k.startswith("__") and k.endswith("__"))]
    assert names[5:] == SIZERS + RUNNERS
    assert list(vars(mc_tests))[-1] == "__test__"


def test_constants(mc_tests):
    names = [k for k in vars(mc_tests) if not (k.startswith("__") and k.endswith("__"))]
    assert names[:5] == ["np", "WALD_BW_MANUAL", "WALD_BW_WOOLDRIDGE", "WALD_BW_ANDREWS",
                         "WALD_BW_AUTO"]
    assert mc_tests.np is np
    values = [getattr(mc_tests, name) for name in names[1:5]]
    assert values == [0, 1, 2, 3] and all(type(v) is int for v in values)
    assert mc_tests.__test__ == {} and type(mc_tests.__test__) is dict


DOCS = {
    "breusch_godfrey_arena_size": "Return the float64 arena length for Breusch-Godfrey.",
    "breusch_pagan_arena_size": "Return the float64 arena length for Breusch-Pagan.",
    "chow_arena_size": "Return the float64 arena length for Chow.",
    "cusum_arena_size": "Return the float64 arena length for CUSUM.",
    "cusumsq_arena_size": "Return the float64 arena length for CUSUMSQ.",
    "ljung_box_arena_size": "Return the float64 arena length for Ljung-Box.",
    "wald_mean_hac_arena_size": "Return the float64 arena length for mean-Wald HAC.",
    "wald_covariance_hac_arena_size": "Return the float64 arena length for covariance-Wald HAC.",
    "wald_second_moment_hac_arena_size":
        "Return the float64 arena length for second-moment-Wald HAC.",
    "ljung_box_runner": "Return the Ljung-Box ``(statistic, status)`` using caller scratch.",
    "jarque_bera_runner": "Return the allocation-free Jarque-Bera ``(statistic, status)``.",
    "wald_runner": "Return the Wald ``(statistic, status)`` using caller-owned scratch.\n"
                   "\n"
                   "    ``dev_scratch`` and ``solved_scratch`` have length ``p``;\n"
                   "    ``factor_scratch`` has shape ``(p, p)``; and ``pivot_scratch`` has length\n"
                   "    ``p``, where ``p`` is the dimension of ``mean``.\n"
                   "    ",
    "wald_mean_hac_runner": "Return mean-Wald HAC ``(statistic, status)`` using caller scratch.",
    "wald_covariance_hac_runner":
        "Return covariance-Wald HAC ``(statistic, status)`` using caller scratch.",
    "wald_second_moment_hac_runner":
        "Return second-moment Wald HAC ``(statistic, status)`` using caller scratch.",
    "breusch_pagan_runner":
        "Return a Breusch-Pagan ``(statistic, status)`` from an augmented design.\n"
        "\n"
        "    ``X_aug`` must include the leading auxiliary-regression intercept column.\n"
        "    ",
    "breusch_godfrey_runner": "Return the Breusch-Godfrey ``(statistic, status)``.",
    "chow_runner": "Return the Chow break-point ``(statistic, status)``.",
    "cusum_runner": "Return the CUSUM ``(statistic, status)``.",
    "cusumsq_runner": "Return the CUSUMSQ ``(statistic, status)``.",
}


def test_docstrings(mc_tests):
    assert mc_tests.__doc__ == (
        "Caller-buffer shims for native Monte Carlo test statistics.\n"
        "\n"
        "These functions return only ``(statistic, status)``. Distribution metadata and\n"
        "p-values are replication-invariant and belong to the post-loop layer.\n")
    assert list(DOCS) == SIZERS + RUNNERS
    for name, doc in DOCS.items():
        assert getattr(mc_tests, name).__doc__ == doc, name


# ---- arena sizes ----------------------------------------------------------------------------

@pytest.mark.parametrize("name, args, expected", [
    ("ljung_box_arena_size", (100, 10), 111), ("ljung_box_arena_size", (5, 10), 10),
    ("ljung_box_arena_size", (1, 5), 2), ("ljung_box_arena_size", (0, 0), 1),
    ("ljung_box_arena_size", (-3, -2), 1), ("breusch_godfrey_arena_size", (100, 3, 4), 944),
    ("breusch_pagan_arena_size", (100, 4), 140), ("chow_arena_size", (3,), 24),
    ("cusum_arena_size", (100, 3), 254), ("cusumsq_arena_size", (100, 3), 133),
    ("wald_mean_hac_arena_size", (100, 3), 339),
    ("wald_covariance_hac_arena_size", (100, 3), 1038),
    ("wald_second_moment_hac_arena_size", (100, 3), 738),
    ("breusch_godfrey_arena_size", (0, 0, 0), 4), ("breusch_pagan_arena_size", (-5, 0), -5),
    ("chow_arena_size", (3.9,), 24),
] + [(name, (0,) * (3 if name.startswith("breusch_god") else 1 if name.startswith("chow")
                    else 2), 0)
     for name in SIZERS if name not in ("ljung_box_arena_size", "breusch_godfrey_arena_size")])
def test_sizer_values(mc_tests, name, args, expected):
    assert getattr(mc_tests, name)(*args) == expected


def test_sizer_keywords_and_argument_count(mc_tests):
    assert mc_tests.chow_arena_size(p=3) == 24
    for args in [(), (3, 4)]:
        with pytest.raises(TypeError, match="exactly 1 positional argument"):
            mc_tests.chow_arena_size(*args)


@pytest.mark.parametrize("name", SIZERS)
def test_sizers_equal_their_kernel_sizers(mc_tests, lib, name):
    rng = np.random.default_rng(len(name))
    nargs = 3 if name.startswith("breusch_god") else 1 if name.startswith("chow") else 2
    for _ in range(200):
        args = [int(v) for v in rng.integers(-50, 5000, nargs)]
        assert getattr(mc_tests, name)(*args) == getattr(lib, KERNEL_SIZERS[name])(*args).f64


@pytest.mark.parametrize("name, args", [
    ("breusch_godfrey_arena_size", (2**62, 1, 1)), ("breusch_pagan_arena_size", (1, 2**32)),
    ("chow_arena_size", (2**40,)), ("cusum_arena_size", (2**62, 0)),
    ("cusumsq_arena_size", (1, -(2**33))), ("ljung_box_arena_size", (2**63 - 1, 2**63 - 1)),
    ("wald_mean_hac_arena_size", (2**62, 4)), ("wald_covariance_hac_arena_size", (2, 2**16)),
    ("wald_second_moment_hac_arena_size", (2, 2**32)),
])
def test_sizer_overflow_raises(mc_tests, name, args):
    with pytest.raises(OverflowError, match="does not fit a signed 64-bit integer"):
        getattr(mc_tests, name)(*args)


# ---- runners against their twins --------------------------------------------------------

@pytest.mark.parametrize("n, lags", [(100, 10), (5, 10), (30, 1)])
def test_ljung_box_runner(mc_tests, probes, n, lags):
    x = ar1(n, 1, 0.3, seed=n)[:, 0]
    arena = np.empty(mc_tests.ljung_box_arena_size(n, lags))
    stat, status = mc_tests.ljung_box_runner(x, lags, arena)
    assert (status, stat) == tuple(probes.lb_stat(x, lags))


@pytest.mark.parametrize("x, lags, status", [
    ([], 5, kc.DIAG_TOO_FEW_OBS), ([1.0], 5, kc.DIAG_TOO_FEW_OBS), ([1.0, 2.0, 4.0], 0,
                                                                    kc.DIAG_BAD_LAG),
    ([1.0, 2.0, 4.0], -3, kc.DIAG_BAD_LAG),
])
def test_ljung_box_runner_fails_without_scratch(mc_tests, x, lags, status):
    stat, st = mc_tests.ljung_box_runner(x, lags, None)
    assert st == status and math.isnan(stat)


def test_ljung_box_runner_constant_series(mc_tests):
    arena = np.zeros(mc_tests.ljung_box_arena_size(6, 3))
    stat, status = mc_tests.ljung_box_runner(np.full(6, 2.0), 3, arena)
    assert status == kc.DIAG_UDEF_VARIANCE and math.isnan(stat)
    assert np.isnan(arena[6:]).all()


@pytest.mark.parametrize("x", [ar1(200, 1, 0.0, seed=1)[:, 0], [1.0, 2.0, 3.0, 7.0, 0.5], [],
                               [3.0] * 4, [3.0]])
def test_jarque_bera_runner(mc_tests, probes, x):
    stat, status = mc_tests.jarque_bera_runner(x)
    twin_status, twin = probes.jb_stat(np.asarray(x, dtype=float))
    assert status == twin_status and same(stat, float(twin))
    assert isinstance(stat, float)


def test_wald_runner(mc_tests, probes):
    mean, target = np.array([0.4, -0.2, 0.9]), np.array([0.1, 0.1, 0.1])
    for omega in [np.diag([2.0, 1.0, 0.5]), np.array([[1.0, 2, 0], [2, 1, 0.5], [0, 0.5, -3]])]:
        scratch = (np.empty(3), np.empty((3, 3)), np.empty(3, np.int64), np.empty(3))
        stat, status = mc_tests.wald_runner(mean, target, omega, 40, *scratch)
        assert (status, stat) == probes.wald_stat_from_mean_and_cov(mean, target, omega, 40)
    stat, status = mc_tests.wald_runner(mean, target, np.zeros((3, 3)), 40, *scratch)
    assert status == kc.DIAG_SINGULAR and math.isnan(stat)


HAC = {"mean": "wald_mean_hac_runner", "covariance": "wald_covariance_hac_runner",
       "second": "wald_second_moment_hac_runner"}


def hac_scratch(mc_tests, test, n, q):
    arena = np.empty(getattr(mc_tests, HAC[test].replace("runner", "arena_size"))(n, q))
    return arena, np.empty(q if test == "mean" else q * (q + 1) // 2, np.int64)


@pytest.mark.parametrize("test", list(HAC))
@pytest.mark.parametrize("kernel_id, mode, manual", [(0, 3, 0), (1, 2, 0), (2, 0, 4)])
def test_hac_runners_match_kernels(mc_tests, lib, test, kernel_id, mode, manual):
    x = ar1(60, 3, 0.5, seed=8) + 0.1
    target = np.zeros(3) if test == "mean" else sym_target(3, 2)
    stat, status = getattr(mc_tests, HAC[test])(x, target, kernel_id, mode, manual,
                                                *hac_scratch(mc_tests, test, 60, 3))
    assert (status, stat) == hac_wald(lib, test, x, target, kernel_id, mode, manual)
    assert status == 0


@pytest.mark.parametrize("test", list(HAC))
@pytest.mark.parametrize("kernel_id, mode, manual, status", [
    (0, 1, 0, kc.DIAG_TOO_FEW_OBS), (3, 1, 0, kc.DIAG_BAD_ARG), (-1, 1, 0, kc.DIAG_BAD_ARG),
    (0, 4, 0, kc.DIAG_BAD_ARG), (0, 0, -1, kc.DIAG_BAD_ARG), (0, 1, 0, kc.DIAG_BAD_SHAPE),
])
def test_hac_runner_failures_leave_nan(mc_tests, test, kernel_id, mode, manual, status):
    if status == kc.DIAG_BAD_SHAPE and test == "mean":
        return
    if status == kc.DIAG_TOO_FEW_OBS:
        g, scratch = np.ones((1, 2)), (None, None)
    else:
        g, scratch = ar1(20, 2, 0.1, seed=2), hac_scratch(mc_tests, test, 20, 2)
    target = np.zeros(2) if test == "mean" else np.eye(2)
    if status == kc.DIAG_BAD_SHAPE:
        target = np.array([[1.0, 0.0], [1e-4, 1.0]])
    stat, st = getattr(mc_tests, HAC[test])(g, target, kernel_id, mode, manual, *scratch)
    assert st == status and math.isnan(stat)


@pytest.mark.parametrize("kernel_id, mode", [(2**31, 1), (0, 2**31), (-(2**31) - 1, 1)])
def test_hac_runner_int_overflow(mc_tests, kernel_id, mode):
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        mc_tests.wald_mean_hac_runner(np.ones((5, 1)), [0.0], kernel_id, mode, 0, None, None)


@pytest.mark.parametrize("robust", [True, 1, [0], False, 0, None])
def test_breusch_pagan_runner(mc_tests, lib, robust):
    X, _, e = design(80, 3, seed=1)
    arena = np.empty(mc_tests.breusch_pagan_arena_size(80, 3))
    stat, status = mc_tests.breusch_pagan_runner(e, X, robust, arena)
    twin = kc.ct.c_double()
    twin_status = lib.kvn_bp_stat(kc.ptr(e), kc.ptr(X), 80, 3, int(bool(robust)),
                                  kc.ptr(np.empty_like(arena)), kc.ct.byref(twin))
    assert (status, stat) == (twin_status, twin.value) and status == 0


def test_breusch_pagan_runner_failures(mc_tests):
    X, _, e = design(30, 2)
    stat, status = mc_tests.breusch_pagan_runner(e, np.column_stack([X, X[:, 1]]), True,
                                                 np.empty(mc_tests.breusch_pagan_arena_size(30, 3)))
    assert status == kc.DIAG_FALLBACK and math.isnan(stat)
    stat, status = mc_tests.breusch_pagan_runner([], np.empty((0, 2)), True, None)
    assert status == kc.DIAG_TOO_FEW_OBS and math.isnan(stat)


def test_breusch_godfrey_and_chow_runners(mc_tests, probes):
    X, y, e = design(90, 3, seed=4)
    arena = np.empty(mc_tests.breusch_godfrey_arena_size(90, 3, 4))
    stat, status = mc_tests.breusch_godfrey_runner(e, X, 4, arena)
    assert (status, stat) == probes.bg_stat(e, X, 4)
    stat, status = mc_tests.chow_runner(y, X, 40, np.empty(mc_tests.chow_arena_size(3)))
    assert (status, stat) == probes.chow_stat(y, X, 40)


def test_breusch_godfrey_and_chow_runner_presets(mc_tests):
    X, y, e = design(20, 2)
    Xd = np.column_stack([X, X[:, 1]])
    assert mc_tests.breusch_godfrey_runner(e, Xd, 1, np.empty(
        mc_tests.breusch_godfrey_arena_size(20, 3, 1))) == (0.0, kc.DIAG_FALLBACK)
    assert mc_tests.chow_runner(y, Xd, 10, np.empty(mc_tests.chow_arena_size(3))) == (
        0.0, kc.DIAG_FALLBACK)
    for call, status in [(lambda: mc_tests.breusch_godfrey_runner(e, X, 20, None),
                          kc.DIAG_TOO_FEW_OBS),
                         (lambda: mc_tests.chow_runner(y[:4], X[:4], 2, None),
                          kc.DIAG_TOO_FEW_OBS),
                         (lambda: mc_tests.chow_runner(y, X, 0, None), kc.DIAG_BAD_ARG),
                         (lambda: mc_tests.chow_runner(y, X, 20, None), kc.DIAG_BAD_ARG)]:
        stat, st = call()
        assert st == status and math.isnan(stat)


def test_cusum_runners(mc_tests, probes):
    X, y, _ = design(70, 3, seed=5)
    stat, status = mc_tests.cusum_runner(y, X, np.empty(mc_tests.cusum_arena_size(70, 3)))
    assert (status, stat) == tuple(probes.cusum_stat(y, X))
    stat, status = mc_tests.cusumsq_runner(y, X, np.empty(mc_tests.cusumsq_arena_size(70, 3)))
    twin_status, _, twin = probes.cusumsq_stat(y, X)
    assert (status, stat) == (twin_status, twin)
    for runner in (mc_tests.cusum_runner, mc_tests.cusumsq_runner):
        for yy, XX in [([], np.empty((0, 2))), (y[:3], X[:3])]:
            stat, st = runner(yy, XX, None)
            assert st == kc.DIAG_TOO_FEW_OBS and math.isnan(stat)


@pytest.mark.parametrize("runner", ["cusum_runner", "cusumsq_runner"])
def test_cusum_runners_fallback_gives_nan(mc_tests, runner):
    X, y, _ = design(30, 2, seed=6)
    X[1] = X[0]  # the first k rows cannot start the recursion
    arena = np.empty(getattr(mc_tests, runner.replace("runner", "arena_size"))(30, 2))
    stat, status = getattr(mc_tests, runner)(y, X, arena)
    assert status == kc.DIAG_FALLBACK and math.isnan(stat)


# ---- scratch binding and the size checks --------------------------------------------------

@pytest.mark.parametrize("arena, message", [
    (np.empty((3, 40)), r"wrong number of dimensions \(expected 1, got 2\)"),
    (np.empty(120, np.int64), "dtype mismatch, expected 'double'"),
    (np.empty(240)[::2], "C.contiguous"),
    ([0.0] * 120, None),
])
def test_scratch_is_bound_as_given(mc_tests, arena, message):
    with pytest.raises((ValueError, TypeError), match=message):
        mc_tests.ljung_box_runner(np.arange(100.0) % 7, 10, arena)


def read_only(a):
    a = np.array(a, dtype=float)
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("call", [
    lambda t: t.jarque_bera_runner(read_only([1.0, 2.0, 4.0])),
    lambda t: t.ljung_box_runner(read_only(np.arange(9.0) % 4), 2, np.empty(20)),
    lambda t: t.ljung_box_runner(np.arange(9.0) % 4, 2, read_only(np.empty(20))),
    lambda t: t.cusum_runner(Y0, read_only(X0), np.empty(1000)),
], ids=["data-vector", "data-series", "scratch", "data-matrix"])
def test_read_only_arrays_are_refused(mc_tests, call):
    """The coercion hands a C-contiguous float64 array through as it is, and the writable view
    then refuses it; nothing is copied."""
    with pytest.raises(ValueError, match="read-only"):
        call(mc_tests)


def test_pivot_scratch_must_be_int64(mc_tests):
    with pytest.raises(ValueError, match="expected 'int64_t'"):
        mc_tests.wald_mean_hac_runner(np.ones((5, 1)), [0.0], 0, 1, 0, np.empty(100),
                                      np.empty(1))


def test_longer_scratch_is_accepted(mc_tests, probes):
    x = ar1(50, 1, 0.3, seed=3)[:, 0]
    assert mc_tests.ljung_box_runner(x, 5, np.empty(500)) == tuple(reversed(probes.lb_stat(x, 5)))


X0, Y0, E0 = design(40, 3, seed=9)
G0 = ar1(40, 3, 0.2, seed=9)


@pytest.mark.parametrize("call, message", [
    (lambda t: t.ljung_box_runner(Y0, 10, np.empty(t.ljung_box_arena_size(40, 10) - 1)),
     "arena is shorter"),
    (lambda t: t.ljung_box_runner(Y0, 1000, np.empty(t.ljung_box_arena_size(30, 1000))),
     "arena is shorter"),
    (lambda t: t.wald_runner(np.ones(3), np.ones(2), np.eye(3), 5, None, None, None, None),
     "target must have at least"),
    (lambda t: t.wald_runner(np.ones(3), np.ones(3), np.eye(2), 5, None, None, None, None),
     "omega must be a square matrix"),
    (lambda t: t.wald_runner(np.ones(3), np.ones(3), np.eye(3), 5, np.empty(2), np.empty((3, 3)),
                             np.empty(3, np.int64), np.empty(3)), "dev_scratch is shorter"),
    (lambda t: t.wald_runner(np.ones(3), np.ones(3), np.eye(3), 5, np.empty(3), np.empty((2, 4)),
                             np.empty(3, np.int64), np.empty(3)), "factor_scratch holds fewer"),
    (lambda t: t.wald_runner(np.ones(3), np.ones(3), np.eye(3), 5, np.empty(3), np.empty((3, 3)),
                             np.empty(2, np.int64), np.empty(3)), "pivot_scratch is shorter"),
    (lambda t: t.wald_runner(np.ones(3), np.ones(3), np.eye(3), 5, np.empty(3), np.empty((3, 3)),
                             np.empty(3, np.int64), None), "solved_scratch is shorter"),
    (lambda t: t.wald_mean_hac_runner(G0, np.zeros(2), 0, 1, 0, *hac_scratch(t, "mean", 40, 3)),
     "target must have at least"),
    (lambda t: t.wald_mean_hac_runner(G0, np.zeros(3), 0, 1, 0, np.empty(10),
                                      np.empty(3, np.int64)), "arena is shorter"),
    (lambda t: t.wald_covariance_hac_runner(G0, np.eye(3), 0, 1, 0,
                                            np.empty(t.wald_covariance_hac_arena_size(40, 3)),
                                            np.empty(3, np.int64)), "pivot_scratch is shorter"),
    (lambda t: t.wald_second_moment_hac_runner(G0, np.eye(2), 0, 1, 0,
                                               *hac_scratch(t, "second", 40, 3)),
     "target must be a square matrix"),
    (lambda t: t.wald_second_moment_hac_runner(G0, np.eye(3), 0, 1, 0,
                                               np.empty(t.wald_second_moment_hac_arena_size(39, 3)),
                                               np.empty(6, np.int64)), "arena is shorter"),
    (lambda t: t.breusch_pagan_runner(E0[:30], X0, True, np.empty(500)), "residuals must have"),
    (lambda t: t.breusch_pagan_runner(E0, X0, True, None), "arena is shorter"),
    (lambda t: t.breusch_godfrey_runner(E0[:30], X0, 2, np.empty(2000)), "residuals must have"),
    (lambda t: t.breusch_godfrey_runner(E0, X0, 2,
                                        np.empty(t.breusch_godfrey_arena_size(40, 3, 1))),
     "arena is shorter"),
    (lambda t: t.chow_runner(Y0[:30], X0, 20, np.empty(100)), "y must have"),
    (lambda t: t.chow_runner(Y0, X0, 20, np.empty(5)), "arena is shorter"),
    (lambda t: t.cusum_runner(Y0[:30], X0, np.empty(1000)), "y must have"),
    (lambda t: t.cusum_runner(Y0, X0, np.empty(t.cusum_arena_size(40, 3) - 1)), "arena is shorter"),
    (lambda t: t.cusumsq_runner(Y0, X0, np.empty(t.cusumsq_arena_size(40, 3) - 1)),
     "arena is shorter"),
])
def test_runner_size_checks(mc_tests, call, message):
    with pytest.raises(ValueError, match=message):
        call(mc_tests)


def test_runners_allocate_nothing(mc_tests, counting_np):
    counting = counting_np(mc_tests)
    X, y, e = design(50, 3, seed=2)
    g = ar1(50, 3, 0.3, seed=2)
    mc_tests.ljung_box_runner(y, 5, np.empty(mc_tests.ljung_box_arena_size(50, 5)))
    mc_tests.jarque_bera_runner(y)
    mc_tests.wald_runner(np.ones(3), np.zeros(3), np.eye(3), 50, np.empty(3), np.empty((3, 3)),
                         np.empty(3, np.int64), np.empty(3))
    for test in HAC:
        target = np.zeros(3) if test == "mean" else np.eye(3)
        getattr(mc_tests, HAC[test])(g, target, 0, 3, 0, *hac_scratch(mc_tests, test, 50, 3))
    mc_tests.breusch_pagan_runner(e, X, True, np.empty(mc_tests.breusch_pagan_arena_size(50, 3)))
    mc_tests.breusch_godfrey_runner(e, X, 2,
                                    np.empty(mc_tests.breusch_godfrey_arena_size(50, 3, 2)))
    mc_tests.chow_runner(y, X, 25, np.empty(mc_tests.chow_arena_size(3)))
    mc_tests.cusum_runner(y, X, np.empty(mc_tests.cusum_arena_size(50, 3)))
    mc_tests.cusumsq_runner(y, X, np.empty(mc_tests.cusumsq_arena_size(50, 3)))
    assert counting.allocations == 0


def test_misaligned_scratch_is_refused(mc_tests, misaligned):
    with pytest.raises(ValueError):
        mc_tests.ljung_box_runner(np.arange(10.0) % 3, 3, misaligned(np.zeros(20)))
