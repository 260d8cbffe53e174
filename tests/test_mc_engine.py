"""The replication engine kvn_mc_run, driven through ctypes with the runners of
tests/fixtures/mc_runners.c.

The fixture runner echoes the first `n_in` elements of its input slice into its output slice
and adds tag * rep to every output element, writes rep * 100 + i into status element i, and
returns a chosen code per replication; it also counts its calls per replication. A stored
output row therefore shows exactly what the bindings put into the input slice.
"""
import ctypes as ct

import numpy as np
import pytest

import kvn_ctypes as K

BAD = K.MC_BAD_LAYOUT
NOT_RUN = K.MC_NOT_RUN
QNAN_BITS = 0x7FF8000000000000
SENTINEL = 12345.0
STATUS_SENTINEL = 777


class FxPayload(ct.Structure):
    _fields_ = [
        ("n_in", ct.c_int64),
        ("n_out", ct.c_int64),
        ("n_status", ct.c_int64),
        ("tag", ct.c_double),
        ("fail", ct.POINTER(ct.c_int32)),
        ("calls", K.i64p),
        ("nulls", K.i64p),
    ]


@pytest.fixture(scope="module")
def fx(c_fixture):
    lib = c_fixture("mc_runners")
    lib.fx_layout.restype = ct.c_int64
    lib.fx_layout.argtypes = [K.i64p]
    return lib


@pytest.fixture(scope="module")
def mc(mc_tests):
    return K.load(mc_tests)


# ---- building runs ----------------------------------------------------------------------------

def fill(value, n_rows, n_cols, dst_offset, dst_stride=None):
    b = K.kvn_mc_binding(source=-1, fill=value, n_rows=n_rows, n_cols=n_cols,
                         dst_offset=dst_offset,
                         dst_stride=n_cols if dst_stride is None else dst_stride)
    return b, []


def gather(source, cols, n_rows, dst_offset, src_stride, dst_stride=None, src_offset=0,
           first_row=0, external=None, rep_stride=0, per_rep=0, n_cols=None):
    """A gather binding; `source` -2 reads `external`, a stage index reads that stage.
    `cols` None leaves the column pointer null (then `n_cols` gives the count, default 1)."""
    keep = []
    if n_cols is None:
        n_cols = 1 if cols is None else len(cols)
    b = K.kvn_mc_binding(source=source, src_offset=src_offset, src_stride=src_stride,
                         first_row=first_row, n_rows=n_rows, n_cols=n_cols,
                         dst_offset=dst_offset,
                         dst_stride=n_cols if dst_stride is None else dst_stride,
                         external_rep_stride=rep_stride, per_rep=per_rep)
    if cols is not None:
        c = np.ascontiguousarray(cols, dtype=np.int64)
        b.cols = K.ptr(c, K.i64p)
        keep.append(c)
    if external is not None:
        e = np.ascontiguousarray(external, dtype=np.float64)
        b.external = K.ptr(e)
        keep.append(e)
    return b, keep


