"""ctypes mirror of the public C headers (src/Kelvane/_ckernels/include/kelvane/).

Records and prototypes here follow the headers field by field; the headers are the source
of truth for every layout. Kernels are loaded from a module's own shared library.
"""
import ctypes as ct

import numpy as np

f64p = ct.POINTER(ct.c_double)
i64p = ct.POINTER(ct.c_int64)


def ptr(a, kind=f64p):
    """Data pointer of a NumPy array (or None for a null pointer)."""
    return None if a is None else a.ctypes.data_as(kind)


def load(module):
    """The module's shared library, with every known prototype declared."""
    lib = ct.CDLL(module.__file__)
    for name, (restype, argtypes) in PROTOTYPES.items():
        fn = getattr(lib, name, None)
        if fn is not None:
            fn.restype = restype
            fn.argtypes = argtypes
    return lib


class kvn_arena_req(ct.Structure):
    _fields_ = [("f64", ct.c_int64), ("i64", ct.c_int64)]


PROTOTYPES = {}

# ---- numerical core: AS 241 -------------------------------------------------------------------
PROTOTYPES.update({
    "kvn_ndtri_as241": (ct.c_double, [ct.c_double]),
    "kvn_ndtri_as241_into": (None, [f64p, ct.c_int64, f64p]),
    "kvn_erfinv_from_as241": (ct.c_double, [ct.c_double]),
})

# ---- numerical core: dense products, Cholesky, LU, complex ------------------------------------
i64 = ct.c_int64
i32 = ct.c_int32
PROTOTYPES.update({
    "kvn_zero_mat": (None, [f64p, i64, i64]),
    "kvn_sym_inplace": (None, [f64p, i64]),
    "kvn_matmul": (None, [f64p, f64p, f64p, i64, i64, i64]),
    "kvn_matmul_atb": (None, [f64p, f64p, f64p, i64, i64, i64]),
    "kvn_matmul_abt": (None, [f64p, f64p, f64p, i64, i64, i64]),
    "kvn_matmul_abt_plus_c": (None, [f64p, f64p, f64p, f64p, i64, i64, i64]),
    "kvn_matvec": (None, [f64p, f64p, f64p, i64, i64]),
    "kvn_matvec_plus_vec": (None, [f64p, f64p, f64p, f64p, i64, i64]),
    "kvn_vsub": (None, [f64p, f64p, f64p, i64]),
    "kvn_dot": (ct.c_double, [f64p, f64p, i64]),
    "kvn_logdet_from_chol": (ct.c_double, [f64p, i64]),
    "kvn_sort_f64": (None, [f64p, i64]),
    "kvn_median_f64": (ct.c_double, [f64p, i64]),
})

LA_NOT_POSDEF = -101
LA_BAD_ARG = -102
LA_SINGULAR = -103

PROTOTYPES.update({
    "kvn_chol": (i32, [f64p, f64p, i64, ct.c_double]),
    "kvn_chol_upper": (i32, [f64p, f64p, i64, ct.c_double]),
    "kvn_forward_subst": (None, [f64p, f64p, f64p, i64]),
    "kvn_backward_subst_chol_t": (None, [f64p, f64p, f64p, i64]),
    "kvn_gram": (None, [f64p, f64p, i64, i64]),
    "kvn_gram_rhs": (None, [f64p, f64p, f64p, i64, i64]),
    "kvn_chol_solve": (i32, [f64p, f64p, f64p, f64p, i64]),
    "kvn_chol_inv": (i32, [f64p, f64p, f64p, i64]),
})


class kvn_lu(ct.Structure):
    _fields_ = [("lu", f64p), ("piv", i64p), ("n", ct.c_int64), ("status", ct.c_int64)]


class c128_lu(ct.Structure):
    # lu holds 2 n^2 float64: interleaved real and imaginary parts.
    _fields_ = [("lu", f64p), ("piv", i64p), ("n", ct.c_int64), ("status", ct.c_int64)]


PROTOTYPES.update({
    "kvn_lu_factor_inplace": (i64, [f64p, i64p, i64]),
    "kvn_lu_factor": (kvn_lu, [f64p, i64]),
    "kvn_lu_free": (None, [ct.POINTER(kvn_lu)]),
    "kvn_lu_solve": (None, [f64p, i64p, f64p, f64p, i64, i64]),
    "kvn_solve": (i64, [f64p, f64p, i64, i64, f64p]),
    "kvn_inv": (i64, [f64p, i64, f64p]),
    # Complex arrays are passed as float64 pointers to interleaved pairs.
    "c128_matmul": (None, [f64p, f64p, i64, i64, i64, f64p]),
    "c128_lu_factor_inplace": (i64, [f64p, i64p, i64]),
    "c128_lu_factor": (c128_lu, [f64p, i64]),
    "c128_lu_free": (None, [ct.POINTER(c128_lu)]),
    "c128_lu_solve": (None, [f64p, i64p, f64p, f64p, i64, i64]),
    "c128_solve": (i64, [f64p, f64p, i64, i64, f64p]),
    "c128_inv": (i64, [f64p, i64, f64p]),
})


# ---- filters ----------------------------------------------------------------------------------
KF_OK = 0
KF_ERR_BAD_INPUT = -1101
KF_ERR_NOT_POSDEF = -1102
KF_ERR_NO_CONVERGENCE = -1105

kf_vector_fn = ct.CFUNCTYPE(None, f64p, f64p, f64p)


class kf_inputs(ct.Structure):
    _fields_ = [("n", ct.c_int64), ("m", ct.c_int64), ("k", ct.c_int64), ("T", ct.c_int64),
                ("A", f64p), ("B", f64p), ("C", f64p), ("d", f64p), ("Q", f64p), ("R", f64p),
                ("y", f64p), ("x0", f64p), ("P0", f64p),
                ("symmetrize", ct.c_int32), ("joseph_cov", ct.c_int32), ("jitter", ct.c_double),
                ("return_shocks", ct.c_int32), ("store_history", ct.c_int32)]


