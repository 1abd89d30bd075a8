// probe.cpp - quovrapy._rtprobe: a test-only module that exercises the runtime support the
// way the package's modules use it (function objects, class building, init guard,
// C-level tables, element loops, the collector pause, type watches, error helpers), and the hand-written
// reference loops the iteration benchmark measures against. Not part of the shipped interface.
#include "runtime/classbuild.h"
#include "runtime/errors.h"
#include "runtime/gcpause.h"
#include "runtime/module.h"
#include "runtime/nditer.h"
#include "runtime/typewatch.h"

#include "exprlayout.h"

#include <memory>
#include <string>

using rt::Args;
using rt::Ref;

namespace {

rt::Globals g_globals;
PyObject *g_module_name;

// f(a, b=2, *args, c, d=4, **kw) -> (a, b, args, c, d, kw)
PyObject *probe_f(const Args &a) {
    return Py_BuildValue("(OOOOOO)", a[0], a[1], a.varargs, a[2], a[3], a.varkw);
}
PyObject *probe_echo(const Args &a) { return Py_BuildValue("(OO)", a[0], a[1]); }
PyObject *probe_lookup(const Args &a) { return g_globals.ref(a[0]).release(); }
PyObject *probe_check_assert(const Args &a) {
    rt::check_assert(Ref::borrow(a[0]).truth());
    Py_RETURN_NONE;
}
PyObject *probe_raise_from(const Args &a) {
    // `try: int(x) except ValueError as e: raise TypeError("bad") from e`
    Ref r = Ref::steal_or_null(PyNumber_Long(a[0]));
    if (r) return r.release();
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) rt::raise();
    rt::raise_from_pending(PyExc_TypeError, rt::from("bad").get());
}
PyObject *probe_import_function(const Args &a) {
    const char *mod = PyUnicode_AsUTF8(a[0]), *name = mod ? PyUnicode_AsUTF8(a[1]) : nullptr,
               *sig = name ? PyUnicode_AsUTF8(a[2]) : nullptr;
    if (!sig) rt::raise();
    // Signature strings must outlive the call only for the check itself.
    rt::import_function(mod, name, sig);
    Py_RETURN_TRUE;
}
PyObject *probe_import_type(const Args &a) {
    const char *mod = PyUnicode_AsUTF8(a[0]), *name = mod ? PyUnicode_AsUTF8(a[1]) : nullptr;
    if (!name) rt::raise();
    Py_ssize_t size = PyLong_AsSsize_t(a[2]);
    if (size < 0) rt::raise();
    PyTypeObject *t = rt::import_type(mod, name, (size_t)size);
    return (PyObject *)t;  // import_type's reference goes to the caller here
}

// fill(arr): every cell of an object array gets float(position in iteration order).
PyObject *probe_fill(const Args &a) {
    Ref ops = Ref::steal(PyList_New(0));
    rt::check(PyList_Append(ops.get(), a[0]));
    Ref kw = rt::nditer_kwargs({"refs_ok", "external_loop", "zerosize_ok"}, {{"writeonly"}});
    rt::NdIter it(ops.get(), kw.get());
    long k = 0;
    if (!it.holds<PyObject *>(0)) rt::raise(PyExc_TypeError, "expected an object array");
    it.for_each([&](Py_ssize_t n, rt::ChunkView *v) {
        char *p = v[0].data;
        for (Py_ssize_t i = 0; i < n; i++, p += v[0].stride) rt::cell_store(p, rt::from((double)k++).release());
    });
    Py_RETURN_NONE;
}

