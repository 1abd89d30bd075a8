// mfunctions.cpp - the module-level functions of quovrapy._tensorkit: the stacking routines
// vstack, hstack and concatenate, the type promotion that picks the kind of their result,
// and the copies of one operand into new full-form expression arrays. Operands are read
// through their Python-level attributes and members, results built through the classes'
// constructors; the classes are module-level names read when the functions run. The element
// loops are the expression classes' own members and vectorize.h.
#include "mlinexpr.h"
#include "tensorkit/kernels/pyops.h"
#include "tensorkit/kernels/vectorize.h"

#include <utility>

using rt::Args;
using rt::Ref;

namespace tk {

// ---------------------------------------------------------------- expression-array copies

// `cls._zeros_full(obj.shape)` with `obj` added in place (`ret += obj`, so Python falls back
// to `ret + obj` when the class declines the operand in place).
static Ref zeros_plus(PyObject *cls_name, PyObject *obj) {
    Ref ret = g_globals.ref(cls_name).call_method(RT_STR("_zeros_full"), Ref::borrow(obj).attr(RT_STR("shape")));
    return Ref::steal(PyNumber_InPlaceAdd(ret.get(), obj));
}

// A new full-form copy that leaves `obj` in its own form.
static Ref full_copy(PyObject *obj) {
    return Ref::borrow(obj).call_method(is_compact(obj) ? RT_STR("_to_full") : RT_STR("_copy_full"));
}

static PyObject *mfunctions__copy_learr(const Args &a) {
    PyObject *obj = a[0];
    Ref ret;
    if (rt::is_ndarray(obj)) {
        ret = zeros_plus(RT_STR("MLinExpr"), obj);
    } else if (is_operand(obj, Operand::MVar)) {
        ret = RT_GLOBAL(g_globals, "MLinExpr")
                  .attr(RT_STR("_from_mvar"))
                  .call_kw(RT_KWNAMES("force_full"), obj, Py_True);
    } else {
        if (rt::assertions_enabled()) rt::check_assert(is_operand(obj, Operand::MLinExpr));
        ret = full_copy(obj);
    }
    return ret.attr(RT_STR("_learr")).release();
}

static PyObject *mfunctions__copy_learr_qearr(const Args &a) {
    PyObject *obj = a[0];
    Ref qe;
    if (rt::is_ndarray(obj) || is_any_operand(obj, {Operand::MVar, Operand::MLinExpr})) {
        qe = zeros_plus(RT_STR("MQuadExpr"), obj);
    } else {
        if (rt::assertions_enabled()) rt::check_assert(is_operand(obj, Operand::MQuadExpr));
        qe = full_copy(obj);
    }
    Ref le = qe.attr(RT_STR("_ndle"));
    if (is_compact(le.get())) le = le.call_method(RT_STR("_to_full"));
    Ref qearr = qe.attr(RT_STR("_qearr")), learr = le.attr(RT_STR("_learr"));
    if (rt::assertions_enabled())
        rt::check_assert(rt::equal(qearr.attr(RT_STR("shape")), learr.attr(RT_STR("shape"))));
    return rt::tuple({qearr.get(), learr.get()}).release();
}

// ---------------------------------------------------------------- type promotion

// True when every operand is an instance of one of `classes` (tested in the order given; an
// ndarray first when `or_ndarray`); stops at the first operand that is none.
static bool every_operand_is(PyObject *ops, bool or_ndarray, std::initializer_list<Operand> classes) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(ops); i++) {
        PyObject *op = PyTuple_GET_ITEM(ops, i);  // the tuple keeps it alive
        bool ok = or_ndarray && rt::is_ndarray(op);
        for (auto cls = classes.begin(); !ok && cls != classes.end(); ++cls) ok = is_operand(op, *cls);
        if (!ok) return false;
    }
    return true;
}

// [f(operand) for operand in ops], f giving a new Ref.
template <class F>
static Ref collect(PyObject *ops, F &&f) {
    Py_ssize_t n = PyTuple_GET_SIZE(ops);
    Ref list = Ref::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; i++) PyList_SET_ITEM(list.get(), i, f(PyTuple_GET_ITEM(ops, i)).release());
    return list;
}

// Quadratic result: the operands' (quadratic array, linear array) pairs, each kind stacked by one call.
static Ref stack_quadratic(const Ref &numpyfunc, PyObject *ops) {
    Ref pairs = collect(ops, [](PyObject *op) { return RT_GLOBAL(g_globals, "_copy_learr_qearr")(op); });
    Py_ssize_t n = PyList_GET_SIZE(pairs.get());
    Ref qearrs = Ref::steal(PyTuple_New(n)), learrs = Ref::steal(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; i++) {
        std::vector<Ref> pair = unpack(PyList_GET_ITEM(pairs.get(), i), 2);
        PyTuple_SET_ITEM(qearrs.get(), i, pair[0].release());
        PyTuple_SET_ITEM(learrs.get(), i, pair[1].release());
    }
    Ref qearr = numpyfunc(qearrs), learr = numpyfunc(learrs);
    Ref ndle = RT_GLOBAL(g_globals, "MLinExpr")(learr);
    return RT_GLOBAL(g_globals, "MQuadExpr").call_kw(RT_KWNAMES("qearr", "ndle"), qearr, ndle);
}

// Nonlinear result: the operands' expression trees stacked, one new NLExpr per stacked tree.
static Ref stack_nonlinear(const Ref &numpyfunc, PyObject *ops) {
    Ref trees = collect(ops, [](PyObject *op) {
        return RT_GLOBAL(g_globals, "MNLExpr").call_method(RT_STR("_coerce_to_exprtree_array"), op);
    });
    Ref stacked = numpyfunc(trees);
    Ref nlexpr = RT_GLOBAL(g_globals, "NLExpr");
    Ref nlearr = vectorize(stacked.get(), Otypes::Declared, [&](PyObject *tree) { return nlexpr(tree); });
    return RT_GLOBAL(g_globals, "MNLExpr")(nlearr);
}

