"""A stochastic growth model from its equations to a Monte Carlo study.

    python3 examples/dsge_workflow.py [--reps 10000] [--threads N]

The model is written once as C source (complex arithmetic for the first order, bicomplex for
the second) and compiled here with the system C compiler; LAPACK comes from SciPy by
address. Then: the steady state and the first- and second-order policy through the exported
solver entry point, a pruned second-order simulation, the linear Kalman filter's
log-likelihood of the simulated output, the residual diagnostics of the filter's
standardised innovations, and the size of the Ljung-Box test in a Monte Carlo study
(simulate, filter, test, regress) run by the replication engine on every core, timed
against the same study written with statsmodels in a Python loop.

Variables (predetermined first): k capital, a log productivity (states), c consumption,
y output (controls; y is static). Equations at t, with k_{t-1} the capital in use at t:
  c_t + k_t = exp(a_t) k_{t-1}^alpha + (1 - delta) k_{t-1}
  c_t^-sigma = beta c_{t+1}^-sigma (alpha exp(a_{t+1}) k_t^(alpha-1) + 1 - delta)
  a_t = rho a_{t-1} + e_t
  y_t = exp(a_t) k_{t-1}^alpha
"""
import argparse
import ctypes as ct
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import stats

from Kelvane._ckernels.diag import _probes
from Kelvane._ckernels.kalman import _gainloop
from Kelvane._ckernels.monte_carlo import _arena

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvane_records import (  # noqa: E402
    KLEIN_ARRAYS, SGU_ARRAYS, ArenaReq, FilterLinear, KleinResult, LjungBox, Model, Ols,
    Pipeline, SguResult, ShockBlock, ShockSpec, SimulateOrder1, address, i64p, ptr, typed, u8p)

NAMES = ["k", "a", "c", "y"]
FLAGS = [1, 5, 4, 2]  # lagged; lagged and led; led; neither (static)
PARAMS = dict(alpha=0.33, beta=0.99, delta=0.025, sigma=2.0, rho=0.95)
SHOCK_SD = 0.01

# One residual body, instantiated for complex and for bicomplex numbers. A bicomplex number
# z1 + z2 i2 (z1, z2 complex in i1) is stored as (re z1, im z1, re z2, im z2), the layout the
# solver passes; every argument, the parameters included, arrives in that number type.
RESIDUAL = r"""
#include <complex.h>
typedef double complex cx;
typedef struct { cx z1, z2; } bc;

static inline bc bc_add(bc x, bc y) { return (bc){x.z1 + y.z1, x.z2 + y.z2}; }
static inline bc bc_sub(bc x, bc y) { return (bc){x.z1 - y.z1, x.z2 - y.z2}; }
static inline bc bc_mul(bc x, bc y) { return (bc){x.z1 * y.z1 - x.z2 * y.z2,
                                                  x.z1 * y.z2 + x.z2 * y.z1}; }
static inline bc bc_scale(double s, bc x) { return (bc){s * x.z1, s * x.z2}; }
static inline bc bc_const(double s) { return (bc){s, 0}; }
static inline bc bc_exp(bc x) { cx e = cexp(x.z1); return (bc){e * ccos(x.z2), e * csin(x.z2)}; }
/* log(z1 (1 + t i2)) = log z1 + log(1 + t^2) / 2 + i2 atan t, with t = z2 / z1. */
static inline bc bc_log(bc x) { cx t = x.z2 / x.z1;
                                return (bc){clog(x.z1) + 0.5 * clog(1 + t * t), catan(t)}; }
static inline bc bc_pow(bc x, double p) { return bc_exp(bc_scale(p, bc_log(x))); }

static inline cx cx_add(cx x, cx y) { return x + y; }
static inline cx cx_sub(cx x, cx y) { return x - y; }
static inline cx cx_mul(cx x, cx y) { return x * y; }
static inline cx cx_scale(double s, cx x) { return s * x; }
static inline cx cx_const(double s) { return s; }
static inline cx cx_exp(cx x) { return cexp(x); }
static inline cx cx_pow(cx x, double p) { return cpow(x, p); }

#define BODY(T, NAME)                                                                        \
void NAME(const double *lead_, const double *cur_, const double *lag_, const double *e_,   \
          const double *p, double *out_)                                                   \
{                                                                                          \
    const T *lead = (const T *)lead_, *cur = (const T *)cur_, *lag = (const T *)lag_;      \
    const T *e = (const T *)e_;                                                            \
    T *out = (T *)out_;                                                                    \
    const int w = sizeof(T) / sizeof(double); /* parameters come in the same number type */ \
    double alpha = p[0], beta = p[w], delta = p[2 * w], sigma = p[3 * w], rho = p[4 * w];  \
    T k = cur[0], a = cur[1], c = cur[2], y = cur[3];                                      \
    T k_lag = lag[0], a_lag = lag[1], a_lead = lead[1], c_lead = lead[2];                  \
    T prod = T##_mul(T##_exp(a), T##_pow(k_lag, alpha));                                   \
    out[0] = T##_sub(T##_add(c, k),                                                        \
                     T##_add(prod, T##_scale(1 - delta, k_lag)));                          \
    T ret = T##_add(T##_scale(alpha, T##_mul(T##_exp(a_lead), T##_pow(k, alpha - 1))),    \
                    T##_const(1 - delta));                                                 \
    out[1] = T##_sub(T##_pow(c, -sigma),                                                   \
                     T##_scale(beta, T##_mul(T##_pow(c_lead, -sigma), ret)));              \
    out[2] = T##_sub(a, T##_add(T##_scale(rho, a_lag), e[0]));                             \
    out[3] = T##_sub(y, prod);                                                             \
}
BODY(cx, growth_residual)
BODY(bc, growth_residual_bc)

/* The measurement of the Monte Carlo stages: output, the last variable. */
void observe_output(const double *x, const double *params, double *out)
{
    (void)params;
    out[0] = x[3];
}
"""