// sum_into(arr, res, op_axes, buffered=True): res[...] += arr over the reduced axes (object
// cells, `+`).
PyObject *probe_sum_into(const Args &a) {
    Ref ops = Ref::steal(PyList_New(0));
    rt::check(PyList_Append(ops.get(), a[0]));
    rt::check(PyList_Append(ops.get(), a[1]));
    Ref axes = Ref::steal(Py_BuildValue("[OO]", Py_None, a[2]));
    Ref kw = Ref::borrow(a[3]).truth()
                 ? rt::nditer_kwargs({"refs_ok", "external_loop", "reduce_ok", "buffered", "zerosize_ok"},
                                     {{"readonly"}, {"readwrite"}}, axes.get())
                 : rt::nditer_kwargs({"refs_ok", "external_loop", "reduce_ok", "zerosize_ok"},
                                     {{"readonly"}, {"readwrite"}}, axes.get());
    rt::NdIter it(ops.get(), kw.get());
    it.expect<PyObject *>(0);
    it.expect<PyObject *>(1);
    it.for_each([&](Py_ssize_t n, rt::ChunkView *v) {
        char *pa = v[0].data, *pr = v[1].data;
        for (Py_ssize_t i = 0; i < n; i++, pa += v[0].stride, pr += v[1].stride) {
            PyObject *s = rt::check(PyNumber_Add(rt::cell_load(pr), rt::cell_load(pa)));
            rt::cell_store(pr, s);
        }
    });
    Py_RETURN_NONE;
}

// ---- loops checked against numpy.nditer (the tests run the same loop in Python)

// Reading and writing one cell of a known element type, as Python values.
struct CellIO {
    PyObject *(*read)(const char *);
    void (*write)(char *, long);
};
template <class T>
CellIO cell_io() {
    auto read = [](const char *p) -> PyObject * {
        T v = rt::Cells<T>{(char *)p, 0, 1}[0];
        if constexpr (std::is_same_v<T, PyObject *>) return Py_NewRef(v);
        else if constexpr (std::is_same_v<T, bool>) return PyBool_FromLong(v);
        else if constexpr (std::is_floating_point_v<T>) return PyFloat_FromDouble(v);
        else return PyLong_FromLongLong(v);
    };
    auto write = [](char *p, long k) {
        rt::Cells<T> c{p, 0, 1};
        if constexpr (std::is_same_v<T, PyObject *>) c.set(0, rt::from(k).release());
        else if constexpr (std::is_same_v<T, bool>) c.set(0, k % 2 != 0);
        else c.set(0, (T)k);
    };
    return {read, write};
}
CellIO cell_io_of(const rt::NdIter &it, size_t op) {
    if (it.holds<PyObject *>(op)) return cell_io<PyObject *>();
    if (it.holds<double>(op)) return cell_io<double>();
    if (it.holds<int64_t>(op)) return cell_io<int64_t>();
    if (it.holds<int32_t>(op)) return cell_io<int32_t>();
    if (it.holds<bool>(op)) return cell_io<bool>();
    rt::raisef(PyExc_TypeError, "operand %zu: no element type of the trace", op);
}

// trace(ops, kwargs, modes, fail_at=-1) -> (chunks, operands). numpy.nditer(ops, **kwargs) driven
// from C++; modes[i] says what the loop does with operand i: 'r' records its cells, 'w' writes
// the running position k (k % 2 for bool), 'rw' both. chunks: [n, cells of op 0 or None, ...]
// per chunk; operands: the iterator's arrays (allocated ones included), as they are after the
// loop. A ValueError is raised at the start of the chunk that holds position fail_at.
PyObject *probe_trace(const Args &a) {
    rt::NdIter it(a[0], a[1]);
    Ref modes = Ref::borrow(a[2]);
    if (modes.len() != (Py_ssize_t)it.nops()) rt::raise(PyExc_ValueError, "one mode per operand");
    std::vector<CellIO> io;
    std::vector<bool> record, write;
    for (size_t i = 0; i < it.nops(); i++) {
        Ref m = modes.at((Py_ssize_t)i);
        const char *mode = PyUnicode_AsUTF8(m.get());
        if (!mode) rt::raise();
        record.push_back(strchr(mode, 'r') != nullptr);
        write.push_back(strchr(mode, 'w') != nullptr);
        io.push_back(cell_io_of(it, i));
    }
    Ref operands = it.iterator().attr("operands");
    Ref chunks = Ref::steal(PyList_New(0));
    long k = 0;
    long fail_at = PyLong_AsLong(a[3]);
    if (fail_at == -1 && PyErr_Occurred()) rt::raise();
    it.for_each([&](Py_ssize_t n, rt::ChunkView *v) {
        if (fail_at >= 0 && fail_at < k + n) rt::raise(PyExc_ValueError, "requested failure");
        Ref chunk = Ref::steal(PyList_New(0));
        rt::check(PyList_Append(chunk.get(), rt::from_ssize(n).get()));
        for (size_t i = 0; i < it.nops(); i++) {
            if (v[i].count != n) rt::raise(PyExc_SystemError, "chunk views disagree on their count");
            // All reads of an operand before its writes: a reduction operand has stride 0.
            Ref cells = record[i] ? Ref::steal(PyList_New(n)) : rt::none();
            for (Py_ssize_t j = 0; record[i] && j < n; j++)
                PyList_SET_ITEM(cells.get(), j, rt::check(io[i].read(v[i].data + j * v[i].stride)));
            for (Py_ssize_t j = 0; write[i] && j < n; j++) io[i].write(v[i].data + j * v[i].stride, k + (long)j);
            rt::check(PyList_Append(chunk.get(), cells.get()));
        }
        k += (long)n;
        rt::check(PyList_Append(chunks.get(), chunk.get()));
    });
    return Py_BuildValue("(OO)", chunks.get(), operands.get());
}

