"""The _arena module: stage arena sizes by kind, its argument rules and messages, and real
stage runs in arenas of exactly the returned length (guard values after every area)."""
import ctypes as ct
import inspect
import traceback

import numpy as np
import pytest

import kvn_ctypes as K
from mc_harness import OneStage
from mc_pipeline import shock_spec


@pytest.fixture(scope="module")
def lib(mc_arena):
    return K.load(mc_arena)


def test_namespace_order_and_docstrings(mc_arena):
    names = [k for k in vars(mc_arena) if not (k.startswith("__") and k.endswith("__"))]
    assert names == ["transform_arena_size", "regression_arena_size", "simulation_arena_size",
                     "filter_arena_size", "diagnostic_arena_size"]
    assert list(vars(mc_arena))[-1] == "__test__"
    docs = {
        "transform_arena_size":
            "Return the complete input and scratch arena requirement for a transform.",
        "regression_arena_size":
            "Return the complete staged-input and work requirement for regression.",
        "simulation_arena_size":
            "Return the complete packed-input and work requirement for simulation.",
        "filter_arena_size": "Return the complete packed-input and Kalman-work requirement.",
        "diagnostic_arena_size":
            "Return the complete staged-input and work requirement for a diagnostic.",
    }
    sigs = {"transform_arena_size": "(kind, n, p, param=0)",
            "regression_arena_size": "(kind, n, p, intercept, n_alpha=0, max_iter=0)",
            "simulation_arena_size": "(order, n_state, n_var, n_exog, T, n_par)",
            "filter_arena_size": "(kind, n_state, n_ctrl, n_exog, n_obs, T, n_par)",
            "diagnostic_arena_size": "(kind, n, p=0, lags=0)"}
    for name, doc in docs.items():
        fn = getattr(mc_arena, name)
        assert fn.__doc__ == doc
        assert str(inspect.signature(fn)) == sigs[name]


@pytest.mark.parametrize("args, want", [
    (("standardize", 100, 3), (306, 0)),
    (("diff", 100, 3, 2), (306, 0)),
    (("rolling_mean", 100, 3, 20), (303, 0)),
    (("log", 7, 2), (14, 0)),
    (("log_diff", 7, 2), (16, 0)),
    (("rolling_var", 7, 2, 3), (18, 0)),
    (("rolling_std", 7, 2), (18, 0)),
    (("log", -3, 2), (-6, 0)),  # nothing is validated
])
def test_transform_sizes(mc_arena, args, want):
    got = mc_arena.transform_arena_size(*args)
    assert got == want and all(type(v) is int for v in got)


REGRESSION = [
    ("ols", "kvn_mc_ols_work_arena_size", lambda n, p, i, na, mi: (n, p)),
    ("ridge", "kvn_mc_ridge_work_arena_size", lambda n, p, i, na, mi: (n, p)),
    ("ridge_gs", "kvn_mc_ridge_gs_work_arena_size", lambda n, p, i, na, mi: (n, p)),
    ("lasso", "kvn_mc_lasso_work_arena_size", lambda n, p, i, na, mi: (n, p)),
    ("lasso_gs", "kvn_mc_lasso_gs_work_arena_size", lambda n, p, i, na, mi: (n, p, i, na, mi)),
    ("elastic_net", "kvn_mc_elastic_net_work_arena_size", lambda n, p, i, na, mi: (n, p)),
    ("elastic_net_gs", "kvn_mc_elastic_net_gs_work_arena_size",
     lambda n, p, i, na, mi: (n, p, i, na)),
]


@pytest.mark.parametrize("kind, sizer, args", REGRESSION, ids=[r[0] for r in REGRESSION])
@pytest.mark.parametrize("intercept", [False, True, 7])
def test_regression_sizes_are_the_sizers_pair(mc_arena, lib, kind, sizer, args, intercept):
    n, p, na, mi = 50, 4, 6, 9
    got = mc_arena.regression_arena_size(kind, n, p, intercept, na, mi)
    r = getattr(lib, sizer)(*args(n, p, int(bool(intercept)), na, mi))
    assert got == (r.f64, r.i64)
    if kind == "elastic_net_gs":
        assert got[1] == na
    if kind in ("ols", "lasso"):
        assert mc_arena.regression_arena_size(kind, n, p, intercept) == got  # defaults 0


