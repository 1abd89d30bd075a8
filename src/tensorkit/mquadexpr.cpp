// mquadexpr.cpp - the class MQuadExpr of quovrapy._tensorkit: its docstrings and its member
// table in creation order. The member bodies live in the mquadexpr_*.cpp units (see
// mquadexpr.h); members of later operations are added to the table at their place.
#include "mquadexpr.h"

namespace tk {

static const char mquadexpr_doc[] =
    "\n    Matrix quadratic expression handle, acting as an array of QuadExpr objects.\n"
    "    You create such objects through operations with MVar and MLinExpr objects\n"
    "    (add, multipliy, matrix multiply, etc.).  You can create an all-zero\n"
    "    expression using the MQuadExpr.zeros function.\n\n"
    "    Many concepts, properties and methods of the MQuadxpr class lean on\n"
    "    equivalents in NumPy's ndarray class.  For explanations of concepts like\n"
    "    shape, dimensions, or broadcasting, we refer you to the NumPy documentation.\n    ";

static const char doc_item[] =
    "\n  ROUTINE:\n    item()\n\n"
    "  PURPOSE:\n    For a size-1 MQuadExpr, returns a copy of its sole element as a\n"
    "    QuadExpr object.\n\n"
    "  ARGUMENTS:\n    None\n\n"
    "  EXAMPLE:\n    expr = x @ Q @ x  # An MQuadExpr of shape ()\n"
    "    qe = expr.item()  # A QuadExpr holding the same terms\n\n"
    "  NOTES:\n    This method only works for MQuadExpr of size 1.  Calling this\n"
    "    method on an MQuadExpr of a different size will raise a ValueError.\n  ";
static const char doc_zeros[] =
    "\n  ROUTINE:\n    zeros(shape)\n\n"
    "  PURPOSE:\n    Construct an all-zero MQuadExpr object of given shape.\n\n"
    "  ARGUMENTS:\n    shape: (int, or tuple of ints):  The requested shape.\n\n"
    "  RETURN VALUE:\n    An MQuadExpr object, filled with zeros.\n\n"
    "  EXAMPLE:\n    x = model.addMVar(3)\n    expr = MQuadExpr.zeros(3)\n    expr += 2 * x * x\n  ";
static const char doc_copy[] =
    "\n  ROUTINE:\n    copy()\n\n"
    "  PURPOSE:\n    Create a copy of this expression.\n\n"
    "  ARGUMENTS:\n    None.\n\n"
    "  EXAMPLE:\n    expr = x * y\n    expr_copy = expr.copy()\n  ";

// Creation order of the class's members; the operators, sum, getValue, clear and the
// comparisons built later take their places after _flatten (clear before _clear_quad_array).
static rt::MemberDef mquadexpr_members[] = {
    // data model and inspection
    {rt::Kind::Method, {"__init__", "self, qearr=None, quadparts=None, ndle=None", mquadexpr___init__}},
    {rt::Kind::Method, {"__repr__", "self", mquadexpr___repr__}},
    {rt::Kind::Property, {"shape", "self", mquadexpr_shape, "The shape of the expression, as a tuple of ints"}},
    {rt::Kind::Property, {"ndim", "self", mquadexpr_ndim, "The number of dimensions of this expression"}},
    {rt::Kind::Property, {"size", "self", mquadexpr_size, "The number of elements in this expression"}},
    {rt::Kind::Property, {"_is_compact", "self", mquadexpr__is_compact}},
    {rt::Kind::Static, {"_allows_compact", "shape", mquadexpr__allows_compact}},
    {rt::Kind::Method, {"item", "self", mquadexpr_item, doc_item}},
    // compact parts and conversion to the full form
    {rt::Kind::Method, {"_add_quadpart", "self, x, Q, y", mquadexpr__add_quadpart}},
    {rt::Kind::Method, {"_concat_quadparts", "self", mquadexpr__concat_quadparts}},
    {rt::Kind::Method, {"_extract_xQy", "self", mquadexpr__extract_xQy}},
    {rt::Kind::Method, {"_extract_quadexpr", "self", mquadexpr__extract_quadexpr}},
    {rt::Kind::Method, {"_to_full", "self", mquadexpr__to_full}},
    {rt::Kind::Method, {"_convert_to_full", "self", mquadexpr__convert_to_full}},
    // constructors
    {rt::Kind::Class, {"zeros", "cls, shape", mquadexpr_zeros, doc_zeros}},
    {rt::Kind::Class, {"_zeros_full", "cls, shape", mquadexpr__zeros_full}},
    {rt::Kind::Class, {"_from_mvar_times_mvar", "cls, mvar_left, mvar_right, force_full=False",
                       mquadexpr__from_mvar_times_mvar}},
    {rt::Kind::Class, {"_from_quad_expr", "cls, qe", mquadexpr__from_quad_expr}},
    {rt::Kind::Class, {"_from_quadfun", "cls, x, Q, y, c=None, z=None, d=None", mquadexpr__from_quadfun}},
    {rt::Kind::Class, {"_from_quadfun_compact", "cls, x, Q, y, ndle", mquadexpr__from_quadfun_compact}},
    {rt::Kind::Class, {"_from_quadfun_full", "cls, x, Q, y, ndle", mquadexpr__from_quadfun_full}},
    // indexing and item assignment
    {rt::Kind::Method, {"__getitem__", "self, obj", mquadexpr___getitem__}},
    {rt::Kind::Method, {"__setitem__", "self, obj, value", mquadexpr___setitem__}},
    {rt::Kind::Method, {"_setitem_linear", "self, obj, value", mquadexpr__setitem_linear}},
    {rt::Kind::Method, {"_setitem_mquadexpr", "self, obj, value", mquadexpr__setitem_mquadexpr}},
    // copying, normalising and flattening
    {rt::Kind::Method, {"copy", "self", mquadexpr_copy, doc_copy}},
    {rt::Kind::Method, {"_copy_compact", "self", mquadexpr__copy_compact}},
    {rt::Kind::Method, {"_copy_quadparts", "self", mquadexpr__copy_quadparts}},
    {rt::Kind::Method, {"_copy_full", "self", mquadexpr__copy_full}},
    {rt::Kind::Method, {"_normalize", "self", mquadexpr__normalize}},
    {rt::Kind::Method, {"_flatten", "self", mquadexpr__flatten}},
    // clearing (item assignment empties a selection with it)
    {rt::Kind::Static, {"_clear_quad_array", "qearr", mquadexpr__clear_quad_array}},
};

rt::Ref make_mquadexpr_class() {
    rt::Ref bases = rt::tuple({(PyObject *)&PyBaseObject_Type});
    return rt::build_class(module_name, "MQuadExpr", bases.get(), mquadexpr_doc,
                           {{"__array_priority__", rt::from(100L)}, {"_keep_compact", rt::from(1L)}}, mquadexpr_members);
}

}  // namespace tk
