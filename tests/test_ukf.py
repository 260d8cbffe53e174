"""The unscented Kalman filter kernel (ukf_hot_loop) through its exported interface.

The main reference is the NumPy filter of ukf_reference, written from the textbook unscented
transform with the filter's sigma points, weights and retry rule. Two references do not share
its code: the linear Kalman filter of kalman_reference on an augmented linear state (a model
without second-order terms, where the unscented transform is exact), and the closed form of
the first predicted mean of the second-order state.
"""
import ctypes as ct

import numpy as np
import pytest

import kvn_ctypes
from kalman_reference import reference_filter
from kvn_ctypes import KF_ERR_BAD_INPUT, KF_ERR_NOT_POSDEF, ptr
from ukf_reference import (BLOCKS, UKF_HISTORY, meas_params, pruned_model, reference_ukf,
                           transition)

SENTINEL = 7.25


@pytest.fixture(scope="module")
def lib(gainloop):
    return kvn_ctypes.load(gainloop)


@pytest.fixture(scope="module")
def fx(c_fixture):
    lib = c_fixture("ukf_meas")
    lib.meas_log_start.argtypes = [kvn_ctypes.f64p, ct.c_longlong, ct.c_longlong]
    lib.meas_log_count.restype = ct.c_longlong
    return lib


def meas_fn(fx):
    return kvn_ctypes.kf_vector_fn(ct.cast(fx.quad_meas, ct.c_void_p).value)


def shapes(mdl):
    n, nc, m = mdl["hx"].shape[0], mdl["gx"].shape[0], mdl["R"].shape[0]
    nz, nv = 2 * n, n + nc
    return {"x1_pred": (n,), "x2_pred": (n,), "x1_filt": (n,), "x2_filt": (n,),
            "x_pred": (nv,), "x_filt": (nv,), "P_pred": (nz, nz), "P_filt": (nz, nz),
            "y_pred": (m,), "y_filt": (m,), "innov": (m,), "std_innov": (m,), "S": (m, m)}


def call_ukf(lib, fx, mdl, alpha=1.0, beta=2.0, kappa=0.0, jitter=0.0, symmetrize=1,
             store_history=1, T=None, meas=True, null_empty=True, steady_state=True,
             dims=None):
    """Runs ukf_hot_loop on sentinel-filled outputs (one guard row each) and a NaN-filled
    arena with a guard tail; blocks of zero size are passed as null when `null_empty`."""
    n, nc, ne = mdl["hx"].shape[0], mdl["gx"].shape[0], mdl["bu"].shape[1]
    m = mdl["R"].shape[0]
    T = mdl["obs"].shape[0] if T is None else T
    arrays = {key: np.ascontiguousarray(mdl[key], dtype=np.float64)
              for key in BLOCKS + ("steady_state", "Q", "R", "obs", "z0", "P0")}
    params = meas_params(mdl)

    def p(key):
        a = arrays[key]
        return None if (null_empty and a.size == 0) else ptr(a)

    inp = kvn_ctypes.ukf_inputs()
    inp.meas = meas_fn(fx) if meas else kvn_ctypes.kf_vector_fn()
    for key in BLOCKS + ("Q", "R", "obs", "z0", "P0"):
        setattr(inp, key, p(key))
    inp.steady_state = ptr(arrays["steady_state"]) if steady_state else None
    inp.params = ptr(params)
    inp.T, inp.n_state, inp.n_ctrl, inp.n_exog, inp.n_obs = dims or (T, n, nc, ne, m)
    inp.n_params = params.size
    inp.alpha, inp.beta, inp.kappa, inp.jitter = alpha, beta, kappa, jitter
    inp.symmetrize, inp.store_history = symmetrize, store_history

    hist = {name: np.full((T + 1,) + shape, SENTINEL) for name, shape in shapes(mdl).items()}
    loglik = np.full(1, SENTINEL)
    outp = kvn_ctypes.ukf_outputs(*(ptr(hist[name]) if store_history else None
                                    for name in UKF_HISTORY), ptr(loglik))
    size = lib.ukf_arena_size(n, nc, ne, m).f64
    arena = np.full(size + 8, np.nan)
    arena[size:] = SENTINEL
    st = lib.ukf_hot_loop(ct.byref(inp), ptr(arena), ct.byref(outp))
    assert np.all(arena[size:] == SENTINEL)
    assert all(np.all(hist[name][T] == SENTINEL) for name in UKF_HISTORY)
    return st, {name: hist[name][:T] for name in UKF_HISTORY}, loglik[0]