class Stage:
    """One stage of fx_run with its areas, stores and payload."""

    def __init__(self, fx, n_threads, n_reps, *, input_len=0, output_len=0, status_len=0,
                 work_len=0, n_in=None, tag=0.0, fail=None, bindings=(), row_index=None,
                 extra_rows=2):
        self.input = np.zeros(n_threads * input_len)
        self.work = np.zeros(n_threads * work_len)
        self.output = np.zeros(n_threads * output_len)
        self.status = np.zeros(n_threads * status_len, dtype=np.int64)
        self.row_index = (np.arange(n_reps, dtype=np.int64) if row_index is None
                          else np.ascontiguousarray(row_index, dtype=np.int64))
        rows = max(int(self.row_index.max()) + 1, 0) + extra_rows
        self.result_store = np.full((rows, output_len), SENTINEL)
        self.status_store = np.full((rows, status_len), STATUS_SENTINEL, dtype=np.int64)
        self.fail = None if fail is None else np.ascontiguousarray(fail, dtype=np.int32)
        self.calls = np.zeros(n_reps, dtype=np.int64)
        self.nulls = np.full(n_reps, -1, dtype=np.int64)
        self.payload = FxPayload(
            n_in=input_len if n_in is None else n_in, n_out=output_len, n_status=status_len,
            tag=tag, fail=None if self.fail is None else K.ptr(self.fail, ct.POINTER(ct.c_int32)),
            calls=K.ptr(self.calls, K.i64p), nulls=K.ptr(self.nulls, K.i64p))
        self.bindings = (K.kvn_mc_binding * max(len(bindings), 1))(*[b for b, _ in bindings])
        self.keep = [k for _, k in bindings]
        nb = len(bindings)
        self.record = K.kvn_mc_stage(
            runner=K.kvn_mc_runner_fn(ct.cast(fx.fx_run, ct.c_void_p).value),
            input=K.ptr(self.input) if input_len else None,
            work=K.ptr(self.work) if work_len else None,
            output=K.ptr(self.output) if output_len else None,
            status=K.ptr(self.status, K.i64p) if status_len else None,
            result_store=K.ptr(self.result_store) if output_len else None,
            status_store=K.ptr(self.status_store, K.i64p) if status_len else None,
            row_index=K.ptr(self.row_index, K.i64p),
            input_len=input_len, work_len=work_len, output_len=output_len,
            status_len=status_len, result_store_len=output_len, status_store_len=status_len,
            payload=ct.cast(ct.pointer(self.payload), ct.c_void_p),
            bindings=self.bindings if nb else None, n_bindings=nb)


class Run:
    """A descriptor over a list of stage factories, with its output arrays."""

    def __init__(self, lib, fx, n_reps, n_threads, stage_specs, halt=False, timing=False):
        self.lib = lib
        self.stages = [Stage(fx, n_threads, n_reps, **spec) for spec in stage_specs]
        ns = len(self.stages)
        self.records = (K.kvn_mc_stage * ns)(*[s.record for s in self.stages])
        self.rep_failed_stage = np.full(n_reps, 99, dtype=np.int64)
        self.rep_status = np.full(n_reps, 99, dtype=np.int64)
        self.stage_seconds = np.full(n_threads * ns, -5.0)
        self.stage_calls = np.full(n_threads * ns, -5, dtype=np.int64)
        self.stage_errors = np.full(n_threads * ns, -5, dtype=np.int64)
        self.desc = K.kvn_mc_run_desc(
            stages=self.records, n_stages=ns, n_reps=n_reps, n_threads=n_threads,
            halt_on_error=int(halt), halted=7, first_error_rep=7, first_error_stage=7,
            first_error_status=7, rep_failed_stage=K.ptr(self.rep_failed_stage, K.i64p),
            rep_status=K.ptr(self.rep_status, K.i64p), timing=int(timing),
            stage_seconds=K.ptr(self.stage_seconds),
            stage_calls=K.ptr(self.stage_calls, K.i64p),
            stage_errors=K.ptr(self.stage_errors, K.i64p))

    def __call__(self):
        return self.lib.kvn_mc_run(ct.byref(self.desc))

    def arrays(self):
        """Every array the engine may write, by name."""
        out = {"rep_failed_stage": self.rep_failed_stage, "rep_status": self.rep_status,
               "stage_seconds": self.stage_seconds, "stage_calls": self.stage_calls,
               "stage_errors": self.stage_errors}
        for j, s in enumerate(self.stages):
            for name in ("input", "work", "output", "status", "result_store", "status_store",
                         "calls"):
                out[f"{name}{j}"] = getattr(s, name)
        return out

    def outputs(self):
        """What a run produces and must not depend on the thread count."""
        return {k: v for k, v in self.arrays().items()
                if k.startswith(("rep_", "result_store", "status_store", "calls"))}

    def first_error(self):
        d = self.desc
        return d.halted, d.first_error_rep, d.first_error_stage, d.first_error_status


def assert_same_bits(a, b):
    assert a.dtype == b.dtype and a.shape == b.shape
    assert np.array_equal(a.view(np.uint64 if a.dtype == np.float64 else a.dtype),
                          b.view(np.uint64 if b.dtype == np.float64 else b.dtype))


