// fusedops.cpp - one-pass linear operators and sums of the full storage form.
//
// What the general road does per element, and so what these kernels reproduce:
// - an MVar becomes LinExpr(1.0, var) (constant 0.0, the coefficient one shared 1.0);
// - a sum of two expressions is a's terms then b's, constant a + b (the coefficient objects
//   shared); an array of numbers adds v to the constant; a number adds v, except that a zero
//   leaves the constant untouched (the in-place addition on a copy skips it);
// - a difference adds the operand multiplied by -1.0, a quotient multiplies by 1.0 / d;
// - scaling by f multiplies the constant and every coefficient by f (new floats); by 1.0 it
//   leaves the copy as it is;
// - an MVar times an array is the platform's var * v: constant 0.0, coefficient v.
// Elements are made with the platform's constructor before their operand cells are read, so
// no borrowed pointer outlives Python code that constructor might run; the loops create no
// other object that runs Python code, and they pause the collector.
#include "fusedops.h"

#include "runtime/buffer.h"
#include "runtime/gcpause.h"
#include "runtime/ndarray.h"
#include "runtime/typewatch.h"
#include "tensorkit/kernels/cellloops.h"
#include "tensorkit/kernels/exprfields.h"
#include "tensorkit/kernels/exprkernels.h"
#include "tensorkit/kernels/pyops.h"
#include "mlinexpr.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

using rt::Ref;

namespace tk {

namespace {

// ---------------------------------------------------------------- the originals

// A class as the module body left it (rt::WatchedClass: its namespaces and those of its
// changeable bases). Assigning `_keep_compact` (a switch the classes read when they run) is
// the one change that keeps the kernels open; a replaced or added member closes them.
struct ClassState {
    PyTypeObject *type;  // held by the watch
    rt::WatchedClass watched;

