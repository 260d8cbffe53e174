"""Solver entry points: kvn_klein_linearize, kvn_klein_solve1, kvn_sgu_klein_solve2 and their
arena sizes, run by address on compiled models with SciPy's LAPACK.

References: the closed-form policies of the growth and risk models, SymPy Hessians, and the
independent ordqz-based Klein solution of tests/klein_reference.py. Every call runs in an
arena and a work array of exactly the returned lengths, followed by guard values, with a
leading block that must come back untouched."""
import numpy as np
import pytest

import kvn_ctypes as K
import solution_models as SM
from klein_reference import klein_reference, lapack_pointer
from kvn_ctypes import ptr

GUARD = 8


@pytest.fixture(scope="module")
def lapack():
    return tuple(lapack_pointer(name) for name in ("zgges", "dgeqrf", "dormqr"))


class Solution:
    """Result records with sentinel-filled arrays, and the arenas of one solve."""

    def __init__(self, solver, md, second_order):
        r = md.rec
        n, nx, ny, ne, np_ = r.n_var, r.n_state, r.n_ctrl, r.n_exog, r.n_params
        N = solver.kvn_pencil_dim(md.flags.ctypes.data_as(K.u8p), n)
        self.N, E = N, 3 * n + ne
        f = lambda *shape: np.full(shape, 7.0)  # noqa: E731
        self.a = {"x_ss": f(n), "A": f(n, n), "B": f(n, n), "C": f(n, n), "D": f(n, ne),
                  "S": f(N, N, 2), "T": f(N, N, 2), "Z": f(N, N, 2), "gx": f(ny, nx),
                  "hx": f(nx, nx), "eig": f(N, 2), "transition": f(nx + ny, nx + ny),
                  "bu": f(n, ne)}
        self.perm = np.full(n, -9, dtype=np.int64)
        self.res = K.kvn_klein_result(**{k: ptr(v) for k, v in self.a.items()},
                                      perm=ptr(self.perm, K.i64p), determinacy=99,
                                      n_static=-9, n_bwd=-9, n_mixed=-9, n_fwd=-9)
        self.b = {"H": f(n, E, E), "hu": f(nx, ne), "gxx": f(ny, nx * nx),
                  "hxx": f(nx, nx * nx), "gxu": f(ny, nx * ne), "hxu": f(nx, nx * ne),
                  "guu": f(ny, ne * ne), "huu": f(nx, ne * ne), "gss": f(ny), "hss": f(nx)}
        self.res2 = K.kvn_sgu_result(**{k: ptr(v) for k, v in self.b.items()})
        sizer = (solver.kvn_sgu_klein_solve2_arena_size if second_order
                 else solver.kvn_klein_solve1_arena_size)
        self.req = sizer(n, nx, ny, np_, ne, N)
        self.lead = 2 * nx * (nx + ny)
        self.arena = np.full(self.req.f64 + GUARD, 3.0)
        self.arena[:self.lead] = np.arange(self.lead) + 0.5
        self.iwork = np.full(self.req.i64 + GUARD, -5, dtype=np.int64)

    def check_guards(self):
        assert (self.arena[self.req.f64:] == 3.0).all(), "arena overrun"
        assert (self.arena[:self.lead] == np.arange(self.lead) + 0.5).all(), "leading block"
        assert (self.iwork[self.req.i64:] == -5).all(), "iwork overrun"

    def __getitem__(self, key):
        if key in self.a:
            v = self.a[key]
            return v[..., 0] + 1j * v[..., 1] if key in ("S", "T", "Z", "eig") else v
        if key in self.b:
            return self.b[key]
        return getattr(self.res, key)


def solve(solver, md, order=1, entry=None):
    sol = Solution(solver, md, order == 2)
    args = [K.ct.byref(md.rec), K.ct.byref(sol.res)]
    if order == 2:
        args.append(K.ct.byref(sol.res2))
    args += [ptr(sol.arena), ptr(sol.iwork, K.i64p)]
    fn = entry or {1: solver.kvn_klein_solve1, 2: solver.kvn_sgu_klein_solve2}[order]
    st = fn(*args)
    sol.check_guards()
    return st, sol


