// _propio.cpp - quovrapy._propio, the attribute access bridge.
//
// Owns: the eight module functions that carry solver attributes between Python objects
// and the solver library: metadata (_getattrinfo), last error texts (_geterrormsg), single
// reads and writes of a model or one element (_getattr, _setattr), list reads and writes
// in one library call (_gettypedattrlist, _settypedattrlist), prefetch and the attribute
// names of an object kind (_attrlist); the typed value conversions and the mapping of the
// solver's infinity. Does not own: the objects it is given (models, elements and matrix
// handles belong to the package's other modules), the byte encoding of names and strings
// (_stringtobytes / _bytestostring of the helper module), or any judgement of element
// indices in list calls, which is the library's.
#include "runtime/buffer.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/module.h"
#include "runtime/ndarray.h"

#include "capi.h"
#include "zevodovar130.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

using rt::Args;
using rt::Ref;

namespace {

rt::Globals g_globals;
quovrapy_errormsg_fn g_env_errormsg = nullptr;
quovrapy_errormsg_fn g_model_errormsg = nullptr;
quovrapy_ptr_fn g_ptr = nullptr;

// Names the functions use are read from the module namespace at each use (RT_GLOBAL), so a
// replaced helper, constant class or error class is what the next call sees.

// ---------------------------------------------------------------- small Python helpers

bool py_compare(PyObject *a, PyObject *b, int op) {
    Ref r = Ref::steal(PyObject_RichCompare(a, b, op));
    return r.truth();
}

Ref cat(const Ref &a, PyObject *b) { return Ref::steal(PyNumber_Add(a.get(), b)); }
Ref cat(const Ref &a, const char *b) { return cat(a, rt::from(b).get()); }

[[noreturn]] void raise_with(PyObject *exc_type, const Ref &arg) { rt::raise_new(exc_type, arg); }

// "Attribute '<attrname>" + tail, attrname concatenated as a str.
Ref attribute_text(PyObject *attrname, const char *tail) {
    return cat(cat(rt::from("Attribute '"), attrname), tail);
}

// `a, b, c = value`, with Python's own unpacking errors.
struct AttrInfo {
    Ref datatype, objtype, settable;
};
AttrInfo unpack3(const Ref &v) {
    std::vector<Ref> items = rt::unpack(v.get(), 3);
    return {items[0], items[1], items[2]};
}

// ---------------------------------------------------------------- names and handles

// A result of _stringtobytes as the library takes it: a NUL-terminated byte string that no
// Python code can change any more (a bytearray is copied into bytes) and that holds no NUL
// of its own, since the library would read only up to it.
Ref c_bytes(const Ref &b, const char *what) {
    Ref frozen = b;
    if (PyByteArray_Check(b.get()))
        frozen = Ref::steal(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(b.get()), PyByteArray_GET_SIZE(b.get())));
    else if (!PyBytes_Check(b.get()))
        rt::raisef(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(b.get())->tp_name);
    rt::refuse_embedded_nul(PyBytes_AS_STRING(frozen.get()), PyBytes_GET_SIZE(frozen.get()), what);
    return frozen;
}
Ref name_bytes(PyObject *attrname) { return c_bytes(RT_GLOBAL(g_globals, "_stringtobytes")(attrname), "attribute name"); }

char *cstr(PyObject *b) { return PyBytes_AS_STRING(b); }
char *cstr(const Ref &b) { return cstr(b.get()); }

// Raw model handle of obj._cmodel. May be null; see lib_call.
void *model_of(PyObject *obj) {
    Ref cm = Ref::borrow(obj).attr(RT_STR("_cmodel"));
    return rt::unwrap(g_ptr, cm.get());
}

// The bridge never hands a null model to the library: a wrapped pointer without a handle
// is answered as the library answers a null argument, without the call.
template <class F>
int lib_call(void *model, F f) {
    return model ? f() : QVR_ERROR_NULL_ARGUMENT;
}

// ---------------------------------------------------------------- error forms

[[noreturn]] void raise_no_such_attribute(PyObject *obj, PyObject *attrname) {
    Ref typename_ = Ref::borrow(obj).attr(RT_STR("_typename"));
    Ref text = cat(cat(cat(cat(rt::from("'quovrapy."), typename_.get()), "' object has no attribute '"), attrname), "'");
    raise_with(PyExc_AttributeError, text);
}

// The library refuses a model it no longer holds (the handle outlived its model's dispose())
// as an invalid argument, with no message of its own to give.
[[noreturn]] void raise_model_disposed(PyObject *obj, PyObject *attrname) {
    Ref typename_ = Ref::borrow(obj).attr(RT_STR("_typename"));
    Ref text = cat(cat(cat(cat(rt::from("Cannot access attribute '"), attrname), "': the model of this "), typename_.get()),
                   " was disposed");
    raise_with(PyExc_AttributeError, text);
}

[[noreturn]] void raise_library_message(PyObject *obj) {
    Ref msg = RT_GLOBAL(g_globals, "_geterrormsg")(obj);
    raise_with(PyExc_AttributeError, msg);
}

// A data type code with no library function at this level: nothing may be sent or
// returned in its place, so the caller hears of it.
[[noreturn]] void raise_no_function(PyObject *attrname, PyObject *code, const char *what) {
    Ref codetext = Ref::steal(PyObject_Str(code));
    Ref text = cat(cat(cat(attribute_text(attrname, "' of data type "), codetext.get()), " cannot be "), what);
    raise_with(PyExc_AttributeError, text);
}