def lapack(name):
    """SciPy's LAPACK routine `name` by address (its Cython capsule)."""
    from scipy.linalg import cython_lapack
    capsule = ct.py_object(cython_lapack.__pyx_capi__[name])
    get_name = ct.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ct.c_char_p, [ct.py_object]
    get = ct.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ct.c_void_p, [ct.py_object, ct.c_char_p]
    return get(capsule, get_name(capsule))


def compile_model(tmp):
    src, lib = os.path.join(tmp, "growth.c"), os.path.join(tmp, "growth.so")
    with open(src, "w") as f:
        f.write(RESIDUAL)
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC", src, "-o", lib,
                    "-lm"], check=True)
    return ct.CDLL(lib)


# ---- 1. solution -----------------------------------------------------------------------------

def solve(kernels, model_lib):
    n, nx, ne = len(NAMES), 2, 1
    ny = n - nx
    flags = np.array(FLAGS, dtype=np.uint8)
    params = np.array(list(PARAMS.values()))
    guess = np.array([25.0, 0.0, 2.0, 2.8])
    cov = np.array([[SHOCK_SD**2]])
    N = typed(kernels, "kvn_pencil_dim", ct.c_int64, u8p, ct.c_int64)(ptr(flags, u8p), n)
    req = typed(kernels, "kvn_sgu_klein_solve2_arena_size", ArenaReq,
                *[ct.c_int64] * 6)(n, nx, ny, params.size, ne, N)
    E = 3 * n + ne
    sizes = dict(x_ss=n, A=n * n, B=n * n, C=n * n, D=n * ne, S=2 * N * N, T=2 * N * N,
                 Z=2 * N * N, gx=ny * nx, hx=nx * nx, eig=2 * N, transition=n * n, bu=n * ne,
                 H=n * E * E, hu=nx * ne, gxx=ny * nx * nx, hxx=nx * nx * nx, gxu=ny * nx * ne,
                 hxu=nx * nx * ne, guu=ny * ne * ne, huu=nx * ne * ne, gss=ny, hss=nx)
    sol = {f: np.zeros(size) for f, size in sizes.items()}
    perm = np.zeros(n, dtype=np.int64)
    res = KleinResult(perm=ptr(perm, i64p),
                      **{f: ptr(sol[f]) for f in KLEIN_ARRAYS + ["transition", "bu"]})
    res2 = SguResult(**{f: ptr(sol[f]) for f in SGU_ARRAYS})
    arena, iwork = np.zeros(req.f64), np.zeros(max(req.i64, 1), dtype=np.int64)
    model = Model(residual=address(model_lib.growth_residual),
                  residual_bc=address(model_lib.growth_residual_bc),
                  zgges=lapack("zgges"), dgeqrf=lapack("dgeqrf"), dormqr=lapack("dormqr"),
                  x_guess=ptr(guess), params=ptr(params), var_flags=ptr(flags, u8p), n_var=n,
                  n_state=nx, n_ctrl=ny, n_exog=ne, n_params=params.size, shock_cov=ptr(cov))
    status = typed(kernels, "kvn_sgu_klein_solve2", ct.c_int64, *[ct.c_void_p] * 5)(
        ct.addressof(model), ct.addressof(res), ct.addressof(res2), arena.ctypes.data,
        iwork.ctypes.data)
    sol.update(status=status, determinacy=res.determinacy, n=n, nx=nx, ny=ny, ne=ne)
    for f, rows in dict(hx=nx, gx=ny, transition=n, bu=n).items():
        sol[f] = sol[f].reshape(rows, -1)
    return sol


