// _bulkio.cpp - quovrapy._bulkio: bulk model loading from buffer objects.
//
// Owns: the argument checks (_check_view, _check_bytes, the access range of the column
// arrays, _load_model_check_args, _add_qp_terms_check_args, _check_platform) and the two
// entry points _load_model_memoryview and _add_qp_terms_memoryview, which hand the
// callers' buffers to the solver library without copying a single element.
// Does not own: the models it creates (a new Model takes each over at once), environments,
// or anything in the library; the module keeps no state beyond the objsense default.
#include "runtime/buffer.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/module.h"

#include "capi.h"
#include "zevodovar130.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

using rt::Args;
using rt::Ref;

namespace {

rt::Globals g_globals;
quovrapy_ptr_fn g_ptr;
quovrapy_wrapptr_fn g_wrapptr;
quovrapy_errormsg_fn g_env_errormsg;
quovrapy_errormsg_fn g_model_errormsg;

// ---------------------------------------------------------------- buffers

// The three element types the library reads; `formats` is matched the way the checks
// match a view's format (a substring test), the C type's width is `itemsize`.
struct DType {
    const char *name;
    const char *formats;
    Py_ssize_t itemsize;
};
const DType kInt32{"int32", "il", 4};
const DType kUInt64{"uint64", "ILQ", 8};
const DType kFloat64{"float64", "fd", 8};

// "'name' (type <class 'list'>)": the argument as messages show it.
Ref name_and_type(const char *name, PyObject *obj) {
    Ref type = Ref::steal(PyObject_Str((PyObject *)Py_TYPE(obj)));
    return Ref::steal(PyUnicode_FromFormat("'%s' (type %U)", name, type.get()));
}

[[noreturn]] void raise_text(PyObject *exc, Ref text) {
    PyErr_SetObject(exc, text.get());
    rt::raise();
}

// Exports obj's buffer as memoryview() would. An object without one raises TypeError
// "... cannot be cast to a view" chained to the buffer layer's TypeError; any other
// error passes unchanged.
void open_view(rt::BufferView &v, const char *name, PyObject *obj) {
    if (v.try_acquire(obj, PyBUF_FULL_RO)) return;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) rt::raise();
    // The type's str() may run Python code, which must not see the pending error: it is set
    // aside while the text is built (a failure there replaces it).
    rt::CaughtError caught;
    Ref prefix = name_and_type(name, obj);
    Ref text = Ref::steal(PyUnicode_FromFormat("%U cannot be cast to a view", prefix.get()));
    caught.raise_from(PyExc_TypeError, text.get());
}

[[noreturn]] void raise_dtype(const char *name, const DType &dt) {
    rt::raisef(PyExc_ValueError, "'%s' array must be %s data type", name, dt.name);
}
[[noreturn]] void raise_ndim(const char *name) { rt::raisef(PyExc_ValueError, "'%s' array must be 1 dimensional", name); }
[[noreturn]] void raise_contiguous(const char *name) {
    rt::raisef(PyExc_ValueError, "'%s' array must be C-contiguous", name);
}
[[noreturn]] void raise_length(const char *fmt, const char *name, PyObject *length) {
    Ref text = Ref::steal(PyObject_Str(length));
    Ref msg = Ref::steal(PyUnicode_FromFormat(fmt, name, text.get()));
    raise_text(PyExc_ValueError, msg);
}

// Python's `len(view) != length` with the caller's own length object.
bool length_differs(Py_ssize_t n, PyObject *length) {
    Ref have = rt::from_ssize(n);
    return rt::check(PyObject_RichCompareBool(have.get(), length, Py_NE)) != 0;
}

