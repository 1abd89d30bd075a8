# Fixtures of the bulk-loading tests: a fresh environment and the arguments of a small valid
# model. The library is reset around every test by tests/conftest.py.
import numpy as np
import pytest

from quovrapy._nucleus import Env

from bulkio_data import SMALL_A, csc_args


@pytest.fixture
def env():
    e = Env()
    yield e
    e.dispose()


@pytest.fixture
def small():
    """check-args keywords of a valid 3-variable, 2-constraint model (every array given)."""
    return csc_args(SMALL_A, b"<=", [4.0, 5.0], modelname=b"small", objsense=1, objcon=0.0,
                    obj=np.array([1.0, 2.0, 3.0]), lb=np.zeros(3), ub=np.full(3, 10.0), vtype=b"CIB")
