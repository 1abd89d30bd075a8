# Tests of quovrapy._standin_native as the system's modules see it: layout sizes and
# defaults of the expression bases, the C function tables, the pointer wrapper, and the
# constants shared between the C header and quovrapy._qvr.
import ctypes as C
import gc
import weakref

import pytest

from quovrapy import _auxfns, _errkit, _qvr, _standin, _standin_native as native
from quovrapy._nucleus import Constr, GenConstr, LinExpr, QConstr, QuadExpr, SOS, Var
from quovrapy._qvr import QVR

C.pythonapi.PyCapsule_GetName.restype = C.c_char_p
C.pythonapi.PyCapsule_GetName.argtypes = [C.py_object]
C.pythonapi.PyCapsule_GetPointer.restype = C.c_void_p
C.pythonapi.PyCapsule_GetPointer.argtypes = [C.py_object, C.c_char_p]

DELETE = object()
SIGNATURES = [
    (_auxfns, "_ptr", b"void *(PyObject *)"),
    (_auxfns, "_wrapptr", b"PyObject *(void *)"),
    (_errkit, "_get_model_errormsg_string", b"PyObject *(void *)"),
    (_errkit, "_get_env_errormsg_string", b"PyObject *(void *)"),
]


def cfunc(module, name, restype, *argtypes):
    """The exported C function, callable with the GIL held and Python errors checked."""
    cap = module.__capi__[name]
    addr = C.pythonapi.PyCapsule_GetPointer(cap, C.pythonapi.PyCapsule_GetName(cap))
    return C.PYFUNCTYPE(restype, *argtypes)(addr)


def test_layout_sizes_match_the_system_headers():
    # The object header is object's whole instance: larger on a free-threaded interpreter.
    header, ptr = object.__basicsize__, C.sizeof(C.c_void_p)
    assert (LinExpr.__basicsize__, QuadExpr.__basicsize__) == (header + 8 + 3 * ptr, header + 5 * ptr)


def test_new_instances_are_valid_without_init():
    le = LinExpr.__new__(LinExpr)
    assert (le._const, le._coeffs, le._vars, le._fourth) == (0.0, [], [], None)
    q1, q2 = QuadExpr.__new__(QuadExpr), QuadExpr.__new__(QuadExpr)
    assert type(q1._lin) is LinExpr and q1._lin.size() == 0
    assert (q1._qcoeffs, q1._qvars1, q1._qvars2, q1._fifth) == ([], [], [], None)
    # every list and linear part is the instance's own
    assert q1._lin is not q2._lin and q1._qcoeffs is not q2._qcoeffs and q1._qvars1 is not q1._qvars2


@pytest.mark.parametrize("make,field,bad", [
    (LinExpr, "_coeffs", None), (LinExpr, "_vars", (1,)), (QuadExpr, "_qcoeffs", {}),
    (QuadExpr, "_qvars1", None), (QuadExpr, "_qvars2", "ab"), (QuadExpr, "_lin", QuadExpr()),
    (QuadExpr, "_lin", None), (LinExpr, "_coeffs", DELETE), (QuadExpr, "_lin", DELETE),
])
def test_fields_keep_the_types_direct_readers_rely_on(make, field, bad):
    # The system's modules read these fields as lists (and the linear part as a LinExpr)
    # without checking, so no Python assignment may leave anything else there.
    e = make()
    before = getattr(e, field)
    with pytest.raises(TypeError):
        if bad is DELETE:
            delattr(e, field)
        else:
            setattr(e, field, bad)
    assert getattr(e, field) is before


X, Y = Var(name="x"), Var(name="y")
ARITHMETIC_RESULTS = [lambda: X * 2.0, lambda: X + Y, lambda: (X + 1) - (Y * 3), lambda: X * Y,
                      lambda: (X + 1) * (Y - 1), lambda: (X * Y).copy(), lambda: -(X * Y + 2),
                      lambda: LinExpr(2.0, X), lambda: LinExpr(X), lambda: LinExpr(X + 2 * Y)]


@pytest.mark.parametrize("make", [LinExpr, QuadExpr] + ARITHMETIC_RESULTS)
def test_cycles_through_fields_are_collected(make):
    class Marker:
        pass

    e, m = make(), Marker()
    ref = weakref.ref(m)
    box = [e, m]
    (e._lin if isinstance(e, QuadExpr) else e)._fourth = box
    del e, m, box
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("make", ARITHMETIC_RESULTS)
@pytest.mark.parametrize("expose", [
    lambda e: e._coeffs if isinstance(e, LinExpr) else e._qvars1,
    lambda e: (e if isinstance(e, LinExpr) else e._lin).add(X + 1),
    lambda e: setattr(e, "_fourth" if isinstance(e, LinExpr) else "_fifth", ()),
])
def test_results_of_atomic_terms_are_untracked_until_python_may_reach_inside(make, expose):
    # Term lists of floats and untracked variables cannot form a cycle; a field read or set
    # from Python, or a queued addition, could, so the collector tracks from then on.
    e = make()
    assert not any(gc.is_tracked(o) for o in [e] + gc.get_referents(e) if not isinstance(o, type))
    expose(e)
    assert gc.is_tracked(e)


