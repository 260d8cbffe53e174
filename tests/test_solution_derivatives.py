"""Complex-step Jacobians, the bicomplex Hessian and the steady state by Newton.

References: exact symbolic derivatives of the same residuals (SymPy, tests/solution_models.py)
and the closed-form steady state of the growth model."""
import ctypes as ct

import numpy as np
import pytest

import kvn_ctypes as K
import solution_models as SM
from kvn_ctypes import ptr


def preproc(solver, models, residual, x, params, n, ne, n_eq=None):
    n_eq = n if n_eq is None else n_eq
    x, params = np.asarray(x, float), np.asarray(params, float)
    A, B, C = (np.full((n_eq, n), -7.0) for _ in range(3))
    D = np.full((n_eq, max(ne, 1)), -7.0)
    arena = np.full(solver.klein_preproc_arena_size(n, len(params), ne, n_eq).f64 + 1, 3.0)
    models.fx_reset()
    solver.klein_preproc(SM.address(models, residual), ptr(x), ptr(params), n, len(params), ne, n_eq,
                      ptr(A), ptr(B), ptr(C), ptr(D), ptr(arena))
    assert arena[-1] == 3.0
    return A, B, C, D


def hessian(solver, models, residual_bc, x, params, n, ne, n_eq=None):
    n_eq = n if n_eq is None else n_eq
    x, params = np.asarray(x, float), np.asarray(params, float)
    E = 3 * n + ne
    H = np.full((max(n_eq, 1), E, E), -7.0)
    arena = np.full(solver.kvn_bicomplex_hessian_arena_size(n, len(params), ne, n_eq).f64 + 1, 3.0)
    models.fx_reset()
    solver.kvn_bicomplex_hessian(SM.address(models, residual_bc), ptr(x), ptr(params), n, len(params),
                              ne, n_eq, ptr(H), ptr(arena))
    assert arena[-1] == 3.0
    return H


def newton(solver, models, residual, x_guess, params, ne, max_iter=50, tol=1e-12):
    x_guess, params = np.asarray(x_guess, float), np.asarray(params, float)
    n = len(x_guess)
    req = solver.kvn_newton_arena_size(n, len(params), ne)
    arena = np.full(req.f64 + 1, 3.0)
    iwork = np.full(req.i64 + 1, 5, dtype=np.int64)
    x_out = np.full(n, -7.0)
    iters = ct.c_int64(-1)
    models.fx_reset()
    st = solver.kvn_steady_state_newton(SM.address(models, residual), ptr(x_guess), ptr(params), n,
                                     len(params), ne, max_iter, ptr(x_out), tol,
                                     ct.byref(iters), ptr(arena), ptr(iwork, K.i64p))
    assert arena[-1] == 3.0 and iwork[-1] == 5
    return st, x_out, iters.value, models.fx_calls()


POINTS = {
    "growth": ([-1.7, 0.05, -0.9], None),
    "poly": ([0.3, -0.8], None),
    "risk": ([0.2, 1.1], None),
    "ar1_static": ([0.4, 0.8], None),
}


# ---- arena sizes --------------------------------------------------------------------------------

@pytest.mark.parametrize("n, n_p, n_e, n_eq", [(0, 0, 0, 0), (1, 7, 1, 1), (3, 3, 1, 3),
                                                (40, 5, 6, 38)])
def test_arena_sizes(solver, n, n_p, n_e, n_eq):
    pre = solver.klein_preproc_arena_size(n, n_p, n_e, n_eq)
    assert (pre.f64, pre.i64) == (2 * (4 * n + n_p + n_e + n_eq), 0)
    hes = solver.kvn_bicomplex_hessian_arena_size(n, n_p, n_e, n_eq)
    assert (hes.f64, hes.i64) == (4 * (3 * n + n_p + n_e + n_eq), 0)
    new = solver.kvn_newton_arena_size(n, n_p, n_e)
    assert (new.f64, new.i64) == (n * (4 * n + n_e) + 2 * (3 * n + n_p + n_e)
                                  + 2 * (5 * n + n_p + n_e), n)


# ---- complex-step Jacobians ---------------------------------------------------------------------

@pytest.mark.parametrize("name", sorted(POINTS))
def test_jacobians_match_symbolic_derivatives(solver, models, name):
    spec = SM.MODELS[name]
    x = np.array(POINTS[name][0])
    got = preproc(solver, models, f"{name}_res", x, spec.params, spec.n, spec.ne)
    want = SM.derivatives(name, x)[:4]
    for g, w, label in zip(got, want, "ABCD"):
        np.testing.assert_allclose(g, w, rtol=1e-13, atol=1e-14, err_msg=label)
    assert models.fx_calls() == 3 * spec.n + spec.ne


