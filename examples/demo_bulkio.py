"""Bulk loading demo: builds a small production-planning model straight from NumPy arrays
in one library call, adds quadratic objective terms the same way, and shows a checked
argument being refused with a message that names it.

Owns only this walk-through. The model's size is read back through the stand-in's test
controls (quovrapy._standin), which show what the library stored.
"""
import numpy as np
import scipy.sparse as sp

from quovrapy import _bulkio, _standin
from quovrapy._nucleus import Env
from quovrapy._qvr import QVR


def run():
    # 3 products on 2 machines: hours per unit, at most 40 and 30 hours.
    hours = sp.csc_matrix(np.array([[2.0, 1.0, 0.0],
                                    [0.0, 3.0, 1.5]]))
    env = Env()
    model = _bulkio._load_model_memoryview(
        env=env, numvars=3, numconstrs=2, sense=b"<<", rhs=np.array([40.0, 30.0]),
        vbeg=hours.indptr[:-1].astype(np.uint64), vlen=np.diff(hours.indptr).astype(np.int32),
        vind=hours.indices.astype(np.int32), vval=hours.data,
        modelname=b"plan", objsense=QVR.MAXIMIZE, obj=np.array([3.0, 5.0, 2.0]),
        ub=np.array([15.0, 10.0, 20.0]), vtype=b"CIC")
    size = [_standin.raw_get(model, k) for k in ("NumVars", "NumConstrs", "NumNZs")]
    print("loaded model %r: %d variables, %d constraints, %d nonzeros"
          % (_standin.raw_get(model, "ModelName"), *size))

    # A diagonal penalty on the first two products, queued until the model is updated.
    _bulkio._add_qp_terms_memoryview(model=model, numqnz=2, qrow=np.array([0, 1], np.int32),
                                     qcol=np.array([0, 1], np.int32), qval=np.array([-0.1, -0.2]))
    print("quadratic terms before update:", _standin.raw_get(model, "NumQNZs"))
    model.update()
    print("quadratic terms after update:", _standin.raw_get(model, "NumQNZs"))

    try:
        _bulkio._load_model_memoryview(
            env=env, numvars=3, numconstrs=2, sense=b"<<", rhs=np.array([40.0, 30.0], np.float32),
            vbeg=hours.indptr[:-1].astype(np.uint64), vlen=np.diff(hours.indptr).astype(np.int32),
            vind=hours.indices.astype(np.int32), vval=hours.data)
    except ValueError as e:
        print("float32 right-hand sides refused:", e)
    model.dispose()
    env.dispose()


if __name__ == "__main__":
    run()
