"""Each native stand-in for a SciPy call takes its native road exactly while everything its
SciPy road runs resolves to what SciPy itself bound there. Three tables: every SciPy function
an operator's SciPy road runs, traced on the SciPy installed and replaced in turn; replacements
made before, at or after the first use and undone in each of the ways Python code undoes
them; and replacements that change what SciPy's road makes, seen alike on both roads.

While a replacement holds, SciPy's road runs it at every use and the result is what SciPy's
road gives; once it is undone, the road is the one the product takes with this SciPy again
(scipy_roads.on_expected_road: native, without Python code of scipy.sparse, on a verified
version)."""
import json
import os
import sys
import types
import unittest.mock as um

import numpy as np
import pytest
import scipy
import scipy.sparse as sp
from _pytest.monkeypatch import MonkeyPatch

from scipy_roads import NATIVE, exact, on_expected_road, scipy_sparse_frames
from test_sparseclasses import TABLE, small_operands

HERE = os.path.dirname(os.path.abspath(__file__))
SCIPY_DIR = os.path.dirname(os.path.abspath(scipy.__file__))


def operands(model):
    ops = small_operands(model)
    ops["C"] = ops["S"].tocsc()
    return ops


# The small operators of test_sparseclasses, and those that reach the stand-ins it leaves out.
OPS = {
    **TABLE,
    "A @ x + y": lambda o: o["A"] @ o["x"] + o["y"],
    "q.copy()": lambda o: o["q"].copy(),
    "C @ x": lambda o: o["x"].__rmatmul__(o["C"]),
    "x @ A @ y": lambda o: o["x"] @ o["A"] @ o["y"],
}


def matrices(result):
    """Every sparse matrix a result holds, exactly (scipy_roads.exact), as text: in its
    attributes, and theirs where they are the package's objects (a constraint's sides, the
    linear part of a quadratic expression)."""
    found, seen = [], set()

    def walk(v):
        if sp.issparse(v):
            found.append(repr(exact(v)))
        elif isinstance(v, (list, tuple)):
            for item in v:
                walk(item)
        elif type(v).__module__.startswith("quovrapy.") and id(v) not in seen:
            seen.add(id(v))
            names = list(getattr(v, "__dict__", ())) + list(getattr(type(v), "__slots__", ()))
            for name in names:
                walk(getattr(v, name, None))

    walk(result)
    assert found
    return found


def counting(member, calls):
    """`member` (a function, a slot of a built-in class, a property) in a wrapper that counts
    its calls in `calls` and calls it."""
    def wrap(f):
        def wrapper(*args, **kwargs):
            calls.append(1)
            return f(*args, **kwargs)
        return wrapper

    if isinstance(member, property):
        return property(*(wrap(f) if f else None for f in (member.fget, member.fset, member.fdel)))
    if isinstance(member, staticmethod):
        return staticmethod(wrap(member.__func__))
    if isinstance(member, classmethod):
        return classmethod(wrap(member.__func__))
    return wrap(member)


def looked_up(target, name):
    """What `target.name` finds as a lookup does, unbound (a class's MRO, or a module)."""
    if isinstance(target, type):
        return next(vars(c)[name] for c in target.__mro__ if name in vars(c))
    return vars(target)[name]


# ---------------------------------------------------------------- every function a road runs

def scipys_classes():
    """The classes of SciPy's sparse matrices and arrays, with their bases."""
    found = []
    for v in vars(sp).values():
        if isinstance(v, type) and issubclass(v, (sp.spmatrix,) + ((sp.sparray,) if hasattr(sp, "sparray") else ())):
            found += [c for c in v.__mro__ if c not in found]
    return found


def functions_of(member):
    if isinstance(member, types.FunctionType):
        return [member]
    if isinstance(member, property):
        return [f for f in (member.fget, member.fset, member.fdel) if f is not None]
    if isinstance(member, (staticmethod, classmethod)):
        return [member.__func__]
    return []


def members_by_code():
    """Each code object of a member of SciPy's sparse classes: the (class, name) binding it."""
    found = {}
    for cls in scipys_classes():
        for name, member in vars(cls).items():
            for f in functions_of(member):
                found.setdefault(getattr(f, "__code__", None), []).append((cls, name))
    return found


