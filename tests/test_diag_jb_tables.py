"""Small-sample Jarque-Bera tables: bracket finders, critical values and p-values."""
import math

import numpy as np
import pytest
from scipy.stats import chi2

import kvn_ctypes as kc
from kvn_ctypes import ptr

NAN = float("nan")
SIZES = [10, 20, 35, 50, 75, 100, 150, 200, 300, 500, 800, 1000, 1600, 2400, 10000]
PROBS = [0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.15, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7,
         0.8, 0.85, 0.9, 0.95, 0.99, 0.995, 0.999, 0.9995, 0.9999]


@pytest.fixture(scope="module")
def lib(probes):
    return kc.load(probes)


@pytest.fixture(scope="module")
def table(probes):
    """The stored table, read back at its grid points (23 rows of p by 15 columns of n)."""
    return np.array([[probes.jb_isf_interp(n, p) for n in SIZES] for p in PROBS])


def test_every_column_strictly_decreases(table):
    assert table.shape == (23, 15)
    assert np.all(np.diff(table, axis=0) < 0)


@pytest.mark.parametrize("n, p, value", [
    (10, 0.0001, 15.345), (50, 0.0001, 71.734), (10000, 0.0001, 19.94), (100, 0.05, 5.43),
    (10, 0.05, 2.5247), (1600, 0.01, 9.8095), (100, 0.9995, 0.0009), (10, 0.9999, 0.0003),
])
def test_published_entries(table, n, p, value):
    assert table[PROBS.index(p), SIZES.index(n)] == value


def test_largest_sample_is_close_to_chi2_two(table):
    # Asymptotically JB ~ χ²(2), so the n = 10000 column sits near -2 ln p; the far upper
    # tail converges slowest.
    expected = chi2.isf(PROBS, 2)
    np.testing.assert_allclose(table[5:, -1], expected[5:], rtol=0.02, atol=1e-4)
    np.testing.assert_allclose(table[:5, -1], expected[:5], rtol=0.1)


@pytest.mark.parametrize("p_index", [0, 5, 11, 18, 22])
def test_isf_is_linear_in_n(probes, table, p_index):
    sizes = [3, 10, 12, 125, 333, 999, 5000, 10000, 20000]
    got = [probes.jb_isf_interp(n, PROBS[p_index]) for n in sizes]
    np.testing.assert_allclose(got, np.interp(sizes, SIZES, table[p_index]), rtol=1e-14)


@pytest.mark.parametrize("n_index", [0, 5, 14])
def test_isf_is_linear_in_p(probes, table, n_index):
    probs = [1e-6, 0.0001, 0.0003, 0.03, 0.25, 0.5, 0.97, 0.99999]
    got = [probes.jb_isf_interp(SIZES[n_index], p) for p in probs]
    np.testing.assert_allclose(got, np.interp(probs, PROBS, table[:, n_index]), rtol=1e-14)


def test_isf_is_bilinear_off_the_grid(probes, table):
    for n in (12, 125, 5000):
        column = np.array([np.interp(n, SIZES, row) for row in table])
        for p in (0.0003, 0.03, 0.25, 0.97):
            assert probes.jb_isf_interp(n, p) == pytest.approx(np.interp(p, PROBS, column),
                                                               rel=1e-13)


@pytest.mark.parametrize("n", [5, 10, 125, 777, 10000, 50000])
def test_pval_is_linear_in_the_statistic(probes, table, n):
    column = np.array([np.interp(n, SIZES, row) for row in table])
    # Every grid hit and every midpoint between neighbouring rows, then scattered values.
    midpoints = (column[1:] + column[:-1]) / 2
    stats = np.r_[1e-5, column, midpoints, np.geomspace(1e-4, 100.0, 60)]
    got = probes.jb_pval_interp_arr(n, stats)
    # np.interp needs ascending abscissae and clamps at the ends, as the p-value does.
    expected = np.interp(stats, column[::-1], PROBS[::-1])
    np.testing.assert_allclose(got, expected, rtol=1e-12)
    assert np.all((got >= 1e-4) & (got <= 0.9999))


@pytest.mark.parametrize("n, p, value", [
    (100, 0.05, 5.43), (10, 0.05, 2.5247), (125, 0.05, 5.5142), (100, 0.03, 8.9605),
    (5, 0.05, 2.5247), (20000, 0.05, 5.9857), (100, 0.00001, 68.032), (100, 0.99999, 0.0002),
    (100, 0.0, math.inf), (100, -1.0, math.inf), (100, 1.0, 0.0), (100, 2.0, 0.0),
])
def test_isf_values(probes, n, p, value):
    got = probes.jb_isf_interp(n, p)
    assert type(got) is np.float64
    assert got == pytest.approx(value, rel=1e-12)


@pytest.mark.parametrize("n, x, value", [
    (100, 5.43, 0.05), (100, 100.0, 0.0001), (100, 0.00001, 0.9999), (100, 0.0, 1.0),
    (100, -2.0, 1.0), (100, math.inf, 0.0), (100, 5.0, 0.062239553683),
    (7, 3.0, 0.044017997609),
])
def test_pval_values(probes, n, x, value):
    got = probes.jb_pval_interp(n, x)
    assert type(got) is np.float64
    assert got == pytest.approx(value, rel=1e-10)


