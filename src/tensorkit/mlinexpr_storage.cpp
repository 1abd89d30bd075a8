// mlinexpr_storage.cpp - the two storage forms of MLinExpr: the helpers every unit shares,
// construction with its invariant checks, the compact-shape rule, the all-zero constructors,
// adding and merging compact parts and the conversions to the full form, with the element
// loops they run.
#include "tensorkit/kernels/cellloops.h"
#include "fusedops.h"
#include "mlinexpr.h"
#include "tensorkit/kernels/csrparts.h"
#include "tensorkit/kernels/pyops.h"
#include "tensorkit/kernels/sparseclasses.h"
#include "tensorkit/kernels/scipystandins.h"

using rt::Args;
using rt::Ref;

namespace tk {

// ---------------------------------------------------------------- shared helpers

Ref mlinexpr_class() { return RT_GLOBAL(g_globals, "MLinExpr"); }
// Builds an all-zero expression of the given shape through the module's own `MLinExpr.zeros`, so
// the class's compact-or-full choice applies whatever class the caller holds.
Ref linear_zeros(PyObject *shape) { return mlinexpr_class().call_method(RT_STR("zeros"), shape); }

// Reads the `_is_compact` property, so the assertion checks of `mlinexpr__is_compact` also run
// when assertions are enabled.
bool is_compact(PyObject *self) { return Ref::borrow(self).attr(RT_STR("_is_compact")).truth(); }

// A class keeps the compact form only when its `_keep_compact` attribute equals one; any other
// value sends callers to the full form.
bool keeps_compact(PyObject *cls) { return equals_one(Ref::borrow(cls).attr(RT_STR("_keep_compact")).get()); }

bool allows_compact(PyObject *cls, PyObject *shape) {
    return Ref::borrow(cls).call_method(RT_STR("_allows_compact"), shape).truth();
}

// Wraps an existing object array of LinExpr elements by calling the class with it as the first
// positional argument, which `__init__` takes as `wraponly`.
Ref new_full(PyObject *cls, PyObject *learr) { return Ref::borrow(cls)(learr); }

// Creates an MLinExpr without running `__init__`: `tp_alloc` gives a bare instance and the three
// attributes are set to the compact pattern `_is_compact` asserts (`_learr` None, parts and
// constant set). Callers must have made the checks `__init__` would make.
Ref assigned_compact(PyObject *parts, PyObject *b) {
    Ref cls = mlinexpr_class();
    auto *tp = reinterpret_cast<PyTypeObject *>(cls.get());
    Ref obj = Ref::steal(tp->tp_alloc(tp, 0));
    obj.setattr(RT_STR("_learr"), Py_None);
    obj.setattr(RT_STR("_matmulparts"), parts);
    obj.setattr(RT_STR("_const"), b);
    return obj;
}

// An exact ndarray attribute of a SciPy matrix, read as the instance stores it, of one of the
// element types given (in the machine's byte order).
static bool stored_array_of(PyObject *A, PyObject *name, std::initializer_list<int> types) {
    // Generic attribute lookup reads what the instance stores, not what an overridden
    // `__getattribute__` would return; a missing attribute clears the error and counts as a failed
    // check.
    Ref arr = Ref::steal_or_null(PyObject_GenericGetAttr(A, name));
    if (!arr) {
        PyErr_Clear();
        return false;
    }
    if (!rt::is_exact_ndarray(arr.get())) return false;
    for (int t : types)
        if (rt::array_holds(arr.get(), t)) return true;
    return false;
}

// Whether __init__'s checks of a part hold, told without running Python code (false where
// that cannot be told).
static bool part_checks_hold(PyObject *part) {
    if (!PyTuple_CheckExact(part) || PyTuple_GET_SIZE(part) != 2) return false;
    PyObject *A = PyTuple_GET_ITEM(part, 0), *x = PyTuple_GET_ITEM(part, 1);
    // The type must be `csr_matrix` exactly, so a subclass falls back to the checked constructor.
    if ((PyObject *)Py_TYPE(A) != sp().attr(RT_STR("csr_matrix")).get()) return false;
    Ref shape = scipy_shape(A);
    if (!shape || PyTuple_GET_SIZE(shape.get()) != 2) return false;
    if (!stored_array_of(A, RT_STR("data"), {NPY_DOUBLE}) || !stored_array_of(A, RT_STR("indices"), {NPY_INT32, NPY_INT64}) ||
        !stored_array_of(A, RT_STR("indptr"), {NPY_INT32, NPY_INT64}))
        return false;
    // An overflowing column count clears its error and reports false instead of raising, so the
    // caller takes the checked constructor path.
    Py_ssize_t cols = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.get(), 1));
    if (cols == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return bool(flat_vararr(x, cols));
}

