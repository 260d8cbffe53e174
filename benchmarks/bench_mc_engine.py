"""Replication engine throughput, parallel efficiency and per-stage overhead.

    PYTHONPATH=build/dev/stage python3 benchmarks/bench_mc_engine.py [--quick]

1. Scaling: a two-stage compute-bound pipeline (each stage a few microseconds of arithmetic,
   a fill and a gather binding, one output and one status row stored per replication) at 1,
   2, 4 and all threads: replications per second and efficiency R(t) / (t R(1)) of
   kvn_mc_run, beside the same work in a bare OpenMP loop (the peer: same bindings, runner
   calls and store copies, no validation, rules, halting or timing), which shows what the
   machine itself allows; once with one-element status slices (adjacent threads' slices
   share a cache line) and once with slices padded to a cache line.
2. Overhead: the same pipeline shape with a no-op runner; nanoseconds per stage per
   replication of kvn_mc_run against the peer's loop, on one thread and on all threads.

No speed target: the report carries the engine against the plain loop on all threads.
"""
import argparse
import ctypes as ct
import os
import subprocess
import sys
import tempfile
import time

# NumPy's BLAS threads spin after use and would compete with the engine's threads.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))
import kvn_ctypes as K  # noqa: E402
from _report import quick, record  # noqa: E402
from Kelvane._ckernels.monte_carlo import _tests  # noqa: E402

INCLUDE = os.path.join(ROOT, "src", "Kelvane", "_ckernels", "include")


class BenchPayload(ct.Structure):
    _fields_ = [("iters", ct.c_int64), ("n_in", ct.c_int64), ("n_out", ct.c_int64)]


def build_runners(tmp):
    out = os.path.join(tmp, "bench_mc_engine.so")
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-fopenmp", "-shared", "-fPIC",
                    f"-I{INCLUDE}",
                    os.path.join(HERE, "bench_mc_engine.c"), "-o", out], check=True)
    lib = ct.CDLL(out)
    for name in ("bench_plain_loop", "bench_plain_parallel"):
        getattr(lib, name).restype = None
        getattr(lib, name).argtypes = [ct.POINTER(K.kvn_mc_run_desc)]
    return lib


