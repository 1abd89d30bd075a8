"""The module body of quovrapy._tensorkit: namespace, classes, bindings and load failures."""
import quovrapy._nucleus as nucleus
import quovrapy._tensorkit as tk
import numpy as np
import pytest

IMPORTED = ["itertools", "Iterable",
            "_attrlist", "_getattrinfo", "_gettypedattrlist", "_prefetchattr", "_settypedattrlist",
            "Constr", "GenConstr", "QConstr", "TempConstr", "Var", "GenExpr", "NLExpr", "_ExprTree",
            "QuovraError", "QVR",
            "_all_refs_match", "_axis_to_axeslist", "_broadcast_shapes", "_isscalar", "_isstr",
            "_matmul_shape", "_dense_matmul_kernel", "_sparse_right_matmul_kernel", "_sparse_left_matmul_kernel"]
CLASSES = ["MVar", "MLinExpr", "MQuadExpr", "MConstr", "MQConstr", "MGenConstr"]
FUNCTIONS = ["_copy_learr", "_copy_learr_qearr", "_apply_array_manipulation_routine", "vstack", "hstack", "concatenate"]


def test_namespace_order_and_contents():
    names = [n for n in vars(tk) if not n.startswith("__") or n == "__test__"]
    order = [n for n in names if n in IMPORTED + CLASSES + FUNCTIONS + ["MNLExpr", "__test__"]]
    assert order == IMPORTED + CLASSES + FUNCTIONS + ["MNLExpr", "__test__"]
    assert tk.__doc__ is None and tk.__test__ == {}
    assert tk.Var is nucleus.Var
    for private in ("LinExpr", "QuadExpr", "_ptr", "numpy", "scipy", "functools"):
        assert not hasattr(tk, private)


def test_classes():
    for name in CLASSES + ["MNLExpr"]:
        cls = getattr(tk, name)
        assert (cls.__module__, cls.__qualname__) == ("quovrapy._tensorkit", name)
    assert tk.MNLExpr.__bases__ == (nucleus.GenExpr,) and type(tk.MNLExpr) is type(nucleus.GenExpr)
    assert tk.MGenConstr.__bases__ == (object,) and tk.MGenConstr.__doc__ is None
    assert tk.MVar.__doc__.startswith("\n") and tk.MVar.__doc__.strip().startswith(
        "Matrix variable handle, acting as an array of Var objects.")
    assert tk.MConstr.__doc__.startswith("Matrix constraint handle, acting as an array of Constr objects.")
    for name in ("MVar", "MLinExpr", "MQuadExpr", "MNLExpr"):
        prio = getattr(tk, name).__array_priority__
        assert type(prio) is int and prio == 100
    for name in ("MLinExpr", "MQuadExpr"):
        assert type(getattr(tk, name)._keep_compact) is int and getattr(tk, name)._keep_compact == 1
    for name in ("MVar", "MConstr", "MQConstr", "MGenConstr"):
        assert "_keep_compact" not in dir(getattr(tk, name))
    for name in ("MConstr", "MQConstr", "MGenConstr"):
        assert not hasattr(getattr(tk, name), "__array_priority__")


def test_reimport_gives_the_same_module(run_fresh):
    out = run_fresh("""
        import sys
        import quovrapy._tensorkit as a
        cls = a.MVar
        del sys.modules['quovrapy._tensorkit']
        import quovrapy._tensorkit as b
        print(a is b, b.MVar is cls)
    """)
    assert out.split() == ["True", "True"]


FAILURES = [
    ("del nucleus.LinExpr", "AttributeError", None),
    ("nucleus.LinExpr = 5", "TypeError", "quovrapy._nucleus.LinExpr is not a type object"),
    ("nucleus.QuadExpr = type('Q', (), {})", "ValueError",
     "quovrapy._nucleus.QuadExpr size changed, may indicate binary incompatibility. "
     "Expected {quad} from C header, got {small} from PyObject"),
    ("del auxfns.__capi__", "AttributeError", None),
    ("auxfns.__capi__ = {}", "ImportError", "quovrapy._auxfns does not export expected C function _ptr"),
    ("auxfns.__capi__ = {'_ptr': native._capsule_with_signature(auxfns.__capi__['_ptr'], 'int (int)')}",
     "TypeError", "C function quovrapy._auxfns._ptr has wrong signature (expected void *(PyObject *), got int (int))"),
    ("del nucleus.GenExpr", "ImportError", "cannot import name 'GenExpr' from 'quovrapy._nucleus'"),
]


@pytest.mark.parametrize("breakage,exc,text", FAILURES)
def test_load_failures_discard_the_module(run_fresh, breakage, exc, text):
    small = type("Q", (), {}).__basicsize__
    out = run_fresh(f"""
        import sys, traceback
        import quovrapy._nucleus as nucleus, quovrapy._auxfns as auxfns, quovrapy._standin_native as native
        saved = dict(vars(nucleus)), dict(vars(auxfns))
        {breakage}
        try:
            import quovrapy._tensorkit
        except Exception as e:
            print(type(e).__name__)
            print(str(e))
            print(any('init quovrapy._tensorkit' in l for l in traceback.format_exception(e)))
            print('quovrapy._tensorkit' in sys.modules)
        vars(nucleus).update(saved[0]); vars(auxfns).update(saved[1])
        import quovrapy._tensorkit as tk
        print(tk.MVar.__name__)
    """)
    lines = out.splitlines()
    assert lines[0] == exc
    if text:
        # The stand-in's types are exactly as large as the header's layouts.
        assert lines[1].startswith(text.format(small=small, quad=nucleus.QuadExpr.__basicsize__))
    assert lines[2:] == ["True", "False", "MVar"]


def test_larger_expression_type_only_warns(run_fresh):
    out = run_fresh("""
        import warnings
        import quovrapy._nucleus as nucleus
        class Big(nucleus.LinExpr):
            __slots__ = ('extra',)
        nucleus.LinExpr = Big
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter('always')
            import quovrapy._tensorkit
        print([str(x.message) for x in w if x.category is RuntimeWarning])
    """)
    assert ("quovrapy._nucleus.LinExpr size changed, may indicate binary incompatibility. Expected %d from C header"
            % nucleus.LinExpr.__basicsize__) in out


@pytest.mark.skipif(np.lib.NumpyVersion(np.__version__) < "2.0.0", reason="NumPy 1.x arrays have at most 32 dimensions")
@pytest.mark.parametrize("ndim", [33, 35])
def test_operators_answer_shapes_as_the_bound_helpers(model, ndim, monkeypatch):
    # NumPy broadcasts at most 32 dimensions: the helpers refuse more, natively answered or not.
    X = model.addMVar((1,) * ndim)
    model.update()
    ops = [lambda: X * X, lambda: (X + 0.0) @ (X + 0.0), lambda: X @ X]

    def outcomes():
        out = []
        for op in ops:
            try:
                r = op()
                out.append((type(r), r.shape))
            except Exception as exc:
                out.append((type(exc), str(exc)))
        return out

    answered = outcomes()
    for name in ("_broadcast_shapes", "_matmul_shape"):
        monkeypatch.setattr(tk, name, lambda *args, _f=getattr(tk, name), **kwargs: _f(*args, **kwargs))
    assert answered == outcomes()
