// Kelvane._ckernels.diag._probes: the diagnostic-test kernels from Python.
#include "_common/pyframe.hpp"
#include "kelvane/diag.h"

namespace {

using namespace kvn::py;

// Docstring handed to KVN_MODULE at the end of the file; the FALLBACK value it mentions is the
// constant that constants() adds to the module.
constexpr char module_doc[] =
    "Thin shim that maps NumPy buffers to the diagnostic-test kernels.\n"
    "\n"
    "It does buffer-to-pointer marshalling and interpreter-lock release only; the algorithms\n"
    "live in the ``diag`` kernels. Each function returns the same ``(status, ...)`` tuple\n"
    "shape as its parity oracle in the package's test suite. A status equal to ``FALLBACK``\n"
    "means that the design was rank-deficient and that the caller must recompute the\n"
    "statistic through its numba route.";

// Init hook passed to KVN_MODULE. It forwards PyModule_AddIntConstant's result, which is 0 on
// success and -1 with an exception set, so Python callers can compare a returned status against
// FALLBACK by name rather than by number.
int constants(PyObject *module)
{
    return PyModule_AddIntConstant(module, "FALLBACK", DIAG_FALLBACK);
}

// Arena length of a least-squares kernel: a lead slice plus the buffers of one c-column fit,
// lead + 2c² + 2c. Computed wide and refused (false) rather than wrapped when it cannot be
// allocated: a zero-row array may have any number of columns, and lags are unbounded.
bool lsq_arena_len(__int128 lead_rows, __int128 lead_cols, __int128 c, std::int64_t *len)
{
    // Capping c and lead_cols at 2^31 keeps every product below inside __int128. Here 2·c² is at
    // most 2^63, and lead_rows·lead_cols is at most 2^63·2^31. The INT64_MAX test can then decide
    // the rest.
    constexpr __int128 kMaxCols = __int128{1} << 31;  // c² alone would exceed any memory
    if (c > kMaxCols || lead_cols > kMaxCols) return false;
    // Worked case: with lead_rows = 100, lead_cols = 4 and c = 4, total = 400 + 32 + 8 = 440
    // slots.
    const __int128 total = lead_rows * lead_cols + 2 * c * c + 2 * c;
    // The sum can still pass INT64_MAX, for example with a huge row count. The caller turns false
    // into the kArenaTooLarge error instead of allocating a wrapped, short length.
    if (total > INT64_MAX) return false;
    *len = static_cast<std::int64_t>(total);
    return true;
}

// One message shared by every arena-length refusal in this file, whether it comes from
// lsq_arena_len or RlsCall::open.
constexpr char kArenaTooLarge[] = "the scratch arena would be too large.";

// Only lags is converted to an integer by the parameter table. eps and X carry no Kind and are
// coerced to float64 views inside the body.
constexpr Param bg_stat_params[] = {{"eps"}, {"X"}, {"lags", Kind::Int64}};
// bg_stat converts lags, then coerces eps, then X. It takes n from eps and the column count K from
// X. Only n is passed as the row count, so X may hold extra rows. The arena is sized and allocated
// while the lock is held, and the kernel runs without it.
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
    // Both checks run before the arena length is computed, so a negative lags cannot shrink p and
    // a short X cannot be read past its end.
    KVN_CHECK(c, require(lags >= 0, "lags must not be negative."));
    KVN_CHECK(c, require(X_mv.extent(0) >= n,
                         "X must have at least as many rows as eps has values."));
    // (n + 2p + 2)·p with p = K + lags + 1 columns: intercept, regressors, lagged residuals.
    const __int128 p = static_cast<__int128>(K) + lags + 1;
    std::int64_t arena_len;
    // Worked case: n = 100, K = 3 and lags = 2 give p = 6, so arena_len = 100·6 + 2·36 + 2·6 = 684
    // doubles. p is formed wide, so a huge lags cannot wrap before this check.
    KVN_CHECK(c, require(lsq_arena_len(n, p, p, &arena_len), kArenaTooLarge));

    Scratch arena;
    // The arena is allocated while the interpreter lock is still held, because allocate takes the
    // Call and can fail with a Python error. The kernel then gets only the raw pointer.
    KVN_CHECK(c, arena.allocate(c, arena_len));
    // stat starts at 0.0, so the returned tuple never reads an uninitialised double, whatever
    // status the kernel gives.
    double stat = 0.0;
    std::int32_t status;
    {
        // NoGil releases the lock for this block only. The views and the arena are declared
        // outside the block and outlive it, and no Python API is touched inside.
        NoGil unlocked;
        status = kvn_bg_stat(eps_mv.f64(), X_mv.f64(), n, K, lags, arena.ptr(), &stat);
    }
    return Py_BuildValue("(id)", status, stat);
}
KVN_FUNCTION(bg_stat, "Breusch-Godfrey LM statistic. Returns (status, stat).");