    explicit ClassState(PyTypeObject *tp) : type(tp) { watched.take(tp); }
    bool unchanged() { return watched.unchanged(type, "_keep_compact"); }
};

// What the kernels depend on: module-level names (their values are pyops' registry) and classes.
struct Originals {
    std::vector<Original> names;     // the module-level names the kernels depend on
    std::deque<ClassState> classes;  // never moved: each holds a watch
    bool complete = true;            // every class recorded
    Ref one;
};
Originals *originals = nullptr;  // kept for the process

bool road_open() {
    if (!originals || !originals->complete) return false;
    for (Original name : originals->names)
        if (!is_original(name)) return false;
    for (ClassState &c : originals->classes)
        if (!rt::called_as_type(c.type) || !c.unchanged()) return false;
    return true;
}

// Exactly the class the module body bound to the name (no subclass).
bool exact(PyObject *o, Original cls) { return (PyObject *)Py_TYPE(o) == original(cls); }
bool exact_ndarray(PyObject *o) { return Py_TYPE(o) == rt::ndarray_type(); }

// A Python float or int, or a NumPy float64, as a double (an int too large for one is left
// to the general road).
bool exact_number(PyObject *o, double &v) {
    if (PyFloat_CheckExact(o) || Py_TYPE(o) == rt::float64_type()) {
        v = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (!PyLong_CheckExact(o)) return false;
    v = PyLong_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- names on the instance

// The general road calls its helpers through the operand (`self.copy()`,
// `self._add_full_mlinexpr(other)`, ...), so a function an instance holds under one of those
// names replaces the class's there. An operand whose own namespace holds a name its general
// road looks up after the fused road was offered takes the general road. One test per
// operand and call, never per element; the storage fields (`_learr`, `_vararr`, ...) the
// instance always holds are read alike by both roads.
using Names = std::vector<PyObject *>;  // interned, kept for the process

bool holds_own(PyObject *o, const Names &names) {
    if (Py_TYPE(o)->tp_dictoffset == 0) return false;
    Ref dict = Ref::steal(PyObject_GenericGetDict(o, nullptr));
    if (!PyDict_Check(dict.get())) return true;
    if (PyDict_GET_SIZE(dict.get()) == 0) return false;
    for (PyObject *name : names)
        if (rt::check(PyDict_Contains(dict.get(), name))) return true;
    return false;
}

Names interned(std::initializer_list<const char *> texts) {
    Names names;
    for (const char *t : texts) names.push_back(rt::intern(t));
    return names;
}

// The names by general body (each lists what it looks up through the operand):
// - an MVar's operators make its linear expression by `_toexpr` (mvar_ops.cpp), except its
//   product by an array and its sum, which read `_vararr` alone;
const Names &to_expr_names() {
    static const Names names = interned({"_toexpr"});
    return names;
}
// - a zero-dimensional MVar's linear expression is made from its copy, x.copy()
//   (_from_mvar_compact, mlinexpr_from.cpp);
const Names &mvar_copy_names() {
    static const Names names = interned({"copy"});
    return names;
}
// - MLinExpr.__add__ and __sub__ (mlinexpr_add.cpp): the full kernels, or self.copy() (whose
//   _copy_full converts self again) to add a number in place; __sub__ converts self in __add__;
const Names &addition_names() {
    static const Names names =
        interned({"_add_full_mlinexpr", "_add_full_ndarray", "copy", "_copy_full", "_convert_to_full"});
    return names;
}
// - MLinExpr.__mul__ by a number (mlinexpr_mul.cpp), also behind a negation (-1.0 * e): the
//   conversion, then self.copy() scaled in place;
const Names &copy_names() {
    static const Names names = interned({"copy", "_copy_full", "_convert_to_full"});
    return names;
}
// - MLinExpr.__mul__ by an array: self._mul_ndarray_numpy(other);
const Names &product_names() {
    static const Names names = interned({"_mul_ndarray_numpy"});
    return names;
}
// - MLinExpr.sum (mlinexpr_reduce.cpp): self._flatten() before the reduction.
const Names &flatten_names() {
    static const Names names = interned({"_flatten"});
    return names;
}

// ---------------------------------------------------------------- operands

enum class Kind { None, Number, Numbers, Vars, Exprs };

// holds_own for an operand of `kind`: an MVar's general road calls `_toexpr` through it, an
// MLinExpr's the `expr_names` of the operator at hand.
bool holds_own(PyObject *o, Kind kind, const Names &expr_names) {
    return holds_own(o, kind == Kind::Vars ? to_expr_names() : expr_names);
}

// One operand of a kernel, with the factor the general road scales it by first.
struct Side {
    Kind kind = Kind::None;
    double number = 0.0;  // Number
    Ref array;            // Numbers (float64), Vars (`_vararr`), Exprs (`_learr`)
    bool scaled = false;
    double factor = 1.0;

    Side &times(double f) {
        scaled = true;
        factor = f;
        return *this;
    }
};

// An exact ndarray attribute of an exact matrix object, or an empty Ref.
Ref array_attr(PyObject *o, PyObject *name) {
    Ref arr = Ref::borrow(o).attr(name);
    return exact_ndarray(arr.get()) ? arr : Ref();
}

bool writeable(const Ref &arr) { return arr.attr(RT_STR("flags")).attr(RT_STR("writeable")).truth(); }

// The MVar's variables as its linear expression would hold them: only when that expression
// is full (the compact form has its own road) and NumPy would let the conversion write the
// array (it opens it read-write, refusing a read-only one).
Side vars_of(PyObject *mvar) {
    Ref cls = mlinexpr_class();
    Ref shape = Ref::borrow(mvar).attr(RT_STR("shape"));
    if (keeps_compact(cls.get()) && allows_compact(cls.get(), shape.get())) return {};
    Side s;
    s.array = array_attr(mvar, RT_STR("_vararr"));
    if (!s.array || !writeable(s.array)) return {};
    s.kind = Kind::Vars;
    return s;
}

Side exprs_of(PyObject *mle) {
    if (is_compact(mle)) return {};
    Side s;
    s.array = array_attr(mle, RT_STR("_learr"));
    if (s.array) s.kind = Kind::Exprs;
    return s;
}

// self: an exact MVar or an exact full MLinExpr.
Side self_side(PyObject *self) {
    if (exact(self, Original::MVar)) return vars_of(self);
    if (exact(self, Original::MLinExpr)) return exprs_of(self);
    return {};
}

// The number a zero-dimensional float64 array holds, read through its buffer (no Python code).
bool zero_dim_number(PyObject *array, double &v) {
    rt::BufferView view;
    if (!view.try_acquire(array, PyBUF_RECORDS_RO)) {
        PyErr_Clear();
        return false;
    }
    if (view.ndim() != 0 || !view.holds<double>()) return false;
    std::memcpy(&v, view.data(), sizeof v);
    return true;
}

// A number or an array of numbers. With `zero_dim_as_number`, a zero-dimensional float64 array
// is the number it holds: a subtraction's general road negates it first, which NumPy turns
// into a scalar, and a scalar zero leaves the constant as it is. Everywhere else the general
// road adds or multiplies it element by element, as any array.
Side numbers_side(PyObject *o, bool zero_dim_as_number = false) {
    Side s;
    if (exact_number(o, s.number)) {
        s.kind = Kind::Number;
    } else if (exact_ndarray(o) && zero_dim_as_number && zero_dim_number(o, s.number)) {
        s.kind = Kind::Number;
    } else if (exact_ndarray(o)) {
        s.kind = Kind::Numbers;  // float64 is checked once the iterator is open
        s.array = Ref::borrow(o);
    }
    return s;
}

// ---------------------------------------------------------------- elements

// The terms of one operand cell: a Var (one term) or a plain LinExpr's stored fields.
struct Terms {
    double constant = 0.0;
    PyObject *coeffs = nullptr, *vars = nullptr;  // lists; null for a Var
    PyObject *var = nullptr;
    Py_ssize_t n = 0;
};

bool read_terms(Kind kind, PyObject *o, Terms &t) {
    if (kind == Kind::Vars) {
        if (!exact(o, Original::Var)) return false;
        t = Terms{0.0, nullptr, nullptr, o, 1};
        return true;
    }
    if (Py_TYPE(o) != LinExprType) return false;
    auto *le = reinterpret_cast<LinExprObject *>(o);
    if (le->pending != Py_None || !le->coeffs || !le->vars || !PyList_CheckExact(le->coeffs) ||
        !PyList_CheckExact(le->vars) || PyList_GET_SIZE(le->coeffs) != PyList_GET_SIZE(le->vars))
        return false;
    t = Terms{le->constant, le->coeffs, le->vars, nullptr, PyList_GET_SIZE(le->vars)};
    return true;
}

// Hints the memory a loop over separately allocated elements reads next, a few cells ahead
// at each link of the chain: element -> its term lists -> their item arrays -> the first
// coefficient and variable (whose counts the loop raises). Reads only what the type tests
// allow; the loops are bound by these cache misses, not by their arithmetic.
void prefetch(Kind kind, const rt::Cells<PyObject *> &cells, Py_ssize_t i, Py_ssize_t n) {
    if (i + 16 < n) __builtin_prefetch(cells[i + 16]);
    if (kind == Kind::Vars) return;
    auto fields = [&](Py_ssize_t j) -> LinExprObject * {
        PyObject *o = j < n ? cells[j] : nullptr;
        return o && Py_TYPE(o) == LinExprType ? reinterpret_cast<LinExprObject *>(o) : nullptr;
    };
    if (LinExprObject *le = fields(i + 10)) {
        __builtin_prefetch(le->coeffs);
        __builtin_prefetch(le->vars);
    }
    auto list = [](PyObject *l) { return l && PyList_CheckExact(l) ? reinterpret_cast<PyListObject *>(l) : nullptr; };
    if (LinExprObject *le = fields(i + 6))
        for (PyListObject *l : {list(le->coeffs), list(le->vars)})
            if (l) __builtin_prefetch(l->ob_item);
    if (LinExprObject *le = fields(i + 3))
        for (PyListObject *l : {list(le->coeffs), list(le->vars)})
            if (l && Py_SIZE(l) > 0) __builtin_prefetch(l->ob_item[0]);
}

// The products c * f of one operator's coefficients by its factor: made once per source
// float object while it stays in a small cache, as the elements of an array share a few
// coefficient objects (and so share their products). Each entry holds its source, so no
// other float can take that address while the entry lives.
class Products {
public:
    explicit Products(double f, bool cached = true) : f_(f), cached_(cached) {}
    // c is an exact float.
    PyObject *of(PyObject *c) {
        if (!cached_) return rt::check(PyFloat_FromDouble(PyFloat_AS_DOUBLE(c) * f_));
        size_t h = (reinterpret_cast<uintptr_t>(c) >> 4) & (kSize - 1);
        if (src_[h].get() != c) {
            dst_[h] = Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(c) * f_));
            src_[h] = Ref::borrow(c);
        }
        return Py_NewRef(dst_[h].get());
    }

private:
    static constexpr size_t kSize = 16;
    double f_;
    bool cached_;
    Ref src_[kSize], dst_[kSize];
};

// Appends the terms of one operand to the new lists. `var_coeff` is the coefficient object of
// a Var's term; `scale` multiplies coefficients read from a LinExpr (only exact floats are
// scaled here: anything else goes the general road). False: not an exact float.
bool put_terms(PyObject *coeffs, PyObject *vars, const Terms &t, PyObject *var_coeff, Products *scale) {
    auto put = [&](PyObject *list, PyObject *item) {  // steals item
        Ref held = Ref::steal(item);
        rt::check(PyList_Append(list, item) == 0 ? list : nullptr);
    };
    if (t.var) {
        put(coeffs, Py_NewRef(var_coeff));
        put(vars, Py_NewRef(t.var));
        return true;
    }
    for (Py_ssize_t i = 0; i < t.n; i++) {
        PyObject *c = PyList_GET_ITEM(t.coeffs, i);
        if (scale && !PyFloat_CheckExact(c)) return false;
        put(coeffs, scale ? scale->of(c) : Py_NewRef(c));
        put(vars, Py_NewRef(PyList_GET_ITEM(t.vars, i)));
    }
    return true;
}

bool atomic_items(PyObject *list) {
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(list); i < n; i++) {
        PyObject *o = PyList_GET_ITEM(list, i);
        if (PyObject_IS_GC(o) && PyObject_GC_IsTracked(o)) return false;
    }
    return true;
}

// Leaves a finished element as the platform's own arithmetic leaves its results: untracked by
// the collector when its lists hold only objects the collector does not track (floats, the
// platform's untracked variable handles) and its class adds no field. Such an element cannot
// be part of a cycle; a collection over millions of new elements would cost more than the
// operator itself.
void untrack_if_atomic(PyObject *le) {
    LinExprObject *f = reinterpret_cast<LinExprObject *>(le);
    PyTypeObject *t = Py_TYPE(le);
    if (t->tp_dictoffset || t->tp_basicsize != (Py_ssize_t)sizeof(LinExprObject) || Py_REFCNT(f->coeffs) != 1 ||
        Py_REFCNT(f->vars) != 1 || !atomic_items(f->coeffs) || !atomic_items(f->vars))
        return;
    for (PyObject *o : {f->coeffs, f->vars, le})
        if (PyObject_GC_IsTracked(o)) PyObject_GC_UnTrack(o);
}

Ref new_lists(Py_ssize_t n, Ref &vars) {
    vars = Ref::steal(PyList_New(n));
    return Ref::steal(PyList_New(n));
}

// ---------------------------------------------------------------- the element loop

enum class Mode {
    Sum,           // L' + R'
    Scale,         // L * L.factor
    ScaleByArray,  // L * R (R an array of numbers)
};

constexpr npy_uint32 kLoop = NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK;

bool operand_fits(const rt::NdIter &it, size_t op, Kind kind) {
    return kind == Kind::Numbers ? it.holds<double>(op) : it.holds<PyObject *>(op);
}

// Opens NumPy's iterator over L's array, R's array (if any) and a new object array of the
// broadcast shape; a refusal (shapes that do not broadcast, ...) is left to the general road,
// which raises NumPy's own error for it. `order` is the layout of the general road's result:
// NumPy's own for its element-wise operations, C order for the copies it scales.
bool open_iterator(std::optional<rt::NdIter> &it, const Side &L, const Side &R, NPY_ORDER order) {
    try {
        if (R.array)
            it.emplace(std::initializer_list<rt::IterOp>{{L.array.get(), NPY_ITER_READONLY},
                                                         {R.array.get(), NPY_ITER_READONLY},
                                                         {nullptr, NPY_ITER_WRITEONLY | NPY_ITER_ALLOCATE, NPY_OBJECT}},
                       kLoop, order);
        else
            it.emplace(std::initializer_list<rt::IterOp>{{L.array.get(), NPY_ITER_READONLY},
                                                         {nullptr, NPY_ITER_WRITEONLY | NPY_ITER_ALLOCATE, NPY_OBJECT}},
                       kLoop, order);
    } catch (const rt::PyErr &) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) throw;
        PyErr_Clear();
        return false;
    }
    return operand_fits(*it, 0, L.kind) && (!R.array || operand_fits(*it, 1, R.kind));
}

