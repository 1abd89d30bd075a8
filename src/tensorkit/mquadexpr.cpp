// mquadexpr.cpp - the class MQuadExpr of quovrapy._tensorkit: its docstrings and its member
// table in creation order. The member bodies live in the mquadexpr_*.cpp units (see
// mquadexpr.h).
#include "mquadexpr.h"

namespace tk {

// The class's own docstring, handed to build_class below. Every line starts with four spaces, and
// the text opens and closes with a newline plus indentation. Python's inspect.cleandoc strips that
// shape, so help() shows the text flush left. New lines must keep the same four-space indentation
// or the stripping comes out uneven.
static const char mquadexpr_doc[] =
    "\n    Matrix quadratic expression handle, acting as an array of QuadExpr objects.\n"
    "    You create such objects through operations with MVar and MLinExpr objects\n"
    "    (add, multipliy, matrix multiply, etc.).  You can create an all-zero\n"
    "    expression using the MQuadExpr.zeros function.\n\n"
    "    Many concepts, properties and methods of the MQuadxpr class lean on\n"
    "    equivalents in NumPy's ndarray class.  For explanations of concepts like\n"
    "    shape, dimensions, or broadcasting, we refer you to the NumPy documentation.\n    ";

// The public methods' docstrings share one layout: ROUTINE, PURPOSE, ARGUMENTS, RETURN VALUE,
// EXAMPLE and NOTES heads indented by two spaces, with bodies indented by four. Each docstring is
// tied to its member as the fourth field of that member's entry in the table below. This one
// states a size-1 rule and names the ValueError raised otherwise. Both describe the behaviour of
// mquadexpr_item, so this text has to change together with that body.
static const char doc_item[] =
    "\n  ROUTINE:\n    item()\n\n"
    "  PURPOSE:\n    For a size-1 MQuadExpr, returns a copy of its sole element as a\n"
    "    QuadExpr object.\n\n"
    "  ARGUMENTS:\n    None\n\n"
    "  EXAMPLE:\n    expr = x @ Q @ x  # An MQuadExpr of shape ()\n"
    "    qe = expr.item()  # A QuadExpr holding the same terms\n\n"
    "  NOTES:\n    This method only works for MQuadExpr of size 1.  Calling this\n"
    "    method on an MQuadExpr of a different size will raise a ValueError.\n  ";
// Bound to zeros, a class-level member (Kind::Class), so cls comes first and the caller passes
// only shape. The example starts from all zeros and grows the expression by in-place addition.
// _from_mlinexpr follows the same zeros-then-+= route to lift a linear expression into this class.
static const char doc_zeros[] =
    "\n  ROUTINE:\n    zeros(shape)\n\n"
    "  PURPOSE:\n    Construct an all-zero MQuadExpr object of given shape.\n\n"
    "  ARGUMENTS:\n    shape: (int, or tuple of ints):  The requested shape.\n\n"
    "  RETURN VALUE:\n    An MQuadExpr object, filled with zeros.\n\n"
    "  EXAMPLE:\n    x = model.addMVar(3)\n    expr = MQuadExpr.zeros(3)\n    expr += 2 * x * x\n  ";
// The copy described here is deep. copy() picks _copy_compact or _copy_full by storage form. Both
// copy the linear part, and they copy either the single merged (x, Q, y) part or every QuadExpr
// element. Changes to the copy therefore leave the original's parts and elements untouched.
static const char doc_copy[] =
    "\n  ROUTINE:\n    copy()\n\n"
    "  PURPOSE:\n    Create a copy of this expression.\n\n"
    "  ARGUMENTS:\n    None.\n\n"
    "  EXAMPLE:\n    expr = x * y\n    expr_copy = expr.copy()\n  ";

// The default axis=None described here must match the signature string "self, axis=None" that the
// member table records for sum. The example's 2 x 2 case shows the three outcomes: axis=0 and
// axis=1 each drop one dimension, and no axis gives a 0-D result. Keep the text and the signature
// in step.
static const char doc_sum[] =
    "\n  ROUTINE:\n    sum(axis=None)\n\n"
    "  PURPOSE:\n    Sum the elements of this matrix quadratic expression.\n\n"
    "  ARGUMENTS:\n    axis (int, optional): The axis along which to sum.  If None (the\n"
    "      default), sum along all axes of this MQuadExpr.\n\n"
    "  RETURN VALUE:\n    An MQuadExpr representing the sum.\n\n"
    "  EXAMPLE:\n    x = model.addMVar((2, 2))\n    expr = x * x    # A 2 x 2 MQuadExpr\n"
    "    expr.sum(axis=0)  # Sum along the first axis\n"
    "    expr.sum(axis=1)  # Sum along the second axis\n"
    "    expr.sum()        # Sum over all elements, the result is 0-D\n  ";
// The example calls getValue only after model.optimize(), and the text depends on that order. The
// values are read from the model's current solution, and the result comes back as a NumPy ndarray
// rather than an expression.
static const char doc_getValue[] =
    "\n  ROUTINE:\n    getValue()\n\n"
    "  PURPOSE:\n    Compute the value of this expression, using the current solution.\n\n"
    "  ARGUMENTS:\n    None.\n\n"
    "  RETURN VALUE:\n    The computed matrix expression value, as a NumPy ndarray.\n\n"
    "  EXAMPLE:\n    expr = x @ Q @ x + c @ x\n    model.optimize()\n    print(expr.getValue())\n  ";
// clear keeps the shape and resets each entry to the constant 0.0, as the example's three-entry
// case shows. The static _clear_quad_array, listed beside clear in the table, is the element loop
// for the full form. It opens the element array read-only and calls clear() on each QuadExpr in
// place, so the element objects themselves are reset rather than replaced.
static const char doc_clear[] =
    "\n  ROUTINE:\n    clear()\n\n"
    "  PURPOSE:\n    Reset this expression to all-zero.\n\n"
    "  ARGUMENTS:\n    None.\n\n"
    "  EXAMPLE:\n    x = model.addMVar(3)\n    expr = 2 * x * x + 1\n"
    "    expr.clear()  # All three entries are now the constant 0.0\n  ";

// The class's members in creation order.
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
    {rt::Kind::Class, {"_from_mlinexpr", "cls, ndle, force_full=False", mquadexpr__from_mlinexpr}},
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
    // sum along axes
    {rt::Kind::Method, {"sum", "self, axis=None", mquadexpr_sum, doc_sum}},
    // in-place addition
    {rt::Kind::Method, {"__iadd__", "self, other", mquadexpr___iadd__}},
    {rt::Kind::Method, {"_iadd_compact_mquadexpr", "self, other", mquadexpr__iadd_compact_mquadexpr}},
    {rt::Kind::Method, {"_iadd_full_mquadexpr", "self, other", mquadexpr__iadd_full_mquadexpr}},
    // addition and subtraction
    {rt::Kind::Method, {"__add__", "self, other", mquadexpr___add__}},
    {rt::Kind::Method, {"_add_full_mlinexpr", "self, other", mquadexpr__add_full_mlinexpr}},
    {rt::Kind::Method, {"_add_compact_mquadexpr", "self, other", mquadexpr__add_compact_mquadexpr}},
    {rt::Kind::Method, {"_add_full_mquadexpr", "self, other", mquadexpr__add_full_mquadexpr}},
    {rt::Kind::Method, {"_add_compact_mlinexpr", "self, other", mquadexpr__add_compact_mlinexpr}},
    {rt::Kind::Method, {"__radd__", "self, other", mquadexpr___radd__}},
    {rt::Kind::Method, {"__sub__", "self, other", mquadexpr___sub__}},
    {rt::Kind::Method, {"__rsub__", "self, other", mquadexpr___rsub__}},
    {rt::Kind::Method, {"__isub__", "self, other", mquadexpr___isub__}},
    // multiplication and division
    {rt::Kind::Method, {"__itruediv__", "self, other", mquadexpr___itruediv__}},
    {rt::Kind::Method, {"__truediv__", "self, other", mquadexpr___truediv__}},
    {rt::Kind::Method, {"__rtruediv__", "self, other", mquadexpr___rtruediv__}},
    {rt::Kind::Method, {"__imul__", "self, other", mquadexpr___imul__}},
    {rt::Kind::Method, {"_imul_compact_scalar", "self, other", mquadexpr__imul_compact_scalar}},
    {rt::Kind::Method, {"_imul_compact_ndarray", "self, other", mquadexpr__imul_compact_ndarray}},
    {rt::Kind::Method, {"_imul_full_scalar", "self, other", mquadexpr__imul_full_scalar}},
    {rt::Kind::Method, {"_imul_full_ndarray", "self, other", mquadexpr__imul_full_ndarray}},
    {rt::Kind::Method, {"__mul__", "self, other", mquadexpr___mul__}},
    {rt::Kind::Method, {"__rmul__", "self, other", mquadexpr___rmul__}},
    {rt::Kind::Method, {"_mul_compact_ndarray", "self, other", mquadexpr__mul_compact_ndarray}},
    {rt::Kind::Method, {"_mul_full_ndarray", "self, other", mquadexpr__mul_full_ndarray}},
    // matrix products
    {rt::Kind::Method, {"__matmul__", "self, other", mquadexpr___matmul__}},
    {rt::Kind::Method, {"_matmul_compact_ndarray_or_spmatrix", "self, other", mquadexpr__matmul_compact_ndarray_or_spmatrix}},
    {rt::Kind::Method, {"_matmul_full_ndarray_or_spmatrix", "self, other", mquadexpr__matmul_full_ndarray_or_spmatrix}},
    {rt::Kind::Method, {"__rmatmul__", "self, other", mquadexpr___rmatmul__}},
    {rt::Kind::Method, {"_rmatmul_compact_ndarray_or_spmatrix", "self, other", mquadexpr__rmatmul_compact_ndarray_or_spmatrix}},
    {rt::Kind::Method, {"_rmatmul_full_ndarray_or_spmatrix", "self, other", mquadexpr__rmatmul_full_ndarray_or_spmatrix}},
    // evaluation, clearing and comparisons
    {rt::Kind::Method, {"getValue", "self", mquadexpr_getValue, doc_getValue}},
    {rt::Kind::Method, {"_getConstant", "self", mquadexpr__getConstant}},
    {rt::Kind::Method, {"clear", "self", mquadexpr_clear, doc_clear}},
    {rt::Kind::Static, {"_clear_quad_array", "qearr", mquadexpr__clear_quad_array}},
    {rt::Kind::Method, {"__le__", "self, rhs", mquadexpr___le__}},
    {rt::Kind::Method, {"__ge__", "self, rhs", mquadexpr___ge__}},
    {rt::Kind::Method, {"__eq__", "self, rhs", mquadexpr___eq__}},
    {rt::Kind::Method, {"__ne__", "self, rhs", mquadexpr___ne__}},
    // unary operators and powers
    {rt::Kind::Method, {"__pos__", "self", mquadexpr___pos__}},
    {rt::Kind::Method, {"__neg__", "self", mquadexpr___neg__}},
    {rt::Kind::Method, {"__pow__", "self, exponent", mquadexpr___pow__}},
    {rt::Kind::Method, {"__rpow__", "self, other", mquadexpr___rpow__}},
};