// One numeric argument: element type first, then dimensions, layout and length. The view
// is released before returning; the result is its length.
Py_ssize_t check_view(const char *name, PyObject *obj, const char *dtype, PyObject *length) {
    rt::BufferView v;
    open_view(v, name, obj);
    const DType *dt = nullptr;
    for (const DType *cand : {&kInt32, &kUInt64, &kFloat64})
        if (std::strcmp(dtype, cand->name) == 0) {
            dt = cand;
            break;
        }
    if (!dt) {
        Ref r = Ref::steal(PyUnicode_FromString(dtype));
        Ref rep = Ref::steal(PyObject_Repr(r.get()));
        raise_text(PyExc_ValueError, Ref::steal(PyUnicode_FromFormat("Invalid arguments to _check_view: dtype=%U", rep.get())));
    }
    // A substring test, as `format in "il"` is: prefixed formats such as "<d" fail.
    if (!std::strstr(dt->formats, v.format()) || v.itemsize() != dt->itemsize) raise_dtype(name, *dt);
    if (v.ndim() != 1) raise_ndim(name);
    if (!PyBuffer_IsContiguous(&v.get(), 'A')) raise_contiguous(name);
    Py_ssize_t n = v.shape(0);
    if (length != Py_None && length_differs(n, length))
        raise_length("'%s' array must have length %U", name, length);
    return n;
}

void check_bytes(const char *name, PyObject *obj, PyObject *length) {
    if (!PyBytes_Check(obj) && !PyByteArray_Check(obj)) {
        Ref prefix = name_and_type(name, obj);
        raise_text(PyExc_TypeError, Ref::steal(PyUnicode_FromFormat("%U must have type 'bytes'", prefix.get())));
    }
    if (length_differs(PyObject_Length(obj), length)) raise_length("'%s' must have length %U", name, length);
}

// A typed, read-only, C-contiguous view handed to the library; None gives a null pointer.
// The element format must be one of the C type's single codes, as the checks accept it (no
// byte-order prefix), so nothing the checks refuse reaches the library unchecked either.
struct TypedView {
    rt::BufferView v;
    const void *ptr = nullptr;
    Py_ssize_t len = 0;
    bool present = false;

    void open(const char *name, PyObject *obj, const DType &dt) {
        if (obj == Py_None) return;
        open_view(v, name, obj);
        const char *f = v.format();
        if (f[0] == '\0' || f[1] != '\0' || !std::strchr(dt.formats, f[0]) || v.itemsize() != dt.itemsize)
            raise_dtype(name, dt);
        if (v.ndim() != 1) raise_ndim(name);
        if (!PyBuffer_IsContiguous(&v.get(), 'C')) raise_contiguous(name);
        len = v.shape(0);
        // An empty buffer may export no memory at all; the library still gets a valid
        // address, so that only an absent argument reaches it as null.
        static const double empty_slot = 0.0;
        ptr = v.data() ? v.data() : (const void *)&empty_slot;
        present = true;
    }
    template <class T>
    const T *as() const {
        return static_cast<const T *>(ptr);
    }
};

// A byte-string argument (bytes or bytearray), held as an export for the call.
struct ByteView {
    rt::BufferView v;
    const char *ptr = nullptr;
    Py_ssize_t len = 0;

    // The model name is read as a C string: one with a NUL inside would silently name
    // another model.
    void refuse_embedded_nul(const char *what) const {
        if (ptr) rt::refuse_embedded_nul(ptr, len, what);
    }
    void open(const char *name, PyObject *obj) {
        if (!PyBytes_Check(obj) && !PyByteArray_Check(obj)) {
            Ref prefix = name_and_type(name, obj);
            raise_text(PyExc_TypeError, Ref::steal(PyUnicode_FromFormat("%U must have type 'bytes'", prefix.get())));
        }
        v.acquire(obj, PyBUF_SIMPLE);
        // Both types keep a NUL after their contents, so the pointer is also a C string.
        ptr = PyBytes_Check(obj) ? PyBytes_AS_STRING(obj) : PyByteArray_AS_STRING(obj);
        len = v.len();
    }
};

