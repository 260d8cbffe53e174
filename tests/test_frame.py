"""Behaviour every module shares: import, argument binding, conversions, views, tracebacks.

Exercised through `_distributions`, the smallest module. Where the frame's conversions sit
behind NumPy, a stand-in `np` bound in the module namespace drives them (the module looks
`np` up at every call).
"""
import importlib
import inspect
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import traceback

import numpy as np
import pytest

NAME = "Kelvane._ckernels.distributions._distributions"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src", "Kelvane", "_ckernels")


@pytest.mark.parametrize("call, message", [
    (lambda d: d.ndtri_as241(0.1, 0.2),
     "ndtri_as241() takes exactly 1 positional argument (2 given)"),
    (lambda d: d.ndtri_as241(),
     "ndtri_as241() takes exactly 1 positional argument (0 given)"),
    (lambda d: d.ndtri_as241(0.5, p=0.5),
     "ndtri_as241() got multiple values for keyword argument 'p'"),
    (lambda d: d.ndtri_as241(q=0.5),
     "ndtri_as241() got an unexpected keyword argument 'q'"),
    (lambda d: d.erfinv_from_as241(**{"y": 0.1, "z": 1}),
     "erfinv_from_as241() got an unexpected keyword argument 'z'"),
    (lambda d: d.ndtri_as241_into(),
     "ndtri_as241_into() takes exactly 1 positional argument (0 given)"),
])
def test_argument_binding_messages(distributions, call, message):
    with pytest.raises(TypeError) as err:
        call(distributions)
    assert str(err.value) == message
    # Binding failures, like every other, carry the function's traceback entry.
    frames = [f.name for f in traceback.extract_tb(err.value.__traceback__)]
    assert frames[-1] == NAME + "." + message.split("(")[0]


def test_keyword_and_generic_call_paths(distributions):
    assert distributions.ndtri_as241(p=0.975) == pytest.approx(1.9599639845400536)
    assert distributions.ndtri_as241(*[0.5], **{}) == 0.0
    assert distributions.erfinv_from_as241(y=0.0) == pytest.approx(-0.3757445949145002)


def test_float_conversion_errors_are_pythons(distributions):
    with pytest.raises(TypeError):
        distributions.ndtri_as241("0.5")
    with pytest.raises(OverflowError):
        distributions.ndtri_as241(10**400)


def test_function_objects(distributions):
    for name in ("ndtri_as241", "erfinv_from_as241", "ndtri_as241_into"):
        fn = getattr(distributions, name)
        assert fn.__name__ == fn.__qualname__ == name
        assert fn.__module__ == NAME
    assert str(inspect.signature(distributions.ndtri_as241)) == "(p)"
    assert str(inspect.signature(distributions.erfinv_from_as241)) == "(y)"
    assert distributions.ndtri_as241.__doc__ == (
        "Inverse standard-normal CDF (probit). ``-inf`` at 0, ``+inf`` at 1.")
    assert distributions.ndtri_as241_into.__doc__ == (
        "Elementwise ndtri; returns a new float64 array shaped like ``p``.")


def test_namespace(distributions):
    public = [k for k in vars(distributions) if not k.startswith("__")]
    assert public == ["np", "ndtri_as241", "erfinv_from_as241", "ndtri_as241_into"]
    assert distributions.__test__ == {}
    assert distributions.np is np
    assert "thin shim" in distributions.__doc__.lower()


def test_reimport_returns_the_same_module(distributions):
    assert importlib.import_module(NAME) is distributions
    del sys.modules[NAME]
    try:
        again = importlib.import_module(NAME)
    finally:
        sys.modules[NAME] = distributions
    assert again is distributions
    assert importlib.reload(distributions) is distributions


def test_traceback_names_the_function(distributions):
    with pytest.raises(ValueError) as err:
        distributions.ndtri_as241_into("not a number")
    frames = [f.name for f in traceback.extract_tb(err.value.__traceback__)]
    assert NAME + ".ndtri_as241_into" in frames


# ---- a stand-in for NumPy ----------------------------------------------------------------------

class _Sized(np.ndarray):
    """An array whose `size` and `reshape` are what the test says."""
    fake_size = None
    fake_flat = None

    @property
    def size(self):
        return self.fake_size

    def reshape(self, *shape):
        if self.fake_flat is not None:
            return self.fake_flat
        return np.asarray(self).reshape(*shape)


class _FakeNumpy:
    def __init__(self, size=None, flat=None, out=None):
        self.size, self.flat, self.out = size, flat, out
        self.float64 = np.float64

    def ascontiguousarray(self, x, dtype):
        arr = np.ascontiguousarray(x, dtype=dtype).view(_Sized)
        arr.fake_size, arr.fake_flat = self.size, self.flat
        return arr

    def empty_like(self, x):
        return np.full(np.shape(x), 7.0) if self.out is None else self.out


@pytest.fixture
def fake_np(distributions, monkeypatch):
    def install(**kw):
        monkeypatch.setattr(distributions, "np", _FakeNumpy(**kw))
    return install


