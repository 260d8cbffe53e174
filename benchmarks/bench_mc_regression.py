"""Monte Carlo regression stages: one fit at n = 200, p = 10 against scikit-learn and
statsmodels.

    PYTHONPATH=build/dev/stage python3 benchmarks/bench_mc_regression.py

X holds an intercept column and nine correlated regressors. Ours is the stage runner on a
prepared input slice (X and y staged, the work arena after them), timed two ways: one ctypes
call per fit, and per replication inside kvn_mc_run (1000 replications on one thread), which
is how a Monte Carlo run calls it. Both sides run on the same data in one process with one
BLAS thread; each figure is the best of several timed loops. Each pair is checked to agree
before it is timed.

  OLS          kvn_mc_ols_runner (with standard errors)  vs  sm.OLS(y, X).fit() + bse,
                                                             LinearRegression().fit
  ridge        kvn_mc_ridge_runner                        vs  Ridge(alpha = n a, solver="cholesky")
  lasso        kvn_mc_lasso_runner (tol 1e-10)           vs  Lasso(alpha) (its default tol 1e-4)
  elastic net  kvn_mc_elastic_net_runner (tol 1e-10)     vs  ElasticNet(alpha, l1_ratio=0.5)
  LARS         kvn_mc_lasso_gs_runner, path to alpha     vs  LassoLars(alpha)
"""
import ctypes as ct
import os
import sys
import timeit
import warnings

os.environ["OMP_NUM_THREADS"] = "1"
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["MKL_NUM_THREADS"] = "1"
import numpy as np  # noqa: E402
import statsmodels.api as sm  # noqa: E402
from sklearn.linear_model import ElasticNet, Lasso, LassoLars, LinearRegression, Ridge  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
import kvn_ctypes as K  # noqa: E402
from Kelvane._ckernels.monte_carlo import _tests  # noqa: E402

warnings.simplefilter("ignore")
lib = K.load(_tests)


def best_time(fn, target=0.2):
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    number = max(1, int(number * target / 0.2))
    return min(timer.repeat(repeat=5, number=number)) / number


def data(n=200, k=9, seed=0):
    rng = np.random.default_rng(seed)
    Z = rng.standard_normal((n, k)) + 0.5 * rng.standard_normal((n, 1))
    beta = np.array([1.0, 0.0, -0.5, 0.0, 2.0, 0.0, 0.3, 0.0, -1.0])[:k]
    y = 1.0 + Z @ beta + rng.standard_normal(n)
    return np.ascontiguousarray(np.column_stack([np.ones(n), Z])), y, Z


class Runner:
    """One stage runner over a staged input slice, callable directly or through the engine."""

    def __init__(self, kind, payload, size, n, p, extra_out=0):
        self.fn = getattr(lib, f"kvn_mc_{kind}_runner")
        self.payload = payload
        self.input = np.zeros(size.f64)
        self.work = np.zeros(max(size.i64, 1))
        self.output = np.zeros(p + 2 + extra_out)
        self.status = np.zeros(1, dtype=np.int64)
        self.args = (0, K.ptr(self.input), K.ptr(self.output), K.ptr(self.work),
                     K.ptr(self.status, K.i64p), ct.cast(ct.pointer(payload), ct.c_void_p))
        self.size, self.kind = size, kind

    def stage(self, X, y):
        self.input[:X.size] = X.ravel()
        self.input[X.size:X.size + y.size] = y
        return self

    def __call__(self):
        return self.fn(*self.args)

    def per_replication(self, reps=1000):
        """Seconds per replication of a one-stage kvn_mc_run on one thread."""
        row_index = np.full(reps, -1, dtype=np.int64)
        fails, stats = np.zeros(reps, dtype=np.int64), np.zeros(reps, dtype=np.int64)
        stage = K.kvn_mc_stage(
            runner=K.kvn_mc_runner_fn(ct.cast(self.fn, ct.c_void_p).value),
            input=K.ptr(self.input), work=K.ptr(self.work), output=K.ptr(self.output),
            status=K.ptr(self.status, K.i64p), row_index=K.ptr(row_index, K.i64p),
            input_len=self.size.f64, work_len=self.size.i64, output_len=len(self.output),
            status_len=1, result_store_len=len(self.output), status_store_len=1,
            result_store=K.ptr(np.zeros(len(self.output))),
            status_store=K.ptr(np.zeros(1, dtype=np.int64), K.i64p),
            payload=ct.cast(ct.pointer(self.payload), ct.c_void_p))
        desc = K.kvn_mc_run_desc(stages=ct.pointer(stage), n_stages=1, n_reps=reps, n_threads=1,
                                 rep_failed_stage=K.ptr(fails, K.i64p),
                                 rep_status=K.ptr(stats, K.i64p))
        t = best_time(lambda: lib.kvn_mc_run(ct.byref(desc)))
        assert np.all(stats == 0)
        return t / reps


