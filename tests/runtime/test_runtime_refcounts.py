# Reference counts of the runtime's function objects: every way of binding arguments, on its
# success and error paths, leaves the arguments, the defaults and the results as it found them.
import pytest

import quovrapy._rtprobe as probe

f = probe.f  # f(a, b=2, *args, c, d=4, **kw)
obj = probe.Probe()
A, C = ["a"], ["c"]  # arguments whose counts mean something

# (call, positional arguments, keyword arguments, exception or None)
CALLS = [
    ("positional", probe.echo, (A, C), {}, None),
    ("defaults", f, (A,), dict(c=C), None),
    ("keywords", f, (), dict(a=A, c=C, d=A), None),
    ("star args and kw", f, (A, C, A), dict(c=C, z=A), None),
    ("method", obj.m, (A,), {}, None),
    ("default, body raises", probe.call_then, (probe.check_assert,), {}, TypeError),
    ("method keyword", probe.Probe.m, (obj, A), dict(y=C), None),
    ("static", obj.s, (A,), {}, None),
    ("keyword-only default", obj.reshape, (A, C), {}, None),
    ("missing", f, (), dict(c=C), TypeError),
    ("missing keyword-only", f, (A,), {}, TypeError),
    ("unexpected", probe.echo, (A, C), dict(z=A), TypeError),
    ("twice", f, (A,), dict(a=A, c=C), TypeError),
    ("too many", probe.echo, (A, C, A), {}, TypeError),
    ("body raises", probe.raise_from, ("x",), {}, TypeError),
]


@pytest.mark.parametrize("what, call, args, kwargs, raises", CALLS, ids=[c[0] for c in CALLS])
def test_references_stay_flat(monkeypatch, refcheck, what, call, args, kwargs, raises):
    # defaults of their own, so that their counts mean something
    defaults = ["b"], ["d"], ["order"], ["y"], ["value"]
    monkeypatch.setattr(f, "__defaults__", (defaults[0],))
    monkeypatch.setattr(probe.Probe.__dict__["m"], "__defaults__", (defaults[3],))
    monkeypatch.setattr(probe.call_then, "__defaults__", (defaults[4],))
    monkeypatch.setattr(f, "__kwdefaults__", {"d": defaults[1]})
    monkeypatch.setattr(probe.Probe.__dict__["reshape"], "__kwdefaults__", {"order": defaults[2]})
    refcheck(call, *args, raises=raises, watch=defaults, **kwargs)
