"""The stationary state covariance and the extended Kalman filter, in the library and through
_gainloop.

References: SciPy's solve_discrete_lyapunov and the closed form b^2 q / (1 - a^2) for the
doubling; kalman_hot_loop and statsmodels (a linear measurement) and the NumPy extended filter of
kalman_reference (an exponential one) for the extended filter, whose callbacks come from the
compiled fixture ekf_callbacks.c and, once, from Python through ctypes.
"""
import ctypes as ct
import inspect

import numpy as np
import pytest
from scipy.linalg import solve_discrete_lyapunov

import kvn_ctypes as kc
from kalman_reference import reference_ekf, statsmodels_model, sym, system


def stable(n, k, rho, seed):
    rng = np.random.default_rng(seed)
    A = rng.standard_normal((n, n))
    A *= rho / max(abs(np.linalg.eigvals(A)))
    G = rng.standard_normal((k, k))
    return A, rng.standard_normal((n, k)), G @ G.T + np.eye(k)


# ---- stationary covariance ----------------------------------------------------------------------

@pytest.mark.parametrize("n, k, rho", [(2, 1, 0.5), (5, 2, 0.9), (12, 3, 0.95), (20, 4, 0.99),
                                       (30, 30, 0.99)])
def test_stationary_matches_scipy(gainloop, n, k, rho):
    A, B, Q = stable(n, k, rho, seed=n)
    st, P = gainloop.stationary_covariance(A, B, Q)
    assert st == 0 and P.shape == (n, n)
    np.testing.assert_allclose(P, solve_discrete_lyapunov(A, B @ Q @ B.T), rtol=1e-10,
                               atol=1e-10 * abs(P).max())
    assert np.array_equal(P, P.T)


def test_stationary_scalar_closed_form(gainloop):
    a, b, q = 0.97, 2.0, 0.7
    st, P = gainloop.stationary_covariance([[a]], [[b]], [[q]])
    assert st == 0
    assert P[0, 0] == pytest.approx(b * b * q / (1 - a * a), rel=1e-12)


def test_stationary_zero_transition_is_bqbt(gainloop):
    _, B, Q = stable(4, 3, 0.5, seed=1)
    st, P = gainloop.stationary_covariance(np.zeros((4, 4)), B, Q)
    assert st == 0
    np.testing.assert_allclose(P, sym(B @ Q @ B.T), rtol=1e-14)


@pytest.mark.parametrize("rho, kw", [
    (0.99, dict(max_iterations=3)),      # 8 terms of a slowly converging series
    (1.01, {}),                          # unstable: the iterate overflows
    (0.5, dict(tolerance=-1.0)),         # a negative tolerance is never met
    (0.5, dict(tolerance=float("nan"))),
])
def test_stationary_no_convergence(gainloop, rho, kw):
    st, P = gainloop.stationary_covariance(*stable(6, 2, rho, seed=3), **kw)
    assert st == kc.KF_ERR_NO_CONVERGENCE and P.shape == (6, 6)


@pytest.mark.parametrize("max_iterations", [0, -5])
def test_stationary_without_rounds_leaves_bqbt(gainloop, max_iterations):
    A, B, Q = stable(3, 2, 0.5, seed=4)
    st, P = gainloop.stationary_covariance(A, B, Q, 1e-12, max_iterations)
    assert st == kc.KF_ERR_NO_CONVERGENCE
    np.testing.assert_allclose(P, sym(B @ Q @ B.T), rtol=1e-14)


def test_stationary_signature(gainloop):
    params = inspect.signature(gainloop.stationary_covariance).parameters
    assert list(params) == ["A", "B", "Q", "tolerance", "max_iterations"]
    assert params["tolerance"].default == 1e-12 and params["max_iterations"].default == 64
    assert "(status, P)" in gainloop.stationary_covariance.__doc__


@pytest.mark.parametrize("shapes, message", [
    (((0, 0), (0, 1), (1, 1)), "A and B must have positive state and shock dimensions."),
    (((2, 2), (2, 0), (0, 0)), "A and B must have positive state and shock dimensions."),
    (((2, 3), (2, 1), (1, 1)), "A must be square."),
    (((2, 2), (3, 1), (1, 1)), "B must have the same row count as A."),
    (((2, 2), (2, 1), (1, 2)), "Q must be square with dimension B.shape[1]."),
    (((2, 2), (2, 1), (2, 2)), "Q must be square with dimension B.shape[1]."),
])
def test_stationary_shape_messages(gainloop, shapes, message):
    A, B, Q = (np.zeros(shape) for shape in shapes)
    with pytest.raises(ValueError) as err:
        gainloop.stationary_covariance(A, B, Q)
    assert str(err.value) == message