def shown(x, spec):
    """x formatted by spec, without the sign of a value that the format rounds to zero."""
    text = format(x, spec)
    return format(0.0, spec) if float(text) == 0 else text


def show_solution(sol):
    determinacy = {0: "determinate (saddle-path stable)", -1: "without a stable solution",
                   1: "indeterminate", 2: "not solved"}[sol["determinacy"]]
    print(f"  status {sol['status']}; the model is {determinacy}")
    print("  steady state      " + "  ".join(f"{v} = {shown(x, '.4f')}"
                                         for v, x in zip(NAMES, sol["x_ss"])))

    def matrix(title, M, rows, cols):
        print(f"  {title:<18s}" + "".join(f"{c:>10s}" for c in cols))
        for r, row in zip(rows, M):
            print(f"    {r:<16s}" + "".join(shown(v, "10.5f") for v in row))

    lagged = [f"{v}(-1)" for v in NAMES[:2]]
    matrix("hx", sol["hx"], NAMES[:2], lagged)
    matrix("gx", sol["gx"], NAMES[2:], lagged)
    print("  risk correction   " + "  ".join(
        f"{v}: {shown(x, '+.2e')}" for v, x in zip(NAMES, np.r_[sol["hss"], sol["gss"]])))


# ---- 2. simulation ---------------------------------------------------------------------------

def simulate_pruned(kernels, sol, shocks):
    """The pruned second-order path in levels, one row per period."""
    nx, ny, ne = sol["nx"], sol["ny"], sol["ne"]
    T = shocks.shape[0]
    req = typed(kernels, "kvn_simulate_second_order_pruned_arena_size", ArenaReq,
                ct.c_int64, ct.c_int64)(nx, ne)
    out, arena = np.zeros((T, nx + ny)), np.zeros(max(req.f64, 1))
    blocks = [sol[f] for f in ("hx", "gx", "bu", "hxx", "gxx", "hxu", "gxu", "huu", "guu",
                               "hss", "gss")]
    args = blocks + [np.zeros(nx), np.ascontiguousarray(shocks), sol["x_ss"], out, arena]
    typed(kernels, "kvn_simulate_second_order_pruned", None,
          *[ct.c_void_p] * 16, *[ct.c_int64] * 4)(
        *[a.ctypes.data for a in args], T, nx, ny, ne)
    return out


# ---- 3. filter and 4. diagnostics ------------------------------------------------------------

def state_space(sol, meas_sd):
    """The first-order solution as a filter's state space on all variables (deviations),
    observing output with measurement error."""
    n = sol["n"]
    C = np.zeros((1, n))
    C[0, NAMES.index("y")] = 1.0
    return dict(A=sol["transition"], B=sol["bu"], C=C, d=sol["x_ss"][[NAMES.index("y")]],
                Q=np.array([[SHOCK_SD**2]]), R=np.array([[meas_sd**2]]))


def filter_output(ss, y, P0):
    n = ss["A"].shape[0]
    T = y.shape[0]
    return _gainloop.kalman_hot_loop(T, (n, 1, 1), ss["A"], ss["B"], ss["C"], ss["d"], ss["Q"],
                                     ss["R"], y, np.zeros(n), P0, True, False, 0.0)


