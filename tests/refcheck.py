"""Leak and reference-count checks of native entry points (the `refcheck` fixture).

AddressSanitizer cannot see a reference kept or dropped once too often inside CPython's own
objects; counting can. `assert_flat(call, *args, **kwargs)` runs the call many times, after
a warm-up, and asserts that nothing it touches drifts:

- `sys.getrefcount` of the callable, of every argument and of the items of list, tuple and
  dict arguments, and of the objects given in `watch` (defaults, a model a call reads);
- `sys.getrefcount` of each call's result, or of the raised exception and its cause and
  context, measured the same way every time;
- the number of live objects (after a collection) of list, dict and tuple and of the types
  of everything above, plus those named in `types`;
- the interpreter's allocated blocks (under pymalloc) and the stand-in library's
  outstanding allocations.

`raises=SomeError` makes the failing path the one checked: every call must raise it.
Returns the last result (or exception) for further assertions.
"""
import gc
import sys

N_CALLS = 200
_WARMUP = 50
# Objects shared by everything: their counts move with unrelated work.
_SHARED = (type(None), bool, type(Ellipsis), type(NotImplemented))


def _counted(obj):
    t = type(obj)
    if isinstance(obj, _SHARED) or (t is int and -5 <= obj <= 256):
        return False
    # the interpreter's cached empty bytes, tuple and str, and its one-character Latin-1 strs
    if t in (str, bytes, tuple) and len(obj) == 0:
        return False
    return not (t is str and len(obj) == 1 and ord(obj) < 256)


def _watched(objs):
    out = []

    def add(o):
        if _counted(o) and not any(o is w for w in out):
            out.append(o)

    for o in objs:
        add(o)
        if type(o) in (list, tuple):
            for item in o:
                add(item)
        elif type(o) is dict:
            for item in o.values():
                add(item)
    return out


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
    if isinstance(outcome, BaseException):
        return [o for o in (outcome, outcome.__cause__, outcome.__context__) if o is not None]
    return [outcome] if _counted(outcome) else []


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

    for _ in range(_WARMUP):
        once()
    first_counts, part_types = outcome_counts()
    watched = _watched([call, *args, *kwargs.values(), *watch])
    kinds = {list, dict, tuple, *part_types, *(type(o) for o in watched), *types}

    refs_before = [sys.getrefcount(o) for o in watched]
    live_before = _live(kinds)
    allocs_before = _outstanding_allocs()
    drifting = []

    def run():
        for _ in range(n):
            counts, _types = outcome_counts()
            if counts != first_counts and len(drifting) < 3:
                drifting.append(counts)
        gc.collect()

    # Caches of the interpreter that fill up now and then add blocks too, in bursts; a leak
    # adds them in every round. Up to three rounds, until one adds at most n / 2.
    blocks_after = sys.getallocatedblocks()  # right after the collection of _live
    for _ in range(3):
        blocks_before = blocks_after
        run()
        blocks_after = sys.getallocatedblocks()
        if blocks_after - blocks_before <= n // 2:
            break
    refs_after = [sys.getrefcount(o) for o in watched]
    live_after = _live(kinds)
    allocs_after = _outstanding_allocs()

    # A fault leaves a trace in every call (n of them); noise is a handful at most.
    slack = n // 4
    assert not drifting, "result refcounts drift: %r, then %r" % (first_counts, drifting)
    moved = [(o if not isinstance(o, BaseException) else type(o), b, a)
             for o, b, a in zip(watched, refs_before, refs_after) if abs(a - b) > slack]
    assert not moved, "argument refcounts moved (object, before, after): %r" % (moved,)
    grown = {t.__name__: (live_before[t], live_after[t]) for t in kinds if live_after[t] - live_before[t] > slack}
    assert not grown, "live objects grew (before, after): %r" % (grown,)
    # Under PYTHONMALLOC=malloc both counts are 0.
    assert blocks_after - blocks_before <= n // 2, "allocated blocks grew: %d -> %d" % (blocks_before, blocks_after)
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
