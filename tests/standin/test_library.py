"""Direct C-level checks of the solver library stand-in (libzevodovar130) through ctypes.

Covers the library rules the system's modules rely on but that the Python stand-in never
exercises: bad handles and arguments refused without a crash, no out-parameter written on
failure, list calls all-or-nothing, bulk-load and quadratic-term checks, the batch JSON
allocation count. The Python-level stand-in tests live beside this file.
"""
import ctypes as C
import glob
import os
import sys

import pytest

ERR = dict(NULL=502, INVALID=503, UNKNOWN_ATTR=504, NO_DATA=505, INDEX=506, NOT_IN_MODEL=507,
           BUSY=508, TYPE=509, NOT_SETTABLE=510, FILE_WRITE=511, BATCH_STATE=512, UNKNOWN_BATCH=513)
P = C.c_void_p
I = C.c_int
D = C.c_double
S = C.c_char_p
LL = C.c_longlong
IP = C.POINTER(C.c_int)
DP = C.POINTER(C.c_double)
CP = C.POINTER(C.c_char)
SP = C.POINTER(C.c_char_p)
LLP = C.POINTER(C.c_longlong)

SIGS = {
    "QVRgetattrinfo": [P, S, IP, IP, IP], "QVRgetnumattributes": [P], "QVRgetattrname": [P, I, SP],
    "QVRprefetchattr": [P, S],
    "QVRgetintattr": [P, S, IP], "QVRgetdblattr": [P, S, DP], "QVRgetstrattr": [P, S, SP],
    "QVRsetintattr": [P, S, I], "QVRsetdblattr": [P, S, D], "QVRsetstrattr": [P, S, S],
    "QVRgetcharattrelement": [P, S, I, CP], "QVRgetintattrelement": [P, S, I, IP],
    "QVRgetdblattrelement": [P, S, I, DP], "QVRgetstrattrelement": [P, S, I, SP],
    "QVRsetcharattrelement": [P, S, I, C.c_char], "QVRsetintattrelement": [P, S, I, I],
    "QVRsetdblattrelement": [P, S, I, D], "QVRsetstrattrelement": [P, S, I, S],
    "QVRgetcharattrlist": [P, S, I, IP, CP], "QVRgetintattrlist": [P, S, I, IP, IP],
    "QVRgetdblattrlist": [P, S, I, IP, DP], "QVRgetstrattrlist": [P, S, I, IP, SP],
    "QVRsetcharattrlist": [P, S, I, IP, CP], "QVRsetintattrlist": [P, S, I, IP, IP],
    "QVRsetdblattrlist": [P, S, I, IP, DP], "QVRsetstrattrlist": [P, S, I, IP, SP],
    "QVRXloadmodel": [P, C.POINTER(P), S, I, I, I, D, DP, S, DP, C.POINTER(C.c_size_t), IP, IP, DP,
                      DP, DP, S, P, P],
    "QVRaddqpterms": [P, I, IP, IP, DP],
    "QVRgetbatch": [P, S, C.POINTER(P)], "QVRgetbatchattrflags": [P, S, IP],
    "QVRgetbatchintattr": [P, S, IP], "QVRgetbatchstrattr": [P, S, SP],
    "QVRgetnumbatchattributes": [P], "QVRgetbatchattrname": [P, I, SP],
    "QVRabortbatch": [P], "QVRretrybatch": [P], "QVRdiscardbatch": [P], "QVRupdatebatch": [P],
    "QVRfreebatch": [P], "QVRgetbatchjsonsolution": [P, C.POINTER(C.c_void_p)],
    "QVRwritebatchjsonsolution": [P, S],
    "zvsim_newenv": [C.POINTER(P)], "zvsim_freeenv": [P], "zvsim_newmodel": [P, S, C.POINTER(P)],
    "zvsim_freemodel": [P], "zvsim_add": [P, I, C.POINTER(LL)], "zvsim_remove": [P, I, LL],
    "zvsim_update": [P], "zvsim_index": [P, I, LL], "zvsim_id_at": [P, I, I, LLP], "zvsim_set_busy": [P, I],
    "zvsim_set_has_solution": [P, I], "zvsim_get_coeff": [P, I, I, DP],
    "zvsim_get_qterm_count": [P], "zvsim_get_qterm": [P, I, IP, IP, DP],
    "zvsim_raw_setdbl": [P, I, LL, S, D], "zvsim_fail_next": [S, I, S],
    "zvsim_add_n": [P, I, I, LLP], "zvsim_raw_setdbl_n": [P, I, S, I, LLP, DP], "zvsim_raw_getdbl": [P, I, LL, S, DP],
    "zvsim_batch_define": [S, I, I, S, C.c_char_p, C.c_size_t], "zvsim_batch_status": [S],
    "zvsim_load_rows": [P, I, I, LLP, S, DP, I, LLP, LLP, IP, DP, LLP, IP, IP, DP],
    "zvsim_set_objective": [P, I, D, I, LLP, LL, IP, DP, LL, IP, IP, DP],
    "zvsim_get_qcoeff": [P, I, I, I, DP], "zvsim_get_qclcoeff": [P, I, I, DP],
}


