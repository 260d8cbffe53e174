// The binding frame shared by the five extension modules.
//
// A module file is a list of functions, each a parameter table plus a short body, followed
// by its module spec:
//
//     constexpr Param bg_stat_params[] = {{"eps"}, {"X"}, {"lags", Kind::Int64}};
//     PyObject *bg_stat(Call &c)
//     {
//         KVN_NAMES(bg_stat, eps, X, lags);  // P::eps, P::X, P::lags; checked against the table
//         const std::int64_t lags = c.i64(P::lags);
//         View eps, X;                                    // inputs, coerced to float64
//         KVN_CHECK(c, c.coerce(P::eps, eps, ViewKind::F64Vector));
//         KVN_CHECK(c, c.coerce(P::X, X, ViewKind::F64Matrix));
//         KVN_CHECK(c, require(lags >= 0, "lags must not be negative."));
//         Output beta;                                    // a result array: np.zeros, viewed
//         KVN_CHECK(c, beta.zeros(c, X.extent(1)));
//         Scratch arena;                                  // np.empty of exactly the sizer's length
//         KVN_CHECK(c, arena.allocate(c, kvn_..._arena_size(...)));
//         double stat;
//         std::int32_t status;
//         {
//             NoGil unlocked;                             // exactly one kernel call
//             status = kvn_...(eps.f64(), X.f64(), ..., arena.ptr(), beta.f64(), &stat);
//         }
//         return Py_BuildValue("(idN)", status, stat, beta.release());
//     }
//     KVN_FUNCTION(bg_stat, "Breusch-Godfrey LM statistic. Returns (status, stat).");
//
//     Function *const functions[] = {&bg_stat_function, nullptr};
//     KVN_MODULE(_probes, "Kelvane._ckernels.diag._probes", module_doc, functions,
//                /*imports_numpy=*/true, /*constants=*/nullptr)
//
// Every failure exit of a body goes through KVN_CHECK (or `return c.fail(__LINE__)`), which
// adds the function's traceback entry. Pointers handed to a kernel are always aligned: an
// input view reads a misaligned array through an aligned private copy, and a view that the
// kernel writes refuses one. Everything else (multi-phase initialisation, argument binding
// and its messages, scalar conversions, float64 coercion, typed buffer views, traceback
// entries) lives here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace kvn::py {

// ---- owned references ---------------------------------------------------------------------

class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject *p) : p_(p) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&o) noexcept : p_(o.release()) {}
    Ref &operator=(Ref &&o) noexcept { reset(o.release()); return *this; }
    ~Ref() { Py_XDECREF(p_); }

    PyObject *get() const { return p_; }
    PyObject *release() { return std::exchange(p_, nullptr); }
    void reset(PyObject *p = nullptr) { Py_XDECREF(std::exchange(p_, p)); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject *p_ = nullptr;
};

// ---- typed scalars --------------------------------------------------------------------------

enum class Kind : std::uint8_t { Object, Float64, Int64, CInt, SizeT, Bint };