def bindings_run(fn):
    """The bindings through which fn() runs SciPy's functions: (namespace owner, name) for each
    method where its class binds it, and for each other function, compiled ones included, the
    name its caller reads: in the caller's module where that binds it (a function-level import,
    or an attribute of the module, reads it where it is defined), in scipy.sparse for a caller
    outside SciPy (the product). Nested functions and comprehensions are part of the function
    they are in."""
    methods = members_by_code()
    found = {}

    def profile(frame, event, arg):
        code = frame.f_code
        if event == "c_call" and isinstance(arg, types.BuiltinFunctionType):
            # A compiled routine of SciPy's (sparsetools'), where the caller's module binds it or
            # where it is defined.
            home = getattr(arg, "__self__", None)
            if isinstance(home, types.ModuleType) and home.__name__.startswith("scipy."):
                caller = sys.modules.get(frame.f_globals.get("__name__"))
                owner = caller if caller is not None and vars(caller).get(arg.__name__) is arg else home
                found[(owner, arg.__name__)] = None
            return
        if event != "call" or not code.co_filename.startswith(SCIPY_DIR) or code.co_name.startswith("<"):
            return
        if code in methods:
            for cls, name in methods[code]:
                found[(cls, name)] = None
            return
        if "<locals>" in getattr(code, "co_qualname", ""):
            return
        caller = frame.f_back
        from_scipy = caller is not None and caller.f_code.co_filename.startswith(SCIPY_DIR)
        for namespace in (caller.f_globals if from_scipy else vars(sp), frame.f_globals):
            if getattr(namespace.get(code.co_name), "__code__", None) is code:
                found[(sys.modules[namespace["__name__"]], code.co_name)] = None
                break

    sys.setprofile(profile)
    try:
        fn()
    finally:
        sys.setprofile(None)
    return list(found)


def scipys_base_init():
    """The class of SciPy's that defines the __init__ every sparse class's own runs in the end."""
    return [c for c in sp.csr_matrix.__mro__ if "__init__" in vars(c) and c.__module__.startswith("scipy.")][-1]


@pytest.mark.parametrize("op", OPS)
def test_every_function_scipys_road_runs_is_held(model, op):
    # SciPy's road of the operator is traced while a replaced __init__ of SciPy's base class
    # closes every native road. Then each binding it ran through is replaced on its own: where
    # SciPy's road calls the replacement, the operator calls it too, with SciPy's result; once
    # it is undone, the road is the expected one again. (A function bound under two names, a
    # property's getter that is also a method, is called through one of them.)
    o = operands(model)
    run = lambda: OPS[op](o)
    native = matrices(run())
    base = scipys_base_init()
    scipys_road = um.patch.object(base, "__init__", counting(vars(base)["__init__"], []))
    with scipys_road:
        assert matrices(run()) == native
        bindings = bindings_run(run)
    assert bindings
    unheld, differing, closed = [], [], []
    for owner, name in bindings:
        label = f"{owner.__name__}.{name}"
        by_scipy, by_ours = [], []
        with um.patch.object(owner, name, counting(vars(owner)[name], by_scipy)), scipys_road:
            run()
        with um.patch.object(owner, name, counting(vars(owner)[name], by_ours)):
            if matrices(run()) != native:
                differing.append(label)
        if by_scipy and not by_ours:
            unheld.append(label)
        run()
        # Where nothing is made natively, once (the count of native objects reads every object).
        if NATIVE and not on_expected_road(run):
            closed.append(label)
    assert (unheld, differing, closed) == ([], [], [])
    assert on_expected_road(run)


# ---------------------------------------------------------------- replacements made and undone

def module_of(f):
    return sys.modules[f.__module__]


def defining_class(cls, name):
    return next(c for c in cls.__mro__ if name in vars(c))


def sputils():
    return sys.modules[sp.csr_matrix.__module__.rsplit(".", 1)[0] + "._sputils"]


