// Kelvane._ckernels.monte_carlo._arena: Monte Carlo stage arena sizes by kind.
//
// Imports nothing, not even NumPy: it only computes, with the interpreter lock held. Each
// function maps a stage kind and its dimensions to (input-slice length, work-slice length)
// through the kernels' own sizers, so a caller's allocation plan cannot drift from what the
// runners carve. Its shared library also carries the whole kernel library, so the
// replication engine and the stage runners are reached from it by address.
#include "_common/pyframe.hpp"
#include "_common/arena.hpp"
#include "kelvane.h"

namespace {

using namespace kvn::py;
using kvn::wadd;
using kvn::wmul;

// Answers allocation queries for Monte Carlo stages. Each of five Python-callable functions takes
// a stage kind or order plus its dimensions and returns a two-int tuple (first word, second word).
// A kind string selects a row of a constexpr table through a linear search in match_kind, and that
// row's function pointers pass the dimensions to the kernel library's own sizers. Filter and
// diagnostic kinds add a packed or staged input length to the sizer's first word. Transform and
// regression kinds return the sizer's pair as it is, and simulation returns its single count with
// 0 as the second word.
constexpr char module_doc[] =
    "Native Monte Carlo arena-size boundary.\n"
    "\n"
    "The package's pipeline compiler owns shape resolution; this module exposes the native\n"
    "arena sizers so that the compiler's allocation plan always follows the kernel contract.";

// (first word, second word) as two Python ints; the transform and regression kinds pass
// their sizer's pair through unchanged.
PyObject *_size(std::int64_t f64, std::int64_t i64)
{
    // Py_BuildValue with "(LL)" builds a new 2-tuple of Python ints; the casts match the long long
    // that the L code reads.
    return Py_BuildValue("(LL)", static_cast<long long>(f64), static_cast<long long>(i64));
}
// Overload for a kernel sizer's result, which unpacks its f64 and i64 words in that order.
PyObject *_size(kvn_arena_req r) { return _size(r.f64, r.i64); }

// Index of the first entry of `table` whose name equals `kind`. -1 with TypeError set when
// kind is neither exactly a str nor None (a str subclass is refused too), -1 with ValueError
// set when nothing matches (None matches nothing).
template <class Entry, std::size_t N>
int match_kind(PyObject *kind, const Entry (&table)[N], const char *prefix)
{
    // The type check runs before the table walk, so a wrongly typed kind fails as TypeError
    // instead of falling through to the ValueError below.
    if (kind != Py_None && !PyUnicode_CheckExact(kind)) {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     "kind", "str", Py_TYPE(kind)->tp_name);
        return -1;
    }
    // Linear scan in table order, so if two rows shared a name the first would win. None skips the
    // scan and reaches the ValueError, whose %R prints the repr, for example "Unsupported native
    // transform kind: None."
    if (kind != Py_None)
        for (std::size_t i = 0; i < N; ++i)
            if (PyUnicode_CompareWithASCIIString(kind, table[i].name) == 0)
                return static_cast<int>(i);
    PyErr_Format(PyExc_ValueError, "%s%R.", prefix, kind);
    return -1;
}

// ---- transform_arena_size -------------------------------------------------------------------

struct TransformKind {
    const char *name;
    // Every transform sizer has the signature (n, p, param). The first three kinds ignore param.
    kvn_arena_req (*size)(std::int64_t n, std::int64_t p, std::int64_t param);
};
// Row order is match_kind's search order. The lambdas adapt two-argument sizers to the shared
// three-argument signature, and the diff and rolling sizers already have that signature, so they
// are stored directly.
constexpr TransformKind transform_kinds[] = {
    {"standardize", [](std::int64_t n, std::int64_t p, std::int64_t) {
         return kvn_standardize_ax0_arena_size(n, p);
     }},
    {"log", [](std::int64_t n, std::int64_t p, std::int64_t) { return kvn_log_arena_size(n, p); }},
    {"log_diff", [](std::int64_t n, std::int64_t p, std::int64_t) {
         return kvn_log_diff_arena_size(n, p);
     }},
    {"diff", kvn_diff_arena_size},  // param: the order d
    {"rolling_mean", kvn_rolling_mean_arena_size},  // param: the window
    {"rolling_var", kvn_rolling_var_arena_size},
    {"rolling_std", kvn_rolling_std_arena_size},
};

