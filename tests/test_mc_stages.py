"""Monte Carlo stage runners: data, simulation, filter and diagnostic-test stages.

Each runner is checked against its explicit-argument twin or its kernel (through another
module where one exists), and a whole simulate -> filter -> Ljung-Box pipeline runs through
kvn_mc_run with identical stores at every thread count and equal to a plain loop over the
twins. Packed layouts are built here from the block lists, not from the library.
"""
import ctypes as ct
import os

import numpy as np
import pytest

import kvn_ctypes as K
from mc_pipeline import Pipeline, drawn, order1_input, pack, shock_spec

NAN_BITS = 0x7FF8000000000000


@pytest.fixture(scope="module")
def lib(mc_tests):
    return K.load(mc_tests)


@pytest.fixture(scope="module")
def cb(c_fixture):
    fx = c_fixture("mc_callbacks")
    return {name: ct.cast(getattr(fx, name), ct.c_void_p).value
            for name in ("quad_meas", "quad_jac")}


def call_runner(lib, name, payload, inp, out, rep=0, work=None, status=True):
    st = np.full(3, 999, dtype=np.int64) if status else None
    rc = getattr(lib, name)(rep, K.ptr(inp), K.ptr(out), K.ptr(work),
                            K.ptr(st, K.i64p), ct.cast(ct.pointer(payload), ct.c_void_p))
    if st is not None:
        assert (st[1:] == 999).all()  # a runner writes element 0 of its status slice only
    return rc, (None if st is None else int(st[0]))


def test_payload_mirrors_match_the_c_layout(c_fixture):
    K.assert_mirror(c_fixture("mc_stages_layout"),
                    {name: getattr(K, name) for name in K.MC_STAGE_PAYLOADS})


# ---- lengths ---------------------------------------------------------------------------------

DIMS = [(1, 1, 1, 1, 0), (2, 1, 3, 5, 2), (4, 3, 2, 7, 1), (3, 2, 0, 4, 3)]


@pytest.mark.parametrize("n, m, k, T, n_params", DIMS)
def test_length_functions_follow_the_block_lists(lib, n, m, k, T, n_params):
    assert lib.kvn_filter_linear_input_arena_size(n, m, k, T) == (
        n * n + n * k + m * n + m + k * k + m * m + T * m + n + n * n)
    assert lib.kvn_filter_extended_input_arena_size(n, m, k, T, n_params) == (
        n * n + n * k + n_params + k * k + m * m + T * m + n + n * n)
    for fn in ("kvn_filter_linear_output_arena_size", "kvn_filter_extended_output_arena_size"):
        for rs in (0, 1, 7):
            assert getattr(lib, fn)(n, m, k, T, rs) == (
                2 * T * n + 2 * T * n * n + 4 * T * m + T * m * m + (T * k if rs else 0) + 1)
    assert lib.kvn_simulate_order1_arena_size(n, k, T, n_params) == (
        n * n + n * k + 2 * n + T * k + n_params + 2 * n)
    X, Y, Z = n, m, k  # reuse the grid as (n_state, n_ctrl, n_exog)
    V = X + Y
    blocks = [X * X, Y * X, V * Z, X * X * X, Y * X * X, X * X * Z, Y * X * Z, X * Z * Z,
              Y * Z * Z, X, Y, V, X, T * Z, n_params, Z * Z + X * (X + Z + 4)]
    assert lib.kvn_simulate_order2_arena_size(X, V, Z, T, n_params) == sum(blocks)
    nn, nc, ne = n, m, k
    ukf_in = [nn * nn, nc * nn, (nn + nc) * ne, nn ** 3, nc * nn * nn, nn * nn * ne,
              nc * nn * ne, nn * ne * ne, nc * ne * ne, nn, nc, nn + nc, n_params, ne * ne,
              m * m, T * m, 2 * nn, 4 * nn * nn]
    assert lib.kvn_filter_unscented_input_arena_size(nn, nc, ne, m, T, n_params) == sum(ukf_in)
    assert lib.kvn_filter_unscented_output_arena_size(nn, nc, m, T) == (
        2 * T * (nn + nc) + 8 * T * nn * nn + 4 * T * m + T * m * m + 1 + 4 * T * nn)


def test_linear_output_length_example(lib):
    assert lib.kvn_filter_linear_output_arena_size(2, 1, 1, 3, 0) == 52


def wrap64(v):
    v &= 2**64 - 1
    return v - 2**64 if v >= 2**63 else v


