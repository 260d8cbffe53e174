"""Stationary covariance and the extended Kalman filter against their NumPy/SciPy peers.

- stationary_covariance(A, B, Q) against scipy.linalg.solve_discrete_lyapunov(A, B Q B^T)
  (B Q B^T formed in the peer's time too), at spectral radius 0.95.
- ekf_hot_loop with the compiled exponential measurement of tests/fixtures/ekf_callbacks.c
  against the NumPy extended filter of tests/kalman_reference.py on the same model, which
  evaluates the same measurement as NumPy expressions.

Both run in this process with single-threaded BLAS for the peers.

    PYTHONPATH=build/dev/stage python3 benchmarks/bench_stationary_ekf.py
"""
import os

# Single-threaded BLAS for the peer; must be set before NumPy is imported.
os.environ["OMP_NUM_THREADS"] = "1"
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["MKL_NUM_THREADS"] = "1"

import ctypes as ct  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import timeit  # noqa: E402

import numpy as np  # noqa: E402
from scipy.linalg import solve_discrete_lyapunov  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from kalman_reference import reference_ekf, system  # noqa: E402

from Kelvane._ckernels.kalman import _gainloop  # noqa: E402


def best(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def stationary():
    print("stationary_covariance vs scipy solve_discrete_lyapunov, spectral radius 0.95")
    print(f"{'(n, k)':>10s} {'ours us':>10s} {'scipy us':>10s} {'ratio':>7s} {'max rel diff':>13s}")
    for n, k in [(20, 5), (50, 10), (100, 20)]:
        rng = np.random.default_rng(n)
        A = rng.standard_normal((n, n))
        A *= 0.95 / max(abs(np.linalg.eigvals(A)))
        B = rng.standard_normal((n, k))
        G = rng.standard_normal((k, k))
        Q = G @ G.T + np.eye(k)
        ours = lambda: _gainloop.stationary_covariance(A, B, Q)  # noqa: E731
        peer = lambda: solve_discrete_lyapunov(A, B @ Q @ B.T)  # noqa: E731
        st, P = ours()
        ref = peer()
        assert st == 0
        number = max(3, 2_000_000 // n ** 3)
        t_ours, t_peer = best(ours, number), best(peer, number)
        diff = abs(P - ref).max() / abs(ref).max()
        print(f"{str((n, k)):>10s} {t_ours * 1e6:10.1f} {t_peer * 1e6:10.1f} "
              f"{t_peer / t_ours:7.2f} {diff:13.1e}")


def callbacks():
    out = os.path.join(tempfile.mkdtemp(), "ekf_callbacks.so")
    src = os.path.join(HERE, "..", "tests", "fixtures", "ekf_callbacks.c")
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC", src, "-o", out],
                   check=True)
    lib = ct.CDLL(out)
    return [ct.cast(getattr(lib, name), ct.c_void_p).value for name in ("exp_meas", "exp_jac")]


def extended():
    n, m, k, T = 10, 3, 3, 200
    s = system(n, m, k, T, seed=5)
    s["C"] *= 0.3
    s["d"] = np.abs(s["d"]) + 0.5
    s["y"] = s["d"] * np.exp(0.2 * s["y"])
    C, d = s["C"], s["d"]
    params = np.concatenate([[n, m], C.ravel(), d])
    meas, jac = callbacks()
    args = (s["A"], s["B"], params, s["Q"], s["R"], s["y"], s["x0"], s["P0"], True, False, 0.0)
    ours = lambda: _gainloop.ekf_hot_loop(meas, jac, *args)  # noqa: E731
    h = lambda x: d * np.exp(C @ x)  # noqa: E731
    H = lambda x: (d * np.exp(C @ x))[:, None] * C  # noqa: E731
    peer = lambda: reference_ekf(s, h, H)  # noqa: E731
    st, out = ours()
    assert st == 0
    diff = abs(out[10] - peer()["loglik"]) / abs(out[10])
    t_ours, t_peer = best(ours, 50), best(peer, 3)
    print(f"\nekf_hot_loop (compiled callbacks, full history) vs NumPy extended filter, "
          f"(n, m, k, T) = {(n, m, k, T)}")
    print(f"ours {t_ours * 1e6:.1f} us, NumPy {t_peer * 1e6:.1f} us, ratio {t_peer / t_ours:.1f}, "
          f"|dloglik|/|loglik| {diff:.1e}")


if __name__ == "__main__":
    stationary()
    extended()
