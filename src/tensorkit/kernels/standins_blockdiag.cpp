// standins_blockdiag.cpp - SciPy's block_diag of COO parts, made natively.
#include "tensorkit/kernels/scipystandins.h"

#include "runtime/errors.h"
#include "runtime/ndarray.h"
#include "tensorkit/kernels/csrparts.h"
#include "tensorkit/kernels/scipyrecord.h"
#include "tensorkit/kernels/sparseclasses.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

using rt::Ref;

namespace tk {

// What the block diagonal stands for: block_diag(Qs, format="coo") of COO parts, and the
// coo_matrix(that, dtype=float64, copy=False) _add_quadpart stores.
static ScipyRecord &block_diagonal() {
    static ScipyRecord *record = new ScipyRecord({"block_diag"}, {"coo_matrix"});
    return *record;
}

// ---------------------------------------------------------------- block diagonal of quadratic parts

namespace {

Ref native_block_diag(PyObject *Qs) {
    if (!PyList_CheckExact(Qs)) return Ref();
    std::vector<CooBlock> blocks((size_t)PyList_GET_SIZE(Qs));
    Py_ssize_t rows = 0, cols = 0, stored = 0;
    for (size_t k = 0; k < blocks.size(); k++) {
        // Owned: reading an attribute may run Python code, which could shrink the list.
        if ((Py_ssize_t)k >= PyList_GET_SIZE(Qs)) return Ref();
        Ref Q = Ref::borrow(PyList_GET_ITEM(Qs, (Py_ssize_t)k));
        if (!read_coo_block(Q.get(), blocks[k])) return Ref();
        rows += blocks[k].rows;
        cols += blocks[k].cols;
        stored += blocks[k].stored;
        if (!fits_int32(rows, cols, stored)) return Ref();
    }
    if ((Py_ssize_t)blocks.size() != PyList_GET_SIZE(Qs)) return Ref();
    Ref data = rt::empty_of<double>(stored), row = rt::empty_of<int32_t>(stored), col = rt::empty_of<int32_t>(stored);
    // Read after the allocations, which may have run Python code: no Python code runs from here.
    double *d = rt::cells_of<double>(data.get());
    int32_t *r = rt::cells_of<int32_t>(row.get()), *c = rt::cells_of<int32_t>(col.get());
    Py_ssize_t at = 0;
    uint32_t row_offset = 0, col_offset = 0;  // within int32: the totals are
    for (const CooBlock &b : blocks) {
        if (!copy_coo_block(b, at, row_offset, col_offset, d, r, c)) return Ref();
        at += b.stored;
        row_offset += (uint32_t)b.rows;
        col_offset += (uint32_t)b.cols;
    }
    return native_coo(data, row, col, rows, cols);
}

// A sample with every kind of entry (a duplicate, unsorted coordinates, -0.0, a NaN), a block
// storing nothing and one of another shape, against SciPy's block_diag and the part
// _add_quadpart makes of it.
bool block_diag_matches_scipy() {
    uint64_t stamp = block_diagonal().stamp();
    double nan = std::numeric_limits<double>::quiet_NaN();
    Ref blocks = Ref::steal(PyList_New(0));
    for (Ref Q : {new_coo(false, rt::array_of<double>({2.5, -0.0, nan, 1.0}), rt::array_of<int32_t>({1, 0, 1, 1}),
                          rt::array_of<int32_t>({2, 1, 0, 2}), 2, 3),
                  new_coo(false, rt::array_of<double>({}), rt::array_of<int32_t>({}), rt::array_of<int32_t>({}), 1, 2),
                  new_coo(false, rt::array_of<double>({4.0}), rt::array_of<int32_t>({0}), rt::array_of<int32_t>({1}), 2, 2)})
        rt::check(PyList_Append(blocks.get(), Q.get()));
    Ref built = native_block_diag(blocks.get());
    Ref sparse = sp();
    Ref joined = sparse.attr(RT_STR("block_diag")).call_kw(RT_KWNAMES("format"), blocks, RT_STR("coo"));
    Ref stored = sparse.attr(RT_STR("coo_matrix"))
                     .call_kw(RT_KWNAMES("dtype", "copy"), joined, np().attr(RT_STR("float64")), Py_False);
    return built && self_check(same_sparse(built.get(), joined.get()) && same_sparse(built.get(), stored.get()),
                               "the native block diagonal differs from SciPy's", block_diagonal(), stamp);
}

}  // namespace

Ref coo_block_diag(PyObject *Qs) {
    static CheckedOnce matches;
    if (!block_diagonal().open() || !matches.passes(block_diagonal(), block_diag_matches_scipy)) return Ref();
    return native_block_diag(Qs);
}


}  // namespace tk
