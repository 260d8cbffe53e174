"""A tour of what the native back end does, run against the installed package:
the inverse normal, a Kalman filter likelihood, three residual diagnostics and a model
solved to second order (its residual compiled with the system's C compiler)."""
import ctypes
import os
import runpy

import numpy as np

from Kelvane._ckernels.distributions import _distributions as dist


def inverse_normal():
    print("AS 241 inverse normal")
    for p in (0.025, 0.5, 0.975):
        print(f"  ndtri({p}) = {dist.ndtri_as241(p): .16f}")
    grid = dist.ndtri_as241_into(np.array([[0.1, 0.2], [0.8, 0.9]]))
    print("  elementwise on a 2 x 2 grid:")
    for row in grid:
        print("   ", "  ".join(f"{v: .6f}" for v in row))

    # Every kernel is also an exported C function of the module's shared library.
    lib = ctypes.CDLL(dist.__file__)
    lib.kvn_ndtri_as241.restype = ctypes.c_double
    lib.kvn_ndtri_as241.argtypes = [ctypes.c_double]
    print(f"  through ctypes: kvn_ndtri_as241(0.975) = {lib.kvn_ndtri_as241(0.975):.16f}")


def run_example(title, script):
    print(f"\n{title}")
    runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), script),
                   run_name="__main__")


if __name__ == "__main__":
    inverse_normal()
    run_example("Linear Kalman filter", "kalman_demo.py")
    run_example("Residual diagnostics", "diagnostics_demo.py")
    run_example("Growth model solved to second order", "solver_demo.py")