# Where a replacement is bound, its name, an operator whose stand-in's SciPy road reads that
# name, and whether SciPy's road calls the replacement there (it calls scipy.sparse's names of
# its functions, not those of the modules defining them; nothing calls __repr__). While the
# replacement holds, every one of them sends the operator down SciPy's road.
TARGETS = {
    "scipy.sparse.hstack": (lambda: sp, "hstack", "A @ x + y", True),
    "scipy.sparse.eye": (lambda: sp, "eye", "2 * x", True),
    "hstack where it is defined": (lambda: module_of(sp.hstack), "hstack", "A @ x + y", False),
    "kron where it is defined": (lambda: module_of(sp.kron), "kron", "x - t", False),
    "eye where it is defined": (lambda: module_of(sp.eye), "eye", "2 * x", False),
    "scipy.sparse.block_diag": (lambda: sp, "block_diag", "q + q", True),
    "block_diag where it is defined": (lambda: module_of(sp.block_diag), "block_diag", "q + q", False),
    "a helper hstack calls in its module": (lambda: module_of(sp.hstack), "_stack_along_minor_axis", "A @ x + y",
                                            True),
    "a helper the CSR constructor calls in its module": (
        lambda: module_of(looked_up(sp.csr_matrix, "__init__")), "check_shape", "x + y", True),
    "a helper called in the helpers' module": (sputils, "isintlike", "x @ Q @ x", True),
    "csr_matrix.copy, inherited": (lambda: sp.csr_matrix, "copy", "e.copy()", True),
    "csr_matrix.check_format, inherited": (lambda: sp.csr_matrix, "check_format", "A @ x", True),
    "csr_matrix.__init__, inherited": (lambda: sp.csr_matrix, "__init__", "x + y", True),
    "coo_matrix.__setattr__, inherited from object": (lambda: sp.coo_matrix, "__setattr__", "x - t", True),
    "coo_matrix.__getattribute__, inherited from object": (lambda: sp.coo_matrix, "__getattribute__", "x - t",
                                                           True),
    "check_format where it is defined": (lambda: defining_class(sp.csr_matrix, "check_format"), "check_format",
                                         "A @ x", True),
    "the COO constructor's _check where it is defined": (lambda: defining_class(sp.coo_matrix, "_check"), "_check",
                                                         "q.copy()", True),
    "coo_matrix.tocsr": (lambda: sp.coo_matrix, "tocsr", "x - t", True),
    "coo_matrix.tocsr where it is defined": (lambda: defining_class(sp.coo_matrix, "tocsr"), "tocsr", "x - t", True),
    "csr_matrix.__repr__, which no road runs": (lambda: sp.csr_matrix, "__repr__", "A @ x", False),
    # The stand-ins' own checks against SciPy at their first use decline while a class they
    # build is changed, and are asked again once it is as it was.
    "csr_matrix.__repr__, at the broadcast stack": (lambda: sp.csr_matrix, "__repr__", "x - t", False),
    "coo_matrix.__repr__, at the block diagonal": (lambda: sp.coo_matrix, "__repr__", "q + q", False),
}
UNDOS = ["mock's exit", "del", "assign back", "monkeypatch undo"]


def undo_applies(target_key, undo):
    # `del` undoes a replacement only where the class inherits what it replaces.
    where, name = TARGETS[target_key][:2]
    target = where()
    return undo != "del" or (isinstance(target, type) and name not in vars(target))


CASES = [(t, u) for t in TARGETS for u in UNDOS if undo_applies(t, u)]
# Made at the first use, each in a process of its own: one target of each kind, and those whose
# stand-in's own check declines at the first use and must be asked again.
AT_FIRST_USE = ["scipy.sparse.hstack", "hstack where it is defined", "a helper the CSR constructor calls in its module",
                "csr_matrix.copy, inherited", "coo_matrix.__setattr__, inherited from object",
                "check_format where it is defined", "csr_matrix.__repr__, at the broadcast stack",
                "coo_matrix.__repr__, at the block diagonal"]