class PlainSub(LinExpr):
    pass


def tracked_var():
    v = Var()
    v._name = []              # a field holding a container: the collector tracks the handle
    return v


@pytest.mark.parametrize("make", [
    LinExpr,                                         # empty lists, there to be filled
    lambda: PlainSub(2.0, X),                        # a class with an instance dict
    lambda: LinExpr(2.0, tracked_var()),             # a tracked variable among the terms
])
def test_constructed_expressions_stay_tracked_unless_complete_and_atomic(make):
    assert gc.is_tracked(make())


def test_reinitialising_keeps_lists_python_holds_tracked():
    e = LinExpr(2.0, X)
    held = e._coeffs          # Python holds the list now, and may put anything into it
    e.__init__(3.0, Y)
    assert gc.is_tracked(e) and gc.is_tracked(held) and e._coeffs == [2.0, 3.0]


@pytest.mark.parametrize("module,name,sig", SIGNATURES)
def test_table_entries_carry_their_signature(module, name, sig):
    assert native.CAPI_ATTR == "__capi__"
    assert C.pythonapi.PyCapsule_GetName(module.__capi__[name]) == sig


def test_ptr_and_wrapptr_round_trip(model):
    ptr = cfunc(_auxfns, "_ptr", C.c_void_p, C.py_object)
    wrap = cfunc(_auxfns, "_wrapptr", C.py_object, C.c_void_p)
    assert ptr(None) is None                      # NULL, no exception
    address = ptr(model._cmodel)
    assert address == model._cmodel.address
    again = wrap(address)
    assert again == model._cmodel and hash(again) == hash(model._cmodel) and again is not model._cmodel
    assert repr(again) == "<CPointer %#x>" % address
    assert wrap(None) is None
    with pytest.raises(TypeError):
        ptr(5)


def test_errormsg_functions_read_the_last_error(model):
    model_msg = cfunc(_errkit, "_get_model_errormsg_string", C.py_object, C.c_void_p)
    env_msg = cfunc(_errkit, "_get_env_errormsg_string", C.py_object, C.c_void_p)
    x = model.addVar()
    model.update()
    _standin.fail_next("QVRgetdblattrelement", QVR.ERROR_INVALID_ARGUMENT, "injected failure")
    with pytest.raises(Exception):
        LinExpr(x).getValue()
    assert model_msg(model._cmodel.address) == "injected failure"
    assert model_msg(None) == "" and env_msg(None) == "" and env_msg(12345) == ""
    # A text that is not valid UTF-8 (e.g. a name cut inside a character) still reads as text.
    _standin.fail_next("QVRgetdblattrelement", QVR.ERROR_INVALID_ARGUMENT, b"cut \xe2\x82")
    with pytest.raises(Exception):
        LinExpr(x).getValue()
    assert model_msg(model._cmodel.address) == "cut \ufffd"


def test_capsule_with_signature_keeps_the_pointer():
    cap = _auxfns.__capi__["_ptr"]
    other = native._capsule_with_signature(cap, "int (void)")
    assert C.pythonapi.PyCapsule_GetName(other) == b"int (void)"
    assert C.pythonapi.PyCapsule_GetPointer(other, b"int (void)") == \
        C.pythonapi.PyCapsule_GetPointer(cap, b"void *(PyObject *)")


def test_qvr_constants_equal_the_header():
    for name, value in native.HEADER_CONSTANTS.items():
        assert getattr(QVR, name) == value, name
        if name.startswith("ERROR_"):
            assert getattr(QVR.Error, name[len("ERROR_"):]) == value, name


def test_object_types_equal_the_header():
    assert {name: getattr(_qvr, name) for name in native.HEADER_OBJTYPES} == native.HEADER_OBJTYPES
    assert [cls._typeenum for cls in (Var, Constr, SOS, QConstr, GenConstr)] == \
        [native.HEADER_OBJTYPES[name] for name in ("OBJTYPE_VAR", "OBJTYPE_CONSTR", "OBJTYPE_SOS", "OBJTYPE_QCONSTR",
                                                   "OBJTYPE_GENCONSTR")]


def test_var_without_model_is_a_plain_handle():
    v = Var()
    assert (v._cmodel, v._colno, v.__cindex__(), v._typename, v._typeenum) == (None, -1, -1, "Var", 1)