Ref run(const Side &L, const Side &R, Mode mode, bool skip_zero) {
    std::optional<rt::NdIter> it;
    bool elementwise = (mode == Mode::Sum && R.array) || (mode == Mode::ScaleByArray && L.kind == Kind::Vars);
    if (!open_iterator(it, L, R, elementwise ? NPY_KEEPORDER : NPY_CORDER)) return {};
    size_t out_op = R.array ? 2 : 1;
    Ref out = it->operand(out_op);
    // The coefficient of a Var's term: the shared 1.0 of LinExpr(1.0, var), or its product by
    // the factor (one value for the whole operand).
    Ref lcoef = L.scaled ? Ref::steal(PyFloat_FromDouble(1.0 * L.factor)) : originals->one;
    Ref rcoef = R.scaled ? Ref::steal(PyFloat_FromDouble(1.0 * R.factor)) : originals->one;
    double rnumber = R.kind == Kind::Number && R.scaled ? R.number * R.factor : R.number;
    Products lproducts(L.factor), rproducts(R.factor);
    bool bailed = false;
    rt::GcPause pause;  // one new element and two lists per cell
    it->for_each([&](Py_ssize_t n, rt::ChunkView *v) -> bool {
        rt::Cells<PyObject *> lcells{v[0].data, v[0].stride, n}, out_cells{v[out_op].data, v[out_op].stride, n};
        std::optional<rt::Cells<PyObject *>> rcells;
        if (R.kind == Kind::Vars || R.kind == Kind::Exprs) rcells.emplace(rt::Cells<PyObject *>{v[1].data, v[1].stride, n});
        for (Py_ssize_t i = 0; i < n; i++) {
            prefetch(L.kind, lcells, i, n);
            if (rcells) prefetch(R.kind, *rcells, i, n);
            Ref le = new_linexpr();  // the platform's constructor first: cells are read after it
            Terms tl, tr;
            if (!read_terms(L.kind, lcells[i], tl)) return !(bailed = true);
            double rvalue = rnumber;
            if (R.kind == Kind::Numbers) {
                std::memcpy(&rvalue, v[1].data + i * v[1].stride, sizeof rvalue);
                if (R.scaled) rvalue *= R.factor;
            } else if (R.kind == Kind::Vars || R.kind == Kind::Exprs) {
                if (!read_terms(R.kind, (*rcells)[i], tr)) return !(bailed = true);
            }
            // The new element's own empty lists take the terms.
            LinExprObject *f = as_linexpr(le.get());
            if (!f->coeffs || !f->vars || !PyList_CheckExact(f->coeffs) || !PyList_CheckExact(f->vars) ||
                PyList_GET_SIZE(f->coeffs) != 0 || PyList_GET_SIZE(f->vars) != 0 || f->pending != Py_None)
                return !(bailed = true);
            Ref coeffs = Ref::borrow(f->coeffs), vars = Ref::borrow(f->vars);
            double constant;
            if (mode == Mode::Sum) {
                double cl = L.scaled ? tl.constant * L.factor : tl.constant;
                double cr = rvalue;
                if (R.kind == Kind::Vars || R.kind == Kind::Exprs) cr = R.scaled ? tr.constant * R.factor : tr.constant;
                constant = skip_zero && cr == 0.0 ? cl : cl + cr;
                if (!put_terms(coeffs.get(), vars.get(), tl, lcoef.get(), L.scaled ? &lproducts : nullptr) ||
                    !put_terms(coeffs.get(), vars.get(), tr, rcoef.get(), R.scaled ? &rproducts : nullptr))
                    return !(bailed = true);
            } else if (mode == Mode::Scale) {
                constant = L.scaled ? tl.constant * L.factor : tl.constant;
                if (!put_terms(coeffs.get(), vars.get(), tl, lcoef.get(), L.scaled ? &lproducts : nullptr))
                    return !(bailed = true);
            } else {
                if (tl.var) {
                    constant = 0.0;
                    Ref c = Ref::steal(PyFloat_FromDouble(rvalue));
                    if (!put_terms(coeffs.get(), vars.get(), tl, c.get(), nullptr)) return !(bailed = true);
                } else {
                    constant = tl.constant * rvalue;
                    Products by(rvalue, false);
                    if (!put_terms(coeffs.get(), vars.get(), tl, nullptr, &by)) return !(bailed = true);
                }
            }
            f->constant = constant;
            coeffs = Ref();
            vars = Ref();
            untrack_if_atomic(le.get());
            out_cells.set(i, le.release());
        }
        return true;
    });
    if (bailed) return {};
    return new_full(mlinexpr_class().get(), out.get());
}

