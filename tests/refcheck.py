"""Leak and reference-count checks of native entry points (the `refcheck` fixture).

AddressSanitizer cannot see a reference kept or dropped once too often inside CPython's own
objects; counting can. `assert_flat(call, *args, **kwargs)` runs the call many times, after
a warm-up, and asserts that nothing it touches drifts:

- `sys.getrefcount` of all that the call reaches (the interpreter's shared singletons and
  cached small objects aside): the callable, every argument and the objects given in `watch`
  (a model a call reads); what each of those holds, followed from holder to holder; and the
  items of the containers among them, one level deep. The containers are lists and tuples
  (their items), dicts (their values) and NumPy object arrays: exact `numpy.ndarray`s (by
  type(), never `__class__`) of dtype object, of any shape, views included, whose every cell
  is an item. A container found as an item of another is counted, not opened; any other item
  is followed as a holder. What an object holds: a function's closure cell contents,
  defaults and the module globals its code names; a bound method's self and function; a
  partial's function, arguments and keyword values; the attribute values of any other object
  with an instance `__dict__` (a namespace, a plain instance). Modules and classes are
  counted, not followed. An operand a lambda closes over, an attribute of a namespace
  argument, or a cell of an object array an argument holds (an MVar's `_vararr`), is thus
  counted like an argument;
- `sys.getrefcount` of each call's result, or of the raised exception and its cause and
  context, measured the same way every time;
- the number of live objects (after a collection) of list, dict and tuple and of the types
  of everything above, plus those named in `types`, among those made since the loops began
  (what was alive before them is frozen out of the collector's view meanwhile);
- the interpreter's allocated blocks (under pymalloc) and the stand-in library's
  outstanding allocations.

`raises=SomeError` makes the failing path the one checked: every call must raise it.
Returns the last result (or exception) for further assertions.

A lost reference or block shows in every call, so counts are compared over two loops, of n
and of 2n calls (`assert_not_scaling`): what grows with the number of calls, twice over, is a
fault; a burst of caches filling up is not.

Under the sanitizers the loops are cut to a few calls (`calls`): enough to take every path
again with them watching, while the counting is left to the release run's full loops.
tools/test-asan.sh sets QUOVRAPY_REFCHECK_CALLS to the number of calls a loop makes there.
"""
import collections
import contextlib
import functools
import gc
import os
import sys
import types

_CAP = int(os.environ.get("QUOVRAPY_REFCHECK_CALLS") or 0)
# Whether the loops run at full length, so that their counts can be judged.
COUNTING = _CAP == 0


def calls(n):
    """The number of calls a loop of n makes in this run."""
    return min(n, _CAP) if _CAP else n


N_CALLS = 100
_WARMUP = 50
# Objects shared by everything: their counts move with unrelated work (none of these types
# has subclasses).
_SHARED = (type(None), bool, type(Ellipsis), type(NotImplemented))


def _counted(obj):
    # type() only: isinstance() would ask a hostile operand's __class__
    t = type(obj)
    if t in _SHARED or (t is int and -5 <= obj <= 256):
        return False
    # the interpreter's cached empty bytes, tuple and str, and its one-character Latin-1 strs
    if t in (str, bytes, tuple) and len(obj) == 0:
        return False
    return not (t is str and len(obj) == 1 and ord(obj) < 256)


def _cell_contents(cell):
    try:
        return [cell.cell_contents]
    except ValueError:  # a cell not yet filled
        return []


def _globals_named(code, namespace):
    """The module globals a function's code (with the code it nests) names."""
    names, codes = set(), [code]
    while codes:
        c = codes.pop()
        names.update(c.co_names)
        codes.extend(k for k in c.co_consts if type(k) is types.CodeType)
    return [namespace[name] for name in names if name in namespace]


def _instance_attributes(o):
    # object.__getattribute__: an instance dict only, never a class's __getattr__ answering
    try:
        attrs = object.__getattribute__(o, "__dict__")
    except AttributeError:
        return []
    return list(attrs.values()) if type(attrs) is dict else []


