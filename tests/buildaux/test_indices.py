"""Solver indices of element handles (the _extract_*_cindex family): the index of an element
in the model, and the refusal of pending, removed and foreign elements."""
import numpy as np
import pytest

import quovrapy._buildaux as ba
import quovrapy._tensorkit as tk
from quovrapy._nucleus import QuovraError
from quovrapy._problem import Model
from quovrapy._qvr import QVR
from matrix_builders import one_element_handle

# kind -> (function, matrix class or None, text after the object in the TypeError, not-in-model text)
KINDS = {
    "var": (ba._extract_varlike_cindex, tk.MVar, " is not a variable", "Variable not in model"),
    "constr": (ba._extract_constrlike_cindex, tk.MConstr, " is not a constraint", "Constraint not in model"),
    "qconstr": (ba._extract_qconstrlike_cindex, tk.MQConstr, " is not a quadratic constraint",
                "Constraint not in model"),
    "genconstr": (ba._extract_genconstrlike_cindex, tk.MGenConstr, " is not a general constraint",
                  "General constraint not in model"),
    "sos": (ba._extract_soslike_cindex, None, " is not an SOS", "SOS not in model"),
}


class AskedModel:
    """A model object that answers _owns with a fixed value and records what it was asked."""

    def __init__(self, answer):
        self.answer, self.asked = answer, []

    def _owns(self, obj):
        self.asked.append(obj)
        return self.answer


def matrix_of(kind, element):
    if kind == "var":
        return tk.MVar(np.array([element], dtype=object))
    return one_element_handle(KINDS[kind][1], element)


@pytest.mark.parametrize("kind", KINDS)
def test_elements_in_the_model_give_their_index(kind, elements, model):
    func, matrix_cls = KINDS[kind][:2]
    e = elements[kind]["in"]
    assert func(e) == e.__cindex__() >= 0
    assert func(e, model) == e.__cindex__()
    assert func(source=e, model=None) == e.__cindex__()
    if matrix_cls is not None:
        assert func(matrix_of(kind, e), model) == e.__cindex__()


@pytest.mark.parametrize("state", ["pending", "removed"])
@pytest.mark.parametrize("kind", KINDS)
def test_pending_and_removed_elements_are_refused(kind, state, elements, model):
    func, _, _, text = KINDS[kind]
    for m in (None, model):
        with pytest.raises(QuovraError) as e:
            func(elements[kind][state], m)
        assert e.value.args == (QVR.ERROR_NOT_IN_MODEL, text)


@pytest.mark.parametrize("kind", KINDS)
def test_elements_of_another_model_are_refused(kind, elements):
    func, _, _, text = KINDS[kind]
    other = Model()
    try:
        with pytest.raises(QuovraError) as e:
            func(elements[kind]["in"], other)
        assert e.value.args == (QVR.ERROR_NOT_IN_MODEL, text)
    finally:
        other.dispose()


@pytest.mark.parametrize("kind,asked_for_pending", [("var", True), ("constr", False), ("qconstr", False),
                                                    ("genconstr", False), ("sos", False)])
def test_only_variables_ask_the_model_about_a_pending_element(kind, asked_for_pending, elements):
    func = KINDS[kind][0]
    pending, placed = elements[kind]["pending"], elements[kind]["in"]
    m = AskedModel(True)
    with pytest.raises(QuovraError):
        func(pending, m)
    assert m.asked == ([pending] if asked_for_pending else [])
    assert func(placed, m) == placed.__cindex__() and m.asked[-1] is placed


def test_the_model_is_asked_about_the_element_not_the_matrix_handle(elements, model):
    e = elements["constr"]["in"]
    m = AskedModel(False)
    with pytest.raises(QuovraError):
        ba._extract_constrlike_cindex(one_element_handle(tk.MConstr, e), m)
    assert m.asked == [e]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("source,shown", [("abc", "abc"), (5, "5"), (None, "None")])
def test_other_objects_are_a_type_error(kind, source, shown):
    func, _, suffix, _ = KINDS[kind]
    with pytest.raises(TypeError) as e:
        func(source)
    assert str(e.value) == shown + suffix


def test_wrong_kinds_and_sizes(elements, model):
    var, constr = elements["var"]["in"], elements["constr"]["in"]
    with pytest.raises(TypeError, match=" is not a constraint$"):
        ba._extract_constrlike_cindex(var)
    with pytest.raises(TypeError, match=" is not an SOS$"):
        ba._extract_soslike_cindex(one_element_handle(tk.MConstr, constr))
    with pytest.raises(TypeError, match=" is not an SOS$"):
        ba._extract_soslike_cindex(model.addMVar(1))
    with pytest.raises(ValueError):
        ba._extract_varlike_cindex(model.addMVar(2))