class Pipeline:
    """Two stages: stage 0 takes a fill and a per-replication gather from an external
    buffer, stage 1 a gather from stage 0's output and a fill; both store every row."""

    def __init__(self, runner, n_reps, n_threads, iters, status_len=1):
        self.keep = []
        self.data = np.linspace(0.1, 1.0, n_reps * 8)
        s0 = self._stage(runner, n_reps, n_threads, iters, in_len=16, out_len=8,
                         status_len=status_len, bindings=[
                             self._binding(-1, fill=0.5, n_cols=4, dst_offset=0),
                             self._binding(-2, cols=range(8), src_stride=8, dst_offset=4,
                                           external=self.data, rep_stride=8, per_rep=1)])
        s1 = self._stage(runner, n_reps, n_threads, iters, in_len=12, out_len=4,
                         status_len=status_len, bindings=[
                             self._binding(0, cols=[7, 6, 5, 4, 3, 2, 1, 0], src_stride=8,
                                           dst_offset=0),
                             self._binding(-1, fill=0.25, n_cols=4, dst_offset=8)])
        self.stages = (K.kvn_mc_stage * 2)(s0, s1)
        self.rep_failed = np.zeros(n_reps, dtype=np.int64)
        self.rep_status = np.zeros(n_reps, dtype=np.int64)
        self.desc = K.kvn_mc_run_desc(
            stages=self.stages, n_stages=2, n_reps=n_reps, n_threads=n_threads,
            rep_failed_stage=K.ptr(self.rep_failed, K.i64p),
            rep_status=K.ptr(self.rep_status, K.i64p))

    def _binding(self, source, cols=None, n_cols=None, fill=0.0, src_stride=1, dst_offset=0,
                 external=None, rep_stride=0, per_rep=0):
        b = K.kvn_mc_binding(source=source, fill=fill, src_stride=src_stride, n_rows=1,
                             dst_offset=dst_offset, external_rep_stride=rep_stride,
                             per_rep=per_rep)
        if cols is not None:
            c = np.array(list(cols), dtype=np.int64)
            self.keep.append(c)
            b.cols, n_cols = K.ptr(c, K.i64p), len(c)
        b.n_cols = b.dst_stride = n_cols
        if external is not None:
            b.external = K.ptr(external)
        return b

    def _stage(self, runner, n_reps, nt, iters, in_len, out_len, status_len, bindings):
        # Each area is its own allocation, as a caller would lay it out.
        arrays = dict(input=np.zeros(nt * in_len), output=np.zeros(nt * out_len),
                      status=np.zeros(nt * status_len, dtype=np.int64),
                      result_store=np.zeros((n_reps, out_len)),
                      status_store=np.zeros((n_reps, status_len), dtype=np.int64),
                      row_index=np.arange(n_reps, dtype=np.int64))
        payload = BenchPayload(iters=iters, n_in=in_len, n_out=out_len)
        bind = (K.kvn_mc_binding * len(bindings))(*bindings)
        self.keep += [arrays, payload, bind]
        return K.kvn_mc_stage(
            runner=K.kvn_mc_runner_fn(ct.cast(runner, ct.c_void_p).value),
            input=K.ptr(arrays["input"]), output=K.ptr(arrays["output"]),
            status=K.ptr(arrays["status"], K.i64p),
            result_store=K.ptr(arrays["result_store"]),
            status_store=K.ptr(arrays["status_store"], K.i64p),
            row_index=K.ptr(arrays["row_index"], K.i64p), input_len=in_len,
            output_len=out_len, status_len=status_len, result_store_len=out_len,
            status_store_len=status_len,
            payload=ct.cast(ct.pointer(payload), ct.c_void_p), bindings=bind, n_bindings=2)


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    args.quick = args.quick or quick()
    repeat = 3 if args.quick else 5
    mc = K.load(_tests)
    all_threads = os.cpu_count() or 1
    threads = sorted({1, 2, 4, all_threads})
    with tempfile.TemporaryDirectory() as tmp:
        lib = build_runners(tmp)

        # Calibrate the compute stage to a few microseconds.
        probe = Pipeline(lib.bench_compute, 2000, 1, iters=1000)
        per_rep = best_of(lambda: mc.kvn_mc_run(ct.byref(probe.desc)), 3) / 2000
        iters = max(1, int(1000 * 6e-6 / per_rep))  # about 3 us per stage
        n_reps = 40000 if args.quick else 200000
        print(f"compute pipeline: 2 stages, {iters} rounds each; {n_reps} replications")
        for status_len, label in [(1, "status slices 8 B apart"),
                                  (8, "status slices padded to 64 B")]:
            print(f"\n  {label}")
            print(f"  {'threads':>7} {'engine reps/s':>14} {'eff':>6} {'peer reps/s':>12} "
                  f"{'eff':>6} {'engine/peer':>11}")
            r1 = p1 = None
            for nt in threads:
                p = Pipeline(lib.bench_compute, n_reps, nt, iters, status_len=status_len)
                assert mc.kvn_mc_run(ct.byref(p.desc)) == 0
                assert np.all(p.rep_failed == -1)
                rate = n_reps / best_of(lambda: mc.kvn_mc_run(ct.byref(p.desc)), repeat)
                peer = n_reps / best_of(lambda: lib.bench_plain_parallel(ct.byref(p.desc)),
                                        repeat)
                r1, p1 = r1 or rate, p1 or peer
                print(f"  {nt:>7} {rate:>14.0f} {rate / (nt * r1):>6.3f} {peer:>12.0f} "
                      f"{peer / (nt * p1):>6.3f} {rate / peer:>11.3f}")
                if nt == all_threads:
                    record(f"kvn_mc_run compute pipeline, {nt} threads, {8 * status_len} B "
                           f"status, per replication", 1 / rate, "plain OpenMP loop", 1 / peer,
                           note=f"efficiency {rate / (nt * r1):.3f}")

        n_reps = 400000 if args.quick else 2000000
        per = 1e9 / (2 * n_reps)
        print(f"\nno-op runner, 2 stages x 2 bindings, {n_reps} replications: "
              f"ns per stage per replication (wall clock / (stages x replications))")
        print(f"  {'threads':>7} {'status':>6} {'engine':>8} {'peer':>8} {'ratio':>6} "
              f"{'engine, timing on':>18}")
        for nt, status_len in [(1, 1), (all_threads, 1), (all_threads, 8)]:
            p = Pipeline(lib.bench_noop, n_reps, nt, 0, status_len=status_len)
            peer_fn = lib.bench_plain_loop if nt == 1 else lib.bench_plain_parallel
            engine = best_of(lambda: mc.kvn_mc_run(ct.byref(p.desc)), repeat)
            plain = best_of(lambda: peer_fn(ct.byref(p.desc)), repeat)
            timing = (np.zeros(2 * nt), np.zeros(2 * nt, dtype=np.int64),
                      np.zeros(2 * nt, dtype=np.int64))
            p.desc.timing = 1
            p.desc.stage_seconds = K.ptr(timing[0])
            p.desc.stage_calls = K.ptr(timing[1], K.i64p)
            p.desc.stage_errors = K.ptr(timing[2], K.i64p)
            timed = best_of(lambda: mc.kvn_mc_run(ct.byref(p.desc)), repeat)
            assert timing[1].sum() == 2 * n_reps
            record(f"kvn_mc_run no-op stage, {nt} threads, {8 * status_len} B status, "
                   f"per stage", engine / (2 * n_reps), "plain OpenMP loop",
                   plain / (2 * n_reps))
            print(f"  {nt:>7} {8 * status_len:>4} B {engine * per:>8.1f} {plain * per:>8.1f} "
                  f"{engine / plain:>6.2f} {timed * per:>18.1f}")


if __name__ == "__main__":
    main()
