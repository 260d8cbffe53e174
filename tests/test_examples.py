"""The README's demonstration runs end to end and reports sound numbers."""
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_dsge_workflow():
    script = os.path.join(ROOT, "examples", "dsge_workflow.py")
    run = subprocess.run([sys.executable, script, "--reps", "400", "--threads", "2"],
                         capture_output=True, text=True, timeout=300)
    if run.returncode == 1 and run.stdout.startswith("this build lacks"):
        pytest.skip(run.stdout.strip())
    assert run.returncode == 0, run.stdout + run.stderr
    out = run.stdout
    assert "status 0; the model is determinate" in out
    assert not re.findall(r"-0\.0+(?:e[+-]0+)?(?!\d)", out), "a zero printed with its sign"
    assert "engine status 0, failed replications 0" in out
    # Under the true model the Ljung-Box test rejects about 5% of 400 samples.
    rate = float(re.search(r"Ljung-Box Q\(8\) at 5%: ([\d.]+)%", out).group(1))
    assert 1.0 < rate < 10.0
    p_values = re.findall(r"^  \S.*?\s+[\d.]+\s+([\d.]+)   ", out, flags=re.M)
    assert len(p_values) == 5 and all(0.0 <= float(p) <= 1.0 for p in p_values)
