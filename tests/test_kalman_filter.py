"""The linear Kalman filter (kf_hot_loop) against independent references.

statsmodels' KalmanFilter (conventional filter, initialize_known, tolerance 0, so no
steady-state shortcut) is the outside reference; it forces symmetry of its covariances, so
the comparison runs with `symmetrize` on. The NumPy filter of kalman_reference covers what
statsmodels cannot express: shock estimates, jitter, the Joseph form and symmetrisation off.
"""
import ctypes as ct

import numpy as np
import pytest
from scipy.stats import multivariate_normal

import kvn_ctypes
from kalman_reference import HISTORY, LN_2PI, reference_filter, statsmodels_model, system
from kvn_ctypes import KF_ERR_NOT_POSDEF, ptr

pytest.importorskip("statsmodels")

SENTINEL = 7.25


def run(gainloop, s, T=None, symmetrize=True, joseph=False, jitter=0.0, **kw):
    T = s["y"].shape[0] if T is None else T
    nmk = (s["A"].shape[0], s["C"].shape[0], s["B"].shape[1])
    st, out = gainloop.kalman_hot_loop(T, nmk, s["A"], s["B"], s["C"], s["d"], s["Q"], s["R"],
                                       s["y"], s["x0"], s["P0"], symmetrize, joseph, jitter, **kw)
    return st, dict(zip(HISTORY + ("loglik",), out))


def statsmodels_filter(s):
    return statsmodels_model(s).filter()


def assert_close(actual, expected, rtol=1e-10):
    scale = max(1.0, float(np.max(np.abs(expected)))) if np.size(expected) else 1.0
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=rtol * scale)


@pytest.mark.parametrize("n, m, k", [(1, 1, 1), (4, 1, 2), (6, 2, 2), (5, 3, 5), (3, 4, 1),
                                     (12, 3, 4)], ids=str)
def test_matches_statsmodels(gainloop, n, m, k):
    s = system(n, m, k, T=80, seed=n * 100 + m * 10 + k)
    st, out = run(gainloop, s)
    res = statsmodels_filter(s)
    assert st == 0
    assert out["loglik"] == pytest.approx(res.llf, rel=1e-12)
    # statsmodels stores time last; it also keeps the prediction after the last period.
    T = s["y"].shape[0]
    assert_close(out["x_pred"], res.predicted_state[:, :T].T)
    assert_close(out["P_pred"], res.predicted_state_cov[:, :, :T].transpose(2, 0, 1))
    assert_close(out["x_filt"], res.filtered_state.T)
    assert_close(out["P_filt"], res.filtered_state_cov.transpose(2, 0, 1))
    assert_close(out["y_pred"], res.forecasts.T)
    assert_close(out["innov"], res.forecasts_error.T)
    assert_close(out["S"], res.forecasts_error_cov.transpose(2, 0, 1))
    assert_close(out["std_innov"], res.standardized_forecasts_error.T)


# (n, m, k, symmetrize, joseph, jitter)
REFERENCE_CASES = [
    (5, 2, 3, True, False, 0.0),
    (5, 2, 3, False, False, 0.0),
    (5, 2, 3, True, True, 0.0),
    (5, 2, 3, False, True, 0.0),
    (5, 2, 3, True, False, 0.7),
    (5, 2, 3, True, True, 0.7),
    (9, 4, 2, True, False, 0.0),
    (17, 11, 9, True, False, 0.0),
    (0, 3, 2, True, False, 0.0),
    (4, 0, 2, True, False, 0.0),
    (4, 2, 0, True, True, 0.0),
]


@pytest.mark.parametrize("n, m, k, symmetrize, joseph, jitter", REFERENCE_CASES, ids=str)
def test_matches_numpy_reference(gainloop, n, m, k, symmetrize, joseph, jitter):
    s = system(n, m, k, T=40, seed=7 + n + m + k)
    st, out = run(gainloop, s, symmetrize=symmetrize, joseph=joseph, jitter=jitter,
                  return_shocks=True)
    ref = reference_filter(s, symmetrize=symmetrize, joseph=joseph, jitter=jitter)
    assert st == 0
    assert out["loglik"] == pytest.approx(ref["loglik"], rel=1e-12, abs=1e-12)
    for name in HISTORY:
        assert out[name].shape == ref[name].shape, name
        assert_close(out[name], ref[name])


