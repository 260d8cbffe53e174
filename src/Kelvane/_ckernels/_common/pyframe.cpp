// The binding frame: module lifecycle, argument binding, conversions and typed views.
// Compiled into every module, so each module has its own copy of the state below.
#include "_common/pyframe.hpp"

// This macro has to come before the NumPy header: it hides the API that NumPy marks deprecated, so
// the field accessors used in read_ndarray are the current ones.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/ndarraytypes.h>  // the array's own fields only: no NumPy C-API table is used

#include <cstring>
#include <new>

namespace kvn::py {
namespace {

// ---- process-wide state of this module -----------------------------------------------------

const ModuleSpec *g_spec = nullptr;
// Zero-filled here; module_init fills in the name, doc and slots before handing the definition to
// Python.
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
// Three entries: the create step, the exec step and the zero terminator.
PyModuleDef_Slot g_slots[3];
// -1 means no interpreter has created the module yet; the first call to create records its id, and
// every later call must match it.
std::int64_t g_interpreter = -1;
PyObject *g_module = nullptr;  // the module object once its exec step has begun

// Cached at exec, never freed while the process lives.
PyObject *g_str_np = nullptr;
// Interned names for attribute lookups on the numpy module, made once in exec_steps so that each
// call skips building a string.
PyObject *g_str_ascontiguousarray = nullptr;
PyObject *g_str_float64 = nullptr;
PyObject *g_str_zeros = nullptr;
PyObject *g_str_empty = nullptr;
PyObject *g_str_empty_like = nullptr;
PyObject *g_str_reshape = nullptr;
PyObject *g_kw_dtype = nullptr;  // ("dtype",)
// The -1 passed to reshape by Call::flat.
PyObject *g_minus_one = nullptr;
// The builtins module: added to the module as __builtins__, and searched by Call::np when the
// module itself has no np.
PyObject *g_builtins = nullptr;
PyTypeObject *g_ndarray = nullptr;  // numpy.ndarray, for the views' fast path; null without NumPy

#ifndef KVN_COMPILED_PY_MAJOR
// When the build does not set them, these fall back to the headers compiled against, so exec_steps
// compares the running interpreter with those headers.
#define KVN_COMPILED_PY_MAJOR PY_MAJOR_VERSION
#endif
#ifndef KVN_COMPILED_PY_MINOR
#define KVN_COMPILED_PY_MINOR PY_MINOR_VERSION
#endif

// The file name shown in traceback entries, from the package root down.
const char *short_source(const char *path)
{
    // Keeps the path from the package directory on. For example, "/build/src/Kelvane/filters.pyx"
    // becomes "Kelvane/filters.pyx"; a path without that directory is returned whole.
    const char *p = std::strstr(path, "Kelvane/");
    return p ? p : path;
}

// ---- argument binding ----------------------------------------------------------------------

void raise_arg_count(const Function &fn, bool exact, bool too_many, Py_ssize_t expected,
                     Py_ssize_t given)
{
    // The "%.1s" argument adds the plural "s". For example, "f() takes exactly 2 positional
    // arguments (3 given)", or "exactly 1 positional argument" when one is expected.
    const char *how = exact ? "exactly" : (too_many ? "at most" : "at least");
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 fn.name, how, expected, expected == 1 ? "" : "s", given);
}

// Index of the parameter whose name equals key; -1 when none does, -2 when a comparison raised, in
// which case the error is left set for the caller.
int find_param(const Function &fn, PyObject *key)
{
    // The names were interned by prepare, so a pointer comparison finds an interned keyword
    // without comparing any text.
    for (int i = 0; i < fn.nparams; ++i)
        if (fn.names[i] == key) return i;
    // Slow pass for keywords that are equal as text but are other objects.
    for (int i = 0; i < fn.nparams; ++i) {
        const int eq = PyUnicode_Compare(fn.names[i], key);
        if (eq == 0) return i;
        // PyUnicode_Compare also returns -1 for "less than", so only a pending error marks a
        // failure.
        if (eq == -1 && PyErr_Occurred()) return -2;
    }
    return -1;
}

// Writes the converted value of o into the call's slot for one parameter; false leaves the Python
// error set.
bool convert(Kind kind, PyObject *o, void *out)
{
    switch (kind) {
    // Object parameters are used as the Python object itself, so their slot is never written.
    case Kind::Object: return true;
    case Kind::Float64: return to_f64(o, static_cast<double *>(out));
    case Kind::Int64: return to_i64(o, static_cast<std::int64_t *>(out));
    case Kind::CInt: return to_cint(o, static_cast<int *>(out));
    case Kind::SizeT: return to_size_t(o, static_cast<std::uint64_t *>(out));
    case Kind::Bint: return to_bint(o, static_cast<int *>(out));
    }
    return true;
}

// ---- typed-view helpers --------------------------------------------------------------------

// Describes a struct-module format character the way the view errors quote C types.
const char *describe_format(const char *fmt)
{
    // Only the first character is looked at, except for 'Z', whose second character picks the
    // complex type.
    switch (*fmt) {
    case 'c': return "'char'";
    case 'b': return "'signed char'";
    case 'B': return "'unsigned char'";
    case '?': return "'bool'";
    case 'h': return "'short'";
    case 'H': return "'unsigned short'";
    case 'i': return "'int'";
    case 'I': return "'unsigned int'";
    case 'l': return "'long'";
    case 'L': return "'unsigned long'";
    case 'q': return "'long long'";
    case 'Q': return "'unsigned long long'";
    case 'n': return "'Py_ssize_t'";
    case 'N': return "'size_t'";
    case 'e': return "'half'";
    case 'f': return "'float'";
    case 'd': return "'double'";
    case 'g': return "'long double'";
    // Complex types take two characters, such as "Zd" for complex double.
    case 'Z':
        switch (fmt[1]) {
        case 'f': return "'complex float'";
        case 'd': return "'complex double'";
        case 'g': return "'complex long double'";
        default: return "unparseable format string";
        }
    case 'T': return "a struct";
    case 'O': return "Python object";
    case 'P': return "a pointer";
    case 's':
    case 'p': return "a string";
    case 0: return "end";
    default: return "unparseable format string";
    }
}

// Size of a format character under native (@) or standard (=, <, >, !) sizing.
std::size_t format_size(char c, bool native)
{
    // Any character not listed gives 0, which acquire then reports as a dtype mismatch because it
    // is not 8.
    switch (c) {
    case 'c': case 'b': case 'B': case '?': case 's': case 'p': return 1;
    case 'h': case 'H': case 'e': return 2;
    case 'i': case 'I': case 'f': return 4;
    // Standard sizing fixes long at 4 bytes. Native sizing uses the platform's long, so "l" passes
    // the 8-byte check where long is 8 bytes and fails it under "=".
    case 'l': case 'L': return native ? sizeof(long) : 4;
    case 'q': case 'Q': case 'd': return 8;
    case 'n': case 'N': case 'P': return sizeof(void *);
    case 'g': return native ? sizeof(long double) : 8;
    case 'O': return sizeof(PyObject *);
    default: return 0;
    }
}

}  // namespace

