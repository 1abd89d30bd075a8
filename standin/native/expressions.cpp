/* expressions.cpp - the native side of the stand-in's scalar expressions.
 *
 * Owns: the layout bases LinExprBase/QuadExprBase (fields exactly as interfaces/
 * exprlayout.h lays them out), the merge of pending additions (`_flatten`), and the
 * arithmetic the system runs once per array element: LinExpr, QuadExpr and Var with
 * Python floats and ints, Var, LinExpr and QuadExpr operands. Every other operand goes
 * to the general rules of quovrapy._nucleus, which also stay the reference that the
 * tests hold these paths against.
 * Does not own: the handle types (handles.cpp) or the module (standin_native.cpp).
 */
#include "native.h"

#include <structmember.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>

// The object header (whatever the interpreter's build makes it) and the fields, unpadded.
static_assert(sizeof(LinExprObject) == sizeof(PyObject) + sizeof(double) + 3 * sizeof(PyObject *),
              "LinExpr layout: the object header and four fields");
static_assert(sizeof(QuadExprObject) == sizeof(PyObject) + 5 * sizeof(PyObject *),
              "QuadExpr layout: the object header and five fields");

namespace standin {

Registry registry;
Names names;

int intern_names() {
    struct { PyObject **slot; const char *text; } all[] = {
        {&names.init_general, "_init_general"}, {&names.add_general, "_add_general"},
        {&names.add, "_add"}, {&names.radd, "_radd"}, {&names.sub, "_sub"}, {&names.rsub, "_rsub"},
        {&names.mul, "_mulop"}, {&names.rmul, "_rmulop"}, {&names.truediv, "_truediv"},
        {&names.rtruediv, "_rtruediv"}, {&names.pow, "_pow"}, {&names.rpow, "_rpow"}, {&names.eq, "_eq"},
        {&names.le, "_le"}, {&names.ge, "_ge"},
    };
    for (auto &n : all)
        if (!*n.slot && !(*n.slot = PyUnicode_InternFromString(n.text))) return -1;
    return 0;
}

/* ------------------------------------------------------------------ helpers */

bool number_at(PyObject *list, Py_ssize_t n, Py_ssize_t i, double *out) {
    if (PyList_GET_SIZE(list) != n) {
        PyErr_SetString(PyExc_RuntimeError, "coefficient list changed size during the operation");
        return false;
    }
    PyObject *x = PyList_GET_ITEM(list, i);
    if (PyFloat_CheckExact(x)) {
        *out = PyFloat_AS_DOUBLE(x);
        return true;
    }
    Ref item = Ref::borrow(x);
    *out = PyFloat_AsDouble(item.get());
    if (*out == -1.0 && PyErr_Occurred()) return false;
    if (PyList_GET_SIZE(list) != n) {
        PyErr_SetString(PyExc_RuntimeError, "coefficient list changed size during the operation");
        return false;
    }
    return true;
}

ListBuilder::~ListBuilder() {
    for (size_t i = 0; i < size_; ++i) Py_XDECREF(at(i));
}

PyObject *ListBuilder::take(size_t i) {
    PyObject *o = at(i);
    at(i) = nullptr;
    return o;
}

bool ListBuilder::push(PyObject *owned) {
    if (!owned) return false;
    if (size_ >= kInline) {
        try {
            spill_.push_back(owned);
        } catch (const std::bad_alloc &) {
            Py_DECREF(owned);
            PyErr_NoMemory();
            return false;
        }
    } else {
        inline_[size_] = owned;
    }
    ++size_;
    return true;
}

bool ListBuilder::extend(PyObject *list) {
    // Copying references runs no Python code, so the size stays as read.
    Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!push(Py_NewRef(PyList_GET_ITEM(list, i)))) return false;
    return true;
}

bool ListBuilder::extend_scaled(PyObject *list, double factor) {
    Ref hold = Ref::borrow(list);
    Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        double v;
        if (!number_at(list, n, i, &v) || !push_float(v * factor)) return false;
    }
    return true;
}

PyObject *ListBuilder::finish() {
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(size_));
    if (!list) return nullptr;
    for (size_t i = 0; i < size_; ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), at(i));
    size_ = 0;
    spill_.clear();
    return list;
}

PyObject *ListBuilder::finish_terms() {
    bool atomic = true;
    for (size_t i = 0; i < size_ && atomic; ++i) {
        PyObject *o = at(i);
        atomic = !PyObject_IS_GC(o) || is_untracked_handle(o);
    }
    PyObject *list = finish();
    if (list && atomic) PyObject_GC_UnTrack(list);
    return list;
}

void track(PyObject *o) {
    if (!PyObject_GC_IsTracked(o)) PyObject_GC_Track(o);
}

bool untracked(PyObject *o) { return !PyObject_IS_GC(o) || !PyObject_GC_IsTracked(o); }

int fast_number(PyObject *o, double *v) {
    if (PyFloat_Check(o)) {
        *v = PyFloat_AS_DOUBLE(o);
        return 1;
    }
    if (PyLong_Check(o)) {
        *v = PyLong_AsDouble(o);
        return (*v == -1.0 && PyErr_Occurred()) ? -1 : 1;
    }
    return 0;
}

