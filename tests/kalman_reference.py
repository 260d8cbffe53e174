"""Random state-space systems and a plain NumPy linear Kalman filter to test against.

The reference is the textbook filter written with NumPy/SciPy dense algebra, with the
system's conventions: x0/P0 are the first period's prior (no transition before the first
update), the jitter enters only the factorisation of S (so the gain, the log-determinant and
S^-1 v use S + jitter I while the stored S has none), B Q B^T is symmetrised once, and the
shock estimate is Q B^T C^T S^-1 v.
"""
import numpy as np
from scipy.linalg import cho_solve, solve_triangular

LN_2PI = np.log(2.0 * np.pi)
HISTORY = ("x_pred", "x_filt", "P_pred", "P_filt", "y_pred", "y_filt", "innov", "std_innov", "S",
           "eps_hat")


def system(n, m, k, T, seed=0):
    """A stable random system (spectral radius 0.9) with SPD Q, R and P0."""
    rng = np.random.default_rng(seed)
    A = rng.standard_normal((n, n))
    if n:
        A *= 0.9 / max(abs(np.linalg.eigvals(A)))
    G = rng.standard_normal((k, k))
    H = rng.standard_normal((m, m))
    F = rng.standard_normal((n, n))
    return dict(
        A=A, B=rng.standard_normal((n, k)), C=rng.standard_normal((m, n)),
        d=rng.standard_normal(m), Q=G @ G.T + np.eye(k), R=0.5 * H @ H.T + np.eye(m),
        y=rng.standard_normal((T, m)), x0=rng.standard_normal(n), P0=F @ F.T + np.eye(n))


def statsmodels_model(s):
    """statsmodels' conventional filter on the system `s`: x0/P0 are the first period's prior
    (initialize_known) and tolerance 0 keeps it from switching to the steady state."""
    from statsmodels.tsa.statespace.kalman_filter import KalmanFilter
    n, m, k = s["A"].shape[0], s["C"].shape[0], s["B"].shape[1]
    kf = KalmanFilter(k_endog=m, k_states=n, k_posdef=k)
    kf.bind(s["y"])
    kf["design"], kf["obs_intercept"], kf["obs_cov"] = s["C"], s["d"][:, None], s["R"]
    kf["transition"], kf["selection"], kf["state_cov"] = s["A"], s["B"], s["Q"]
    kf.initialize_known(s["x0"], s["P0"])
    kf.tolerance = 0.0
    return kf


def sym(X):
    return 0.5 * (X + X.T)


def reference_filter(s, T=None, symmetrize=True, joseph=False, jitter=0.0):
    """Histories (T rows each) and the log-likelihood, as a dict keyed like the outputs."""
    A, B, C, d, Q, R, y = (s[key] for key in "ABCdQRy")
    n, m = A.shape[0], C.shape[0]
    T = y.shape[0] if T is None else T
    W = sym(B @ Q @ B.T)
    M = Q @ B.T @ C.T
    x, P = s["x0"].copy(), s["P0"].copy()
    out = {name: [] for name in HISTORY}
    ll = 0.0
    for t in range(T):
        yhat = C @ x + d
        v = y[t] - yhat
        S = C @ P @ C.T + R
        if symmetrize:
            S = sym(S)
        if m:
            L = np.linalg.cholesky(S + jitter * np.eye(m) if jitter > 0 else S)
            z = solve_triangular(L, v, lower=True)
            u = cho_solve((L, True), v)
            K = cho_solve((L, True), C @ P.T).T  # P C^T S^-1, S symmetric
            ll += -0.5 * (2.0 * np.log(np.diag(L)).sum() + m * LN_2PI + v @ u)
        else:
            z = u = np.zeros(0)
            K = np.zeros((n, 0))
        xf = x + K @ v
        if joseph:
            IKC = np.eye(n) - K @ C
            Pf = IKC @ P @ IKC.T + K @ R @ K.T
        else:
            Pf = P - K @ (P @ C.T).T
        if symmetrize:
            Pf = sym(Pf)
        for name, value in zip(HISTORY, (x, xf, P, Pf, yhat, C @ xf + d, v, z, S, M @ u)):
            out[name].append(value)
        x = A @ xf
        P = A @ Pf @ A.T + W
        if symmetrize:
            P = sym(P)
    k = B.shape[1]
    widths = {"x_pred": (n,), "x_filt": (n,), "P_pred": (n, n), "P_filt": (n, n),
              "S": (m, m), "eps_hat": (k,)}
    res = {name: np.array(rows).reshape((T,) + widths.get(name, (m,)))
           for name, rows in out.items()}
    res["loglik"] = ll
    return res


def reference_ekf(s, h, jac, symmetrize=True, joseph=False, jitter=0.0, y_filt=True):
    """The extended filter in plain NumPy: the linear filter above with the measurement h(x)
    and its Jacobian H = jac(x) taken at each period's predicted state, the shock projection
    Q B^T H^T rebuilt every period, and P0 symmetrised first when `symmetrize`. y_filt is
    h at the filtered state (zeros when `y_filt` is off)."""
    A, B, Q, R, y = (s[key] for key in "ABQRy")
    n, m, T = A.shape[0], R.shape[0], y.shape[0]
    W = sym(B @ Q @ B.T)
    x, P = s["x0"].copy(), s["P0"].copy()
    if symmetrize:
        P = sym(P)
    out = {name: [] for name in HISTORY}
    ll = 0.0
    for t in range(T):
        yhat, H = h(x), jac(x)
        v = y[t] - yhat
        S = H @ P @ H.T + R
        if symmetrize:
            S = sym(S)
        L = np.linalg.cholesky(S + jitter * np.eye(m) if jitter > 0 else S)
        z = solve_triangular(L, v, lower=True)
        u = cho_solve((L, True), v)
        K = cho_solve((L, True), H @ P.T).T
        ll += -0.5 * (2.0 * np.log(np.diag(L)).sum() + m * LN_2PI + v @ u)
        xf = x + K @ v
        if joseph:
            IKH = np.eye(n) - K @ H
            Pf = IKH @ P @ IKH.T + K @ R @ K.T
        else:
            Pf = P - K @ (P @ H.T).T
        if symmetrize:
            Pf = sym(Pf)
        yf = h(xf) if y_filt else np.zeros(m)
        for name, value in zip(HISTORY, (x, xf, P, Pf, yhat, yf, v, z, S, Q @ B.T @ H.T @ u)):
            out[name].append(value)
        x = A @ xf
        P = A @ Pf @ A.T + W
        if symmetrize:
            P = sym(P)
    res = {name: np.array(rows) for name, rows in out.items()}
    res["loglik"] = ll
    return res
