"""State-space simulation kernels against plain NumPy loops.

The loops below are the textbook recursions: s_{t+1} = T s_t + R eps_t for the first order,
and for the pruned second order (first-order part xf, second-order part xs, shock u_t)
    xf' = hx xf + hu u,
    xs' = hss/2 + hx xs + hxx (xf (x) xf)/2 + hxu (xf (x) u) + huu (u (x) u)/2,
    controls = gss/2 + gx (xf + xs) + gu u + gxx (xf (x) xf)/2 + gxu (xf (x) u) + guu (u (x) u)/2
from the states before the transition; row t of the output is the variables after t + 1
steps, the mean added to the output only.
"""
import numpy as np
import pytest

import kvn_ctypes as K
from ukf_reference import BLOCKS, pruned_model

SENTINEL = 7.25


@pytest.fixture(scope="module")
def lib(mc_arena):
    return K.load(mc_arena)


def guarded(shape, fill=SENTINEL):
    """An array with one guard row (or entry) after the data, all set to `fill`."""
    rows = shape[0] if shape else 0
    return np.full((rows + 1,) + tuple(shape[1:]), fill)


def arena_for(size):
    a = np.full(size + 4, np.nan)
    a[size:] = SENTINEL
    return a


def linear_reference(T, R, x0, eps, mean, steps):
    s, rows = x0.copy(), []
    for t in range(steps):
        s = T @ s + (R @ eps[t] if R.shape[1] else 0.0)
        rows.append(s + (mean if mean is not None else 0.0))
    return np.array(rows).reshape(steps, x0.size)


def pruned_reference(mdl, x0, eps, mean, steps):
    hx, gx, bu = mdl["hx"], mdl["gx"], mdl["bu"]
    n, nc, ne = hx.shape[0], gx.shape[0], bu.shape[1]

    def quad(xx, xu, uu, rows, xf, u):
        return (0.5 * mdl[xx].reshape(rows, n * n) @ np.outer(xf, xf).ravel()
                + mdl[xu].reshape(rows, n * ne) @ np.outer(xf, u).ravel()
                + 0.5 * mdl[uu].reshape(rows, ne * ne) @ np.outer(u, u).ravel())

    xf, xs, rows = x0.copy(), np.zeros(n), []
    for t in range(steps):
        u = eps[t]
        ctrl = (0.5 * mdl["gss"] + gx @ (xf + xs) + bu[n:] @ u
                + quad("gxx", "gxu", "guu", nc, xf, u))
        xf_next = hx @ xf + bu[:n] @ u
        xs_next = 0.5 * mdl["hss"] + hx @ xs + quad("hxx", "hxu", "huu", n, xf, u)
        xf, xs = xf_next, xs_next
        row = np.concatenate([xf + xs, ctrl])
        rows.append(row + (mean if mean is not None else 0.0))
    return np.array(rows).reshape(steps, n + nc)


def run_linear(lib, T, R, x0, eps, mean, steps):
    n, ne = T.shape[0], R.shape[1]
    out = guarded((steps, n))
    arena = arena_for(lib.kvn_simulate_linear_states_arena_size(n).f64)
    lib.kvn_simulate_linear_states(K.ptr(T), K.ptr(R), K.ptr(x0), K.ptr(eps), K.ptr(mean),
                                   K.ptr(out), K.ptr(arena), steps, n, ne)
    assert np.all(out[steps] == SENTINEL) and np.all(arena[-4:] == SENTINEL)
    return out[:steps], arena


def run_pruned(lib, mdl, x0, eps, mean, steps):
    n, nc, ne = mdl["hx"].shape[0], mdl["gx"].shape[0], mdl["bu"].shape[1]
    blocks = [np.ascontiguousarray(mdl[key]) for key in BLOCKS]
    out = guarded((steps, n + nc))
    arena = arena_for(lib.kvn_simulate_second_order_pruned_arena_size(n, ne).f64)
    lib.kvn_simulate_second_order_pruned(*(K.ptr(b) if b.size else None for b in blocks),
                                         K.ptr(x0), K.ptr(eps), K.ptr(mean), K.ptr(out),
                                         K.ptr(arena), steps, n, nc, ne)
    assert np.all(out[steps] == SENTINEL) and np.all(arena[-4:] == SENTINEL)
    return out[:steps]


def assert_close(actual, expected, rtol=1e-12):
    scale = max(1.0, float(np.max(np.abs(expected)))) if np.size(expected) else 1.0
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=rtol * scale)


def test_arena_sizes(lib):
    for n, ne in [(0, 0), (1, 0), (3, 2), (10, 3)]:
        req = lib.kvn_simulate_second_order_pruned_arena_size(n, ne)
        assert (req.f64, req.i64) == (ne * ne + n * (n + ne + 4), 0)
        req = lib.kvn_simulate_linear_states_arena_size(n)
        assert (req.f64, req.i64) == (2 * n, 0)


@pytest.mark.parametrize("n, ne, steps, with_mean", [(3, 2, 25, True), (4, 1, 10, False),
                                                      (1, 1, 5, True), (2, 0, 6, True),
                                                      (12, 5, 40, False), (2, 12, 9, True)], ids=str)
