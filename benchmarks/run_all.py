"""Runs every benchmarks/bench_*.py and writes benchmarks/RESULTS.md.

    PYTHONPATH=build/dev/stage python3 benchmarks/run_all.py [--quick] [bench_kalman ...]

Each script runs in its own process (each pins its peer's BLAS before importing NumPy) and
reports its targeted cases through `_report.record`, which appends them to a temporary file
named by KVN_BENCH_RECORD. A script that fails is listed as failed; the others still run.
With names, only those scripts run and RESULTS.md keeps the other scripts' last rows.

Only a full run replaces the committed RESULTS.md and the rows behind it (.results.jsonl).
A quick run prints its table and writes it beside them, to RESULTS.quick.md and
.results.quick.jsonl, which git ignores.
"""
import argparse
import datetime
import glob
import json
import os
import platform
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def outputs(quick):
    """The table and the rows behind it (kept for partial reruns) of a full or quick run."""
    suffix = ".quick" if quick else ""
    return (os.path.join(HERE, f"RESULTS{suffix}.md"),
            os.path.join(HERE, f".results{suffix}.jsonl"))


def child_env(record_path, quick):
    env = dict(os.environ, KVN_BENCH_RECORD=record_path, KVN_BENCH_QUICK="1" if quick else "0")
    # A forced core type or cache size would hold the peer's BLAS to a slower kernel.
    env.pop("OPENBLAS_CORETYPE", None)
    env.pop("OPENBLAS_L2_SIZE", None)
    return env


def run(script, quick):
    fd, path = tempfile.mkstemp(suffix=".jsonl")
    os.close(fd)
    t0 = time.perf_counter()
    try:
        proc = subprocess.run([sys.executable, script], env=child_env(path, quick),
                              capture_output=True, text=True)
        sys.stdout.write(proc.stdout)
        sys.stderr.write(proc.stderr[-4000:])
        with open(path) as f:
            rows = [json.loads(line) for line in f if line.strip()]
    finally:
        os.unlink(path)
    name = os.path.basename(script)
    for row in rows:
        row["script"] = name
    return rows, proc.returncode, time.perf_counter() - t0


def fmt_time(s):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


def revision():
    try:
        return subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def table(rows, failed, quick, load, rerun=None):
    blas = sorted({r["blas_threads"] for r in rows if r.get("blas_threads") is not None})
    targeted = [r for r in rows if r["target"] is not None]
    lines = [
        "# Benchmark results",
        "",
        f"Written by `python3 benchmarks/run_all.py{' --quick' if quick else ''}` on "
        f"{datetime.date.today().isoformat()} at revision {revision()}: {platform.machine()}, "
        f"{os.cpu_count()} cores, Python {platform.python_version()}; BLAS threads seen by "
        f"the peers: {', '.join(map(str, blas)) or 'unknown'}; load average "
        f"{load[0]:.1f} before and {os.getloadavg()[0]:.1f} after the run (figures taken on "
        f"a busy machine are noisy).",
        "",
        *([f"This pass reran {', '.join(rerun)}; the other rows are from an earlier run.", ""]
          if rerun else []),
        "Ours and the peer run on the same data in one process; each time is the best of "
        "several repeats. The ratio is the peer's time over ours (above 1: we are faster). "
        f"{sum(r['met'] for r in targeted)} of {len(targeted)} targets met.",
        "",
        "| case | ours | peer | peer time | ratio | target | met |",
        "|---|---:|---|---:|---:|---:|:---:|",
    ]
    script = None
    for r in rows:
        if r["script"] != script:
            script = r["script"]
            lines.append(f"| **{script}** | | | | | | |")
        target = "" if r["target"] is None else f">= {r['target']:g}x"
        ratio = f"{r['ratio']:.3f}x" if r["ratio"] < 10 else f"{r['ratio']:.0f}x"
        met = "" if r["met"] is None else ("yes" if r["met"] else "**no**")
        case = r["case"] + (f" ({r['note']})" if r.get("note") else "")
        lines.append(f"| {case} | {fmt_time(r['ours_seconds'])} | {r['peer']} | "
                     f"{fmt_time(r['peer_seconds'])} | {ratio} | {target} | {met} |")
    if failed:
        lines += ["", "Scripts that failed: " + ", ".join(failed) + "."]
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sizes and fewer repeats")
    ap.add_argument("only", nargs="*", help="script names to run (default: all)")
    args = ap.parse_args()
    scripts = sorted(glob.glob(os.path.join(HERE, "bench_*.py")))
    if args.only:
        wanted = {n.removesuffix(".py") for n in args.only}
        scripts = [s for s in scripts if os.path.basename(s)[:-3] in wanted]
    results, state = outputs(args.quick)
    kept = []
    if args.only and os.path.exists(state):
        names = {os.path.basename(s) for s in scripts}
        with open(state) as f:
            kept = [r for r in map(json.loads, f) if r["script"] not in names]
    rows, failed, load = list(kept), [], os.getloadavg()
    for script in scripts:
        print(f"== {os.path.basename(script)}", flush=True)
        got, rc, seconds = run(script, args.quick)
        print(f"   ({seconds:.0f} s)", flush=True)
        rows += got
        if rc != 0:
            failed.append(os.path.basename(script))
    rows.sort(key=lambda r: r["script"])
    with open(state, "w") as f:
        f.writelines(json.dumps(r) + "\n" for r in rows)
    text = table(rows, failed, args.quick, load,
                 [os.path.basename(s) for s in scripts] if kept else None)
    with open(results, "w") as f:
        f.write(text)
    if args.quick:
        print("\n" + text, end="")
    print(f"\nwrote {os.path.relpath(results)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
