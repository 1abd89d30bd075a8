"""The whole member table of quovrapy._tensorkit against the module: every member of every class
and the module-level functions, in creation order, with its kind, names, defaults and docstring.

The table is written as the member lists are: a bare name is a plain function without defaults;
a name with an argument list gives the full signature, which Python itself turns into the
expected defaults (a `def` compiled from it). Static and class methods must be made as their
decorators make them: the wrapper carries the function's name, qualified name, module and
docstring, and `__wrapped__` is the function.
"""
import inspect
import re
from collections import Counter

import pytest

import quovrapy._tensorkit as tk

TABLE = {
    "MVar": """
        __init__, __dir__, __repr__, copy, tolist, staticmethod fromlist(varlist), staticmethod fromvar(var),
        property nl, transpose, property T, reshape(self, *shape, order="C"), __getitem__, item,
        property _typename, property _typeenum, __getattr__, __setattr__, __mul__, __pow__, __rpow__, __matmul__,
        __add__, __radd__, __sub__, __rsub__, __rmul__, __rmatmul__, __neg__, __pos__, __truediv__, __rtruediv__,
        _squeeze(self, axis=None), _toexpr, _idxarr, sum(self, axis=None), diagonal(self, offset=0, axis1=0, axis2=1),
        _indexed_data, getAttr, setAttr, prefetchAttr, property shape, property ndim, property size,
        __le__, __ge__, __eq__, __ne__""",
    "MLinExpr": """
        __init__(self, wraponly=None, matmulparts=None, b=None), property _is_compact,
        staticmethod _allows_compact(shape), classmethod zeros(cls, shape), classmethod _zeros_full(cls, shape),
        _concat_matmulparts, _extract_Axb, _convert_to_full, _to_full,
        classmethod _from_compact_affine_expr(cls, x_left=None, A=None, x_right=None, b=None), _add_matmul_part,
        classmethod _from_matmul_right(cls, A, x), classmethod _from_matmul_left(cls, x, A),
        classmethod _from_matmul_right_ndarray(cls, A, x), classmethod _from_matmul_right_spmatrix(cls, A, x),
        classmethod _from_matmul_left_ndarray(cls, x, A), classmethod _from_matmul_left_spmatrix(cls, x, A),
        classmethod _from_mvar(cls, fromobj, force_full=False), classmethod _from_mvar_compact(cls, x),
        classmethod _from_mvar_full(cls, fromobj), classmethod _from_var(cls, fromobj),
        classmethod _from_linexpr(cls, fromobj), classmethod _from_linexprs(cls, les), __repr__, property ndim,
        property shape, property size, property _leading_adim, item, __getitem__, __setitem__, _setitem_linexpr,
        _setitem_mlinexpr, _setitem_iaddable, __add__, _add_compact_mlinexpr, _add_compact_mlinexpr_compact,
        _add_full_mlinexpr, _add_full_ndarray, __radd__, __iadd__, _iadd_compact_mlinexpr_compact,
        _iadd_compact_var, _iadd_compact_linexpr, _iadd_compact_mlinexpr, _iadd_full_scalar, _iadd_full_ndarray,
        _iadd_full_mlinexpr, __sub__, __rsub__, __isub__, __itruediv__, __truediv__, __rtruediv__,
        __imul__(self, other), _imul_compact_scalar(self, value), _imul_compact_ndarray(self, arr),
        _imul_compact_spmatrix(self, spmat), _imul_full_spmatrix, _imul_scalar, _imul_ndarray, __mul__, _mul_compact_ndarray, _mul_ndarray_numpy, _mul_full_mlinexpr_mvar, __rmul__,
        staticmethod _split_lin_quad(mixarr), __matmul__, _matmul_compact_spmatrix_or_ndarray,
        _matmul_full_spmatrix_or_ndarray, _matmul_compact_mvar(self, y), _matmul_full_mvar,
        _matmul_compact_mlinexpr(self, ndle), _matmul_compact_mlinexpr_compact, _matmul_full_mlinexpr, __rmatmul__,
        _rmatmul_compact_spmatrix_or_ndarray(self, spmat), _rmatmul_full_spmatrix_or_ndarray, _rmatmul_full_mvar,
        _rmatmul_compact_mvar, __pos__, __pow__(self, other), __rpow__, __neg__, __le__(self, rhs), __ge__, __eq__,
        __ne__, clear, _clear_compact, _clear_full, getConstant, copy, _copy_compact, _copy_full, _flatten,
        _normalize, sum(self, axis=None), getValue(self)""",
    "MQuadExpr": """
        __init__(self, qearr=None, quadparts=None, ndle=None), __repr__, property shape, property ndim,
        property size, property _is_compact, staticmethod _allows_compact(shape), item, _add_quadpart,
        _concat_quadparts, _extract_xQy, _extract_quadexpr, _to_full, _convert_to_full, classmethod zeros(cls, shape),
        classmethod _zeros_full(cls, shape),
        classmethod _from_mvar_times_mvar(cls, mvar_left, mvar_right, force_full=False),
        classmethod _from_quad_expr(cls, qe), classmethod _from_quadfun(cls, x, Q, y, c=None, z=None, d=None),
        classmethod _from_quadfun_compact(cls, x, Q, y, ndle), classmethod _from_quadfun_full(cls, x, Q, y, ndle),
        classmethod _from_mlinexpr(cls, ndle, force_full=False), __getitem__, __setitem__, _setitem_linear,
        _setitem_mquadexpr, copy, _copy_compact, _copy_quadparts, _copy_full, _normalize, _flatten,
        sum(self, axis=None), __iadd__, _iadd_compact_mquadexpr, _iadd_full_mquadexpr, __add__, _add_full_mlinexpr,
        _add_compact_mquadexpr, _add_full_mquadexpr, _add_compact_mlinexpr, __radd__, __sub__, __rsub__, __isub__,
        __itruediv__, __truediv__, __rtruediv__, __imul__, _imul_compact_scalar, _imul_compact_ndarray,
        _imul_full_scalar, _imul_full_ndarray, __mul__, __rmul__, _mul_compact_ndarray, _mul_full_ndarray,
        __matmul__, _matmul_compact_ndarray_or_spmatrix, _matmul_full_ndarray_or_spmatrix, __rmatmul__,
        _rmatmul_compact_ndarray_or_spmatrix, _rmatmul_full_ndarray_or_spmatrix, getValue, _getConstant, clear,
        staticmethod _clear_quad_array(qearr), __le__, __ge__, __eq__, __ne__, __pos__, __neg__, __pow__, __rpow__""",
    "MConstr": """
        __init__, __dir__, __repr__, __getitem__, __getattr__, __setattr__, item, _idxarr, _numrows, tolist,
        classmethod fromlist(cls, constrlist), getAttr, setAttr, prefetchAttr, property shape, property size,
        property ndim, property _typename, property _typeenum""",
    "MQConstr": """
        __init__, __dir__, __repr__, __getitem__, __getattr__, __setattr__, item, _idxarr, _numqconstrs, tolist,
        classmethod fromlist(cls, qconstrlist), getAttr, setAttr, prefetchAttr, property shape, property size,
        property ndim, property _typename, property _typeenum""",
    "MGenConstr": """
        __init__, __dir__, __repr__, property shape, property size, property ndim, item, tolist,
        classmethod fromlist(cls, genconstrlist), property _typename, property _typeenum, __getitem__, _idxarr,
        getAttr, setAttr, __getattr__, __setattr__""",
    None: """
        _copy_learr(obj), _copy_learr_qearr(obj), _apply_array_manipulation_routine(numpyfunc, tup), vstack(tup),
        hstack(tup), concatenate(tup, axis=0)""",
    "MNLExpr": """
        __init__, __repr__, staticmethod _coerce_to_exprtree_array(value), classmethod _from_ndarray(cls, fromobj),
        classmethod _from_mvar(cls, fromobj), classmethod _from_mlinexpr(cls, fromobj),
        classmethod _from_mquadexpr(cls, fromobj), _addAsConstr, property shape, property size, property ndim,
        __getitem__, __setitem__, item, _dispatch_unary_op, _idispatch_unary_op, _dispatch_binary_op,
        _rdispatch_binary_op, _idispatch_binary_op, __eq__, __ne__, __le__, __ge__, __neg__, __add__, __radd__,
        __iadd__, __sub__, __rsub__, __isub__, __mul__, __rmul__, __imul__, __pow__, __rpow__, __ipow__,
        __truediv__, __rtruediv__, __itruediv__, staticmethod _sum_terms(terms),
        staticmethod _multiply_term_sparse_right(left_tree, right),
        staticmethod _multiply_term_sparse_left(left, right_tree), __matmul__, __rmatmul__, sum(self, axis=None)""",
}