def assert_close(actual, expected, rtol=1e-10, err_msg=""):
    scale = max(1.0, float(np.max(np.abs(expected)))) if np.size(expected) else 1.0
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=rtol * scale, err_msg=err_msg)


def test_arena_size_is_the_sum_of_its_blocks(lib):
    for n, nc, ne, m in [(1, 0, 0, 1), (3, 2, 1, 2), (10, 10, 3, 5), (4, 0, 6, 7)]:
        L = 2 * n + ne
        expected = (L * L + L + 2 * (n + nc) + 2 * ne * ne + (2 * L + 1) * (nc + 3 * n + L)
                    + n * (17 * n + ne + 6) + m * (2 * m + 2 * nc + 6 * n + 2 * L + 7))
        req = lib.ukf_arena_size(n, nc, ne, m)
        assert (req.f64, req.i64) == (expected, 0)


# (n, nc, ne, m, alpha, beta, kappa, jitter, symmetrize, q)
CASES = [
    (2, 1, 1, 2, 1.0, 2.0, 0.0, 0.0, 1, 0.0),
    (3, 2, 2, 3, 0.5, 2.0, 1.0, 0.0, 1, 0.3),
    (4, 3, 2, 2, 1e-3, 2.0, 0.0, 0.0, 0, 0.0),
    (3, 0, 2, 2, 1.0, 0.0, 3.0, 1e-3, 1, 0.1),
    (2, 2, 0, 1, 0.9, 1.0, 0.5, 0.0, 0, 0.0),
    (1, 0, 0, 1, 1.0, 2.0, 0.0, 1e-2, 1, 0.5),
    (10, 10, 3, 5, 1.0, 2.0, 0.0, 0.0, 1, 0.05),
    # Far more controls or shocks than states: the point phase forms fewer points at a time.
    (1, 30, 1, 2, 1.0, 2.0, 0.0, 0.0, 1, 0.1),
    (2, 20, 1, 3, 1.0, 2.0, 0.0, 0.0, 1, 0.0),
    (1, 0, 6, 2, 1.0, 2.0, 0.0, 0.0, 1, 0.0),
    (1, 1, 1, 4, 1.0, 2.0, 0.0, 0.0, 1, 0.2),  # more observables than filter states
]


@pytest.mark.parametrize("n, nc, ne, m, alpha, beta, kappa, jitter, symmetrize, q", CASES,
                         ids=str)
def test_matches_numpy_reference(lib, fx, n, nc, ne, m, alpha, beta, kappa, jitter,
                                 symmetrize, q):
    mdl = pruned_model(n, nc, ne, m, T=8, seed=n * 100 + nc * 10 + ne, q=q)
    st, hist, loglik = call_ukf(lib, fx, mdl, alpha, beta, kappa, jitter, symmetrize)
    ref_st, ref, ref_ll = reference_ukf(mdl, alpha, beta, kappa, jitter, bool(symmetrize))
    assert st == ref_st == 0
    # alpha = 1e-3 spreads the points by 1e-3 and weights them by 1e6: cancellation costs
    # about six digits in the weighted sums.
    rtol = 1e-6 if alpha < 0.01 else 1e-10
    assert loglik == pytest.approx(ref_ll, rel=rtol)
    for name in UKF_HISTORY:
        assert_close(hist[name], ref[name], rtol=rtol, err_msg=name)


