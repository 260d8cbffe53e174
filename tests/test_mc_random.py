"""Philox4x64-10 streams, NumPy's fills on them, and the per-replication shock draws.

The reference is NumPy's own Philox bit generator: with key (k0, k1) and counter
(c0, c1, c2, c3) it advances the counter before each block, as ours does, so
Philox(key=[k0, k1], counter=[0, 0, c2, c3]) yields the stream of kvn_philox_seed(k0, k1, c2, c3).
"""
import ctypes as ct

import numpy as np
import pytest

import kvn_ctypes as kc

K0, K1 = 0x0123456789ABCDEF, 0xFEDCBA9876543210


@pytest.fixture(scope="module")
def lib(mc_tests):
    return kc.load(mc_tests)


def seeded(lib, k0=K0, k1=K1, c2=7, c3=3):
    st = kc.kvn_philox_state()
    lib.kvn_philox_seed(ct.byref(st), k0, k1, c2, c3)
    return st


def numpy_philox(k0=K0, k1=K1, c0=0, c1=0, c2=7, c3=3):
    return np.random.Philox(key=np.array([k0, k1], dtype=np.uint64),
                            counter=np.array([c0, c1, c2, c3], dtype=np.uint64))


def state_bytes(st):
    return bytes(memoryview(st))


def test_mirror_matches_the_c_layout(c_fixture):
    kc.assert_mirror(c_fixture("mc_random_layout"), {
        "kvn_philox_state": kc.kvn_philox_state,
        "kvn_mc_shock_block": kc.kvn_mc_shock_block,
        "kvn_mc_shock_spec": kc.kvn_mc_shock_spec,
    })


def test_seed_sets_the_fields(lib):
    st = seeded(lib, 1, 2, 3, 4)
    assert list(st.key) == [1, 2] and list(st.counter) == [0, 0, 3, 4]
    assert list(st.buffer) == [0, 0, 0, 0] and st.index == 4


@pytest.mark.parametrize("k0, k1, c2, c3", [(K0, K1, 7, 3), (0, 0, 0, 0),
                                            (2**64 - 1, 2**64 - 1, 2**64 - 1, 12345)])
def test_raw_outputs_equal_numpy_philox(lib, k0, k1, c2, c3):
    st = seeded(lib, k0, k1, c2, c3)
    ours = [lib.kvn_philox_next_u64(ct.byref(st)) for _ in range(13)]
    ref = numpy_philox(k0, k1, 0, 0, c2, c3).random_raw(13)
    assert ours == [int(v) for v in ref]


def test_block_counter_carries_into_word_one(lib):
    st = seeded(lib)
    st.counter[0] = 2**64 - 2
    st.counter[1] = 5
    ours = [lib.kvn_philox_next_u64(ct.byref(st)) for _ in range(8)]
    # blocks of (2^64 - 1, 5, c2, c3) then (0, 6, c2, c3)
    assert ours == [int(v) for v in numpy_philox(c0=2**64 - 2, c1=5).random_raw(8)]
    assert list(st.counter[:2]) == [0, 6]


@pytest.mark.parametrize("fill, draw", [
    ("kvn_philox_standard_normal_fill", lambda g, n: g.standard_normal(n)),
    ("kvn_philox_standard_uniform_fill", lambda g, n: g.random(n)),
])
@pytest.mark.parametrize("split", [None, 1, 777])
def test_fills_equal_numpy_generator_bit_for_bit(lib, fill, draw, split):
    n = 5000
    st = seeded(lib)
    out = np.full(n, np.nan)
    if split is None:
        getattr(lib, fill)(ct.byref(st), n, kc.ptr(out))
    else:  # two fills from one state equal one fill of the summed length
        getattr(lib, fill)(ct.byref(st), split, kc.ptr(out))
        getattr(lib, fill)(ct.byref(st), n - split, kc.ptr(out[split:]))
    ref = draw(np.random.Generator(numpy_philox()), n)
    np.testing.assert_array_equal(out.view(np.uint64), ref.view(np.uint64))


@pytest.mark.parametrize("fill", ["kvn_philox_standard_normal_fill",
                                  "kvn_philox_standard_uniform_fill",
                                  "kvn_rng_standard_normal_fill",
                                  "kvn_rng_standard_uniform_fill"])