def _libpath():
    if os.environ.get("ZEVODOVAR130_LIB"):
        return os.environ["ZEVODOVAR130_LIB"]
    for base in sys.path:
        hits = glob.glob(os.path.join(base or ".", "quovrapy", ".libs", "libzevodovar130.*"))
        if hits:
            return hits[0]
    pytest.skip("libzevodovar130 not found on sys.path")


@pytest.fixture(scope="module")
def lib():
    L = C.CDLL(_libpath())
    for name, args in SIGS.items():
        f = getattr(L, name)
        f.argtypes = args
        f.restype = I
    L.QVRgetbatchenv.argtypes, L.QVRgetbatchenv.restype = [P], P
    L.QVRfree.argtypes, L.QVRfree.restype = [P], None
    L.zvsim_model_errormsg.argtypes, L.zvsim_model_errormsg.restype = [P], S
    L.zvsim_env_errormsg.argtypes, L.zvsim_env_errormsg.restype = [P], S
    L.zvsim_outstanding_allocs.restype = C.c_long
    L.zvsim_calls.argtypes, L.zvsim_calls.restype = [S], C.c_long
    return L


@pytest.fixture
def env(lib):
    e = P()
    assert lib.zvsim_newenv(C.byref(e)) == 0
    yield e
    lib.zvsim_freeenv(e)
    lib.zvsim_reset()


@pytest.fixture
def model(lib, env):
    """Three variables, two constraints, committed."""
    m = P()
    assert lib.zvsim_newmodel(env, b"m", C.byref(m)) == 0
    for kind, n in ((1, 3), (2, 2)):
        for _ in range(n):
            lib.zvsim_add(m, kind, C.byref(LL()))
    lib.zvsim_update(m)
    return m


def ints(*v):
    return (C.c_int * max(len(v), 1))(*v)


def test_bad_handles_refused(lib, env, model):
    dead = P()
    lib.zvsim_newmodel(env, None, C.byref(dead))
    lib.zvsim_freemodel(dead)
    out = I(77)
    for h in (None, dead):
        assert lib.QVRgetintattr(h, b"NumVars", C.byref(out)) in (ERR["NULL"], ERR["INVALID"])
        assert lib.QVRgetdblattrlist(h, b"LB", 0, None, None) in (ERR["NULL"], ERR["INVALID"])
        assert lib.QVRaddqpterms(h, 0, None, None, None) in (ERR["NULL"], ERR["INVALID"])
        assert lib.QVRgetnumattributes(h) == 0
        assert lib.QVRgetnumbatchattributes(h) == 0
        assert lib.zvsim_model_errormsg(h) == b""
        assert lib.QVRgetbatchenv(h) is None
        assert lib.QVRupdatebatch(h) in (ERR["NULL"], ERR["INVALID"])
    assert out.value == 77
    assert lib.QVRgetintattr(model, None, C.byref(out)) == ERR["NULL"]
    assert lib.QVRgetintattr(model, b"NumVars", None) == ERR["NULL"]
    lib.QVRfree(C.c_void_p(12345))  # not ours: ignored, no crash
    lib.QVRfree(None)


