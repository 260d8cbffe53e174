"""Independent first-order reference and the caller-side LAPACK pointers.

The reference solves A x_{t+1} = B x_t + C x_{t-1} + D e_t by Klein's method on SciPy's
ordered complex QZ (ordqz, sort='ouc'), without eliminating the static variables first: they
stay in the pencil as forward-looking entries, whose zero lead columns give infinite roots
that ordqz puts among the unstable ones. The shock impact comes from the closed form
bu = (A G - B)^-1 D, G being the transition in variable order.

LAPACK routines for the kernels come from SciPy's Cython LAPACK table; its capsule names are
the C signatures, which show the integer type. Model Jacobians are taken by complex steps of
a NumPy residual; the growth model has a closed-form policy.
"""
import ctypes as ct

import numpy as np
import scipy.linalg as sla
import scipy.linalg.cython_lapack as cython_lapack

LAGGED, LED = 1, 4

_get_pointer = ct.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ct.c_void_p
_get_pointer.argtypes = [ct.py_object, ct.c_char_p]
_get_name = ct.pythonapi.PyCapsule_GetName
_get_name.restype = ct.c_char_p
_get_name.argtypes = [ct.py_object]


def lapack_signature(name):
    return _get_name(cython_lapack.__pyx_capi__[name]).decode()


def lapack_pointer(name):
    """Address of SciPy's LAPACK routine `name` (Fortran calling sequence)."""
    capsule = cython_lapack.__pyx_capi__[name]
    return _get_pointer(capsule, _get_name(capsule))


def classes(flags):
    """Variable numbers by class: static, backward-only, mixed, forward-only."""
    flags = [int(f) for f in flags]
    out = ([], [], [], [])
    for v, f in enumerate(flags):
        lag, lead = bool(f & LAGGED), bool(f & LED)
        out[(2 if lead else 1) if lag else (3 if lead else 0)].append(v)
    return out


def klein_reference(A, B, C, D, flags, n_state):
    """hx, gx, bu, the sorted moduli of the pencil roots and the determinacy flag."""
    A, B, C, D = (np.asarray(M, dtype=float) for M in (A, B, C, D))
    n = A.shape[0]
    stat, bwd, mixed, fwd = classes(flags)
    pred, jump = bwd + mixed, mixed + fwd + stat
    k, nb, nm = len(pred), len(bwd), len(mixed)
    N = k + len(jump)
    P2, P1 = np.zeros((n + nm, N)), np.zeros((n + nm, N))
    P2[:n, :nb] = -B[:, bwd]
    P2[:n, k:] = A[:, jump]
    P1[:n, :k] = C[:, pred]
    P1[:n, k:] = B[:, jump]
    for i in range(nm):
        P2[n + i, nb + i] = 1.0
        P1[n + i, k + i] = 1.0
    S, T, alpha, beta, _, Z = sla.ordqz(P2, P1, sort="ouc", output="complex")
    Z11, Z21 = Z[:k, :k], Z[k:, :k]
    F = Z21 @ np.linalg.inv(Z11)
    P = Z11 @ np.linalg.solve(S[:k, :k], T[:k, :k]) @ np.linalg.inv(Z11)
    G = np.zeros((n, n))
    G[np.ix_(pred, pred)] = P.real
    rows = fwd + stat
    G[np.ix_(rows, pred)] = F.real[nm:]
    bu = np.linalg.solve(A @ G - B, D)
    # A root whose alpha is zero to round-off (|alpha| <= 1e-12) is infinite.
    with np.errstate(divide="ignore", invalid="ignore"):
        roots = np.where(np.abs(alpha) > 1e-12, np.abs(beta) / np.abs(alpha), np.inf)
    stable = int(np.sum(roots < 1.0))
    det = 0 if stable == k else (-1 if stable < k else 1)
    return G[:n_state, :n_state], G[n_state:, :n_state], bu, np.sort(roots), det