// ---- scalar conversions ----------------------------------------------------------------------

bool to_f64_slow(PyObject *o, double *out)
{
    // PyFloat_AsDouble returns -1.0 for failure as well, so only a pending error separates a
    // failure from a real -1.0.
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

// The integer an object converts to through __int__, as a new reference; null with
// TypeError when it has none or returns something else.
static PyObject *int_of(PyObject *o)
{
    // An int or an int subclass is returned as is, with a new reference.
    if (PyLong_Check(o)) {
        Py_INCREF(o);
        return o;
    }
    PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
    if (!nb || !nb->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    PyObject *r = nb->nb_int(o);
    // An exact int, or null with the error already set by __int__, goes straight back.
    if (!r || PyLong_CheckExact(r)) return r;
    // A strict subclass of int is accepted with a DeprecationWarning. If warning filters turn it
    // into an error, the result is dropped and the call fails.
    if (PyLong_Check(r)) {
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an "
                             "instance of a strict subclass of int is deprecated, and may be "
                             "removed in a future version of Python.",
                             Py_TYPE(r)->tp_name) < 0) {
            Py_DECREF(r);
            return nullptr;
        }
        return r;
    }
    // Any other return type is refused with TypeError.
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(r)->tp_name);
    Py_DECREF(r);
    return nullptr;
}

