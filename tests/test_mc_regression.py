"""Monte Carlo regression stages against statsmodels, scikit-learn and NumPy.

Conventions matched: the fits work on G = X^T X / n and r = X^T y / n, so a ridge penalty
alpha is scikit-learn's Ridge(alpha = n * alpha), while the lasso and elastic-net penalties are
scikit-learn's own (objective (1/2n)|y - Xb|^2 + ...). With an intercept, column 0 of X is
ones and scikit-learn fits the other columns with fit_intercept=True. LARS knots are
scikit-learn's lars_path_gram alphas (correlations / n)."""
import ctypes as ct
import warnings

import numpy as np
import pytest
import statsmodels.api as sm
from sklearn.linear_model import ElasticNet, Lasso, Ridge, enet_path, lars_path_gram

import kvn_ctypes as K
from mc_harness import OneStage

NP = K.REG_NOT_POSDEF
NC = K.REG_NOT_CONVERGED


def P(a):
    return None if a is None else K.ptr(a)


def I(a):
    return K.ptr(a, K.i64p)


@pytest.fixture(scope="module")
def lib(mc_tests):
    return K.load(mc_tests)


def make_data(n=120, k=5, seed=3, sparse=True):
    rng = np.random.default_rng(seed)
    Z = rng.standard_normal((n, k)) @ np.triu(0.4 * np.ones((k, k))) + rng.standard_normal((n, k))
    Z += np.arange(1, k + 1)  # non-zero column means, so the centring matters
    beta = np.array([1.5, 0.0, -2.0, 0.0, 0.7] + [0.3] * (k - 5))[:k] if sparse else \
        rng.standard_normal(k)
    y = 4.0 + Z @ beta + rng.standard_normal(n)
    X = np.column_stack([np.ones(n), Z])
    return np.ascontiguousarray(X), np.ascontiguousarray(y)


@pytest.fixture(scope="module")
def data():
    return make_data()


def centred(X, y, intercept):
    if not intercept:
        return X, y
    Z = X[:, 1:]
    return Z - Z.mean(0), y - y.mean()


def gram_c(X, y, intercept):
    Zc, yc = centred(X, y, intercept)
    n = len(y)
    return np.ascontiguousarray(Zc.T @ Zc / n), np.ascontiguousarray(Zc.T @ yc / n)


def run_stage(lib, kind, payload, X, y, size, extra_out=0):
    n, p = X.shape
    st = OneStage(lib, f"kvn_mc_{kind}_runner", payload, size.f64, p + 2 + extra_out,
                  work_len=size.i64)
    st.stage_inputs(X, y)
    st.run()
    assert st.guards_intact()
    out = st.out
    return out[:p], out[p], out[p + 1], int(st.status[0]), int(st.rep_status[0]), out[p + 2:]


def sums(X, y, coef):
    res = y - X @ coef
    return res @ res, ((y - y.mean()) ** 2).sum()


# ---- OLS --------------------------------------------------------------------------------------

def ols(lib, X, y):
    n, p = X.shape
    q = K.kvn_mc_ols_payload(n=n, p=p)
    return run_stage(lib, "ols", q, X, y, lib.kvn_mc_ols_work_arena_size(n, p), extra_out=p)


def test_ols_matches_statsmodels(lib, data):
    X, y = data
    coef, rss, tss, st, rep, se = ols(lib, X, y)
    ref = sm.OLS(y, X).fit()
    assert st == rep == 0
    np.testing.assert_allclose(coef, ref.params, rtol=1e-11)
    np.testing.assert_allclose(se, ref.bse, rtol=1e-10)
    np.testing.assert_allclose([rss, tss], [ref.ssr, ref.centered_tss], rtol=1e-11)


def test_ols_identical_columns_fail_with_nan(lib, data):
    X, y = data
    X = X.copy()
    X[:, 2] = X[:, 1]
    coef, rss, tss, st, rep, se = ols(lib, X, y)
    assert st == rep == NP
    assert np.isnan(coef).all() and np.isnan(se).all() and np.isnan([rss, tss]).all()