// ---------------------------------------------------------------- value conversions

// Data type code by Python equality, QVR_DATATYPE_CHAR to QVR_DATATYPE_STRING tested in
// order; -1 for any other.
static_assert(QVR_DATATYPE_INT == QVR_DATATYPE_CHAR + 1 && QVR_DATATYPE_DOUBLE == QVR_DATATYPE_INT + 1 &&
                  QVR_DATATYPE_STRING == QVR_DATATYPE_DOUBLE + 1,
              "the data type codes are read as one range");
int select_code(PyObject *code) {
    if (PyLong_CheckExact(code)) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(code, &overflow);
        if (v == -1 && PyErr_Occurred()) rt::raise();
        return (!overflow && v >= QVR_DATATYPE_CHAR && v <= QVR_DATATYPE_STRING) ? (int)v : -1;
    }
    for (int k = QVR_DATATYPE_CHAR; k <= QVR_DATATYPE_STRING; k++)
        if (py_compare(code, rt::from(k).get(), Py_EQ)) return k;
    return -1;
}

[[noreturn]] void raise_int_overflow() { rt::raise(PyExc_OverflowError, "value too large to convert to int"); }

int int32_of_long(long long x) {
    if (x < INT_MIN || x > INT_MAX) raise_int_overflow();
    return (int)x;
}

// An int as it stands; anything else through its integer conversion first.
int to_int32(PyObject *o) {
    Ref converted;
    if (!PyLong_Check(o)) {
        PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
        if (nb && nb->nb_int)
            converted = Ref::steal(nb->nb_int(o));
        else if (nb && nb->nb_index)
            converted = Ref::steal(nb->nb_index(o));
        else
            rt::raise(PyExc_TypeError, "an integer is required");
        if (!PyLong_Check(converted.get()))
            rt::raisef(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(converted.get())->tp_name);
        o = converted.get();
    }
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (x == -1 && PyErr_Occurred()) rt::raise();
    if (overflow) raise_int_overflow();
    return int32_of_long(x);
}

double to_double(PyObject *o) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) rt::raise();
    return d;
}

// One character as one byte: Latin-1, so codes above 255 do not fit.
unsigned char char_byte(Py_UCS4 ch, PyObject *attrname) {
    if (ch > 255) {
        Ref text = Ref::steal(PyUnicode_FromFormat("Attribute '%S' takes characters with codes from 0 to 255, got %u",
                                                   attrname, (unsigned)ch));
        raise_with(PyExc_ValueError, text);
    }
    return (unsigned char)ch;
}

// Read direction of the infinity mapping on a Python float, with Python comparisons.
Ref map_read_single(double v) {
    Ref value = rt::from(v);
    Ref qvr = RT_GLOBAL(g_globals, "QVR");
    if (py_compare(value.get(), qvr.attr(RT_STR("UNDEFINED")).get(), Py_EQ)) return value;
    if (py_compare(value.get(), qvr.attr(RT_STR("INFINITY")).get(), Py_GE)) return rt::from(HUGE_VAL);
    Ref neg = Ref::steal(PyNumber_Negative(qvr.attr(RT_STR("INFINITY")).get()));
    if (py_compare(value.get(), neg.get(), Py_LE)) return rt::from(-HUGE_VAL);
    return value;
}

// ---------------------------------------------------------------- native sequence views

// A one-dimensional NumPy array of plain numbers read in place through the buffer
// protocol: the same values its indexing would give, without an object per element.
class NativeView {
    rt::BufferView buf_;

public:
    enum Kind { kNone, kSigned, kUnsigned, kFloat } kind = kNone;

    NativeView(PyObject *o, Py_ssize_t need) {
        PyTypeObject *nd = rt::ndarray_type();
        if (!nd || Py_TYPE(o) != nd) return;
        if (!buf_.try_acquire(o, PyBUF_FORMAT | PyBUF_STRIDES)) {
            PyErr_Clear();  // dtypes without a buffer export take the general path
            return;
        }
        if (buf_.ndim() != 1 || buf_.shape(0) < need) return;
        rt::ElemType e = buf_.elem();
        if (!e.native) return;
        Py_ssize_t sz = e.itemsize;
        bool int_size = sz == 1 || sz == 2 || sz == 4 || sz == 8;
        if (e.kind == 'i' && int_size)
            kind = kSigned;
        else if ((e.kind == 'u' || e.kind == 'b') && int_size)
            kind = kUnsigned;
        else if (e.kind == 'f' && (sz == 8 || sz == 4))
            kind = kFloat;
    }

    bool integral() const { return kind == kSigned || kind == kUnsigned; }
    // The cells as a plain C array when they are exactly T in adjacent cells (the usual case).
    template <class T>
    const T *contiguous() const {
        bool same = std::is_floating_point_v<T> ? kind == kFloat : (kind == kSigned && std::is_signed_v<T>);
        if (!same || buf_.itemsize() != (Py_ssize_t)sizeof(T) || buf_.stride(0) != (Py_ssize_t)sizeof(T)) return nullptr;
        return (const T *)buf_.data();
    }
    const char *at(Py_ssize_t i) const { return buf_.data() + i * buf_.stride(0); }