// read_as(arr, type): the cells of arr in C order through a typed loop of element type `type`
// ("object", "float64", "int32", "bool").
template <class T>
Ref read_cells(PyObject *arr) {
    rt::NdIter it({{arr, NPY_ITER_READONLY}}, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK,
                  NPY_CORDER);
    Ref out = Ref::steal(PyList_New(0));
    it.for_each_cells<T>([&](Py_ssize_t n, rt::Cells<T> cells) {
        for (Py_ssize_t i = 0; i < n; i++) {
            Ref v = Ref::steal(cell_io<T>().read(cells.at(i)));
            rt::check(PyList_Append(out.get(), v.get()));
        }
    });
    return out;
}
PyObject *probe_read_as(const Args &a) {
    const char *type = PyUnicode_AsUTF8(a[1]);
    if (!type) rt::raise();
    std::string t = type;
    if (t == "object") return read_cells<PyObject *>(a[0]).release();
    if (t == "float64") return read_cells<double>(a[0]).release();
    if (t == "int32") return read_cells<int32_t>(a[0]).release();
    if (t == "bool") return read_cells<bool>(a[0]).release();
    rt::raise(PyExc_ValueError, "unknown element type");
}

// chunk_type(arr): the element type a typed loop reads arr's chunks as ("object", "float64",
// "int32", "bool"), None when it reads them as none of these.
PyObject *probe_chunk_type(const Args &a) {
    rt::NdIter it({{a[0], NPY_ITER_READONLY}}, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP);
    if (it.holds<PyObject *>(0)) return PyUnicode_FromString("object");
    if (it.holds<double>(0)) return PyUnicode_FromString("float64");
    if (it.holds<int32_t>(0)) return PyUnicode_FromString("int32");
    if (it.holds<bool>(0)) return PyUnicode_FromString("bool");
    Py_RETURN_NONE;
}

// ---- the collector pause

// make_lists(arr, fail_at): with the collector paused, every cell of an object array gets a new
// self-referencing list [k, itself] (tracked, cyclic) in C order; a ValueError is raised when
// position fail_at is reached. Returns whether the collector ran during the loop.
PyObject *probe_make_lists(const Args &a) {
    long fail_at = PyLong_AsLong(a[1]);
    if (fail_at == -1 && PyErr_Occurred()) rt::raise();
    rt::GcPause pause;
    rt::NdIter it({{a[0], NPY_ITER_READWRITE}}, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK,
                  NPY_CORDER);
    long k = 0;
    it.for_each_cells<PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> cells) {
        for (Py_ssize_t i = 0; i < n; i++, k++) {
            if (k == fail_at) rt::raise(PyExc_ValueError, "requested failure");
            Ref l = Ref::steal(Py_BuildValue("[l]", k));
            rt::check(PyList_Append(l.get(), l.get()));
            cells.set(i, l.release());
        }
    });
    return PyBool_FromLong(PyGC_IsEnabled());
}

// ---- hand-written reference loops over the same cells (2-D, C order, buffer protocol)

struct View2 {
    rt::BufferView b;
    View2(PyObject *o, int flags, Py_ssize_t itemsize) : b(o, flags | PyBUF_STRIDES | PyBUF_FORMAT) {
        if (b.ndim() != 2 || b.itemsize() != itemsize)
            rt::raise(PyExc_ValueError, "expected a 2-D array of the reference loop's element type");
    }
    char *at(Py_ssize_t i, Py_ssize_t j) const { return b.data() + i * b.stride(0) + j * b.stride(1); }
};