constexpr Param bp_aux_params[] = {{"eps"}, {"X_aug"}};
// In bp_aux the row count comes from X_aug rather than eps, the reverse of bg_stat. eps must
// therefore cover those n rows, and any extra values in it are ignored.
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
    // The lead slice here is one column of n values. Worked case: n = 50 and p = 3 give 50 + 18 +
    // 6 = 74 slots.
    KVN_CHECK(c, require(lsq_arena_len(n, 1, p, &arena_len), kArenaTooLarge));

    Scratch arena;
    KVN_CHECK(c, arena.allocate(c, arena_len));
    double rss = 0.0, tss = 0.0;
    std::int32_t status;
    {
        NoGil unlocked;
        status = kvn_bp_aux(eps_mv.f64(), X_aug_mv.f64(), n, p, arena.ptr(), &rss, &tss);
    }
    // "(idd)" packs the int status and the two doubles; the kernel fills rss and tss through the
    // pointers.
    return Py_BuildValue("(idd)", status, rss, tss);
}
KVN_FUNCTION(bp_aux, "Breusch-Pagan auxiliary regression. Returns (status, rss, tss).");

constexpr Param chow_stat_params[] = {{"y"}, {"X"}, {"t_break", Kind::Int64}};
// chow_stat passes t_break to the kernel as given. The arena has no lead slice, so its size
// depends only on p.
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
    // Worked case: p = 4 gives (2·4 + 2)·4 = 40 slots, whatever T is.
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

// ---- recursive residuals and CUSUM ----------------------------------------------------------

// np.float64(v), with `np` looked up after the kernel call.
PyObject *np_float64(const Call &c, double v)
{
    // Each step returns nullptr as soon as a call fails, leaving its Python error in place for the
    // caller. The Ref wrappers release whatever was already obtained.
    Ref np = c.np();
    if (!np) return nullptr;
    Ref type(PyObject_GetAttrString(np.get(), "float64"));
    if (!type) return nullptr;
    Ref value(PyFloat_FromDouble(v));
    if (!value) return nullptr;
    // The result is a new reference to a numpy float64 scalar, not a Python float.
    return PyObject_CallOneArg(type.get(), value.get());
}

// The opening shared by the four functions of (y, X): y and X coerced and viewed in that
// order, T and p from X, y checked to hold the T values the kernel reads, the residual count
// m = max(T - p, 0), and the arena of series·m + (blocks·p + blocks)·p slots: `series` slices
// of m values ahead of `blocks` p x p matrices and as many p-vectors. The length is computed
// wide and refused rather than wrapped (a zero-row X may have any number of columns).
struct RlsCall {
    View y, X;
    std::int64_t T = 0, p = 0, m = 0;
    Scratch arena;

    // Returns false with a Python error set on any failure, so callers wrap it in KVN_CHECK.
    // series and blocks differ for each caller: see the trailing comments at each call.
    bool open(const Call &c, int y_param, int X_param, int series, int blocks)
    {
        if (!c.coerce(y_param, y, ViewKind::F64Vector) ||
            !c.coerce(X_param, X, ViewKind::F64Matrix))
            return false;
        T = X.extent(0);
        p = X.extent(1);
        // Worked case: T = 10 and p = 3 give m = 7. T = 2 and p = 3 give m = 0 rather than a
        // negative count.
        m = T > p ? T - p : 0;
        if (!require(y.extent(0) >= T, "y must have at least as many values as X has rows."))
            return false;
        constexpr std::int64_t kMaxCols = std::int64_t{1} << 31;
        // Worked case for cusum_stat (series 2, blocks 5) with T = 10 and p = 3: 2·7 + (15 + 5)·3
        // = 74 slots.
        const __int128 len = series * __int128{m} + (blocks * __int128{p} + blocks) * p;
        // With p at most 2^31 and blocks at most 5 among these callers, blocks·p·p stays within
        // __int128. m is bounded by T, so series·m cannot wrap either.
        if (!require(p <= kMaxCols && len <= INT64_MAX, kArenaTooLarge)) return false;
        return arena.allocate(c, static_cast<std::int64_t>(len));
    }
};