def assert_marked(run, j, rows):
    """Store rows of stage j hold the quiet NaN and MC_NOT_RUN."""
    s = run.stages[j]
    assert np.all(s.result_store[rows].view(np.uint64) == QNAN_BITS)
    assert np.all(s.status_store[rows] == NOT_RUN)


# ---- layout -----------------------------------------------------------------------------------

def test_ctypes_mirror_matches_header_layout(fx):
    got = np.zeros(64, dtype=np.int64)
    n = fx.fx_layout(K.ptr(got, K.i64p))
    expected = []
    for rec in (K.kvn_mc_binding, K.kvn_mc_stage, K.kvn_mc_run_desc):
        expected.append(ct.sizeof(rec))
        expected.extend(getattr(rec, name).offset for name, _ in rec._fields_)
    assert got[:n].tolist() == expected


@pytest.mark.parametrize("module", ["mc_tests", "mc_arena"])
def test_engine_exported_by_name(module, fx, request):
    lib = K.load(request.getfixturevalue(module))
    run = Run(lib, fx, 3, 2, [dict(output_len=1, tag=1.0)])
    assert run() == 0
    assert run.stages[0].result_store[:3, 0].tolist() == [0.0, 1.0, 2.0]


# ---- thread-count independence, row indices, failures -----------------------------------------

N_REPS = 37
EXT = np.arange(N_REPS * 8, dtype=np.float64) * 0.25 + 1.0  # per replication: 2 rows x 4 cols
RNG = np.random.default_rng(20240601)
ROWS0 = RNG.permutation(N_REPS + 3)[:N_REPS].astype(np.int64)   # scattered, gaps left
ROWS0[[4, 11, 30]] = -1
ROWS1 = RNG.permutation(N_REPS).astype(np.int64)
ROWS1[[4, 12, 20]] = [-1, -3, -1]
ROWS2 = np.arange(N_REPS, dtype=np.int64)
ROWS2[4] = -1                                    # replication 4 is stored nowhere
FAIL1 = np.zeros(N_REPS, dtype=np.int32)
FAIL1[[3, 4, 10, 17, 24, 31]] = [-42, 9, -2**31, 17, -42, -1]


def pipeline(fx_lib, lib, n_threads):
    """Three stages: fills and a per-replication external gather, a gather from stage 0 that
    fails on chosen replications, and a stage with output only."""
    s0 = dict(input_len=6, output_len=6, status_len=1, tag=1.0, row_index=ROWS0, bindings=[
        fill(2.5, 1, 2, 0),
        gather(-2, [3, 1], 2, 2, src_stride=4, external=EXT, rep_stride=8, per_rep=1)])
    s1 = dict(input_len=5, output_len=5, status_len=2, tag=0.5, fail=FAIL1, row_index=ROWS1,
              bindings=[gather(0, [2, 0], 2, 0, src_stride=3), fill(-1.0, 1, 1, 4)])
    s2 = dict(output_len=1, tag=2.0, row_index=ROWS2)
    return Run(lib, fx_lib, N_REPS, n_threads, [s0, s1, s2])


def expected_pipeline():
    """Stores and per-replication arrays computed directly from the binding formula."""
    reps = np.arange(N_REPS)
    ext = EXT.reshape(N_REPS, 2, 4)
    in0 = np.column_stack([np.full(N_REPS, 2.5), np.full(N_REPS, 2.5), ext[:, 0, 3],
                           ext[:, 0, 1], ext[:, 1, 3], ext[:, 1, 1]])
    out0 = in0 + reps[:, None]
    o = out0.reshape(N_REPS, 2, 3)
    in1 = np.column_stack([o[:, 0, 2], o[:, 0, 0], o[:, 1, 2], o[:, 1, 0], -np.ones(N_REPS)])
    out1 = in1 + 0.5 * reps[:, None]
    out2 = 2.0 * reps[:, None]
    st0 = 100 * reps[:, None]
    st1 = 100 * reps[:, None] + np.arange(2)
    failed = FAIL1 != 0
    return out0, st0, out1, st1, out2, failed