    int int32_at(Py_ssize_t i) const {
        const char *p = at(i);
        switch (buf_.itemsize()) {
        case 1:
            return kind == kSigned ? (int)*(const int8_t *)p : (int)*(const uint8_t *)p;
        case 2: {
            if (kind == kSigned) { int16_t v; std::memcpy(&v, p, 2); return v; }
            uint16_t v; std::memcpy(&v, p, 2); return v;
        }
        case 4: {
            if (kind == kSigned) { int32_t v; std::memcpy(&v, p, 4); return v; }
            uint32_t v; std::memcpy(&v, p, 4);
            if (v > (uint32_t)INT_MAX) raise_int_overflow();
            return (int)v;
        }
        default: {
            if (kind == kSigned) { int64_t v; std::memcpy(&v, p, 8); return int32_of_long(v); }
            uint64_t v; std::memcpy(&v, p, 8);
            if (v > (uint64_t)INT_MAX) raise_int_overflow();
            return (int)v;
        }
        }
    }
    double double_at(Py_ssize_t i) const {
        const char *p = at(i);
        if (kind == kFloat) {
            if (buf_.itemsize() == 4) { float v; std::memcpy(&v, p, 4); return v; }
            double v; std::memcpy(&v, p, 8); return v;
        }
        if (buf_.itemsize() == 8) {
            if (kind == kSigned) { int64_t v; std::memcpy(&v, p, 8); return (double)v; }
            uint64_t v; std::memcpy(&v, p, 8); return (double)v;
        }
        return int32_at(i);  // narrower integers always fit
    }
};

// seq[i] for i = 0, 1, ...: lists and tuples read directly (bounds tested at every step,
// since a conversion may run Python code that shrinks a list), anything else through
// Python's item access with an int key.
class Items {
    PyObject *seq_;

public:
    explicit Items(PyObject *seq) : seq_(seq) {}
    Ref get(Py_ssize_t i) const {
        if (PyList_CheckExact(seq_)) {
            if (i >= PyList_GET_SIZE(seq_)) rt::raise(PyExc_IndexError, "list index out of range");
            return Ref::borrow(PyList_GET_ITEM(seq_, i));
        }
        if (PyTuple_CheckExact(seq_)) {
            if (i >= PyTuple_GET_SIZE(seq_)) rt::raise(PyExc_IndexError, "tuple index out of range");
            return Ref::borrow(PyTuple_GET_ITEM(seq_, i));
        }
        return Ref::borrow(seq_).item(rt::from_ssize(i));
    }
};

// The count of a list call, which the library takes as a 32-bit int.
int list_length(PyObject *seq) {
    Py_ssize_t n = PyObject_Length(seq);
    if (n < 0) rt::raise();
    if (n > INT_MAX) rt::raisef(PyExc_OverflowError, "list of %zd indices is too long for one call (at most %d)", n, INT_MAX);
    return (int)n;
}

// Values 0..n-1 of `seq` as 32-bit ints (indices, and values of data type 1).
void fill_int32(PyObject *seq, int n, int *out) {
    NativeView view(seq, n);
    if (const int32_t *cells = view.contiguous<int32_t>()) {
        std::memcpy(out, cells, (size_t)n * sizeof *out);
        return;
    }
    if (view.integral()) {
        for (int i = 0; i < n; i++) out[i] = view.int32_at(i);
        return;
    }
    Items items(seq);
    for (int i = 0; i < n; i++) out[i] = to_int32(items.get(i).get());
}

template <class T>
std::unique_ptr<T[]> new_array(int n) {
    return std::unique_ptr<T[]>(new T[n > 0 ? n : 1]());  // never a missing array, also for n == 0
}

// ---------------------------------------------------------------- element checks

// Steps shared by the element-level single read and write: the element's state, then
// its kind. Returns the index object (converted when the library call is made).
Ref element_index(PyObject *obj, PyObject *attrname, const AttrInfo &info) {
    Ref o = Ref::borrow(obj);
    Ref cindex = o.call_method(RT_STR("__cindex__"));
    if (py_compare(cindex.get(), rt::from(-1).get(), Py_EQ))
        rt::raise_quovra(g_globals, rt::from(0),
                         cat(o.attr(RT_STR("_typename")), " has not yet been added to the model"));
    if (py_compare(cindex.get(), rt::from(-1).get(), Py_LT))
        rt::raise_quovra(g_globals, rt::from(0), cat(o.attr(RT_STR("_typename")), " was removed from the model"));
    if (py_compare(info.objtype.get(), o.attr(RT_STR("_typeenum")).get(), Py_NE)) raise_no_such_attribute(obj, attrname);
    return cindex;
}

AttrInfo attr_info(PyObject *obj, PyObject *attrname) {
    return unpack3(RT_GLOBAL(g_globals, "_getattrinfo")(obj, attrname));
}

// The raw model handle and the element index (none at model level) of a single read or
// write, taken in that order right before the call. An index that is not an int converts
// through __int__ / __index__, Python code that may dispose the model: the handle is then
// read again, so the library never gets one freed meanwhile.
struct CallTarget {
    QVRmodel *model;
    int element;
};
CallTarget call_target(PyObject *obj, const Ref &cindex) {
    CallTarget t{(QVRmodel *)model_of(obj), 0};
    if (cindex) {
        t.element = to_int32(cindex.get());
        if (!PyLong_Check(cindex.get())) t.model = (QVRmodel *)model_of(obj);
    }
    return t;
}