bool to_i64(PyObject *o, std::int64_t *out)
{
    // Fast path for an exact int. A value outside long long range makes PyLong_AsLongLong raise
    // OverflowError.
    if (PyLong_CheckExact(o)) {
        const long long v = PyLong_AsLongLong(o);
        if (v == -1 && PyErr_Occurred()) return false;
        *out = v;
        return true;
    }
    // Anything else goes through __int__. For example, a float without __int__ fails here with "an
    // integer is required", while a NumPy integer scalar converts.
    Ref r(int_of(o));
    if (!r) return false;
    const long long v = PyLong_AsLongLong(r.get());
    if (v == -1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

bool to_cint(PyObject *o, int *out)
{
    std::int64_t v;
    if (!to_i64(o, &v)) return false;
    // Range is checked against 32-bit bounds. For example, 2**31 passes to_i64 and then fails here
    // with OverflowError.
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

bool to_size_t(PyObject *o, std::uint64_t *out)
{
    Ref r(int_of(o));
    if (!r) return false;
    // Sign is tested first, so a negative value gets this message rather than the one from
    // PyLong_AsUnsignedLongLong.
    if (_PyLong_Sign(r.get()) < 0) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s", "size_t");
        return false;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(r.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

bool to_bint(PyObject *o, int *out)
{
    // The identity tests spare the truth protocol for the common constants; None counts as false.
    if (o == Py_True) {
        *out = 1;
        return true;
    }
    if (o == Py_False || o == Py_None) {
        *out = 0;
        return true;
    }
    // Anything else uses truth testing: 0 and empty containers give 0, and a raising __bool__
    // fails the conversion.
    const int t = PyObject_IsTrue(o);
    if (t < 0) return false;
    *out = t;
    return true;
}

// ---- typed views ----------------------------------------------------------------------------

// An exact ndarray that passes every check of the buffer path is read from its own fields,
// which spares NumPy's buffer export (format string, shape and stride copies): about a
// quarter of kalman_hot_loop's binding time. Anything else, and every refusal, takes the
// buffer path, so that messages and their order stay the same.
bool View::read_ndarray(PyObject *obj, int want_ndim, bool integer, bool writable)
{
    // Only an exact numpy.ndarray takes this path. Subclasses and any object when NumPy was not
    // imported go through the buffer protocol.
    if (!g_ndarray || Py_TYPE(obj) != g_ndarray) return false;
    auto *arr = reinterpret_cast<PyArrayObject *>(obj);
    const int flags = PyArray_FLAGS(arr);
    if (PyArray_NDIM(arr) != want_ndim || !(flags & NPY_ARRAY_C_CONTIGUOUS) ||
        (writable && !(flags & NPY_ARRAY_WRITEABLE)))
        return false;
    const PyArray_Descr *descr = PyArray_DESCR(arr);
    // '=' is NumPy's native byte order. An array in explicit order falls back to the buffer path,
    // which accepts "<" but refuses ">" with its own message.
    const bool native = descr->byteorder == '=';
    const int t = descr->type_num;
    // int64 and longlong are both accepted for integer views because they are separate type
    // numbers in NumPy with the same width on common platforms.
    const bool type_ok = integer ? (t == NPY_INT64 || t == NPY_LONGLONG) : t == NPY_FLOAT64;
    if (!native || !type_ok) return false;
    void *data = PyArray_DATA(arr);
    // A misaligned array is left to the buffer path, which copies it or refuses it according to
    // the Misaligned rule.
    if (reinterpret_cast<std::uintptr_t>(data) % 8 != 0) return false;
    // The flag suffices: NumPy's export of a C-contiguous array reports standard strides
    // (its own may differ along extents of 0 or 1), which the buffer path then accepts.
    const npy_intp *shape = PyArray_DIMS(arr);
    // The view holds a reference to the array instead of a buffer; release drops it through
    // owner_.
    Py_INCREF(obj);
    owner_ = obj;
    data_ = data;
    ndim_ = want_ndim;
    for (int d = 0; d < want_ndim; ++d) shape_[d] = shape[d];
    return true;
}

bool View::acquire(PyObject *obj, ViewKind kind)
{
    // Read-only views can work from an aligned copy. Writable views refuse, because writes into a
    // copy would never reach the caller's array: release only frees the copy.
    const bool read_only = kind == ViewKind::F64MatrixRO || kind == ViewKind::F64VectorRO;
    return acquire(obj, kind, read_only ? Misaligned::Copy : Misaligned::Refuse);
}

bool View::acquire_input(PyObject *obj, ViewKind kind)
{
    // Always copies misaligned data, even for writable kinds; coerce uses it on the array that
    // np.ascontiguousarray has just made.
    return acquire(obj, kind, Misaligned::Copy);
}

bool View::acquire(PyObject *obj, ViewKind kind, Misaligned misaligned)
{
    // Drops whatever the view held before, so a View can be reused for several arguments.
    release();
    // None gives an empty view (null data, no dimensions) and counts as success; acquire_shaped
    // refuses that view later.
    if (obj == Py_None) return true;

    const bool writable = kind != ViewKind::F64MatrixRO && kind != ViewKind::F64VectorRO;
    const bool integer = kind == ViewKind::I64Vector;
    int want_ndim = 1;
    if (kind == ViewKind::F64Matrix || kind == ViewKind::F64MatrixRO) want_ndim = 2;
    if (kind == ViewKind::F64Cube) want_ndim = 3;
    // Fast path first; every array it turns down still passes all the checks below.
    if (read_ndarray(obj, want_ndim, integer, writable)) return true;

    // Asking for the format string is what lets the dtype check below run.
    int flags = PyBUF_FORMAT | PyBUF_C_CONTIGUOUS;
    if (writable) flags |= PyBUF_WRITABLE;
    if (PyObject_GetBuffer(obj, &buf_, flags) < 0) return false;
    held_ = true;

    auto refuse = [this]() {
        release();
        return false;
    };
    if (buf_.ndim != want_ndim) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer has wrong number of dimensions (expected %d, got %d)", want_ndim,
                     buf_.ndim);
        return refuse();
    }

    // A buffer without a format counts as unsigned bytes, which the dtype check then refuses.
    const char *fmt = buf_.format ? buf_.format : "B";
    bool native = true;
    // Skips the byte-order prefix. "@" keeps native sizes, "=" and "<" switch to standard sizes,
    // and big-endian prefixes are refused. For example, "<d" leaves c = 'd' with native false.
    for (;; ++fmt) {
        if (*fmt == '>' || *fmt == '!') {
            PyErr_SetString(PyExc_ValueError,
                            "Big-endian buffer not supported on little-endian compiler");
            return refuse();
        }
        if (*fmt == '@') continue;
        if (*fmt == '=' || *fmt == '<') {
            native = false;
            continue;
        }
        break;
    }
    while (*fmt >= '0' && *fmt <= '9') ++fmt;  // a repeat count of 1

    const char *expected = integer ? "int64_t" : "double";
    const char c = *fmt;
    // Any integer or floating format char is accepted as long as its size comes out as 8 bytes.
    // For example, "q" passes for int64_t, and "f" for double is caught by the size test.
    const bool kind_ok = integer ? (c == 'b' || c == 'h' || c == 'i' || c == 'l' || c == 'q' ||
                                    c == 'n')
                                 : (c == 'f' || c == 'd' || c == 'g' || c == 'e');
    const std::size_t size = format_size(c, native);
    // fmt[1] != 0 refuses structured or multi-field formats such as "dd".
    if (!kind_ok || size != 8 || fmt[1] != 0) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                     expected, "'", describe_format(fmt));
        return refuse();
    }
    // The format check has already forced an 8-byte type, so this catches only an exporter whose
    // itemsize disagrees with its own format.
    if (buf_.itemsize != 8) {
        PyErr_Format(PyExc_ValueError,
                     "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                     static_cast<std::size_t>(buf_.itemsize), buf_.itemsize == 1 ? "" : "s",
                     expected, static_cast<std::size_t>(8), "s");
        return refuse();
    }
    // A non-negative suboffset means that dimension is reached through pointers (PIL-style), which
    // the kernels' flat indexing cannot follow.
    if (buf_.suboffsets) {
        for (int d = 0; d < buf_.ndim; ++d)
            if (buf_.suboffsets[d] >= 0) {
                PyErr_Format(PyExc_ValueError,
                             "Buffer not compatible with direct access in dimension %d.", d);
                return refuse();
            }
    }
    // Strides are checked from the last dimension outward against the packed strides. For shape
    // (3, 4) those are 8 and then 32.
    if (buf_.strides) {
        Py_ssize_t stride = buf_.itemsize;
        for (int d = buf_.ndim - 1; d >= 0; --d) {
            // A dimension of extent 0 or 1 is never stepped along, so its stride is not checked.
            if (buf_.shape[d] > 1 && buf_.strides[d] != stride) {
                PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
                return refuse();
            }
            stride *= buf_.shape[d];
        }
    }

    data_ = buf_.buf;
    // Kernels read and write whole doubles and int64s: an address that is not a multiple of
    // 8 is undefined behaviour there, and traps on some machines.
    if (reinterpret_cast<std::uintptr_t>(data_) % 8 != 0) {
        if (misaligned == Misaligned::Refuse) {
            PyErr_Format(PyExc_ValueError, "Buffer not aligned for '%s' access.", expected);
            return refuse();
        }
        // Rounded up to whole doubles plus one, so the copy holds every byte of buf_.len and is
        // itself 8-byte aligned; the buffer stays held until release.
        copy_ = new (std::nothrow) double[static_cast<std::size_t>(buf_.len) / 8 + 1];
        if (!copy_) {
            PyErr_NoMemory();
            return refuse();
        }
        std::memcpy(copy_, data_, static_cast<std::size_t>(buf_.len));
        data_ = copy_;
    }
    ndim_ = buf_.ndim;
    // A buffer with no shape reports zero extents here; the next line fills in the length of a
    // one-dimensional one.
    for (int d = 0; d < ndim_; ++d) shape_[d] = buf_.shape ? buf_.shape[d] : 0;
    // For example, a 64-byte buffer with 8-byte items has extent 8.
    if (!buf_.shape && ndim_ == 1) shape_[0] = buf_.len / buf_.itemsize;
    return true;
}

bool View::acquire_shaped(PyObject *obj, ViewKind kind, std::int64_t a, std::int64_t b,
                          std::int64_t c)
{
    if (!acquire(obj, kind)) return false;
    const std::int64_t want[3] = {a, b, c};
    // The extents after the last non-negative one are -1. For example, (5, 3, -1) asks for a 5 x 3
    // matrix.
    const int want_ndim = c >= 0 ? 3 : b >= 0 ? 2 : 1;
    // held_ or owner_ is set only when an array was really taken, so a None result is refused here
    // with the shape error.
    bool same = (held_ || owner_) && ndim_ == want_ndim;
    for (int d = 0; same && d < ndim_; ++d) same = shape_[d] == want[d];
    if (!same) {
        release();
        PyErr_SetString(PyExc_ValueError,
                        "an array allocated for the result has the wrong shape.");
        return false;
    }
    return true;
}

void View::release()
{
    // Every resource is released and every field reset, so calling release twice, or on an unused
    // view, is harmless.
    if (held_) PyBuffer_Release(&buf_);
    held_ = false;
    Py_CLEAR(owner_);
    delete[] copy_;
    copy_ = nullptr;
    data_ = nullptr;
    ndim_ = 0;
    shape_[0] = shape_[1] = shape_[2] = 0;
}

// ---- calls -----------------------------------------------------------------------------------

// The traceback entry of a failure inside the function, also from binding and conversion.
static PyObject *fail_in(const Function &fn, int line)
{
    // Adds a traceback frame named by the function's qualified name; the null return lets callers
    // write "return fail_in(...)".
    _PyTraceback_Add(fn.qualified->c_str(), short_source(g_spec->source), line);
    return nullptr;
}

PyObject *dispatch(Function &fn, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    const int n = fn.nparams;
    const bool has_defaults = fn.nrequired < n;
    // Too many positional arguments is reported before anything is bound. The message reads
    // "exactly" only when the function has no defaults.
    if (nargs > n) {
        raise_arg_count(fn, !has_defaults, true, n, nargs);
        return fail_in(fn, fn.line);
    }
    Call c(fn);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // When every argument is positional and none is missing, the caller's own array is used and
    // nothing is copied.
    if (nargs == n && nkw == 0) {
        c.args_ = args;
    } else {
        PyObject **bound = c.bound_;
        for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
        // Unfilled slots are null, so duplicate and missing parameters can be found below.
        for (int i = static_cast<int>(nargs); i < n; ++i) bound[i] = nullptr;
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, j);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fn.name);
                return fail_in(fn, fn.line);
            }
            const int i = find_param(fn, key);
            // -2 means the name comparison raised, and its error is already set.
            if (i == -2) return fail_in(fn, fn.line);
            if (i < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             fn.name, key);
                return fail_in(fn, fn.line);
            }
            if (bound[i]) {
                PyErr_Format(PyExc_TypeError,
                             "%s() got multiple values for keyword argument '%U'", fn.name,
                             key);
                return fail_in(fn, fn.line);
            }
            // Keyword values follow the positional ones in the vectorcall array.
            bound[i] = args[nargs + j];
        }
        // Missing parameters take their default. For (a, b, c=1) called with only a, slot 1 has no
        // default, so the message is "takes at least 2 positional arguments (1 given)".
        for (int i = static_cast<int>(nargs); i < n; ++i) {
            if (bound[i]) continue;
            if (fn.defaults[i]) {
                bound[i] = fn.defaults[i];
                continue;
            }
            // Count of leading parameters that were supplied.
            raise_arg_count(fn, !has_defaults, false, fn.nrequired, i);
            return fail_in(fn, fn.line);
        }
        c.args_ = bound;
    }

    // Conversion runs only when some parameter has a kind other than Object, which prepare records
    // in fn.converts.
    if (fn.converts)
        for (int i = 0; i < n; ++i)
            if (!convert(fn.params[i].kind, c.args_[i], &c.vals_[i])) return fail_in(fn, fn.line);

    return fn.body(c);
}