def _held(o):
    """What o holds that a call through it reaches (see the module's docstring). Looks at
    types only, never at o.__class__, which a hostile operand may answer with code."""
    t = type(o)
    if t is types.FunctionType:
        return ([c for cell in o.__closure__ or () for c in _cell_contents(cell)]
                + _globals_named(o.__code__, o.__globals__)
                + list(o.__defaults__ or ()) + list((o.__kwdefaults__ or {}).values())
                + _instance_attributes(o))
    if t is types.MethodType:
        return [o.__self__, o.__func__]
    if t in (types.BuiltinMethodType, types.MethodWrapperType):
        owner = o.__self__
        return [] if owner is None or type(owner) is types.ModuleType else [owner]
    if issubclass(t, functools.partial):
        return [o.func, *o.args, *o.keywords.values(), *_instance_attributes(o)]
    if issubclass(t, (type, types.ModuleType)):
        return []
    return _instance_attributes(o)


def _is_container(o):
    """Whether o is a list, tuple, dict or object array (an exact numpy.ndarray of dtype
    object). The array's type and dtype are read with type() and its own C getters: no
    Python code of the operand's runs."""
    t = type(o)
    if t is list or t is tuple or t is dict:
        return True
    numpy = sys.modules.get("numpy")  # an array exists only once NumPy is loaded
    return numpy is not None and t is numpy.ndarray and o.dtype == object


def _items(container):
    """A container's items: a dict's values, an array's cells (through its flat iterator,
    in C, whatever its shape and strides)."""
    t = type(container)
    if t is dict:
        return list(container.values())
    return list(container) if t is list or t is tuple else list(container.flat)


def reached(roots):
    """The objects counted for the given roots (see the module's docstring): the roots, what
    they hold followed from holder to holder, each once, and the items of the containers
    among them (lists, tuples, dicts, object arrays); a container inside a container is
    counted, not opened."""
    out, alive, followed = [], {}, set()
    pending = collections.deque((o, True) for o in roots)
    while pending:
        o, opens = pending.popleft()
        key = id(o)
        if key not in alive:
            alive[key] = o  # held until the walk ends, so that no id is reused in it
            if _counted(o):
                out.append(o)
        container = _is_container(o)
        if key in followed or (container and not opens):
            continue
        followed.add(key)
        if container:
            pending.extend((item, False) for item in _items(o))
        else:
            pending.extend((h, True) for h in _held(o))
    return out


@contextlib.contextmanager
def only_new_objects():
    """Within the block, the collector sees only objects made in it: everything alive before
    is frozen out of its view, so that collections and get_objects() measure what the block
    creates and do not walk the whole test session's heap each time."""
    gc.collect()
    gc.freeze()
    try:
        yield
    finally:
        gc.unfreeze()


def _outstanding_allocs():
    standin = sys.modules.get("quovrapy._standin")
    return standin.outstanding_allocs() if standin is not None else 0


def _live(kinds):
    gc.collect()
    counts = dict.fromkeys(kinds, 0)
    for o in gc.get_objects():
        t = type(o)
        if t in counts:
            counts[t] += 1
    return counts


def _outcome_parts(outcome):
    """The result itself, or an exception with its cause and context."""
    if issubclass(type(outcome), BaseException):
        return [o for o in (outcome, outcome.__cause__, outcome.__context__) if o is not None]
    return [outcome] if _counted(outcome) else []


def scaling(short, long, n):
    """Whether a count that moved by `short` over n calls and by `long` over 2n calls moves
    with the calls, the same way in both loops. A lost reference or object moves its counts
    by one per call at least; caches filling up move them by less, and not for long."""
    if short < 0:
        short, long = -short, -long
    return short >= 3 * n / 4 and long - short >= 3 * n / 4


def assert_not_scaling(measure, run, n, what):
    """Runs run(n) and then run(2 * n), measuring before, between and after, and fails when
    measure() (a number, or a dict of them) grows with the number of calls. Caches that fill
    over the first few hundred calls can look like that once: the loops run again then, and
    only what grows in both rounds fails."""
    for _ in range(2):
        points = [measure()]
        for k in (n, 2 * n):
            run(k)
            points.append(measure())
        a, b, c = points
        if isinstance(a, dict):
            grown = {key: (b[key] - a[key], c[key] - b[key]) for key in a}
        else:
            grown = {what: (b - a, c - b)}
        bad = {key: (short, long) for key, (short, long) in grown.items() if scaling(short, long, n)}
        if not bad:
            return
    raise AssertionError("%s grow with the calls (over %d calls, over %d): %r" % (what, n, 2 * n, bad))