def cases():
    X, y, Z = data()
    n, p = X.shape
    a_ridge, a_lasso, a_en = 0.05, 0.02, 0.05
    alphas = np.array([a_lasso])
    ols = Runner("ols", K.kvn_mc_ols_payload(n=n, p=p), lib.kvn_mc_ols_work_arena_size(n, p),
                 n, p, extra_out=p).stage(X, y)
    ridge = Runner("ridge", K.kvn_mc_ridge_payload(n=n, p=p, intercept=1, alpha=a_ridge),
                   lib.kvn_mc_ridge_work_arena_size(n, p), n, p).stage(X, y)
    lasso = Runner("lasso", K.kvn_mc_lasso_payload(n=n, p=p, intercept=1, max_iter=10**5,
                                                   tol=1e-10, alpha=a_lasso),
                   lib.kvn_mc_lasso_work_arena_size(n, p), n, p).stage(X, y)
    enet = Runner("elastic_net", K.kvn_mc_elastic_net_payload(
        n=n, p=p, intercept=1, max_iter=10**5, tol=1e-10, alpha=a_en, l1_ratio=0.5),
        lib.kvn_mc_elastic_net_work_arena_size(n, p), n, p).stage(X, y)
    lars = Runner("lasso_gs", K.kvn_mc_lasso_gs_payload(
        alphas=K.ptr(alphas), n=n, p=p, n_alpha=1, intercept=1, max_steps=50,
        alpha_min=a_lasso), lib.kvn_mc_lasso_gs_work_arena_size(n, p, 1, 1, 50), n, p).stage(X, y)
    lars.keep = alphas

    def sk(model):
        return lambda: model.fit(Z, y)

    def sm_ols():
        r = sm.OLS(y, X).fit()
        return r.params, r.bse

    peers = {
        "OLS": [("statsmodels OLS", sm_ols), ("LinearRegression", sk(LinearRegression()))],
        "ridge": [("Ridge", sk(Ridge(alpha=n * a_ridge, solver="cholesky")))],
        "lasso": [("Lasso", sk(Lasso(alpha=a_lasso)))],
        "elastic net": [("ElasticNet", sk(ElasticNet(alpha=a_en, l1_ratio=0.5)))],
        "LARS": [("LassoLars", sk(LassoLars(alpha=a_lasso)))],
    }
    ours = {"OLS": ols, "ridge": ridge, "lasso": lasso, "elastic net": enet, "LARS": lars}

    # Agreement before timing.
    for name, r in ours.items():
        assert r() == 0, name
    coef = ols.output[:p]
    np.testing.assert_allclose(coef, sm_ols()[0], rtol=1e-10)
    np.testing.assert_allclose(ols.output[p + 2:], sm_ols()[1], rtol=1e-9)
    # The peers' lasso and elastic net stop at their default tolerance.
    for name, tol in [("ridge", 1e-9), ("lasso", 1e-3), ("elastic net", 1e-3), ("LARS", 1e-9)]:
        m = peers[name][0][1]()
        np.testing.assert_allclose(ours[name].output[:p], np.r_[m.intercept_, m.coef_],
                                   atol=tol, err_msg=name)
    return ours, peers


if __name__ == "__main__":
    ours, peers = cases()
    print("One fit, n = 200, p = 10 (intercept + 9 regressors); target >= 20x")
    print(f"  {'fit':<12} {'ours call':>10} {'ours in run':>12} {'peer':<18} {'peer':>10} "
          f"{'ratio':>7}")
    for name, r in ours.items():
        t_call, t_rep = best_time(r), r.per_replication()
        for i, (pname, pfn) in enumerate(peers[name]):
            t_peer = best_time(pfn)
            lead = f"  {name:<12} {t_call * 1e6:>7.2f} us {t_rep * 1e6:>9.2f} us" if i == 0 \
                else " " * 35
            print(f"{lead} {pname:<18} {t_peer * 1e6:>7.1f} us {t_peer / t_call:>6.0f}x")