namespace {

LinExprObject *as_le(PyObject *o) { return reinterpret_cast<LinExprObject *>(o); }
QuadExprObject *as_qe(PyObject *o) { return reinterpret_cast<QuadExprObject *>(o); }

bool fields_are_lists(LinExprObject *le) {
    return le->coeffs && le->vars && PyList_Check(le->coeffs) && PyList_Check(le->vars);
}

int not_lists() {
    PyErr_SetString(PyExc_TypeError, "expression fields are not lists");
    return -1;
}

/* Calls the general rule `name` of a LinExpr or QuadExpr (a method of its Python class). */
PyObject *call_rule(PyObject *self, PyObject *name, PyObject *other) {
    return PyObject_CallMethodOneArg(self, name, other);
}

PyObject *call_general(PyObject *self, PyObject *name, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Ref meth(PyObject_GetAttr(self, name));
    if (!meth) return nullptr;
    return PyObject_Vectorcall(meth.get(), args, static_cast<size_t>(nargs), kwnames);
}

/* ------------------------------------------------------------------ LinExprBase */

PyTypeObject *linexpr_type() { return registry.linexpr ? registry.linexpr : &LinExprBase_Type; }
PyTypeObject *quadexpr_type() { return registry.quadexpr ? registry.quadexpr : &QuadExprBase_Type; }

/* A new LinExpr of the registered class; steals coeffs and vars. Untracked by the
 * collector when both lists are. */
PyObject *make_linexpr(double constant, PyObject *coeffs, PyObject *vars) {
    Ref c(coeffs), v(vars);
    if (!c || !v) return nullptr;
    PyTypeObject *t = linexpr_type();
    PyObject *o = t->tp_alloc(t, 0);
    if (!o) return nullptr;
    LinExprObject *le = as_le(o);
    le->constant = constant;
    le->coeffs = c.release();
    le->vars = v.release();
    le->pending = Py_NewRef(Py_None);
    if (!t->tp_dictoffset && untracked(le->coeffs) && untracked(le->vars)) PyObject_GC_UnTrack(o);
    return o;
}

PyObject *linexpr_new(PyTypeObject *type, PyObject *, PyObject *) {
    Ref self(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto *le = as_le(self.get());
    le->constant = 0.0;
    if (!(le->coeffs = PyList_New(0)) || !(le->vars = PyList_New(0))) return nullptr;
    le->pending = Py_NewRef(Py_None);
    return self.release();
}

using LinExprFields = ObjectFields<LinExprObject, &LinExprObject::coeffs, &LinExprObject::vars, &LinExprObject::pending>;
using QuadExprFields = ObjectFields<QuadExprObject, &QuadExprObject::linexpr, &QuadExprObject::coeffs,
                                    &QuadExprObject::vars1, &QuadExprObject::vars2, &QuadExprObject::fifth>;

// Breaking a cycle leaves None, never NULL: a finaliser may still reach the object, and
// the system's direct readers must find a field they can test.
template <typename Fields>
int expr_clear(PyObject *self) {
    Fields::set_none(self);
    return 0;
}

template <typename Fields>
void expr_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Fields::clear(self);
    Py_TYPE(self)->tp_free(self);
}

/* ------------------------------------------------------------------ QuadExprBase */

/* A new QuadExpr of `type`; steals every part. Untracked by the collector when every part is. */
PyObject *make_quadexpr(PyTypeObject *type, PyObject *lin, PyObject *coeffs, PyObject *vars1, PyObject *vars2) {
    Ref l(lin), c(coeffs), v1(vars1), v2(vars2);
    if (!l || !c || !v1 || !v2) return nullptr;
    PyObject *o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    QuadExprObject *q = as_qe(o);
    q->linexpr = l.release();
    q->coeffs = c.release();
    q->vars1 = v1.release();
    q->vars2 = v2.release();
    q->fifth = Py_NewRef(Py_None);
    if (!type->tp_dictoffset && untracked(q->linexpr) && untracked(q->coeffs) && untracked(q->vars1) &&
        untracked(q->vars2))
        PyObject_GC_UnTrack(o);
    return o;
}

/* QuadExpr(): new lists, which the collector tracks, so the expression stays tracked. */
PyObject *quadexpr_new(PyTypeObject *type, PyObject *, PyObject *) {
    return make_quadexpr(type, make_linexpr(0.0, PyList_New(0), PyList_New(0)), PyList_New(0), PyList_New(0),
                         PyList_New(0));
}

/* ------------------------------------------------------------------ stored fields as attributes
 * Deletion is refused so that a field is never left NULL for the system's direct readers. */

/* A field read from Python may be changed there (a list appended to, a linear part given a
 * pending addition): the collector tracks it, and the expression holding it, from then on. */
PyObject *field_get(PyObject *self, void *closure) {
    PyObject *v = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + reinterpret_cast<size_t>(closure));
    if (!v) {
        PyErr_SetString(PyExc_AttributeError, "field not initialised");
        return nullptr;
    }
    if (PyObject_IS_GC(v)) {
        track(v);
        track(self);
    }
    return Py_NewRef(v);
}

int store_field(PyObject *self, PyObject *value, void *closure) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "expression fields cannot be deleted");
        return -1;
    }
    auto **slot = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + reinterpret_cast<size_t>(closure));
    Py_XSETREF(*slot, Py_NewRef(value));
    if (PyObject_IS_GC(value)) track(self);
    return 0;
}

/* The system's modules use the term fields as lists without checking: only a list goes in. */
int list_field_set(PyObject *self, PyObject *value, void *closure) {
    if (value && !PyList_CheckExact(value)) {
        PyErr_Format(PyExc_TypeError, "expression term fields hold a list, not %.200s", Py_TYPE(value)->tp_name);
        return -1;
    }
    return store_field(self, value, closure);
}

/* The linear part is read as a LinExpr layout: only a LinExpr goes in. */
int linpart_field_set(PyObject *self, PyObject *value, void *closure) {
    if (value && !is_linexpr(value)) {
        PyErr_Format(PyExc_TypeError, "the linear part must be a LinExpr, not %.200s", Py_TYPE(value)->tp_name);
        return -1;
    }
    return store_field(self, value, closure);
}

#define FIELD(name, type, member, setter) \
    {const_cast<char *>(name), field_get, setter, nullptr, reinterpret_cast<void *>(offsetof(type, member))}

