"""The residual along a path and the four-argument call trampoline."""
import ctypes as ct

import numpy as np
import pytest

import kvn_ctypes as K
import solution_models as SM
from kvn_ctypes import ptr


def growth_numpy(lead, cur, lag, e, p):
    """The growth residual in NumPy (complex inputs allowed)."""
    a, b, r = p
    return np.stack([np.exp(cur[:, 0]) + np.exp(cur[:, 2]) - np.exp(cur[:, 1] + a * lag[:, 0]),
                     cur[:, 1] - r * lag[:, 1] - e[:, 0],
                     np.exp(-cur[:, 2]) - a * b * np.exp(lead[:, 1] - lead[:, 2]
                                                         + (a - 1) * cur[:, 0])], axis=1)


def residual_path(solver, models, cur, lead, lag, shocks, params, steps, var_stride, shock_stride,
                  n_eq, name="growth_res"):
    arrays = [np.ascontiguousarray(a, dtype=complex) for a in (cur, lead, lag, shocks, params)]
    out = np.full((max(steps, 1), max(n_eq, 1)), -7.0)
    models.fx_reset()
    st = solver.kvn_residual_path(SM.address(models, name),
                               *(ptr(a.view(float)) for a in arrays), steps, var_stride,
                               shock_stride, n_eq, ptr(out))
    return st, out, models.fx_calls()


def test_growth_residual_along_a_path(solver, models):
    rng = np.random.default_rng(0)
    T, p = 6, SM.MODELS["growth"].params
    # Rows padded to a stride of 5 variables and 2 shock slots; complex inputs produce
    # imaginary outputs, which are dropped.
    cur, lead, lag = (rng.uniform(-1, 1, (T, 5)) + 1j * rng.uniform(-1, 1, (T, 5))
                      for _ in range(3))
    shocks = rng.standard_normal((T, 2)) + 0.5j
    st, out, calls = residual_path(solver, models, cur, lead, lag, shocks, p, T, 5, 2, 3)
    assert (st, calls) == (0, T)
    want = growth_numpy(lead[:, :3], cur[:, :3], lag[:, :3], shocks[:, :1], p).real
    np.testing.assert_allclose(out, want, rtol=1e-14, atol=1e-15)
    assert out.dtype == np.float64


def test_zero_stride_repeats_the_rows(solver, models):
    rng = np.random.default_rng(1)
    x = rng.uniform(-1, 1, (1, 3))
    st, out, calls = residual_path(solver, models, x, x, x, np.zeros((1, 1)), SM.MODELS["growth"].params,
                                   4, 0, 0, 3)
    assert (st, calls) == (0, 4)
    np.testing.assert_array_equal(out, np.repeat(out[:1], 4, axis=0))


def test_no_steps_no_call(solver, models):
    z = np.zeros((1, 3))
    st, out, calls = residual_path(solver, models, z, z, z, z, SM.MODELS["growth"].params, 0, 3, 1, 3)
    assert (st, calls) == (0, 0)
    np.testing.assert_array_equal(out, -7.0)


def test_no_equations_still_calls_every_period(solver, models):
    # The sized model with no variables writes nothing.
    z = np.zeros((1, 1))
    st, out, calls = residual_path(solver, models, z, z, z, z, [0, 0], 3, 0, 0, 0, name="sized_res")
    assert (st, calls) == (0, 3)
    np.testing.assert_array_equal(out, -7.0)


def test_unrepresentable_buffer_is_no_memory(solver, models):
    z, out = np.zeros((1, 3)), np.zeros(4)
    big = 2 ** 62
    models.fx_reset()
    st = solver.kvn_residual_path(SM.address(models, "growth_res"), *(ptr(z) for _ in range(5)), 1, 0,
                               0, big, ptr(out))
    assert (st, models.fx_calls()) == (K.RESIDUAL_PATH_NO_MEMORY, 0)


@pytest.mark.parametrize("args", [(1, 2, 3, 4), (-1, 0, 7, 99), (0, 0, 0, -5)])
def test_spike_call_forwards_in_order_and_returns_the_result(solver, models, args):
    a, b, c, d = args
    assert solver.spike_call(SM.address(models, "spike_target"), *args) == (
        a * 1000000 + b * 10000 + c * 100 + d)


def test_spike_call_reaches_a_python_target(solver):
    target = K.spike_call_fn(lambda a, b, c, d: a - 2 * b + 3 * c - 4 * d)
    assert solver.spike_call(ct.cast(target, ct.c_void_p).value, 5, 6, 7, 8) == 5 - 12 + 21 - 32