# Which out-parameters may be NULL (interfaces/zevodovar130.h): the data type and settable
# pointers of QVRgetattrinfo; any other is refused and nothing is written.
@pytest.mark.parametrize("null, status", [
    ((), 0), (("datatype",), 0), (("settable",), 0), (("datatype", "settable"), 0),
    (("objtype",), ERR["NULL"]), (("datatype", "objtype", "settable"), ERR["NULL"]),
])
def test_attrinfo_out_parameters_that_may_be_null(lib, model, null, status):
    outs = {"datatype": I(-7), "objtype": I(-7), "settable": I(-7)}
    args = [None if k in null else C.byref(v) for k, v in outs.items()]
    assert lib.QVRgetattrinfo(model, b"UB", *args) == status
    reported = {"datatype": 2, "objtype": 1, "settable": 1}  # UB: double, of variables, settable
    expected = {k: -7 if status or k in null else reported[k] for k in outs}
    assert {k: v.value for k, v in outs.items()} == expected


@pytest.mark.parametrize("call", [
    lambda lib, m: lib.QVRgetattrname(m, 0, None),
    lambda lib, m: lib.QVRgetstrattr(m, b"ModelName", None),
    lambda lib, m: lib.QVRgetdblattrelement(m, b"UB", 0, None),
    lambda lib, m: lib.QVRgetdblattrlist(m, b"UB", 1, ints(0), None),
    lambda lib, m: lib.QVRgetintattrlist(m, b"Priority", 1, ints(0), None),
], ids=["attrname", "model string", "element", "double list", "int list"])
def test_other_null_out_parameters_are_refused(lib, model, call):
    assert call(lib, model) == ERR["NULL"]
    assert lib.zvsim_model_errormsg(model) != b""


def test_freed_handles_are_never_reused(lib):
    # A stale Python handle (e.g. of a model freed with its environment) must not reach a
    # newer object that got the same allocation.
    e, m = P(), P()
    assert lib.zvsim_newenv(C.byref(e)) == 0 and lib.zvsim_newmodel(e, None, C.byref(m)) == 0
    lib.zvsim_freeenv(e)
    stale = {e.value, m.value}
    for _ in range(50):
        e2, m2 = P(), P()
        lib.zvsim_newenv(C.byref(e2))
        lib.zvsim_newmodel(e2, None, C.byref(m2))
        assert not stale & {e2.value, m2.value}
        lib.zvsim_freeenv(e2)
    assert lib.zvsim_freemodel(m) in (ERR["NULL"], ERR["INVALID"])


# (function, name, index, expected status): each must leave the 8-byte sentinel untouched.
REFUSALS = [
    ("QVRgetintattr", b"Foo", None, ERR["UNKNOWN_ATTR"]),
    ("QVRgetintattr", b"ObjCon", None, ERR["TYPE"]),            # wrong data type
    ("QVRgetdblattr", b"LB", None, ERR["TYPE"]),                # element attribute at model level
    ("QVRgetdblattr", b"ObjVal", None, ERR["NO_DATA"]),         # no solution
    ("QVRgetcharattrelement", b"LB", 0, ERR["TYPE"]),           # 1-byte buffer, double attribute
    ("QVRgetdblattrelement", b"ObjCon", 0, ERR["TYPE"]),        # model attribute at element level
    ("QVRgetdblattrelement", b"RHS", 2, ERR["INDEX"]),
    ("QVRgetdblattrelement", b"LB", -1, ERR["INDEX"]),
    ("QVRgetdblattrelement", b"X", 0, ERR["NO_DATA"]),
    ("QVRgetstrattrelement", b"VarName", 3, ERR["INDEX"]),
]


