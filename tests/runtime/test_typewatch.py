"""rt::TypeWatch: a class recorded after a full comparison is reported unchanged until it, or
a class it inherits from, is modified; then until it is recorded again. Also where the
interpreter's type watchers cannot watch it: without a version tag left, or without a watcher id."""
import sys

import pytest

from quovrapy import _rtprobe as probe


def make_classes():
    class Base:
        pass

    class Middle(Base):
        pass

    class Leaf(Middle):
        def method(self):
            return 1

    return Base, Middle, Leaf


def unset(cls, name):
    return lambda: delattr(cls, name)


MODIFICATIONS = {
    "attribute set on the class": lambda B, M, L: setattr(L, "extra", 1),
    "method replaced": lambda B, M, L: setattr(L, "method", lambda self: 2),
    "method deleted": lambda B, M, L: delattr(L, "method"),
    "attribute set on the base": lambda B, M, L: setattr(B, "extra", 1),
    "attribute set on the direct base": lambda B, M, L: setattr(M, "__len__", lambda self: 0),
    "bases reassigned": lambda B, M, L: setattr(L, "__bases__", (Base2,)),
}


class Base2:
    pass


def spend_version_tags(cls):
    """Modifies cls and looks it up until it has used a thousand version tags: an interpreter
    that limits them per class (3.13) gives it none after that, and calls no type watcher for it."""
    for i in range(1100):
        cls.spent = i
        cls.spent
    del cls.spent
    if sys.version_info >= (3, 13):
        assert probe.version_tag(cls) == 0  # the case really met


@pytest.mark.parametrize("spent", [None, "Leaf", "Base"], ids=["tags left", "leaf out of tags", "base out of tags"])
@pytest.mark.parametrize("modify", MODIFICATIONS.values(), ids=list(MODIFICATIONS))
def test_a_modification_is_seen_until_recorded_again(modify, spent):
    B, M, L = make_classes()
    if spent:
        spend_version_tags({"Leaf": L, "Base": B}[spent])
    # New values: a value set again over itself leaves a namespace as it was (Base2 is shared).
    steps = [lambda: modify(B, M, L), lambda: setattr(L, "again", object()), None,
             lambda: setattr(L.__base__, "third", object()), None]
    assert probe.watch_steps([L], steps) == [(True,), (False,), (False,), (True,), (False,), (True,)]


def test_other_classes_and_subclasses_leave_it_unchanged():
    B, M, L = make_classes()
    other = type("Other", (), {})
    steps = [lambda: setattr(other, "x", 1), lambda: setattr(L, "x", 1), lambda: setattr(M, "y", 1)]
    # Watches of Base, Middle, Leaf: a subclass changed leaves its bases as they were.
    assert probe.watch_steps([B, M, L], steps) == [
        (True, True, True), (True, True, True), (True, True, False), (True, False, False)]


def test_watches_of_one_class_are_independent():
    B, M, L = make_classes()
    # Two watches of Leaf and one of Base; one of Leaf's is dropped, the other still sees changes.
    steps = [0, lambda: setattr(L, "x", 1), None, lambda: setattr(B, "x", 1), 2]
    assert probe.watch_steps([L, L, B], steps) == [
        (True, True, True), (None, True, True), (None, False, True), (None, True, True), (None, False, False),
        (None, False, None)]


def test_without_a_watcher_id_modifications_are_still_seen(fresh):
    out = fresh("""
        from quovrapy import _rtprobe as probe
        taken = probe.take_type_watchers()
        class A:
            pass
        class B(A):
            pass
        print(taken, probe.watch_steps([B], [lambda: setattr(A, "x", 1), None, lambda: setattr(B, "y", 1)]))
    """)
    taken, _, rows = out.partition(" ")
    assert (int(taken) > 0) == (sys.version_info >= (3, 12))  # version tags alone need no id
    assert rows.strip() == "[(True,), (False,), (True,), (False,)]"


REISSUED_AFTER = {
    "attribute set on the class": "Leaf.added = 1",
    "attribute set on the base": "Base.added = 1",
    "bases reassigned": "Leaf.__bases__ = (Other,)",
}


@pytest.mark.parametrize("modification", REISSUED_AFTER.values(), ids=list(REISSUED_AFTER))
def test_a_reissued_version_tag_is_no_unchanged_class(fresh, modification):
    # 3.10 restarts the tag numbering when the type cache is cleared: the modified class is led
    # to its old tag again (the tags between spent on another class), and must still be compared.
    out = fresh("""
        from quovrapy import _rtprobe as probe
        class Base:
            pass
        class Other:
            pass
        class Leaf(Base):
            pass
        tag = probe.version_tag
        seen = {}
        def modify():
            seen["old"] = tag(Leaf)
            sys._clear_type_cache()
            %s
        def lead_back():
            class Spender:
                pass
            for _ in range(seen["old"]):
                if tag(Spender) >= seen["old"] - 1:
                    break
                Spender.x = 1
                Spender.x
            getattr(Leaf, "no_such_name", None)
            seen["new"] = tag(Leaf)
        print(probe.watch_steps([Leaf], [modify, lead_back]), seen["new"] == seen["old"])
    """ % modification)
    rows, reissued = out.rsplit(" ", 1)
    assert rows == "[(True,), (False,), (False,)]"
    assert reissued.strip() == str(sys.version_info < (3, 11))  # the case really met on 3.10