def test_diagnostic_sizes_available_now(mc_arena, lib):
    assert mc_arena.diagnostic_arena_size("jarque_bera", 50) == (50, 0)
    n, p, lags = 40, 3, 2
    bp = lib.kvn_bp_arena_size(n, p + 1)
    assert mc_arena.diagnostic_arena_size("breusch_pagan", n, p) == (bp.f64 + 2 * (n + n * p), 0)
    bg = lib.kvn_bg_arena_size(n, p, lags)
    assert mc_arena.diagnostic_arena_size("breusch_godfrey", n, p, lags) == (
        bg.f64 + n + n * p, 0)
    ch = lib.kvn_chow_arena_size(p)
    assert mc_arena.diagnostic_arena_size("chow", n, p) == (ch.f64 + n + n * p, 0)
    lb = lib.kvn_lb_arena_size(n, lags)
    assert mc_arena.diagnostic_arena_size("ljung_box", n, lags=lags) == (lb.f64 + n, lb.i64)
    for kind in ("cusum", "cusumsq"):
        w = getattr(lib, f"kvn_{kind}_arena_size")(n, p)
        assert mc_arena.diagnostic_arena_size(kind, n, p, 9) == (w.f64 + n + n * p, w.i64)


def test_worked_sizes_of_the_other_families(mc_arena, lib):
    assert mc_arena.diagnostic_arena_size("wald_mean", 200, 2) == (820, 2)
    for kind in ("mean", "covariance", "second_moment"):
        w = getattr(lib, f"kvn_wald_{kind}_hac_arena_size")(60, 3)
        assert mc_arena.diagnostic_arena_size(f"wald_{kind}", 60, 3) == (w.f64 + 180, w.i64)
    assert mc_arena.simulation_arena_size(1, 99, 4, 2, 100, 5) == (245, 0)
    assert mc_arena.simulation_arena_size(2, 3, 5, 2, 40, 4) == (
        lib.kvn_simulate_order2_arena_size(3, 5, 2, 40, 4), 0)
    kf, ekf, ukf = lib.kf_arena_size(5, 2, 3), lib.ekf_arena_size(5, 2, 3), \
        lib.ukf_arena_size(3, 2, 3, 2)
    assert mc_arena.filter_arena_size("linear", 3, 2, 3, 2, 50, 4) == (
        lib.kvn_filter_linear_input_arena_size(5, 2, 3, 50) + kf.f64, kf.i64)
    assert mc_arena.filter_arena_size("extended", 3, 2, 3, 2, 50, 4) == (
        lib.kvn_filter_extended_input_arena_size(5, 2, 3, 50, 4) + ekf.f64, ekf.i64)
    assert mc_arena.filter_arena_size("unscented", 3, 2, 3, 2, 50, 4) == (
        lib.kvn_filter_unscented_input_arena_size(3, 2, 3, 2, 50, 4) + ukf.f64, ukf.i64)


