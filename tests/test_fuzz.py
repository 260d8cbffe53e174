"""Every Python function of the five modules against malformed input.

Each function has an entry: a valid call. From it the table derives, parameter by parameter,
wrong types, wrong dimensions, empty and huge extents, NaN and inf, non-contiguous, Fortran,
misaligned and read-only arrays, negative, zero, huge and overflowing counts, and calls with
the module's `np` rebound. Every call must end in an exception (the boundary's own or the one
Python raises on the argument, such as AttributeError for a missing `shape`; never a
SystemError, which means a C-level fault) or return with a documented status; the arrays
passed in must come back unchanged; and an array that only differs in layout (strides,
alignment, writeability) must give the valid call's result (a misaligned or read-only one may
instead be refused with ValueError).

A function without an entry fails `test_every_function_has_an_entry`, so that a new function
cannot escape the pass.
"""
import ctypes as ct
import math
import os
import re
import types

import numpy as np
import pytest

from conftest import MODULES, _module
from kalman_reference import system

HERE = os.path.dirname(os.path.abspath(__file__))
HEADERS = os.path.join(os.path.dirname(HERE), "src", "Kelvane", "_ckernels", "include", "kelvane")
pytestmark = pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
# Extents that no arena could hold; with another extent 0 they cost nothing to pass. An
# output that large is a real allocation request, which fails with MemoryError, except under
# the sanitizer runtime, which aborts on it unless it may return null (scripts/test allows it).
_ASAN_ABORTS = ("libasan" in os.environ.get("LD_PRELOAD", "")
                and "allocator_may_return_null=1" not in os.environ.get("ASAN_OPTIONS", ""))
HUGE = () if _ASAN_ABORTS else (2**40, 2**56)


def documented_statuses():
    """Every status code that a header defines: a returned status must be one of them."""
    codes = {0}
    for name in os.listdir(HEADERS):
        with open(os.path.join(HEADERS, name)) as f:
            for code in re.findall(r"#define\s+[A-Z0-9_]+\s+\(?(-?\d+)\)?", f.read()):
                codes.add(int(code))
    return codes


STATUSES = documented_statuses()


# ---- the valid calls ---------------------------------------------------------------------------
# Each builder returns (kwargs, meta): fresh arrays each time. meta may name `trusted`
# parameters (callback addresses: the caller vouches for them, so only 0 is tried) and
# `scratch` parameters (caller-owned work arrays that the function writes).

class Ctx:
    """Callback addresses for the filters. A mutated call gets callbacks that touch nothing,
    since its dimensions may not be what any callback expects; a call that must repeat the
    valid result (same values, another layout) gets repeatable ones (fuzz_callbacks.c)."""

    def __init__(self, c_fixture):
        self._c_fixture = c_fixture
        self.repeatable = False

    def _addr(self, name):
        return ct.cast(getattr(self._c_fixture("fuzz_callbacks"), name), ct.c_void_p).value

    def meas(self):
        return self._addr("fuzz_pick" if self.repeatable else "fuzz_noop")

    def jac(self):
        return self._addr("fuzz_pick_jac" if self.repeatable else "fuzz_noop")


def rng():
    return np.random.default_rng(7)


def regression(n=30, k=2):
    r = rng()
    X = r.standard_normal((n, k))
    return r.standard_normal(n), X, np.column_stack([np.ones(n), X])


def kalman_args():
    s = system(3, 2, 2, 12, seed=3)
    return dict(A=s["A"], B=s["B"], C=s["C"], d=s["d"], Q=s["Q"], R=s["R"], y=s["y"],
                x0=s["x0"], P0=s["P0"], symmetrize=True, joseph_cov=False, jitter=0.0,
                return_shocks=True, store_history=True)


def e_kalman_hot_loop(ctx):
    return dict(T=12, nmk=(3, 2, 2), **kalman_args()), {}


def e_stationary_covariance(ctx):
    s = system(3, 2, 2, 0, seed=4)
    return dict(A=s["A"], B=s["B"], Q=s["Q"], tolerance=1e-12, max_iterations=64), {}


