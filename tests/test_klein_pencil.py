"""Pencil partition, static rotation and assembly, ordered QZ, Klein post-processing and the
pencil solution, with SciPy's LAPACK as the caller's routines and an ordqz-based Klein
solver (klein_reference.py) as the reference."""
import ctypes as ct

import numpy as np
import pytest
import scipy.linalg as sla

import kvn_ctypes as K
from klein_reference import (growth, jacobians, klein_reference, lapack_pointer, lapack_signature,
                             pencil_policy, stacked_growth)

i64p = K.i64p


@pytest.fixture(scope="module")
def lib(mc_arena):
    return K.load(mc_arena)


@pytest.fixture(scope="module")
def lapack():
    return {name: lapack_pointer(name) for name in ("zgges", "dgeqrf", "dormqr")}


@pytest.fixture()
def adapters(c_fixture, lapack):
    """Recording stand-ins that forward to SciPy's routines unless told to fail."""
    fx = c_fixture("lapack_adapters")
    fx.adapters_reset.argtypes = [ct.c_void_p] * 3
    fx.adapters_fail.argtypes = [ct.c_int32, ct.c_int32, ct.c_int32, ct.c_int64]
    fx.adapters_record.argtypes = [i64p]
    fx.adapters_slots.restype = ct.c_int64
    fx.adapters_select.restype = ct.c_int32
    fx.adapters_select.argtypes = [K.f64p, K.f64p]
    fx.adapters_reset(lapack["zgges"], lapack["dgeqrf"], lapack["dormqr"])
    fx.ptr = {name: ct.cast(getattr(fx, "rec_" + name), ct.c_void_p).value
              for name in ("zgges", "dgeqrf", "dormqr")}

    def record():
        out = np.zeros(fx.adapters_slots(), dtype=np.int64)
        fx.adapters_record(K.ptr(out, i64p))
        keys = ("zgges_calls dgeqrf_calls dormqr_calls zg_jobvsl zg_jobvsr zg_sort zg_n zg_lda "
                "zg_ldb zg_ldvsl zg_ldvsr zg_lwork zg_select qr_m qr_n qr_lda qr_lwork or_side "
                "or_trans or_m or_n or_k or_lda or_ldc or_lwork").split()
        return dict(zip(keys, out.tolist()))

    fx.record = record
    return fx


def u8(flags):
    return np.asarray(flags, dtype=np.uint8)


def cplx(a):
    """A complex matrix as the interleaved float64 array the kernels take."""
    return np.ascontiguousarray(np.asarray(a, dtype=complex)).view(np.float64)


def as_complex(a, shape):
    return a.view(complex).reshape(shape)


def test_lapack_routines_take_32bit_integers():
    assert ct.sizeof(ct.c_int) == 4
    for name in ("zgges", "dgeqrf", "dormqr"):
        sig = lapack_signature(name)
        assert "int *" in sig and "long" not in sig and "int64" not in sig