class _IntReturnsStr:
    def __int__(self):
        return "3"


@pytest.mark.parametrize("size, computed", [
    (2.9, True), (-2.9, True), (0.9, False), (-0.5, False), (True, True), (np.int32(3), True),
])
def test_int64_conversion_truncates_toward_zero(distributions, fake_np, size, computed):
    # A count that converts to 0 returns the fresh output untouched (no kernel call); any
    # other count runs the kernel over the views' own extents.
    fake_np(size=size)
    p = np.array([0.1, 0.5, 0.9])
    out = distributions.ndtri_as241_into(p)
    expected = [distributions.ndtri_as241(v) for v in p] if computed else [7.0] * 3
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("size, message", [
    ("3", "an integer is required"),
    (None, "an integer is required"),
    (_IntReturnsStr(), "__int__ returned non-int (type str)"),
])
def test_int64_conversion_errors(distributions, fake_np, size, message):
    fake_np(size=size)
    with pytest.raises(TypeError) as err:
        distributions.ndtri_as241_into(np.array([0.1]))
    assert str(err.value) == message


def test_int64_overflow_is_pythons(distributions, fake_np):
    fake_np(size=2**63)
    with pytest.raises(OverflowError):
        distributions.ndtri_as241_into(np.array([0.1]))


def test_kernel_count_comes_from_the_views(distributions, fake_np):
    # A lying `size` cannot make the kernel read or write past the arrays.
    fake_np(size=10**6)
    np.testing.assert_array_equal(distributions.ndtri_as241_into(np.array([0.5])), [0.0])
    fake_np(size=3, out=np.zeros(1))
    with pytest.raises(ValueError, match="as many elements"):
        distributions.ndtri_as241_into(np.array([0.1, 0.2, 0.3]))


