// mquadexpr_storage.cpp - the data model of MQuadExpr: the helpers every unit shares,
// construction with its invariant checks, the compact-shape rule, the compact parts (append,
// merge, the merged part as a scalar QuadExpr), the conversions to the full form and the
// all-zero constructors.
#include "tensorkit/kernels/cellloops.h"
#include "fusedops.h"
#include "tensorkit/kernels/csrparts.h"
#include "mquadexpr.h"
#include "tensorkit/kernels/pyops.h"
#include "tensorkit/kernels/sparseclasses.h"
#include "tensorkit/kernels/scipystandins.h"

using rt::Args;
using rt::Ref;

namespace tk {

// ---------------------------------------------------------------- shared helpers

Ref mquadexpr_class() { return RT_GLOBAL(g_globals, "MQuadExpr"); }
// Returns the expression's `_ndle` attribute, its linear part, as a new reference; both storage
// forms set it, and the constructor requires it not to be None.
Ref ndle_of(PyObject *self) { return Ref::borrow(self).attr(RT_STR("_ndle")); }
// Goes through the class's own `zeros`, so the result takes the compact form when the class and
// shape allow it, and the full form otherwise.
Ref quadratic_zeros(PyObject *shape) { return mquadexpr_class().call_method(RT_STR("zeros"), shape); }

// The qearr argument is not None, so __init__ takes its full-form branch; with assertions on, that
// branch also needs qearr's shape to equal ndle's.
Ref new_full_quad(PyObject *cls, PyObject *qearr, PyObject *ndle) {
    return Ref::borrow(cls).call_kw(RT_KWNAMES("qearr", "ndle"), qearr, ndle);
}

// __init__ stores the parts list object itself as `_quadparts`, not a copy, so later appends by
// _add_quadpart go into that same list.
Ref new_compact_quad(PyObject *cls, PyObject *parts, PyObject *ndle) {
    return Ref::borrow(cls).call_kw(RT_KWNAMES("quadparts", "ndle"), parts, ndle);
}

bool on_compact_path(PyObject *self) { return compact_path(self, mquadexpr_class().get()); }

// Converts through the `_from_mquadexpr` class method of the global MNLExpr; division uses it when
// the divisor is an expression.
Ref nonlinear_form(PyObject *self) { return RT_GLOBAL(g_globals, "MNLExpr").call_method(RT_STR("_from_mquadexpr"), self); }

// Scales only the stored values, through the matrix's `data` array, and writes the product back to
// `data`; the row and column indices stay as they are. For example, value 2 turns data [1.5, -3]
// into [3, -6], and value 0 keeps the entries stored with value zero.
void scale_part_values(PyObject *Q, double value) {
    Ref matrix = Ref::borrow(Q);
    Ref by = rt::from(value);
    Ref data = Ref::steal(PyNumber_InPlaceMultiply(matrix.attr(RT_STR("data")).get(), by.get()));
    matrix.setattr(RT_STR("data"), data);
}

// Merges the parts into one through `_concat_quadparts`, then unpacks the first entry of
// `_quadparts` into x, Q and y. Callers check first that there is at least one part.
std::vector<Ref> merged_quad_part(const Ref &self) {
    Ref r = self.call_method(RT_STR("_concat_quadparts"));
    return unpack(self.attr(RT_STR("_quadparts")).at(0).get(), 3);
}

static Ref attr(PyObject *o, PyObject *name) { return Ref::borrow(o).attr(name); }
bool allows_compact_shape(PyObject *shape) { return allows_compact(mquadexpr_class().get(), shape); }

// ---------------------------------------------------------------- members

// Fused twin: merged_compact_quad (fusedops.h).
PyObject *mquadexpr___init__(const Args &a) {
    // Builds one of two forms, both with a linear part `ndle`: full, where `_qearr` is an object
    // array of ndle's shape and `_quadparts` is None, or compact, where `_quadparts` is a list of
    // (x, Q, y) parts and `_qearr` is None.
    Ref numpy = np();
    Ref self = Ref::borrow(a[0]);
    PyObject *qearr = a[1], *quadparts = a[2], *ndle = a[3];
    // Read once here; each guarded block below skips its shape and dtype reads when assertions are
    // off.
    bool checks = rt::assertions_enabled();
    rt::check_assert(ndle != Py_None);
    // A qearr that is given selects the full form; quadparts must then be None.
    if (qearr != Py_None) {
        if (checks) {
            rt::check_assert(quadparts == Py_None);
            rt::check_assert(rt::equal(attr(qearr, RT_STR("shape")), attr(ndle, RT_STR("shape"))));
        }
        self.setattr(RT_STR("_qearr"), qearr);
        self.setattr(RT_STR("_quadparts"), Py_None);
        self.setattr(RT_STR("_ndle"), ndle);
        Py_RETURN_NONE;
    }
    // From here on the form is compact. ndle's shape must pass the compact-shape rule, and a
    // nonempty parts list needs ndle to have at least one element.
    Ref sparse = sp();
    rt::check_assert(quadparts != Py_None);
    if (checks) {
        rt::check_assert(allows_compact_shape(attr(ndle, RT_STR("shape")).get()));
        Ref zero = rt::from(0L);
        rt::check_assert(rt::compare(attr(ndle, RT_STR("size")), zero, Py_GT).truth() ||
                         Ref::borrow(quadparts).len() == 0);
    }
    // Each part is unpacked into x, Q and y even with assertions off. With assertions on, a Q of
    // shape (m, n) must be a COO matrix of float64 values with integer indices, x must be an MVar
    // of shape (m,), and y an MVar of shape (n,).
    Ref iter = Ref::steal(PyObject_GetIter(quadparts));
    while (PyObject *item = PyIter_Next(iter.get())) {
        Ref part = Ref::steal(item);
        std::vector<Ref> xQy = unpack(part.get(), 3);
        const Ref &x = xQy[0], &Q = xQy[1], &y = xQy[2];
        if (checks) {
            rt::check_assert(Q.isinstance(sparse.attr(RT_STR("coo_matrix"))));
            assert_dtype_is(Q.attr(RT_STR("data")), DtypeTest::Float64);
            Ref row, col;
            bool stored = scipy_coo_indices(Q.get(), row, col);
            assert_dtype_is(stored ? row : Q.attr(RT_STR("row")), DtypeTest::Integer);
            assert_dtype_is(stored ? col : Q.attr(RT_STR("col")), DtypeTest::Integer);
        }
        std::vector<Ref> mn = unpack(shape_attr(Q.get()).get(), 2);
        if (checks) {
            rt::check_assert(is_operand(x.get(), Operand::MVar));
            rt::check_assert(rt::equal(x.attr(RT_STR("shape")), rt::tuple({mn[0].get()})));
            rt::check_assert(is_operand(y.get(), Operand::MVar));
            rt::check_assert(rt::equal(y.attr(RT_STR("shape")), rt::tuple({mn[1].get()})));
        }
    }
    // PyIter_Next returns null both at the end and on an error, so a pending error is raised here,
    // before any attribute is set.
    if (PyErr_Occurred()) rt::raise();
    self.setattr(RT_STR("_qearr"), Py_None);
    self.setattr(RT_STR("_quadparts"), quadparts);
    self.setattr(RT_STR("_ndle"), ndle);
    Py_RETURN_NONE;
}

// Compactness is read from `_quadparts` alone. With assertions on, the other fields are checked
// against that form: compact needs `_qearr` None and a compact-allowed shape, full needs `_qearr`
// of ndle's shape.
PyObject *mquadexpr__is_compact(const Args &a) {
    PyObject *self = a[0];
    bool result = !attr(self, RT_STR("_quadparts")).is_none();
    if (rt::assertions_enabled()) {
        Ref ndle = attr(self, RT_STR("_ndle"));
        rt::check_assert(!ndle.is_none());
        if (result) {
            rt::check_assert(attr(self, RT_STR("_qearr")).is_none());
            rt::check_assert(allows_compact_shape(ndle.attr(RT_STR("shape")).get()));
        } else {
            Ref qearr = attr(self, RT_STR("_qearr"));
            rt::check_assert(!qearr.is_none());
            rt::check_assert(rt::equal(qearr.attr(RT_STR("shape")), ndle.attr(RT_STR("shape"))));
        }
    }
    return rt::boolean(result).release();
}

// Allows the compact form only for shapes with at most two axes, each of length at most 1. For
// example, (), (0,), (1,) and (1, 1) pass, while (2,) and (1, 1, 1) do not.
PyObject *mquadexpr__allows_compact(const Args &a) {
    Ref shape = Ref::borrow(a[0]);
    if (shape.len() >= 3) Py_RETURN_FALSE;
    Ref one = rt::from(1L);
    Ref iter = Ref::steal(PyObject_GetIter(shape.get()));
    while (PyObject *item = PyIter_Next(iter.get())) {
        Ref d = Ref::steal(item);
        if (!rt::compare(d, one, Py_LE).truth()) Py_RETURN_FALSE;
    }
    if (PyErr_Occurred()) rt::raise();
    Py_RETURN_TRUE;
}

// Fused twin: merged_compact_quad (fusedops.h).
// self._add_quadpart(x, Q, y); `stored_form`: Q is already what the conversion gives (a new
// COO matrix that nothing else holds), stored as it is.
static void add_quadpart(const Ref &self, const Ref &x, const Ref &Q, const Ref &y, bool stored_form) {
    // With assertions on, checks that x and y are one-dimensional, Q is two-dimensional with shape
    // (len(x), len(y)), and self has at least one element.
    Ref numpy = np(), sparse = sp();
    if (rt::assertions_enabled()) {
        Ref one = rt::from(1L), two = rt::from(2L), zero = rt::from(0L);
        rt::check_assert(rt::equal(x.attr(RT_STR("ndim")), one));
        rt::check_assert(rt::equal(ndim_attr(Q.get()), two));
        rt::check_assert(rt::equal(y.attr(RT_STR("ndim")), one));
        Ref Qshape = shape_attr(Q.get());
        rt::check_assert(rt::equal(Qshape.at(0), x.attr(RT_STR("shape")).at(0)));
        rt::check_assert(rt::equal(Qshape.at(1), y.attr(RT_STR("shape")).at(0)));
        rt::check_assert(rt::compare(self.attr(RT_STR("size")), zero, Py_GT).truth());
    }
    // Unless Q is already in stored form, it is converted to a float64 COO matrix with copy=False,
    // so the stored matrix may share arrays with the Q it was given.
    Ref coo = stored_form ? Q
                          : sparse.attr(RT_STR("coo_matrix"))
                                .call_kw(RT_KWNAMES("dtype", "copy"), Q, numpy.attr(RT_STR("float64")), Py_False);
    // Appends to the existing `_quadparts` list, so this needs the compact form.
    Ref r = self.attr(RT_STR("_quadparts")).call_method(RT_STR("append"), rt::tuple({x.get(), coo.get(), y.get()}));
}

PyObject *mquadexpr__add_quadpart(const Args &a) {
    add_quadpart(Ref::borrow(a[0]), Ref::borrow(a[1]), Ref::borrow(a[2]), Ref::borrow(a[3]), false);
    Py_RETURN_NONE;
}

// Fused twins: merged_compact_quad, mvar_of (fusedops.h).
PyObject *mquadexpr__concat_quadparts(const Args &a) {
    // Replaces two or more parts by one part. Its x and y are the parts' variables concatenated,
    // and its Q is the block diagonal of their Qs. For example, Qs of shapes (2, 3) and (1, 4)
    // give x of length 3, y of length 7 and Q of shape (3, 7). Zero or one part is left as it is.
    Ref self = Ref::borrow(a[0]);
    Ref numpy = np(), sparse = sp();
    Ref parts = self.attr(RT_STR("_quadparts"));
    if (parts.len() <= 1) Py_RETURN_NONE;
    Ref xs = Ref::steal(PyList_New(0)), Qs = Ref::steal(PyList_New(0)), ys = Ref::steal(PyList_New(0));
    Ref iter = Ref::steal(PyObject_GetIter(parts.get()));
    while (PyObject *item = PyIter_Next(iter.get())) {
        Ref part = Ref::steal(item);
        std::vector<Ref> xQy = unpack(part.get(), 3);
        rt::check(PyList_Append(xs.get(), xQy[0].attr(RT_STR("_vararr")).get()));
        rt::check(PyList_Append(Qs.get(), xQy[1].get()));
        rt::check(PyList_Append(ys.get(), xQy[2].attr(RT_STR("_vararr")).get()));
    }
    if (PyErr_Occurred()) rt::raise();
    Ref x = mvar_of(concatenated(xs));
    // The native block diagonal is also the part _add_quadpart would store of it.
    Ref Q = coo_block_diag(Qs.get());
    // An empty Ref from the native block diagonal means it declined; SciPy's block_diag then
    // builds Q, and _add_quadpart converts it.
    bool stored_form = bool(Q);
    if (!Q) {
        // SciPy places a coordinate past its block in another block's rows or columns.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(Qs.get()); i++)
            check_part_for_scipy(Ref::borrow(PyList_GET_ITEM(Qs.get(), i)).get());
        Q = sparse.attr(RT_STR("block_diag")).call_kw(RT_KWNAMES("format"), Qs, RT_STR("coo"));
    }
    Ref y = mvar_of(concatenated(ys));
    // A new empty list replaces the old one before the merged part is added, so a list object read
    // earlier keeps the old parts.
    self.setattr(RT_STR("_quadparts"), Ref::steal(PyList_New(0)));
    Ref add = self.attr(RT_STR("_add_quadpart"));
    // The native add runs only when self's `_add_quadpart` is still this module's own function; an
    // override is called through Python, so it still sees the merged part.
    if (stored_form && rt::is_bound_body(add.get(), a[0], mquadexpr__add_quadpart)) add_quadpart(self, x, Q, y, true);
    else Ref r = add(x, Q, y);
    Py_RETURN_NONE;
}

// Builds a compact MQuadExpr whose parts are already merged into one, without running __init__ or
// _concat_quadparts. An empty Ref means the caller must take the ordinary route. That happens when
// the fused road is closed, ndle is None, parts is not an exact list of at least two exact
// 3-tuples, a shape is not two integers, a variable array does not flatten to its length, or the
// block diagonal declines.
Ref merged_compact_quad(PyObject *parts, PyObject *ndle) {
    if (!fused_road_open() || ndle == Py_None || !PyList_CheckExact(parts) || PyList_GET_SIZE(parts) < 2) return Ref();
    Py_ssize_t n = PyList_GET_SIZE(parts);
    Ref xs = Ref::steal(PyList_New(n)), Qs = Ref::steal(PyList_New(n)), ys = Ref::steal(PyList_New(n));
    // The list length is checked on each step and again after the loop, since reading a matrix's
    // shape can run Python code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts); i++) {
        if (i >= n) return Ref();
        Ref part = Ref::borrow(PyList_GET_ITEM(parts, i));  // a first reading of a class runs SciPy's code
        if (!PyTuple_CheckExact(part.get()) || PyTuple_GET_SIZE(part.get()) != 3) return Ref();
        PyObject *Q = PyTuple_GET_ITEM(part.get(), 1);
        Ref shape = scipy_shape(Q);
        if (!shape || PyTuple_GET_SIZE(shape.get()) != 2) return Ref();
        Py_ssize_t rows = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.get(), 0)),
                   cols = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.get(), 1));
        // A length that is not an integer or does not fit Py_ssize_t clears its error and declines
        // the merge instead of raising.
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return Ref();
        }
        Ref x = flat_vararr(PyTuple_GET_ITEM(part.get(), 0), rows), y = flat_vararr(PyTuple_GET_ITEM(part.get(), 2), cols);
        if (!x || !y) return Ref();
        PyList_SET_ITEM(xs.get(), i, x.release());
        PyList_SET_ITEM(Qs.get(), i, Py_NewRef(Q));
        PyList_SET_ITEM(ys.get(), i, y.release());
    }
    if (PyList_GET_SIZE(parts) != n) return Ref();
    // The constructor asserts the linear part's shape.
    if (rt::assertions_enabled() && !allows_compact_shape(Ref::borrow(ndle).attr(RT_STR("shape")).get())) return Ref();
    // Made before the variables, which _concat_quadparts makes first, so that nothing is read of
    // their cells (where an error can come from) unless the whole merge is native: the block
    // diagonal reads only the matrices' arrays and raises nothing.
    Ref Q = coo_block_diag(Qs.get());
    if (!Q) return Ref();
    Ref x = mvar_of(concatenated(xs));
    Ref y = mvar_of(concatenated(ys));
    // As __init__ assigns them, `_quadparts` then replaced by the merged part.
    Ref cls = mquadexpr_class();
    // tp_alloc skips __init__ and any override of it, so only the three attributes below are set.
    auto *tp = reinterpret_cast<PyTypeObject *>(cls.get());
    Ref merged = Ref::steal(PyList_New(1));
    PyList_SET_ITEM(merged.get(), 0, rt::tuple({x.get(), Q.get(), y.get()}).release());
    Ref obj = Ref::steal(tp->tp_alloc(tp, 0));
    obj.setattr(RT_STR("_qearr"), Py_None);
    obj.setattr(RT_STR("_quadparts"), merged);
    obj.setattr(RT_STR("_ndle"), ndle);
    return obj;
}

