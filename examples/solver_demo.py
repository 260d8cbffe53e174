"""Solve the stochastic growth model to second order through the exported solver.

The model's residual is compiled C (examples/growth_model.c, built here with the system's C
compiler); the three LAPACK routines the solver needs come from SciPy. The caller fills the
model record, sizes the scratch with the arena-size function and calls
kvn_sgu_klein_solve2 by address. With full depreciation and log utility the exact policy is
log-linear: hx = [[alpha, rho], [0, rho]], gx = [[alpha, rho]], and every second-order term
vanishes.

    PYTHONPATH=build/dev/stage python3 examples/solver_demo.py
"""
import ctypes as ct
import os
import subprocess
import tempfile

import numpy as np
from scipy.linalg import cython_lapack

from Kelvane._ckernels.monte_carlo import _tests

f64p, i64p = ct.POINTER(ct.c_double), ct.POINTER(ct.c_int64)
i64 = ct.c_int64


# The solver's records (kelvane/solution.h); routine fields are plain addresses.
class Model(ct.Structure):
    _fields_ = ([(k, ct.c_void_p) for k in ("residual", "zgges", "dgeqrf", "dormqr")]
                + [("x_guess", f64p), ("params", f64p), ("var_flags", ct.POINTER(ct.c_uint8))]
                + [(k, i64) for k in ("n_var", "n_state", "n_ctrl", "n_exog", "n_params")]
                + [("residual_bc", ct.c_void_p), ("shock_cov", f64p)])


class KleinResult(ct.Structure):
    _fields_ = ([(k, f64p) for k in ("x_ss", "A", "B", "C", "D", "S", "T", "Z", "gx", "hx",
                                     "eig")]
                + [("determinacy", i64), ("transition", f64p), ("bu", f64p), ("perm", i64p)]
                + [(k, i64) for k in ("n_static", "n_bwd", "n_mixed", "n_fwd")])


SECOND = ("H", "hu", "gxx", "hxx", "gxu", "hxu", "guu", "huu", "gss", "hss")


class SguResult(ct.Structure):
    _fields_ = [(k, f64p) for k in SECOND]


class ArenaReq(ct.Structure):
    _fields_ = [("f64", i64), ("i64", i64)]


def ptr(a):
    return a.ctypes.data_as(i64p if a.dtype == np.int64 else f64p)


def lapack(name):
    capsule = cython_lapack.__pyx_capi__[name]
    ct.pythonapi.PyCapsule_GetName.restype = ct.c_char_p
    ct.pythonapi.PyCapsule_GetName.argtypes = [ct.py_object]
    ct.pythonapi.PyCapsule_GetPointer.restype = ct.c_void_p
    ct.pythonapi.PyCapsule_GetPointer.argtypes = [ct.py_object, ct.c_char_p]
    return ct.pythonapi.PyCapsule_GetPointer(capsule, ct.pythonapi.PyCapsule_GetName(capsule))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as tmp:
        so = os.path.join(tmp, "growth_model.so")
        subprocess.run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC",
                        os.path.join(here, "growth_model.c"), "-o", so], check=True)
        model_lib = ct.CDLL(so)
        solve(model_lib)


def solve(model_lib):
    lib = ct.CDLL(_tests.__file__)
    lib.kvn_pencil_dim.restype = i64
    lib.kvn_sgu_klein_solve2_arena_size.restype = ArenaReq
    lib.kvn_sgu_klein_solve2_arena_size.argtypes = [i64] * 6
    lib.kvn_sgu_klein_solve2.restype = i64

    alpha, beta, rho, sigma = 0.36, 0.99, 0.95, 0.01
    n, nx, ne = 3, 2, 1
    flags = np.array([1, 5, 4], dtype=np.uint8)  # lk lagged; lz lagged and led; lc led
    params = np.array([alpha, beta, rho])
    x_guess = np.array([-1.5, 0.0, -0.5])
    cov = np.array([[sigma ** 2]])
    N = lib.kvn_pencil_dim(flags.ctypes.data_as(ct.POINTER(ct.c_uint8)), i64(n))
    E = 3 * n + ne

    model = Model(residual=ct.cast(model_lib.growth_residual, ct.c_void_p),
                  zgges=lapack("zgges"), dgeqrf=lapack("dgeqrf"), dormqr=lapack("dormqr"),
                  x_guess=ptr(x_guess), params=ptr(params),
                  var_flags=flags.ctypes.data_as(ct.POINTER(ct.c_uint8)), n_var=n,
                  n_state=nx, n_ctrl=n - nx, n_exog=ne, n_params=3,
                  residual_bc=ct.cast(model_lib.growth_residual_bc, ct.c_void_p),
                  shock_cov=ptr(cov))
    first = {"x_ss": (n,), "A": (n, n), "B": (n, n), "C": (n, n), "D": (n, ne),
             "S": (N, N, 2), "T": (N, N, 2), "Z": (N, N, 2), "gx": (n - nx, nx),
             "hx": (nx, nx), "eig": (N, 2), "transition": (n, n), "bu": (n, ne)}
    a = {k: np.zeros(s) for k, s in first.items()}
    perm = np.zeros(n, dtype=np.int64)
    res = KleinResult(**{k: ptr(v) for k, v in a.items()}, perm=ptr(perm))
    second = {"H": (n, E, E), "hu": (nx, ne), "gxx": (1, nx * nx), "hxx": (nx, nx * nx),
              "gxu": (1, nx * ne), "hxu": (nx, nx * ne), "guu": (1, ne * ne),
              "huu": (nx, ne * ne), "gss": (1,), "hss": (nx,)}
    b = {k: np.zeros(s) for k, s in second.items()}
    res2 = SguResult(**{k: ptr(v) for k, v in b.items()})

    req = lib.kvn_sgu_klein_solve2_arena_size(n, nx, n - nx, 3, ne, N)
    arena, iwork = np.zeros(req.f64), np.zeros(req.i64, dtype=np.int64)
    status = lib.kvn_sgu_klein_solve2(ct.byref(model), ct.byref(res), ct.byref(res2),
                                      ptr(arena), ptr(iwork))

    names = {0: "determinate", -1: "too few stable roots", 1: "too many stable roots",
             2: "not computed"}
    np.set_printoptions(precision=6, suppress=True)
    print(f"status {status}, determinacy {res.determinacy} ({names[res.determinacy]})")
    print(f"steady state (lk, lz, lc): {a['x_ss']}; "
          f"closed form lk = ln(alpha beta)/(1 - alpha) = "
          f"{np.log(alpha * beta) / (1 - alpha):.6f}")
    print(f"hx =\n{a['hx']}\ngx = {a['gx']}\nbu = {a['bu'].ravel()}")
    largest = max(np.abs(b[k]).max() for k in SECOND[2:])
    print(f"largest second-order coefficient (exactly log-linear model): {largest:.1e}")


if __name__ == "__main__":
    main()