@pytest.mark.parametrize("fn,name,idx,status", REFUSALS)
def test_refusal_writes_nothing_and_sets_text(lib, model, fn, name, idx, status):
    buf = C.c_ulonglong(0x1122334455667788)
    args = (model, name) + (() if idx is None else (idx,))
    f = getattr(lib, fn)
    assert f(*args, C.cast(C.byref(buf), f.argtypes[-1])) == status
    assert buf.value == 0x1122334455667788
    assert lib.zvsim_model_errormsg(model) != b""


def test_busy_and_not_settable(lib, model):
    assert lib.QVRsetintattr(model, b"numvars", 5) == ERR["NOT_SETTABLE"]
    assert lib.QVRsetdblattrelement(model, b"x", 0, 1.0) == ERR["NOT_SETTABLE"]
    assert lib.QVRsetcharattrelement(model, b"VType", 0, b"Q") == ERR["INVALID"]
    lib.zvsim_set_busy(model, 1)
    v = D(-1)
    assert lib.QVRgetdblattrelement(model, b"LB", 0, C.byref(v)) == ERR["BUSY"]
    assert lib.QVRsetdblattrelement(model, b"LB", 0, 3.0) == ERR["BUSY"]
    lib.zvsim_set_busy(model, 0)
    assert lib.QVRgetdblattrelement(model, b"LB", 0, C.byref(v)) == 0 and v.value == 0.0


def test_lists_all_or_nothing(lib, model):
    vals = (D * 3)(1.0, 2.0, 3.0)
    assert lib.QVRsetdblattrlist(model, b"UB", 3, ints(0, 1, 3), vals) == ERR["INDEX"]
    assert lib.QVRsetcharattrlist(model, b"VType", 2, ints(0, 1), C.create_string_buffer(b"BX", 2)) == ERR["INVALID"]
    assert lib.QVRsetdblattrlist(model, b"UB", -1, ints(), vals) == ERR["INVALID"]
    out = (D * 3)(-7, -7, -7)
    assert lib.QVRgetdblattrlist(model, b"UB", 3, ints(2, 0, 5), out) == ERR["INDEX"]
    assert list(out) == [-7, -7, -7]
    assert lib.QVRgetdblattrlist(model, b"UB", 3, ints(2, 0, 1), out) == 0
    assert list(out) == [1e50] * 3
    chars = C.create_string_buffer(2)
    assert lib.QVRgetcharattrlist(model, b"vtype", 2, ints(0, 1), chars) == 0 and chars.raw == b"CC"
    assert lib.QVRgetdblattrlist(model, b"UB", 0, None, None) == 0
    assert lib.zvsim_calls(b"QVRgetdblattrlist") >= 3


def test_strings_unset_null_and_stable(lib, model):
    s = C.c_char_p(b"sentinel")
    assert lib.QVRgetstrattrelement(model, b"VarName", 1, C.byref(s)) == 0 and s.value is None
    arr = (C.c_char_p * 2)(b"a", b"bb")
    assert lib.QVRsetstrattrlist(model, b"VarName", 2, ints(1, 2), arr) == 0
    out = (C.c_char_p * 3)()
    assert lib.QVRgetstrattrlist(model, b"VarName", 3, ints(0, 1, 2), out) == 0
    assert list(out) == [None, b"a", b"bb"]


def test_fault_injection(lib, model):
    lib.zvsim_fail_next(b"QVRgetintattr", 599, b"injected")
    v = I(5)
    assert lib.QVRgetintattr(model, b"NumVars", C.byref(v)) == 599 and v.value == 5
    assert lib.zvsim_model_errormsg(model) == b"injected"
    assert lib.QVRgetintattr(model, b"NumVars", C.byref(v)) == 0 and v.value == 3


def load(lib, env, nv, nc, beg, ln, ind, val, sense=None, vtype=None, rhs=None):
    m = P(0xABC)
    a = lambda t, xs: (t * max(len(xs), 1))(*xs) if xs is not None else None
    st = lib.QVRXloadmodel(env, C.byref(m), b"L", nv, nc, -1, 2.5, None, sense, a(D, rhs),
                           a(C.c_size_t, beg), a(C.c_int, ln), a(C.c_int, ind), a(D, val),
                           None, None, vtype, None, None)
    return st, m


