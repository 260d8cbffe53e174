"""Unscented Kalman filter log-likelihood: ukf_hot_loop against a vectorised NumPy filter.

Both run in this process on the same pruned second-order model: ours with store_history=False
and a compiled measurement function (tests/fixtures/ukf_meas.c, y = C v + d, built here with
the system compiler), the peer with the same sigma points and weights, every sigma-point
transition, mean and covariance as one NumPy product over all points, and the same linear
measurement as a product; single-threaded BLAS. Then our time per period against the nominal
flop count of the sigma-point transitions, every term formed for all N = 4n + 2ne + 1 points.

    PYTHONPATH=build/dev/stage python3 benchmarks/bench_ukf.py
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from ukf_reference import BLOCKS, LN_2PI, meas_params, pruned_model, weights  # noqa: E402

from Kelvane._ckernels.kalman import _gainloop  # noqa: E402


def best(fn, number, repeat=9):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def measurement_library(tmp):
    out = os.path.join(tmp, "ukf_meas.so")
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC",
                    os.path.join(HERE, "..", "tests", "fixtures", "ukf_meas.c"), "-o", out],
                   check=True)
    return ct.CDLL(out)


def ours(mdl, meas_addr):
    args = ([meas_addr] + [mdl[key] for key in BLOCKS + ("steady_state",)]
            + [meas_params(mdl), mdl["Q"], mdl["R"], mdl["obs"], mdl["z0"], mdl["P0"],
               1.0, 2.0, 0.0, 0.0])
    return lambda obs=None: _gainloop.ukf_hot_loop(
        *(args if obs is None else args[:16] + [obs] + args[17:]), store_history=False)[1][13]


def numpy_ukf(mdl, alpha=1.0, beta=2.0, kappa=0.0):
    """Log-likelihood of the unscented filter, vectorised over the sigma points."""
    hx, gx, bu = mdl["hx"], mdl["gx"], mdl["bu"]
    n, nc, ne = hx.shape[0], gx.shape[0], bu.shape[1]
    m, L = mdl["R"].shape[0], 2 * hx.shape[0] + bu.shape[1]
    c, wm, wc = weights(L, alpha, beta, kappa)
    H2 = 0.5 * np.vstack([mdl["hxx"].reshape(n, n * n), mdl["gxx"].reshape(nc, n * n)]).T
    HU = np.vstack([mdl["hxu"].reshape(n, n * ne), mdl["gxu"].reshape(nc, n * ne)]).T
    U2 = 0.5 * np.vstack([mdl["huu"].reshape(n, ne * ne), mdl["guu"].reshape(nc, ne * ne)]).T
    ss2 = 0.5 * np.concatenate([mdl["hss"], mdl["gss"]])
    C, d, R, obs, steady = mdl["C"], mdl["d"], mdl["R"], mdl["obs"], mdl["steady_state"]
    root = np.zeros((L, L))
    root[2 * n:, 2 * n:] = np.sqrt(c) * np.linalg.cholesky(mdl["Q"])
    z, P, ll = mdl["z0"].copy(), mdl["P0"].copy(), 0.0
    for t in range(obs.shape[0]):
        root[:2 * n, :2 * n] = np.sqrt(c) * np.linalg.cholesky(P)
        a = np.concatenate([z, np.zeros(ne)])
        X = np.vstack([a, a + root.T, a - root.T])
        x1, x2, u = X[:, :n], X[:, n:2 * n], X[:, 2 * n:]
        quad = ((x1[:, :, None] * x1[:, None, :]).reshape(-1, n * n) @ H2
                + (x1[:, :, None] * u[:, None, :]).reshape(-1, n * ne) @ HU
                + (u[:, :, None] * u[:, None, :]).reshape(-1, ne * ne) @ U2 + ss2)
        x1n = x1 @ hx.T + u @ bu[:n].T
        x2n = x2 @ hx.T + quad[:, :n]
        ctrl = (x1 + x2) @ gx.T + u @ bu[n:].T + quad[:, n:]
        Z = np.hstack([x1n, x2n])
        V = np.hstack([x1n + x2n, ctrl]) + steady
        Y = V @ C.T + d
        zhat, ybar = wm @ Z, wm @ Y
        D, E = Z - zhat, Y - ybar
        Dw, Ew = wc[:, None] * D, wc[:, None] * E
        S = Ew.T @ E + R
        S = 0.5 * (S + S.T)
        Pzy = Dw.T @ E
        v = obs[t] - ybar
        LS = np.linalg.cholesky(S)
        K = np.linalg.solve(S, Pzy.T).T
        z = zhat + K @ v
        P = Dw.T @ D - K @ Pzy.T
        P = 0.5 * (P + P.T)
        w = np.linalg.solve(LS, v)
        ll += -0.5 * (2.0 * np.log(np.diag(LS)).sum() + m * LN_2PI + w @ w)
    return ll


def transition_flops(n, nc, ne):
    """Nominal flops of one period's sigma-point transitions: for each of the N points, the
    quadratic, cross and shock-shock blocks of all n + nc rows and the first-order products."""
    N = 4 * n + 2 * ne + 1
    per_point = (n + nc) * (n * n + n * ne + ne * ne) + 2 * n * n + nc * n + (n + nc) * ne
    return 2 * N * per_point


def main():
    with tempfile.TemporaryDirectory() as tmp:
        lib = measurement_library(tmp)
        meas_addr = ct.cast(lib.quad_meas, ct.c_void_p).value
        print("ukf_hot_loop(store_history=False) vs a vectorised NumPy unscented filter")
        print(f"{'(n, nc, ne, m, T)':>20s} {'ours us/period':>15s} {'NumPy us/period':>16s} "
              f"{'ratio':>6s} {'GFlop/s':>8s} {'|dloglik|/|loglik|':>19s}")
        for n, nc, ne, m, T in [(10, 10, 3, 5, 200), (4, 4, 2, 3, 200), (20, 10, 5, 8, 100)]:
            mdl = pruned_model(n, nc, ne, m, T=T, seed=n + nc)
            run, empty = ours(mdl, meas_addr), np.zeros((0, m))
            t_call = best(lambda: run(empty), 200)
            t_ours = (best(run, 20) - t_call) / T
            t_peer = best(lambda: numpy_ukf(mdl), 1, repeat=7) / T
            diff = abs(run() - numpy_ukf(mdl)) / abs(numpy_ukf(mdl))
            gflops = transition_flops(n, nc, ne) / t_ours / 1e9
            print(f"{str((n, nc, ne, m, T)):>20s} {t_ours * 1e6:15.2f} {t_peer * 1e6:16.1f} "
                  f"{t_peer / t_ours:6.1f} {gflops:8.1f} {diff:19.1e}")


if __name__ == "__main__":
    main()