Ref new_compact(PyObject *cls, PyObject *parts, PyObject *b) {
    // The shortcut needs the exact class, an exact list and an exact ndarray, and repeats
    // `__init__`'s rule that a constant with no elements comes only with an empty part list. If
    // any part fails, `__init__` runs and makes its own checks.
    if (fused_road_open() && cls == mlinexpr_class().get() && PyList_CheckExact(parts) && rt::is_exact_ndarray(b) &&
        (PyList_GET_SIZE(parts) == 0 || rt::array_size(b) > 0)) {
        bool hold = true;
        for (Py_ssize_t i = 0; hold && i < PyList_GET_SIZE(parts); i++) {
            Ref part = Ref::borrow(PyList_GET_ITEM(parts, i));  // a first reading of a class runs SciPy's code
            hold = part_checks_hold(part.get());
        }
        if (hold) return assigned_compact(parts, b);
    }
    return Ref::borrow(cls).call_kw(RT_KWNAMES("matmulparts", "b"), parts, b);
}

bool compact_path(PyObject *self, PyObject *cls) {
    // True only when the object is compact and the class keeps that form; otherwise the object is
    // turned into the full form in place, so callers can then work on `_learr`.
    if (is_compact(self) && keeps_compact(cls)) return true;
    Ref r = Ref::borrow(self).call_method(RT_STR("_convert_to_full"));
    return false;
}

bool take_compact_path(PyObject *self) { return compact_path(self, mlinexpr_class().get()); }

Ref nonlinear(PyObject *self) { return RT_GLOBAL(g_globals, "MNLExpr").call_method(RT_STR("_from_mlinexpr"), self); }

static Ref attr(PyObject *o, PyObject *name) { return Ref::borrow(o).attr(name); }

// The flags every element loop here opens its iterator with (buffering is added where an operand is cast).
static constexpr npy_uint32 kLoop = NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK;

void add_to_constants(PyObject *learr, PyObject *values) {
    // Every element is checked before the iterator writes, so a foreign element raises before any
    // constant has changed.
    expect_elements(learr, LinExprType);  // a foreign element changes nothing
    // `values` broadcasts onto `learr`'s shape and is cast to float64 through a buffered copy,
    // while NO_BROADCAST fixes `learr`'s shape. For example, values of shape (3,) add the same
    // three numbers to each row of a (2, 3) array.
    rt::NdIter it({{learr, NPY_ITER_READWRITE | NPY_ITER_NO_BROADCAST, NPY_OBJECT},
                   {values, NPY_ITER_READONLY | NPY_ITER_COPY, NPY_DOUBLE}},
                  kLoop | NPY_ITER_BUFFERED);
    it.for_each_cells<PyObject *, double>([](Py_ssize_t n, rt::Cells<PyObject *> elements, rt::Cells<double> added) {
        for (Py_ssize_t i = 0; i < n; i++) as_linexpr(elements[i])->constant += added[i];
    });
}