// fill_ref(arr): what fill(arr) does to a 2-D object array.
PyObject *probe_fill_ref(const Args &a) {
    View2 v(a[0], PyBUF_WRITABLE, sizeof(PyObject *));
    long k = 0;
    for (Py_ssize_t i = 0; i < v.b.shape(0); i++)
        for (Py_ssize_t j = 0; j < v.b.shape(1); j++) rt::cell_store(v.at(i, j), rt::from((double)k++).release());
    Py_RETURN_NONE;
}

// sum_ref(arr, res): res[j] += arr[i, j] for a 2-D object array and a 1-D object result.
PyObject *probe_sum_ref(const Args &a) {
    View2 v(a[0], 0, sizeof(PyObject *));
    rt::BufferView r(a[1], PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE);
    if (r.ndim() != 1 || r.shape(0) != v.b.shape(1)) rt::raise(PyExc_ValueError, "result of the wrong shape");
    for (Py_ssize_t i = 0; i < v.b.shape(0); i++)
        for (Py_ssize_t j = 0; j < v.b.shape(1); j++) {
            char *pr = r.data() + j * r.stride(0);
            rt::cell_store(pr, rt::check(PyNumber_Add(rt::cell_load(pr), rt::cell_load(v.at(i, j)))));
        }
    Py_RETURN_NONE;
}

// append_terms_ref(arr, linexpr_type) -> (coeffs, vars): every term of every LinExpr of a
// 1-D object array, appended in order to two new lists (the floor of a full-form sum).
PyObject *probe_append_terms_ref(const Args &a) {
    rt::BufferView b(a[0], PyBUF_STRIDES | PyBUF_FORMAT);
    if (b.ndim() != 1 || b.itemsize() != sizeof(PyObject *) || !b.format() || std::string(b.format()) != "O")
        rt::raise(PyExc_ValueError, "expected a 1-D object array");
    if (!PyType_Check(a[1]) || ((PyTypeObject *)a[1])->tp_basicsize < QUOVRAPY_LINEXPR_MINSIZE)
        rt::raise(PyExc_TypeError, "expected the LinExpr type");
    Ref coeffs = Ref::steal(PyList_New(0)), vars = Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < b.shape(0); i++) {
        PyObject *o = rt::cell_load(b.data() + i * b.stride(0));
        if (!PyObject_TypeCheck(o, (PyTypeObject *)a[1])) rt::raise(PyExc_TypeError, "not a LinExpr");
        auto *le = reinterpret_cast<LinExprObject *>(o);
        if (!PyList_Check(le->coeffs) || !PyList_Check(le->vars) || PyList_GET_SIZE(le->coeffs) != PyList_GET_SIZE(le->vars))
            rt::raise(PyExc_TypeError, "term fields are not lists of equal length");
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(le->vars); k++) {
            rt::check(PyList_Append(coeffs.get(), PyList_GET_ITEM(le->coeffs, k)) ? nullptr : coeffs.get());
            rt::check(PyList_Append(vars.get(), PyList_GET_ITEM(le->vars, k)) ? nullptr : vars.get());
        }
    }
    return rt::tuple({coeffs.get(), vars.get()}).release();
}

// index_ref(arr, out, name): out[i, j] = arr[i, j].<name> (ints) for a 2-D object array and int32 out.
PyObject *probe_index_ref(const Args &a) {
    View2 v(a[0], 0, sizeof(PyObject *));
    View2 out(a[1], PyBUF_WRITABLE, sizeof(int32_t));
    for (Py_ssize_t i = 0; i < v.b.shape(0); i++)
        for (Py_ssize_t j = 0; j < v.b.shape(1); j++) {
            Ref colno = Ref::borrow(rt::cell_load(v.at(i, j))).attr(a[2]);
            long value = PyLong_AsLong(colno.get());
            if (value == -1 && PyErr_Occurred()) rt::raise();
            int32_t v32 = (int32_t)value;
            memcpy(out.at(i, j), &v32, sizeof v32);
        }
    Py_RETURN_NONE;
}