def test_linear_model_equals_the_kalman_filter_on_the_augmented_state(lib, fx):
    # Without second-order terms the variables are linear in s_t = [x1; x2; x1 lag; x2 lag; u]
    # (the controls read the states before the transition and the current shock), and
    # s_t = A s_{t-1} + B u_t. The unscented transform is exact for linear maps, so the filter
    # is the linear Kalman filter on s_t, whose first prior is one transition of
    # ([z0; 0], blockdiag(P0, 0)). x2 carries no noise and starts with zero variance: its
    # covariance is singular and the retry jitter (1e-10 of the largest variance) fires,
    # which bounds the agreement.
    n, nc, ne, m, T = 2, 2, 2, 3, 6
    mdl = pruned_model(n, nc, ne, m, T=T, seed=5, second_order=0.0)
    mdl["P0"][n:, :] = 0.0
    mdl["P0"][:, n:] = 0.0
    st, hist, loglik = call_ukf(lib, fx, mdl, alpha=1.0, beta=2.0, kappa=0.0)
    assert st == 0

    hx, gx, bu = mdl["hx"], mdl["gx"], mdl["bu"]
    I, O = np.eye(n), np.zeros((n, n))
    ns = 4 * n + ne
    A = np.zeros((ns, ns))
    A[:n, :n] = A[n:2 * n, n:2 * n] = hx
    A[2 * n:3 * n, :n] = A[3 * n:4 * n, n:2 * n] = I
    B = np.vstack([bu[:n], np.zeros((3 * n, ne)), np.eye(ne)])
    # variables = [x1 + x2; gx (x1 lag + x2 lag) + gu u] + steady state
    Vmap = np.block([[I, I, O, O, np.zeros((n, ne))],
                     [np.zeros((nc, 2 * n)), gx, gx, bu[n:]]])
    s_prev = np.concatenate([mdl["z0"], np.zeros(2 * n + ne)])
    P_prev = np.zeros((ns, ns))
    P_prev[:2 * n, :2 * n] = mdl["P0"]
    system = dict(A=A, B=B, C=mdl["C"] @ Vmap, d=mdl["C"] @ mdl["steady_state"] + mdl["d"],
                  Q=mdl["Q"], R=mdl["R"], y=mdl["obs"], x0=A @ s_prev,
                  P0=A @ P_prev @ A.T + B @ mdl["Q"] @ B.T)
    ref = reference_filter(system)
    assert loglik == pytest.approx(ref["loglik"], rel=1e-9)
    for name, cols in [("x1_pred", slice(0, n)), ("x2_pred", slice(n, 2 * n))]:
        assert_close(hist[name], ref["x_pred"][:, cols], rtol=1e-8, err_msg=name)
    for name, cols in [("x1_filt", slice(0, n)), ("x2_filt", slice(n, 2 * n))]:
        assert_close(hist[name], ref["x_filt"][:, cols], rtol=1e-8, err_msg=name)
    assert_close(hist["P_pred"], ref["P_pred"][:, :2 * n, :2 * n], rtol=1e-8)
    assert_close(hist["P_filt"], ref["P_filt"][:, :2 * n, :2 * n], rtol=1e-8)
    for name in ("y_pred", "innov", "S", "std_innov"):
        assert_close(hist[name], ref[name], rtol=1e-8, err_msg=name)


