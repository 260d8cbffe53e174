"""What each `_probes` function allocates: its arena and outputs, their lengths and order."""
import numpy as np
import pytest

F64, I64 = "float64", "int64"


def data(n, p=None, seed=0):
    rng = np.random.default_rng(seed)
    return rng.standard_normal(n) if p is None else rng.standard_normal((n, p))


Y20, X20x3, X20x2 = data(20), data(20, 3, seed=1), data(20, 2, seed=2)
X6x2, X6x3, S3 = data(6, 2, seed=3), data(6, 3, seed=4), np.eye(3)

# (function, arguments, allocations in order as (allocator, shape, dtype)). Arena lengths:
# bg (n + 2c + 2)c with c = K + lags + 1; bp n + 2p + 2p²; chow (2p + 2)p; recursive
# residuals (3p + 3)p; CUSUM series m + (5p + 5)p; CUSUM statistic 2m + (5p + 5)p; CUSUM of
# squares m + (3p + 3)p, with m = max(T - p, 0) also when T is below p.
CASES = [
    ("bg_stat", (Y20, X20x2, 2), [("empty", (160,), F64)]),
    ("bp_aux", (Y20, X20x3), [("empty", (44,), F64)]),
    ("chow_stat", (Y20, X20x3, 10), [("empty", (24,), F64)]),
    ("recursive_residuals", (Y20, X20x3), [("empty", (36,), F64), ("empty", (17,), F64)]),
    ("cusum_series", (Y20, X20x3), [("empty", (77,), F64), ("empty", (17,), F64)]),
    ("cusum_stat", (Y20, X20x3), [("empty", (94,), F64)]),
    ("cusumsq_stat", (Y20, X20x3), [("empty", (53,), F64)]),
    ("recursive_residuals", (Y20[:2], X20x3[:2]), [("empty", (36,), F64), ("empty", (0,), F64)]),
    ("cusum_series", (Y20[:2], X20x3[:2]), [("empty", (60,), F64), ("empty", (0,), F64)]),
    ("cusum_stat", (Y20[:2], X20x3[:2]), [("empty", (60,), F64)]),
    ("cusumsq_stat", (Y20[:2], X20x3[:2]), [("empty", (36,), F64)]),
    ("cusum_sf", (0.5,), []),
    ("cusum_sf_arr", ([[0.5, 1.0]],), [("empty_like", (1, 2), F64)]),
    ("jb_stat", (Y20,), []),
    ("acorr", (Y20[:6], 3), [("empty", (4,), F64), ("empty", (6,), F64)]),
    ("lb_stat", (Y20[:6], 3), [("empty", (6,), F64), ("empty", (6,), F64)]),
    ("hac_estimator_matmul", (X6x2, 0, 2), [("empty", (2, 2), F64), ("empty", (2, 2), F64)]),
    ("fill_mean_ax0", (X6x2,), [("empty", (2,), F64)]),
    ("fill_centered_ax0", (X6x2, np.zeros(2)), [("empty", (6, 2), F64)]),
    ("wald_stat_from_mean_and_cov", (np.ones(2), np.zeros(2), np.eye(2), 5),
     [("empty", (2,), F64), ("empty", (2, 2), F64), ("empty", (2,), I64), ("empty", (2,), F64)]),
    ("symmetric_outer_prod_2dim", (X6x3,), [("empty", (6, 6), F64)]),
    ("fill_symmetric_target_vec", (S3, 1e-8, 1e-5), [("empty", (6,), F64)]),
    ("jb_find_hilo_ascending", (2.5, [1.0, 2.0, 3.0]), []),
    ("jb_isf_interp", (50, 0.05), []),
    ("jb_pval_interp_arr", (50, [1.0, 2.0, 3.0]), [("empty_like", (3,), F64)]),
    ("jb_isf_interp_arr", (50, []), [("empty_like", (0,), F64)]),
]


@pytest.mark.parametrize("name, args, arrays", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_allocations(probes, counting_np, name, args, arrays):
    counting = counting_np(probes)
    getattr(probes, name)(*args)
    assert counting.arrays == arrays
