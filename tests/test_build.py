"""Properties of the built modules: what each exports, and what the compiler emitted."""
import ctypes as ct
import importlib
import os
import shutil
import subprocess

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