PyGetSetDef linexpr_getset[] = {
    FIELD("_coeffs", LinExprObject, coeffs, list_field_set),
    FIELD("_vars", LinExprObject, vars, list_field_set),
    FIELD("_fourth", LinExprObject, pending, store_field),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef linexpr_members[] = {
    {const_cast<char *>("_const"), T_DOUBLE, offsetof(LinExprObject, constant), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef quadexpr_getset[] = {
    FIELD("_lin", QuadExprObject, linexpr, linpart_field_set),
    FIELD("_qcoeffs", QuadExprObject, coeffs, list_field_set),
    FIELD("_qvars1", QuadExprObject, vars1, list_field_set),
    FIELD("_qvars2", QuadExprObject, vars2, list_field_set),
    FIELD("_fifth", QuadExprObject, fifth, store_field),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/* ------------------------------------------------------------------ pending additions
 * add() of a whole expression chains (previous chain, multiplier, flat snapshot) into the
 * LinExpr's fourth field (the QuadExpr's fifth). A chain is never changed once made, so an
 * expression that shares it keeps its own value. The merge runs here. */

/* The links of a chain, oldest first, each with its own reference to the snapshot. */
bool chain_links(PyObject *chain, PyTypeObject *snapshot_type, std::vector<std::pair<double, Ref>> &links) {
    Ref link = Ref::borrow(chain);
    try {
        while (link.get() != Py_None) {
            PyObject *t = link.get();
            if (!PyTuple_CheckExact(t) || PyTuple_GET_SIZE(t) != 3 || !PyFloat_Check(PyTuple_GET_ITEM(t, 1)) ||
                !PyObject_TypeCheck(PyTuple_GET_ITEM(t, 2), snapshot_type)) {
                PyErr_SetString(PyExc_TypeError, "malformed pending additions");
                return false;
            }
            links.emplace_back(PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(t, 1)), Ref::borrow(PyTuple_GET_ITEM(t, 2)));
            link = Ref::borrow(PyTuple_GET_ITEM(t, 0));
        }
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return false;
    }
    std::reverse(links.begin(), links.end());
    return true;
}

/* The terms of one linear snapshot times mult, after those gathered so far. */
bool merge_linear(double &constant, ListBuilder &coeffs, ListBuilder &vars, PyObject *snapshot, double mult) {
    LinExprObject *s = as_le(snapshot);
    if (!fields_are_lists(s)) return not_lists() == 0;
    constant += mult * s->constant;
    Ref sv = Ref::borrow(s->vars);   // the coefficients' conversion may replace the field
    if (!(mult == 1.0 ? coeffs.extend(s->coeffs) : coeffs.extend_scaled(s->coeffs, mult))) return false;
    return vars.extend(sv.get());
}

/* Stores new term lists into a LinExpr and marks it plain; the old values are released
 * only after every field holds its new value. */
void store_linear(PyObject *self, double constant, Ref &coeffs, Ref &vars) {
    LinExprObject *le = as_le(self);
    Ref old_c(le->coeffs), old_v(le->vars), old_p(le->pending);
    le->constant = constant;
    le->coeffs = coeffs.release();
    le->vars = vars.release();
    le->pending = Py_NewRef(Py_None);
}

int merge_linexpr(PyObject *self) {
    LinExprObject *le = as_le(self);
    std::vector<std::pair<double, Ref>> links;
    if (!chain_links(le->pending, &LinExprBase_Type, links)) return -1;
    if (!fields_are_lists(le)) return not_lists();
    ListBuilder coeffs, vars;
    double constant = le->constant;
    if (!coeffs.extend(le->coeffs) || !vars.extend(le->vars)) return -1;
    for (auto &link : links)
        if (!merge_linear(constant, coeffs, vars, link.second.get(), link.first)) return -1;
    Ref c(coeffs.finish_terms());
    if (!c) return -1;
    Ref v(vars.finish_terms());
    if (!v) return -1;
    store_linear(self, constant, c, v);
    return 0;
}

bool quad_fields_are_lists(QuadExprObject *qe) {
    return qe->linexpr && is_linexpr(qe->linexpr) && qe->coeffs && PyList_Check(qe->coeffs) && qe->vars1 &&
           PyList_Check(qe->vars1) && qe->vars2 && PyList_Check(qe->vars2);
}

int merge_quadexpr(PyObject *self) {
    QuadExprObject *qe = as_qe(self);
    std::vector<std::pair<double, Ref>> links;
    if (!chain_links(qe->fifth, &QuadExprBase_Type, links)) return -1;
    if (!quad_fields_are_lists(qe)) return not_lists();
    Ref lin = Ref::borrow(qe->linexpr);
    if (flatten_linexpr(lin.get()) < 0) return -1;
    if (!quad_fields_are_lists(qe)) return not_lists();  // the merge above may have run Python code
    ListBuilder qc, q1, q2, lc, lv;
    double constant = as_le(lin.get())->constant;
    if (!qc.extend(qe->coeffs) || !q1.extend(qe->vars1) || !q2.extend(qe->vars2) ||
        !lc.extend(as_le(lin.get())->coeffs) || !lv.extend(as_le(lin.get())->vars))
        return -1;
    for (auto &link : links) {
        QuadExprObject *s = as_qe(link.second.get());
        double mult = link.first;
        if (!quad_fields_are_lists(s)) return not_lists();
        Ref sv1 = Ref::borrow(s->vars1), sv2 = Ref::borrow(s->vars2), slin = Ref::borrow(s->linexpr);
        if (!(mult == 1.0 ? qc.extend(s->coeffs) : qc.extend_scaled(s->coeffs, mult)) || !q1.extend(sv1.get()) ||
            !q2.extend(sv2.get()) || !merge_linear(constant, lc, lv, slin.get(), mult))
            return -1;
    }
    Ref c(qc.finish_terms()), v1(q1.finish_terms()), v2(q2.finish_terms()), l1(lc.finish_terms()), l2(lv.finish_terms());
    if (!c || !v1 || !v2 || !l1 || !l2) return -1;
    store_linear(lin.get(), constant, l1, l2);
    Ref old_c(qe->coeffs), old_1(qe->vars1), old_2(qe->vars2), old_f(qe->fifth);
    qe->coeffs = c.release();
    qe->vars1 = v1.release();
    qe->vars2 = v2.release();
    qe->fifth = Py_NewRef(Py_None);
    return 0;
}

}  // namespace

/* Merges pending additions into the stored fields, then checks that the term fields are
 * lists, so the loops that read them may index them directly. */
int flatten_linexpr(PyObject *self) {
    LinExprObject *le = as_le(self);
    if (le->pending && le->pending != Py_None && merge_linexpr(self) < 0) return -1;
    return fields_are_lists(le) ? 0 : not_lists();
}

int flatten_quadexpr(PyObject *self) {
    QuadExprObject *qe = as_qe(self);
    if (!quad_fields_are_lists(qe)) return not_lists();
    if (qe->fifth && qe->fifth != Py_None) return merge_quadexpr(self);
    Ref lin = Ref::borrow(qe->linexpr);
    return flatten_linexpr(lin.get());
}

namespace {

/* ------------------------------------------------------------------ operands and results */

/* A linear operand as (constant, coefficients, variables): a flattened LinExpr, or a Var
 * read as 0.0 + 1.0 * var. Holds its own references. */
struct Linear {
    double constant = 0.0;
    Ref coeffs, vars;  // the LinExpr's lists; empty for a Var
    Ref var;           // the Var
    Py_ssize_t size() const { return var ? 1 : PyList_GET_SIZE(coeffs.get()); }
};

bool read_linear(PyObject *o, Linear &out) {
    if (is_var(o)) {
        out.var = Ref::borrow(o);
        return true;
    }
    if (!is_linexpr(o)) return not_lists() == 0;
    if (flatten_linexpr(o) < 0) return false;
    LinExprObject *le = as_le(o);
    out.constant = le->constant;
    out.coeffs = Ref::borrow(le->coeffs);
    out.vars = Ref::borrow(le->vars);
    return true;
}

/* The terms of x times f: the coefficients as they are when f is 1.0 and `copy_unscaled`,
 * else as new floats. */
bool append_linear(ListBuilder &coeffs, ListBuilder &vars, const Linear &x, double f, bool copy_unscaled = true) {
    if (x.var) return coeffs.push_float(f) && vars.push(Py_NewRef(x.var.get()));
    bool copied = copy_unscaled && f == 1.0;
    if (!(copied ? coeffs.extend(x.coeffs.get()) : coeffs.extend_scaled(x.coeffs.get(), f))) return false;
    return vars.extend(x.vars.get());
}

PyObject *finish_linexpr(double constant, ListBuilder &coeffs, ListBuilder &vars) {
    PyObject *c = coeffs.finish_terms();
    return make_linexpr(constant, c, c ? vars.finish_terms() : nullptr);
}

/* fa * a + fb * b (b optional): a's terms, then b's. */
PyObject *linear_sum(const Linear &a, double fa, const Linear *b, double fb) {
    ListBuilder coeffs, vars;
    double constant = fa == 1.0 ? a.constant : a.constant * fa;
    if (b) constant += fb == 1.0 ? b->constant : b->constant * fb;
    if (!append_linear(coeffs, vars, a, fa) || (b && !append_linear(coeffs, vars, *b, fb))) return nullptr;
    return finish_linexpr(constant, coeffs, vars);
}

/* The LinExpr self * mul, plus add when shift. */
PyObject *affine(PyObject *self, double mul, bool shift, double add) {
    Linear a;
    if (!read_linear(self, a)) return nullptr;
    ListBuilder coeffs, vars;
    double constant = mul == 1.0 ? a.constant : a.constant * mul;
    if (shift) constant += add;
    if (!append_linear(coeffs, vars, a, mul)) return nullptr;
    return finish_linexpr(constant, coeffs, vars);
}

/* The LinExpr constant + coeff * var. */
PyObject *var_term(double constant, double coeff, PyObject *var) {
    ListBuilder coeffs, vars;
    if (!coeffs.push_float(coeff) || !vars.push(Py_NewRef(var))) return nullptr;
    return finish_linexpr(constant, coeffs, vars);
}

/* Coefficient values of a linear operand; converting may run Python code, so this comes
 * before anything is built. */
bool coefficient_values(const Linear &x, std::vector<double> &out) {
    if (x.var) {
        out.assign(1, 1.0);
        return true;
    }
    PyObject *list = x.coeffs.get();
    Py_ssize_t n = PyList_GET_SIZE(list);
    try {
        out.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!number_at(list, n, i, &out[static_cast<size_t>(i)])) return false;
    return true;
}

PyObject *var_at(const Linear &x, Py_ssize_t i) {
    return x.var ? x.var.get() : PyList_GET_ITEM(x.vars.get(), i);
}

Py_ssize_t var_count(const Linear &x) { return x.var ? 1 : PyList_GET_SIZE(x.vars.get()); }

/* (a) * (b): a LinExpr when one factor has no terms, else a QuadExpr whose quadratic terms
 * pair each term of a with each of b, and whose linear part holds the cross terms with the
 * constants. */
PyObject *linprod(const Linear &a, const Linear &b) {
    double constant = a.constant * b.constant;
    if (a.size() == 0 || b.size() == 0) {
        const Linear &terms = a.size() == 0 ? b : a;
        double factor = a.size() == 0 ? a.constant : b.constant;
        ListBuilder coeffs, vars;
        if (!append_linear(coeffs, vars, terms, factor, false)) return nullptr;
        return finish_linexpr(constant, coeffs, vars);
    }
    std::vector<double> ca, cb;
    if (!coefficient_values(a, ca) || !coefficient_values(b, cb)) return nullptr;
    // Pairs run as far as both lists of an operand reach, as zip() does.
    size_t na = std::min(ca.size(), static_cast<size_t>(var_count(a)));
    size_t nb = std::min(cb.size(), static_cast<size_t>(var_count(b)));
    ListBuilder qc, q1, q2, lc, lv;
    for (size_t i = 0; i < na; ++i)
        for (size_t j = 0; j < nb; ++j)
            if (!qc.push_float(ca[i] * cb[j]) || !q1.push(Py_NewRef(var_at(a, static_cast<Py_ssize_t>(i)))) ||
                !q2.push(Py_NewRef(var_at(b, static_cast<Py_ssize_t>(j)))))
                return nullptr;
    if (b.constant != 0.0 && !append_linear(lc, lv, a, b.constant, false)) return nullptr;
    if (a.constant != 0.0 && !append_linear(lc, lv, b, a.constant, false)) return nullptr;
    PyObject *lin = finish_linexpr(constant, lc, lv);
    if (!lin) return nullptr;
    PyObject *c = qc.finish_terms(), *v1 = c ? q1.finish_terms() : nullptr, *v2 = v1 ? q2.finish_terms() : nullptr;
    return make_quadexpr(quadexpr_type(), lin, c, v1, v2);
}

/* A quadratic operand (flattened), holding its own references. */
struct Quadratic {
    PyObject *self = nullptr;  // the operand; its type is the type of results built from it
    Linear lin;
    Ref coeffs, vars1, vars2, hold;
};

bool read_quadratic(PyObject *q, Quadratic &out) {
    if (flatten_quadexpr(q) < 0) return false;
    QuadExprObject *qe = as_qe(q);
    out.hold = Ref::borrow(q);
    out.self = q;
    out.coeffs = Ref::borrow(qe->coeffs);
    out.vars1 = Ref::borrow(qe->vars1);
    out.vars2 = Ref::borrow(qe->vars2);
    return read_linear(qe->linexpr, out.lin);
}

/* The parts of a new QuadExpr. */
struct QuadParts {
    double constant = 0.0;
    bool started = false;
    ListBuilder lc, lv, qc, q1, q2;

    void add_constant(double c, double f) {
        double term = f == 1.0 ? c : c * f;
        constant = started ? constant + term : term;
        started = true;
    }
    bool add_quadratic(const Quadratic &x, double f) {
        add_constant(x.lin.constant, f);
        if (!(f == 1.0 ? qc.extend(x.coeffs.get()) : qc.extend_scaled(x.coeffs.get(), f))) return false;
        return q1.extend(x.vars1.get()) && q2.extend(x.vars2.get()) && append_linear(lc, lv, x.lin, f);
    }
    bool add_linear(const Linear &x, double f) {
        add_constant(x.constant, f);
        return append_linear(lc, lv, x, f);
    }
    PyObject *finish(PyTypeObject *type) {
        PyObject *lin = finish_linexpr(constant, lc, lv);
        if (!lin) return nullptr;
        PyObject *c = qc.finish_terms(), *v1 = c ? q1.finish_terms() : nullptr, *v2 = v1 ? q2.finish_terms() : nullptr;
        return make_quadexpr(type, lin, c, v1, v2);
    }
};

/* fa * q, plus add when shift. */
PyObject *quad_affine(PyObject *q, double fa, bool shift, double add) {
    Quadratic a;
    if (!read_quadratic(q, a)) return nullptr;
    QuadParts parts;
    if (!parts.add_quadratic(a, fa)) return nullptr;
    if (shift) parts.constant += add;
    return parts.finish(Py_TYPE(q));
}

/* fa * q + fb * other, other a Var, LinExpr or QuadExpr: q's terms first. */
PyObject *quad_sum(PyObject *q, double fa, PyObject *other, double fb) {
    Quadratic a;
    if (!read_quadratic(q, a)) return nullptr;
    QuadParts parts;
    if (!parts.add_quadratic(a, fa)) return nullptr;
    if (is_quadexpr(other)) {
        Quadratic b;
        if (!read_quadratic(other, b) || !parts.add_quadratic(b, fb)) return nullptr;
    } else {
        Linear b;
        if (!read_linear(other, b) || !parts.add_linear(b, fb)) return nullptr;
    }
    return parts.finish(Py_TYPE(q));
}

/* ------------------------------------------------------------------ LinExpr methods */

/* A list whose every item is atomic for the collector (not a GC object, or an untracked
 * element handle). */
bool atomic_items(PyObject *list) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject *o = PyList_GET_ITEM(list, i);
        if (PyObject_IS_GC(o) && !is_untracked_handle(o)) return false;
    }
    return true;
}

/* An expression the constructor filled with terms (LinExpr(c, var), LinExpr(le)) is left
 * untracked, like the results of the arithmetic, when its lists hold atomic items only, no
 * one else holds them (Python code that read them tracked them then, and keeps them
 * tracked) and its class adds no field (an instance dict or slots could hold anything). */
void untrack_if_atomic(PyObject *self) {
    LinExprObject *le = as_le(self);
    PyTypeObject *t = Py_TYPE(self);
    if (t->tp_dictoffset || t->tp_basicsize != static_cast<Py_ssize_t>(sizeof(LinExprObject)) ||
        le->pending != Py_None || Py_REFCNT(le->coeffs) != 1 || Py_REFCNT(le->vars) != 1 ||
        !atomic_items(le->coeffs) || !atomic_items(le->vars))
        return;
    for (PyObject *o : {le->coeffs, le->vars, self})
        if (PyObject_GC_IsTracked(o)) PyObject_GC_UnTrack(o);
}

int linexpr_init(PyObject *self, PyObject *args, PyObject *kwds) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    bool nokw = !kwds || PyDict_GET_SIZE(kwds) == 0;
    if (nokw && n == 0) return 0;
    LinExprObject *le = as_le(self);
    if (nokw && n <= 2 && PyList_CheckExact(le->coeffs) && PyList_CheckExact(le->vars)) {
        PyObject *var = PyTuple_GET_ITEM(args, n - 1);
        double c = 1.0;
        int num = n == 2 ? fast_number(PyTuple_GET_ITEM(args, 0), &c) : 1;
        if (num < 0) return -1;
        if (num == 1 && is_var(var)) {
            PyObject *given = n == 2 ? PyTuple_GET_ITEM(args, 0) : nullptr;
            Ref f(given && PyFloat_CheckExact(given) ? Py_NewRef(given) : PyFloat_FromDouble(c));
            if (!f || PyList_Append(le->coeffs, f.get()) < 0) return -1;
            if (PyList_Append(le->vars, var) < 0) {
                PyList_SetSlice(le->coeffs, PyList_GET_SIZE(le->coeffs) - 1, PY_SSIZE_T_MAX, nullptr);
                return -1;
            }
            untrack_if_atomic(self);
            return 0;
        }
        if (n == 1 && is_linexpr(var)) {  // a copy with lists of its own
            Linear src;
            if (!read_linear(var, src)) return -1;
            ListBuilder coeffs, vars;
            if (!append_linear(coeffs, vars, src, 1.0)) return -1;
            Ref cs(coeffs.finish_terms());
            if (!cs) return -1;
            Ref vs(vars.finish_terms());
            if (!vs) return -1;
            Ref old_c(le->coeffs), old_v(le->vars);
            le->constant = src.constant;
            le->coeffs = cs.release();
            le->vars = vs.release();
            untrack_if_atomic(self);
            return 0;
        }
    }
    Ref meth(PyObject_GetAttr(self, names.init_general));
    if (!meth) return -1;
    Ref r(PyObject_Call(meth.get(), args, kwds));
    return r ? 0 : -1;
}