# Negative and absurd dimensions: the lengths are the stated polynomials, wrapped to int64.
# (a and c, which also reach the simulation kernels' own sizers, keep those in range.)
@pytest.mark.parametrize("a, b, c, d, T, n_params", [
    (-3, 2, -1, 4, 5, -2), (2, -1, 3, -2, -4, 0), (-5, -2**63, 2**20, -2**63, 2**40, 2**62),
    (2**30, -2**62, -2**30, 2**31, 2**33, -1)])
def test_length_formulas_hold_for_negative_and_absurd_dimensions(lib, a, b, c, d, T, n_params):
    n, m, k = a, b, c
    lin = lib.kvn_simulate_linear_states_arena_size(n).f64
    assert lib.kvn_simulate_order1_arena_size(n, k, T, n_params) == wrap64(
        n * (n + k + 2) + T * k + n_params + lin)
    X, V, Z = a, b, c
    pruned = lib.kvn_simulate_second_order_pruned_arena_size(X, Z).f64
    assert lib.kvn_simulate_order2_arena_size(X, V, Z, T, n_params) == wrap64(
        X + n_params + V * (X + Z + 2) + X * X * V + Z * (T + X * V + V * Z) + pruned)
    assert lib.kvn_filter_linear_input_arena_size(n, m, k, T) == wrap64(
        n * (m + k + 2 * n) + m * (m + T) + k * k + m + n)
    assert lib.kvn_filter_extended_input_arena_size(n, m, k, T, n_params) == wrap64(
        n * (k + 2 * n) + m * (m + T) + k * k + n + n_params)
    nc, ne, mo = b, c, d
    assert lib.kvn_filter_unscented_input_arena_size(n, nc, ne, mo, T, n_params) == wrap64(
        n**3 + nc * n * n + 5 * n * n + n * nc + 4 * n + 2 * nc + n_params + mo * (T + mo)
        + ne * (n * n + n * nc + n + nc + ne + (n + nc) * ne))
    for fn in ("kvn_filter_linear_output_arena_size", "kvn_filter_extended_output_arena_size"):
        for rs in (0, 1, -1):
            assert getattr(lib, fn)(n, m, k, T, rs) == wrap64(
                T * (m * (m + 4) + 2 * (n + n * n)) + (T * k if rs else 0) + 1)
    assert lib.kvn_filter_unscented_output_arena_size(n, nc, mo, T) == wrap64(
        1 + T * (mo * (mo + 4) + 4 * n + 2 * (4 * n * n + n + nc)))


# ---- data stages -----------------------------------------------------------------------------

def test_copy_runner_and_twin(lib):
    data = np.arange(12.0)
    out = np.full(5, -1.0)
    p = K.kvn_mc_copy_payload(K.ptr(data), 3, 1)
    assert call_runner(lib, "kvn_mc_payload_runner", p, None, out, rep=2) == (0, 0)
    np.testing.assert_array_equal(out, [6, 7, 8, -1, -1])
    twin = np.full(5, -1.0)
    lib.kvn_add_payload_step(K.ptr(data), 3, 1, 2, K.ptr(twin))
    np.testing.assert_array_equal(twin, out)
    out[:] = -1.0
    p = K.kvn_mc_copy_payload(K.ptr(data), 0, 1)
    assert call_runner(lib, "kvn_mc_payload_runner", p, None, out, rep=2) == (0, 0)
    assert (out == -1.0).all()


@pytest.mark.parametrize("a_len, a_per_rep, b_len, b_per_rep", [
    (2, 0, 3, 1), (0, 1, 3, 1), (2, 1, 0, 0), (1, 1, 1, 0), (-2, 0, 3, 1)])
def test_raw_model_data_runner(lib, a_len, a_per_rep, b_len, b_per_rep):
    a, b, rep = np.arange(10.0), 100 + np.arange(10.0), 2
    p = K.kvn_mc_raw_model_data_payload(K.ptr(a), a_len, a_per_rep, K.ptr(b), b_len, b_per_rep)
    guarded = np.full(9, -1.0)
    out = guarded[1:]
    assert call_runner(lib, "kvn_mc_raw_model_data_runner", p, None, out, rep=rep) == (0, 0)
    assert guarded[0] == -1.0
    a_len = max(a_len, 0)  # a negative length copies nothing; b never lands before the slice
    ea = a[rep * a_len if a_per_rep else 0:][:a_len]
    eb = b[rep * b_len if b_per_rep else 0:][:b_len]
    np.testing.assert_array_equal(out[:a_len + b_len], np.concatenate([ea, eb]))
    assert (out[a_len + b_len:] == -1.0).all()


