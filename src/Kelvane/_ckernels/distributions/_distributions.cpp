// Kelvane._ckernels.distributions._distributions: the AS 241 inverse normal from Python.
#include "_common/pyframe.hpp"
#include "kelvane/common.h"

namespace {

using namespace kvn::py;

constexpr char module_doc[] =
    "Thin shim over the native distribution kernels: argument marshalling and the kernel\n"
    "call only.\n"
    "\n"
    "``ndtri_as241`` and ``erfinv_from_as241`` are the AS 241 inverse-normal primitives of\n"
    "``_common/as241``. The vectorised ``ndtri_as241_into`` takes an untyped array, forces a\n"
    "C-contiguous float64 copy and returns a new array shaped like the input.";

constexpr Param ndtri_as241_params[] = {{"p"}};
// Converts p to a double through KVN_CHECK, so a bad argument returns before the kernel runs; the
// kernel itself runs with the GIL released, and its result is returned as a new Python float.
PyObject *ndtri_as241(Call &c)
{
    KVN_NAMES(ndtri_as241, p);
    double p, r;
    KVN_CHECK(c, to_f64(c.obj(P::p), &p));
    {
        NoGil unlocked;
        r = kvn_ndtri_as241(p);
    }
    return PyFloat_FromDouble(r);
}
KVN_FUNCTION(ndtri_as241, "Inverse standard-normal CDF (probit). ``-inf`` at 0, ``+inf`` at 1.");

constexpr Param erfinv_from_as241_params[] = {{"y"}};
PyObject *erfinv_from_as241(Call &c)
{
    KVN_NAMES(erfinv_from_as241, y);
    double y, r;
    KVN_CHECK(c, to_f64(c.obj(P::y), &y));
    {
        NoGil unlocked;
        r = kvn_erfinv_from_as241(y);
    }
    return PyFloat_FromDouble(r);
}
KVN_FUNCTION(erfinv_from_as241,
             "Inverse error function, ``erfinv(y) = ndtri(0.5*(y+1)/sqrt(2))``.");

constexpr Param ndtri_as241_into_params[] = {{"p"}};
// Converts p to float64 and allocates an output shaped like it, then works on flattened views of
// both, so the kernel sees one run of elements whatever the input's dimensions.
PyObject *ndtri_as241_into(Call &c)
{
    KVN_NAMES(ndtri_as241_into, p);
    Ref arr(c.as_f64(c.obj(P::p)));
    KVN_CHECK(c, arr);
    Ref out(c.empty_like(arr.get()));
    KVN_CHECK(c, out);
    Ref n_obj(PyObject_GetAttrString(arr.get(), "size"));
    KVN_CHECK(c, n_obj);
    std::int64_t n;
    KVN_CHECK(c, to_i64(n_obj.get(), &n));
    // An array with no elements returns the empty output as it is, before any flattening or view
    // acquisition.
    if (n == 0) return out.release();

    Ref arr_flat(c.flat(arr.get()));
    KVN_CHECK(c, arr_flat);
    View pv;
    // The input view is read-only and the output view writable; the kernel's pointers and count
    // come from these views, which stay held across the unlocked call.
    KVN_CHECK(c, pv.acquire(arr_flat.get(), ViewKind::F64VectorRO));
    Ref out_flat(c.flat(out.get()));
    KVN_CHECK(c, out_flat);
    View ov;
    KVN_CHECK(c, ov.acquire(out_flat.get(), ViewKind::F64Vector));
    // The element count comes from the views: a rebound `np` cannot make the kernel write
    // past `out`.
    if (ov.extent(0) != pv.extent(0)) {
        PyErr_SetString(PyExc_ValueError, "out must have as many elements as p.");
        return c.fail(__LINE__);
    }
    {
        // Only the kernel call runs without the GIL; every Python object access happens before or
        // after this block.
        NoGil unlocked;
        kvn_ndtri_as241_into(pv.f64(), pv.extent(0), ov.f64());
    }
    return out.release();
}
KVN_FUNCTION(ndtri_as241_into, "Elementwise ndtri; returns a new float64 array shaped like ``p``.");

// The trailing nullptr marks the end of the list passed to KVN_MODULE.
Function *const functions[] = {&ndtri_as241_function, &erfinv_from_as241_function,
                               &ndtri_as241_into_function, nullptr};

}  // namespace

KVN_MODULE(_distributions, "Kelvane._ckernels.distributions._distributions", module_doc,
           functions, true, nullptr)
