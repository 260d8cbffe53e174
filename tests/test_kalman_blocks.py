"""Filter records, scratch sizer and the exported linear-filter building blocks, through ctypes.

Each block is compared with its formula written in NumPy (A P A^T + Q, P C^T S^-1, ...).
"""

import numpy as np
import pytest

import kvn_ctypes
from kvn_ctypes import ptr

SENTINEL = 7.25


@pytest.fixture(scope="module")
def lib(gainloop):
    return kvn_ctypes.load(gainloop)


def rand(rng, *shape):
    return rng.standard_normal(shape)


def spd(rng, n):
    X = rng.standard_normal((n + 2, n))
    return X.T @ X + np.eye(n)


def out(*shape):
    return np.full(shape, SENTINEL)


# ---- records ----------------------------------------------------------------------------------

RECORDS = {name: getattr(kvn_ctypes, name)
           for name in ("kf_inputs", "kf_outputs", "ekf_inputs", "ukf_inputs", "ukf_outputs")}


def test_ctypes_mirror_matches_the_c_layout(c_fixture):
    kvn_ctypes.assert_mirror(c_fixture("kalman_layout"), RECORDS)


def test_status_codes(lib):
    assert (kvn_ctypes.KF_OK, kvn_ctypes.KF_ERR_BAD_INPUT, kvn_ctypes.KF_ERR_NOT_POSDEF,
            kvn_ctypes.KF_ERR_NO_CONVERGENCE) == (0, -1101, -1102, -1105)


@pytest.mark.parametrize("n, m, k", [(0, 0, 0), (1, 1, 1), (5, 2, 3), (60, 10, 10), (3, 0, 4)],
                         ids=str)
def test_arena_size(lib, n, m, k):
    req = lib.kf_arena_size(n, m, k)
    assert (req.f64, req.i64) == (n * (k + 6 * n + 2) + m * (4 * n + 2 * (m + k) + 7), 0)


@pytest.mark.parametrize("n, m, k", [(2**31, 1, 1), (2**32, 2**32, 3), (-(2**62), 5, 2**40),
                                     (2**63 - 1, 2**63 - 1, 2**63 - 1)], ids=str)
def test_arena_size_of_absurd_dimensions_wraps(lib, n, m, k):
    # Like the diagnostic sizers: int64 arithmetic modulo 2^64, never a signed overflow.
    exact = n * (k + 6 * n + 2) + m * (4 * n + 2 * (m + k) + 7)
    wrapped = (exact + 2**63) % 2**64 - 2**63
    assert lib.kf_arena_size(n, m, k).f64 == wrapped


# ---- building blocks ------------------------------------------------------------------------------

def test_row_minus_vec(lib):
    rng = np.random.default_rng(1)
    M, v, o = rand(rng, 4, 3), rand(rng, 3), out(3)
    lib.kf_row_minus_vec(ptr(M), 2, ptr(v), ptr(o), 3)
    np.testing.assert_array_equal(o, M[2] - v)
    lib.kf_row_minus_vec(ptr(M), 2, ptr(v), ptr(o), 0)
    np.testing.assert_array_equal(o, M[2] - v)


def test_chol_solve_row_writes_only_its_row(lib):
    rng = np.random.default_rng(2)
    S = spd(rng, 4)
    L = np.linalg.cholesky(S)
    Bm, tmp, x, dst = rand(rng, 3, 4), out(4), out(4), out(3, 4)
    lib.kf_chol_solve_row(ptr(L), ptr(Bm), 1, ptr(tmp), ptr(x), ptr(dst), 4)
    np.testing.assert_allclose(x, np.linalg.solve(S, Bm[1]), rtol=1e-13)
    np.testing.assert_allclose(tmp, np.linalg.solve(L, Bm[1]), rtol=1e-13)
    np.testing.assert_array_equal(dst[1], x)
    assert np.all(dst[[0, 2]] == SENTINEL)


@pytest.mark.parametrize("n, m", [(1, 1), (4, 2), (9, 5), (13, 11)], ids=str)
def test_covariance_blocks(lib, n, m):
    rng = np.random.default_rng(n * 10 + m)
    A, P, Qbar, C, R = rand(rng, n, n), spd(rng, n), spd(rng, n), rand(rng, m, n), spd(rng, m)
    o = out(n, n)
    lib.kf_predict_cov(ptr(A), ptr(P), ptr(Qbar), ptr(out(n, n)), ptr(o), n)
    np.testing.assert_allclose(o, A @ P @ A.T + Qbar, rtol=1e-12)
    S = out(m, m)
    lib.kf_measurement_cov(ptr(C), ptr(P), ptr(R), ptr(out(m, n)), ptr(S), n, m)
    np.testing.assert_allclose(S, C @ P @ C.T + R, rtol=1e-12)
    PCt = out(n, m)
    lib.kf_pc_t(ptr(P), ptr(C), ptr(PCt), n, m)
    np.testing.assert_allclose(PCt, P @ C.T, rtol=1e-12, atol=1e-12)
    K = out(n, m)
    L = np.linalg.cholesky(S)
    lib.kf_gain_from_pc_t(ptr(L), ptr(PCt), ptr(out(m)), ptr(out(m)), ptr(K), n, m)
    np.testing.assert_allclose(K, PCt @ np.linalg.inv(S), rtol=1e-10, atol=1e-12)
    # With the optimal gain the simple and Joseph updates are the same matrix.
    simple, joseph = out(n, n), out(n, n)
    lib.kf_simple_cov(ptr(K), ptr(PCt), ptr(P), ptr(simple), n, m)
    np.testing.assert_allclose(simple, P - K @ PCt.T, rtol=1e-12, atol=1e-12)
    lib.kf_joseph_cov(ptr(K), ptr(C), ptr(P), ptr(R), ptr(out(n, n)), ptr(out(n, n)),
                      ptr(out(n, n)), ptr(out(n, m)), ptr(joseph), n, m)
    IKC = np.eye(n) - K @ C
    np.testing.assert_allclose(joseph, IKC @ P @ IKC.T + K @ R @ K.T, rtol=1e-11, atol=1e-12)
    np.testing.assert_allclose(joseph, simple, rtol=1e-9, atol=1e-11)