// Each element of `learr`, in row-major order, gets the terms of its row of the CSR part
// (A, vararr): coefficients as Python floats, variables in stored order.
static void fill_terms_from_part(PyObject *learr, PyObject *A, PyObject *vararr) {
    CompressedView csr(A, false);
    // The CSR part needs one row per element; for a (2, 3) array, size is 6, so the matrix must
    // have 6 rows.
    Py_ssize_t size = PyNumber_AsSsize_t(attr(learr, RT_STR("size")).get(), PyExc_OverflowError);
    if (size == -1 && PyErr_Occurred()) rt::raise();
    if (csr.major() != size) rt::raisef(PyExc_ValueError, "compact part has %zd rows for %zd elements", csr.major(), size);
    ObjectVector vars(vararr, "the variables of a compact part");

    // C order matches flat element k with CSR row k. `row` carries on across the chunks the
    // external loop hands over.
    rt::NdIter it({{learr, NPY_ITER_READONLY}}, kLoop, NPY_CORDER);
    // Garbage collection is paused while the many coefficient and term lists are built.
    rt::GcPause pause;
    Py_ssize_t row = 0;
    it.for_each_cells<PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> elements) {
        for (Py_ssize_t i = 0; i < n; i++, row++) {
            if (row >= csr.major()) rt::raise(PyExc_SystemError, "more elements than compact rows");
            Py_ssize_t s = csr.begin(row), e = csr.end(row);
            Ref coeffs = float_list(csr.values(s), csr.value_stride(), e - s);
            Ref terms = Ref::steal(PyList_New(e - s));
            // `PyList_SET_ITEM` steals a reference, so each variable is increfed; column index p
            // maps through `vars` to the variable of that column.
            for (Py_ssize_t p = s; p < e; p++) {
                PyObject *var = vars.at(csr.index(p));
                Py_INCREF(var);
                PyList_SET_ITEM(terms.get(), p - s, var);
            }
            set_linexpr_terms(elements[i], std::move(coeffs), std::move(terms));
        }
    });
}

// ---------------------------------------------------------------- members

// Fused twins: fused_compact_linear, fused_compact_add, new_compact (fusedops.h).
PyObject *mlinexpr___init__(const Args &a) {
    Ref numpy = np(), sparse = sp();
    Ref self = Ref::borrow(a[0]);
    // The two forms exclude each other: `wraponly` gives the full form; `matmulparts` with `b`
    // gives the compact form.
    PyObject *wraponly = a[1], *matmulparts = a[2], *b = a[3];
    bool checks = rt::assertions_enabled();
    if (wraponly != Py_None) {
        if (checks) {
            rt::check_assert(matmulparts == Py_None);
            rt::check_assert(b == Py_None);
            rt::check_assert(Ref::borrow(wraponly).isinstance(numpy.attr(RT_STR("ndarray"))));
        }
        self.setattr(RT_STR("_learr"), wraponly);
        self.setattr(RT_STR("_matmulparts"), Py_None);
        self.setattr(RT_STR("_const"), Py_None);
        Py_RETURN_NONE;
    }
    if (checks) {
        rt::check_assert(matmulparts != Py_None);
        rt::check_assert(b != Py_None);
        rt::check_assert(Ref::borrow(b).isinstance(numpy.attr(RT_STR("ndarray"))));
        Ref zero = rt::from(0L);
        // A compact constant with no elements is allowed only together with an empty part list.
        rt::check_assert(rt::compare(attr(b, RT_STR("size")), zero, Py_GT).truth() ||
                         Ref::borrow(matmulparts).len() == 0);
    }
    // The parts are walked even with assertions off, so a part that does not unpack into two
    // items, or whose matrix shape does not, still raises.
    Ref iter = Ref::steal(PyObject_GetIter(matmulparts));
    while (PyObject *item = PyIter_Next(iter.get())) {
        Ref part = Ref::steal(item);
        std::vector<Ref> Ax = unpack(part.get(), 2);
        const Ref &A = Ax[0], &x = Ax[1];
        if (checks) {
            rt::check_assert(A.isinstance(sparse.attr(RT_STR("csr_matrix"))));
            assert_dtype_is(A.attr(RT_STR("data")), DtypeTest::Float64);
            assert_dtype_is(A.attr(RT_STR("indptr")), DtypeTest::Integer);
            assert_dtype_is(A.attr(RT_STR("indices")), DtypeTest::Integer);
        }
        std::vector<Ref> rows_n = unpack(shape_attr(A.get()).get(), 2);
        if (checks) {
            rt::check_assert(is_operand(x.get(), Operand::MVar));
            // `x` must be one-dimensional, with as many entries as `A` has columns.
            Ref want = rt::tuple({rows_n[1].get()});
            rt::check_assert(rt::equal(x.attr(RT_STR("shape")), want));
        }
    }
    // `PyIter_Next` returns null both at the end and on error; only a pending error is raised.
    if (PyErr_Occurred()) rt::raise();
    self.setattr(RT_STR("_learr"), Py_None);
    self.setattr(RT_STR("_matmulparts"), matmulparts);
    self.setattr(RT_STR("_const"), b);
    Py_RETURN_NONE;
}

