"""Residual diagnostics on a small regression.

Fits y = 1 + 2·x1 - x2 + e by least squares on data whose errors are serially correlated,
have a variance that rises with x1 and change regime half way, then runs the three
regression-based tests on the fit with the native kernels:

  Breusch-Godfrey  serial correlation of the residuals up to `lags`
  Breusch-Pagan    heteroskedasticity (studentised n·R² from the auxiliary regression)
  Chow             a structural break at a known observation

Breusch-Pagan regresses the squared residuals on the regressors themselves, so it detects a
variance that moves with them (here exp(0.8·x1)); a variance growing with |x1|, symmetric in
x1, would need x1² among the auxiliary regressors.

Each `_probes` function returns its status first; a non-zero status (FALLBACK included)
means the statistic is not usable as it stands.

  PYTHONPATH=build/dev/stage python3 examples/diagnostics_demo.py
"""
import numpy as np
from scipy import stats

from Kelvane._ckernels.diag import _probes


def main():
    rng = np.random.default_rng(2024)
    n, t_break, lags = 200, 120, 4
    X = rng.standard_normal((n, 2))
    e = np.empty(n)
    e[0] = rng.standard_normal()
    for t in range(1, n):
        e[t] = 0.5 * e[t - 1] + rng.standard_normal() * np.exp(0.4 * X[t, 0])
    y = 1.0 + X @ np.array([2.0, -1.0]) + e
    y[t_break:] += 1.5

    X_aug = np.column_stack([np.ones(n), X])
    beta = np.linalg.lstsq(X_aug, y, rcond=None)[0]
    resid = y - X_aug @ beta
    k = X_aug.shape[1]
    print(f"OLS on n = {n}: beta = {np.round(beta, 3)}")

    status, bg = _probes.bg_stat(resid, X, lags)  # the kernel adds its own intercept
    report("Breusch-Godfrey", status, bg, stats.chi2.sf(bg, lags), f"chi2({lags})")

    status, rss, tss = _probes.bp_aux(resid, X_aug)
    bp = n * min(max(1.0 - rss / tss, 0.0), 1.0) if status == 0 else float("nan")
    report("Breusch-Pagan", status, bp, stats.chi2.sf(bp, k - 1), f"chi2({k - 1})")

    status, chow = _probes.chow_stat(y, X_aug, t_break)
    report("Chow", status, chow, stats.f.sf(chow, k, n - 2 * k), f"F({k}, {n - 2 * k})")


def report(name, status, stat, pvalue, dist):
    if status != 0:
        why = "rank-deficient design" if status == _probes.FALLBACK else f"status {status}"
        print(f"  {name:<16} not available ({why})")
        return
    print(f"  {name:<16} {stat:10.3f}   p = {pvalue:.2e}   ~ {dist}")


if __name__ == "__main__":
    main()