// ---------------------------------------------------------------- list reads

// A list read up to its library call, shared by the list road (_gettypedattrlist) and the
// array road (attrarrays_get): the name, the indices and the data type, in this order.
struct ListRead {
    Ref name;
    int n = 0;
    std::unique_ptr<int[]> ind;
    int code = -1;
};
ListRead begin_list_read(PyObject *attrname, PyObject *attrtype, PyObject *inputlist) {
    ListRead r;
    r.name = name_bytes(attrname);
    r.n = list_length(inputlist);
    r.ind = new_array<int>(r.n);
    fill_int32(inputlist, r.n, r.ind.get());
    r.code = select_code(attrtype);
    if (r.code < 0) raise_no_function(attrname, attrtype, "read");
    return r;
}

// The one library call of a list read, values into `values` (n cells of the code's C type).
// The raw model is read here, after the last Python code before the call.
int call_list_read(PyObject *obj, const ListRead &r, void *values) {
    QVRmodel *model = (QVRmodel *)model_of(obj);
    return lib_call(model, [&] {
        const char *nm = cstr(r.name);
        switch (r.code) {
        case QVR_DATATYPE_CHAR:
            return QVRgetcharattrlist(model, nm, r.n, r.ind.get(), (char *)values);
        case QVR_DATATYPE_INT:
            return QVRgetintattrlist(model, nm, r.n, r.ind.get(), (int *)values);
        case QVR_DATATYPE_DOUBLE:
            return QVRgetdblattrlist(model, nm, r.n, r.ind.get(), (double *)values);
        default:  // QVR_DATATYPE_STRING
            return QVRgetstrattrlist(model, nm, r.n, r.ind.get(), (char **)values);
        }
    });
}

void check_list_read(PyObject *obj, int status) {
    if (status != 0) rt::raise_quovra(g_globals, rt::from(status), Ref::borrow(obj));
}

// Read direction of the infinity mapping, in place; the constants are read once, as doubles.
void map_read_doubles(double *v, int n) {
    Ref qvr = RT_GLOBAL(g_globals, "QVR");
    double inf = to_double(qvr.attr(RT_STR("INFINITY")).get());
    double undefined = to_double(qvr.attr(RT_STR("UNDEFINED")).get());
    for (int i = 0; i < n; i++) {
        double x = v[i];
        if (x == undefined) continue;
        if (x >= inf) v[i] = HUGE_VAL;
        else if (x <= -inf) v[i] = -HUGE_VAL;
    }
}

// A string list read as a list of str. The strings stay the library's only until Python code
// runs (the converter, another thread, a finaliser started by an allocation may change the
// names): all are copied into bytes first, with nothing in between that can run Python code.
Ref read_string_list(PyObject *obj, const ListRead &r) {
    auto v = new_array<char *>(r.n);
    int status = call_list_read(obj, r, v.get());
    std::vector<Ref> copies(status == 0 ? (size_t)r.n : 0);
    for (size_t i = 0; i < copies.size(); i++)
        if (v[i]) copies[i] = Ref::steal(PyBytes_FromString(v[i]));
    check_list_read(obj, status);
    Ref result = Ref::steal(PyList_New(r.n));
    Ref tostring = RT_GLOBAL(g_globals, "_bytestostring");
    for (int i = 0; i < r.n; i++) {
        Ref s = copies[i] ? tostring(copies[i]) : Ref::steal(PyUnicode_FromStringAndSize("", 0));
        PyList_SET_ITEM(result.get(), i, s.release());
    }
    return result;
}

// ---------------------------------------------------------------- the eight functions

PyObject *propio_geterrormsg(const Args &a) {
    PyObject *obj = a[0];
    Ref cm = Ref::steal_or_null(PyObject_GetAttr(obj, RT_STR("_cmodel")));
    if (cm) {
        return rt::check(g_model_errormsg(rt::unwrap(g_ptr, cm.get())));
    }
    if (!rt::catch_if(PyExc_AttributeError)) rt::raise();
    Ref ce = Ref::steal_or_null(PyObject_GetAttr(obj, RT_STR("_cenv")));
    if (ce) {
        return rt::check(g_env_errormsg(rt::unwrap(g_ptr, ce.get())));
    }
    if (!rt::catch_if(PyExc_AttributeError)) rt::raise();
    return PyUnicode_FromStringAndSize("", 0);
}

PyObject *propio_getattrinfo(const Args &a) {
    PyObject *obj = a[0], *attrname = a[1];
    Ref name = name_bytes(attrname);
    void *model = model_of(obj);
    int datatype = 0, objtype = 0, settable = 0;
    int status = lib_call(model, [&] { return QVRgetattrinfo((QVRmodel *)model, cstr(name), &datatype, &objtype, &settable); });
    // The name and out-parameters are never invalid here: only the model can be.
    if (status == QVR_ERROR_INVALID_ARGUMENT) raise_model_disposed(obj, attrname);
    if (status != 0) raise_no_such_attribute(obj, attrname);
    return Py_BuildValue("(iii)", datatype, objtype, settable);
}