constexpr Param recursive_residuals_params[] = {{"y"}, {"X"}};
PyObject *recursive_residuals(Call &c)
{
    KVN_NAMES(recursive_residuals, y, X);
    RlsCall r;
    KVN_CHECK(c, r.open(c, P::y, P::X, 0, 3));  // (3p + 3)·p
    Output w;
    // w has one slot per recursive residual, so it is m long and may be empty.
    KVN_CHECK(c, w.empty(c, r.m));
    std::int32_t status;
    {
        NoGil unlocked;
        status = kvn_recursive_residuals(r.y.f64(), r.X.f64(), r.T, r.p, r.arena.ptr(),
                                         w.f64_or_null());
    }
    // The "N" format takes over the reference that release() hands out, so the array is not leaked
    // and not freed twice.
    return Py_BuildValue("(iN)", status, w.release());
}
KVN_FUNCTION(recursive_residuals, "Brown-Durbin-Evans recursive residuals. Returns (status, w).");

constexpr Param cusum_series_params[] = {{"y"}, {"X"}};
PyObject *cusum_series(Call &c)
{
    KVN_NAMES(cusum_series, y, X);
    RlsCall r;
    // The one series slice holds the length-m buffer noted as s_len, ahead of five p×p blocks.
    KVN_CHECK(c, r.open(c, P::y, P::X, 1, 5));  // s_len + (5p + 5)·p
    Output series;
    KVN_CHECK(c, series.empty(c, r.m));
    std::int32_t status;
    {
        NoGil unlocked;
        status = kvn_cusum_series(r.y.f64(), r.X.f64(), r.T, r.p, r.arena.ptr(),
                                  series.f64_or_null());
    }
    return Py_BuildValue("(iN)", status, series.release());
}
KVN_FUNCTION(cusum_series, "Standardized CUSUM series. Returns (status, series).");

constexpr Param cusum_stat_params[] = {{"y"}, {"X"}};
PyObject *cusum_stat(Call &c)
{
    KVN_NAMES(cusum_stat, y, X);
    RlsCall r;
    // cusum_stat returns only a scalar, so the two length-m series slices live in the arena
    // instead of in an Output array.
    KVN_CHECK(c, r.open(c, P::y, P::X, 2, 5));  // 2·nrec + (5p + 5)·p
    double stat = 0.0;
    std::int32_t status;
    {
        NoGil unlocked;
        status = kvn_cusum_stat(r.y.f64(), r.X.f64(), r.T, r.p, r.arena.ptr(), &stat);
    }
    return Py_BuildValue("(id)", status, stat);
}
KVN_FUNCTION(cusum_stat, "CUSUM statistic. Returns (status, stat).");

constexpr Param cusum_sf_params[] = {{"a", Kind::Float64}};
PyObject *cusum_sf(Call &c)
{
    KVN_NAMES(cusum_sf, a);
    // a is already a double from the Float64 parameter, so nothing Python-side needs the lock
    // while the kernel runs.
    const double a = c.f64(P::a);
    double out;
    {
        NoGil unlocked;
        out = kvn_cusum_sf(a);
    }
    // The scalar is boxed only after the lock is back, since np_float64 calls into Python.
    return np_float64(c, out);
}
KVN_FUNCTION(cusum_sf, "Clamped Durbin CUSUM survival function. Scalar in float64 out.");

// The `_arr` pattern: `out` = np.empty_like of the coerced input, both reached through flat
// views (the input's writable, as the typed view requires), and one elementwise kernel call
// `apply(in, count, out)` without the lock. An empty input returns `out` untouched.
template <class Apply>
PyObject *elementwise(Call &c, PyObject *obj, Apply apply)
{
    // as_f64 yields a float64 array. out is shaped like that array, so callers get back an array
    // shaped like their input.
    Ref arr(c.as_f64(obj));
    KVN_CHECK(c, arr);
    Ref out(c.empty_like(arr.get()));
    KVN_CHECK(c, out);
    Ref size(PyObject_GetAttrString(arr.get(), "size"));
    KVN_CHECK(c, size);
    std::int64_t m;
    KVN_CHECK(c, to_i64(size.get(), &m));
    // A zero-size input skips both the flat views and the kernel call.
    if (m == 0) return out.release();

    Ref arr_flat(c.flat(arr.get()));
    KVN_CHECK(c, arr_flat);
    View in_v;
    KVN_CHECK(c, in_v.acquire_input(arr_flat.get(), ViewKind::F64Vector));
    Ref out_flat(c.flat(out.get()));
    KVN_CHECK(c, out_flat);
    View out_v;
    // The count comes from the input's view and the output must match it, so that a rebound
    // `np` cannot make the kernel write past `out`.
    KVN_CHECK(c, out_v.acquire_shaped(out_flat.get(), ViewKind::F64Vector, in_v.extent(0)));
    {
        NoGil unlocked;
        // The kernel writes exactly extent(0) values. acquire_shaped above has already checked
        // that out_flat holds that many.
        apply(in_v.f64(), in_v.extent(0), out_v.f64());
    }
    return out.release();
}

