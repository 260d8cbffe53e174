"""Monte Carlo transform kernels and their stage runners, against NumPy.

References: np.log, np.diff, standardising by NumPy's mean and std with the same ddof, and
rolling moments over sliding_window_view windows."""
import ctypes as ct

import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view

import kvn_ctypes as K
from mc_harness import OneStage

BAD = K.TRANSFORM_BAD_SHAPE
SENT = 4242.0


@pytest.fixture(scope="module")
def lib(mc_tests):
    return K.load(mc_tests)


@pytest.fixture(scope="module")
def fx(c_fixture):
    lib = c_fixture("mc_stages")
    lib.fx_stage_layout.restype = ct.c_int64
    lib.fx_stage_layout.argtypes = [K.i64p]
    return lib


@pytest.fixture(scope="module")
def panel():
    rng = np.random.default_rng(7)
    return np.ascontiguousarray(rng.lognormal(size=(40, 3)) + 0.5)


def P(a):
    return K.ptr(a)


def test_ctypes_mirror_matches_header_layout(fx):
    got = np.zeros(256, dtype=np.int64)
    n = fx.fx_stage_layout(K.ptr(got, K.i64p))
    expected = []
    for rec in K.MC_STAGE_RECORDS:
        expected.append(ct.sizeof(rec))
        expected.extend(getattr(rec, name).offset for name, _ in rec._fields_)
    assert got[:n].tolist() == expected


# ---- kernels against NumPy --------------------------------------------------------------------

def windows(x, w):
    return sliding_window_view(x, w, axis=0)  # (n - w + 1, p, w)


