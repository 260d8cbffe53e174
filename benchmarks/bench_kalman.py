"""Linear Kalman filter log-likelihood: kalman_hot_loop against statsmodels' KalmanFilter.

Both run on the same data in this process: ours with store_history=False, statsmodels'
KalmanFilter.loglike() with the conventional filter, the prior given by initialize_known
and tolerance 0 (no steady-state shortcut), with single-threaded BLAS. Then the time per
period of our loop against the flop count of one period, 4n^3 + 2mn^2, next to what the
same BLAS reaches on a large matrix product as the machine's practical limit.

Targets: at least 10x at (n, m, k, T) = (5, 2, 2, 100), 3x at (20, 5, 5, 200) and 1.5x at
(60, 10, 10, 500).

    PYTHONPATH=build/dev/stage python3 benchmarks/bench_kalman.py [--quick]
"""
import os

# Single-threaded BLAS for the peer; must be set before NumPy is imported.
os.environ["OMP_NUM_THREADS"] = "1"
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["MKL_NUM_THREADS"] = "1"

import sys  # noqa: E402
import timeit  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from kalman_reference import statsmodels_model, system  # noqa: E402

from _report import quick, record  # noqa: E402
from Kelvane._ckernels.kalman import _gainloop  # noqa: E402

TARGETS = {(5, 2, 2, 100): 10.0, (20, 5, 5, 200): 3.0, (60, 10, 10, 500): 1.5}


def best(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def ours(s, T, nmk):
    args = (nmk, s["A"], s["B"], s["C"], s["d"], s["Q"], s["R"], s["y"], s["x0"], s["P0"],
            True, False, 0.0)
    return lambda t=T: _gainloop.kalman_hot_loop(t, *args, store_history=False)


def peer(s):
    return statsmodels_model(s).loglike


def flops(n, m):
    return 4 * n ** 3 + 2 * m * n ** 2


def main():
    print("kalman_hot_loop(store_history=False) vs statsmodels KalmanFilter.loglike()")
    print(f"{'(n, m, k, T)':>18s} {'ours us':>10s} {'statsmodels us':>15s} {'ratio':>7s} "
          f"{'|dloglik|/|loglik|':>19s}")
    for (n, m, k, T), target in TARGETS.items():
        s = system(n, m, k, T, seed=n)
        run, ll_peer = ours(s, T, (n, m, k)), peer(s)
        number = max(3, 20000 // (T * (n * n + 10)))
        t_ours, t_peer = best(run, number), best(ll_peer, number)
        diff = abs(run()[1][10] - ll_peer()) / abs(ll_peer())
        print(f"{str((n, m, k, T)):>18s} {t_ours * 1e6:10.1f} {t_peer * 1e6:15.1f} "
              f"{t_peer / t_ours:7.1f} {diff:19.1e}")
        record(f"Kalman log-likelihood (n, m, k, T) = {(n, m, k, T)}", t_ours,
               "statsmodels KalmanFilter.loglike", t_peer, target)
    if quick():
        return

    a, b = np.random.default_rng(0).standard_normal((2, 500, 500))
    peak = 2 * 500 ** 3 / best(lambda: a @ b, 3, 5) / 1e9
    print(f"\nper period (call overhead, measured at T = 0, removed); "
          f"single-thread BLAS dgemm 500x500: {peak:.1f} GFlop/s")
    print(f"{'n':>4s} {'m=k':>4s} {'flops':>9s} {'ours ns':>9s} {'GFlop/s':>8s} "
          f"{'statsmodels ns':>15s} {'ratio':>6s}")
    for n in (5, 10, 20, 40, 60, 80, 120):
        m = max(2, n // 6)
        T = 200
        s = system(n, m, m, T, seed=n)
        run, ll_peer = ours(s, T, (n, m, m)), peer(s)
        number = max(3, 4000 // (n * n))
        t0 = best(lambda: run(0), 200)
        per = (best(run, number) - t0) / T
        per_peer = best(ll_peer, number) / T
        print(f"{n:4d} {m:4d} {flops(n, m):9d} {per * 1e9:9.0f} {flops(n, m) / per / 1e9:8.2f} "
              f"{per_peer * 1e9:15.0f} {per_peer / per:6.1f}")


if __name__ == "__main__":
    main()
