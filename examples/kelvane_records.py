"""ctypes mirrors of the C records the examples fill (kelvane/solution.h, kelvane/kalman.h,
kelvane/monte_carlo.h, kelvane/mc_random.h, kelvane/mc_stages.h, kelvane/mc_regression.h),
and the few helpers that turn NumPy arrays into their pointers."""
import ctypes as ct

import numpy as np

dp, i64p, u8p = ct.POINTER(ct.c_double), ct.POINTER(ct.c_int64), ct.POINTER(ct.c_uint8)
i64, i32, f64 = ct.c_int64, ct.c_int32, ct.c_double
fn = ct.c_void_p  # every callback and routine travels as a bare address


def ptr(a, kind=dp):
    return a.ctypes.data_as(kind)


def address(lib_function):
    return ct.cast(lib_function, ct.c_void_p).value


class ArenaReq(ct.Structure):
    _fields_ = [("f64", i64), ("i64", i64)]


# ---- model solver ------------------------------------------------------------------------------

class Model(ct.Structure):
    _fields_ = [("residual", fn), ("zgges", fn), ("dgeqrf", fn), ("dormqr", fn),
                ("x_guess", dp), ("params", dp), ("var_flags", u8p), ("n_var", i64),
                ("n_state", i64), ("n_ctrl", i64), ("n_exog", i64), ("n_params", i64),
                ("residual_bc", fn), ("shock_cov", dp)]


KLEIN_ARRAYS = ["x_ss", "A", "B", "C", "D", "S", "T", "Z", "gx", "hx", "eig"]


class KleinResult(ct.Structure):
    _fields_ = [(f, dp) for f in KLEIN_ARRAYS] + [
        ("determinacy", i64), ("transition", dp), ("bu", dp), ("perm", i64p),
        ("n_static", i64), ("n_bwd", i64), ("n_mixed", i64), ("n_fwd", i64)]


SGU_ARRAYS = ["H", "hu", "gxx", "hxx", "gxu", "hxu", "guu", "huu", "gss", "hss"]


class SguResult(ct.Structure):
    _fields_ = [(f, dp) for f in SGU_ARRAYS]


# ---- Monte Carlo engine ------------------------------------------------------------------------

class Binding(ct.Structure):
    _fields_ = [("source", i64), ("src_offset", i64), ("src_stride", i64), ("first_row", i64),
                ("n_rows", i64), ("cols", i64p), ("n_cols", i64), ("dst_offset", i64),
                ("dst_stride", i64), ("fill", f64), ("external", dp),
                ("external_rep_stride", i64), ("per_rep", i32)]


class Stage(ct.Structure):
    _fields_ = [("runner", fn), ("input", dp), ("work", dp), ("output", dp), ("status", i64p),
                ("result_store", dp), ("status_store", i64p), ("row_index", i64p),
                ("input_len", i64), ("work_len", i64), ("output_len", i64),
                ("status_len", i64), ("result_store_len", i64), ("status_store_len", i64),
                ("payload", ct.c_void_p), ("bindings", ct.POINTER(Binding)),
                ("n_bindings", i64)]


class RunDesc(ct.Structure):
    _fields_ = [("stages", ct.POINTER(Stage)), ("n_stages", i64), ("n_reps", i64),
                ("n_threads", i64), ("halt_on_error", i32), ("halted", i64),
                ("first_error_rep", i64), ("first_error_stage", i64),
                ("first_error_status", i32), ("rep_failed_stage", i64p), ("rep_status", i64p),
                ("timing", i32), ("stage_seconds", dp), ("stage_calls", i64p),
                ("stage_errors", i64p)]


class ShockBlock(ct.Structure):
    _fields_ = [("kind", i32), ("n_cols", i64), ("cols", i64p), ("factor", dp), ("mean", dp),
                ("lo", f64), ("width", f64), ("key0", ct.c_uint64), ("key1", ct.c_uint64)]


class ShockSpec(ct.Structure):
    _fields_ = [("blocks", ct.POINTER(ShockBlock)), ("n_blocks", i64), ("T", i64),
                ("row_stride", i64), ("scale", f64), ("max_cols", i64)]