static PyObject *mfunctions__apply_array_manipulation_routine(const Args &a) {
    Ref numpyfunc = Ref::borrow(a[0]);
    rt::import_numpy();
    // Read once: a one-shot iterator serves as a list does, and Python code run by the kind checks
    // and copies below sees no change of the operands it could make to a list.
    Ref ops = Ref::steal(PySequence_Tuple(a[1]));

    // Operands all handles of one kind: stacked by their own element objects.
    const std::pair<Operand, PyObject *> handle_kinds[] = {
        {Operand::MVar, RT_STR("_vararr")},
        {Operand::MConstr, RT_STR("_constrarr")},
        {Operand::MQConstr, RT_STR("_qconstrarr")},
        {Operand::MGenConstr, RT_STR("_constrarr")},
    };
    for (const auto &[cls, array_attr] : handle_kinds) {
        if (!every_operand_is(ops.get(), false, {cls})) continue;
        PyObject *attr = array_attr;
        Ref arrays = collect(ops.get(), [attr](PyObject *op) { return Ref::borrow(op).attr(attr); });
        Ref stacked = numpyfunc(arrays);
        return g_globals.ref(operand_name(cls))(stacked).release();
    }
    // Otherwise the first expression kind that holds every operand, from new elements.
    if (every_operand_is(ops.get(), true, {Operand::MVar, Operand::MLinExpr})) {
        Ref learrs = collect(ops.get(), [](PyObject *op) { return RT_GLOBAL(g_globals, "_copy_learr")(op); });
        Ref stacked = numpyfunc(learrs);
        return RT_GLOBAL(g_globals, "MLinExpr")(stacked).release();
    }
    if (every_operand_is(ops.get(), true, {Operand::MVar, Operand::MLinExpr, Operand::MQuadExpr}))
        return stack_quadratic(numpyfunc, ops.get()).release();
    if (every_operand_is(ops.get(), true, {Operand::MVar, Operand::MLinExpr, Operand::MQuadExpr, Operand::MNLExpr}))
        return stack_nonlinear(numpyfunc, ops.get()).release();
    rt::raise(PyExc_ValueError, "Invalid types for array manipulation routine");
}

// ---------------------------------------------------------------- stacking routines

static PyObject *apply_routine(PyObject *numpyfunc, PyObject *tup) {
    return RT_GLOBAL(g_globals, "_apply_array_manipulation_routine")(numpyfunc, tup).release();
}

static PyObject *mfunctions_vstack(const Args &a) {
    return apply_routine(np().attr(RT_STR("vstack")).get(), a[0]);
}

static PyObject *mfunctions_hstack(const Args &a) {
    return apply_routine(np().attr(RT_STR("hstack")).get(), a[0]);
}

static PyObject *mfunctions_concatenate(const Args &a) {
    static PyObject *functools_module;
    Ref functools = Ref::borrow(rt::lazy_import(&functools_module, "functools"));
    Ref numpy = np();
    Ref numpyfunc = functools.attr(RT_STR("partial"))
                        .call_kw(RT_KWNAMES("axis"), numpy.attr(RT_STR("concatenate")), a[1]);
    return apply_routine(numpyfunc.get(), a[0]);
}

// ---------------------------------------------------------------- docstrings

#define TK_STACK_DOC(signature, purpose, example)                                              \
    "\n  ROUTINE:\n    " signature "\n\n"                                                      \
    "  PURPOSE:\n    " purpose "\n\n"                                                          \
    "  ARGUMENTS:\n    tup: A sequence of matrix-friendly API objects\n\n"                     \
    "  RETURN VALUE:\n    A matrix-friendly API object. The return type depends on the types\n" \
    "    of the input objects.\n\n"                                                            \
    "  EXAMPLE\n" example "  "

static const char doc_vstack[] = TK_STACK_DOC(
    "vstack(tup)", "Stack arrays in sequence vertically (row wise).",
    "    x = model.addMVar((n, k))\n"
    "    y = model.addMVar((m, k))\n"
    "    z = vstack((x, y))  # MVar of shape (n+m, k)\n");
static const char doc_hstack[] = TK_STACK_DOC(
    "hstack(tup)", "Stack arrays in sequence horizontally (column wise).",
    "    x = model.addMVar((k, n))\n"
    "    y = model.addMVar((k, m))\n"
    "    z = hstack((x, y))  # MVar of shape (k, n+m)\n");
static const char doc_concatenate[] = TK_STACK_DOC(
    "concatenate(tup, axis=0)", "Join a sequence of arrays along an existing axis.",
    "    x = model.addMVar((k, n))\n"
    "    y = model.addMVar((k, m))\n"
    "    z = concatenate((x, y), axis=1)  # MVar of shape (k, n+m)\n");

// ---------------------------------------------------------------- the functions, in creation order

static rt::FuncDef mfunctions[] = {
    {"_copy_learr", "obj", mfunctions__copy_learr},
    {"_copy_learr_qearr", "obj", mfunctions__copy_learr_qearr},
    {"_apply_array_manipulation_routine", "numpyfunc, tup", mfunctions__apply_array_manipulation_routine},
    {"vstack", "tup", mfunctions_vstack, doc_vstack},
    {"hstack", "tup", mfunctions_hstack, doc_hstack},
    {"concatenate", "tup, axis=0", mfunctions_concatenate, doc_concatenate},
};

void make_module_functions(PyObject *module) { rt::bind_functions(module, mfunctions); }

}  // namespace tk