PyObject *Call::fail(int line) const { return fail_in(fn_, line); }

bool Scratch::allocate(const Call &c, std::int64_t len)
{
    // The arena is a fresh np.empty array of len doubles, held for as long as this Scratch lives.
    array_.reset(c.empty(len));
    if (!array_ || !view_.acquire(array_.get(), ViewKind::F64Vector)) return false;
    if (view_.extent(0) < len) {
        PyErr_SetString(PyExc_ValueError, "the scratch arena is shorter than requested.");
        return false;
    }
    // For len 0 the pointer is null, so kernels must not read through it.
    ptr_ = len > 0 ? view_.f64() : nullptr;
    return true;
}

Ref Call::np() const
{
    // Follows Python's global lookup: the module's own np first, then builtins, and NameError when
    // neither has it. A lookup error stops the search with that error set.
    PyObject *np = PyDict_GetItemWithError(PyModule_GetDict(g_module), g_str_np);
    if (!np && !PyErr_Occurred())
        np = PyDict_GetItemWithError(PyModule_GetDict(g_builtins), g_str_np);
    if (!np && !PyErr_Occurred())
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", g_str_np);
    // PyDict_GetItemWithError returns a borrowed reference, so it is taken before being handed to
    // Ref.
    Py_XINCREF(np);
    return Ref(np);
}