# ---- simulation stages -----------------------------------------------------------------------

def two_state_model():
    A = np.array([[0.9, 0.1], [0.0, 0.5]])
    B = np.array([[1.0, 0.0], [0.3, 0.8]])
    return A, B


@pytest.mark.parametrize("m", [0, 2])
def test_order1_runner_draws_then_simulates_like_its_twin(lib, cb, m):
    A, B = two_state_model()
    n, k, T = 2, 2, 30
    mean, x0 = np.array([0.5, -1.0]), np.array([0.2, 0.1])
    params = np.array([m, n, 1.5, 0.25])
    spec, keep = shock_spec(T, k)
    packed = order1_input(A, B, mean, x0, np.zeros((T, k)), params)
    assert packed.size == lib.kvn_simulate_order1_arena_size(n, k, T, params.size)
    scratch_len = lib.kvn_mc_shock_scratch_size(ct.byref(spec))
    inp = np.concatenate([packed, np.full(scratch_len, np.nan)])
    p = K.kvn_mc_simulate_order1_payload(cb["quad_meas"], T, n, k, params.size, m,
                                         ct.pointer(spec), packed.size)
    out = np.full(T * n + T * m + 1, -7.0)
    assert call_runner(lib, "kvn_mc_simulate_order1_runner", p, inp, out, rep=5) == (0, 0)
    assert out[-1] == -7.0
    eps = drawn(lib, spec, 5).reshape(T, k)
    # the twin on the same blocks with the drawn shocks staged, and a NumPy path
    twin_in = order1_input(A, B, mean, x0, eps, params)
    twin = np.full_like(out, -7.0)
    lib.kvn_simulate_order1_step(K.ptr(twin_in), cb["quad_meas"], T, n, k, params.size, m,
                                 K.ptr(twin))
    np.testing.assert_array_equal(out, twin)
    x, states = x0.copy(), []
    for t in range(T):
        x = A @ x + B @ eps[t]
        states.append(x + mean)
    states = np.array(states)
    np.testing.assert_allclose(out[:T * n].reshape(T, n), states, rtol=1e-13, atol=1e-13)
    obs = out[T * n:T * n + T * m].reshape(T, m)
    np.testing.assert_allclose(obs, 1.5 * states[:, :m] + 0.25 * states[:, :m] ** 2, rtol=1e-14)


KF_VECTOR_FN = ct.CFUNCTYPE(None, K.f64p, K.f64p, K.f64p)


@pytest.mark.parametrize("m, T", [(0, 6), (2, 6), (2, 0)])
def test_order1_runner_calls_meas_once_per_period_only_with_observables(lib, m, T):
    calls = []

    def meas(x, params, out):
        calls.append(x[0])
        for j in range(m):
            out[j] = 2.0 * x[j]

    fn = KF_VECTOR_FN(meas)
    A, B = two_state_model()
    n, k = 2, 2
    eps = np.arange(T * k, dtype=float).reshape(T, k) / 10
    inp = order1_input(A, B, np.array([1.0, 2.0]), np.array([0.5, 0.0]), eps, np.zeros(1))
    p = K.kvn_mc_simulate_order1_payload(ct.cast(fn, ct.c_void_p).value, T, n, k, 1, m,
                                         None, 0)
    out = np.full(T * n + T * m + 1, -7.0)
    assert call_runner(lib, "kvn_mc_simulate_order1_runner", p, inp, out) == (0, 0)
    states = out[:T * n].reshape(T, n)
    assert calls == list(states[:, 0] if m else [])  # state row t, in period order
    np.testing.assert_array_equal(out[T * n:T * n + T * m], 2.0 * states[:, :m].ravel())
    assert out[-1] == -7.0


