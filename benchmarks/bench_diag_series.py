"""Recursive residuals, Ljung-Box, Jarque-Bera and the Jarque-Bera p-value table from
`_probes` against statsmodels, SciPy and NumPy.

Both sides run on the same data in one process with single-threaded BLAS; each figure is
the best of several repeats of a timed loop:

  recursive residuals  recursive_olsresiduals(res, skip=k)  vs  recursive_residuals(y, X)
                       (n = 10^4, k = 5; the peer gets its fitted model ready-made)
  Ljung-Box            acorr_ljungbox(x, lags=[L])          vs  lb_stat(x, L)   (n = 10^5, L = 20)
                       and, as a faster peer, Q from acf(x, nlags=L, fft=True)
  Jarque-Bera          scipy.stats.jarque_bera(x)           vs  jb_stat(x)      (n = 10^6)
  p-value table        np.interp(x, column, probs)          vs  jb_pval_interp_arr(n, x)
                       (10^6 statistics; the peer's working column is built beforehand)

    PYTHONPATH=build/dev/stage python3 benchmarks/bench_diag_series.py
"""
import os

# Single-threaded BLAS for the peers; must be set before NumPy is imported.
os.environ["OMP_NUM_THREADS"] = "1"
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["MKL_NUM_THREADS"] = "1"

import timeit  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
import scipy.stats  # noqa: E402
import statsmodels.api as sm  # noqa: E402
from statsmodels.stats.diagnostic import acorr_ljungbox, recursive_olsresiduals  # noqa: E402
from statsmodels.tsa.stattools import acf  # noqa: E402

from Kelvane._ckernels.diag import _probes  # noqa: E402

warnings.simplefilter("ignore", FutureWarning)

SIZES = [10, 20, 35, 50, 75, 100, 150, 200, 300, 500, 800, 1000, 1600, 2400, 10000]
PROBS = np.array([0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.15, 0.2, 0.3, 0.4, 0.5,
                  0.6, 0.7, 0.8, 0.85, 0.9, 0.95, 0.99, 0.995, 0.999, 0.9995, 0.9999])


def best_time(fn, target=0.2):
    """Seconds per call: the best of five timed loops of about `target` seconds each."""
    timer = timeit.Timer(fn)
    number, elapsed = timer.autorange()
    number = max(1, int(number * target / max(elapsed, 1e-9)))
    return min(timer.repeat(repeat=5, number=number)) / number


def recursive_case():
    n, k = 10_000, 5
    rng = np.random.default_rng(0)
    X = np.column_stack([np.ones(n), rng.standard_normal((n, k - 1))])
    y = X @ np.linspace(1.0, 2.0, k) + rng.standard_normal(n)
    res = sm.OLS(y, X).fit()
    ours = lambda: _probes.recursive_residuals(y, X)[1]  # noqa: E731
    peer = lambda: recursive_olsresiduals(res, skip=k)[4][k:]  # noqa: E731
    return "recursive residuals", "n=1e4 k=5", ours, peer, 1e-8, 10


def ljung_box_data():
    x = np.random.default_rng(1).standard_normal(100_000).cumsum() * 0.01
    return x + np.random.default_rng(2).standard_normal(100_000)


def ljung_box_case():
    x, L = ljung_box_data(), 20
    ours = lambda: _probes.lb_stat(x, L)[1]  # noqa: E731
    peer = lambda: acorr_ljungbox(x, lags=[L])["lb_stat"].iloc[0]  # noqa: E731
    return "Ljung-Box", "n=1e5 L=20", ours, peer, 1e-9, 10


def ljung_box_fft_case():
    x, L = ljung_box_data(), 20
    n, lags = len(x), np.arange(1, L + 1)

    def peer():
        rho = acf(x, nlags=L, fft=True)[1:]
        return n * (n + 2) * np.sum(rho**2 / (n - lags))

    ours = lambda: _probes.lb_stat(x, L)[1]  # noqa: E731
    return "Ljung-Box (FFT acf)", "n=1e5 L=20", ours, peer, 1e-9, 10


def jarque_bera_case():
    x = np.random.default_rng(3).standard_t(6, size=1_000_000)
    ours = lambda: _probes.jb_stat(x)[1]  # noqa: E731
    peer = lambda: scipy.stats.jarque_bera(x).statistic  # noqa: E731
    return "Jarque-Bera", "n=1e6", ours, peer, 1e-9, 1


def pval_table_case():
    n = 125  # off the grid: the working column is interpolated in n
    stats = np.random.default_rng(4).chisquare(2, size=1_000_000)
    table = np.array([[_probes.jb_isf_interp(s, p) for s in SIZES] for p in PROBS])
    column = np.array([np.interp(n, SIZES, row) for row in table])
    ours = lambda: _probes.jb_pval_interp_arr(n, stats)  # noqa: E731
    peer = lambda: np.interp(stats, column[::-1], PROBS[::-1])  # noqa: E731
    return "JB p-value table", "1e6 values", ours, peer, 1e-12, 1


def main():
    print(f"{'function':<20} {'size':<12} {'ours':>11} {'peer':>11} {'ratio':>7}  target")
    for make in (recursive_case, ljung_box_case, ljung_box_fft_case, jarque_bera_case,
                 pval_table_case):
        name, size, ours, peer, rtol, target = make()
        np.testing.assert_allclose(ours(), peer(), rtol=rtol)
        t_ours, t_peer = best_time(ours), best_time(peer)
        ratio = t_peer / t_ours
        verdict = "met" if ratio >= target else "NOT met"
        print(f"{name:<20} {size:<12} {t_ours * 1e3:8.3f} ms {t_peer * 1e3:8.3f} ms "
              f"{ratio:6.1f}x  >= {target}x {verdict}")


if __name__ == "__main__":
    main()