@pytest.mark.parametrize("args,status", [
    ((-1, 0, [], [], [], []), ERR["INVALID"]),
    ((1, 1, [0], [1], [1], [1.0]), ERR["INDEX"]),            # row index = numconstrs
    ((1, 1, [0], [1], [-1], [1.0]), ERR["INDEX"]),
    ((1, 1, [0], [-1], [0], [1.0]), ERR["INVALID"]),         # negative vlen
    ((1, 1, [0], [1], None, [1.0]), ERR["NULL"]),            # vind needed
    ((2, 0, None, [0, 0], None, None), ERR["NULL"]),         # vbeg needed by numvars
])
def test_loadmodel_refusals(lib, env, args, status):
    st, m = load(lib, env, *args, sense=b"<" * max(args[1], 1), rhs=[0.0] * max(args[1], 1))
    assert st == status and m.value == 0xABC
    assert lib.zvsim_env_errormsg(env) != b""


def test_loadmodel_codes_read_exactly_counts(lib, env):
    # Bytes past the counts are never read, so a trailing invalid code is harmless.
    st, m = load(lib, env, 1, 2, [0], [0], None, None, sense=b"=>X", vtype=b"BZ", rhs=[1.0, 2.0])
    assert st == 0
    st, _ = load(lib, env, 1, 2, [0], [0], None, None, sense=b"=X", vtype=b"B", rhs=[1.0, 2.0])
    assert st == ERR["INVALID"]
    st, _ = load(lib, env, 0, 0, None, None, None, None, sense=None, vtype=None)
    assert st == 0


def test_loadmodel_matrix_and_qterms(lib, env):
    # 3 vars, 2 rows: column j's entries are vind[vbeg[j] .. vbeg[j]+vlen[j]-1]; column 1 empty.
    st, m = load(lib, env, 3, 2, [2, 0, 0], [1, 0, 2], [0, 1, 1], [5.0, 6.0, 7.0],
                 sense=b"<=", vtype=b"CIB", rhs=[1.0, 2.0])
    assert st == 0
    got = {}
    for r in range(2):
        for c in range(3):
            v = D()
            assert lib.zvsim_get_coeff(m, r, c, C.byref(v)) == 0
            got[r, c] = v.value
    assert got == {(0, 0): 0.0, (1, 0): 7.0, (0, 1): 0.0, (1, 1): 0.0, (0, 2): 5.0, (1, 2): 6.0}
    n = I()
    assert lib.QVRgetintattr(m, b"NumNZs", C.byref(n)) == 0 and n.value == 3
    assert lib.QVRgetintattr(m, b"ModelSense", C.byref(n)) == 0 and n.value == -1
    assert lib.QVRaddqpterms(m, 1, ints(0), ints(3), (D * 1)(1.0)) == ERR["INDEX"]
    assert lib.QVRaddqpterms(m, -1, None, None, None) == ERR["INVALID"]
    assert lib.QVRaddqpterms(m, 0, None, None, None) == 0
    assert lib.QVRaddqpterms(m, 2, ints(0, 2), ints(1, 2), (D * 2)(1.5, 2.5)) == 0
    assert lib.QVRgetintattr(m, b"NumQNZs", C.byref(n)) == 0 and n.value == 0
    lib.zvsim_update(m)
    assert lib.QVRgetintattr(m, b"NumQNZs", C.byref(n)) == 0 and n.value == 2
    r, c, v = I(), I(), D()
    assert lib.zvsim_get_qterm(m, 1, C.byref(r), C.byref(c), C.byref(v)) == 0
    assert (r.value, c.value, v.value) == (2, 2, 2.5)