def e_ekf_hot_loop(ctx):
    kw = kalman_args()
    kw["calib_params"] = np.concatenate([[3, 2], kw.pop("C").ravel(), kw.pop("d")])
    kw["compute_y_filt"] = True
    return dict(meas_addr=ctx.meas(), jac_addr=ctx.jac(), **kw), {
        "trusted": {"meas_addr", "jac_addr"}}


def e_ukf_hot_loop(ctx):
    n, nc, ne, m, T = 2, 1, 1, 1, 10
    r = rng()
    blocks = dict(hx=0.5 * np.eye(n), gx=r.standard_normal((nc, n)),
                  bu=r.standard_normal((n + nc, ne)), hxx=0.1 * r.standard_normal((n, n, n)),
                  gxx=0.1 * r.standard_normal((nc, n, n)),
                  hxu=0.1 * r.standard_normal((n, n, ne)),
                  gxu=0.1 * r.standard_normal((nc, n, ne)),
                  huu=0.1 * r.standard_normal((n, ne, ne)),
                  guu=0.1 * r.standard_normal((nc, ne, ne)), hss=np.full(n, 0.01),
                  gss=np.full(nc, 0.01))
    return dict(meas_addr=ctx.meas(), **blocks, steady_state=np.ones(n + nc),
                params=np.array([n + nc, m]), Q=np.eye(ne), R=np.eye(m),
                obs=r.standard_normal((T, m)),
                z0=np.zeros(2 * n), P0=np.eye(2 * n), alpha=1.0, beta=2.0, kappa=0.0,
                jitter=0.0, symmetrize=True, store_history=True), {"trusted": {"meas_addr"}}


def e_bg_stat(ctx):
    e, X, _ = regression()
    return dict(eps=e, X=X, lags=2), {}


def e_bp_aux(ctx):
    e, _, Xa = regression()
    return dict(eps=e, X_aug=Xa), {}


def e_chow_stat(ctx):
    y, _, Xa = regression()
    return dict(y=y, X=Xa, t_break=15), {}


def e_series(**extra):
    return lambda ctx: (dict(x=rng().standard_normal(40), **extra), {})


def e_recursive(ctx):
    y, _, Xa = regression()
    return dict(y=y, X=Xa), {}


def e_hac(ctx):
    return dict(r=rng().standard_normal((40, 3)), kernel_id=0, L=4), {}


def e_wald_stat(ctx):
    return dict(mean=np.array([0.4, -0.2, 0.9]), target=np.full(3, 0.1),
                omega=np.diag([2.0, 1.0, 0.5]), n=40), {}


def e_target(ctx):
    return dict(target=np.array([[2.0, 0.5], [0.5, 1.0]]), atol=1e-8, rtol=1e-5), {}


def e_ljung_box_runner(ctx):
    from Kelvane._ckernels.monte_carlo import _tests
    return dict(x=rng().standard_normal(40), lags=5,
                arena=np.zeros(_tests.ljung_box_arena_size(40, 5))), {"scratch": {"arena"}}


def e_wald_runner(ctx):
    kw, _ = e_wald_stat(ctx)
    scratch = dict(dev_scratch=np.zeros(3), factor_scratch=np.zeros((3, 3)),
                   pivot_scratch=np.zeros(3, np.int64), solved_scratch=np.zeros(3))
    return dict(kw, **scratch), {"scratch": set(scratch)}