@pytest.fixture(scope="module")
def pipeline_runs(mc, fx):
    runs = {}
    for nt in (1, 2, 8):
        run = pipeline(fx, mc, nt)
        assert run() == 0
        runs[nt] = run
    return runs


def test_results_independent_of_thread_count(pipeline_runs):
    ref = pipeline_runs[1].outputs()
    for nt in (2, 8):
        got = pipeline_runs[nt].outputs()
        assert got.keys() == ref.keys()
        for k in ref:
            assert_same_bits(got[k], ref[k])


@pytest.mark.parametrize("nt", [1, 8])
def test_pipeline_rows_and_failures(pipeline_runs, nt):
    run = pipeline_runs[nt]
    out0, st0, out1, st1, out2, failed = expected_pipeline()
    ok = ~failed
    # Per replication: -1/0 when complete, stage 1 and its code (sign-extended) when failed.
    assert np.array_equal(run.rep_failed_stage, np.where(failed, 1, -1))
    assert np.array_equal(run.rep_status, FAIL1.astype(np.int64))
    assert run.first_error() == (0, -1, -1, 0)  # no halting: only the presets
    for j, (rows, out, st) in enumerate([(ROWS0, out0, st0), (ROWS1, out1, st1),
                                         (ROWS2, out2, None)]):
        s = run.stages[j]
        named = rows >= 0
        # Completed replications land in the row their index names ...
        keep = named & ok
        assert np.array_equal(s.result_store[rows[keep]], out[keep])
        if st is not None:
            assert np.array_equal(s.status_store[rows[keep]], st[keep])
        # ... failed ones leave NaN / MC_NOT_RUN, also where stage 0 had stored its row ...
        assert_marked(run, j, rows[named & failed])
        # ... and rows no replication names keep the caller's contents.
        untouched = np.setdiff1d(np.arange(s.result_store.shape[0]), rows[named])
        assert np.all(s.result_store[untouched] == SENTINEL)
        assert np.all(s.status_store[untouched] == STATUS_SENTINEL)
    # Stage 2 never ran for failed replications; every other stage ran once each.
    assert np.all(run.stages[0].calls == 1) and np.all(run.stages[1].calls == 1)
    assert np.array_equal(run.stages[2].calls, ok.astype(np.int64))


def test_slices_follow_thread_blocks(mc, fx):
    # Static schedule: 6 replications on 2 threads run as blocks 0-2 and 3-5, each on its own
    # thread's slice; an input element no binding writes keeps the caller's value.
    run = Run(mc, fx, 6, 2, [dict(input_len=2, output_len=2, bindings=[fill(9.0, 1, 1, 1)])])
    run.stages[0].input[:] = [10.0, 0.0, 11.0, 0.0]
    assert run() == 0
    assert run.stages[0].result_store[:6, 0].tolist() == [10.0] * 3 + [11.0] * 3
    assert run.stages[0].result_store[:6, 1].tolist() == [9.0] * 6


def test_largest_thread_count_with_few_replications(mc, fx):
    # 2^31 - 1 threads is a valid request; with three replications only three can have work,
    # and asking the runtime for the rest would end the process.
    run = Run(mc, fx, 3, 1, [dict()])
    run.desc.n_threads = 2**31 - 1
    assert run() == 0
    assert run.rep_failed_stage.tolist() == [-1, -1, -1]
    assert run.stages[0].calls.tolist() == [1, 1, 1]


@pytest.mark.parametrize("lens, mask", [
    (dict(), 15),
    (dict(input_len=1, output_len=1, work_len=1, status_len=1), 0),
    (dict(input_len=1, work_len=2), 2 | 8),
])
def test_zero_length_slices_are_null(mc, fx, lens, mask):
    run = Run(mc, fx, 3, 2, [dict(n_in=0, **lens)])
    assert run() == 0
    assert np.all(run.stages[0].nulls == mask)


# ---- bindings ---------------------------------------------------------------------------------

