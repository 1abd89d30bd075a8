/* quovrapy._standin_trees - expression trees and scalar nonlinear expressions of the platform
 * stand-in, as native types (the matrix module builds one or more per array element).
 *
 * Owns: ExprTreeBase (op, children, value, var; fixed once built) with the tree builders and
 * the tree of a linear expression, and NLExprBase (its tree in `_root`) with its
 * constructors and copy. The core module's _ExprTree and NLExpr derive from them and add the
 * general rules (term iterators, coercion, operators, text, evaluation) in Python; they are
 * registered with `_register`, so that the builders make instances of those classes.
 * Does not own: the expression rules (Python, in _nucleus) or the LinExpr type (read here
 * through its stored fields, interfaces/exprlayout.h).
 *
 * Collector tracking: a node holds its children inline (no tuple of its own) and, once built,
 * never changes. A node whose parts are all atomic (numbers, strings, untracked nodes,
 * untracked variable handles) can never be part of a cycle and is left untracked, as CPython
 * leaves tuples of atoms; so is an NLExpr whose tree is. Storing anything else into `_root`
 * tracks the NLExpr. Instances of subclasses that add fields (a __dict__) stay tracked.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cstddef>

#include "exprlayout.h"

namespace {

struct TreeObject {
    PyObject_VAR_HEAD    /* ob_size: the number of children */
    PyObject *op;        /* str: "var", "const", "plus", "minus", "multiply", ... */
    PyObject *value;     /* float of a "const" leaf, else None */
    PyObject *var;       /* the variable of a "var" leaf, else None */
    PyObject *children[1]; /* the child trees, exactly as given (ob_size of them) */
};

struct NLExprObject {
    PyObject_HEAD
    PyObject *root;
};

PyTypeObject ExprTreeBase_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject NLExprBase_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

/* The classes of _nucleus (owned references once registered). */
PyTypeObject *tree_type = &ExprTreeBase_Type;
PyTypeObject *nlexpr_type = &NLExprBase_Type;
PyTypeObject *linexpr_type = nullptr;
PyTypeObject *var_type = nullptr;

PyObject *op_var, *op_const, *op_plus, *op_minus, *op_multiply, *op_divide, *op_pow, *op_square, *op_uminus;

/* ------------------------------------------------------------------ collector tracking */

/* Whether `o` can never be part of a reference cycle: no collector object, a tree left
 * untracked (fixed once built, so it stays so) or a variable handle the collector does not
 * track (its fields hold no container). Exact types first: this runs for every new node. */
bool is_atomic(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    if (t == tree_type || t == var_type) return !PyObject_GC_IsTracked(o);
    if (!PyType_HasFeature(t, Py_TPFLAGS_HAVE_GC)) return true;
    if (PyObject_GC_IsTracked(o)) return false;
    return PyType_IsSubtype(t, &ExprTreeBase_Type) || (var_type && PyType_IsSubtype(t, var_type));
}

/* Whether instances of `type` hold only the base's fields: no __dict__ through which
 * Python code could attach anything, no weak-reference list. */
bool adds_no_fields(PyTypeObject *type, PyTypeObject *base) {
    return type->tp_dictoffset == 0 && type->tp_weaklistoffset == 0 && type->tp_basicsize == base->tp_basicsize;
}

/* ------------------------------------------------------------------ trees */

/* A new node of `type` holding new references to `op`, the `n` children, `value` (NULL: None)
 * and `var` (NULL: None); tracked by the collector only when it could be part of a cycle. */
PyObject *make_tree(PyTypeObject *type, PyObject *op, PyObject *const *children, Py_ssize_t n, PyObject *value,
                    PyObject *var) {
    bool plain = adds_no_fields(type, &ExprTreeBase_Type);
    /* Allocated untracked and filled before the collector may see it; others as their type does. */
    TreeObject *t = plain ? PyObject_GC_NewVar(TreeObject, type, n)
                          : reinterpret_cast<TreeObject *>(type->tp_alloc(type, n));
    if (!t) return nullptr;
    t->op = Py_NewRef(op);
    t->value = Py_NewRef(value ? value : Py_None);
    t->var = Py_NewRef(var ? var : Py_None);
    bool atomic = plain && is_atomic(t->op) && is_atomic(t->value) && is_atomic(t->var);
    for (Py_ssize_t i = 0; i < n; i++) {
        t->children[i] = Py_NewRef(children[i]);
        atomic = atomic && is_atomic(children[i]);
    }
    auto *o = reinterpret_cast<PyObject *>(t);
    if (plain && !atomic) PyObject_GC_Track(o);
    return o;
}