KF_HISTORY = ("x_pred", "x_filt", "P_pred", "P_filt", "y_pred", "y_filt", "innov", "std_innov",
              "S", "eps_hat")


class kf_outputs(ct.Structure):
    _fields_ = [(name, f64p) for name in KF_HISTORY] + [("loglik", f64p)]


class ekf_inputs(ct.Structure):
    _fields_ = [("meas", kf_vector_fn), ("jac", kf_vector_fn),
                ("A", f64p), ("B", f64p), ("params", f64p), ("Q", f64p), ("R", f64p),
                ("y", f64p), ("x0", f64p), ("P0", f64p),
                ("T", ct.c_int64), ("n", ct.c_int64), ("m", ct.c_int64), ("k", ct.c_int64),
                ("n_params", ct.c_int64), ("jitter", ct.c_double),
                ("symmetrize", ct.c_int32), ("joseph_cov", ct.c_int32),
                ("compute_y_filt", ct.c_int32), ("return_shocks", ct.c_int32),
                ("store_history", ct.c_int32)]


class ukf_inputs(ct.Structure):
    _fields_ = ([("meas", kf_vector_fn)]
                + [(name, f64p) for name in ("hx", "gx", "bu", "hxx", "gxx", "hxu", "gxu", "huu",
                                             "guu", "hss", "gss", "steady_state", "params", "Q",
                                             "R", "obs", "z0", "P0")]
                + [(name, ct.c_int64) for name in ("T", "n_state", "n_ctrl", "n_exog", "n_obs",
                                                   "n_params")]
                + [(name, ct.c_double) for name in ("alpha", "beta", "kappa", "jitter")]
                + [("symmetrize", ct.c_int32), ("store_history", ct.c_int32)])


class ukf_outputs(ct.Structure):
    _fields_ = [(name, f64p) for name in ("x1_pred", "x2_pred", "x1_filt", "x2_filt", "x_pred",
                                          "x_filt", "P_pred", "P_filt", "y_pred", "y_filt",
                                          "innov", "std_innov", "S", "loglik")]


PROTOTYPES.update({
    "kf_row_minus_vec": (None, [f64p, i64, f64p, f64p, i64]),
    "kf_chol_solve_row": (None, [f64p, f64p, i64, f64p, f64p, f64p, i64]),
    "kf_predict_cov": (None, [f64p, f64p, f64p, f64p, f64p, i64]),
    "kf_measurement_cov": (None, [f64p, f64p, f64p, f64p, f64p, i64, i64]),
    "kf_pc_t": (None, [f64p, f64p, f64p, i64, i64]),
    "kf_gain_from_pc_t": (None, [f64p, f64p, f64p, f64p, f64p, i64, i64]),
    "kf_state_update": (None, [f64p, f64p, f64p, f64p, i64, i64]),
    "kf_identity_minus": (None, [f64p, f64p, i64]),
    "kf_joseph_cov": (None, [f64p, f64p, f64p, f64p, f64p, f64p, f64p, f64p, f64p, i64, i64]),
    "kf_simple_cov": (None, [f64p, f64p, f64p, f64p, i64, i64]),
    "kf_build_bqbt": (None, [f64p, f64p, f64p, f64p, i64, i64]),
    "kf_build_shock_projection": (None, [f64p, f64p, f64p, f64p, f64p, i64, i64, i64]),
    "kf_arena_size": (kvn_arena_req, [i64, i64, i64]),
    "kf_hot_loop": (i32, [ct.POINTER(kf_inputs), f64p, ct.POINTER(kf_outputs)]),
})

# Stationary covariance and the extended filter.
PROTOTYPES.update({
    "kf_stationary_covariance_arena_size": (kvn_arena_req, [i64, i64]),
    "kf_stationary_covariance": (i32, [f64p, f64p, f64p, i64, f64p, f64p, i64, i64, i64,
                                       ct.c_double]),
    "ekf_arena_size": (kvn_arena_req, [i64, i64, i64]),
    "ekf_hot_loop": (i32, [ct.POINTER(ekf_inputs), f64p, ct.POINTER(kf_outputs)]),
})

# Unscented filter.
PROTOTYPES.update({
    "ukf_arena_size": (kvn_arena_req, [i64, i64, i64, i64]),
    "ukf_hot_loop": (i32, [ct.POINTER(ukf_inputs), f64p, ct.POINTER(ukf_outputs)]),
})


# ---- diagnostics ------------------------------------------------------------------------------
DIAG_OK = 0
DIAG_FALLBACK = 1
DIAG_BAD_SHAPE = -1001
DIAG_SINGULAR = -1002
DIAG_UDEF_VARIANCE = -1003
DIAG_BAD_LAG = -1004
DIAG_TOO_FEW_OBS = -1005
DIAG_BAD_ARG = -1007

PROTOTYPES.update({
    "kvn_bg_arena_size": (kvn_arena_req, [ct.c_int64, ct.c_int64, ct.c_int64]),
    "kvn_bg_stat": (ct.c_int32, [f64p, f64p, ct.c_int64, ct.c_int64, ct.c_int64, f64p, f64p]),
    "kvn_bp_arena_size": (kvn_arena_req, [ct.c_int64, ct.c_int64]),
    "kvn_bp_aux": (ct.c_int32, [f64p, f64p, ct.c_int64, ct.c_int64, f64p, f64p, f64p]),
    "kvn_bp_stat": (ct.c_int32, [f64p, f64p, ct.c_int64, ct.c_int64, ct.c_int64, f64p, f64p]),
    "kvn_chow_arena_size": (kvn_arena_req, [ct.c_int64]),
    "kvn_chow_stat": (ct.c_int32, [f64p, f64p, ct.c_int64, ct.c_int64, ct.c_int64, f64p, f64p]),
})

