// vectorize.h - numpy.vectorize over object cells, run natively, and the in-place walks over
// the cells of an existing object array.
//
// Owns: new object arrays made cell by cell from one operand or from two broadcast operands
// (numpy.vectorize's results and refusals), and walks that hand each cell of an array (read
// only, never broadcast) to a callback that changes what the cell references, never the cell.
// Every loop runs over rt::NdIter with the collector paused. Does not own what the callbacks
// build (the expression classes).
#pragma once
#include "tensorkit/_tensorkit.h"
#include "runtime/gcpause.h"

namespace tk {

// numpy.vectorize with declared output types gives an empty result for inputs without cells;
// without them it learns the type from a trial call and refuses such inputs.
enum class Otypes { Declared, Learned };

// ValueError as numpy.vectorize raises it for inputs without cells and no declared types.
[[noreturn]] void refuse_empty_vectorize();

// An operand as numpy.vectorize takes it (numpy.asanyarray), and its number of cells.
rt::Ref vectorize_operand(PyObject *o);
Py_ssize_t cell_count(const rt::Ref &array);

// numpy.vectorize(f, otypes=["object"])(src) (Declared) or numpy.vectorize(f)(src) (Learned):
// a new object ndarray of src's shape holding f(cell) for every cell; f returns a new Ref.
template <class F>
rt::Ref vectorize(PyObject *src, Otypes otypes, F &&f) {
    rt::Ref in = vectorize_operand(src);
    if (otypes == Otypes::Learned && cell_count(in) == 0) refuse_empty_vectorize();
    rt::NdIter it({{in.get(), NPY_ITER_READONLY, NPY_OBJECT},
                   {nullptr, NPY_ITER_WRITEONLY | NPY_ITER_ALLOCATE | NPY_ITER_NO_SUBTYPE, NPY_OBJECT}},
                  NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_BUFFERED | NPY_ITER_ZEROSIZE_OK);
    rt::Ref out = it.operand(1);
    rt::GcPause pause;  // one or more new tracked objects per cell
    it.for_each_cells<PyObject *, PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> cells, rt::Cells<PyObject *> res) {
        for (Py_ssize_t i = 0; i < n; i++) {
            rt::Ref cell = rt::Ref::borrow(cells[i]);  // f runs Python code
            res.set(i, f(cell.get()).release());
        }
    });
    return out;
}

// numpy.vectorize(f)(a, b): the two operands broadcast together, f(cell of a, cell of b) per
// cell of the broadcast shape; inputs without cells are refused as numpy.vectorize does.
template <class F>
rt::Ref vectorize2(PyObject *a, PyObject *b, F &&f) {
    rt::Ref in_a = vectorize_operand(a), in_b = vectorize_operand(b);
    if (cell_count(in_a) == 0 || cell_count(in_b) == 0) refuse_empty_vectorize();
    rt::NdIter it({{in_a.get(), NPY_ITER_READONLY, NPY_OBJECT},
                   {in_b.get(), NPY_ITER_READONLY, NPY_OBJECT},
                   {nullptr, NPY_ITER_WRITEONLY | NPY_ITER_ALLOCATE | NPY_ITER_NO_SUBTYPE, NPY_OBJECT}},
                  NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_BUFFERED | NPY_ITER_ZEROSIZE_OK);
    rt::Ref out = it.operand(2);
    rt::GcPause pause;
    it.for_each_cells<PyObject *, PyObject *, PyObject *>(
        [&](Py_ssize_t n, rt::Cells<PyObject *> ca, rt::Cells<PyObject *> cb, rt::Cells<PyObject *> res) {
            for (Py_ssize_t i = 0; i < n; i++) {
                rt::Ref x = rt::Ref::borrow(ca[i]), y = rt::Ref::borrow(cb[i]);
                res.set(i, f(x.get(), y.get()).release());
            }
        });
    return out;
}

// f(cell) for every cell of `target`, opened read-only without broadcasting and without
// "zerosize_ok" (numpy.nditer's ValueError for a target without cells).
template <class F>
void for_each_cell(PyObject *target, F &&f) {
    rt::NdIter it({{target, NPY_ITER_READONLY | NPY_ITER_NO_BROADCAST, NPY_OBJECT}},
                  NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_BUFFERED);
    rt::GcPause pause;  // the callbacks build new trees
    it.for_each_cells<PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> cells) {
        for (Py_ssize_t i = 0; i < n; i++) {
            rt::Ref cell = rt::Ref::borrow(cells[i]);
            f(cell.get());
        }
    });
}

// f(cell of target, cell of other) with `other` broadcast to the target's shape (never the
// reverse: the iterator refuses an operand that would change it, before the first cell).
template <class F>
void for_each_cell_pair(PyObject *target, PyObject *other, F &&f) {
    rt::NdIter it({{target, NPY_ITER_READONLY | NPY_ITER_NO_BROADCAST, NPY_OBJECT},
                   {other, NPY_ITER_READONLY | NPY_ITER_COPY, NPY_OBJECT}},
                  NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_BUFFERED);
    rt::GcPause pause;
    it.for_each_cells<PyObject *, PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> lhs, rt::Cells<PyObject *> rhs) {
        for (Py_ssize_t i = 0; i < n; i++) {
            rt::Ref cell = rt::Ref::borrow(lhs[i]), value = rt::Ref::borrow(rhs[i]);
            f(cell.get(), value.get());
        }
    });
}

// A new 0-d object array whose one cell references `o` (never unpacked as a sequence).
rt::Ref object_array_0d(PyObject *o);

}  // namespace tk