class Change:
    def __init__(self, target_key, undo):
        where, self.name, self.op, self.runs = TARGETS[target_key]
        self.target, self.undo_kind, self.calls = where(), undo, []
        self.replacement = counting(looked_up(self.target, self.name), self.calls)

    def make(self):
        if self.undo_kind == "mock's exit":
            self.patcher = um.patch.object(self.target, self.name, self.replacement)
            self.patcher.start()
        elif self.undo_kind == "monkeypatch undo":
            self.monkeypatch = MonkeyPatch()
            self.monkeypatch.setattr(self.target, self.name, self.replacement)
        else:
            self.saved = getattr(self.target, self.name)
            setattr(self.target, self.name, self.replacement)

    def undo(self):
        if self.undo_kind == "mock's exit":
            self.patcher.stop()
        elif self.undo_kind == "monkeypatch undo":
            self.monkeypatch.undo()
        elif self.undo_kind == "del":
            delattr(self.target, self.name)
        else:
            setattr(self.target, self.name, self.saved)


def held_then_undone(change, o, uses=2):
    """The change (made) held for `uses` uses of its operator (the calls each made, and whether
    each result is the one after the undo), then undone: whether the road is the expected one."""
    op = OPS[change.op]
    held = []
    try:
        for _ in range(uses):
            before = len(change.calls)
            result = matrices(op(o))
            held.append((len(change.calls) - before, result))
        scipys = scipy_sparse_frames(lambda: op(o)) != []
    finally:
        change.undo()
    after = matrices(op(o))
    return {"calls": [n for n, _ in held], "same": all(r == after for _, r in held), "scipys": scipys,
            "road": on_expected_road(lambda: op(o))}


def check(target_key, seen, uses=2):
    runs = TARGETS[target_key][3]
    assert all(n > 0 for n in seen["calls"]) if runs else seen["calls"] == [0] * uses
    assert seen["same"] and seen["scipys"] and seen["road"]


def in_fresh_process(run_fresh, call):
    out = run_fresh(f"""
        import json, sys
        sys.path[:0] = [{HERE!r}]
        import test_scipy_records
        print(json.dumps(test_scipy_records.{call}))
    """)
    return json.loads(out.splitlines()[-1])


def made_and_undone_before_the_first_use(undo):
    """In this (new) process: every change that `undo` undoes made and undone before any road
    is used; then each change's operator, twice: whether the results agree and the road is
    the expected one."""
    from quovrapy._problem import Model
    for key, kind in CASES:
        if kind == undo:
            change = Change(key, undo)
            change.make()
            change.undo()
    o = operands(Model())
    seen = {}
    for key, kind in CASES:
        if kind == undo:
            op = OPS[TARGETS[key][2]]
            seen[key] = [matrices(op(o)) == matrices(op(o)), on_expected_road(lambda: op(o))]
    return seen


def made_at_the_first_use(target_key, undo):
    """In this (new) process: the change made just before the first use of any road, held for
    it and one more use, then undone (held_then_undone)."""
    from quovrapy._problem import Model
    o = operands(Model())
    change = Change(target_key, undo)
    change.make()
    return held_then_undone(change, o)


@pytest.mark.parametrize("undo", UNDOS)
def test_changes_made_and_undone_before_the_first_use_leave_the_roads(run_fresh, undo):
    seen = in_fresh_process(run_fresh, f"made_and_undone_before_the_first_use({undo!r})")
    assert seen and {key: ok for key, ok in seen.items() if ok != [True, True]} == {}


@pytest.mark.parametrize("target_key,undo", [(t, u) for t, u in CASES if t in AT_FIRST_USE])
def test_a_change_made_at_the_first_use_holds_then_is_undone(run_fresh, target_key, undo):
    check(target_key, in_fresh_process(run_fresh, f"made_at_the_first_use({target_key!r}, {undo!r})"))


@pytest.mark.parametrize("target_key,undo", CASES)
def test_a_change_made_later_holds_then_is_undone(model, target_key, undo):
    o = operands(model)
    change = Change(target_key, undo)
    op = OPS[change.op]
    first = matrices(op(o))
    change.make()
    check(target_key, held_then_undone(change, o))
    assert matrices(op(o)) == first