PyObject *linexpr_copy(PyObject *self, PyObject *) { return affine(self, 1.0, false, 0.0); }

PyObject *linexpr_flatten(PyObject *self, PyObject *) {
    if (flatten_linexpr(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

/* Scales a coefficient list nobody else holds, of exact floats only, item by item: no
 * Python code runs and the list stays the same object. */
bool scale_own_floats(PyObject *list, double c) {
    if (Py_REFCNT(list) != 1) return false;
    Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyFloat_CheckExact(PyList_GET_ITEM(list, i))) return false;
    ListBuilder scaled;  // every new float made before any item changes
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!scaled.push_float(PyFloat_AS_DOUBLE(PyList_GET_ITEM(list, i)) * c)) return false;
    PyObject **items = reinterpret_cast<PyListObject *>(list)->ob_item;
    for (Py_ssize_t i = 0; i < n; ++i) Py_SETREF(items[i], scaled.take(static_cast<size_t>(i)));
    return true;
}

PyObject *linexpr_mul_inplace(PyObject *self, PyObject *arg) {
    double c = PyFloat_AsDouble(arg);
    if (c == -1.0 && PyErr_Occurred()) return nullptr;
    if (flatten_linexpr(self) < 0) return nullptr;
    LinExprObject *le = as_le(self);
    if (scale_own_floats(le->coeffs, c)) {
        le->constant *= c;
        Py_RETURN_NONE;
    }
    if (PyErr_Occurred()) return nullptr;
    ListBuilder scaled;
    if (!scaled.extend_scaled(le->coeffs, c)) return nullptr;
    PyObject *coeffs = scaled.finish_terms();
    if (!coeffs) return nullptr;
    le->constant *= c;
    Py_SETREF(le->coeffs, coeffs);
    Py_RETURN_NONE;
}

/* Queues (previous chain, mult, snapshot) in the pending field of owner; steals snapshot. */
int queue_addition(PyObject *owner, PyObject **field, double mult, PyObject *snapshot) {
    if (!snapshot) return -1;
    Ref snap(snapshot);
    PyObject *link = Py_BuildValue("(OdO)", *field ? *field : Py_None, mult, snap.get());
    if (!link) return -1;
    Py_XSETREF(*field, link);
    track(owner);
    return 0;
}

/* add(expr, mult=1.0): numbers and Var merge at once; a LinExpr is queued as a snapshot. */
PyObject *linexpr_add(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    LinExprObject *le = as_le(self);
    if (kwnames || nargs < 1 || nargs > 2 || !PyList_CheckExact(le->coeffs) || !PyList_CheckExact(le->vars))
        return call_general(self, names.add_general, args, nargs, kwnames);
    double mult = 1.0;
    if (nargs == 2) {
        int k = fast_number(args[1], &mult);
        if (k < 0) return nullptr;
        if (k == 0) return call_general(self, names.add_general, args, nargs, kwnames);
    }
    PyObject *expr = args[0];
    double v;
    int k = fast_number(expr, &v);
    if (k < 0) return nullptr;
    if (k == 1) {
        le->constant += mult * v;
        Py_RETURN_NONE;
    }
    if (is_var(expr)) {
        Ref f(PyFloat_FromDouble(mult));
        if (!f || PyList_Append(le->coeffs, f.get()) < 0) return nullptr;
        if (PyList_Append(le->vars, expr) < 0) {
            PyList_SetSlice(le->coeffs, PyList_GET_SIZE(le->coeffs) - 1, PY_SSIZE_T_MAX, nullptr);
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    if (is_linexpr(expr)) {
        if (queue_addition(self, &le->pending, mult, linexpr_copy(expr, nullptr)) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    return call_general(self, names.add_general, args, nargs, kwnames);
}

/* Binary operators: self is the LinExpr operand. Numbers, Var, LinExpr and QuadExpr run
 * here; anything else goes to the general rule of the same name. */
PyObject *linexpr_nb_add(PyObject *a, PyObject *b) {
    bool left = is_linexpr(a);
    PyObject *self = left ? a : b, *other = left ? b : a;
    double v;
    int k = fast_number(other, &v);
    if (k < 0) return nullptr;
    if (k == 1) return affine(self, 1.0, true, v);
    if (is_var(other) || is_linexpr(other)) {
        Linear x, y;
        if (!read_linear(self, x) || !read_linear(other, y)) return nullptr;
        return linear_sum(x, 1.0, &y, 1.0);
    }
    if (is_quadexpr(other)) return quad_sum(other, 1.0, self, 1.0);
    return call_rule(self, left ? names.add : names.radd, other);
}

PyObject *linexpr_nb_subtract(PyObject *a, PyObject *b) {
    bool left = is_linexpr(a);
    PyObject *self = left ? a : b, *other = left ? b : a;
    double v;
    int k = fast_number(other, &v);
    if (k < 0) return nullptr;
    if (k == 1) return left ? affine(self, 1.0, true, -v) : affine(self, -1.0, true, v);
    if (left && (is_var(other) || is_linexpr(other))) {
        Linear x, y;
        if (!read_linear(self, x) || !read_linear(other, y)) return nullptr;
        return linear_sum(x, 1.0, &y, -1.0);
    }
    if (left && is_quadexpr(other)) return quad_sum(other, -1.0, self, 1.0);
    return call_rule(self, left ? names.sub : names.rsub, other);
}

PyObject *linexpr_nb_multiply(PyObject *a, PyObject *b) {
    bool left = is_linexpr(a);
    PyObject *self = left ? a : b, *other = left ? b : a;
    double v;
    int k = fast_number(other, &v);
    if (k < 0) return nullptr;
    if (k == 1) return affine(self, v, false, 0.0);
    if (is_var(other) || is_linexpr(other)) {  // self's terms first on either side
        Linear x, y;
        if (!read_linear(self, x) || !read_linear(other, y)) return nullptr;
        return linprod(x, y);
    }
    if (is_quadexpr(other)) {
        Linear x;
        if (!read_linear(self, x)) return nullptr;
        if (x.size() != 0) Py_RETURN_NOTIMPLEMENTED;
        return quad_affine(other, x.constant, false, 0.0);
    }
    return call_rule(self, left ? names.mul : names.rmul, other);
}

/* A Python number divisor: 1 with *v set, 0 for any other object, -1 on error (a zero
 * divisor included, refused as float division refuses it). */
int fast_divisor(PyObject *b, double *v) {
    int k = fast_number(b, v);
    if (k == 1 && *v == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        return -1;
    }
    return k;
}

PyObject *linexpr_nb_true_divide(PyObject *a, PyObject *b) {
    bool left = is_linexpr(a);
    double v = 0.0;
    int k = left ? fast_divisor(b, &v) : 0;
    if (k < 0) return nullptr;
    if (k == 1) return affine(a, 1.0 / v, false, 0.0);
    return left ? call_rule(a, names.truediv, b) : call_rule(b, names.rtruediv, a);
}

PyObject *linexpr_nb_negative(PyObject *self) { return affine(self, -1.0, false, 0.0); }

PyNumberMethods linexpr_as_number = {};

PyMethodDef linexpr_methods[] = {
    {"copy", linexpr_copy, METH_NOARGS, "A new LinExpr with lists of its own."},
    {"_mul", linexpr_mul_inplace, METH_O, "Multiplies in place by a float."},
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(linexpr_add)), METH_FASTCALL | METH_KEYWORDS,
     "add(expr, mult=1.0): adds mult * expr in place (a number, Var or LinExpr)."},
    {"_flatten", linexpr_flatten, METH_NOARGS, "Merges pending additions into the stored fields."},
    {nullptr, nullptr, 0, nullptr},
};

/* ------------------------------------------------------------------ QuadExpr methods */

PyObject *quadexpr_copy(PyObject *self, PyObject *) { return quad_affine(self, 1.0, false, 0.0); }

int quadexpr_init(PyObject *self, PyObject *args, PyObject *kwds) {
    bool nokw = !kwds || PyDict_GET_SIZE(kwds) == 0;
    if (nokw && PyTuple_GET_SIZE(args) == 0) return 0;
    if (nokw && PyTuple_GET_SIZE(args) == 1 && is_quadexpr(PyTuple_GET_ITEM(args, 0))) {
        // an independent copy: take over the fields of a fresh copy
        Ref src(quadexpr_copy(PyTuple_GET_ITEM(args, 0), nullptr));
        if (!src) return -1;
        QuadExprObject *from = as_qe(src.get()), *to = as_qe(self);
        std::swap(from->linexpr, to->linexpr);
        std::swap(from->coeffs, to->coeffs);
        std::swap(from->vars1, to->vars1);
        std::swap(from->vars2, to->vars2);
        std::swap(from->fifth, to->fifth);
        return 0;
    }
    Ref meth(PyObject_GetAttr(self, names.init_general));
    if (!meth) return -1;
    Ref r(PyObject_Call(meth.get(), args, kwds));
    return r ? 0 : -1;
}

PyObject *quadexpr_flatten(PyObject *self, PyObject *) {
    if (flatten_quadexpr(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *quadexpr_mul_inplace(PyObject *self, PyObject *arg) {
    double c = PyFloat_AsDouble(arg);
    if (c == -1.0 && PyErr_Occurred()) return nullptr;
    if (flatten_quadexpr(self) < 0) return nullptr;
    QuadExprObject *qe = as_qe(self);
    Ref lin = Ref::borrow(qe->linexpr);
    ListBuilder scaled;
    if (!scaled.extend_scaled(qe->coeffs, c)) return nullptr;
    Ref qc(scaled.finish_terms());
    if (!qc) return nullptr;
    Ref r(linexpr_mul_inplace(lin.get(), arg));
    if (!r) return nullptr;
    Py_SETREF(qe->coeffs, qc.release());
    Py_RETURN_NONE;
}

/* add(expr, mult=1.0): a QuadExpr is queued as a snapshot; numbers, Var and LinExpr go to
 * the linear part's add(). */
PyObject *quadexpr_add(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    QuadExprObject *qe = as_qe(self);
    if (kwnames || nargs < 1 || nargs > 2 || !quad_fields_are_lists(qe))
        return call_general(self, names.add_general, args, nargs, kwnames);
    double mult = 1.0;
    if (nargs == 2) {
        int k = fast_number(args[1], &mult);
        if (k < 0) return nullptr;
        if (k == 0) return call_general(self, names.add_general, args, nargs, kwnames);
    }
    PyObject *expr = args[0];
    if (is_quadexpr(expr)) {
        if (queue_addition(self, &qe->fifth, mult, quadexpr_copy(expr, nullptr)) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    double v;
    int k = fast_number(expr, &v);
    if (k < 0) return nullptr;
    if (k == 1 || is_var(expr) || is_linexpr(expr)) {
        Ref lin = Ref::borrow(qe->linexpr);
        return linexpr_add(lin.get(), args, nargs, nullptr);
    }
    return call_general(self, names.add_general, args, nargs, kwnames);
}

/* Binary operators: self is the QuadExpr operand (__radd__ and __rmul__ are __add__ and
 * __mul__). */
PyObject *quadexpr_nb_add(PyObject *a, PyObject *b) {
    bool left = is_quadexpr(a);
    PyObject *self = left ? a : b, *other = left ? b : a;
    double v;
    int k = fast_number(other, &v);
    if (k < 0) return nullptr;
    if (k == 1) return quad_affine(self, 1.0, true, v);
    if (is_var(other) || is_linexpr(other) || is_quadexpr(other)) return quad_sum(self, 1.0, other, 1.0);
    return call_rule(self, left ? names.add : names.radd, other);
}

PyObject *quadexpr_nb_subtract(PyObject *a, PyObject *b) {
    bool left = is_quadexpr(a);
    PyObject *self = left ? a : b, *other = left ? b : a;
    double v;
    int k = fast_number(other, &v);
    if (k < 0) return nullptr;
    if (k == 1) return left ? quad_affine(self, 1.0, true, -v) : quad_affine(self, -1.0, true, v);
    if (left && (is_var(other) || is_linexpr(other) || is_quadexpr(other))) return quad_sum(self, 1.0, other, -1.0);
    return call_rule(self, left ? names.sub : names.rsub, other);
}

PyObject *quadexpr_nb_multiply(PyObject *a, PyObject *b) {
    bool left = is_quadexpr(a);
    PyObject *self = left ? a : b, *other = left ? b : a;
    double v;
    int k = fast_number(other, &v);
    if (k < 0) return nullptr;
    if (k == 1) return quad_affine(self, v, false, 0.0);
    if (is_linexpr(other)) {
        Linear x;
        if (!read_linear(other, x)) return nullptr;
        if (x.size() != 0) Py_RETURN_NOTIMPLEMENTED;
        return quad_affine(self, x.constant, false, 0.0);
    }
    return call_rule(self, left ? names.mul : names.rmul, other);
}

PyObject *quadexpr_nb_true_divide(PyObject *a, PyObject *b) {
    bool left = is_quadexpr(a);
    double v = 0.0;
    int k = left ? fast_divisor(b, &v) : 0;
    if (k < 0) return nullptr;
    if (k == 1) return quad_affine(a, 1.0 / v, false, 0.0);
    return left ? call_rule(a, names.truediv, b) : call_rule(b, names.rtruediv, a);
}

PyObject *quadexpr_nb_negative(PyObject *self) { return quad_affine(self, -1.0, false, 0.0); }

PyNumberMethods quadexpr_as_number = {};

PyMethodDef quadexpr_methods[] = {
    {"copy", quadexpr_copy, METH_NOARGS, "An independent copy (lists and linear part of its own)."},
    {"_mul", quadexpr_mul_inplace, METH_O, "Multiplies in place by a float."},
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(quadexpr_add)),
     METH_FASTCALL | METH_KEYWORDS, "add(expr, mult=1.0): adds mult * expr in place (a number, Var, LinExpr or QuadExpr)."},
    {"_flatten", quadexpr_flatten, METH_NOARGS, "Merges pending additions into the stored fields."},
    {nullptr, nullptr, 0, nullptr},
};

/* ------------------------------------------------------------------ Var operators */

/* The general rule `name` of Var for (self, other). */
PyObject *call_var_rule(PyObject *name, PyObject *self, PyObject *other) {
    if (!registry.var_rules) {
        PyErr_SetString(PyExc_RuntimeError, "quovrapy._nucleus has not registered the rules of Var");
        return nullptr;
    }
    Ref rule(PyObject_GetAttr(registry.var_rules, name));
    if (!rule) return nullptr;
    PyObject *args[] = {self, other};
    return PyObject_Vectorcall(rule.get(), args, 2, nullptr);
}

}  // namespace

/* self is the Var operand; __radd__ and __rmul__ are __add__ and __mul__. */
PyObject *var_nb_add(PyObject *a, PyObject *b) {
    bool left = is_var(a);
    PyObject *self = left ? a : b, *other = left ? b : a;
    double v;
    int k = fast_number(other, &v);
    if (k < 0) return nullptr;
    if (k == 1) return var_term(v, 1.0, self);
    if (is_var(other) || is_linexpr(other)) {  // a LinExpr operand adds self to itself
        bool lin = is_linexpr(other);
        Linear x, y;
        if (!read_linear(lin ? other : self, x) || !read_linear(lin ? self : other, y)) return nullptr;
        return linear_sum(x, 1.0, &y, 1.0);
    }
    if (is_quadexpr(other)) return quad_sum(other, 1.0, self, 1.0);
    return call_var_rule(left ? names.add : names.radd, self, other);
}

PyObject *var_nb_subtract(PyObject *a, PyObject *b) {
    bool left = is_var(a);
    PyObject *self = left ? a : b, *other = left ? b : a;
    double v;
    int k = fast_number(other, &v);
    if (k < 0) return nullptr;
    if (k == 1) return left ? var_term(-v, 1.0, self) : var_term(v, -1.0, self);
    if (left && is_var(other)) {
        Linear x, y;
        if (!read_linear(self, x) || !read_linear(other, y)) return nullptr;
        return linear_sum(x, 1.0, &y, -1.0);
    }
    if (left && is_linexpr(other)) {  // -other + self
        Linear x, y;
        if (!read_linear(other, x) || !read_linear(self, y)) return nullptr;
        return linear_sum(x, -1.0, &y, 1.0);
    }
    if (left && is_quadexpr(other)) return quad_sum(other, -1.0, self, 1.0);
    return call_var_rule(left ? names.sub : names.rsub, self, other);
}

PyObject *var_nb_multiply(PyObject *a, PyObject *b) {
    bool left = is_var(a);
    PyObject *self = left ? a : b, *other = left ? b : a;
    double v;
    int k = fast_number(other, &v);
    if (k < 0) return nullptr;
    if (k == 1) return var_term(0.0, v, self);
    if (is_var(other) || is_linexpr(other)) {
        Linear x, y;
        if (!read_linear(self, x) || !read_linear(other, y)) return nullptr;
        return linprod(x, y);
    }
    return call_var_rule(left ? names.mul : names.rmul, self, other);
}

PyObject *var_nb_true_divide(PyObject *a, PyObject *b) {
    bool left = is_var(a);
    double v = 0.0;
    int k = left ? fast_divisor(b, &v) : 0;
    if (k < 0) return nullptr;
    if (k == 1) return var_term(0.0, 1.0 / v, a);
    return left ? call_var_rule(names.truediv, a, b) : call_var_rule(names.rtruediv, b, a);
}

PyObject *var_nb_power(PyObject *a, PyObject *b, PyObject *c) {
    if (c != Py_None) Py_RETURN_NOTIMPLEMENTED;
    return is_var(a) ? call_var_rule(names.pow, a, b) : call_var_rule(names.rpow, b, a);
}

PyObject *var_nb_negative(PyObject *self) { return var_term(0.0, -1.0, self); }

PyObject *var_nb_positive(PyObject *self) { return var_term(0.0, 1.0, self); }

/* ==, <= and >= build the temporary constraint (through the general rules); the other
 * comparisons are declined. */
PyObject *var_richcompare(PyObject *self, PyObject *other, int op) {
    switch (op) {
    case Py_EQ: return call_var_rule(names.eq, self, other);
    case Py_LE: return call_var_rule(names.le, self, other);
    case Py_GE: return call_var_rule(names.ge, self, other);
    default: Py_RETURN_NOTIMPLEMENTED;
    }
}

PyObject *linexpr_from_fields(PyObject *a, PyObject *b) {
    PyObject *ops[] = {a, b};
    Py_ssize_t n = 0;
    double constant = 0.0;
    for (PyObject *o : ops) {
        if (!o) continue;
        if (is_var(o)) {
            n += 1;
        } else if (is_linexpr(o) && fields_are_lists(as_le(o))) {
            n += PyList_GET_SIZE(as_le(o)->coeffs);
            constant += as_le(o)->constant;
            if (PyList_GET_SIZE(as_le(o)->vars) != PyList_GET_SIZE(as_le(o)->coeffs)) {
                PyErr_SetString(PyExc_ValueError, "coefficient and variable lists differ in length");
                return nullptr;
            }
        } else {
            PyErr_Format(PyExc_TypeError, "expected a Var or a LinExpr with list fields, not %.200s", Py_TYPE(o)->tp_name);
            return nullptr;
        }
    }
    Ref coeffs(PyList_New(n)), vars(PyList_New(n));
    if (!coeffs || !vars) return nullptr;
    Py_ssize_t k = 0;
    for (PyObject *o : ops) {  // nothing below runs Python code: the lists stay as measured
        if (!o) continue;
        if (is_var(o)) {
            PyObject *one = PyFloat_FromDouble(1.0);
            if (!one) {
                for (; k < n; ++k) {  // a list handed on must have no empty slot
                    PyList_SET_ITEM(coeffs.get(), k, Py_NewRef(Py_None));
                    PyList_SET_ITEM(vars.get(), k, Py_NewRef(Py_None));
                }
                return nullptr;
            }
            PyList_SET_ITEM(coeffs.get(), k, one);
            PyList_SET_ITEM(vars.get(), k++, Py_NewRef(o));
            continue;
        }
        LinExprObject *le = as_le(o);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(le->coeffs); ++i, ++k) {
            PyList_SET_ITEM(coeffs.get(), k, Py_NewRef(PyList_GET_ITEM(le->coeffs, i)));
            PyList_SET_ITEM(vars.get(), k, Py_NewRef(PyList_GET_ITEM(le->vars, i)));
        }
    }
    return make_linexpr(constant, coeffs.release(), vars.release());
}

PyTypeObject LinExprBase_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject QuadExprBase_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

int ready_expression_types() {
    PyTypeObject &l = LinExprBase_Type;
    l.tp_name = "quovrapy._standin_native.LinExprBase";
    l.tp_basicsize = sizeof(LinExprObject);
    l.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    l.tp_doc = "Stored fields of a linear expression.";
    l.tp_new = linexpr_new;
    l.tp_dealloc = expr_dealloc<LinExprFields>;
    l.tp_traverse = LinExprFields::traverse;
    l.tp_clear = expr_clear<LinExprFields>;
    l.tp_getset = linexpr_getset;
    l.tp_members = linexpr_members;
    l.tp_init = linexpr_init;
    l.tp_methods = linexpr_methods;
    linexpr_as_number.nb_add = linexpr_nb_add;
    linexpr_as_number.nb_subtract = linexpr_nb_subtract;
    linexpr_as_number.nb_multiply = linexpr_nb_multiply;
    linexpr_as_number.nb_true_divide = linexpr_nb_true_divide;
    linexpr_as_number.nb_negative = linexpr_nb_negative;
    l.tp_as_number = &linexpr_as_number;

    PyTypeObject &q = QuadExprBase_Type;
    q.tp_name = "quovrapy._standin_native.QuadExprBase";
    q.tp_basicsize = sizeof(QuadExprObject);
    q.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    q.tp_doc = "Stored fields of a quadratic expression.";
    q.tp_new = quadexpr_new;
    q.tp_dealloc = expr_dealloc<QuadExprFields>;
    q.tp_traverse = QuadExprFields::traverse;
    q.tp_clear = expr_clear<QuadExprFields>;
    q.tp_getset = quadexpr_getset;
    q.tp_init = quadexpr_init;
    q.tp_methods = quadexpr_methods;
    quadexpr_as_number.nb_add = quadexpr_nb_add;
    quadexpr_as_number.nb_subtract = quadexpr_nb_subtract;
    quadexpr_as_number.nb_multiply = quadexpr_nb_multiply;
    quadexpr_as_number.nb_true_divide = quadexpr_nb_true_divide;
    quadexpr_as_number.nb_negative = quadexpr_nb_negative;
    q.tp_as_number = &quadexpr_as_number;

    return PyType_Ready(&l) < 0 || PyType_Ready(&q) < 0 ? -1 : 0;
}

}  // namespace standin
