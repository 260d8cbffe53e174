"""Random pruned second-order models and a NumPy unscented filter to test against.

The reference follows the filter's conventions: z0/P0 describe the state before the first
period, so every period starts with a transition; the sigma points are a, a + sqrt(c) Root[:, i]
and a - sqrt(c) Root[:, i] for the block-diagonal root of blockdiag(P, Q), with
c = alpha^2 (L + kappa), mean weights (c - L)/c and 1/(2c), and the central covariance weight
(1 - alpha^2) + beta + (c - L)/c; no noise term is added to the predicted covariance. Every
Cholesky factorisation adds the jitter and, when it fails, is retried once with
jitter + 1e-10 max(0, largest diagonal entry). The measurement is the compiled fixture's
quad_meas: d + C v + q v[i mod nv]^2.
"""
import numpy as np
from scipy.linalg import block_diag, cho_solve, solve_triangular

LN_2PI = np.log(2.0 * np.pi)
UKF_HISTORY = ("x1_pred", "x2_pred", "x1_filt", "x2_filt", "x_pred", "x_filt", "P_pred",
               "P_filt", "y_pred", "y_filt", "innov", "std_innov", "S")
BLOCKS = ("hx", "gx", "bu", "hxx", "gxx", "hxu", "gxu", "huu", "guu", "hss", "gss")


def pruned_model(n, nc, ne, m, T, seed=0, second_order=0.1, q=0.0):
    """A stable random second-order solution (hx of spectral radius 0.8) with the second-order
    blocks scaled by `second_order`, SPD Q, R and P0, observations and a measurement."""
    rng = np.random.default_rng(seed)
    nv = n + nc
    hx = rng.standard_normal((n, n))
    if n:
        hx *= 0.8 / max(abs(np.linalg.eigvals(hx)))
    G, H, F = (rng.standard_normal((k, k)) for k in (ne, m, 2 * n))
    s = second_order
    mdl = dict(
        hx=hx, gx=rng.standard_normal((nc, n)), bu=rng.standard_normal((nv, ne)),
        hxx=s * rng.standard_normal((n, n, n)), gxx=s * rng.standard_normal((nc, n, n)),
        hxu=s * rng.standard_normal((n, n, ne)), gxu=s * rng.standard_normal((nc, n, ne)),
        huu=s * rng.standard_normal((n, ne, ne)), guu=s * rng.standard_normal((nc, ne, ne)),
        hss=s * rng.standard_normal(n), gss=s * rng.standard_normal(nc),
        steady_state=rng.standard_normal(nv), Q=0.5 * G @ G.T + 0.5 * np.eye(ne),
        R=0.2 * H @ H.T + 0.5 * np.eye(m), obs=rng.standard_normal((T, m)),
        z0=0.3 * rng.standard_normal(2 * n), P0=0.1 * F @ F.T + 0.2 * np.eye(2 * n),
        C=rng.standard_normal((m, nv)), d=rng.standard_normal(m), q=q)
    return mdl


def meas_params(mdl):
    m, nv = mdl["C"].shape
    return np.concatenate(([m, nv, mdl["q"]], mdl["C"].ravel(), mdl["d"]))


def measure(mdl, V):
    """quad_meas on the rows of V."""
    m, nv = mdl["C"].shape
    return V @ mdl["C"].T + mdl["d"] + mdl["q"] * V[..., np.arange(m) % nv] ** 2


def transition(mdl, X, steady_state=True):
    """The pruned step applied to every row [x1, x2, u] of X: returns Z = [x1', x2'] and the
    variables V = [x1' + x2'; controls] (plus the steady state)."""
    n, nc, ne = mdl["hx"].shape[0], mdl["gx"].shape[0], mdl["bu"].shape[1]
    x1, x2, u = X[:, :n], X[:, n:2 * n], X[:, 2 * n:]
    N = X.shape[0]
    XX = (x1[:, :, None] * x1[:, None, :]).reshape(N, n * n)
    XU = (x1[:, :, None] * u[:, None, :]).reshape(N, n * ne)
    UU = (u[:, :, None] * u[:, None, :]).reshape(N, ne * ne)

    def quad(rows, xx, xu, uu):
        k = rows
        return (0.5 * XX @ mdl[xx].reshape(k, n * n).T + XU @ mdl[xu].reshape(k, n * ne).T
                + 0.5 * UU @ mdl[uu].reshape(k, ne * ne).T)

    bu = mdl["bu"]
    x1n = x1 @ mdl["hx"].T + u @ bu[:n].T
    x2n = 0.5 * mdl["hss"] + x2 @ mdl["hx"].T + quad(n, "hxx", "hxu", "huu")
    ctrl = 0.5 * mdl["gss"] + (x1 + x2) @ mdl["gx"].T + u @ bu[n:].T + quad(nc, "gxx", "gxu", "guu")
    V = np.hstack([x1n + x2n, ctrl])
    if steady_state:
        V = V + mdl["steady_state"]
    return np.hstack([x1n, x2n]), V