PyObject *Call::as_f64(PyObject *x) const
{
    Ref np = this->np();
    if (!np) return nullptr;
    Ref fn(PyObject_GetAttr(np.get(), g_str_ascontiguousarray));
    if (!fn) return nullptr;
    Ref dtype(PyObject_GetAttr(np.get(), g_str_float64));
    if (!dtype) return nullptr;
    PyObject *argv[2] = {x, dtype.get()};
    // One positional argument plus the keyword named in g_kw_dtype: np.ascontiguousarray(x,
    // dtype=np.float64).
    return PyObject_Vectorcall(fn.get(), argv, 1, g_kw_dtype);
}

bool Call::coerce(PyObject *obj, View &view, ViewKind kind) const
{
    Ref arr(as_f64(obj));
    return arr && view.acquire_input(arr.get(), kind);
}

PyObject *Call::alloc(PyObject *name, std::int64_t a, std::int64_t b, std::int64_t c,
                      PyObject *dtype_name) const
{
    Ref np = this->np();
    if (!np) return nullptr;
    Ref fn(PyObject_GetAttr(np.get(), name));
    if (!fn) return nullptr;
    Ref dtype(PyObject_GetAttr(np.get(), dtype_name ? dtype_name : g_str_float64));
    if (!dtype) return nullptr;
    const std::int64_t extents[3] = {a, b, c};
    // The rank comes from which extents are non-negative. For example, (5, -1, -1) gives shape
    // (5,) and (2, 3, 4) gives a cube.
    const Py_ssize_t ndim = c >= 0 ? 3 : b >= 0 ? 2 : 1;
    Ref shape(PyTuple_New(ndim));
    if (!shape) return nullptr;
    for (Py_ssize_t d = 0; d < ndim; ++d) {
        PyObject *extent = PyLong_FromLongLong(extents[d]);
        if (!extent) return nullptr;
        // PyTuple_SET_ITEM steals the new integer, so shape owns it.
        PyTuple_SET_ITEM(shape.get(), d, extent);
    }
    PyObject *argv[2] = {shape.get(), dtype.get()};
    return PyObject_Vectorcall(fn.get(), argv, 1, g_kw_dtype);
}