PyObject *propio_getattr(const Args &a) {
    PyObject *obj = a[0], *attrname = a[1];
    Ref name = name_bytes(attrname);
    AttrInfo info = attr_info(obj, attrname);
    bool is_model = Ref::borrow(a[2]).truth();
    Ref cindex;
    if (!is_model) cindex = element_index(obj, attrname, info);

    int code = select_code(info.datatype.get());
    if (code < 0 || (code == QVR_DATATYPE_CHAR && is_model))
        raise_no_function(attrname, info.datatype.get(), code == QVR_DATATYPE_CHAR ? "read at model level" : "read");

    CallTarget target = call_target(obj, cindex);
    QVRmodel *model = target.model;
    int element = target.element;
    int status = 0;
    Ref value;
    switch (code) {
    case QVR_DATATYPE_CHAR: {
        char c = 0;
        status = lib_call(model, [&] { return QVRgetcharattrelement(model, cstr(name), element, &c); });
        if (status == 0) value = Ref::steal(PyUnicode_FromOrdinal((unsigned char)c));
        break;
    }
    case QVR_DATATYPE_INT: {
        int v = 0;
        status = lib_call(model, [&] {
            return is_model ? QVRgetintattr(model, cstr(name), &v) : QVRgetintattrelement(model, cstr(name), element, &v);
        });
        if (status == 0) value = rt::from(v);
        break;
    }
    case QVR_DATATYPE_DOUBLE: {
        double v = 0.0;
        status = lib_call(model, [&] {
            return is_model ? QVRgetdblattr(model, cstr(name), &v) : QVRgetdblattrelement(model, cstr(name), element, &v);
        });
        if (status == 0) value = map_read_single(v);
        break;
    }
    default: {  // QVR_DATATYPE_STRING
        char *s = nullptr;
        status = lib_call(model, [&] {
            return is_model ? QVRgetstrattr(model, cstr(name), &s) : QVRgetstrattrelement(model, cstr(name), element, &s);
        });
        if (status == 0 && s) value = RT_GLOBAL(g_globals, "_bytestostring")(Ref::steal(PyBytes_FromString(s)));
        else value = Ref::steal(PyUnicode_FromStringAndSize("", 0));
        break;
    }
    }
    if (status != 0) {
        Ref busy = RT_GLOBAL(g_globals, "QVR").attr(RT_STR("Error")).attr(RT_STR("OPTIMIZATION_IN_PROGRESS"));
        if (py_compare(rt::from(status).get(), busy.get(), Py_EQ)) {
            Ref shown = Ref::steal(PyObject_Format(attrname, nullptr));
            Ref text = Ref::steal(
                PyUnicode_FromFormat("Attribute '%U' cannot be queried while optimization is in progress", shown.get()));
            raise_with(PyExc_AttributeError, text);
        }
        raise_library_message(obj);
    }
    return value.release();
}

PyObject *propio_gettypedattrlist(const Args &a) {
    PyObject *obj = a[0];
    ListRead r = begin_list_read(a[1], a[2], a[3]);
    int n = r.n;
    Ref result;
    switch (r.code) {
    case QVR_DATATYPE_CHAR: {
        auto v = new_array<char>(n);
        check_list_read(obj, call_list_read(obj, r, v.get()));
        result = Ref::steal(PyList_New(n));
        for (int i = 0; i < n; i++)
            PyList_SET_ITEM(result.get(), i, rt::check(PyUnicode_FromOrdinal((unsigned char)v[i])));
        break;
    }
    case QVR_DATATYPE_INT: {
        auto v = new_array<int>(n);
        check_list_read(obj, call_list_read(obj, r, v.get()));
        result = Ref::steal(PyList_New(n));
        for (int i = 0; i < n; i++) PyList_SET_ITEM(result.get(), i, rt::check(PyLong_FromLong(v[i])));
        break;
    }
    case QVR_DATATYPE_DOUBLE: {
        auto v = new_array<double>(n);
        check_list_read(obj, call_list_read(obj, r, v.get()));
        result = Ref::steal(PyList_New(n));
        map_read_doubles(v.get(), n);
        for (int i = 0; i < n; i++) PyList_SET_ITEM(result.get(), i, rt::check(PyFloat_FromDouble(v[i])));
        break;
    }
    default:  // QVR_DATATYPE_STRING
        result = read_string_list(obj, r);
        break;
    }
    return result.release();
}