def diagnostics(u):
    lags, T = 8, len(u)
    lag = np.r_[0.0, u[:-1]][:, None]
    rows = []
    st, q = _probes.lb_stat(u, lags)
    rows.append((f"Ljung-Box Q({lags})", st, q, stats.chi2.sf(q, lags), "no autocorrelation"))
    st, jb = _probes.jb_stat(u)
    rows.append(("Jarque-Bera", st, jb, _probes.jb_pval_interp(T, jb),
                 "normality (small-sample table)"))
    st, bg = _probes.bg_stat(u, np.empty((T, 0)), 4)  # regressors: the intercept alone
    rows.append(("Breusch-Godfrey LM(4)", st, bg, stats.chi2.sf(bg, 4), "no autocorrelation"))
    st, rss, tss = _probes.bp_aux(u, np.column_stack([np.ones(T), lag]))
    bp = T * (1 - rss / tss)
    rows.append(("Breusch-Pagan LM", st, bp, stats.chi2.sf(bp, 1), "homoskedasticity"))
    st, cs = _probes.cusum_stat(u, np.ones((T, 1)))
    rows.append(("CUSUM", st, cs, _probes.cusum_sf(cs), "a stable mean"))
    print(f"  {'test':<24s}{'statistic':>10s}{'p-value':>9s}   null")
    for name, st, value, p, null in rows:
        flag = "" if st == 0 else f"  (status {st})"
        print(f"  {name:<24s}{value:10.3f}{p:9.3f}   {null}{flag}")


# ---- 5. Monte Carlo ----------------------------------------------------------------------------