// Python integer to C int, refusing what does not fit instead of truncating it.
int to_c_int(PyObject *obj) {
    Ref idx = Ref::steal(PyNumber_Index(obj));
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(idx.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) rt::raise();
    if (overflow > 0 || value > INT_MAX) rt::raise(PyExc_OverflowError, "signed integer is greater than maximum");
    if (overflow < 0 || value < INT_MIN) rt::raise(PyExc_OverflowError, "signed integer is less than minimum");
    return (int)value;
}

double to_c_double(PyObject *obj) {
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) rt::raise();
    return d;
}

// ---------------------------------------------------------------- access range

// The span (start, end) of vind/vval positions the columns address: start = min(0, vbeg[i]),
// end = max(-1, vbeg[i] + vlen[i] - 1), with vbeg entries read as signed 64-bit values. A
// column end that does not fit in 64 bits saturates, so a huge vbeg entry is reported out
// of bounds instead of wrapping around into range.
struct Range {
    int64_t start, end;
};
Range access_range(const uint64_t *pb, const int32_t *pl, Py_ssize_t n) {
    Range r{0, -1};
    for (Py_ssize_t i = 0; i < n; i++) {
        int64_t s = (int64_t)pb[i];  // two's complement: 2^63 and above read as negative
        int64_t d = (int64_t)pl[i] - 1;
        int64_t e;
        if (d > 0 && s > INT64_MAX - d)
            e = INT64_MAX;
        else if (d < 0 && s < INT64_MIN - d)
            e = INT64_MIN;
        else
            e = s + d;
        if (s < r.start) r.start = s;
        if (e > r.end) r.end = e;
    }
    return r;
}

// The columns 0..ncols-1 of the views address only positions below `nnz`.
void check_access_range(const TypedView &vbeg, const TypedView &vlen, Py_ssize_t ncols, Py_ssize_t nnz) {
    Range r = access_range(vbeg.as<uint64_t>(), vlen.as<int32_t>(), ncols);
    if (r.start < 0 || r.end >= (int64_t)nnz) rt::raise(PyExc_ValueError, "Out of bounds access on 'vind' and/or 'vval'");
}

// `value > QVR.MAXINT`, read from the constants class at each call.
void check_maxint(const char *name, PyObject *value) {
    Ref maxint = RT_GLOBAL(g_globals, "QVR").attr("MAXINT");
    if (rt::check(PyObject_RichCompareBool(value, maxint.get(), Py_GT))) {
        Ref text = Ref::steal(PyObject_Str(maxint.get()));
        raise_text(PyExc_ValueError, Ref::steal(PyUnicode_FromFormat("'%s' cannot be greater than %U", name, text.get())));
    }
}

// ---------------------------------------------------------------- module functions

const char kCheckPlatformDoc[] =
    "Check that the C types the bulk loader hands to the library have the widths\n"
    "of the buffers it reads (8-byte double, 4-byte int, 8-byte size_t).\n"
    "Returns None; raises RuntimeError on a platform where they differ.";

[[noreturn]] void raise_platform(const char *what, size_t have, size_t want) {
    rt::raisef(PyExc_RuntimeError, "Platform issue: sizeof(%s) = %d, expected %d", what, (int)have, (int)want);
}

PyObject *check_platform(const Args &) {
    if (sizeof(double) != 8) raise_platform("double", sizeof(double), 8);
    if (sizeof(int) != 4) raise_platform("int", sizeof(int), 4);
    if (sizeof(ptrdiff_t) != sizeof(size_t)) raise_platform("ptrdiff_t", sizeof(ptrdiff_t), sizeof(size_t));
    if (sizeof(size_t) != 8) raise_platform("size_t", sizeof(size_t), 8);
    Py_RETURN_NONE;
}

const char kLoadCheckDoc[] =
    "Careful type checks, with error messages that name the faulty argument, of\n"
    "every argument of _load_model_memoryview (the same keywords, without env and\n"
    "check). Returns None when the arguments are fit to be handed to the library.\n"
    "modelname, objsense and objcon are accepted but not examined.";

// Parameter order of _load_model_check_args.
enum { kNumvars, kNumconstrs, kSense, kRhs, kVbeg, kVlen, kVind, kVval, kModelname, kObjsense, kObjcon, kObj, kLb, kUb,
       kVtype, kNumLoadArgs };

