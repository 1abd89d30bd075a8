"""Keys of generator expressions (_genexpr_key) from the generator's instructions, locals and
closure, and the instruction arguments they are read from (_instruction_argvals)."""
import dis
import gc
import sys
import weakref

import pytest

import quovrapy._buildaux as ba
from quovrapy._nucleus import QuovraError


def make_shapes():
    """(id, generator factory, the loop variables' values at each step, in clause order)."""
    pairs = [(1, "a"), (2, "b")]
    triples = [(1, (2, 3)), (4, (5, 6))]
    k = 3
    return [
        ("two-loops", lambda: (a + b for a in range(2) for b in range(3)),
         [(a, b) for a in range(2) for b in range(3)]),
        ("one-loop", lambda: (2 * a for a in range(3)), [0, 1, 2]),
        ("conditions", lambda: (a - b for a in range(4) if a % 2 for b in range(a) if b != 1),
         [(a, b) for a in range(4) if a % 2 for b in range(a) if b != 1]),
        ("tuple-target", lambda: (i * s for i, s in pairs), pairs),
        ("nested-tuple-target", lambda: (a + b + c for a, (b, c) in triples), [(1, 2, 3), (4, 5, 6)]),
        ("closure-over-a-local", lambda: (a * k for a in range(2) for b in range(k) if b < 2),
         [(a, b) for a in range(2) for b in range(k) if b < 2]),
        ("inner-loop-variable-captured", lambda: ((lambda: b)() for a in range(2) for b in range(2)),
         [(a, b) for a in range(2) for b in range(2)]),
        ("both-captured", lambda: ((lambda: a + b)() for a in range(2) for b in range(2)),
         [(a, b) for a in range(2) for b in range(2)]),
        ("used-in-reverse", lambda: ((b, a) for a in range(2) for b in range(2)),
         [(a, b) for a in range(2) for b in range(2)]),
        ("three-loops", lambda: (0 for a in range(2) for b in range(2) for c in range(2) if a + b + c == 2),
         [(a, b, c) for a in range(2) for b in range(2) for c in range(2) if a + b + c == 2]),
        ("inner-comprehension", lambda: (sum([j for j in range(i)]) for i in range(3)), [0, 1, 2]),
        ("dict-items", lambda: (v for key, v in {"p": 1, "q": 2}.items()), [("p", 1), ("q", 2)]),
    ]


SHAPES = make_shapes()


@pytest.mark.parametrize("make,expected", [s[1:] for s in SHAPES], ids=[s[0] for s in SHAPES])
def test_keys_are_the_loop_variables_of_each_step(make, expected):
    g = make()
    key = ba._genexpr_key(g)
    got = []
    for _ in g:
        got.append(key())
    assert got == expected


def test_key_before_the_first_step():
    assert ba._genexpr_key(a + b for a in range(2) for b in range(3))() == ()
    with pytest.raises(KeyError):
        ba._genexpr_key(2 * a for a in range(3))()


def test_key_without_any_variable_raises_index_error():
    key = ba._genexpr_key(1 for () in [()])
    with pytest.raises(IndexError):
        key()


def test_key_is_a_function_without_arguments():
    key = ba._genexpr_key(a for a in range(2))
    assert callable(key) and key.__module__ == "quovrapy._buildaux"
    with pytest.raises(TypeError):
        key(1)


@pytest.mark.parametrize("x", [5, iter([1, 2]), (lambda: None)])
def test_non_generators_raise_attribute_error(x):
    with pytest.raises(AttributeError):
        ba._genexpr_key(x)


def test_a_finished_generator_raises_attribute_error():
    g = (a for a in range(1))
    list(g)
    with pytest.raises(AttributeError):
        ba._genexpr_key(g)


def test_module_names_are_read_when_the_functions_run(monkeypatch):
    g = (a + b for a in range(2) for b in range(2))
    monkeypatch.setattr(ba, "_instruction_argvals", lambda c: iter(["b", "a"]))
    key = ba._genexpr_key(g)
    next(g)
    next(g)
    assert key() == (1, 0)
    monkeypatch.setattr(ba, "simplify_tuple", lambda t: ("simplified",) + t)
    assert key() == ("simplified", 1, 0)


@pytest.mark.parametrize("version", [(3, 9), (3, 14), (4, 0)])
def test_an_interpreter_of_unknown_instructions_is_refused(monkeypatch, version):
    monkeypatch.setattr(sys, "version_info", version + (0, "final", 0))
    with pytest.raises(QuovraError) as e:
        ba._genexpr_key(a for a in range(2))
    assert e.value.args[0] == -1
    assert "not supported on Python %d.%d" % version in e.value.args[1]


# ---- _instruction_argvals

def reference_argvals(c):
    out = []
    for ins in dis.get_instructions(c):
        if ins.opname == "MAKE_CELL":
            continue
        if isinstance(ins.argval, tuple):
            out.extend(ins.argval)
        elif isinstance(ins.argval, str):
            out.append(ins.argval)
    return out


def with_cells(p, q):
    def inner():
        return p + q
    return inner


def late_cell():
    first = 1
    cell = 2
    return first, lambda: cell


@pytest.mark.parametrize("code", [
    compile("t = (1, 'z')", "<t>", "exec"),
    with_cells.__code__,
    SHAPES[0][1]().gi_code,
    SHAPES[7][1]().gi_code,
    make_shapes,
], ids=["constant-tuple", "cells", "genexpr", "genexpr-with-cells", "function"])
def test_instruction_argvals_agree_with_the_instructions(code):
    assert list(ba._instruction_argvals(code)) == reference_argvals(code)


def test_constant_tuples_are_opened_and_cells_not_announced():
    assert list(ba._instruction_argvals(compile("t = (1, ('z', 2.5))", "<t>", "exec")))[:3] == [1, ("z", 2.5), "t"]
    names = list(ba._instruction_argvals(late_cell.__code__))
    assert names.index("first") < names.index("cell")   # a cell is named where it is used, not where it opens


def test_instruction_argvals_is_lazy_and_ends_on_error():
    it = ba._instruction_argvals(5)
    assert iter(it) is it
    with pytest.raises(TypeError):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


def test_instruction_argvals_refuses_a_step_inside_its_own_step():
    class Sneaky:
        @property
        def __code__(self):
            return next(it)

    it = ba._instruction_argvals(Sneaky())
    with pytest.raises(ValueError, match="already executing"):
        next(it)
    assert list(it) == []


def test_instruction_argvals_in_a_cycle_is_collected():
    class Code:
        pass

    c = Code()
    c.argvals = ba._instruction_argvals(c)
    ref = weakref.ref(c)
    del c
    gc.collect()
    assert ref() is None