@pytest.mark.parametrize("alpha, kappa", [(1.0, 0.0), (0.3, 2.0), (1e-2, 0.0), (2.0, -3.0)])
def test_first_predicted_x2_mean_is_the_expected_quadratic(lib, fx, alpha, kappa):
    # The sigma points match the mean and covariance of [x1; x2; u] ~ (z0, blockdiag(P0, Q)),
    # so the predicted mean of x2 after one transition is exact for any valid spread:
    # 1/2 hss + hx mu2 + 1/2 hxx vec(P11 + mu1 mu1^T) + 1/2 huu vec(Q) (the x1-shock cross
    # moment is 0).
    n, nc, ne, m = 3, 2, 2, 2
    mdl = pruned_model(n, nc, ne, m, T=1, seed=11, second_order=0.5)
    st, hist, _ = call_ukf(lib, fx, mdl, alpha=alpha, kappa=kappa)
    assert st == 0
    mu1, mu2, P11 = mdl["z0"][:n], mdl["z0"][n:], mdl["P0"][:n, :n]
    expected = (0.5 * mdl["hss"] + mdl["hx"] @ mu2
                + 0.5 * mdl["hxx"].reshape(n, -1) @ (P11 + np.outer(mu1, mu1)).ravel()
                + 0.5 * mdl["huu"].reshape(n, -1) @ mdl["Q"].ravel())
    rtol = 1e-7 if alpha < 0.1 else 1e-12
    assert_close(hist["x2_pred"][0], expected, rtol=rtol)
    assert_close(hist["x1_pred"][0], mdl["hx"] @ mu1, rtol=rtol)


def test_prior_singular_to_rounding_is_retried_with_extra_jitter(lib, fx):
    mdl = pruned_model(1, 1, 1, 1, T=4, seed=3)
    mdl["P0"] = np.diag([1.0, 0.0])
    st, hist, loglik = call_ukf(lib, fx, mdl)
    ref_st, ref, ref_ll = reference_ukf(mdl)
    assert st == ref_st == 0
    assert loglik == pytest.approx(ref_ll, rel=1e-10)
    for name in UKF_HISTORY:
        assert_close(hist[name], ref[name], err_msg=name)


@pytest.mark.parametrize("singular", ["Q", "S"])
def test_singular_shock_and_innovation_covariances_are_retried(lib, fx, singular):
    # The same rescue for the other two factorisations: a shock without variance, or an
    # observable that no point moves and that has no noise (a zero row and column of S).
    # Both pivots are exactly 0, so the first attempt fails and only the retry can pass.
    mdl = pruned_model(2, 1, 2, 2, T=4, seed=17)
    if singular == "Q":
        mdl["Q"] = np.diag([1.0, 0.0])
    else:
        mdl["C"][1] = mdl["d"][1] = mdl["obs"][:, 1] = 0.0
        mdl["R"][1, :] = mdl["R"][:, 1] = 0.0
    st, hist, loglik = call_ukf(lib, fx, mdl)
    ref_st, ref, ref_ll = reference_ukf(mdl)
    assert st == ref_st == 0
    assert loglik == pytest.approx(ref_ll, rel=1e-9)
    for name in UKF_HISTORY:
        assert_close(hist[name], ref[name], rtol=1e-9, err_msg=name)
    if singular == "S":
        assert np.all(hist["S"][:, 1, :] == 0.0)  # the stored rows carry no retry jitter


def test_failure_mid_sample_keeps_the_earlier_periods(lib, fx):
    # A wide prior that contracts (no shocks, stable hx) under a negative measurement noise:
    # S is positive at first and fails once the predicted variance has shrunk enough.
    mdl = pruned_model(2, 1, 0, 1, T=12, seed=4, second_order=0.0)
    mdl["P0"] = 4.0 * np.eye(4)
    mdl["R"] = np.array([[-0.05]])
    st, hist, loglik = call_ukf(lib, fx, mdl)
    assert st == KF_ERR_NOT_POSDEF
    written = [t for t in range(12) if not np.all(hist["S"][t] == SENTINEL)]
    t_fail = len(written)
    assert written == list(range(t_fail)) and 0 < t_fail < 12
    ref_st, ref, ref_ll = reference_ukf(mdl, T=t_fail)
    assert ref_st == 0
    assert loglik == pytest.approx(ref_ll, rel=1e-12)
    for name in UKF_HISTORY:
        assert_close(hist[name][:t_fail], ref[name], err_msg=name)
        assert np.all(hist[name][t_fail:] == SENTINEL), name