def sized_record(models, lapack, A, Bc, C, D, g, flags, n_state, c=None, x_guess=None,
                 shock_cov=None):
    n, ne = A.shape[0], D.shape[1]
    return SM.ModelRecord(models, "sized_res", n, n_state, flags, SM.sized_params(A, Bc, C, D, g, c),
                          np.zeros(n) if x_guess is None else x_guess, ne,
                          residual_bc="sized_bc", shock_cov=shock_cov, lapack=lapack)


# ---- arena sizes ----------------------------------------------------------------------------

def pencil_part(n, ne, N):
    return ((8 * N + 2 * n) * N + (4 * n + 2 * ne) * n
            + max(n * n + 2 * n + 64 * max(n, ne), 142 * N, 18 * N * N))


@pytest.mark.parametrize("n, nx, ny, np_, ne, N", [
    (3, 2, 1, 3, 1, 4), (2, 1, 1, 1, 1, 2), (40, 16, 24, 5, 4, 34), (1, 1, 0, 7, 0, 1)],
    ids=str)
def test_arena_sizes_follow_the_parts(solver, n, nx, ny, np_, ne, N):
    newton = n * (4 * n + ne) + 2 * (3 * n + np_ + ne) + 2 * (5 * n + np_ + ne)
    jac = 2 * (4 * n + np_ + ne + n)
    lead = 2 * nx * (nx + ny)
    r1 = solver.kvn_klein_solve1_arena_size(n, nx, ny, np_, ne, N)
    assert (r1.f64, r1.i64) == (lead + max(newton, jac, pencil_part(n, ne, N)), 2 * N + n)
    M, Kx = n * nx * nx, max(nx * nx, nx * ne, ne * ne)
    so = (M * M + 3 * M + n + 3 * n * Kx + n * (ne * ne + 3 * n + 2 * nx)
          + (nx + 2 * ne + Kx) * (3 * n + ne))
    hes = 4 * (3 * n + np_ + ne + n)
    r2 = solver.kvn_sgu_klein_solve2_arena_size(n, nx, ny, np_, ne, N)
    assert (r2.f64, r2.i64) == (lead + max(newton, jac, pencil_part(n, ne, N), hes, so),
                                max(2 * N + n, M, n))


def test_arena_sizes_of_an_empty_model_are_zero(solver):
    for sizer in (solver.kvn_klein_solve1_arena_size, solver.kvn_sgu_klein_solve2_arena_size):
        r = sizer(0, 0, 0, 0, 0, 0)
        assert (r.f64, r.i64) == (0, 0)


# ---- closed-form models -----------------------------------------------------------------------

