"""A stochastic growth model from residual to likelihood and residual diagnostics.

    python3 examples/dsge_workflow.py

The model is written once as C source (complex arithmetic for the first order, bicomplex for
the second) and compiled here with the system C compiler; LAPACK comes from SciPy by
address. Then: the steady state and the first- and second-order policy through the exported
solver entry point, a pruned second-order simulation, the linear Kalman filter's
log-likelihood of the simulated observations, and the residual diagnostics of the filter's
standardised innovations.

Variables (predetermined first): k capital, a log productivity (states), c consumption,
y output (controls; y is static). Equations at t, with k_{t-1} the capital in use at t:
  c_t + k_t = exp(a_t) k_{t-1}^alpha + (1 - delta) k_{t-1}
  c_t^-sigma = beta c_{t+1}^-sigma (alpha exp(a_{t+1}) k_t^(alpha-1) + 1 - delta)
  a_t = rho a_{t-1} + e_t
  y_t = exp(a_t) k_{t-1}^alpha
"""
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
"""


# ---- records of the solver's C interface (kelvane/solution.h) --------------------------------

dp, i64p = ct.POINTER(ct.c_double), ct.POINTER(ct.c_int64)


class Model(ct.Structure):
    _fields_ = [("residual", ct.c_void_p), ("zgges", ct.c_void_p), ("dgeqrf", ct.c_void_p),
                ("dormqr", ct.c_void_p), ("x_guess", dp), ("params", dp),
                ("var_flags", ct.POINTER(ct.c_uint8)), ("n_var", ct.c_int64),
                ("n_state", ct.c_int64), ("n_ctrl", ct.c_int64), ("n_exog", ct.c_int64),
                ("n_params", ct.c_int64), ("residual_bc", ct.c_void_p), ("shock_cov", dp)]


FIRST = ["x_ss", "A", "B", "C", "D", "S", "T", "Z", "gx", "hx", "eig"]


class KleinResult(ct.Structure):
    _fields_ = [(f, dp) for f in FIRST] + [
        ("determinacy", ct.c_int64), ("transition", dp), ("bu", dp), ("perm", i64p),
        ("n_static", ct.c_int64), ("n_bwd", ct.c_int64), ("n_mixed", ct.c_int64),
        ("n_fwd", ct.c_int64)]


SECOND = ["H", "hu", "gxx", "hxx", "gxu", "hxu", "guu", "huu", "gss", "hss"]


class SguResult(ct.Structure):
    _fields_ = [(f, dp) for f in SECOND]


class ArenaReq(ct.Structure):
    _fields_ = [("f64", ct.c_int64), ("i64", ct.c_int64)]


def ptr(a, kind=dp):
    return a.ctypes.data_as(kind)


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
    n, nx, ne = 4, 2, 1
    ny = n - nx
    flags = np.array(FLAGS, dtype=np.uint8)
    params = np.array(list(PARAMS.values()))
    guess = np.array([25.0, 0.0, 2.0, 2.8])
    cov = np.array([[SHOCK_SD**2]])
    kernels.kvn_pencil_dim.restype = ct.c_int64
    N = kernels.kvn_pencil_dim(ptr(flags, ct.POINTER(ct.c_uint8)), ct.c_int64(n))
    sizer = kernels.kvn_sgu_klein_solve2_arena_size
    sizer.restype = ArenaReq
    req = sizer(*map(ct.c_int64, (n, nx, ny, params.size, ne, N)))
    E = 3 * n + ne
    first = {f: np.zeros(s) for f, s in zip(FIRST, [n, n * n, n * n, n * n, n * ne, 2 * N * N,
                                                    2 * N * N, 2 * N * N, ny * nx, nx * nx,
                                                    2 * N])}
    first.update(transition=np.zeros(n * n), bu=np.zeros(n * ne))
    perm = np.zeros(n, dtype=np.int64)
    second = {f: np.zeros(s) for f, s in zip(SECOND, [n * E * E, nx * ne, ny * nx * nx,
                                                      nx * nx * nx, ny * nx * ne, nx * nx * ne,
                                                      ny * ne * ne, nx * ne * ne, ny, nx])}
    res = KleinResult(perm=ptr(perm, i64p), **{f: ptr(v) for f, v in first.items()})
    res2 = SguResult(**{f: ptr(v) for f, v in second.items()})
    arena, iwork = np.zeros(req.f64), np.zeros(max(req.i64, 1), dtype=np.int64)
    model = Model(residual=ct.cast(model_lib.growth_residual, ct.c_void_p),
                  residual_bc=ct.cast(model_lib.growth_residual_bc, ct.c_void_p),
                  zgges=lapack("zgges"), dgeqrf=lapack("dgeqrf"), dormqr=lapack("dormqr"),
                  x_guess=ptr(guess), params=ptr(params),
                  var_flags=ptr(flags, ct.POINTER(ct.c_uint8)), n_var=n, n_state=nx,
                  n_ctrl=ny, n_exog=ne, n_params=params.size, shock_cov=ptr(cov))
    kernels.kvn_sgu_klein_solve2.restype = ct.c_int64
    status = kernels.kvn_sgu_klein_solve2(ct.byref(model), ct.byref(res), ct.byref(res2),
                                          ptr(arena), ptr(iwork, i64p))
    sol = {f: v for f, v in first.items()}
    sol.update(second)
    sol.update(status=status, determinacy=res.determinacy, n=n, nx=nx, ny=ny, ne=ne)
    shape = dict(hx=(nx, nx), gx=(ny, nx), transition=(n, n), bu=(n, ne), hxx=(nx, nx * nx),
                 gxx=(ny, nx * nx), hxu=(nx, nx * ne), gxu=(ny, nx * ne), huu=(nx, ne * ne),
                 guu=(ny, ne * ne))
    for f, s in shape.items():
        sol[f] = sol[f].reshape(s)
    return sol


def show_solution(sol):
    determinacy = {0: "determinate (saddle-path stable)", -1: "no stable solution",
                   1: "indeterminate", 2: "not computed"}[sol["determinacy"]]
    print(f"  solver status {sol['status']}; the model is {determinacy}")
    print("  steady state:   " + "  ".join(f"{v} = {x:.4f}" for v, x in zip(NAMES, sol["x_ss"])))

    def matrix(title, M, rows, cols):
        print(f"  {title}" + "".join(f"{c:>11s}" for c in cols))
        for r, row in zip(rows, M):
            print(f"    {r:<12s}" + "".join(f"{v:11.5f}" for v in row))

    lagged = [f"{v}(-1)" for v in NAMES[:2]]
    matrix("hx (states on lagged states)", sol["hx"], NAMES[:2], lagged)
    matrix("gx (controls on lagged states)", sol["gx"], NAMES[2:], lagged)
    print("  second order, risk correction: "
          + "  ".join(f"{v}: {x:+.2e}" for v, x in zip(NAMES, np.r_[sol["hss"], sol["gss"]])))


# ---- 2. simulation ---------------------------------------------------------------------------

def simulate_pruned(sol, shocks):
    """x_t = x1_t + x2_t in deviations, x1 first order, x2 the pruned second-order part:
    s1_t = hx s1_{t-1} + hu e_t, s2_t = hx s2_{t-1} + (hxx (s1⊗s1) + 2 hxu (s1⊗e) + huu (e⊗e)
    + hss) / 2, and the controls alike from the same terms."""
    nx, ne = sol["nx"], sol["ne"]
    G1 = np.vstack([sol["hx"], sol["gx"]])
    Gu = sol["bu"].reshape(-1, ne)
    Gss = np.vstack([sol["hxx"], sol["gxx"]])
    Gsu = np.vstack([sol["hxu"], sol["gxu"]])
    Guu = np.vstack([sol["huu"], sol["guu"]])
    sig = np.r_[sol["hss"], sol["gss"]]
    s1, s2 = np.zeros(nx), np.zeros(nx)
    path = np.empty((len(shocks), G1.shape[0]))
    for t, e in enumerate(shocks):
        x1 = G1 @ s1 + Gu @ e
        x2 = G1 @ s2 + 0.5 * (Gss @ np.kron(s1, s1) + 2 * Gsu @ np.kron(s1, e)
                              + Guu @ np.kron(e, e) + sig)
        path[t] = x1 + x2
        s1, s2 = x1[:nx], x2[:nx]
    return path


# ---- 3. filter and 4. diagnostics ------------------------------------------------------------

def filter_observations(sol, obs, observed, meas_sd):
    n = sol["n"]
    A, B = sol["transition"], sol["bu"]
    C = np.eye(n)[observed]
    d = sol["x_ss"][observed]
    Q = np.array([[SHOCK_SD**2]])
    R = np.diag(np.full(len(observed), meas_sd**2))
    status, P0 = _gainloop.stationary_covariance(A, B, Q)
    assert status == 0, status
    T = obs.shape[0]
    status, out = _gainloop.kalman_hot_loop(T, (n, len(observed), 1), A, B, C, d, Q, R, obs,
                                            np.zeros(n), P0, True, False, 0.0)
    return status, out


def diagnostics(u, X):
    lags = 8
    rows = []
    st, q = _probes.lb_stat(u, lags)
    rows.append((f"Ljung-Box Q({lags})", st, q, stats.chi2.sf(q, lags), "no autocorrelation"))
    st, jb = _probes.jb_stat(u)
    rows.append(("Jarque-Bera", st, jb, _probes.jb_pval_interp(len(u), jb),
                 "normal (small-sample table)"))
    st, bg = _probes.bg_stat(u, X, 4)
    rows.append(("Breusch-Godfrey LM(4)", st, bg, stats.chi2.sf(bg, 4), "no autocorrelation"))
    st, rss, tss = _probes.bp_aux(u, np.column_stack([np.ones(len(u)), X]))
    bp = len(u) * (1 - rss / tss)
    rows.append(("Breusch-Pagan LM", st, bp, stats.chi2.sf(bp, X.shape[1]), "homoskedastic"))
    st, cs = _probes.cusum_stat(u, np.ones((len(u), 1)))
    rows.append(("CUSUM", st, cs, _probes.cusum_sf(cs), "stable mean"))
    print(f"  {'test':<24s}{'statistic':>11s}{'p-value':>10s}   null")
    for name, st, value, p, null in rows:
        flag = "" if st == 0 else f"  (status {st})"
        print(f"  {name:<24s}{value:11.3f}{p:10.3f}   {null}{flag}")


def main():
    kernels = ct.CDLL(_arena.__file__)  # the monte_carlo modules carry every kernel
    t0 = time.perf_counter()
    with tempfile.TemporaryDirectory() as tmp:
        model_lib = compile_model(tmp)
        print("1. Solution (kvn_sgu_klein_solve2: Newton steady state, complex-step Jacobians,")
        print("   QZ through SciPy's zgges, bicomplex-step Hessians, second-order perturbation)")
        sol = solve(kernels, model_lib)
        show_solution(sol)
        if sol["status"] != 0 or sol["determinacy"] != 0:
            return 1

        T, seed = 200, 20261214
        rng = np.random.default_rng(seed)
        shocks = SHOCK_SD * rng.standard_normal((T, 1))
        path = simulate_pruned(sol, shocks) + sol["x_ss"]
        observed, meas_sd = [2, 3], 0.002  # consumption and output, with measurement error
        obs = path[:, observed] + meas_sd * rng.standard_normal((T, len(observed)))
        print(f"\n2. Pruned second-order simulation: T = {T}, seed {seed}")
        for v, col in zip(NAMES, path.T):
            print(f"  {v}: mean {col.mean():9.4f}  sd {col.std():.4f}")

        status, out = filter_observations(sol, obs, observed, meas_sd)
        print("\n3. Linear Kalman filter on the observed consumption and output")
        print(f"  status {status}; log-likelihood {out[10]:.3f} over {T} periods")

        print("\n4. Diagnostics of the standardised output innovation")
        u = np.ascontiguousarray(out[7][:, 1])
        diagnostics(u, np.ascontiguousarray(obs[:, :1] - obs[:, :1].mean()))
    print(f"\nran in {time.perf_counter() - t0:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