// closure(*values): a function without parameters that returns the captured values.
PyObject *probe_captured(const Args &a) { return Ref::borrow(a.func->closure).release(); }
rt::FuncDef probe_captured_def{"captured", "", probe_captured};
PyObject *probe_closure(const Args &a) {
    return rt::make_closure(&probe_captured_def, g_module_name, "closure.<locals>.captured", a.varargs);
}

// ---- type watches

// watch_steps(classes, steps): one TypeWatch per class, each recorded first; then per step
// None records every live watch again, an int i drops watch i, and anything else is called.
// Gives, after the first record and after each step, the tuple of unchanged() per watch
// (None for a dropped one).
PyObject *probe_watch_steps(const Args &a) {
    Ref classes = Ref::steal(PySequence_Tuple(a[0]));
    std::vector<std::unique_ptr<rt::TypeWatch>> watches;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(classes.get()); i++) {
        if (!PyType_Check(PyTuple_GET_ITEM(classes.get(), i))) rt::raise(PyExc_TypeError, "classes only");
        watches.push_back(std::make_unique<rt::TypeWatch>());
    }
    auto type_at = [&](size_t i) { return reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(classes.get(), (Py_ssize_t)i)); };
    auto record_all = [&] {
        for (size_t i = 0; i < watches.size(); i++)
            if (watches[i]) watches[i]->record(type_at(i));
    };
    Ref out = Ref::steal(PyList_New(0));
    auto report = [&] {
        Ref row = Ref::steal(PyTuple_New((Py_ssize_t)watches.size()));
        for (size_t i = 0; i < watches.size(); i++) {
            PyObject *v = !watches[i] ? Py_None : watches[i]->unchanged(type_at(i)) ? Py_True : Py_False;
            PyTuple_SET_ITEM(row.get(), (Py_ssize_t)i, Py_NewRef(v));
        }
        rt::check(PyList_Append(out.get(), row.get()));
    };
    record_all();
    report();
    Ref steps = Ref::steal(PySequence_List(a[1]));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(steps.get()); k++) {
        Ref step = Ref::borrow(PyList_GET_ITEM(steps.get(), k));
        if (step.get() == Py_None) {
            record_all();
        } else if (PyLong_CheckExact(step.get())) {
            Py_ssize_t i = PyLong_AsSsize_t(step.get());
            if (i < 0 || i >= (Py_ssize_t)watches.size()) rt::raise(PyExc_IndexError, "no such watch");
            watches[(size_t)i].reset();
        } else {
            Ref r = step();
        }
        report();
    }
    return out.release();
}

// version_tag(cls): the class's tp_version_tag as it holds it now (valid or not).
PyObject *probe_version_tag(const Args &a) {
    if (!PyType_Check(a[0])) rt::raise(PyExc_TypeError, "a class only");
    return rt::check(PyLong_FromUnsignedLong(reinterpret_cast<PyTypeObject *>(a[0])->tp_version_tag));
}

#if PY_VERSION_HEX >= 0x030C0000
static int ignore_type(PyTypeObject *) { return 0; }
#endif

// take_type_watchers(): takes every type watcher id the interpreter still has (kept for the
// process); gives how many (0 before 3.12, which has none).
PyObject *probe_take_type_watchers(const Args &) {
    long taken = 0;
#if PY_VERSION_HEX >= 0x030C0000
    while (PyType_AddWatcher(ignore_type) >= 0) taken++;
    PyErr_Clear();
#endif
    return rt::from(taken).release();
}

// ---- buffer views

// The element types a view can be asked for, by NumPy's names.
template <class F>
bool with_elem_type(const std::string &t, F &&f) {
    if (t == "object") return f((PyObject *)nullptr);
    if (t == "bool") return f(bool{});
    if (t == "int8") return f(int8_t{});
    if (t == "int16") return f(int16_t{});
    if (t == "int32") return f(int32_t{});
    if (t == "int64") return f(int64_t{});
    if (t == "uint8") return f(uint8_t{});
    if (t == "uint16") return f(uint16_t{});
    if (t == "uint32") return f(uint32_t{});
    if (t == "uint64") return f(uint64_t{});
    if (t == "float32") return f(float{});
    if (t == "float64") return f(double{});
    rt::raise(PyExc_ValueError, "unknown element type");
}
const char *const kElemTypes[] = {"object", "bool", "int8", "int16", "int32", "int64", "uint8",
                                  "uint16", "uint32", "uint64", "float32", "float64"};

