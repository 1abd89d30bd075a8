# Fixtures of the attribute bridge tests: the module, a small committed stand-in model,
# and hand-made objects that speak the bridge's object protocol (for element states and
# handles the stand-in's Model cannot produce). Shared fixtures live in tests/conftest.py.
import pytest


@pytest.fixture
def propio():
    import quovrapy._propio as mod
    return mod


@pytest.fixture
def standin():
    import quovrapy._standin as mod
    return mod


@pytest.fixture
def m(model):
    """Three variables x0..x2 and two linear constraints c0, c1, all committed."""
    x = [model.addVar(name="x%d" % i) for i in range(3)]
    c = [model.addConstr(x[i] <= 1.0, name="c%d" % i) for i in range(2)]
    model.update()
    model.x, model.c = x, c
    return model


class Handle:
    """An object with the bridge's protocol; records which members were read."""

    def __init__(self, cmodel, cindex=0, typename="MVar", typeenum=1):
        self.__dict__.update(_cm=cmodel, _ci=cindex, _typename=typename, _typeenum=typeenum, reads=[])

    @property
    def _cmodel(self):
        self.reads.append("_cmodel")
        return self._cm

    def __cindex__(self):
        self.reads.append("__cindex__")
        return self._ci


@pytest.fixture
def handle():
    return Handle