@pytest.mark.parametrize("n", [0, -3])
def test_empty_fills_write_nothing_and_keep_the_state(lib, fill, n):
    out = np.full(4, 42.0)
    if fill.startswith("kvn_philox"):
        st = seeded(lib)
        lib.kvn_philox_next_u64(ct.byref(st))
        before = state_bytes(st)
        getattr(lib, fill)(ct.byref(st), n, kc.ptr(out))
        assert state_bytes(st) == before
    else:
        bg = np.random.PCG64(5)
        before = bg.state
        getattr(lib, fill)(bg.ctypes.bit_generator, n, kc.ptr(out))
        assert bg.state == before
    assert (out == 42.0).all()


@pytest.mark.parametrize("fill, method", [("kvn_rng_standard_normal_fill", "standard_normal"),
                                          ("kvn_rng_standard_uniform_fill", "random")])
def test_caller_bit_generator_is_passed_through(lib, fill, method):
    bg = np.random.PCG64(2024)
    out = np.empty(1000)
    getattr(lib, fill)(bg.ctypes.bit_generator, out.size, kc.ptr(out))
    ref = getattr(np.random.Generator(np.random.PCG64(2024)), method)(1000)
    np.testing.assert_array_equal(out, ref)
    # the caller's generator advanced exactly as NumPy's own draw advances it
    follow = np.random.Generator(bg).random(3)
    ref_gen = np.random.Generator(np.random.PCG64(2024))
    getattr(ref_gen, method)(1000)
    np.testing.assert_array_equal(follow, ref_gen.random(3))


# ---- shock draws ----------------------------------------------------------------------------

class Spec:
    """A kvn_mc_shock_spec record whose arrays stay alive with it."""

    def __init__(self, T, row_stride, scale, blocks, max_cols=None):
        self.keep = []
        recs = (kc.kvn_mc_shock_block * max(len(blocks), 1))()
        widths = [1]
        for rec, b in zip(recs, blocks):
            cols = np.ascontiguousarray(b["cols"], dtype=np.int64)
            self.keep.append(cols)
            rec.kind = b["kind"]
            rec.cols = kc.ptr(cols, kc.i64p)
            rec.key0, rec.key1 = b["keys"]
            if b["kind"] == 1:
                rec.lo, rec.width = b["lo"], b["width"]
            else:
                factor = np.ascontiguousarray(b["factor"], dtype=float)
                mean = None if b.get("mean") is None else np.ascontiguousarray(b["mean"], float)
                self.keep += [factor, mean]
                rec.n_cols = factor.shape[0]
                rec.factor = kc.ptr(factor)
                rec.mean = kc.ptr(mean)
                widths.append(factor.shape[0])
        self.recs = recs
        self.spec = kc.kvn_mc_shock_spec(recs, len(blocks), T, row_stride, scale,
                                         max(widths) if max_cols is None else max_cols)
        self.blocks = blocks

    def draw(self, lib, rep, guard=3):
        n_scratch = lib.kvn_mc_shock_scratch_size(ct.byref(self.spec))
        scratch = np.full(n_scratch + guard, -7.0)
        out = np.full(self.spec.T * self.spec.row_stride + guard, -9.0)
        lib.kvn_mc_shock_draw(ct.byref(self.spec), rep, kc.ptr(scratch), kc.ptr(out))
        assert (scratch[n_scratch:] == -7.0).all() and (out[out.size - guard:] == -9.0).all()
        return out[:out.size - guard].reshape(self.spec.T, self.spec.row_stride), scratch

    def reference(self, rep):
        T, stride, scale = self.spec.T, self.spec.row_stride, self.spec.scale
        out = np.zeros((T, stride))
        for b in self.blocks:
            gen = np.random.Generator(numpy_philox(*b["keys"], 0, 0, rep, 0))
            if b["kind"] == 1:
                u = gen.random(T)
                out[:, b["cols"][0]] = (b["lo"] + u * b["width"]) * scale
            else:
                factor = np.asarray(b["factor"], float)
                n = factor.shape[0]
                if n == 0:
                    continue
                z = gen.standard_normal(n * T).reshape(T, n)
                mean = np.zeros(n) if b.get("mean") is None else np.asarray(b["mean"])
                out[:, b["cols"]] = (mean + z @ factor.T) * scale
        return out


CHOL = np.linalg.cholesky(np.array([[1.0, 0.3, -0.2], [0.3, 2.0, 0.5], [-0.2, 0.5, 0.7]]))
BLOCKS = [
    {"kind": 0, "cols": [4, 0, 2], "factor": CHOL, "mean": [0.1, -0.2, 0.3], "keys": (11, 12)},
    {"kind": 1, "cols": [1], "lo": -1.0, "width": 2.0, "keys": (13, 14)},
    {"kind": 5, "cols": [5], "factor": [[0.5]], "keys": (15, 16)},
]


