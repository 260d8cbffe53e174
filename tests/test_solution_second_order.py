"""Second-order perturbation: kvn_second_order against an independent NumPy rebuild of its
linear systems, and against models whose second-order policy is known in closed form.

Convention (the kernel's): x_t = G1 s + bu u + ½ G_ss (s⊗s) + G_su (s⊗u) + ½ G_uu (u⊗u)
+ ½ G_σσ, with s the lagged states and u the shocks; pair (p, q) in column p·b + q."""
import numpy as np
import pytest

import kvn_ctypes as K
import solution_models as SM
from kvn_ctypes import ptr

BLOCKS = ("gxx", "hxx", "gxu", "hxu", "guu", "huu", "gss", "hss")


def second_order(solver, A, B, H, gx, hx, bu, Sigma):
    n, nx, ne = A.shape[0], hx.shape[0], bu.shape[1]
    nc = n - nx
    shapes = {"gxx": (nc, nx * nx), "hxx": (nx, nx * nx), "gxu": (nc, nx * ne),
              "hxu": (nx, nx * ne), "guu": (nc, ne * ne), "huu": (nx, ne * ne), "gss": (nc,),
              "hss": (nx,)}
    out = {k: np.full(s, -7.0) for k, s in shapes.items()}
    req = solver.kvn_second_order_arena_size(n, nx, ne)
    arena = np.full(req.f64 + 1, 3.0)
    iwork = np.full(req.i64 + 1, 5, dtype=np.int64)
    args = [np.ascontiguousarray(a, dtype=float) for a in (A, B, H, gx, hx, bu, Sigma)]
    st = solver.kvn_second_order(*map(ptr, args), n, nx, ne, *(ptr(out[k]) for k in BLOCKS),
                              ptr(arena), ptr(iwork, K.i64p))
    assert arena[-1] == 3.0 and iwork[-1] == 5
    return st, out


def numpy_second_order(A, B, H, gx, hx, bu, Sigma):
    """The same second-order systems written out with Kronecker products and solved by
    NumPy: each block is the second derivative of F(x_{t-1}, x_t, x_{t+1}, e_t) = 0 along the
    policy, with x_{t+1} = G1 (hx s + hu u) + bu u'."""
    n, nx, ne = A.shape[0], hx.shape[0], bu.shape[1]
    E = 3 * n + ne
    G1 = np.vstack([hx, gx])
    hu = bu[:nx]
    Ns = np.zeros((E, nx))
    Ns[:nx] = np.eye(nx)
    Ns[n:2 * n], Ns[2 * n:3 * n] = G1, G1 @ hx
    Nu = np.zeros((E, ne))
    Nu[n:2 * n], Nu[2 * n:3 * n], Nu[3 * n:] = bu, G1 @ hu, np.eye(ne)
    Nsig = np.zeros((E, ne))
    Nsig[2 * n:3 * n] = bu

    def q(L, R):
        return np.stack([(L.T @ H[i] @ R).ravel() for i in range(n)])

    M1 = -B.copy()
    M1[:, :nx] += A @ G1
    # vec_r(A G X) = (A ⊗ Xᵀ) vec_r(G) for row-major vectorisation.
    hxx = np.kron(hx, hx)
    big = np.kron(A, hxx.T) + np.kron(M1, np.eye(nx * nx))
    Gss = np.linalg.solve(big, -q(Ns, Ns).ravel()).reshape(n, nx * nx)
    Gsu = np.linalg.solve(M1, -(q(Ns, Nu) + A @ Gss @ np.kron(hx, hu)))
    Guu = np.linalg.solve(M1, -(q(Nu, Nu) + A @ Gss @ np.kron(hu, hu)))
    r = -(q(Nsig, Nsig) + A @ Guu) @ Sigma.ravel()
    Gsig = np.linalg.solve(A + M1, r)
    return {"hxx": Gss[:nx], "gxx": Gss[nx:], "hxu": Gsu[:nx], "gxu": Gsu[nx:],
            "huu": Guu[:nx], "guu": Guu[nx:], "hss": Gsig[:nx], "gss": Gsig[nx:]}