def pencil_policy(P2, P1, k):
    """F and P of the pencil P2 s_{t+1} = P1 s_t with k predetermined entries."""
    S, T, _, _, _, Z = sla.ordqz(P2, P1, sort="ouc", output="complex")
    Z11, Z21 = Z[:k, :k], Z[k:, :k]
    F = Z21 @ np.linalg.inv(Z11)
    P = Z11 @ np.linalg.solve(S[:k, :k], T[:k, :k]) @ np.linalg.inv(Z11)
    return F, P


# ---- model Jacobians ----------------------------------------------------------------------------

def jacobians(F, x, n_exog):
    """A, B, C, D of F(lead, cur, lag, shocks) at the steady state x, by complex steps."""
    n, h = len(x), 1e-30
    x, e = np.asarray(x, dtype=complex), np.zeros(n_exog, dtype=complex)
    A, B, C, D = np.zeros((n, n)), np.zeros((n, n)), np.zeros((n, n)), np.zeros((n, n_exog))
    for j in range(n):
        d = np.zeros(n, dtype=complex)
        d[j] = 1j * h
        A[:, j] = F(x + d, x, x, e).imag / h
        B[:, j] = -F(x, x + d, x, e).imag / h
        C[:, j] = -F(x, x, x + d, e).imag / h
    for j in range(n_exog):
        d = np.zeros(n_exog, dtype=complex)
        d[j] = 1j * h
        D[:, j] = -F(x, x, x, e + d).imag / h
    return A, B, C, D


ALPHA, BETA, RHO = 0.36, 0.99, 0.9


def growth(statics, a=ALPHA, b=BETA, r=RHO):
    """Stochastic growth in logs (full depreciation, log utility): variables lk, lz, lc and,
    with statics, output ly and investment li. Returns the Jacobians, the flags, n_state and
    the closed-form policy hx = [[a, r], [0, r]], every control row [a, r], bu = 1."""
    exp = np.exp

    def F(lead, cur, lag, e):
        lk, lz, lc = cur[:3]
        out = [exp(-lc) - a * b * exp(lead[1] + (a - 1) * lk - lead[2]),
               exp(lc) + exp(lk) - exp(lz + a * lag[0]),
               lz - r * lag[1] - e[0]]
        if statics:
            ly, li = cur[3:]
            out[1] = exp(lc) + exp(li) - exp(ly)
            out += [exp(ly) - exp(lz + a * lag[0]), exp(li) - exp(lk)]
        return np.array(out)

    lk = np.log(a * b) / (1 - a)
    lc = np.log(exp(a * lk) - exp(lk))
    x = [lk, 0.0, lc] + ([a * lk, lk] if statics else [])
    flags = [3, 7, 6] + ([2, 2] if statics else [])
    n_ctrl = 3 if statics else 1
    return jacobians(F, x, 1), flags, 2, (np.array([[a, r], [0, r]]),
                                           np.tile([a, r], (n_ctrl, 1)),
                                           np.ones((2 + n_ctrl, 1)))


def stacked_growth(copies, seed=0):
    """`copies` growth models with statics and random parameters, the states (lk, lz of every
    copy) moved to the front and the equations mixed by a dense invertible matrix."""
    rng = np.random.default_rng(seed)
    blocks = [growth(True, a=rng.uniform(0.25, 0.45), r=rng.uniform(0.5, 0.95))
              for _ in range(copies)]
    n = 5 * copies
    A, B, C, D = np.zeros((n, n)), np.zeros((n, n)), np.zeros((n, n)), np.zeros((n, copies))
    flags = []
    for i, ((a, b, c, d), f, _, _) in enumerate(blocks):
        s = slice(5 * i, 5 * i + 5)
        A[s, s], B[s, s], C[s, s], D[s, i] = a, b, c, d[:, 0]
        flags += f
    # states (lk, lz of every copy) first, then the controls
    order = ([5 * i + j for i in range(copies) for j in (0, 1)]
             + [5 * i + j for i in range(copies) for j in (2, 3, 4)])
    M = np.eye(n) + 0.2 * rng.standard_normal((n, n))
    jac = [M @ X[:, order] for X in (A, B, C)] + [M @ D]
    return jac, [flags[v] for v in order], 2 * copies