// Operands of a sum or difference other than a number or an array: an MVar (whose negation
// goes through its linear expression, so only one that would be full) or a full MLinExpr.
Side term_side(PyObject *other, bool subtract) {
    if (exact(other, Original::MLinExpr)) return exprs_of(other);
    if (!exact(other, Original::MVar)) return {};
    if (subtract) return vars_of(other);
    // Added: converted to the full form whatever its shape.
    Side s;
    s.array = array_attr(other, RT_STR("_vararr"));
    if (!s.array || !writeable(s.array)) return {};
    s.kind = Kind::Vars;
    return s;
}

// Terms taken from the summed cells, each reference owned, with its result's position;
// whatever is not moved into a result is released with the buffer.
struct TermBuffer {
    std::vector<PyObject *> coeffs, vars;
    std::vector<Py_ssize_t> slots;

    TermBuffer() = default;
    TermBuffer(const TermBuffer &) = delete;
    TermBuffer &operator=(const TermBuffer &) = delete;
    ~TermBuffer() {
        for (auto *list : {&coeffs, &vars})
            for (PyObject *o : *list) Py_XDECREF(o);
    }
    void reserve(Py_ssize_t n) {
        for (auto *list : {&coeffs, &vars}) list->reserve((size_t)n);
        slots.reserve((size_t)n);
    }
    void push(PyObject *coeff, PyObject *var, Py_ssize_t slot) {
        try {
            slots.push_back(slot);
            coeffs.push_back(nullptr);
            vars.push_back(nullptr);
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
            rt::raise();
        }
        coeffs.back() = Py_NewRef(coeff);
        vars.back() = Py_NewRef(var);
    }
    static PyObject *take(std::vector<PyObject *> &list, size_t j) { return std::exchange(list[j], nullptr); }
};

}  // namespace