PyObject *mlinexpr__is_compact(const Args &a) {
    PyObject *self = a[0];
    // The form is told by `_matmulparts` alone; the asserts check that `_const` and `_learr` agree
    // with it.
    bool result = !attr(self, RT_STR("_matmulparts")).is_none();
    if (rt::assertions_enabled()) {
        if (result) {
            rt::check_assert(!attr(self, RT_STR("_const")).is_none());
            rt::check_assert(attr(self, RT_STR("_learr")).is_none());
        } else {
            rt::check_assert(attr(self, RT_STR("_const")).is_none());
            rt::check_assert(!attr(self, RT_STR("_learr")).is_none());
        }
    }
    return rt::boolean(result).release();
}

PyObject *mlinexpr__allows_compact(const Args &a) {
    PyObject *shape = a[0];
    Ref one = rt::from(1L);
    Py_ssize_t longer = 0;
    Ref iter = Ref::steal(PyObject_GetIter(shape));
    while (PyObject *item = PyIter_Next(iter.get())) {
        Ref d = Ref::steal(item);
        if (rt::compare(d, one, Py_GT).truth()) longer++;
    }
    if (PyErr_Occurred()) rt::raise();
    // Compact shapes have at most two dimensions, with at most one longer than 1. For example, (1,
    // 5), (4,) and () pass; (2, 3) fails with two long dimensions, and (1, 1, 1) fails with three
    // dimensions.
    return rt::boolean(Ref::borrow(shape).len() < 3 && longer < 2).release();
}

PyObject *mlinexpr_zeros(const Args &a) {
    PyObject *cls = a[0];
    Ref numpy = np();
    Ref shape = normalised_shape(a[1]);
    if (keeps_compact(cls) && allows_compact(cls, shape.get())) {
        Ref parts = Ref::steal(PyList_New(0));
        // The compact zero is an empty part list plus a float zero constant of the full shape.
        return new_compact(cls, parts.get(), numpy.attr(RT_STR("zeros"))(shape).get()).release();
    }
    return Ref::borrow(cls).call_method(RT_STR("_zeros_full"), shape).release();
}

// Fused twin: fused_sum (fusedops.h).
PyObject *mlinexpr__zeros_full(const Args &a) {
    rt::import_numpy();
    Ref shape = normalised_shape(a[1]);
    Ref out = new_object_array(shape.get());
    // Each cell gets its own new LinExpr, so in-place changes to one element never reach another.
    fill_cells(out.get(), [] { return new_linexpr(); });
    return new_full(a[0], out.get()).release();
}