# ---- diagnostics: recursive residuals, CUSUM, autocorrelation, Jarque-Bera --------------------
PROTOTYPES.update({
    "kvn_recursive_residuals": (i32, [f64p, f64p, i64, i64, f64p, f64p]),
    "kvn_cusum_series": (i32, [f64p, f64p, i64, i64, f64p, f64p]),
    "kvn_cusum_arena_size": (kvn_arena_req, [i64, i64]),
    "kvn_cusum_stat": (i32, [f64p, f64p, i64, i64, f64p, f64p]),
    "kvn_cusumsq_arena_size": (kvn_arena_req, [i64, i64]),
    "kvn_cusumsq_stat": (i32, [f64p, f64p, i64, i64, i64p, f64p, f64p]),
    "kvn_cusum_sf": (ct.c_double, [ct.c_double]),
    "kvn_cusum_sf_into": (None, [f64p, i64, f64p]),
    "kvn_acorr": (i32, [f64p, i64, i64, f64p, f64p]),
    "kvn_lb_stat": (i32, [f64p, i64, i64, f64p, f64p, f64p]),
    "kvn_lb_arena_size": (kvn_arena_req, [i64, i64]),
    "kvn_jb_stat": (i32, [f64p, i64, f64p]),
    "kvn_jb_find_hilo_ascending": (None, [f64p, i64, i64p, i64p, ct.c_double]),
    "kvn_jb_find_hilo_descending": (None, [f64p, i64, i64p, i64p, ct.c_double]),
    "kvn_jb_isf_interp": (ct.c_double, [i64, ct.c_double]),
    "kvn_jb_pval_interp": (ct.c_double, [i64, ct.c_double]),
    "kvn_jb_isf_interp_into": (None, [i64, f64p, i64, f64p]),
    "kvn_jb_pval_interp_into": (None, [i64, f64p, i64, f64p]),
})

# ---- diagnostics: HAC and Wald ----------------------------------------------------------------
WALD_BW_MANUAL, WALD_BW_WOOLDRIDGE, WALD_BW_ANDREWS, WALD_BW_AUTO = 0, 1, 2, 3
_wald_hac = (ct.c_int32, [f64p, f64p, ct.c_int64, ct.c_int64, ct.c_int32, ct.c_int32,
                          ct.c_int64, f64p, i64p, f64p])
PROTOTYPES.update({
    "kvn_fill_mean_ax0": (None, [f64p, ct.c_int64, ct.c_int64, f64p]),
    "kvn_fill_centered_ax0": (None, [f64p, f64p, ct.c_int64, ct.c_int64, f64p]),
    "wooldridge_bandwidth": (ct.c_int64, [ct.c_void_p, ct.c_int64]),
    "andrews_bandwidth": (ct.c_int64, [f64p, ct.c_int32, ct.c_int64]),
    "andrews_bandwidth_matrix": (ct.c_int64, [f64p, ct.c_int32, ct.c_int64, ct.c_int64, f64p]),
    "kernel_weight": (ct.c_double, [ct.c_int64, ct.c_int64, ct.c_int32]),
    "kvn_hac_estimator_matmul": (None, [f64p, ct.c_int32, ct.c_int64, ct.c_int64, ct.c_int64,
                                        f64p, f64p]),
    "kvn_wald_stat_from_mean_and_cov": (ct.c_int32, [f64p, f64p, f64p, ct.c_int64, ct.c_int64,
                                                     f64p, f64p, i64p, f64p, f64p]),
    "kvn_fill_symmetric_target_vec": (ct.c_int32, [f64p, ct.c_int64, f64p, ct.c_double,
                                                   ct.c_double]),
    "kvn_symmetric_outer_prod_2dim": (ct.c_int32, [f64p, ct.c_int64, ct.c_int64, ct.c_int64,
                                                   f64p]),
    "kvn_wald_mean_hac_arena_size": (kvn_arena_req, [ct.c_int64, ct.c_int64]),
    "kvn_wald_covariance_hac_arena_size": (kvn_arena_req, [ct.c_int64, ct.c_int64]),
    "kvn_wald_second_moment_hac_arena_size": (kvn_arena_req, [ct.c_int64, ct.c_int64]),
    "kvn_wald_mean_hac": _wald_hac,
    "kvn_wald_covariance_hac": _wald_hac,
    "kvn_wald_second_moment_hac": _wald_hac,
})



# ---- Monte Carlo engine -----------------------------------------------------------------------
MC_BAD_LAYOUT = -1201
MC_HALTED = 1
MC_NOT_RUN = -(2**63)

kvn_mc_runner_fn = ct.CFUNCTYPE(ct.c_int32, ct.c_int64, f64p, f64p, f64p, i64p, ct.c_void_p)


class kvn_mc_binding(ct.Structure):
    _fields_ = [
        ("source", ct.c_int64),
        ("src_offset", ct.c_int64),
        ("src_stride", ct.c_int64),
        ("first_row", ct.c_int64),
        ("n_rows", ct.c_int64),
        ("cols", i64p),
        ("n_cols", ct.c_int64),
        ("dst_offset", ct.c_int64),
        ("dst_stride", ct.c_int64),
        ("fill", ct.c_double),
        ("external", f64p),
        ("external_rep_stride", ct.c_int64),
        ("per_rep", ct.c_int32),
    ]


class kvn_mc_stage(ct.Structure):
    _fields_ = [
        ("runner", kvn_mc_runner_fn),
        ("input", f64p),
        ("work", f64p),
        ("output", f64p),
        ("status", i64p),
        ("result_store", f64p),
        ("status_store", i64p),
        ("row_index", i64p),
        ("input_len", ct.c_int64),
        ("work_len", ct.c_int64),
        ("output_len", ct.c_int64),
        ("status_len", ct.c_int64),
        ("result_store_len", ct.c_int64),
        ("status_store_len", ct.c_int64),
        ("payload", ct.c_void_p),
        ("bindings", ct.POINTER(kvn_mc_binding)),
        ("n_bindings", ct.c_int64),
    ]