def test_linear_residual_gives_its_coefficients(solver, models):
    # F = lead - 2 cur + 3 lag - 4 e: A = 1, B = 2, C = -3, D = 4, exactly.
    got = preproc(solver, models, "scalar_res", [0.25], [0, 1, -2, 3, -4, 0, 0], 1, 1)
    assert [float(m[0, 0]) for m in got] == [1.0, 2.0, -3.0, 4.0]


def test_jacobian_calls_run_lead_cur_lag_shock_columns(solver, models):
    spec = SM.MODELS["growth"]
    preproc(solver, models, "growth_res", [-1.7, 0.05, -0.9], spec.params, 3, 1)
    # Stacked numbering of the perturbed input: lag 0-2, cur 3-5, lead 6-8, shock 9.
    assert SM.call_log(models) == [6, 7, 8, 3, 4, 5, 0, 1, 2, 9]


def test_without_shocks_there_is_no_shock_call_and_d_is_untouched(solver, models):
    n = 2
    params = SM.sized_params(np.eye(n), -2 * np.eye(n), np.ones((n, n)), np.zeros((n, 0)),
                             np.zeros(n))
    A, B, C, D = preproc(solver, models, "sized_res", [0.1, 0.2], params, n, 0)
    assert models.fx_calls() == 3 * n
    np.testing.assert_array_equal(D, -7.0)
    np.testing.assert_array_equal(A, np.eye(n))
    np.testing.assert_array_equal(B, 2 * np.eye(n))
    np.testing.assert_array_equal(C, -np.ones((n, n)))


# ---- bicomplex Hessian --------------------------------------------------------------------------

@pytest.mark.parametrize("name", sorted(POINTS))
def test_hessians_match_symbolic_derivatives(solver, models, name):
    spec = SM.MODELS[name]
    x = np.array(POINTS[name][0])
    H = hessian(solver, models, f"{name}_bc", x, spec.params, spec.n, spec.ne)
    want = SM.derivatives(name, x)[4]
    scale = max(1.0, np.abs(want).max())
    np.testing.assert_allclose(H, want, rtol=1e-13, atol=1e-13 * scale)
    E = 3 * spec.n + spec.ne
    assert models.fx_calls() == E * (E + 1) // 2
    # One call per pair i <= j, i ascending then j ascending; i1 on i, i2 on j.
    assert SM.call_log(models) == [i * 4096 + j for i in range(E) for j in range(i, E)]


@pytest.mark.parametrize("coeffs, entries", [
    ([0, 0, 0, 0, 0, 0, 1], {(0, 1): 1.0, (1, 0): 1.0}),   # F = cur lag
    ([0, 0, 0, 0, 0, 1, 0], {(1, 1): 2.0}),                # F = cur^2
    ([0, 1, -2, 3, -4, 0, 0], {}),                         # linear
], ids=["cur_lag", "cur_squared", "linear"])
def test_hessian_closed_forms(solver, models, coeffs, entries):
    H = hessian(solver, models, "scalar_bc", [0.7], coeffs, 1, 1)
    want = np.zeros((1, 4, 4))
    for (i, j), v in entries.items():
        want[0, i, j] = v
    np.testing.assert_allclose(H, want, rtol=1e-14, atol=1e-15)


def test_residual_blind_to_imaginary_parts_gives_zero_derivatives(solver, models):
    for m in preproc(solver, models, "realonly_res", [0.5], [], 1, 1):
        np.testing.assert_array_equal(m, 0.0)
    np.testing.assert_array_equal(hessian(solver, models, "realonly_bc", [0.5], [], 1, 1), 0.0)


def test_hessian_without_equations_still_calls_every_pair(solver, models):
    # The sized model with no variables and two shocks writes no equation: E = 2, 3 pairs.
    H = hessian(solver, models, "sized_bc", [], [0, 2], 0, 2)
    np.testing.assert_array_equal(H, -7.0)
    assert models.fx_calls() == 3


# ---- steady state by Newton ---------------------------------------------------------------------