def test_order1_stage_without_draw_uses_the_staged_shocks(lib, cb):
    # shocks null: a per-replication external binding stages eps, and the runner simulates it
    # unchanged, exactly as the twin does on the same packed input
    A, B = two_state_model()
    n, k, m, T, n_reps, n_threads = 2, 2, 2, 9, 7, 2
    params = np.array([m, n, 1.5, 0.25])
    template = order1_input(A, B, np.array([0.5, -1.0]), np.array([0.2, 0.1]),
                            np.zeros((T, k)), params)
    eps_off = n * n + n * k + 2 * n
    shocks = np.random.default_rng(11).normal(size=(n_reps, T * k))
    out_len = T * n + T * m
    inp = np.tile(template, n_threads)
    out, st = np.zeros(n_threads * out_len), np.zeros(n_threads, dtype=np.int64)
    rstore, sstore = np.zeros((n_reps, out_len)), np.full((n_reps, 1), 5, dtype=np.int64)
    rows = np.arange(n_reps, dtype=np.int64)
    cols = np.arange(T * k, dtype=np.int64)
    binding = (K.kvn_mc_binding * 1)(K.kvn_mc_binding(
        source=-2, src_offset=0, src_stride=T * k, first_row=0, n_rows=1,
        cols=K.ptr(cols, K.i64p), n_cols=T * k, dst_offset=eps_off, dst_stride=T * k,
        external=K.ptr(shocks), external_rep_stride=T * k, per_rep=1))
    payload = K.kvn_mc_simulate_order1_payload(cb["quad_meas"], T, n, k, params.size, m,
                                               None, 0)
    stages = (K.kvn_mc_stage * 1)(K.kvn_mc_stage(
        runner=K.kvn_mc_runner_fn(ct.cast(lib.kvn_mc_simulate_order1_runner,
                                          ct.c_void_p).value),
        input=K.ptr(inp), output=K.ptr(out), status=K.ptr(st, K.i64p),
        result_store=K.ptr(rstore), status_store=K.ptr(sstore, K.i64p),
        row_index=K.ptr(rows, K.i64p), input_len=template.size, output_len=out_len,
        status_len=1, result_store_len=out_len, status_store_len=1,
        payload=ct.cast(ct.pointer(payload), ct.c_void_p), bindings=binding, n_bindings=1))
    failed, status = np.zeros(n_reps, dtype=np.int64), np.zeros(n_reps, dtype=np.int64)
    desc = K.kvn_mc_run_desc(stages=stages, n_stages=1, n_reps=n_reps, n_threads=n_threads,
                             rep_failed_stage=K.ptr(failed, K.i64p),
                             rep_status=K.ptr(status, K.i64p))
    assert lib.kvn_mc_run(ct.byref(desc)) == 0
    assert (failed == -1).all() and (sstore == 0).all()
    for rep in range(n_reps):
        twin_in = template.copy()
        twin_in[eps_off:eps_off + T * k] = shocks[rep]
        twin = np.empty(out_len)
        lib.kvn_simulate_order1_step(K.ptr(twin_in), cb["quad_meas"], T, n, k, params.size, m,
                                     K.ptr(twin))
        np.testing.assert_array_equal(rstore[rep], twin)


def test_order2_runner_equals_its_twin(lib, cb):
    rng = np.random.default_rng(2)
    X, Y, Z, T, m = 2, 1, 2, 12, 2
    V = X + Y
    blocks = [rng.normal(scale=0.3, size=s) for s in
              [(X, X), (Y, X), (V, Z), (X, X * X), (Y, X * X), (X, X * Z), (Y, X * Z),
               (X, Z * Z), (Y, Z * Z), (X,), (Y,), (V,), (X,)]]
    params = np.array([m, V, 1.0, 0.5])
    spec, keep = shock_spec(T, Z)
    packed = pack(*blocks, np.zeros((T, Z)), params, np.zeros(Z * Z + X * (X + Z + 4)))
    assert packed.size == lib.kvn_simulate_order2_arena_size(X, V, Z, T, params.size)
    inp = np.concatenate([packed, np.zeros(lib.kvn_mc_shock_scratch_size(ct.byref(spec)))])
    p = K.kvn_mc_simulate_order2_payload(cb["quad_meas"], T, X, Y, Z, params.size, m,
                                         ct.pointer(spec), packed.size)
    out = np.empty(T * V + T * m)
    assert call_runner(lib, "kvn_mc_simulate_order2_runner", p, inp, out, rep=9) == (0, 0)
    twin_in = pack(*blocks, drawn(lib, spec, 9), params, np.zeros(Z * Z + X * (X + Z + 4)))
    twin = np.empty_like(out)
    lib.kvn_simulate_order2_step(K.ptr(twin_in), cb["quad_meas"], T, X, Y, Z, params.size, m,
                                 K.ptr(twin))
    np.testing.assert_array_equal(out, twin)
    # the kernel on the blocks as separate arrays, then meas(variable row t) = row t + 0.5 row²
    variables = np.empty((T, V))
    eps = drawn(lib, spec, 9)
    lib.kvn_simulate_second_order_pruned(*[K.ptr(b) for b in blocks[:11]], K.ptr(blocks[12]),
                                         K.ptr(eps), K.ptr(blocks[11]), K.ptr(variables),
                                         K.ptr(np.zeros(Z * Z + X * (X + Z + 4))), T, X, Y, Z)
    np.testing.assert_array_equal(out[:T * V].reshape(T, V), variables)
    np.testing.assert_array_equal(out[T * V:].reshape(T, m),
                                  variables[:, :m] + 0.5 * variables[:, :m] ** 2)