class kvn_mc_run_desc(ct.Structure):
    _fields_ = [
        ("stages", ct.POINTER(kvn_mc_stage)),
        ("n_stages", ct.c_int64),
        ("n_reps", ct.c_int64),
        ("n_threads", ct.c_int64),
        ("halt_on_error", ct.c_int32),
        ("halted", ct.c_int64),
        ("first_error_rep", ct.c_int64),
        ("first_error_stage", ct.c_int64),
        ("first_error_status", ct.c_int32),
        ("rep_failed_stage", i64p),
        ("rep_status", i64p),
        ("timing", ct.c_int32),
        ("stage_seconds", f64p),
        ("stage_calls", i64p),
        ("stage_errors", i64p),
    ]


PROTOTYPES.update({
    "kvn_mc_run": (ct.c_int32, [ct.POINTER(kvn_mc_run_desc)]),
})


def assert_mirror(fx, records):
    """Checks mirrors against a compiled layout fixture (layout_count/record/field/value).

    `records` maps record names to their mirror classes; every field the fixture reports
    must sit at the mirror's offset, in the mirror's order, and every size must agree."""
    fx.layout_count.restype = ct.c_longlong
    fx.layout_value.restype = ct.c_longlong
    fx.layout_value.argtypes = fx.layout_record.argtypes = fx.layout_field.argtypes = [
        ct.c_longlong]
    fx.layout_record.restype = fx.layout_field.restype = ct.c_char_p
    seen = {name: [] for name in records}
    for i in range(fx.layout_count()):
        record, field = fx.layout_record(i).decode(), fx.layout_field(i).decode()
        value = fx.layout_value(i)
        cls = records[record]
        if field:
            seen[record].append(field)
            assert getattr(cls, field).offset == value, f"{record}.{field}"
        else:
            assert ct.sizeof(cls) == value, record
    for name, cls in records.items():
        assert seen[name] == [f[0] for f in cls._fields_], name


# ---- Monte Carlo random streams and shock draws ----------------------------------------------
u64 = ct.c_uint64


class kvn_philox_state(ct.Structure):
    _fields_ = [("key", u64 * 2), ("counter", u64 * 4), ("buffer", u64 * 4),
                ("index", ct.c_int64)]


class kvn_mc_shock_block(ct.Structure):
    _fields_ = [
        ("kind", ct.c_int32),
        ("n_cols", ct.c_int64),
        ("cols", i64p),
        ("factor", f64p),
        ("mean", f64p),
        ("lo", ct.c_double),
        ("width", ct.c_double),
        ("key0", u64),
        ("key1", u64),
    ]


class kvn_mc_shock_spec(ct.Structure):
    _fields_ = [
        ("blocks", ct.POINTER(kvn_mc_shock_block)),
        ("n_blocks", ct.c_int64),
        ("T", ct.c_int64),
        ("row_stride", ct.c_int64),
        ("scale", ct.c_double),
        ("max_cols", ct.c_int64),
    ]


philoxp = ct.POINTER(kvn_philox_state)
PROTOTYPES.update({
    "kvn_philox_seed": (None, [philoxp, u64, u64, u64, u64]),
    "kvn_philox_next_u64": (u64, [philoxp]),
    "kvn_philox_standard_normal_fill": (None, [philoxp, i64, f64p]),
    "kvn_philox_standard_uniform_fill": (None, [philoxp, i64, f64p]),
    "kvn_rng_standard_normal_fill": (None, [ct.c_void_p, i64, f64p]),
    "kvn_rng_standard_uniform_fill": (None, [ct.c_void_p, i64, f64p]),
    "kvn_mc_shock_scratch_size": (i64, [ct.POINTER(kvn_mc_shock_spec)]),
    "kvn_mc_shock_draw": (None, [ct.POINTER(kvn_mc_shock_spec), i64, f64p, f64p]),
})


# ---- model solver -----------------------------------------------------------------------------
KLEIN_SINGULAR = -301
KLEIN_NO_STATES = -302
KLEIN_QZ_FAILED = -401
SOLVE_NEWTON_SINGULAR = -501
SOLVE_NEWTON_FAILED = -502
SOLVE_QZ_FAILED = -503
SOLVE_POSTPROC_FAILED = -504
SOLVE_NO_STATES = -505
SOLVE_SECOND_ORDER_FAILED = -506
SOLVE_SIGMA_SINGULAR = -507
SOLVE_PARTITION_FAILED = -508
SOLVE_ROTATE_FAILED = -509
SOLVE_STATIC_SINGULAR = -510
PENCIL_UNUSED_VARIABLE = -601
PENCIL_LAPACK_FAILED = -602
RESIDUAL_PATH_NO_MEMORY = -701
SECOND_ORDER_SINGULAR = -801
SECOND_ORDER_SIGMA_SINGULAR = -802
NEWTON_SINGULAR = -901
NEWTON_NO_CONVERGENCE = -902

KLEIN_DETERMINATE = 0
KLEIN_TOO_FEW_STABLE = -1
KLEIN_TOO_MANY_STABLE = 1
KLEIN_NOT_COMPUTED = 2
KVN_FLAG_LAGGED = 1
KVN_FLAG_LED = 4

u8p = ct.POINTER(ct.c_uint8)
i32p = ct.POINTER(ct.c_int32)
chp = ct.c_char_p
# Complex and bicomplex arrays travel as float64 pointers (2 and 4 float64 per element).
kvn_residual_fn = ct.CFUNCTYPE(None, f64p, f64p, f64p, f64p, f64p, f64p)
kvn_residual_bc_fn = ct.CFUNCTYPE(None, f64p, f64p, f64p, f64p, f64p, f64p)
kvn_zgges_select_fn = ct.CFUNCTYPE(ct.c_int32, f64p, f64p)
kvn_zgges_fn = ct.CFUNCTYPE(None, chp, chp, chp, kvn_zgges_select_fn, i32p, f64p, i32p, f64p,
                            i32p, i32p, f64p, f64p, f64p, i32p, f64p, i32p, f64p, i32p, f64p,
                            i32p, i32p)