PyObject *propio_setattr(const Args &a) {
    PyObject *obj = a[0], *attrname = a[1], *newval = a[2];
    Ref name = name_bytes(attrname);
    AttrInfo info = attr_info(obj, attrname);
    bool is_model = Ref::borrow(a[3]).truth();
    Ref cindex;
    if (!is_model) {
        cindex = element_index(obj, attrname, info);
        if (py_compare(info.settable.get(), rt::from(0).get(), Py_EQ))
            raise_with(PyExc_AttributeError, attribute_text(attrname, "' cannot be set"));
    }

    int code = select_code(info.datatype.get());
    if (code < 0 || (code == QVR_DATATYPE_CHAR && is_model))
        raise_no_function(attrname, info.datatype.get(), code == QVR_DATATYPE_CHAR ? "set at model level" : "set");

    // The value's type and conversion come before anything touches the model.
    char cval = 0;
    int ival = 0;
    double dval = 0.0;
    Ref sval;
    switch (code) {
    case QVR_DATATYPE_CHAR: {
        if (!PyUnicode_Check(newval)) raise_with(PyExc_AttributeError, attribute_text(attrname, "' takes character value"));
        Py_UCS4 ch = PyUnicode_ReadChar(newval, 0);  // IndexError for ""
        if (ch == (Py_UCS4)-1 && PyErr_Occurred()) rt::raise();
        cval = (char)char_byte(ch, attrname);
        break;
    }
    case QVR_DATATYPE_INT:
        if (!PyLong_Check(newval)) raise_with(PyExc_AttributeError, attribute_text(attrname, "' takes integer value"));
        ival = to_int32(newval);
        break;
    case QVR_DATATYPE_DOUBLE: {
        if (!RT_GLOBAL(g_globals, "_isscalar")(newval).truth())
            raise_with(PyExc_AttributeError, attribute_text(attrname, "' takes double value"));
        Ref pos_inf = rt::from(HUGE_VAL);
        if (py_compare(newval, pos_inf.get(), Py_EQ)) {
            dval = to_double(RT_GLOBAL(g_globals, "QVR").attr(RT_STR("INFINITY")).get());
        } else if (py_compare(newval, rt::from(-HUGE_VAL).get(), Py_EQ)) {
            Ref neg = Ref::steal(PyNumber_Negative(RT_GLOBAL(g_globals, "QVR").attr(RT_STR("INFINITY")).get()));
            dval = to_double(neg.get());
        } else {
            dval = to_double(newval);
        }
        break;
    }
    default:  // QVR_DATATYPE_STRING
        if (!PyUnicode_Check(newval)) raise_with(PyExc_AttributeError, attribute_text(attrname, "' takes string value"));
        sval = c_bytes(RT_GLOBAL(g_globals, "_stringtobytes")(newval), "string value");
        break;
    }

    CallTarget target = call_target(obj, cindex);
    QVRmodel *model = target.model;
    int element = target.element;
    int status = lib_call(model, [&] {
        const char *nm = cstr(name);
        switch (code) {
        case QVR_DATATYPE_CHAR:
            return QVRsetcharattrelement(model, nm, element, cval);
        case QVR_DATATYPE_INT:
            return is_model ? QVRsetintattr(model, nm, ival) : QVRsetintattrelement(model, nm, element, ival);
        case QVR_DATATYPE_DOUBLE:
            return is_model ? QVRsetdblattr(model, nm, dval) : QVRsetdblattrelement(model, nm, element, dval);
        default:  // QVR_DATATYPE_STRING
            return is_model ? QVRsetstrattr(model, nm, cstr(sval)) : QVRsetstrattrelement(model, nm, element, cstr(sval));
        }
    });
    if (status != 0) raise_library_message(obj);
    Py_RETURN_NONE;
}