SRC = np.arange(40, dtype=np.float64) * 1.5 - 7.0
COLS = [4, 0, 2]
# Two rows of COLS from source row 1 on (source stride 5, offset 3) into a 12-element input
# slice at offset 1 with stride 4.
GEOM = dict(n_rows=2, dst_offset=1, src_stride=5, dst_stride=4, src_offset=3, first_row=1)


def expected_input(src, cols=COLS):
    want = np.zeros(12)
    for r in range(2):
        for c, k in enumerate(cols):
            want[1 + 4 * r + c] = src[3 + (1 + r) * 5 + k]
    return want


@pytest.mark.parametrize("kind", ["fill", "external", "external_per_rep", "earlier_stage",
                                  "earlier_stage_consecutive"])
def test_binding_kinds(mc, fx, kind):
    n_reps = 3
    specs = []
    # Ascending consecutive columns take the engine's block-copy path.
    cols = [1, 2, 3] if kind == "earlier_stage_consecutive" else COLS
    if kind == "fill":
        b = fill(-3.25, 2, 3, 1, 4)
    elif kind.startswith("earlier_stage"):
        specs.append(dict(input_len=20, output_len=20))  # echoes SRC[:20]
        b = gather(0, cols, **GEOM)
    else:
        b = gather(-2, COLS, **GEOM, external=SRC, rep_stride=6,
                   per_rep=int(kind == "external_per_rep"))
    specs.append(dict(input_len=12, output_len=12, bindings=[b]))
    run = Run(mc, fx, n_reps, 1, specs)
    if kind.startswith("earlier_stage"):
        run.stages[0].input[:] = SRC[:20]
    assert run() == 0
    assert np.all(run.rep_failed_stage == -1)
    for rep in range(n_reps):
        if kind == "fill":
            want = np.zeros(12)
            want[[1, 2, 3, 5, 6, 7]] = -3.25
        else:
            want = expected_input(SRC[6 * rep:] if kind == "external_per_rep" else SRC, cols)
        assert np.array_equal(run.stages[-1].result_store[rep], want), rep


BIG = 2**62
INT64_MAX = 2**63 - 1
# (binding factory, input_len of the bound stage); the bound stage is stage 1, after a stage
# with 6 output elements.
BROKEN = {
    "n_rows_negative": (lambda: fill(1.0, -1, 1, 0), 8),
    "n_cols_negative": (lambda: fill(1.0, 1, -1, 0, 0), 8),
    "dst_offset_negative": (lambda: fill(1.0, 1, 1, -1), 8),
    "dst_stride_below_cols": (lambda: fill(1.0, 2, 3, 0, 2), 8),
    "dst_stride_below_cols_no_rows": (lambda: fill(1.0, 0, 3, 0, 2), 8),
    "block_past_input": (lambda: fill(1.0, 2, 3, 2, 4), 8),      # 2 + 3 + 4 = 9 > 8
    "dst_bound_wraps": (lambda: fill(1.0, 5, 1, 0, BIG), 8),     # 4 * 2^62 wraps to 0
    "src_offset_negative": (lambda: gather(0, [0], 1, 0, 1, src_offset=-1), 8),
    "src_stride_zero": (lambda: gather(0, [0], 1, 0, 0), 8),
    "first_row_negative": (lambda: gather(0, [0], 1, 0, 1, first_row=-1), 8),
    "cols_null": (lambda: gather(0, None, 1, 0, 1), 8),
    "source_own_stage": (lambda: gather(1, [0], 1, 0, 1), 8),
    "source_later_stage": (lambda: gather(2, [0], 1, 0, 1), 8),
    "source_past_output": (lambda: gather(0, [2, 0], 2, 0, 3, src_offset=1), 8),  # 1+3+2 = 6
    "source_bound_wraps": (lambda: gather(0, [0], 5, 0, BIG), 8),
    "column_equals_stride": (lambda: gather(0, [0, 3], 1, 0, 3), 8),
    "column_negative": (lambda: gather(0, [0, -1], 1, 0, 3), 8),
    "external_null": (lambda: gather(-2, [0], 1, 0, 1), 8),
    "external_rep_stride_negative": (
        lambda: gather(-3, [0], 1, 0, 1, external=SRC, rep_stride=-1), 8),
    "external_offset_wraps": (
        lambda: gather(-2, [0], 1, 0, 1, src_offset=1, external=SRC, rep_stride=INT64_MAX,
                       per_rep=1), 8),
}