def monte_carlo(kernels, model_lib, sol, ss, P0, T, reps, threads, seed):
    """Per replication: simulate output (first order, drawn shocks), filter it, Ljung-Box on
    the standardised innovations, OLS of the innovation on its lag."""
    n, lags = sol["n"], 8
    size = lambda name, *args: typed(kernels, name, ct.c_int64,  # noqa: E731
                                     *[ct.c_int64] * len(args))(*args)
    req = lambda name, *args: typed(kernels, name, ArenaReq,  # noqa: E731
                                    *[ct.c_int64] * len(args))(*args)
    pipe = Pipeline(reps, threads)

    # Stage 0: x_t = T x_{t-1} + bu e_t around the steady state, observed output.
    factor = np.array([[SHOCK_SD]])
    cols = np.zeros(1, dtype=np.int64)
    block = ShockBlock(kind=0, n_cols=1, cols=ptr(cols, i64p), factor=ptr(factor),
                       key0=seed, key1=0)
    spec = ShockSpec(blocks=ct.pointer(block), n_blocks=1, T=T, row_stride=1, scale=1.0,
                     max_cols=1)
    pipe.keep += [factor, cols, block, spec]
    sim_len = size("kvn_simulate_order1_arena_size", n, 1, T, 1)
    shock_scratch = typed(kernels, "kvn_mc_shock_scratch_size", ct.c_int64,
                          ct.POINTER(ShockSpec))(ct.byref(spec))
    sim = pipe.stage(
        address(kernels.kvn_mc_simulate_order1_runner),
        SimulateOrder1(meas=address(model_lib.observe_output), T=T, n=n, k=1, n_params=1, m=1,
                       shocks=ct.pointer(spec), scratch_offset=sim_len),
        sim_len + shock_scratch, T * n + T,
        [pipe.constant(np.r_[ss["A"].ravel(), ss["B"].ravel(), sol["x_ss"], np.zeros(n)], 0)])

    # Stage 1: the linear filter on the simulated output (the observation block of stage 0).
    packed = size("kvn_filter_linear_input_arena_size", n, 1, 1, T)
    lead = np.r_[ss["A"].ravel(), ss["B"].ravel(), ss["C"].ravel(), ss["d"], ss["Q"].ravel(),
                 ss["R"].ravel()]
    out_len = size("kvn_filter_linear_output_arena_size", n, 1, 1, T, 0)
    filt = pipe.stage(
        address(kernels.kvn_mc_filter_linear_runner),
        FilterLinear(T=T, n=n, m=1, k=1, symmetrize=1),
        packed + typed(kernels, "kf_arena_size", ArenaReq, *[ct.c_int64] * 3)(n, 1, 1).f64,
        out_len,
        [pipe.constant(lead, 0),
         pipe.binding(sim, lead.size, n_rows=T, src_offset=T * n),
         pipe.constant(np.r_[np.zeros(n), P0.ravel()], lead.size + T)],
        store=True)
    std_innov = 2 * T * n + 2 * T * n * n + 3 * T  # after x, P, y_pred, y_filt, innov

    # Stage 2: Ljung-Box on the standardised innovations.
    lb = pipe.stage(
        address(kernels.kvn_mc_ljung_box_test_runner), LjungBox(n=T, lags=lags),
        T + req("kvn_lb_arena_size", T, lags).f64, 1,
        [pipe.binding(filt, 0, n_rows=T, src_offset=std_innov)], store=True)

    # Stage 3: OLS of u_t on [1, u_{t-1}].
    ols = None
    if hasattr(kernels, "kvn_mc_ols_runner"):
        ols_req = req("kvn_mc_ols_work_arena_size", T - 1, 2)
        ols = pipe.stage(
            address(kernels.kvn_mc_ols_runner), Ols(n=T - 1, p=2), ols_req.f64, 2 + 2 + 2,
            [pipe.binding(-1, 0, n_rows=T - 1, dst_stride=2, fill=1.0),
             pipe.binding(filt, 1, n_rows=T - 1, src_offset=std_innov, dst_stride=2),
             pipe.binding(filt, 2 * (T - 1), n_rows=T - 1, src_offset=std_innov,
                          first_row=1)],
            work_len=ols_req.i64, store=True)

    run = typed(kernels, "kvn_mc_run", ct.c_int32, ct.c_void_p)
    t0 = time.perf_counter()
    status = pipe.run(lambda desc: run(ct.cast(desc, ct.c_void_p)))
    seconds = time.perf_counter() - t0
    loglik = pipe.results[filt][:, -1]
    q = pipe.results[lb][:, 0]
    coef, se = (pipe.results[ols][:, 1], pipe.results[ols][:, 5]) if ols else (None, None)
    failed = pipe.rep_failed != -1
    if failed.any():
        first = np.argmax(failed)
        print(f"  replication {first} failed in stage {pipe.rep_failed[first]} "
              f"with status {pipe.rep_status[first]}")
    return dict(status=status, seconds=seconds, failed=int(failed.sum()), loglik=loglik, q=q,
                t=None if ols is None else coef / se, slope=coef, lags=lags)


def statsmodels_loop(ss, x_ss, P0, T, reps, seed):
    """The same study as users write it today: NumPy simulation, statsmodels' filter,
    acorr_ljungbox and OLS in a Python loop."""
    import statsmodels.api as sm
    from statsmodels.stats.diagnostic import acorr_ljungbox
    from statsmodels.tsa.statespace.kalman_filter import KalmanFilter

    rng = np.random.default_rng(seed)
    A, B, C, d = ss["A"], ss["B"], ss["C"], ss["d"]
    n = A.shape[0]
    rejections, loglik = 0, 0.0
    t0 = time.perf_counter()
    for _ in range(reps):
        e = SHOCK_SD * rng.standard_normal(T)
        x, y = np.zeros(n), np.empty(T)
        for t in range(T):
            x = A @ x + B[:, 0] * e[t]
            y[t] = x_ss[NAMES.index("y")] + x[NAMES.index("y")]
        kf = KalmanFilter(k_endog=1, k_states=n, k_posdef=1)
        kf.bind(y[:, None])
        kf["design"], kf["obs_intercept"], kf["obs_cov"] = C, d[:, None], ss["R"]
        kf["transition"], kf["selection"], kf["state_cov"] = A, B, ss["Q"]
        kf.initialize_known(np.zeros(n), P0)
        res = kf.filter()
        loglik += res.llf
        u = res.standardized_forecasts_error[0]
        p = acorr_ljungbox(u, lags=[8])["lb_pvalue"].iloc[0]
        sm.OLS(u[1:], sm.add_constant(u[:-1])).fit()
        rejections += p < 0.05
    return time.perf_counter() - t0, rejections / reps, loglik / reps