constexpr Param cusum_sf_arr_params[] = {{"a"}};
PyObject *cusum_sf_arr(Call &c)
{
    KVN_NAMES(cusum_sf_arr, a);
    // kvn_cusum_sf_into already has the (in, count, out) signature that elementwise calls, so it
    // is passed directly.
    return elementwise(c, c.obj(P::a), kvn_cusum_sf_into);
}
KVN_FUNCTION(cusum_sf_arr, "Elementwise CUSUM sf; returns a new float64 array shaped like ``a``.");

constexpr Param cusumsq_stat_params[] = {{"y"}, {"X"}};
PyObject *cusumsq_stat(Call &c)
{
    KVN_NAMES(cusumsq_stat, y, X);
    RlsCall r;
    // One series slice of m values plus three p×p blocks, matching the nrec + (3p + 3)·p in the
    // comment.
    KVN_CHECK(c, r.open(c, P::y, P::X, 1, 3));  // nrec + (3p + 3)·p
    std::int64_t n = 0;
    double stat = 0.0;
    std::int32_t status;
    {
        NoGil unlocked;
        // n is filled by the kernel through its pointer and returned next to the statistic.
        status = kvn_cusumsq_stat(r.y.f64(), r.X.f64(), r.T, r.p, &n, r.arena.ptr(), &stat);
    }
    // The cast to long long matches the "L" format, since std::int64_t need not be long long on
    // every platform.
    return Py_BuildValue("(iLd)", status, static_cast<long long>(n), stat);
}
KVN_FUNCTION(cusumsq_stat, "CUSUM-of-squares statistic. Returns (status, n, stat).");

// ---- Jarque-Bera statistic, autocorrelation, Ljung-Box --------------------------------------

constexpr Param jb_stat_params[] = {{"x"}};
PyObject *jb_stat(Call &c)
{
    KVN_NAMES(jb_stat, x);
    View x_mv;
    KVN_CHECK(c, c.coerce(P::x, x_mv, ViewKind::F64Vector));
    const std::int64_t n = x_mv.extent(0);
    // An empty x is passed to the kernel as a null pointer with n = 0 instead of the view's data
    // pointer.
    const double *x_ptr = n > 0 ? x_mv.f64() : nullptr;
    double stat = 0.0;
    std::int32_t status;
    {
        NoGil unlocked;
        status = kvn_jb_stat(x_ptr, n, &stat);
    }
    // The statistic is boxed as np.float64 after the lock is back. "O" adds its own reference, and
    // the Ref releases the local one.
    Ref boxed(np_float64(c, stat));
    KVN_CHECK(c, boxed);
    return Py_BuildValue("(iO)", status, boxed.get());
}
KVN_FUNCTION(jb_stat, "Jarque-Bera normality statistic. Returns (status, stat).");

constexpr Param acorr_params[] = {{"x"}, {"L", Kind::Int64}};
PyObject *acorr(Call &c)
{
    KVN_NAMES(acorr, x, L);
    const std::int64_t L = c.i64(P::L);
    View x_mv;
    KVN_CHECK(c, c.coerce(P::x, x_mv, ViewKind::F64Vector));
    std::int64_t n;
    // n is read from the argument's own shape rather than from the view. The check below ties it
    // to the number of values actually viewed.
    KVN_CHECK(c, shape_item(c.obj(P::x), 0, &n));
    // A negative L leaves no room even for the lag-0 value the kernel stores.
    KVN_CHECK(c, require(L >= 0, "L must not be negative."));
    // Keeps L + 1 from overflowing when out is sized below. For example, L = 5 gives out with 6
    // slots.
    KVN_CHECK(c, require(L < INT64_MAX, "L is too large."));
    KVN_CHECK(c, require(n >= 0 && n <= x_mv.extent(0),
                         "x.shape[0] must not exceed the number of values in x."));

    Output out, z;
    KVN_CHECK(c, out.empty(c, L + 1));
    // z is scratch of length n and is dropped on return; only out is handed back.
    KVN_CHECK(c, z.empty(c, n));
    const double *x_ptr = n > 0 ? x_mv.f64() : nullptr;
    std::int32_t status;
    {
        NoGil unlocked;
        status = kvn_acorr(x_ptr, n, L, z.f64_or_null(), out.f64());
    }
    return Py_BuildValue("(iN)", status, out.release());
}
KVN_FUNCTION(acorr,
             "Autocorrelation of x up to lag L. Returns (status, out(L+1)).\n"
             "\n"
             "Mirrors the numba ``acorr``: L is not clamped against n, so ``out`` has length\n"
             "L+1 and the z scratch length n. The status is DIAG_UDEF_VARIANCE for a constant\n"
             "series.");