PyObject *new_tree(PyObject *op, PyObject *const *children, Py_ssize_t n, PyObject *value, PyObject *var) {
    return make_tree(tree_type, op, children, n, value, var);
}

PyObject *const_leaf(PyObject *value /* stolen */) {
    if (!value) return nullptr;
    PyObject *t = new_tree(op_const, nullptr, 0, value, nullptr);
    Py_DECREF(value);
    return t;
}

bool expect_args(const char *name, Py_ssize_t given, Py_ssize_t wanted) {
    if (given == wanted) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd argument%s (%zd given)", name, wanted,
                 wanted == 1 ? "" : "s", given);
    return false;
}

PyObject *var_tree(PyObject *var) { return new_tree(op_var, nullptr, 0, nullptr, var); }
PyObject *constant_tree(PyObject *v) { return const_leaf(PyNumber_Float(v)); } /* float(v) */
PyObject *number_tree(double v) { return const_leaf(PyFloat_FromDouble(v)); }

PyObject *tree_from_var(PyObject *, PyObject *const *args, Py_ssize_t n) {
    return expect_args("_from_var", n, 1) ? var_tree(args[0]) : nullptr;
}
PyObject *tree_from_constant(PyObject *, PyObject *const *args, Py_ssize_t n) {
    return expect_args("_from_constant", n, 1) ? constant_tree(args[0]) : nullptr;
}
PyObject *tree_from_plus(PyObject *, PyObject *const *args, Py_ssize_t n) {
    return new_tree(op_plus, args, n, nullptr, nullptr);
}

PyObject *node(PyObject *op, const char *name, PyObject *const *args, Py_ssize_t n, Py_ssize_t arity) {
    return expect_args(name, n, arity) ? new_tree(op, args, n, nullptr, nullptr) : nullptr;
}
PyObject *tree_from_minus(PyObject *, PyObject *const *a, Py_ssize_t n) { return node(op_minus, "_from_minus", a, n, 2); }
PyObject *tree_from_multiply(PyObject *, PyObject *const *a, Py_ssize_t n) {
    return node(op_multiply, "_from_multiply", a, n, 2);
}
PyObject *tree_from_divide(PyObject *, PyObject *const *a, Py_ssize_t n) { return node(op_divide, "_from_divide", a, n, 2); }
PyObject *tree_from_pow(PyObject *, PyObject *const *a, Py_ssize_t n) { return node(op_pow, "_from_pow", a, n, 2); }
PyObject *tree_from_square(PyObject *, PyObject *const *a, Py_ssize_t n) { return node(op_square, "_from_square", a, n, 1); }
PyObject *tree_from_uminus(PyObject *, PyObject *const *a, Py_ssize_t n) { return node(op_uminus, "_from_uminus", a, n, 1); }

/* One term of a linear expression: the variable's leaf, times a constant unless it is 1. */
PyObject *linear_term(double coeff, PyObject *var) {
    PyObject *v = var_tree(var);
    if (!v || coeff == 1.0) return v;
    PyObject *c = number_tree(coeff);
    PyObject *term = nullptr;
    if (c) {
        PyObject *factors[] = {c, v};
        term = new_tree(op_multiply, factors, 2, nullptr, nullptr);
        Py_DECREF(c);
    }
    Py_DECREF(v);
    return term;
}

/* The tree of term k of the term lists (k within both). */
PyObject *term_at(PyObject *coeffs, PyObject *vars, Py_ssize_t k) {
    PyObject *c = Py_NewRef(PyList_GET_ITEM(coeffs, k)), *v = Py_NewRef(PyList_GET_ITEM(vars, k));
    double coeff = PyFloat_AsDouble(c); /* may run __float__: items are held */
    PyObject *term = coeff == -1.0 && PyErr_Occurred() ? nullptr : linear_term(coeff, v);
    Py_DECREF(c);
    Py_DECREF(v);
    return term;
}

/* The tree of a LinExpr: its terms (and its constant unless 0) joined: none gives the constant
 * 0, one stands alone, more go under one sum. The same rule as _ExprTree._linexpr_terms. */
