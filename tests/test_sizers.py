"""Every exported sizer survives absurd dimensions.

Sizers take dimensions nobody has validated yet (the Monte Carlo planner and outside callers
pass them straight through), so their arithmetic wraps instead of overflowing: any value may
come back, but the call must return. The sizers are read from the public headers, so that a
new one is checked without being listed here: those taking integers, and those taking one
record, whose integer fields are swept the same way.
"""
import ctypes as ct
import glob
import os
import re

import pytest

import kvn_ctypes
from conftest import INCLUDE

I64_MIN, I64_MAX = -2**63, 2**63 - 1
I32_MIN, I32_MAX = -2**31, 2**31 - 1
ABSURD = {"int64_t": [I64_MIN, I64_MAX, -1, 2**32, 2**62],
          "int32_t": [I32_MIN, I32_MAX, -1]}
SMALL = {"int64_t": 2, "int32_t": 1}
# Counts a table of n flags, so its n cannot be absurd.
EXCLUDED = {"kvn_pencil_dim"}

_PROTOTYPE = re.compile(r"KVN_API\s+[\w\s\*]+?\b(\w+_size)\s*\(([^)]*)\)\s*;", re.S)


def _header_prototypes():
    for path in sorted(glob.glob(os.path.join(INCLUDE, "kelvane", "*.h"))):
        with open(path) as f:
            text = re.sub(r"/\*.*?\*/", " ", f.read(), flags=re.S)
        for name, params in _PROTOTYPE.findall(text):
            if name not in EXCLUDED:
                yield name, params


def header_sizers():
    """(name, argument types) of every header sizer taking integers only."""
    found = {}
    for name, params in _header_prototypes():
        types = [" ".join(p.split()[:-1]) for p in params.split(",") if p.strip()]
        if types and all(t in ABSURD for t in types):
            found[name] = types
    return found


def record_sizers():
    """(name, ctypes record) of every header sizer taking one record by pointer."""
    found = {}
    for name, params in _header_prototypes():
        m = re.fullmatch(r"\s*const\s+(kvn_\w+)\s*\*\s*\w+\s*", params)
        if m:
            found[name] = getattr(kvn_ctypes, m.group(1))
    return found


SIZERS = header_sizers()
RECORD_SIZERS = record_sizers()


def _cases():
    for name, types in sorted(SIZERS.items()):
        for i, t in enumerate(types):
            for value in ABSURD[t]:
                args = [SMALL[u] for u in types]
                args[i] = value
                yield pytest.param(name, tuple(args), id=f"{name}-{i}-{value}")


def test_headers_have_sizers():
    assert len(SIZERS) >= 40
    assert "kvn_simulate_linear_states_arena_size" in SIZERS


@pytest.mark.parametrize("name", sorted(SIZERS))
def test_every_sizer_is_mirrored(name, solver):
    assert name in kvn_ctypes.PROTOTYPES, f"{name} has no ctypes prototype in kvn_ctypes.py"
    ct_types = {"int64_t": kvn_ctypes.i64, "int32_t": kvn_ctypes.i32}
    assert kvn_ctypes.PROTOTYPES[name][1] == [ct_types[t] for t in SIZERS[name]]
    assert hasattr(solver, name)


@pytest.mark.parametrize("name, args", list(_cases()))
def test_sizer_returns_on_absurd_dimensions(name, args, solver):
    getattr(solver, name)(*args)


def _record_cases():
    for name, record in sorted(RECORD_SIZERS.items()):
        for field, ctype in record._fields_:
            if ctype is ct.c_int64:
                for value in ABSURD["int64_t"]:
                    yield pytest.param(name, field, value, id=f"{name}-{field}-{value}")


def test_record_sizers_are_found():
    assert "kvn_mc_shock_scratch_size" in RECORD_SIZERS


@pytest.mark.parametrize("name, field, value", list(_record_cases()))
def test_record_sizer_returns_on_absurd_fields(name, field, value, solver):
    record = RECORD_SIZERS[name]()
    for f, ctype in record._fields_:
        if ctype is ct.c_int64:
            setattr(record, f, SMALL["int64_t"])
    setattr(record, field, value)
    getattr(solver, name)(ct.byref(record))