def test_newton_finds_the_growth_steady_state(solver, models):
    alpha, beta, rho = SM.MODELS["growth"].params
    ss = SM.growth_steady_state(alpha, beta, rho)
    st, x, iters, calls = newton(solver, models, "growth_res", ss + [0.3, -0.02, 0.2], (alpha, beta, rho),
                                 1)
    assert st == 0 and 1 <= iters < 50
    np.testing.assert_allclose(x, ss, rtol=1e-14, atol=1e-15)
    # Each update costs 1 + 3n + n_e calls; the converged evaluation one more.
    assert calls == iters * (1 + 3 * 3 + 1) + 1


def sized_scalar(b, c, g=0.0):
    """Parameters of the one-variable, shock-free F = b cur + g (exp(cur) - 1 - cur) + c."""
    z = np.zeros((1, 1))
    return SM.sized_params(z, np.array([[b]]), z, np.zeros((1, 0)), np.array([g]),
                           np.array([c]))


def test_newton_linear_model_lands_in_one_update(solver, models):
    # F = 2 cur - 4 from 0: J = 2, the first update lands on 2 and the second evaluation is 0.
    st, x, iters, calls = newton(solver, models, "sized_res", [0.0], sized_scalar(2.0, -4.0), 0)
    assert (st, x.tolist(), iters, calls) == (0, [2.0], 1, 1 + 3 + 1)


@pytest.mark.parametrize("case, guess, params, max_iter, tol, want", [
    ("at_steady_state", [2.0], sized_scalar(2.0, -4.0), 50, 1e-12, (0, [2.0], 0, 1)),
    ("max_iter_0", [0.5], sized_scalar(2.0, -4.0), 0, 1e-12,
     (K.NEWTON_NO_CONVERGENCE, [0.5], 0, 0)),
    ("tolerance_0", [0.0], sized_scalar(2.0, -4.0), 4, 0.0,
     (K.NEWTON_NO_CONVERGENCE, [2.0], 4, 4 * 4)),
    ("singular", [0.0], sized_scalar(0.0, 1.0), 50, 1e-12, (K.NEWTON_SINGULAR, [0.0], 0, 4)),
    ("nan_residual", [0.0], sized_scalar(1.0, np.nan), 50, 1e-12,
     (K.NEWTON_NO_CONVERGENCE, [0.0], 0, 1)),
    ("infinite_residual", [1000.0], sized_scalar(0.0, 0.0, g=1.0), 50, 1e-12,
     (K.NEWTON_NO_CONVERGENCE, [1000.0], 0, 1)),
    # No variables: one call with empty arrays gives the norm 0, which meets any positive
    # tolerance; with tolerance 0 the empty system reaches the LU and counts as singular.
    ("no_variables", [], [0.0, 0.0], 50, 1e-12, (0, [], 0, 1)),
    ("no_variables_tolerance_0", [], [0.0, 0.0], 50, 0.0, (K.NEWTON_SINGULAR, [], 0, 1)),
], ids=lambda v: v if isinstance(v, str) else "")
def test_newton_edge_cases(solver, models, case, guess, params, max_iter, tol, want):
    st, x, iters, calls = newton(solver, models, "sized_res", guess, params, 0, max_iter, tol)
    assert (st, x.tolist(), iters, calls) == (want[0], want[1], want[2], want[3])


def test_newton_nan_entry_fails_even_when_the_others_converge(solver, models):
    z = np.zeros((2, 2))
    params = SM.sized_params(z, np.eye(2), z, np.zeros((2, 0)), np.zeros(2),
                             np.array([0.0, np.nan]))
    st, x, iters, calls = newton(solver, models, "sized_res", [0.0, 0.0], params, 0)
    assert (st, iters, calls) == (K.NEWTON_NO_CONVERGENCE, 0, 1)


def test_newton_without_convergence_keeps_the_last_iterate(solver, models):
    # F = cur^2 + 1 has no real root: Newton wanders until the iteration limit.
    st, x, iters, calls = newton(solver, models, "scalar_res", [0.3], [1, 0, 0, 0, 0, 1, 0], 1,
                                 max_iter=7)
    assert (st, iters, calls) == (K.NEWTON_NO_CONVERGENCE, 7, 7 * 5)
    xs = 0.3
    for _ in range(7):
        xs = xs - (xs * xs + 1) / (2 * xs)
    np.testing.assert_allclose(x, [xs], rtol=1e-12)


def test_newton_with_shocks_passes_zero_shocks(solver, models):
    # The AR(1) model's steady state is 0 whatever rho; its shock enters linearly.
    st, x, iters, _ = newton(solver, models, "ar1_static_res", [0.5, -0.3], [0.9], 1)
    assert st == 0
    np.testing.assert_allclose(x, [0.0, 0.0], atol=1e-15)