def test_nan_in_nan_out(probes):
    assert math.isnan(probes.jb_isf_interp(100, NAN))
    assert math.isnan(probes.jb_pval_interp(100, NAN))
    assert np.isnan(probes.jb_isf_interp_arr(100, [NAN])).all()


@pytest.mark.parametrize("name", ["jb_isf_interp", "jb_pval_interp"])
def test_arr_forms_match_scalars(probes, name):
    scalar, arr = getattr(probes, name), getattr(probes, name + "_arr")
    values = [[0.0, 0.05, 0.1], [0.5, 3.0, 17.0]]
    for n in (50, 333):
        got = arr(n, values)
        assert got.shape == (2, 3) and got.dtype == np.float64
        assert got.ravel().tolist() == [scalar(n, v) for v in np.ravel(values)]


def test_arr_forms_edge_inputs(probes):
    assert probes.jb_pval_interp_arr(100, []).shape == (0,)
    assert probes.jb_isf_interp_arr(50, 0.05).shape == (1,)
    read_only = np.array([0.05])
    read_only.setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):
        probes.jb_isf_interp_arr(50, read_only)
    assert probes.jb_isf_interp_arr(50, read_only[:0]).shape == (0,)


@pytest.mark.parametrize("n", [5, 100, 125, 10000])
def test_into_kernels_match_scalar_kernels(lib, n):
    p = np.r_[np.linspace(-0.1, 1.1, 50), NAN]
    x = np.r_[np.geomspace(1e-5, 200.0, 50), NAN]
    out = np.full(52, 9.0)
    lib.kvn_jb_isf_interp_into(n, ptr(p), 51, ptr(out))
    assert out[:51].tolist() == pytest.approx([lib.kvn_jb_isf_interp(n, v) for v in p],
                                              rel=0, abs=0, nan_ok=True)
    lib.kvn_jb_pval_interp_into(n, ptr(x), 51, ptr(out))
    assert out[:51].tolist() == pytest.approx([lib.kvn_jb_pval_interp(n, v) for v in x],
                                              rel=0, abs=0, nan_ok=True)
    assert out[51] == 9.0
    lib.kvn_jb_pval_interp_into(n, ptr(x), -1, ptr(out))
    assert out[51] == 9.0


# ---- bracket finders ------------------------------------------------------------------------

@pytest.mark.parametrize("val, arr, expected", [
    (2.5, [1.0, 2.0, 3.0, 4.0], (1, 2)),
    (3.0, [1.0, 2.0, 3.0, 4.0], (2, 2)),
    (0.5, [1.0, 2.0, 3.0, 4.0], (0, 0)),
    (1.0, [1.0, 2.0, 3.0, 4.0], (0, 0)),
    (9.0, [1.0, 2.0, 3.0, 4.0], (3, 3)),
    (NAN, [1.0, 2.0, 3.0, 4.0], (0, 0)),
    (2.5, [], (0, 0)),
    (2.5, [1.0, 2.0, 3.0], (1, 2)),
    (7, [1.0, 2.0, 3.0], (2, 2)),
])
def test_find_hilo_ascending(probes, val, arr, expected):
    got = probes.jb_find_hilo_ascending(val, arr)
    assert got == expected and all(type(v) is int for v in got)
    descending = probes.jb_find_hilo_descending(-val, [-v for v in arr])
    assert descending == expected


def test_find_hilo_descending(probes):
    assert probes.jb_find_hilo_descending(2.5, [4.0, 3.0, 2.0, 1.0]) == (1, 2)
    assert probes.jb_find_hilo_descending(val=9.0, arr=np.array([4.0, 3.0])) == (0, 0)
    assert probes.jb_find_hilo_descending(0.0, [4.0, 3.0]) == (1, 1)


def test_find_hilo_converts_val_after_arr(probes):
    with pytest.raises(TypeError):
        probes.jb_find_hilo_ascending("2.5", [1.0])
    with pytest.raises(ValueError, match="could not convert"):
        probes.jb_find_hilo_ascending("2.5", ["a"])  # arr first: NumPy's error, not float()'s


def test_docstrings_and_order(probes):
    docs = {
        "jb_find_hilo_ascending":
            "Bracket ``val`` in the ascending grid ``arr``. Returns (lo, hi).",
        "jb_find_hilo_descending":
            "Bracket ``val`` in the descending array ``arr``. Returns (lo, hi).",
        "jb_isf_interp": "Small-N Jarque-Bera inverse survival function. Returns float64.",
        "jb_pval_interp": "Small-N Jarque-Bera survival function. Returns float64.",
        "jb_isf_interp_arr": "Elementwise ``jb_isf_interp``; new float64 array shaped like ``p``.",
        "jb_pval_interp_arr":
            "Elementwise ``jb_pval_interp``; new float64 array shaped like ``x``.",
    }
    for name, doc in docs.items():
        assert getattr(probes, name).__doc__.endswith(doc)
    names = list(vars(probes))
    order = [names.index(n) for n in ("lb_stat", *docs, "__test__")]
    assert order == sorted(order)