def test_queued_qterms_join_the_objective_and_leave_with_their_variables(lib, env):
    st, m = load(lib, env, 3, 0, [0, 0, 0], [0, 0, 0], [], [])
    assert st == 0

    def terms():
        r, c, v = I(), I(), D()
        return [(lib.zvsim_get_qterm(m, k, C.byref(r), C.byref(c), C.byref(v)), r.value, c.value, v.value)
                for k in range(lib.zvsim_get_qterm_count(m))]

    assert lib.QVRaddqpterms(m, 2, ints(0, 1), ints(1, 2), (D * 2)(1.0, 2.0)) == 0
    lib.zvsim_update(m)
    assert terms() == [(0, 0, 1, 1.0), (0, 1, 2, 2.0)]
    assert lib.QVRaddqpterms(m, 2, ints(2, 0), ints(2, 0), (D * 2)(3.0, 4.0)) == 0   # after the stored ones
    lib.zvsim_update(m)
    assert terms() == [(0, 0, 1, 1.0), (0, 1, 2, 2.0), (0, 2, 2, 3.0), (0, 0, 0, 4.0)]
    assert lib.QVRaddqpterms(m, 2, ints(1, 2), ints(1, 0), (D * 2)(5.0, 6.0)) == 0
    first = LL()
    assert lib.zvsim_id_at(m, 1, 0, C.byref(first)) == 0
    assert lib.zvsim_remove(m, 1, first) == 0   # drops stored and queued terms alike
    lib.zvsim_update(m)
    assert terms() == [(0, 0, 1, 2.0), (0, 1, 1, 3.0), (0, 0, 0, 5.0)]


def test_bulk_elements_and_values(lib, model):
    ids = (LL * 3)()
    assert lib.zvsim_add_n(model, 1, 3, ids) == 0
    assert [lib.zvsim_index(model, 1, i) for i in ids] == [-1, -1, -1] and ids[1] == ids[0] + 1
    for args, status in [((1, -1, ids), ERR["INVALID"]), ((0, 1, ids), ERR["INVALID"]), ((1, 1, None), ERR["NULL"])]:
        assert lib.zvsim_add_n(model, *args) == status
    assert lib.zvsim_add_n(model, 1, 0, None) == 0
    lib.zvsim_update(model)
    assert lib.QVRgetintattr(model, b"NumVars", C.byref(I())) == 0

    def lbs():
        out = D()
        return [lib.zvsim_raw_getdbl(model, 1, i, b"LB", C.byref(out)) or out.value for i in ids]

    assert lib.zvsim_raw_setdbl_n(model, 1, b"LB", 2, array(LL, [ids[2], ids[0]]), array(D, [5.0, 7.0])) == 0
    assert lbs() == [7.0, 0.0, 5.0]
    for args, status in [((1, b"LB", 2, array(LL, [ids[1], 10**9]), array(D, [1.0, 1.0])), ERR["NOT_IN_MODEL"]),
                         ((1, b"VType", 1, array(LL, [ids[1]]), array(D, [1.0])), ERR["TYPE"]),
                         ((1, b"NoSuch", 1, array(LL, [ids[1]]), array(D, [1.0])), ERR["UNKNOWN_ATTR"]),
                         ((1, b"LB", 1, None, array(D, [1.0])), ERR["NULL"])]:
        assert lib.zvsim_raw_setdbl_n(model, *args) == status
    assert lbs() == [7.0, 0.0, 5.0]       # a refused call changes nothing


def array(ctype, values):
    return None if values is None else (ctype * max(len(values), 1))(*values)


@pytest.fixture
def rows_model(lib, env):
    """Three committed variables, two linear and one quadratic constraint pending: (model, ids by kind)."""
    m = P()
    assert lib.zvsim_newmodel(env, None, C.byref(m)) == 0
    ids = {1: [], 2: [], 4: []}
    for kind, n in ((1, 3), (2, 2), (4, 1)):
        for _ in range(n):
            i = LL()
            assert lib.zvsim_add(m, kind, C.byref(i)) == 0
            ids[kind].append(i.value)
        if kind == 1:
            lib.zvsim_update(m)
    return m, ids