@pytest.mark.parametrize("call, exc, text", [
    (lambda a: a.transform_arena_size(None, 1, 1), ValueError,
     "Unsupported native transform kind: None."),
    (lambda a: a.transform_arena_size("logs", 1, 1), ValueError,
     "Unsupported native transform kind: 'logs'."),
    (lambda a: a.transform_arena_size("log\x00", 1, 1), ValueError,
     "Unsupported native transform kind: 'log\\x00'."),
    (lambda a: a.regression_arena_size("OLS", 1, 1, False), ValueError,
     "Unsupported native regression kind: 'OLS'."),
    (lambda a: a.filter_arena_size("kalman", 1, 1, 1, 1, 1, 1), ValueError,
     "Unsupported native filter kind: 'kalman'."),
    (lambda a: a.diagnostic_arena_size("white", 1), ValueError,
     "Unsupported native diagnostic kind: 'white'."),
    (lambda a: a.simulation_arena_size(0, 1, 1, 1, 1, 1), ValueError,
     "Unsupported native simulation order: 0."),
    (lambda a: a.simulation_arena_size(-3, 1, 1, 1, 1, 1), ValueError,
     "Unsupported native simulation order: -3."),
    (lambda a: a.simulation_arena_size(2**31, 1, 1, 1, 1, 1), OverflowError,
     "value too large to convert to int"),
    (lambda a: a.transform_arena_size(b"log", 1, 1), TypeError,
     "Argument 'kind' has incorrect type (expected str, got bytes)"),
    (lambda a: a.diagnostic_arena_size(3, 1), TypeError,
     "Argument 'kind' has incorrect type (expected str, got int)"),
])
def test_errors(mc_arena, call, exc, text):
    with pytest.raises(exc) as info:
        call(mc_arena)
    assert str(info.value) == text
    assert info.type is exc
    last = traceback.extract_tb(info.value.__traceback__)[-1]
    assert last.name.startswith("Kelvane._ckernels.monte_carlo._arena.")
    assert last.name.endswith("_arena_size") and last.filename.endswith("_arena.cpp")


def test_str_subclass_is_refused(mc_arena):
    class Kind(str):
        pass

    with pytest.raises(TypeError, match=r"expected str, got Kind\)$"):
        mc_arena.transform_arena_size(Kind("log"), 1, 1)


def test_integers_are_converted_before_the_kind_test(mc_arena):
    with pytest.raises(TypeError) as info:
        mc_arena.transform_arena_size(b"log", "x", 1)
    assert "kind" not in str(info.value)
    with pytest.raises(TypeError):
        mc_arena.regression_arena_size(None, 1, 1, False, n_alpha="3")


def test_keywords_and_bint(mc_arena):
    a = mc_arena.regression_arena_size(kind="lasso_gs", n=30, p=3, intercept=[1], n_alpha=4,
                                       max_iter=5)
    b = mc_arena.regression_arena_size("lasso_gs", 30, 3, True, 4, 5)
    c = mc_arena.regression_arena_size("lasso_gs", 30, 3, [], 4, 5)
    assert a == b != c


# ---- real runs in arenas of exactly the returned length ---------------------------------------

def panel(n, p, seed=0):
    return np.random.default_rng(seed).lognormal(size=(n, p)) + 0.1


TRANSFORM_RUNS = [
    ("standardize", K.kvn_mc_standardize_payload(n=30, p=4, ddof=1), 0, 30),
    ("log", K.kvn_mc_log_payload(n=30, p=4, shift=0.0), 0, 30),
    ("log_diff", K.kvn_mc_log_diff_payload(n=30, p=4, shift=0.0), 0, 29),
    ("diff", K.kvn_mc_diff_payload(n=30, p=4, d=3), 3, 27),
    ("rolling_mean", K.kvn_mc_rolling_mean_payload(n=30, p=4, window=6), 6, 25),
    ("rolling_var", K.kvn_mc_rolling_var_payload(n=30, p=4, window=6, ddof=1), 6, 25),
    ("rolling_std", K.kvn_mc_rolling_std_payload(n=30, p=4, window=30, ddof=0), 30, 1),
]


@pytest.mark.parametrize("kind, payload, param, rows", TRANSFORM_RUNS,
                         ids=[t[0] for t in TRANSFORM_RUNS])
def test_transform_stage_runs_in_its_arena(mc_arena, lib, kind, payload, param, rows):
    f64, i64 = mc_arena.transform_arena_size(kind, payload.n, payload.p, param)
    st = OneStage(lib, f"kvn_mc_{kind}_runner", payload, f64, rows * payload.p, work_len=i64,
                  n_reps=3)
    st.stage_inputs(panel(payload.n, payload.p))
    st.run()
    assert np.all(st.rep_status == 0) and np.all(np.isfinite(st.result_store))
    assert st.guards_intact()