@pytest.mark.parametrize("name", sorted(BROKEN))
def test_broken_binding_fails_replication(mc, fx, name):
    factory, in_len = BROKEN[name]
    n_reps = 2
    run = Run(mc, fx, n_reps, 1, [
        dict(output_len=6, tag=1.0),
        dict(input_len=in_len, output_len=in_len, bindings=[fill(4.0, 1, 1, 0), factory()]),
        dict(output_len=1)])
    assert run() == 0
    if name == "external_offset_wraps":
        # Replication 0 reads at offset 1; replication 1's offset would wrap.
        assert run.rep_failed_stage.tolist() == [-1, 1]
        assert run.rep_status.tolist() == [0, BAD]
        return
    assert run.rep_failed_stage.tolist() == [1] * n_reps
    assert run.rep_status.tolist() == [BAD] * n_reps
    assert run.stages[1].calls.tolist() == [0] * n_reps
    assert run.stages[2].calls.tolist() == [0] * n_reps
    assert_marked(run, 0, np.arange(n_reps))


@pytest.mark.parametrize("binding", [
    lambda: gather(9, None, 0, 0, 0),                              # no rows: nothing examined
    lambda: fill(1.0, 2, 3, 0),                                    # a fill has no columns
    lambda: gather(0, None, 3, 8, 0, dst_stride=0, n_cols=0),      # no columns, block at end
])
def test_bindings_that_do_nothing_or_need_no_columns(mc, fx, binding):
    run = Run(mc, fx, 2, 1, [dict(output_len=6),
                             dict(input_len=8, output_len=8, bindings=[binding()])])
    assert run() == 0
    assert run.rep_failed_stage.tolist() == [-1, -1]
    assert run.stages[1].calls.tolist() == [1, 1]


def test_bad_column_leaves_earlier_copies(mc, fx):
    # The third column lies inside stage 0's output but is not below the stride: the first
    # two are copied, then the replication fails.
    run = Run(mc, fx, 1, 1, [
        dict(output_len=8, tag=0.0, input_len=8),
        dict(input_len=4, output_len=4, bindings=[gather(0, [5, 1, 6, 0], 1, 0, 6)])])
    run.stages[0].input[:] = np.arange(8) + 0.5
    run.stages[1].input[:] = -1.0
    assert run() == 0
    assert run.rep_status.tolist() == [BAD]
    assert run.stages[1].input.tolist() == [5.5, 1.5, -1.0, -1.0]


# ---- validation -------------------------------------------------------------------------------

def _set(field, value, stage=None):
    def mutate(run):
        target = run.desc if stage is None else run.records[stage]
        setattr(target, field, value)
    return mutate


