// mnlexpr_reduce.cpp - sum of MNLExpr: NumPy's iterator reduces the tree array and each
// output element is built as one n-ary sum.
#include "tensorkit/kernels/cellloops.h"
#include "tensorkit/kernels/exprkernels.h"
#include "mnlexpr.h"

#include <vector>

using rt::Args;
using rt::Ref;

namespace tk {

PyObject *mnlexpr_sum(const Args &a) {
    PyObject *axis = a[1];
    Ref nlearr = nlearr_of(a[0]);
    Shape shape = shape_of(nlearr.attr(RT_STR("shape")).get());
    std::vector<int> axes = axes_list(axis, (Py_ssize_t)shape.size());

    // One new list per result cell, then every element appended to the list of its cell.
    Ref termlists = new_object_array(shape_tuple(kept_lengths(shape, axes)).get());
    fill_cells(termlists.get(), [] { return Ref::steal(PyList_New(0)); });
    reduce_into(nlearr.get(), termlists.get(), std::move(axes), [](PyObject *list, PyObject *element) {
        // ours, never seen by Python code
        if (!PyList_Check(list)) rt::raise(PyExc_SystemError, "sum: a term list was replaced");
        rt::check(PyList_Append(list, element));
    });

    // Each cell becomes one n-ary sum of its elements, also with one term or none.
    Ref from_plus = nlexpr_attr(RT_STR("_from_plus"));
    rt::NdIter build({{termlists.get(), NPY_ITER_READWRITE}}, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK);
    rt::GcPause pause;
    build.for_each_cells<PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> cells) {
        for (Py_ssize_t i = 0; i < n; i++) {
            Ref terms = Ref::steal(PySequence_Tuple(cells[i]));
            cells.set(i, rt::check(PyObject_Call(from_plus.get(), terms.get(), nullptr)));
        }
    });
    return new_mnlexpr(termlists.get()).release();
}

}  // namespace tk