def test_failure_in_the_first_period_writes_a_zero_likelihood(lib, fx):
    mdl = pruned_model(2, 1, 1, 2, T=3, seed=6)
    mdl["P0"] = -np.eye(4)
    st, hist, loglik = call_ukf(lib, fx, mdl)
    assert st == KF_ERR_NOT_POSDEF and loglik == 0.0
    assert all(np.all(hist[name] == SENTINEL) for name in UKF_HISTORY)


@pytest.mark.parametrize("case", ["null meas", "no states", "no observables", "alpha 0",
                                  "kappa -L", "nan alpha", "Q not positive"])
def test_early_failures_write_nothing(lib, fx, case):
    mdl = pruned_model(2, 1, 2, 2, T=3, seed=7)
    kw = {}
    if case == "null meas":
        kw["meas"] = False
    elif case == "no states":
        kw["dims"] = (3, 0, 1, 2, 2)
    elif case == "no observables":
        kw["dims"] = (3, 2, 1, 2, 0)
    elif case == "alpha 0":
        kw["alpha"] = 0.0
    elif case == "kappa -L":
        kw["kappa"] = -6.0
    elif case == "nan alpha":
        kw["alpha"] = np.nan
    else:
        mdl["Q"] = -np.eye(2)
    st, hist, loglik = call_ukf(lib, fx, mdl, **kw)
    expected = KF_ERR_BAD_INPUT if case in ("null meas", "no states", "no observables") \
        else KF_ERR_NOT_POSDEF
    assert st == expected and loglik == SENTINEL
    assert all(np.all(hist[name] == SENTINEL) for name in UKF_HISTORY)


def test_no_periods_still_factor_Q(lib, fx):
    mdl = pruned_model(2, 1, 2, 2, T=0, seed=8)
    assert call_ukf(lib, fx, mdl)[::2] == (0, 0.0)
    mdl["Q"] = -np.eye(2)
    assert call_ukf(lib, fx, mdl)[::2] == (KF_ERR_NOT_POSDEF, SENTINEL)


def test_measurement_calls_in_point_order_then_the_filtered_variables(lib, fx):
    n, nc, ne, m, T = 2, 2, 1, 2, 3
    N = 2 * (2 * n + ne) + 1
    mdl = pruned_model(n, nc, ne, m, T=T, seed=9, q=0.2)
    log = np.zeros((T * (N + 1) + 1, n + nc))
    fx.meas_log_start(ptr(log), log.shape[0], n + nc)
    st, hist, _ = call_ukf(lib, fx, mdl)
    assert st == 0 and fx.meas_log_count() == T * (N + 1)
    points = []
    reference_ukf(mdl, points=points)
    for t in range(T):
        calls = log[t * (N + 1):(t + 1) * (N + 1)]
        assert_close(calls[:N], points[t])
        np.testing.assert_array_equal(calls[N], hist["x_filt"][t])

    fx.meas_log_start(ptr(log), 0, n + nc)
    st, _, _ = call_ukf(lib, fx, mdl, store_history=0)
    assert st == 0 and fx.meas_log_count() == T * N
    fx.meas_log_start(None, 0, 0)


def test_controls_use_the_states_before_the_transition_and_the_current_shock():
    # One point of the reference step, written out: the control row reads x1 + x2 and u.
    mdl = pruned_model(2, 1, 1, 1, T=1, seed=12, second_order=1.0)
    x1, x2, u = np.array([0.3, -0.2]), np.array([0.1, 0.4]), np.array([0.7])
    _, V = transition(mdl, np.concatenate([x1, x2, u])[None, :], steady_state=False)
    g = lambda key: mdl[key][0]  # noqa: E731
    ctrl = (0.5 * g("gss") + g("gx") @ (x1 + x2) + mdl["bu"][2] @ u
            + 0.5 * np.einsum("jl,j,l", g("gxx"), x1, x1) + np.einsum("jq,j,q", g("gxu"), x1, u)
            + 0.5 * np.einsum("pq,p,q", g("guu"), u, u))
    assert V[0, 2] == pytest.approx(ctrl, rel=1e-14)


