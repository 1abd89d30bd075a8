"""The members of MLinExpr from its division operators to getValue: names in creation order at
the end of the class, their kinds, argument names, defaults and docstrings."""
import inspect

import pytest

from quovrapy._tensorkit import MLinExpr

PRODUCTS_AND_REDUCTIONS = [
    "__itruediv__", "__truediv__", "__rtruediv__", "__imul__", "_imul_compact_scalar", "_imul_compact_ndarray",
    "_imul_compact_spmatrix", "_imul_full_spmatrix", "_imul_scalar", "_imul_ndarray", "__mul__",
    "_mul_compact_ndarray", "_mul_ndarray_numpy", "_mul_full_mlinexpr_mvar", "__rmul__", "_split_lin_quad",
    "__matmul__", "_matmul_compact_spmatrix_or_ndarray", "_matmul_full_spmatrix_or_ndarray", "_matmul_compact_mvar",
    "_matmul_full_mvar", "_matmul_compact_mlinexpr", "_matmul_compact_mlinexpr_compact", "_matmul_full_mlinexpr",
    "__rmatmul__", "_rmatmul_compact_spmatrix_or_ndarray", "_rmatmul_full_spmatrix_or_ndarray", "_rmatmul_full_mvar",
    "_rmatmul_compact_mvar", "__pos__", "__pow__", "__rpow__", "__neg__", "__le__", "__ge__", "__eq__", "__ne__",
    "clear", "_clear_compact", "_clear_full", "getConstant", "copy", "_copy_compact", "_copy_full", "_flatten",
    "_normalize", "sum", "getValue",
]


def test_members_close_the_class_in_creation_order():
    members = [n for n, v in MLinExpr.__dict__.items() if callable(v) or isinstance(v, (staticmethod, property))]
    assert members[-len(PRODUCTS_AND_REDUCTIONS):] == PRODUCTS_AND_REDUCTIONS
    kinds = {n: type(MLinExpr.__dict__[n]).__name__ for n in PRODUCTS_AND_REDUCTIONS}
    assert {n for n, k in kinds.items() if k != "function"} == {"_split_lin_quad"}
    assert kinds["_split_lin_quad"] == "staticmethod"
    assert MLinExpr.__hash__ is None


@pytest.mark.parametrize("name,params", [
    ("__imul__", ["self", "other"]), ("_imul_compact_scalar", ["self", "value"]),
    ("_imul_compact_ndarray", ["self", "arr"]), ("_imul_compact_spmatrix", ["self", "spmat"]),
    ("_split_lin_quad", ["mixarr"]), ("_matmul_compact_mvar", ["self", "y"]),
    ("_matmul_compact_mlinexpr", ["self", "ndle"]), ("_rmatmul_compact_spmatrix_or_ndarray", ["self", "spmat"]),
    ("__pow__", ["self", "other"]), ("__le__", ["self", "rhs"]), ("sum", ["self", "axis"]), ("getValue", ["self"]),
])
def test_argument_names(name, params):
    assert list(inspect.signature(getattr(MLinExpr, name)).parameters) == params


def test_docstrings():
    documented = {n for n in PRODUCTS_AND_REDUCTIONS if getattr(MLinExpr, n).__doc__}
    assert documented == {"clear", "getConstant", "copy", "sum", "getValue"}
    assert MLinExpr.sum.__defaults__ == (None,)
    for name, purpose in [
        ("clear", "Reset this expression to all-zero."),
        ("getConstant", "Return the constant term from this matrix linear expression."),
        ("copy", "Create a copy of this expression."),
        ("sum", "Sum the elements of this matrix linear expression."),
        ("getValue", "Compute the value of this expression, using the current solution."),
    ]:
        doc = getattr(MLinExpr, name).__doc__
        assert "ROUTINE:" in doc and "PURPOSE:\n    " + purpose in doc and "EXAMPLE:" in doc
    assert "RETURN VALUE:" not in MLinExpr.clear.__doc__ and "RETURN VALUE:" not in MLinExpr.copy.__doc__
    assert ("Sum along the specified axis.  If set to None, summation takes\n"
            "      place along all axes of this MLinExpr.") in MLinExpr.sum.__doc__
    assert "The computed matrix expression value, as a NumPy ndarray." in MLinExpr.getValue.__doc__
