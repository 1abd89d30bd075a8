"""Every module raises the QuovraError bound in its own namespace when the error is raised
(one raiser in the runtime), with the code and detail its call gives."""
import numpy as np
import pytest

from quovrapy import _batch, _buildaux, _bulkio, _propio, _tensorkit
from quovrapy._errkit import QuovraError

# (module, call(model, var), errno, detail: text, or None when the detail is an object)
CASES = {
    "_tensorkit": (_tensorkit, lambda m, v: _tensorkit.MVar(np.empty(0, dtype=object)) != 1,
                   -1, "Inequality constraints not supported"),
    "_buildaux": (_buildaux, lambda m, v: _buildaux._simpleexpr(object()),
                  -1, "Unable to convert argument to an expression"),
    "_batch": (_batch, lambda m, v: _batch.Batch("no such job"), 513, None),
    "_bulkio": (_bulkio, lambda m, v: _bulkio._add_qp_terms_memoryview(model=m, numqnz=-1, qrow=None, qcol=None,
                                                                       qval=None, check=False),
                503, "Negative number of quadratic terms: -1"),
    "_propio": (_propio, lambda m, v: _propio._getattr(v, "UB"), 0, "Var has not yet been added to the model"),
}


@pytest.mark.parametrize("module, call, errno, detail", CASES.values(), ids=CASES.keys())
def test_the_class_bound_now_is_raised(monkeypatch, model, module, call, errno, detail):
    class Replaced(QuovraError):
        pass

    var = model.addVar()  # pending: no update
    monkeypatch.setattr(module, "QuovraError", Replaced)
    with pytest.raises(Replaced) as e:
        call(model, var)
    assert e.value.errno == errno
    if detail is not None:
        assert e.value.message == detail