def test_linear_states_match_numpy(lib, n, ne, steps, with_mean):
    rng = np.random.default_rng(n * 10 + ne)
    T = 0.3 * rng.standard_normal((n, n))
    R, x0 = rng.standard_normal((n, ne)), rng.standard_normal(n)
    eps, mean = rng.standard_normal((steps, ne)), rng.standard_normal(n) if with_mean else None
    out, _ = run_linear(lib, T, R, x0, eps, mean, steps)
    assert_close(out, linear_reference(T, R, x0, eps, mean, steps))


def test_linear_edge_cases(lib):
    rng = np.random.default_rng(1)
    n, steps = 3, 4
    eps, mean = rng.standard_normal((steps, n)), rng.standard_normal(n)
    # With T = 0 and R = I each row is the period's shock plus the mean.
    out, _ = run_linear(lib, np.zeros((n, n)), np.eye(n), rng.standard_normal(n), eps, mean, steps)
    assert_close(out, eps + mean)
    # The mean moves the output only, not the recursion.
    T = 0.5 * rng.standard_normal((n, n))
    with_mean, _ = run_linear(lib, T, np.eye(n), np.ones(n), eps, mean, steps)
    without, _ = run_linear(lib, T, np.eye(n), np.ones(n), eps, None, steps)
    np.testing.assert_array_equal(with_mean, without + mean)
    # No steps: nothing written; no states: the arena is not touched either.
    out, _ = run_linear(lib, T, np.eye(n), np.ones(n), eps, mean, 0)
    assert out.shape == (0, n)
    out, arena = run_linear(lib, np.zeros((0, 0)), np.zeros((0, 2)), np.zeros(0),
                            np.ones((3, 2)), None, 3)
    assert np.all(arena == SENTINEL)


@pytest.mark.parametrize("n, nc, ne, steps, with_mean", [(3, 2, 2, 30, True),
                                                          (4, 0, 2, 10, False),
                                                          (2, 3, 0, 8, True),
                                                          (1, 1, 1, 6, True),
                                                          (10, 10, 3, 20, False),
                                                          (0, 2, 2, 5, True)], ids=str)
def test_pruned_second_order_matches_numpy(lib, n, nc, ne, steps, with_mean):
    mdl = pruned_model(n, nc, ne, 1, T=1, seed=n * 100 + nc * 10 + ne, second_order=0.3)
    rng = np.random.default_rng(steps)
    x0, eps = rng.standard_normal(n), rng.standard_normal((steps, ne))
    mean = rng.standard_normal(n + nc) if with_mean else None
    out = run_pruned(lib, mdl, x0, eps, mean, steps)
    assert_close(out, pruned_reference(mdl, x0, eps, mean, steps))


def test_pruned_without_second_order_terms_is_the_first_order_path(lib):
    n, nc, ne, steps = 3, 2, 2, 12
    mdl = pruned_model(n, nc, ne, 1, T=1, seed=3, second_order=0.0)
    rng = np.random.default_rng(4)
    x0, eps = rng.standard_normal(n), rng.standard_normal((steps, ne))
    out = run_pruned(lib, mdl, x0, eps, None, steps)
    # The first-order solution as a linear state recursion on [states; controls], whose
    # controls read the previous states: x_t = [[hx, 0], [gx, 0]] x_{t-1} + bu u_t.
    T = np.zeros((n + nc, n + nc))
    T[:n, :n], T[n:, :n] = mdl["hx"], mdl["gx"]
    x_prev = np.concatenate([x0, np.zeros(nc)])
    ref = linear_reference(T, mdl["bu"], x_prev, eps, None, steps)
    assert_close(out, ref)


def test_pruned_risk_correction_alone_accumulates_hx_powers(lib):
    n, nc, ne, steps = 3, 1, 1, 6
    mdl = pruned_model(n, nc, ne, 1, T=1, seed=5, second_order=0.0)
    mdl["hss"] = np.array([0.4, -0.2, 1.0])
    out = run_pruned(lib, mdl, np.zeros(n), np.zeros((steps, ne)), None, steps)
    acc, term = np.zeros(n), 0.5 * mdl["hss"]
    for t in range(steps):
        acc = acc + term
        term = mdl["hx"] @ term
        assert_close(out[t, :n], acc)


def test_pruned_controls_of_the_first_period_read_x0(lib):
    n, nc, ne = 2, 1, 1
    mdl = pruned_model(n, nc, ne, 1, T=1, seed=6, second_order=0.0)
    x0 = np.array([1.0, -2.0])
    out = run_pruned(lib, mdl, x0, np.zeros((1, ne)), None, 1)
    assert out[0, n] == pytest.approx(mdl["gx"][0] @ x0, rel=1e-15)


def test_pruned_no_steps_writes_nothing(lib):
    mdl = pruned_model(2, 1, 1, 1, T=1, seed=7)
    out = run_pruned(lib, mdl, np.ones(2), np.zeros((0, 1)), None, 0)
    assert out.shape == (0, 3)


@pytest.mark.parametrize("steps, m, k", [(7, 3, 4), (5, 2, 0), (0, 2, 3), (4, 0, 2)], ids=str)
def test_affine_observations(lib, steps, m, k):
    rng = np.random.default_rng(steps + m + k)
    X, Z, d = rng.standard_normal((steps, k)), rng.standard_normal((m, k)), rng.standard_normal(m)
    Y = guarded((steps, m))
    lib.kvn_affine_observations(K.ptr(X), K.ptr(Z), K.ptr(d), K.ptr(Y), steps, m, k)
    assert np.all(Y[steps] == SENTINEL)
    assert_close(Y[:steps], X @ Z.T + d)
