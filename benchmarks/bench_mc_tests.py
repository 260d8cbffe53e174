"""The `_tests` runners against NumPy, statsmodels and SciPy on the same data.

  Covariance Wald HAC  wald_covariance_hac_runner (Bartlett, WALD_BW_AUTO) at p = 5,
                       n = 500, vs vech moments in NumPy + S_hac_simple + np.linalg.solve
  Ljung-Box            ljung_box_runner vs statsmodels acorr_ljungbox
  Jarque-Bera          jarque_bera_runner vs scipy.stats.jarque_bera

Binding overhead is the runner's time on an input its kernel rejects at once (same argument
types, no work), so it is what the call costs beyond the kernel. Each figure is the best of
several timed loops; the peer's BLAS runs on one thread.

  PYTHONPATH=build/dev/stage python3 benchmarks/bench_mc_tests.py
"""
import os

# Single-threaded BLAS for the peer; must be set before NumPy is imported.
os.environ["OMP_NUM_THREADS"] = "1"
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["MKL_NUM_THREADS"] = "1"

import timeit  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
from scipy.stats import jarque_bera  # noqa: E402
from statsmodels.stats.diagnostic import acorr_ljungbox  # noqa: E402
from statsmodels.stats.sandwich_covariance import S_hac_simple  # noqa: E402

from Kelvane._ckernels.monte_carlo import _tests  # noqa: E402

warnings.simplefilter("ignore", FutureWarning)


def best_time(fn, target=0.2):
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    number = max(1, int(number * target / 0.2))
    return min(timer.repeat(repeat=5, number=number)) / number


def covariance_wald_peer(x, target):
    n, p = x.shape
    iu = np.triu_indices(p)
    xc = x - x.mean(axis=0)
    g = xc[:, iu[0]] * xc[:, iu[1]]
    gbar = g.mean(axis=0)
    omega = S_hac_simple(g - gbar) / n  # Wooldridge lag count by default
    d = gbar - target[iu]
    return n * d @ np.linalg.solve(omega, d)


def row(name, ours, peer, overhead=None, target=None):
    t_ours, t_peer = best_time(ours), best_time(peer)
    extra = f"   binding {overhead * 1e6:5.2f} us" if overhead is not None else ""
    goal = f"   (target >= {target}x)" if target else ""
    print(f"  {name:<26} {t_ours * 1e6:>9.2f} us {t_peer * 1e6:>10.1f} us "
          f"{t_peer / t_ours:>8.1f}x{extra}{goal}")


def main():
    rng = np.random.default_rng(0)
    print(f"  {'call':<26} {'ours':>12} {'peer':>13} {'ratio':>9}")

    n, p = 500, 5
    x = rng.standard_normal((n, p))
    for t in range(1, n):
        x[t] += 0.4 * x[t - 1]
    target = np.cov(x, rowvar=False, bias=True) + 0.01 * np.eye(p)
    q = p * (p + 1) // 2
    arena = np.empty(_tests.wald_covariance_hac_arena_size(n, p))
    pivot = np.empty(q, np.int64)
    ours = lambda: _tests.wald_covariance_hac_runner(x, target, 0, _tests.WALD_BW_AUTO, 0,  # noqa
                                                     arena, pivot)
    peer = lambda: covariance_wald_peer(x, target)  # noqa: E731
    assert np.isclose(ours()[0], peer(), rtol=1e-9), (ours(), peer())
    row(f"covariance Wald n={n} p={p}", ours, peer)

    for n, lags in [(100, 10), (1000, 20)]:
        y = rng.standard_normal(n)
        arena = np.empty(_tests.ljung_box_arena_size(n, lags))
        ours = lambda: _tests.ljung_box_runner(y, lags, arena)  # noqa: E731
        peer = lambda: acorr_ljungbox(y, lags=[lags])  # noqa: E731
        assert np.isclose(ours()[0], peer()["lb_stat"].iloc[0], rtol=1e-10)
        floor = best_time(lambda: _tests.ljung_box_runner(y[:1], lags, arena))
        row(f"Ljung-Box n={n} L={lags}", ours, peer, floor, 50)

    for n in [100, 1000]:
        y = rng.standard_normal(n)
        ours = lambda: _tests.jarque_bera_runner(y)  # noqa: E731
        peer = lambda: jarque_bera(y)  # noqa: E731
        assert np.isclose(ours()[0], peer().statistic, rtol=1e-10)
        floor = best_time(lambda: _tests.jarque_bera_runner(y[:0]))
        row(f"Jarque-Bera n={n}", ours, peer, floor, 50)


if __name__ == "__main__":
    main()