def test_stationary_views_before_shapes(gainloop):
    with pytest.raises(ValueError, match="wrong number of dimensions"):
        gainloop.stationary_covariance(np.zeros(3), np.zeros((3, 3, 1)), np.zeros((5, 5)))


@pytest.fixture(scope="module")
def lib(gainloop):
    return kc.load(gainloop)


def lyapunov(lib, A, B, Q, ld, P, max_iterations=64, tolerance=1e-12):
    n, k = B.shape
    arena = np.full(lib.kf_stationary_covariance_arena_size(n, k).f64, np.nan)
    return lib.kf_stationary_covariance(kc.ptr(A), kc.ptr(B), kc.ptr(Q), max_iterations,
                                        kc.ptr(arena), kc.ptr(P), n, k, ld, tolerance)


def test_kernel_row_stride(lib):
    A, B, Q = stable(4, 2, 0.8, seed=5)
    P = np.full((4, 6), np.nan)
    assert lyapunov(lib, A, B, Q, 6, P) == 0
    np.testing.assert_allclose(P[:, :4], solve_discrete_lyapunov(A, B @ Q @ B.T), rtol=1e-10)
    assert np.all(P[:, 4:] == 0.0)


def test_kernel_short_stride_refused_untouched(lib):
    A, B, Q = stable(4, 2, 0.8, seed=5)
    P = np.full(16, 7.0)
    assert lyapunov(lib, A, B, Q, 3, P) == kc.KF_ERR_NO_CONVERGENCE
    assert np.all(P == 7.0)


def test_kernel_empty_state(lib):
    P = np.full(1, 7.0)
    empty = np.zeros((0, 0))
    st = lib.kf_stationary_covariance(kc.ptr(empty), kc.ptr(empty), kc.ptr(empty), 1, None,
                                      kc.ptr(P), 0, 0, 0, 0.0)
    assert st == 0 and P[0] == 7.0


@pytest.mark.parametrize("n, m, k", [(0, 0, 0), (1, 2, 3), (7, 3, 5)])
def test_arena_sizes(lib, n, m, k):
    req = lib.kf_stationary_covariance_arena_size(n, k)
    assert (req.f64, req.i64) == (n * (4 * n + k), 0)
    req = lib.ekf_arena_size(n, m, k)
    assert (req.f64, req.i64) == (n * (k + 6 * n + 2) + m * (5 * n + 2 * (m + k) + 6), 0)


# ---- extended filter ------------------------------------------------------------------------------

N, M, K, T = 4, 2, 3, 25


@pytest.fixture(scope="module")
def cb(c_fixture):
    lib = c_fixture("ekf_callbacks")
    lib.meas_count.restype = lib.jac_count.restype = ct.c_longlong

    class Callbacks:
        def addr(self, name):
            return ct.cast(getattr(lib, name), ct.c_void_p).value

        reset = lib.reset_counts

        def counts(self):
            return lib.meas_count(), lib.jac_count()

    return Callbacks()


@pytest.fixture
def s():
    s = system(N, M, K, T, seed=21)
    s["P0"] = s["P0"] + np.triu(np.full((N, N), 0.3), 1)  # not symmetric
    s["params"] = np.concatenate([[N, M], s["C"].ravel(), s["d"]])
    return s


def ekf(gainloop, cb, s, kind="linear", **kw):
    flags = dict(symmetrize=True, joseph_cov=False, jitter=0.0)
    flags.update(kw)
    return gainloop.ekf_hot_loop(cb.addr(kind + "_meas"), cb.addr(kind + "_jac"), s["A"],
                                 s["B"], s["params"], s["Q"], s["R"], s["y"], s["x0"], s["P0"],
                                 **flags)


@pytest.mark.parametrize("symmetrize", [True, False])
@pytest.mark.parametrize("joseph", [False, True])
def test_linear_measurement_matches_linear_filter(gainloop, cb, s, symmetrize, joseph):
    st, out = ekf(gainloop, cb, s, symmetrize=symmetrize, joseph_cov=joseph, return_shocks=True)
    P0 = sym(s["P0"]) if symmetrize else s["P0"]
    st_lin, lin = gainloop.kalman_hot_loop(T, (N, M, K), s["A"], s["B"], s["C"], s["d"],
                                           s["Q"], s["R"], s["y"], s["x0"], P0, symmetrize,
                                           joseph, 0.0, True)
    assert st == st_lin == 0
    for got, want in zip(out[:10], lin[:10]):
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
    assert out[10] == pytest.approx(lin[10], rel=1e-13)