PyObject *tree_from_linexpr(PyObject *, PyObject *const *args, Py_ssize_t n) {
    if (!expect_args("_from_linexpr", n, 1)) return nullptr;
    PyObject *le = args[0];
    if (!linexpr_type || !PyObject_TypeCheck(le, linexpr_type) ||
        Py_TYPE(le)->tp_basicsize < static_cast<Py_ssize_t>(sizeof(LinExprObject))) {
        PyErr_Format(PyExc_TypeError, "cannot convert %.200s to an expression tree", Py_TYPE(le)->tp_name);
        return nullptr;
    }
    PyObject *flat = Py_NewRef(le);
    if (reinterpret_cast<LinExprObject *>(le)->pending != Py_None) { /* read a merged copy */
        Py_SETREF(flat, PyObject_CallMethod(le, "copy", nullptr));
        if (!flat) return nullptr;
    }
    auto *src = reinterpret_cast<LinExprObject *>(flat);
    PyObject *coeffs = Py_NewRef(src->coeffs), *vars = Py_NewRef(src->vars);
    double constant = src->constant;
    PyObject *terms = nullptr, *result = nullptr;
    if (!PyList_Check(coeffs) || !PyList_Check(vars) || PyList_GET_SIZE(coeffs) != PyList_GET_SIZE(vars)) {
        PyErr_SetString(PyExc_ValueError, "LinExpr: coefficient and variable lists differ");
        goto done;
    }
    if (PyList_GET_SIZE(coeffs) + (constant != 0.0) <= 1) { /* at most one term: no list, no sum */
        result = PyList_GET_SIZE(coeffs) ? term_at(coeffs, vars, 0) : number_tree(constant);
        goto done;
    }
    if (!(terms = PyList_New(0))) goto done;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(coeffs) && k < PyList_GET_SIZE(vars); k++) {
        PyObject *term = term_at(coeffs, vars, k);
        if (!term || PyList_Append(terms, term) < 0) {
            Py_XDECREF(term);
            goto done;
        }
        Py_DECREF(term);
    }
    if (constant != 0.0) {
        PyObject *c = number_tree(constant);
        if (!c || PyList_Append(terms, c) < 0) {
            Py_XDECREF(c);
            goto done;
        }
        Py_DECREF(c);
    }
    /* Code run by __float__ may have shortened the lists meanwhile. */
    if (PyList_GET_SIZE(terms) == 0)
        result = number_tree(0.0);
    else if (PyList_GET_SIZE(terms) == 1)
        result = Py_NewRef(PyList_GET_ITEM(terms, 0));
    else
        result = new_tree(op_plus, PySequence_Fast_ITEMS(terms), PyList_GET_SIZE(terms), nullptr, nullptr);
done:
    Py_XDECREF(terms);
    Py_DECREF(coeffs);
    Py_DECREF(vars);
    Py_DECREF(flat);
    return result;
}

PyObject *tree_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"op", "children", "value", "var", nullptr};
    PyObject *op, *children = nullptr, *value = Py_None, *var = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "U|OOO:_ExprTree", const_cast<char **>(kwlist), &op, &children,
                                     &value, &var))
        return nullptr;
    PyObject *kids = children ? PySequence_Tuple(children) : PyTuple_New(0);
    if (!kids) return nullptr;
    PyObject *t = make_tree(type, op, PySequence_Fast_ITEMS(kids), PyTuple_GET_SIZE(kids), value, var);
    Py_DECREF(kids);
    return t;
}

PyObject *tree_get_children(PyObject *self, void *) {
    auto *t = reinterpret_cast<TreeObject *>(self);
    PyObject *children = PyTuple_New(Py_SIZE(t));
    if (!children) return nullptr;
    for (Py_ssize_t i = 0; i < Py_SIZE(t); i++) PyTuple_SET_ITEM(children, i, Py_NewRef(t->children[i]));
    return children;
}

int tree_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *t = reinterpret_cast<TreeObject *>(self);
    for (Py_ssize_t i = 0; i < Py_SIZE(t); i++) Py_VISIT(t->children[i]);
    Py_VISIT(t->value);
    Py_VISIT(t->var);
    return 0;
}

