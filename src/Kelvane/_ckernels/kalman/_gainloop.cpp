// Kelvane._ckernels.kalman._gainloop: the filter kernels from Python.
#include <cstdint>

#include "_common/pyframe.hpp"
#include "kelvane/kalman.h"

namespace {

using namespace kvn::py;

// Module docstring, handed to KVN_MODULE at the bottom together with the function table.
constexpr char module_doc[] =
    "Compiled shim for the linear Kalman filter hot loop.\n"
    "\n"
    "Allocates the history output arrays, marshals the NumPy buffers into the native\n"
    "``kf_inputs``/``kf_outputs`` records, runs ``kf_hot_loop`` without the interpreter lock\n"
    "and hands the status code back, so that ``KalmanFilter.run`` raises the exceptions it\n"
    "already handles for a nonzero status. The public signature and the shape of the result\n"
    "match the package's numba-compiled hot loop, so the two are interchangeable at the call\n"
    "site.";

// True only when extent 0 equals a and extent 1 equals b. Every two-dimensional shape check below
// goes through this overload.
bool has_shape(const View &v, std::int64_t a, std::int64_t b)
{
    return v.extent(0) == a && v.extent(1) == b;
}

// n, m and k from items 0, 1 and 2 of any object that answers integer indices (a tuple, a
// list, an integer array, a mapping), each converted before the next is fetched. A sized
// object with fewer than three items is refused before anything is read from it.
bool read_nmk(PyObject *nmk, std::int64_t dims[3])
{
    // PyObject_Length yields -1 with an exception set for an object that has no length, such as an
    // iterator-like object that still supports indexing.
    const Py_ssize_t len = PyObject_Length(nmk);
    if (len < 0) {
        // Only the TypeError of an unsized object is forgiven. Any other failure, such as a
        // raising __len__, propagates unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
        PyErr_Clear();  // unsized: indexing decides
    } else if (!require(len >= 3, "nmk must have at least three items (n, m, k).")) {
        return false;
    }
    // Each index is passed as a Python int object through PyObject_GetItem rather than a sequence
    // call, so mappings keyed by 0, 1 and 2 work as well as sequences.
    for (long i = 0; i < 3; ++i) {
        Ref index(PyLong_FromLong(i));
        if (!index) return false;
        Ref item(PyObject_GetItem(nmk, index.get()));
        // A failed fetch or conversion stops at once. Items before it have already been written
        // into dims, but the caller discards them on false.
        if (!item || !to_i64(item.get(), &dims[i])) return false;
    }
    return true;
}

// The ten history arrays of the linear and extended filters: np.zeros of hist_T rows
// (eps_hat of shock_T), null in the record when without rows.
class History {
public:
    // The && chain stops at the first allocation that fails, and the caller reports that error.
    // With hist_T zero every array has zero rows. eps_hat alone takes shock_T, so it is empty
    // unless shocks are both requested and stored.
    bool zeros(const Call &c, std::int64_t hist_T, std::int64_t shock_T, std::int64_t n,
               std::int64_t m, std::int64_t k)
    {
        return x_pred.zeros(c, hist_T, n) && x_filt.zeros(c, hist_T, n) &&
               P_pred.zeros(c, hist_T, n, n) && P_filt.zeros(c, hist_T, n, n) &&
               y_pred.zeros(c, hist_T, m) && y_filt.zeros(c, hist_T, m) &&
               innov.zeros(c, hist_T, m) && std_innov.zeros(c, hist_T, m) &&
               S.zeros(c, hist_T, m, m) && eps_hat.zeros(c, shock_T, k);
    }

    // Builds the kernel's output record from the arrays' data pointers plus the caller's loglik
    // slot. It must be called after zeros and before result, because result gives the arrays away.
    kf_outputs record(double *loglik) const
    {
        return kf_outputs{x_pred.f64_or_null(), x_filt.f64_or_null(), P_pred.f64_or_null(),
                          P_filt.f64_or_null(), y_pred.f64_or_null(), y_filt.f64_or_null(),
                          innov.f64_or_null(),  std_innov.f64_or_null(), S.f64_or_null(),
                          eps_hat.f64_or_null(), loglik};
    }

