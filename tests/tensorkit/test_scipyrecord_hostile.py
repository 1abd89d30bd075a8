"""The stand-ins' records and the class comparisons against Python code that runs where they
look names up: a key of a namespace other than a str, whose __eq__ or __hash__ changes what is
being read (put into a module's namespace, or into a class's through its mapping's referent),
and SciPy changed and changed back while a first-use check runs. Each runs in a fresh process,
under Python's debug allocator where the sanitizers are not loaded, so that a freed object read
again fails loudly."""
import os
import textwrap

import pytest


@pytest.fixture
def run_checked(run_fresh):
    def run(code):
        code = textwrap.dedent(PRELUDE) + textwrap.dedent(code)
        old = os.environ.get("PYTHONMALLOC")
        if old != "malloc":  # the sanitizer leg's own allocator
            os.environ["PYTHONMALLOC"] = "debug"
        try:
            return run_fresh(code)
        finally:
            if old is None:
                os.environ.pop("PYTHONMALLOC", None)
            elif old != "malloc":
                os.environ["PYTHONMALLOC"] = old
    return run


PRELUDE = """
    import gc, sys, types
    import numpy as np
    import scipy.sparse as sp
    import scipy.sparse._construct
    from quovrapy._problem import Model
    m = Model(); x = m.addMVar(3); y = m.addMVar(3); m.update()
    A = np.arange(9.0).reshape(3, 3)

    def planted_before(names, name, key):
        # `key` (of name's hash) bound ahead of `name`: a lookup of name compares it first.
        value = names.pop(name)
        names[key] = 0
        names[name] = value
"""


def test_a_record_asked_again_from_a_lookup_of_its_own(run_checked):
    # The key's __eq__, run as the record compares scipy.sparse's names, changes a class the
    # record watches and asks the record again.
    out = run_checked("""
        x + y
        state = {"armed": False, "active": False, "fired": 0}
        class Key:
            def __hash__(self):
                return hash("csr_matrix")
            def __eq__(self, other):
                if state["armed"] and not state["active"]:
                    state["active"] = True
                    state["fired"] += 1
                    try:
                        sp.csr_matrix.added = 1
                        del sp.csr_matrix.added
                        x + y
                        vars(sp)["bound_later"] = object()
                    finally:
                        state["active"] = False
                return False
        names = vars(sp)
        key = Key()
        planted_before(names, "csr_matrix", key)
        state["armed"] = True
        for _ in range(5):
            x + y
        state["armed"] = False
        del names[key]
        print(state["fired"] > 0, (x + y)._matmulparts[0][0].shape)
    """)
    assert out.split() == ["True", "(3,", "6)"]


def test_a_helper_rebound_while_it_is_looked_up(run_checked):
    # Each comparison of the key binds a new function under the helper's name: the one read
    # before is gone.
    out = run_checked("""
        op = lambda: A @ x + y
        op()
        module = scipy.sparse._construct
        name = "_stack_along_minor_axis"
        original = vars(module)[name]
        state = {"armed": False, "active": False, "calls": 0}
        class Key:
            def __hash__(self):
                return hash(name)
            def __eq__(self, other):
                if state["armed"] and not state["active"]:
                    state["active"] = True
                    state["calls"] += 1
                    vars(module)[name] = types.FunctionType(original.__code__, original.__globals__, name,
                                                            original.__defaults__, original.__closure__)
                    state["active"] = False
                return False
        names = vars(module)
        key = Key()
        planted_before(names, name, key)
        state["armed"] = True
        results = [op()._matmulparts[0][0].toarray().tolist() for _ in range(3)]
        state["armed"] = False
        del names[key]
        names[name] = original
        print(state["calls"] > 0, all(r == results[0] for r in results))
    """)
    assert out.split() == ["True", "True"]


def test_a_class_namespace_key_that_removes_the_name_compared(run_checked):
    # Put into a base's namespace before the first use; its __eq__, run as a name added to the
    # class later is compared, removes that name from the class.
    out = run_checked("""
        base = next(c for c in sp.csr_matrix.__mro__ if "check_format" in vars(c))
        added = "added_" + str(len(sys.argv))
        state = {"armed": False}
        class Key:
            def __hash__(self):
                return hash(added)
            def __eq__(self, other):
                if state["armed"]:
                    state["armed"] = False
                    del gc.get_referents(sp.csr_matrix.__dict__)[0][other]
                return False
        key = Key()
        gc.get_referents(base.__dict__)[0][key] = 0
        x + y
        gc.get_referents(sp.csr_matrix.__dict__)[0]["".join(["added_", str(len(sys.argv))])] = 1
        sp.csr_matrix.bump = 1
        del sp.csr_matrix.bump
        state["armed"] = True
        first = (x + y)._matmulparts[0][0].toarray().tolist()
        del gc.get_referents(base.__dict__)[0][key]
        print(first == (x + y)._matmulparts[0][0].toarray().tolist())
    """)
    assert out.split() == ["True"]