// ---------------------------------------------------------------- entry points

// The general bodies each entry point reproduces are named at its declaration (fusedops.h);
// the names they call through their operands are the lists above.

bool fused_road_open() { return road_open(); }
bool is_original_mvar(PyObject *o) { return exact(o, Original::MVar); }
bool holds_own_toexpr(PyObject *mvar) { return holds_own(mvar, to_expr_names()); }
bool holds_own_copy(PyObject *mvar) { return holds_own(mvar, mvar_copy_names()); }
bool fused_number(PyObject *o, double &v) { return exact_number(o, v); }

void keep_fused_originals() {
    originals = new Originals;
    originals->names = {Original::MVar, Original::MLinExpr, Original::MQuadExpr,      Original::Var,
                        Original::NLExpr, Original::IsScalar, Original::BroadcastShapes};
    originals->one = rt::from(1.0);
    // Each class's snapshot holds its changeable bases too: inherited members count as its own.
    for (PyObject *cls : {original(Original::MVar), original(Original::MLinExpr), original(Original::MQuadExpr),
                          original(Original::Var), reinterpret_cast<PyObject *>(LinExprType),
                          reinterpret_cast<PyObject *>(QuadExprType)}) {
        if (!cls || !PyType_Check(cls) || !reinterpret_cast<PyTypeObject *>(cls)->tp_dict) {
            originals->complete = false;  // never open
            continue;
        }
        originals->classes.emplace_back(reinterpret_cast<PyTypeObject *>(cls));
    }
}