def design(n, p, seed=1):
    rng = np.random.default_rng(seed)
    X = np.column_stack([np.ones(n), rng.standard_normal((n, p - 1))])
    y = X @ np.linspace(1, -1, p) + rng.standard_normal(n)
    return X, y


@pytest.mark.parametrize("kind", ["ols", "ridge", "ridge_gs", "lasso", "lasso_gs",
                                  "elastic_net", "elastic_net_gs"])
@pytest.mark.parametrize("intercept", [0, 1])
def test_regression_stage_runs_in_its_arena(mc_arena, lib, kind, intercept):
    n, p, max_steps = 40, 5, 12
    alphas = np.array([0.3, 0.05, 0.01])
    na = len(alphas)
    common = dict(n=n, p=p)
    payload = {
        "ols": lambda: K.kvn_mc_ols_payload(**common),
        "ridge": lambda: K.kvn_mc_ridge_payload(**common, intercept=intercept, alpha=0.1),
        "ridge_gs": lambda: K.kvn_mc_ridge_gs_payload(alphas=K.ptr(alphas), **common,
                                                      n_alpha=na, criterion=2,
                                                      intercept=intercept),
        "lasso": lambda: K.kvn_mc_lasso_payload(**common, intercept=intercept, max_iter=10**4,
                                                tol=1e-10, alpha=0.05),
        "lasso_gs": lambda: K.kvn_mc_lasso_gs_payload(alphas=K.ptr(alphas), **common,
                                                      n_alpha=na, intercept=intercept,
                                                      max_steps=max_steps, alpha_min=0.0),
        "elastic_net": lambda: K.kvn_mc_elastic_net_payload(**common, intercept=intercept,
                                                            max_iter=10**4, tol=1e-10,
                                                            alpha=0.05, l1_ratio=0.5),
        "elastic_net_gs": lambda: K.kvn_mc_elastic_net_gs_payload(
            alphas=K.ptr(alphas), **common, n_alpha=na, criterion=1, intercept=intercept,
            max_iter=10**4, tol=1e-10, l1_ratio=0.5),
    }[kind]()
    f64, i64 = mc_arena.regression_arena_size(kind, n, p, intercept, na, max_steps)
    out_len = 2 * p + 2 if kind == "ols" else p + 2
    st = OneStage(lib, f"kvn_mc_{kind}_runner", payload, f64, out_len, work_len=i64, n_reps=2)
    st.stage_inputs(*design(n, p))
    st.run()
    assert np.all(st.rep_status == 0) and np.all(np.isfinite(st.result_store))
    assert st.guards_intact()


# ---- the simulation, filter and test stages ---------------------------------------------------

@pytest.fixture(scope="module")
def cb(c_fixture):
    fx = c_fixture("mc_callbacks")
    return {name: ct.cast(getattr(fx, name), ct.c_void_p).value
            for name in ("quad_meas", "quad_jac")}


@pytest.mark.parametrize("drawn", [False, True])
def test_first_order_simulation_runs_in_its_arena(mc_arena, lib, cb, drawn):
    """The stage that draws its own shocks adds kvn_mc_shock_scratch_size itself."""
    n, k, m, T = 2, 2, 1, 30
    params = np.array([m, n, 1.0, 0.0])
    f64, i64 = mc_arena.simulation_arena_size(1, 99, n, k, T, params.size)
    spec, keep = shock_spec(T, k)
    extra = lib.kvn_mc_shock_scratch_size(ct.byref(spec)) if drawn else 0
    q = K.kvn_mc_simulate_order1_payload(cb["quad_meas"], T, n, k, params.size, m,
                                         ct.pointer(spec) if drawn else None, f64)
    st = OneStage(lib, "kvn_mc_simulate_order1_runner", q, f64 + extra, T * (n + m),
                  work_len=i64, n_reps=2)
    eps = np.random.default_rng(2).standard_normal((T, k))
    st.stage_inputs([[0.9, 0.1], [0.0, 0.5]], np.eye(n), np.zeros(n), np.zeros(n), eps, params)
    st.run()
    assert np.all(st.rep_status == 0) and np.all(np.isfinite(st.result_store))
    assert st.guards_intact()