def test_a_class_namespace_key_that_removes_itself_when_hashed(run_checked):
    # A copy of the namespace never holds the key: a class holding one is never compared equal.
    out = run_checked("""
        base = next(c for c in sp.csr_matrix.__mro__ if "check_format" in vars(c))
        real = gc.get_referents(base.__dict__)[0]
        state = {"armed": False}
        class Key:
            def __hash__(self):
                if state["armed"]:
                    state["armed"] = False
                    real.pop(self, None)
                return 12345
        real[Key()] = 0
        state["armed"] = True
        x + y
        copies = [d for d in gc.get_objects() if type(d) is dict and "check_format" in d and d is not real]
        print([type(k).__name__ for d in copies for k in d if type(k) is not str])
        sp.csr_matrix.bump = 1
        del sp.csr_matrix.bump
        print((x + y)._matmulparts[0][0].toarray().tolist() == (x + y)._matmulparts[0][0].toarray().tolist())
    """)
    assert out.split() == ["[]", "True"]


def test_scipy_changed_and_changed_back_during_a_first_use_check(run_checked):
    # A trace function replaces a helper of SciPy's constructor while the first use compares
    # the native construction with SciPy's, then puts it back: not a fault of the native road
    # (no SystemError in checked builds), and the check is made again at the next use.
    out = run_checked("""
        import scipy.sparse._sputils as helpers
        sys.path[:0] = [{here!r}]
        from scipy_roads import on_expected_road
        original = helpers.get_index_dtype
        seen = {{"inits": 0}}
        def trace(frame, event, arg):
            code = frame.f_code
            if event == "call" and code.co_name == "__init__" and code.co_filename.endswith("_compressed.py"):
                seen["inits"] += 1
                if seen["inits"] == 6:
                    helpers.get_index_dtype = lambda *a, **k: np.int64
                elif seen["inits"] == 7:
                    helpers.get_index_dtype = original
        sys.settrace(trace)
        try:
            x + y
        finally:
            sys.settrace(None)
            helpers.get_index_dtype = original
        x + y
        print(on_expected_road(lambda: x + y))
    """.format(here=os.path.dirname(os.path.abspath(__file__))))
    assert out.split() == ["True"]


def test_a_class_member_rebound_while_its_class_is_looked_up(run_checked):
    # A key of the module defining _cs_matrix, compared as the record looks the class's name up,
    # binds a new check_format: the one being judged is gone.
    out = run_checked("""
        import scipy.sparse._compressed as compressed
        cs = compressed._cs_matrix
        original = vars(cs)["check_format"]
        def fresh():
            f = types.FunctionType(original.__code__, vars(compressed), "check_format", original.__defaults__,
                                   original.__closure__)
            f.__qualname__ = original.__qualname__
            return f
        state = {"armed": False, "fired": 0}
        class Key:
            def __hash__(self):
                return hash("_cs_matrix")
            def __eq__(self, other):
                if state["armed"] and other == "_cs_matrix":
                    state["fired"] += 1
                    cs.check_format = fresh()
                return False
        names = vars(compressed)
        key = Key()
        planted_before(names, "_cs_matrix", key)
        cs.check_format = fresh()
        state["armed"] = True
        first = (A @ x)._matmulparts[0][0].toarray().tolist()
        state["armed"] = False
        del names[key]
        cs.check_format = original
        print(state["fired"] > 0, first == A.tolist())
    """)
    assert out.split() == ["True", "True"]


def test_a_class_member_removed_while_the_class_is_judged(run_checked):
    # A key of SciPy's helpers module, compared as a member's module is asked which classes it
    # binds, removes members from the class being judged at its first use.
    out = run_checked("""
        import scipy.sparse._compressed as compressed
        import scipy.sparse._sputils as helpers
        cs = compressed._cs_matrix
        real = gc.get_referents(cs.__dict__)[0]
        real["".join(["planted_", "member"])] = types.FunctionType((lambda self: None).__code__, vars(helpers), "f")
        state = {"armed": False, "fired": 0}
        class Key:
            def __hash__(self):
                return hash("_cs_matrix")
            def __eq__(self, other):
                if state["armed"]:
                    state["armed"] = False
                    state["fired"] += 1
                    for k in [k for k in real if isinstance(k, str) and k.startswith("planted_")]:
                        del real[k]
                return False
        key = Key()
        vars(helpers)[key] = 0
        state["armed"] = True
        r = x + y
        del vars(helpers)[key]
        print(state["fired"] > 0, type(r).__name__)
    """)
    assert out.split() == ["True", "MLinExpr"]