    // (status, (x_pred, ..., eps_hat, loglik)), handing the arrays over.
    PyObject *result(std::int32_t status, double loglik)
    {
        // Each "N" hands one array reference to the tuple instead of adding one, and release()
        // gives up the member's hold. The status is widened to int to match the "i" code.
        return Py_BuildValue("(i(NNNNNNNNNNd))", static_cast<int>(status), x_pred.release(),
                             x_filt.release(), P_pred.release(), P_filt.release(),
                             y_pred.release(), y_filt.release(), innov.release(),
                             std_innov.release(), S.release(), eps_hat.release(), loglik);
    }

private:
    // One owned output array per history field, in the order of both the record and the result
    // tuple.
    Output x_pred, x_filt, P_pred, P_filt, y_pred, y_filt, innov, std_innov, S, eps_hat;
};

// Argument table for kalman_hot_loop. Entries without a Kind are taken as objects, and a third
// string marks an optional argument with that default. KVN_NAMES below lists the same names in the
// same order.
constexpr Param kalman_hot_loop_params[] = {
    {"T", Kind::Int64},
    {"nmk"},
    {"A"},
    {"B"},
    {"C"},
    {"d"},
    {"Q"},
    {"R"},
    {"y"},
    {"x0"},
    {"P0"},
    {"symmetrize", Kind::Bint},
    {"joseph_cov", Kind::Bint},
    {"jitter", Kind::Float64},
    {"return_shocks", Kind::Bint, "False"},
    {"store_history", Kind::Bint, "True"},
};
// Reads the dimensions, coerces and checks every array, then allocates the history and the scratch
// arena. It then runs the native linear filter with the lock released and returns its status with
// the outputs.
PyObject *kalman_hot_loop(Call &c)
{
    KVN_NAMES(kalman_hot_loop, T, nmk, A, B, C, d, Q, R, y, x0, P0, symmetrize, joseph_cov,
              jitter, return_shocks, store_history);
    // T comes from the argument, not from y, so y may hold more rows than are filtered.
    const std::int64_t T = c.i64(P::T);
    std::int64_t dims[3];
    KVN_CHECK(c, read_nmk(c.obj(P::nmk), dims));
    const std::int64_t n = dims[0], m = dims[1], k = dims[2];
    // Without store_history the history arrays have zero rows and reach the kernel as null
    // pointers.
    const std::int64_t hist_T = c.flag(P::store_history) ? T : 0;
    // Shock estimates need both flags. For example, return_shocks=True with store_history=False
    // gives hist_T = 0 and therefore shock_T = 0.
    const std::int64_t shock_T = c.flag(P::return_shocks) ? hist_T : 0;

    // Each view is filled from its argument as contiguous float64 (per the function docstring) and
    // kept alive until the function returns, since the kernel reads straight from these buffers.
    View Av, Bv, Cv, dv, Qv, Rv, yv, x0v, P0v;
    KVN_CHECK(c, c.coerce(P::A, Av, ViewKind::F64Matrix));
    KVN_CHECK(c, c.coerce(P::B, Bv, ViewKind::F64Matrix));
    KVN_CHECK(c, c.coerce(P::C, Cv, ViewKind::F64Matrix));
    KVN_CHECK(c, c.coerce(P::d, dv, ViewKind::F64Vector));
    KVN_CHECK(c, c.coerce(P::Q, Qv, ViewKind::F64Matrix));
    KVN_CHECK(c, c.coerce(P::R, Rv, ViewKind::F64Matrix));
    // y is the only input taken with the read-only matrix kind.
    KVN_CHECK(c, c.coerce(P::y, yv, ViewKind::F64MatrixRO));
    KVN_CHECK(c, c.coerce(P::x0, x0v, ViewKind::F64Vector));
    KVN_CHECK(c, c.coerce(P::P0, P0v, ViewKind::F64Matrix));

    // The kernel trusts every extent and runs without the lock: a short array would be read
    // past its end, and y with extra columns would misalign every period.
    KVN_CHECK(c, require(has_shape(Av, n, n), "A must have shape (n, n)."));
    KVN_CHECK(c, require(has_shape(Bv, n, k), "B must have shape (n, k)."));
    KVN_CHECK(c, require(has_shape(Cv, m, n), "C must have shape (m, n)."));
    KVN_CHECK(c, require(dv.extent(0) == m, "d must have shape (m,)."));
    KVN_CHECK(c, require(has_shape(Qv, k, k), "Q must have shape (k, k)."));
    KVN_CHECK(c, require(has_shape(Rv, m, m), "R must have shape (m, m)."));
    // Extra rows beyond T are allowed. With exactly m columns in row-major order, row t holds
    // period t's observation, so only the first T rows belong to the run.
    KVN_CHECK(c, require(yv.extent(1) == m && yv.extent(0) >= T,
                         "y must have m columns and at least T rows."));
    KVN_CHECK(c, require(x0v.extent(0) == n, "x0 must have shape (n,)."));
    KVN_CHECK(c, require(has_shape(P0v, n, n), "P0 must have shape (n, n)."));

    // Allocated only after every check passes, so a rejected call creates no output arrays.
    History hist;
    KVN_CHECK(c, hist.zeros(c, hist_T, shock_T, n, m, k));
    Scratch arena;
    // The arena request's f64 member is a count of doubles for the kernel's working storage. For
    // the extended filter, the same count comes from summing its layout's slice lengths.
    KVN_CHECK(c, arena.allocate(c, kf_arena_size(n, m, k).f64));
    // Receives the log-likelihood, which the kernel writes through the record's loglik pointer.
    double loglik = 0.0;

    kf_inputs inp;
    inp.n = n;
    inp.m = m;
    inp.k = k;
    inp.T = T;
    inp.A = Av.f64();
    inp.B = Bv.f64();
    inp.C = Cv.f64();
    inp.d = dv.f64();
    inp.Q = Qv.f64();
    inp.R = Rv.f64();
    // With no periods y may have zero rows, and its pointer is withheld because no period reads
    // it.
    inp.y = T > 0 ? yv.f64() : nullptr;
    inp.x0 = x0v.f64();
    inp.P0 = P0v.f64();
    inp.symmetrize = c.flag(P::symmetrize);
    inp.joseph_cov = c.flag(P::joseph_cov);
    inp.jitter = c.f64(P::jitter);
    inp.return_shocks = c.flag(P::return_shocks);
    inp.store_history = c.flag(P::store_history);

    // The record's pointers stay valid until hist.result releases the arrays, which happens only
    // after the kernel returns.
    const kf_outputs outp = hist.record(&loglik);

    std::int32_t status;
    {
        // The lock is released only for the duration of this block. Nothing inside touches Python
        // objects; the kernel sees only raw buffers kept alive by views, outputs and the arena on
        // this frame.
        NoGil unlocked;
        status = kf_hot_loop(&inp, arena.data(), &outp);
    }
    // The tuple is built whatever the status, so a failing run still returns the arrays and the
    // loglik reached so far. The caller turns the status into an exception.
    PyObject *result = hist.result(status, loglik);
    // A null result from Py_BuildValue carries its own Python error and is passed on as the
    // function's failure.
    KVN_CHECK(c, result);
    return result;
}
// Defines kalman_hot_loop_function, which the function table at the end lists.
KVN_FUNCTION(kalman_hot_loop,
             "Run the linear Kalman filter.\n"
             "\n"
             "Array inputs are coerced to contiguous float64 here. Returns ``(status, out)``\n"
             "where ``status`` is a ``kalman.errors`` code (``KF_OK`` on success) and ``out``\n"
             "is the history tuple ``(x_pred, x_filt, P_pred, P_filt, y_pred, y_filt, innov,\n"
             "std_innov, S, eps_hat)`` followed by ``loglik``. The caller maps a nonzero status\n"
             "to the matching in-house exception.");

// tolerance and max_iterations are optional, with defaults 1e-12 and 64.
constexpr Param stationary_covariance_params[] = {
    {"A"},
    {"B"},
    {"Q"},
    {"tolerance", Kind::Float64, "1e-12"},
    {"max_iterations", Kind::Int64, "64"},
};
PyObject *stationary_covariance(Call &c)
{
    KVN_NAMES(stationary_covariance, A, B, Q, tolerance, max_iterations);
    View Av, Bv, Qv;
    KVN_CHECK(c, c.coerce(P::A, Av, ViewKind::F64Matrix));
    KVN_CHECK(c, c.coerce(P::B, Bv, ViewKind::F64Matrix));
    KVN_CHECK(c, c.coerce(P::Q, Qv, ViewKind::F64Matrix));
    // n is taken from A's rows and k from B's columns. The checks that follow tie every other
    // extent to these two.
    const std::int64_t n = Av.extent(0), k = Bv.extent(1);

    // Unlike the filters, this solver refuses an empty state or shock dimension.
    KVN_CHECK(c, require(n >= 1 && k >= 1,
                         "A and B must have positive state and shock dimensions."));
    KVN_CHECK(c, require(Av.extent(1) == n, "A must be square."));
    // After the squareness check, this requires B to have n rows.
    KVN_CHECK(c, require(Bv.extent(0) == Av.extent(1), "B must have the same row count as A."));
    KVN_CHECK(c, require(has_shape(Qv, k, k), "Q must be square with dimension B.shape[1]."));

    Output Pout;
    // P is allocated with empty rather than zeros.
    KVN_CHECK(c, Pout.empty(c, n, n));
    Scratch arena;
    KVN_CHECK(c, arena.allocate(c, kf_stationary_covariance_arena_size(n, k).f64));

    std::int32_t status;
    {
        NoGil unlocked;
        // n is passed twice, in both positions the kernel's signature gives it.
        status = kf_stationary_covariance(Av.f64(), Bv.f64(), Qv.f64(), c.i64(P::max_iterations),
                                          arena.data(), Pout.f64(), n, k, n,
                                          c.f64(P::tolerance));
    }
    // P is handed over alongside the status whether or not the iteration met the tolerance.
    PyObject *result = Py_BuildValue("(iN)", static_cast<int>(status), Pout.release());
    KVN_CHECK(c, result);
    return result;
}
KVN_FUNCTION(stationary_covariance,
             "Solve P = A P A.T + B Q B.T for the stationary state covariance.\n"
             "\n"
             "Returns ``(status, P)``.");

// Item i of obj.shape, fetched by integer index and converted at once: the extended filter
// reads its dimensions from the arguments as given, before any of them is coerced.
bool shape_item(PyObject *obj, long i, std::int64_t *out)
{
    // An object without a shape attribute is refused with the AttributeError raised here. Plain
    // nested lists are therefore not accepted by the extended filter.
    Ref shape(PyObject_GetAttrString(obj, "shape"));
    if (!shape) return false;
    Ref index(PyLong_FromLong(i));
    if (!index) return false;
    // The index goes through PyObject_GetItem, so shape may be any indexable object, not only a
    // tuple.
    Ref item(PyObject_GetItem(shape.get(), index.get()));
    return item && to_i64(item.get(), out);
}

constexpr Param ekf_hot_loop_params[] = {
    {"meas_addr", Kind::SizeT},
    {"jac_addr", Kind::SizeT},
    {"A"},
    {"B"},
    {"calib_params"},
    {"Q"},
    {"R"},
    {"y"},
    {"x0"},
    {"P0"},
    {"symmetrize", Kind::Bint},
    {"joseph_cov", Kind::Bint},
    {"jitter", Kind::Float64},
    {"compute_y_filt", Kind::Bint, "True"},
    {"return_shocks", Kind::Bint, "False"},
    {"store_history", Kind::Bint, "True"},
};
// Unlike the linear filter, dimensions come from the arguments' own shape attributes. T and m are
// read from y, so y must hold exactly T rows.
PyObject *ekf_hot_loop(Call &c)
{
    KVN_NAMES(ekf_hot_loop, meas_addr, jac_addr, A, B, calib_params, Q, R, y, x0, P0,
              symmetrize, joseph_cov, jitter, compute_y_filt, return_shocks, store_history);
    std::int64_t n, k, T, m, n_par;
    // n is A's row count, k is B's column count, T and m are y's rows and columns, and n_par is
    // calib_params' length.
    KVN_CHECK(c, shape_item(c.obj(P::A), 0, &n));
    KVN_CHECK(c, shape_item(c.obj(P::B), 1, &k));
    KVN_CHECK(c, shape_item(c.obj(P::y), 0, &T));
    KVN_CHECK(c, shape_item(c.obj(P::y), 1, &m));
    KVN_CHECK(c, shape_item(c.obj(P::calib_params), 0, &n_par));
    // The extended kernel calls both meas and jac in every period, so a zero address would be
    // called as a null function.
    KVN_CHECK(c, require(c.size(P::meas_addr) != 0 && c.size(P::jac_addr) != 0,
                         "ekf_hot_loop requires nonzero measurement and jacobian function "
                         "addresses."));
    // The same history rules as the linear filter. The kernel also stores shocks only when history
    // is kept.
    const std::int64_t hist_T = c.flag(P::store_history) ? T : 0;
    const std::int64_t shock_T = c.flag(P::return_shocks) ? hist_T : 0;

    View Av, Bv, Qv, Rv, yv, x0v, P0v, calib_paramsv;
    KVN_CHECK(c, c.coerce(P::A, Av, ViewKind::F64Matrix));
    KVN_CHECK(c, c.coerce(P::B, Bv, ViewKind::F64Matrix));
    KVN_CHECK(c, c.coerce(P::Q, Qv, ViewKind::F64Matrix));
    KVN_CHECK(c, c.coerce(P::R, Rv, ViewKind::F64Matrix));
    KVN_CHECK(c, c.coerce(P::y, yv, ViewKind::F64MatrixRO));
    KVN_CHECK(c, c.coerce(P::x0, x0v, ViewKind::F64Vector));
    KVN_CHECK(c, c.coerce(P::P0, P0v, ViewKind::F64Matrix));
    KVN_CHECK(c, c.coerce(P::calib_params, calib_paramsv, ViewKind::F64Vector));

    // The kernel trusts every extent and runs without the lock, so the dimensions read from
    // the raw shapes must also hold for the coerced arrays (an object's `shape` need not
    // describe its data).
    KVN_CHECK(c, require(has_shape(Av, n, n), "A must have shape (n, n)."));
    KVN_CHECK(c, require(has_shape(Bv, n, k), "B must have shape (n, k)."));
    KVN_CHECK(c, require(has_shape(Qv, k, k), "Q must have shape (k, k)."));
    KVN_CHECK(c, require(has_shape(Rv, m, m), "R must have shape (m, m)."));
    // This repeats the raw-shape check against the coerced data, as the comment above explains.
    KVN_CHECK(c, require(has_shape(yv, T, m), "y must have shape (T, m)."));
    KVN_CHECK(c, require(x0v.extent(0) == n, "x0 must have shape (n,)."));
    KVN_CHECK(c, require(has_shape(P0v, n, n), "P0 must have shape (n, n)."));
    KVN_CHECK(c, require(calib_paramsv.extent(0) == n_par,
                         "calib_params must have shape (n_params,)."));

    History hist;
    KVN_CHECK(c, hist.zeros(c, hist_T, shock_T, n, m, k));
    Scratch arena;
    // The extended layout sums 2n + 6m + 6n^2 + 2m^2 + 5nm + nk + 2km doubles. For example, n=2,
    // m=1, k=1 gives 4+6+24+2+10+2+2 = 50.
    KVN_CHECK(c, arena.allocate(c, ekf_arena_size(n, m, k).f64));
    double loglik = 0.0;

    ekf_inputs inp;
    // The integer address is turned into a callback pointer via uintptr_t. The address must name a
    // function of kf_vector_fn's signature, because the kernel calls it with the lock released.
    inp.meas = reinterpret_cast<kf_vector_fn>(static_cast<std::uintptr_t>(c.size(P::meas_addr)));
    inp.jac = reinterpret_cast<kf_vector_fn>(static_cast<std::uintptr_t>(c.size(P::jac_addr)));
    inp.A = Av.f64();
    inp.B = Bv.f64();
    // With no calibration parameters the callbacks receive a null params pointer.
    inp.params = n_par > 0 ? calib_paramsv.f64() : nullptr;
    inp.Q = Qv.f64();
    inp.R = Rv.f64();
    // With T zero the kernel writes loglik 0 and returns KF_OK before reading y.
    inp.y = T > 0 ? yv.f64() : nullptr;
    inp.x0 = x0v.f64();
    inp.P0 = P0v.f64();
    inp.T = T;
    inp.n = n;
    inp.m = m;
    inp.k = k;
    inp.n_params = n_par;
    inp.jitter = c.f64(P::jitter);
    inp.symmetrize = c.flag(P::symmetrize);
    inp.joseph_cov = c.flag(P::joseph_cov);
    // This only takes effect when history is stored. The kernel then calls meas once more per
    // period at the filtered state to fill y_filt.
    inp.compute_y_filt = c.flag(P::compute_y_filt);
    inp.return_shocks = c.flag(P::return_shocks);
    inp.store_history = c.flag(P::store_history);
    // Same record layout as the linear filter.
    const kf_outputs outp = hist.record(&loglik);

    std::int32_t status;
    {
        NoGil unlocked;
        // The leading :: selects the global native kernel rather than this same-named wrapper. The
        // kernel picks a fixed-size copy for 1<=n<=8 and 1<=m<=4, and the generic loop otherwise.
        status = ::ekf_hot_loop(&inp, arena.data(), &outp);
    }
    PyObject *result = hist.result(status, loglik);
    KVN_CHECK(c, result);
    return result;
}
// Defines ekf_hot_loop_function for the function table.
KVN_FUNCTION(ekf_hot_loop,
             "Run the native extended Kalman filter.\n"
             "\n"
             "Linear transition, nonlinear measurement through the ``meas``/``jac`` callback\n"
             "addresses. ``meas_addr`` and ``jac_addr`` are addresses of real-valued compiled\n"
             "functions with the signature of ``kf_vector_fn``: three double pointers\n"
             "``(x, params, out)`` and no result; ``meas`` writes ``out[m]``, ``jac`` writes\n"
             "the ``(m, n)`` row-major Jacobian. Array inputs are coerced to contiguous float64\n"
             "here. Returns ``(status, out)`` with the history tuple plus ``loglik``; the caller\n"
             "maps a nonzero status to the matching in-house exception.");

// Three-dimensional counterpart of the shape test, used for the second-order blocks of the
// unscented filter.
bool has_shape(const View &v, std::int64_t a, std::int64_t b, std::int64_t c)
{
    return v.extent(0) == a && v.extent(1) == b && v.extent(2) == c;
}

// The thirteen history arrays of the unscented filter in result order: np.zeros of hist_T
// rows, null in the record when without rows.
class UkfHistory {
public:
    // n sizes the two state-part histories, nv sizes the full-variable histories, and the
    // covariances use the doubled dimension 2n. There is no shock array.
    bool zeros(const Call &c, std::int64_t hist_T, std::int64_t n, std::int64_t nv,
               std::int64_t m)
    {
        // For example, n = 3 gives 6 x 6 covariances per stored period.
        const std::int64_t nz = 2 * n;
        return x1_pred.zeros(c, hist_T, n) && x2_pred.zeros(c, hist_T, n) &&
               x1_filt.zeros(c, hist_T, n) && x2_filt.zeros(c, hist_T, n) &&
               x_pred.zeros(c, hist_T, nv) && x_filt.zeros(c, hist_T, nv) &&
               P_pred.zeros(c, hist_T, nz, nz) && P_filt.zeros(c, hist_T, nz, nz) &&
               y_pred.zeros(c, hist_T, m) && y_filt.zeros(c, hist_T, m) &&
               innov.zeros(c, hist_T, m) && std_innov.zeros(c, hist_T, m) &&
               S.zeros(c, hist_T, m, m);
    }