PyObject *load_model_check_args(const Args &a) {
    check_maxint("numvars", a[kNumvars]);
    check_maxint("numconstrs", a[kNumconstrs]);
    if (a[kObj] != Py_None) check_view("obj", a[kObj], "float64", a[kNumvars]);
    if (a[kLb] != Py_None) check_view("lb", a[kLb], "float64", a[kNumvars]);
    if (a[kUb] != Py_None) check_view("ub", a[kUb], "float64", a[kNumvars]);
    if (a[kVtype] != Py_None) check_bytes("vtype", a[kVtype], a[kNumvars]);
    check_view("rhs", a[kRhs], "float64", a[kNumconstrs]);
    check_view("vbeg", a[kVbeg], "uint64", a[kNumvars]);
    check_view("vlen", a[kVlen], "int32", a[kNumvars]);
    check_bytes("sense", a[kSense], a[kNumconstrs]);
    Py_ssize_t nind = check_view("vind", a[kVind], "int32", Py_None);
    Py_ssize_t nval = check_view("vval", a[kVval], "float64", Py_None);
    if (nval != nind) rt::raise(PyExc_ValueError, "'vind' and 'vval' must be the same length");
    TypedView b, l;
    b.open("vbeg", a[kVbeg], kUInt64);
    l.open("vlen", a[kVlen], kInt32);
    check_access_range(b, l, b.len < l.len ? b.len : l.len, nind);
    Py_RETURN_NONE;
}

const char kQpCheckDoc[] =
    "Careful type checks, with error messages that name the faulty argument, of\n"
    "the arguments of _add_qp_terms_memoryview. Returns None when they are fit to\n"
    "be handed to the library.";

PyObject *add_qp_terms_check_args(const Args &a) {
    check_maxint("numqnz", a[0]);
    check_view("qcol", a[2], "int32", a[0]);
    check_view("qrow", a[1], "int32", a[0]);
    check_view("qval", a[3], "float64", a[0]);
    Py_RETURN_NONE;
}

// The raw handle behind obj.<attr> (an environment's or a model's), read at each use.
void *handle_of(PyObject *obj, const char *attr) {
    Ref wrapped = Ref::borrow(obj).attr(attr);
    return rt::unwrap(g_ptr, wrapped.get());
}

// A nonzero library status as QuovraError(status, message); `message` is a new reference.
[[noreturn]] void raise_status(int status, PyObject *message) {
    Ref msg = Ref::steal(message);
    rt::raise_quovra(g_globals, rt::from(status), msg);
}

// Without the checks, the constant-time guards that keep the library inside the caller's
// memory: a required array must be there and no array shorter than its count implies.
// They raise what the checks would raise for the same argument.
void guard_present(const char *name, PyObject *obj, const TypedView &v) {
    if (v.present) return;
    Ref prefix = name_and_type(name, obj);
    raise_text(PyExc_TypeError, Ref::steal(PyUnicode_FromFormat("%U cannot be cast to a view", prefix.get())));
}
void guard_length(const char *name, Py_ssize_t have, int need, PyObject *count, bool array) {
    if (have >= (Py_ssize_t)need) return;
    raise_length(array ? "'%s' array must have length %U" : "'%s' must have length %U", name, count);
}

