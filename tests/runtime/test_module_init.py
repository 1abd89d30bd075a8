"""Init guard, version warning, C-level tables and type import."""
import os
import sys

import pytest

import quovrapy._rtprobe as probe


def test_repeated_import_and_second_module_object(fresh):
    out = fresh("""
        import ctypes, importlib
        import quovrapy._rtprobe as m1
        cls = m1.Probe
        del sys.modules['quovrapy._rtprobe']
        import quovrapy._rtprobe as m2
        assert m2 is m1 and m2.Probe is cls
        assert importlib.reload(m1) is m1 and m1.Probe is cls
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        try:
            api.PyModule_ExecDef(types.ModuleType('quovrapy._rtprobe'), api.PyModule_GetDef(m1))
        except RuntimeError as e:
            print(e)
    """)
    assert out.strip() == "Module '_rtprobe' has already been imported. Re-initialisation is not supported."


def test_second_interpreter_is_refused(fresh):
    # The interpreters module was renamed in 3.13, and from 3.12 a new interpreter is isolated
    # by default (CPython then refuses the import itself); a legacy one reaches the module's guard.
    out = fresh("""
        import quovrapy._rtprobe
        try:
            import _interpreters as si
            i = si.create("legacy")
        except ImportError:
            import _xxsubinterpreters as si
            i = si.create(isolated=False) if sys.version_info >= (3, 12) else si.create()
        try:
            failure = si.run_string(i, "import quovrapy._rtprobe")
            if failure is not None:                  # 3.13 returns the failure
                print(f"{failure.type.__name__}: {failure.msg}")
        except si.RunFailedError as e:
            print(e)
        si.destroy(i)
    """)
    assert "ImportError" in out
    assert out.strip().endswith(
        "Interpreter change detected - this module can only be loaded into one interpreter per process.")


def test_failed_import_is_discarded_and_starts_over(fresh):
    out = fresh("""
        import traceback
        sys.modules['rtprobe_config'].FAIL = True
        try:
            import quovrapy._rtprobe
        except ValueError as e:
            entries = [l for l in traceback.format_exception(e) if 'init quovrapy._rtprobe' in l]
            print(len(entries), 'quovrapy._rtprobe' in sys.modules)
        del sys.modules['rtprobe_config']
        try:
            import quovrapy._rtprobe
        except ModuleNotFoundError as e:
            print(e.name)
        sys.modules['rtprobe_config'] = types.SimpleNamespace(FAIL=False)
        import quovrapy._rtprobe as m
        print(m.Probe.__name__)
    """)
    assert out.split() == ["1", "False", "rtprobe_config", "Probe"]


def test_version_mismatch_only_warns(fresh):
    out = fresh("""
        import warnings
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter('always')
            import quovrapy._rtprobe_oldpy
        # a free-threaded interpreter warns too, that it turns the GIL on for the module
        print([str(x.message) for x in w if x.category is RuntimeWarning and 'GIL' not in str(x.message)])
        print(sys.version_info[:2])
    """)
    lines = out.splitlines()
    major, minor = eval(lines[1])
    assert eval(lines[0]) == [f"compile time Python version {major}.{minor - 1} of module "
                              f"'quovrapy._rtprobe_oldpy' does not match runtime version {major}.{minor}"]


def test_version_warning_as_error_fails_the_import(fresh):
    out = fresh("""
        try:
            import quovrapy._rtprobe_oldpy
        except RuntimeWarning:
            print('failed', 'quovrapy._rtprobe_oldpy' in sys.modules)
    """, "-W", "error::RuntimeWarning")
    assert out.split() == ["failed", "False"]