Ref fused_add(PyObject *self, PyObject *other, bool subtract, bool numbers_only) {
    if (!road_open()) return {};
    Side L = self_side(self);
    if (L.kind == Kind::None) return {};
    Side R = numbers_side(other, subtract);
    bool number = R.kind == Kind::Number;
    if (R.kind == Kind::None && !numbers_only) R = term_side(other, subtract);
    if (R.kind == Kind::None) return {};
    if (holds_own(self, L.kind, addition_names())) return {};
    // A subtracted expression is negated through its own multiplication.
    bool term = R.kind == Kind::Vars || R.kind == Kind::Exprs;
    if (subtract && term && holds_own(other, R.kind, copy_names())) return {};
    if (subtract) R.times(-1.0);
    return run(L, R, Mode::Sum, number);
}

Ref fused_rsub(PyObject *self, PyObject *other) {
    if (!road_open()) return {};
    Side L = self_side(self);
    if (L.kind == Kind::None) return {};
    Side R = numbers_side(other);
    if (R.kind == Kind::None) return {};
    if (holds_own(self, L.kind, copy_names())) return {};
    L.times(-1.0);
    return run(L, R, Mode::Sum, R.kind == Kind::Number);
}

Ref fused_scale(PyObject *self, PyObject *factor, bool divide) {
    if (!road_open()) return {};
    double f;
    if (!exact_number(factor, f) || (divide && f == 0.0)) return {};
    Side L = self_side(self);
    if (L.kind == Kind::None) return {};
    if (holds_own(self, L.kind, copy_names())) return {};
    if (divide) f = 1.0 / f;
    // Scaling by 1.0 leaves the copy as it is (its coefficient objects kept).
    if (f != 1.0) L.times(f);
    return run(L, Side{}, Mode::Scale, false);
}

Ref fused_mul_array(PyObject *self, PyObject *array) {
    if (!road_open()) return {};
    Side L;
    if (exact(self, Original::MVar)) {
        L.array = array_attr(self, RT_STR("_vararr"));
        if (L.array) L.kind = Kind::Vars;
    } else if (exact(self, Original::MLinExpr)) {
        L = exprs_of(self);
    }
    Side R = numbers_side(array);
    if (L.kind == Kind::None || R.kind != Kind::Numbers) return {};
    if (L.kind == Kind::Exprs && holds_own(self, product_names())) return {};
    return run(L, R, Mode::ScaleByArray, false);
}

// ---------------------------------------------------------------- sums