def test_ols_exactly_determined_has_nan_errors(lib, data):
    X, y = data
    X, y = np.ascontiguousarray(X[:6]), np.ascontiguousarray(y[:6])
    coef, rss, tss, st, rep, se = ols(lib, X, y)
    assert st == 0
    np.testing.assert_allclose(coef, np.linalg.solve(X, y), rtol=1e-8)
    assert np.isnan(se).all() and abs(rss) < 1e-15 * tss


# ---- ridge ------------------------------------------------------------------------------------

@pytest.mark.parametrize("intercept", [0, 1])
@pytest.mark.parametrize("alpha", [0.01, 1.0, 1e4])
def test_ridge_matches_sklearn(lib, data, intercept, alpha):
    X, y = data
    n, p = X.shape
    q = K.kvn_mc_ridge_payload(n=n, p=p, intercept=intercept, alpha=alpha)
    coef, rss, tss, st, _, _ = run_stage(lib, "ridge", q, X, y,
                                         lib.kvn_mc_ridge_work_arena_size(n, p))
    if intercept:
        m = Ridge(alpha=n * alpha, solver="cholesky", tol=1e-14).fit(X[:, 1:], y)
        ref = np.r_[m.intercept_, m.coef_]
    else:
        ref = Ridge(alpha=n * alpha, fit_intercept=False, solver="cholesky").fit(X, y).coef_
    assert st == 0
    np.testing.assert_allclose(coef, ref, rtol=1e-9, atol=1e-12 * np.abs(ref).max())
    np.testing.assert_allclose([rss, tss], sums(X, y, coef), rtol=1e-12)
    if intercept and alpha == 1e4:
        assert abs(coef[0] - y.mean()) < 0.01 * abs(y.mean()) + 0.5  # the intercept is not shrunk
        assert np.abs(coef[1:]).max() < 1e-2


def ridge_grid_reference(X, y, alphas, criterion, intercept):
    """NumPy transcription of the grid: score n ln(rss/n) + c df, c = 2 (criterion 1) or ln n,
    or rss itself (criterion 3); the earliest smallest score wins."""
    n, p = X.shape
    G, r = X.T @ X / n, X.T @ y / n
    D = np.eye(p)
    if intercept:
        D[0, 0] = 0
    best, coef = None, None
    for a in alphas:
        A = G + a * D
        b = np.linalg.solve(A, r)
        df = np.trace(np.linalg.solve(A, G))
        rss = ((y - X @ b) ** 2).sum()
        c = 2.0 if criterion == 1 else np.log(n)
        score = rss if criterion == 3 else n * np.log(rss / n) + c * df
        if best is None or score < best:
            best, coef = score, b
    return coef


def ridge_gs(lib, X, y, alphas, criterion, intercept):
    n, p = X.shape
    alphas = np.ascontiguousarray(alphas, dtype=float)
    q = K.kvn_mc_ridge_gs_payload(alphas=P(alphas), n=n, p=p, n_alpha=len(alphas),
                                  criterion=criterion, intercept=intercept)
    return run_stage(lib, "ridge_gs", q, X, y, lib.kvn_mc_ridge_gs_work_arena_size(n, p))


@pytest.mark.parametrize("criterion", [1, 2, 3])
@pytest.mark.parametrize("intercept", [0, 1])
def test_ridge_grid_matches_numpy_transcription(lib, data, criterion, intercept):
    X, y = data
    alphas = np.array([3.0, 0.3, 0.03, 0.003, 1e-4, 0.01])
    coef, rss, tss, st, _, _ = ridge_gs(lib, X, y, alphas, criterion, intercept)
    assert st == 0
    np.testing.assert_allclose(coef, ridge_grid_reference(X, y, alphas, criterion, intercept),
                               rtol=1e-9)


def test_ridge_grid_rss_criterion_takes_smallest_penalty(lib, data):
    X, y = data
    alphas = np.array([0.001, 0.01, 0.1, 1.0])
    coef, *_ = ridge_gs(lib, X, y, alphas, 3, 1)
    np.testing.assert_allclose(coef, ridge_grid_reference(X, y, alphas[:1], 3, 1), rtol=1e-10)