# Models with 1 <= n <= 8 and 1 <= m <= 4 run a separately compiled copy of the loop for each
# (n, m); every copy, and the generic loop just past either bound, against the reference.
# P0 is made asymmetric so that a copy that confused P with its transpose would show.
@pytest.mark.parametrize("n, m", [(n, m) for n in range(1, 10) for m in range(1, 6)
                                  if n <= 8 or m == 2 or m == 5], ids=str)
@pytest.mark.parametrize("symmetrize, joseph", [(True, False), (False, False), (False, True)],
                         ids=["sym", "plain", "joseph"])
def test_every_small_size_matches_numpy_reference(gainloop, n, m, symmetrize, joseph):
    s = system(n, m, 2, T=12, seed=31 * n + m)
    s["P0"] = s["P0"] + 0.1 * np.triu(np.ones((n, n)), 1)
    st, out = run(gainloop, s, symmetrize=symmetrize, joseph=joseph, return_shocks=True)
    ref = reference_filter(s, symmetrize=symmetrize, joseph=joseph)
    assert st == 0
    assert out["loglik"] == pytest.approx(ref["loglik"], rel=1e-12)
    for name in HISTORY:
        assert_close(out[name], ref[name])


def test_no_states_is_the_density_of_the_observations(gainloop):
    # With n = 0 every y_t is drawn from N(d, R) on its own.
    s = system(0, 3, 2, T=25, seed=3)
    st, out = run(gainloop, s)
    expected = multivariate_normal(mean=s["d"], cov=s["R"]).logpdf(s["y"]).sum()
    assert st == 0
    assert out["loglik"] == pytest.approx(expected, rel=1e-12)
    np.testing.assert_array_equal(out["y_pred"], np.broadcast_to(s["d"], (25, 3)))


def test_no_observables_leaves_the_prediction_unfiltered(gainloop):
    s = system(4, 0, 2, T=10, seed=4)
    st, out = run(gainloop, s)
    assert st == 0 and out["loglik"] == 0.0
    np.testing.assert_array_equal(out["x_filt"], out["x_pred"])
    np.testing.assert_array_equal(out["P_filt"], out["P_pred"])


def test_jitter_moves_the_likelihood_but_not_the_stored_S(gainloop):
    s = system(4, 2, 2, T=20, seed=5)
    _, plain = run(gainloop, s)
    _, jittered = run(gainloop, s, jitter=0.25)
    assert jittered["loglik"] != pytest.approx(plain["loglik"], rel=1e-6)
    # Period 0 uses the same prior in both runs: its S is the same, without the jitter.
    np.testing.assert_array_equal(jittered["S"][0], plain["S"][0])
    ref = reference_filter(s, jitter=0.25)
    assert_close(jittered["S"], ref["S"])


def test_joseph_and_simple_updates_agree_without_jitter(gainloop):
    s = system(7, 3, 4, T=30, seed=6)
    _, simple = run(gainloop, s, joseph=False)
    _, joseph = run(gainloop, s, joseph=True)
    assert_close(joseph["P_filt"], simple["P_filt"], rtol=1e-9)
    assert joseph["loglik"] == pytest.approx(simple["loglik"], rel=1e-11)


# ---- the kernel through its exported interface ----------------------------------------------

@pytest.fixture(scope="module")
def lib(gainloop):
    return kvn_ctypes.load(gainloop)


def call_kernel(lib, s, T, symmetrize=1, joseph=0, jitter=0.0, return_shocks=1,
                store_history=1, history=True):
    """Runs kf_hot_loop on sentinel-filled outputs and a NaN-filled arena."""
    n, m, k = s["A"].shape[0], s["C"].shape[0], s["B"].shape[1]
    inp = kvn_ctypes.kf_inputs(n, m, k, T, *(ptr(s[key]) for key in "ABCdQRy"),
                               ptr(s["x0"]), ptr(s["P0"]), symmetrize, joseph, jitter,
                               return_shocks, store_history)
    shapes = {"x_pred": (n,), "x_filt": (n,), "P_pred": (n, n), "P_filt": (n, n), "S": (m, m),
              "eps_hat": (k,)}
    # One guard row after every history and guard entries after the arena catch overruns.
    hist = {name: np.full((T + 1,) + shapes.get(name, (m,)), SENTINEL) for name in HISTORY}
    loglik = np.full(1, SENTINEL)
    outp = kvn_ctypes.kf_outputs(*(ptr(hist[name]) if history else None for name in HISTORY),
                                 ptr(loglik))
    size = lib.kf_arena_size(n, m, k).f64
    arena = np.full(size + 8, np.nan)
    arena[size:] = SENTINEL
    st = lib.kf_hot_loop(ct.byref(inp), ptr(arena), ct.byref(outp))
    assert np.all(arena[size:] == SENTINEL)
    assert all(np.all(hist[name][T] == SENTINEL) for name in HISTORY)
    return st, {name: hist[name][:T] for name in HISTORY}, loglik[0]