// Fused twin: mvar_of (fusedops.h).
PyObject *mlinexpr__concat_matmulparts(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    Ref numpy = np();
    rt::import_scipy_sparse();
    Ref parts = self.attr(RT_STR("_matmulparts"));
    // With zero or one part nothing changes. For example, parts (A1 3×2, x1 of 2) and (A2 3×4, x2
    // of 4) become one part (A 3×6, x of 6); the column order of A follows the order of the
    // variables.
    if (parts.len() > 1) {
        Ref A_parts = Ref::steal(PyList_New(0)), x_parts = Ref::steal(PyList_New(0));
        Ref iter = Ref::steal(PyObject_GetIter(parts.get()));
        while (PyObject *item = PyIter_Next(iter.get())) {
            Ref part = Ref::steal(item);
            std::vector<Ref> Ax = unpack(part.get(), 2);
            rt::check(PyList_Append(A_parts.get(), Ax[0].get()));
            rt::check(PyList_Append(x_parts.get(), Ax[1].attr(RT_STR("_vararr")).get()));
        }
        if (PyErr_Occurred()) rt::raise();
        Ref A_all = hstack_part_matrices(A_parts);
        Ref x_all = mvar_of(concatenated(x_parts));
        Ref merged = rt::tuple({A_all.get(), x_all.get()});
        Ref list = Ref::steal(PyList_New(0));
        rt::check(PyList_Append(list.get(), merged.get()));
        self.setattr(RT_STR("_matmulparts"), list);
    }
    Py_RETURN_NONE;
}

// Fused twin: fused_compact_add (fusedops.h).
Ref hstack_part_matrices(const Ref &matrices) {
    // The direct CSR stacking is tried first; when it gives no result, each matrix is checked and
    // SciPy's `hstack` makes the CSR result.
    if (Ref A = csr_hstack(matrices.get())) return A;
    Ref iter = Ref::steal(PyObject_GetIter(matrices.get()));
    while (PyObject *item = PyIter_Next(iter.get())) check_part_for_scipy(Ref::steal(item).get());
    if (PyErr_Occurred()) rt::raise();
    return sp().attr(RT_STR("hstack")).call_kw(RT_KWNAMES("format"), matrices, RT_STR("csr"));
}

std::vector<Ref> merged_matmul_part(const Ref &self) {
    Ref r = self.call_method(RT_STR("_concat_matmulparts"));
    // Precondition: at least one part; after merging, item 0 is the only part.
    return unpack(self.attr(RT_STR("_matmulparts")).at(0).get(), 2);
}

PyObject *mlinexpr__extract_Axb(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    if (rt::assertions_enabled()) rt::check_assert(is_compact(a[0]));
    Ref A = rt::none(), x = rt::none();
    // With no parts, A and x are returned as None next to the constant.
    if (self.attr(RT_STR("_matmulparts")).len() > 0) {
        std::vector<Ref> Ax = merged_matmul_part(self);
        A = Ax[0];
        x = Ax[1];
    }
    return rt::tuple({A.get(), x.get(), self.attr(RT_STR("_const")).get()}).release();
}

PyObject *mlinexpr__convert_to_full(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    // Already full: nothing to do. Otherwise self changes form in place, so every holder of this
    // object sees the full form.
    if (!is_compact(a[0])) Py_RETURN_NONE;
    Ref full = self.call_method(RT_STR("_to_full"));
    self.setattr(RT_STR("_learr"), full.attr(RT_STR("_learr")));
    self.setattr(RT_STR("_matmulparts"), Py_None);
    self.setattr(RT_STR("_const"), Py_None);
    Py_RETURN_NONE;
}

PyObject *mlinexpr__to_full(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    Ref ret = mlinexpr_class().call_method(RT_STR("_zeros_full"), self.attr(RT_STR("shape")));
    Ref learr = ret.attr(RT_STR("_learr"));
    // The constant is added first, broadcast onto the shape; the merged part then gives each
    // element its terms.
    add_to_constants(learr.get(), self.attr(RT_STR("_const")).get());
    if (self.attr(RT_STR("_matmulparts")).len() > 0) {
        std::vector<Ref> Ax = merged_matmul_part(self);
        std::vector<Ref> mn = unpack(Ax[0].attr(RT_STR("shape")).get(), 2);
        fill_terms_from_part(learr.get(), Ax[0].get(), Ax[1].attr(RT_STR("_vararr")).get());
    }
    return ret.release();
}