@pytest.mark.parametrize("flat, message", [
    (np.zeros((2, 2)), "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (np.zeros(4, dtype=np.float32), "Buffer dtype mismatch, expected 'double' but got 'float'"),
    (np.zeros(4, dtype=np.int64), "Buffer dtype mismatch, expected 'double' but got 'long'"),
    (np.zeros(4, dtype=">f8"), "Big-endian buffer not supported on little-endian compiler"),
    (np.zeros(4, dtype=np.complex128),
     "Buffer dtype mismatch, expected 'double' but got 'complex double'"),
])
def test_view_checks(distributions, fake_np, flat, message):
    fake_np(size=4, flat=flat)
    with pytest.raises(ValueError) as err:
        distributions.ndtri_as241_into(np.zeros(4))
    assert str(err.value) == message


class _Subclass(np.ndarray):
    pass


def _read_only(a):
    a.setflags(write=False)
    return a


@pytest.mark.parametrize("flat", [
    np.full(4, 0.5), _read_only(np.full(4, 0.5)), np.full(8, 0.5)[::2], np.zeros((2, 2)),
    np.zeros(4, dtype=np.float32), np.zeros(4, dtype=">f8"), np.zeros(4, dtype=np.int64),
], ids=["plain", "read-only", "strided", "2-D", "float32", "big-endian", "int64"])
def test_exact_arrays_and_subclasses_are_viewed_alike(distributions, fake_np, flat):
    # Exact ndarrays are read from their own fields, anything else through the buffer
    # protocol: results and refusals must not tell them apart.
    outcomes = []
    for arr in (flat, flat.view(_Subclass)):
        fake_np(size=4, flat=arr)
        try:
            outcomes.append(distributions.ndtri_as241_into(np.zeros(4)).tolist())
        except ValueError as exc:
            outcomes.append(str(exc))
    assert outcomes[0] == outcomes[1]


def test_view_refuses_non_contiguous_through_numpy(distributions, fake_np):
    fake_np(size=4, flat=np.zeros(8)[::2])
    with pytest.raises(ValueError, match="contiguous"):
        distributions.ndtri_as241_into(np.zeros(4))


def test_np_is_looked_up_at_call_time(distributions, monkeypatch):
    monkeypatch.delattr(distributions, "np")
    with pytest.raises(NameError) as err:
        distributions.ndtri_as241_into([0.5])
    assert str(err.value) == "name 'np' is not defined"
    import builtins
    monkeypatch.setattr(builtins, "np", np, raising=False)
    np.testing.assert_array_equal(distributions.ndtri_as241_into([0.5]), [0.0])


def test_np_dropped_during_a_call_stays_alive(distributions, monkeypatch):
    # Fetching ascontiguousarray drops the module's only reference to `np`; the call still
    # reads float64 from it, then finds no `np` for empty_like.
    class Vanishing:
        float64 = np.float64

        def __getattr__(self, name):
            vars(distributions).pop("np", None)
            return getattr(np, name)

    monkeypatch.setattr(distributions, "np", Vanishing())
    with pytest.raises(NameError, match="name 'np' is not defined"):
        distributions.ndtri_as241_into([0.5])


def test_misaligned_input_is_read_through_an_aligned_copy(distributions, misaligned):
    p = misaligned([[0.1, 0.5], [0.975, 0.0]])
    before = p.copy()
    out = distributions.ndtri_as241_into(p)
    np.testing.assert_array_equal(out, distributions.ndtri_as241_into(before))
    np.testing.assert_array_equal(p, before)
    assert out.ctypes.data % 8 == 0


def test_misaligned_output_is_refused(distributions, fake_np, misaligned):
    # An array the kernel writes cannot be copied behind the caller's back.
    fake_np(size=3, out=misaligned(np.zeros(3)))
    with pytest.raises(ValueError) as err:
        distributions.ndtri_as241_into(np.array([0.1, 0.2, 0.3]))
    assert str(err.value) == "Buffer not aligned for 'double' access."


_NAMES_SNIPPET = """
#include "_common/pyframe.hpp"
using namespace kvn::py;
constexpr Param f_params[] = {{"eps"}, {"X"}, {"lags", Kind::Int64}};
PyObject *f(Call &c)
{
    KVN_NAMES(f, %s);
    return c.obj(P::X);
}
"""


@pytest.mark.parametrize("names, compiles", [
    ("eps, X, lags", True), ("eps, lags, X", False), ("eps, X", False), ("eps, X, lag", False),
])
def test_parameter_names_are_checked_against_the_table(tmp_path, names, compiles):
    cxx = shutil.which(os.environ.get("CXX", "g++"))
    if cxx is None or not os.path.isdir(SRC):
        pytest.skip("needs the source tree and a C++ compiler")
    src = tmp_path / "names.cpp"
    src.write_text(_NAMES_SNIPPET % names)
    result = subprocess.run([cxx, "-std=c++17", "-fsyntax-only",
                             f"-I{sysconfig.get_paths()['include']}", f"-I{SRC}",
                             f"-I{SRC}/include", str(src)], capture_output=True, text=True)
    assert (result.returncode == 0) == compiles, result.stderr
    if not compiles:
        assert "KVN_NAMES(f, ...) differs from f_params" in result.stderr


# ---- import in other settings --------------------------------------------------------------

def test_second_interpreter_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    code = textwrap.dedent(f"""
        import _xxsubinterpreters as interpreters
        import {NAME}
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import {NAME}")
        except Exception as exc:
            print(type(exc).__name__, exc)
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert "ImportError" in result.stdout, result.stdout + result.stderr
    assert ("Interpreter change detected - this module can only be loaded into one interpreter "
            "per process.") in result.stdout


def _build_with_claimed_version(tmp_path, version):
    """Compiles `_distributions` claiming another Python version, in its own package tree."""
    cxx = shutil.which(os.environ.get("CXX", "g++"))
    if cxx is None or not os.path.isdir(SRC):
        pytest.skip("needs the source tree and a C++ compiler")
    major, minor = version
    pkg = tmp_path / "Kelvane" / "_ckernels" / "distributions"
    pkg.mkdir(parents=True)
    for d in (tmp_path / "Kelvane", tmp_path / "Kelvane" / "_ckernels", pkg):
        (d / "__init__.py").write_text("")
    out = pkg / ("_distributions" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run([cxx, "-std=c++17", "-O0", "-shared", "-fPIC", "-fvisibility=hidden",
                    f"-DKVN_COMPILED_PY_MAJOR={major}", f"-DKVN_COMPILED_PY_MINOR={minor}",
                    f"-I{sysconfig.get_paths()['include']}", f"-I{np.get_include()}",
                    f"-I{SRC}", f"-I{SRC}/include", f"{SRC}/_common/pyframe.cpp", f"{SRC}/_common/as241.cpp",
                    f"{SRC}/distributions/_distributions.cpp", "-o", str(out)], check=True)
    return tmp_path


def test_version_mismatch_warns_once_and_loads(tmp_path):
    tree = _build_with_claimed_version(tmp_path, (3, 12))
    code = textwrap.dedent(f"""
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import {NAME} as d
        print(d.ndtri_as241(0.5))
        for w in caught:
            print(w.category.__name__, w.message)
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=str(tree)), check=True)
    rt = sys.version_info
    assert result.stdout.splitlines() == [
        "0.0",
        f"RuntimeWarning compile time Python version 3.12 of module '{NAME}' does not match "
        f"runtime version {rt.major}.{rt.minor}",
    ]


def test_version_warning_as_error_fails_the_import(tmp_path):
    tree = _build_with_claimed_version(tmp_path, (3, 12))
    code = f"import {NAME}"
    result = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c", code],
                            capture_output=True, text=True, env=dict(os.environ,
                                                                     PYTHONPATH=str(tree)))
    assert result.returncode != 0
    assert "RuntimeWarning: compile time Python version 3.12" in result.stderr


def test_matching_version_imports_silently():
    code = f"import warnings; warnings.simplefilter('error'); import {NAME}"
    subprocess.run([sys.executable, "-c", code], check=True,
                   env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
