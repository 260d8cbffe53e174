"""AS 241 inverse normal against scipy.special.ndtri, on the same data in one process.

Prints the time of each and the speed ratio (SciPy time / our time; above 1 means faster).
"""
import timeit

import numpy as np
import scipy.special as sp

from Kelvane._ckernels.distributions import _distributions as dist


def best(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    rng = np.random.default_rng(20261214)
    p = rng.random(10**7)
    ours = best(lambda: dist.ndtri_as241_into(p), 3)
    theirs = best(lambda: sp.ndtri(p), 3)
    print(f"array 1e7:  ndtri_as241_into {ours * 1e3:8.2f} ms   scipy ndtri {theirs * 1e3:8.2f} ms"
          f"   ratio {theirs / ours:5.2f}x")

    f = dist.ndtri_as241
    g = sp.ndtri
    ours = best(lambda: f(0.3), 200000)
    theirs = best(lambda: g(0.3), 200000)
    print(f"scalar:     ndtri_as241      {ours * 1e9:8.1f} ns   scipy ndtri {theirs * 1e9:8.1f} ns"
          f"   ratio {theirs / ours:5.2f}x")


if __name__ == "__main__":
    main()