def test_pc_t_and_gain_write_nothing_without_rows_or_columns(lib):
    P, C = np.eye(3), np.ones((2, 3))
    for n, m in [(0, 2), (3, 0)]:
        o = out(3, 2)
        lib.kf_pc_t(ptr(P), ptr(C), ptr(o), n, m)
        lib.kf_gain_from_pc_t(ptr(np.eye(2)), ptr(P), ptr(out(2)), ptr(out(2)), ptr(o), n, m)
        assert np.all(o == SENTINEL)


def test_joseph_scratch_holds_its_listed_products(lib):
    # Outside callers may read the scratch: K C, I - K C, (I - K C) P and K R.
    rng = np.random.default_rng(5)
    n, m = 5, 3
    K, C, P, R = rand(rng, n, m), rand(rng, m, n), spd(rng, n), spd(rng, m)
    KC, IKC, IKCP, KR, o = out(n, n), out(n, n), out(n, n), out(n, m), out(n, n)
    lib.kf_joseph_cov(ptr(K), ptr(C), ptr(P), ptr(R), ptr(KC), ptr(IKC), ptr(IKCP), ptr(KR),
                      ptr(o), n, m)
    np.testing.assert_allclose(KC, K @ C, rtol=1e-13, atol=1e-14)
    np.testing.assert_array_equal(IKC, np.eye(n) - KC)
    np.testing.assert_allclose(IKCP, IKC @ P, rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(KR, K @ R, rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(o, IKC @ P @ IKC.T + K @ R @ K.T, rtol=1e-12, atol=1e-13)


def test_joseph_with_zero_gain_is_P(lib):
    rng = np.random.default_rng(3)
    n, m = 4, 2
    P, C, R = spd(rng, n), rand(rng, m, n), spd(rng, m)
    o = out(n, n)
    lib.kf_joseph_cov(ptr(np.zeros((n, m))), ptr(C), ptr(P), ptr(R), ptr(out(n, n)),
                      ptr(out(n, n)), ptr(out(n, n)), ptr(out(n, m)), ptr(o), n, m)
    np.testing.assert_array_equal(o, P)


@pytest.mark.parametrize("m", [0, 3])
def test_state_update(lib, m):
    rng = np.random.default_rng(4)
    x, K, v, o = rand(rng, 5), rand(rng, 5, m), rand(rng, m), out(5)
    lib.kf_state_update(ptr(x), ptr(K), ptr(v), ptr(o), 5, m)
    np.testing.assert_allclose(o, x + K @ v, rtol=1e-14)
    if m == 0:
        np.testing.assert_array_equal(o, x)


def test_identity_minus(lib):
    M, o = np.arange(9.0).reshape(3, 3), out(3, 3)
    lib.kf_identity_minus(ptr(M), ptr(o), 3)
    np.testing.assert_array_equal(o, np.eye(3) - M)


@pytest.mark.parametrize("n, k", [(4, 3), (4, 0), (1, 2)], ids=str)
def test_build_bqbt(lib, n, k):
    rng = np.random.default_rng(5)
    B, Q, o = rand(rng, n, k), spd(rng, k), out(n, n)
    lib.kf_build_bqbt(ptr(B), ptr(Q), ptr(out(n, k)), ptr(o), n, k)
    np.testing.assert_allclose(o, B @ Q @ B.T, rtol=1e-13, atol=1e-14)
    np.testing.assert_array_equal(o, o.T)
    if k == 0:
        np.testing.assert_array_equal(o, np.zeros((n, n)))


@pytest.mark.parametrize("n, k, m", [(4, 3, 2), (0, 3, 2), (5, 1, 4)], ids=str)
def test_build_shock_projection(lib, n, k, m):
    # Dimension order n, k, m.
    rng = np.random.default_rng(6)
    B, C, Q, o = rand(rng, n, k), rand(rng, m, n), spd(rng, k), out(k, m)
    tmp = out(k, m)
    lib.kf_build_shock_projection(ptr(B), ptr(C), ptr(Q), ptr(tmp), ptr(o), n, k, m)
    np.testing.assert_allclose(tmp, B.T @ C.T, rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(o, Q @ B.T @ C.T, rtol=1e-13, atol=1e-14)