def load_rows(lib, m, ids, **change):
    a = dict(kind=2, rowids=ids[2], sense=b"<>", rhs=[1.0, 2.0], colids=[ids[1][0], ids[1][2]], beg=[0, 1, 3],
             ind=[0, 0, 1], val=[1.0, 2.0, 3.0], qbeg=None, qind1=None, qind2=None, qval=None)
    a.update(change)
    numrows = a.get("numrows", len(a["rowids"] or ()))
    numcols = a.get("numcols", len(a["colids"] or ()))
    return lib.zvsim_load_rows(m, a["kind"], numrows, array(LL, a["rowids"]), a["sense"], array(D, a["rhs"]),
                               numcols, array(LL, a["colids"]), array(LL, a["beg"]), array(I, a["ind"]),
                               array(D, a["val"]), array(LL, a["qbeg"]), array(I, a["qind1"]),
                               array(I, a["qind2"]), array(D, a["qval"]))


NAN = float("nan")


@pytest.mark.parametrize("change,status", [
    (dict(kind=3), "INVALID"), (dict(numrows=-1), "INVALID"), (dict(numcols=-1), "INVALID"),
    (dict(rowids=None, numrows=2), "NULL"), (dict(colids=None, numcols=2), "NULL"),
    (dict(beg=None), "NULL"), (dict(val=None), "NULL"),
    (dict(ind=[0, 0, 2]), "INDEX"), (dict(ind=[0, -1, 1]), "INDEX"),
    (dict(beg=[0, 2, 1]), "INVALID"), (dict(beg=[-1, 1, 3]), "INVALID"),
    (lambda ids: dict(rowids=[ids[2][0], 10 ** 12]), "NOT_IN_MODEL"),
    (lambda ids: dict(colids=[ids[1][0], ids[2][0]]), "NOT_IN_MODEL"),   # a constraint as a column
    (dict(kind=4), "NOT_IN_MODEL"),                                      # linear rows named as quadratic
    (dict(sense=b"<x"), "INVALID"), (dict(val=[1.0, NAN, 3.0]), "INVALID"), (dict(rhs=[NAN, 1.0]), "INVALID"),
    (dict(qbeg=[0, 0, 0], qind1=[0], qind2=[0], qval=[1.0]), "INVALID"),   # quadratic terms in linear rows
    ("busy", "BUSY"),
])
def test_load_rows_refusals_store_nothing(lib, rows_model, change, status):
    m, ids = rows_model
    if change == "busy":
        lib.zvsim_set_busy(m, 1)
        change = {}
    elif callable(change):
        change = change(ids)
    assert load_rows(lib, m, ids, **change) == ERR[status]
    lib.zvsim_set_busy(m, 0)
    lib.zvsim_update(m)
    n, rhs, sense = I(), D(), C.c_char()
    assert lib.QVRgetintattr(m, b"NumNZs", C.byref(n)) == 0 and n.value == 0
    assert lib.QVRgetdblattrelement(m, b"RHS", 1, C.byref(rhs)) == 0 and rhs.value == 0.0
    assert lib.QVRgetcharattrelement(m, b"Sense", 1, C.byref(sense)) == 0 and sense.value == b"<"


def test_load_rows_stores_rows_by_id(lib, rows_model):
    m, ids = rows_model
    assert load_rows(lib, m, ids) == 0
    quad = dict(kind=4, rowids=ids[4], sense=b"=", rhs=[5.0], beg=[0, 1], ind=[1], val=[4.0],
                qbeg=[0, 2], qind1=[0, 0], qind2=[1, 1], qval=[1.5, 0.5])
    assert load_rows(lib, m, ids, **quad) == 0
    lib.zvsim_update(m)
    v = D()
    coeff = {}
    for r in range(2):
        for c in range(3):
            assert lib.zvsim_get_coeff(m, r, c, C.byref(v)) == 0
            coeff[r, c] = v.value
    assert coeff == {(0, 0): 1.0, (0, 1): 0.0, (0, 2): 0.0, (1, 0): 2.0, (1, 1): 0.0, (1, 2): 3.0}
    assert lib.zvsim_get_qcoeff(m, 0, 0, 2, C.byref(v)) == 0 and v.value == 2.0     # two entries summed
    assert lib.zvsim_get_qcoeff(m, 0, 2, 0, C.byref(v)) == 0 and v.value == 0.0     # order kept
    assert lib.zvsim_get_qclcoeff(m, 0, 2, C.byref(v)) == 0 and v.value == 4.0
    assert lib.zvsim_get_qcoeff(m, 1, 0, 0, C.byref(v)) == ERR["INDEX"]
    assert lib.zvsim_get_qclcoeff(None, 0, 0, C.byref(v)) == ERR["NULL"]
    sense = C.c_char()
    assert lib.QVRgetcharattrelement(m, b"Sense", 1, C.byref(sense)) == 0 and sense.value == b">"


