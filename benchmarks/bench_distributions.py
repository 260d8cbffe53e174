"""AS 241 inverse normal against scipy.special.ndtri, on the same data in one process.

Prints the time of each and the speed ratio (SciPy time / our time; above 1 means faster).
Target: the scalar call at least 1.2x faster than scipy.special.ndtri (the interpreter-lock
release costs about 26 ns of the floor); the array form at least as fast.

    PYTHONPATH=build/dev/stage python3 benchmarks/bench_distributions.py [--quick]
"""
import os

# Single-threaded BLAS for the peer; must be set before NumPy is imported.
os.environ["OMP_NUM_THREADS"] = "1"
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["MKL_NUM_THREADS"] = "1"

import timeit  # noqa: E402

import numpy as np  # noqa: E402
import scipy.special as sp  # noqa: E402

from _report import quick, record  # noqa: E402
from Kelvane._ckernels.distributions import _distributions as dist  # noqa: E402


def best(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    rng = np.random.default_rng(20261214)
    size = 10**6 if quick() else 10**7
    p = rng.random(size)
    ours = best(lambda: dist.ndtri_as241_into(p), 3)
    theirs = best(lambda: sp.ndtri(p), 3)
    print(f"array {size:.0e}:  ndtri_as241_into {ours * 1e3:8.2f} ms   scipy ndtri "
          f"{theirs * 1e3:8.2f} ms   ratio {theirs / ours:5.2f}x")
    record(f"ndtri_as241_into, {size:.0e} values", ours, "scipy.special.ndtri", theirs, 1.0)

    f = dist.ndtri_as241
    g = sp.ndtri
    number = 50000 if quick() else 200000
    ours = best(lambda: f(0.3), number)
    theirs = best(lambda: g(0.3), number)
    print(f"scalar:     ndtri_as241      {ours * 1e9:8.1f} ns   scipy ndtri {theirs * 1e9:8.1f} ns"
          f"   ratio {theirs / ours:5.2f}x")
    record("ndtri_as241(0.3), one scalar call", ours, "scipy.special.ndtri", theirs, 1.2)


if __name__ == "__main__":
    main()