def guarded_cholesky(A, jitter):
    """Lower factor of A + jitter I, retried once with the 1e-10 max-diagonal jitter; None
    when both fail."""
    r = A.shape[0]
    for extra in (0.0, 1e-10 * max(0.0, np.max(np.diag(A), initial=0.0))):
        j = jitter + extra
        try:
            return np.linalg.cholesky(A + j * np.eye(r) if j > 0 else A)
        except np.linalg.LinAlgError:
            continue
    return None


def sym(X):
    return 0.5 * (X + X.T)


def weights(L, alpha, beta, kappa):
    c = alpha ** 2 * (kappa + L)
    wm = np.full(2 * L + 1, 1.0 / (2.0 * c))
    wm[0] = (c - L) / c
    wc = wm.copy()
    wc[0] = (1.0 - alpha ** 2) + beta + wm[0]
    return c, wm, wc


def reference_ukf(mdl, alpha=1.0, beta=2.0, kappa=0.0, jitter=0.0, symmetrize=True, T=None,
                  steady_state=True, points=None):
    """(status, histories, loglik); `points`, when a list, receives each period's variables
    at the sigma points."""
    n, ne, m = mdl["hx"].shape[0], mdl["bu"].shape[1], mdl["R"].shape[0]
    T = mdl["obs"].shape[0] if T is None else T
    L = 2 * n + ne
    c, wm, wc = weights(L, alpha, beta, kappa)
    LQ = guarded_cholesky(mdl["Q"], jitter) if ne else np.zeros((0, 0))
    if LQ is None:
        return -1102, None, None
    z, P = mdl["z0"].copy(), mdl["P0"].copy()
    out = {name: [] for name in UKF_HISTORY}
    ll = 0.0
    status = 0
    for t in range(T):
        LP = guarded_cholesky(P, jitter)
        if LP is None:
            status = -1102
            break
        root = np.sqrt(c) * block_diag(LP, LQ)
        a = np.concatenate([z, np.zeros(ne)])
        X = np.vstack([a, a + root.T, a - root.T])
        Z, V = transition(mdl, X, steady_state)
        Y = measure(mdl, V)
        if points is not None:
            points.append(V)
        zhat, ybar, xbar = wm @ Z, wm @ Y, wm @ V
        D, E = Z - zhat, Y - ybar
        Phat = (wc[:, None] * D).T @ D
        S = (wc[:, None] * E).T @ E + mdl["R"]
        if symmetrize:
            Phat, S = sym(Phat), sym(S)
        Pzy = (wc[:, None] * D).T @ E
        v = mdl["obs"][t] - ybar
        LS = guarded_cholesky(S, jitter)
        if LS is None:
            status = -1102
            break
        w = solve_triangular(LS, v, lower=True)
        s = cho_solve((LS, True), v)
        K = cho_solve((LS, True), Pzy.T).T
        zf = zhat + K @ v
        Pf = Phat - K @ Pzy.T
        if symmetrize:
            Pf = sym(Pf)
        Kx = cho_solve((LS, True), ((wc[:, None] * (V - xbar)).T @ E).T).T
        xhat = xbar + Kx @ v
        rows = (zhat[:n], zhat[n:], zf[:n], zf[n:], xbar, xhat, Phat, Pf, ybar,
                measure(mdl, xhat), v, w, S)
        for name, value in zip(UKF_HISTORY, rows):
            out[name].append(value)
        ll += -0.5 * (2.0 * np.log(np.diag(LS)).sum() + m * LN_2PI + v @ s)
        z, P = zf, Pf
    hist = {name: np.array(rows) for name, rows in out.items()}
    return status, hist, ll