/* Breaking a cycle leaves None in every field but the operation, children included: the
 * number of children never changes (it also places the __dict__ of a subclass's node). */
int tree_clear(PyObject *self) {
    auto *t = reinterpret_cast<TreeObject *>(self);
    for (Py_ssize_t i = 0; i < Py_SIZE(t); i++) Py_XSETREF(t->children[i], Py_NewRef(Py_None));
    Py_XSETREF(t->value, Py_NewRef(Py_None));
    Py_XSETREF(t->var, Py_NewRef(Py_None));
    return 0;
}

void tree_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, tree_dealloc) /* trees nest as deep as in-place updates go */
    auto *t = reinterpret_cast<TreeObject *>(self);
    for (Py_ssize_t i = 0; i < Py_SIZE(t); i++) Py_CLEAR(t->children[i]);
    Py_CLEAR(t->op);
    Py_CLEAR(t->value);
    Py_CLEAR(t->var);
    Py_TYPE(self)->tp_free(self);
    Py_TRASHCAN_END
}

PyMemberDef tree_members[] = {
    {"op", T_OBJECT, offsetof(TreeObject, op), READONLY, "The operation of this node."},
    {"value", T_OBJECT, offsetof(TreeObject, value), READONLY, "The value of a constant leaf."},
    {"var", T_OBJECT, offsetof(TreeObject, var), READONLY, "The variable of a variable leaf."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef tree_getset[] = {
    {"children", tree_get_children, nullptr, "The child trees, in order (a new tuple).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#define TREE_BUILDER(name, doc) {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tree##name)), \
                                 METH_FASTCALL | METH_STATIC, doc}
PyMethodDef tree_methods[] = {
    TREE_BUILDER(_from_var, "A variable leaf."),
    TREE_BUILDER(_from_constant, "A constant leaf holding float(v)."),
    TREE_BUILDER(_from_plus, "One sum node over all the trees given (none included)."),
    TREE_BUILDER(_from_minus, "a - b"),
    TREE_BUILDER(_from_multiply, "a * b"),
    TREE_BUILDER(_from_divide, "a / b"),
    TREE_BUILDER(_from_pow, "base ** exponent"),
    TREE_BUILDER(_from_square, "t squared"),
    TREE_BUILDER(_from_uminus, "-t"),
    TREE_BUILDER(_from_linexpr, "The tree of a LinExpr."),
    {nullptr, nullptr, 0, nullptr},
};
#undef TREE_BUILDER

/* ------------------------------------------------------------------ NLExpr */

PyObject *new_nlexpr(PyTypeObject *type, PyObject *root /* stolen */) {
    if (!root) return nullptr;
    bool plain = adds_no_fields(type, &NLExprBase_Type);
    auto *e = plain ? PyObject_GC_New(NLExprObject, type) : reinterpret_cast<NLExprObject *>(type->tp_alloc(type, 0));
    if (!e) {
        Py_DECREF(root);
        return nullptr;
    }
    e->root = root;
    if (plain && !is_atomic(root)) PyObject_GC_Track(e);
    return reinterpret_cast<PyObject *>(e);
}

PyObject *nlexpr_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    if (!kwds && PyTuple_GET_SIZE(args) == 1 && PyTuple_GET_ITEM(args, 0) != Py_None) /* NLExpr(tree), per element */
        return new_nlexpr(type, Py_NewRef(PyTuple_GET_ITEM(args, 0)));
    static const char *kwlist[] = {"tree", nullptr};
    PyObject *tree = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:NLExpr", const_cast<char **>(kwlist), &tree)) return nullptr;
    return new_nlexpr(type, tree == Py_None ? number_tree(0.0) : Py_NewRef(tree));
}

/* NLExpr(tree) without the argument tuple a class call builds: the matrix module wraps every
 * element's tree this way. Set on the registered class only (a class slot no subclass
 * inherits); anything but one positional tree, or a class whose __new__ or __init__ was
 * replaced since, takes the ordinary class call. */
PyObject *nlexpr_vectorcall(PyObject *cls, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    if (n == 1 && !kwnames && args[0] != Py_None && type->tp_new == nlexpr_new &&
        type->tp_init == PyBaseObject_Type.tp_init)
        return new_nlexpr(type, Py_NewRef(args[0]));
    PyObject *argtuple = PyTuple_New(n), *kwargs = nullptr, *result = nullptr;
    if (!argtuple) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) PyTuple_SET_ITEM(argtuple, i, Py_NewRef(args[i]));
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw && !(kwargs = PyDict_New())) goto done;
    for (Py_ssize_t i = 0; i < nkw; i++)
        if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, i), args[n + i]) < 0) goto done;
    result = PyType_Type.tp_call(cls, argtuple, kwargs);
