"""Breusch-Godfrey, Breusch-Pagan and Chow from `_probes` against statsmodels.

Both sides run on the same data in one process; each figure is the best of several
repeats of a timed loop. The statsmodels side gets a ready fitted model, as a caller
would have one, so only the test itself is timed:

  Breusch-Godfrey  acorr_breusch_godfrey(res, nlags)  vs  bg_stat(res.resid, X, lags)
  Breusch-Pagan    het_breuschpagan(e, X_aug, robust)  vs  bp_aux(e, X_aug) + n·R²
  Chow             three OLS(...).fit().ssr            vs  chow_stat(y, X_aug, t_break)

Run with the staged build on the path:
  PYTHONPATH=build/dev/stage python3 benchmarks/bench_diag_regression.py [--quick]

Targets: at least 50x per call (n = 100) and 10x in throughput (n = 10^4).
"""
import os

# Single-threaded BLAS for the peer; must be set before NumPy is imported.
os.environ["OMP_NUM_THREADS"] = "1"
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["MKL_NUM_THREADS"] = "1"

import timeit  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
import statsmodels.api as sm  # noqa: E402
from statsmodels.stats.diagnostic import acorr_breusch_godfrey, het_breuschpagan  # noqa: E402

from _report import quick, record  # noqa: E402
from Kelvane._ckernels.diag import _probes  # noqa: E402

warnings.simplefilter("ignore", FutureWarning)


def data(n, k, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, k))
    y = 1.0 + X @ np.linspace(0.5, 1.5, k) + rng.standard_normal(n) * (1 + 0.5 * np.abs(X[:, 0]))
    X_aug = sm.add_constant(X, has_constant="add")
    res = sm.OLS(y, X_aug).fit()
    return X, X_aug, y, res


def best_time(fn, target=0.2):
    """Seconds per call: the best of five timed loops of about `target` seconds each."""
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    if quick():
        target /= 4
    number = max(1, int(number * target / 0.2))
    return min(timer.repeat(repeat=5, number=number)) / number


def cases(n, k, lags):
    X, X_aug, y, res = data(n, k)
    e = np.ascontiguousarray(res.resid)
    t_break = n // 2

    def bp_ours():
        status, rss, tss = _probes.bp_aux(e, X_aug)
        return n * (1.0 - rss / tss)

    def chow_peer():
        s = sm.OLS(y, X_aug).fit().ssr
        s1 = sm.OLS(y[:t_break], X_aug[:t_break]).fit().ssr
        s2 = sm.OLS(y[t_break:], X_aug[t_break:]).fit().ssr
        kk = X_aug.shape[1]
        return ((s - s1 - s2) / kk) / ((s1 + s2) / (n - 2 * kk))

    pairs = [
        ("Breusch-Godfrey", lambda: _probes.bg_stat(e, X, lags)[1],
         lambda: acorr_breusch_godfrey(res, nlags=lags)[0]),
        ("Breusch-Pagan", bp_ours, lambda: het_breuschpagan(e, X_aug, robust=True)[0]),
        ("Chow", lambda: _probes.chow_stat(y, X_aug, t_break)[1], chow_peer),
    ]
    for name, ours, peer in pairs:
        a, b = ours(), peer()
        assert np.isclose(a, b, rtol=1e-8), (name, a, b)
    return pairs


def report(title, n, k, lags, target):
    print(f"\n{title}: n = {n}, k = {k}, lags = {lags}")
    print(f"  {'test':<16} {'ours':>12} {'statsmodels':>14} {'ratio':>8}")
    for name, ours, peer in cases(n, k, lags):
        t_ours, t_peer = best_time(ours), best_time(peer)
        if title.startswith("Throughput"):
            print(f"  {name:<16} {1 / t_ours:>9.0f}/s {1 / t_peer:>11.0f}/s "
                  f"{t_peer / t_ours:>7.1f}x   (target >= {target}x)")
        else:
            print(f"  {name:<16} {t_ours * 1e6:>9.2f} us {t_peer * 1e6:>11.1f} us "
                  f"{t_peer / t_ours:>7.1f}x   (target >= {target}x)")
        record(f"{name}, n = {n}, k = {k}", t_ours, "statsmodels", t_peer, target)


if __name__ == "__main__":
    report("Per call", 100, 3, 4, 50)
    report("Throughput", 10_000, 5, 4, 10)