# ---- filter stages ---------------------------------------------------------------------------

def linear_system(rng, n=2, m=1, k=2, T=40):
    A = np.array([[0.8, 0.1], [0.0, 0.6]])[:n, :n]
    B = rng.normal(size=(n, k))
    C = rng.normal(size=(m, n))
    d = rng.normal(size=m)
    Q = np.eye(k) * 0.5
    R = np.eye(m) * 0.2
    y = rng.normal(size=(T, m))
    x0 = np.zeros(n)
    P0 = np.eye(n)
    return dict(A=A, B=B, C=C, d=d, Q=Q, R=R, y=y, x0=x0, P0=P0)


@pytest.mark.parametrize("return_shocks", [0, 1])
def test_linear_filter_runner_matches_kalman_hot_loop(lib, gainloop, return_shocks):
    rng = np.random.default_rng(3)
    n, m, k, T = 2, 1, 2, 40
    s = linear_system(rng, n, m, k, T)
    packed = pack(s["A"], s["B"], s["C"], s["d"], s["Q"], s["R"], s["y"], s["x0"], s["P0"])
    assert packed.size == lib.kvn_filter_linear_input_arena_size(n, m, k, T)
    kf = lib.kf_arena_size(n, m, k).f64
    inp = np.concatenate([packed, np.zeros(kf)])
    out_len = lib.kvn_filter_linear_output_arena_size(n, m, k, T, return_shocks)
    out = np.full(out_len + 1, -5.0)
    p = K.kvn_mc_filter_linear_payload(T, n, m, k, 1, 0, 0.0, return_shocks)
    assert call_runner(lib, "kvn_mc_filter_linear_runner", p, inp, out) == (0, 0)
    assert out[-1] == -5.0
    status, ref = gainloop.kalman_hot_loop(T, (n, m, k), s["A"], s["B"], s["C"], s["d"],
                                           s["Q"], s["R"], s["y"], s["x0"], s["P0"], True,
                                           False, 0.0, bool(return_shocks), True)
    assert status == 0
    hist = [h for h in ref[:10] if h is not None and h.size]
    expected = np.concatenate([np.ravel(h) for h in hist] + [[ref[10]]])
    np.testing.assert_array_equal(out[:out_len], expected)


def test_linear_filter_runner_reports_not_posdef(lib):
    n, m, k, T = 1, 1, 1, 3
    packed = pack([[0.5]], [[1.0]], [[1.0]], [0.0], [[0.0]], [[-1.0]], np.ones((T, 1)),
                  [0.0], [[0.0]])
    inp = np.concatenate([packed, np.zeros(lib.kf_arena_size(n, m, k).f64)])
    out = np.zeros(lib.kvn_filter_linear_output_arena_size(n, m, k, T, 0))
    p = K.kvn_mc_filter_linear_payload(T, n, m, k, 1, 0, 0.0, 0)
    rc, st = call_runner(lib, "kvn_mc_filter_linear_runner", p, inp, out)
    assert rc == st == K.KF_ERR_NOT_POSDEF  # sign-extended into the int64 slot
    # without a status slice the code is still returned
    assert call_runner(lib, "kvn_mc_filter_linear_runner", p, inp, out,
                       status=False) == (K.KF_ERR_NOT_POSDEF, None)


