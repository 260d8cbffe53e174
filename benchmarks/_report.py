"""The one place where a benchmark states a result that has a speed target.

`record(...)` prints a line; when KVN_BENCH_RECORD names a file it also appends the result
as one JSON line there, which `run_all.py` gathers into RESULTS.md. A script stays runnable
on its own: without the variable nothing is written.

`quick()` is true when the script was asked for a short run (`--quick` on its command line
or KVN_BENCH_QUICK=1 from `run_all.py --quick`).
"""
import json
import os
import sys

RECORD_ENV = "KVN_BENCH_RECORD"
QUICK_ENV = "KVN_BENCH_QUICK"


def quick():
    return "--quick" in sys.argv[1:] or os.environ.get(QUICK_ENV) == "1"


def blas_threads():
    """The thread count of the BLAS that NumPy loaded in this process, as the peers see it."""
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return None
    counts = [p["num_threads"] for p in threadpool_info() if p.get("user_api") == "blas"]
    return max(counts) if counts else None


def record(case, ours_seconds, peer_name, peer_seconds, target_ratio=None, note=""):
    """One case: our time and the peer's (seconds, any common unit), the speed ratio
    peer / ours and whether it reaches `target_ratio` (None when the case has no target)."""
    ratio = peer_seconds / ours_seconds if ours_seconds > 0 else float("inf")
    met = None if target_ratio is None else bool(ratio >= target_ratio)
    verdict = "" if met is None else (
        f"   target >= {target_ratio:g}x {'met' if met else 'NOT met'}")
    print(f"  [{case}] ours {ours_seconds * 1e6:.3f} us, {peer_name} "
          f"{peer_seconds * 1e6:.3f} us, ratio {ratio:.2f}x{verdict}")
    path = os.environ.get(RECORD_ENV)
    if path:
        line = dict(script=os.path.basename(sys.argv[0]), case=case,
                    ours_seconds=ours_seconds, peer=peer_name, peer_seconds=peer_seconds,
                    ratio=ratio, target=target_ratio, met=met, note=note,
                    blas_threads=blas_threads())
        with open(path, "a") as f:
            f.write(json.dumps(line) + "\n")
    return ratio