def test_without_history_only_the_likelihood_is_written(lib, fx):
    mdl = pruned_model(3, 2, 1, 2, T=5, seed=13, q=0.1)
    st, _, loglik = call_ukf(lib, fx, mdl, store_history=0)
    assert st == 0
    assert loglik == pytest.approx(reference_ukf(mdl)[2], rel=1e-11)


def test_flags_count_any_nonzero_value_as_on(lib, fx):
    mdl = pruned_model(2, 1, 1, 2, T=4, seed=14)
    ones = call_ukf(lib, fx, mdl, symmetrize=1, store_history=1)
    other = call_ukf(lib, fx, mdl, symmetrize=-2, store_history=5)
    assert ones[0] == other[0] == 0 and ones[2] == other[2]
    for name in UKF_HISTORY:
        np.testing.assert_array_equal(ones[1][name], other[1][name])


def test_null_steady_state_equals_a_zero_vector(lib, fx):
    mdl = pruned_model(2, 2, 1, 2, T=4, seed=15)
    mdl["steady_state"] = np.zeros(4)
    with_zero = call_ukf(lib, fx, mdl)
    without = call_ukf(lib, fx, mdl, steady_state=False)
    assert with_zero[2] == without[2]
    for name in UKF_HISTORY:
        np.testing.assert_array_equal(with_zero[1][name], without[1][name])


def test_no_controls_and_no_shocks_read_no_null_block(lib, fx):
    # gx, gxx, gss, bu, hxu, gxu, huu, guu and Q are all empty and passed as null.
    mdl = pruned_model(3, 0, 0, 2, T=5, seed=16, q=0.1)
    st, hist, loglik = call_ukf(lib, fx, mdl, null_empty=True)
    ref_st, ref, ref_ll = reference_ukf(mdl)
    assert st == ref_st == 0
    assert loglik == pytest.approx(ref_ll, rel=1e-11)
    assert hist["x_filt"].shape == (5, 3)
    for name in UKF_HISTORY:
        assert_close(hist[name], ref[name], err_msg=name)


# ---- the _gainloop binding --------------------------------------------------------------------

def addr(fx, name="quad_meas"):
    return ct.cast(getattr(fx, name), ct.c_void_p).value


def binding_args(mdl, fx, name="quad_meas"):
    arrays = [mdl[key] for key in BLOCKS + ("steady_state",)]
    return [addr(fx, name)] + arrays + [meas_params(mdl), mdl["Q"], mdl["R"], mdl["obs"],
                                        mdl["z0"], mdl["P0"], 1.0, 2.0, 0.0, 0.0]


BINDING_ORDER = ("meas_addr",) + BLOCKS + ("steady_state", "params", "Q", "R", "obs", "z0", "P0",
                                           "alpha", "beta", "kappa", "jitter")


def test_binding_signature(gainloop):
    import inspect
    params = inspect.signature(gainloop.ukf_hot_loop).parameters
    assert tuple(params)[:23] == BINDING_ORDER
    assert tuple(params)[23:] == ("symmetrize", "store_history")
    assert params["symmetrize"].default is True and params["store_history"].default is True
    assert "kf_vector_fn" in gainloop.ukf_hot_loop.__doc__


@pytest.mark.parametrize("n, nc, ne, m", [(3, 2, 2, 2), (3, 0, 2, 2), (2, 2, 0, 1),
                                          (2, 0, 0, 3)], ids=str)
