"""Model solver: first order end to end, and the dense second-order system.

1. First order. kvn_klein_solve1 (Newton steady state, complex-step Jacobians, static
   elimination, QZ through SciPy's zgges, Klein post-processing) against the same road in
   SciPy from the same compiled residual: scipy.optimize.root (MINPACK hybrd) for the steady
   state, NumPy central differences for the Jacobians, and the ordqz-based Klein solution of
   tests/klein_reference.py. Both start from the same guess; the policies are compared.
2. Second order. kvn_second_order at M = n·n_x² ≈ 1,000 and 3,000 unknowns against
   scipy.linalg.lu_factor/lu_solve on the same dense Kronecker system (built beforehand, not
   timed): the kernel's unblocked partial-pivoting LU against a blocked LAPACK factorisation,
   with the flop rate 2M³/3 of each.

BLAS is single-threaded for the peer.

    PYTHONPATH=build/dev/stage python3 benchmarks/bench_solution_solve.py
"""
import ctypes as ct
import os
import sys
import tempfile
import time
import timeit

os.environ["OMP_NUM_THREADS"] = "1"
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["MKL_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402
import scipy.linalg as sla  # noqa: E402
import scipy.optimize as so  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, HERE)
import kvn_ctypes as K  # noqa: E402
import solution_models as SM  # noqa: E402
from bench_solution_jacobian import peer as central_jacobians  # noqa: E402
from klein_reference import klein_reference, lapack_pointer  # noqa: E402
from kvn_ctypes import ptr  # noqa: E402
from test_solution_second_order import numpy_second_order, random_case  # noqa: E402
from test_solution_solve import FORTY, Solution, random_model, sized_record  # noqa: E402

from Kelvane._ckernels.monte_carlo import _tests  # noqa: E402

lib = K.load(_tests)


def best(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def first_order_ours(md):
    s = Solution(lib, md, second_order=False)
    args = (ct.byref(md.rec), ct.byref(s.res), ptr(s.arena), ptr(s.iwork, K.i64p))

    def run():
        assert lib.kvn_klein_solve1(*args) == 0
        return s["hx"], s["gx"], s["bu"]
    return run


def first_order_peer(fx, residual, md, n_state):
    r = md.rec
    n, ne = r.n_var, r.n_exog
    fn = K.kvn_residual_fn(SM.address(fx, residual))
    z = np.zeros((3 * n + ne, 2))
    pc = np.zeros((len(md.params), 2))
    pc[:, 0] = md.params
    out = np.zeros((n, 2))
    lead, cur, lag, e = (ptr(z[i * n:]) for i in range(4))
    pp, po = ptr(pc), ptr(out)

    def steady(x):
        z[:3 * n, 0] = np.tile(x, 3)
        fn(lead, cur, lag, e, pp, po)
        return out[:, 0].copy()

    flags = md.flags.tolist()

    def run():
        sol = so.root(steady, md.x_guess, method="hybr", tol=1e-12)
        jac = central_jacobians(fx, residual, np.ascontiguousarray(sol.x), md.params, n, ne)()
        hx, gx, bu, _, _ = klein_reference(*jac, flags, n_state)
        return hx, gx, bu
    return run


def part1(fx, lapack):
    print("1. First order from the residual: kvn_klein_solve1 vs root(hybr) + central "
          "differences + ordqz Klein")
    print(f"{'model':>26s} {'ours us':>10s} {'peer us':>10s} {'ratio':>7s} {'max |policy diff|':>18s}")
    alpha, beta, rho = SM.MODELS["growth"].params
    guess = SM.growth_steady_state(alpha, beta, rho) + [0.2, 0.05, 0.1]
    A, Bc, C, D, g = random_model(FORTY, 4, seed=3)
    cases = [("growth (n=3)", "growth_res", SM.kvn_model_for(fx, "growth", x_guess=guess,
                                                            lapack=lapack), 2),
             ("40 variables, 10 static", "sized_res",
              sized_record(fx, lapack, A, Bc, C, D, g, FORTY, 16, x_guess=np.full(40, 0.05)),
              16)]
    for label, residual, md, nx in cases:
        ours, peer = first_order_ours(md), first_order_peer(fx, residual, md, nx)
        diff = max(np.abs(a - b).max() for a, b in zip(ours(), peer()))
        t_ours = best(ours, 200 if nx < 5 else 5)
        t_peer = best(peer, 20 if nx < 5 else 2, repeat=5)
        print(f"{label:>26s} {t_ours * 1e6:10.1f} {t_peer * 1e6:10.1f} {t_peer / t_ours:7.1f} "
              f"{diff:18.1e}")


def part2():
    print("\n2. Second order: kvn_second_order (whole kernel) vs SciPy lu_factor + lu_solve on "
          "the same dense M x M system")
    print(f"{'(n, n_x, n_e)':>14s} {'M':>6s} {'ours s':>8s} {'GFlop/s':>8s} {'scipy LU s':>11s} "
          f"{'GFlop/s':>8s} {'ratio':>6s} {'max rel diff':>13s}")
    for n, nx, ne in [(10, 10, 2), (30, 10, 2)]:
        case = random_case(n, nx, ne, seed=n)
        A, B, H, gx, hx, bu, Sigma = case
        M = n * nx * nx
        req = lib.kvn_second_order_arena_size(n, nx, ne)
        arena = np.empty(req.f64)
        iwork = np.empty(req.i64, dtype=np.int64)
        outs = [np.empty(s) for s in ((n - nx) * nx * nx, nx * nx * nx, (n - nx) * nx * ne,
                                      nx * nx * ne, (n - nx) * ne * ne, nx * ne * ne, n - nx,
                                      nx)]
        args = [ptr(np.ascontiguousarray(a)) for a in case]

        def ours():
            st = lib.kvn_second_order(*args, n, nx, ne, *map(ptr, outs), ptr(arena),
                                      ptr(iwork, K.i64p))
            assert st == 0

        G1 = np.vstack([hx, gx])
        M1 = -B.copy()
        M1[:, :nx] += A @ G1
        big = np.kron(A, np.kron(hx, hx).T) + np.kron(M1, np.eye(nx * nx))
        rhs = np.random.default_rng(0).standard_normal(M)

        def peer():
            sla.lu_solve(sla.lu_factor(big, overwrite_a=False, check_finite=False), rhs,
                         check_finite=False)

        t0 = time.perf_counter()
        ours()
        t_ours = min([time.perf_counter() - t0] + [best(ours, 1, repeat=2)])
        t_peer = best(peer, 1, repeat=3)
        want = numpy_second_order(*case)
        got_hxx = outs[1].reshape(nx, nx * nx)
        diff = np.abs(got_hxx - want["hxx"]).max() / np.abs(want["hxx"]).max()
        fl = 2 * M ** 3 / 3 / 1e9
        print(f"{str((n, nx, ne)):>14s} {M:6d} {t_ours:8.3f} {fl / t_ours:8.2f} {t_peer:11.3f} "
              f"{fl / t_peer:8.2f} {t_ours / t_peer:6.1f} {diff:13.1e}")


def main():
    lapack = tuple(lapack_pointer(r) for r in ("zgges", "dgeqrf", "dormqr"))
    with tempfile.TemporaryDirectory() as tmp:
        fx = SM.compile_models(tmp)
        part1(fx, lapack)
    part2()


if __name__ == "__main__":
    main()