def test_ridge_grid_empty_and_failing_first_point(lib, data):
    X, y = data
    coef, rss, tss, st, rep, _ = ridge_gs(lib, X, y, [], 1, 1)
    assert st == rep == NC and np.isnan(coef).all() and np.isnan([rss, tss]).all()
    Xs = X.copy()
    Xs[:, 2] = Xs[:, 1]  # singular without a penalty
    coef, rss, tss, st, _, _ = ridge_gs(lib, Xs, y, [0.0, 0.5], 1, 1)
    assert st == 0
    np.testing.assert_allclose(coef, ridge_grid_reference(Xs, y, [0.5], 1, 1), rtol=1e-9)
    coef, rss, tss, st, _, _ = ridge_gs(lib, Xs, y, [0.0], 1, 1)
    assert st == NP and np.isnan(coef).all()


def test_ridge_grid_search_argument_order(lib, data):
    """The exported search takes its scratch as G, A, r, L, coef_work, col."""
    X, y = data
    n, p = X.shape
    alphas = np.array([0.5, 0.05])
    G, A, r, L, cw, col = (np.empty(p * p), np.empty(p * p), np.empty(p), np.empty(p * p),
                           np.empty(p), np.empty(p))
    best_alpha, best_score, coef = np.zeros(1), np.zeros(1), np.zeros(p)
    status = np.array([99], dtype=np.int64)
    lib.kvn_ridge_grid_search(P(X), P(y), n, p, P(alphas), 2, 1, 1, P(best_alpha), P(coef),
                              P(best_score), I(status), P(G), P(A), P(r), P(L), P(cw), P(col))
    assert status[0] == 0
    np.testing.assert_allclose(r, X.T @ y / n, rtol=1e-13)
    np.testing.assert_allclose(coef, ridge_grid_reference(X, y, alphas, 1, 1), rtol=1e-9)
    assert best_alpha[0] in alphas


# ---- lasso and elastic net --------------------------------------------------------------------

def sparse_fit(lib, kind, X, y, intercept, alpha, l1_ratio=1.0, max_iter=10**6, tol=1e-14):
    n, p = X.shape
    if kind == "lasso":
        q = K.kvn_mc_lasso_payload(n=n, p=p, intercept=intercept, max_iter=max_iter, tol=tol,
                                   alpha=alpha)
        size = lib.kvn_mc_lasso_work_arena_size(n, p)
    else:
        q = K.kvn_mc_elastic_net_payload(n=n, p=p, intercept=intercept, max_iter=max_iter,
                                         tol=tol, alpha=alpha, l1_ratio=l1_ratio)
        size = lib.kvn_mc_elastic_net_work_arena_size(n, p)
    return run_stage(lib, kind, q, X, y, size)


def sk_coef(model, X, y, intercept):
    if intercept:
        m = model.set_params(fit_intercept=True).fit(X[:, 1:], y)
        return np.r_[m.intercept_, m.coef_]
    return model.set_params(fit_intercept=False).fit(X, y).coef_


@pytest.mark.parametrize("intercept", [0, 1])
@pytest.mark.parametrize("alpha", [0.02, 0.2, 1.0])
def test_lasso_matches_sklearn(lib, data, intercept, alpha):
    X, y = data
    coef, rss, tss, st, _, _ = sparse_fit(lib, "lasso", X, y, intercept, alpha)
    ref = sk_coef(Lasso(alpha=alpha, tol=1e-14, max_iter=10**6), X, y, intercept)
    assert st == 0
    np.testing.assert_allclose(coef, ref, rtol=0, atol=1e-11)
    np.testing.assert_allclose([rss, tss], sums(X, y, coef), rtol=1e-12)


def test_lasso_edge_cases(lib, data):
    X, y = data
    Gc, r = gram_c(X, y, True)
    coef, rss, tss, st, _, _ = sparse_fit(lib, "lasso", X, y, 1, 1.01 * np.abs(r).max(), tol=1e-8)
    assert st == 0 and np.all(coef[1:] == 0.0)
    np.testing.assert_allclose(coef[0], y.mean(), rtol=1e-14)
    for max_iter, tol in [(0, 1e-8), (50, 0.0)]:
        coef, rss, tss, st, rep, _ = sparse_fit(lib, "lasso", X, y, 1, 0.1, max_iter=max_iter,
                                                tol=tol)
        assert st == rep == NC and np.isnan(coef).all() and np.isnan([rss, tss]).all()