done:
    Py_DECREF(argtuple);
    Py_XDECREF(kwargs);
    return result;
}

PyObject *nlexpr_copy(PyObject *self, PyObject *) {
    return new_nlexpr(nlexpr_type, Py_NewRef(reinterpret_cast<NLExprObject *>(self)->root));
}

PyObject *nlexpr_from_var(PyObject *, PyObject *const *args, Py_ssize_t n) {
    if (!expect_args("_from_var", n, 1)) return nullptr;
    return new_nlexpr(nlexpr_type, var_tree(args[0]));
}

PyObject *nlexpr_from_constant(PyObject *, PyObject *const *args, Py_ssize_t n) {
    if (!expect_args("_from_constant", n, 1)) return nullptr;
    return new_nlexpr(nlexpr_type, constant_tree(args[0]));
}

/* One sum over the trees of the expressions given. */
PyObject *nlexpr_from_plus(PyObject *, PyObject *const *args, Py_ssize_t n) {
    PyObject *children = PyTuple_New(n);
    if (!children) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *root = PyObject_GetAttrString(args[i], "_root");
        if (!root) {
            Py_DECREF(children);
            return nullptr;
        }
        PyTuple_SET_ITEM(children, i, root);
    }
    PyObject *sum = new_tree(op_plus, PySequence_Fast_ITEMS(children), n, nullptr, nullptr);
    Py_DECREF(children);
    return new_nlexpr(nlexpr_type, sum);
}

PyObject *nlexpr_get_root(PyObject *self, void *) { return Py_NewRef(reinterpret_cast<NLExprObject *>(self)->root); }

int nlexpr_set_root(PyObject *self, PyObject *value, void *) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "an NLExpr always holds a tree: _root cannot be deleted");
        return -1;
    }
    auto *e = reinterpret_cast<NLExprObject *>(self);
    PyObject *old = e->root;
    e->root = Py_NewRef(value);
    if (!is_atomic(value) && !PyObject_GC_IsTracked(self)) PyObject_GC_Track(self); /* a cycle may pass here now */
    Py_DECREF(old);
    return 0;
}

int nlexpr_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<NLExprObject *>(self)->root);
    return 0;
}

int nlexpr_clear(PyObject *self) {
    /* Never NULL: readers of _root always find a tree-like value. */
    Py_XSETREF(reinterpret_cast<NLExprObject *>(self)->root, Py_NewRef(Py_None));
    return 0;
}

void nlexpr_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<NLExprObject *>(self)->root);
    Py_TYPE(self)->tp_free(self);
}

PyGetSetDef nlexpr_getset[] = {
    {"_root", nlexpr_get_root, nlexpr_set_root, "The expression tree.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef nlexpr_methods[] = {
    {"copy", nlexpr_copy, METH_NOARGS, "A new NLExpr over the same tree."},
    {"_from_var", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(nlexpr_from_var)),
     METH_FASTCALL | METH_STATIC, "The expression of one variable."},
    {"_from_constant", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(nlexpr_from_constant)),
     METH_FASTCALL | METH_STATIC, "A constant expression."},
    {"_from_plus", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(nlexpr_from_plus)),
     METH_FASTCALL | METH_STATIC, "One sum over the trees of the expressions given."},
    {nullptr, nullptr, 0, nullptr},
};

/* ------------------------------------------------------------------ module */

/* _register(tree_cls, nlexpr_cls, linexpr_cls, var_cls): the classes the builders make and
 * read. */