def e_hac_runner(kind):
    def build(ctx):
        from Kelvane._ckernels.monte_carlo import _tests
        q, n = 2, 40
        target = np.zeros(q) if kind == "mean" else np.array([[1.0, 0.2], [0.2, 1.0]])
        arena = np.zeros(getattr(_tests, f"wald_{kind}_hac_arena_size")(n, q))
        pivots = np.zeros(q if kind == "mean" else q * (q + 1) // 2, np.int64)
        return dict(g=rng().standard_normal((n, q)) + 0.1, target=target, kernel_id=0,
                    bandwidth_mode=1, manual_bandwidth=3, arena=arena,
                    pivot_scratch=pivots), {"scratch": {"arena", "pivot_scratch"}}
    return build


def e_regression_runner(size_name, sizes, data, **extra):
    def build(ctx):
        from Kelvane._ckernels.monte_carlo import _tests
        arena = np.zeros(getattr(_tests, size_name)(*sizes))
        return dict(data(), **extra, arena=arena), {"scratch": {"arena"}}
    return build


def sizes(**kw):
    return lambda ctx: (kw, {})


ENTRIES = {
    "ndtri_as241": lambda ctx: (dict(p=0.3), {}),
    "erfinv_from_as241": lambda ctx: (dict(y=0.2), {}),
    "ndtri_as241_into": lambda ctx: (dict(p=np.array([[0.1, 0.5], [0.9, 0.99]])), {}),
    "kalman_hot_loop": e_kalman_hot_loop,
    "stationary_covariance": e_stationary_covariance,
    "ekf_hot_loop": e_ekf_hot_loop,
    "ukf_hot_loop": e_ukf_hot_loop,
    "bg_stat": e_bg_stat,
    "bp_aux": e_bp_aux,
    "chow_stat": e_chow_stat,
    "recursive_residuals": e_recursive,
    "cusum_series": e_recursive,
    "cusum_stat": e_recursive,
    "cusumsq_stat": e_recursive,
    "cusum_sf": lambda ctx: (dict(a=0.8), {}),
    "cusum_sf_arr": lambda ctx: (dict(a=np.array([0.2, 0.8, 1.5])), {}),
    "jb_stat": e_series(),
    "acorr": e_series(L=5),
    "lb_stat": e_series(L=5),
    "jb_find_hilo_ascending": lambda ctx: (dict(val=0.35, arr=np.linspace(0.0, 1.0, 11)), {}),
    "jb_find_hilo_descending": lambda ctx: (dict(val=0.35, arr=np.linspace(1.0, 0.0, 11)), {}),
    "jb_isf_interp": lambda ctx: (dict(n=120, p=0.05), {}),
    "jb_pval_interp": lambda ctx: (dict(n=120, x=4.2), {}),
    "jb_isf_interp_arr": lambda ctx: (dict(n=120, p=np.array([0.01, 0.05, 0.1])), {}),
    "jb_pval_interp_arr": lambda ctx: (dict(n=120, x=np.array([0.5, 4.2, 9.0])), {}),
    "hac_estimator_matmul": e_hac,
    "fill_mean_ax0": lambda ctx: (dict(x=rng().standard_normal((20, 3))), {}),
    "fill_centered_ax0": lambda ctx: (dict(x=rng().standard_normal((20, 3)),
                                           mean=np.array([0.1, 0.2, 0.3])), {}),
    "wald_stat_from_mean_and_cov": e_wald_stat,
    "symmetric_outer_prod_2dim": lambda ctx: (dict(x=rng().standard_normal((20, 3))), {}),
    "fill_symmetric_target_vec": e_target,
    # _tests
    "breusch_godfrey_arena_size": sizes(n=40, k=2, lags=3),
    "breusch_pagan_arena_size": sizes(n=40, p=3),
    "chow_arena_size": sizes(p=3),
    "cusum_arena_size": sizes(n=40, p=3),
    "cusumsq_arena_size": sizes(n=40, p=3),
    "ljung_box_arena_size": sizes(n=40, lags=5),
    "wald_mean_hac_arena_size": sizes(n=40, q=2),
    "wald_covariance_hac_arena_size": sizes(n=40, q=2),
    "wald_second_moment_hac_arena_size": sizes(n=40, q=2),
    "ljung_box_runner": e_ljung_box_runner,
    "jarque_bera_runner": e_series(),
    "wald_runner": e_wald_runner,
    "wald_mean_hac_runner": e_hac_runner("mean"),
    "wald_covariance_hac_runner": e_hac_runner("covariance"),
    "wald_second_moment_hac_runner": e_hac_runner("second_moment"),
    "breusch_pagan_runner": e_regression_runner(
        "breusch_pagan_arena_size", (30, 3), lambda: dict(zip(("residuals", "X_aug"),
                                                               regression()[::2])), robust=True),
    "breusch_godfrey_runner": e_regression_runner(
        "breusch_godfrey_arena_size", (30, 2, 2),
        lambda: dict(zip(("residuals", "X"), regression()[:2])), lags=2),
    "chow_runner": e_regression_runner(
        "chow_arena_size", (3,), lambda: dict(zip(("y", "X"), regression()[::2])), t_break=15),
    "cusum_runner": e_regression_runner(
        "cusum_arena_size", (30, 3), lambda: dict(zip(("y", "X"), regression()[::2]))),
    "cusumsq_runner": e_regression_runner(
        "cusumsq_arena_size", (30, 3), lambda: dict(zip(("y", "X"), regression()[::2]))),
    # _arena
    "transform_arena_size": sizes(kind="rolling_mean", n=40, p=3, param=4),
    "regression_arena_size": sizes(kind="elastic_net_gs", n=40, p=3, intercept=True, n_alpha=5,
                                   max_iter=10),
    "simulation_arena_size": sizes(order=2, n_state=2, n_var=4, n_exog=1, T=50, n_par=5),
    "filter_arena_size": sizes(kind="unscented", n_state=2, n_ctrl=2, n_exog=1, n_obs=2, T=50,
                               n_par=5),
    "diagnostic_arena_size": sizes(kind="breusch_godfrey", n=40, p=3, lags=2),
}


def public_functions():
    for key, name in MODULES.items():
        mod = _module(key)
        for attr, obj in vars(mod).items():
            if isinstance(obj, types.BuiltinFunctionType) and not attr.startswith("_"):
                yield key, attr


FUNCTIONS = sorted(public_functions())


def test_every_function_has_an_entry():
    missing = [f"{key}.{name}" for key, name in FUNCTIONS if name not in ENTRIES]
    assert not missing, f"functions without a fuzz entry: {missing}"


# ---- the mutations -----------------------------------------------------------------------------
# Each is (label, value, expect): "any" (an exception or a documented status), "raises" (an
# exception), "same" (the valid call's result), "same-or-refused"
# (the valid call's result or ValueError).

def strided(a):
    big = np.zeros(a.shape[:-1] + (2 * a.shape[-1],) if a.ndim else 2, a.dtype)
    view = big[..., ::2] if a.ndim else big[:1].reshape(())
    view[...] = a
    return view


def misaligned(a):
    raw = np.frombuffer(bytearray(a.nbytes + 1), dtype=np.uint8)
    out = raw[1:].view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def array_mutations(a):
    out = [("a string", "abc", "raises"), ("an object", object(), "raises"),
           ("None", None, "any"), ("a ragged list", [[1.0], [1.0, 2.0]], "raises"),
           ("a list", a.tolist(), "any"),
           ("one more axis", a[None], "any"), ("a 0-d array", np.float64(0.5), "any"),
           ("float32", a.astype(np.float32), "any"), ("int64", a.astype(np.int64), "any"),
           ("complex", a.astype(np.complex128), "any"), ("object dtype", a.astype(object), "any"),
           ("non-contiguous", strided(a), "same"), ("misaligned", misaligned(a), "same-or-refused"),
           ("read-only", read_only(a), "same-or-refused"),
           ("Fortran order", np.asfortranarray(a), "same")]
    if a.ndim > 1:
        out.append(("flattened", a.ravel(), "any"))
    for axis in range(a.ndim):  # off by one against the other arguments
        if a.shape[axis]:
            out.append((f"one short on axis {axis}", np.delete(a, -1, axis=axis), "any"))
        out.append((f"one long on axis {axis}",
                    np.concatenate([a, np.take(np.ones_like(a), [0], axis=axis)], axis=axis),
                    "any"))
    for axis in range(a.ndim):
        shape = list(a.shape)
        shape[axis] = 0
        out.append((f"empty axis {axis}", np.zeros(shape), "any"))
        if a.ndim > 1:
            for huge in HUGE:
                shape[(axis + 1) % a.ndim] = huge
                out.append((f"axis {(axis + 1) % a.ndim} of {huge}, empty axis {axis}",
                            np.zeros(shape), "any"))
    if a.size and a.dtype == np.float64:
        for label, v in (("NaN", np.nan), ("+inf", np.inf), ("-inf", -np.inf)):
            one = a.copy()
            one.flat[a.size // 2] = v
            out += [(f"all {label}", np.full(a.shape, v), "any"), (f"one {label}", one, "any")]
    elif a.size:
        out.append(("all -1", np.full(a.shape, -1, a.dtype), "any"))
    return out


def scalar_mutations(name, v):
    if isinstance(v, bool):
        return [("2", 2, "any"), ("an array", np.ones(2), "any")]
    if isinstance(v, int):
        return [("-1", -1, "any"), ("0", 0, "any"), ("huge", 2**62, "any"),
                ("one less", v - 1, "any"), ("one more", v + 1, "any"), ("twice", 2 * v, "any"),
                *[("a million", 10**6, "any")] * bool(HUGE),  # may ask for terabytes
                ("INT64_MIN", -2**63, "any"), ("2**63", 2**63, "raises"),
                ("2**64", 2**64, "raises"), ("1.5", 1.5, "any"), ("'1'", "1", "raises"),
                ("None", None, "raises"), ("NaN", math.nan, "any")]
    if isinstance(v, float):
        return [(label, x, "any") for label, x in (
            ("NaN", math.nan), ("inf", math.inf), ("-inf", -math.inf), ("-0.0", -0.0),
            ("1e308", 1e308), ("int", 1), ("huge int", 10**400))] + [
            ("'x'", "x", "raises"), ("None", None, "raises")]
    if isinstance(v, str):
        return [("unknown", "nope", "any"), ("empty", "", "any"), ("an int", 3, "any"),
                ("None", None, "any")]
    if isinstance(v, tuple):
        n = len(v)
        off = [(f"entry {i} {d:+d}", tuple(x + d * (j == i) for j, x in enumerate(v)), "any")
               for i in range(n) for d in (-1, 1)]
        return off + [("negative", (-1,) * n, "any"), ("huge", (2**62,) * n, "any"),
                ("zeros", (0,) * n, "any"), ("too short", v[:-1], "any"),
                ("too long", v + (1,), "any"), ("a string", "abc", "any"), ("None", None, "any"),
                ("floats", tuple(float(x) for x in v), "any"),
                ("overflowing", (2**64,) * n, "any")]
    raise AssertionError(f"no mutations for {name}={v!r}")


def mutations(name, value, meta):
    if name in meta.get("trusted", ()):
        return [("0", 0, "any")]
    if isinstance(value, np.ndarray):
        if name in meta.get("scratch", ()):  # bound as they are: layout may be refused
            return [(label, v, "same-or-refused" if e == "same" else e)
                    for label, v, e in array_mutations(value)]
        return array_mutations(value)
    return scalar_mutations(name, value)


# ---- the checks --------------------------------------------------------------------------------

def arrays_in(obj):
    if isinstance(obj, np.ndarray):
        yield obj
    elif isinstance(obj, (list, tuple)):
        for x in obj:
            yield from arrays_in(x)
    elif isinstance(obj, dict):
        for x in obj.values():
            yield from arrays_in(x)


def snapshot(kwargs, meta):
    return {k: np.array(v, copy=True) for k, v in kwargs.items()
            if isinstance(v, np.ndarray) and k not in meta.get("scratch", ())}


def same(a, b):
    if isinstance(a, (tuple, list)):
        return isinstance(b, (tuple, list)) and len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        if a.dtype == object or b.dtype == object:
            return a.shape == b.shape and a.tolist() == b.tolist()
        return a.shape == b.shape and np.array_equal(a, b, equal_nan=True)
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    return a == b


# Functions whose tuples hold numbers rather than a status.
NO_STATUS = {"jb_find_hilo_ascending", "jb_find_hilo_descending"}


def status_of(name, result):
    """The integer status a function reports, if it reports one."""
    if (name in NO_STATUS or name.endswith("_arena_size") or not isinstance(result, tuple)
            or not result):
        return None
    for x in (result[0], result[-1]):
        if isinstance(x, int) and not isinstance(x, bool):
            return x
    return None


def call(fn, kwargs):
    try:
        return fn(**kwargs), None
    except SystemError:
        raise
    except Exception as err:
        return None, err


def check(fn, name, kwargs, meta, expect, baseline, label):
    before = snapshot(kwargs, meta)
    result, err = call(fn, kwargs)
    for k, old in before.items():
        assert same(kwargs[k], old), f"{label}: {k} was modified"
    if err is None:
        status = status_of(name, result)
        assert status is None or status in STATUSES, f"{label}: undocumented status {status}"
    if expect == "raises":
        assert err is not None, f"{label}: accepted"
    elif expect == "same":
        assert err is None and same(result, baseline), f"{label}: {err or 'a different result'}"
    elif expect == "same-or-refused":
        assert (err is None and same(result, baseline)) or isinstance(err, ValueError), (
            f"{label}: {err or 'a different result'}")


@pytest.fixture(scope="module")
def ctx(c_fixture):
    return Ctx(c_fixture)


def present(names):
    return [pytest.param(key, name, id=name) for key, name in FUNCTIONS if name in names]


@pytest.mark.parametrize("key, name", present(ENTRIES))
def test_fuzz(key, name, ctx):
    fn = getattr(_module(key), name)
    ctx.repeatable = True
    kwargs, meta = ENTRIES[name](ctx)
    baseline, err = call(fn, kwargs)
    assert err is None, f"the valid call fails: {err!r}"
    assert status_of(name, baseline) in STATUSES | {None}, f"the valid call's status {baseline}"
    failures = []
    for param in kwargs:
        for label, value, expect in mutations(param, kwargs[param], meta):
            ctx.repeatable = expect.startswith("same")
            kw, meta = ENTRIES[name](ctx)
            kw[param] = value
            try:
                check(fn, name, kw, meta, expect, baseline, f"{name}({param} = {label})")
            except Exception as err:  # gather every failure of the function, then report
                failures.append(f"{err!r}".split("\n")[0])
    assert not failures, "\n".join(failures)


class _Numpy:
    """A stand-in `np` that hands back what it is given, or the wrong shapes."""

    def __init__(self, coerce, alloc):
        self._coerce, self._alloc = coerce, alloc
        self.float64, self.int64 = np.float64, np.int64

    def ascontiguousarray(self, x, dtype=None):
        return self._coerce(x)

    def zeros(self, *a, **k):
        return self._alloc()

    empty = zeros

    def empty_like(self, *a, **k):
        return self._alloc()


REBOUND = [
    ("None", None),
    ("an object", object()),
    ("no coercion", _Numpy(lambda x: x, lambda: np.zeros(1))),
    ("lists", _Numpy(lambda x: [1.0, 2.0], lambda: [0.0])),
    ("strided views", _Numpy(lambda x: strided(np.ascontiguousarray(x, dtype=float)),
                             lambda: np.zeros(3)[::2])),
    ("wrong shapes", _Numpy(lambda x: np.zeros(1), lambda: np.zeros((1, 1)))),
    ("read-only outputs", _Numpy(lambda x: np.ascontiguousarray(x, dtype=float),
                                 lambda: read_only(np.zeros(64)))),
    ("misaligned outputs", _Numpy(lambda x: np.ascontiguousarray(x, dtype=float),
                                  lambda: misaligned(np.zeros(64)))),
    ("integer outputs", _Numpy(lambda x: np.ascontiguousarray(x, dtype=float),
                               lambda: np.zeros(64, dtype=np.int64))),
    ("a raising coercion", _Numpy(lambda x: 1 / 0, lambda: np.zeros(1))),
]


@pytest.mark.parametrize("key, name", present(ENTRIES))
def test_rebound_np(key, name, ctx, monkeypatch):
    mod = _module(key)
    if not hasattr(mod, "np"):
        pytest.skip("the module does not use NumPy")
    fn = getattr(mod, name)
    failures = []
    ctx.repeatable = False
    for label, stand_in in REBOUND:
        kwargs, meta = ENTRIES[name](ctx)
        with monkeypatch.context() as m:
            m.setattr(mod, "np", stand_in)
            try:
                check(fn, name, kwargs, meta, "any", None, f"{name} with np = {label}")
            except Exception as err:
                failures.append(f"{err!r}".split("\n")[0])
    assert mod.np is np
    assert not failures, "\n".join(failures)
