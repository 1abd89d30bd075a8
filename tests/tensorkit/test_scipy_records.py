"""Each native stand-in for a SciPy call takes its native road only while what SciPy's road
runs is SciPy's own: one table of temporary changes (each made at the first use, or later,
then undone) by the stand-in it concerns. While a change holds, SciPy's road runs it at every
use and the result is what SciPy's road gives; once it is undone, the road is native again and
runs no Python code of scipy.sparse."""
import json
import os
import subprocess
import sys
import textwrap

import pytest
import scipy.sparse as sp

from scipy_roads import exact, scipy_sparse_frames
from test_sparseclasses import TABLE, small_operands

HERE = os.path.dirname(os.path.abspath(__file__))


# The small operators of test_sparseclasses, and two that reach the stand-ins it leaves out.
OPS = {
    **TABLE,
    "A @ x + y": lambda o: o["A"] @ o["x"] + o["y"],
    "q.copy()": lambda o: o["q"].copy(),
}


def defining_class(cls, name):
    return next(c for c in cls.__mro__ if name in vars(c))


# A change replaces what `where()` binds under `name` with a wrapper that calls it. Each is
# listed with an operator whose stand-in's SciPy road runs it (or, for the last, none does).
CHANGES = {
    "identity: eye": (lambda: sp, "eye", "2 * x", True),
    "copies: csr_matrix.copy": (lambda: sp.csr_matrix, "copy", "e.copy()", True),
    "copies: the COO constructor's _check where it is defined": (
        lambda: defining_class(sp.coo_matrix, "_check"), "_check", "q.copy()", True),
    "conversions: check_format where it is defined": (
        lambda: defining_class(sp.csr_matrix, "check_format"), "check_format", "A @ x", True),
    "stacks: hstack": (lambda: sp, "hstack", "A @ x + y", True),
    "stacks: a helper hstack calls in its module": (
        lambda: sys.modules[sp.hstack.__module__], "_stack_along_minor_axis", "A @ x + y", True),
    "broadcast: coo_matrix.tocsr": (lambda: sp.coo_matrix, "tocsr", "x - t", True),
    # The broadcast stack makes none of the COO matrices SciPy's road sets the entries of.
    "broadcast: coo_matrix.__setattr__": (lambda: sp.coo_matrix, "__setattr__", "x - t", True),
    "broadcast: coo_matrix.__getattribute__": (lambda: sp.coo_matrix, "__getattribute__", "x - t", True),
    "block diagonal: block_diag": (lambda: sp, "block_diag", "q + q", True),
    "no road: csr_matrix.__repr__": (lambda: sp.csr_matrix, "__repr__", "A @ x", False),
}


def matrices(result):
    """Every sparse matrix a result holds, exactly (tests/tensorkit/scipy_roads.py), as text."""
    found = []

    def walk(v):
        if sp.issparse(v):
            found.append(repr(exact(v)))
        elif isinstance(v, (list, tuple)):
            for item in v:
                walk(item)

    for value in vars(result).values():
        walk(value)
    assert found
    return found


class Change:
    def __init__(self, key):
        where, self.name, self.op, self.runs = CHANGES[key]
        self.target = where()
        self.own = vars(self.target).get(self.name)  # None: inherited, removed on undo
        original = getattr(self.target, self.name)
        self.calls = []

        def wrapper(*args, **kwargs):
            self.calls.append(1)
            return original(*args, **kwargs)

        self.wrapper = wrapper

    def make(self):  # undone by held_then_undone
        setattr(self.target, self.name, self.wrapper)

    def undo(self):
        if self.own is None:
            delattr(self.target, self.name)
        else:
            setattr(self.target, self.name, self.own)


def held_then_undone(changes, operands):
    """For each change (all made): its operator run twice while all hold (the calls each use
    made and the results), then again once all are undone (the result and scipy.sparse frames)."""
    held = {}
    try:
        for key, c in changes.items():
            uses = []
            for _ in range(2):
                before = len(c.calls)
                result = matrices(OPS[c.op](operands))
                uses.append((len(c.calls) - before, result))
            held[key] = uses
    finally:
        for c in changes.values():
            c.undo()
    out = {}
    for key, c in changes.items():
        op = OPS[c.op]
        native = matrices(op(operands))
        out[key] = {"calls": [n for n, _ in held[key]], "same": all(r == native for _, r in held[key]),
                    "frames": scipy_sparse_frames(lambda: op(operands))}
    return out


def check(key, seen):
    runs = CHANGES[key][3]
    assert all(n > 0 for n in seen["calls"]) if runs else seen["calls"] == [0, 0]
    assert seen["same"]
    assert seen["frames"] == []


@pytest.fixture(scope="module")
def made_at_first_use():
    # One process for the table: every change in place before anything is first used.
    code = textwrap.dedent(f"""
        import sys, json
        sys.path[:0] = [{HERE!r}]
        from quovrapy._problem import Model
        from test_scipy_records import CHANGES, Change, held_then_undone, small_operands
        changes = {{key: Change(key) for key in CHANGES}}
        for c in changes.values():
            c.make()
        print(json.dumps(held_then_undone(changes, small_operands(Model()))))
    """)
    p = subprocess.run([sys.executable, "-c", code], env=dict(os.environ), capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout)


@pytest.mark.parametrize("key", CHANGES)
def test_a_change_made_at_the_first_use_holds_then_is_undone(made_at_first_use, key):
    check(key, made_at_first_use[key])


@pytest.mark.parametrize("key", CHANGES)
def test_a_change_made_later_holds_then_is_undone(small, key):
    op = OPS[CHANGES[key][2]]
    first = matrices(op(small))
    change = Change(key)
    change.make()
    seen = held_then_undone({key: change}, small)[key]
    check(key, seen)
    assert matrices(op(small)) == first


@pytest.fixture
def small(model):
    return small_operands(model)


def test_other_names_bound_in_scipys_modules_keep_the_native_roads(small, monkeypatch):
    for op in OPS.values():
        op(small)
    for module in (sp, sys.modules[sp.hstack.__module__]):
        monkeypatch.setattr(module, "bound_later", 1, raising=False)
    assert [key for key, op in OPS.items() if scipy_sparse_frames(lambda: op(small))] == []