@pytest.mark.parametrize("rep", [0, 1, 12345])
def test_shock_draw_matches_the_block_formulas(lib, rep):
    spec = Spec(T=40, row_stride=7, scale=0.5, blocks=BLOCKS)
    out, _ = spec.draw(lib, rep)
    np.testing.assert_allclose(out, spec.reference(rep), rtol=1e-14, atol=1e-15)
    assert (out[:, [3, 6]] == 0).all()               # columns no block names
    assert ((out[:, 1] >= -0.5) & (out[:, 1] < 0.5)).all()


def test_uniform_block_rounds_its_bracket_once(lib):
    # (lo + u*width) is one fused rounding, then the scale: exact rationals give the reference
    from fractions import Fraction
    lo, width, scale, T = 0.1, 0.3, 1.7, 400
    spec = Spec(T=T, row_stride=2, scale=scale,
                blocks=[{"kind": 1, "cols": [1], "lo": lo, "width": width, "keys": (3, 4)}])
    out, _ = spec.draw(lib, 6)
    u = np.random.Generator(numpy_philox(3, 4, 0, 0, 6, 0)).random(T)
    ref = [float(Fraction(lo) + Fraction(v) * Fraction(width)) * scale for v in u]
    np.testing.assert_array_equal(out[:, 1], ref)
    assert (out[:, 0] == 0).all()
    unfused = (lo + u * width) * scale
    assert (unfused != out[:, 1]).any()  # the data tell the two roundings apart


def test_shock_draw_is_deterministic_per_replication_and_block(lib):
    spec = Spec(T=25, row_stride=7, scale=1.0, blocks=BLOCKS)
    a, _ = spec.draw(lib, 3)
    b, _ = spec.draw(lib, 3)
    c, _ = spec.draw(lib, 4)
    np.testing.assert_array_equal(a, b)
    assert (a[:, [0, 1, 2, 4, 5]] != c[:, [0, 1, 2, 4, 5]]).all()
    rekeyed = [dict(BLOCKS[0]), BLOCKS[1], dict(BLOCKS[2], keys=(99, 16))]
    d, _ = Spec(T=25, row_stride=7, scale=1.0, blocks=rekeyed).draw(lib, 3)
    np.testing.assert_array_equal(a[:, :5], d[:, :5])
    assert (a[:, 5] != d[:, 5]).all()


def test_null_mean_equals_zero_mean_and_later_blocks_overwrite(lib):
    zero = dict(BLOCKS[0], mean=[0.0, 0.0, 0.0])
    null = dict(BLOCKS[0], mean=None)
    a, _ = Spec(T=10, row_stride=7, scale=2.0, blocks=[zero]).draw(lib, 8)
    b, _ = Spec(T=10, row_stride=7, scale=2.0, blocks=[null]).draw(lib, 8)
    np.testing.assert_array_equal(a, b)
    over = {"kind": 1, "cols": [2], "lo": 5.0, "width": 1.0, "keys": (1, 2)}
    c, _ = Spec(T=10, row_stride=7, scale=2.0, blocks=[null, over]).draw(lib, 8)
    assert ((c[:, 2] >= 10.0) & (c[:, 2] < 12.0)).all()
    np.testing.assert_array_equal(c[:, [0, 4]], b[:, [0, 4]])


def test_empty_shock_descriptions(lib):
    out, _ = Spec(T=6, row_stride=3, scale=1.0, blocks=[]).draw(lib, 0)
    assert (out == 0).all()
    empty_gauss = {"kind": 0, "cols": [], "factor": np.zeros((0, 0)), "keys": (1, 1)}
    out, scratch = Spec(T=6, row_stride=3, scale=1.0, blocks=[empty_gauss],
                        max_cols=2).draw(lib, 0)
    assert (out == 0).all() and (scratch == -7.0).all()
    # T = 0 writes nothing at all, neither shocks nor scratch
    spec = Spec(T=0, row_stride=3, scale=1.0, blocks=BLOCKS)
    assert lib.kvn_mc_shock_scratch_size(ct.byref(spec.spec)) == 0
    out, scratch = spec.draw(lib, 0, guard=4)
    assert (scratch == -7.0).all()
