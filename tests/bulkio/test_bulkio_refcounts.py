# Reference counts of the bulk loader: every function, on its success and error paths,
# leaves its arguments, results, live objects and the library's allocations as it found them.
import numpy as np
import pytest

from quovrapy import _bulkio
from quovrapy._errkit import QuovraError
from quovrapy._problem import Model


def qp_args(n=2, **over):
    return {**dict(numqnz=n, qrow=np.zeros(n, np.int32), qcol=np.arange(n, dtype=np.int32), qval=np.ones(n)), **over}


# (function, keyword arguments from the fixtures, exception of the error path or None)
CALLS = [
    ("_check_platform", lambda env, small, model: {}, None),
    ("_load_model_check_args", lambda env, small, model: small, None),
    ("_load_model_check_args", lambda env, small, model: {**small, "obj": [1.0, 2.0, 3.0]}, TypeError),
    ("_load_model_check_args", lambda env, small, model: {**small, "vbeg": np.full(3, 9, np.uint64)}, ValueError),
    ("_load_model_memoryview", lambda env, small, model: dict(small, env=env), None),
    ("_load_model_memoryview", lambda env, small, model: dict(small, env=env, check=False, modelname=None), None),
    ("_load_model_memoryview", lambda env, small, model: dict(small, env=env, sense=b"<x"), QuovraError),
    ("_load_model_memoryview", lambda env, small, model: dict(small, env=env, rhs=None, check=False), TypeError),
    ("_load_model_memoryview", lambda env, small, model: dict(small, env=env, modelname=b"a\0"), ValueError),
    ("_add_qp_terms_check_args", lambda env, small, model: qp_args(), None),
    ("_add_qp_terms_check_args", lambda env, small, model: qp_args(qrow=[0, 1]), TypeError),
    ("_add_qp_terms_memoryview", lambda env, small, model: qp_args(model=model), None),
    ("_add_qp_terms_memoryview", lambda env, small, model: qp_args(model=model, qcol=np.full(2, 99, np.int32)),
     QuovraError),
    ("_add_qp_terms_memoryview", lambda env, small, model: qp_args(model=model, qval=np.ones(1), check=False),
     ValueError),
]


@pytest.mark.parametrize("name, make_kwargs, raises", CALLS,
                         ids=["%s-%s" % (c[0], "error" if c[2] else "ok") for c in CALLS])
def test_references_stay_flat(env, small, refcheck, name, make_kwargs, raises):
    model = _bulkio._load_model_memoryview(env=env, **small)
    refcheck(getattr(_bulkio, name), raises=raises, types=(Model,), watch=(env,),
             **make_kwargs(env, small, model))
    model.dispose()