def test_second_order_simulation_runs_in_its_arena(mc_arena, lib, cb):
    X, Y, Z, T = 2, 1, 2, 20
    params = np.array([1, X + Y, 1.0, 0.0])
    f64, i64 = mc_arena.simulation_arena_size(2, X, X + Y, Z, T, params.size)
    q = K.kvn_mc_simulate_order2_payload(cb["quad_meas"], T, X, Y, Z, params.size, 1, None, 0)
    st = OneStage(lib, "kvn_mc_simulate_order2_runner", q, f64, T * (X + Y + 1), work_len=i64)
    rng = np.random.default_rng(3)
    blocks = [np.array([[0.7, 0.1], [0.0, 0.5]]), rng.normal(scale=0.3, size=(Y, X)),
              rng.normal(scale=0.5, size=(X + Y, Z))]
    blocks += [rng.normal(scale=0.05, size=sh) for sh in
               [(X, X * X), (Y, X * X), (X, X * Z), (Y, X * Z), (X, Z * Z), (Y, Z * Z), (X,),
                (Y,)]]
    st.stage_inputs(*blocks, np.zeros(X + Y), np.zeros(X), rng.standard_normal((T, Z)), params)
    st.run()
    assert st.rep_status[0] == 0 and np.all(np.isfinite(st.out))
    assert st.guards_intact()


def test_filter_stages_run_in_their_arenas(mc_arena, lib, cb):
    rng = np.random.default_rng(4)
    n, m, k, T = 2, 1, 2, 25
    A, B = np.array([[0.8, 0.1], [0.0, 0.4]]), np.eye(n)
    Q, R, y = np.eye(k) * 0.5, np.eye(m) * 0.2, rng.standard_normal((T, m))
    f64, i64 = mc_arena.filter_arena_size("linear", n, 0, k, m, T, 0)
    q = K.kvn_mc_filter_linear_payload(T, n, m, k, 1, 0, 0.0, 1)
    st = OneStage(lib, "kvn_mc_filter_linear_runner", q, f64,
                  lib.kvn_filter_linear_output_arena_size(n, m, k, T, 1), work_len=i64)
    st.stage_inputs(A, B, [[1.0, 0.5]], [0.0], Q, R, y, np.zeros(n), np.eye(n))
    st.run()
    assert st.rep_status[0] == 0 and st.guards_intact()

    params = np.array([m, n, 1.0, 0.1])
    f64, i64 = mc_arena.filter_arena_size("extended", n - 1, 1, k, m, T, params.size)
    q = K.kvn_mc_filter_extended_payload(cb["quad_meas"], cb["quad_jac"], T, n, m, k,
                                         params.size, 1, 1, 0.0, 1)
    st = OneStage(lib, "kvn_mc_filter_extended_runner", q, f64,
                  lib.kvn_filter_extended_output_arena_size(n, m, k, T, 1), work_len=i64)
    st.stage_inputs(A, B, params, Q, R, y, np.zeros(n), np.eye(n))
    st.run()
    assert st.rep_status[0] == 0 and st.guards_intact()

    ns, nc, ne, m = 2, 1, 2, 2
    params = np.array([m, ns + nc, 1.0, 0.0])
    f64, i64 = mc_arena.filter_arena_size("unscented", ns, nc, ne, m, T, params.size)
    q = K.kvn_mc_filter_unscented_payload(cb["quad_meas"], T, ns, nc, ne, m, params.size,
                                          1.0, 2.0, 0.0, 1, 0.0)
    st = OneStage(lib, "kvn_mc_filter_unscented_runner", q, f64,
                  lib.kvn_filter_unscented_output_arena_size(ns, nc, m, T), work_len=i64)
    blocks = [np.array([[0.7, 0.1], [0.0, 0.5]]), rng.normal(scale=0.3, size=(nc, ns)),
              rng.normal(scale=0.5, size=(ns + nc, ne))]
    blocks += [rng.normal(scale=0.05, size=sh) for sh in
               [(ns, ns * ns), (nc, ns * ns), (ns, ns * ne), (nc, ns * ne), (ns, ne * ne),
                (nc, ne * ne), (ns,), (nc,)]]
    st.stage_inputs(*blocks, np.zeros(ns + nc), params, np.eye(ne) * 0.3, np.eye(m) * 0.1,
                    rng.standard_normal((T, m)), np.zeros(2 * ns), np.eye(2 * ns) * 0.5)
    st.run()
    assert st.rep_status[0] == 0 and st.guards_intact()


