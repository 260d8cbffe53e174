"""First-order Klein solution from the Jacobians: kvn_klein_from_pencil against a NumPy/SciPy
Klein solver on scipy.linalg.ordqz (tests/klein_reference.py), on the same Jacobians.

Models: c copies of the growth model with output and investment (5 variables each, two of
them static) with different parameters, the states moved to the front and the equations
mixed by a dense invertible matrix, so that the rotation and the QZ see dense blocks. Both
sides use the same LAPACK (SciPy's), with single-threaded BLAS. Ours is called through
ctypes with its arena allocated once.

    PYTHONPATH=build/dev/stage python3 benchmarks/bench_klein.py
"""
import os

os.environ["OMP_NUM_THREADS"] = "1"
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["MKL_NUM_THREADS"] = "1"

import ctypes as ct  # noqa: E402
import sys  # noqa: E402
import timeit  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import kvn_ctypes as K  # noqa: E402
from klein_reference import klein_reference, lapack_pointer, stacked_growth  # noqa: E402

from Kelvane._ckernels.monte_carlo import _arena  # noqa: E402


def best(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def ours(lib, jac, flags, n_state, ptrs):
    A, B, C, D = (np.ascontiguousarray(X) for X in jac)
    n, ne = A.shape[0], D.shape[1]
    f = np.asarray(flags, dtype=np.uint8)
    N = lib.kvn_pencil_dim(K.ptr(f, K.u8p), n)
    perm, c = np.zeros(n, dtype=np.int64), np.zeros(4, dtype=np.int64)
    lib.kvn_pencil_partition(K.ptr(f, K.u8p), n, K.ptr(perm, K.i64p),
                             *[K.ptr(c[i:], K.i64p) for i in range(4)])
    out = {k: np.zeros(s) for k, s in [("S", 2 * N * N), ("T", 2 * N * N), ("Z", 2 * N * N),
                                        ("eig", 2 * N), ("hx", n_state ** 2),
                                        ("gx", (n - n_state) * n_state), ("bu", n * ne),
                                        ("transition", n * n)]}
    lead = 2 * n_state * n
    rest = max(n * n + 2 * n + 64 * max(n, ne), 142 * N, 18 * N * N)
    arena = np.zeros(lead + (8 * N + 2 * n) * N + (4 * n + 2 * ne) * n + rest)
    iwork = np.zeros(2 * N + n, dtype=np.int64)
    res = K.kvn_klein_result(A=K.ptr(A), B=K.ptr(B), C=K.ptr(C), D=K.ptr(D),
                             perm=K.ptr(perm, K.i64p), **{k: K.ptr(v) for k, v in out.items()})
    res.n_static, res.n_bwd, res.n_mixed, res.n_fwd = c.tolist()
    model = K.kvn_model(zgges=ptrs[0], dgeqrf=ptrs[1], dormqr=ptrs[2], n_var=n,
                        n_state=n_state, n_ctrl=n - n_state, n_exog=ne)
    args = (ct.byref(model), ct.byref(res), K.ptr(arena), K.ptr(iwork, K.i64p))
    fn = lib.kvn_klein_from_pencil
    keep = (A, B, C, D, perm, arena, iwork, model, res)  # the records hold bare addresses

    def run(keep=keep):
        return fn(*args)
    return run, out


def main():
    lib = K.load(_arena)
    ptrs = [lapack_pointer(name) for name in ("zgges", "dgeqrf", "dormqr")]
    print("kvn_klein_from_pencil vs ordqz-based Klein in NumPy/SciPy (same LAPACK)")
    print(f"{'n (N)':>10s} {'ours us':>10s} {'peer us':>10s} {'ratio':>7s} "
          f"{'max |dhx|, |dgx|':>17s}")
    for copies in (1, 4, 8, 16):
        jac, flags, nx = stacked_growth(copies)
        run, out = ours(lib, jac, flags, nx, ptrs)
        assert run() == 0
        hx, gx, *_ = klein_reference(*jac, flags, nx)
        err = max(np.abs(out["hx"].reshape(hx.shape) - hx).max(),
                  np.abs(out["gx"].reshape(gx.shape) - gx).max())
        number = max(3, 2000 // (5 * copies) ** 2)
        t_ours = best(run, number)
        assert run() == 0
        t_peer = best(lambda: klein_reference(*jac, flags, nx), number)
        n, N = 5 * copies, 4 * copies
        print(f"{f'{n} ({N})':>10s} {t_ours * 1e6:10.1f} {t_peer * 1e6:10.1f} "
              f"{t_peer / t_ours:7.1f} {err:17.1e}")


if __name__ == "__main__":
    main()