PyObject *register_classes(PyObject *, PyObject *args) {
    PyObject *t, *e, *l, *v;
    if (!PyArg_ParseTuple(args, "O!O!O!O!:_register", &PyType_Type, &t, &PyType_Type, &e, &PyType_Type, &l,
                          &PyType_Type, &v))
        return nullptr;
    auto *tt = reinterpret_cast<PyTypeObject *>(t), *et = reinterpret_cast<PyTypeObject *>(e),
         *lt = reinterpret_cast<PyTypeObject *>(l), *vt = reinterpret_cast<PyTypeObject *>(v);
    if (!PyType_IsSubtype(tt, &ExprTreeBase_Type) || !PyType_IsSubtype(et, &NLExprBase_Type) ||
        lt->tp_basicsize < static_cast<Py_ssize_t>(sizeof(LinExprObject))) {
        PyErr_SetString(PyExc_TypeError, "_register: classes of the wrong kind");
        return nullptr;
    }
    PyTypeObject *old_t = tree_type, *old_e = nlexpr_type, *old_l = linexpr_type, *old_v = var_type;
    if (Py_IS_TYPE(e, &PyType_Type)) et->tp_vectorcall = nlexpr_vectorcall;
    tree_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(tt));
    nlexpr_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(et));
    linexpr_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(lt));
    var_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(vt));
    if (old_t != &ExprTreeBase_Type) Py_DECREF(old_t);
    if (old_e != &NLExprBase_Type) Py_DECREF(old_e);
    Py_XDECREF(old_l);
    Py_XDECREF(old_v);
    Py_RETURN_NONE;
}

PyMethodDef module_methods[] = {
    {"_register", register_classes, METH_VARARGS, "Sets the _ExprTree, NLExpr, LinExpr and Var classes."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "quovrapy._standin_trees",
                          "Expression trees and nonlinear expressions of the platform stand-in.", -1, module_methods};

int add_type(PyObject *mod, const char *name, PyTypeObject *type) {
    if (PyType_Ready(type) < 0) return -1;
    Py_INCREF(type);
    if (PyModule_AddObject(mod, name, reinterpret_cast<PyObject *>(type)) < 0) {
        Py_DECREF(type);
        return -1;
    }
    return 0;
}

} // namespace

PyMODINIT_FUNC PyInit__standin_trees(void) {
    struct { PyObject **slot; const char *text; } names[] = {
        {&op_var, "var"}, {&op_const, "const"}, {&op_plus, "plus"}, {&op_minus, "minus"},
        {&op_multiply, "multiply"}, {&op_divide, "divide"}, {&op_pow, "pow"}, {&op_square, "square"},
        {&op_uminus, "uminus"},
    };
    for (auto &n : names)
        if (!*n.slot && !(*n.slot = PyUnicode_InternFromString(n.text))) return nullptr;

    ExprTreeBase_Type.tp_name = "quovrapy._standin_trees.ExprTreeBase";
    ExprTreeBase_Type.tp_basicsize = offsetof(TreeObject, children);
    ExprTreeBase_Type.tp_itemsize = sizeof(PyObject *);
    ExprTreeBase_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    ExprTreeBase_Type.tp_doc = "A node of an expression tree; fixed once built.";
    ExprTreeBase_Type.tp_new = tree_new;
    ExprTreeBase_Type.tp_dealloc = tree_dealloc;
    ExprTreeBase_Type.tp_traverse = tree_traverse;
    ExprTreeBase_Type.tp_clear = tree_clear;
    ExprTreeBase_Type.tp_members = tree_members;
    ExprTreeBase_Type.tp_getset = tree_getset;
    ExprTreeBase_Type.tp_methods = tree_methods;

    NLExprBase_Type.tp_name = "quovrapy._standin_trees.NLExprBase";
    NLExprBase_Type.tp_basicsize = sizeof(NLExprObject);
    NLExprBase_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    NLExprBase_Type.tp_doc = "A scalar nonlinear expression: its tree in _root.";
    NLExprBase_Type.tp_new = nlexpr_new;
    NLExprBase_Type.tp_dealloc = nlexpr_dealloc;
    NLExprBase_Type.tp_traverse = nlexpr_traverse;
    NLExprBase_Type.tp_clear = nlexpr_clear;
    NLExprBase_Type.tp_getset = nlexpr_getset;
    NLExprBase_Type.tp_methods = nlexpr_methods;

    PyObject *mod = PyModule_Create(&module_def);
    if (!mod) return nullptr;
    if (add_type(mod, "ExprTreeBase", &ExprTreeBase_Type) < 0 || add_type(mod, "NLExprBase", &NLExprBase_Type) < 0) {
        Py_DECREF(mod);
        return nullptr;
    }
    return mod;
}