// buffer_view(obj, flags): what a BufferView of obj's export says of it. flags: "strided"
// (strides and format), "contiguous" (shape and format, no strides), "plain" (no format).
// -> (format, kind, itemsize, native, shape, strides, held element types)
PyObject *probe_buffer_view(const Args &a) {
    const char *flags = PyUnicode_AsUTF8(a[1]);
    if (!flags) rt::raise();
    std::string f = flags;
    int bits = f == "strided" ? PyBUF_STRIDES | PyBUF_FORMAT : f == "contiguous" ? PyBUF_ND | PyBUF_FORMAT : PyBUF_ND;
    rt::BufferView v(a[0], bits);
    rt::ElemType e = v.elem();
    Ref shape = Ref::steal(PyTuple_New(v.ndim())), strides = Ref::steal(PyTuple_New(v.ndim()));
    for (int i = 0; i < v.ndim(); i++) {
        PyTuple_SET_ITEM(shape.get(), i, rt::from_ssize(v.shape(i)).release());
        PyTuple_SET_ITEM(strides.get(), i, rt::from_ssize(v.stride(i)).release());
    }
    Ref held = Ref::steal(PyList_New(0));
    for (const char *t : kElemTypes) {
        bool holds = with_elem_type(t, [&](auto x) { return v.holds<decltype(x)>(); });
        if (holds) rt::check(PyList_Append(held.get(), rt::from(t).get()));
    }
    char kind[2] = {e.kind, 0};
    return Py_BuildValue("(ssnOOOO)", v.format(), kind, e.itemsize, e.native ? Py_True : Py_False, shape.get(),
                         strides.get(), held.get());
}

// buffer_cells(obj, type): the cells of a one-dimensional export read through Cells<type>.
PyObject *probe_buffer_cells(const Args &a) {
    const char *type = PyUnicode_AsUTF8(a[1]);
    if (!type) rt::raise();
    rt::BufferView v(a[0], PyBUF_STRIDES | PyBUF_FORMAT);
    Ref out = Ref::steal(PyList_New(0));
    with_elem_type(type, [&](auto x) {
        using T = decltype(x);
        rt::Cells<T> cells = v.cells<T>();
        for (Py_ssize_t i = 0; i < cells.count; i++) {
            Ref item = Ref::steal(cell_io<T>().read(cells.at(i)));
            rt::check(PyList_Append(out.get(), item.get()));
        }
        return true;
    });
    return out.release();
}

// ---- argument access

// arg_at(x, y, i): the body reads its argument i (0, 1 and 2 exist). Past them only where the
// check refuses it: elsewhere the read would be undefined.
PyObject *probe_arg_at(const Args &a) {
    long i = PyLong_AsLong(a[2]);
    if (i == -1 && PyErr_Occurred()) rt::raise();
    if (!RT_DEBUG_CHECKS && (i < 0 || i > 2)) rt::raise(PyExc_SystemError, "argument access is not checked here");
    return Ref::borrow(a[(int)i]).release();
}

// call_then(fn, value=None): calls fn(), then returns value (a default while fn runs).
PyObject *probe_call_then(const Args &a) {
    Ref r = Ref::borrow(a[0])();
    return Ref::borrow(a[1]).release();
}

PyObject *probe_m(const Args &a) { return Py_BuildValue("(OOO)", a[0], a[1], a[2]); }
PyObject *probe_reshape(const Args &a) { return Py_BuildValue("(OO)", a.varargs, a[1]); }
PyObject *probe_s(const Args &a) { return Py_BuildValue("(O)", a[0]); }
PyObject *probe_c(const Args &a) { return Ref::borrow(a[0]).release(); }
PyObject *probe_p(const Args &) { return rt::from(42L).release(); }