def test_extended_filter_runner_equals_its_twin_and_the_binding(lib, gainloop, cb):
    rng = np.random.default_rng(4)
    n, m, k, T = 2, 2, 2, 25
    s = linear_system(rng, n, m, k, T)
    params = np.array([m, n, 1.0, 0.1])
    packed = pack(s["A"], s["B"], params, s["Q"], s["R"], s["y"], s["x0"], s["P0"])
    assert packed.size == lib.kvn_filter_extended_input_arena_size(n, m, k, T, params.size)
    ar = lib.ekf_arena_size(n, m, k).f64
    inp = np.concatenate([packed, np.zeros(ar)])
    out_len = lib.kvn_filter_extended_output_arena_size(n, m, k, T, 1)
    out, twin = np.empty(out_len), np.empty(out_len)
    p = K.kvn_mc_filter_extended_payload(cb["quad_meas"], cb["quad_jac"], T, n, m, k,
                                         params.size, 1, 1, 0.0, 1)
    assert call_runner(lib, "kvn_mc_filter_extended_runner", p, inp, out) == (0, 0)
    st = lib.kvn_filter_extended_step(K.ptr(packed), K.ptr(np.zeros(ar)), cb["quad_meas"],
                                      cb["quad_jac"], T, n, m, k, params.size, 1, 1, 0.0, 1,
                                      K.ptr(twin))
    assert st == 0
    np.testing.assert_array_equal(out, twin)
    assert np.isfinite(out[-1])
    st, ref = gainloop.ekf_hot_loop(cb["quad_meas"], cb["quad_jac"], s["A"], s["B"], params,
                                    s["Q"], s["R"], s["y"], s["x0"], s["P0"], True, True, 0.0,
                                    return_shocks=True)
    assert st == 0
    np.testing.assert_array_equal(out, np.concatenate([np.ravel(h) for h in ref[:10]]
                                                      + [[ref[10]]]))


def test_unscented_filter_runner_equals_its_twin_and_the_binding(lib, gainloop, cb):
    rng = np.random.default_rng(5)
    n, nc, ne, m, T = 2, 1, 2, 2, 15
    blocks = [np.array([[0.7, 0.1], [0.0, 0.5]]), rng.normal(scale=0.3, size=(nc, n)),
              rng.normal(scale=0.5, size=(n + nc, ne))]
    blocks += [rng.normal(scale=0.05, size=s) for s in
               [(n, n * n), (nc, n * n), (n, n * ne), (nc, n * ne), (n, ne * ne),
                (nc, ne * ne), (n,), (nc,)]]
    params = np.array([m, n + nc, 1.0, 0.0])
    rest = [np.eye(ne) * 0.3, np.eye(m) * 0.1, rng.normal(size=(T, m)), np.zeros(2 * n),
            np.eye(2 * n) * 0.5]
    steady = np.array([0.1, -0.2, 0.3])
    packed = pack(*blocks, steady, params, *rest)
    assert packed.size == lib.kvn_filter_unscented_input_arena_size(n, nc, ne, m, T,
                                                                    params.size)
    ar = lib.ukf_arena_size(n, nc, ne, m).f64
    inp = np.concatenate([packed, np.zeros(ar)])
    out_len = lib.kvn_filter_unscented_output_arena_size(n, nc, m, T)
    out, twin = np.empty(out_len), np.empty(out_len)
    p = K.kvn_mc_filter_unscented_payload(cb["quad_meas"], T, n, nc, ne, m, params.size,
                                          1.0, 2.0, 0.0, 1, 0.0)
    assert call_runner(lib, "kvn_mc_filter_unscented_runner", p, inp, out) == (0, 0)
    st = lib.kvn_filter_unscented_step(K.ptr(packed), K.ptr(np.zeros(ar)), cb["quad_meas"],
                                       T, n, nc, ne, m, params.size, 1.0, 2.0, 0.0, 1, 0.0,
                                       K.ptr(twin))
    assert st == 0
    np.testing.assert_array_equal(out, twin)
    # loglik sits right after S, before the four first/second-order histories
    loglik_at = 2 * T * (n + nc) + 8 * T * n * n + 4 * T * m + T * m * m
    assert np.isfinite(out[loglik_at]) and out[loglik_at] < 0
    cubes = [b.reshape(b.shape[0], *shape) for b, shape in
             zip(blocks[3:9], [(n, n), (n, n), (n, ne), (n, ne), (ne, ne), (ne, ne)])]
    st, ref = gainloop.ukf_hot_loop(cb["quad_meas"], *blocks[:3], *cubes, *blocks[9:], steady,
                                    params, *rest, 1.0, 2.0, 0.0, 0.0, True)
    assert st == 0  # the binding's order: x1/x2 histories, the nine others, loglik
    np.testing.assert_array_equal(out, np.concatenate(
        [np.ravel(h) for h in ref[4:13]] + [[ref[13]]] + [np.ravel(h) for h in ref[:4]]))


# ---- test stages -----------------------------------------------------------------------------

