"""The _gainloop module and the argument, history and shape rules of kalman_hot_loop."""
import inspect

import numpy as np
import pytest

from kalman_reference import HISTORY, reference_filter, system

N, M, K, T = 3, 2, 2, 6


@pytest.fixture
def s():
    return system(N, M, K, T, seed=11)


def call(gainloop, s, T=T, nmk=(N, M, K), **kw):
    flags = dict(symmetrize=True, joseph_cov=False, jitter=0.0)
    flags.update(kw)
    return gainloop.kalman_hot_loop(T, nmk, s["A"], s["B"], s["C"], s["d"], s["Q"], s["R"],
                                    s["y"], s["x0"], s["P0"], **flags)


def shapes(out):
    return [a.shape for a in out[:10]]


def history_shapes(rows, shock_rows, n=N, m=M, k=K):
    return [(rows, n), (rows, n), (rows, n, n), (rows, n, n), (rows, m), (rows, m), (rows, m),
            (rows, m), (rows, m, m), (shock_rows, k)]


def test_module_namespace(gainloop):
    names = [name for name in vars(gainloop) if not name.startswith("__") or name == "__test__"]
    order = ["np", "kalman_hot_loop", "stationary_covariance", "ekf_hot_loop", "ukf_hot_loop",
             "__test__"]
    assert names == [name for name in order if hasattr(gainloop, name)]
    assert names[:4] == order[:4]
    assert gainloop.np is np and gainloop.__test__ == {}
    assert "kf_hot_loop" in gainloop.__doc__ and "KalmanFilter.run" in gainloop.__doc__
    assert "(status, out)" in gainloop.kalman_hot_loop.__doc__


def test_signature_and_defaults(gainloop, s):
    params = inspect.signature(gainloop.kalman_hot_loop).parameters
    assert list(params) == ["T", "nmk", "A", "B", "C", "d", "Q", "R", "y", "x0", "P0",
                            "symmetrize", "joseph_cov", "jitter", "return_shocks",
                            "store_history"]
    assert params["return_shocks"].default is False and params["store_history"].default is True
    # Fourteen positional arguments: no shocks, full history.
    st, out = gainloop.kalman_hot_loop(T, (N, M, K), s["A"], s["B"], s["C"], s["d"], s["Q"],
                                       s["R"], s["y"], s["x0"], s["P0"], 1, 0, 0.0)
    assert st == 0 and shapes(out) == history_shapes(T, 0)


def test_result_is_status_and_eleven_items(gainloop, s):
    st, out = call(gainloop, s, return_shocks=True)
    assert type(st) is int and st == 0
    assert len(out) == 11 and type(out[10]) is float
    assert all(a.dtype == np.float64 and a.flags.c_contiguous for a in out[:10])
    ref = reference_filter(s)
    assert out[10] == pytest.approx(ref["loglik"], rel=1e-12)
    for name, a in zip(HISTORY, out):
        np.testing.assert_allclose(a, ref[name], rtol=1e-10, atol=1e-12, err_msg=name)


# (T, store_history, return_shocks) -> history rows, shock rows
HISTORY_RULES = [
    (T, True, True, T, T),
    (T, True, False, T, 0),
    (T, False, True, 0, 0),
    (0, True, True, 0, 0),
    (-4, False, True, 0, 0),
]


@pytest.mark.parametrize("t, store, shocks, rows, shock_rows", HISTORY_RULES, ids=str)
def test_history_rows(gainloop, s, t, store, shocks, rows, shock_rows):
    st, out = call(gainloop, s, T=t, store_history=store, return_shocks=shocks)
    assert st == 0
    assert shapes(out) == history_shapes(rows, shock_rows)
    expected = reference_filter(s, T=t)["loglik"] if t > 0 else 0.0
    assert out[10] == pytest.approx(expected, rel=1e-12)


def test_negative_T_with_history_fails_in_numpy(gainloop, s):
    with pytest.raises(ValueError, match="negative dimensions"):
        call(gainloop, s, T=-1)