DESC_FAULTS = {
    "stages_null": _set("stages", None),
    "rep_failed_stage_null": _set("rep_failed_stage", None),
    "rep_status_null": _set("rep_status", None),
    "n_stages_zero": _set("n_stages", 0),
    "n_reps_zero": _set("n_reps", 0),
    "n_threads_zero": _set("n_threads", 0),
    "n_threads_negative": _set("n_threads", -4),
    "n_threads_2_31": _set("n_threads", 2**31),
    "timing_seconds_null": lambda r: (_set("timing", 1)(r), _set("stage_seconds", None)(r)),
    "timing_calls_null": lambda r: (_set("timing", 1)(r), _set("stage_calls", None)(r)),
    "timing_errors_null": lambda r: (_set("timing", 1)(r), _set("stage_errors", None)(r)),
    "timing_entries_overflow": lambda r: (_set("timing", 1)(r), _set("n_threads", 2**31 - 1)(r),
                                          _set("n_stages", 2**40)(r)),
    "runner_null": _set("runner", K.kvn_mc_runner_fn(), stage=1),
    "row_index_null": _set("row_index", None, stage=1),
    "result_store_len_differs": _set("result_store_len", 4, stage=1),
    "status_store_len_differs": _set("status_store_len", 2, stage=1),
    "output_len_negative": lambda r: (_set("output_len", -1, 1)(r),
                                      _set("result_store_len", -1, 1)(r)),
    "status_len_negative": lambda r: (_set("status_len", -1, 1)(r),
                                      _set("status_store_len", -1, 1)(r)),
    "input_len_negative": _set("input_len", -1, stage=1),
    "work_len_negative": _set("work_len", -1, stage=1),
    "n_bindings_negative": _set("n_bindings", -1, stage=1),
    "bindings_null": _set("bindings", None, stage=1),
    "result_store_null": _set("result_store", None, stage=1),
    "status_store_null": _set("status_store", None, stage=1),
    "input_null": _set("input", None, stage=1),
    "work_null": _set("work", None, stage=1),
    "output_null": _set("output", None, stage=1),
    "status_null": _set("status", None, stage=1),
}


@pytest.mark.parametrize("name", sorted(DESC_FAULTS))
def test_invalid_descriptor_writes_nothing(mc, fx, name):
    spec = dict(input_len=3, work_len=1, output_len=3, status_len=1,
                bindings=[fill(1.0, 1, 1, 0)])
    run = Run(mc, fx, 4, 2, [spec, spec], halt=True)
    before = {k: v.copy() for k, v in run.arrays().items()}
    for arr in before.values():
        arr.flags.writeable = False
    DESC_FAULTS[name](run)
    first_error = run.first_error()
    assert run() == BAD
    assert run.first_error() == first_error
    for k, v in run.arrays().items():
        assert_same_bits(v, before[k])
    assert all(np.all(s.nulls == -1) for s in run.stages)


def test_null_descriptor(mc):
    assert mc.kvn_mc_run(None) == BAD


# ---- halting ----------------------------------------------------------------------------------

@pytest.mark.parametrize("halt", [True, False])
def test_halt_after_first_failure_one_thread(mc, fx, halt):
    n = 12
    fail = np.zeros(n, dtype=np.int32)
    fail[[5, 8]] = [-7, -9]
    run = Run(mc, fx, n, 1, [dict(output_len=2, status_len=1, tag=1.0),
                             dict(output_len=1, status_len=1, fail=fail)], halt=halt)
    rc = run()
    s0 = run.stages[0]
    if halt:
        assert rc == K.MC_HALTED
        assert run.first_error() == (1, 5, 1, -7)
        assert run.rep_failed_stage.tolist() == [-1] * 5 + [1] + [NOT_RUN] * 6
        assert run.rep_status.tolist() == [0] * 5 + [-7] + [NOT_RUN] * 6
        assert s0.calls.tolist() == [1] * 6 + [0] * 6
        assert np.array_equal(s0.result_store[:5, 1], np.arange(5.0))
        assert_marked(run, 0, np.arange(5, n))
        assert_marked(run, 1, np.arange(5, n))
    else:
        assert rc == 0
        assert run.first_error() == (0, -1, -1, 0)
        assert run.rep_failed_stage.tolist() == [1 if r in (5, 8) else -1 for r in range(n)]
        assert np.all(s0.calls == 1)
        assert_marked(run, 0, [5, 8])


def test_halt_with_threads(mc, fx):
    # Every replication fails: a thread starts a replication only while no failure has been
    # recorded, so at most one replication per thread runs, and the recorded one is among them.
    n, nt = 64, 8
    fail = -(np.arange(n, dtype=np.int32) + 1)
    run = Run(mc, fx, n, nt, [dict(output_len=1, fail=fail)], halt=True)
    assert run() == K.MC_HALTED
    ran = run.stages[0].calls == 1
    assert np.all(run.stages[0].calls[~ran] == 0)
    assert 1 <= ran.sum() <= nt
    assert np.all(run.rep_failed_stage[ran] == 0)
    assert np.array_equal(run.rep_status[ran], fail[ran].astype(np.int64))
    assert np.all(run.rep_failed_stage[~ran] == NOT_RUN)
    assert np.all(run.rep_status[~ran] == NOT_RUN)
    halted, rep, stage, status = run.first_error()
    assert (halted, stage) == (1, 0) and ran[rep] and status == fail[rep]
    assert_marked(run, 0, np.arange(n))


