"""Function objects behave like Python functions: binding, errors, metadata."""
import inspect
import pydoc

import pytest

import quovrapy._rtprobe as probe


def f(a, b=2, *args, c, d=4, **kw):
    return (a, b, args, c, d, kw)


def echo(x, y):
    return (x, y)


CALLS = [
    ((1,), {"c": 3}),
    ((1, 2, 3, 4), {"c": 5, "z": 6}),
    ((), {"a": 1, "c": 2, "d": 9}),
    ((), {}),
    ((1,), {}),
    ((1,), {"a": 2, "c": 3}),
    ((), {"b": 1}),
]


@pytest.mark.parametrize("args,kwargs", CALLS)
def test_binding_matches_python(args, kwargs):
    def outcome(fn):
        try:
            return fn(*args, **kwargs)
        except TypeError as e:
            return str(e)

    assert outcome(probe.f) == outcome(f)


@pytest.mark.parametrize("args,kwargs", [((1,), {}), ((1, 2, 3), {}), ((1,), {"y": 2, "z": 3}),
                                         ((), {}), ((1, 2), {"x": 1})])
def test_plain_errors_match_python(args, kwargs):
    with pytest.raises(TypeError) as mine:
        probe.echo(*args, **kwargs)
    with pytest.raises(TypeError) as theirs:
        echo(*args, **kwargs)
    assert str(mine.value) == str(theirs.value)


def test_metadata_and_signature():
    assert (probe.f.__name__, probe.f.__qualname__, probe.f.__module__) == ("f", "f", "quovrapy._rtprobe")
    assert probe.f.__doc__ == "f docstring" and probe.echo.__doc__ is None
    assert probe.f.__defaults__ == (2,) and probe.f.__kwdefaults__ == {"d": 4}
    assert str(inspect.signature(probe.f)) == str(inspect.signature(f))
    assert "f(a, b=2, *args, c, d=4, **kw)" in pydoc.render_doc(probe.f)
    assert probe.Probe.m.__qualname__ == "Probe.m"


class Probe:
    """Python's own binding of probe.Probe.m, under the same qualified name."""

    def m(self, x, y=1):
        return (self, x, y)


# Positional calls that leave parameters to __defaults__ (the second call fast path), with
# defaults of every length, a longer tuple than there are parameters included.
@pytest.mark.parametrize("defaults", [None, (), (5,), (5, 6), (5, 6, 7, 8)],
                         ids=["none", "empty", "one", "two", "more than parameters"])
@pytest.mark.parametrize("nargs", [0, 1, 2])
def test_positional_calls_completed_by_defaults_match_python(monkeypatch, defaults, nargs):
    monkeypatch.setattr(probe.Probe.__dict__["m"], "__defaults__", defaults)
    monkeypatch.setattr(Probe.m, "__defaults__", defaults)
    ours, theirs = probe.Probe(), Probe()

    def outcome(fn, obj):
        try:
            self, *rest = fn(obj, *range(10, 10 + nargs))
            return self is obj, rest
        except TypeError as e:
            return str(e)

    assert outcome(probe.Probe.m, ours) == outcome(Probe.m, theirs)


@pytest.mark.skipif(not probe.ARGS_CHECKED, reason="argument access is checked in debug and sanitizer builds")
@pytest.mark.parametrize("i", [3, -1])
def test_reading_past_the_parameters_is_refused(i):
    assert probe.arg_at("x", "y", 1) == "y"
    with pytest.raises(SystemError, match=rf"^arg_at: the body reads argument {i} of 3$"):
        probe.arg_at("x", "y", i)


def test_defaults_are_read_at_call_time():
    g = probe.build(())
    m = g.__dict__["m"]
    m.__defaults__ = ("changed",)
    assert g().m(0)[2] == "changed"
    assert str(inspect.signature(m)) == "(self, x, y='changed')"
    with pytest.raises(TypeError, match="__defaults__ must be set to a tuple object"):
        m.__defaults__ = [1]
    r = g.__dict__["reshape"]
    r.__kwdefaults__ = {}
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'order'"):
        g().reshape(2)
    # each function object owns its keyword defaults
    assert probe.Probe.reshape.__kwdefaults__ == {"order": "C"}


def test_member_kinds():
    obj = probe.Probe()
    assert obj.m(1) == (obj, 1, 1)
    assert type(probe.Probe.__dict__["s"]) is staticmethod and obj.s(7) == (7,)
    assert type(probe.Probe.__dict__["c"]) is classmethod and obj.c() is probe.Probe
    assert isinstance(probe.Probe.__dict__["p"], property) and obj.p == 42
    assert probe.Probe.p.__doc__ == "A property."
    with pytest.raises(AttributeError):
        obj.p = 1
    # positional "F" lands in *shape because order is keyword-only
    assert obj.reshape(2, 3, "F") == ((2, 3, "F"), "C")
    assert obj.reshape(2, order="F") == ((2,), "F")
    assert probe.Probe.__dict__["reshape"].__kwdefaults__ == {"order": "C"}


def test_bound_method_and_unbound_call():
    obj = probe.Probe()
    bound = obj.m
    assert bound.__self__ is obj and bound.__func__ is probe.Probe.__dict__["m"]
    assert probe.Probe.m(obj, 5, y=6) == (obj, 5, 6)


def test_closure_keeps_its_values_and_takes_no_arguments():
    import gc
    import weakref

    class Held:
        pass

    held = Held()
    f = probe.closure(held, 2)
    assert f() == (held, 2) and f.__qualname__ == "closure.<locals>.captured"
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given"):
        f(1)
    # A cycle through the captured values is collected.
    held.f = f
    ref = weakref.ref(held)
    del held, f
    gc.collect()
    assert ref() is None
