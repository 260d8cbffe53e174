"""Properties of the built modules: what each exports, and what the compiler emitted."""
import ctypes as ct
import importlib
import os
import shutil
import subprocess
import sys
import sysconfig
from statistics import NormalDist

import pytest

import Kelvane
from conftest import MODULES

# One kernel of each family, and the modules that must carry it.
FAMILY_PROBES = {
    "kvn_ndtri_as241": {"distributions", "gainloop", "probes", "mc_tests", "mc_arena"},
    "kvn_chol": {"distributions", "gainloop", "probes", "mc_tests", "mc_arena"},
    "c128_lu_factor": {"distributions", "gainloop", "probes", "mc_tests", "mc_arena"},
    "kf_hot_loop": {"gainloop", "mc_tests", "mc_arena"},
    "kvn_bg_stat": {"probes", "mc_tests", "mc_arena"},
    "kvn_mc_run": {"mc_tests", "mc_arena"},
    "kvn_mc_shock_draw": {"mc_tests", "mc_arena"},
    # NumPy's distribution fills, linked from its npyrandom library and re-exported
    "random_standard_normal_fill": {"mc_tests", "mc_arena"},
    "kvn_steady_state_newton": {"mc_tests", "mc_arena"},
}


def _built(key):
    try:
        return importlib.import_module(MODULES[key])
    except ImportError:
        pytest.skip(f"{MODULES[key]} is not built")


@pytest.mark.parametrize("key", sorted(MODULES))
def test_each_module_exports_exactly_its_families(key):
    lib = ct.CDLL(_built(key).__file__)
    for symbol, carriers in FAMILY_PROBES.items():
        assert hasattr(lib, symbol) == (key in carriers), symbol


@pytest.mark.parametrize("key", sorted(MODULES))
def test_no_unrequested_fused_add_sub(key):
    # Some GCC releases fuse a lane pair (a*r + b, b*r - a) into vfmaddsub/vfmsubadd even
    # under -ffp-contract=off, which changes results in the last bits. Nothing in the kernels
    # asks for that instruction, so its presence means the compiler fused on its own.
    objdump = shutil.which("objdump")
    if objdump is None:
        pytest.skip("objdump is not installed")
    text = subprocess.run([objdump, "-d", "--no-show-raw-insn", _built(key).__file__],
                          capture_output=True, text=True, check=True).stdout
    fused = [line for line in text.splitlines()
             if "vfmaddsub" in line or "vfmsubadd" in line]
    assert not fused, fused[:5]


@pytest.mark.parametrize("compiler, std", [
    ("cc", "-std=c99"), ("cc", "-std=c11"), ("c++", "-std=c++17"),
])
def test_installed_headers_compile_cleanly(tmp_path, compiler, std):
    # C callers build against the header set shipped inside the package.
    if shutil.which(compiler) is None:
        pytest.skip(f"{compiler} is not installed")
    include = os.path.join(os.path.dirname(Kelvane.__file__), "_ckernels", "include")
    src = tmp_path / ("use.c" if compiler == "cc" else "use.cpp")
    src.write_text("#include <kelvane.h>\nint main(void) { return kvn_ndtri_as241(0.5) != 0.0; }\n")
    subprocess.run([compiler, std, "-Wall", "-Wextra", "-pedantic", "-Werror", "-fsyntax-only",
                    f"-I{include}", str(src)], check=True)


C_CALLER = r"""
#include <stdio.h>
#include <kelvane.h>
int main(void)
{
    double p[3] = {0.025, 0.5, 0.975}, z[3];
    kvn_ndtri_as241_into(p, 3, z);
    kvn_mc_shock_spec spec = {0};
    spec.T = 7;
    spec.max_cols = 3;
    printf("%.17g %.17g %.17g %lld\n", z[0], z[1], z[2],
           (long long)kvn_mc_shock_scratch_size(&spec));
    return 0;
}
"""


def test_c_program_links_a_module_with_the_python_runtime(tmp_path):
    # The way the README gives: the module's library plus python3-config's embedding flags
    # (its binding code refers to Py* symbols, which the kernels never call).
    version = sysconfig.get_config_var("VERSION")
    config = os.path.join(sys.base_prefix, "bin", f"python{version}-config")
    if shutil.which("cc") is None or not os.path.exists(config):
        pytest.skip("no C compiler or no python-config")
    module = _built("mc_tests").__file__
    ldflags = subprocess.run([config, "--embed", "--ldflags"], capture_output=True, text=True,
                             check=True).stdout.split()
    # the sanitizer build's modules need their runtime at link time too
    sanitized = "libasan" in os.environ.get("LD_PRELOAD", "")
    sanitize = ["-fsanitize=address,undefined"] if sanitized else []
    src, exe = tmp_path / "prog.c", tmp_path / "prog"
    src.write_text(C_CALLER)
    include = os.path.join(os.path.dirname(Kelvane.__file__), "_ckernels", "include")
    libdir = os.path.dirname(module)
    subprocess.run(["cc", str(src), f"-I{include}", f"-L{libdir}",
                    f"-l:{os.path.basename(module)}", *ldflags, f"-Wl,-rpath,{libdir}",
                    *sanitize, "-o", str(exe)], check=True)
    out = subprocess.run([str(exe)], capture_output=True, text=True, check=True).stdout.split()
    z = [float(v) for v in out[:3]]
    ref = [NormalDist().inv_cdf(q) for q in (0.025, 0.5, 0.975)]  # AS 241 in the stdlib
    assert z == pytest.approx(ref, rel=1e-15, abs=1e-300) and out[3] == "21"