def test_other_names_bound_in_scipys_modules_keep_the_roads(model, monkeypatch):
    o = operands(model)
    for op in OPS.values():
        op(o)
    for module in (sp, module_of(sp.hstack), sputils()):
        monkeypatch.setattr(module, "bound_later", 1, raising=False)
    assert [key for key, op in OPS.items() if not on_expected_road(lambda: op(o))] == []


# ---------------------------------------------------------------- changes SciPy's road notices

def setattr_undone(target, name, value):
    """Binds `value` under `name` on `target`; the undo binds what was there (or nothing)."""
    monkeypatch = MonkeyPatch()
    monkeypatch.setattr(target, name, value, raising=False)
    return monkeypatch.undo


def removed(target, name):
    monkeypatch = MonkeyPatch()
    monkeypatch.delattr(target, name)
    return monkeypatch.undo


def doubling(routine):
    def doubled(*args):
        routine(*args)
        args[-1][...] *= 2  # the values it wrote
    return doubled


def hiding_methods(o):
    # An operand whose instance binds methods SciPy's road calls on it: what they give instead.
    S = o["S"]
    zero = sp.csr_matrix(S.shape)
    for name in ("copy", "asformat", "tocsr"):
        vars(S)[name] = lambda *args, **kwargs: zero.copy()
    return lambda: [vars(S).pop(name) for name in ("copy", "asformat", "tocsr")]


def renaming_metaclass(o):
    refused = scipys_base_init().__name__  # SciPy's constructor makes no instance of its base class

    class Renaming(type(sp.csr_matrix)):
        def __getattribute__(cls, name):
            return refused if name == "__name__" else super().__getattribute__(name)

    cls, metaclass = sp.csr_matrix, type(sp.csr_matrix)
    if metaclass is type:
        pytest.skip("this SciPy's classes have the metaclass type, which no class may swap")
    cls.__class__ = Renaming

    def undo():
        cls.__class__ = metaclass
    return undo


def base_method_in_place(o):
    # The class's own tocsr replaced by the one its bases give.
    own = defining_class(sp.dia_matrix, "tocsr")
    inherited = next((vars(c)["tocsr"] for c in own.__mro__[1:] if "tocsr" in vars(c)), None)
    if inherited is None:
        pytest.skip("this SciPy's DIA class has tocsr from one class only")
    return setattr_undone(own, "tocsr", inherited)


def properties_swapped(o):
    owner = next((c for c in sp.coo_matrix.__mro__ if "row" in vars(c)), None)
    if owner is None or not isinstance(vars(owner)["row"], property):
        pytest.skip("this SciPy keeps COO coordinates as instance attributes")
    row, col = vars(owner)["row"], vars(owner)["col"]
    undo = [setattr_undone(owner, "row", col), setattr_undone(owner, "col", row)]
    return undo[::-1]


# Changes after the first use that SciPy's own road notices (it raises, or gives another result),
# each with the operator that shows it: the product's outcome is SciPy's road's.
NOTICED = {
    "a helper removed from the module using it": (
        lambda o: removed(module_of(looked_up(sp.csr_matrix, "__init__")), "check_shape"), "x + y"),
    "another function of its module bound under a helper's name": (
        lambda o: setattr_undone(module_of(sp.hstack), "_stack_along_minor_axis",
                                 vars(module_of(sp.hstack))["_compressed_sparse_stack"]), "A @ x + y"),
    "vstack bound as hstack, in scipy.sparse and where it is defined": (
        lambda o: [setattr_undone(m, "hstack", sp.vstack) for m in (module_of(sp.hstack), sp)][::-1], "A @ x + y"),
    "another method of SciPy's bound under a method's name": (
        lambda o: setattr_undone(defining_class(sp.dia_matrix, "tocsr"), "tocsr", looked_up(sp.dia_matrix, "todia")),
        "2 * x"),
    "a class name in SciPy's module bound to a subclass": (
        lambda o: setattr_undone(module_of(sp.hstack), "csr_matrix", type("csr_matrix", (sp.csr_matrix,), {})),
        "A @ x + y"),
    "a compiled routine replaced where it is called": (
        lambda o: setattr_undone(module_of(sp.coo_matrix), "coo_tocsr",
                                 doubling(vars(module_of(sp.coo_matrix))["coo_tocsr"])), "A @ x"),
    "an operand's instance hiding methods SciPy's road calls": (hiding_methods, "S @ x"),
    "the class's metaclass swapped for one SciPy's constructor reads": (renaming_metaclass, "x + y"),
    "a base's method bound in place of the class's own": (base_method_in_place, "2 * x"),
    "two properties of a class bound under each other's names": (properties_swapped, "x - t"),
}
# Those whose outcome depends on the SciPy version (SciPy's road may give the same result).
SAME_ON_SOME_VERSIONS = {"a base's method bound in place of the class's own"}