// Builds the MQuadExpr type object from the docstring above, two class attributes and the member
// table. Its members are created in the table's order. The two attributes live on the class, so
// every instance and subclass reads them unless it sets its own. The returned Ref owns the new
// class.
rt::Ref make_mquadexpr_class() {
    // object is the only base, so the class's operators and attributes come entirely from the
    // member table and the two class attributes. The Ref keeps the one-element bases tuple alive
    // until build_class has used it.
    rt::Ref bases = rt::tuple({(PyObject *)&PyBaseObject_Type});
    // __array_priority__ 100 is above ndarray's own priority. NumPy's binary operators therefore
    // leave mixed cases such as ndarray + MQuadExpr or ndarray @ MQuadExpr to this class's
    // reflected methods, instead of treating the expression as an object scalar. _keep_compact 1
    // is the switch that _from_quadfun reads and that keeps_compact tests in
    // _from_mvar_times_mvar. When it is true and allows_compact accepts the shape, those
    // constructors store one compact (x, Q, y) part. Setting it to 0 on the class makes them build
    // the full QuadExpr element array instead.
    return rt::build_class(module_name, "MQuadExpr", bases.get(), mquadexpr_doc,
                           {{"__array_priority__", rt::from(100L)}, {"_keep_compact", rt::from(1L)}}, mquadexpr_members);
}

}  // namespace tk