@pytest.mark.parametrize("intercept", [0, 1])
@pytest.mark.parametrize("alpha, l1_ratio", [(0.1, 0.5), (0.5, 0.2), (0.05, 0.9)])
def test_elastic_net_matches_sklearn(lib, data, intercept, alpha, l1_ratio):
    X, y = data
    coef, rss, tss, st, _, _ = sparse_fit(lib, "elastic_net", X, y, intercept, alpha, l1_ratio)
    ref = sk_coef(ElasticNet(alpha=alpha, l1_ratio=l1_ratio, tol=1e-14, max_iter=10**6), X, y,
                  intercept)
    assert st == 0
    np.testing.assert_allclose(coef, ref, rtol=0, atol=1e-11)


def test_elastic_net_limits(lib, data):
    X, y = data
    lasso = sparse_fit(lib, "lasso", X, y, 1, 0.2)
    enet = sparse_fit(lib, "elastic_net", X, y, 1, 0.2, 1.0)
    assert np.array_equal(lasso[0], enet[0])  # l1_ratio 1 runs the lasso iterations exactly
    Gc, r = gram_c(X, y, True)
    coef = sparse_fit(lib, "elastic_net", X, y, 1, 0.3, 0.0)[0]
    np.testing.assert_allclose(coef[1:], np.linalg.solve(Gc + 0.3 * np.eye(len(r)), r),
                               rtol=1e-11)