def assert_flat(call, *args, raises=None, watch=(), types=(), n=N_CALLS, **kwargs):
    def once():
        if raises is None:
            return call(*args, **kwargs)
        try:
            call(*args, **kwargs)
        except raises as e:
            return e
        raise AssertionError("%r returned instead of raising %s" % (call, raises.__name__))

    def outcome_counts():
        # The outcome is held only here while its parts are counted.
        parts = _outcome_parts(once())
        return tuple(sys.getrefcount(p) for p in parts), tuple(type(p) for p in parts)

    for _ in range(calls(_WARMUP)):
        once()
    # The walk holds what it reached, a result among it too (a cell handed back): it comes
    # first, so that the result's first count is measured with that reference already held.
    watched = reached([call, *args, *kwargs.values(), *watch])
    first_counts, part_types = outcome_counts()
    labels = ["refcount of watched[%d], a %s" % (i, type(o).__name__) for i, o in enumerate(watched)]
    kinds = {list, dict, tuple, *part_types, *(type(o) for o in watched), *types}
    drifting = []

    def run(k):
        for _ in range(k):
            counts, _types = outcome_counts()
            if counts != first_counts and len(drifting) < 3:
                drifting.append(counts)
        gc.collect()

    def measure():
        gc.collect()
        # Under PYTHONMALLOC=malloc the interpreter counts no blocks (always 0).
        state = {"allocated blocks": sys.getallocatedblocks()}
        state.update(zip(labels, map(sys.getrefcount, watched)))
        state.update(("live %s objects" % t.__name__, count) for t, count in _live(kinds).items())
        return state

    allocs_before = _outstanding_allocs()
    if COUNTING:
        with only_new_objects():
            assert_not_scaling(measure, run, n, "counts")
    else:
        run(calls(n))
    allocs_after = _outstanding_allocs()
    assert not drifting, "result refcounts drift: %r, then %r" % (first_counts, drifting)
    assert allocs_after == allocs_before, "stand-in allocations outstanding: %d -> %d" % (allocs_before, allocs_after)
    return once()


def _while_handling(handling, call, *args, **kwargs):
    """call(...) as it is, or inside an `except` block that handles a KeyError."""
    if not handling:
        return call(*args, **kwargs)
    try:
        raise KeyError("handled")
    except KeyError:
        return call(*args, **kwargs)


def _python_chained(handling):
    def chain():
        try:
            raise TypeError("cause")
        except TypeError as cause:
            raise TypeError("chained") from cause

    try:
        _while_handling(handling, chain)
    except TypeError as e:
        return e


def _cause_refcount(error):
    cause = error.__cause__
    return sys.getrefcount(cause)


def _chain_shape(error):
    """What `raise ... from` makes of the chain: the cause is the context too, and holds as
    its own context what was being handled when it was raised."""
    cause = error.__cause__
    return (cause is not None, error.__context__ is cause, error.__suppress_context__,
            type(getattr(cause, "__context__", None)))


def assert_cause_held_like_python(call, *args, raises=TypeError, **kwargs):
    """The error `call` raises is chained to its cause as Python's `raise ... from` chains
    it, outside and inside an `except` block: the cause is the context too, is held by
    exactly as many references, and outlives the error itself."""
    for handling in (False, True):
        expected = _python_chained(handling)
        try:
            _while_handling(handling, call, *args, **kwargs)
        except raises as e:
            error = e
        else:
            raise AssertionError("%r returned instead of raising %s" % (call, raises.__name__))
        assert _chain_shape(error) == _chain_shape(expected), (handling, _chain_shape(error))
        assert _cause_refcount(error) == _cause_refcount(expected)
        cause = error.__cause__
        del error, expected
        gc.collect()
        assert sys.getrefcount(cause) == 2 and repr(cause)  # held by `cause` alone, and alive
