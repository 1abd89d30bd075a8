# Hostile callers of the runtime's function objects: Python code run while arguments are
# bound (a str subclass's __eq__ in a keyword or default lookup), while the body runs or while
# the signature is built, that rebinds the defaults; and errors chained to a cause.
import gc
import inspect
import weakref

import pytest

import quovrapy._rtprobe as probe


class Default:
    """A default value that only the defaults themselves reference."""


class Key(str):
    """A name that runs `on_compare` whenever a lookup compares it."""
    __hash__ = str.__hash__
    on_compare = None

    def __eq__(self, other):
        if Key.on_compare:
            Key.on_compare()
        return str.__eq__(self, other)


def drop_defaults(f):
    f.__defaults__ = ("replacement",)
    f.__kwdefaults__ = {"c": "replacement", "d": "replacement"}


# probe.f is `f(a, b=2, *args, c, d=4, **kw)`. (call, which parameters come from the
# defaults in place when the lookups began)
@pytest.mark.parametrize("call, from_defaults", [
    # the lookup of d's default compares Key("d") and drops b's and c's defaults
    (lambda f: f(1), ("b", "c")),
    # the keyword compares as it is matched, before any default is bound
    (lambda f: f(1, **{Key("c"): 3}), ()),
], ids=["default-lookup", "keyword-lookup"])
def test_defaults_dropped_while_binding_stay_alive(monkeypatch, call, from_defaults):
    f = probe.f
    b, c = Default(), Default()
    alive = weakref.ref(b), weakref.ref(c)
    monkeypatch.setattr(f, "__defaults__", (b,))
    monkeypatch.setattr(f, "__kwdefaults__", {"c": c, Key("d"): 4})
    monkeypatch.setattr(Key, "on_compare", lambda: drop_defaults(f))
    del b, c
    a, got_b, args, got_c, d, kw = call(f)
    bound = dict(b=got_b, c=got_c)
    for name, ref in zip("bc", alive):
        assert (bound[name] is ref()) if name in from_defaults else bound[name] in ("replacement", 3)


def test_defaults_rebound_while_the_body_runs_stay_alive(monkeypatch):
    # call_then(fn, value=None) returns its default after fn() dropped every other reference
    value = Default()
    alive = weakref.ref(value)
    monkeypatch.setattr(probe.call_then, "__defaults__", (value,))
    del value

    def rebind():
        probe.call_then.__defaults__ = ("replacement",)
        gc.collect()

    assert probe.call_then(rebind) is alive()
    assert probe.call_then(lambda: None) == "replacement"


def test_signature_built_while_the_defaults_are_rebound(monkeypatch):
    f = probe.f
    b, d = Default(), Default()
    monkeypatch.setattr(f, "__defaults__", (b,))
    monkeypatch.setattr(f, "__kwdefaults__", {"d": d})

    class Rebinding(inspect.Parameter):
        def __init__(self, *args, **kwargs):
            f.__defaults__ = f.__kwdefaults__ = None
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(inspect, "Parameter", Rebinding)
    params = f.__signature__.parameters
    assert params["b"].default is b and params["d"].default is d


def test_chained_error_holds_its_cause_like_python(causecheck):
    causecheck(probe.raise_from, "x")
