// mgenconstr.cpp - the class MGenConstr of quovrapy._tensorkit (an array of general
// constraints; no docstring, no written base): its docstrings and member table. The bodies
// are the constraint-handle family (constrhandle.cpp) and the attribute family (handle.cpp)
// with MGenConstr's names; its attribute members refuse elements that are not in the model.
#include "constrhandle.h"

using rt::Args;

namespace tk {

// Declared ahead because mgenconstr_kind, just below, stores this function in its initializer,
// while the body comes later with the other member bodies.
static PyObject *mgenconstr__idxarr(const Args &a);
// Every member body receives this one descriptor, so the GenConstr names, the object type and the
// messages are set only here. Each message string ends in an opening quote, so the offending name
// is appended to it. The inner brace group initializes the attrs member that getAttr and setAttr
// pass on.
static const ConstrKind mgenconstr_kind{
    "GenConstr", nullptr, nullptr, "MGenConstr.fromlist expects a list of GenConstrs, '",
    {"MGenConstr", "_constrarr", "_genconstrno", mgenconstr__idxarr, QVR_OBJTYPE_GENCONSTR, "'quovrapy.GenConstr' object has no attribute '",
     "'quovrapy.MGenConstr' object has no attribute '", true, "GenConstr"}};

// a[0] is self and a[1] is the constrarr argument named in the member table. Python requires
// __init__ to return None, and Py_RETURN_NONE also supplies the new reference to None that the
// caller takes.
static PyObject *mgenconstr___init__(const Args &a) {
    constr_init(a[0], a[1], mgenconstr_kind);
    Py_RETURN_NONE;
}
// __dir__ needs no descriptor, so the same handle_dir can serve any handle class.
static PyObject *mgenconstr___dir__(const Args &a) { return handle_dir(a[0]); }
// The descriptor is passed so the shared constr_repr can tell which constraint class it is
// rendering.
static PyObject *mgenconstr___repr__(const Args &a) { return constr_repr(a[0], mgenconstr_kind); }
// shape, size and ndim share constr_array_attr and differ only in the name string they pass.
static PyObject *mgenconstr_shape(const Args &a) { return constr_array_attr(a[0], mgenconstr_kind, RT_STR("shape")); }
static PyObject *mgenconstr_size(const Args &a) { return constr_array_attr(a[0], mgenconstr_kind, RT_STR("size")); }
static PyObject *mgenconstr_ndim(const Args &a) { return constr_array_attr(a[0], mgenconstr_kind, RT_STR("ndim")); }
// item, tolist and fromlist all go to the shared constraint-array bodies, with this class's
// descriptor.
static PyObject *mgenconstr_item(const Args &a) { return constr_item(a[0], mgenconstr_kind); }
static PyObject *mgenconstr_tolist(const Args &a) { return constr_tolist(a[0], mgenconstr_kind); }
// Registered as a Kind::Class member, so a[0] is the class rather than an instance, and a[1] is
// the genconstrlist argument.
static PyObject *mgenconstr_fromlist(const Args &a) { return constr_fromlist(a[0], a[1], mgenconstr_kind); }
// This and _typeenum ignore self and return fixed values, which is why their Args parameter is
// unnamed. release() hands the new reference to the caller.
static PyObject *mgenconstr__typename(const Args &) { return rt::from("MGenConstr").release(); }
static PyObject *mgenconstr__typeenum(const Args &) { return rt::from(5L).release(); }
// a[1] is whatever object appears inside the brackets, passed on unchanged.
static PyObject *mgenconstr___getitem__(const Args &a) { return constr_getitem(a[0], a[1], mgenconstr_kind); }
// Reached both as the _idxarr method and through the pointer stored in mgenconstr_kind.
static PyObject *mgenconstr__idxarr(const Args &a) { return constr_idxarr(a[0], mgenconstr_kind); }
// Hands only the descriptor's attribute table, not the whole kind, to the shared reader, along
// with attrname.
static PyObject *mgenconstr_getAttr(const Args &a) {
    return handle_getattr_solver(a[0], a[1], mgenconstr_kind.attrs);
}
// Same routing as getAttr, with a[2] carrying the value to write.
static PyObject *mgenconstr_setAttr(const Args &a) {
    return handle_setattr_solver(a[0], a[1], a[2], mgenconstr_kind.attrs);
}
// Python calls __getattr__ only after normal lookup fails, so members in the table are found
// before this hook runs.
static PyObject *mgenconstr___getattr__(const Args &a) { return handle_getattr_hook(a[0], a[1]); }
// Unlike __getattr__, Python sends every attribute assignment on an instance through __setattr__,
// so any attribute stored on self passes through handle_setattr_hook.
static PyObject *mgenconstr___setattr__(const Args &a) { return handle_setattr_hook(a[0], a[1], a[2]); }

// ---------------------------------------------------------------- docstrings

static const char doc_item[] =
    "If this matrix general constraint contains exactly one GenConstr\n        object, return the object";
// Attached to tolist through the member table. In the example, the addGenConstrIndicator call
// produces the array being converted.
static const char doc_tolist[] =
    "\n  ROUTINE:\n    tolist()\n\n"
    "  PURPOSE:\n    Convert the matrix general constraint into a list of individual GenConstr\n"
    "    objects.\n\n"
    "  ARGUMENTS:\n    None.\n\n"
    "  RETURN VALUE:\n    List of GenConstr objects.\n\n"
    "  EXAMPLE:\n    genconstrs = model.addGenConstrIndicator(b, True, A @ x <= c)\n"
    "    genconstrlist = genconstrs.tolist()\n  ";
// In the example, gc holds four constraints. Passing gc itself gives shape (4,), while gc[:2] and
// gc[2:] form two lists of two, so the result has shape (2, 2).
static const char doc_fromlist[] =
    "\n  ROUTINE:\n    fromlist(genconstrlist)\n\n"
    "  PURPOSE:\n    Convert a list of general constraints into an MGenConstr object. The\n"
    "    shape is inferred from the contents of the list: a list of GenConstr objects\n"
    "    gives a 1-D MGenConstr object, a list of lists of GenConstr objects a 2-D\n"
    "    MGenConstr object, and so on.\n\n"
    "  ARGUMENTS:\n    genconstrlist (list of GenConstr): The general constraint objects that\n"
    "      populate the returned MGenConstr.\n\n"
    "  RETURN VALUE:\n    MGenConstr object.\n\n"
    "  EXAMPLE:\n    gc = model.getGenConstrs()  # four general constraints\n"
    "    genconstrs_1d = MGenConstr.fromlist(gc)\n"
    "    genconstrs_2d = MGenConstr.fromlist([gc[:2], gc[2:]])\n  ";
// TK_CONSTR_HELP_NOTE is joined by adjacent string-literal concatenation, so the macro must expand
// to string literals.
static const char doc_getAttr[] =
    "\n  ROUTINE:\n    getAttr(attrname)\n\n"
    "  PURPOSE:\n    Request the values of a general constraint attribute.\n\n"
    "  ARGUMENTS:\n    attrname (string): The name of the requested attribute.\n\n"
    "  RETURN VALUE:\n    NumPy ndarray of values.\n\n"
    "  EXAMPLE:\n    genconstrs = model.addGenConstrIndicator(b, True, A @ x <= c)\n"
    "    model.computeIIS()\n    iis = genconstrs.getAttr(\"IISGenConstr\")\n\n"
    "  NOTES:\n" TK_CONSTR_HELP_NOTE;
// The TK_CONSTR_SETATTR_VALUE macro takes an argument and is spliced between literals, as is
// TK_CONSTR_SETATTR_NOTES, so both must expand to string literals.
static const char doc_setAttr[] =
    "\n  ROUTINE:\n    setAttr(attrname, value)\n\n"
    "  PURPOSE:\n    Change the values of a general constraint attribute.\n\n"
    "  ARGUMENTS:\n    attrname (string): The name of the attribute.\n"
    TK_CONSTR_SETATTR_VALUE("promoted")
    "  RETURN VALUE:\n    None.\n\n"
    "  EXAMPLE:\n    genconstrs = model.addGenConstrIndicator(b, True, A @ x <= c)\n"
    "    genconstrs.setAttr(\"IISGenConstrForce\", 1)\n    model.computeIIS()\n\n"
    TK_CONSTR_SETATTR_NOTES;

// ---------------------------------------------------------------- the class

static rt::MemberDef mgenconstr_members[] = {
    {rt::Kind::Method, {"__init__", "self, constrarr", mgenconstr___init__}},
    {rt::Kind::Method, {"__dir__", "self", mgenconstr___dir__}},
    {rt::Kind::Method, {"__repr__", "self", mgenconstr___repr__}},
    {rt::Kind::Property,
     {"shape", "self", mgenconstr_shape, "The shape of the matrix general constraint, as a tuple of ints "}},
    {rt::Kind::Property,
     {"size", "self", mgenconstr_size,
      "The number of GenConstr objects encapsulated by this matrix general\n        constraint"}},
    {rt::Kind::Property, {"ndim", "self", mgenconstr_ndim, "The number of dimensions of this matrix general constraint"}},
    {rt::Kind::Method, {"item", "self", mgenconstr_item, doc_item}},
    {rt::Kind::Method, {"tolist", "self", mgenconstr_tolist, doc_tolist}},
    {rt::Kind::Class, {"fromlist", "cls, genconstrlist", mgenconstr_fromlist, doc_fromlist}},
    {rt::Kind::Property, {"_typename", "self", mgenconstr__typename}},
    {rt::Kind::Property, {"_typeenum", "self", mgenconstr__typeenum}},
    {rt::Kind::Method, {"__getitem__", "self, obj", mgenconstr___getitem__}},
    {rt::Kind::Method, {"_idxarr", "self", mgenconstr__idxarr}},
    {rt::Kind::Method, {"getAttr", "self, attrname", mgenconstr_getAttr, doc_getAttr}},
    {rt::Kind::Method, {"setAttr", "self, attrname, value", mgenconstr_setAttr, doc_setAttr}},
    {rt::Kind::Method, {"__getattr__", "self, name", mgenconstr___getattr__}},
    {rt::Kind::Method, {"__setattr__", "self, name, value", mgenconstr___setattr__}},
};

// Builds the Python class MGenConstr in module_name from mgenconstr_members.
rt::Ref make_mgenconstr_class() {
    // PyTuple_New returns a new reference, which steal takes over, so bases holds the empty tuple
    // for the build_class call.
    rt::Ref bases = rt::Ref::steal(PyTuple_New(0));
    // nullptr leaves the class without a docstring, and {} adds no class attributes, unlike
    // MLinExpr's builder.
    return rt::build_class(module_name, "MGenConstr", bases.get(), nullptr, {}, mgenconstr_members);
}

}  // namespace tk