def random_case(n, nx, ne, seed):
    rng = np.random.default_rng(seed)
    A = rng.standard_normal((n, n))
    B = rng.standard_normal((n, n)) + 3 * np.eye(n)
    E = 3 * n + ne
    H = rng.standard_normal((n, E, E))
    H = H + H.transpose(0, 2, 1)
    hx = 0.5 * rng.standard_normal((nx, nx)) / np.sqrt(nx)
    gx = rng.standard_normal((n - nx, nx))
    bu = rng.standard_normal((n, ne))
    L = rng.standard_normal((ne, ne))
    return A, B, H, gx, hx, bu, L @ L.T + np.eye(ne)


@pytest.mark.parametrize("n, nx, ne", [(1, 1, 1), (3, 2, 1), (4, 2, 3), (5, 3, 2), (4, 4, 2)],
                         ids=str)
def test_matches_the_numpy_kronecker_rebuild(solver, n, nx, ne):
    case = random_case(n, nx, ne, seed=10 * n + nx + ne)
    st, got = second_order(solver, *case)
    assert st == 0
    want = numpy_second_order(*case)
    for k in BLOCKS:
        np.testing.assert_allclose(got[k], want[k].reshape(got[k].shape), rtol=1e-10,
                                   atol=1e-11, err_msg=k)


@pytest.mark.parametrize("n, nx, ne", [(3, 2, 4), (2, 1, 0)], ids=str)
def test_arena_size(solver, n, nx, ne):
    req = solver.kvn_second_order_arena_size(n, nx, ne)
    M, K_ = n * nx * nx, max(nx * nx, nx * ne, ne * ne)
    assert (req.f64, req.i64) == (M * M + 3 * M + n + 3 * n * K_ + n * (ne * ne + 3 * n + 2 * nx)
                                  + (nx + 2 * ne + K_) * (3 * n + ne), max(M, n))


def test_linear_model_has_zero_second_order(solver):
    A, B, H, gx, hx, bu, S = random_case(4, 2, 2, seed=3)
    st, got = second_order(solver, A, B, np.zeros_like(H), gx, hx, bu, S)
    assert st == 0
    for k in BLOCKS:
        np.testing.assert_array_equal(got[k], 0.0, err_msg=k)


def test_without_shocks_the_shock_blocks_are_empty_and_risk_zero(solver):
    A, B, H, gx, hx, _, _ = random_case(3, 2, 0, seed=4)
    st, got = second_order(solver, A, B, H, gx, hx, np.zeros((3, 0)), np.zeros((0, 0)))
    assert st == 0
    np.testing.assert_array_equal(got["hss"], 0.0)
    np.testing.assert_array_equal(got["gss"], 0.0)
    assert got["hxu"].size == got["guu"].size == 0
    want = numpy_second_order(A, B, H, gx, hx, np.zeros((3, 0)), np.zeros((0, 0)))
    np.testing.assert_allclose(got["hxx"], want["hxx"], rtol=1e-10, atol=1e-12)


def test_backward_quadratic_state(solver):
    # x_t = rho x_{t-1} + a x_{t-1}^2 + e_t: F = cur - rho lag - a lag^2 - e, A = 0, B = -1,
    # d2F/dlag2 = -2a. Then hxx = 2a (½ convention), hxu = huu = 0 and hss = 0 (A = 0).
    rho, a = 0.7, 0.3
    H = np.zeros((1, 4, 4))
    H[0, 0, 0] = -2 * a
    st, got = second_order(solver, np.zeros((1, 1)), -np.ones((1, 1)), H, np.zeros((0, 1)),
                           np.array([[rho]]), np.ones((1, 1)), np.array([[0.5]]))
    assert st == 0
    assert (got["hxx"].item(), got["hxu"].item(), got["huu"].item(), got["hss"].item()) == (
        2 * a, 0.0, 0.0, 0.0)