// param defaults to 0, so a caller sizing standardize, log or log_diff may leave it out.
constexpr Param transform_arena_size_params[] = {
    {"kind"}, {"n", Kind::Int64}, {"p", Kind::Int64}, {"param", Kind::Int64, "0"}};
PyObject *transform_arena_size(Call &c)
{
    KVN_NAMES(transform_arena_size, kind, n, p, param);
    const int k =
        match_kind(c.obj(P::kind), transform_kinds, "Unsupported native transform kind: ");
    // A negative index means match_kind has already set the Python error, so the table is never
    // indexed with -1.
    KVN_CHECK(c, k >= 0);
    return _size(transform_kinds[k].size(c.i64(P::n), c.i64(P::p), c.i64(P::param)));
}
KVN_FUNCTION(transform_arena_size,
             "Return the complete input and scratch arena requirement for a transform.");

// ---- regression_arena_size ------------------------------------------------------------------

struct RegressionDims {
    std::int64_t n, p;
    // intercept comes from a Bint argument through c.flag. Only the two _gs sizers read it and
    // n_alpha, and only lasso_gs reads max_iter.
    std::int32_t intercept;
    std::int64_t n_alpha, max_iter;
};
struct RegressionKind {
    const char *name;
    kvn_arena_req (*size)(const RegressionDims &d);
};
// The non-_gs kinds size from n and p alone; the _gs kinds also take the intercept flag and
// n_alpha.
constexpr RegressionKind regression_kinds[] = {
    {"ols", [](const RegressionDims &d) { return kvn_mc_ols_work_arena_size(d.n, d.p); }},
    {"ridge", [](const RegressionDims &d) { return kvn_mc_ridge_work_arena_size(d.n, d.p); }},
    {"ridge_gs", [](const RegressionDims &d) { return kvn_mc_ridge_gs_work_arena_size(d.n, d.p); }},
    {"lasso", [](const RegressionDims &d) { return kvn_mc_lasso_work_arena_size(d.n, d.p); }},
    {"lasso_gs", [](const RegressionDims &d) {  // max_iter: the LARS path's step limit
         return kvn_mc_lasso_gs_work_arena_size(d.n, d.p, d.intercept, d.n_alpha, d.max_iter);
     }},
    {"elastic_net", [](const RegressionDims &d) {
         return kvn_mc_elastic_net_work_arena_size(d.n, d.p);
     }},
    {"elastic_net_gs", [](const RegressionDims &d) {
         return kvn_mc_elastic_net_gs_work_arena_size(d.n, d.p, d.intercept, d.n_alpha);
     }},
};

// n_alpha and max_iter default to 0, so only the kinds that read them need them passed.
constexpr Param regression_arena_size_params[] = {
    {"kind"},           {"n", Kind::Int64},
    {"p", Kind::Int64}, {"intercept", Kind::Bint},
    {"n_alpha", Kind::Int64, "0"}, {"max_iter", Kind::Int64, "0"}};
PyObject *regression_arena_size(Call &c)
{
    KVN_NAMES(regression_arena_size, kind, n, p, intercept, n_alpha, max_iter);
    const int k =
        match_kind(c.obj(P::kind), regression_kinds, "Unsupported native regression kind: ");
    KVN_CHECK(c, k >= 0);
    // Every dimension is gathered into one struct, and the chosen row's sizer reads only the
    // fields it needs.
    const RegressionDims d{c.i64(P::n), c.i64(P::p), c.flag(P::intercept), c.i64(P::n_alpha),
                           c.i64(P::max_iter)};
    return _size(regression_kinds[k].size(d));
}
KVN_FUNCTION(regression_arena_size,
             "Return the complete staged-input and work requirement for regression.");

// ---- simulation_arena_size ------------------------------------------------------------------

constexpr Param simulation_arena_size_params[] = {
    {"order", Kind::CInt}, {"n_state", Kind::Int64}, {"n_var", Kind::Int64},
    {"n_exog", Kind::Int64}, {"T", Kind::Int64},     {"n_par", Kind::Int64}};
