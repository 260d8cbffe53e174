"""Runs one real stage runner through kvn_mc_run, one thread, on caller-filled slices.

Each area is allocated at exactly the requested length plus a tail of guard values, so that
a runner writing past its slice shows up as a changed guard (and, under the sanitizer build,
reads past the allocation as errors)."""
import ctypes as ct

import numpy as np

import kvn_ctypes as K

GUARD = -7.5e300
GUARD_I64 = -0x5A5A5A5A
N_GUARD = 8


def _area(length, dtype, guard):
    return np.full(length + N_GUARD, guard, dtype=dtype)


class OneStage:
    """A one-stage run of `runner` (an exported name) over `n_reps` replications."""

    def __init__(self, lib, runner, payload, input_len, output_len, status_len=1, work_len=0,
                 n_reps=1):
        self.lib, self.payload = lib, payload
        self.lens = dict(input=input_len, work=work_len, output=output_len, status=status_len)
        self.input = _area(input_len, np.float64, GUARD)
        self.work = _area(work_len, np.float64, GUARD)
        self.output = _area(output_len, np.float64, GUARD)
        self.status = _area(status_len, np.int64, GUARD_I64)
        self.result_store = np.zeros((n_reps, output_len))
        self.status_store = np.zeros((n_reps, status_len), dtype=np.int64)
        self.row_index = np.arange(n_reps, dtype=np.int64)
        self.rep_failed_stage = np.zeros(n_reps, dtype=np.int64)
        self.rep_status = np.zeros(n_reps, dtype=np.int64)
        fn = ct.cast(getattr(lib, runner), ct.c_void_p).value
        self.stage = K.kvn_mc_stage(
            runner=K.kvn_mc_runner_fn(fn),
            input=K.ptr(self.input) if input_len else None,
            work=K.ptr(self.work) if work_len else None,
            output=K.ptr(self.output) if output_len else None,
            status=K.ptr(self.status, K.i64p) if status_len else None,
            result_store=K.ptr(self.result_store) if output_len else None,
            status_store=K.ptr(self.status_store, K.i64p) if status_len else None,
            row_index=K.ptr(self.row_index, K.i64p),
            input_len=input_len, work_len=work_len, output_len=output_len,
            status_len=status_len, result_store_len=output_len, status_store_len=status_len,
            payload=ct.cast(ct.pointer(payload), ct.c_void_p), bindings=None, n_bindings=0)
        self.desc = K.kvn_mc_run_desc(
            stages=ct.pointer(self.stage), n_stages=1, n_reps=n_reps, n_threads=1,
            rep_failed_stage=K.ptr(self.rep_failed_stage, K.i64p),
            rep_status=K.ptr(self.rep_status, K.i64p))

    def stage_inputs(self, *blocks):
        """Writes the blocks one after the other at the start of the input slice."""
        flat = np.concatenate([np.ravel(b) for b in blocks]) if blocks else np.zeros(0)
        assert flat.size <= self.lens["input"]
        self.input[:flat.size] = flat

    def run(self):
        assert self.lib.kvn_mc_run(ct.byref(self.desc)) == 0
        return self

    def guards_intact(self):
        return (np.all(self.input[self.lens["input"]:] == GUARD)
                and np.all(self.work[self.lens["work"]:] == GUARD)
                and np.all(self.output[self.lens["output"]:] == GUARD)
                and np.all(self.status[self.lens["status"]:] == GUARD_I64))

    @property
    def out(self):
        return self.output[:self.lens["output"]]
