"""The compiled test models of tests/fixtures/models.c, their symbolic twins and helpers.

Each model is written here once more in SymPy, so that Jacobians and Hessians can be checked
against exact symbolic derivatives evaluated in double precision. `kvn_model_for` fills a
`kvn_model` record from a fixture model and keeps its arrays alive.
"""
import ctypes as ct
from dataclasses import dataclass, field

import numpy as np
import sympy as sp

import kvn_ctypes as K


@dataclass
class Spec:
    n: int                 # variables and equations
    ne: int                # shocks
    flags: tuple           # timing flags per variable
    n_state: int
    params: tuple          # default parameter values
    equations: callable = field(repr=False)  # (lead, cur, lag, e, p) -> list of expressions


def _ar1_static(lead, cur, lag, e, p):
    return [cur[0] - p[0] * lag[0] - e[0], cur[1] - 2 * cur[0]]


def _growth(lead, cur, lag, e, p):
    a, b, r = p
    return [sp.exp(cur[0]) + sp.exp(cur[2]) - sp.exp(cur[1] + a * lag[0]),
            cur[1] - r * lag[1] - e[0],
            sp.exp(-cur[2]) - a * b * sp.exp(lead[1] - lead[2] + (a - 1) * cur[0])]


def _risk(lead, cur, lag, e, p):
    return [cur[0] - p[0] * lag[0] - e[0], cur[1] - sp.exp(lead[0])]


def _poly(lead, cur, lag, e, p):
    a, b = p
    return [a * lead[0] * cur[1] + sp.exp(lag[0] + e[0]) - b * cur[0] ** 2,
            cur[1] * lag[1] * lag[0] + e[0] ** 2 * cur[0] - lead[1]]


def _scalar(lead, cur, lag, e, p):
    return [p[0] + p[1] * lead[0] + p[2] * cur[0] + p[3] * lag[0] + p[4] * e[0]
            + p[5] * cur[0] ** 2 + p[6] * cur[0] * lag[0]]


MODELS = {
    "ar1_static": Spec(2, 1, (1, 2), 1, (0.9,), _ar1_static),
    "growth": Spec(3, 1, (1, 5, 4), 2, (0.36, 0.99, 0.95), _growth),
    "risk": Spec(2, 1, (5, 2), 1, (0.8,), _risk),
    "poly": Spec(2, 1, (5, 5), 2, (1.5, 0.7), _poly),
    "scalar": Spec(1, 1, (5,), 1, (0.0,) * 7, _scalar),
}


def growth_steady_state(alpha, beta, rho):
    lk = np.log(alpha * beta) / (1 - alpha)
    return np.array([lk, 0.0, np.log(1 - alpha * beta) + alpha * lk])


def symbolic(name, params=None):
    """(F, stacked variables) of a model: F a SymPy column, stacked = [lag, cur, lead, e]."""
    spec = MODELS[name]
    p = spec.params if params is None else params
    lead, cur, lag = (sp.symbols(f"{b}0:{spec.n}") for b in ("lead", "cur", "lag"))
    e = sp.symbols(f"e0:{spec.ne}")
    F = sp.Matrix(spec.equations(lead, cur, lag, e, [sp.Float(v, 30) for v in p]))
    return F, list(lag) + list(cur) + list(lead) + list(e)


def derivatives(name, x, params=None, shocks=None):
    """Exact A, B, C, D (signs of the linear system) and the Hessians H (n x E x E) at
    lead = cur = lag = x and the given shocks (zero by default)."""
    spec = MODELS[name]
    F, stacked = symbolic(name, params)
    e = np.zeros(spec.ne) if shocks is None else shocks
    point = dict(zip(stacked, list(x) * 3 + list(e)))
    J = np.array(F.jacobian(stacked).subs(point).evalf(30), dtype=float)
    n = spec.n
    A, B, C, D = J[:, 2 * n:3 * n], -J[:, n:2 * n], -J[:, :n], -J[:, 3 * n:]
    H = np.array([np.array(sp.hessian(f, stacked).subs(point).evalf(30), dtype=float)
                  for f in F])
    return A, B, C, D, H


def sized_params(A, Bc, C, D, g, c=None):
    """Parameter vector of the sized fixture model
    F = A lead + Bc cur + C lag + D e + g (exp(cur) - 1 - cur) + c."""
    n, ne = A.shape[0], D.shape[1]
    c = np.zeros(n) if c is None else c
    return np.concatenate([[n, ne], A.ravel(), Bc.ravel(), C.ravel(), D.ravel(), g, c])


def address(fx, name):
    """Address of a symbol of a compiled fixture."""
    return ct.cast(getattr(fx, name), ct.c_void_p).value


def fixture_counters(fx):
    for name in ("fx_calls", "fx_logged", "fx_log"):
        getattr(fx, name).restype = ct.c_longlong
    fx.fx_log.argtypes = [ct.c_longlong]
    return fx


def call_log(fx):
    return [fx.fx_log(i) for i in range(fx.fx_logged())]


class ModelRecord:
    """A filled kvn_model with its arrays kept alive."""

    def __init__(self, fx, residual, n, n_state, flags, params, x_guess, ne, residual_bc=None,
                 shock_cov=None, lapack=None):
        self.x_guess = np.ascontiguousarray(x_guess, dtype=float)
        self.params = np.ascontiguousarray(params, dtype=float)
        self.flags = np.ascontiguousarray(flags, dtype=np.uint8)
        self.shock_cov = (np.eye(ne) if shock_cov is None
                          else np.ascontiguousarray(shock_cov, dtype=float))
        zgges, dgeqrf, dormqr = lapack or (None, None, None)
        self.rec = K.kvn_model(
            residual=address(fx, residual), zgges=zgges, dgeqrf=dgeqrf, dormqr=dormqr,
            x_guess=K.ptr(self.x_guess), params=K.ptr(self.params),
            var_flags=self.flags.ctypes.data_as(K.u8p), n_var=n, n_state=n_state,
            n_ctrl=n - n_state, n_exog=ne, n_params=len(self.params),
            residual_bc=address(fx, residual_bc) if residual_bc else None,
            shock_cov=K.ptr(self.shock_cov))


def kvn_model_for(fx, name, params=None, x_guess=None, shock_cov=None, lapack=None):
    spec = MODELS[name]
    p = spec.params if params is None else params
    x0 = np.zeros(spec.n) if x_guess is None else x_guess
    return ModelRecord(fx, f"{name}_res", spec.n, spec.n_state, spec.flags, p, x0, spec.ne,
                       residual_bc=f"{name}_bc", shock_cov=shock_cov, lapack=lapack)


def compile_models(directory):
    """Builds tests/fixtures/models.c outside pytest (for the benchmarks)."""
    import os
    import subprocess
    here = os.path.dirname(os.path.abspath(__file__))
    include = os.path.join(os.path.dirname(here), "src", "Kelvane", "_ckernels", "include")
    out = os.path.join(directory, "models.so")
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC", f"-I{include}",
                    os.path.join(here, "fixtures", "models.c"), "-o", out], check=True)
    return fixture_counters(ct.CDLL(out))