PyObject *propio_settypedattrlist(const Args &a) {
    PyObject *obj = a[0], *attrname = a[1], *attrtype = a[2], *indlist = a[3], *newval = a[4];
    Ref name = name_bytes(attrname);
    int n = list_length(indlist);
    auto ind = new_array<int>(n);
    fill_int32(indlist, n, ind.get());

    int code = select_code(attrtype);
    if (code < 0) raise_no_function(attrname, attrtype, "set");

    // Values are converted before obj._cmodel is read.
    std::unique_ptr<char[]> cvals;
    std::unique_ptr<int[]> ivals;
    std::unique_ptr<double[]> dvals;
    std::unique_ptr<char *[]> svals;
    Ref held;  // the byte strings a string write points into, alive until the call returns
    switch (code) {
    case QVR_DATATYPE_CHAR: {
        cvals = new_array<char>(n);
        Items items(newval);
        for (int i = 0; i < n; i++) {
            Ref x = items.get(i);
            Py_UCS4 ch;
            if (PyUnicode_Check(x.get())) {
                Py_ssize_t len = PyUnicode_GetLength(x.get());
                if (len < 0) rt::raise();
                if (len != 1)
                    rt::raisef(PyExc_ValueError,
                               "only single character unicode strings can be converted to Py_UCS4, got length %zd", len);
                ch = PyUnicode_ReadChar(x.get(), 0);
            } else if (PyBytes_Check(x.get()) && PyBytes_GET_SIZE(x.get()) == 1) {
                ch = (unsigned char)PyBytes_AS_STRING(x.get())[0];
            } else if (PyByteArray_Check(x.get()) && PyByteArray_GET_SIZE(x.get()) == 1) {
                ch = (unsigned char)PyByteArray_AS_STRING(x.get())[0];
            } else {
                // Whatever Python's ord() says of it (a TypeError for every other object).
                Ref ord = Ref::steal(PyImport_ImportModule("builtins")).attr(RT_STR("ord"));
                Ref code_point = ord(x);
                long v = PyLong_AsLong(code_point.get());
                if (v == -1 && PyErr_Occurred()) rt::raise();
                ch = (Py_UCS4)v;
            }
            cvals[i] = (char)char_byte(ch, attrname);
        }
        break;
    }
    case QVR_DATATYPE_INT:
        ivals = new_array<int>(n);
        fill_int32(newval, n, ivals.get());
        break;
    case QVR_DATATYPE_DOUBLE: {
        dvals = new_array<double>(n);
        Ref pos_inf = rt::from(HUGE_VAL), neg_inf = rt::from(-HUGE_VAL);
        double inf = to_double(RT_GLOBAL(g_globals, "QVR").attr(RT_STR("INFINITY")).get());
        NativeView view(newval, n);
        if (view.kind != NativeView::kNone) {
            const double *cells = view.contiguous<double>();
            for (int i = 0; i < n; i++) {
                double x = cells ? cells[i] : view.double_at(i);
                dvals[i] = x == HUGE_VAL ? inf : x == -HUGE_VAL ? -inf : x;
            }
            break;
        }
        Items items(newval);
        PyTypeObject *f64 = rt::float64_type();  // NumPy's double scalar derives from float
        for (int i = 0; i < n; i++) {
            Ref x = items.get(i);
            PyObject *o = x.get();
            // Floats, NumPy doubles and ints compare with the infinities as plain doubles do.
            if (PyFloat_CheckExact(o) || (f64 && Py_TYPE(o) == f64)) {
                double d = PyFloat_AS_DOUBLE(o);
                dvals[i] = d == HUGE_VAL ? inf : d == -HUGE_VAL ? -inf : d;
            } else if (PyLong_CheckExact(o)) {
                dvals[i] = to_double(o);
            } else if (py_compare(o, pos_inf.get(), Py_EQ)) {
                dvals[i] = inf;
            } else if (py_compare(o, neg_inf.get(), Py_EQ)) {
                dvals[i] = -inf;
            } else {
                dvals[i] = to_double(o);
            }
        }
        break;
    }
    default: {  // QVR_DATATYPE_STRING
        Ref convert = RT_GLOBAL(g_globals, "_stringtobytes");
        held = Ref::steal(PyList_New(0));
        Ref it = Ref::steal(PyObject_GetIter(newval));
        while (Ref x = Ref::steal_or_null(PyIter_Next(it.get()))) rt::check(PyList_Append(held.get(), convert(x).get()));
        if (PyErr_Occurred()) rt::raise();
        for (int i = 0; i < n; i++) {
            if (i >= PyList_GET_SIZE(held.get())) rt::raise(PyExc_IndexError, "list index out of range");
            Ref b = c_bytes(Ref::borrow(PyList_GET_ITEM(held.get(), i)), "string value");
            rt::check(PyList_SetItem(held.get(), i, b.release()));
        }
        svals = new_array<char *>(n);
        break;
    }
    }

    QVRmodel *model = (QVRmodel *)model_of(obj);
    int status = lib_call(model, [&] {
        const char *nm = cstr(name);
        switch (code) {
        case QVR_DATATYPE_CHAR:
            return QVRsetcharattrlist(model, nm, n, ind.get(), cvals.get());
        case QVR_DATATYPE_INT:
            return QVRsetintattrlist(model, nm, n, ind.get(), ivals.get());
        case QVR_DATATYPE_DOUBLE:
            return QVRsetdblattrlist(model, nm, n, ind.get(), dvals.get());
        default:  // QVR_DATATYPE_STRING
            // Pointers taken now: no Python code runs between here and the call.
            for (int i = 0; i < n; i++) svals[i] = cstr(PyList_GET_ITEM(held.get(), i));
            return QVRsetstrattrlist(model, nm, n, ind.get(), svals.get());
        }
    });
    if (status != 0) raise_library_message(obj);
    Py_RETURN_NONE;
}

PyObject *propio_prefetchattr(const Args &a) {
    PyObject *obj = a[0], *attrname = a[1];
    Ref name = name_bytes(attrname);
    AttrInfo info = attr_info(obj, attrname);
    if (!Ref::borrow(a[2]).truth() &&
        py_compare(info.objtype.get(), Ref::borrow(obj).attr(RT_STR("_typeenum")).get(), Py_NE))
        raise_no_such_attribute(obj, attrname);
    QVRmodel *model = (QVRmodel *)model_of(obj);
    if (lib_call(model, [&] { return QVRprefetchattr(model, cstr(name)); }) != 0) raise_library_message(obj);
    Py_RETURN_NONE;
}

PyObject *propio_attrlist(const Args &a) {
    PyObject *cmodel = a[0], *type = a[1];
    QVRmodel *model = (QVRmodel *)rt::unwrap(g_ptr, cmodel);
    Ref names = Ref::steal(PyList_New(0));
    if (!model) return names.release();
    // Every library answer is taken before the first Python code runs: the converter and the
    // comparisons may dispose the model or change what its strings hold. These lookups only
    // decorate dir(), so an index the library does not answer is skipped.
    struct Answer {
        Ref name;
        bool typed;
        int objtype;
    };
    std::vector<Answer> answers;
    int count = QVRgetnumattributes(model);
    for (int i = 0; i < count; i++) {
        char *libname = nullptr;
        if (QVRgetattrname(model, i, &libname) != 0 || !libname) continue;
        Ref raw = Ref::steal(PyBytes_FromString(libname));
        int objtype = 0;
        bool typed = QVRgetattrinfo(model, PyBytes_AS_STRING(raw.get()), nullptr, &objtype, nullptr) == 0;
        answers.push_back({raw, typed, objtype});
    }
    Ref tostring = RT_GLOBAL(g_globals, "_bytestostring");
    for (const Answer &answer : answers) {
        Ref s = tostring(answer.name);
        if (answer.typed && py_compare(rt::from(answer.objtype).get(), type, Py_EQ))
            rt::check(PyList_Append(names.get(), s.get()));
    }
    return names.release();
}