kvn_dgeqrf_fn = ct.CFUNCTYPE(None, i32p, i32p, f64p, i32p, f64p, f64p, i32p, i32p)
kvn_dormqr_fn = ct.CFUNCTYPE(None, chp, chp, i32p, i32p, i32p, f64p, i32p, f64p, f64p, i32p,
                             f64p, i32p, i32p)
spike_call_fn = ct.CFUNCTYPE(ct.c_int64, ct.c_int64, ct.c_int64, ct.c_int64, ct.c_int64)


class kvn_model(ct.Structure):
    # The four routine fields are plain addresses so that a caller can store a pointer taken
    # from a compiled library (a fixture, SciPy's LAPACK capsules) without wrapping it.
    _fields_ = [("residual", ct.c_void_p), ("zgges", ct.c_void_p), ("dgeqrf", ct.c_void_p),
                ("dormqr", ct.c_void_p), ("x_guess", f64p), ("params", f64p),
                ("var_flags", u8p), ("n_var", ct.c_int64), ("n_state", ct.c_int64),
                ("n_ctrl", ct.c_int64), ("n_exog", ct.c_int64), ("n_params", ct.c_int64),
                ("residual_bc", ct.c_void_p), ("shock_cov", f64p)]


class kvn_klein_result(ct.Structure):
    _fields_ = ([(name, f64p) for name in ("x_ss", "A", "B", "C", "D", "S", "T", "Z", "gx",
                                           "hx", "eig")]
                + [("determinacy", ct.c_int64), ("transition", f64p), ("bu", f64p),
                   ("perm", i64p)]
                + [(name, ct.c_int64) for name in ("n_static", "n_bwd", "n_mixed", "n_fwd")])


SGU_BLOCKS = ("H", "hu", "gxx", "hxx", "gxu", "hxu", "guu", "huu", "gss", "hss")


class kvn_sgu_result(ct.Structure):
    _fields_ = [(name, f64p) for name in SGU_BLOCKS]


# Callback arguments are declared as addresses: tests pass fixture symbols or ctypes thunks.
vp = ct.c_void_p
PROTOTYPES.update({
    "kvn_klein_linearize": (i64, [ct.POINTER(kvn_model), ct.POINTER(kvn_klein_result), f64p,
                                  i64p]),
    "kvn_klein_solve1": (i64, [ct.POINTER(kvn_model), ct.POINTER(kvn_klein_result), f64p, i64p]),
    "kvn_sgu_klein_solve2": (i64, [ct.POINTER(kvn_model), ct.POINTER(kvn_klein_result),
                                   ct.POINTER(kvn_sgu_result), f64p, i64p]),
    "kvn_klein_solve1_arena_size": (kvn_arena_req, [i64] * 6),
    "kvn_sgu_klein_solve2_arena_size": (kvn_arena_req, [i64] * 6),
    "kvn_newton_arena_size": (kvn_arena_req, [i64] * 3),
    "kvn_steady_state_newton": (i64, [vp, f64p, f64p, i64, i64, i64, i64, f64p, ct.c_double,
                                      i64p, f64p, i64p]),
    "klein_preproc_arena_size": (kvn_arena_req, [i64] * 4),
    "klein_preproc": (None, [vp, f64p, f64p, i64, i64, i64, i64, f64p, f64p, f64p, f64p, f64p]),
    "kvn_bicomplex_hessian_arena_size": (kvn_arena_req, [i64] * 4),
    "kvn_bicomplex_hessian": (None, [vp, f64p, f64p, i64, i64, i64, i64, f64p, f64p]),
    "kvn_pencil_dim": (i64, [u8p, i64]),
    "kvn_pencil_partition": (i64, [u8p, i64, i64p, i64p, i64p, i64p, i64p]),
    "kvn_pencil_rotate_arena_size": (kvn_arena_req, [i64] * 3),
    "kvn_pencil_rotate_static": (i64, [vp, vp, f64p, i64p, i64, i64, ct.POINTER(f64p), i64p,
                                       i64, f64p]),
    "kvn_pencil_assemble": (None, [f64p, f64p, f64p, i64p, i64, i64, i64, i64, i64, f64p,
                                   f64p]),
    "klein_qz_arena_size": (kvn_arena_req, [i64]),
    "klein_qz": (i64, [vp, i64, f64p, f64p, f64p, f64p, i64p]),
    "klein_postproc_arena_size": (kvn_arena_req, [i64, i64]),
    "klein_postproc": (i64, [f64p, f64p, f64p, i64, i64, f64p, f64p, i64p, f64p, f64p, i64p]),
    "kvn_klein_from_pencil": (i64, [ct.POINTER(kvn_model), ct.POINTER(kvn_klein_result), f64p,
                                    i64p]),
    "kvn_assemble_transition": (None, [f64p, f64p, i64, i64, f64p]),
    "kvn_second_order_arena_size": (kvn_arena_req, [i64] * 3),
    "kvn_second_order": (i64, [f64p] * 7 + [i64] * 3 + [f64p] * 9 + [i64p]),
    "kvn_simulate_linear_states_arena_size": (kvn_arena_req, [i64]),
    "kvn_simulate_linear_states": (None, [f64p] * 7 + [i64] * 3),
    "kvn_simulate_second_order_pruned_arena_size": (kvn_arena_req, [i64, i64]),
    "kvn_simulate_second_order_pruned": (None, [f64p] * 16 + [i64] * 4),
    "kvn_affine_observations": (None, [f64p] * 4 + [i64] * 3),
    "kvn_residual_path": (i64, [vp, f64p, f64p, f64p, f64p, f64p, i64, i64, i64, i64, f64p]),
    "spike_call": (i64, [vp, i64, i64, i64, i64]),
})