PyObject *Call::zeros(std::int64_t a, std::int64_t b, std::int64_t c) const
{
    return alloc(g_str_zeros, a, b, c);
}

PyObject *Call::empty(std::int64_t a, std::int64_t b, std::int64_t c) const
{
    return alloc(g_str_empty, a, b, c);
}

PyObject *Call::empty_like(PyObject *x) const
{
    Ref np = this->np();
    if (!np) return nullptr;
    Ref fn(PyObject_GetAttr(np.get(), g_str_empty_like));
    if (!fn) return nullptr;
    return PyObject_CallOneArg(fn.get(), x);
}

bool Output::allocate(const Call &c, PyObject *name, std::int64_t d0, std::int64_t d1,
                      std::int64_t d2)
{
    array_.reset(c.alloc(name, d0, d1, d2));
    // The view kind follows the same rule as the shape in alloc, so a result of the requested rank
    // always matches its view kind.
    const ViewKind kind = d2 >= 0 ? ViewKind::F64Cube
                          : d1 >= 0 ? ViewKind::F64Matrix
                                    : ViewKind::F64Vector;
    return array_ && view_.acquire_shaped(array_.get(), kind, d0, d1, d2);
}

bool Output::zeros(const Call &c, std::int64_t d0, std::int64_t d1, std::int64_t d2)
{
    return allocate(c, g_str_zeros, d0, d1, d2);
}

bool Output::empty(const Call &c, std::int64_t d0, std::int64_t d1, std::int64_t d2)
{
    return allocate(c, g_str_empty, d0, d1, d2);
}

PyObject *Call::flat(PyObject *x) const
{
    // x is passed as self in argv[0], making this x.reshape(-1).
    PyObject *argv[2] = {x, g_minus_one};
    return PyObject_VectorcallMethod(g_str_reshape, argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr);
}

PyObject *Call::empty_i64(std::int64_t a) const
{
    // Made once per process on first use, and reused by every later call.
    static PyObject *const str_int64 = PyUnicode_InternFromString("int64");
    if (!str_int64) return nullptr;
    return alloc(g_str_empty, a, -1, -1, str_int64);
}

bool Call::nan(double *out) const
{
    static PyObject *const str_nan = PyUnicode_InternFromString("nan");
    if (!str_nan) return false;
    Ref np = this->np();
    if (!np) return false;
    Ref value(PyObject_GetAttr(np.get(), str_nan));
    if (!value) return false;
    *out = PyFloat_AsDouble(value.get());
    // np.nan is read once per call, with the same -1.0 error test as to_f64_slow.
    return !(*out == -1.0 && PyErr_Occurred());
}

bool shape_item(PyObject *obj, int i, std::int64_t *out)
{
    Ref shape(PyObject_GetAttrString(obj, "shape"));
    if (!shape) return false;
    // A non-integer extent fails through to_i64 with its TypeError.
    Ref item(PySequence_GetItem(shape.get(), i));
    return item && to_i64(item.get(), out);
}

// ---- module lifecycle ------------------------------------------------------------------------

