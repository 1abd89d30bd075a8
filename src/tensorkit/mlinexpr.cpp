// mlinexpr.cpp - the class MLinExpr of quovrapy._tensorkit: its docstrings and its member
// table in creation order. The member bodies live in the mlinexpr_*.cpp units (see
// mlinexpr.h); members of later operations are added to the table at their place.
#include "mlinexpr.h"

namespace tk {

// Class docstring handed to build_class in make_mlinexpr_class. It starts with a newline and ends
// with four spaces, matching indented class-body text, whereas the method docstrings below end
// with two spaces. It points users to zeros, whose docstring follows.
static const char mlinexpr_doc[] =
    "\n    Matrix linear expression handle, acting as an array of LinExpr objects.\n"
    "    Objects of this class result from operations with matrix variables and\n"
    "    matrix expressions; MLinExpr.zeros gives an all-zero expression.\n\n"
    "    The shape, the number of dimensions and the broadcasting rules of an\n"
    "    MLinExpr follow those of a NumPy ndarray.\n    ";

// Traced example: zeros((2, 3)) yields six entries, each with constant 0.0. expr += x then needs x
// to match or broadcast to (2, 3), which the example meets with an MVar of exactly that shape. An
// int shape such as 4 gives a 1-D expression of four entries.
static const char doc_zeros[] =
    "\n  ROUTINE:\n    zeros(shape)\n\n"
    "  PURPOSE:\n    Construct an all-zero MLinExpr object of given shape.\n\n"
    "  ARGUMENTS:\n    shape: An int, or a tuple of int, the shape of the new expression.\n\n"
    "  RETURN VALUE:\n    An MLinExpr object of the given shape whose every entry is 0.0.\n\n"
    "  EXAMPLE:\n    expr = MLinExpr.zeros((2, 3))\n    expr += x  # x is an MVar of shape (2, 3)\n  ";
// In the example, A @ x has shape (2, 2) and so size 4. Indexing it as expr[1, 0] gives a 0-D
// MLinExpr of size 1, the only size item() accepts according to the notes. Calling item() on expr
// itself lands in the ValueError the notes describe.
static const char doc_item[] =
    "\n  ROUTINE:\n    item()\n\n"
    "  PURPOSE:\n    For an MLinExpr of size 1, return a copy of its sole element as a\n"
    "    LinExpr object.\n\n"
    "  ARGUMENTS:\n    None.\n\n"
    "  EXAMPLE:\n    expr = A @ x  # An MLinExpr of shape (2, 2)\n"
    "    e = expr[1, 0]  # A 0-D MLinExpr encapsulating one LinExpr object\n"
    "    le = e.item()  # A copy of the resident LinExpr object\n\n"
    "  NOTES:\n    This method only works for MLinExpr of size 1. Calling it on an\n"
    "    MLinExpr of a different size raises a ValueError.\n  ";

// In the example, 2 * model.addMVar(3) + 1 holds three entries of the form 2*x_i + 1. clear turns
// each into the constant 0.0 and keeps shape (3,). The member table pairs clear with
// _clear_compact and _clear_full, one for each storage form.
static const char doc_clear[] =
    "\n  ROUTINE:\n    clear()\n\n"
    "  PURPOSE:\n    Reset this expression to all-zero.\n\n"
    "  ARGUMENTS:\n    None.\n\n"
    "  EXAMPLE:\n    expr = 2 * model.addMVar(3) + 1\n"
    "    expr.clear()  # All three entries are reset to constant 0.0\n  ";
// For A @ x + b, the docstring promises b back: the constant part, with the product's terms left
// out.
static const char doc_getConstant[] =
    "\n  ROUTINE:\n    getConstant()\n\n"
    "  PURPOSE:\n    Return the constant term from this matrix linear expression.\n\n"
    "  ARGUMENTS:\n    None.\n\n"
    "  RETURN VALUE:\n    Constant for expression.\n\n"
    "  EXAMPLE:\n    expr = A @ x + b\n"
    "    print(expr.getConstant())  # Prints b\n  ";
// copy += 2.0 moves only the copy's constants, from 1.0 to 3.0, and orig keeps 1.0. compact_copy
// in mlinexpr.h shows how the compact form achieves this: it copies the merged matrix and the
// constant rather than sharing them.
static const char doc_copy[] =
    "\n  ROUTINE:\n    copy()\n\n"
    "  PURPOSE:\n    Create a copy of this expression.\n\n"
    "  ARGUMENTS:\n    None.\n\n"
    "  EXAMPLE:\n    orig = 2 * model.addMVar(3) + 1.0\n"
    "    copy = orig.copy()\n"
    "    copy += 2.0  # Leaves 'orig' untouched\n  ";
// Worked on the (2, 2) example: axis=0 keeps length 2, and result entry j adds expr[0, j] and
// expr[1, j]. axis=1 adds expr[i, 0] and expr[i, 1] instead. axis=None adds all four into a 0-D
// result. sum_elements sizes the result with _zeros_full over the kept lengths and reports a bad
// axis as QuovraError(-1, ...).
static const char doc_sum[] =
    "\n  ROUTINE:\n    sum(axis=None)\n\n"
    "  PURPOSE:\n    Sum the elements of this matrix linear expression.\n\n"
    "  ARGUMENTS:\n    axis (int, optional):\n"
    "      Sum along the specified axis.  If set to None, summation takes\n"
    "      place along all axes of this MLinExpr.\n\n"
    "  RETURN VALUE:\n    An MLinExpr representing the sum.\n\n"
    "  EXAMPLE:\n    expr = 2 * model.addMVar((2, 2)) - 1\n"
    "    sum_row = expr.sum(axis=0)  # Sum along the rows\n"
    "    sum_col = expr.sum(axis=1)  # Sum along the columns\n"
    "    sum_all = expr.sum()  # Sum all elements, result is 0-D\n  ";
// The value is computed from the current solution and comes back as a NumPy ndarray, not as
// another expression, so for A @ x + b it holds plain numbers.
static const char doc_getValue[] =
    "\n  ROUTINE:\n    getValue()\n\n"
    "  PURPOSE:\n    Compute the value of this expression, using the current solution.\n\n"
    "  ARGUMENTS:\n    None.\n\n"
    "  RETURN VALUE:\n    The computed matrix expression value, as a NumPy ndarray.\n\n"
    "  EXAMPLE:\n    expr = A @ x + b\n"
    "    print(expr.getValue())\n  ";

// Creation order of the class's members.
static rt::MemberDef mlinexpr_members[] = {
    // storage forms and conversions
    {rt::Kind::Method, {"__init__", "self, wraponly=None, matmulparts=None, b=None", mlinexpr___init__}},
    {rt::Kind::Property, {"_is_compact", "self", mlinexpr__is_compact}},
    {rt::Kind::Static, {"_allows_compact", "shape", mlinexpr__allows_compact}},
    {rt::Kind::Class, {"zeros", "cls, shape", mlinexpr_zeros, doc_zeros}},
    {rt::Kind::Class, {"_zeros_full", "cls, shape", mlinexpr__zeros_full}},
    {rt::Kind::Method, {"_concat_matmulparts", "self", mlinexpr__concat_matmulparts}},
    {rt::Kind::Method, {"_extract_Axb", "self", mlinexpr__extract_Axb}},
    {rt::Kind::Method, {"_convert_to_full", "self", mlinexpr__convert_to_full}},
    {rt::Kind::Method, {"_to_full", "self", mlinexpr__to_full}},
    {rt::Kind::Class, {"_from_compact_affine_expr", "cls, x_left=None, A=None, x_right=None, b=None",
                       mlinexpr__from_compact_affine_expr}},
    {rt::Kind::Method, {"_add_matmul_part", "self, A, x", mlinexpr__add_matmul_part}},
    // constructors from matrix products
    {rt::Kind::Class, {"_from_matmul_right", "cls, A, x", mlinexpr__from_matmul_right}},
    {rt::Kind::Class, {"_from_matmul_left", "cls, x, A", mlinexpr__from_matmul_left}},
    {rt::Kind::Class, {"_from_matmul_right_ndarray", "cls, A, x", mlinexpr__from_matmul_right_ndarray}},
    {rt::Kind::Class, {"_from_matmul_right_spmatrix", "cls, A, x", mlinexpr__from_matmul_right_spmatrix}},
    {rt::Kind::Class, {"_from_matmul_left_ndarray", "cls, x, A", mlinexpr__from_matmul_left_ndarray}},
    {rt::Kind::Class, {"_from_matmul_left_spmatrix", "cls, x, A", mlinexpr__from_matmul_left_spmatrix}},
    // constructors from variables and expressions
    {rt::Kind::Class, {"_from_mvar", "cls, fromobj, force_full=False", mlinexpr__from_mvar}},
    {rt::Kind::Class, {"_from_mvar_compact", "cls, x", mlinexpr__from_mvar_compact}},
    {rt::Kind::Class, {"_from_mvar_full", "cls, fromobj", mlinexpr__from_mvar_full}},
    {rt::Kind::Class, {"_from_var", "cls, fromobj", mlinexpr__from_var}},
    {rt::Kind::Class, {"_from_linexpr", "cls, fromobj", mlinexpr__from_linexpr}},
    {rt::Kind::Class, {"_from_linexprs", "cls, les", mlinexpr__from_linexprs}},
    // representation, shape accessors, item and indexing
    {rt::Kind::Method, {"__repr__", "self", mlinexpr___repr__}},
    {rt::Kind::Property, {"ndim", "self", mlinexpr_ndim, "The number of dimensions of this expression"}},
    {rt::Kind::Property, {"shape", "self", mlinexpr_shape, "The shape of the expression, as a tuple of ints"}},
    {rt::Kind::Property, {"size", "self", mlinexpr_size, "The number of elements in this expression"}},
    {rt::Kind::Property, {"_leading_adim", "self", mlinexpr__leading_adim}},
    {rt::Kind::Method, {"item", "self", mlinexpr_item, doc_item}},
    {rt::Kind::Method, {"__getitem__", "self, obj", mlinexpr___getitem__}},
    // item assignment
    {rt::Kind::Method, {"__setitem__", "self, obj, value", mlinexpr___setitem__}},
    {rt::Kind::Method, {"_setitem_linexpr", "self, obj, value", mlinexpr__setitem_linexpr}},
    {rt::Kind::Method, {"_setitem_mlinexpr", "self, obj, value", mlinexpr__setitem_mlinexpr}},
    {rt::Kind::Method, {"_setitem_iaddable", "self, obj, value", mlinexpr__setitem_iaddable}},
    // addition
    {rt::Kind::Method, {"__add__", "self, other", mlinexpr___add__}},
    {rt::Kind::Method, {"_add_compact_mlinexpr", "self, other", mlinexpr__add_compact_mlinexpr}},
    {rt::Kind::Method, {"_add_compact_mlinexpr_compact", "self, other", mlinexpr__add_compact_mlinexpr_compact}},
    {rt::Kind::Method, {"_add_full_mlinexpr", "self, other", mlinexpr__add_full_mlinexpr}},
    {rt::Kind::Method, {"_add_full_ndarray", "self, other", mlinexpr__add_full_ndarray}},
    {rt::Kind::Method, {"__radd__", "self, other", mlinexpr___radd__}},
    // in-place addition
    {rt::Kind::Method, {"__iadd__", "self, other", mlinexpr___iadd__}},
    {rt::Kind::Method, {"_iadd_compact_mlinexpr_compact", "self, other", mlinexpr__iadd_compact_mlinexpr_compact}},
    {rt::Kind::Method, {"_iadd_compact_var", "self, other", mlinexpr__iadd_compact_var}},
    {rt::Kind::Method, {"_iadd_compact_linexpr", "self, other", mlinexpr__iadd_compact_linexpr}},
    {rt::Kind::Method, {"_iadd_compact_mlinexpr", "self, other", mlinexpr__iadd_compact_mlinexpr}},
    {rt::Kind::Method, {"_iadd_full_scalar", "self, other", mlinexpr__iadd_full_scalar}},
    {rt::Kind::Method, {"_iadd_full_ndarray", "self, other", mlinexpr__iadd_full_ndarray}},
    {rt::Kind::Method, {"_iadd_full_mlinexpr", "self, other", mlinexpr__iadd_full_mlinexpr}},
    // subtraction
    {rt::Kind::Method, {"__sub__", "self, other", mlinexpr___sub__}},
    {rt::Kind::Method, {"__rsub__", "self, other", mlinexpr___rsub__}},
    {rt::Kind::Method, {"__isub__", "self, other", mlinexpr___isub__}},
    // division and in-place scaling
    {rt::Kind::Method, {"__itruediv__", "self, other", mlinexpr___itruediv__}},
    {rt::Kind::Method, {"__truediv__", "self, other", mlinexpr___truediv__}},
    {rt::Kind::Method, {"__rtruediv__", "self, other", mlinexpr___rtruediv__}},
    {rt::Kind::Method, {"__imul__", "self, other", mlinexpr___imul__}},
    {rt::Kind::Method, {"_imul_compact_scalar", "self, value", mlinexpr__imul_compact_scalar}},
    {rt::Kind::Method, {"_imul_compact_ndarray", "self, arr", mlinexpr__imul_compact_ndarray}},
    {rt::Kind::Method, {"_imul_compact_spmatrix", "self, spmat", mlinexpr__imul_compact_spmatrix}},
    {rt::Kind::Method, {"_imul_full_spmatrix", "self, spmat", mlinexpr__imul_full_spmatrix}},
    {rt::Kind::Method, {"_imul_scalar", "self, other", mlinexpr__imul_scalar}},
    {rt::Kind::Method, {"_imul_ndarray", "self, other", mlinexpr__imul_ndarray}},
    // element-wise products
    {rt::Kind::Method, {"__mul__", "self, other", mlinexpr___mul__}},
    {rt::Kind::Method, {"_mul_compact_ndarray", "self, other", mlinexpr__mul_compact_ndarray}},
    {rt::Kind::Method, {"_mul_ndarray_numpy", "self, other", mlinexpr__mul_ndarray_numpy}},
    {rt::Kind::Method, {"_mul_full_mlinexpr_mvar", "self, other", mlinexpr__mul_full_mlinexpr_mvar}},
    {rt::Kind::Method, {"__rmul__", "self, other", mlinexpr___rmul__}},
    {rt::Kind::Static, {"_split_lin_quad", "mixarr", mlinexpr__split_lin_quad}},
    // matrix products
    {rt::Kind::Method, {"__matmul__", "self, other", mlinexpr___matmul__}},
    {rt::Kind::Method, {"_matmul_compact_spmatrix_or_ndarray", "self, spmat", mlinexpr__matmul_compact_spmatrix_or_ndarray}},
    {rt::Kind::Method, {"_matmul_full_spmatrix_or_ndarray", "self, other", mlinexpr__matmul_full_spmatrix_or_ndarray}},
    {rt::Kind::Method, {"_matmul_compact_mvar", "self, y", mlinexpr__matmul_compact_mvar}},
    {rt::Kind::Method, {"_matmul_full_mvar", "self, y", mlinexpr__matmul_full_mvar}},
    {rt::Kind::Method, {"_matmul_compact_mlinexpr", "self, ndle", mlinexpr__matmul_compact_mlinexpr}},
    {rt::Kind::Method, {"_matmul_compact_mlinexpr_compact", "self, ndle", mlinexpr__matmul_compact_mlinexpr_compact}},
    {rt::Kind::Method, {"_matmul_full_mlinexpr", "self, ndle", mlinexpr__matmul_full_mlinexpr}},
    {rt::Kind::Method, {"__rmatmul__", "self, other", mlinexpr___rmatmul__}},
    {rt::Kind::Method, {"_rmatmul_compact_spmatrix_or_ndarray", "self, spmat", mlinexpr__rmatmul_compact_spmatrix_or_ndarray}},
    {rt::Kind::Method, {"_rmatmul_full_spmatrix_or_ndarray", "self, other", mlinexpr__rmatmul_full_spmatrix_or_ndarray}},
    {rt::Kind::Method, {"_rmatmul_full_mvar", "self, y", mlinexpr__rmatmul_full_mvar}},
    {rt::Kind::Method, {"_rmatmul_compact_mvar", "self, y", mlinexpr__rmatmul_compact_mvar}},
    // unary operators, powers and comparisons
    {rt::Kind::Method, {"__pos__", "self", mlinexpr___pos__}},
    {rt::Kind::Method, {"__pow__", "self, other", mlinexpr___pow__}},
    {rt::Kind::Method, {"__rpow__", "self, other", mlinexpr___rpow__}},
    {rt::Kind::Method, {"__neg__", "self", mlinexpr___neg__}},
    {rt::Kind::Method, {"__le__", "self, rhs", mlinexpr___le__}},
    {rt::Kind::Method, {"__ge__", "self, rhs", mlinexpr___ge__}},
    {rt::Kind::Method, {"__eq__", "self, rhs", mlinexpr___eq__}},
    {rt::Kind::Method, {"__ne__", "self, rhs", mlinexpr___ne__}},
    // clearing, constants and copies
    {rt::Kind::Method, {"clear", "self", mlinexpr_clear, doc_clear}},
    {rt::Kind::Method, {"_clear_compact", "self", mlinexpr__clear_compact}},
    {rt::Kind::Method, {"_clear_full", "self", mlinexpr__clear_full}},
    {rt::Kind::Method, {"getConstant", "self", mlinexpr_getConstant, doc_getConstant}},
    {rt::Kind::Method, {"copy", "self", mlinexpr_copy, doc_copy}},
    {rt::Kind::Method, {"_copy_compact", "self", mlinexpr__copy_compact}},
    {rt::Kind::Method, {"_copy_full", "self", mlinexpr__copy_full}},
    // normal form, sums and values
    {rt::Kind::Method, {"_flatten", "self", mlinexpr__flatten}},
    {rt::Kind::Method, {"_normalize", "self", mlinexpr__normalize}},
    {rt::Kind::Method, {"sum", "self, axis=None", mlinexpr_sum, doc_sum}},
    {rt::Kind::Method, {"getValue", "self", mlinexpr_getValue, doc_getValue}},
};

// Builds the class from mlinexpr_members, which lists members in creation order. Kind::Class
// entries receive cls first. Kind::Static entries (_allows_compact, _split_lin_quad) receive
// neither self nor cls. Kind::Property entries are read as attributes without a call.
rt::Ref make_mlinexpr_class() {
    // Unlike MGenConstr's empty bases, object is named explicitly as the only base.
    rt::Ref bases = rt::tuple({(PyObject *)&PyBaseObject_Type});
    // With __array_priority__ at 100, an ndarray operator finding this class defines the reflected
    // method returns NotImplemented, so ndarray + expr and A @ expr reach __radd__ and __rmatmul__
    // rather than NumPy treating the expression as one object element. _keep_compact = 1 is the
    // value keeps_compact tests. With it, compact_path lets a compact self stay compact; any other
    // value makes the operators call _convert_to_full first.
    return rt::build_class(module_name, "MLinExpr", bases.get(), mlinexpr_doc,
                           {{"__array_priority__", rt::from(100L)}, {"_keep_compact", rt::from(1L)}}, mlinexpr_members);
}

}  // namespace tk