Ref compact_elements_at(const Ref &self, PyObject *positions) {
    Ref numpy = np();
    Py_ssize_t count = PyObject_Size(positions);
    if (count < 0) rt::raise();
    // The result is one-dimensional, with one element per flat position.
    Ref ret = mlinexpr_class().call_method(RT_STR("_zeros_full"), rt::tuple({rt::from_ssize(count).get()}));
    Ref learr = ret.attr(RT_STR("_learr"));
    // Flat positions become coordinates in self's shape to pick the constants. For example,
    // positions [0, 3] in shape (1, 5) give ([0, 0], [0, 3]).
    Ref index = numpy.attr(RT_STR("unravel_index"))(Ref::borrow(positions), self.attr(RT_STR("shape")));
    add_to_constants(learr.get(), self.attr(RT_STR("_const")).item(index).get());
    if (self.attr(RT_STR("_matmulparts")).len() > 0) {
        std::vector<Ref> Ax = merged_matmul_part(self);
        // SciPy's row selection keeps each row's stored entries in order.
        check_part_for_scipy(Ax[0].get());
        // Row k of `A` belongs to flat element k, so selecting rows by the same positions lines up
        // terms with constants. The function returns the bare element array, not an MLinExpr.
        Ref rows = Ax[0].item(Ref::borrow(positions));
        fill_terms_from_part(learr.get(), rows.get(), Ax[1].attr(RT_STR("_vararr")).get());
    }
    return learr;
}

PyObject *mlinexpr__add_matmul_part(const Args &a) {
    Ref self = Ref::borrow(a[0]), A = Ref::borrow(a[1]), x = Ref::borrow(a[2]);
    Ref numpy = np(), sparse = sp();
    if (rt::assertions_enabled()) {
        Ref two = rt::from(2L), one = rt::from(1L), zero = rt::from(0L);
        rt::check_assert(rt::equal(A.attr(RT_STR("ndim")), two));
        rt::check_assert(rt::equal(x.attr(RT_STR("ndim")), one));
        Ref Ashape = A.attr(RT_STR("shape"));
        // `A` must have `_leading_adim` rows and one column per entry of `x`.
        rt::check_assert(rt::equal(Ashape.at(0), self.attr(RT_STR("_leading_adim"))));
        rt::check_assert(rt::equal(Ashape.at(1), x.attr(RT_STR("shape")).at(0)));
        rt::check_assert(rt::compare(self.attr(RT_STR("size")), zero, Py_GT).truth());
    }
    // A CSR matrix is stored as it is, its arrays unread: the stored matrix is checked (also for
    // another class whose `format` says "csr": taken_as_given). Any other sparse format is
    // converted by reading its arrays, so it is checked before.
    bool sparse_in = issparse(A.get()), stored_as_given = sparse_in && taken_as_given(A.get(), SparseFamily::Csr);
    if (sparse_in && sparse_family(A.get()) != SparseFamily::Csr) check_sparse_structure(A.get());
    // Conversion to float64 CSR with `copy=False`; an input that is already a float64 CSR matrix
    // may be stored as given, which is why it is checked after.
    Ref csr = sparse.attr(RT_STR("csr_matrix"))
                  .call_kw(RT_KWNAMES("dtype", "copy"), A, numpy.attr(RT_STR("float64")), Py_False);
    if (stored_as_given) check_sparse_structure(csr.get());
    // The list is appended in place, so parts accumulate until `_concat_matmulparts` merges them.
    Ref r = self.attr(RT_STR("_matmulparts")).call_method(RT_STR("append"), rt::tuple({csr.get(), x.get()}));
    Py_RETURN_NONE;
}

}  // namespace tk