namespace {

PyObject *create(PyObject *spec, PyModuleDef *)
{
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    // The first creation records the interpreter. If the id lookup itself failed, it returns null
    // with the error that lookup set.
    if (g_interpreter == -1) {
        g_interpreter = id;
        if (id == -1) return nullptr;
    } else if (g_interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // A second create in the same interpreter returns the module already made, with a new
    // reference.
    if (g_module) {
        Py_INCREF(g_module);
        return g_module;
    }
    Ref name(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject *dict = PyModule_GetDict(module.get());
    // Each spec attribute is copied to its module attribute. For example, spec.origin becomes
    // __file__.
    static const char *const copies[4][2] = {{"loader", "__loader__"},
                                             {"origin", "__file__"},
                                             {"parent", "__package__"},
                                             {"submodule_search_locations", "__path__"}};
    for (const auto &pair : copies) {
        PyObject *value = PyObject_GetAttrString(spec, pair[0]);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            continue;
        }
        Ref held(value);
        // __path__ is set only for a spec that has search locations, so a plain module does not
        // look like a package.
        if (std::strcmp(pair[1], "__path__") == 0 && value == Py_None) continue;
        if (PyDict_SetItemString(dict, pair[1], value) < 0) return nullptr;
    }
    return module.release();
}

PyObject *intern(const char *s) { return PyUnicode_InternFromString(s); }

// Builds a default value from its Python literal (True, False, None, an int or a float).
PyObject *literal(const char *text)
{
    if (!std::strcmp(text, "True")) Py_RETURN_TRUE;
    if (!std::strcmp(text, "False")) Py_RETURN_FALSE;
    if (!std::strcmp(text, "None")) Py_RETURN_NONE;
    // Any '.', 'e', 'E' or 'n' makes a float. For example, "1e-3", "0.5" and "nan" become floats,
    // while "42" and "-1" become ints.
    if (std::strpbrk(text, ".eEn")) {
        Ref s(PyUnicode_FromString(text));
        return s ? PyFloat_FromString(s.get()) : nullptr;
    }
    // Base 10 only; text that is no integer returns null with ValueError.
    return PyLong_FromString(text, nullptr, 10);
}

// The function's doc with a leading text signature, so that inspect.signature works.
const char *signature_doc(const Function &fn)
{
    std::string doc = std::string(fn.name) + "(";
    for (int i = 0; i < fn.nparams; ++i) {
        if (i) doc += ", ";
        doc += fn.params[i].name;
        if (fn.params[i].default_literal) doc += std::string("=") + fn.params[i].default_literal;
    }
    doc += ")\n--\n\n";
    doc += fn.doc;
    // The string is heap-allocated and never freed, because the method table keeps its pointer for
    // the life of the process.
    return (new std::string(std::move(doc)))->c_str();
}

bool prepare(Function &fn)
{
    // The parentheses zero-fill both arrays, so a parameter without a default has a null entry, as
    // dispatch expects.
    fn.names = new PyObject *[fn.nparams]();
    fn.defaults = new PyObject *[fn.nparams]();
    fn.qualified = new std::string(std::string(g_spec->dotted) + "." + fn.name);
    fn.nrequired = 0;
    fn.converts = false;
    for (int i = 0; i < fn.nparams; ++i) {
        if (!(fn.names[i] = intern(fn.params[i].name))) return false;
        if (fn.params[i].kind != Kind::Object) fn.converts = true;
        if (fn.params[i].default_literal) {
            if (!(fn.defaults[i] = literal(fn.params[i].default_literal))) return false;
        } else {
            // nrequired ends as one past the last parameter without a default. For example, (a,
            // b=1, c) gives 3.
            fn.nrequired = i + 1;
        }
    }
    return true;
}

int exec_steps(PyObject *module, bool *strings_ready)
{
    g_builtins = PyImport_ImportModule("builtins");
    if (!g_builtins || PyModule_AddObjectRef(module, "__builtins__", g_builtins) < 0) return -1;

    // Py_Version packs the running version with the major number in its top byte and the minor in
    // the next one.
    const unsigned long runtime = Py_Version;
    const int major = static_cast<int>((runtime >> 24) & 0xff);
    const int minor = static_cast<int>((runtime >> 16) & 0xff);
    if (major != KVN_COMPILED_PY_MAJOR || minor != KVN_COMPILED_PY_MINOR) {
        char message[200];
        PyOS_snprintf(message, sizeof message,
                      "compile time Python version %d.%d of module '%.100s' %s runtime version "
                      "%d.%d",
                      KVN_COMPILED_PY_MAJOR, KVN_COMPILED_PY_MINOR, g_spec->dotted,
                      "does not match", major, minor);
        // A mismatch only warns, but a warnings filter set to "error" turns it into an import
        // failure.
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) < 0) return -1;
    }