@pytest.mark.parametrize("dims", [(0, 0, 0), (1, 1, 0), (5, 2, 3), (7, 3, 9)])
def test_arena_sizes(lib, dims):
    a, b, c = dims
    r = lib.kvn_pencil_rotate_arena_size(a, b, c)
    assert (r.f64, r.i64) == (a * b + b + a + 64 * max(a, c), 0)
    r = lib.klein_qz_arena_size(a)
    assert (r.f64, r.i64) == (142 * a, (a + 1) // 2)
    r = lib.klein_postproc_arena_size(b, c)
    assert (r.f64, r.i64) == (16 * b * b + 2 * b * c, b)


# ---- dimension and partition -------------------------------------------------------------------

@pytest.mark.parametrize("flags, N", [([1, 4, 5, 2], 4), ([0, 1, 5], 3), ([8, 3, 7, 6], 4),
                                      ([], 0)])
def test_pencil_dim(lib, flags, N):
    f = u8(flags if flags else [0])
    assert lib.kvn_pencil_dim(K.ptr(f, K.u8p), len(flags)) == N


@pytest.mark.parametrize("flags, perm, counts", [
    ([4, 1, 2, 5, 1], [2, 1, 4, 3, 0], (1, 2, 1, 1)),
    ([8, 3, 7, 6], [0, 1, 2, 3], (1, 1, 1, 1)),
    ([5, 5, 2], [2, 0, 1], (1, 0, 2, 0)),
])
def test_partition_sorts_by_class_stably(lib, flags, perm, counts):
    got, c = np.full(len(flags), -7, dtype=np.int64), np.zeros(4, dtype=np.int64)
    st = lib.kvn_pencil_partition(K.ptr(u8(flags), K.u8p), len(flags), K.ptr(got, i64p),
                                  *[K.ptr(c[i:], i64p) for i in range(4)])
    assert st == 0 and got.tolist() == perm and tuple(c) == counts


def test_partition_rejects_unused_variable_writing_nothing(lib):
    got, c = np.full(3, -7, dtype=np.int64), np.full(4, -7, dtype=np.int64)
    st = lib.kvn_pencil_partition(K.ptr(u8([1, 0, 4]), K.u8p), 3, K.ptr(got, i64p),
                                  *[K.ptr(c[i:], i64p) for i in range(4)])
    assert st == K.PENCIL_UNUSED_VARIABLE
    assert (got == -7).all() and (c == -7).all()


# ---- static rotation ---------------------------------------------------------------------------

def rotate(lib, dgeqrf, dormqr, B, perm, n_static, blocks):
    n = B.shape[0]
    widths = np.array([0 if b is None else b.shape[1] for b in blocks], dtype=np.int64)
    mats = (K.f64p * len(blocks))(*[K.ptr(b) for b in blocks])
    req = lib.kvn_pencil_rotate_arena_size(n, n_static, int(widths.max(initial=0)))
    arena = np.zeros(req.f64)
    return lib.kvn_pencil_rotate_static(dgeqrf, dormqr, K.ptr(B), K.ptr(perm, i64p), n,
                                        n_static, mats, K.ptr(widths, i64p), len(blocks),
                                        K.ptr(arena))


def test_rotation_applies_householder_q_transposed(lib, adapters):
    rng = np.random.default_rng(3)
    n, ns = 6, 2
    B = rng.standard_normal((n, n))
    perm = np.array([4, 1, 0, 2, 3, 5], dtype=np.int64)
    X, Y = rng.standard_normal((n, n)), rng.standard_normal((n, 3))
    blocks = [X.copy(), None, Y.copy(), B.copy()]
    assert rotate(lib, adapters.ptr["dgeqrf"], adapters.ptr["dormqr"], B, perm, ns, blocks) == 0
    Q, _ = sla.qr(B[:, perm[:ns]])  # dgeqrf's Householder Q, signs included
    np.testing.assert_allclose(blocks[0], Q.T @ X, atol=1e-13)
    np.testing.assert_allclose(blocks[2], Q.T @ Y, atol=1e-13)
    assert np.abs(blocks[3][ns:, perm[:ns]]).max() < 1e-14  # statics gone below row n_static
    rec = adapters.record()
    assert (rec["dgeqrf_calls"], rec["dormqr_calls"]) == (1, 3)  # the width-0 block skipped
    assert (rec["qr_m"], rec["qr_n"], rec["qr_lda"], rec["qr_lwork"]) == (n, ns, n, n + 64 * n)
    assert (chr(rec["or_side"]), chr(rec["or_trans"])) == ("R", "N")
    assert (rec["or_m"], rec["or_n"], rec["or_k"], rec["or_lda"], rec["or_ldc"],
            rec["or_lwork"]) == (n, n, ns, n, n, n + 64 * n)


def test_rotation_without_statics_calls_nothing(lib, adapters):
    X = np.arange(9.0).reshape(3, 3)
    before = X.copy()
    perm = np.arange(3, dtype=np.int64)
    assert rotate(lib, adapters.ptr["dgeqrf"], adapters.ptr["dormqr"], X, perm, 0, [X]) == 0
    assert (X == before).all() and adapters.record()["dgeqrf_calls"] == 0


@pytest.mark.parametrize("fail", [(-1, 0, 0), (0, -5, 2)], ids=["dgeqrf", "dormqr-second"])
def test_rotation_failures(lib, adapters, fail):
    rng = np.random.default_rng(4)
    B = rng.standard_normal((4, 4))
    blocks = [rng.standard_normal((4, 4)) for _ in range(3)]
    before = [b.copy() for b in blocks]
    adapters.adapters_fail(0, fail[0], fail[1], fail[2])
    st = rotate(lib, adapters.ptr["dgeqrf"], adapters.ptr["dormqr"], B,
                np.arange(4, dtype=np.int64), 1, blocks)
    assert st == K.PENCIL_LAPACK_FAILED
    rotated = [not np.array_equal(b, a) for b, a in zip(blocks, before)]
    assert rotated == ([False] * 3 if fail[0] else [True, False, False])
    assert adapters.record()["dormqr_calls"] == (0 if fail[0] else 2)


# ---- assembly ----------------------------------------------------------------------------------

def test_assembly_of_a_pencil_with_every_class(lib):
    # variables: 0 backward, 1 mixed, 2 forward, 3 static
    n, perm = 4, np.array([3, 0, 1, 2], dtype=np.int64)
    A, B, C = (np.arange(16.0).reshape(4, 4) + s for s in (100, 200, 300))
    P1, P2 = np.full((4, 4), 9.0), np.full((4, 4), 9.0)
    lib.kvn_pencil_assemble(K.ptr(A), K.ptr(B), K.ptr(C), K.ptr(perm, i64p), n, 1, 1, 1, 1,
                            K.ptr(P1), K.ptr(P2))
    # s = [x0_{t-1}, x1_{t-1}, x1_t, x2_t]; equation rows 1..3 of the blocks
    r = slice(1, 4)
    np.testing.assert_array_equal(P2[:3],
                                  np.column_stack([-B[r, 0], 0 * B[r, 0], A[r, 1], A[r, 2]]))
    np.testing.assert_array_equal(P1[:3], np.column_stack([C[r, 0], C[r, 1], B[r, 1], B[r, 2]]))
    np.testing.assert_array_equal(P2[3], [0, 1, 0, 0])
    np.testing.assert_array_equal(P1[3], [0, 0, 1, 0])


def test_assemble_transition(lib):
    hx, gx = np.array([[0.5, 0.1], [0.0, 0.9]]), np.array([[1.0, 2.0]])
    T = np.full((3, 3), 7.0)
    lib.kvn_assemble_transition(K.ptr(hx), K.ptr(gx), 2, 1, K.ptr(T))
    np.testing.assert_array_equal(T, [[0.5, 0.1, 0], [0, 0.9, 0], [1, 2, 0]])


# ---- ordered QZ and post-processing -------------------------------------------------------------

def qz(lib, zgges, P2, P1):
    """klein_qz on the real pencil; S, T, Z returned row-major complex."""
    N = P2.shape[0]
    S, T, Z = cplx(P2.T.copy()), cplx(P1.T.copy()), np.zeros(2 * N * N)
    req = lib.klein_qz_arena_size(N)
    arena, bwork = np.zeros(req.f64), np.zeros(req.i64, dtype=np.int64)
    st = lib.klein_qz(zgges, N, K.ptr(S), K.ptr(T), K.ptr(Z), K.ptr(arena), K.ptr(bwork, i64p))
    return st, [as_complex(M, (N, N)).T.copy() for M in (S, T, Z)]


def postproc(lib, S, T, Z, k):
    N = S.shape[0]
    m = N - k
    req = lib.klein_postproc_arena_size(k, m)
    F, P = np.full(2 * m * k, 7.0), np.full(2 * k * k, 7.0)
    eig, det = np.full(2 * N, 7.0), np.array([5], dtype=np.int64)
    arena, piv = np.zeros(max(req.f64, 1)), np.zeros(max(req.i64, 1), dtype=np.int64)
    st = lib.klein_postproc(K.ptr(cplx(S)), K.ptr(cplx(T)), K.ptr(cplx(Z)), k, m, K.ptr(F),
                            K.ptr(P), K.ptr(det, i64p), K.ptr(eig), K.ptr(arena),
                            K.ptr(piv, i64p))
    return st, int(det[0]), eig, F, P


def test_qz_of_an_empty_pencil_calls_nothing(lib, adapters):
    z = np.zeros(2)
    assert lib.klein_qz(adapters.ptr["zgges"], 0, K.ptr(z), K.ptr(z), K.ptr(z), K.ptr(z),
                        K.ptr(np.zeros(1, dtype=np.int64), i64p)) == 0
    assert adapters.record()["zgges_calls"] == 0


def test_qz_calling_sequence_and_selector(lib, adapters):
    rng = np.random.default_rng(5)
    st, _ = qz(lib, adapters.ptr["zgges"], rng.standard_normal((5, 5)), rng.standard_normal((5, 5)))
    rec = adapters.record()
    assert st == 0 and rec["zgges_calls"] == 1 and rec["zg_select"] == 1
    assert [chr(rec[f]) for f in ("zg_jobvsl", "zg_jobvsr", "zg_sort")] == ["N", "V", "S"]
    assert [rec[f] for f in ("zg_n", "zg_lda", "zg_ldb", "zg_ldvsl", "zg_ldvsr", "zg_lwork")] \
        == [5, 5, 5, 1, 5, 65 * 5]
    pairs = [((3, 4), (0, 5), 0), ((3, 4.0001), (0, 5), 1), ((1, 0), (0, 2), 0),
             ((0, 0), (0, 0), 0)]
    for alpha, beta, want in pairs:
        a, b = np.array(alpha, dtype=float), np.array(beta, dtype=float)
        assert adapters.adapters_select(K.ptr(a), K.ptr(b)) == want


def test_qz_failure(lib, adapters):
    adapters.adapters_fail(4, 0, 0, 0)  # INFO > 0: the QZ iteration failed
    st, _ = qz(lib, adapters.ptr["zgges"], np.eye(3), np.eye(3))
    assert st == K.KLEIN_QZ_FAILED


@pytest.mark.parametrize("S, T, k, det, eig, P", [
    ([[2.0]], [[1.0]], 1, 0, [0.5], [[0.5]]),
    ([[1.0]], [[2.0]], 1, -1, [2.0], [[2.0]]),
    ([[2.0, 0.3], [0, 4.0]], [[1.0, 0.2], [0, 1.0]], 1, 1, [0.5, 0.25], None),
    ([[1.0, 0.0], [0, 1e-13]], [[0.5, 0.0], [0, 1.0]], 1, 0, [0.5, np.inf], [[0.5]]),
])
def test_postproc_small_pencils(lib, S, T, k, det, eig, P):
    S, T = np.array(S, dtype=complex), np.array(T, dtype=complex)
    st, d, e, _, Pc = postproc(lib, S, T, np.eye(len(S), dtype=complex), k)
    assert st == 0 and d == det
    np.testing.assert_allclose(as_complex(e, (-1,)), eig)
    if P is not None:
        np.testing.assert_allclose(as_complex(Pc, (k, k)), P)


SWAP = np.array([[0.0, 1.0], [1.0, 0.0]])


@pytest.mark.parametrize("S, Z, k, status, det, eig_written", [
    (np.diag([2.0, 1.0]), np.eye(2), 0, K.KLEIN_NO_STATES, K.KLEIN_NOT_COMPUTED, False),
    (np.diag([2.0, 1.0]), SWAP, 1, K.KLEIN_SINGULAR, K.KLEIN_NOT_COMPUTED, False),   # Z11 = 0
    (np.diag([0.0, 1.0]), np.eye(2), 1, K.KLEIN_SINGULAR, K.KLEIN_TOO_FEW_STABLE, True),  # S11
], ids=["no_states", "z11", "s11"])
def test_postproc_singular_blocks(lib, S, Z, k, status, det, eig_written):
    st, d, e, F, P = postproc(lib, S, np.diag([1.0, 3.0]), Z, k)
    assert (st, d) == (status, det)
    assert (e[0] == np.inf) if eig_written else (e == 7.0).all()
    assert (F == 7.0).all() and (P == 7.0).all()


def test_postproc_nan_schur_form_is_not_determinate(lib):
    S, T = np.diag([2.0, 1.0]).astype(complex), np.diag([1.0, 3.0]).astype(complex)
    S[0, 1] = np.nan
    st, d, e, _, P = postproc(lib, S, T, np.eye(2), 1)
    assert st == 0 and d == K.KLEIN_NOT_COMPUTED
    S[0, 1], S[1, 1] = 0.0, np.nan
    st, d, e, _, P = postproc(lib, S, T, np.eye(2), 1)
    assert st == 0 and d == K.KLEIN_NOT_COMPUTED and np.isnan(e[2:]).all()


@pytest.mark.parametrize("seed, N, k", [(0, 6, 3), (1, 7, 2), (2, 5, 4)])
def test_pencil_policy_matches_ordqz(lib, lapack, seed, N, k):
    rng = np.random.default_rng(seed)
    P2, P1 = rng.standard_normal((N, N)), rng.standard_normal((N, N))
    st, (S, T, Z) = qz(lib, lapack["zgges"], P2, P1)
    assert st == 0
    st, _, eig, F, P = postproc(lib, S, T, Z, k)
    assert st == 0
    F_ref, P_ref = pencil_policy(P2, P1, k)
    np.testing.assert_allclose(as_complex(F, (N - k, k)), F_ref, atol=1e-10)
    np.testing.assert_allclose(as_complex(P, (k, k)), P_ref, atol=1e-10)
    _, _, alpha, beta, _, _ = sla.ordqz(P2, P1, sort="ouc", output="complex")
    np.testing.assert_allclose(np.sort(np.abs(as_complex(eig, (N,)))),
                               np.sort(np.abs(beta / alpha)), rtol=1e-10)


# ---- models -------------------------------------------------------------------------------------

def ar1_static(rho=0.8):
    def F(lead, cur, lag, e):
        return np.array([cur[0] - rho * lag[0] - e[0], cur[1] - 2 * cur[0]])
    return jacobians(F, [0.0, 0.0], 1), [1, 2], 1, ([[rho]], [[2 * rho]], [[1.0], [2.0]])


def forward(rho, a, phi=0.0):
    """x_t = rho x_{t-1} + phi y_t + e_t, y_t = a E_t y_{t+1} + x_t; for phi = 0 the policy is
    y = x / (1 - a rho) when determinate. With phi != 0 every root moves the state."""
    def F(lead, cur, lag, e):
        return np.array([cur[0] - rho * lag[0] - phi * cur[1] - e[0],
                         cur[1] - a * lead[1] - cur[0]])
    if phi != 0:
        return jacobians(F, [0.0, 0.0], 1), [1, 4], 1, None
    c = 1 / (1 - a * rho)
    closed = ([[rho]], [[c * rho]], [[1.0], [c]])
    return jacobians(F, [0.0, 0.0], 1), [1, 4], 1, closed


def backward(rho):
    """Two states, every flag 1: x_t = R x_{t-1} + e_t."""
    R = np.array([[rho, 0.2], [0.0, 0.5]])

    def F(lead, cur, lag, e):
        return cur - R @ lag - e
    return jacobians(F, [0.0, 0.0], 2), [1, 1], 2, (R, np.zeros((0, 2)), np.eye(2))


def from_pencil(lib, zgges, dgeqrf, dormqr, jac, flags, n_state, perm=None, counts=None,
                n_ctrl=None):
    A, B, C, D = (np.ascontiguousarray(M) for M in jac)
    n, ne = A.shape[0], D.shape[1]
    n_ctrl = n - n_state if n_ctrl is None else n_ctrl
    f = u8(flags)
    N = lib.kvn_pencil_dim(K.ptr(f, K.u8p), n)
    if perm is None:
        perm, c = np.zeros(n, dtype=np.int64), np.zeros(4, dtype=np.int64)
        assert lib.kvn_pencil_partition(K.ptr(f, K.u8p), n, K.ptr(perm, i64p),
                                        *[K.ptr(c[i:], i64p) for i in range(4)]) == 0
        counts = c.tolist()
    perm = np.asarray(perm, dtype=np.int64)
    out = {name: np.full(size, 7.0) for name, size in [
        ("S", 2 * N * N), ("T", 2 * N * N), ("Z", 2 * N * N), ("eig", 2 * N),
        ("hx", n_state * n_state), ("gx", n_ctrl * n_state), ("bu", n * ne),
        ("transition", n * n)]}
    # The skipped lead, then exactly the working arena of this partition (the entry points'
    # formula bounds it), then a guard tail.
    ns, nb, nm, nf = counts
    k, m = nb + nm, nm + nf
    lead = 2 * n_state * (n_state + n_ctrl)
    blocks = 4 * n * n + 2 * n * ne + 2 * N * N + 3 * m * k + 3 * k * k + 2 * n * k
    rest = max(n * ns + ns + n + 64 * max(n, ne), 142 * N, 16 * k * k + 2 * k * m, m * k)
    size = lead + blocks + rest
    arena = np.full(size + 16, -3.0)
    iwork = np.zeros(2 * N + n, dtype=np.int64)
    res = K.kvn_klein_result(A=K.ptr(A), B=K.ptr(B), C=K.ptr(C), D=K.ptr(D),
                             perm=K.ptr(perm, i64p), determinacy=99,
                             **{k: K.ptr(v) for k, v in out.items()})
    res.n_static, res.n_bwd, res.n_mixed, res.n_fwd = counts
    model = K.kvn_model(zgges=zgges, dgeqrf=dgeqrf, dormqr=dormqr, n_var=n, n_state=n_state,
                        n_ctrl=n_ctrl, n_exog=ne)
    st = lib.kvn_klein_from_pencil(ct.byref(model), ct.byref(res), K.ptr(arena),
                                   K.ptr(iwork, i64p))
    out["determinacy"] = res.determinacy
    out["outside_untouched"] = bool((arena[:lead] == -3.0).all() and (arena[size:] == -3.0).all())
    out.update(hx=out["hx"].reshape(n_state, n_state), gx=out["gx"].reshape(n_ctrl, n_state),
               bu=out["bu"].reshape(n, ne), transition=out["transition"].reshape(n, n),
               N=N)
    return st, out


MODELS = {
    "growth": growth(False),
    "growth_statics": growth(True),
    "ar1_static": ar1_static(),
    "forward": forward(0.9, 0.5),
    "forward_coupled": forward(0.9, 0.5, -0.3),
    "backward": backward(0.9),
    "stacked": stacked_growth(3) + (None,),
}


@pytest.mark.parametrize("name", list(MODELS))
def test_model_solutions(lib, lapack, name):
    jac, flags, nx, closed = MODELS[name]
    st, out = from_pencil(lib, lapack["zgges"], lapack["dgeqrf"], lapack["dormqr"], jac, flags, nx)
    assert st == 0 and out["determinacy"] == 0 and out["outside_untouched"]
    for key, want in zip(("hx", "gx", "bu"), closed or ()):
        np.testing.assert_allclose(out[key], want, atol=1e-10)
    hx_r, gx_r, bu_r, roots, det = klein_reference(*jac, flags, nx)
    np.testing.assert_allclose(out["hx"], hx_r, atol=1e-10)
    np.testing.assert_allclose(out["gx"], gx_r, atol=1e-10)
    np.testing.assert_allclose(out["bu"], bu_r, atol=1e-10)
    N = out["N"]
    np.testing.assert_allclose(np.sort(np.abs(as_complex(out["eig"], (N,)))), roots[:N],
                               rtol=1e-10)
    G = out["transition"]
    np.testing.assert_array_equal(G[:, :nx], np.vstack([out["hx"], out["gx"]]))
    assert (G[:, nx:] == 0).all()
    # the policy solves A G^2 - B G - C = 0 and (A G - B) bu = D
    A, B, C, D = jac
    assert np.abs(A @ G @ G - B @ G - C).max() < 1e-10
    assert np.abs((A @ G - B) @ out["bu"] - D).max() < 1e-10


@pytest.mark.parametrize("model, det", [(forward(0.5, 2.0, 0.3), 1), (forward(1.5, 0.5, 0.3), -1),
                                        (backward(1.1), -1)])
def test_indeterminate_and_explosive_models_still_solve(lib, lapack, model, det):
    jac, flags, nx, _ = model
    st, out = from_pencil(lib, lapack["zgges"], lapack["dgeqrf"], lapack["dormqr"], jac, flags, nx)
    assert st == 0 and out["determinacy"] == det
    assert klein_reference(*jac, flags, nx)[4] == det
    assert np.isfinite(out["hx"]).all() and np.isfinite(out["bu"]).all()


def test_premultiplied_equations_give_the_same_solution(lib, adapters):
    jac, flags, nx, _ = MODELS["growth_statics"]
    M = np.random.default_rng(8).standard_normal((5, 5)) + 3 * np.eye(5)
    p = adapters.ptr
    _, base = from_pencil(lib, p["zgges"], p["dgeqrf"], p["dormqr"], jac, flags, nx)
    st, out = from_pencil(lib, p["zgges"], p["dgeqrf"], p["dormqr"], [M @ J for J in jac],
                          flags, nx)
    assert st == 0 and out["determinacy"] == 0
    for key in ("hx", "gx", "bu", "transition"):
        np.testing.assert_allclose(out[key], base[key], atol=1e-10)
    rec = adapters.record()
    assert (rec["dgeqrf_calls"], rec["dormqr_calls"], rec["qr_n"]) == (2, 8, 2)


def test_model_without_statics_calls_no_rotation(lib, adapters):
    jac, flags, nx, _ = MODELS["growth"]
    p = adapters.ptr
    st, _ = from_pencil(lib, p["zgges"], p["dgeqrf"], p["dormqr"], jac, flags, nx)
    rec = adapters.record()
    assert st == 0 and rec["dgeqrf_calls"] == rec["dormqr_calls"] == 0 and rec["zgges_calls"] == 1


# ---- pencil solution: failures ----------------------------------------------------------------

def untouched(out):
    keys = ("S", "T", "Z", "eig", "hx", "gx", "bu", "transition")
    return all((out[k] == 7.0).all() for k in keys)


@pytest.mark.parametrize("perm, counts, n_ctrl", [
    ([3, 4, 0, 1, 1], [2, 1, 1, 1], None),    # repeated variable
    ([3, 4, 0, 1, 5], [2, 1, 1, 1], None),    # out of range
    ([3, 4, 0, 1, 2], [2, 1, 1, 2], None),    # counts sum past n
    ([3, 4, 0, 1, 2], [1, 1, 1, 1], None),    # counts short of n
    ([3, 4, 0, 1, 2], [2, -1, 2, 2], None),   # negative count
    ([0, 4, 3, 1, 2], [2, 1, 1, 1], None),    # predetermined block is not the states
    ([3, 2, 0, 1, 4], [1, 1, 1, 2], None),    # state block off by one class
    ([3, 4, 0, 1, 2], [2, 1, 1, 1], 4),       # n_var != n_state + n_ctrl
])
def test_broken_partition_is_rejected_before_anything_is_written(lib, lapack, perm, counts,
                                                                 n_ctrl):
    jac, flags, nx, _ = MODELS["growth_statics"]
    st, out = from_pencil(lib, lapack["zgges"], lapack["dgeqrf"], lapack["dormqr"], jac, flags,
                          nx, perm=perm, counts=counts, n_ctrl=n_ctrl)
    assert st == K.SOLVE_PARTITION_FAILED and out["determinacy"] == 99 and untouched(out)


def test_no_states(lib, lapack):
    jac = [np.eye(2), np.eye(2), np.zeros((2, 2)), np.ones((2, 1))]
    st, out = from_pencil(lib, lapack["zgges"], lapack["dgeqrf"], lapack["dormqr"], jac, [4, 2], 0)
    assert st == K.SOLVE_NO_STATES and out["determinacy"] == 2 and untouched(out)


@pytest.mark.parametrize("fail, status", [((0, -1, 0, 0), K.SOLVE_ROTATE_FAILED),
                                          ((0, 0, -3, 3), K.SOLVE_ROTATE_FAILED),
                                          ((7, 0, 0, 0), K.SOLVE_QZ_FAILED)])
def test_lapack_failures_map_to_solver_statuses(lib, adapters, fail, status):
    jac, flags, nx, _ = MODELS["ar1_static"]
    adapters.adapters_fail(*fail)
    p = adapters.ptr
    st, out = from_pencil(lib, p["zgges"], p["dgeqrf"], p["dormqr"], jac, flags, nx)
    assert st == status and out["determinacy"] == 99
    for key in ("eig", "hx", "gx", "bu", "transition"):
        assert (out[key] == 7.0).all()
    if status == K.SOLVE_ROTATE_FAILED:
        assert untouched(out)


def test_singular_systems(lib, lapack):
    p = (lapack["zgges"], lapack["dgeqrf"], lapack["dormqr"])
    # a static variable that no equation determines
    (A, B, C, D), flags, nx, _ = ar1_static()
    B2 = B.copy()
    B2[:, 1] = 0.0
    st, out = from_pencil(lib, *p, (A, B2, C, D), flags, nx)
    assert st == K.SOLVE_STATIC_SINGULAR and out["determinacy"] == 0
    assert (out["hx"] == 7.0).all()
    # no current-period term at all: S11 = 0
    st, out = from_pencil(lib, *p, (np.zeros((1, 1)), np.zeros((1, 1)), np.eye(1), np.eye(1)),
                          [1], 1)
    assert st == K.SOLVE_POSTPROC_FAILED and (out["hx"] == 7.0).all()
    # a forward variable that appears only led (y_{t+1} = x_t): its root 0 is stable and its
    # Schur vector lies on y alone, so Z11 = 0; the Schur form is written, eig is not
    A, B = np.array([[0.0, 0.0], [0.0, 1.0]]), np.array([[1.0, 0.0], [1.0, 0.0]])
    C, D = np.array([[0.5, 0.0], [0.0, 0.0]]), np.array([[1.0], [0.0]])
    st, out = from_pencil(lib, *p, (A, B, C, D), [1, 4], 1)
    assert st == K.SOLVE_POSTPROC_FAILED and out["determinacy"] == K.KLEIN_NOT_COMPUTED
    assert (out["eig"] == 7.0).all() and (out["hx"] == 7.0).all()
    assert not (out["Z"] == 7.0).any() and as_complex(out["Z"], (2, 2))[0, 0] == 0


def with_entry(name, matrix, index, value):
    """The Jacobians of MODELS[name] with one entry of jac[matrix] replaced."""
    jac, flags, nx, _ = MODELS[name]
    jac = [J.copy() for J in jac]
    jac[matrix][index] = value
    return jac, flags, nx


@pytest.mark.parametrize("jac, flags, nx", [
    # x_t = NaN x_{t-1} + e_t: SciPy's zgges at N = 1 turns the NaN into 0 with INFO = 0,
    # which made a determinate model with hx = 0
    ([np.zeros((1, 1)), -np.eye(1), np.full((1, 1), np.nan), np.eye(1)], [1], 1),
    ([np.zeros((1, 1)), -np.eye(1), np.full((1, 1), np.inf), np.eye(1)], [1], 1),
    with_entry("growth", 0, (0, 2), np.nan),
    with_entry("growth_statics", 1, (1, 0), -np.inf),
    with_entry("growth_statics", 1, (4, 4), np.nan),   # a static column: NaN after the rotation
], ids=["nan_1x1", "inf_1x1", "nan_lead", "inf_current", "nan_static"])
def test_non_finite_pencil_is_never_reported_solved(lib, adapters, jac, flags, nx):
    p = adapters.ptr
    st, out = from_pencil(lib, p["zgges"], p["dgeqrf"], p["dormqr"], jac, flags, nx)
    assert st == 0 and out["determinacy"] == K.KLEIN_NOT_COMPUTED
    assert adapters.record()["zgges_calls"] == 0
    for key in ("S", "T", "Z", "eig", "hx", "gx", "bu"):
        assert np.isnan(out[key]).all(), key
    G = out["transition"]
    assert np.isnan(G[:, :nx]).all() and (G[:, nx:] == 0).all() and out["outside_untouched"]


def test_non_finite_shock_jacobian_leaves_the_roots_alone(lib, lapack):
    # D is not part of the pencil: the determinacy is computed, and only the impact is NaN
    jac, flags, nx = with_entry("growth", 3, (2, 0), np.nan)
    st, out = from_pencil(lib, lapack["zgges"], lapack["dgeqrf"], lapack["dormqr"], jac, flags, nx)
    assert st == 0 and out["determinacy"] == K.KLEIN_DETERMINATE
    np.testing.assert_allclose(out["hx"], MODELS["growth"][3][0], atol=1e-10)
    assert np.isnan(out["bu"]).any()