@pytest.mark.parametrize("change,status", [
    (dict(sense=2), "INVALID"), (dict(constant=NAN), "INVALID"), (dict(ind=[0, 3]), "INDEX"),
    (dict(colids=[10 ** 12]), "NOT_IN_MODEL"), (dict(qval=[NAN]), "INVALID"), (dict(numnz=-1), "INVALID"),
    (dict(qind1=[-1]), "INDEX"), (dict(qind2=[3]), "INDEX"),
])
def test_set_objective_refusals_store_nothing(lib, rows_model, change, status):
    m, ids = rows_model
    a = dict(sense=-1, constant=1.5, colids=ids[1], ind=[0, 2], val=[2.0, 3.0], qind1=[1], qind2=[2], qval=[4.0])
    a.update(change)

    def call(a):
        return lib.zvsim_set_objective(m, a["sense"], a["constant"], len(a["colids"]), array(LL, a["colids"]),
                                       a.get("numnz", len(a["ind"])), array(I, a["ind"]), array(D, a["val"]),
                                       len(a["qind1"]), array(I, a["qind1"]), array(I, a["qind2"]),
                                       array(D, a["qval"]))

    assert call(a) == ERR[status]
    lib.zvsim_update(m)
    obj, n = D(), I()
    assert lib.QVRgetdblattrelement(m, b"Obj", 2, C.byref(obj)) == 0 and obj.value == 0.0
    assert lib.QVRgetintattr(m, b"NumQNZs", C.byref(n)) == 0 and n.value == 0


def test_batch_json_alloc_and_states(lib, env, tmp_path):
    payload = b'{"x": "\xff"}\x00tail'
    lib.zvsim_batch_define(b"b1", 5, 0, b"", payload, len(payload))
    b = P()
    assert lib.QVRgetbatch(env, b"nope", C.byref(b)) == ERR["UNKNOWN_BATCH"]
    assert lib.QVRgetbatch(env, b"b1", C.byref(b)) == 0
    before = lib.zvsim_outstanding_allocs()
    j = C.c_void_p()
    assert lib.QVRgetbatchjsonsolution(b, C.byref(j)) == 0
    assert lib.zvsim_outstanding_allocs() == before + 1
    assert C.string_at(j, len(payload) + 1) == payload + b"\x00"
    lib.QVRfree(j)
    lib.QVRfree(j)  # a second free of the same pointer is ignored
    assert lib.zvsim_outstanding_allocs() == before
    path = tmp_path / "s.json"
    assert lib.QVRwritebatchjsonsolution(b, str(path).encode()) == 0
    assert path.read_bytes() == payload
    assert lib.QVRwritebatchjsonsolution(b, str(tmp_path / "no" / "x").encode()) == ERR["FILE_WRITE"]
    assert lib.QVRabortbatch(b) == ERR["BATCH_STATE"]
    assert lib.QVRdiscardbatch(b) == 0
    for f in (lib.QVRupdatebatch, lib.QVRabortbatch):
        assert f(b) == ERR["NO_DATA"]
    assert lib.QVRgetbatchjsonsolution(b, C.byref(j)) == ERR["NO_DATA"]
    assert lib.zvsim_batch_status(b"b1") == -2
    assert lib.QVRfreebatch(b) == 0
    assert lib.QVRfreebatch(b) == ERR["INVALID"]