    // The loglik slot comes last, after the thirteen array pointers.
    ukf_outputs record(double *loglik) const
    {
        return ukf_outputs{x1_pred.f64_or_null(), x2_pred.f64_or_null(), x1_filt.f64_or_null(),
                           x2_filt.f64_or_null(), x_pred.f64_or_null(),  x_filt.f64_or_null(),
                           P_pred.f64_or_null(),  P_filt.f64_or_null(),  y_pred.f64_or_null(),
                           y_filt.f64_or_null(),  innov.f64_or_null(),   std_innov.f64_or_null(),
                           S.f64_or_null(),       loglik};
    }

    // (status, (x1_pred, ..., S, loglik)), handing the arrays over.
    PyObject *result(std::int32_t status, double loglik)
    {
        // Thirteen "N" codes, one per array, in the same order as the record.
        return Py_BuildValue("(i(NNNNNNNNNNNNNd))", static_cast<int>(status), x1_pred.release(),
                             x2_pred.release(), x1_filt.release(), x2_filt.release(),
                             x_pred.release(), x_filt.release(), P_pred.release(),
                             P_filt.release(), y_pred.release(), y_filt.release(),
                             innov.release(), std_innov.release(), S.release(), loglik);
    }

private:
    Output x1_pred, x2_pred, x1_filt, x2_filt, x_pred, x_filt, P_pred, P_filt, y_pred, y_filt,
        innov, std_innov, S;
};

// Unlike the other two filters, symmetrize is optional here and defaults to True.
constexpr Param ukf_hot_loop_params[] = {
    {"meas_addr", Kind::SizeT},
    {"hx"},
    {"gx"},
    {"bu"},
    {"hxx"},
    {"gxx"},
    {"hxu"},
    {"gxu"},
    {"huu"},
    {"guu"},
    {"hss"},
    {"gss"},
    {"steady_state"},
    {"params"},
    {"Q"},
    {"R"},
    {"obs"},
    {"z0"},
    {"P0"},
    {"alpha", Kind::Float64},
    {"beta", Kind::Float64},
    {"kappa", Kind::Float64},
    {"jitter", Kind::Float64},
    {"symmetrize", Kind::Bint, "True"},
    {"store_history", Kind::Bint, "True"},
};
// All arrays are coerced first and every dimension is read from the coerced views, so no raw shape
// attribute is consulted.
PyObject *ukf_hot_loop(Call &c)
{
    KVN_NAMES(ukf_hot_loop, meas_addr, hx, gx, bu, hxx, gxx, hxu, gxu, huu, guu, hss, gss,
              steady_state, params, Q, R, obs, z0, P0, alpha, beta, kappa, jitter, symmetrize,
              store_history);
    View hxv, gxv, buv, hxxv, gxxv, hxuv, gxuv, huuv, guuv, hssv, gssv, steady_statev, paramsv,
        Qv, Rv, obsv, z0v, P0v;
    KVN_CHECK(c, c.coerce(P::hx, hxv, ViewKind::F64Matrix));
    KVN_CHECK(c, c.coerce(P::gx, gxv, ViewKind::F64Matrix));
    KVN_CHECK(c, c.coerce(P::bu, buv, ViewKind::F64Matrix));
    KVN_CHECK(c, c.coerce(P::hxx, hxxv, ViewKind::F64Cube));
    KVN_CHECK(c, c.coerce(P::gxx, gxxv, ViewKind::F64Cube));
    KVN_CHECK(c, c.coerce(P::hxu, hxuv, ViewKind::F64Cube));
    KVN_CHECK(c, c.coerce(P::gxu, gxuv, ViewKind::F64Cube));
    KVN_CHECK(c, c.coerce(P::huu, huuv, ViewKind::F64Cube));
    KVN_CHECK(c, c.coerce(P::guu, guuv, ViewKind::F64Cube));
    KVN_CHECK(c, c.coerce(P::hss, hssv, ViewKind::F64Vector));
    KVN_CHECK(c, c.coerce(P::gss, gssv, ViewKind::F64Vector));
    KVN_CHECK(c, c.coerce(P::steady_state, steady_statev, ViewKind::F64Vector));
    KVN_CHECK(c, c.coerce(P::params, paramsv, ViewKind::F64Vector));
    KVN_CHECK(c, c.coerce(P::Q, Qv, ViewKind::F64Matrix));
    KVN_CHECK(c, c.coerce(P::R, Rv, ViewKind::F64Matrix));
    KVN_CHECK(c, c.coerce(P::obs, obsv, ViewKind::F64MatrixRO));
    KVN_CHECK(c, c.coerce(P::z0, z0v, ViewKind::F64Vector));
    KVN_CHECK(c, c.coerce(P::P0, P0v, ViewKind::F64Matrix));

    // The state count comes from hx's rows, the control count from gx's rows, and the exogenous
    // count from bu's columns.
    const std::int64_t n_state = hxv.extent(0), n_ctrl = gxv.extent(0), n_exog = buv.extent(1);
    const std::int64_t n_params = paramsv.extent(0), T = obsv.extent(0), n_obs = obsv.extent(1);
    // For example, 3 states and 2 controls give n_var = 5 and nz = 6.
    const std::int64_t n_var = n_state + n_ctrl, nz = 2 * n_state;
    const std::int64_t hist_T = c.flag(P::store_history) ? T : 0;

    // Only the measurement callback is required. The transition is given entirely by the arrays.
    KVN_CHECK(c, require(c.size(P::meas_addr) != 0,
                         "ukf_hot_loop requires a nonzero measurement function address."));
    // At least one state and one observable are required; controls, shocks, parameters and periods
    // may be zero.
    KVN_CHECK(c, require(n_state >= 1, "hx must have at least one state."));
    KVN_CHECK(c, require(n_obs >= 1, "obs must have at least one observable column."));
    KVN_CHECK(c, require(hxv.extent(1) == n_state, "hx must have shape (n_state, n_state)."));
    // bu must have one row per variable, as the docstring explains.
    KVN_CHECK(c, require(buv.extent(0) == n_var, "bu must have shape (n_state + n_ctrl, n_exog)."));
    KVN_CHECK(c, require(gxv.extent(1) == n_state, "gx must have shape (n_ctrl, n_state)."));
    KVN_CHECK(c, require(has_shape(hxxv, n_state, n_state, n_state),
                         "hxx must have shape (n_state, n_state, n_state)."));
    KVN_CHECK(c, require(has_shape(gxxv, n_ctrl, n_state, n_state),
                         "gxx must have shape (n_ctrl, n_state, n_state)."));
    KVN_CHECK(c, require(has_shape(hxuv, n_state, n_state, n_exog),
                         "hxu must have shape (n_state, n_state, n_exog)."));
    KVN_CHECK(c, require(has_shape(gxuv, n_ctrl, n_state, n_exog),
                         "gxu must have shape (n_ctrl, n_state, n_exog)."));
    KVN_CHECK(c, require(has_shape(huuv, n_state, n_exog, n_exog),
                         "huu must have shape (n_state, n_exog, n_exog)."));
    KVN_CHECK(c, require(has_shape(guuv, n_ctrl, n_exog, n_exog),
                         "guu must have shape (n_ctrl, n_exog, n_exog)."));
    KVN_CHECK(c, require(hssv.extent(0) == n_state, "hss must have shape (n_state,)."));
    KVN_CHECK(c, require(gssv.extent(0) == n_ctrl, "gss must have shape (n_ctrl,)."));
    KVN_CHECK(c, require(steady_statev.extent(0) == n_var,
                         "steady_state must have shape (n_state + n_ctrl,)."));
    KVN_CHECK(c, require(has_shape(Qv, n_exog, n_exog), "Q must have shape (n_exog, n_exog)."));
    KVN_CHECK(c, require(has_shape(Rv, n_obs, n_obs), "R must have shape (n_obs, n_obs)."));
    KVN_CHECK(c, require(z0v.extent(0) == nz, "z0 must have shape (2 * n_state,)."));
    KVN_CHECK(c, require(has_shape(P0v, nz, nz), "P0 must have shape (2 * n_state, 2 * n_state)."));

    UkfHistory hist;
    // The full-variable histories use n_var columns.
    KVN_CHECK(c, hist.zeros(c, hist_T, n_state, n_var, n_obs));
    Scratch arena;
    // The unscented arena is sized from all four dimensions.
    KVN_CHECK(c, arena.allocate(c, ukf_arena_size(n_state, n_ctrl, n_exog, n_obs).f64));
    double loglik = 0.0;

    // Blocks whose governing dimension is zero reach the kernel as null, which never reads them.
    const bool ctrl = n_ctrl >= 1, exog = n_exog > 0;
    ukf_inputs inp;
    inp.meas = reinterpret_cast<kf_vector_fn>(static_cast<std::uintptr_t>(c.size(P::meas_addr)));
    inp.hx = hxv.f64();
    // A block is kept only if its governing dimension is nonzero; the mixed control-shock blocks
    // at 492 and 494 need both.
    inp.gx = ctrl ? gxv.f64() : nullptr;
    inp.bu = exog ? buv.f64() : nullptr;
    inp.hxx = hxxv.f64();
    inp.gxx = ctrl ? gxxv.f64() : nullptr;
    inp.hxu = exog ? hxuv.f64() : nullptr;
    inp.gxu = ctrl && exog ? gxuv.f64() : nullptr;
    inp.huu = exog ? huuv.f64() : nullptr;
    inp.guu = ctrl && exog ? guuv.f64() : nullptr;
    inp.hss = hssv.f64();
    inp.gss = ctrl ? gssv.f64() : nullptr;
    inp.steady_state = steady_statev.f64();
    // With no parameters the measurement callback receives null.
    inp.params = n_params > 0 ? paramsv.f64() : nullptr;
    // Q is read only when shocks exist.
    inp.Q = exog ? Qv.f64() : nullptr;
    inp.R = Rv.f64();
    // With no periods obs may have zero rows and is withheld.
    inp.obs = T > 0 ? obsv.f64() : nullptr;
    inp.z0 = z0v.f64();
    inp.P0 = P0v.f64();
    inp.T = T;
    inp.n_state = n_state;
    inp.n_ctrl = n_ctrl;
    inp.n_exog = n_exog;
    inp.n_obs = n_obs;
    inp.n_params = n_params;
    inp.alpha = c.f64(P::alpha);
    inp.beta = c.f64(P::beta);
    inp.kappa = c.f64(P::kappa);
    inp.jitter = c.f64(P::jitter);
    inp.symmetrize = c.flag(P::symmetrize);
    inp.store_history = c.flag(P::store_history);
    const ukf_outputs outp = hist.record(&loglik);

    std::int32_t status;
    {
        NoGil unlocked;
        // The global native kernel, not this wrapper of the same name.
        status = ::ukf_hot_loop(&inp, arena.data(), &outp);
    }
    PyObject *result = hist.result(status, loglik);
    KVN_CHECK(c, result);
    return result;
}
// Defines ukf_hot_loop_function for the function table.
KVN_FUNCTION(ukf_hot_loop,
             "Run the native second-order unscented filter hot loop.\n"
             "\n"
             "``meas_addr`` is the address of a real-valued compiled measurement function with\n"
             "the ``kf_vector_fn`` signature, taking the vector of all variables, the parameters\n"
             "and the output. Array inputs are coerced to contiguous float64 here. Returns\n"
             "``(status, out)``; the caller maps a nonzero status to the matching in-house\n"
             "exception. ``bu`` spans every variable rather than the state block, because a\n"
             "control responds to an innovation in the same period; ``hxu``/``gxu`` and\n"
             "``huu``/``guu`` are the quadratic blocks that the shocks earn once they are no\n"
             "longer states.");

// Null-terminated list of the module's four functions.
Function *const functions[] = {&kalman_hot_loop_function, &stationary_covariance_function,
                               &ekf_hot_loop_function, &ukf_hot_loop_function, nullptr};

}  // namespace

// Creates the module under its dotted name with the docstring and function table above.
KVN_MODULE(_gainloop, "Kelvane._ckernels.kalman._gainloop", module_doc, functions, true, nullptr)