@pytest.mark.parametrize("n, m, k", [(0, 2, 1), (3, 0, 2), (3, 2, 0)])
@pytest.mark.parametrize("joseph", [False, True])
def test_empty_dimensions_match_linear_filter(gainloop, cb, n, m, k, joseph):
    s = system(n, m, k, 4, seed=7)
    params = np.concatenate([[n, m], s["C"].ravel(), s["d"]])
    st, out = gainloop.ekf_hot_loop(cb.addr("linear_meas"), cb.addr("linear_jac"), s["A"],
                                    s["B"], params, s["Q"], s["R"], s["y"], s["x0"], s["P0"],
                                    True, joseph, 0.0, return_shocks=True)
    st_lin, lin = gainloop.kalman_hot_loop(4, (n, m, k), s["A"], s["B"], s["C"], s["d"],
                                           s["Q"], s["R"], s["y"], s["x0"], s["P0"], True,
                                           joseph, 0.0, True)
    assert st == st_lin == 0
    for got, want in zip(out[:10], lin[:10]):
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
    assert out[10] == pytest.approx(lin[10], rel=1e-13, abs=0.0)


def test_linear_measurement_matches_statsmodels(gainloop, cb, s):
    s["P0"] = sym(s["P0"])
    st, out = ekf(gainloop, cb, s)
    assert st == 0
    assert out[10] == pytest.approx(statsmodels_model(s).loglike(), rel=1e-11)


def exp_model(s):
    C, d = s["C"], s["d"]
    return (lambda x: d * np.exp(C @ x)), (lambda x: (d * np.exp(C @ x))[:, None] * C)


@pytest.mark.parametrize("kw", [dict(), dict(joseph_cov=True, jitter=1e-3),
                                dict(symmetrize=False, compute_y_filt=False)])
def test_exponential_measurement_matches_numpy(gainloop, cb, s, kw):
    s["A"] = 0.3 * s["A"]
    s["x0"] = 0.1 * s["x0"]
    s["C"] = 0.3 * s["C"]
    s["d"] = np.abs(s["d"]) + 0.5
    s["params"] = np.concatenate([[N, M], s["C"].ravel(), s["d"]])
    s["y"] = s["d"] * np.exp(0.2 * np.random.default_rng(2).standard_normal((T, M)))
    st, out = ekf(gainloop, cb, s, "exp", return_shocks=True, **kw)
    ref = reference_ekf(s, *exp_model(s), symmetrize=kw.get("symmetrize", True),
                        joseph=kw.get("joseph_cov", False), jitter=kw.get("jitter", 0.0),
                        y_filt=kw.get("compute_y_filt", True))
    assert st == 0
    for name, got in zip(kc.KF_HISTORY, out[:10]):
        np.testing.assert_allclose(got, ref[name], rtol=1e-9, atol=1e-11, err_msg=name)
    assert out[10] == pytest.approx(ref["loglik"], rel=1e-11)


@pytest.mark.parametrize("n, m", [(n, m) for n in range(1, 10) for m in range(1, 6)])
def test_every_fixed_size_copy(gainloop, cb, n, m):
    """Small models run copies of the loop with n and m fixed at compile time (n <= 8,
    m <= 4); one size past each bound runs the generic loop. Symmetrisation alternates, so
    that both ways of forming (P H^T)^T are covered, and so does the Joseph update."""
    s = system(n, m, 2, 5, seed=n * 10 + m)
    s["params"] = np.concatenate([[n, m], s["C"].ravel(), s["d"]])
    symmetrize, joseph = (n + m) % 2 == 0, n % 3 == 0
    st, out = ekf(gainloop, cb, s, symmetrize=symmetrize, joseph_cov=joseph, return_shocks=True)
    C, d = s["C"], s["d"]
    ref = reference_ekf(s, lambda x: C @ x + d, lambda x: C, symmetrize=symmetrize,
                        joseph=joseph)
    assert st == 0
    for name, got in zip(kc.KF_HISTORY, out[:10]):
        np.testing.assert_allclose(got, ref[name], rtol=1e-10, atol=1e-12, err_msg=name)
    assert out[10] == pytest.approx(ref["loglik"], rel=1e-12)


