import ctypes as ct
import importlib
import os
import subprocess
import sys
import sysconfig

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import kvn_ctypes  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
INCLUDE = os.path.join(os.path.dirname(HERE), "src", "Kelvane", "_ckernels", "include")

MODULES = {
    "distributions": "Kelvane._ckernels.distributions._distributions",
    "gainloop": "Kelvane._ckernels.kalman._gainloop",
    "probes": "Kelvane._ckernels.diag._probes",
    "mc_tests": "Kelvane._ckernels.monte_carlo._tests",
    "mc_arena": "Kelvane._ckernels.monte_carlo._arena",
}


def _module(key):
    return importlib.import_module(MODULES[key])


@pytest.fixture(scope="session")
def distributions():
    return _module("distributions")


@pytest.fixture(scope="session")
def gainloop():
    return _module("gainloop")


@pytest.fixture(scope="session")
def probes():
    return _module("probes")


@pytest.fixture(scope="session")
def mc_tests():
    return _module("mc_tests")


@pytest.fixture(scope="session")
def mc_arena():
    return _module("mc_arena")


@pytest.fixture(scope="session")
def core(distributions):
    """The numerical core through the smallest module that carries it."""
    return kvn_ctypes.load(distributions)


@pytest.fixture(scope="session")
def c_fixture(tmp_path_factory):
    """Compiles tests/fixtures/NAME.c into a shared library and loads it."""
    built = {}

    def build(name):
        if name not in built:
            out = tmp_path_factory.mktemp("fixtures") / f"{name}.so"
            src = os.path.join(HERE, "fixtures", f"{name}.c")
            cc = os.environ.get("CC", "cc")
            subprocess.run([cc, "-O2", "-shared", "-fPIC", f"-I{INCLUDE}", src, "-o", str(out)],
                           check=True)
            built[name] = ct.CDLL(str(out))
        return built[name]

    return build


@pytest.fixture(scope="session")
def misaligned():
    """A writable C-contiguous float64 copy of `a` whose data sits one byte off alignment."""
    import numpy as np

    def make(a):
        a = np.asarray(a, dtype=np.float64)
        raw = np.frombuffer(bytearray(a.nbytes + 1), dtype=np.uint8)
        out = raw[1:].view(np.float64).reshape(a.shape)
        out[...] = a
        assert out.ctypes.data % 8 != 0 and out.flags.c_contiguous and out.flags.writeable
        return out

    return make


class CountingNumpy:
    """Stands in for `np` in a module namespace and counts the arrays it allocates; `arrays`
    lists each as (allocator, shape, dtype name), in order."""

    def __init__(self):
        import numpy
        self._np = numpy
        self.allocations = 0
        self.arrays = []

    def __getattr__(self, name):
        attr = getattr(self._np, name)
        if name in ("empty", "zeros", "empty_like"):
            def counted(*args, **kwargs):
                self.allocations += 1
                out = attr(*args, **kwargs)
                self.arrays.append((name, out.shape, out.dtype.name))
                return out
            return counted
        return attr


@pytest.fixture
def counting_np(monkeypatch):
    """Rebinds `np` in the given module to a CountingNumpy for the test; returns it."""
    def install(module):
        counting = CountingNumpy()
        monkeypatch.setattr(module, "np", counting)
        return counting

    return install


# ---- model solver -------------------------------------------------------------------------------

@pytest.fixture(scope="session")
def solver(mc_tests):
    """The exported solver kernels, through a module that carries every family."""
    return kvn_ctypes.load(mc_tests)


@pytest.fixture(scope="session")
def models(c_fixture):
    """The compiled test models of tests/fixtures/models.c, with their call counters."""
    import solution_models
    return solution_models.fixture_counters(c_fixture("models"))
