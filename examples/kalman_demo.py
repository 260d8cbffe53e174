"""Filter a small state-space model and print its log-likelihood.

Two AR(1) states, one shock each, observed through two noisy measurements:

    x_t = A x_{t-1} + B eps_t,   eps_t ~ N(0, Q)
    y_t = C x_t + d + eta_t,     eta_t ~ N(0, R)

    PYTHONPATH=build/dev/stage python3 examples/kalman_demo.py
"""
import numpy as np

from Kelvane._ckernels.kalman._gainloop import kalman_hot_loop

A = np.array([[0.9, 0.1], [0.0, 0.5]])
B = np.eye(2)
C = np.array([[1.0, 0.0], [1.0, 1.0]])
d = np.array([0.5, -0.2])
Q = np.diag([0.3, 0.1])
R = np.diag([0.05, 0.05])

# Simulate 120 periods from the model itself.
rng = np.random.default_rng(42)
T = 120
x = np.zeros(2)
y = np.empty((T, 2))
for t in range(T):
    x = A @ x + B @ rng.multivariate_normal(np.zeros(2), Q)
    y[t] = C @ x + d + rng.multivariate_normal(np.zeros(2), R)

# Prior of the first period: the stationary mean and a loose covariance.
x0, P0 = np.zeros(2), np.eye(2)
status, out = kalman_hot_loop(T, (2, 2, 2), A, B, C, d, Q, R, y, x0, P0,
                              symmetrize=True, joseph_cov=False, jitter=0.0,
                              return_shocks=True)
x_pred, x_filt, P_pred, P_filt, y_pred, y_filt, innov, std_innov, S, eps_hat, loglik = out

print(f"status {status}, log-likelihood {loglik:.6f} over {T} periods")
print(f"last filtered state {x_filt[-1]}, its shock estimate {eps_hat[-1]}")