# ---- Monte Carlo stage payloads and runners ---------------------------------------------------
kf_vector_fn_p = ct.c_void_p  # a callback address; tests pass fixture or CFUNCTYPE addresses


def _payload(name, fields):
    return type(name, (ct.Structure,), {"_fields_": fields})


kvn_mc_copy_payload = _payload("kvn_mc_copy_payload", [
    ("data", f64p), ("len", i64), ("per_rep", i32)])
kvn_mc_raw_model_data_payload = _payload("kvn_mc_raw_model_data_payload", [
    ("a", f64p), ("a_len", i64), ("a_per_rep", i32),
    ("b", f64p), ("b_len", i64), ("b_per_rep", i32)])
kvn_mc_simulate_order1_payload = _payload("kvn_mc_simulate_order1_payload", [
    ("meas", ct.c_void_p), ("T", i64), ("n", i64), ("k", i64), ("n_params", i64), ("m", i64),
    ("shocks", ct.POINTER(kvn_mc_shock_spec)), ("scratch_offset", i64)])
kvn_mc_simulate_order2_payload = _payload("kvn_mc_simulate_order2_payload", [
    ("meas", ct.c_void_p), ("T", i64), ("n_state", i64), ("n_ctrl", i64), ("n_exog", i64),
    ("n_params", i64), ("m", i64), ("shocks", ct.POINTER(kvn_mc_shock_spec)),
    ("scratch_offset", i64)])
kvn_mc_filter_linear_payload = _payload("kvn_mc_filter_linear_payload", [
    ("T", i64), ("n", i64), ("m", i64), ("k", i64), ("symmetrize", i32), ("joseph_cov", i32),
    ("jitter", ct.c_double), ("return_shocks", i32)])
kvn_mc_filter_extended_payload = _payload("kvn_mc_filter_extended_payload", [
    ("meas", ct.c_void_p), ("jac", ct.c_void_p), ("T", i64), ("n", i64), ("m", i64),
    ("k", i64), ("n_params", i64), ("symmetrize", i32), ("joseph_cov", i32),
    ("jitter", ct.c_double), ("return_shocks", i32)])
kvn_mc_filter_unscented_payload = _payload("kvn_mc_filter_unscented_payload", [
    ("meas", ct.c_void_p), ("T", i64), ("n_state", i64), ("n_ctrl", i64), ("n_exog", i64),
    ("n_obs", i64), ("n_params", i64), ("alpha", ct.c_double), ("beta", ct.c_double),
    ("kappa", ct.c_double), ("symmetrize", i32), ("jitter", ct.c_double)])
kvn_mc_wald_test_payload = _payload("kvn_mc_wald_test_payload", [
    ("target", f64p), ("n", i64), ("p", i64), ("manual_bandwidth", i64), ("kernel_id", i32),
    ("bandwidth_mode", i32), ("kind", i32)])
kvn_mc_ljung_box_test_payload = _payload("kvn_mc_ljung_box_test_payload", [
    ("n", i64), ("lags", i64)])
kvn_mc_jarque_bera_test_payload = _payload("kvn_mc_jarque_bera_test_payload", [("n", i64)])
kvn_mc_breusch_pagan_test_payload = _payload("kvn_mc_breusch_pagan_test_payload", [
    ("n", i64), ("k", i64), ("robust", i32)])
kvn_mc_breusch_godfrey_test_payload = _payload("kvn_mc_breusch_godfrey_test_payload", [
    ("n", i64), ("k", i64), ("lags", i64)])
kvn_mc_cusum_test_payload = _payload("kvn_mc_cusum_test_payload", [("n", i64), ("k", i64)])
kvn_mc_cusumsq_test_payload = _payload("kvn_mc_cusumsq_test_payload", [("n", i64), ("k", i64)])
kvn_mc_chow_test_payload = _payload("kvn_mc_chow_test_payload", [
    ("n", i64), ("k", i64), ("t_break", i64)])

# The payloads of the data, simulation, filter and test stages (kelvane/mc_stages.h).
MC_STAGE_PAYLOADS = [
    "kvn_mc_copy_payload", "kvn_mc_raw_model_data_payload", "kvn_mc_simulate_order1_payload",
    "kvn_mc_simulate_order2_payload", "kvn_mc_filter_linear_payload",
    "kvn_mc_filter_extended_payload", "kvn_mc_filter_unscented_payload",
    "kvn_mc_wald_test_payload", "kvn_mc_ljung_box_test_payload",
    "kvn_mc_jarque_bera_test_payload", "kvn_mc_breusch_pagan_test_payload",
    "kvn_mc_breusch_godfrey_test_payload", "kvn_mc_cusum_test_payload",
    "kvn_mc_cusumsq_test_payload", "kvn_mc_chow_test_payload",
]

_runner_args = [i64, f64p, f64p, f64p, i64p, ct.c_void_p]
PROTOTYPES.update({name: (i32, _runner_args) for name in [
    "kvn_mc_payload_runner", "kvn_mc_raw_model_data_runner", "kvn_mc_simulate_order1_runner",
    "kvn_mc_simulate_order2_runner", "kvn_mc_filter_linear_runner",
    "kvn_mc_filter_extended_runner", "kvn_mc_filter_unscented_runner",
    "kvn_mc_wald_test_runner", "kvn_mc_ljung_box_test_runner",
    "kvn_mc_jarque_bera_test_runner", "kvn_mc_breusch_pagan_test_runner",
    "kvn_mc_breusch_godfrey_test_runner", "kvn_mc_cusum_test_runner",
    "kvn_mc_cusumsq_test_runner", "kvn_mc_chow_test_runner"]})
