# Reference counts of the attribute bridge: every function, on its success and error paths,
# leaves its arguments, results and live objects as it found them.
import numpy as np
import pytest

from quovrapy._errkit import QuovraError


class NoPointer:
    _cmodel = "not a wrapped pointer"


# (function, arguments from the fixture model m, exception of the error path or None)
CALLS = [
    ("_geterrormsg", lambda m: (m,), None),
    ("_geterrormsg", lambda m: (NoPointer(),), TypeError),
    ("_getattrinfo", lambda m: (m.x[0], "UB"), None),
    ("_getattrinfo", lambda m: (m.x[0], "Foo"), AttributeError),
    ("_getattr", lambda m: (m.x[0], "UB"), None),
    ("_getattr", lambda m: (m.x[0], "VarName"), None),
    ("_getattr", lambda m: (m, "ModelName", True), None),
    ("_getattr", lambda m: (m.x[0], "Pi"), AttributeError),
    ("_getattr", lambda m: (m.x[0], "UB\0"), ValueError),
    ("_gettypedattrlist", lambda m: (m.x[0], "VarName", 3, [0, 1, 2]), None),
    ("_gettypedattrlist", lambda m: (m.x[0], "UB", 2, np.array([2, 0], np.int32)), None),
    ("_gettypedattrlist", lambda m: (m.x[0], "VType", 0, (1,)), None),
    ("_gettypedattrlist", lambda m: (m.x[0], "UB", 2, [7]), QuovraError),
    ("_gettypedattrlist", lambda m: (m.x[0], "UB", 2, [2**31]), OverflowError),
    ("_setattr", lambda m: (m.x[0], "UB", 2.5), None),
    ("_setattr", lambda m: (m.x[0], "VarName", "renamed"), None),
    ("_setattr", lambda m: (m.x[0], "UB", "text"), AttributeError),
    ("_setattr", lambda m: (m.x[0], "Priority", 2**31), OverflowError),
    ("_settypedattrlist", lambda m: (m.x[0], "UB", 2, [0, 1], [1.0, float("inf")]), None),
    ("_settypedattrlist", lambda m: (m.x[0], "VarName", 3, [0, 1], ["p", "q", "extra"]), None),
    ("_settypedattrlist", lambda m: (m.x[0], "UB", 2, [0, 1], [1.0]), IndexError),
    ("_settypedattrlist", lambda m: (m.x[0], "UB", 2, [9], [1.0]), AttributeError),
    ("_prefetchattr", lambda m: (m, "UB", True), None),
    ("_prefetchattr", lambda m: (m.x[0], "Pi"), AttributeError),
    ("_attrlist", lambda m: (m._cmodel, 1), None),
    ("_attrlist", lambda m: ("not a pointer", 1), TypeError),
]


@pytest.mark.parametrize("name, make_args, raises", CALLS,
                         ids=["%s-%s" % (c[0], "error" if c[2] else "ok") for c in CALLS])
def test_references_stay_flat(propio, m, refcheck, name, make_args, raises):
    refcheck(getattr(propio, name), *make_args(m), raises=raises, watch=(m._cmodel,))