Ref fused_sum(PyObject *self, PyObject *axis) {
    if (!road_open()) return {};
    Kind kind;
    Ref src;
    if (exact(self, Original::MVar)) {
        kind = Kind::Vars;
        src = array_attr(self, RT_STR("_vararr"));
    } else if (exact(self, Original::MLinExpr) && !is_compact(self) && !holds_own(self, flatten_names())) {
        kind = Kind::Exprs;
        src = array_attr(self, RT_STR("_learr"));
    } else {
        return {};
    }
    // The general road reads the summed array read-write.
    if (!src || !writeable(src)) return {};
    Shape shape = shape_of(src.attr(RT_STR("shape")).get());
    std::vector<int> axes = axes_list(axis, (Py_ssize_t)shape.size());
    Shape kept = kept_lengths(shape, axes);
    Py_ssize_t targets = shape_size(kept);
    Ref kept_shape = shape_tuple(kept);
    // Each result's position in C order, read along the summed cells: an int64 array laid out
    // as the general road's new object array, so NumPy's iterator takes the same order.
    Ref numpy = np();
    Ref slots = numpy.attr(RT_STR("arange")).call_kw(RT_KWNAMES("dtype"), rt::from_ssize(targets),
                                                     numpy.attr(RT_STR("int64")));
    slots = slots.call_method(RT_STR("reshape"), kept_shape);
    int ndim = (int)axes.size();
    auto iterate = [&](auto &&step) -> bool {
        rt::NdIter it({{src.get(), NPY_ITER_READONLY, NPY_OBJECT}, {slots.get(), NPY_ITER_READONLY, -1, axes}},
                      kLoop, NPY_KEEPORDER, NPY_SAFE_CASTING, ndim);
        bool ok = true;
        it.for_each_cells<PyObject *, int64_t>([&](Py_ssize_t n, rt::Cells<PyObject *> from, rt::Cells<int64_t> to) {
            for (Py_ssize_t i = 0; i < n; i++) {
                prefetch(kind, from, i, n);
                if (!step(from[i], (Py_ssize_t)to[i])) return ok = false;
            }
            return true;
        });
        return ok;
    };
    // One pass over the summed cells takes every term, owned, in the order the results get
    // them, with its result's position; an expression's pending additions are merged first
    // (the general road flattens every element). The results' lists are then made at their
    // final size and filled from the taken terms, which Python code run by the platform's
    // constructor cannot change.
    TermBuffer terms;
    std::vector<Py_ssize_t> counts((size_t)targets, 0);
    std::vector<double> constants((size_t)targets, 0.0);
    Terms t;
    if (kind == Kind::Exprs && !iterate([&](PyObject *o, Py_ssize_t slot) {
            Ref keep;
            if (Py_TYPE(o) == LinExprType && reinterpret_cast<LinExprObject *>(o)->pending != Py_None) {
                keep = Ref::borrow(o);
                Ref r = keep.call_method(RT_STR("_flatten"));
            }
            if (!read_terms(kind, o, t)) return false;
            for (Py_ssize_t i = 0; i < t.n; i++) terms.push(PyList_GET_ITEM(t.coeffs, i), PyList_GET_ITEM(t.vars, i), slot);
            counts[(size_t)slot] += t.n;
            constants[(size_t)slot] += t.constant;
            return true;
        }))
        return {};
    // A variable is one term: every result counts the cells summed into it.
    if (kind == Kind::Vars && targets) std::fill(counts.begin(), counts.end(), shape_size(shape) / targets);
    rt::GcPause pause;  // one new element and two lists per result
    std::vector<Ref> elements((size_t)targets);
    for (Ref &e : elements) e = new_linexpr();
    std::vector<Ref> coeffs((size_t)targets), vars((size_t)targets);
    for (size_t s = 0; s < (size_t)targets; s++) coeffs[s] = new_lists(counts[s], vars[s]);
    std::vector<Py_ssize_t> filled((size_t)targets, 0);
    if (kind == Kind::Vars) {
        // Variables go straight into the lists: no Python code runs until they are full (a
        // list with unset items is never seen; one left short is released with the rest).
        if (!iterate([&](PyObject *o, Py_ssize_t slot) {
                size_t s = (size_t)slot;
                if (!exact(o, Original::Var) || filled[s] == counts[s]) return false;
                PyList_SET_ITEM(coeffs[s].get(), filled[s], Py_NewRef(originals->one.get()));
                PyList_SET_ITEM(vars[s].get(), filled[s], Py_NewRef(o));
                filled[s]++;
                return true;
            }) ||
            filled != counts)
            return {};
    } else {
        for (size_t j = 0; j < terms.slots.size(); j++) {
            size_t s = (size_t)terms.slots[j];
            PyList_SET_ITEM(coeffs[s].get(), filled[s], TermBuffer::take(terms.coeffs, j));
            PyList_SET_ITEM(vars[s].get(), filled[s], TermBuffer::take(terms.vars, j));
            filled[s]++;
        }
    }
    for (size_t s = 0; s < (size_t)targets; s++) {
        // Few results hold many terms: left tracked, as the general road leaves its sums.
        set_linexpr_terms(elements[s].get(), std::move(coeffs[s]), std::move(vars[s]));
        as_linexpr(elements[s].get())->constant = constants[s];
    }
    Ref out = new_object_array(kept_shape.get());
    size_t next = 0;
    rt::NdIter it({{out.get(), NPY_ITER_WRITEONLY}}, kLoop, NPY_CORDER);
    it.for_each_cells<PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> cells) {
        for (Py_ssize_t i = 0; i < n; i++) cells.set(i, elements[next++].release());
    });
    return new_full(mlinexpr_class().get(), out.get());
}

}  // namespace tk