PyObject *simulation_arena_size(Call &c)
{
    KVN_NAMES(simulation_arena_size, order, n_state, n_var, n_exog, T, n_par);
    const int order = c.cint(P::order);
    // order must equal 1 or 2 exactly; for example, 3 ends in "Unsupported native simulation
    // order: 3." The second-order sizer also takes n_state. For both orders the sizer's count
    // becomes the first word, and the second word is 0.
    if (order == 2)
        return _size(kvn_simulate_order2_arena_size(c.i64(P::n_state), c.i64(P::n_var),
                                                        c.i64(P::n_exog), c.i64(P::T),
                                                        c.i64(P::n_par)),
                         0);
    // The first-order system carries all n_var variables as its state.
    if (order == 1)
        return _size(kvn_simulate_order1_arena_size(c.i64(P::n_var), c.i64(P::n_exog),
                                                        c.i64(P::T), c.i64(P::n_par)),
                         0);
    PyErr_Format(PyExc_ValueError, "Unsupported native simulation order: %d.", order);
    // Returns through c.fail with the ValueError above already set.
    return c.fail(__LINE__);
}
KVN_FUNCTION(simulation_arena_size,
             "Return the complete packed-input and work requirement for simulation.");

// ---- filter_arena_size ----------------------------------------------------------------------

struct FilterDims {
    // All six filter dimensions are carried together, because each kind's two sizers read
    // different subsets of them.
    std::int64_t n_state, n_ctrl, n_exog, n_obs, T, n_par;
};
struct FilterKind {
    const char *name;
    // packed gives the packed-input length, which is added to the first word of the pair that
    // kernel returns.
    std::int64_t (*packed)(const FilterDims &d);
    kvn_arena_req (*kernel)(const FilterDims &d);
};
// The linear and extended filters run on all n_state + n_ctrl variables as their state.
constexpr FilterKind filter_kinds[] = {
    {"linear",
     [](const FilterDims &d) {
         return kvn_filter_linear_input_arena_size(wadd(d.n_state, d.n_ctrl), d.n_obs, d.n_exog,
                                                   d.T);
     },
     [](const FilterDims &d) {
         // kf_arena_size receives the same summed state size as the packed sizer; for example,
         // n_state 3 with n_ctrl 2 gives 5 to both.
         return kf_arena_size(wadd(d.n_state, d.n_ctrl), d.n_obs, d.n_exog);
     }},
    {"extended",
     [](const FilterDims &d) {
         return kvn_filter_extended_input_arena_size(wadd(d.n_state, d.n_ctrl), d.n_obs,
                                                     d.n_exog, d.T, d.n_par);
     },
     [](const FilterDims &d) {
         return ekf_arena_size(wadd(d.n_state, d.n_ctrl), d.n_obs, d.n_exog);
     }},
    {"unscented",
     [](const FilterDims &d) {
         // The unscented sizers take n_state and n_ctrl separately instead of summed.
         return kvn_filter_unscented_input_arena_size(d.n_state, d.n_ctrl, d.n_exog, d.n_obs,
                                                      d.T, d.n_par);
     },
     [](const FilterDims &d) { return ukf_arena_size(d.n_state, d.n_ctrl, d.n_exog, d.n_obs); }},
};

constexpr Param filter_arena_size_params[] = {
    {"kind"}, {"n_state", Kind::Int64}, {"n_ctrl", Kind::Int64}, {"n_exog", Kind::Int64},
    {"n_obs", Kind::Int64}, {"T", Kind::Int64}, {"n_par", Kind::Int64}};
PyObject *filter_arena_size(Call &c)
{
    KVN_NAMES(filter_arena_size, kind, n_state, n_ctrl, n_exog, n_obs, T, n_par);
    const int k = match_kind(c.obj(P::kind), filter_kinds, "Unsupported native filter kind: ");
    KVN_CHECK(c, k >= 0);
    const FilterDims d{c.i64(P::n_state), c.i64(P::n_ctrl), c.i64(P::n_exog),
                       c.i64(P::n_obs),   c.i64(P::T),      c.i64(P::n_par)};
    const kvn_arena_req s = filter_kinds[k].kernel(d);
    // Only the first words are summed. A packed length P and a kernel pair (W, I) give (P + W, I),
    // so the packed block never adds to the second word.
    return _size(wadd(filter_kinds[k].packed(d), s.f64), s.i64);
}
KVN_FUNCTION(filter_arena_size, "Return the complete packed-input and Kalman-work requirement.");

// ---- diagnostic_arena_size ------------------------------------------------------------------