TEST_STAGES = [
    # (kind, runner, payload(n, p, lags, target), arena args (n, p, lags), staged(y, X))
    ("wald_mean", "wald", lambda n, p, t: K.kvn_mc_wald_test_payload(t, n, p, 3, 0, 0, 0)),
    ("wald_covariance", "wald",
     lambda n, p, t: K.kvn_mc_wald_test_payload(t, n, p, 3, 1, 0, 1)),
    ("wald_second_moment", "wald",
     lambda n, p, t: K.kvn_mc_wald_test_payload(t, n, p, 3, 2, 0, 2)),
    ("ljung_box", "ljung_box", lambda n, p, t: K.kvn_mc_ljung_box_test_payload(n, 5)),
    ("jarque_bera", "jarque_bera", lambda n, p, t: K.kvn_mc_jarque_bera_test_payload(n)),
    ("breusch_pagan", "breusch_pagan",
     lambda n, p, t: K.kvn_mc_breusch_pagan_test_payload(n, p, 1)),
    ("breusch_godfrey", "breusch_godfrey",
     lambda n, p, t: K.kvn_mc_breusch_godfrey_test_payload(n, p, 5)),
    ("chow", "chow", lambda n, p, t: K.kvn_mc_chow_test_payload(n, p, 20)),
    ("cusum", "cusum", lambda n, p, t: K.kvn_mc_cusum_test_payload(n, p)),
    ("cusumsq", "cusumsq", lambda n, p, t: K.kvn_mc_cusumsq_test_payload(n, p)),
]


@pytest.mark.parametrize("kind, runner, payload", TEST_STAGES, ids=[t[0] for t in TEST_STAGES])
def test_diagnostic_stage_runs_in_its_arena(mc_arena, lib, kind, runner, payload):
    n, p = 50, 3
    rng = np.random.default_rng(8)
    X = np.column_stack([np.ones(n), rng.standard_normal((n, p - 1))])
    y = X @ [1.0, 0.5, -0.3] + rng.standard_normal(n)
    target = np.ascontiguousarray(np.eye(p) if kind in ("wald_covariance",
                                                        "wald_second_moment") else np.zeros(p))
    adds_intercept = kind in ("breusch_pagan", "breusch_godfrey")
    k = p - 1 if adds_intercept else p  # those two put their own intercept before X
    f64, i64 = mc_arena.diagnostic_arena_size(kind, n, k, 5)
    st = OneStage(lib, f"kvn_mc_{runner}_test_runner", payload(n, k, K.ptr(target)), f64, 1,
                  work_len=i64)
    if kind.startswith("wald"):
        st.stage_inputs(rng.standard_normal((n, p)))
    elif kind in ("ljung_box", "jarque_bera"):
        st.stage_inputs(y)
    elif adds_intercept:
        st.stage_inputs(y - X @ np.linalg.lstsq(X, y, rcond=None)[0], X[:, 1:])
    else:
        st.stage_inputs(y, X)
    st.run()
    assert st.rep_status[0] == 0 and st.status[0] == 0 and np.isfinite(st.out[0])
    assert st.guards_intact()
