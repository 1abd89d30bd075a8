// mconstr.cpp - the class MConstr of quovrapy._tensorkit (an array of linear constraints):
// its docstrings and member table. The bodies are the constraint-handle family
// (constrhandle.cpp) and the attribute family (handle.cpp) with MConstr's names.
#include "constrhandle.h"

using rt::Args;

namespace tk {

// Declared ahead of its definition because mconstr_kind below stores this function, and the
// definition further down itself reads mconstr_kind.
static PyObject *mconstr__idxarr(const Args &a);
// The one ConstrKind value handed to every shared constraint-handle body below, so the class's
// behaviour comes from these fields rather than from code of its own. The inner braced group is
// the attribute-family part, which getAttr, setAttr and prefetchAttr take on its own as
// mconstr_kind.attrs.
static const ConstrKind mconstr_kind{
    "Constr", "_numrows", "NumConstrs", "MConstr.fromlist expects a list of Constrs, '",
    {"MConstr", "_constrarr", "_rowno", mconstr__idxarr, QVR_OBJTYPE_CONSTR, "'quovrapy.Constr' object has no attribute '",
     "'quovrapy.Constr' object has no attribute '", false, "Constr"}};

// a[1] is the constrarr argument named in the member table; constr_init does all the work, and the
// method then returns None as __init__ must.
static PyObject *mconstr___init__(const Args &a) {
    constr_init(a[0], a[1], mconstr_kind);
    Py_RETURN_NONE;
}
static PyObject *mconstr___dir__(const Args &a) { return handle_dir(a[0]); }
static PyObject *mconstr___repr__(const Args &a) { return constr_repr(a[0], mconstr_kind); }
static PyObject *mconstr___getitem__(const Args &a) { return constr_getitem(a[0], a[1], mconstr_kind); }
// __getattr__ and __setattr__ go to the generic handle hooks and receive no kind, unlike the
// public getAttr and setAttr further down.
static PyObject *mconstr___getattr__(const Args &a) { return handle_getattr_hook(a[0], a[1]); }
static PyObject *mconstr___setattr__(const Args &a) { return handle_setattr_hook(a[0], a[1], a[2]); }
static PyObject *mconstr_item(const Args &a) { return constr_item(a[0], mconstr_kind); }
static PyObject *mconstr__idxarr(const Args &a) { return constr_idxarr(a[0], mconstr_kind); }
static PyObject *mconstr__numrows(const Args &a) { return constr_count(a[0], mconstr_kind); }
static PyObject *mconstr_tolist(const Args &a) { return constr_tolist(a[0], mconstr_kind); }
static PyObject *mconstr_fromlist(const Args &a) { return constr_fromlist(a[0], a[1], mconstr_kind); }
// getAttr, setAttr and prefetchAttr share the solver-attribute bodies and pass only the attrs part
// of mconstr_kind, not the whole kind.
static PyObject *mconstr_getAttr(const Args &a) { return handle_getattr_solver(a[0], a[1], mconstr_kind.attrs); }
static PyObject *mconstr_setAttr(const Args &a) { return handle_setattr_solver(a[0], a[1], a[2], mconstr_kind.attrs); }
static PyObject *mconstr_prefetchAttr(const Args &a) { return handle_prefetch(a[0], a[1], mconstr_kind.attrs); }
// shape, size and ndim pass the attribute name to one shared body; the member table registers
// these three as read-only properties rather than methods.
static PyObject *mconstr_shape(const Args &a) { return constr_array_attr(a[0], mconstr_kind, RT_STR("shape")); }
static PyObject *mconstr_size(const Args &a) { return constr_array_attr(a[0], mconstr_kind, RT_STR("size")); }
static PyObject *mconstr_ndim(const Args &a) { return constr_array_attr(a[0], mconstr_kind, RT_STR("ndim")); }
// _typename and _typeenum ignore their arguments and return fixed values; each call builds a new
// Python object through rt::from and hands ownership to the caller with release().
static PyObject *mconstr__typename(const Args &) { return rt::from("MConstr").release(); }
static PyObject *mconstr__typeenum(const Args &) { return rt::from(2L).release(); }

// ---------------------------------------------------------------- docstrings

static const char mconstr_doc[] =
    "Matrix constraint handle, acting as an array of Constr objects.\n"
    "    Usually you don't create such objects directly, but receive them as a\n"
    "    result of Model.addConstr(MLinExpr).\n"
    "    ";

// The docstrings keep one layout: a leading newline, ROUTINE, PURPOSE, ARGUMENTS, RETURN VALUE and
// EXAMPLE sections, and two trailing spaces.
static const char doc_tolist[] =
    "\n  ROUTINE:\n    tolist()\n\n"
    "  PURPOSE:\n    Convert the matrix constraint into a list of individual Constr objects.\n\n"
    "  ARGUMENTS:\n    None.\n\n"
    "  RETURN VALUE:\n    List of Constr objects.\n\n"
    "  EXAMPLE:\n    constrs = model.addConstr(A @ x <= b)\n    constrlist = constrs.tolist()\n  ";
static const char doc_fromlist[] =
    "\n  ROUTINE:\n    fromlist(constrlist)\n\n"
    "  PURPOSE:\n    Convert a list of constraints into an MConstr object. The shape is inferred\n"
    "    from the contents of the list: a list of Constr objects gives a 1-D MConstr\n"
    "    object, a list of lists of Constr objects a 2-D MConstr object, and so on.\n\n"
    "  ARGUMENTS:\n    constrlist (list of Constr): The constraint objects that populate the\n"
    "      returned MConstr.\n\n"
    "  RETURN VALUE:\n    MConstr object.\n\n"
    "  EXAMPLE:\n    constrs = MConstr.fromlist(model.getConstrs())\n  ";
// TK_CONSTR_HELP_NOTE is joined by adjacent-literal concatenation, so it must expand to a string
// literal for this array to compile.
static const char doc_getAttr[] =
    "\n  ROUTINE:\n    getAttr(attrname)\n\n"
    "  PURPOSE:\n    Request the values of a constraint attribute.\n\n"
    "  ARGUMENTS:\n    attrname (string): The name of the requested attribute.\n\n"
    "  RETURN VALUE:\n    NumPy ndarray of values.\n\n"
    "  EXAMPLE:\n    constrs = model.addConstr(A @ x <= b)\n    model.update()\n"
    "    rhsvalues = constrs.getAttr(\"RHS\")\n\n"
    "  NOTES:\n" TK_CONSTR_HELP_NOTE;
// TK_CONSTR_SETATTR_VALUE and TK_CONSTR_SETATTR_NOTES are spliced between literals in the same
// way; the "promoted" argument is passed through as it stands.
static const char doc_setAttr[] =
    "\n  ROUTINE:\n    setAttr(attrname, value)\n\n"
    "  PURPOSE:\n    Change the values of a constraint attribute.\n\n"
    "  ARGUMENTS:\n    attrname (string): The name of the attribute.\n"
    TK_CONSTR_SETATTR_VALUE("promoted")
    "  RETURN VALUE:\n    None.\n\n"
    "  EXAMPLE:\n    constrs = model.addConstr(A @ x <= b)\n    model.update()\n"
    "    constrs.setAttr(\"RHS\", np.arange(A.shape[0]))\n\n"
    TK_CONSTR_SETATTR_NOTES;

// ---------------------------------------------------------------- the class

static rt::MemberDef mconstr_members[] = {
    {rt::Kind::Method, {"__init__", "self, constrarr", mconstr___init__}},
    {rt::Kind::Method, {"__dir__", "self", mconstr___dir__}},
    {rt::Kind::Method, {"__repr__", "self", mconstr___repr__}},
    {rt::Kind::Method, {"__getitem__", "self, obj", mconstr___getitem__}},
    {rt::Kind::Method, {"__getattr__", "self, name", mconstr___getattr__}},
    {rt::Kind::Method, {"__setattr__", "self, name, value", mconstr___setattr__}},
    {rt::Kind::Method, {"item", "self", mconstr_item}},
    {rt::Kind::Method, {"_idxarr", "self", mconstr__idxarr}},
    {rt::Kind::Method, {"_numrows", "self", mconstr__numrows}},
    {rt::Kind::Method, {"tolist", "self", mconstr_tolist, doc_tolist}},
    {rt::Kind::Class, {"fromlist", "cls, constrlist", mconstr_fromlist, doc_fromlist}},
    {rt::Kind::Method, {"getAttr", "self, attrname", mconstr_getAttr, doc_getAttr}},
    {rt::Kind::Method, {"setAttr", "self, attrname, value", mconstr_setAttr, doc_setAttr}},
    {rt::Kind::Method, {"prefetchAttr", "self, attrname", mconstr_prefetchAttr}},
    {rt::Kind::Property, {"shape", "self", mconstr_shape, "The shape of the matrix constraint, as a tuple of ints"}},
    {rt::Kind::Property,
     {"size", "self", mconstr_size, "The number of Constr objects encapsulated by this matrix\n        constraint"}},
    {rt::Kind::Property, {"ndim", "self", mconstr_ndim, "The number of dimensions of this matrix constraint"}},
    {rt::Kind::Property, {"_typename", "self", mconstr__typename}},
    {rt::Kind::Property, {"_typeenum", "self", mconstr__typeenum}},
};

// Builds the MConstr class from mconstr_members, using mconstr_doc as its docstring.
rt::Ref make_mconstr_class() {
    // The bases tuple holds only object, so MConstr inherits nothing else; the Ref keeps the tuple
    // alive while build_class reads it.
    rt::Ref bases = rt::tuple({(PyObject *)&PyBaseObject_Type});
    return rt::build_class(module_name, "MConstr", bases.get(), mconstr_doc, {}, mconstr_members);
}

}  // namespace tk