// ---------------------------------------------------------------- the array road

// The list reads and writes for callers that hold their indices and values in NumPy arrays
// (the matrix handles): the same steps, library calls, checks, texts and order of errors
// as the list functions, without a Python object per element. Reached through the module's
// table of C-level functions (quovrapy_attrarrays in capi.h).

// numpy.empty(n, "U1"): one character per cell (the numeric results are rt::empty_of's).
Ref empty_char_array(int n) {
    Ref numpy = rt::np();
    return numpy.attr(RT_STR("empty"))(rt::from(n), rt::from("U1"));
}

// _gettypedattrlist with a new one-dimensional array as its result: float64 (doubles after
// the infinity mapping), int32, U1 (one character per cell) or object (strings).
PyObject *attrarrays_get(PyObject *obj, PyObject *attrname, PyObject *attrtype, PyObject *indices) noexcept {
    try {
        ListRead r = begin_list_read(attrname, attrtype, indices);
        int n = r.n;
        switch (r.code) {
        case QVR_DATATYPE_CHAR: {
            auto v = new_array<char>(n);
            check_list_read(obj, call_list_read(obj, r, v.get()));
            Ref result = empty_char_array(n);
            rt::BufferView cells(result.get(), PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
            for (int i = 0; i < n; i++) {
                Py_UCS4 ch = (unsigned char)v[i];
                std::memcpy(cells.data() + (size_t)i * sizeof ch, &ch, sizeof ch);
            }
            return result.release();
        }
        case QVR_DATATYPE_INT:
        case QVR_DATATYPE_DOUBLE: {
            // Made before the model is read: the library writes straight into its cells.
            Ref result = r.code == QVR_DATATYPE_INT ? rt::empty_of<int32_t>(n) : rt::empty_of<double>(n);
            rt::BufferView cells(result.get(), PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
            double none[1];  // an array of no elements may have no memory: the library gets one
            void *values = n > 0 ? (void *)cells.data() : (void *)none;
            check_list_read(obj, call_list_read(obj, r, values));
            if (r.code == QVR_DATATYPE_DOUBLE) map_read_doubles((double *)values, n);
            return result.release();
        }
        default: {  // QVR_DATATYPE_STRING
            // As a caller of the list road builds it, so the converter's results land alike.
            Ref strings = read_string_list(obj, r);
            Ref numpy = rt::np();
            return numpy.attr(RT_STR("array"))(strings, rt::from("object")).release();
        }
        }
    } catch (...) {
        return rt::translate_current();
    }
}

// _settypedattrlist itself: it reads one-dimensional NumPy arrays of numbers in place.
PyObject *attrarrays_set(PyObject *obj, PyObject *attrname, PyObject *attrtype, PyObject *indices,
                         PyObject *newval) noexcept {
    PyObject *argv[] = {obj, attrname, attrtype, indices, newval};
    try {
        return propio_settypedattrlist(Args{argv, nullptr, nullptr, nullptr, 5});
    } catch (...) {
        return rt::translate_current();
    }
}

quovrapy_attrarrays g_attrarrays = {nullptr, nullptr, attrarrays_get, attrarrays_set};

rt::FuncDef propio_functions[] = {
    {"_geterrormsg", "obj", propio_geterrormsg},
    {"_getattrinfo", "obj, attrname", propio_getattrinfo},
    {"_getattr", "obj, attrname, is_model=False", propio_getattr},
    {"_gettypedattrlist", "obj, attrname, attrtype, inputlist", propio_gettypedattrlist},
    {"_setattr", "obj, attrname, newval, is_model=False", propio_setattr},
    {"_settypedattrlist", "obj, attrname, attrtype, indlist, newval", propio_settypedattrlist},
    {"_prefetchattr", "obj, attrname, is_model=False", propio_prefetchattr},
    {"_attrlist", "cmodel, type", propio_attrlist},
};

void propio_body(PyObject *m) {
    g_globals.attach(m);
    // C-level bindings first, then the Python-level names, then the functions.
    g_env_errormsg = rt::import_function<quovrapy_errormsg_fn>("quovrapy._errkit", "_get_env_errormsg_string",
                                                               QUOVRAPY_SIG_ERRORMSG);
    g_model_errormsg = rt::import_function<quovrapy_errormsg_fn>("quovrapy._errkit", "_get_model_errormsg_string",
                                                                 QUOVRAPY_SIG_ERRORMSG);
    g_ptr = rt::import_function<quovrapy_ptr_fn>("quovrapy._auxfns", "_ptr", QUOVRAPY_SIG_PTR);
    rt::import_from(m, "quovrapy._errkit", {"QuovraError"});
    rt::import_from(m, "quovrapy._qvr", {"QVR"});
    rt::import_from(m, "quovrapy._auxfns", {"_bytestostring", "_isscalar", "_stringtobytes"});
    rt::bind_functions(m, propio_functions);
    // The array road stands for these two function objects (kept for the process).
    g_attrarrays.gettypedattrlist = Ref::borrow(m).attr("_gettypedattrlist").release();
    g_attrarrays.settypedattrlist = Ref::borrow(m).attr("_settypedattrlist").release();
    rt::export_function(m, "_attrarrays", &g_attrarrays, QUOVRAPY_SIG_ATTRARRAYS);
}

}  // namespace

QUOVRAPY_MODULE(_propio, propio_body)