constexpr Param lb_stat_params[] = {{"x"}, {"L", Kind::Int64}};
PyObject *lb_stat(Call &c)
{
    KVN_NAMES(lb_stat, x, L);
    const std::int64_t L = c.i64(P::L);
    View x_mv;
    KVN_CHECK(c, c.coerce(P::x, x_mv, ViewKind::F64Vector));
    const std::int64_t n = x_mv.extent(0);
    double stat = 0.0;

    // z and rho serve only as kernel scratch. They are dropped when the function returns, and only
    // the boxed stat escapes.
    Output z, rho;
    KVN_CHECK(c, z.empty(c, n));
    KVN_CHECK(c, rho.empty(c, n));
    // As in jb_stat, an empty x reaches the kernel as a null pointer with n = 0.
    const double *x_ptr = n > 0 ? x_mv.f64() : nullptr;
    std::int32_t status;
    {
        NoGil unlocked;
        status = kvn_lb_stat(x_ptr, n, L, z.f64_or_null(), rho.f64_or_null(), &stat);
    }
    Ref boxed(np_float64(c, stat));
    KVN_CHECK(c, boxed);
    return Py_BuildValue("(iO)", status, boxed.get());
}
KVN_FUNCTION(lb_stat,
             "Ljung-Box statistic for x up to lag L. Returns (status, stat).\n"
             "\n"
             "The kernel clamps L to n-1 and validates n and L itself, so the two length-n\n"
             "scratch buffers cover the clamped lag.");

// ---- HAC, centring and Wald ------------------------------------------------------------------

constexpr Param hac_estimator_matmul_params[] = {{"r"}, {"kernel_id", Kind::CInt},
                                                 {"L", Kind::Int64}};
PyObject *hac_estimator_matmul(Call &c)
{
    KVN_NAMES(hac_estimator_matmul, r, kernel_id, L);
    // kernel_id and L are passed to the kernel as given; this function checks neither.
    const int kernel_id = c.cint(P::kernel_id);
    const std::int64_t L = c.i64(P::L);
    View r;
    KVN_CHECK(c, c.coerce(P::r, r, ViewKind::F64Matrix));
    const std::int64_t n = r.extent(0);
    const std::int64_t p = r.extent(1);
    Output omega, gamma;
    KVN_CHECK(c, omega.empty(c, p, p));
    // gamma is p×p scratch for the kernel and is dropped on return. Only omega is returned, and
    // the kernel reports no status.
    KVN_CHECK(c, gamma.empty(c, p, p));
    {
        NoGil unlocked;
        // The kernel takes gamma before omega. Swapping the two would return the scratch buffer
        // instead of the estimate.
        kvn_hac_estimator_matmul(r.f64(), kernel_id, L, n, p, gamma.f64(), omega.f64());
    }
    return omega.release();
}
KVN_FUNCTION(hac_estimator_matmul,
             "HAC long-run covariance (Gamma_0 + sum_j w_j(Gamma_j + Gamma_j')) / n.\n"
             "\n"
             "Parity oracle: the numba ``jit_hac_estimator_matmul``, with the same inputs (the\n"
             "centred moment array, the integer kernel id and the bandwidth) and the same\n"
             "(p, p) output.");

constexpr Param fill_mean_ax0_params[] = {{"x"}};
PyObject *fill_mean_ax0(Call &c)
{
    KVN_NAMES(fill_mean_ax0, x);
    View x;
    KVN_CHECK(c, c.coerce(P::x, x, ViewKind::F64Matrix));
    const std::int64_t p = x.extent(1);
    // mean has one slot per column of x. The row count goes to the kernel straight from the view's
    // extent.
    Output mean;
    KVN_CHECK(c, mean.empty(c, p));
    {
        NoGil unlocked;
        kvn_fill_mean_ax0(x.f64(), x.extent(0), p, mean.f64());
    }
    return mean.release();
}
KVN_FUNCTION(fill_mean_ax0, "Column means of x over axis 0. Returns mean(p).");

