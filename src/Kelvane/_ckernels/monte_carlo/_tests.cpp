// Kelvane._ckernels.monte_carlo._tests: allocation-free test statistics in caller buffers.
//
// The module's shared library also carries the whole kernel library, so the replication
// engine and the stage runners are reached from it by address.
//
// The runners take the caller's scratch as it is, so each one measures it, and the data,
// against what its kernel will touch before the lock is released: a short arena would
// otherwise be overrun, and only on the rare paths (an LU fallback, a long lag) that use all
// of it. A kernel that fails before touching its scratch needs none, so those paths take
// `None` as before.
#include "_common/arena.hpp"
#include "_common/pyframe.hpp"
#include "kelvane.h"

namespace {

using namespace kvn::py;
using Count = kvn::CheckedCount;

// Exposes native test statistics that write only into buffers the caller supplies, together with
// functions that report how long those buffers must be. Each runner views its data and scratch,
// checks their extents against a slot count computed in CheckedCount arithmetic, releases the
// interpreter lock for the kernel call alone, and returns a (statistic, status) tuple. The
// arena-size functions use the same slot formulas only to refuse overflow, and then return the
// kernel sizer's own value. A runner checks scratch only on the inputs for which its kernel would
// reach it, so degenerate inputs go through with empty or None scratch.
constexpr char module_doc[] =
    "Caller-buffer shims for native Monte Carlo test statistics.\n"
    "\n"
    "These functions return only ``(statistic, status)``. Distribution metadata and\n"
    "p-values are replication-invariant and belong to the post-loop layer.\n";

// Values of the HAC Wald runners' `bandwidth_mode`; the runners pass any int through and
// the kernel refuses an unknown one.
int bind_constants(PyObject *module)
{
    // Name/value pairs published on the module as int constants, so Python callers can pass
    // bandwidth_mode by name.
    static const struct {
        const char *name;
        long value;
    } modes[] = {{"WALD_BW_MANUAL", WALD_BW_MANUAL},
                 {"WALD_BW_WOOLDRIDGE", WALD_BW_WOOLDRIDGE},
                 {"WALD_BW_ANDREWS", WALD_BW_ANDREWS},
                 {"WALD_BW_AUTO", WALD_BW_AUTO}};
    // Stops at the first failed add and returns -1 with that error set; constants added before it
    // stay on the module.
    for (const auto &m : modes)
        if (PyModule_AddIntConstant(module, m.name, m.value) < 0) return -1;
    return 0;
}

// ---- slot counts --------------------------------------------------------------------------
//
// The kernel sizers wrap on absurd dimensions; these restate their formulas in checked
// arithmetic, so that a sizer can refuse a count that does not fit and a runner cannot be
// fooled by a wrapped one. Where a count fits, it equals the kernel sizer's exactly.

Count vech_count(Count p)
{
    // The product is formed before halving, so an overflow shows up in its ok flag. Halving only v
    // leaves the flag as it was; for example, p 3 gives 12 and then 6.
    Count r = p * (p + 1);
    r.v /= 2;
    return r;
}

Count bg_slots(Count n, Count k, Count lags)
{
    // c counts k + lags + 1 columns; for example, n 100, k 2 and lags 4 give c 7 and 7 * (100 + 14
    // + 2) = 812.
    const Count c = k + lags + 1;
    return c * (n + c * 2 + 2);
}
// Computes n + 2p^2 + 2p; for example, n 100 and p 4 give 140.
Count bp_slots(Count n, Count p) { return n + p * p * 2 + p * 2; }
// Computes 2p^2 + 2p with no n term; for example, p 3 gives 24.
Count chow_slots(Count p) { return p * p * 2 + p * 2; }
// Computes 2n + 5p^2 + 3p; for example, n 50 and p 2 give 100 + 20 + 6 = 126.
Count cusum_slots(Count n, Count p) { return n * 2 + p * p * 5 + p * 3; }
// Computes n + 3p^2 + 2p; for example, n 50 and p 2 give 50 + 12 + 4 = 66.
Count cusumsq_slots(Count n, Count p) { return n + p * p * 3 + p * 2; }
// Takes plain ints because it clamps before counting: a negative n counts as 0, and lags is held
// to 0..n-1. For example, n 10 with lags 20 gives 10 + 9 + 1 = 20, and lags -3 gives 11. The
// runner places rho after the first n slots.
Count lb_slots(std::int64_t n, std::int64_t lags)
{
    const std::int64_t n0 = n > 0 ? n : 0;
    const std::int64_t cap = n > 1 ? n - 1 : 0;
    const std::int64_t lag = lags < 0 ? 0 : lags < cap ? lags : cap;
    return Count(n0) + lag + 1;
}
// Computes p(n + 3p + 4); for example, n 10 and p 2 give 2 * 20 = 40.
Count wald_mean_slots(Count n, Count p) { return p * (n + p * 3 + 4); }
Count wald_covariance_slots(Count n, Count p)
{
    // q is the vech length of a p x p matrix; for example, p 2 and n 10 give q 3 and 10 * 5 + 3 *
    // 14 = 92.
    const Count q = vech_count(p);
    return n * (p + q) + q * (q * 3 + 5);
}
Count wald_second_moment_slots(Count n, Count p)
{
    // Uses the same q with no n*p term; for example, p 2 and n 10 give 3 * (10 + 9 + 5) = 72.
    const Count q = vech_count(p);
    return q * (n + q * 3 + 5);
}

// ---- arena sizes --------------------------------------------------------------------------

constexpr char kSizeOverflow[] = "the arena length does not fit a signed 64-bit integer.";

// The kernel sizer's first word, or OverflowError when its formula overflows.
PyObject *arena_length(const Call &c, Count checked, kvn_arena_req req)
{
    // Only the ok flag of checked is consulted. When it fits, the kernel sizer's own first word is
    // returned and its i64 word is dropped.
    if (!checked.ok) {
        PyErr_SetString(PyExc_OverflowError, kSizeOverflow);
        return c.fail(__LINE__);
    }
    return PyLong_FromLongLong(req.f64);
}

constexpr Param breusch_godfrey_arena_size_params[] = {
    {"n", Kind::Int64}, {"k", Kind::Int64}, {"lags", Kind::Int64}};
PyObject *breusch_godfrey_arena_size(Call &c)
{
    KVN_NAMES(breusch_godfrey_arena_size, n, k, lags);
    const std::int64_t n = c.i64(P::n);
    const std::int64_t k = c.i64(P::k);
    const std::int64_t lags = c.i64(P::lags);
    // The checked count and the kernel sizer receive the same raw arguments, so the overflow test
    // covers exactly the dimensions being sized.
    return arena_length(c, bg_slots(n, k, lags), kvn_bg_arena_size(n, k, lags));
}
KVN_FUNCTION(breusch_godfrey_arena_size, "Return the float64 arena length for Breusch-Godfrey.");

constexpr Param breusch_pagan_arena_size_params[] = {{"n", Kind::Int64}, {"p", Kind::Int64}};
PyObject *breusch_pagan_arena_size(Call &c)
{
    KVN_NAMES(breusch_pagan_arena_size, n, p);
    const std::int64_t n = c.i64(P::n);
    const std::int64_t p = c.i64(P::p);
    return arena_length(c, bp_slots(n, p), kvn_bp_arena_size(n, p));
}
KVN_FUNCTION(breusch_pagan_arena_size, "Return the float64 arena length for Breusch-Pagan.");

constexpr Param chow_arena_size_params[] = {{"p", Kind::Int64}};
PyObject *chow_arena_size(Call &c)
{
    KVN_NAMES(chow_arena_size, p);
    const std::int64_t p = c.i64(P::p);
    // Only p is taken, because the Chow formula has no n term.
    return arena_length(c, chow_slots(p), kvn_chow_arena_size(p));
}
KVN_FUNCTION(chow_arena_size, "Return the float64 arena length for Chow.");

constexpr Param cusum_arena_size_params[] = {{"n", Kind::Int64}, {"p", Kind::Int64}};
PyObject *cusum_arena_size(Call &c)
{
    KVN_NAMES(cusum_arena_size, n, p);
    const std::int64_t n = c.i64(P::n);
    const std::int64_t p = c.i64(P::p);
    return arena_length(c, cusum_slots(n, p), kvn_cusum_arena_size(n, p));
}
KVN_FUNCTION(cusum_arena_size, "Return the float64 arena length for CUSUM.");

constexpr Param cusumsq_arena_size_params[] = {{"n", Kind::Int64}, {"p", Kind::Int64}};
PyObject *cusumsq_arena_size(Call &c)
{
    KVN_NAMES(cusumsq_arena_size, n, p);
    const std::int64_t n = c.i64(P::n);
    const std::int64_t p = c.i64(P::p);
    return arena_length(c, cusumsq_slots(n, p), kvn_cusumsq_arena_size(n, p));
}
KVN_FUNCTION(cusumsq_arena_size, "Return the float64 arena length for CUSUMSQ.");

constexpr Param ljung_box_arena_size_params[] = {{"n", Kind::Int64}, {"lags", Kind::Int64}};
PyObject *ljung_box_arena_size(Call &c)
{
    KVN_NAMES(ljung_box_arena_size, n, lags);
    const std::int64_t n = c.i64(P::n);
    const std::int64_t lags = c.i64(P::lags);
    // Both calls receive the raw lags; lb_slots applies its own clamping to it.
    return arena_length(c, lb_slots(n, lags), kvn_lb_arena_size(n, lags));
}
KVN_FUNCTION(ljung_box_arena_size, "Return the float64 arena length for Ljung-Box.");

constexpr Param wald_mean_hac_arena_size_params[] = {{"n", Kind::Int64}, {"q", Kind::Int64}};
PyObject *wald_mean_hac_arena_size(Call &c)
{
    KVN_NAMES(wald_mean_hac_arena_size, n, q);
    const std::int64_t n = c.i64(P::n);
    const std::int64_t q = c.i64(P::q);
    // The argument is named q here but fills the slot formula's p, which the HAC runners take from
    // the column count of g.
    return arena_length(c, wald_mean_slots(n, q), kvn_wald_mean_hac_arena_size(n, q));
}
KVN_FUNCTION(wald_mean_hac_arena_size, "Return the float64 arena length for mean-Wald HAC.");

constexpr Param wald_covariance_hac_arena_size_params[] = {{"n", Kind::Int64}, {"q", Kind::Int64}};
PyObject *wald_covariance_hac_arena_size(Call &c)
{
    KVN_NAMES(wald_covariance_hac_arena_size, n, q);
    const std::int64_t n = c.i64(P::n);
    const std::int64_t q = c.i64(P::q);
    return arena_length(c, wald_covariance_slots(n, q),
                        kvn_wald_covariance_hac_arena_size(n, q));
}
KVN_FUNCTION(wald_covariance_hac_arena_size,
             "Return the float64 arena length for covariance-Wald HAC.");

constexpr Param wald_second_moment_hac_arena_size_params[] = {{"n", Kind::Int64},
                                                              {"q", Kind::Int64}};
PyObject *wald_second_moment_hac_arena_size(Call &c)
{
    KVN_NAMES(wald_second_moment_hac_arena_size, n, q);
    const std::int64_t n = c.i64(P::n);
    const std::int64_t q = c.i64(P::q);
    return arena_length(c, wald_second_moment_slots(n, q),
                        kvn_wald_second_moment_hac_arena_size(n, q));
}
KVN_FUNCTION(wald_second_moment_hac_arena_size,
             "Return the float64 arena length for second-moment-Wald HAC.");

// ---- runners ------------------------------------------------------------------------------

constexpr char kArenaShort[] =
    "arena is shorter than the statistic needs; size it with the matching arena-size function.";
constexpr char kPivotShort[] = "pivot_scratch is shorter than the statistic needs.";

// A scratch or data extent of `have` values meets `need`; a count that overflowed never does.
bool at_least(Count have, Count need) { return need.ok && have.ok && have.v >= need.v; }
// Only the first extent is compared, so scratch longer than needed is accepted.
bool holds(const View &vector, Count need) { return at_least(vector.extent(0), need); }

// Builds a new (float, int) tuple from the statistic and the kernel status.
PyObject *result(double stat, std::int32_t status) { return Py_BuildValue("(di)", stat, status); }

// Scratch: bound as given, never coerced; None gives an empty view.
bool scratch(PyObject *obj, View &v, ViewKind kind) { return v.acquire(obj, kind); }

// arena has no default, but None is accepted whenever the size check below is skipped.
constexpr Param ljung_box_runner_params[] = {{"x"}, {"lags", Kind::Int64}, {"arena"}};
PyObject *ljung_box_runner(Call &c)
{
    KVN_NAMES(ljung_box_runner, x, lags, arena);
    const std::int64_t lags = c.i64(P::lags);
    View x_mv, arena_mv;
    KVN_CHECK(c, c.coerce(P::x, x_mv, ViewKind::F64Vector));
    KVN_CHECK(c, scratch(c.obj(P::arena), arena_mv, ViewKind::F64Vector));
    const std::int64_t n = x_mv.extent(0);
    // An empty series gives the kernel a null data pointer instead of the view's pointer.
    const double *x = n > 0 ? x_mv.f64() : nullptr;
    // The kernel touches its arena once n >= 2 and the (clamped) lag is positive.
    if (n >= 2 && lags >= 1) KVN_CHECK(c, require(holds(arena_mv, lb_slots(n, lags)), kArenaShort));
    double *z = arena_mv.f64();
    // rho begins right after the n values of z; with no arena pointer it stays null instead of
    // being offset from null.
    double *rho = z ? z + n : nullptr;
    double stat = 0.0;
    std::int32_t status;
    {
        // The lock is released only after every view and check is done, and the views are locals
        // that outlive the unlocked block.
        NoGil unlocked;
        status = kvn_lb_stat(x, n, lags, z, rho, &stat);
    }
    return result(stat, status);
}
KVN_FUNCTION(ljung_box_runner,
             "Return the Ljung-Box ``(statistic, status)`` using caller scratch.");

constexpr Param jarque_bera_runner_params[] = {{"x"}};
PyObject *jarque_bera_runner(Call &c)
{
    KVN_NAMES(jarque_bera_runner, x);
    View x_mv;
    KVN_CHECK(c, c.coerce(P::x, x_mv, ViewKind::F64Vector));
    const std::int64_t n = x_mv.extent(0);
    const double *x = n > 0 ? x_mv.f64() : nullptr;
    double stat = 0.0;
    std::int32_t status;
    {
        NoGil unlocked;
        status = kvn_jb_stat(x, n, &stat);
    }
    return result(stat, status);
}
KVN_FUNCTION(jarque_bera_runner, "Return the allocation-free Jarque-Bera ``(statistic, status)``.");

constexpr Param wald_runner_params[] = {{"mean"},          {"target"},         {"omega"},
                                        {"n", Kind::Int64}, {"dev_scratch"},    {"factor_scratch"},
                                        {"pivot_scratch"}, {"solved_scratch"}};
PyObject *wald_runner(Call &c)
{
    KVN_NAMES(wald_runner, mean, target, omega, n, dev_scratch, factor_scratch, pivot_scratch,
              solved_scratch);
    // n is passed to the kernel as given, next to p; no view is checked against it.
    const std::int64_t n = c.i64(P::n);
    View mean_mv, target_mv, omega_mv, dev_mv, factor_mv, pivot_mv, solved_mv;
    KVN_CHECK(c, c.coerce(P::mean, mean_mv, ViewKind::F64Vector));
    KVN_CHECK(c, c.coerce(P::target, target_mv, ViewKind::F64Vector));
    KVN_CHECK(c, c.coerce(P::omega, omega_mv, ViewKind::F64Matrix));
    // Unlike the HAC runners, this runner checks every scratch size whatever the data, so None
    // scratch is refused whenever p is positive.
    KVN_CHECK(c, scratch(c.obj(P::dev_scratch), dev_mv, ViewKind::F64Vector));
    KVN_CHECK(c, scratch(c.obj(P::factor_scratch), factor_mv, ViewKind::F64Matrix));
    KVN_CHECK(c, scratch(c.obj(P::pivot_scratch), pivot_mv, ViewKind::I64Vector));
    KVN_CHECK(c, scratch(c.obj(P::solved_scratch), solved_mv, ViewKind::F64Vector));
    // p, the length of mean, sets every size below. target may be longer than p, but omega must be
    // exactly p x p.
    const std::int64_t p = mean_mv.extent(0);
    KVN_CHECK(c, require(target_mv.extent(0) >= p,
                         "target must have at least as many values as mean."));
    KVN_CHECK(c, require(omega_mv.extent(0) == p && omega_mv.extent(1) == p,
                         "omega must be a square matrix with as many rows as mean has values."));
    KVN_CHECK(c, require(holds(dev_mv, p), "dev_scratch is shorter than mean."));
    // The product of the two extents is formed in Count, so a shape whose product overflows fails
    // the check instead of wrapping. Any shape holding p*p values passes; for example, 1 x 9
    // passes for p 3.
    KVN_CHECK(c, require(at_least(Count(factor_mv.extent(0)) * factor_mv.extent(1), Count(p) * p),
                         "factor_scratch holds fewer than p * p values, p the length of mean."));
    KVN_CHECK(c, require(holds(pivot_mv, p), "pivot_scratch is shorter than mean."));
    KVN_CHECK(c, require(holds(solved_mv, p), "solved_scratch is shorter than mean."));
    double stat;
    // stat gets its starting value from c.nan, which is checked like the views before the kernel
    // runs.
    KVN_CHECK(c, c.nan(&stat));
    std::int32_t status;
    {
        NoGil unlocked;
        status = kvn_wald_stat_from_mean_and_cov(mean_mv.f64(), target_mv.f64(), omega_mv.f64(),
                                                 n, p, dev_mv.f64(), factor_mv.f64(),
                                                 pivot_mv.i64(), solved_mv.f64(), &stat);
    }
    return result(stat, status);
}
KVN_FUNCTION(wald_runner,
             "Return the Wald ``(statistic, status)`` using caller-owned scratch.\n"
             "\n"
             "    ``dev_scratch`` and ``solved_scratch`` have length ``p``;\n"
             "    ``factor_scratch`` has shape ``(p, p)``; and ``pivot_scratch`` has length\n"
             "    ``p``, where ``p`` is the dimension of ``mean``.\n"
             "    ");

// The three HAC Wald runners differ only in their kernel, the shape of `target` and the
// arena formula.
using WaldHacKernel = std::int32_t (*)(const double *, const double *, std::int64_t,
                                       std::int64_t, std::int32_t, std::int32_t, std::int64_t,
                                       double *, std::int64_t *, double *);
// A fresh instance is built on each call to a HAC runner. slots is the formula that the runner's
// arena is checked against.
struct WaldHac {
    WaldHacKernel kernel;
    Count (*slots)(Count n, Count q);
    bool matrix_target;  // q x q target (moments of the outer products), else q values
};

// The three HAC runners share this list through the aliases below; arena and pivot_scratch may be
// None while n < 2.
constexpr Param wald_hac_runner_params[] = {{"g"},
                                            {"target"},
                                            {"kernel_id", Kind::CInt},
                                            {"bandwidth_mode", Kind::CInt},
                                            {"manual_bandwidth", Kind::Int64},
                                            {"arena"},
                                            {"pivot_scratch"}};
PyObject *wald_hac_runner(Call &c, const WaldHac &t)
{
    KVN_NAMES(wald_hac_runner, g, target, kernel_id, bandwidth_mode, manual_bandwidth,
              arena, pivot_scratch);
    const int kernel_id = c.cint(P::kernel_id);
    const int bandwidth_mode = c.cint(P::bandwidth_mode);
    const std::int64_t manual_bandwidth = c.i64(P::manual_bandwidth);
    View g_mv, target_mv, arena_mv, pivot_mv;
    KVN_CHECK(c, c.coerce(P::g, g_mv, ViewKind::F64Matrix));
    // target is coerced as a matrix for the covariance and second-moment tests and as a vector for
    // the mean test.
    KVN_CHECK(c, c.coerce(P::target, target_mv,
                          t.matrix_target ? ViewKind::F64Matrix : ViewKind::F64Vector));
    KVN_CHECK(c, scratch(c.obj(P::arena), arena_mv, ViewKind::F64Vector));
    KVN_CHECK(c, scratch(c.obj(P::pivot_scratch), pivot_mv, ViewKind::I64Vector));
    // n and q come from g's shape, so the kernel's dimensions always match the g view.
    const std::int64_t n = g_mv.extent(0);
    const std::int64_t q = g_mv.extent(1);
    if (n >= 2) {  // below two rows the kernel returns before touching anything
        if (t.matrix_target)
            KVN_CHECK(c, require(target_mv.extent(0) == q && target_mv.extent(1) == q,
                                 "target must be a square matrix with as many rows as g has "
                                 "columns."));
        else
            KVN_CHECK(c, require(target_mv.extent(0) >= q,
                                 "target must have at least as many values as g has columns."));
        // The arena is checked with the runner's own formula at (n, q); for example, the mean test
        // with n 10 and q 2 needs 40 values.
        KVN_CHECK(c, require(holds(arena_mv, t.slots(n, q)), kArenaShort));
        // A matrix target needs one pivot per vech entry, so q 3 needs 6; the mean test needs q
        // pivots.
        const Count pivots = t.matrix_target ? vech_count(q) : Count(q);
        KVN_CHECK(c, require(holds(pivot_mv, pivots), kPivotShort));
    }
    double stat;
    KVN_CHECK(c, c.nan(&stat));
    std::int32_t status;
    {
        NoGil unlocked;
        status = t.kernel(g_mv.f64(), target_mv.f64(), n, q, kernel_id, bandwidth_mode,
                          manual_bandwidth, arena_mv.f64(), pivot_mv.i64(), &stat);
    }
    return result(stat, status);
}

// The runner's parameter list is the shared HAC list under this runner's name.
constexpr auto &wald_mean_hac_runner_params = wald_hac_runner_params;
PyObject *wald_mean_hac_runner(Call &c)
{
    // Mean test: a vector target of q values and an arena sized by wald_mean_slots.
    return wald_hac_runner(c, {kvn_wald_mean_hac, wald_mean_slots, false});
}
KVN_FUNCTION(wald_mean_hac_runner,
             "Return mean-Wald HAC ``(statistic, status)`` using caller scratch.");

constexpr auto &wald_covariance_hac_runner_params = wald_hac_runner_params;
PyObject *wald_covariance_hac_runner(Call &c)
{
    // Covariance test: a q x q target, an arena sized by wald_covariance_slots and vech(q) pivots.
    return wald_hac_runner(c, {kvn_wald_covariance_hac, wald_covariance_slots, true});
}
KVN_FUNCTION(wald_covariance_hac_runner,
             "Return covariance-Wald HAC ``(statistic, status)`` using caller scratch.");

constexpr auto &wald_second_moment_hac_runner_params = wald_hac_runner_params;
PyObject *wald_second_moment_hac_runner(Call &c)
{
    // Second-moment test: a q x q target and an arena sized by wald_second_moment_slots.
    return wald_hac_runner(c, {kvn_wald_second_moment_hac, wald_second_moment_slots, true});
}
KVN_FUNCTION(wald_second_moment_hac_runner,
             "Return second-moment Wald HAC ``(statistic, status)`` using caller scratch.");

// The regression runners: a data vector, a design and the arena, viewed in that order.
bool design_inputs(const Call &c, int vector, int design, int arena, View &v_mv, View &X_mv,
                   View &arena_mv)
{
    // The && chain short-circuits, so the views are taken in order and the first failure skips the
    // rest.
    return c.coerce(vector, v_mv, ViewKind::F64Vector) &&
           c.coerce(design, X_mv, ViewKind::F64Matrix) &&
           scratch(c.obj(arena), arena_mv, ViewKind::F64Vector);
}

// Once the kernel will read its inputs: a value of the vector per row of the design, and the
// arena's slots.
bool design_fits(const View &v_mv, const View &X_mv, const View &arena_mv, Count slots,
                 const char *short_vector)
{
    // The vector is checked first, so a short vector is reported even when the arena is short too;
    // a vector longer than the design's row count passes.
    return require(v_mv.extent(0) >= X_mv.extent(0), short_vector) &&
           require(holds(arena_mv, slots), kArenaShort);
}

constexpr char kShortY[] = "y must have at least as many values as X has rows.";

constexpr Param breusch_pagan_runner_params[] = {{"residuals"}, {"X_aug"}, {"robust", Kind::Bint},
                                                 {"arena"}};
PyObject *breusch_pagan_runner(Call &c)
{
    KVN_NAMES(breusch_pagan_runner, residuals, X_aug, robust, arena);
    // robust arrives as a bool flag and is widened to int64 for the kernel.
    const std::int64_t robust = c.flag(P::robust);
    View e_mv, X_mv, arena_mv;
    KVN_CHECK(c, design_inputs(c, P::residuals, P::X_aug, P::arena, e_mv, X_mv, arena_mv));
    const std::int64_t n = X_mv.extent(0);
    // k counts every column of X_aug, including its intercept, so the slots use the full width;
    // for example, n 100 with 4 columns needs 140 values.
    const std::int64_t k = X_mv.extent(1);
    if (n >= 1)  // no rows: the kernel fails before reading anything
        KVN_CHECK(c, design_fits(e_mv, X_mv, arena_mv, bp_slots(n, k),
                                 "residuals must have at least as many values as X_aug has rows."));
    double stat;
    KVN_CHECK(c, c.nan(&stat));
    std::int32_t status;
    {
        NoGil unlocked;
        status = kvn_bp_stat(e_mv.f64(), X_mv.f64(), n, k, robust, arena_mv.f64(), &stat);
    }
    return result(stat, status);
}
KVN_FUNCTION(breusch_pagan_runner,
             "Return a Breusch-Pagan ``(statistic, status)`` from an augmented design.\n"
             "\n"
             "    ``X_aug`` must include the leading auxiliary-regression intercept column.\n"
             "    ");

constexpr Param breusch_godfrey_runner_params[] = {{"residuals"}, {"X"}, {"lags", Kind::Int64},
                                                   {"arena"}};
PyObject *breusch_godfrey_runner(Call &c)
{
    KVN_NAMES(breusch_godfrey_runner, residuals, X, lags, arena);
    // lags is not clamped here; a negative value, or one at least n, skips the checks and goes to
    // the kernel unchanged.
    const std::int64_t lags = c.i64(P::lags);
    View e_mv, X_mv, arena_mv;
    KVN_CHECK(c, design_inputs(c, P::residuals, P::X, P::arena, e_mv, X_mv, arena_mv));
    const std::int64_t n = X_mv.extent(0);
    const std::int64_t k = X_mv.extent(1);
    if (n > lags && lags >= 0)  // otherwise the kernel fails before reading anything
        KVN_CHECK(c, design_fits(e_mv, X_mv, arena_mv, bg_slots(n, k, lags),
                                 "residuals must have at least as many values as X has rows."));
    double stat = 0.0;
    std::int32_t status;
    {
        NoGil unlocked;
        status = kvn_bg_stat(e_mv.f64(), X_mv.f64(), n, k, lags, arena_mv.f64(), &stat);
    }
    return result(stat, status);
}
KVN_FUNCTION(breusch_godfrey_runner, "Return the Breusch-Godfrey ``(statistic, status)``.");

constexpr Param chow_runner_params[] = {{"y"}, {"X"}, {"t_break", Kind::Int64}, {"arena"}};
PyObject *chow_runner(Call &c)
{
    KVN_NAMES(chow_runner, y, X, t_break, arena);
    const std::int64_t t_break = c.i64(P::t_break);
    View y_mv, X_mv, arena_mv;
    KVN_CHECK(c, design_inputs(c, P::y, P::X, P::arena, y_mv, X_mv, arena_mv));
    const std::int64_t n = X_mv.extent(0);
    const std::int64_t k = X_mv.extent(1);
    // The kernel reads nothing unless n > 2k, k >= 1 and 1 <= t_break < n.
    const bool runs = static_cast<__int128>(n) - 2 * static_cast<__int128>(k) > 0 && k >= 1 &&
                      t_break >= 1 && t_break < n;
    // When runs is false, y is not compared with X and the arena may be None. runs is computed in
    // 128-bit integers, so 2k cannot wrap for a k near the int64 limit.
    if (runs) KVN_CHECK(c, design_fits(y_mv, X_mv, arena_mv, chow_slots(k), kShortY));
    double stat = 0.0;
    std::int32_t status;
    {
        NoGil unlocked;
        status = kvn_chow_stat(y_mv.f64(), X_mv.f64(), n, k, t_break, arena_mv.f64(), &stat);
    }
    return result(stat, status);
}
KVN_FUNCTION(chow_runner, "Return the Chow break-point ``(statistic, status)``.");

constexpr Param cusum_runner_params[] = {{"y"}, {"X"}, {"arena"}};
constexpr auto &cusumsq_runner_params = cusum_runner_params;

// The CUSUM kernels read nothing unless 0 <= k < n.
bool cusum_inputs(const Call &c, View &y_mv, View &X_mv, View &arena_mv,
                  Count (*slots)(Count, Count))
{
    // Names are bound under cusum_runner's list, which cusumsq shares, so the P indices are right
    // for both runners.
    KVN_NAMES(cusum_runner, y, X, arena);
    if (!design_inputs(c, P::y, P::X, P::arena, y_mv, X_mv, arena_mv)) return false;
    const std::int64_t n = X_mv.extent(0);
    const std::int64_t k = X_mv.extent(1);
    // Returns true without checks when the kernel would not read; for example, n 5 with k 5 passes
    // with arena None, while n 50 with k 2 needs CUSUM's 126 values.
    return n == 0 || n <= k || design_fits(y_mv, X_mv, arena_mv, slots(n, k), kShortY);
}

// n and k are read again from X's shape, so they match what cusum_inputs checked.
PyObject *cusum_runner(Call &c)
{
    View y_mv, X_mv, arena_mv;
    KVN_CHECK(c, cusum_inputs(c, y_mv, X_mv, arena_mv, cusum_slots));
    double stat = 0.0;
    std::int32_t status;
    {
        NoGil unlocked;
        status = kvn_cusum_stat(y_mv.f64(), X_mv.f64(), X_mv.extent(0), X_mv.extent(1),
                                arena_mv.f64(), &stat);
    }
    return result(stat, status);
}
KVN_FUNCTION(cusum_runner, "Return the CUSUM ``(statistic, status)``.");

PyObject *cusumsq_runner(Call &c)
{
    View y_mv, X_mv, arena_mv;
    KVN_CHECK(c, cusum_inputs(c, y_mv, X_mv, arena_mv, cusumsq_slots));
    double stat = 0.0;
    // n_out is passed for the kernel to write, but only the statistic and status are returned to
    // Python.
    std::int64_t n_out = 0;
    std::int32_t status;
    {
        NoGil unlocked;
        status = kvn_cusumsq_stat(y_mv.f64(), X_mv.f64(), X_mv.extent(0), X_mv.extent(1), &n_out,
                                  arena_mv.f64(), &stat);
    }
    return result(stat, status);
}
KVN_FUNCTION(cusumsq_runner, "Return the CUSUMSQ ``(statistic, status)``.");

// Null-terminated list of the module's twenty functions: nine arena-size functions followed by
// eleven runners.
Function *const functions[] = {
    &breusch_godfrey_arena_size_function,
    &breusch_pagan_arena_size_function,
    &chow_arena_size_function,
    &cusum_arena_size_function,
    &cusumsq_arena_size_function,
    &ljung_box_arena_size_function,
    &wald_mean_hac_arena_size_function,
    &wald_covariance_hac_arena_size_function,
    &wald_second_moment_hac_arena_size_function,
    &ljung_box_runner_function,
    &jarque_bera_runner_function,
    &wald_runner_function,
    &wald_mean_hac_runner_function,
    &wald_covariance_hac_runner_function,
    &wald_second_moment_hac_runner_function,
    &breusch_pagan_runner_function,
    &breusch_godfrey_runner_function,
    &chow_runner_function,
    &cusum_runner_function,
    &cusumsq_runner_function,
    nullptr,
};

}  // namespace

KVN_MODULE(_tests, "Kelvane._ckernels.monte_carlo._tests", module_doc, functions, true,
           bind_constants)