const char kLoadDoc[] =
    "Python memoryview interface to QVRloadmodel. Intended for internal\n"
    "use only; direct calls are at the caller's own risk.\n"
    "\n"
    "This function does no copying or conversion of input data. Numeric\n"
    "arrays must have the correct type (given below) and may be of any array\n"
    "type supporting Python's buffer interface (NumPy arrays, arrays of the\n"
    "standard library's array module, ...). Character arrays and strings\n"
    "must be encoded as bytes. With check=True every argument first gets\n"
    "careful type checks with nice error messages.\n"
    "\n"
    "Returns a Model in the state of a model just read from a file: no\n"
    "variable or constraint handle objects have been created yet, which\n"
    "avoids their overhead.\n"
    "\n"
    "Arguments:\n"
    "  env: an active environment (Env)\n"
    "  numvars: number of variables\n"
    "  numconstrs: number of constraints\n"
    "  sense: byte string of constraint sense characters ('<', '>', '=')\n"
    "  rhs: right-hand sides of the constraints (float64)\n"
    "  vbeg: per column, start position in vind/vval (uint64)\n"
    "  vlen: per column, number of nonzeros (int32)\n"
    "  vind: row indices of the nonzeros (int32)\n"
    "  vval: coefficients of the nonzeros (float64)\n"
    "  modelname: model name, bytes (optional)\n"
    "  objsense: objective sense (default QVR.MINIMIZE)\n"
    "  objcon: objective constant (default 0)\n"
    "  obj: linear objective coefficients (float64, optional, default 0)\n"
    "  lb: lower bounds of the variables (float64, optional, default 0)\n"
    "  ub: upper bounds of the variables (float64, optional, default infinity)\n"
    "  vtype: byte string of variable type characters ('C', 'I', 'B', 'S', 'N')\n"
    "         (optional)\n"
    "  check: False switches off the argument checks (default True)";


PyObject *load_model_memoryview(const Args &a) {
    // env first, then the parameters in the order of _load_model_check_args, then check.
    PyObject *env = a[0];
    auto arg = [&](int k) { return a[k + 1]; };

    if (!Ref::borrow(env).isinstance(RT_GLOBAL(g_globals, "Env")))
        rt::raise(PyExc_TypeError, "'env' must be an Env object");
    bool checked = Ref::borrow(a[kNumLoadArgs + 1]).truth();
    if (checked) {
        Ref f = RT_GLOBAL(g_globals, "_load_model_check_args");
        f.call_kw(RT_KWNAMES("numvars", "numconstrs", "sense", "rhs", "vbeg", "vlen", "vind", "vval", "modelname",
                             "objsense", "objcon", "obj", "lb", "ub", "vtype"),
                  arg(kNumvars), arg(kNumconstrs), arg(kSense), arg(kRhs), arg(kVbeg), arg(kVlen), arg(kVind),
                  arg(kVval), arg(kModelname), arg(kObjsense), arg(kObjcon), arg(kObj), arg(kLb), arg(kUb),
                  arg(kVtype));
    }
    void *envp = handle_of(env, "_cenv");

    TypedView obj, lb, ub, rhs, vbeg, vlen, vind, vval;
    obj.open("obj", arg(kObj), kFloat64);
    lb.open("lb", arg(kLb), kFloat64);
    ub.open("ub", arg(kUb), kFloat64);
    rhs.open("rhs", arg(kRhs), kFloat64);
    vbeg.open("vbeg", arg(kVbeg), kUInt64);
    vlen.open("vlen", arg(kVlen), kInt32);
    vind.open("vind", arg(kVind), kInt32);
    vval.open("vval", arg(kVval), kFloat64);
    ByteView sense, modelname, vtype;
    sense.open("sense", arg(kSense));
    if (arg(kModelname) != Py_None) {
        modelname.open("modelname", arg(kModelname));
        modelname.refuse_embedded_nul("modelname");
    }
    if (arg(kVtype) != Py_None) vtype.open("vtype", arg(kVtype));
    int numvars = to_c_int(arg(kNumvars));
    int numconstrs = to_c_int(arg(kNumconstrs));
    int objsense = to_c_int(arg(kObjsense));
    double objcon = to_c_double(arg(kObjcon));

    // Presence and counts only, in the order the checks take the arguments: constant time,
    // and silent for every caller that keeps the promise the checks would enforce. Whether
    // vind/vval cover what vbeg/vlen address stays the caller's promise when unchecked.
    PyObject *nv = arg(kNumvars), *nc = arg(kNumconstrs);
    if (obj.present) guard_length("obj", obj.len, numvars, nv, true);
    if (lb.present) guard_length("lb", lb.len, numvars, nv, true);
    if (ub.present) guard_length("ub", ub.len, numvars, nv, true);
    if (vtype.ptr) guard_length("vtype", vtype.len, numvars, nv, false);
    guard_present("rhs", arg(kRhs), rhs);
    guard_length("rhs", rhs.len, numconstrs, nc, true);
    guard_present("vbeg", arg(kVbeg), vbeg);
    guard_length("vbeg", vbeg.len, numvars, nv, true);
    guard_present("vlen", arg(kVlen), vlen);
    guard_length("vlen", vlen.len, numvars, nv, true);
    guard_length("sense", sense.len, numconstrs, nc, false);
    guard_present("vind", arg(kVind), vind);
    guard_present("vval", arg(kVval), vval);

    // The conversions above and the handle read below may run Python code (__index__,
    // __float__, a _cenv property) that disposes the environment or rewrites the held
    // buffers: the handle is read again after them, and what the checks judged of the
    // buffers' contents is judged again right before the call.
    envp = handle_of(env, "_cenv");
    if (checked) check_access_range(vbeg, vlen, numvars, vind.len < vval.len ? vind.len : vval.len);
    modelname.refuse_embedded_nul("modelname");

    QVRmodel *model = nullptr;
    int status = QVRXloadmodel((QVRenv *)envp, &model, modelname.ptr, numvars, numconstrs, objsense, objcon,
                               obj.as<double>(), sense.ptr, rhs.as<double>(), vbeg.as<size_t>(), vlen.as<int>(),
                               vind.as<int>(), vval.as<double>(), lb.as<double>(), ub.as<double>(), vtype.ptr,
                               nullptr, nullptr);
    if (status != 0) raise_status(status, g_env_errormsg(envp));

    Ref wrapped = Ref::steal(g_wrapptr(model));
    return RT_GLOBAL(g_globals, "Model").call_kw(RT_KWNAMES("cmodel", "env"), wrapped, env).release();
}

