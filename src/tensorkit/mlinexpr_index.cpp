// mlinexpr_index.cpp - the read-only face of MLinExpr: representation, shape accessors,
// item() and indexing (which turns a compact expression full, and copies every selection
// that is not a view of the element array).
#include "tensorkit/kernels/cellloops.h"
#include "mlinexpr.h"
#include "tensorkit/kernels/pyops.h"

using rt::Args;
using rt::Ref;

namespace tk {

// The attribute of the storage array of the current form: _const (compact) or _learr.
static Ref storage_attr(PyObject *self, PyObject *name) {
    Ref s = Ref::borrow(self);
    return s.attr(is_compact(self) ? RT_STR("_const") : RT_STR("_learr")).attr(name);
}

PyObject *mlinexpr___repr__(const Args &a) {
    rt::import_numpy();
    Ref self = Ref::borrow(a[0]);
    const char *marker = "";
    Ref learr;
    if (is_compact(a[0])) {
        Py_ssize_t nparts = self.attr(RT_STR("_matmulparts")).len();
        marker = nparts == 0 ? " " : nparts == 1 ? "  " : "   ";
        // A summarised text shows a few elements: only those are built (the class's own
        // conversion, which a subclass may replace, is called otherwise).
        Ref shape = self.attr(RT_STR("shape"));
        Ref positions = (PyObject *)Py_TYPE(a[0]) == mlinexpr_class().get() ? shown_positions(shape.get()) : Ref();
        if (positions) {
            Ref elements = compact_elements_at(self, positions.get());
            Ref kept = shown_array_text(shape.get(), positions.get(), elements.get(), "MLinExpr.__repr__.<locals>.<lambda>");
            return PyUnicode_FromFormat("<MLinExpr %S%s>\n%U)", self.attr(RT_STR("shape")).get(), marker, kept.get());
        }
        learr = self.call_method(RT_STR("_to_full")).attr(RT_STR("_learr"));
    } else {
        learr = self.attr(RT_STR("_learr"));
    }
    Ref kept = object_array_text(learr.get(), "MLinExpr.__repr__.<locals>.<lambda>");
    return PyUnicode_FromFormat("<MLinExpr %S%s>\n%U)", self.attr(RT_STR("shape")).get(), marker, kept.get());
}

PyObject *mlinexpr_ndim(const Args &a) { return storage_attr(a[0], RT_STR("ndim")).release(); }

PyObject *mlinexpr_shape(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    if (!is_compact(a[0])) return self.attr(RT_STR("_learr")).attr(RT_STR("shape")).release();
    Ref constant = self.attr(RT_STR("_const"));
    if (rt::assertions_enabled()) rt::check_assert(!constant.isinstance(np().attr(RT_STR("matrix"))));
    return constant.attr(RT_STR("shape")).release();
}

PyObject *mlinexpr_size(const Args &a) { return storage_attr(a[0], RT_STR("size")).release(); }

PyObject *mlinexpr__leading_adim(const Args &a) {
    return Ref::borrow(a[0]).attr(RT_STR("_const")).attr(RT_STR("size")).release();
}

PyObject *mlinexpr_item(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    if (is_compact(a[0])) return self.call_method(RT_STR("_to_full")).call_method(RT_STR("item")).release();
    Ref element = self.attr(RT_STR("_learr")).call_method(RT_STR("item"));
    return element.call_method(RT_STR("copy")).release();
}

PyObject *mlinexpr___getitem__(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    Ref r = self.call_method(RT_STR("_convert_to_full"));
    Ref learr = self.attr(RT_STR("_learr"));
    Ref sub = learr.item(a[1]);
    Ref MLinExpr = mlinexpr_class();
    if (is_operand(sub.get(), Operand::LinExpr)) return MLinExpr(np().attr(RT_STR("array"))(sub)).release();
    // Basic indexing gives a view of _learr, shared as such; anything else (advanced indices,
    // alone or mixed with slices, whose result may still have a base) is a new selection and
    // gets elements of its own, so no change through it reaches self.
    Ref res = MLinExpr(sub);
    if (is_view_of(sub.get(), learr.get())) return res.release();
    return MLinExpr(copy_elements(sub.get(), LinExprType)).release();
}

}  // namespace tk