def test_growth_model_first_order(solver, models, lapack):
    alpha, beta, rho = SM.MODELS["growth"].params
    md = SM.kvn_model_for(models, "growth", x_guess=[-1.0, 0.1, -1.0], lapack=lapack)
    st, s = solve(solver, md)
    assert (st, s["determinacy"], s.N) == (0, 0, 4)
    np.testing.assert_allclose(s["x_ss"], SM.growth_steady_state(alpha, beta, rho), rtol=1e-14,
                               atol=1e-15)
    hx, gx = np.array([[alpha, rho], [0, rho]]), np.array([[alpha, rho]])
    np.testing.assert_allclose(s["hx"], hx, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(s["gx"], gx, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(s["bu"], np.ones((3, 1)), rtol=1e-12)
    np.testing.assert_allclose(s["transition"], np.block([[hx, np.zeros((2, 1))],
                                                          [gx, np.zeros((1, 1))]]), atol=1e-12)
    assert s.perm.tolist() == [0, 1, 2]
    assert [s[k] for k in ("n_static", "n_bwd", "n_mixed", "n_fwd")] == [0, 1, 1, 1]
    A, B, C, D, _ = SM.derivatives("growth", s["x_ss"])
    for key, want in zip("ABCD", (A, B, C, D)):
        np.testing.assert_allclose(s[key], want, rtol=1e-13, atol=1e-14, err_msg=key)


def test_growth_model_second_order_vanishes(solver, models, lapack):
    md = SM.kvn_model_for(models, "growth", lapack=lapack, shock_cov=[[0.02 ** 2]])
    st, s = solve(solver, md, order=2)
    assert st == 0
    H = SM.derivatives("growth", s["x_ss"])[4]
    np.testing.assert_allclose(s["H"], H, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(s["hu"], s["bu"][:2])
    for key in ("gxx", "hxx", "gxu", "hxu", "guu", "huu", "gss", "hss"):
        np.testing.assert_allclose(s[key], 0.0, atol=1e-11, err_msg=key)


def test_risk_model_second_order_closed_form(solver, models, lapack):
    # x_t = ρ x_{t-1} + u_t and the static y_t = exp(x_{t+1}) = exp(ρ² s + ρ u + Σ/2) to second
    # order: gx = ρ², gxx = ρ⁴, gxu = ρ³, guu = ρ², gss = Σ in the ½ convention, h blocks 0.
    # y is static (eliminated before the QZ); x is mixed, and the row of x's own equation has
    # no lead term, which gives the pencil an infinite root.
    rho, Sigma = SM.MODELS["risk"].params[0], 0.03
    md = SM.kvn_model_for(models, "risk", x_guess=[0.1, 0.5], lapack=lapack, shock_cov=[[Sigma]])
    st, s = solve(solver, md, order=2)
    assert (st, s["determinacy"], s["n_static"], s["n_mixed"]) == (0, 0, 1, 1)
    assert np.isinf(s["eig"].real).sum() == 1
    np.testing.assert_allclose(s["x_ss"], [0.0, 1.0], atol=1e-15)
    np.testing.assert_allclose([s["hx"].item(), s["gx"].item()], [rho, rho ** 2], rtol=1e-13)
    np.testing.assert_allclose(s["bu"].ravel(), [1.0, rho], rtol=1e-13)
    got = [s[k].item() for k in ("gxx", "gxu", "guu", "gss")]
    np.testing.assert_allclose(got, [rho ** 4, rho ** 3, rho ** 2, Sigma], rtol=1e-12)
    for key in ("hxx", "hxu", "huu", "hss"):
        np.testing.assert_allclose(s[key], 0.0, atol=1e-14, err_msg=key)


def test_ar1_with_static_control(solver, models, lapack):
    md = SM.kvn_model_for(models, "ar1_static", x_guess=[0.3, -0.2], lapack=lapack)
    st, s = solve(solver, md)
    rho = SM.MODELS["ar1_static"].params[0]
    assert (st, s["determinacy"]) == (0, 0)
    np.testing.assert_allclose([s["hx"].item(), s["gx"].item()], [rho, 2 * rho], rtol=1e-14)
    np.testing.assert_allclose(s["bu"].ravel(), [1.0, 2.0], rtol=1e-14)


# ---- a 40-variable model against the ordqz reference --------------------------------------------

def random_model(flags, ne, seed):
    """Coefficients of the sized model F = A lead + Bc cur + C lag + D e + g (exp(cur) - 1 -
    cur) whose lead and lag terms follow the flags, with current terms dominating so that
    the model is determinate."""
    rng = np.random.default_rng(seed)
    n = len(flags)
    lagged = np.array([f & 1 for f in flags], bool)
    led = np.array([f & 4 for f in flags], bool)
    A = 0.3 * rng.standard_normal((n, n)) / np.sqrt(n) * led
    Bc = -3 * np.eye(n) + rng.standard_normal((n, n)) / np.sqrt(n)
    C = 0.3 * rng.standard_normal((n, n)) / np.sqrt(n) * lagged
    D = rng.standard_normal((n, ne))
    g = rng.uniform(0.2, 0.8, n)
    return A, Bc, C, D, g


# 16 states (12 backward-only, 4 mixed), 14 forward-only and 10 static variables.
FORTY = [1] * 12 + [5] * 4 + [4] * 14 + [2] * 10


def test_forty_variables_match_the_ordqz_reference(solver, models, lapack):
    flags = FORTY
    A, Bc, C, D, g = random_model(flags, 4, seed=3)
    md = sized_record(models, lapack, A, Bc, C, D, g, flags, 16,
                      x_guess=np.full(40, 0.05))
    st, s = solve(solver, md)
    assert st == 0
    hx, gx, bu, roots, det = klein_reference(A, -Bc, -C, -D, flags, 16)
    assert s["determinacy"] == det == 0
    np.testing.assert_allclose(s["x_ss"], 0.0, atol=1e-14)
    np.testing.assert_allclose(s["hx"], hx, rtol=1e-9, atol=1e-11)
    np.testing.assert_allclose(s["gx"], gx, rtol=1e-9, atol=1e-11)
    np.testing.assert_allclose(s["bu"], bu, rtol=1e-9, atol=1e-11)
    # The reference keeps the static variables in its pencil: they add infinite roots only.
    ours = np.sort(np.abs(s["eig"]))
    np.testing.assert_allclose(ours[np.isfinite(ours)], roots[np.isfinite(roots)], rtol=1e-9)


# ---- edge cases --------------------------------------------------------------------------------

def test_second_order_without_shocks(solver, models, lapack):
    flags = [1, 1, 5, 4, 4, 2]
    md = sized_record(models, lapack, *random_model(flags, 0, seed=5), flags, 3)
    st, s = solve(solver, md, order=2)
    assert st == 0
    np.testing.assert_array_equal(s["hss"], 0.0)
    np.testing.assert_array_equal(s["gss"], 0.0)
    assert s["hu"].size == s["gxu"].size == s["huu"].size == 0
    assert np.abs(s["hxx"]).max() > 0


@pytest.mark.parametrize("roots, det", [([0.5, -0.9], 0), ([0.5, 1.1], -1)])
def test_purely_backward_model(solver, models, lapack, roots, det):
    # x_t = diag(roots) x_{t-1} + e_t: all flags 1, no forward-looking pencil entry.
    I = np.eye(2)
    md = sized_record(models, lapack, 0 * I, I, -np.diag(roots), -I, 0 * np.ones(2), [1, 1], 2)
    st, s = solve(solver, md)
    assert (st, s["determinacy"]) == (0, det)
    np.testing.assert_allclose(s["hx"], np.diag(roots), atol=1e-15)
    np.testing.assert_allclose(s["bu"], I, atol=1e-15)
    assert s["gx"].size == 0


def one_var(models, lapack, Bc, c, flags=(1,), C=0.0, A=0.0):
    return sized_record(models, lapack, np.array([[A]]), np.array([[Bc]]), np.array([[C]]),
                        np.zeros((1, 0)), np.zeros(1), list(flags), 1, c=np.array([c]),
                        x_guess=np.array([0.25]))


def untouched(s, keys):
    return all((s.a[k] == 7.0).all() for k in keys)


POLICY = ("S", "T", "Z", "eig", "hx", "gx", "bu", "transition")


def test_newton_singular_leaves_the_jacobians_unwritten(solver, models, lapack):
    st, s = solve(solver, one_var(models, lapack, 0.0, 1.0))
    assert st == K.SOLVE_NEWTON_SINGULAR
    assert s["x_ss"].tolist() == [0.25] and untouched(s, "ABCD")


def test_newton_failure(solver, models, lapack):
    st, s = solve(solver, one_var(models, lapack, 1.0, np.nan))
    assert st == K.SOLVE_NEWTON_FAILED and untouched(s, "ABCD")
    assert s["x_ss"].tolist() == [0.25]


@pytest.mark.parametrize("c, x0, status, x_ss, updates", [
    (1.0, 2.0 ** 29, 0, 2.0 ** -20, 49),
    (1.0, 2.0 ** 30, K.SOLVE_NEWTON_FAILED, 2.0 ** -20, 50),
    (2.0, 2.0 ** 29, K.SOLVE_NEWTON_FAILED, 2.0 ** -21, 50),
], ids=["converges_at_the_50th_evaluation", "needs_a_51st", "norm_2^-39_misses"])
def test_newton_limit_and_tolerance_of_the_entry_points(solver, models, lapack, c, x0, status,
                                                        x_ss, updates):
    # F = c cur^2 (one variable, one shock): the Newton step halves x exactly, so from
    # x0 = 2^j the k-th evaluation sees |F| = c 2^(2(j - k)). With 50 evaluations (k <= 49)
    # 2^-40 < 1e-12 is met at k = 49 while 2^-38 (x0 = 2^30) and 2^-39 (c = 2) are not, which
    # pins the limit at 50 and the tolerance within (2^-40, 2^-39]. Each update costs
    # 1 + 3n + n_e = 5 calls; success adds the converged evaluation and the 4 Jacobian calls.
    md = SM.kvn_model_for(models, "scalar", params=[0, 0, 0, 0, 0, c, 0], x_guess=[x0],
                          lapack=lapack)
    models.fx_reset()
    st, s = solve(solver, md, entry=solver.kvn_klein_linearize)
    assert (st, s["x_ss"].tolist()) == (status, [x_ss])
    if status == 0:
        assert models.fx_calls() == 5 * updates + 1 + 4
        assert (s["B"].item(), s["n_mixed"]) == (-2 * c * x_ss, 1)
    else:
        assert models.fx_calls() == 5 * updates and untouched(s, "ABCD")


def test_partition_failure_after_the_jacobians(solver, models, lapack):
    md = SM.kvn_model_for(models, "ar1_static", lapack=lapack)
    md.flags[1] = 0
    st, s = solve(solver, md)
    assert st == K.SOLVE_PARTITION_FAILED
    np.testing.assert_allclose(s["x_ss"], 0.0)
    np.testing.assert_allclose(s["B"], [[-1.0, 0.0], [2.0, -1.0]])
    assert (s.perm == -9).all() and s["n_static"] == s["n_fwd"] == -9


def test_no_states(solver, models, lapack):
    md = sized_record(models, lapack, np.eye(2), -2 * np.eye(2), np.zeros((2, 2)), np.ones((2, 1)),
                      np.zeros(2), [4, 4], 0)
    st, s = solve(solver, md)
    assert (st, s["determinacy"]) == (K.SOLVE_NO_STATES, 2)
    assert untouched(s, POLICY)


def test_model_contract_broken(solver, models, lapack):
    # n_var = 2 but n_state + n_ctrl = 3: rejected before the pencil writes anything.
    md = SM.kvn_model_for(models, "ar1_static", lapack=lapack)
    md.rec.n_ctrl = 2
    st, s = solve(solver, md)
    assert st == K.SOLVE_PARTITION_FAILED and untouched(s, POLICY)


@pytest.mark.parametrize("n_state, n_ctrl", [(-1, 3), (1, -2)], ids=str)
def test_negative_lead_counts_as_empty_in_the_sizers(solver, n_state, n_ctrl):
    # 2 n_state (n_state + n_ctrl) < 0: no leading block
    for sizer in (solver.kvn_klein_solve1_arena_size, solver.kvn_sgu_klein_solve2_arena_size):
        req, plain = sizer(2, n_state, n_ctrl, 1, 1, 1), sizer(2, 0, 0, 1, 1, 1)
        assert (req.f64, req.i64) == (plain.f64, plain.i64)


@pytest.mark.parametrize("counts", [
    # wrote 16 bytes before an arena of the returned 4 doubles (complex copy of the guess)
    dict(n_var=-1, n_state=0, n_ctrl=-1, n_exog=0, n_params=1),
    # a valid one-variable model whose params count wrote 32 bytes before it (real norm)
    dict(n_var=1, n_state=0, n_ctrl=1, n_exog=0, n_params=-3),
    dict(n_state=-1, n_ctrl=3),
    dict(n_state=1, n_ctrl=-2),
    dict(n_exog=-1),
    dict(n_params=-1),
    dict(n_var=-2, n_state=-1, n_ctrl=-1),
], ids=lambda c: ",".join(f"{k}={v}" for k, v in c.items()))
@pytest.mark.parametrize("entry", ["kvn_klein_linearize", "kvn_klein_solve1",
                                   "kvn_sgu_klein_solve2"])
def test_negative_counts_are_refused_before_anything_runs(solver, models, lapack, counts, entry):
    md = SM.kvn_model_for(models, "ar1_static", lapack=lapack)
    for key, value in counts.items():
        setattr(md.rec, key, value)
    r = md.rec
    second = entry == "kvn_sgu_klein_solve2"
    sizer = solver.kvn_sgu_klein_solve2_arena_size if second else solver.kvn_klein_solve1_arena_size
    N = solver.kvn_pencil_dim(md.flags.ctypes.data_as(K.u8p), r.n_var)
    req = sizer(r.n_var, r.n_state, r.n_ctrl, r.n_params, r.n_exog, N)
    # guards on both sides; nothing inside the arena may change either
    buf = np.full(max(req.f64, 0) + 2 * GUARD, 3.0)
    iwork = np.full(max(req.i64, 0) + GUARD, -5, dtype=np.int64)
    arrays = {k: np.full(64, 7.0) for k in ("x_ss", "A", "B", "C", "D", "S", "T", "Z", "gx",
                                            "hx", "eig", "transition", "bu", "H", "hu", "gxx",
                                            "hxx", "gxu", "hxu", "guu", "huu", "gss", "hss")}
    perm = np.full(8, -9, dtype=np.int64)
    res = K.kvn_klein_result(**{name: ptr(arrays[name]) for name, _ in K.kvn_klein_result._fields_
                                if name in arrays},
                             perm=ptr(perm, K.i64p), determinacy=99, n_static=-9, n_bwd=-9,
                             n_mixed=-9, n_fwd=-9)
    res2 = K.kvn_sgu_result(**{name: ptr(arrays[name]) for name, _ in K.kvn_sgu_result._fields_})
    args = [K.ct.byref(r), K.ct.byref(res)] + ([K.ct.byref(res2)] if second else [])
    models.fx_reset()
    st = getattr(solver, entry)(*args, ptr(buf[GUARD:]), ptr(iwork, K.i64p))
    assert st == K.SOLVE_PARTITION_FAILED
    assert models.fx_calls() == 0
    assert (buf == 3.0).all() and (iwork == -5).all()
    assert all((a == 7.0).all() for a in arrays.values()) and (perm == -9).all()
    assert (res.determinacy, res.n_static, res.n_fwd) == (99, -9, -9)


def test_singular_pencil_systems(solver, models, lapack):
    # No current-period term: S11 = 0 in the post-processing.
    st, s = solve(solver, one_var(models, lapack, 0.0, 0.0, C=1.0))
    assert st == K.SOLVE_POSTPROC_FAILED
    # A static variable y that appears only led: J = A + B + C is regular, its static
    # column of B is zero.
    md = sized_record(models, lapack, np.array([[0, 0], [0, 1.0]]), np.array([[1.0, 0], [-1, 0]]),
                      np.array([[-0.5, 0], [0, 0]]), np.array([[-1.0], [0]]), np.zeros(2),
                      [1, 2], 1)
    st, s = solve(solver, md)
    assert st == K.SOLVE_STATIC_SINGULAR and (s["hx"] == 7.0).all()


@pytest.mark.parametrize("a1, status", [(1.0, K.SOLVE_SIGMA_SINGULAR),
                                        (4.0, K.SOLVE_SECOND_ORDER_FAILED)])
def test_second_order_failures_map_into_the_solve_family(solver, models, lapack, a1, status):
    # x_t = 0.5 x_{t-1} + 0.3 y_{t+1} + e_t and a1 y_{t+1} = y_t (x backward, y forward): the
    # pencil is already triangular, so the first order is exact (hx = 0.5, gx = 0), and
    #   A + M1 has the entry a1 - 1 (zero for the unit root a1 = 1: risk correction singular);
    #   A hx² + M1 has the entry a1/4 - 1 (zero for a1 = 4: state system singular).
    A = np.array([[0, 0.3], [0, a1]])
    md = sized_record(models, lapack, A, np.array([[-1.0, 0], [0, -1.0]]),
                      np.array([[0.5, 0], [0, 0]]), np.array([[1.0], [0]]), np.zeros(2),
                      [1, 4], 1)
    st, s = solve(solver, md, order=2)
    assert st == status
    assert s["hx"].item() == 0.5 and s["gx"].item() == 0.0
    # The steps before the failing one keep what they wrote: hu and the Hessians.
    assert s["hu"].tolist() == s["bu"][:1].tolist() and not (s["H"] == 7.0).any()
    for key in ("gxx", "hxx", "gxu", "hxu", "guu", "huu", "gss", "hss"):
        assert (s[key] == 7.0).all(), key


@pytest.fixture()
def adapters(c_fixture, lapack):
    ad = c_fixture("lapack_adapters")
    ad.adapters_reset.argtypes = [K.ct.c_void_p] * 3
    ad.adapters_fail.argtypes = [K.ct.c_int32, K.ct.c_int32, K.ct.c_int32, K.ct.c_int64]
    ad.adapters_reset(*lapack)
    return ad


@pytest.mark.parametrize("fail, status", [((0, -1, 0, 0), K.SOLVE_ROTATE_FAILED),
                                          ((3, 0, 0, 0), K.SOLVE_QZ_FAILED)])
def test_lapack_failures_map_into_the_solve_family(solver, models, adapters, fail, status):
    adapters.adapters_fail(*fail)
    wrapped = tuple(SM.address(adapters, f"rec_{r}") for r in ("zgges", "dgeqrf", "dormqr"))
    md = SM.kvn_model_for(models, "ar1_static", lapack=wrapped)
    st, s = solve(solver, md, order=2)
    assert st == status
    assert untouched(s, ("hx", "gx", "bu")) and (s["H"] == 7.0).all()


def test_linearize_alone(solver, models, lapack):
    md = SM.kvn_model_for(models, "growth", lapack=lapack)
    st, s = solve(solver, md, entry=solver.kvn_klein_linearize)
    assert st == 0 and s["n_mixed"] == 1
    assert untouched(s, POLICY) and s["determinacy"] == 99


def test_concurrent_solves_on_distinct_records_agree(solver, models, lapack):
    # ctypes releases the interpreter lock during the call: the solves overlap, each with its
    # own records and arenas, and the compiled residuals count their calls per thread.
    from concurrent.futures import ThreadPoolExecutor

    def run(seed):
        guess = SM.growth_steady_state(*SM.MODELS["growth"].params) + 0.01 * seed
        md = SM.kvn_model_for(models, "growth", x_guess=guess, lapack=lapack)
        st, s = solve(solver, md, order=2)
        return st, s["hx"].copy(), s["gx"].copy(), s["H"].copy()

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(run, range(8)))
    for st, hx, gx, H in results:
        assert st == 0
        np.testing.assert_allclose(hx, results[0][1], rtol=1e-12, atol=1e-14)
        np.testing.assert_allclose(H, results[0][3], rtol=1e-10, atol=1e-12)