const char kQpDoc[] =
    "Python memoryview interface to QVRaddqpterms. Intended for internal\n"
    "use only; direct calls are at the caller's own risk.\n"
    "\n"
    "This function does no copying or conversion of input data. Numeric\n"
    "arrays must have the correct type (given below) and may be of any array\n"
    "type supporting Python's buffer interface (NumPy arrays, arrays of the\n"
    "standard library's array module, ...). With check=True every argument\n"
    "first gets careful type checks with nice error messages.\n"
    "\n"
    "Returns None. The model is not updated after the terms are added.\n"
    "\n"
    "Arguments:\n"
    "  model: an active Model\n"
    "  numqnz: number of quadratic terms\n"
    "  qrow: row indices of the Q matrix in coordinate form (int32)\n"
    "  qcol: column indices of the Q matrix in coordinate form (int32)\n"
    "  qval: nonzero coefficients of the Q matrix in coordinate form (float64)\n"
    "  check: False switches off the argument checks (default True)";

PyObject *add_qp_terms_memoryview(const Args &a) {
    PyObject *model = a[0], *numqnz = a[1], *qrow = a[2], *qcol = a[3], *qval = a[4];
    if (!Ref::borrow(model).isinstance(RT_GLOBAL(g_globals, "Model")))
        rt::raise(PyExc_TypeError, "'model' must be an Model object");
    if (Ref::borrow(a[5]).truth()) {
        Ref f = RT_GLOBAL(g_globals, "_add_qp_terms_check_args");
        f.call_kw(RT_KWNAMES("numqnz", "qrow", "qcol", "qval"), numqnz, qrow, qcol, qval);
    }
    void *modelp = handle_of(model, "_cmodel");

    TypedView row, col, val;
    row.open("qrow", qrow, kInt32);
    col.open("qcol", qcol, kInt32);
    val.open("qval", qval, kFloat64);
    int n = to_c_int(numqnz);
    // Unchecked, no array may be absent or shorter than the term count (same order and
    // texts as the checks); with no terms the arrays are not read and may be None.
    if (n > 0) {
        guard_present("qcol", qcol, col);
        guard_length("qcol", col.len, n, numqnz, true);
        guard_present("qrow", qrow, row);
        guard_length("qrow", row.len, n, numqnz, true);
        guard_present("qval", qval, val);
        guard_length("qval", val.len, n, numqnz, true);
    }
    // __index__ of the count may have disposed the model: read its handle again.
    modelp = handle_of(model, "_cmodel");

    int status = QVRaddqpterms((QVRmodel *)modelp, n, row.as<int>(), col.as<int>(), val.as<double>());
    if (status != 0) raise_status(status, g_model_errormsg(modelp));
    Py_RETURN_NONE;
}