@pytest.mark.parametrize("n, m, k, joseph", [(5, 2, 3, 0), (5, 2, 3, 1), (0, 2, 1, 0),
                                             (3, 0, 2, 1), (9, 9, 1, 0), (1, 1, 0, 1)], ids=str)
def test_kernel_stays_inside_its_buffers(lib, n, m, k, joseph):
    s = system(n, m, k, T=7, seed=n + m + k)
    st, hist, loglik = call_kernel(lib, s, T=7, joseph=joseph)
    ref = reference_filter(s, joseph=bool(joseph))
    assert st == 0
    assert loglik == pytest.approx(ref["loglik"], rel=1e-12, abs=1e-15)
    for name in HISTORY:
        assert_close(hist[name], ref[name])


def unobserved_shift_system(T):
    # x1' = x2, x2' = 0, only x1 observed without noise and no shocks: the prior variance of
    # x1 is 1 in periods 0 and 1 and exactly 0 from period 2 on, where S cannot be factored.
    y = np.arange(1.0, T + 1.0)[:, None] * 0.5
    return dict(A=np.array([[0.0, 1.0], [0.0, 0.0]]), B=np.zeros((2, 1)),
                C=np.array([[1.0, 0.0]]), d=np.zeros(1), Q=np.ones((1, 1)), R=np.zeros((1, 1)),
                y=y, x0=np.zeros(2), P0=np.eye(2))


def test_failure_keeps_the_earlier_periods(lib):
    s = unobserved_shift_system(T=5)
    st, hist, loglik = call_kernel(lib, s, T=5)
    assert st == KF_ERR_NOT_POSDEF
    # Periods 0 and 1: S = 1, innovations y_0 - 0 and y_1 - x2 (x2 filtered to 0 in period 0).
    v = np.array([0.5, 1.0])
    assert loglik == pytest.approx(np.sum(-0.5 * (LN_2PI + v * v)), rel=1e-15)
    ref = reference_filter(s, T=2)
    for name in HISTORY:
        np.testing.assert_allclose(hist[name][:2], ref[name], atol=1e-15, err_msg=name)
        assert np.all(hist[name][2:] == SENTINEL), name


def test_failure_in_the_first_period_writes_a_zero_likelihood(lib):
    s = unobserved_shift_system(T=3)
    s["P0"] = np.zeros((2, 2))
    st, hist, loglik = call_kernel(lib, s, T=3)
    assert st == KF_ERR_NOT_POSDEF and loglik == 0.0
    assert all(np.all(hist[name] == SENTINEL) for name in HISTORY)


def test_flags_count_any_nonzero_value_as_on(lib):
    s = system(3, 2, 2, T=6, seed=8)
    ones = call_kernel(lib, s, T=6, symmetrize=1, joseph=1, return_shocks=1, store_history=1)
    other = call_kernel(lib, s, T=6, symmetrize=2, joseph=-1, return_shocks=7, store_history=-3)
    assert ones[0] == other[0] == 0
    assert ones[2] == other[2]
    for name in HISTORY:
        np.testing.assert_array_equal(ones[1][name], other[1][name])


def test_without_history_only_the_likelihood_is_written(lib):
    # All ten history pointers null, shocks requested: nothing but loglik may be touched.
    s = system(3, 2, 2, T=6, seed=9)
    st, _, loglik = call_kernel(lib, s, T=6, store_history=0, return_shocks=1, history=False)
    assert st == 0
    assert loglik == pytest.approx(reference_filter(s)["loglik"], rel=1e-12)


def test_shocks_without_history_leave_eps_hat_alone(lib):
    s = system(3, 2, 2, T=4, seed=10)
    st, hist, _ = call_kernel(lib, s, T=4, store_history=0, return_shocks=1)
    assert st == 0
    assert all(np.all(hist[name] == SENTINEL) for name in HISTORY)