@pytest.mark.parametrize("n, m, k", [(0, 2, 2), (3, 0, 2), (3, 2, 0)], ids=str)
def test_zero_width_dimensions(gainloop, n, m, k):
    s = system(n, m, k, T, seed=12)
    st, out = call(gainloop, s, nmk=(n, m, k), return_shocks=True)
    assert st == 0
    assert shapes(out) == history_shapes(T, T, n, m, k)
    assert out[10] == pytest.approx(reference_filter(s)["loglik"], rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("nmk", [[N, M, K], (N, M, K), np.array([N, M, K]),
                                 {0: N, 1: M, 2: K}, (N, M, K, 99)],
                         ids=["list", "tuple", "int64-array", "mapping", "extra-item"])
def test_nmk_forms(gainloop, s, nmk):
    expected = call(gainloop, s)[1][10]
    st, out = call(gainloop, s, nmk=nmk)
    assert st == 0 and out[10] == expected


@pytest.mark.parametrize("nmk, error, message", [
    ((N, M), ValueError, r"^nmk must have at least three items \(n, m, k\)\.$"),
    ([], ValueError, r"^nmk must have at least three items \(n, m, k\)\.$"),
    (np.array([N, M]), ValueError, r"^nmk must have at least three items \(n, m, k\)\.$"),
    (3, TypeError, "not subscriptable"),
    ((N, "2", K), TypeError, "integer"),
], ids=["pair", "empty", "short-array", "int", "str-item"])
def test_nmk_refused(gainloop, s, nmk, error, message):
    with pytest.raises(error, match=message):
        call(gainloop, s, nmk=nmk)


def test_read_only_y_is_accepted(gainloop, s):
    expected = call(gainloop, s)[1][10]
    s["y"].setflags(write=False)
    st, out = call(gainloop, s)
    assert st == 0 and out[10] == expected


def test_read_only_A_is_refused(gainloop, s):
    s["A"].setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):
        call(gainloop, s)


def test_arrays_are_coerced(gainloop, s):
    expected = call(gainloop, s)[1][10]
    s["A"] = s["A"].tolist()                        # nested list
    s["P0"] = np.asfortranarray(s["P0"])            # not C-contiguous
    s["y"] = np.repeat(s["y"], 2, axis=0)[::2]      # strided view
    s["d"] = s["d"].astype(np.longdouble)           # another float type
    st, out = call(gainloop, s)
    assert st == 0 and out[10] == pytest.approx(expected, rel=1e-15)


def test_y_may_have_more_rows_than_T(gainloop, s):
    st, out = call(gainloop, s, T=T - 2)
    assert st == 0 and out[0].shape == (T - 2, N)
    assert out[10] == pytest.approx(reference_filter(s, T=T - 2)["loglik"], rel=1e-12)


# Each array checked against n, m, k and T before anything is allocated.
SHAPE_CASES = [
    ("A", (N, N + 1), "A must have shape (n, n)."),
    ("A", (N + 1, N), "A must have shape (n, n)."),
    ("B", (N, K + 1), "B must have shape (n, k)."),
    ("C", (M, N - 1), "C must have shape (m, n)."),
    ("C", (M + 1, N), "C must have shape (m, n)."),
    ("d", (M + 1,), "d must have shape (m,)."),
    ("Q", (K, K - 1), "Q must have shape (k, k)."),
    ("R", (M - 1, M), "R must have shape (m, m)."),
    ("y", (T - 1, M), "y must have m columns and at least T rows."),
    ("y", (T, M + 1), "y must have m columns and at least T rows."),
    ("y", (T, M - 1), "y must have m columns and at least T rows."),
    ("x0", (N - 1,), "x0 must have shape (n,)."),
    ("P0", (N, N - 1), "P0 must have shape (n, n)."),
]


@pytest.mark.parametrize("name, shape, message", SHAPE_CASES,
                         ids=[f"{c[0]}{c[1]}" for c in SHAPE_CASES])
def test_shape_checks(gainloop, s, name, shape, message):
    s[name] = np.ones(shape)
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(").replace(")", r"\)")
                       .replace(".", r"\.") + "$"):
        call(gainloop, s)


def test_shape_checks_run_in_parameter_order(gainloop, s):
    s["P0"] = np.ones((1, 1))
    s["B"] = np.ones((1, 1))
    with pytest.raises(ValueError, match=r"^B must"):
        call(gainloop, s)


def test_view_errors_come_before_shape_checks(gainloop, s):
    # A 1-D P0 fails its view even though B (earlier) has the wrong shape.
    s["B"] = np.ones((1, 1))
    s["P0"] = np.ones(N * N)
    with pytest.raises(ValueError, match="wrong number of dimensions"):
        call(gainloop, s)