// Returns (None, None, None) when there are no parts. Otherwise it merges the parts and returns
// the stored (x, Q, y) tuple itself, not a copy, so scaling that Q in place changes the
// expression, as scale_merged_part does.
PyObject *mquadexpr__extract_xQy(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    if (self.attr(RT_STR("_quadparts")).len() == 0) return rt::tuple({Py_None, Py_None, Py_None}).release();
    Ref r = self.call_method(RT_STR("_concat_quadparts"));
    return self.attr(RT_STR("_quadparts")).at(0).release();
}

// A new list of the variables vars[index(p)] for every stored entry p.
template <class Index>
static Ref pick_vars(const ObjectVector &vars, Py_ssize_t n, Index &&index) {
    // Each slot gets its own added reference, which PyList_SET_ITEM takes over, so a variable
    // picked for two entries is held twice.
    Ref out = Ref::steal(PyList_New(n));
    for (Py_ssize_t p = 0; p < n; p++) {
        PyObject *v = vars.at(index(p));
        Py_INCREF(v);
        PyList_SET_ITEM(out.get(), p, v);
    }
    return out;
}

// Turns the merged part into one QuadExpr with a term Q[p] * x[row(p)] * y[col(p)] for each stored
// COO entry p. For example, an entry at row 1, column 0 with value 2.5 adds 2.5 * x[1] * y[0].
// Duplicate coordinates stay separate terms, and no parts give an empty QuadExpr.
PyObject *mquadexpr__extract_quadexpr(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    Ref qe = new_quadexpr();
    if (self.attr(RT_STR("_quadparts")).len() == 0) return qe.release();
    std::vector<Ref> xQy = merged_quad_part(self);
    Ref xvars = xQy[0].attr(RT_STR("_vararr")), yvars = xQy[2].attr(RT_STR("_vararr"));
    // Every conversion (and so all Python code) happens before the views are read.
    CoordinateView Q(xQy[1].get());
    ObjectVector x(xvars.get(), "the first variables of a compact part");
    ObjectVector y(yvars.get(), "the second variables of a compact part");
    Py_ssize_t n = Q.size();
    Ref coeffs = float_list(Q.values(), Q.value_stride(), n);
    Ref vars1 = pick_vars(x, n, [&](Py_ssize_t p) { return Q.row(p); });
    Ref vars2 = pick_vars(y, n, [&](Py_ssize_t p) { return Q.col(p); });
    set_quadexpr_terms(qe.get(), std::move(coeffs), std::move(vars1), std::move(vars2));
    return qe.release();
}