DOCUMENTED = {
    "MVar": "copy tolist fromlist fromvar nl transpose T reshape item sum diagonal getAttr setAttr shape ndim size",
    "MLinExpr": "zeros ndim shape size item clear getConstant copy sum getValue",
    "MQuadExpr": "shape ndim size item zeros copy sum getValue clear",
    "MConstr": "tolist fromlist getAttr setAttr shape size ndim",
    "MQConstr": "tolist fromlist getAttr setAttr shape size ndim",
    "MGenConstr": "shape size ndim item tolist fromlist getAttr setAttr",
    None: "vstack hstack concatenate",
    "MNLExpr": "sum",
}

# Texts of docstrings beyond their presence: (owner, member or None for the class itself, how,
# text), `how` one of "==", "starts", "ends", "in", "not in".
DOC_TEXTS = [
    ("MVar", "shape", "==", "The shape of the matrix variable, as a tuple of ints"),
    ("MVar", "fromlist", "in", "Convert a list of variables into an MVar object."),
    ("MVar", "T", "starts", "\n  PROPERTY:\n"),
    ("MVar", "T", "in", "Same as transpose()."),
    ("MVar", "nl", "starts", "\n  PROPERTY\n"),
    ("MLinExpr", "clear", "in", "PURPOSE:\n    Reset this expression to all-zero."),
    ("MLinExpr", "getConstant", "in", "PURPOSE:\n    Return the constant term from this matrix linear expression."),
    ("MLinExpr", "copy", "in", "PURPOSE:\n    Create a copy of this expression."),
    ("MLinExpr", "sum", "in", "PURPOSE:\n    Sum the elements of this matrix linear expression."),
    ("MLinExpr", "getValue", "in", "PURPOSE:\n    Compute the value of this expression, using the current solution."),
    ("MLinExpr", "sum", "in", "Sum along the specified axis.  If set to None, summation takes\n"
                              "      place along all axes of this MLinExpr."),
    ("MLinExpr", "getValue", "in", "The computed matrix expression value, as a NumPy ndarray."),
    ("MLinExpr", "clear", "not in", "RETURN VALUE:"),
    ("MLinExpr", "copy", "not in", "RETURN VALUE:"),
    ("MQuadExpr", None, "starts", "\n    Matrix quadratic expression handle, acting as an array of QuadExpr objects.\n"),
    ("MQuadExpr", None, "in", "(add, multipliy, matrix multiply, etc.).  You can create an all-zero\n"),
    ("MQuadExpr", None, "in", "MQuadExpr.zeros function.\n\n    Many concepts"),
    ("MQuadExpr", None, "ends", "NumPy documentation.\n    "),
    ("MQuadExpr", "shape", "==", "The shape of the expression, as a tuple of ints"),
    ("MQuadExpr", "zeros", "in", "Construct an all-zero MQuadExpr object of given shape."),
    ("MQuadExpr", "item", "in", "This method only works for MQuadExpr of size 1.  Calling this\n"),
    ("MQuadExpr", "copy", "in", "Create a copy of this expression."),
    ("MQuadExpr", "copy", "not in", "RETURN VALUE"),
    ("MQuadExpr", "item", "not in", "RETURN VALUE"),
]
# Every routine's docstring of MLinExpr is laid out in the same sections.
DOC_TEXTS += [("MLinExpr", name, "in", section) for name in ("clear", "getConstant", "copy", "sum", "getValue")
              for section in ("ROUTINE:", "EXAMPLE:")]

