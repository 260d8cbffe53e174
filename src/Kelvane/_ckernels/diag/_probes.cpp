// Kelvane._ckernels.diag._probes: the diagnostic-test kernels from Python.
#include "_common/pyframe.hpp"
#include "kelvane/diag.h"

namespace {

using namespace kvn::py;

constexpr char module_doc[] =
    "Thin shim that maps NumPy buffers to the diagnostic-test kernels.\n"
    "\n"
    "It does buffer-to-pointer marshalling and interpreter-lock release only; the algorithms\n"
    "live in the ``diag`` kernels. Each function returns the same ``(status, ...)`` tuple\n"
    "shape as its parity oracle in the package's test suite. A status equal to ``FALLBACK``\n"
    "means that the design was rank-deficient and that the caller must recompute the\n"
    "statistic through its numba route.";

int constants(PyObject *module)
{
    return PyModule_AddIntConstant(module, "FALLBACK", DIAG_FALLBACK);
}

// Arena length of a least-squares kernel: a lead slice plus the buffers of one c-column fit,
// lead + 2c² + 2c. Computed wide and refused (false) rather than wrapped when it cannot be
// allocated: a zero-row array may have any number of columns, and lags are unbounded.
bool lsq_arena_len(__int128 lead_rows, __int128 lead_cols, __int128 c, std::int64_t *len)
{
    constexpr __int128 kMaxCols = __int128{1} << 31;  // c² alone would exceed any memory
    if (c > kMaxCols || lead_cols > kMaxCols) return false;
    const __int128 total = lead_rows * lead_cols + 2 * c * c + 2 * c;
    if (total > INT64_MAX) return false;
    *len = static_cast<std::int64_t>(total);
    return true;
}

constexpr char kArenaTooLarge[] = "the scratch arena would be too large.";

constexpr Param bg_stat_params[] = {{"eps"}, {"X"}, {"lags", Kind::Int64}};
PyObject *bg_stat(Call &c)
{
    KVN_NAMES(bg_stat, eps, X, lags);
    const std::int64_t lags = c.i64(P::lags);
    View eps_mv;
    KVN_CHECK(c, c.coerce(P::eps, eps_mv, ViewKind::F64Vector));
    View X_mv;
    KVN_CHECK(c, c.coerce(P::X, X_mv, ViewKind::F64Matrix));

    const std::int64_t n = eps_mv.extent(0);
    const std::int64_t K = X_mv.extent(1);
    KVN_CHECK(c, require(lags >= 0, "lags must not be negative."));
    KVN_CHECK(c, require(X_mv.extent(0) >= n,
                         "X must have at least as many rows as eps has values."));
    // (n + 2p + 2)·p with p = K + lags + 1 columns: intercept, regressors, lagged residuals.
    const __int128 p = static_cast<__int128>(K) + lags + 1;
    std::int64_t arena_len;
    KVN_CHECK(c, require(lsq_arena_len(n, p, p, &arena_len), kArenaTooLarge));

    Scratch arena;
    KVN_CHECK(c, arena.allocate(c, arena_len));
    double stat = 0.0;
    std::int32_t status;
    {
        NoGil unlocked;
        status = kvn_bg_stat(eps_mv.f64(), X_mv.f64(), n, K, lags, arena.ptr(), &stat);
    }
    return Py_BuildValue("(id)", status, stat);
}
KVN_FUNCTION(bg_stat, "Breusch-Godfrey LM statistic. Returns (status, stat).");

constexpr Param bp_aux_params[] = {{"eps"}, {"X_aug"}};
PyObject *bp_aux(Call &c)
{
    KVN_NAMES(bp_aux, eps, X_aug);
    View eps_mv;
    KVN_CHECK(c, c.coerce(P::eps, eps_mv, ViewKind::F64Vector));
    View X_aug_mv;
    KVN_CHECK(c, c.coerce(P::X_aug, X_aug_mv, ViewKind::F64Matrix));

    const std::int64_t n = X_aug_mv.extent(0);
    const std::int64_t p = X_aug_mv.extent(1);
    KVN_CHECK(c, require(eps_mv.extent(0) >= n,
                         "eps must have at least as many values as X_aug has rows."));
    std::int64_t arena_len;  // n + 2p + 2p²
    KVN_CHECK(c, require(lsq_arena_len(n, 1, p, &arena_len), kArenaTooLarge));

    Scratch arena;
    KVN_CHECK(c, arena.allocate(c, arena_len));
    double rss = 0.0, tss = 0.0;
    std::int32_t status;
    {
        NoGil unlocked;
        status = kvn_bp_aux(eps_mv.f64(), X_aug_mv.f64(), n, p, arena.ptr(), &rss, &tss);
    }
    return Py_BuildValue("(idd)", status, rss, tss);
}
KVN_FUNCTION(bp_aux, "Breusch-Pagan auxiliary regression. Returns (status, rss, tss).");

constexpr Param chow_stat_params[] = {{"y"}, {"X"}, {"t_break", Kind::Int64}};
PyObject *chow_stat(Call &c)
{
    KVN_NAMES(chow_stat, y, X, t_break);
    const std::int64_t t_break = c.i64(P::t_break);
    View y_mv;
    KVN_CHECK(c, c.coerce(P::y, y_mv, ViewKind::F64Vector));
    View X_mv;
    KVN_CHECK(c, c.coerce(P::X, X_mv, ViewKind::F64Matrix));

    const std::int64_t T = X_mv.extent(0);
    const std::int64_t p = X_mv.extent(1);
    KVN_CHECK(c, require(y_mv.extent(0) >= T,
                         "y must have at least as many values as X has rows."));
    std::int64_t arena_len;  // (2p + 2)·p
    KVN_CHECK(c, require(lsq_arena_len(0, 0, p, &arena_len), kArenaTooLarge));

    Scratch arena;
    KVN_CHECK(c, arena.allocate(c, arena_len));
    double stat = 0.0;
    std::int32_t status;
    {
        NoGil unlocked;
        status = kvn_chow_stat(y_mv.f64(), X_mv.f64(), T, p, t_break, arena.ptr(), &stat);
    }
    return Py_BuildValue("(id)", status, stat);
}
KVN_FUNCTION(chow_stat, "Chow break-point F statistic. Returns (status, stat).");

// Module order is fixed: later functions are appended after these three.
Function *const functions[] = {&bg_stat_function, &bp_aux_function, &chow_stat_function,
                               nullptr};

}  // namespace

KVN_MODULE(_probes, "Kelvane._ckernels.diag._probes", module_doc, functions, true, constants)
