// pyops.h - Python statement semantics that the member bodies of the matrix classes spell
// out in C++: the `with` block (`except:` and its chaining are the runtime's CaughtError),
// `format()` in messages, isinstance against the core and matrix classes, and the
// representation texts shared by the handles and the expression classes.
#pragma once
#include "tensorkit/_tensorkit.h"

#include <initializer_list>
#include <vector>

namespace tk {

using rt::unpack;  // `a, b, ... = o`

// Calls exit(type, value, traceback) of the pending error; true when it suppresses the
// error (then cleared), false with the error pending again.
bool exit_with_error(PyObject *exit);

// `with cm: return body()`: __exit__ runs on every exit and sees the pending error; a
// true result of __exit__ suppresses the error and gives an empty Ref.
template <class Body>
rt::Ref with_block(PyObject *cm, Body &&body) {
    rt::Ref c = rt::Ref::borrow(cm);
    rt::Ref exit = c.attr(RT_STR("__exit__"));
    rt::Ref entered = c.call_method(RT_STR("__enter__"));
    rt::Ref result;
    try {
        result = body();
    } catch (const rt::PyErr &) {
        if (exit_with_error(exit.get())) return rt::Ref();
        throw;
    }
    rt::Ref done = exit(Py_None, Py_None, Py_None);
    return result;
}

// `except:` clauses: the caught error and the raises that chain to it (runtime/errors.h).
using rt::CaughtError;
using rt::raise_in_except;

// prefix + format(o, "") + suffix, as Python's "...{}...".format(o) builds it.
rt::Ref format_text(const char *prefix, PyObject *o, const char *suffix = "");

// `o == 1` (Python equality, so True and 1.0 count).
bool equals_one(PyObject *o);

// The module-level names the native roads depend on, as the module body bound them (kept for
// the process): the classes and core types the one-pass kernels build and test, and the helper
// functions. While a helper's name still holds its own function, the operators answer natively
// what that function answers for operands whose answer is certain (a Python float or int, or a
// NumPy float64, is a scalar; shapes of ints follow NumPy's rules) and call it for anything else.
enum class Original { MVar, MLinExpr, MQuadExpr, Var, NLExpr, IsScalar, BroadcastShapes, MatmulShape, Count };
void keep_module_originals();
// The name's value now; `own` says whether it is the one the module body bound.
rt::Ref helper(Original name, bool &own);
// Whether the module-level name still binds what the module body bound.
bool is_original(Original name);
// What the module body bound to the name (borrowed: kept for the process); null before the
// module body has recorded it.
PyObject *original(Original name);

// The element-type tests of the storage invariants: `arr.dtype == numpy.dtype("float64")` and
// `numpy.issubdtype(arr.dtype, numpy.integer)`, answered natively for a NumPy dtype and by
// NumPy for anything else; assert_dtype_is fails the assertion (check_assert) when false.
enum class DtypeTest { Float64, Integer };
bool dtype_is(const rt::Ref &arr, DtypeTest test);
inline void assert_dtype_is(const rt::Ref &arr, DtypeTest test) { rt::check_assert(dtype_is(arr, test)); }

// The operand kinds of the operator ladders that are asked of a function: the module's
// `_isscalar(o)` (read now) and `scipy.sparse.issparse(o)`.
bool isscalar(PyObject *o);
bool issparse(PyObject *o);
// The classes that operands are tested against, the one spelling of isinstance(o, kind) for
// them: LinExpr and QuadExpr are the core types bound at load (a C-level type test), the
// others are read by their module-level names now (owned: isinstance may run Python code).
enum class Operand {
    Var, LinExpr, QuadExpr, NLExpr,                                    // the core module's
    MVar, MLinExpr, MQuadExpr, MNLExpr, MConstr, MQConstr, MGenConstr  // the matrix classes
};
PyObject *operand_name(Operand kind);                 // the module-level name, interned
bool is_named_operand(PyObject *o, Operand kind);     // isinstance(o, <name read now>)
inline bool is_operand(PyObject *o, Operand kind) {  // isinstance(o, kind)
    switch (kind) {
    case Operand::LinExpr: return PyObject_TypeCheck(o, LinExprType);
    case Operand::QuadExpr: return PyObject_TypeCheck(o, QuadExprType);
    default: return is_named_operand(o, kind);
    }
}
bool is_any_operand(PyObject *o, std::initializer_list<Operand> kinds);  // tested in the order given

// The comparisons of the matrix classes: TempConstr(self, QVR.<sense>, rhs), both names read now.
rt::Ref temp_constr(PyObject *self, const char *sense, PyObject *rhs);

// A NumPy array text cut just before its last comma (dropping the dtype note); without a
// comma, everything but the last character. The caller appends ")".
rt::Ref cut_before_last_comma(PyObject *text);

// The element text of the expression classes' representations: repr(arr) inside
// `with numpy.printoptions(formatter={"object": f})`, f(o) = " " + str(o) (a function named
// by `formatter_qualname`), cut before its last comma. The caller appends ")".
rt::Ref object_array_text(PyObject *arr, const char *formatter_qualname);

// The flat C-order positions (a new intp array) of the elements NumPy's text of an array of
// `shape` shows under the current print options when it leaves some out: with more than
// `threshold` elements, an axis longer than twice `edgeitems` shows only its first and last
// `edgeitems` (its last one even when edgeitems is 0). Null when the text shows every element.
rt::Ref shown_positions(PyObject *shape);

// object_array_text of an array of `shape` holding `elements` (a one-dimensional object
// array) at the flat `positions` from shown_positions and None elsewhere: the text of the
// whole array, since NumPy formats only the elements it shows.
rt::Ref shown_array_text(PyObject *shape, PyObject *positions, PyObject *elements, const char *formatter_qualname);

}  // namespace tk