def run_test_stage(lib, runner, payload, staged, scratch, work=None, status=True, preset=42.0):
    inp = np.concatenate([pack(*staged), np.zeros(scratch)])
    out = np.array([preset])
    rc, st = call_runner(lib, runner, payload, inp, out, work=work, status=status)
    assert rc == 0
    return out[0], st, inp


@pytest.fixture(scope="module")
def regression_data():
    rng = np.random.default_rng(6)
    n, k = 60, 3
    X = np.column_stack([np.ones(n), rng.normal(size=(n, k - 1))])
    y = X @ [1.0, 0.5, -0.3] + rng.normal(size=n) * (1 + np.abs(X[:, 1]))
    e = y - X @ np.linalg.lstsq(X, y, rcond=None)[0]
    return n, k, X, y, e


def test_series_test_stages_match_the_kernels(lib, regression_data):
    n, _, _, y, e = regression_data
    L = 6
    lb = lib.kvn_lb_arena_size(n, L).f64
    stat, st, _ = run_test_stage(lib, "kvn_mc_ljung_box_test_runner",
                                 K.kvn_mc_ljung_box_test_payload(n, L), [e], n + lb)
    ref, z, rho = np.zeros(1), np.zeros(n), np.zeros(lb)
    assert st == lib.kvn_lb_stat(K.ptr(e), n, L, K.ptr(z), K.ptr(rho), K.ptr(ref)) == 0
    assert stat == ref[0]
    stat, st, _ = run_test_stage(lib, "kvn_mc_jarque_bera_test_runner",
                                 K.kvn_mc_jarque_bera_test_payload(5), [e[:5]], 0)
    assert st == lib.kvn_jb_stat(K.ptr(e[:5]), 5, K.ptr(ref)) == K.DIAG_TOO_FEW_OBS
    assert stat == ref[0] and np.isfinite(stat)


def test_regression_test_stages_match_the_kernels(lib, probes, regression_data):
    n, k, X, y, e = regression_data
    Xs = X[:, 1:]  # Breusch-Godfrey adds its own intercept
    stat, st, _ = run_test_stage(lib, "kvn_mc_breusch_godfrey_test_runner",
                                 K.kvn_mc_breusch_godfrey_test_payload(n, k - 1, 2), [e, Xs],
                                 lib.kvn_bg_arena_size(n, k - 1, 2).f64)
    assert st == 0 and (st, stat) == tuple(probes.bg_stat(e, Xs, 2))
    stat, st, _ = run_test_stage(lib, "kvn_mc_chow_test_runner",
                                 K.kvn_mc_chow_test_payload(n, k, 30), [y, X],
                                 lib.kvn_chow_arena_size(k).f64)
    assert (st, stat) == tuple(probes.chow_stat(y, X, 30))
    for name, payload, size in [
            ("cusum", K.kvn_mc_cusum_test_payload(n, k), lib.kvn_cusum_arena_size(n, k).f64),
            ("cusumsq", K.kvn_mc_cusumsq_test_payload(n, k),
             lib.kvn_cusumsq_arena_size(n, k).f64)]:
        stat, st, _ = run_test_stage(lib, f"kvn_mc_{name}_test_runner", payload, [y, X], size)
        ref, scratch = np.zeros(1), np.zeros(size)
        args = [K.ptr(y), K.ptr(X), n, k]
        if name == "cusumsq":
            args.append(ct.byref(ct.c_int64()))
        assert st == getattr(lib, f"kvn_{name}_stat")(*args, K.ptr(scratch), K.ptr(ref)) == 0
        assert stat == ref[0]


@pytest.mark.parametrize("robust", [0, 1])
def test_breusch_pagan_stage_builds_the_intercept_design(lib, probes, regression_data, robust):
    n, k, X, y, e = regression_data
    Xs = X[:, 1:]  # the stage adds the intercept itself
    stat, st, inp = run_test_stage(lib, "kvn_mc_breusch_pagan_test_runner",
                                   K.kvn_mc_breusch_pagan_test_payload(n, k - 1, robust),
                                   [e, Xs], n * k + lib.kvn_bp_arena_size(n, k).f64)
    np.testing.assert_array_equal(inp[n + n * (k - 1):][:n * k].reshape(n, k), X)
    ref, scratch = np.zeros(1), np.zeros(lib.kvn_bp_arena_size(n, k).f64)
    assert st == lib.kvn_bp_stat(K.ptr(e), K.ptr(X), n, k, robust, K.ptr(scratch), K.ptr(ref))
    assert stat == ref[0]