@pytest.mark.parametrize("ddof", [0, 1, 5])
def test_standardize_matches_numpy(lib, panel, ddof):
    n, p = panel.shape
    out, scratch = np.empty_like(panel), np.empty(2 * p)
    assert lib.kvn_standardize_ax0(P(panel), ddof, n, p, P(scratch), P(out)) == 0
    ref = (panel - panel.mean(axis=0)) / panel.std(axis=0, ddof=ddof)
    np.testing.assert_allclose(out, ref, rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(scratch[:p], panel.mean(axis=0), rtol=1e-14)
    np.testing.assert_allclose(scratch[p:], 1 / panel.std(axis=0, ddof=ddof), rtol=1e-13)


def test_standardize_constant_column_is_zero(lib, panel):
    x = panel.copy()
    x[:, 1] = 3.25
    out, scratch = np.empty_like(x), np.empty(2 * x.shape[1])
    assert lib.kvn_standardize_ax0(P(x), 1, *x.shape, P(scratch), P(out)) == 0
    assert np.all(out[:, 1] == 0.0)


def test_log_and_log_diff_match_numpy(lib, panel):
    n, p = panel.shape
    out = np.empty_like(panel)
    assert lib.kvn_log(P(panel), n, p, P(out), -0.25) == 0
    np.testing.assert_allclose(out, np.log(panel - 0.25), rtol=1e-15, atol=0)
    prev, d = np.empty(p), np.empty((n - 1, p))
    assert lib.kvn_log_diff(P(panel), n, p, P(prev), P(d), 0.5) == 0
    np.testing.assert_allclose(d, np.diff(np.log(panel + 0.5), axis=0), rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(prev, np.log(panel[-1] + 0.5), rtol=1e-15)


def test_log_has_no_domain_check(lib):
    x = np.array([[0.0, -1.0]])
    out = np.empty_like(x)
    assert lib.kvn_log(P(x), 1, 2, P(out), 0.0) == 0
    assert out[0, 0] == -np.inf and np.isnan(out[0, 1])


def test_log_diff_of_one_row_writes_only_prev(lib):
    x = np.array([[np.e, 1.0]])
    prev, out = np.full(2, SENT), np.full(2, SENT)
    assert lib.kvn_log_diff(P(x), 1, 2, P(prev), P(out), 0.0) == 0
    np.testing.assert_allclose(prev, [1.0, 0.0])
    assert np.all(out == SENT)


@pytest.mark.parametrize("d", [1, 2, 3, 39, 40, 45])
def test_diff_matches_numpy_bit_for_bit(lib, panel, d):
    n, p = panel.shape
    out, state = np.full((max(n - d, 0) + 1, p), SENT), np.empty(d * p)
    assert lib.kvn_diff(P(panel), d, n, p, P(state), P(out)) == 0
    ref = np.diff(panel, n=d, axis=0)
    assert np.array_equal(out[:len(ref)], ref)
    assert np.all(out[len(ref):] == SENT)


def test_diff_worked_example_and_null_output(lib):
    x = np.array([1.0, 4.0, 9.0, 16.0])
    out, state = np.empty(2), np.empty(2)
    assert lib.kvn_diff(P(x), 2, 4, 1, P(state), P(out)) == 0
    assert out.tolist() == [2.0, 2.0]
    state2 = np.empty(2)
    assert lib.kvn_diff(P(x), 2, 4, 1, P(state2), None) == 0
    assert state2.tolist() == state.tolist() == [16.0, 7.0]


@pytest.mark.parametrize("w", [1, 2, 7, 40])
def test_rolling_mean_matches_numpy(lib, panel, w):
    n, p = panel.shape
    out, sums = np.empty((n - w + 1, p)), np.empty(p)
    assert lib.kvn_rolling_mean(P(panel), n, p, w, P(sums), P(out)) == 0
    np.testing.assert_allclose(out, windows(panel, w).mean(axis=-1), rtol=1e-13)


@pytest.mark.parametrize("w, ddof", [(2, 0), (2, 1), (7, 1), (7, 3), (40, 0), (1, 0)])
@pytest.mark.parametrize("root", [False, True])
def test_rolling_moments_match_numpy(lib, panel, w, ddof, root):
    n, p = panel.shape
    out, scratch = np.empty((n - w + 1, p)), np.empty(2 * p)
    fn = lib.kvn_rolling_std if root else lib.kvn_rolling_var
    assert fn(P(panel), n, p, w, ddof, P(scratch), P(out)) == 0
    win = windows(panel, w)
    ref = win.std(axis=-1, ddof=ddof) if root else win.var(axis=-1, ddof=ddof)
    np.testing.assert_allclose(out, ref, rtol=1e-9, atol=1e-13)
    if w == 1:
        assert np.all(out == 0.0)


def test_rolling_variance_after_nan_is_zero(lib, panel):
    x = panel[:12].copy()
    x[5, 0] = np.nan
    n, p = x.shape
    w = 3
    out, scratch = np.empty((n - w + 1, p)), np.empty(2 * p)
    assert lib.kvn_rolling_var(P(x), n, p, w, 1, P(scratch), P(out)) == 0
    ref = windows(x, w).var(axis=-1, ddof=1)
    np.testing.assert_allclose(out[:3, 0], ref[:3, 0], rtol=1e-9)
    assert np.all(out[3:, 0] == 0.0)  # the first window holding the NaN and every later one
    np.testing.assert_allclose(out[:, 1:], ref[:, 1:], rtol=1e-9)


BAD_SHAPES = [
    ("standardize", (3, 2, 3)), ("standardize", (0, 2, 0)), ("standardize", (3, 0, 0)),
    ("log", (0, 2)), ("log", (2, 0)), ("log_diff", (0, 1)),
    ("diff", (3, 1, 0)), ("diff", (0, 1, 1)), ("diff", (3, 0, 1)),
    ("rolling_mean", (3, 1, 4)), ("rolling_mean", (3, 1, 0)), ("rolling_mean", (3, 0, 2)),
    ("rolling_var", (3, 1, 2, 2)), ("rolling_var", (3, 1, 4, 0)),
    ("rolling_std", (3, 1, 2, 2)), ("rolling_std", (3, 1, 0, -1)),
    ("standardize", (3, 1, -(2**63))),  # n - ddof overflows: still a valid count
]


def call_kernel(lib, kind, x, dims, scratch, out):
    if kind == "standardize":
        n, p, ddof = dims
        return lib.kvn_standardize_ax0(P(x), ddof, n, p, P(scratch), P(out))
    if kind == "log":
        return lib.kvn_log(P(x), *dims, P(out), 0.0)
    if kind == "log_diff":
        return lib.kvn_log_diff(P(x), *dims, P(scratch), P(out), 0.0)
    if kind == "diff":
        n, p, d = dims
        return lib.kvn_diff(P(x), d, n, p, P(scratch), P(out))
    if kind == "rolling_mean":
        return lib.kvn_rolling_mean(P(x), *dims, P(scratch), P(out))
    return getattr(lib, f"kvn_{kind}")(P(x), *dims, P(scratch), P(out))


@pytest.mark.parametrize("kind, dims", BAD_SHAPES)
def test_bad_shapes_write_nothing(lib, kind, dims):
    x = np.ones(16)
    scratch, out = np.full(16, SENT), np.full(16, SENT)
    st = call_kernel(lib, kind, x, dims, scratch, out)
    if dims == (3, 1, -(2**63)):
        assert st == 0  # a huge negative ddof is valid; its divisor must not wrap
        np.testing.assert_allclose(out[:3], 0.0)
        return
    assert st == BAD
    assert np.all(scratch == SENT) and np.all(out == SENT)


def test_arena_sizes(lib):
    n, p = 100, 3
    got = {
        "standardize": lib.kvn_standardize_ax0_arena_size(n, p),
        "log": lib.kvn_log_arena_size(n, p),
        "log_diff": lib.kvn_log_diff_arena_size(n, p),
        "diff": lib.kvn_diff_arena_size(n, p, 4),
        "rolling_mean": lib.kvn_rolling_mean_arena_size(n, p, 20),
        "rolling_var": lib.kvn_rolling_var_arena_size(n, p, 20),
        "rolling_std": lib.kvn_rolling_std_arena_size(n, p, 999),
    }
    want = {"standardize": 306, "log": 300, "log_diff": 303, "diff": 312, "rolling_mean": 303,
            "rolling_var": 306, "rolling_std": 306}
    assert {k: (v.f64, v.i64) for k, v in got.items()} == {k: (v, 0) for k, v in want.items()}
    # Absurd dimensions wrap instead of trapping.
    wrap = (((2**62 + 1) * 4 + 2**63) % 2**64) - 2**63
    assert lib.kvn_diff_arena_size(2**62, 4, 1).f64 == wrap


# ---- runners ----------------------------------------------------------------------------------

RUNNERS = [
    # (runner, payload, kernel reference, output rows)
    ("standardize", K.kvn_mc_standardize_payload(n=40, p=3, ddof=1),
     lambda x: (x - x.mean(0)) / x.std(0, ddof=1), 40),
    ("log", K.kvn_mc_log_payload(n=40, p=3, shift=0.5), lambda x: np.log(x + 0.5), 40),
    ("log_diff", K.kvn_mc_log_diff_payload(n=40, p=3, shift=0.0),
     lambda x: np.diff(np.log(x), axis=0), 39),
    ("diff", K.kvn_mc_diff_payload(n=40, p=3, d=2), lambda x: np.diff(x, n=2, axis=0), 38),
    ("rolling_mean", K.kvn_mc_rolling_mean_payload(n=40, p=3, window=5),
     lambda x: windows(x, 5).mean(-1), 36),
    ("rolling_var", K.kvn_mc_rolling_var_payload(n=40, p=3, window=5, ddof=1),
     lambda x: windows(x, 5).var(-1, ddof=1), 36),
    ("rolling_std", K.kvn_mc_rolling_std_payload(n=40, p=3, window=5, ddof=0),
     lambda x: windows(x, 5).std(-1), 36),
]
SIZERS = {"standardize": lambda lib, q: lib.kvn_standardize_ax0_arena_size(q.n, q.p),
          "log": lambda lib, q: lib.kvn_log_arena_size(q.n, q.p),
          "log_diff": lambda lib, q: lib.kvn_log_diff_arena_size(q.n, q.p),
          "diff": lambda lib, q: lib.kvn_diff_arena_size(q.n, q.p, q.d),
          "rolling_mean": lambda lib, q: lib.kvn_rolling_mean_arena_size(q.n, q.p, q.window),
          "rolling_var": lambda lib, q: lib.kvn_rolling_var_arena_size(q.n, q.p, q.window),
          "rolling_std": lambda lib, q: lib.kvn_rolling_std_arena_size(q.n, q.p, q.window)}


@pytest.mark.parametrize("name, payload, ref, rows", RUNNERS, ids=[r[0] for r in RUNNERS])
def test_runner_in_exact_arena(lib, panel, name, payload, ref, rows):
    size = SIZERS[name](lib, payload)
    st = OneStage(lib, f"kvn_mc_{name}_runner", payload, size.f64, rows * 3)
    st.stage_inputs(panel)
    st.run()
    np.testing.assert_allclose(st.out.reshape(rows, 3), ref(panel), rtol=1e-9, atol=1e-13)
    assert st.status[0] == 0 and st.rep_status[0] == 0
    assert st.guards_intact()


@pytest.mark.parametrize("name, payload", [
    ("standardize", K.kvn_mc_standardize_payload(n=3, p=1, ddof=3)),
    ("diff", K.kvn_mc_diff_payload(n=3, p=1, d=0)),
    ("rolling_var", K.kvn_mc_rolling_var_payload(n=3, p=1, window=2, ddof=2)),
])
def test_runner_bad_shape_fails_replication(lib, name, payload):
    st = OneStage(lib, f"kvn_mc_{name}_runner", payload, 8, 4).run()
    assert st.status[0] == BAD and st.rep_status[0] == BAD and st.rep_failed_stage[0] == 0


def test_diff_runner_with_no_output_advances_state(lib, panel):
    q = K.kvn_mc_diff_payload(n=40, p=3, d=2)
    st = OneStage(lib, "kvn_mc_diff_runner", q, lib.kvn_diff_arena_size(40, 3, 2).f64, 0)
    st.stage_inputs(panel)
    st.run()
    assert st.rep_status[0] == 0
    np.testing.assert_array_equal(st.input[120:126].reshape(2, 3),
                                  [panel[-1], panel[-1] - panel[-2]])


@pytest.mark.parametrize("code, status, engine", [
    (0, 0, 0), (5, 5, 5), (-3, -3, -3), (2**32, 2**32, 2**31 - 1),
    (-(2**32), -(2**32), -(2**31)), (2**31, 2**31, 2**31 - 1),
])
def test_user_transform_status(lib, fx, code, status, engine):
    q = K.kvn_mc_user_transform_payload(fn=ct.cast(fx.fx_transform, ct.c_void_p).value,
                                        w1=code, w2=3, w3=10, w4=4)
    st = OneStage(lib, "kvn_mc_user_transform_runner", q, 3, 3)
    st.stage_inputs(np.array([1.0, 2.0, 3.0]))
    st.run()
    assert st.status[0] == status
    assert st.rep_status[0] == engine
    assert st.output[:3].tolist() == [8.0, 10.0, 12.0]
    assert st.rep_failed_stage[0] == (-1 if engine == 0 else 0)