// The staged blocks of the test runners come ahead of the kernel arena: the n x p moment
// panel of the Wald tests, the Ljung-Box series, Breusch-Pagan's residuals, regressors and
// design [1 | X], and the dependent series and regressors of the others.
struct DiagnosticKind {
    const char *name;
    // kernel receives (n, p, lags) and staged receives (n, p); each row ignores the arguments its
    // test does not use.
    kvn_arena_req (*kernel)(std::int64_t n, std::int64_t p, std::int64_t lags);
    std::int64_t (*staged)(std::int64_t n, std::int64_t p);
};
// Used for Jarque-Bera, which has no kernel arena here, so its total is the staged series alone:
// (n, 0).
constexpr kvn_arena_req no_kernel(std::int64_t, std::int64_t, std::int64_t) { return {0, 0}; }
constexpr std::int64_t panel(std::int64_t n, std::int64_t p) { return wmul(n, p); }
constexpr std::int64_t series(std::int64_t n, std::int64_t) { return n; }
// Gives n + n*p, a dependent series plus an n x p regressor block; for example, n 100 and p 3 give
// 400.
constexpr std::int64_t y_and_X(std::int64_t n, std::int64_t p) { return wadd(n, wmul(n, p)); }

constexpr DiagnosticKind diagnostic_kinds[] = {
    {"wald_mean", [](std::int64_t n, std::int64_t p, std::int64_t) {
         return kvn_wald_mean_hac_arena_size(n, p);
     }, panel},
    {"wald_covariance", [](std::int64_t n, std::int64_t p, std::int64_t) {
         return kvn_wald_covariance_hac_arena_size(n, p);
     }, panel},
    {"wald_second_moment", [](std::int64_t n, std::int64_t p, std::int64_t) {
         return kvn_wald_second_moment_hac_arena_size(n, p);
     }, panel},
    {"ljung_box", [](std::int64_t n, std::int64_t, std::int64_t lags) {
         return kvn_lb_arena_size(n, lags);
     }, series},
    {"jarque_bera", no_kernel, series},
    {"breusch_pagan", [](std::int64_t n, std::int64_t p, std::int64_t) {
         // The Breusch-Pagan kernel is sized for p + 1 columns, the design with its leading ones
         // column, and twice y_and_X is staged. For example, n 100 and p 3 size the kernel for 4
         // columns and add 2 * 400 = 800 staged values.
         return kvn_bp_arena_size(n, wadd(p, 1));
     }, [](std::int64_t n, std::int64_t p) { return wmul(2, y_and_X(n, p)); }},
    {"breusch_godfrey", kvn_bg_arena_size, y_and_X},
    {"chow", [](std::int64_t, std::int64_t p, std::int64_t) { return kvn_chow_arena_size(p); },
     y_and_X},
    {"cusum", [](std::int64_t n, std::int64_t p, std::int64_t) {
         return kvn_cusum_arena_size(n, p);
     }, y_and_X},
    {"cusumsq", [](std::int64_t n, std::int64_t p, std::int64_t) {
         return kvn_cusumsq_arena_size(n, p);
     }, y_and_X},
};

// p and lags default to 0, so Jarque-Bera callers may pass n alone.
constexpr Param diagnostic_arena_size_params[] = {
    {"kind"}, {"n", Kind::Int64}, {"p", Kind::Int64, "0"}, {"lags", Kind::Int64, "0"}};
PyObject *diagnostic_arena_size(Call &c)
{
    KVN_NAMES(diagnostic_arena_size, kind, n, p, lags);
    const int k =
        match_kind(c.obj(P::kind), diagnostic_kinds, "Unsupported native diagnostic kind: ");
    KVN_CHECK(c, k >= 0);
    const std::int64_t n = c.i64(P::n), p = c.i64(P::p);
    const kvn_arena_req w = diagnostic_kinds[k].kernel(n, p, c.i64(P::lags));
    // The staged length is added to the first word only; for example, ljung_box with n 200 returns
    // (first word of kvn_lb_arena_size(200, lags) + 200, its second word).
    return _size(wadd(w.f64, diagnostic_kinds[k].staged(n, p)), w.i64);
}
KVN_FUNCTION(diagnostic_arena_size,
             "Return the complete staged-input and work requirement for a diagnostic.");

// Null-terminated list of the five functions handed to KVN_MODULE below.
Function *const functions[] = {&transform_arena_size_function, &regression_arena_size_function,
                               &simulation_arena_size_function, &filter_arena_size_function,
                               &diagnostic_arena_size_function, nullptr};

}  // namespace

KVN_MODULE(_arena, "Kelvane._ckernels.monte_carlo._arena", module_doc, functions, false,
           nullptr)