PROTOTYPES.update({
    "kvn_add_payload_step": (None, [f64p, i64, i32, i64, f64p]),
    "kvn_raw_model_data_step": (None, [f64p, i64, i32, f64p, f64p, i64, i32, i64, f64p]),
    "kvn_simulate_order1_step": (None, [f64p, ct.c_void_p, i64, i64, i64, i64, i64, f64p]),
    "kvn_simulate_order2_step": (None, [f64p, ct.c_void_p, i64, i64, i64, i64, i64, i64,
                                        f64p]),
    "kvn_filter_linear_step": (i32, [f64p, f64p, i64, i64, i64, i64, i32, i32, ct.c_double,
                                     i32, f64p]),
    "kvn_filter_extended_step": (i32, [f64p, f64p, ct.c_void_p, ct.c_void_p, i64, i64, i64,
                                       i64, i64, i32, i32, ct.c_double, i32, f64p]),
    "kvn_filter_unscented_step": (i32, [f64p, f64p, ct.c_void_p, i64, i64, i64, i64, i64,
                                        i64, ct.c_double, ct.c_double, ct.c_double, i32,
                                        ct.c_double, f64p]),
    "kvn_simulate_order1_arena_size": (i64, [i64, i64, i64, i64]),
    "kvn_simulate_order2_arena_size": (i64, [i64, i64, i64, i64, i64]),
    "kvn_filter_linear_input_arena_size": (i64, [i64, i64, i64, i64]),
    "kvn_filter_extended_input_arena_size": (i64, [i64, i64, i64, i64, i64]),
    "kvn_filter_unscented_input_arena_size": (i64, [i64, i64, i64, i64, i64, i64]),
    "kvn_filter_linear_output_arena_size": (i64, [i64, i64, i64, i64, i32]),
    "kvn_filter_extended_output_arena_size": (i64, [i64, i64, i64, i64, i32]),
    "kvn_filter_unscented_output_arena_size": (i64, [i64, i64, i64, i64]),
})


# ---- Monte Carlo transform stages -------------------------------------------------------------
TRANSFORM_BAD_SHAPE = -1301

kvn_mc_transform_fn = ct.CFUNCTYPE(ct.c_int64, f64p, f64p, i64, i64, i64, i64)


kvn_mc_standardize_payload = _payload("kvn_mc_standardize_payload",
                                      [("n", i64), ("p", i64), ("ddof", i64)])
kvn_mc_log_payload = _payload("kvn_mc_log_payload", [("n", i64), ("p", i64), ("shift", ct.c_double)])
kvn_mc_log_diff_payload = _payload("kvn_mc_log_diff_payload",
                                   [("n", i64), ("p", i64), ("shift", ct.c_double)])
kvn_mc_diff_payload = _payload("kvn_mc_diff_payload", [("n", i64), ("p", i64), ("d", i64)])
kvn_mc_rolling_mean_payload = _payload("kvn_mc_rolling_mean_payload",
                                       [("n", i64), ("p", i64), ("window", i64)])
kvn_mc_rolling_var_payload = _payload("kvn_mc_rolling_var_payload",
                                      [("n", i64), ("p", i64), ("window", i64), ("ddof", i64)])
kvn_mc_rolling_std_payload = _payload("kvn_mc_rolling_std_payload",
                                      [("n", i64), ("p", i64), ("window", i64), ("ddof", i64)])
kvn_mc_user_transform_payload = _payload("kvn_mc_user_transform_payload",
                                         [("fn", ct.c_void_p), ("w1", i64), ("w2", i64),
                                          ("w3", i64), ("w4", i64)])

_RUNNER_ARGS = [i64, f64p, f64p, f64p, i64p, ct.c_void_p]
PROTOTYPES.update({
    "kvn_standardize_ax0": (i64, [f64p, i64, i64, i64, f64p, f64p]),
    "kvn_log": (i64, [f64p, i64, i64, f64p, ct.c_double]),
    "kvn_log_diff": (i64, [f64p, i64, i64, f64p, f64p, ct.c_double]),
    "kvn_diff": (i64, [f64p, i64, i64, i64, f64p, f64p]),
    "kvn_rolling_mean": (i64, [f64p, i64, i64, i64, f64p, f64p]),
    "kvn_rolling_var": (i64, [f64p, i64, i64, i64, i64, f64p, f64p]),
    "kvn_rolling_std": (i64, [f64p, i64, i64, i64, i64, f64p, f64p]),
    "kvn_standardize_ax0_arena_size": (kvn_arena_req, [i64, i64]),
    "kvn_log_arena_size": (kvn_arena_req, [i64, i64]),
    "kvn_log_diff_arena_size": (kvn_arena_req, [i64, i64]),
    "kvn_diff_arena_size": (kvn_arena_req, [i64, i64, i64]),
    "kvn_rolling_mean_arena_size": (kvn_arena_req, [i64, i64, i64]),
    "kvn_rolling_var_arena_size": (kvn_arena_req, [i64, i64, i64]),
    "kvn_rolling_std_arena_size": (kvn_arena_req, [i64, i64, i64]),
})
for _name in ("standardize", "log", "log_diff", "diff", "rolling_mean", "rolling_var",
              "rolling_std", "user_transform"):
    PROTOTYPES[f"kvn_mc_{_name}_runner"] = (i32, _RUNNER_ARGS)


# ---- Monte Carlo regression stages ------------------------------------------------------------
REG_NOT_POSDEF = -1501
REG_NOT_CONVERGED = -1502


class kvn_mc_fit_result(ct.Structure):
    _fields_ = [("n", i64), ("p", i64), ("coef", f64p), ("se", f64p), ("rss", ct.c_double),
                ("tss", ct.c_double), ("status", i64)]


kvn_mc_ols_payload = _payload("kvn_mc_ols_payload", [("n", i64), ("p", i64)])
kvn_mc_ridge_payload = _payload("kvn_mc_ridge_payload",
                                [("n", i64), ("p", i64), ("intercept", i32),
                                 ("alpha", ct.c_double)])