@pytest.mark.parametrize("kw, per_period", [
    (dict(), (2, 1)),
    (dict(compute_y_filt=False), (1, 1)),
    (dict(store_history=False), (1, 1)),
])
def test_callback_counts(gainloop, cb, s, kw, per_period):
    cb.reset()
    st, out = ekf(gainloop, cb, s, **kw)
    assert st == 0 and cb.counts() == (per_period[0] * T, per_period[1] * T)
    if kw.get("compute_y_filt") is False:
        assert np.all(out[5] == 0.0)


def test_no_period_calls_nothing(gainloop, cb, s):
    s["y"] = s["y"][:0]
    cb.reset()
    st, out = ekf(gainloop, cb, s)
    assert (st, out[10], cb.counts()) == (0, 0.0, (0, 0))
    assert all(a.shape[0] == 0 for a in out[:10])


def test_not_positive_definite(gainloop, cb, s):
    s["R"] = -10.0 * np.eye(M)
    st, out = ekf(gainloop, cb, s)
    assert st == kc.KF_ERR_NOT_POSDEF and out[10] == 0.0 and not out[0].any()


def test_not_positive_definite_in_the_third_period(gainloop, cb, s):
    """A failure keeps the log-likelihood and the rows of the periods before it, as the linear
    filter does, and leaves the failing period's rows untouched."""
    s["Q"], s["R"], s["P0"] = 0.01 * s["Q"], -np.eye(M), 10.0 * np.eye(N)
    st, out = ekf(gainloop, cb, s, return_shocks=True)
    st_lin, lin = gainloop.kalman_hot_loop(T, (N, M, K), s["A"], s["B"], s["C"], s["d"],
                                           s["Q"], s["R"], s["y"], s["x0"], s["P0"], True,
                                           False, 0.0, True)
    assert st == st_lin == kc.KF_ERR_NOT_POSDEF
    assert out[10] == pytest.approx(lin[10], rel=1e-13) and out[10] != 0.0
    for got, want in zip(out[:10], lin[:10]):
        np.testing.assert_allclose(got[:2], want[:2], rtol=1e-12, atol=1e-12)
        assert got[:2].any() and not got[2:].any()


SENTINEL = -12345.0


@pytest.mark.parametrize("flag", [2, -1])
@pytest.mark.parametrize("joseph", [0, 7])
def test_kernel_flags_and_buffers(gainloop, lib, cb, s, flag, joseph):
    """Called by address, the kernel reads any nonzero flag as on and stays inside an arena of
    ekf_arena_size and history rows of T."""
    n_par = s["params"].size
    inp = kc.ekf_inputs(kc.kf_vector_fn(cb.addr("linear_meas")),
                        kc.kf_vector_fn(cb.addr("linear_jac")),
                        *(kc.ptr(s[key]) for key in ("A", "B", "params", "Q", "R", "y", "x0",
                                                     "P0")),
                        T, N, M, K, n_par, 0.0, flag, joseph, flag, flag, flag)
    shapes = {"x_pred": (N,), "x_filt": (N,), "P_pred": (N, N), "P_filt": (N, N), "S": (M, M),
              "eps_hat": (K,)}
    hist = {name: np.full((T + 1,) + shapes.get(name, (M,)), SENTINEL) for name in kc.KF_HISTORY}
    loglik = np.full(1, SENTINEL)
    outp = kc.kf_outputs(*(kc.ptr(hist[name]) for name in kc.KF_HISTORY), kc.ptr(loglik))
    size = lib.ekf_arena_size(N, M, K).f64
    arena = np.full(size + 8, np.nan)
    arena[size:] = SENTINEL
    st = lib.ekf_hot_loop(ct.byref(inp), kc.ptr(arena), ct.byref(outp))
    assert st == 0 and (arena[size:] == SENTINEL).all()
    _, want = ekf(gainloop, cb, s, joseph_cov=bool(joseph), return_shocks=True)
    for name, ref in zip(kc.KF_HISTORY, want[:10]):
        assert (hist[name][T] == SENTINEL).all(), name
        np.testing.assert_array_equal(hist[name][:T], ref, err_msg=name)
    assert loglik[0] == want[10]


def test_ekf_signature(gainloop):
    params = inspect.signature(gainloop.ekf_hot_loop).parameters
    assert list(params) == ["meas_addr", "jac_addr", "A", "B", "calib_params", "Q", "R", "y",
                            "x0", "P0", "symmetrize", "joseph_cov", "jitter", "compute_y_filt",
                            "return_shocks", "store_history"]
    assert [params[p].default for p in ("compute_y_filt", "return_shocks", "store_history")] == [
        True, False, True]
    assert "kf_vector_fn" in gainloop.ekf_hot_loop.__doc__


