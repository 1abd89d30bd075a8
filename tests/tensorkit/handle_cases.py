"""What the tests of the matrix handles share: the three constraint handle classes and what
tells them apart, new constraint elements of each kind, and library calls refused on request."""
import quovrapy._standin as standin


# The three constraint handle classes and what tells them apart.
CONSTR_KINDS = {
    "MConstr": dict(array="_constrarr", element="Constr", index="_rowno", count="_numrows", typeenum=2,
                    arg="constrarr", listarg="constrlist"),
    "MQConstr": dict(array="_qconstrarr", element="QConstr", index="_qconstrno", count="_numqconstrs", typeenum=4,
                     arg="qconstrarr", listarg="qconstrlist"),
    "MGenConstr": dict(array="_constrarr", element="GenConstr", index="_genconstrno", count=None, typeenum=5,
                       arg="constrarr", listarg="genconstrlist"),
}


def add_constr_elements(model, kind, n):
    """n new elements of the kind's element class (pending until model.update())."""
    from quovrapy._nucleus import NLExpr
    x = model.addMVar(n)
    v = x._vararr
    if kind == "MConstr":
        return model.addConstr(x <= 1.0).tolist()
    if kind == "MQConstr":
        return model.addConstr(x <= v[0] * v[0]).tolist()
    return [model.addGenConstrNL(v[i], NLExpr._from_var(v[0])) for i in range(n)]


def after_failure(function, call):
    """call(handle) with the next call of the library `function` refused (status 10005)."""
    def refused(handle):
        standin.fail_next(function, 10005, "refused")
        return call(handle)

    return refused
