// probe.cpp - quovrapy._rtprobe: a test-only module that exercises the runtime support the
// way the package's modules use it (function objects, class building, init guard,
// C-level tables, nditer loops, error helpers). Not part of the shipped interface.
#include "runtime/classbuild.h"
#include "runtime/errors.h"
#include "runtime/module.h"
#include "runtime/nditer.h"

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
PyObject *probe_lookup(const Args &a) { return Ref::borrow(g_globals.get(a[0])).release(); }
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
    rt::NdIter it(ops.get(), kw.get(), {true});
    long k = 0;
    if (!it.holds<PyObject *>(0)) rt::raise(PyExc_TypeError, "expected an object array");
    it.for_each([&](Py_ssize_t n, rt::ChunkView *v) {
        char *p = v[0].data;
        for (Py_ssize_t i = 0; i < n; i++, p += v[0].stride) rt::cell_store(p, rt::from((double)k++).release());
    });
    Py_RETURN_NONE;
}

// sum_into(arr, res, op_axes): res[...] += arr over the reduced axes (object cells, `+`).
PyObject *probe_sum_into(const Args &a) {
    Ref ops = Ref::steal(PyList_New(0));
    rt::check(PyList_Append(ops.get(), a[0]));
    rt::check(PyList_Append(ops.get(), a[1]));
    Ref axes = Ref::steal(Py_BuildValue("[OO]", Py_None, a[2]));
    Ref kw = rt::nditer_kwargs({"refs_ok", "external_loop", "reduce_ok", "buffered", "zerosize_ok"},
                               {{"readonly"}, {"readwrite"}}, axes.get());
    rt::NdIter it(ops.get(), kw.get(), {false, true});
    it.for_each([&](Py_ssize_t n, rt::ChunkView *v) {
        char *pa = v[0].data, *pr = v[1].data;
        for (Py_ssize_t i = 0; i < n; i++, pa += v[0].stride, pr += v[1].stride) {
            PyObject *s = rt::check(PyNumber_Add(rt::cell_load(pr), rt::cell_load(pa)));
            rt::cell_store(pr, s);
        }
    });
    Py_RETURN_NONE;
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
    {"sum_into", "arr, res, op_axes", probe_sum_into},
    {"build", "bases", probe_build},
};

void probe_body(PyObject *m) {
    g_globals.attach(m);
    g_module_name = PyModule_GetNameObject(m);
    if (!g_module_name) rt::raise();
    // Tests switch a failure on through this module; its absence fails the import too.
    rt::import_from(m, "rtprobe_config", {"FAIL"});
    if (Ref::borrow(g_globals.get(RT_STR("FAIL"))).truth()) rt::raise(PyExc_ValueError, "requested failure");
    rt::bind_functions(m, probe_functions);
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