constexpr Param fill_centered_ax0_params[] = {{"x"}, {"mean"}};
PyObject *fill_centered_ax0(Call &c)
{
    KVN_NAMES(fill_centered_ax0, x, mean);
    View x, mean;
    KVN_CHECK(c, c.coerce(P::x, x, ViewKind::F64Matrix));
    KVN_CHECK(c, c.coerce(P::mean, mean, ViewKind::F64Vector));
    std::int64_t n, p;
    // n and p are read from the Python object's shape attribute, separately from the coerced view.
    KVN_CHECK(c, shape_item(c.obj(P::x), 0, &n));
    KVN_CHECK(c, shape_item(c.obj(P::x), 1, &p));
    // The kernel walks n x p values of x and p of mean: the shape read from the argument must
    // describe the array actually viewed.
    KVN_CHECK(c, require(n == x.extent(0) && p == x.extent(1),
                         "x.shape does not match the array it describes."));
    KVN_CHECK(c, require(mean.extent(0) >= p,
                         "mean must have at least as many values as x has columns."));
    Output centered;
    // centered is a new n×p array, and x itself is not written.
    KVN_CHECK(c, centered.empty(c, n, p));
    {
        NoGil unlocked;
        kvn_fill_centered_ax0(x.f64(), mean.f64(), n, p, centered.f64());
    }
    return centered.release();
}
KVN_FUNCTION(fill_centered_ax0, "x with its column means subtracted. Returns centered(n, p).");

constexpr Param wald_stat_from_mean_and_cov_params[] = {{"mean"}, {"target"}, {"omega"},
                                                        {"n", Kind::Int64}};
PyObject *wald_stat_from_mean_and_cov(Call &c)
{
    KVN_NAMES(wald_stat_from_mean_and_cov, mean, target, omega, n);
    const std::int64_t n = c.i64(P::n);
    std::int64_t p;
    // p is taken from mean's shape before coercion and checked against the coerced view once the
    // views exist.
    KVN_CHECK(c, shape_item(c.obj(P::mean), 0, &p));
    View mean, target, omega;
    KVN_CHECK(c, c.coerce(P::mean, mean, ViewKind::F64Vector));
    KVN_CHECK(c, c.coerce(P::target, target, ViewKind::F64Vector));
    KVN_CHECK(c, c.coerce(P::omega, omega, ViewKind::F64Matrix));
    KVN_CHECK(c, require(mean.extent(0) == p, "mean.shape does not match the array it describes."));
    // target may be longer than p; only its first p values reach the kernel.
    KVN_CHECK(c, require(target.extent(0) >= p,
                         "target must have at least as many values as mean."));
    KVN_CHECK(c, require(omega.extent(0) == p && omega.extent(1) == p,
                         "omega must be a square matrix with as many rows as mean has values."));

    // dev, factor, pivot and solved are all kernel scratch sized from p. Only status and stat
    // leave this function.
    Output dev, factor;
    KVN_CHECK(c, dev.empty(c, p));
    KVN_CHECK(c, factor.empty(c, p, p));
    Ref pivot(c.empty_i64(p));
    KVN_CHECK(c, pivot);
    View pivot_mv;
    // Viewing pivot with a required length of p ensures that the kernel's p pivot writes fit,
    // however empty_i64 built the array.
    KVN_CHECK(c, pivot_mv.acquire_shaped(pivot.get(), ViewKind::I64Vector, p));
    Output solved;
    KVN_CHECK(c, solved.empty(c, p));
    double stat = 0.0;
    std::int32_t status;
    {
        NoGil unlocked;
        status = kvn_wald_stat_from_mean_and_cov(mean.f64(), target.f64(), omega.f64(), n, p,
                                                 dev.f64(), factor.f64(), pivot_mv.i64(),
                                                 solved.f64(), &stat);
    }
    return Py_BuildValue("(id)", status, stat);
}
KVN_FUNCTION(wald_stat_from_mean_and_cov,
             "Wald statistic n * dev^T omega^-1 dev with dev = mean - target.\n"
             "\n"
             "Returns (status, stat). The kernel factors omega by Cholesky when it is positive\n"
             "definite and by partial-pivot LU otherwise.");

// q = p(p + 1)/2 entries of a vech, refused (false) when it cannot be an array length: a
// zero-row array may have any number of columns.
bool vech_len(std::int64_t p, std::int64_t *q)
{
    // Worked case: p = 3 gives q = 6, the entries on and above the diagonal of a 3×3 matrix.
    const __int128 wide = static_cast<__int128>(p) * (p + 1) / 2;
    if (wide > INT64_MAX) return false;
    *q = static_cast<std::int64_t>(wide);
    return true;
}