NEEDED = ["kvn_sgu_klein_solve2", "kvn_simulate_second_order_pruned", "kvn_mc_run",
          "kvn_mc_simulate_order1_runner", "kvn_mc_filter_linear_runner",
          "kvn_mc_ljung_box_test_runner"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reps", type=int, default=10_000)
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    args = ap.parse_args()
    kernels = ct.CDLL(_arena.__file__)  # the monte_carlo modules carry every kernel
    missing = [name for name in NEEDED if not hasattr(kernels, name)]
    if missing:
        print(f"this build lacks {', '.join(missing)}")
        return 1
    t_start = time.perf_counter()
    with tempfile.TemporaryDirectory() as tmp:
        model_lib = compile_model(tmp)
        print("1. Solution: Newton steady state, complex-step Jacobians, QZ through SciPy's")
        print("   zgges, bicomplex-step Hessians and the second-order perturbation")
        print(f"   ({', '.join(f'{k} = {v}' for k, v in PARAMS.items())}, sd(e) = {SHOCK_SD})")
        sol = solve(kernels, model_lib)
        show_solution(sol)
        if sol["status"] != 0 or sol["determinacy"] != 0:
            return 1

        T, seed, meas_sd = 200, 20261214, 1e-4
        rng = np.random.default_rng(seed)
        path = simulate_pruned(kernels, sol, SHOCK_SD * rng.standard_normal((T, 1)))
        y = path[:, [NAMES.index("y")]] + meas_sd * rng.standard_normal((T, 1))
        print(f"\n2. Pruned second-order simulation, T = {T}")
        for v, c in zip(NAMES, path.T):
            print(f"  {v}: mean {shown(c.mean(), '8.4f')}  sd {c.std():.4f}  "
                  f"(steady state {shown(sol['x_ss'][NAMES.index(v)], '.4f')})")

        ss = state_space(sol, meas_sd)
        P0 = ss["B"] @ ss["Q"] @ ss["B"].T  # the first period's state is bu e_0
        status, out = filter_output(ss, y, P0)
        print("\n3. Linear Kalman filter (first-order state space) on the simulated output")
        print(f"  status {status}; log-likelihood {out[10]:.2f} over {T} periods")

        print("\n4. Diagnostics of the standardised innovations")
        diagnostics(np.ascontiguousarray(out[7][:, 0]))

        print(f"\n5. Monte Carlo: {args.reps} replications of simulate -> filter -> Ljung-Box "
              f"-> OLS, T = {T}, {args.threads} threads")
        mc = monte_carlo(kernels, model_lib, sol, ss, P0, T, args.reps, args.threads, seed)
        crit = stats.chi2.isf(0.05, mc["lags"])
        print(f"  engine status {mc['status']}, failed replications {mc['failed']}")
        print(f"  rejection rate of Ljung-Box Q({mc['lags']}) at 5%: "
              f"{np.mean(mc['q'] > crit):.2%} (size; the model is true)")
        if mc["slope"] is None:
            print("  (this build has no OLS stage runner; the regression stage is left out)")
        else:
            print(f"  OLS u_t on u_(t-1): mean slope {shown(mc['slope'].mean(), '+.4f')}, "
                  f"|t| > 1.96 in {np.mean(abs(mc['t']) > 1.96):.2%}")
        print(f"  mean log-likelihood {mc['loglik'].mean():.2f}")
        print(f"  run time {mc['seconds']:.3f} s")
        loop_reps = 100
        seconds, rate, loglik = statsmodels_loop(ss, sol["x_ss"], P0, T, loop_reps, seed)
        scaled = seconds * args.reps / loop_reps
        print(f"  the same study in a Python loop over statsmodels: {seconds:.2f} s for "
              f"{loop_reps} replications")
        print(f"    (Ljung-Box rejection rate {rate:.0%}, mean log-likelihood {loglik:.2f}); "
              f"scaled to {args.reps} replications")
        print(f"    {scaled:.0f} s, {scaled / mc['seconds']:.0f}x the engine's time")
    print(f"\nfinished in {time.perf_counter() - t_start:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