def test_binding_matches_the_kernel(gainloop, lib, fx, n, nc, ne, m):
    # Without controls or shocks the blocks of that width reach the kernel as null.
    mdl = pruned_model(n, nc, ne, m, T=6, seed=20 + n + nc + ne, q=0.1)
    st, out = gainloop.ukf_hot_loop(*binding_args(mdl, fx))
    assert isinstance(out, tuple) and len(out) == 14 and isinstance(out[13], float)
    k_st, hist, loglik = call_ukf(lib, fx, mdl, null_empty=True)
    assert st == k_st == 0 and out[13] == loglik
    for name, array in zip(UKF_HISTORY, out):
        assert array.dtype == np.float64 and array.shape == hist[name].shape, name
        np.testing.assert_array_equal(array, hist[name], err_msg=name)
    assert out[4].shape == (6, n + nc)


def test_binding_without_history_or_periods(gainloop, fx):
    mdl = pruned_model(2, 1, 1, 2, T=5, seed=21)
    args = binding_args(mdl, fx)
    st, out = gainloop.ukf_hot_loop(*args, store_history=False)
    assert st == 0 and out[13] == pytest.approx(reference_ukf(mdl)[2], rel=1e-11)
    assert [a.shape[0] for a in out[:13]] == [0] * 13
    args[BINDING_ORDER.index("obs")] = np.zeros((0, 2))
    st, out = gainloop.ukf_hot_loop(*args)
    assert st == 0 and out[13] == 0.0 and [a.shape[0] for a in out[:13]] == [0] * 13


def test_binding_empty_params_pass_null(gainloop, fx):
    mdl = pruned_model(2, 1, 1, 1, T=4, seed=22)
    args = binding_args(mdl, fx, "first_state_meas")
    args[BINDING_ORDER.index("params")] = np.zeros(0)
    st, out = gainloop.ukf_hot_loop(*args)
    assert st == 0 and np.isfinite(out[13])
    np.testing.assert_array_equal(out[9][:, 0], out[5][:, 0])  # y_filt = first filtered variable


def test_binding_takes_read_only_observations_only(gainloop, fx):
    # A read-only float64 array passes the coercion unchanged: obs is only read and its view
    # accepts it, every other array needs a writable view and NumPy refuses it there.
    mdl = pruned_model(2, 1, 1, 2, T=4, seed=26)
    args = binding_args(mdl, fx)
    expected = gainloop.ukf_hot_loop(*args)[1][13]
    for name in ("obs", "hx", "P0"):
        changed = list(args)
        frozen = np.array(args[BINDING_ORDER.index(name)])
        frozen.setflags(write=False)
        changed[BINDING_ORDER.index(name)] = frozen
        if name == "obs":
            assert gainloop.ukf_hot_loop(*changed)[1][13] == expected
        else:
            with pytest.raises(ValueError, match="read-only"):
                gainloop.ukf_hot_loop(*changed)


def test_binding_returns_a_failed_status(gainloop, fx):
    mdl = pruned_model(2, 1, 1, 2, T=3, seed=23)
    args = binding_args(mdl, fx)
    args[BINDING_ORDER.index("alpha")] = 0.0
    st, out = gainloop.ukf_hot_loop(*args)
    assert st == KF_ERR_NOT_POSDEF and out[13] == 0.0 and not np.any(out[0])


def bad(shape_of):
    """Replaces one argument by zeros of the shape computed from (n, nc, ne, m)."""
    return lambda n, nc, ne, m: np.zeros(shape_of(n, nc, ne, m))