def attempt(f):
    try:
        return matrices(f())
    except Exception as exc:
        return [type(exc).__name__, str(exc)]


@pytest.mark.parametrize("key", NOTICED)
def test_a_change_scipys_road_notices_is_noticed_alike(model, key):
    make, op = NOTICED[key]
    o = operands(model)
    run = lambda: OPS[op](o)
    first = attempt(run)
    undo = make(o)
    try:
        ours = attempt(run)
        base = scipys_base_init()
        with um.patch.object(base, "__init__", counting(vars(base)["__init__"], [])):
            scipys = attempt(run)
    finally:
        for u in undo if isinstance(undo, list) else [undo]:
            u()
    assert ours == scipys and (ours != first or key in SAME_ON_SOME_VERSIONS)
    assert attempt(run) == first and on_expected_road(run)


class CountingCall:
    """A metaclass like the class's, with a __call__ of its own that counts its calls."""

    def __init__(self, cls):
        meta = type(cls)
        if meta is type:
            pytest.skip("this SciPy's classes have the metaclass type, which no class may swap")
        calls = self.calls = []

        class Counting(meta):
            def __call__(klass, *args, **kwargs):
                calls.append(1)
                return super().__call__(*args, **kwargs)

        self.cls, self.meta, self.counting = cls, meta, Counting

    def __enter__(self):
        self.cls.__class__ = self.counting
        return self

    def __exit__(self, *exc):
        self.cls.__class__ = self.meta


@pytest.mark.parametrize("op", ["A @ x", "x - t", "q + q", "q.copy()", "2 * x"])
def test_a_metaclass_call_is_made_wherever_scipys_road_makes_it(model, op):
    o = operands(model)
    run = lambda: OPS[op](o)
    first = matrices(run())
    with CountingCall(sp.coo_matrix) as meta:
        ours = matrices(run())
        by_ours = len(meta.calls)
        base = scipys_base_init()
        with um.patch.object(base, "__init__", counting(vars(base)["__init__"], [])):
            scipys = matrices(run())
        by_scipy = len(meta.calls) - by_ours
    assert ours == scipys == first and by_ours == by_scipy
    run()
    assert on_expected_road(run)


# Replacements in place at the first use that SciPy's own road makes (another SciPy function of
# the name, a class or a method of another of SciPy's classes, a metaclass with a __call__),
# each with an operator that meets it: once undone, the road is the expected one.
def replace_at_first_use(key):
    import scipy.linalg
    if key == "scipy.sparse.block_diag bound to linear algebra's":
        return setattr_undone(sp, "block_diag", scipy.linalg.block_diag), "q + q"
    if key == "scipy.sparse.csr_matrix bound to a subclass":
        return setattr_undone(sp, "csr_matrix", type("csr_matrix", (sp.csr_matrix,), {})), "x + y"
    if key == "csr_matrix's tocoo bound to coo_matrix's":
        target = defining_class(sp.csr_matrix, "tocoo")
        return setattr_undone(target, "tocoo", looked_up(sp.coo_matrix, "tocoo")), "x @ Q @ x"
    if key == "a metaclass with a __call__ on coo_matrix":
        counting = CountingCall(sp.coo_matrix).__enter__()
        return (lambda: counting.__exit__()), "q + q"
    raise KeyError(key)


AT_FIRST_USE_REPLACEMENTS = ["scipy.sparse.block_diag bound to linear algebra's",
                             "scipy.sparse.csr_matrix bound to a subclass", "csr_matrix's tocoo bound to coo_matrix's",
                             "a metaclass with a __call__ on coo_matrix"]