constexpr Param symmetric_outer_prod_2dim_params[] = {{"x"}};
PyObject *symmetric_outer_prod_2dim(Call &c)
{
    KVN_NAMES(symmetric_outer_prod_2dim, x);
    View x;
    KVN_CHECK(c, c.coerce(P::x, x, ViewKind::F64Matrix));
    const std::int64_t n = x.extent(0);
    const std::int64_t p = x.extent(1);
    std::int64_t q;
    // q is the vech length per row, so out is n rows of q values.
    KVN_CHECK(c, require(vech_len(p, &q), "the result would be too large."));
    Output out;
    KVN_CHECK(c, out.empty(c, n, q));
    std::int32_t status;
    {
        NoGil unlocked;
        // The kernel gets both p and q, so it receives the length already checked by vech_len.
        status = kvn_symmetric_outer_prod_2dim(x.f64(), n, p, q, out.f64());
    }
    return Py_BuildValue("(iN)", status, out.release());
}
KVN_FUNCTION(symmetric_outer_prod_2dim,
             "Per-row vech of the outer product x_t x_t'. Returns (status, out(n, q)).");

constexpr Param fill_symmetric_target_vec_params[] = {{"target"}, {"atol", Kind::Float64},
                                                      {"rtol", Kind::Float64}};
PyObject *fill_symmetric_target_vec(Call &c)
{
    KVN_NAMES(fill_symmetric_target_vec, target, atol, rtol);
    const double atol = c.f64(P::atol);
    const double rtol = c.f64(P::rtol);
    View target;
    KVN_CHECK(c, c.coerce(P::target, target, ViewKind::F64Matrix));
    const std::int64_t p = target.extent(0);
    // Only a square matrix has a vech, so a non-square target is refused before q is derived from
    // p.
    KVN_CHECK(c, require(target.extent(1) == p, "target must be a square matrix."));
    const std::int64_t q = p * (p + 1) / 2;  // p² values exist, so q cannot overflow
    Output vec;
    KVN_CHECK(c, vec.empty(c, q));
    std::int32_t status;
    {
        NoGil unlocked;
        // Any symmetry test within atol and rtol happens in the kernel; here they are passed
        // through unchanged.
        status = kvn_fill_symmetric_target_vec(target.f64(), p, vec.f64(), atol, rtol);
    }
    return Py_BuildValue("(iN)", status, vec.release());
}
KVN_FUNCTION(fill_symmetric_target_vec,
             "Pack the upper triangle of a symmetric target into a vech vector.\n"
             "\n"
             "Returns (status, vec(q)); the status is DIAG_BAD_SHAPE if the matrix is not\n"
             "symmetric within (atol, rtol).");

// ---- Jarque-Bera small-sample tables --------------------------------------------------------

using HiLoKernel = void (*)(const double *, std::int64_t, std::int64_t *, std::int64_t *, double);

// val is converted after arr has been coerced and viewed.
PyObject *find_hilo(Call &c, int val_param, int arr_param, HiLoKernel kernel)
{
    View arr_mv;
    // arr is coerced and viewed before val is converted, as the comment above find_hilo says.
    KVN_CHECK(c, c.coerce(arr_param, arr_mv, ViewKind::F64Vector));
    const std::int64_t len = arr_mv.extent(0);
    double val;
    KVN_CHECK(c, to_f64(c.obj(val_param), &val));
    std::int64_t lo = 0, hi = 0;
    // An empty grid reaches the kernel as a null pointer with len = 0.
    const double *arr_ptr = len > 0 ? arr_mv.f64() : nullptr;
    {
        NoGil unlocked;
        kernel(arr_ptr, len, &lo, &hi, val);
    }
    // lo and hi come back as plain Python ints through "LL"; both start at 0 before the kernel
    // call.
    return Py_BuildValue("(LL)", static_cast<long long>(lo), static_cast<long long>(hi));
}

constexpr Param jb_find_hilo_ascending_params[] = {{"val"}, {"arr"}};
PyObject *jb_find_hilo_ascending(Call &c)
{
    KVN_NAMES(jb_find_hilo_ascending, val, arr);
    // The ascending and descending variants share find_hilo and differ only in the kernel pointer.
    return find_hilo(c, P::val, P::arr, kvn_jb_find_hilo_ascending);
}
KVN_FUNCTION(jb_find_hilo_ascending,
             "Bracket ``val`` in the ascending grid ``arr``. Returns (lo, hi).");