# One case per check, in the binding's order: the argument replaced and its message.
SHAPE_CHECKS = [
    ("meas_addr", lambda *d: 0, "ukf_hot_loop requires a nonzero measurement function address."),
    ("hx", bad(lambda n, nc, ne, m: (0, n)), "hx must have at least one state."),
    ("obs", bad(lambda n, nc, ne, m: (4, 0)), "obs must have at least one observable column."),
    ("hx", bad(lambda n, nc, ne, m: (n, n + 1)), "hx must have shape (n_state, n_state)."),
    ("bu", bad(lambda n, nc, ne, m: (n + nc + 1, ne)),
     "bu must have shape (n_state + n_ctrl, n_exog)."),
    ("gx", bad(lambda n, nc, ne, m: (nc, n + 1)), "gx must have shape (n_ctrl, n_state)."),
    ("hxx", bad(lambda n, nc, ne, m: (n, n, n + 1)),
     "hxx must have shape (n_state, n_state, n_state)."),
    ("gxx", bad(lambda n, nc, ne, m: (nc, n + 1, n)),
     "gxx must have shape (n_ctrl, n_state, n_state)."),
    ("hxu", bad(lambda n, nc, ne, m: (n, n, ne + 1)),
     "hxu must have shape (n_state, n_state, n_exog)."),
    ("gxu", bad(lambda n, nc, ne, m: (nc + 1, n, ne)),
     "gxu must have shape (n_ctrl, n_state, n_exog)."),
    ("huu", bad(lambda n, nc, ne, m: (n, ne, ne + 1)),
     "huu must have shape (n_state, n_exog, n_exog)."),
    ("guu", bad(lambda n, nc, ne, m: (nc, ne + 1, ne)),
     "guu must have shape (n_ctrl, n_exog, n_exog)."),
    ("hss", bad(lambda n, nc, ne, m: (n + 1,)), "hss must have shape (n_state,)."),
    ("gss", bad(lambda n, nc, ne, m: (nc - 1,)), "gss must have shape (n_ctrl,)."),
    ("steady_state", bad(lambda n, nc, ne, m: (n,)),
     "steady_state must have shape (n_state + n_ctrl,)."),
    ("Q", bad(lambda n, nc, ne, m: (ne, ne + 1)), "Q must have shape (n_exog, n_exog)."),
    ("R", bad(lambda n, nc, ne, m: (m + 1, m + 1)), "R must have shape (n_obs, n_obs)."),
    ("z0", bad(lambda n, nc, ne, m: (2 * n + 1,)), "z0 must have shape (2 * n_state,)."),
    ("P0", bad(lambda n, nc, ne, m: (2 * n, n)),
     "P0 must have shape (2 * n_state, 2 * n_state)."),
]


@pytest.mark.parametrize("name, make, message", SHAPE_CHECKS,
                         ids=[f"{i + 1}-{case[0]}" for i, case in enumerate(SHAPE_CHECKS)])
def test_binding_checks(gainloop, fx, name, make, message):
    n, nc, ne, m = 2, 2, 1, 2
    mdl = pruned_model(n, nc, ne, m, T=4, seed=24)
    args = binding_args(mdl, fx)
    args[BINDING_ORDER.index(name)] = make(n, nc, ne, m)
    with pytest.raises(ValueError) as err:
        gainloop.ukf_hot_loop(*args)
    assert str(err.value) == message


def test_binding_check_order(gainloop, fx):
    mdl = pruned_model(2, 1, 1, 2, T=4, seed=25)
    args = binding_args(mdl, fx)
    # Every view is taken before the first check: a 1-D hx fails its view even with address 0.
    args[0], args[1] = 0, np.zeros(2)
    with pytest.raises(ValueError, match="wrong number of dimensions"):
        gainloop.ukf_hot_loop(*args)
    args[1] = np.zeros((0, 2))
    with pytest.raises(ValueError, match="nonzero measurement function address"):
        gainloop.ukf_hot_loop(*args)
    # A control block without rows still has to match n_state in its second extent.
    args = binding_args(pruned_model(2, 0, 1, 2, T=4, seed=25), fx)
    args[BINDING_ORDER.index("gx")] = np.zeros((0, 3))
    with pytest.raises(ValueError, match=r"^gx must have shape \(n_ctrl, n_state\)\.$"):
        gainloop.ukf_hot_loop(*args)
    with pytest.raises(OverflowError):
        gainloop.ukf_hot_loop(-1, *binding_args(mdl, fx)[1:])
