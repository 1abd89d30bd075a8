# quovrapy._propio as a module: what loading binds, in which order, what makes loading
# fail, and that the functions read the names they use from the namespace at call time.
import inspect

import pytest

FUNCTIONS = ["_geterrormsg", "_getattrinfo", "_getattr", "_gettypedattrlist", "_setattr",
             "_settypedattrlist", "_prefetchattr", "_attrlist"]


def test_namespace_holds_imports_then_the_eight_functions_in_order(propio):
    names = [n for n in vars(propio) if not n.startswith("__")]
    assert names == ["QuovraError", "QVR", "_bytestostring", "_isscalar", "_stringtobytes"] + FUNCTIONS
    from quovrapy import _auxfns, _errkit, _qvr
    assert propio.QuovraError is _errkit.QuovraError and propio.QVR is _qvr.QVR
    assert propio._stringtobytes is _auxfns._stringtobytes


@pytest.mark.parametrize("name, params", [
    ("_geterrormsg", "(obj)"),
    ("_getattrinfo", "(obj, attrname)"),
    ("_getattr", "(obj, attrname, is_model=False)"),
    ("_gettypedattrlist", "(obj, attrname, attrtype, inputlist)"),
    ("_setattr", "(obj, attrname, newval, is_model=False)"),
    ("_settypedattrlist", "(obj, attrname, attrtype, indlist, newval)"),
    ("_prefetchattr", "(obj, attrname, is_model=False)"),
    ("_attrlist", "(cmodel, type)"),
])
def test_signatures_keywords_and_no_docstrings(propio, name, params):
    f = getattr(propio, name)
    assert str(inspect.signature(f)) == params
    assert f.__doc__ is None and f.__module__ == "quovrapy._propio"


def test_arguments_by_keyword(propio, m):
    x = m.x[0]
    assert propio._getattr(obj=x, attrname="UB", is_model=False) == float("inf")
    assert propio._gettypedattrlist(obj=x, attrname="LB", attrtype=2, inputlist=[0]) == [0.0]


@pytest.mark.parametrize("module, name, sig", [
    ("_errkit", "_get_env_errormsg_string", "PyObject *(void *)"),
    ("_errkit", "_get_model_errormsg_string", "PyObject *(void *)"),
    ("_auxfns", "_ptr", "void *(PyObject *)"),
])
def test_missing_or_mistyped_c_function_fails_the_import(run_fresh, module, name, sig):
    out = run_fresh(f"""
        from quovrapy import {module} as mod, _standin_native as nat
        table = getattr(mod, nat.CAPI_ATTR)
        good = table.pop({name!r})
        try:
            import quovrapy._propio
        except ImportError as e:
            print("missing:", e)
        table[{name!r}] = nat._capsule_with_signature(good, "int (int)")
        try:
            import quovrapy._propio
        except TypeError as e:
            print("mistyped:", e)
        table[{name!r}] = good
        import quovrapy._propio       # a later import starts over and succeeds
        print("ok", quovrapy._propio._attrlist(None, 1))
    """)
    assert f"missing: quovrapy.{module} does not export expected C function {name}" in out
    assert f"mistyped: C function quovrapy.{module}.{name} has wrong signature (expected {sig}, got int (int))" in out
    assert "ok []" in out


@pytest.mark.parametrize("removed, reported", [
    (["_auxfns._ptr"], "_ptr"),
    (["_auxfns._ptr", "_errkit._get_model_errormsg_string"], "_get_model_errormsg_string"),
    (["_errkit._get_model_errormsg_string", "_errkit._get_env_errormsg_string"], "_get_env_errormsg_string"),
])
def test_binding_order(run_fresh, removed, reported):
    # The message functions are bound first, then _ptr, then the Python-level names
    # (QuovraError is missing too here, but a C binding is reported).
    out = run_fresh(f"""
        from quovrapy import _errkit, _auxfns, _standin_native as nat
        for item in {removed!r}:
            mod, name = item.split(".")
            getattr({{"_errkit": _errkit, "_auxfns": _auxfns}}[mod], nat.CAPI_ATTR).pop(name)
        del _errkit.QuovraError
        try:
            import quovrapy._propio
        except ImportError as e:
            print(e)
    """)
    assert out.strip().endswith("does not export expected C function " + reported)


def test_missing_python_name_fails_the_import(run_fresh):
    out = run_fresh("""
        from quovrapy import _auxfns
        del _auxfns._isscalar
        try:
            import quovrapy._propio
        except ImportError as e:
            print(e)
    """)
    assert "cannot import name '_isscalar' from 'quovrapy._auxfns'" in out


def test_names_are_looked_up_at_call_time(propio, m, monkeypatch):
    x = m.x[0]

    class Q:
        INFINITY = 10.0
        UNDEFINED = -1.0

        class Error:
            OPTIMIZATION_IN_PROGRESS = 508

    class MyError(Exception):
        pass

    monkeypatch.setattr(propio, "QVR", Q)
    propio._setattr(x, "UB", float("inf"))
    assert propio._getattr(x, "UB") == float("inf")  # 10.0 sent and mapped back
    monkeypatch.setattr(propio, "_bytestostring", lambda b: b.decode().upper())
    propio._setattr(x, "VarName", "abc")
    assert propio._getattr(x, "VarName") == "ABC"
    monkeypatch.setattr(propio, "_stringtobytes", lambda s: bytearray(s.lower(), "ascii"))
    assert propio._getattrinfo(x, "LB") == (2, 1, 1)  # "lb": the library matches any case
    monkeypatch.setattr(propio, "QuovraError", MyError)
    with pytest.raises(MyError):
        propio._gettypedattrlist(x, "UB", 2, [99])
    monkeypatch.setattr(propio, "_geterrormsg", lambda obj: "replaced text")
    with pytest.raises(AttributeError, match="^replaced text$"):
        propio._settypedattrlist(x, "UB", 2, [99], [1.0])
    monkeypatch.setattr(propio, "_getattrinfo", lambda obj, name: (1, 1, 1))
    assert propio._getattr(x, "Priority") == 0
    monkeypatch.setattr(propio, "_isscalar", lambda v: False)
    monkeypatch.setattr(propio, "_getattrinfo", lambda obj, name: (2, 1, 1))
    with pytest.raises(AttributeError, match="takes double value"):
        propio._setattr(x, "UB", 1.0)
