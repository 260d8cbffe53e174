"""Numerical core (products, Cholesky, LU, sort/median) against NumPy/SciPy on the same data.

Both sides are called from Python, so at small orders the figures include the call
overhead of ctypes on one side and of NumPy's dispatch on the other. The peer's BLAS runs
on one thread, like our kernels: a multi-threaded peer makes the large-order ratios swing
with the machine's load.

    PYTHONPATH=build/dev/stage python3 benchmarks/bench_core_linalg.py
"""
import os

# Single-threaded BLAS for the peer; must be set before NumPy is imported.
os.environ["OMP_NUM_THREADS"] = "1"
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["MKL_NUM_THREADS"] = "1"

import sys  # noqa: E402
import timeit  # noqa: E402

import numpy as np  # noqa: E402
import scipy.linalg as sla  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import kvn_ctypes  # noqa: E402
from kvn_ctypes import i64p, ptr  # noqa: E402

import Kelvane._ckernels.distributions._distributions as dist  # noqa: E402

core = kvn_ctypes.load(dist)


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def cases(n, rng):
    A = rng.standard_normal((n, n))
    B = rng.standard_normal((n, n))
    C = np.empty((n, n))
    S = A @ A.T + n * np.eye(n)
    L = np.empty((n, n))
    piv = np.empty(n, np.int64)
    W = np.empty((n, n))
    x = rng.standard_normal(max(n * n, 1))
    xs = np.empty_like(x)
    Ac = A + 1j * B
    Wc = np.empty_like(Ac)
    pA, pB, pC, pS, pL, pW = map(ptr, (A, B, C, S, L, W))
    pP, pWc, pxs = ptr(piv, i64p), ptr(Wc), ptr(xs)

    # The in-place factorisations and the median overwrite their input, so each call
    # first copies it, as SciPy and NumPy do internally.
    def lu_ours():
        W[:] = A
        core.kvn_lu_factor_inplace(pW, pP, n)

    def c128_ours():
        Wc[:] = Ac
        core.c128_lu_factor_inplace(pWc, pP, n)

    def median_ours():
        xs[:] = x
        core.kvn_median_f64(pxs, xs.size)

    return [
        ("matmul A@B", lambda: core.kvn_matmul(pA, pB, pC, n, n, n),
         lambda: np.matmul(A, B, out=C)),
        ("matmul_abt A@B.T", lambda: core.kvn_matmul_abt(pA, pB, pC, n, n, n),
         lambda: np.matmul(A, B.T, out=C)),
        ("matmul_atb A.T@B", lambda: core.kvn_matmul_atb(pA, pB, pC, n, n, n),
         lambda: np.matmul(A.T, B, out=C)),
        ("chol", lambda: core.kvn_chol(pS, pL, n, 0.0), lambda: np.linalg.cholesky(S)),
        ("chol_inv", lambda: core.kvn_chol_inv(pS, pW, pL, n), lambda: np.linalg.inv(S)),
        ("lu_factor_inplace", lu_ours, lambda: sla.lu_factor(A, check_finite=False)),
        ("kvn_inv", lambda: core.kvn_inv(pA, n, pW), lambda: np.linalg.inv(A)),
        ("c128_lu_factor_inplace", c128_ours, lambda: sla.lu_factor(Ac, check_finite=False)),
        (f"median of {x.size}", median_ours, lambda: np.median(x)),
    ]


def main():
    rng = np.random.default_rng(0)
    print(f"{'case':28s} {'n':>4s} {'ours us':>10s} {'peer us':>10s} {'peer/ours':>10s}")
    for n in (4, 10, 50, 200):
        for name, ours, peer in cases(n, rng):
            number = max(10, 20000 // (n * n))
            t_ours, t_peer = best(ours, number), best(peer, number)
            print(f"{name:28s} {n:4d} {t_ours * 1e6:10.2f} {t_peer * 1e6:10.2f} "
                  f"{t_peer / t_ours:10.2f}")


if __name__ == "__main__":
    main()