    // String constants.
    if (!(g_str_np = intern("np")) || !(g_str_ascontiguousarray = intern("ascontiguousarray")) ||
        !(g_str_float64 = intern("float64")) || !(g_str_zeros = intern("zeros")) ||
        !(g_str_empty = intern("empty")) || !(g_str_empty_like = intern("empty_like")) ||
        !(g_str_reshape = intern("reshape")))
        return -1;
    // Every function is prepared before any method object exists, because dispatch relies on its
    // interned names, defaults and qualified name.
    for (Function *const *f = g_spec->functions; *f; ++f)
        if (!prepare(**f)) return -1;
    *strings_ready = true;

    // Cached objects and function types.
    if (!(g_kw_dtype = Py_BuildValue("(N)", intern("dtype"))) ||
        !(g_minus_one = PyLong_FromLong(-1)))
        return -1;
    std::size_t count = 0;
    for (Function *const *f = g_spec->functions; *f; ++f) ++count;
    // Never freed: each function object built below keeps a pointer into this array.
    auto *methods = new PyMethodDef[count + 1]();
    for (std::size_t i = 0; i < count; ++i) {
        Function &fn = *g_spec->functions[i];
        // The entry is cast through a plain function pointer to PyCFunction. METH_FASTCALL |
        // METH_KEYWORDS tells Python the real fastcall signature.
        methods[i] = {fn.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn.entry)),
                      METH_FASTCALL | METH_KEYWORDS, signature_doc(fn)};
    }

    PyObject *sys_modules = PyImport_GetModuleDict();
    Ref dotted(PyUnicode_FromString(g_spec->dotted));
    if (!dotted) return -1;
    const int have = PyDict_Contains(sys_modules, dotted.get());
    if (have < 0) return -1;
    // The module is put in sys.modules only when that name is absent, so an entry placed there by
    // the import system is left as it is.
    if (!have && PyDict_SetItem(sys_modules, dotted.get(), module) < 0) return -1;

    // The module's own statements.
    if (g_spec->imports_numpy) {
        // Binding np in the module is what Call::np finds first.
        Ref numpy(PyImport_ImportModule("numpy"));
        if (!numpy || PyModule_AddObjectRef(module, "np", numpy.get()) < 0) return -1;
        PyObject *ndarray = PyObject_GetAttrString(numpy.get(), "ndarray");
        if (!ndarray) return -1;
        // The reference from GetAttr is kept for the life of the process in g_ndarray. A non-type
        // leaves the ndarray fast path off.
        if (PyType_Check(ndarray)) g_ndarray = reinterpret_cast<PyTypeObject *>(ndarray);
    }
    // Module constants run after np is bound and before the functions are added.
    if (g_spec->constants && g_spec->constants(module) < 0) return -1;
    Ref modname(PyModule_GetNameObject(module));
    if (!modname) return -1;
    for (std::size_t i = 0; i < count; ++i) {
        Ref fn(PyCFunction_NewEx(&methods[i], module, modname.get()));
        if (!fn || PyModule_AddObjectRef(module, methods[i].ml_name, fn.get()) < 0) return -1;
    }
    // An empty __test__ dict is added as a module attribute.
    Ref test(PyDict_New());
    if (!test || PyModule_AddObjectRef(module, "__test__", test.get()) < 0) return -1;
    return 0;
}

int exec(PyObject *module)
{
    // Running exec again on the same module succeeds without doing anything. A different module
    // object is refused, because the state above is per process.
    if (g_module) {
        if (g_module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     g_spec->name);
        return -1;
    }
    // Set before the steps run, so that lookups through g_module work while constants are being
    // built.
    g_module = module;
    Py_INCREF(g_module);
    bool strings_ready = false;
    if (exec_steps(module, &strings_ready) == 0) return 0;

    // A failure after the string constants and function tables are ready gets an "init <dotted
    // name>" traceback frame. Either way g_module is cleared, so a later exec starts afresh.
    if (strings_ready) {
        const std::string where = std::string("init ") + g_spec->dotted;
        _PyTraceback_Add(where.c_str(), short_source(g_spec->source), 1);
    }
    Py_CLEAR(g_module);
    return -1;
}

}  // namespace

// Multi-phase initialisation: it records the spec and returns the definition, and Python then
// calls create and exec.
PyObject *module_init(const ModuleSpec &spec)
{
    g_spec = &spec;
    g_slots[0] = {Py_mod_create, reinterpret_cast<void *>(&create)};
    g_slots[1] = {Py_mod_exec, reinterpret_cast<void *>(&exec)};
    g_slots[2] = {0, nullptr};
    g_def.m_name = spec.name;
    g_def.m_doc = spec.doc;
    // m_size 0 means the module object keeps no state of its own; everything lives in the statics
    // of this file.
    g_def.m_size = 0;
    g_def.m_methods = nullptr;
    g_def.m_slots = g_slots;
    return PyModuleDef_Init(&g_def);
}

}  // namespace kvn::py
