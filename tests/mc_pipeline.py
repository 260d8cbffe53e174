"""A simulate -> linear filter -> Ljung-Box pipeline over the Monte Carlo stage runners,
built through ctypes; shared by the stage tests and the stage benchmark."""
import ctypes as ct

import numpy as np

import kvn_ctypes as K


def pack(*blocks):
    return np.concatenate([np.ravel(np.asarray(b, dtype=float)) for b in blocks])


def shock_spec(T, k, scale=1.0, keys=(17, 29)):
    keep = []
    chol = np.linalg.cholesky(np.array([[1.0, 0.2], [0.2, 0.5]]))[:k, :k].copy()
    cols = np.arange(k, dtype=np.int64)
    keep += [chol, cols]
    block = K.kvn_mc_shock_block(kind=0, n_cols=k, cols=K.ptr(cols, K.i64p),
                                 factor=K.ptr(chol), mean=None, key0=keys[0], key1=keys[1])
    blocks = (K.kvn_mc_shock_block * 1)(block)
    keep.append(blocks)
    spec = K.kvn_mc_shock_spec(blocks, 1, T, k, scale, k)
    return spec, keep


def drawn(lib, spec, rep):
    n = lib.kvn_mc_shock_scratch_size(ct.byref(spec))
    scratch, out = np.empty(max(n, 1)), np.empty(spec.T * spec.row_stride)
    lib.kvn_mc_shock_draw(ct.byref(spec), rep, K.ptr(scratch), K.ptr(out))
    return out


def order1_input(A, B, mean, x0, eps, params):
    n = A.shape[0]
    return pack(A, B, mean, x0, eps, params, np.zeros(2 * n))


def addr(lib, name):
    return ct.cast(getattr(lib, name), ct.c_void_p).value