class Uncoercible:
    """Has a shape, but NumPy cannot make float64 of it."""
    shape = (T, M)

    def __array__(self, *args, **kwargs):
        raise AssertionError("coerced before the address check")


@pytest.mark.parametrize("which", ["meas", "jac", "both"])
def test_zero_address_refused_before_coercion(gainloop, cb, s, which):
    meas = 0 if which in ("meas", "both") else cb.addr("linear_meas")
    jac = 0 if which in ("jac", "both") else cb.addr("linear_jac")
    with pytest.raises(ValueError) as err:
        gainloop.ekf_hot_loop(meas, jac, s["A"], s["B"], s["params"], s["Q"], s["R"],
                              Uncoercible(), s["x0"], s["P0"], True, False, 0.0)
    assert str(err.value) == ("ekf_hot_loop requires nonzero measurement and jacobian "
                              "function addresses.")


def test_raw_shapes_read_first(gainloop, cb, s):
    args = [s["A"], s["B"], s["params"], s["Q"], s["R"], s["y"], s["x0"], s["P0"], True, False,
            0.0]
    with pytest.raises(OverflowError, match="can't convert negative value to size_t"):
        gainloop.ekf_hot_loop(-1, 1, *args)
    args[0] = s["A"].tolist()
    with pytest.raises(AttributeError):  # a list has no shape, even though NumPy takes it
        gainloop.ekf_hot_loop(0, 0, *args)
    args[0] = s["A"].astype(np.float32)
    st, _ = gainloop.ekf_hot_loop(cb.addr("linear_meas"), cb.addr("linear_jac"), *args)
    assert st == 0


@pytest.mark.parametrize("name, bad, message", [
    ("A", np.eye(N)[:, :-1], "A must have shape (n, n)."),
    ("B", np.zeros((N + 1, K)), "B must have shape (n, k)."),
    ("Q", np.eye(K - 1), "Q must have shape (k, k)."),
    ("R", np.eye(M + 1), "R must have shape (m, m)."),
    ("x0", np.zeros(N - 1), "x0 must have shape (n,)."),
    ("P0", np.eye(N + 1), "P0 must have shape (n, n)."),
])
def test_shapes_checked_against_dimensions(gainloop, cb, s, name, bad, message):
    s[name] = bad
    with pytest.raises(ValueError) as err:
        ekf(gainloop, cb, s)
    assert str(err.value) == message


class Misreported:
    """An array whose `shape` attribute disagrees with its data."""

    def __init__(self, data, shape):
        self.data, self.shape = data, shape

    def __array__(self, dtype=None, copy=None):
        return self.data


@pytest.mark.parametrize("name, shape, message", [
    ("y", (T + 5, M), "y must have shape (T, m)."),
    ("params", (3,), "calib_params must have shape (n_params,)."),
])
def test_raw_shapes_checked_against_data(gainloop, cb, s, name, shape, message):
    s[name] = Misreported(s[name], shape)
    with pytest.raises(ValueError) as err:
        ekf(gainloop, cb, s)
    assert str(err.value) == message


def test_python_callbacks_through_ctypes(gainloop, cb, s):
    """ctypes callbacks take the interpreter lock themselves, so they also work while the
    kernel runs with it released; without parameters the kernel hands them a null pointer."""
    C, d = s["C"], s["d"]
    seen = []

    @kc.kf_vector_fn
    def meas(x, params, out):
        seen.append(bool(params))
        out_ = np.ctypeslib.as_array(out, (M,))
        out_[:] = C @ np.ctypeslib.as_array(x, (N,)) + d

    @kc.kf_vector_fn
    def jac(x, params, out):
        np.ctypeslib.as_array(out, (M, N))[:] = C

    addr = lambda f: ct.cast(f, ct.c_void_p).value  # noqa: E731
    st, out = gainloop.ekf_hot_loop(addr(meas), addr(jac), s["A"], s["B"], np.zeros(0), s["Q"],
                                    s["R"], s["y"], s["x0"], s["P0"], True, False, 0.0)
    _, want = ekf(gainloop, cb, s)
    assert st == 0 and len(seen) == 2 * T and not any(seen)
    np.testing.assert_allclose(out[10], want[10], rtol=1e-13)
    np.testing.assert_allclose(out[1], want[1], rtol=1e-12, atol=1e-13)
