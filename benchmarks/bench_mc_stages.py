"""Monte Carlo random streams and a whole simulate -> filter -> test pipeline.

    PYTHONPATH=build/dev/stage python3 benchmarks/bench_mc_stages.py [--quick]

1. The Philox normal fill against NumPy's Generator(Philox).standard_normal on 10^7 values
   (the same ziggurat on the same stream: identical numbers). Target: at least 1x.
2. Per replication, a two-state model observed through one state, T = 200: shocks drawn,
   simulated, filtered by the linear filter, Ljung-Box on the standardised innovations,
   through kvn_mc_run on one thread; against the same pipeline written as users do today
   (NumPy simulation, statsmodels' KalmanFilter and acorr_ljungbox in a Python loop, BLAS
   on one thread). Target: at least 50x on one thread; then the engine's speed-up at all
   cores.
"""
import argparse
import ctypes as ct
import os
import subprocess
import sys
import tempfile
import time
import warnings

os.environ["OMP_NUM_THREADS"] = "1"
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["MKL_NUM_THREADS"] = "1"
import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))
import kvn_ctypes as K  # noqa: E402
from mc_pipeline import Pipeline  # noqa: E402
from Kelvane._ckernels.monte_carlo import _tests  # noqa: E402

INCLUDE = os.path.join(ROOT, "src", "Kelvane", "_ckernels", "include")


def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def callbacks(tmp):
    out = os.path.join(tmp, "mc_callbacks.so")
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC",
                    os.path.join(ROOT, "tests", "fixtures", "mc_callbacks.c"), "-o", out],
                   check=True)
    fx = ct.CDLL(out)
    return fx, {"quad_meas": ct.cast(fx.quad_meas, ct.c_void_p).value}


def bench_fill(lib, n):
    out = np.empty(n)
    st = K.kvn_philox_state()

    def ours():
        lib.kvn_philox_seed(ct.byref(st), 1, 2, 3, 4)
        lib.kvn_philox_standard_normal_fill(ct.byref(st), n, K.ptr(out))

    ref = np.empty(n)

    def peer():
        g = np.random.Generator(np.random.Philox(key=[1, 2], counter=[0, 0, 3, 4]))
        g.standard_normal(n, out=ref)

    t_ours, t_peer = best(ours), best(peer)
    ours(), peer()
    assert out.tobytes() == ref.tobytes()
    print(f"normal fill, 10^{int(np.log10(n))} values: ours {t_ours * 1e3:.1f} ms, "
          f"Generator(Philox) {t_peer * 1e3:.1f} ms, ratio {t_peer / t_ours:.2f} (target 1)")


def statsmodels_pipeline(T, lags, reps):
    """The same replication as users write it: NumPy draws and simulation, statsmodels'
    filter, acorr_ljungbox on its standardised forecast errors."""
    from statsmodels.stats.diagnostic import acorr_ljungbox
    from statsmodels.tsa.statespace.kalman_filter import KalmanFilter
    A = np.array([[0.9, 0.1], [0.0, 0.5]])
    B = np.array([[1.0, 0.0], [0.3, 0.8]])
    chol = np.linalg.cholesky(np.array([[1.0, 0.2], [0.2, 0.5]]))
    stats = []
    for rep in range(reps):
        g = np.random.Generator(np.random.Philox(key=[17, 29], counter=[0, 0, rep, 0]))
        eps = 0.5 * g.standard_normal((T, 2)) @ chol.T
        x, y = np.zeros(2), np.empty((T, 1))
        for t in range(T):
            x = A @ x + B @ eps[t]
            y[t, 0] = x[0]
        kf = KalmanFilter(k_endog=1, k_states=2, k_posdef=2)
        kf.bind(y)
        kf["design"], kf["obs_intercept"], kf["obs_cov"] = [[1.0, 0.0]], [[0.0]], [[1e-4]]
        kf["transition"], kf["selection"], kf["state_cov"] = A, B, np.eye(2) * 0.25
        kf.initialize_known(np.zeros(2), np.eye(2))
        kf.tolerance = 0.0
        res = kf.filter()
        std = res.standardized_forecasts_error[0]
        stats.append(float(acorr_ljungbox(std, lags=[lags])["lb_stat"].iloc[0]))
    return stats


def bench_pipeline(lib, cb, reps, peer_reps):
    T, lags = 200, 8
    pipe = Pipeline(lib, reps, 1, T=T, lags=lags)
    t1 = best(lambda: pipe.run(cb, 1), 3) / reps
    cores = os.cpu_count() or 1
    tall = best(lambda: pipe.run(cb, cores), 3) / reps
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t_peer = best(lambda: statsmodels_pipeline(T, lags, peer_reps), 2) / peer_reps
    print(f"pipeline per replication (T = {T}): ours {t1 * 1e6:.1f} us on 1 thread, "
          f"{tall * 1e6:.2f} us on {cores} threads (speed-up {t1 / tall:.1f}); "
          f"NumPy + statsmodels loop {t_peer * 1e6:.0f} us; ratio {t_peer / t1:.0f} "
          f"(target 50) on one thread")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    lib = K.load(_tests)
    bench_fill(lib, 10 ** 6 if args.quick else 10 ** 7)
    with tempfile.TemporaryDirectory() as tmp:
        fx, cb = callbacks(tmp)
        bench_pipeline(lib, cb, 500 if args.quick else 4000, 10 if args.quick else 40)
        del fx


if __name__ == "__main__":
    main()
