"""Model solver records: the ctypes mirror against the C layout, and the status table."""
import ctypes as ct

import kvn_ctypes as K

RECORDS = {cls.__name__: cls for cls in (K.kvn_model, K.kvn_klein_result, K.kvn_sgu_result)}

STATUS_NAMES = (
    "KLEIN_SINGULAR", "KLEIN_NO_STATES", "KLEIN_QZ_FAILED", "SOLVE_NEWTON_SINGULAR",
    "SOLVE_NEWTON_FAILED", "SOLVE_QZ_FAILED", "SOLVE_POSTPROC_FAILED", "SOLVE_NO_STATES",
    "SOLVE_SECOND_ORDER_FAILED", "SOLVE_SIGMA_SINGULAR", "SOLVE_PARTITION_FAILED",
    "SOLVE_ROTATE_FAILED", "SOLVE_STATIC_SINGULAR", "PENCIL_UNUSED_VARIABLE",
    "PENCIL_LAPACK_FAILED", "RESIDUAL_PATH_NO_MEMORY", "SECOND_ORDER_SINGULAR",
    "SECOND_ORDER_SIGMA_SINGULAR", "NEWTON_SINGULAR", "NEWTON_NO_CONVERGENCE")


def _layout(c_fixture):
    fx = c_fixture("solution_layout")
    for name in ("status_count", "status_value", "selector_result_size"):
        getattr(fx, name).restype = ct.c_longlong
    fx.status_value.argtypes = [ct.c_longlong]
    return fx


def test_ctypes_mirror_matches_the_c_layout(c_fixture):
    K.assert_mirror(_layout(c_fixture), RECORDS)


def test_status_table_matches_the_header(c_fixture):
    fx = _layout(c_fixture)
    assert fx.status_count() == len(STATUS_NAMES)
    header = [fx.status_value(i) for i in range(fx.status_count())]
    assert header == [getattr(K, name) for name in STATUS_NAMES]
    assert header == [-301, -302, -401] + list(range(-501, -511, -1)) + [-601, -602, -701,
                                                                          -801, -802, -901, -902]


def test_zgges_selector_returns_a_4_byte_logical(c_fixture):
    assert _layout(c_fixture).selector_result_size() == 4