def replaced_at_the_first_use(key):
    """In this (new) process: the replacement in place for the first use of every operator,
    then undone; the operators on the expected road afterwards."""
    from quovrapy._problem import Model
    o = operands(Model())
    try:
        undo, op = replace_at_first_use(key)
    except pytest.skip.Exception as skip:
        return {"skip": str(skip)}
    for f in OPS.values():
        attempt(lambda: f(o))
    undo()
    for f in OPS.values():
        f(o)
    return {"off": [k for k, f in OPS.items() if not on_expected_road(lambda: f(o))]}


@pytest.mark.parametrize("key", AT_FIRST_USE_REPLACEMENTS)
def test_a_replacement_scipy_could_make_at_the_first_use_is_undone(run_fresh, key):
    seen = in_fresh_process(run_fresh, f"replaced_at_the_first_use({key!r})")
    if "skip" in seen:
        pytest.skip(seen["skip"])
    assert seen["off"] == []


# ---------------------------------------------------------------- replacements that change the result

def read_only(f):
    def replacement(*args, **kwargs):
        out = f(*args, **kwargs)
        if isinstance(out, np.ndarray):
            out = out.view()
            out.flags.writeable = False
        return out
    return replacement


# A helper of SciPy's constructors, and a replacement that changes what they make.
HELPER_REPLACEMENTS = {
    "get_index_dtype gives int64": ("get_index_dtype", lambda f: lambda *args, **kwargs: np.int64),
    "check_shape gives NumPy integers": (
        "check_shape", lambda f: lambda *args, **kwargs: tuple(np.int64(n) for n in f(*args, **kwargs))),
    "getdata gives read-only arrays": ("getdata", read_only),
    "to_native gives read-only arrays": ("to_native", read_only),
    "getdtype gives float32": ("getdtype", lambda f: lambda *args, **kwargs: np.dtype(np.float32)),
    "upcast gives float32": ("upcast", lambda f: lambda *args, **kwargs: np.dtype(np.float32)),
}
CHANGED_OPS = ["A @ x", "x @ A @ y", "x + y", "x - t", "q + q", "e.copy()", "S @ x"]


def outcome(value):
    """What a result holds, as far as a replaced helper can change it: each stored sparse
    matrix's class, its shape's item types and each array's element type and writeability; or
    the error raised."""
    found = []

    def walk(v):
        if sp.issparse(v):
            arrays = {k: (a.dtype.str, a.flags.writeable) for k, a in vars(v).items() if isinstance(a, np.ndarray)}
            found.append([type(v).__name__, [type(n).__name__ for n in v.shape], sorted(arrays.items())])
        elif isinstance(v, (list, tuple)):
            for item in v:
                walk(item)

    for item in vars(value).values():
        walk(item)
    return found


def helper_replaced(version, key):
    """In this (new) process, SciPy reporting `version` (None: its own): each operator's outcome
    with the helper replaced wherever SciPy's modules bind it, after a first use."""
    if version is not None:
        scipy.__version__ = version
    from quovrapy._problem import Model
    o = operands(Model())
    for op in CHANGED_OPS:
        OPS[op](o)
    name, make = HELPER_REPLACEMENTS[key]
    monkeypatch = MonkeyPatch()
    for module in [m for n, m in list(sys.modules.items()) if n.startswith("scipy.")]:
        original = vars(module).get(name)
        if isinstance(original, types.FunctionType):
            monkeypatch.setattr(module, name, make(original))
    seen = {}
    for op in CHANGED_OPS:
        try:
            seen[op] = outcome(OPS[op](o))
        except Exception as exc:
            seen[op] = [type(exc).__name__, str(exc)]
    monkeypatch.undo()
    return seen


@pytest.mark.parametrize("key", HELPER_REPLACEMENTS)
def test_a_replaced_helper_changes_both_roads_alike(run_fresh, key):
    # SciPy's road is what every construction takes on a SciPy not verified.
    run = lambda version: in_fresh_process(run_fresh, f"helper_replaced({version!r}, {key!r})")
    assert run(None) == run("0.0")
