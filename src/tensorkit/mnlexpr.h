// mnlexpr.h - what the units of MNLExpr share: the member bodies its member table names
// (mnlexpr.cpp) and the small steps they all take (element array, result class, operand
// kinds, builders). The bodies live by concern, in the units every expression class has:
// mnlexpr_storage.cpp (shared steps, construction), mnlexpr_from.cpp (conversion into tree
// arrays and the constructors), mnlexpr_index.cpp (representation, shape accessors, indexing,
// item), mnlexpr_setitem.cpp, mnlexpr_mul.cpp (products, unary minus, powers),
// mnlexpr_matmul.cpp (matrix products), mnlexpr_compare.cpp (comparisons, the constraint hook)
// and mnlexpr_reduce.cpp (sum). mnlexpr_ops.cpp holds the dispatch routines the operators call,
// and the operators that only forward to them (sums, differences, in-place product, division).
#pragma once
#include "tensorkit/kernels/pyops.h"
#include "tensorkit/kernels/vectorize.h"

namespace tk {

rt::Ref nlearr_of(PyObject *self);     // self._nlearr
rt::Ref new_mnlexpr(PyObject *arr);    // MNLExpr(arr), the module's class whatever self's is
rt::Ref exprtree_attr(PyObject *name);  // _ExprTree.<name>, read now
rt::Ref nlexpr_attr(PyObject *name);    // NLExpr.<name>, read now
// An element's tree, `nle._root`, with `nlexpr` the class NLExpr as the operation read it; an
// element that is not an NLExpr raises TypeError "Cannot convert <type> to NLExpr", as the
// other classes refuse foreign elements.
rt::Ref root_of(PyObject *nle, const rt::Ref &nlexpr);
// Every element of `nlearr` checked as root_of checks it, walked as the in-place routines walk
// it (an array without elements is refused as they refuse it): run before they change anything.
void expect_nlexprs(PyObject *nlearr, const rt::Ref &nlexpr);

// How the operators, item assignment and the products classify an operand, in this order: the
// array kinds (ndarray, MVar, MLinExpr, MQuadExpr and, unless `mnlexpr_is_array` is false,
// MNLExpr), the single kinds (Var, LinExpr, QuadExpr, NLExpr, numbers), or anything else.
enum class OperandKind { Array, Single, Other };
bool is_array_kind(PyObject *o, bool mnlexpr_is_array);
OperandKind classify_operand(PyObject *other, bool mnlexpr_is_array);
// The operators' call of a dispatch routine (mnlexpr_ops.cpp):
// self.<routine>(_ExprTree.<builder>) and self.<routine>(other, _ExprTree.<builder>).
PyObject *unary(PyObject *self, PyObject *routine, PyObject *builder);
PyObject *binary(const rt::Args &a, PyObject *routine, PyObject *builder);

// ---- member bodies (Python signatures in the member table)
// construction (mnlexpr_storage.cpp)
PyObject *mnlexpr___init__(const rt::Args &a);

// coercion into tree arrays and the constructors (mnlexpr_from.cpp)
PyObject *mnlexpr__coerce_to_exprtree_array(const rt::Args &a);
PyObject *mnlexpr__from_ndarray(const rt::Args &a);
PyObject *mnlexpr__from_mvar(const rt::Args &a);
PyObject *mnlexpr__from_mlinexpr(const rt::Args &a);
PyObject *mnlexpr__from_mquadexpr(const rt::Args &a);

// representation, shape accessors, indexing, item (mnlexpr_index.cpp)
PyObject *mnlexpr___repr__(const rt::Args &a);
PyObject *mnlexpr_shape(const rt::Args &a);
PyObject *mnlexpr_size(const rt::Args &a);
PyObject *mnlexpr_ndim(const rt::Args &a);
PyObject *mnlexpr___getitem__(const rt::Args &a);
PyObject *mnlexpr_item(const rt::Args &a);

// item assignment (mnlexpr_setitem.cpp)
PyObject *mnlexpr___setitem__(const rt::Args &a);

// dispatch routines (mnlexpr_ops.cpp)
PyObject *mnlexpr__dispatch_unary_op(const rt::Args &a);
PyObject *mnlexpr__idispatch_unary_op(const rt::Args &a);
PyObject *mnlexpr__dispatch_binary_op(const rt::Args &a);
PyObject *mnlexpr__rdispatch_binary_op(const rt::Args &a);
PyObject *mnlexpr__idispatch_binary_op(const rt::Args &a);

// sums and differences, in place too (mnlexpr_ops.cpp)
PyObject *mnlexpr___add__(const rt::Args &a);
PyObject *mnlexpr___radd__(const rt::Args &a);
PyObject *mnlexpr___sub__(const rt::Args &a);
PyObject *mnlexpr___rsub__(const rt::Args &a);
PyObject *mnlexpr___isub__(const rt::Args &a);
PyObject *mnlexpr___iadd__(const rt::Args &a);

// products, unary minus, powers (mnlexpr_mul.cpp)
PyObject *mnlexpr___neg__(const rt::Args &a);
PyObject *mnlexpr___mul__(const rt::Args &a);
PyObject *mnlexpr___rmul__(const rt::Args &a);
PyObject *mnlexpr___pow__(const rt::Args &a);
PyObject *mnlexpr___rpow__(const rt::Args &a);
PyObject *mnlexpr___ipow__(const rt::Args &a);

// in-place product and division (mnlexpr_ops.cpp)
PyObject *mnlexpr___imul__(const rt::Args &a);
PyObject *mnlexpr___truediv__(const rt::Args &a);
PyObject *mnlexpr___rtruediv__(const rt::Args &a);
PyObject *mnlexpr___itruediv__(const rt::Args &a);

// matrix products (mnlexpr_matmul.cpp)
PyObject *mnlexpr__sum_terms(const rt::Args &a);
PyObject *mnlexpr__multiply_term_sparse_right(const rt::Args &a);
PyObject *mnlexpr__multiply_term_sparse_left(const rt::Args &a);
PyObject *mnlexpr___matmul__(const rt::Args &a);
PyObject *mnlexpr___rmatmul__(const rt::Args &a);

// comparisons and the constraint hook (mnlexpr_compare.cpp)
PyObject *mnlexpr___eq__(const rt::Args &a);
PyObject *mnlexpr___ne__(const rt::Args &a);
PyObject *mnlexpr___le__(const rt::Args &a);
PyObject *mnlexpr___ge__(const rt::Args &a);
PyObject *mnlexpr__addAsConstr(const rt::Args &a);

// sum (mnlexpr_reduce.cpp)
PyObject *mnlexpr_sum(const rt::Args &a);

}  // namespace tk