ENTRY = re.compile(r"\s*(?:(staticmethod|classmethod|property) )?(\w+)(\(.*?\))?\s*(?:,|$)", re.S)


def entries(text):
    """(kind, name, argument list or None) in the order written."""
    return [(kind or "plain", name, args) for kind, name, args in ENTRY.findall(text.strip())]


ROWS = {owner: entries(text) for owner, text in TABLE.items()}
assert Counter(kind for rows in ROWS.values() for kind, _, _ in rows) == {
    "property": 34, "classmethod": 30, "staticmethod": 10, "plain": 247 + 6}


def python_def(name, args):
    """The function a `def` with this argument list makes (defaults, keyword-only defaults)."""
    scope = {}
    exec("def %s%s: pass" % (name, args or "(*unknown)"), scope)
    return scope[name]


WRAPPERS = {"staticmethod": staticmethod, "classmethod": classmethod, "property": property}
FUNCTION = type(tk.vstack)


def defined_members(owner):
    namespace = vars(tk) if owner is None else vars(getattr(tk, owner))
    return {name: value for name, value in namespace.items()
            if type(value) in (FUNCTION, staticmethod, classmethod, property) and
            (owner is not None or value.__module__ == tk.__name__)}


@pytest.mark.parametrize("owner", list(TABLE), ids=lambda owner: owner or "functions")
def test_members_follow_the_table(owner):
    members = defined_members(owner)
    assert list(members) == [name for _, name, _ in ROWS[owner]]
    documented = set(DOCUMENTED[owner].split())
    for kind, name, args in ROWS[owner]:
        member = members[name]
        assert type(member) is WRAPPERS.get(kind, FUNCTION), name
        func = member.fget if kind == "property" else member.__func__ if kind in ("staticmethod", "classmethod") \
            else member
        assert type(func) is FUNCTION
        qualname = name if owner is None else owner + "." + name
        assert (func.__name__, func.__qualname__, func.__module__) == (name, qualname, "quovrapy._tensorkit")
        model = python_def(name, args)
        assert (func.__defaults__, func.__kwdefaults__) == (model.__defaults__, model.__kwdefaults__), name
        if args:
            assert inspect.signature(func) == inspect.signature(model), name
        assert (func.__doc__ is not None) == (name in documented), name
        assert member.__doc__ is func.__doc__
        if kind in ("staticmethod", "classmethod"):
            assert member.__wrapped__ is func
            assert (member.__name__, member.__qualname__, member.__module__) == (name, qualname, func.__module__)
        if kind == "property":
            assert member.fset is None and member.fdel is None


@pytest.mark.parametrize("owner,name,how,text", DOC_TEXTS)
def test_docstring_texts(owner, name, how, text):
    cls = getattr(tk, owner)
    doc = cls.__doc__ if name is None else getattr(cls, name).__doc__
    assert {"==": doc == text, "starts": doc.startswith(text), "ends": doc.endswith(text), "in": text in doc,
            "not in": text not in doc}[how]


def test_class_attributes_around_the_members():
    # Defining __eq__ without __hash__ leaves the expressions unhashable, as a class statement does.
    assert tk.MLinExpr.__hash__ is None
    # The compact switch is a class attribute made before the members.
    names = list(vars(tk.MQuadExpr))
    assert names.index("_keep_compact") < names.index("__init__")