rt::FuncDef g_check_platform{"_check_platform", "", check_platform, kCheckPlatformDoc};
rt::FuncDef g_load_check{"_load_model_check_args",
                         "*, numvars, numconstrs, sense, rhs, vbeg, vlen, vind, vval, modelname, objsense, objcon, "
                         "obj, lb, ub, vtype",
                         load_model_check_args, kLoadCheckDoc};
rt::FuncDef g_load{"_load_model_memoryview",
                   "*, env, numvars, numconstrs, sense, rhs, vbeg, vlen, vind, vval, modelname=None, objsense, "
                   "objcon=0.0, obj=None, lb=None, ub=None, vtype=None, check=True",
                   load_model_memoryview, kLoadDoc};
rt::FuncDef g_qp_check{"_add_qp_terms_check_args", "numqnz, qrow, qcol, qval", add_qp_terms_check_args, kQpCheckDoc};
rt::FuncDef g_qp{"_add_qp_terms_memoryview", "*, model, numqnz, qrow, qcol, qval, check=True", add_qp_terms_memoryview,
                 kQpDoc};

void bulkio_body(PyObject *m) {
    g_globals.attach(m);
    g_ptr = rt::import_function<quovrapy_ptr_fn>("quovrapy._auxfns", "_ptr", QUOVRAPY_SIG_PTR);
    g_wrapptr = rt::import_function<quovrapy_wrapptr_fn>("quovrapy._auxfns", "_wrapptr", QUOVRAPY_SIG_WRAPPTR);
    g_env_errormsg =
        rt::import_function<quovrapy_errormsg_fn>("quovrapy._errkit", "_get_env_errormsg_string", QUOVRAPY_SIG_ERRORMSG);
    g_model_errormsg = rt::import_function<quovrapy_errormsg_fn>("quovrapy._errkit", "_get_model_errormsg_string",
                                                                 QUOVRAPY_SIG_ERRORMSG);
    rt::import_from(m, "quovrapy._nucleus", {"Env"});
    rt::import_from(m, "quovrapy._errkit", {"QuovraError"});
    rt::import_from(m, "quovrapy._problem", {"Model"});
    rt::import_from(m, "quovrapy._qvr", {"QVR"});

    rt::bind_function(m, g_check_platform);
    rt::bind_function(m, g_load_check);
    // The objsense default is QVR.MINIMIZE as it stands now; later changes do not reach it.
    Ref kwdefaults = Ref::steal(PyDict_New());
    Ref minimize = RT_GLOBAL(g_globals, "QVR").attr("MINIMIZE");
    Ref zero = rt::from(0.0);
    const std::pair<const char *, PyObject *> defaults[] = {
        {"modelname", Py_None}, {"objsense", minimize.get()}, {"objcon", zero.get()}, {"obj", Py_None},
        {"lb", Py_None},        {"ub", Py_None},              {"vtype", Py_None},     {"check", Py_True}};
    for (auto &d : defaults) rt::check(PyDict_SetItemString(kwdefaults.get(), d.first, d.second));
    rt::bind_function(m, g_load, kwdefaults.get());
    rt::bind_function(m, g_qp_check);
    rt::bind_function(m, g_qp);
}

}  // namespace

QUOVRAPY_MODULE(_bulkio, bulkio_body)