def test_elastic_net_path_matches_enet_path(lib, data):
    X, y = data
    Gc, r = gram_c(X, y, True)
    e = len(r)
    alphas = np.geomspace(1e-3, 1.0, 9)  # increasing: solved from the largest down
    path, statuses = np.empty((9, e)), np.zeros(9, dtype=np.int64)
    Gb, warm = np.empty(e), np.empty(e)
    lib.kvn_en_gram_cd_path(P(Gc), P(r), e, P(alphas), 9, 10**6, P(path), I(statuses), P(Gb),
                            P(warm), 0.6, 1e-14)
    assert np.all(statuses == 0)
    Zc, yc = centred(X, y, True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _, ref, _ = enet_path(Zc, yc, l1_ratio=0.6, alphas=alphas[::-1], tol=1e-14,
                              max_iter=10**6)
    np.testing.assert_allclose(path[::-1], ref.T, rtol=0, atol=1e-11)
    np.testing.assert_array_equal(warm, path[0])  # the last point solved seeds nothing more


def active_dof_reference(Gc, beta, intercept, l2, tol):
    act = np.abs(beta) > tol
    GA = Gc[np.ix_(act, act)]
    base = 1.0 if intercept else 0.0
    if not act.any():
        return base
    return base + np.trace(np.linalg.solve(GA + l2 * np.eye(act.sum()), GA))


def en_gs(lib, X, y, alphas, criterion, intercept, l1_ratio=0.5, max_iter=10**5, tol=1e-12):
    n, p = X.shape
    alphas = np.ascontiguousarray(alphas, dtype=float)
    q = K.kvn_mc_elastic_net_gs_payload(alphas=P(alphas), n=n, p=p, n_alpha=len(alphas),
                                        criterion=criterion, intercept=intercept,
                                        max_iter=max_iter, tol=tol, l1_ratio=l1_ratio)
    size = lib.kvn_mc_elastic_net_gs_work_arena_size(n, p, intercept, len(alphas))
    assert size.i64 == len(alphas)
    return run_stage(lib, "elastic_net_gs", q, X, y, size)


@pytest.mark.parametrize("criterion", [1, 2, 3])
@pytest.mark.parametrize("intercept", [0, 1])
def test_elastic_net_grid_matches_numpy_transcription(lib, data, criterion, intercept):
    X, y = data
    n, p = X.shape
    alphas = np.array([0.5, 0.002, 0.2, 0.05, 0.01])
    l1_ratio, tol = 0.7, 1e-12
    coef, rss, tss, st, _, _ = en_gs(lib, X, y, alphas, criterion, intercept, l1_ratio, tol=tol)
    assert st == 0
    Zc, yc = centred(X, y, intercept)
    Gc, r = gram_c(X, y, intercept)
    best, want = np.inf, None
    for a in alphas:
        b = sk_coef(ElasticNet(alpha=a, l1_ratio=l1_ratio, tol=1e-14, max_iter=10**6), X, y,
                    intercept)
        rss_a = ((y - X @ b) ** 2).sum()
        pen = b[1:] if intercept else b
        df = active_dof_reference(Gc, pen, intercept, a * (1 - l1_ratio), tol)
        c = 2.0 if criterion == 1 else np.log(n)
        score = rss_a if criterion == 3 else n * np.log(rss_a / n) + c * df
        if score < best:
            best, want = score, b
    np.testing.assert_allclose(coef, want, rtol=0, atol=1e-9)


def test_elastic_net_grid_with_no_converged_point_fails(lib, data):
    X, y = data
    coef, rss, tss, st, rep, _ = en_gs(lib, X, y, [0.1, 0.01], 1, 1, max_iter=2, tol=0.0)
    assert st == rep == NC and np.isnan(coef).all() and np.isnan([rss, tss]).all()
    coef, *_, st, rep, _ = en_gs(lib, X, y, [], 1, 1)
    assert st == NC and np.isnan(coef).all()


def test_active_dof(lib, data):
    X, y = data
    Gc, r = gram_c(X, y, True)
    e = len(r)
    beta = np.array([0.5, 0.0, -1.0, 1e-13, 2.0])
    work = np.empty(3 * e * e + e)
    got = lib.kvn_en_active_dof(P(Gc), P(beta), e, 1, P(work), 0.3, 1e-12)
    np.testing.assert_allclose(got, active_dof_reference(Gc, beta, 1, 0.3, 1e-12), rtol=1e-13)
    assert lib.kvn_en_active_dof(P(Gc), P(np.zeros(e)), e, 0, P(work), 0.3, 1e-12) == 0.0


# ---- LARS -------------------------------------------------------------------------------------

def lars(lib, Gc, r, max_steps=100, alpha_min=0.0):
    e = len(r)
    knots, coefs = np.full(max_steps + 1, np.nan), np.full((max_steps + 1, e), np.nan)
    n_knots = np.zeros(1, dtype=np.int64)
    work = np.empty(e * e + 8 * e)
    st = lib.kvn_lars_lasso_gram(P(Gc), P(r), e, max_steps, P(knots), P(coefs), I(n_knots),
                                 P(work), alpha_min)
    k = int(n_knots[0])
    return st, knots[:k], coefs[:k]


@pytest.mark.parametrize("seed", [3, 11, 12])
def test_lars_knots_match_lars_path_gram(lib, seed):
    X, y = make_data(n=60, k=7, seed=seed, sparse=False)
    n = len(y)
    Zc, yc = centred(X, y, True)
    Gc, r = gram_c(X, y, True)
    st, knots, coefs = lars(lib, Gc, r)
    alphas, _, ref = lars_path_gram(Zc.T @ yc, Zc.T @ Zc, n_samples=n, method="lasso")
    assert st == 0
    np.testing.assert_allclose(knots, alphas, rtol=0, atol=1e-13)
    np.testing.assert_allclose(coefs, ref.T, rtol=0, atol=1e-12)


@pytest.mark.parametrize("seed", [7, 9, 10])
def test_lars_path_with_a_drop_matches_lars_path_gram(lib, seed):
    rng = np.random.default_rng(seed)
    n, k = 30, 6
    Z = rng.standard_normal((n, k))
    Z[:, 1] = Z[:, 0] + 0.3 * rng.standard_normal(n)
    Z[:, 2] = Z[:, 0] - Z[:, 1] + 0.2 * rng.standard_normal(n)
    y = Z @ rng.standard_normal(k) + rng.standard_normal(n)
    Zc, yc = Z - Z.mean(0), y - y.mean()
    alphas, _, ref = lars_path_gram(Zc.T @ yc, Zc.T @ Zc, n_samples=n, method="lasso")
    assert any(((ref[:, i] != 0) & (ref[:, i + 1] == 0)).any() for i in range(ref.shape[1] - 1))
    st, knots, coefs = lars(lib, Zc.T @ Zc / n, Zc.T @ yc / n)
    assert st == 0
    if len(knots) == len(alphas) + 1:
        # The step to C = 0 can leave C a rounding error above 0, which takes one more step
        # (to the same coefficients) before C <= alpha_min stops the path.
        assert 0 < knots[-2] < 1e-15 and knots[-1] <= 0
        np.testing.assert_allclose(coefs[-1], coefs[-2], atol=1e-12)
        knots, coefs = np.r_[knots[:-2], knots[-1]], np.r_[coefs[:-2], coefs[-1:]]
    np.testing.assert_allclose(knots, alphas, rtol=0, atol=1e-13)
    np.testing.assert_allclose(coefs, ref.T, rtol=0, atol=1e-11)


def test_lasso_path_eval_equals_lasso(lib, data):
    X, y = data
    Gc, r = gram_c(X, y, True)
    st, knots, coefs = lars(lib, Gc, r)
    alphas = np.r_[knots[2], 0.9 * knots[0], 0.37, 0.011, 2 * knots[0]]
    out = np.full((len(alphas), len(r)), np.nan)
    lib.kvn_lasso_path_eval(P(knots), P(coefs), len(knots), len(r), P(alphas), len(alphas),
                            P(out))
    assert np.array_equal(out[0], coefs[2])  # at a knot: that knot's row
    assert np.all(out[-1] == 0.0)  # above the first knot: zeros
    Zc, yc = centred(X, y, True)
    for a, row in zip(alphas[1:4], out[1:4]):
        ref = Lasso(alpha=a, fit_intercept=False, tol=1e-14, max_iter=10**6).fit(Zc, yc).coef_
        np.testing.assert_allclose(row, ref, rtol=0, atol=1e-11)


def test_lars_edge_cases(lib, data):
    X, y = data
    Gc, r = gram_c(X, y, True)
    st, knots, coefs = lars(lib, Gc, r, alpha_min=np.abs(r).max())
    assert st == 0 and len(knots) == 1 and np.all(coefs == 0)
    st, knots, _ = lars(lib, Gc, r, max_steps=1)
    assert st == NC and len(knots) == 2
    st, knots, _ = lars(lib, Gc, r, max_steps=0)
    assert st == NC and len(knots) == 1


def lasso_gs(lib, X, y, alphas, intercept, max_steps=50, alpha_min=0.0):
    n, p = X.shape
    alphas = np.ascontiguousarray(alphas, dtype=float)
    q = K.kvn_mc_lasso_gs_payload(alphas=P(alphas), n=n, p=p, n_alpha=len(alphas),
                                  intercept=intercept, max_steps=max_steps, alpha_min=alpha_min)
    size = lib.kvn_mc_lasso_gs_work_arena_size(n, p, intercept, len(alphas), max_steps)
    return run_stage(lib, "lasso_gs", q, X, y, size)


@pytest.mark.parametrize("intercept", [0, 1])
def test_lasso_grid_takes_smallest_rss(lib, data, intercept):
    X, y = data
    alphas = np.array([0.3, 0.02, 0.9, 0.1])
    coef, rss, tss, st, _, _ = lasso_gs(lib, X, y, alphas, intercept)
    ref = sk_coef(Lasso(alpha=0.02, tol=1e-14, max_iter=10**6), X, y, intercept)
    assert st == 0
    np.testing.assert_allclose(coef, ref, rtol=0, atol=1e-10)


def test_lasso_grid_failures(lib, data):
    X, y = data
    for alphas, max_steps in [([], 50), ([0.1], 1)]:
        coef, rss, tss, st, rep, _ = lasso_gs(lib, X, y, alphas, 1, max_steps)
        assert st == rep == NC and np.isnan(coef).all() and np.isnan([rss, tss]).all()
    Gc, r = gram_c(X, y, True)
    coef, rss, tss, st, _, _ = lasso_gs(lib, X, y, [0.5, 0.1], 1, alpha_min=np.abs(r).max())
    assert st == 0 and np.all(coef[1:] == 0.0)


# ---- sizers -----------------------------------------------------------------------------------

def test_work_arena_sizes(lib):
    n, p, na, ms = 50, 4, 6, 9
    for icpt in (0, 1):
        e = p - 1 if icpt else p
        got = lib.kvn_mc_lasso_gs_work_arena_size(n, p, icpt, na, ms)
        assert (got.f64, got.i64) == (n + n * p + p * (2 * p + 1) + (ms + 1) * (e + 1)
                                      + e * (e + na + 8), 0)
        got = lib.kvn_mc_elastic_net_gs_work_arena_size(n, p, icpt, na)
        assert (got.f64, got.i64) == (n + n * p + p * (2 * p + 3) + e * (3 * e + na + 1), na)
    for name, f in [("ols", p * (2 * p + 2)), ("ridge", p * (3 * p + 2)),
                    ("ridge_gs", p * (3 * p + 3)), ("lasso", p * (2 * p + 2)),
                    ("elastic_net", p * (2 * p + 2))]:
        got = getattr(lib, f"kvn_mc_{name}_work_arena_size")(n, p)
        assert (got.f64, got.i64) == (n + n * p + f, 0)


@pytest.mark.parametrize("kind", ["lasso_gs", "elastic_net_gs", "lasso", "elastic_net"])
def test_intercept_without_columns_is_no_intercept(lib, kind):
    """An intercept needs column 0; with p = 0 there is none, and the sizers and fits agree
    on zero penalised coefficients instead of writing before or past the arena."""
    n = 8
    X, y = np.zeros((n, 0)), np.linspace(-1.0, 2.0, n)
    alphas = np.array([0.1, 0.2])
    if kind == "lasso_gs":
        q = K.kvn_mc_lasso_gs_payload(alphas=P(alphas), n=n, p=0, n_alpha=2, intercept=1,
                                      max_steps=4, alpha_min=0.0)
        size = lib.kvn_mc_lasso_gs_work_arena_size(n, 0, 1, 2, 4)
    elif kind == "elastic_net_gs":
        q = K.kvn_mc_elastic_net_gs_payload(alphas=P(alphas), n=n, p=0, n_alpha=2, criterion=3,
                                            intercept=1, max_iter=10, tol=1e-8, l1_ratio=0.5)
        size = lib.kvn_mc_elastic_net_gs_work_arena_size(n, 0, 1, 2)
    elif kind == "lasso":
        q = K.kvn_mc_lasso_payload(n=n, p=0, intercept=1, max_iter=10, tol=1e-8, alpha=0.1)
        size = lib.kvn_mc_lasso_work_arena_size(n, 0)
    else:
        q = K.kvn_mc_elastic_net_payload(n=n, p=0, intercept=1, max_iter=10, tol=1e-8,
                                         alpha=0.1, l1_ratio=0.5)
        size = lib.kvn_mc_elastic_net_work_arena_size(n, 0)
    coef, rss, tss, st, _, _ = run_stage(lib, kind, q, X, y, size)
    assert st == 0 and len(coef) == 0
    np.testing.assert_allclose([rss, tss], [y @ y, ((y - y.mean()) ** 2).sum()], rtol=1e-14)


def test_direct_ridge_grid_fit_with_empty_grid_reports_failure(lib, data):
    """Called directly, with a record that a caller preset to 0, the empty grid still fails."""
    X, y = data
    n, p = X.shape
    coef = np.zeros(p)
    fit = K.kvn_mc_fit_result(n=n, p=p, coef=P(coef), se=None, rss=0.0, tss=0.0, status=0)
    bufs = [np.empty(p * p), np.empty(p * p), np.empty(p * p), np.empty(p), np.empty(p),
            np.empty(p)]
    lib.kvn_mc_ridge_gs_fit(P(X), P(y), None, 0, 1, 1, fit, *map(P, bufs))
    assert fit.status == NC and np.isnan(coef).all() and np.isnan([fit.rss, fit.tss]).all()
    lib.kvn_mc_ridge_gs_fit(P(X), P(y), P(np.array([0.1])), 1, 1, 1, fit, *map(P, bufs))
    assert fit.status == 0
    np.testing.assert_allclose(coef, ridge_grid_reference(X, y, [0.1], 1, 1), rtol=1e-10)


# ---- a pipeline through the engine ------------------------------------------------------------

def test_standardize_then_ols_pipeline_on_four_threads(lib):
    """Stage 0 standardises each replication's panel (gathered from an external buffer);
    stage 1 regresses the panel's raw third column on [1, z0, z1] gathered from stage 0. Every
    stored row matches NumPy, whatever thread ran it."""
    reps, n, threads = 12, 25, 4
    rng = np.random.default_rng(5)
    data = np.ascontiguousarray(rng.standard_normal((reps, n, 3)) + [0.0, 2.0, 1.0])
    cols3, cols2, col2 = (np.arange(3, dtype=np.int64), np.arange(2, dtype=np.int64),
                          np.array([2], dtype=np.int64))
    B = K.kvn_mc_binding
    b0 = B(source=-2, src_stride=3, n_rows=n, cols=I(cols3), n_cols=3, dst_stride=3,
           external=P(data), external_rep_stride=n * 3, per_rep=1)
    b1 = (B * 3)(
        B(source=-1, fill=1.0, n_rows=n, n_cols=1, dst_offset=0, dst_stride=3),
        B(source=0, src_stride=3, n_rows=n, cols=I(cols2), n_cols=2, dst_offset=1,
          dst_stride=3),
        B(source=-2, src_stride=3, n_rows=n, cols=I(col2), n_cols=1, dst_offset=3 * n,
          dst_stride=1, external=P(data), external_rep_stride=n * 3, per_rep=1))
    q0 = K.kvn_mc_standardize_payload(n=n, p=3, ddof=1)
    q1 = K.kvn_mc_ols_payload(n=n, p=3)
    lens = [(lib.kvn_standardize_ax0_arena_size(n, 3).f64, 3 * n),
            (lib.kvn_mc_ols_work_arena_size(n, 3).f64, 8)]
    keep, stages = [], []
    for j, (runner, q, (in_len, out_len), binds, nb) in enumerate(
            [("kvn_mc_standardize_runner", q0, lens[0], ct.pointer(b0), 1),
             ("kvn_mc_ols_runner", q1, lens[1], b1, 3)]):
        areas = [np.zeros(threads * in_len), np.zeros(threads * out_len),
                 np.zeros(threads, dtype=np.int64), np.zeros((reps, out_len)),
                 np.zeros((reps, 1), dtype=np.int64), np.arange(reps, dtype=np.int64)]
        keep.append(areas)
        fn = ct.cast(getattr(lib, runner), ct.c_void_p).value
        stages.append(K.kvn_mc_stage(
            runner=K.kvn_mc_runner_fn(fn), input=P(areas[0]), output=P(areas[1]),
            status=I(areas[2]), result_store=P(areas[3]), status_store=I(areas[4]),
            row_index=I(areas[5]), input_len=in_len, output_len=out_len, status_len=1,
            result_store_len=out_len, status_store_len=1,
            payload=ct.cast(ct.pointer(q), ct.c_void_p), bindings=binds, n_bindings=nb))
    fails, stats = np.zeros(reps, dtype=np.int64), np.zeros(reps, dtype=np.int64)
    desc = K.kvn_mc_run_desc(stages=(K.kvn_mc_stage * 2)(*stages), n_stages=2, n_reps=reps,
                             n_threads=threads, rep_failed_stage=I(fails), rep_status=I(stats))
    assert lib.kvn_mc_run(ct.byref(desc)) == 0
    assert np.all(fails == -1) and np.all(stats == 0)
    for r in range(reps):
        x = data[r]
        z = (x - x.mean(0)) / x.std(0, ddof=1)
        np.testing.assert_allclose(keep[0][3][r].reshape(n, 3), z, rtol=1e-12, atol=1e-14)
        Xr = np.column_stack([np.ones(n), z[:, :2]])
        ref = sm.OLS(x[:, 2], Xr).fit()
        out = keep[1][3][r]
        np.testing.assert_allclose(out[:3], ref.params, rtol=1e-10, atol=1e-13)
        np.testing.assert_allclose(out[3:5], [ref.ssr, ref.centered_tss], rtol=1e-11)
        np.testing.assert_allclose(out[5:], ref.bse, rtol=1e-10)
    assert np.all(keep[1][4] == 0)