def test_c_function_table():
    assert probe.import_function("quovrapy._rtprobe", "_probe_ptr", "void *(PyObject *)") is True
    with pytest.raises(TypeError) as e:
        probe.import_function("quovrapy._rtprobe", "_probe_ptr", "int (void)")
    assert str(e.value) == ("C function quovrapy._rtprobe._probe_ptr has wrong signature "
                            "(expected int (void), got void *(PyObject *))")
    with pytest.raises(ImportError) as e:
        probe.import_function("quovrapy._rtprobe", "_nope", "void *(PyObject *)")
    assert str(e.value) == "quovrapy._rtprobe does not export expected C function _nope"
    with pytest.raises(AttributeError):
        probe.import_function("quovrapy", "_ptr", "void *(PyObject *)")
    with pytest.raises(ModuleNotFoundError):
        probe.import_function("quovrapy._no_such_module", "_ptr", "void *(PyObject *)")


def test_type_import_checks_the_instance_size():
    size = float.__basicsize__
    assert probe.import_type("builtins", "float", size) is float
    with pytest.raises(ValueError) as e:
        probe.import_type("builtins", "float", size + 8)
    assert str(e.value) == (f"builtins.float size changed, may indicate binary incompatibility. "
                            f"Expected {size + 8} from C header, got {size} from PyObject")
    with pytest.warns(RuntimeWarning, match="builtins.float size changed"):
        assert probe.import_type("builtins", "float", size - 8) is float
    with pytest.raises(TypeError, match="^builtins.len is not a type object$"):
        probe.import_type("builtins", "len", 16)
    with pytest.raises(AttributeError):
        probe.import_type("builtins", "nothing_here", 16)


def test_names_are_looked_up_when_used():
    probe.lookup_target = 1
    assert probe.lookup("lookup_target") == 1
    probe.lookup_target = 2
    assert probe.lookup("lookup_target") == 2
    del probe.lookup_target
    with pytest.raises(NameError, match="name 'lookup_target' is not defined"):
        probe.lookup("lookup_target")


def test_numpy_is_not_imported_by_the_module_body(fresh):
    out = fresh("""
        import quovrapy._rtprobe
        print('numpy' in sys.modules, 'scipy' in sys.modules)
    """)
    assert out.split() == ["False", "False"]



# A thread's first C++ throw sets up its exception state; if that first throw came only once
# memory had run out, the process would abort instead of raising MemoryError. Each case runs
# in a fresh process whose first error comes with the address space bounded at its current
# size, plus a little (`headroom` MiB) so that the call fails at different points.
_EXHAUSTED_CALLS = {
    "fused operator": "x + 1.0",
    "fused operator, two expressions": "e + x",
    "compact product": "A @ x",
    "attribute read": "x.VarName",
}


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_AS bounds the address space on Linux only")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than RLIMIT_AS allows")
@pytest.mark.parametrize("headroom", [0, 1, 2, 4])
@pytest.mark.parametrize("call", list(_EXHAUSTED_CALLS.values()), ids=list(_EXHAUSTED_CALLS))
def test_first_error_under_exhausted_memory_is_memoryerror(fresh, call, headroom):
    out = fresh(f"""
        import resource
        import numpy as np, scipy.sparse as sp
        from quovrapy._problem import Model

        def build():
            m = Model(name="t"); x = m.addMVar((300, 300)); m.update()
            A = sp.random(300, 300, density=0.05, format="csr", random_state=0)
            return dict(m=m, x=x, e=x + 0.0, A=A)

        # Nothing may run into the modules' error paths before the call under test.
        names = build()
        status = open("/proc/self/status").read()
        vm = int(status.split("VmSize:")[1].split()[0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + {headroom} * 2**20, resource.RLIM_INFINITY))
        try:
            eval({call!r}, names)
            outcome = "returned"
        except MemoryError:
            outcome = "MemoryError"
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

        # The operands are as a twin model's, and the call still gives what it gives there.
        def look(ns):
            r = eval({call!r}, ns)
            return [x.tolist() if isinstance(x, np.ndarray) else repr(x) for x in (r, ns["x"], ns["e"])]
        assert look(names) == look(build())
        print(outcome)
    """)
    assert out.strip() in ("MemoryError", "returned")