// The Ellipsis assignment puts the one QuadExpr in every cell. The compact-shape rule allows at
// most one element, so that is at most one cell. The linear part is copied, not shared.
PyObject *mquadexpr__to_full(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    rt::import_numpy();
    Ref qe = self.call_method(RT_STR("_extract_quadexpr"));
    Ref qearr = new_object_array(self.attr(RT_STR("shape")).get());
    qearr.setitem(Py_Ellipsis, qe.get());
    Ref ndle = self.attr(RT_STR("_ndle")).call_method(RT_STR("copy"));
    return new_full_quad(mquadexpr_class().get(), qearr.get(), ndle.get()).release();
}

// Converts in place: a compact expression takes the fields of its full-form copy, and a full one
// is left as it is.
PyObject *mquadexpr__convert_to_full(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    if (!is_compact(a[0])) Py_RETURN_NONE;
    Ref full = self.call_method(RT_STR("_to_full"));
    self.setattr(RT_STR("_quadparts"), Py_None);
    self.setattr(RT_STR("_qearr"), full.attr(RT_STR("_qearr")));
    self.setattr(RT_STR("_ndle"), full.attr(RT_STR("_ndle")));
    Py_RETURN_NONE;
}

// The compact form is used only when the class keeps it and the normalised shape passes its rule.
// For example, shape (1, 1) gives an empty parts list, while shape (2, 3) goes to _zeros_full with
// six QuadExprs.
PyObject *mquadexpr_zeros(const Args &a) {
    PyObject *cls = a[0];
    Ref shape = normalised_shape(a[1]);
    if (keeps_compact(cls) && allows_compact(cls, shape.get())) {
        Ref parts = Ref::steal(PyList_New(0));
        return new_compact_quad(cls, parts.get(), linear_zeros(shape.get()).get()).release();
    }
    return Ref::borrow(cls).call_method(RT_STR("_zeros_full"), shape).release();
}

// Each cell gets its own new QuadExpr, so an in-place change to one element does not reach the
// others.
PyObject *mquadexpr__zeros_full(const Args &a) {
    rt::import_numpy();
    Ref shape = normalised_shape(a[1]);
    Ref qearr = new_object_array(shape.get());
    fill_cells(qearr.get(), [] { return new_quadexpr(); });
    return new_full_quad(a[0], qearr.get(), linear_zeros(shape.get()).get()).release();
}

}  // namespace tk
