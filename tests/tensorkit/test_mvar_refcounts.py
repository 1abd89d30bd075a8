# Reference counts of MVar: its members, on their success and error paths, leave their
# arguments, results and live objects as they found them.
import numpy as np
import pytest

from quovrapy._errkit import QuovraError
from quovrapy._tensorkit import MVar


# (call, arguments from the fixture handle x (2 x 3) and its model, exception or None)
CALLS = [
    ("construct", MVar, lambda x, m: (x._vararr,), None),
    ("fromlist", MVar.fromlist, lambda x, m: (list(x._vararr.flat),), None),
    ("fromlist refused", MVar.fromlist, lambda x, m: ([1, 2],), ValueError),
    ("fromvar", MVar.fromvar, lambda x, m: (x._vararr[0, 0],), None),
    ("repr", repr, lambda x, m: (x,), None),
    ("dir", dir, lambda x, m: (x,), None),
    ("copy", MVar.copy, lambda x, m: (x,), None),
    ("tolist", MVar.tolist, lambda x, m: (x,), None),
    ("reshape", MVar.reshape, lambda x, m: (x, 3, 2), None),
    ("reshape refused", MVar.reshape, lambda x, m: (x, 4, 2), ValueError),
    ("transpose", MVar.transpose, lambda x, m: (x,), None),
    ("diagonal", MVar.diagonal, lambda x, m: (x,), None),
    ("index", MVar.__getitem__, lambda x, m: (x, (0, slice(1, None))), None),
    ("index refused", MVar.__getitem__, lambda x, m: (x, 7), IndexError),
    ("item refused", MVar.item, lambda x, m: (x,), ValueError),
    ("indices", MVar._idxarr, lambda x, m: (x,), None),
    ("indexed data", MVar._indexed_data, lambda x, m: (x, np.arange(8.0), None), None),
    ("indexed data pending", MVar._indexed_data, lambda x, m: (m.addMVar(2), np.arange(8.0), None), QuovraError),
    ("read", MVar.getAttr, lambda x, m: (x, "UB"), None),
    ("read names", getattr, lambda x, m: (x, "VarName"), None),
    ("read other kind", MVar.getAttr, lambda x, m: (x, "Pi"), AttributeError),
    ("write", MVar.setAttr, lambda x, m: (x, "UB", np.arange(6.0).reshape(2, 3)), None),
    ("write names", setattr, lambda x, m: (x, "VarName", "n"), None),
    ("write refused", MVar.setAttr, lambda x, m: (x, "UB", [1.0, 2.0]), AttributeError),
    ("write read-only", MVar.setAttr, lambda x, m: (x, "X", 1.0), AttributeError),
    ("prefetch", MVar.prefetchAttr, lambda x, m: (x, "UB"), None),
    ("private unset", getattr, lambda x, m: (x, "_nothing"), AttributeError),
    ("compare", MVar.__le__, lambda x, m: (x, 1.0), None),
    ("compare refused", MVar.__ne__, lambda x, m: (x, 1.0), QuovraError),
    ("add", MVar.__add__, lambda x, m: (x, x), None),
    ("add reflected", MVar.__radd__, lambda x, m: (x, np.ones(3)), None),
    ("subtract array", MVar.__sub__, lambda x, m: (x, np.ones(3)), None),
    ("add refused", MVar.__add__, lambda x, m: (x, "text"), TypeError),
    ("wide product", MVar.__mul__, lambda x, m: (x, np.ones((2, 2, 3))), None),
    ("wide product reflected", MVar.__rmul__, lambda x, m: (x, np.ones((4, 1, 1))), None),
    ("product mismatch", MVar.__mul__, lambda x, m: (x, np.ones(4)), ValueError),
    ("matrix product", MVar.__matmul__, lambda x, m: (x, np.ones((3, 2))), None),
    ("matrix product reflected", MVar.__rmatmul__, lambda x, m: (x, np.ones((1, 2))), None),
    ("matrix product number", MVar.__matmul__, lambda x, m: (x, 5), ValueError),
    ("matrix product declined", MVar.__rmatmul__, lambda x, m: (x, "text"), None),
    ("power declined", MVar.__pow__, lambda x, m: (x, "text"), None),
    ("reflected power declined", MVar.__rpow__, lambda x, m: (x, "text"), None),
    ("reflected division declined", MVar.__rtruediv__, lambda x, m: (x, "text"), None),
    ("sum", MVar.sum, lambda x, m: (x,), None),
    ("sum axis", MVar.sum, lambda x, m: (x.T, 0), None),
    ("sum refused", MVar.sum, lambda x, m: (x, 5), QuovraError),
    ("sum other error", MVar.sum, lambda x, m: (x, [0]), TypeError),
]


@pytest.mark.parametrize("what, call, make_args, raises", CALLS, ids=[c[0] for c in CALLS])
def test_references_stay_flat(model, x23, refcheck, what, call, make_args, raises):
    refcheck(call, *make_args(x23, model), raises=raises, types=(MVar,), watch=(x23._vararr, x23._cmodel))