class Pipeline:
    """simulate (drawn shocks) -> linear filter -> Ljung-Box on the standardised innovations,
    for a two-state model observed through one linear combination."""

    def __init__(self, lib, n_reps, n_threads, T=200, lags=8):
        self.lib, self.T, self.lags, self.n_reps = lib, T, lags, n_reps
        n, k, m = 2, 2, 1
        self.dims = n, k, m
        A = np.array([[0.9, 0.1], [0.0, 0.5]])
        B = np.array([[1.0, 0.0], [0.3, 0.8]])
        self.params = np.array([m, n, 1.0, 0.0])  # quad_meas with b = 0: y = x_0
        self.spec, self.keep = shock_spec(T, k, scale=0.5)
        # stage 0: simulation; its packed constants are staged once per thread
        sim_len = lib.kvn_simulate_order1_arena_size(n, k, T, self.params.size)
        scratch = lib.kvn_mc_shock_scratch_size(ct.byref(self.spec))
        self.sim_template = order1_input(A, B, np.zeros(n), np.zeros(n), np.zeros((T, k)),
                                         self.params)
        self.sim_in_len = sim_len + scratch
        self.sim_out_len = T * n + T * m
        # stage 1: linear filter, constants from an external template, y from stage 0
        Cm = np.array([[1.0, 0.0]])
        self.flt_template = pack(A, B, Cm, [0.0], np.eye(k) * 0.25, [[1e-4]], np.zeros((T, m)),
                                 np.zeros(n), np.eye(n))
        self.y_off = n * n + n * k + m * n + m + k * k + m * m
        self.flt_in_len = self.flt_template.size + lib.kf_arena_size(n, m, k).f64
        self.flt_out_len = lib.kvn_filter_linear_output_arena_size(n, m, k, T, 0)
        self.std_innov_off = 2 * T * n + 2 * T * n * n + 3 * T * m
        # stage 2: Ljung-Box on std_innov
        self.lb_in_len = T + lib.kvn_lb_arena_size(T, lags).f64

    def run(self, cb, n_threads):
        lib, T, (n, k, m) = self.lib, self.T, self.dims
        payloads = [
            K.kvn_mc_simulate_order1_payload(cb["quad_meas"], T, n, k, self.params.size, m,
                                             ct.pointer(self.spec),
                                             self.sim_in_len - self.lib.kvn_mc_shock_scratch_size(
                                                 ct.byref(self.spec))),
            K.kvn_mc_filter_linear_payload(T, n, m, k, 1, 0, 0.0, 0),
            K.kvn_mc_ljung_box_test_payload(T, self.lags),
        ]
        sim_in = np.tile(np.concatenate([self.sim_template,
                                         np.zeros(self.sim_in_len - self.sim_template.size)]),
                         n_threads)
        areas = [
            (sim_in, self.sim_out_len, 1),
            (np.zeros(n_threads * self.flt_in_len), self.flt_out_len, 1),
            (np.zeros(n_threads * self.lb_in_len), 1, 1),
        ]
        ylen = self.y_off
        tail_off = self.y_off + T * m
        tail_len = self.flt_template.size - tail_off
        keep = []

        def gather(source, src_offset, src_stride, n_rows, n_cols, dst_offset, external=None):
            cols = np.arange(n_cols, dtype=np.int64)
            keep.append(cols)
            b = K.kvn_mc_binding(source=source, src_offset=src_offset, src_stride=src_stride,
                                 first_row=0, n_rows=n_rows, cols=K.ptr(cols, K.i64p),
                                 n_cols=n_cols, dst_offset=dst_offset, dst_stride=n_cols)
            if external is not None:
                b.external = K.ptr(external)
            return b

        bindings = [
            [],
            [gather(-2, 0, ylen, 1, ylen, 0, self.flt_template),
             gather(-2, tail_off, tail_len, 1, tail_len, tail_off, self.flt_template),
             gather(0, T * n, m, T, m, self.y_off)],
            [gather(1, self.std_innov_off, 1, T, 1, 0)],
        ]
        stages = (K.kvn_mc_stage * 3)()
        self.stores = []
        self.arrays = [areas, bindings, keep, payloads]
        rows = np.arange(self.n_reps, dtype=np.int64)
        for j, ((inp, out_len, st_len), binds) in enumerate(zip(areas, bindings)):
            out = np.zeros(n_threads * out_len)
            st = np.zeros(n_threads * st_len, dtype=np.int64)
            rstore = np.zeros((self.n_reps, out_len))
            sstore = np.zeros((self.n_reps, st_len), dtype=np.int64)
            barr = (K.kvn_mc_binding * max(len(binds), 1))(*binds)
            self.arrays += [out, st, barr]
            self.stores.append((rstore, sstore))
            runner = ["kvn_mc_simulate_order1_runner", "kvn_mc_filter_linear_runner",
                      "kvn_mc_ljung_box_test_runner"][j]
            stages[j] = K.kvn_mc_stage(
                runner=K.kvn_mc_runner_fn(addr(lib, runner)), input=K.ptr(inp), work=None,
                output=K.ptr(out), status=K.ptr(st, K.i64p), result_store=K.ptr(rstore),
                status_store=K.ptr(sstore, K.i64p), row_index=K.ptr(rows, K.i64p),
                input_len=inp.size // n_threads, work_len=0, output_len=out_len,
                status_len=st_len, result_store_len=out_len, status_store_len=st_len,
                payload=ct.cast(ct.pointer(payloads[j]), ct.c_void_p),
                bindings=barr if binds else None, n_bindings=len(binds))
        failed = np.zeros(self.n_reps, dtype=np.int64)
        status = np.zeros(self.n_reps, dtype=np.int64)
        desc = K.kvn_mc_run_desc(stages=stages, n_stages=3, n_reps=self.n_reps,
                                 n_threads=n_threads, rep_failed_stage=K.ptr(failed, K.i64p),
                                 rep_status=K.ptr(status, K.i64p))
        assert lib.kvn_mc_run(ct.byref(desc)) == 0
        assert (failed == -1).all() and (status == 0).all()
        return self.stores

    def reference(self, cb, rep):
        """The same replication through the twins and kernels, one call at a time."""
        lib, T, (n, k, m) = self.lib, self.T, self.dims
        sim_in = self.sim_template.copy()
        eps_off = n * n + n * k + 2 * n
        sim_in[eps_off:eps_off + T * k] = drawn(lib, self.spec, rep)
        sim_out = np.empty(self.sim_out_len)
        lib.kvn_simulate_order1_step(K.ptr(sim_in), cb["quad_meas"], T, n, k, self.params.size,
                                     m, K.ptr(sim_out))
        flt_in = self.flt_template.copy()
        flt_in[self.y_off:self.y_off + T * m] = sim_out[T * n:]
        flt_out = np.empty(self.flt_out_len)
        st = lib.kvn_filter_linear_step(K.ptr(flt_in), K.ptr(np.zeros(lib.kf_arena_size(n, m, k).f64)),
                                        T, n, m, k, 1, 0, 0.0, 0, K.ptr(flt_out))
        assert st == 0
        std_innov = flt_out[self.std_innov_off:self.std_innov_off + T].copy()
        lb, z, rho = np.zeros(1), np.zeros(T), np.zeros(self.lags + 1)
        lib.kvn_lb_stat(K.ptr(std_innov), T, self.lags, K.ptr(z), K.ptr(rho), K.ptr(lb))
        return sim_out, flt_out, lb[0]
