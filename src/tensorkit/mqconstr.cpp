// mqconstr.cpp - the class MQConstr of quovrapy._tensorkit (an array of quadratic
// constraints): its docstrings and member table. The bodies are the constraint-handle family
// (constrhandle.cpp) and the attribute family (handle.cpp) with MQConstr's names.
#include "constrhandle.h"

using rt::Args;

namespace tk {

// Declared ahead of its definition because `mqconstr_kind` stores this function pointer in its
// table before the body appears further down.
static PyObject *mqconstr__idxarr(const Args &a);
// The one descriptor that all the shared constraint bodies receive. The outer fields carry the
// element class, the count method and the `fromlist` error prefix. The nested group is the
// attribute family's descriptor, holding the class name, the array and number attribute names,
// this class's `_idxarr`, the object type constant and the error prefixes.
static const ConstrKind mqconstr_kind{
    "QConstr", "_numqconstrs", "NumQConstrs", "MQConstr.fromlist expects a list of QConstrs, '",
    {"MQConstr", "_qconstrarr", "_qconstrno", mqconstr__idxarr, QVR_OBJTYPE_QCONSTR, "'quovrapy.MQConstr' object has no attribute '",
     "'quovrapy.MQConstr' object has no attribute '", false, "QConstr"}};

// Everything `constr_init` needs to know about this class comes from the kind. None is returned
// because Python requires `__init__` to return None.
static PyObject *mqconstr___init__(const Args &a) {
    constr_init(a[0], a[1], mqconstr_kind);
    Py_RETURN_NONE;
}
// `__dir__` and the attribute hooks below take no kind: the attribute family works from the object
// alone.
static PyObject *mqconstr___dir__(const Args &a) { return handle_dir(a[0]); }
static PyObject *mqconstr___repr__(const Args &a) { return constr_repr(a[0], mqconstr_kind); }
static PyObject *mqconstr___getitem__(const Args &a) { return constr_getitem(a[0], a[1], mqconstr_kind); }
static PyObject *mqconstr___getattr__(const Args &a) { return handle_getattr_hook(a[0], a[1]); }
static PyObject *mqconstr___setattr__(const Args &a) { return handle_setattr_hook(a[0], a[1], a[2]); }
// `item`, indexing, repr, the count, and list conversion in both directions all go through the
// constraint-handle family, parameterized only by `mqconstr_kind`.
static PyObject *mqconstr_item(const Args &a) { return constr_item(a[0], mqconstr_kind); }
static PyObject *mqconstr__idxarr(const Args &a) { return constr_idxarr(a[0], mqconstr_kind); }
static PyObject *mqconstr__numqconstrs(const Args &a) { return constr_count(a[0], mqconstr_kind); }
static PyObject *mqconstr_tolist(const Args &a) { return constr_tolist(a[0], mqconstr_kind); }
static PyObject *mqconstr_fromlist(const Args &a) { return constr_fromlist(a[0], a[1], mqconstr_kind); }
// The solver attribute accessors get only the nested attribute descriptor, not the whole kind.
static PyObject *mqconstr_getAttr(const Args &a) { return handle_getattr_solver(a[0], a[1], mqconstr_kind.attrs); }
static PyObject *mqconstr_setAttr(const Args &a) {
    return handle_setattr_solver(a[0], a[1], a[2], mqconstr_kind.attrs);
}
static PyObject *mqconstr_prefetchAttr(const Args &a) { return handle_prefetch(a[0], a[1], mqconstr_kind.attrs); }
// `shape`, `size` and `ndim` read the named attribute of the constraint array that the kind
// describes.
static PyObject *mqconstr_shape(const Args &a) { return constr_array_attr(a[0], mqconstr_kind, RT_STR("shape")); }
static PyObject *mqconstr_size(const Args &a) { return constr_array_attr(a[0], mqconstr_kind, RT_STR("size")); }
static PyObject *mqconstr_ndim(const Args &a) { return constr_array_attr(a[0], mqconstr_kind, RT_STR("ndim")); }
// `_typename` and `_typeenum` are fixed values, so every instance reports the same name and
// number.
static PyObject *mqconstr__typename(const Args &) { return rt::from("MQConstr").release(); }
static PyObject *mqconstr__typeenum(const Args &) { return rt::from(4L).release(); }

// ---------------------------------------------------------------- docstrings

static const char mqconstr_doc[] =
    "Matrix quadratic constraint handle, acting as an array of QConstr objects.\n"
    "    Usually you don't create such objects directly, but receive them as a\n"
    "    result of Model.addConstr(MQuadExpr ...).\n"
    "    ";

// The docstrings are attached to their members in the table below. Members listed there without
// one get no docstring.
static const char doc_tolist[] =
    "\n  ROUTINE:\n    tolist()\n\n"
    "  PURPOSE:\n    Convert the matrix quadratic constraint into a list of individual QConstr\n"
    "    objects.\n\n"
    "  ARGUMENTS:\n    None.\n\n"
    "  RETURN VALUE:\n    List of QConstr objects.\n\n"
    "  EXAMPLE:\n    qconstrs = model.addConstr(x * x <= 2.0)\n    qconstrlist = qconstrs.tolist()\n  ";
static const char doc_fromlist[] =
    "\n  ROUTINE:\n    fromlist(qconstrlist)\n\n"
    "  PURPOSE:\n    Convert a list of quadratic constraints into an MQConstr object. The shape\n"
    "    is inferred from the contents of the list: a list of QConstr objects gives a\n"
    "    1-D MQConstr object, a list of lists of QConstr objects a 2-D MQConstr\n"
    "    object, and so on.\n\n"
    "  ARGUMENTS:\n    qconstrlist (list of QConstr): The quadratic constraint objects that\n"
    "      populate the returned MQConstr.\n\n"
    "  RETURN VALUE:\n    MQConstr object.\n\n"
    "  EXAMPLE:\n    qconstrs = MQConstr.fromlist(model.getQConstrs())\n  ";
// The closing help note is a macro string joined to the preceding literals by adjacent-literal
// concatenation.
static const char doc_getAttr[] =
    "\n  ROUTINE:\n    getAttr(attrname)\n\n"
    "  PURPOSE:\n    Request the values of a quadratic constraint attribute.\n\n"
    "  ARGUMENTS:\n    attrname (string): The name of the requested attribute.\n\n"
    "  RETURN VALUE:\n    NumPy ndarray of values.\n\n"
    "  EXAMPLE:\n    qconstrs = model.addConstr(x * y <= 1.0)\n    model.update()\n"
    "    qcrhsvalues = qconstrs.getAttr(\"QCRHS\")\n\n"
    "  NOTES:\n" TK_CONSTR_HELP_NOTE;
// The value argument text and the notes come from shared macros. The value text is given
// "broadcast" as its argument.
static const char doc_setAttr[] =
    "\n  ROUTINE:\n    setAttr(attrname, value)\n\n"
    "  PURPOSE:\n    Change the values of a quadratic constraint attribute.\n\n"
    "  ARGUMENTS:\n    attrname (string): The name of the attribute.\n"
    TK_CONSTR_SETATTR_VALUE("broadcast")
    "  RETURN VALUE:\n    None.\n\n"
    "  EXAMPLE:\n    qconstrs = model.addConstr(x * y <= 1.0)\n    model.update()\n"
    "    qconstrs.setAttr(\"QCRHS\", 2.0)\n\n"
    TK_CONSTR_SETATTR_NOTES;

// ---------------------------------------------------------------- the class

static rt::MemberDef mqconstr_members[] = {
    {rt::Kind::Method, {"__init__", "self, qconstrarr", mqconstr___init__}},
    {rt::Kind::Method, {"__dir__", "self", mqconstr___dir__}},
    {rt::Kind::Method, {"__repr__", "self", mqconstr___repr__}},
    {rt::Kind::Method, {"__getitem__", "self, obj", mqconstr___getitem__}},
    {rt::Kind::Method, {"__getattr__", "self, name", mqconstr___getattr__}},
    {rt::Kind::Method, {"__setattr__", "self, name, value", mqconstr___setattr__}},
    {rt::Kind::Method, {"item", "self", mqconstr_item}},
    {rt::Kind::Method, {"_idxarr", "self", mqconstr__idxarr}},
    {rt::Kind::Method, {"_numqconstrs", "self", mqconstr__numqconstrs}},
    {rt::Kind::Method, {"tolist", "self", mqconstr_tolist, doc_tolist}},
    {rt::Kind::Class, {"fromlist", "cls, qconstrlist", mqconstr_fromlist, doc_fromlist}},
    {rt::Kind::Method, {"getAttr", "self, attrname", mqconstr_getAttr, doc_getAttr}},
    {rt::Kind::Method, {"setAttr", "self, attrname, value", mqconstr_setAttr, doc_setAttr}},
    {rt::Kind::Method, {"prefetchAttr", "self, attrname", mqconstr_prefetchAttr}},
    {rt::Kind::Property,
     {"shape", "self", mqconstr_shape, "The shape of this matrix quadratic constraint, as a tuple of ints"}},
    {rt::Kind::Property,
     {"size", "self", mqconstr_size,
      "The number of QConstr objects encapsulated by this matrix quadratic\n        constraint"}},
    {rt::Kind::Property, {"ndim", "self", mqconstr_ndim, "The number of dimensions of this matrix quadratic constraint"}},
    {rt::Kind::Property, {"_typename", "self", mqconstr__typename}},
    {rt::Kind::Property, {"_typeenum", "self", mqconstr__typeenum}},
};

// The class derives only from `object` and gets no extra namespace entries; everything comes from
// `mqconstr_members`. In that table, `fromlist` is registered as a class method and `shape`,
// `size`, `ndim`, `_typename` and `_typeenum` as read-only properties.
rt::Ref make_mqconstr_class() {
    rt::Ref bases = rt::tuple({(PyObject *)&PyBaseObject_Type});
    return rt::build_class(module_name, "MQConstr", bases.get(), mqconstr_doc, {}, mqconstr_members);
}

}  // namespace tk
