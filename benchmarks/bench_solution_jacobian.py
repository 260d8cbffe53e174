"""Model Jacobians: klein_preproc's complex steps against central differences in NumPy.

Both differentiate the same compiled residual (tests/fixtures/models.c): ours calls it from C
once per column with a complex step of 1e-30; the peer, written as scipy.optimize's
approx_fprime would be with central differences, calls it through ctypes twice per column
with the step eps^(1/3) max(1, |x|) and forms the differences in NumPy. Both are checked
against the exact Jacobian (symbolic for the growth model, closed form for the 40-equation
model).

    PYTHONPATH=build/dev/stage python3 benchmarks/bench_solution_jacobian.py
"""
import ctypes as ct
import os
import sys
import tempfile
import timeit

os.environ["OMP_NUM_THREADS"] = "1"
os.environ["OPENBLAS_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import kvn_ctypes as K  # noqa: E402
import solution_models as SM  # noqa: E402
from kvn_ctypes import ptr  # noqa: E402

from Kelvane._ckernels.monte_carlo import _tests  # noqa: E402

lib = K.load(_tests)


def best(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def ours(fx, residual, x, params, n, ne):
    A, B, C = (np.empty((n, n)) for _ in range(3))
    D = np.empty((n, max(ne, 1)))
    arena = np.empty(lib.klein_preproc_arena_size(n, len(params), ne, n).f64)
    args = (SM.address(fx, residual), ptr(x), ptr(params), n, len(params), ne, n, ptr(A),
            ptr(B), ptr(C), ptr(D), ptr(arena))

    def run():
        lib.klein_preproc(*args)
        return A, B, C, D[:, :ne]
    return run


def peer(fx, residual, x, params, n, ne):
    fn = K.kvn_residual_fn(SM.address(fx, residual))
    z = np.zeros((3 * n + ne, 2))          # complex stacked inputs [lead, cur, lag, e]
    z[:3 * n, 0] = np.tile(x, 3)
    pc = np.zeros((len(params), 2))
    pc[:, 0] = params
    out = np.zeros((n, 2))
    lead, cur, lag, e = (ptr(z[i * n:]) for i in range(4))
    pp, po = ptr(pc), ptr(out)
    h = np.finfo(float).eps ** (1 / 3) * np.maximum(1.0, np.abs(z[:, 0]))
    E = 3 * n + ne
    J = np.empty((n, E))

    def f():
        fn(lead, cur, lag, e, pp, po)
        return out[:, 0].copy()

    def run():
        for j in range(E):
            base = z[j, 0]
            z[j, 0] = base + h[j]
            fp = f()
            z[j, 0] = base - h[j]
            fm = f()
            z[j, 0] = base
            J[:, j] = (fp - fm) / (2 * h[j])
        return J[:, :n], -J[:, n:2 * n], -J[:, 2 * n:3 * n], -J[:, 3 * n:]
    return run


def rel_err(got, want):
    return max(np.abs(g - w).max() / max(np.abs(w).max(), 1e-300) for g, w in zip(got, want))


def sized_model(n, ne, seed=0):
    rng = np.random.default_rng(seed)
    A = rng.standard_normal((n, n)) / n
    Bc = rng.standard_normal((n, n)) / n - 2 * np.eye(n)
    C = rng.standard_normal((n, n)) / n
    D = rng.standard_normal((n, ne))
    g = rng.uniform(0.5, 1.5, n)
    x = rng.uniform(-0.5, 0.5, n)
    exact = (A, -(Bc + np.diag(g * np.expm1(x))), -C, -D)
    return SM.sized_params(A, Bc, C, D, g), x, exact


def main():
    with tempfile.TemporaryDirectory() as tmp:
        fx = SM.compile_models(tmp)
        alpha, beta, rho = SM.MODELS["growth"].params
        xg = SM.growth_steady_state(alpha, beta, rho) + [0.05, 0.01, -0.03]
        pg = np.array(SM.MODELS["growth"].params)
        cases = [("growth (n=3, 1 shock)", "growth_res", xg, pg, 3, 1,
                  SM.derivatives("growth", xg)[:4])]
        for n in (40,):
            params, x, exact = sized_model(n, 4)
            cases.append((f"sized (n={n}, 4 shocks)", "sized_res", x, params, n, 4, exact))
        print("Jacobians A, B, C, D of a compiled residual: complex step (ours, klein_preproc) "
              "vs NumPy central differences")
        print(f"{'model':>24s} {'ours us':>9s} {'peer us':>9s} {'ratio':>7s} "
              f"{'ours rel err':>13s} {'peer rel err':>13s}")
        for label, res, x, params, n, ne, exact in cases:
            x, params = np.ascontiguousarray(x, float), np.ascontiguousarray(params, float)
            r_ours, r_peer = ours(fx, res, x, params, n, ne), peer(fx, res, x, params, n, ne)
            number = max(3, 2000 // (n * n))
            t_ours, t_peer = best(r_ours, number * 10), best(r_peer, number)
            print(f"{label:>24s} {t_ours * 1e6:9.1f} {t_peer * 1e6:9.1f} "
                  f"{t_peer / t_ours:7.1f} {rel_err(r_ours(), exact):13.1e} "
                  f"{rel_err(r_peer(), exact):13.1e}")


if __name__ == "__main__":
    main()