class SimulateOrder1(ct.Structure):
    _fields_ = [("meas", fn), ("T", i64), ("n", i64), ("k", i64), ("n_params", i64),
                ("m", i64), ("shocks", ct.POINTER(ShockSpec)), ("scratch_offset", i64)]


class FilterLinear(ct.Structure):
    _fields_ = [("T", i64), ("n", i64), ("m", i64), ("k", i64), ("symmetrize", i32),
                ("joseph_cov", i32), ("jitter", f64), ("return_shocks", i32)]


class LjungBox(ct.Structure):
    _fields_ = [("n", i64), ("lags", i64)]


class Ols(ct.Structure):
    _fields_ = [("n", i64), ("p", i64)]


def typed(lib, name, restype, *argtypes):
    f = getattr(lib, name)
    f.restype, f.argtypes = restype, list(argtypes)
    return f


class Pipeline:
    """Stages over n_reps replications on n_threads threads: each stage gets its thread
    slices and, when `store` is set, a result and status row per replication. Arrays and
    records are kept alive here, since the C records hold bare addresses."""

    def __init__(self, n_reps, n_threads):
        self.n_reps, self.n_threads = n_reps, n_threads
        self.keep, self.stages, self.results, self.statuses = [], [], [], []

    def _keep(self, *objs):
        self.keep.extend(objs)
        return objs[0]

    def binding(self, source, dst_offset, n_rows=1, n_cols=1, cols=None, src_offset=0,
                src_stride=1, first_row=0, dst_stride=None, fill=0.0, external=None):
        cols = np.arange(n_cols, dtype=np.int64) if cols is None else np.asarray(cols, np.int64)
        b = Binding(source=source, src_offset=src_offset, src_stride=src_stride,
                    first_row=first_row, n_rows=n_rows, cols=ptr(self._keep(cols), i64p),
                    n_cols=len(cols), dst_offset=dst_offset,
                    dst_stride=len(cols) if dst_stride is None else dst_stride, fill=fill)
        if external is not None:
            b.external = ptr(self._keep(np.ascontiguousarray(external, dtype=np.float64)))
        return b

    def constant(self, values, dst_offset):
        """A binding that copies `values` (one row) into the input slice."""
        values = np.ravel(values)
        return self.binding(-2, dst_offset, n_cols=values.size, src_stride=values.size,
                            external=values)

    def stage(self, runner, payload, input_len, output_len, bindings, work_len=0, store=False):
        nt, R = self.n_threads, self.n_reps
        area = [np.zeros(max(nt * input_len, 1)), np.zeros(max(nt * work_len, 1)),
                np.zeros(max(nt * output_len, 1)), np.zeros(nt, dtype=np.int64)]
        rows = R if store else 1
        results = np.zeros((rows, output_len))
        statuses = np.zeros((rows, 1), dtype=np.int64)
        row_index = np.arange(R, dtype=np.int64) if store else np.full(R, -1, np.int64)
        binds = (Binding * len(bindings))(*bindings)
        self._keep(area, results, statuses, row_index, payload, binds)
        self.results.append(results)
        self.statuses.append(statuses)
        self.stages.append(Stage(
            runner=runner, input=ptr(area[0]), work=ptr(area[1]) if work_len else None,
            output=ptr(area[2]), status=ptr(area[3], i64p), result_store=ptr(results),
            status_store=ptr(statuses, i64p), row_index=ptr(row_index, i64p),
            input_len=input_len, work_len=work_len, output_len=output_len, status_len=1,
            result_store_len=output_len, status_store_len=1,
            payload=ct.cast(ct.pointer(payload), ct.c_void_p), bindings=binds,
            n_bindings=len(bindings)))
        return len(self.stages) - 1

    def run(self, kvn_mc_run):
        stages = (Stage * len(self.stages))(*self.stages)
        self.rep_failed = np.zeros(self.n_reps, dtype=np.int64)
        self.rep_status = np.zeros(self.n_reps, dtype=np.int64)
        desc = RunDesc(stages=stages, n_stages=len(self.stages), n_reps=self.n_reps,
                       n_threads=self.n_threads, rep_failed_stage=ptr(self.rep_failed, i64p),
                       rep_status=ptr(self.rep_status, i64p))
        return kvn_mc_run(ct.byref(desc))
