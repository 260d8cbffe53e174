"""Independent first-order reference and the caller-side LAPACK pointers.

The reference solves A x_{t+1} = B x_t + C x_{t-1} + D e_t by Klein's method on SciPy's
ordered complex QZ (ordqz, sort='ouc'), without eliminating the static variables first: they
stay in the pencil as forward-looking entries, whose zero lead columns give infinite roots
that ordqz puts among the unstable ones. The shock impact comes from the closed form
bu = (A G - B)^-1 D, G being the transition in variable order.

LAPACK routines for the kernels come from SciPy's Cython LAPACK table; its capsule names are
the C signatures, which show the integer type.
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