namespace tk {

// ---------------------------------------------------------------- quadratic sums

bool fused_quadratic_terms_into(PyObject *src, PyObject *dst, const std::vector<int> &axes) {
    if (!road_open() || !exact_ndarray(src) || !exact_ndarray(dst)) return false;
    // Each result's position: its cell's offset in the C-contiguous result array.
    rt::BufferView view(dst, PyBUF_STRIDES | PyBUF_FORMAT);
    Py_ssize_t targets = 1, step = (Py_ssize_t)sizeof(PyObject *);
    for (int d = view.ndim() - 1; d >= 0; d--) {
        if (view.shape(d) > 1 && view.stride(d) != step) return false;
        step *= view.shape(d);
        targets *= view.shape(d);
    }
    if (view.itemsize() != (Py_ssize_t)sizeof(PyObject *)) return false;
    char *base = view.data();
    std::vector<QuadExprObject *> to((size_t)targets, nullptr);
    std::vector<Py_ssize_t> counts((size_t)targets, 0);
    auto quad = [](PyObject *o) -> QuadExprObject * {
        if (Py_TYPE(o) != QuadExprType) return nullptr;
        auto *q = reinterpret_cast<QuadExprObject *>(o);
        for (PyObject *l : {q->coeffs, q->vars1, q->vars2})
            if (!l || !PyList_CheckExact(l) || PyList_GET_SIZE(l) != PyList_GET_SIZE(q->coeffs)) return nullptr;
        return q;
    };
    // The general road's own iterator (reduce_into), so the terms come in its order. No Python
    // code runs here: the caller flattened the elements and paused the collector.
    auto each = [&](auto &&f) -> bool {
        rt::NdIter it({{src, NPY_ITER_READWRITE, NPY_OBJECT}, {dst, NPY_ITER_READWRITE, NPY_OBJECT, axes}},
                      NPY_ITER_REFS_OK | NPY_ITER_REDUCE_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK,
                      NPY_KEEPORDER, NPY_SAFE_CASTING, (int)axes.size());
        bool ok = true;
        it.for_each_cells<PyObject *, PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> from, rt::Cells<PyObject *> into) {
            for (Py_ssize_t i = 0; i < n; i++) {
                prefetch(Kind::Vars, from, i, n);
                Py_ssize_t offset = into.at(i) - base;
                QuadExprObject *s = quad(from[i]), *t = quad(into[i]);
                if (!s || !t || offset < 0 || offset % (Py_ssize_t)sizeof(PyObject *) ||
                    offset / (Py_ssize_t)sizeof(PyObject *) >= targets || !f(s, t, (size_t)(offset / sizeof(PyObject *))))
                    return ok = false;
            }
            return true;
        });
        return ok;
    };
    if (!each([&](QuadExprObject *s, QuadExprObject *t, size_t slot) {
            if (to[slot] && to[slot] != t) return false;
            to[slot] = t;
            counts[slot] += PyList_GET_SIZE(s->coeffs);
            return true;
        }))
        return false;
    // A result held by two cells, or one that is also summed, would see its own appends on the
    // general road: those are left to it.
    std::vector<QuadExprObject *> sorted;
    for (QuadExprObject *t : to)
        if (t) sorted.push_back(t);
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
    auto is_result = [&](QuadExprObject *s) { return std::binary_search(sorted.begin(), sorted.end(), s); };
    // Each result's lists at their final size: its own terms, then the summed ones.
    struct Lists {
        Ref c, v1, v2;
        Py_ssize_t filled = 0;
    };
    std::vector<Lists> lists((size_t)targets);
    for (size_t s = 0; s < (size_t)targets; s++) {
        if (!to[s]) continue;
        Py_ssize_t own = PyList_GET_SIZE(to[s]->coeffs);
        Lists &l = lists[s];
        l.c = Ref::steal(PyList_New(own + counts[s]));
        l.v1 = Ref::steal(PyList_New(own + counts[s]));
        l.v2 = Ref::steal(PyList_New(own + counts[s]));
        for (Py_ssize_t i = 0; i < own; i++) {
            PyList_SET_ITEM(l.c.get(), i, Py_NewRef(PyList_GET_ITEM(to[s]->coeffs, i)));
            PyList_SET_ITEM(l.v1.get(), i, Py_NewRef(PyList_GET_ITEM(to[s]->vars1, i)));
            PyList_SET_ITEM(l.v2.get(), i, Py_NewRef(PyList_GET_ITEM(to[s]->vars2, i)));
        }
        l.filled = own;
        counts[s] += own;
    }
    if (!each([&](QuadExprObject *s, QuadExprObject *, size_t slot) {
            Lists &l = lists[slot];
            Py_ssize_t n = PyList_GET_SIZE(s->coeffs);
            if (l.filled + n > counts[slot] || is_result(s)) return false;
            for (Py_ssize_t i = 0; i < n; i++, l.filled++) {
                PyList_SET_ITEM(l.c.get(), l.filled, Py_NewRef(PyList_GET_ITEM(s->coeffs, i)));
                PyList_SET_ITEM(l.v1.get(), l.filled, Py_NewRef(PyList_GET_ITEM(s->vars1, i)));
                PyList_SET_ITEM(l.v2.get(), l.filled, Py_NewRef(PyList_GET_ITEM(s->vars2, i)));
            }
            return true;
        }))
        return false;
    for (size_t s = 0; s < (size_t)targets; s++)
        if (to[s] && lists[s].filled != counts[s]) return false;
    for (size_t s = 0; s < (size_t)targets; s++)
        if (to[s])
            set_quadexpr_terms(reinterpret_cast<PyObject *>(to[s]), std::move(lists[s].c), std::move(lists[s].v1),
                               std::move(lists[s].v2));
    return true;
}

}  // namespace tk
