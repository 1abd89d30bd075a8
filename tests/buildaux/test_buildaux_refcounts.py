"""Every entry point of quovrapy._buildaux, repeated on its success and error paths, keeps the
reference counts of its arguments and does not grow memory (see the no_leaks fixture)."""
import sys
import types

import numpy as np
import pytest

import quovrapy._buildaux as ba
import quovrapy._tensorkit as tk
from quovrapy._nucleus import LinExpr, QuadExpr
from matrix_builders import compact_mlinexpr, compact_mquadexpr, object_array, one_element_handle


@pytest.fixture
def ctx(model, elements):
    x, y = model.addVar(), model.addVar()
    v = model.addMVar((2, 3))
    model.update()
    return types.SimpleNamespace(
        model=model, x=x, y=y, v=v, e=elements, coldata=np.arange(20.0), le=x + x + 1, qe=x * y + y,
        full=tk.MLinExpr(object_array([x + 1, y - 2])), bad=tk.MLinExpr(object_array([x + 1, 2 * y])),
        compact=compact_mlinexpr([x], [1.0]),
        mq=tk.MQuadExpr(qearr=object_array([x * y]), ndle=tk.MLinExpr(object_array([LinExpr(y)]))),
        cmq=compact_mquadexpr(x, y, compact_mlinexpr([x], [0.0], ())),
        code=(lambda p: (lambda: p))(1).__code__, name="".join(["element", "name"]), shape=(2, 3))


def genexpr_keys():
    g = (a + b for a in range(2) for b in range(2))
    key = ba._genexpr_key(g)
    next(g)
    h = (2 * a for a in range(2))
    single = ba._genexpr_key(h)
    next(h)
    return key(), single()


CASES = {
    "simpleexpr": lambda c: ([lambda: ba._simpleexpr(3), lambda: ba._simpleexpr(c.x), lambda: ba._simpleexpr(c.le),
                              lambda: ba._simpleexpr(c.qe), lambda: ba._simpleexpr(QuadExpr(c.le)),
                              lambda: ba._simpleexpr(c.v[0, :1]), lambda: ba._simpleexpr(c.compact),
                              lambda: ba._simpleexpr(c.mq)], [c.x, c.le, c.qe]),
    "simpleexpr-errors": lambda c: ([lambda: ba._simpleexpr("s"), lambda: ba._simpleexpr(c.v),
                                     lambda: ba._simpleexpr(c.cmq)], [c.v]),
    "extract": lambda c: ([lambda: ba._extract_varlike_cindex(c.x, c.model),
                           lambda: ba._extract_constrlike_cindex(one_element_handle(tk.MConstr, c.e["constr"]["in"])),
                           lambda: ba._extract_soslike_cindex(c.e["sos"]["in"], c.model)],
                          [c.x, c.model, c.e["sos"]["in"]]),
    "extract-errors": lambda c: ([lambda: ba._extract_varlike_cindex(c.e["var"]["pending"], c.model),
                                  lambda: ba._extract_qconstrlike_cindex(c.e["qconstr"]["removed"]),
                                  lambda: ba._extract_genconstrlike_cindex(c.name),
                                  lambda: ba._extract_soslike_cindex(c.v[0, 0])],
                                 [c.e["var"]["pending"], c.name]),
    "convert": lambda c: ([lambda: ba._convert_mle_to_predvar_predval(c.full),
                           lambda: ba._convert_mle_to_predvar_predval(c.bad),
                           lambda: ba._convert_mle_to_predvar_predval(c.compact)], [c.full, c.full._learr, c.x]),
    "coldata": lambda c: ([lambda: ba._map_coldata_to_vars(c.coldata, c.x),
                           lambda: ba._map_coldata_to_vars(c.coldata, c.v, float),
                           lambda: ba._map_coldata_to_vars(c.coldata, [c.x, c.y]),
                           lambda: ba._map_coldata_to_vars(c.coldata, {"a": c.v, "b": c.v[0]})],
                          [c.coldata, c.x, c.v]),
    "coldata-errors": lambda c: ([lambda: ba._map_coldata_to_vars(c.coldata, c.e["var"]["pending"]),
                                  lambda: ba._map_coldata_to_vars(c.coldata, [c.v, c.x]),
                                  lambda: ba._map_coldata_to_vars(c.coldata, {"r": c.e["var"]["removed"]})],
                                 [c.coldata, c.x]),
    "names": lambda c: ([lambda: ba._indexname(c.name, (1, 2)), lambda: ba._indexname(c.name, 5),
                         lambda: ba._indexname(c.name, "ab"), lambda: ba._indexname("", 1),
                         lambda: ba._nd_indexed_names(c.name, c.shape), lambda: ba._nd_indexed_names(c.name, (1, 4)),
                         lambda: ba._nd_indexed_names(c.name, ()), lambda: ba._nd_indexed_names(7, c.shape),
                         lambda: ba._nd_indexed_names(c.name, []), lambda: ba.simplify_tuple(c.shape),
                         lambda: ba.simplify_tuple((c.name,))], [c.name, c.shape]),
    "instructions": lambda c: ([lambda: list(ba._instruction_argvals(c.code)),
                                lambda: list(ba._instruction_argvals(5)), genexpr_keys,
                                lambda: ba._genexpr_key(c.name)], [c.code, c.name]),
    "listify": lambda c: ([lambda: ba._listify(2, [(c.name, 1)], lb={(0, c.name, 1): 5}).listify("lb", 0),
                           lambda: ba._listify(3, obj=[[1], [2, 3]]).listify("obj", None),
                           lambda: ba._listify(2, name=c.name).listify("name", 0),
                           lambda: ba._listify(), lambda: ba._listify(True),
                           lambda: ba._listify(1).flatten(5)], [c.name]),
    "bitvector": lambda c: ([lambda: ba._wheres_bitvector([1, 70, 3]), lambda: ba._wheres_bitvector([-1]),
                             lambda: ba._wheres_bitvector([2.0])], []),
}


@pytest.mark.parametrize("case", CASES)
def test_entry_points_keep_references_and_memory(ctx, no_leaks, case):
    calls, watched = CASES[case](ctx)

    def call_all():
        for f in calls:
            try:
                f()
            except Exception:
                pass

    no_leaks(call_all, *watched)