// Each returns false with a Python exception set. The conversions follow the extension
// ABI's usual rules: int64 goes through __int__ (2.9 -> 2), bint through the truth value.
bool to_f64_slow(PyObject *o, double *out);
inline bool to_f64(PyObject *o, double *out)
{
    if (PyFloat_CheckExact(o)) {
        *out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    return to_f64_slow(o, out);
}
bool to_i64(PyObject *o, std::int64_t *out);
bool to_cint(PyObject *o, int *out);
bool to_size_t(PyObject *o, std::uint64_t *out);
bool to_bint(PyObject *o, int *out);

// ---- typed views ----------------------------------------------------------------------------

enum class ViewKind : std::uint8_t {
    F64Vector,    // float64, 1-D, writable
    F64Matrix,    // float64, 2-D, writable
    F64Cube,      // float64, 3-D, writable
    I64Vector,    // int64, 1-D, writable
    F64MatrixRO,  // float64, 2-D, read-only accepted
    F64VectorRO,  // float64, 1-D, read-only accepted
};

// A borrowed data pointer with its extents, holding the exporter while it lives.
class View {
public:
    View() = default;
    View(const View &) = delete;
    View &operator=(const View &) = delete;
    ~View() { release(); }

    // Acquires a C-contiguous buffer of the kind's element type and dimension count; None
    // gives an empty view (null data, zero extents). False with ValueError set on refusal.
    // The kernel may write through a view of a writable kind, so a misaligned buffer is
    // refused; a read-only kind reads a misaligned one through an aligned private copy.
    bool acquire(PyObject *obj, ViewKind kind);
    // As acquire, for an array the kernel only reads, whatever the kind: a misaligned buffer
    // is read through an aligned private copy (the kernels never write their inputs).
    bool acquire_input(PyObject *obj, ViewKind kind);
    // As acquire, for an array the function allocated itself: it must have exactly the
    // kind's dimensions and the extents (a[, b[, c]]), so that a rebound `np` cannot make a
    // kernel write past it or through a null pointer. None is refused.
    bool acquire_shaped(PyObject *obj, ViewKind kind, std::int64_t a, std::int64_t b = -1,
                        std::int64_t c = -1);
    void release();

    double *f64() const { return static_cast<double *>(data_); }
    std::int64_t *i64() const { return static_cast<std::int64_t *>(data_); }
    std::int64_t extent(int dim) const { return dim < ndim_ ? shape_[dim] : 0; }

private:
    enum class Misaligned : std::uint8_t { Refuse, Copy };
    bool acquire(PyObject *obj, ViewKind kind, Misaligned misaligned);
    bool read_ndarray(PyObject *obj, int want_ndim, bool integer, bool writable);

    Py_buffer buf_{};
    bool held_ = false;         // buf_ holds an export
    PyObject *owner_ = nullptr;  // or: the exact ndarray read from its own fields
    void *data_ = nullptr;
    double *copy_ = nullptr;  // aligned private copy of a misaligned input, else null
    int ndim_ = 0;
    std::int64_t shape_[3] = {0, 0, 0};
};

// ---- functions ------------------------------------------------------------------------------

struct Param {
    const char *name;
    Kind kind = Kind::Object;
    const char *default_literal = nullptr;  // Python literal: "True", "1e-12", "64"
};

// True when `list`, the names of KVN_NAMES as one comma-separated text, names exactly the
// parameters of the table, in its order.
template <std::size_t N>
constexpr bool same_names(const Param (&params)[N], const char *list)
{
    const char *p = list;
    for (std::size_t i = 0; i < N; ++i) {
        while (*p == ' ' || *p == ',') ++p;
        const char *name = params[i].name;
        while (*name != 0 && *name == *p) {
            ++name;
            ++p;
        }
        const bool name_ends = *p == 0 || *p == ',' || *p == ' ';
        if (*name != 0 || !name_ends) return false;
    }
    while (*p == ' ' || *p == ',') ++p;
    return *p == 0;
}

class Call;
using Body = PyObject *(*)(Call &);
using Entry = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

constexpr int kMaxParams = 32;

struct Function {
    const char *name;
    const Param *params;
    int nparams;
    const char *doc;
    Body body;
    Entry entry;
    int line;  // where the function is defined, for binding and conversion failures
    // Filled when the module is executed.
    PyObject **names = nullptr;     // interned parameter names
    PyObject **defaults = nullptr;  // per parameter, null when required
    int nrequired = 0;
    bool converts = false;             // some parameter has a typed-scalar kind
    std::string *qualified = nullptr;  // dotted name for traceback entries
};

PyObject *dispatch(Function &fn, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

template <Function *F, Body B>
PyObject *entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

template <Function *F, Body B, std::size_t N>
Function make_function(const char *name, const Param (&params)[N], const char *doc, int line)
{
    static_assert(N <= kMaxParams, "too many parameters");
    return Function{name, params, static_cast<int>(N), doc, B, &entry<F, B>, line};
}

// One bound call: the arguments after binding and scalar conversion, plus the services a
// body needs (NumPy through `np`, traceback entries on failure). Parameters are read by
// their KVN_NAMES position, `c.obj(P::y)`.
class Call {
public:
    explicit Call(Function &fn) : fn_(fn) {}
    // Every parameter given by position, none to convert: the caller's array is the binding.
    Call(Function &fn, PyObject *const *args) : fn_(fn), args_(args) {}

    PyObject *obj(int i) const { return args_[i]; }
    double f64(int i) const { return vals_[i].f64; }
    std::int64_t i64(int i) const { return vals_[i].i64; }
    int cint(int i) const { return vals_[i].cint; }
    std::uint64_t size(int i) const { return vals_[i].size; }
    int flag(int i) const { return vals_[i].flag; }

    // Adds the function's traceback entry at `line` of its module source; returns null so
    // that a body can `return c.fail(__LINE__)`.
    PyObject *fail(int line) const;

    // `np` as the module namespace (then the built-ins) binds it right now, held for as long
    // as the caller keeps the reference: NumPy's own code may rebind the name meanwhile.
    Ref np() const;
    // np.ascontiguousarray(x, dtype=np.float64)
    PyObject *as_f64(PyObject *x) const;
    // The float64 coercion of `obj` (or of parameter `param`), viewed as an input
    // (View::acquire_input); the view holds the coerced array.
    bool coerce(PyObject *obj, View &view, ViewKind kind) const;
    bool coerce(int param, View &view, ViewKind kind) const
    {
        return coerce(args_[param], view, kind);
    }
    // np.zeros(shape, dtype=np.float64) / np.empty(shape, dtype=np.float64) for 1 to 3 extents
    PyObject *zeros(std::int64_t a, std::int64_t b = -1, std::int64_t c = -1) const;
    PyObject *empty(std::int64_t a, std::int64_t b = -1, std::int64_t c = -1) const;
    // np.empty_like(x)
    PyObject *empty_like(PyObject *x) const;
    // x.reshape(-1)
    PyObject *flat(PyObject *x) const;
    // np.empty((a,), dtype=np.int64), for int64 scratch
    PyObject *empty_i64(std::int64_t a) const;
    // float(np.nan), for results preset to NaN
    bool nan(double *out) const;

private:
    friend PyObject *dispatch(Function &, PyObject *const *, Py_ssize_t, PyObject *);
    friend class Output;
    // np.<name>(shape, dtype=np.<dtype_name>), the shape of one to three extents (-1:
    // absent), float64 unless another dtype name is given
    PyObject *alloc(PyObject *name, std::int64_t a, std::int64_t b, std::int64_t c,
                    PyObject *dtype_name = nullptr) const;

    union Value {
        double f64;
        std::int64_t i64;
        int cint;
        std::uint64_t size;
        int flag;
    };
    Function &fn_;
    // The bound arguments: the caller's own array when every parameter came positionally,
    // else bound_. bound_ and vals_ are filled by dispatch up to the parameter count and
    // left uninitialised beyond: clearing them cost a fifth of a scalar call.
    PyObject *const *args_ = nullptr;
    PyObject *bound_[kMaxParams];
    Value vals_[kMaxParams];
};

// The function's entry. A call that gives every parameter by position, to a function
// without typed scalars, runs its body directly (the body inlined here): the scalar
// functions' usual call, where the frame's own cost is most of the time.
template <Function *F, Body B>
PyObject *entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    if (nargs == F->nparams && kwnames == nullptr && !F->converts) {
        Call c(*F, args);
        return B(c);
    }
    return dispatch(*F, args, nargs, kwnames);
}

// A float64 array that the function allocates and returns, one to three extents, viewed
// with its shape checked (View::acquire_shaped).
class Output {
public:
    bool zeros(const Call &c, std::int64_t d0, std::int64_t d1 = -1, std::int64_t d2 = -1);
    bool empty(const Call &c, std::int64_t d0, std::int64_t d1 = -1, std::int64_t d2 = -1);

    double *f64() const { return view_.f64(); }
    // Null when the array has no rows: the records pass an array without rows as null.
    double *f64_or_null() const { return view_.extent(0) > 0 ? view_.f64() : nullptr; }
    std::int64_t extent(int dim) const { return view_.extent(dim); }
    PyObject *get() const { return array_.get(); }
    // The array, as a new reference for the result (Py_BuildValue's "N").
    PyObject *release()
    {
        view_.release();
        return array_.release();
    }

private:
    bool allocate(const Call &c, PyObject *name, std::int64_t d0, std::int64_t d1,
                  std::int64_t d2);
    Ref array_;
    View view_;
};

// Item i of obj.shape (the object as the caller passed it), converted as an int64: false with
// the attribute, index or conversion error set.
bool shape_item(PyObject *obj, int i, std::int64_t *out);

// A check of the function's own: false with ValueError carrying the fixed message.
inline bool require(bool ok, const char *message)
{
    if (!ok) PyErr_SetString(PyExc_ValueError, message);
    return ok;
}

// A float64 scratch arena of `len` slots from np.empty, viewed. The kernel gets null when
// the length is not positive. The length is checked on the view, so that a rebound `np`
// cannot make the kernel write past the arena.
class Scratch {
public:
    bool allocate(const Call &c, std::int64_t len);
    double *ptr() const { return ptr_; }
    double *data() const { return view_.f64(); }  // the array's pointer, also when empty

private:
    Ref array_;
    View view_;
    double *ptr_ = nullptr;
};

// Releases the interpreter lock for the one kernel call of a body.
class NoGil {
public:
    NoGil() : state_(PyEval_SaveThread()) {}
    ~NoGil() { PyEval_RestoreThread(state_); }
    NoGil(const NoGil &) = delete;
    NoGil &operator=(const NoGil &) = delete;

private:
    PyThreadState *state_;
};

// ---- modules --------------------------------------------------------------------------------

struct ModuleSpec {
    const char *name;    // definition name, e.g. "_distributions"
    const char *dotted;  // import name
    const char *doc;
    const char *source;  // file named in traceback entries
    Function *const *functions;  // null-terminated, in binding order
    bool imports_numpy;
    int (*constants)(PyObject *module);  // binds the module constants; -1 on error
};

PyObject *module_init(const ModuleSpec &spec);

}  // namespace kvn::py

