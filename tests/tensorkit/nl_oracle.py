# Oracles of the MNLExpr tests: the trees, structures and values of expression arrays, and
# random values for the variables of MVars.
import numpy as np

from quovrapy._tensorkit import MNLExpr


def trees(m):
    """The tree objects of an MNLExpr's elements, as a list in C order."""
    return [e._root for e in m._nlearr.flat]


def structures(m):
    return [t._structure() for t in trees(m)]


def values(m, value_of):
    """The elements of an MNLExpr evaluated with value_of(var), in the expression's shape."""
    out = np.array([e._root._evaluate(value_of) for e in m._nlearr.flat], dtype=float)
    return out.reshape(m.shape)


def var_values(*mvars, seed=0):
    """Random values in [1, 2) for the variables of MVars: (value_of, one array per MVar)."""
    rng = np.random.default_rng(seed)
    table, arrays = {}, []
    for x in mvars:
        vals = rng.uniform(1.0, 2.0, x.shape)
        for v, val in zip(x._vararr.flat, vals.flat):
            table[v] = float(val)
        arrays.append(vals)
    return table.__getitem__, arrays


def same_trees(got, want):
    """got is an MNLExpr with the trees of `want` (an MNLExpr), compared as text: a Var's `==`
    builds a constraint, which is true."""
    return type(got) is MNLExpr and got.shape == want.shape and repr(structures(got)) == repr(structures(want))