def test_halt_enabled_without_failure(mc, fx):
    run = Run(mc, fx, 20, 4, [dict(output_len=1, tag=1.0)], halt=True)
    assert run() == 0
    assert run.first_error() == (0, -1, -1, 0)
    assert np.all(run.rep_failed_stage == -1) and np.all(run.rep_status == 0)


# ---- timing -----------------------------------------------------------------------------------

def test_timing_counts_calls_and_errors(mc, fx):
    # Stage 1's runner fails on replications 2 and 7; stage 2's binding fails on every
    # replication that reaches it; stage 3 is never reached.
    n = 10
    fail = np.zeros(n, dtype=np.int32)
    fail[[2, 7]] = -5
    run = Run(mc, fx, n, 1, [dict(output_len=2), dict(output_len=1, fail=fail),
                             dict(input_len=2, bindings=[gather(0, [2], 1, 0, 2)]),
                             dict(output_len=1)], timing=True)
    assert run() == 0
    assert run.stage_calls.tolist() == [10, 10, 8, 0]
    assert run.stage_errors.tolist() == [0, 2, 8, 0]
    assert np.all(run.stage_seconds[:3] >= 0.0) and run.stage_seconds[3] == 0.0
    assert run.rep_status.tolist() == [-5 if r in (2, 7) else BAD for r in range(n)]


def test_timing_rows_of_idle_threads_stay_zero(mc, fx):
    run = Run(mc, fx, 3, 8, [dict(output_len=1), dict(output_len=1)], timing=True)
    assert run() == 0
    calls = run.stage_calls.reshape(8, 2)
    assert calls.tolist() == [[1, 1]] * 3 + [[0, 0]] * 5
    assert np.all(run.stage_errors == 0)
    assert np.all(run.stage_seconds.reshape(8, 2)[3:] == 0.0)


def test_timing_off_leaves_arrays_alone(mc, fx):
    run = Run(mc, fx, 5, 2, [dict(output_len=1)])
    assert run() == 0
    assert np.all(run.stage_calls == -5) and np.all(run.stage_seconds == -5.0)
    run.desc.stage_seconds = run.desc.stage_calls = run.desc.stage_errors = None
    assert run() == 0


def test_timing_many_stages(mc, fx):
    # Rows longer than the per-thread accumulators are written in place.
    ns, n, nt = 40, 9, 3
    run = Run(mc, fx, n, nt, [dict(output_len=1)] * ns, timing=True)
    assert run() == 0
    assert np.array_equal(run.stage_calls.reshape(nt, ns), np.full((nt, ns), 3))


@pytest.mark.parametrize("broken_at", [None, 5, 130])
def test_many_bindings(mc, fx, broken_at):
    # Past the first hundred or so bindings of a run the rules are worked out at each call
    # instead of once per run; both must agree.
    n_bind = 135
    bindings = [fill(float(k), 1, 1, k) for k in range(n_bind)]
    if broken_at is not None:
        bindings[broken_at] = fill(1.0, 1, 1, n_bind)  # one past the input slice
    run = Run(mc, fx, 4, 2, [dict(input_len=n_bind, output_len=n_bind, bindings=bindings)])
    assert run() == 0
    if broken_at is None:
        assert np.array_equal(run.stages[0].result_store[:4], np.tile(np.arange(n_bind), (4, 1)))
        assert np.all(run.rep_failed_stage == -1)
    else:
        assert np.all(run.rep_status == BAD) and np.all(run.stages[0].calls == 0)
        # The bindings before the broken one have been applied.
        assert np.array_equal(run.stages[0].input[:broken_at], np.arange(broken_at))