// The body's failure exit: adds the traceback entry for the current line.
#define KVN_CHECK(call, expr)                                   \
    do {                                                        \
        if (!(expr)) return (call).fail(__LINE__);              \
    } while (0)

// Names the parameters of NAME inside its body: a local enum `P` with P::first = 0, ...,
// and a compile-time check that NAME_params lists exactly these names in this order, so
// that a reordered or renamed table cannot silently shift what the body reads.
#define KVN_NAMES(NAME, ...)                                                  \
    struct P {                                                                \
        enum : int { __VA_ARGS__ };                                           \
    };                                                                        \
    static_assert(::kvn::py::same_names(NAME##_params, #__VA_ARGS__),         \
                  "KVN_NAMES(" #NAME ", ...) differs from " #NAME "_params")

// Defines NAME_function from the parameter table NAME_params and the body NAME.
#define KVN_FUNCTION(NAME, DOC)                                              \
    ::kvn::py::Function NAME##_function =                                    \
        ::kvn::py::make_function<&NAME##_function, NAME>(#NAME, NAME##_params, DOC, __LINE__)

#define KVN_MODULE(NAME, DOTTED, DOC, FUNCTIONS, IMPORTS_NUMPY, CONSTANTS)           \
    PyMODINIT_FUNC PyInit_##NAME(void)                                               \
    {                                                                                \
        static const ::kvn::py::ModuleSpec spec = {#NAME,     DOTTED,    DOC,        \
                                                   __FILE__,  FUNCTIONS, IMPORTS_NUMPY, \
                                                   CONSTANTS};                       \
        return ::kvn::py::module_init(spec);                                         \
    }