rt::MemberDef probe_members[] = {
    {rt::Kind::Method, {"m", "self, x, y=1", probe_m, "ROUTINE:\n  m(x, y=1)\n"}},
    {rt::Kind::Static, {"s", "x", probe_s}},
    {rt::Kind::Class, {"c", "cls", probe_c}},
    {rt::Kind::Property, {"p", "self", probe_p, "A property."}},
    {rt::Kind::Method, {"reshape", "self, *shape, order='C'", probe_reshape}},
};

// build(bases): the Probe class built again on the given bases (metaclass derived from them).
PyObject *probe_build(const Args &a) {
    if (!PyTuple_Check(a[0])) rt::raise(PyExc_TypeError, "bases must be a tuple");
    return rt::build_class(g_module_name, "Probe", a[0], "Probe class.", {{"__array_priority__", rt::from(100L)}},
                           probe_members)
        .release();
}

rt::FuncDef probe_functions[] = {
    {"f", "a, b=2, *args, c, d=4, **kw", probe_f, "f docstring"},
    {"echo", "x, y", probe_echo},
    {"lookup", "name", probe_lookup},
    {"check_assert", "cond", probe_check_assert},
    {"raise_from", "x", probe_raise_from},
    {"import_function", "module, name, signature", probe_import_function},
    {"import_type", "module, name, size", probe_import_type},
    {"fill", "arr", probe_fill},
    {"sum_into", "arr, res, op_axes, buffered=True", probe_sum_into},
    {"trace", "ops, kwargs, modes, fail_at=-1", probe_trace},
    {"read_as", "arr, type", probe_read_as},
    {"chunk_type", "arr", probe_chunk_type},
    {"make_lists", "arr, fail_at", probe_make_lists},
    {"fill_ref", "arr", probe_fill_ref},
    {"sum_ref", "arr, res", probe_sum_ref},
    {"index_ref", "arr, out, name", probe_index_ref},
    {"append_terms_ref", "arr, linexpr_type", probe_append_terms_ref},
    {"build", "bases", probe_build},
    {"closure", "*values", probe_closure},
    {"buffer_view", "obj, flags='strided'", probe_buffer_view},
    {"buffer_cells", "obj, type", probe_buffer_cells},
    {"arg_at", "x, y, i", probe_arg_at},
    {"call_then", "fn, value=None", probe_call_then},
    {"watch_steps", "classes, steps", probe_watch_steps},
    {"take_type_watchers", "", probe_take_type_watchers},
    {"version_tag", "cls", probe_version_tag},
};

void probe_body(PyObject *m) {
    g_globals.attach(m);
    g_module_name = PyModule_GetNameObject(m);
    if (!g_module_name) rt::raise();
    // Tests switch a failure on through this module; its absence fails the import too.
    rt::import_from(m, "rtprobe_config", {"FAIL"});
    if (RT_GLOBAL(g_globals, "FAIL").truth()) rt::raise(PyExc_ValueError, "requested failure");
    rt::bind_functions(m, probe_functions);
    rt::bind(m, "ARGS_CHECKED", RT_DEBUG_CHECKS ? Py_True : Py_False);
    Ref bases = Ref::steal(PyTuple_New(0));
    Ref cls = rt::build_class(g_module_name, "Probe", bases.get(), "Probe class.",
                              {{"__array_priority__", rt::from(100L)}}, probe_members);
    rt::bind(m, "Probe", cls.get());
    static int exported_marker;
    rt::export_function(m, "_probe_ptr", &exported_marker, "void *(PyObject *)");
}

}  // namespace

QUOVRAPY_MODULE(_rtprobe, probe_body)

// A twin built for an older interpreter minor version, to show the version warning.
static rt::ModuleInfo oldpy_info{
    {PyModuleDef_HEAD_INIT, "_rtprobe_oldpy", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    {},
    "_rtprobe_oldpy",
    "quovrapy._rtprobe_oldpy",
    [](PyObject *) {},
    PY_MAJOR_VERSION,
    PY_MINOR_VERSION - 1,
    nullptr,
    -1};
static PyObject *oldpy_create(PyObject *spec, PyModuleDef *) { return rt::module_create(oldpy_info, spec); }
static int oldpy_exec(PyObject *m) { return rt::module_exec(oldpy_info, m); }
PyMODINIT_FUNC PyInit__rtprobe_oldpy(void) {
    return rt::module_init(oldpy_info, (void *)oldpy_create, (void *)oldpy_exec);
}