@pytest.mark.parametrize("case, want", [
    ("no_states", K.SECOND_ORDER_SINGULAR),
    ("singular_state_system", K.SECOND_ORDER_SINGULAR),
    ("singular_m1", K.SECOND_ORDER_SINGULAR),
    ("singular_sigma", K.SECOND_ORDER_SIGMA_SINGULAR),
])
def test_failures_write_no_block(solver, case, want):
    one, H = np.ones((1, 1)), np.ones((1, 4, 4))
    if case == "no_states":
        args = (one, one, H, np.zeros((1, 0)), np.zeros((0, 0)), one, one)
    elif case == "singular_state_system":   # A hx² + M1 = 0 with M1 = -B + A hx
        args = (one, 0.75 * one, H, np.zeros((0, 1)), 0.5 * one, one, one)
    elif case == "singular_m1":   # M1 = 0 while A hx² + M1 = 0.25
        args = (one, 0.5 * one, H, np.zeros((0, 1)), 0.5 * one, one, one)
    else:   # A + M1 = 0 while M1 = -1 and A hx² + M1 = -0.75
        args = (one, 1.5 * one, H, np.zeros((0, 1)), 0.5 * one, one, one)
    st, got = second_order(solver, *args)
    assert st == want
    for k in BLOCKS:
        np.testing.assert_array_equal(got[k], -7.0, err_msg=k)


# ---- models with closed-form policies --------------------------------------------------------

def model_derivatives(solver, models, name, x_ss):
    spec = SM.MODELS[name]
    n, ne, p = spec.n, spec.ne, np.array(spec.params)
    A, B, C, D = (np.empty((n, n)) for _ in range(4))
    D = np.empty((n, ne))
    arena = np.empty(solver.klein_preproc_arena_size(n, len(p), ne, n).f64)
    solver.klein_preproc(SM.address(models, f"{name}_res"), ptr(x_ss), ptr(p), n, len(p), ne, n,
                      ptr(A), ptr(B), ptr(C), ptr(D), ptr(arena))
    E = 3 * n + ne
    H = np.empty((n, E, E))
    arena = np.empty(solver.kvn_bicomplex_hessian_arena_size(n, len(p), ne, n).f64)
    solver.kvn_bicomplex_hessian(SM.address(models, f"{name}_bc"), ptr(x_ss), ptr(p), n, len(p), ne,
                              n, ptr(H), ptr(arena))
    return A, B, H


def test_growth_model_policy_is_log_linear(solver, models):
    # Full depreciation and log utility: lk_t = ln(αβ) + lz_t + α lk_{t-1}, lc_t likewise with
    # ln(1 - αβ), lz_t = ρ lz_{t-1} + e_t. The policy is exactly log-linear, so every second-
    # order block, the risk corrections included, vanishes although the Hessians do not.
    alpha, beta, rho = SM.MODELS["growth"].params
    A, B, H = model_derivatives(solver, models, "growth", SM.growth_steady_state(alpha, beta, rho))
    assert np.abs(H).max() > 0.1
    hx = np.array([[alpha, rho], [0.0, rho]])
    gx = np.array([[alpha, rho]])
    bu = np.ones((3, 1))
    st, got = second_order(solver, A, B, H, gx, hx, bu, np.array([[0.01 ** 2]]))
    assert st == 0
    for k in BLOCKS:
        np.testing.assert_allclose(got[k], 0.0, atol=1e-12, err_msg=k)


def test_risk_model_closed_form(solver, models):
    # x_t = ρ x_{t-1} + u_t, y_t = exp(x_{t+1}). Then y_t = E_t exp(ρ x_t + u') with
    # x_t = ρ s + u, s = x_{t-1}: y = exp(ρ² s + ρ u + Σ/2) to second order, so with the ½
    # convention gx = ρ², gxx = ρ⁴ (½ gxx s² = ½ ρ⁴ s²), gxu = ρ³ (cross term, no ½),
    # guu = ρ², gss = Σ (½ gss = Σ/2); x is linear, so every h block is 0.
    rho = SM.MODELS["risk"].params[0]
    Sigma = 0.04
    A, B, H = model_derivatives(solver, models, "risk", np.array([0.0, 1.0]))
    st, got = second_order(solver, A, B, H, np.array([[rho ** 2]]), np.array([[rho]]),
                           np.array([[1.0], [rho]]), np.array([[Sigma]]))
    assert st == 0
    np.testing.assert_allclose([got[k].item() for k in ("gxx", "gxu", "guu", "gss")],
                               [rho ** 4, rho ** 3, rho ** 2, Sigma], rtol=1e-13)
    for k in ("hxx", "hxu", "huu", "hss"):
        np.testing.assert_allclose(got[k], 0.0, atol=1e-15, err_msg=k)
