// mvar.cpp - the class MVar of quovrapy._tensorkit (an n-dimensional array of variables):
// construction, representation, shape operations and element indices. The bulk attribute
// members hand over to the family every matrix handle shares (handle.cpp); the arithmetic
// operators and sum are in mvar_ops.cpp.
#include "fusedops.h"
#include "handle.h"
#include "mvar.h"
#include "tensorkit/kernels/pyops.h"

using rt::Args;
using rt::Ref;

namespace tk {

// Looks up the name among the module globals at each call, so a rebound global is the one called.
static Ref call_global(PyObject *name, PyObject *arg) { return g_globals.ref(name)(arg); }

// ---------------------------------------------------------------- MVar members

static PyObject *mvar__idxarr(const Args &a);
// Hands the shared handle helpers (index_array, the solver attribute get and set, and prefetch)
// what they need to work on `_vararr` and its variables; mvar__idxarr is declared above because
// this table names it.
static const HandleKind mvar_kind{"MVar", "_vararr", "_colno", mvar__idxarr, QVR_OBJTYPE_VAR, "'quovrapy.Var' object has no attribute '",
                                  "'quovrapy.Var' object has no attribute '", false, "Var"};

// Calls the MVar global rather than the type, so every result goes through __init__ again.
static Ref new_mvar(PyObject *arr) { return call_global(RT_STR("MVar"), arr); }
static Ref vararr_of(PyObject *self) { return Ref::borrow(self).attr(RT_STR("_vararr")); }

// MVar(arr)
// Fused twins: fused_compact_linear, fused_compact_add, mvar_of (fusedops.h).
static PyObject *mvar___init__(const Args &a) {
    // An array that passes the test is stored as it is, so the MVar and the caller share it, and a
    // later element assignment by the caller is seen here. Anything else goes through
    // numpy.require with object dtype and the writeable requirement, which may copy.
    Ref numpy = np();
    // A writeable exact array of objects is what numpy.require gives back unchanged.
    bool plain = rt::is_writeable_object_array(a[1]);
    Ref vararr = plain ? Ref::borrow(a[1])
                       : numpy.attr(RT_STR("require"))
                             .call_kw(RT_KWNAMES("dtype", "requirements"), a[1], RT_STR("O"), RT_STR("W"));
    // `_cmodel` is taken from the first element, or None for an empty array; the other elements
    // are not compared with it.
    Ref cmodel = rt::none();
    if (plain ? rt::array_size(vararr.get()) > 0 : vararr.attr(RT_STR("size")).truth()) {
        Ref first = plain ? rt::first_object(vararr.get()) : vararr.attr(RT_STR("flat")).item(rt::from(0L));
        cmodel = first.attr(RT_STR("_cmodel"));
    }
    // Ordinary assignments, so a subclass's __setattr__ sees them as well.
    Ref self = Ref::borrow(a[0]);
    self.setattr(RT_STR("_vararr"), vararr);
    self.setattr(RT_STR("_cmodel"), cmodel);
    Py_RETURN_NONE;
}

static PyObject *mvar___dir__(const Args &a) { return handle_dir(a[0]); }

// The header is flagged from the index array: an index of -1 adds " *awaiting update*", and any
// index of -2 or below adds " (some removed)". The array's repr, passed through
// cut_before_last_comma, follows on a new line and is closed with ")".
static PyObject *mvar___repr__(const Args &a) {
    Ref numpy = np();
    Ref self = Ref::borrow(a[0]);
    Ref baseinfo = Ref::steal(PyUnicode_FromFormat("MVar %S", self.attr(RT_STR("shape")).get()));
    Ref idx = self.call_method(RT_STR("_idxarr"));
    Ref any = numpy.attr(RT_STR("any"));
    Ref minus1 = rt::from(-1L), minus2 = rt::from(-2L);
    const char *updateinfo = any(rt::compare(idx, minus1, Py_EQ)).truth() ? " *awaiting update*" : "";
    const char *removeinfo = any(rt::compare(idx, minus2, Py_LE)).truth() ? " (some removed)" : "";
    Ref varinfo = Ref::steal(PyObject_Repr(self.attr(RT_STR("_vararr")).get()));
    Ref kept = cut_before_last_comma(varinfo.get());
    return PyUnicode_FromFormat("<%U%s%s>\n%U)", baseinfo.get(), updateinfo, removeinfo, kept.get());
}

// Fused twin: fused_compact_linear (fusedops.h).
static PyObject *mvar_copy(const Args &a) { return new_mvar(vararr_of(a[0]).get()).release(); }

// NumPy's tolist, so a 0-dimensional MVar gives the Var itself rather than a list.
static PyObject *mvar_tolist(const Args &a) { return vararr_of(a[0]).call_method(RT_STR("tolist")).release(); }

// For a flat list of Var objects on NumPy 1.23.0 or newer, where fromiter accepts object dtype,
// the array is built with np.fromiter and a known count. Otherwise np.array builds it, and each
// element is checked; the first non-Var raises a ValueError that names it.
static PyObject *mvar_fromlist(const Args &a) {
    Ref numpy = np();
    PyObject *varlist = a[0];
    // Not is_operand, which reads the name per element: a quarter more time for a flat list.
    Ref Var = RT_GLOBAL(g_globals, "Var");  // owned: the isinstance calls below may run Python code
    Ref version = numpy.attr(RT_STR("lib")).attr(RT_STR("NumpyVersion"))(numpy.attr(RT_STR("__version__")));
    // A nested list fails the isinstance test on its first sublist, so it takes the np.array path,
    // which keeps its shape.
    bool fast = rt::compare(version, rt::from("1.23.0"), Py_GE).truth() && PyList_Check(varlist);
    if (fast) {
        for (Py_ssize_t i = 0; fast && i < PyList_GET_SIZE(varlist); i++) {
            Ref e = Ref::borrow(PyList_GET_ITEM(varlist, i));  // the list may change under isinstance
            fast = e.isinstance(Var);
        }
    }
    Ref vararr;
    if (fast) {
        vararr = numpy.attr(RT_STR("fromiter"))
                     .call_kw(RT_KWNAMES("count", "dtype"), varlist,
                              rt::from_ssize(PyList_GET_SIZE(varlist)), RT_STR("O"));
    } else {
        vararr = numpy.attr(RT_STR("array")).call_kw(RT_KWNAMES("dtype"), varlist, RT_STR("O"));
        Ref iter = Ref::steal(PyObject_GetIter(vararr.attr(RT_STR("flat")).get()));
        while (PyObject *e = PyIter_Next(iter.get())) {
            Ref elem = Ref::steal(e);
            if (!elem.isinstance(Var)) {
                Ref text = Ref::steal(PyObject_Format(elem.get(), nullptr));
                rt::raisef(PyExc_ValueError, "MVar.fromlist expects a list of Vars, '%U' is not valid input", text.get());
            }
        }
        if (PyErr_Occurred()) rt::raise();
    }
    return new_mvar(vararr.get()).release();
}

// np.array of a single object gives a 0-dimensional object array; no type check is made here.
static PyObject *mvar_fromvar(const Args &a) {
    Ref arr = np().attr(RT_STR("array")).call_kw(RT_KWNAMES("dtype"), a[0], RT_STR("O"));
    return new_mvar(arr.get()).release();
}

static PyObject *mvar_nl(const Args &a) {
    return RT_GLOBAL(g_globals, "MNLExpr").call_method(RT_STR("_from_mvar"), a[0]).release();
}

// NumPy's transpose gives a view, so the new MVar holds the same Var objects in reversed axis
// order.
static PyObject *mvar_transpose(const Args &a) {
    return new_mvar(vararr_of(a[0]).call_method(RT_STR("transpose")).get()).release();
}

// Goes through method lookup, so an override of transpose is also used by T.
static PyObject *mvar_T(const Args &a) { return Ref::borrow(a[0]).call_method(RT_STR("transpose")).release(); }

// The positional shape arguments are passed on as given and order as a keyword, so reshape(2, 3)
// and reshape((2, 3)) both work, and a -1 length is inferred by NumPy.
static PyObject *mvar_reshape(const Args &a) {
    Ref kw = Ref::steal(PyDict_New());
    rt::check(PyDict_SetItem(kw.get(), RT_STR("order"), a[1]));
    Ref reshape = vararr_of(a[0]).attr(RT_STR("reshape"));
    Ref arr = Ref::steal(PyObject_Call(reshape.get(), a.varargs, kw.get()));
    return new_mvar(arr.get()).release();
}

// Indexing that gives one Var is wrapped into a 0-dimensional array, so the result is always an
// MVar. For example, for a (2, 3) MVar, x[0, 1] gives shape () and x[0] gives shape (3,).
static PyObject *mvar___getitem__(const Args &a) {
    Ref sub = vararr_of(a[0]).item(a[1]);
    if (is_operand(sub.get(), Operand::Var)) sub = np().attr(RT_STR("array"))(sub);
    return new_mvar(sub.get()).release();
}

static PyObject *mvar_item(const Args &a) { return vararr_of(a[0]).call_method(RT_STR("item")).release(); }
static PyObject *mvar__typename(const Args &) { return rt::from("MVar").release(); }
static PyObject *mvar__typeenum(const Args &) { return rt::from(1L).release(); }
static PyObject *mvar___getattr__(const Args &a) { return handle_getattr_hook(a[0], a[1]); }
static PyObject *mvar___setattr__(const Args &a) { return handle_setattr_hook(a[0], a[1], a[2]); }

// axis None removes every axis of length 1, as ndarray.squeeze does.
static PyObject *mvar__squeeze(const Args &a) {
    Ref squeeze = vararr_of(a[0]).attr(RT_STR("squeeze"));
    Ref arr = squeeze.call_kw(RT_KWNAMES("axis"), a[1]);
    return new_mvar(arr.get()).release();
}

// Fused twin: fused_compact_linear (fusedops.h).
static PyObject *mvar__toexpr(const Args &a) {
    if (Ref r = fused_compact_linear(a[0])) return r.release();
    return RT_GLOBAL(g_globals, "MLinExpr").call_method(RT_STR("_from_mvar"), a[0]).release();
}

static PyObject *mvar__idxarr(const Args &a) { return index_array(a[0], mvar_kind).release(); }

static PyObject *mvar_diagonal(const Args &a) {
    Ref arr = vararr_of(a[0]).call_method(RT_STR("diagonal"), a[1], a[2], a[3]);
    return new_mvar(arr.get()).release();
}

// Gathers, for each variable, the entry of a at that variable's index, into an array of
// `_vararr`'s shape and the given dtype. For example, indices [[2, 0]] and a = [10, 20, 30] give
// [[30, 10]].
static PyObject *mvar__indexed_data(const Args &a) {
    Ref numpy = np();
    Ref tmp = numpy.attr(RT_STR("array")).call_kw(RT_KWNAMES("dtype"), a[1], a[2]);
    Ref self = Ref::borrow(a[0]);
    Ref result = numpy.attr(RT_STR("empty_like")).call_kw(RT_KWNAMES("dtype"), self.attr(RT_STR("_vararr")), a[2]);
    Ref idx = self.call_method(RT_STR("_idxarr"));
    // A negative index would silently pick another column's entry (NumPy counts it from the
    // end): a pending or removed variable is refused, as the model's column-data mapping does.
    if (numpy.attr(RT_STR("any"))(rt::compare(idx, rt::from(0L), Py_LT)).truth()) {
        Ref code = RT_GLOBAL(g_globals, "QVR").attr(RT_STR("ERROR_NOT_IN_MODEL"));
        rt::raise_quovra(g_globals, code, rt::from("Variable not in model"));
    }
    // Indexing with the flat index array gives a one-dimensional result in C order, and the
    // full-slice assignment through result.flat writes it back in that same order.
    Ref gathered = tmp.item(idx.attr(RT_STR("flat")));
    Ref all = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
    result.attr(RT_STR("flat")).setitem(all, gathered);
    return result.release();
}

static PyObject *mvar_getAttr(const Args &a) { return handle_getattr_solver(a[0], a[1], mvar_kind); }
static PyObject *mvar_setAttr(const Args &a) { return handle_setattr_solver(a[0], a[1], a[2], mvar_kind); }
static PyObject *mvar_prefetchAttr(const Args &a) { return handle_prefetch(a[0], a[1], mvar_kind); }
static PyObject *mvar_shape(const Args &a) { return vararr_of(a[0]).attr(RT_STR("shape")).release(); }
static PyObject *mvar_ndim(const Args &a) { return vararr_of(a[0]).attr(RT_STR("ndim")).release(); }
static PyObject *mvar_size(const Args &a) { return vararr_of(a[0]).attr(RT_STR("size")).release(); }

// Comparisons build the core module's temporary constraint; nothing is tested.
static PyObject *mvar___le__(const Args &a) { return temp_constr(a[0], "LESS_EQUAL", a[1]).release(); }
static PyObject *mvar___ge__(const Args &a) { return temp_constr(a[0], "GREATER_EQUAL", a[1]).release(); }
static PyObject *mvar___eq__(const Args &a) { return temp_constr(a[0], "EQUAL", a[1]).release(); }
// Raises the module's error for every operand, so no != constraint is ever built.
static PyObject *mvar___ne__(const Args &) {
    rt::raise_quovra(g_globals, rt::from(-1L), rt::from("Inequality constraints not supported"));
}

// ---------------------------------------------------------------- docstrings

static const char mvar_doc[] =
    "\n    Matrix variable handle, acting as an array of Var objects.\n"
    "    Objects of this class are obtained from Model.addMVar() or MVar.fromlist().\n\n"
    "    The shape, the number of dimensions and the broadcasting rules of an MVar\n"
    "    follow those of a NumPy ndarray.\n    ";

// These docstrings are attached to their members in mvar_members below; a member listed there
// without one gets no docstring.
static const char doc_copy[] =
    "\n  ROUTINE:\n    copy()\n\n"
    "  PURPOSE:\n    Create a copy of this MVar object.\n\n"
    "  ARGUMENTS:\n    None.\n\n"
    "  RETURN VALUE:\n    A new MVar object over the same variables.\n\n"
    "  EXAMPLE:\n    x_copy = x.copy()\n  ";
static const char doc_tolist[] =
    "\n  ROUTINE:\n    tolist()\n\n"
    "  PURPOSE:\n    Return the variables of this MVar as (nested) Python lists.\n\n"
    "  ARGUMENTS:\n    None.\n\n"
    "  RETURN VALUE:\n    Nested lists of Var objects, one level per dimension; the Var itself\n"
    "    for a 0-dimensional MVar.\n\n"
    "  EXAMPLE:\n    varlist = x.tolist()\n  ";
static const char doc_fromlist[] =
    "\n  ROUTINE:\n    fromlist(varlist)\n\n"
    "  PURPOSE:\n    Convert a list of variables into an MVar object.\n\n"
    "  ARGUMENTS:\n    varlist: A list of Var objects, or nested lists of Var objects of equal length.\n\n"
    "  RETURN VALUE:\n    An MVar object holding the variables in the shape of the (nested) list.\n\n"
    "  EXAMPLE:\n    x = MVar.fromlist([x0, x1, x2])\n  ";
static const char doc_fromvar[] =
    "\n  ROUTINE:\n    fromvar(var)\n\n"
    "  PURPOSE:\n    Convert a single variable into a 0-dimensional MVar object.\n\n"
    "  ARGUMENTS:\n    var: A Var object.\n\n"
    "  RETURN VALUE:\n    A 0-dimensional MVar object holding the variable.\n\n"
    "  EXAMPLE:\n    x = MVar.fromvar(v)\n  ";
static const char doc_nl[] =
    "\n  PROPERTY\n    nl\n\n"
    "  PURPOSE:\n    The variables of this MVar as a matrix nonlinear expression (MNLExpr)\n"
    "    of the same shape.\n  ";
static const char doc_transpose[] =
    "\n  ROUTINE:\n    transpose()\n\n"
    "  PURPOSE:\n    Transpose this MVar object.\n\n"
    "  ARGUMENTS:\n    None.\n\n"
    "  RETURN VALUE:\n    An MVar object with the axes in reverse order.\n\n"
    "  EXAMPLE:\n    xt = x.transpose()\n\n"
    "  NOTES:\n    A 0-dimensional or 1-dimensional MVar keeps its shape. The result\n"
    "    shares the variables with this MVar.\n  ";
static const char doc_T[] =
    "\n  PROPERTY:\n    T\n\n"
    "  PURPOSE:\n    Same as transpose().\n  ";
static const char doc_reshape[] =
    "\n  ROUTINE:\n    reshape(*shape, order='C')\n\n"
    "  PURPOSE:\n    Give this MVar object a new shape without changing its variables.\n\n"
    "  ARGUMENTS:\n    shape: The new shape, as separate integers or as one tuple. One length\n"
    "      may be -1, which is then inferred.\n"
    "    order (optional): 'C' (row-major, the default) or 'F' (column-major), as\n"
    "      for numpy.reshape.\n\n"
    "  RETURN VALUE:\n    An MVar object of the new shape.\n\n"
    "  EXAMPLE:\n    y = x.reshape(2, 3)\n  ";
static const char doc_item[] =
    "\n  ROUTINE:\n    item()\n\n"
    "  PURPOSE:\n    Return the single variable of an MVar with one element.\n\n"
    "  ARGUMENTS:\n    None.\n\n"
    "  RETURN VALUE:\n    The Var object.\n\n"
    "  EXAMPLE:\n    v = x[0].item()\n\n"
    "  NOTES:\n    Raises a ValueError when the MVar has more than one element.\n  ";
static const char doc_sum[] =
    "\n  ROUTINE:\n    sum(axis=None)\n\n"
    "  PURPOSE:\n    Sum the elements of the MVar.\n\n"
    "  ARGUMENTS:\n    axis (optional): An integer, the axis to sum over. The default, None,\n"
    "      sums over all axes.\n\n"
    "  RETURN VALUE:\n    An MLinExpr object holding the sums, with the summed axes removed.\n\n"
    "  EXAMPLE:\n    expr = x.sum()  # a 0-dimensional MLinExpr\n  ";
static const char doc_diagonal[] =
    "\n  ROUTINE:\n    diagonal(offset=0, axis1=0, axis2=1)\n\n"
    "  PURPOSE:\n    Return the specified diagonal of this MVar object.\n\n"
    "  ARGUMENTS:\n    offset (optional): Offset of the diagonal from the main diagonal.\n"
    "    axis1 (optional): First axis of the 2-D sub-arrays taken as diagonals.\n"
    "    axis2 (optional): Second axis of the 2-D sub-arrays taken as diagonals.\n\n"
    "  RETURN VALUE:\n    An MVar object holding the diagonal, as numpy.diagonal gives it.\n\n"
    "  EXAMPLE:\n    d = x.diagonal()\n  ";
static const char doc_getAttr[] =
    "\n  ROUTINE:\n    getAttr(attrname)\n\n"
    "  PURPOSE:\n    Request the values of a variable attribute.\n\n"
    "  ARGUMENTS:\n    attrname: The name of the attribute.\n\n"
    "  RETURN VALUE:\n    A NumPy ndarray of the shape of this MVar, holding the attribute value\n"
    "    of each variable.\n\n"
    "  EXAMPLE:\n    print(x.getAttr(\"X\"))\n\n"
    "  NOTES:\n    Attribute values can also be read as x.X. See help(QVR.attr) for the\n"
    "    list of attributes.\n  ";
static const char doc_setAttr[] =
    "\n  ROUTINE:\n    setAttr(attrname, value)\n\n"
    "  PURPOSE:\n    Change the values of a variable attribute.\n\n"
    "  ARGUMENTS:\n    attrname: The name of the attribute.\n"
    "    value: A scalar or string, set for every variable, or a NumPy ndarray of\n"
    "      the shape of this MVar (or, for a 1-dimensional MVar, a list) holding a\n"
    "      value for each variable.\n\n"
    "  RETURN VALUE:\n    None.\n\n"
    "  EXAMPLE:\n    x.setAttr(\"UB\", 5.0)\n\n"
    "  NOTES:\n    Attribute values can also be set as x.UB = 5.0. Attribute changes are\n"
    "    applied lazily, at the next update or optimization of the model.\n  ";

// ---------------------------------------------------------------- the class

static rt::MemberDef mvar_members[] = {
    {rt::Kind::Method, {"__init__", "self, arr", mvar___init__}},
    {rt::Kind::Method, {"__dir__", "self", mvar___dir__}},
    {rt::Kind::Method, {"__repr__", "self", mvar___repr__}},
    {rt::Kind::Method, {"copy", "self", mvar_copy, doc_copy}},
    {rt::Kind::Method, {"tolist", "self", mvar_tolist, doc_tolist}},
    {rt::Kind::Static, {"fromlist", "varlist", mvar_fromlist, doc_fromlist}},
    {rt::Kind::Static, {"fromvar", "var", mvar_fromvar, doc_fromvar}},
    {rt::Kind::Property, {"nl", "self", mvar_nl, doc_nl}},
    {rt::Kind::Method, {"transpose", "self", mvar_transpose, doc_transpose}},
    {rt::Kind::Property, {"T", "self", mvar_T, doc_T}},
    {rt::Kind::Method, {"reshape", "self, *shape, order='C'", mvar_reshape, doc_reshape}},
    {rt::Kind::Method, {"__getitem__", "self, obj", mvar___getitem__}},
    {rt::Kind::Method, {"item", "self", mvar_item, doc_item}},
    {rt::Kind::Property, {"_typename", "self", mvar__typename}},
    {rt::Kind::Property, {"_typeenum", "self", mvar__typeenum}},
    {rt::Kind::Method, {"__getattr__", "self, name", mvar___getattr__}},
    {rt::Kind::Method, {"__setattr__", "self, name, value", mvar___setattr__}},
    {rt::Kind::Method, {"__mul__", "self, other", mvar___mul__}},
    {rt::Kind::Method, {"__pow__", "self, other", mvar___pow__}},
    {rt::Kind::Method, {"__rpow__", "self, other", mvar___rpow__}},
    {rt::Kind::Method, {"__matmul__", "self, other", mvar___matmul__}},
    {rt::Kind::Method, {"__add__", "self, other", mvar___add__}},
    {rt::Kind::Method, {"__radd__", "self, other", mvar___radd__}},
    {rt::Kind::Method, {"__sub__", "self, other", mvar___sub__}},
    {rt::Kind::Method, {"__rsub__", "self, other", mvar___rsub__}},
    {rt::Kind::Method, {"__rmul__", "self, other", mvar___rmul__}},
    {rt::Kind::Method, {"__rmatmul__", "self, other", mvar___rmatmul__}},
    {rt::Kind::Method, {"__neg__", "self", mvar___neg__}},
    {rt::Kind::Method, {"__pos__", "self", mvar___pos__}},
    {rt::Kind::Method, {"__truediv__", "self, other", mvar___truediv__}},
    {rt::Kind::Method, {"__rtruediv__", "self, other", mvar___rtruediv__}},
    {rt::Kind::Method, {"_squeeze", "self, axis=None", mvar__squeeze}},
    {rt::Kind::Method, {"_toexpr", "self", mvar__toexpr}},
    {rt::Kind::Method, {"_idxarr", "self", mvar__idxarr}},
    {rt::Kind::Method, {"sum", "self, axis=None", mvar_sum, doc_sum}},
    {rt::Kind::Method, {"diagonal", "self, offset=0, axis1=0, axis2=1", mvar_diagonal, doc_diagonal}},
    {rt::Kind::Method, {"_indexed_data", "self, a, dtype", mvar__indexed_data}},
    {rt::Kind::Method, {"getAttr", "self, attrname", mvar_getAttr, doc_getAttr}},
    {rt::Kind::Method, {"setAttr", "self, attrname, value", mvar_setAttr, doc_setAttr}},
    {rt::Kind::Method, {"prefetchAttr", "self, attrname", mvar_prefetchAttr}},
    {rt::Kind::Property, {"shape", "self", mvar_shape, "The shape of the matrix variable, as a tuple of ints"}},
    {rt::Kind::Property, {"ndim", "self", mvar_ndim, "The number of dimensions of this matrix variable"}},
    {rt::Kind::Property, {"size", "self", mvar_size, "The number of elements in this matrix variable"}},
    {rt::Kind::Method, {"__le__", "self, rhs", mvar___le__}},
    {rt::Kind::Method, {"__ge__", "self, rhs", mvar___ge__}},
    {rt::Kind::Method, {"__eq__", "self, rhs", mvar___eq__}},
    {rt::Kind::Method, {"__ne__", "self, rhs", mvar___ne__}},
};

// Builds MVar as a direct subclass of object with the member table above. `__array_priority__` is
// the NumPy attribute by which ndarray operators can defer to an operand of higher priority than
// the ndarray default, so an expression such as ndarray + MVar can reach MVar's reflected methods.
Ref make_mvar_class() {
    Ref bases = rt::tuple({(PyObject *)&PyBaseObject_Type});
    return rt::build_class(module_name, "MVar", bases.get(), mvar_doc, {{"__array_priority__", rt::from(100L)}},
                           mvar_members);
}

}  // namespace tk