constexpr Param jb_find_hilo_descending_params[] = {{"val"}, {"arr"}};
PyObject *jb_find_hilo_descending(Call &c)
{
    KVN_NAMES(jb_find_hilo_descending, val, arr);
    return find_hilo(c, P::val, P::arr, kvn_jb_find_hilo_descending);
}
KVN_FUNCTION(jb_find_hilo_descending,
             "Bracket ``val`` in the descending array ``arr``. Returns (lo, hi).");

constexpr Param jb_isf_interp_params[] = {{"n", Kind::Int64}, {"p", Kind::Float64}};
PyObject *jb_isf_interp(Call &c)
{
    KVN_NAMES(jb_isf_interp, n, p);
    const std::int64_t n = c.i64(P::n);
    const double p = c.f64(P::p);
    double out;
    {
        NoGil unlocked;
        // n and p are already C values, so the table lookup runs without the lock.
        out = kvn_jb_isf_interp(n, p);
    }
    // As with cusum_sf, the result is boxed to np.float64 after the lock is reacquired.
    return np_float64(c, out);
}
KVN_FUNCTION(jb_isf_interp, "Small-N Jarque-Bera inverse survival function. Returns float64.");

constexpr Param jb_pval_interp_params[] = {{"n", Kind::Int64}, {"x", Kind::Float64}};
PyObject *jb_pval_interp(Call &c)
{
    KVN_NAMES(jb_pval_interp, n, x);
    const std::int64_t n = c.i64(P::n);
    const double x = c.f64(P::x);
    double out;
    {
        NoGil unlocked;
        out = kvn_jb_pval_interp(n, x);
    }
    return np_float64(c, out);
}
KVN_FUNCTION(jb_pval_interp, "Small-N Jarque-Bera survival function. Returns float64.");

constexpr Param jb_isf_interp_arr_params[] = {{"n", Kind::Int64}, {"p"}};
PyObject *jb_isf_interp_arr(Call &c)
{
    KVN_NAMES(jb_isf_interp_arr, n, p);
    const std::int64_t n = c.i64(P::n);
    // The lambda captures n by value and reorders kvn_jb_isf_interp_into's (n, in, count, out)
    // into the (in, count, out) shape that elementwise calls.
    return elementwise(c, c.obj(P::p), [n](const double *p, std::int64_t m, double *out) {
        kvn_jb_isf_interp_into(n, p, m, out);
    });
}
KVN_FUNCTION(jb_isf_interp_arr,
             "Elementwise ``jb_isf_interp``; new float64 array shaped like ``p``.");

constexpr Param jb_pval_interp_arr_params[] = {{"n", Kind::Int64}, {"x"}};
PyObject *jb_pval_interp_arr(Call &c)
{
    KVN_NAMES(jb_pval_interp_arr, n, x);
    const std::int64_t n = c.i64(P::n);
    // Same adapter as in jb_isf_interp_arr, with x as the elementwise input and n fixed for every
    // element.
    return elementwise(c, c.obj(P::x), [n](const double *x, std::int64_t m, double *out) {
        kvn_jb_pval_interp_into(n, x, m, out);
    });
}
KVN_FUNCTION(jb_pval_interp_arr,
             "Elementwise ``jb_pval_interp``; new float64 array shaped like ``x``.");

// Module order is fixed.
Function *const functions[] = {
    &bg_stat_function,
    &bp_aux_function,
    &chow_stat_function,
    &recursive_residuals_function,
    &cusum_series_function,
    &cusum_stat_function,
    &cusum_sf_function,
    &cusum_sf_arr_function,
    &cusumsq_stat_function,
    &jb_stat_function,
    &acorr_function,
    &lb_stat_function,
    &hac_estimator_matmul_function,
    &fill_mean_ax0_function,
    &fill_centered_ax0_function,
    &wald_stat_from_mean_and_cov_function,
    &symmetric_outer_prod_2dim_function,
    &fill_symmetric_target_vec_function,
    &jb_find_hilo_ascending_function,
    &jb_find_hilo_descending_function,
    &jb_isf_interp_function,
    &jb_pval_interp_function,
    &jb_isf_interp_arr_function,
    &jb_pval_interp_arr_function,
    nullptr,
};

}  // namespace

// Registers the functions table, which ends at its nullptr entry, and runs constants() to add
// FALLBACK to the module.
KVN_MODULE(_probes, "Kelvane._ckernels.diag._probes", module_doc, functions, true, constants)
