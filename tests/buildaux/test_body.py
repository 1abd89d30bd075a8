"""The module body of quovrapy._buildaux: namespace, functions, the _listify class and loading."""
import inspect

import pytest

import quovrapy._buildaux as ba
import quovrapy._nucleus as nucleus
import quovrapy._tensorkit as tk

IMPORTED = ["dis", "functools", "itertools", "operator", "Iterable",
            "Constr", "QuovraError", "QConstr", "Var", "SOS", "GenConstr", "_isscalar", "tupledict",
            "QVR", "MConstr", "MLinExpr", "MQConstr", "MQuadExpr", "MVar", "MGenConstr", "_isstr"]
DEFINED = ["_simpleexpr", "_extract_varlike_cindex", "_extract_constrlike_cindex", "_extract_qconstrlike_cindex",
           "_extract_genconstrlike_cindex", "_extract_soslike_cindex", "_convert_mle_to_predvar_predval",
           "_indexname", "simplify_tuple", "_instruction_argvals", "_genexpr_key", "_nd_indexed_names",
           "_map_coldata_to_vars", "_listify", "_wheres_bitvector"]
SIGNATURES = {"_simpleexpr": "(arg)", "_extract_varlike_cindex": "(source, model=None)",
              "_extract_soslike_cindex": "(source, model=None)", "_convert_mle_to_predvar_predval": "(mle)",
              "_indexname": "(name, index)", "simplify_tuple": "(tup)", "_instruction_argvals": "(c)",
              "_genexpr_key": "(x)", "_nd_indexed_names": "(prefix, shape)",
              "_map_coldata_to_vars": "(coldata, v, dtype=None)", "_wheres_bitvector": "(wheres)"}


def test_namespace_in_definition_order():
    names = [n for n in vars(ba) if not n.startswith("__")]
    assert names == IMPORTED + DEFINED
    assert ba.__doc__ == "\nUtility functions that are *only* used by the Model class.\nFree to depend on quovrapy classes.\n"
    assert ba.QuovraError is nucleus.QuovraError and ba.MVar is tk.MVar and ba.tupledict is nucleus.tupledict
    for private in ("LinExpr", "QuadExpr", "numpy"):
        assert not hasattr(ba, private)


def test_functions_and_class():
    for name, sig in SIGNATURES.items():
        f = getattr(ba, name)
        assert (f.__module__, f.__qualname__, str(inspect.signature(f))) == ("quovrapy._buildaux", name, sig)
    L = ba._listify
    assert L.__bases__ == (object,) and L.__doc__ is None and L.__module__ == "quovrapy._buildaux"
    assert [n for n in vars(L) if not n.startswith("__") or n == "__init__"] == ["__init__", "flatten", "listify"]
    assert str(inspect.signature(L.__init__)) == "(self, *indexes, **kwargs)"
    assert str(inspect.signature(L.listify)) == "(self, arg, default)"


def test_arguments_by_keyword():
    assert ba._indexname(index=(1, 2), name="x") == "x[1,2]"
    assert ba._nd_indexed_names(shape=(2,), prefix="y") == ["y[0]", "y[1]"]
    assert ba.simplify_tuple(tup=(4,)) == 4 and ba._wheres_bitvector(wheres=[1]) == 2
    assert ba._listify(2).listify(default=0, arg="lb") == [0, 0]
    with pytest.raises(TypeError, match="unexpected keyword argument 'model2'"):
        ba._extract_varlike_cindex(None, model2=None)


def test_loading_imports_tensorkit_and_not_numpy(run_fresh):
    out = run_fresh("""
        import sys
        import quovrapy._buildaux
        print("quovrapy._tensorkit" in sys.modules, "quovrapy._propio" in sys.modules, "numpy" in sys.modules)
    """)
    assert out.split() == ["True", "True", "False"]


@pytest.mark.parametrize("breakage,exc", [
    ("sys.modules['quovrapy._tensorkit'] = None", "ModuleNotFoundError"),
    ("import quovrapy._tensorkit as tk; del tk.MGenConstr", "ImportError"),
    ("import quovrapy._nucleus as n; del n.SOS", "ImportError"),
    ("import quovrapy._nucleus as n; n.QuadExpr = type('Q', (), {})", "ValueError"),
])
def test_a_failed_load_leaves_no_module(run_fresh, breakage, exc):
    out = run_fresh(f"""
        import sys, traceback
        import quovrapy._nucleus, quovrapy._tensorkit
        saved = dict(sys.modules), dict(vars(quovrapy._nucleus)), dict(vars(quovrapy._tensorkit))
        {breakage}
        try:
            import quovrapy._buildaux
        except Exception as e:
            print(type(e).__name__, any("init quovrapy._buildaux" in l for l in traceback.format_exception(e)))
        print("quovrapy._buildaux" in sys.modules)
        sys.modules.update(saved[0])
        vars(quovrapy._nucleus).update(saved[1])
        vars(quovrapy._tensorkit).update(saved[2])
        import quovrapy._buildaux as ba
        print(ba._wheres_bitvector([1, 2]))
    """)
    assert out.split() == [exc, "True", "False", "6"]