def test_breusch_pagan_stage_with_negative_k_keeps_the_residuals(lib, regression_data):
    n, _, _, _, e = regression_data
    stat, st, inp = run_test_stage(lib, "kvn_mc_breusch_pagan_test_runner",
                                   K.kvn_mc_breusch_pagan_test_payload(n, -2, 1), [e],
                                   n + lib.kvn_bp_arena_size(n, 1).f64)
    np.testing.assert_array_equal(inp[:n], e)
    assert (inp[n:2 * n] == 1.0).all()


def test_failed_tests_store_nan_not_an_earlier_statistic(lib):
    # a rank-deficient design: Breusch-Godfrey leaves its statistic unwritten on fallback
    n, k = 20, 2
    X = np.column_stack([np.ones(n), np.ones(n)])
    e = np.random.default_rng(7).normal(size=n)
    stat, st, _ = run_test_stage(lib, "kvn_mc_breusch_godfrey_test_runner",
                                 K.kvn_mc_breusch_godfrey_test_payload(n, k, 1), [e, X],
                                 lib.kvn_bg_arena_size(n, k, 1).f64, preset=3.25)
    assert st == K.DIAG_FALLBACK and np.isnan(stat)
    # an early HAC Wald refusal (n < 2) likewise
    target = np.zeros(2)
    p = K.kvn_mc_wald_test_payload(K.ptr(target), 1, 2, 0, 0, 1, 0)
    stat, st, _ = run_test_stage(lib, "kvn_mc_wald_test_runner", p, [np.ones(2)],
                                 lib.kvn_wald_mean_hac_arena_size(1, 2).f64,
                                 work=np.zeros(2), preset=3.25)
    assert st == K.DIAG_TOO_FEW_OBS and np.isnan(stat)


@pytest.mark.parametrize("kind, kernel", [(0, "mean"), (1, "covariance"), (7, "second_moment")])
def test_wald_stage_runs_the_kind_it_names(lib, kind, kernel):
    rng = np.random.default_rng(8)
    n, p = 80, 2
    x = rng.normal(size=(n, p))
    target = np.zeros(p) if kind == 0 else np.eye(p)  # a mean, or a p x p matrix
    sizer = getattr(lib, f"kvn_wald_{kernel}_hac_arena_size")(n, p)
    payload = K.kvn_mc_wald_test_payload(K.ptr(target), n, p, 0, 0, 1, kind)
    pivots = np.zeros(sizer.i64, dtype=np.int64)
    stat, st, _ = run_test_stage(lib, "kvn_mc_wald_test_runner", payload, [x], sizer.f64,
                                 work=pivots.view(np.float64))
    ref, scratch = np.zeros(1), np.zeros(sizer.f64)
    assert st == getattr(lib, f"kvn_wald_{kernel}_hac")(
        K.ptr(x), K.ptr(target), n, p, 0, 1, 0, K.ptr(scratch),
        K.ptr(np.zeros(sizer.i64, dtype=np.int64), K.i64p), K.ptr(ref))
    assert stat == ref[0]


def test_test_stage_without_status_slice_still_computes(lib, regression_data):
    n, _, _, _, e = regression_data
    stat, st, _ = run_test_stage(lib, "kvn_mc_jarque_bera_test_runner",
                                 K.kvn_mc_jarque_bera_test_payload(n), [e], 0, status=False)
    assert st is None and np.isfinite(stat)


# ---- a whole pipeline through the engine -----------------------------------------------------

def test_pipeline_is_identical_at_every_thread_count_and_equals_the_twins(lib, cb):
    n_reps = 10_000 if not os.environ.get("KVN_QUICK") else 500
    pipe = Pipeline(lib, n_reps, 1)
    first = [(r.copy(), s.copy()) for r, s in pipe.run(cb, 1)]
    for threads in sorted({2, os.cpu_count() or 2}):
        again = pipe.run(cb, threads)
        for (r0, s0), (r1, s1) in zip(first, again):
            assert r0.tobytes() == r1.tobytes() and (s0 == s1).all()
    lb_store = first[2][0][:, 0]
    assert np.isfinite(lb_store).all() and (first[2][1] == 0).all()
    for rep in [0, 1, 2, 4999 % n_reps, n_reps - 1]:
        sim_out, flt_out, lb = pipe.reference(cb, rep)
        np.testing.assert_array_equal(first[0][0][rep], sim_out)
        np.testing.assert_array_equal(first[1][0][rep], flt_out)
        assert first[2][0][rep, 0] == lb