kvn_mc_ridge_gs_payload = _payload("kvn_mc_ridge_gs_payload",
                                   [("alphas", f64p), ("n", i64), ("p", i64), ("n_alpha", i64),
                                    ("criterion", i64), ("intercept", i32)])
kvn_mc_lasso_payload = _payload("kvn_mc_lasso_payload",
                                [("n", i64), ("p", i64), ("intercept", i32), ("max_iter", i64),
                                 ("tol", ct.c_double), ("alpha", ct.c_double)])
kvn_mc_lasso_gs_payload = _payload("kvn_mc_lasso_gs_payload",
                                   [("alphas", f64p), ("n", i64), ("p", i64), ("n_alpha", i64),
                                    ("intercept", i32), ("max_steps", i64),
                                    ("alpha_min", ct.c_double)])
kvn_mc_elastic_net_payload = _payload("kvn_mc_elastic_net_payload",
                                      [("n", i64), ("p", i64), ("intercept", i32),
                                       ("max_iter", i64), ("tol", ct.c_double),
                                       ("alpha", ct.c_double), ("l1_ratio", ct.c_double)])
kvn_mc_elastic_net_gs_payload = _payload("kvn_mc_elastic_net_gs_payload",
                                         [("alphas", f64p), ("n", i64), ("p", i64),
                                          ("n_alpha", i64), ("criterion", i64),
                                          ("intercept", i32), ("max_iter", i64),
                                          ("tol", ct.c_double), ("l1_ratio", ct.c_double)])

_fitp = ct.POINTER(kvn_mc_fit_result)
_d = ct.c_double
PROTOTYPES.update({
    "kvn_mc_ols_work_arena_size": (kvn_arena_req, [i64, i64]),
    "kvn_mc_ridge_work_arena_size": (kvn_arena_req, [i64, i64]),
    "kvn_mc_ridge_gs_work_arena_size": (kvn_arena_req, [i64, i64]),
    "kvn_mc_lasso_work_arena_size": (kvn_arena_req, [i64, i64]),
    "kvn_mc_elastic_net_work_arena_size": (kvn_arena_req, [i64, i64]),
    "kvn_mc_lasso_gs_work_arena_size": (kvn_arena_req, [i64, i64, i32, i64, i64]),
    "kvn_mc_elastic_net_gs_work_arena_size": (kvn_arena_req, [i64, i64, i32, i64]),
    "kvn_mc_ols_fit": (None, [f64p, f64p, _fitp, f64p, f64p, f64p, f64p]),
    "kvn_mc_ridge_fit": (None, [f64p, f64p, i64, _fitp, f64p, f64p, f64p, f64p, f64p, _d]),
    "kvn_mc_ridge_gs_fit": (None, [f64p, f64p, f64p, i64, i64, i64, _fitp] + [f64p] * 6),
    "kvn_mc_lasso_fit": (None, [f64p, f64p, i64, i64, _fitp] + [f64p] * 4 + [_d, _d]),
    "kvn_mc_elastic_net_fit": (None, [f64p, f64p, i64, i64, _fitp] + [f64p] * 4 + [_d] * 3),
    "kvn_mc_elastic_net_gs_fit": (None, [f64p, f64p, f64p, i64, i64, i64, i64, _fitp,
                                         f64p, f64p, f64p, f64p, i64p, f64p, f64p, f64p, _d, _d]),
    "kvn_mc_lasso_gs_fit": (None, [f64p, f64p, f64p, i64, i64, i64, _fitp] + [f64p] * 7 + [_d]),
    "kvn_ols_chol_solve": (None, [f64p, f64p, i64, i64, f64p, f64p, i64p, f64p, f64p]),
    "kvn_chol_solve_L2": (None, [f64p, f64p, i64, i64, i64, f64p, f64p, f64p, i64p,
                                 f64p, f64p, f64p, f64p, _d]),
    "kvn_ridge_grid_search": (None, [f64p, f64p, i64, i64, f64p, i64, i64, i64, f64p, f64p,
                                     f64p, i64p] + [f64p] * 6),
    "kvn_lasso_gram_cd": (i64, [f64p, f64p, i64, i64, f64p, f64p, _d, _d]),
    "kvn_en_gram_cd": (i64, [f64p, f64p, i64, f64p, i64, f64p, f64p, _d, _d, _d]),
    "kvn_en_gram_cd_path": (None, [f64p, f64p, i64, f64p, i64, i64, f64p, i64p, f64p, f64p,
                                   _d, _d]),
    "kvn_en_active_dof": (_d, [f64p, f64p, i64, i64, f64p, _d, _d]),
    "kvn_lars_lasso_gram": (i64, [f64p, f64p, i64, i64, f64p, f64p, i64p, f64p, _d]),
    "kvn_lasso_path_eval": (None, [f64p, f64p, i64, i64, f64p, i64, f64p]),
})
for _name in ("ols", "ridge", "ridge_gs", "lasso", "lasso_gs", "elastic_net", "elastic_net_gs"):
    PROTOTYPES[f"kvn_mc_{_name}_runner"] = (i32, _RUNNER_ARGS)

# Records of this section in header order, for the compiled layout cross-check.
MC_STAGE_RECORDS = [
    kvn_mc_standardize_payload, kvn_mc_log_payload, kvn_mc_log_diff_payload, kvn_mc_diff_payload,
    kvn_mc_rolling_mean_payload, kvn_mc_rolling_var_payload, kvn_mc_rolling_std_payload,
    kvn_mc_user_transform_payload, kvn_mc_fit_result, kvn_mc_ols_payload, kvn_mc_ridge_payload,
    kvn_mc_ridge_gs_payload, kvn_mc_lasso_payload, kvn_mc_lasso_gs_payload,
    kvn_mc_elastic_net_payload, kvn_mc_elastic_net_gs_payload,
]