def test_negative_dimension_is_a_shape_error(gainloop, s):
    with pytest.raises(ValueError, match=r"^A must have shape"):
        call(gainloop, s, nmk=(-1, M, K))


def test_scalar_conversion_fails_before_nmk_is_read(gainloop, s):
    with pytest.raises(TypeError):
        call(gainloop, s, nmk=None, jitter="x")


class _Truthless:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


@pytest.mark.parametrize("kw, rows", [
    (dict(store_history=None), 0),            # bint: None is false
    (dict(store_history=[]), 0),              # any other object: its truth value
    (dict(store_history="yes"), T),
    (dict(store_history=np.float64(0.5)), T),
    (dict(T=2.9), 2),                         # int64: through __int__, toward zero
    (dict(T=np.int32(4)), 4),
    (dict(T=True), 1),
])
def test_scalar_conversions(gainloop, s, kw, rows):
    st, out = call(gainloop, s, **kw)
    assert st == 0 and out[0].shape == (rows, N)


@pytest.mark.parametrize("kw, error, message", [
    (dict(T="3"), TypeError, "an integer is required"),
    (dict(T=2**63), OverflowError, None),
    (dict(store_history=_Truthless()), ZeroDivisionError, "no truth value"),
    (dict(jitter="x"), TypeError, None),
])
def test_scalar_conversion_errors(gainloop, s, kw, error, message):
    with pytest.raises(error) as err:
        call(gainloop, s, **kw)
    if message is not None:
        assert str(err.value) == message


def test_failure_status_is_returned_not_raised(gainloop):
    # S stops being positive definite in period 2: -1102 with the first two periods' log-
    # likelihood and the zeros of np.zeros in every history row from period 2 on.
    from test_kalman_filter import LN_2PI, unobserved_shift_system
    s = unobserved_shift_system(T=5)
    st, out = gainloop.kalman_hot_loop(5, (2, 1, 1), s["A"], s["B"], s["C"], s["d"], s["Q"],
                                       s["R"], s["y"], s["x0"], s["P0"], True, False, 0.0)
    assert st == -1102
    v = np.array([0.5, 1.0])
    assert out[10] == pytest.approx(np.sum(-0.5 * (LN_2PI + v * v)), rel=1e-15)
    np.testing.assert_array_equal(out[2][0], s["P0"])  # period 0 was written
    for a in out[:9]:
        assert not np.any(a[2:])


@pytest.mark.parametrize("zeros, message", [
    (lambda shape, dtype: np.zeros((1,) * len(shape), dtype), "wrong shape"),
    (lambda shape, dtype: None, "wrong shape"),
    (lambda shape, dtype: np.zeros(shape[1:] or (1,), dtype), "wrong number of dimensions"),
])
def test_outputs_from_a_rebound_numpy_are_checked(gainloop, s, monkeypatch, zeros, message):
    # The kernel writes T rows into every history array (and the shock estimates): whatever
    # else NumPy hands back must be refused before the kernel runs.
    import types
    fake = types.SimpleNamespace(ascontiguousarray=np.ascontiguousarray, float64=np.float64,
                                 empty=np.empty, zeros=zeros)
    monkeypatch.setattr(gainloop, "np", fake)
    with pytest.raises(ValueError, match=message):
        call(gainloop, s, return_shocks=True)


def test_shock_output_from_a_rebound_numpy_is_checked(gainloop, s, monkeypatch):
    import types
    calls = []

    def zeros(shape, dtype):  # eps_hat is the tenth array allocated
        calls.append(shape)
        return None if len(calls) == 10 else np.zeros(shape, dtype)

    fake = types.SimpleNamespace(ascontiguousarray=np.ascontiguousarray, float64=np.float64,
                                 empty=np.empty, zeros=zeros)
    monkeypatch.setattr(gainloop, "np", fake)
    with pytest.raises(ValueError, match="wrong shape"):
        call(gainloop, s, return_shocks=True)
    assert calls[-1] == (T, K)


def test_misaligned_inputs_give_identical_results(gainloop, s, misaligned):
    moved = {name: misaligned(a) for name, a in s.items() if isinstance(a, np.ndarray)}
    st, out = call(gainloop, dict(s, **moved), return_shocks=True)
    st_ref, ref = call(gainloop, s, return_shocks=True)
    assert st == st_ref == 0 and out[10] == ref[10]
    for a, b in zip(out[:10], ref[:10]):
        np.testing.assert_array_equal(a, b)
