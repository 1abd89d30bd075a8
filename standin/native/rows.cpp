/* rows.cpp - the native side of the model's bulk loading: the terms of expression cells
 * read into flat arrays, the library ids of variable handles, the index arrays of stored
 * parts judged before anything reads them, and the calls that load
 * constraint rows and the objective into the library (and read quadratic-constraint terms
 * back for tests).
 *
 * Owns: expr_terms, var_ids, stack_terms, judge_part, load_rows, set_objective, get_qcoeff,
 * and the buffer views ObjectCells and TypedBuffer.
 * Does not own: how the sides of a constraint become rows (quovrapy._rows, with NumPy),
 * or the library's checks and storage (standin/lib/rows.cpp).
 *
 * The library trusts array lengths beyond its counts, so every buffer is measured here
 * before a call: no index or start handed over can reach past the buffer it names.
 */
#include "native.h"

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "zvsim.h"

namespace standin {

bool ObjectCells::open(PyObject *o, bool writable) {
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(o, &view, flags) < 0) return false;
    held = true;
    if (!view.format || std::strcmp(view.format, "O") != 0 || view.itemsize != sizeof(PyObject *)) {
        PyErr_SetString(PyExc_TypeError, "expected a contiguous object array");
        return false;
    }
    return true;
}

namespace {

bool little_endian() {
    const uint16_t one = 1;
    return *reinterpret_cast<const unsigned char *>(&one) == 1;
}

/* The format code of a one-item format in native byte order; 0 for anything else. */
char plain_format(const char *f) {
    if (!f) return 'B';
    if (*f == '@' || *f == '=') {
        ++f;
    } else if (*f == '<' || *f == '>' || *f == '!') {
        if ((*f == '<') != little_endian()) return 0;
        ++f;
    }
    return f[0] && !f[1] ? f[0] : 0;
}

}  // namespace

template <typename T>
bool TypedBuffer<T>::open(PyObject *o, const char *what) {
    if (PyObject_GetBuffer(o, &this->view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
    this->held = true;
    char c = plain_format(this->view.format);
    bool fits = this->view.itemsize == static_cast<Py_ssize_t>(sizeof(T)) &&
                (std::is_floating_point<T>::value ? c == 'd' : c && std::strchr("bhilq", c) != nullptr);
    if (!fits) {
        PyErr_Format(PyExc_TypeError, "%s must be a contiguous array of %s", what,
                     std::is_floating_point<T>::value ? "float64" : sizeof(T) == 8 ? "int64" : "int32");
        return false;
    }
    return true;
}

template struct TypedBuffer<double>;
template struct TypedBuffer<long long>;
template struct TypedBuffer<int>;

namespace {

/* ------------------------------------------------------------------ terms of cells */

/* One output array, made at its final size as bytes and filled in place. */
template <typename T>
struct Out {
    Ref bytes;
    T *data = nullptr;
    Py_ssize_t cap = 0, n = 0;
    bool make(Py_ssize_t size) {
        bytes = Ref(PyBytes_FromStringAndSize(nullptr, size * static_cast<Py_ssize_t>(sizeof(T))));
        if (!bytes) return false;
        data = reinterpret_cast<T *>(PyBytes_AS_STRING(bytes.get()));
        cap = size;
        return true;
    }
    bool room(Py_ssize_t more) {
        if (n + more <= cap) return true;
        changed();
        return false;
    }
    static void changed() { PyErr_SetString(PyExc_RuntimeError, "the cells changed during the operation"); }
};

/* Rows of terms, one per cell: row r's linear terms are lin_beg[r] .. lin_beg[r+1]-1. The
 * sizes come from a first pass over the cells; Python code run while the terms are read (a
 * coefficient's __float__) may change what the cells hold, which is refused when it no
 * longer fits what was counted. */
struct TermArrays {
    Out<double> constant;
    Out<long long> lin_beg, lin_ids;
    Out<double> lin_val;
    Out<long long> quad_beg, quad_ids1, quad_ids2;
    Out<double> quad_val;

    bool make(Py_ssize_t cells, Py_ssize_t lin, Py_ssize_t quad) {
        if (!constant.make(cells) || !lin_beg.make(cells + 1) || !lin_ids.make(lin) || !lin_val.make(lin) ||
            !quad_beg.make(cells + 1) || !quad_ids1.make(quad) || !quad_ids2.make(quad) || !quad_val.make(quad))
            return false;
        lin_beg.data[lin_beg.n++] = 0;
        quad_beg.data[quad_beg.n++] = 0;
        return true;
    }
};

bool same_size(PyObject *list, Py_ssize_t n) {
    if (PyList_GET_SIZE(list) == n) return true;
    PyErr_SetString(PyExc_RuntimeError, "a term list changed size during the operation");
    return false;
}

/* Coefficient i of `coeffs` (n items) and the ids of the variables at i of each list in
 * `vars`; a coefficient's conversion may run Python code, so sizes are judged after it. */
bool term_at(PyObject *coeffs, std::initializer_list<PyObject *> vars, Py_ssize_t n, Py_ssize_t i, double *value,
             long long *ids) {
    if (!number_at(coeffs, n, i, value)) return false;
    for (PyObject *list : vars) {
        if (!same_size(list, n) || !handle_id(PyList_GET_ITEM(list, i), KIND_VAR, ids++)) return false;
    }
    return true;
}

/* The number of linear and quadratic terms of one cell (pending additions merged first);
 * -1 with TypeError for a cell of another kind. */
bool count_cell(PyObject *cell, Py_ssize_t *lin, Py_ssize_t *quad) {
    if (is_var(cell)) {
        *lin += 1;
    } else if (is_linexpr(cell)) {
        if (flatten_linexpr(cell) < 0) return false;
        *lin += PyList_GET_SIZE(reinterpret_cast<LinExprObject *>(cell)->coeffs);
    } else if (is_quadexpr(cell)) {
        if (flatten_quadexpr(cell) < 0) return false;
        auto *f = reinterpret_cast<QuadExprObject *>(cell);
        *lin += PyList_GET_SIZE(reinterpret_cast<LinExprObject *>(f->linexpr)->coeffs);
        *quad += PyList_GET_SIZE(f->coeffs);
    } else {
        double v;
        int number = fast_number(cell, &v);
        if (number < 0) return false;
        if (!number) {
            PyErr_Format(PyExc_TypeError, "cannot read the terms of %.200s", Py_TYPE(cell)->tp_name);
            return false;
        }
    }
    return true;
}

/* A LinExpr's constant and terms (pending additions merged first). */
bool read_linear(PyObject *le, double *constant, TermArrays &t) {
    if (flatten_linexpr(le) < 0) return false;
    auto *f = reinterpret_cast<LinExprObject *>(le);
    Ref coeffs = Ref::borrow(f->coeffs), vars = Ref::borrow(f->vars);
    *constant += f->constant;
    Py_ssize_t n = PyList_GET_SIZE(coeffs.get());
    if (!same_size(vars.get(), n) || !t.lin_val.room(n)) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        double c;
        long long id;
        if (!term_at(coeffs.get(), {vars.get()}, n, i, &c, &id)) return false;
        t.lin_val.data[t.lin_val.n++] = c;
        t.lin_ids.data[t.lin_ids.n++] = id;
    }
    return true;
}

/* A QuadExpr's linear part and quadratic terms. */
bool read_quadratic(PyObject *qe, double *constant, TermArrays &t) {
    if (flatten_quadexpr(qe) < 0) return false;
    auto *f = reinterpret_cast<QuadExprObject *>(qe);
    Ref lin = Ref::borrow(f->linexpr), coeffs = Ref::borrow(f->coeffs), vars1 = Ref::borrow(f->vars1),
        vars2 = Ref::borrow(f->vars2);
    if (!read_linear(lin.get(), constant, t)) return false;
    Py_ssize_t n = PyList_GET_SIZE(coeffs.get());
    if (!t.quad_val.room(n)) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        double c;
        long long ids[2];
        if (!term_at(coeffs.get(), {vars1.get(), vars2.get()}, n, i, &c, ids)) return false;
        t.quad_val.data[t.quad_val.n++] = c;
        t.quad_ids1.data[t.quad_ids1.n++] = ids[0];
        t.quad_ids2.data[t.quad_ids2.n++] = ids[1];
    }
    return true;
}

/* One cell: a Var, LinExpr, QuadExpr or Python number. */
bool read_cell(PyObject *cell, TermArrays &t) {
    double constant = 0.0;
    if (is_var(cell)) {
        long long id;
        if (!handle_id(cell, KIND_VAR, &id) || !t.lin_val.room(1)) return false;
        t.lin_val.data[t.lin_val.n++] = 1.0;
        t.lin_ids.data[t.lin_ids.n++] = id;
    } else if (is_linexpr(cell)) {
        if (!read_linear(cell, &constant, t)) return false;
    } else if (is_quadexpr(cell)) {
        if (!read_quadratic(cell, &constant, t)) return false;
    } else {
        int number = fast_number(cell, &constant);
        if (number < 0) return false;
        if (!number) {
            PyErr_Format(PyExc_TypeError, "cannot read the terms of %.200s", Py_TYPE(cell)->tp_name);
            return false;
        }
    }
    if (!t.constant.room(1)) return false;
    t.constant.data[t.constant.n++] = constant;
    t.lin_beg.data[t.lin_beg.n++] = t.lin_ids.n;
    t.quad_beg.data[t.quad_beg.n++] = t.quad_ids1.n;
    return true;
}

/* expr_terms(cells) -> (constant, lin_beg, lin_ids, lin_val, quad_beg, quad_ids1, quad_ids2,
 * quad_val), each the bytes of a float64 or int64 array. */
PyObject *py_expr_terms(PyObject *, PyObject *cells_arg) {
    ObjectCells cells;
    if (!cells.open(cells_arg, false)) return nullptr;
    Py_ssize_t lin = 0, quad = 0;
    for (Py_ssize_t i = 0; i < cells.size(); ++i) {
        Ref cell = Ref::borrow(cells.at(i));  // Python code run below may replace the cell
        if (!cell) return PyErr_Format(PyExc_ValueError, "empty cell");
        if (!count_cell(cell.get(), &lin, &quad)) return nullptr;
    }
    TermArrays t;
    if (!t.make(cells.size(), lin, quad)) return nullptr;
    for (Py_ssize_t i = 0; i < cells.size(); ++i) {
        Ref cell = Ref::borrow(cells.at(i));
        if (!cell) return PyErr_Format(PyExc_ValueError, "empty cell");
        if (!read_cell(cell.get(), t)) return nullptr;
    }
    if (t.lin_ids.n != lin || t.quad_ids1.n != quad) {
        Out<double>::changed();
        return nullptr;
    }
    return PyTuple_Pack(8, t.constant.bytes.get(), t.lin_beg.bytes.get(), t.lin_ids.bytes.get(), t.lin_val.bytes.get(),
                        t.quad_beg.bytes.get(), t.quad_ids1.bytes.get(), t.quad_ids2.bytes.get(),
                        t.quad_val.bytes.get());
}

/* var_ids(cells) -> the bytes of an int64 array: the library id of each Var cell. */
PyObject *py_var_ids(PyObject *, PyObject *cells_arg) {
    ObjectCells cells;
    if (!cells.open(cells_arg, false)) return nullptr;
    Py_ssize_t n = cells.size();
    Ref out(PyBytes_FromStringAndSize(nullptr, n * static_cast<Py_ssize_t>(sizeof(long long))));
    if (!out) return nullptr;
    auto *ids = reinterpret_cast<long long *>(PyBytes_AS_STRING(out.get()));
    // No Python code runs here: handle_id reads the handle's field.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!cells.at(i) || !handle_id(cells.at(i), KIND_VAR, &ids[i])) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "empty cell");
            return nullptr;
        }
    return out.release();
}

/* ------------------------------------------------------------------ loading */

/* Terms of numrows rows: starts, index arrays and values, measured against each other. */
struct Terms {
    TypedBuffer<long long> beg;
    TypedBuffer<int> ind[2];
    TypedBuffer<double> val;
    int nind = 1;

    /* starts: numrows + 1 entries (or none without rows); the last start within every
     * index and value array (the library judges the order of the starts before reading). */
    bool open(PyObject *b, PyObject *const *inds, int count, PyObject *v, Py_ssize_t numrows, const char *what) {
        nind = count;
        if (!beg.open(b, what)) return false;
        for (int k = 0; k < count; ++k)
            if (!ind[k].open(inds[k], what)) return false;
        if (!val.open(v, what)) return false;
        if (numrows == 0) return true;
        if (beg.size() != numrows + 1) {
            PyErr_Format(PyExc_ValueError, "%s: %zd starts for %zd rows", what, beg.size(), numrows);
            return false;
        }
        long long end = beg.data()[numrows];
        bool inside = end <= val.size();
        for (int k = 0; k < count; ++k) inside = inside && end <= ind[k].size();
        if (!inside) PyErr_Format(PyExc_ValueError, "%s: the starts reach past the term arrays", what);
        return inside;
    }
};

bool fits_int(Py_ssize_t n, const char *what) {
    if (n <= INT32_MAX) return true;
    PyErr_Format(PyExc_OverflowError, "too many %s", what);
    return false;
}

/* ------------------------------------------------------------------ stacking blocks of terms */

/* A C-contiguous array of signed 32- or 64-bit integers in native byte order, or (for an
 * index array given as None) the identity: entry p is p. */
struct Ints {
    Py_buffer view{};
    bool held = false, wide = false, identity = false;
    Py_ssize_t n = 0;
    Ints() = default;
    Ints(const Ints &) = delete;
    Ints &operator=(const Ints &) = delete;
    ~Ints() { if (held) PyBuffer_Release(&view); }
    bool open(PyObject *o, const char *what, bool none_is_identity) {
        if (o == Py_None && none_is_identity) {
            identity = true;
            n = PY_SSIZE_T_MAX;
            return true;
        }
        if (PyObject_GetBuffer(o, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
        held = true;
        char c = plain_format(view.format);
        if (view.ndim != 1 || !c || !std::strchr("ilq", c) || (view.itemsize != 4 && view.itemsize != 8)) {
            PyErr_Format(PyExc_TypeError, "%s must be a one-dimensional contiguous array of int32 or int64", what);
            return false;
        }
        wide = view.itemsize == 8;
        n = view.len / view.itemsize;
        return true;
    }
    long long at(Py_ssize_t i) const {
        if (identity) return i;
        return wide ? static_cast<const long long *>(view.buf)[i] : static_cast<const int *>(view.buf)[i];
    }
};

/* One block of stack_terms: starts, index arrays, values, table lengths and factor, every
 * array measured against the others and each index against its table. */
struct Block {
    Ints beg, ind[2];
    TypedBuffer<double> val;
    long long length[2] = {0, 0};
    double factor = 1.0;

    bool open(PyObject *spec, Py_ssize_t rows, int ntables) {
        PyObject *b, *inds, *v, *lengths;
        if (!PyArg_ParseTuple(spec, "OOOOd:block", &b, &inds, &v, &lengths, &factor)) return false;
        if (!PyTuple_Check(inds) || !PyTuple_Check(lengths) || PyTuple_GET_SIZE(inds) != ntables ||
            PyTuple_GET_SIZE(lengths) != ntables) {
            PyErr_Format(PyExc_ValueError, "a block needs %d index arrays and table lengths", ntables);
            return false;
        }
        if (!beg.open(b, "starts", false) || !val.open(v, "values")) return false;
        for (int k = 0; k < ntables; ++k) {
            length[k] = PyLong_AsLongLong(PyTuple_GET_ITEM(lengths, k));
            if (length[k] == -1 && PyErr_Occurred()) return false;
            if (length[k] < 0) {
                PyErr_SetString(PyExc_ValueError, "negative table length");
                return false;
            }
            if (!ind[k].open(PyTuple_GET_ITEM(inds, k), "indices", true)) return false;
        }
        if (beg.n != rows + 1) {
            PyErr_Format(PyExc_ValueError, "%zd starts for %zd rows", beg.n, rows);
            return false;
        }
        if (beg.at(0) < 0) {
            PyErr_SetString(PyExc_ValueError, "negative start");
            return false;
        }
        for (Py_ssize_t r = 0; r < rows; ++r)
            if (beg.at(r + 1) < beg.at(r)) {
                PyErr_Format(PyExc_ValueError, "starts decrease at row %zd", r);
                return false;
            }
        long long end = beg.at(rows);
        bool inside = end <= val.size();
        for (int k = 0; k < ntables; ++k) inside = inside && end <= ind[k].n;
        if (!inside) PyErr_SetString(PyExc_ValueError, "the starts reach past the term arrays");
        return inside;
    }
    long long terms(Py_ssize_t rows) const { return beg.at(rows) - beg.at(0); }
};

/* stack_terms(rows, blocks, bases) -> (beg, inds, val): the terms of blocks over the same
 * `rows` rows in one set of arrays, row by row and, within a row, block by block. A block
 * is (beg, inds, val, lengths, factor): row r's terms are beg[r] .. beg[r+1]-1; term p is
 * factor * val[p] over entry inds[k][p] of its table k (lengths[k] entries; an index array
 * None means entry p). Tables k of all blocks follow each other from bases[k] on in the
 * result's column table, so index k of a term comes out as bases[k] + the lengths of the
 * earlier blocks' tables k + its own. Returns bytes: int64 starts, a tuple of one int32
 * index array per table, float64 values. No Python code runs while the arrays are read. */
PyObject *py_stack_terms(PyObject *, PyObject *args) {
    Py_ssize_t rows;
    PyObject *blocks_arg, *bases_arg;
    if (!PyArg_ParseTuple(args, "nOO!:stack_terms", &rows, &blocks_arg, &PyTuple_Type, &bases_arg)) return nullptr;
    if (rows < 0) return PyErr_Format(PyExc_ValueError, "negative number of rows");
    // Without blocks nothing else bounds rows; the starts array must still be sizable.
    if (rows >= PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(long long))) return PyErr_NoMemory();
    int ntables = static_cast<int>(PyTuple_GET_SIZE(bases_arg));
    if (ntables < 1 || ntables > 2) return PyErr_Format(PyExc_ValueError, "one or two tables, not %d", ntables);
    Ref listed(PySequence_Fast(blocks_arg, "blocks must be a sequence"));
    if (!listed) return nullptr;
    Py_ssize_t nblocks = PySequence_Fast_GET_SIZE(listed.get());
    std::vector<std::unique_ptr<Block>> blocks;
    long long offset[2] = {0, 0}, total = 0;
    try {
        for (int k = 0; k < ntables; ++k) {
            offset[k] = PyLong_AsLongLong(PyTuple_GET_ITEM(bases_arg, k));
            if (offset[k] == -1 && PyErr_Occurred()) return nullptr;
        }
        for (Py_ssize_t i = 0; i < nblocks; ++i) {
            blocks.push_back(std::make_unique<Block>());
            if (!blocks.back()->open(PySequence_Fast_GET_ITEM(listed.get(), i), rows, ntables)) return nullptr;
            total += blocks.back()->terms(rows);
        }
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    // Each block's tables start where the earlier blocks' end.
    std::vector<std::array<long long, 2>> start(static_cast<size_t>(nblocks));
    for (Py_ssize_t i = 0; i < nblocks; ++i)
        for (int k = 0; k < ntables; ++k) {
            start[static_cast<size_t>(i)][k] = offset[k];
            offset[k] += blocks[static_cast<size_t>(i)]->length[k];
            if (offset[k] > INT32_MAX) return PyErr_Format(PyExc_OverflowError, "too many columns");
        }
    Ref beg_out(PyBytes_FromStringAndSize(nullptr, (rows + 1) * static_cast<Py_ssize_t>(sizeof(long long))));
    Ref val_out(PyBytes_FromStringAndSize(nullptr, total * static_cast<Py_ssize_t>(sizeof(double))));
    Ref ind_out[2];
    for (int k = 0; k < ntables; ++k)
        ind_out[k] = Ref(PyBytes_FromStringAndSize(nullptr, total * static_cast<Py_ssize_t>(sizeof(int))));
    if (!beg_out || !val_out || !ind_out[0] || (ntables == 2 && !ind_out[1])) return nullptr;
    auto *beg = reinterpret_cast<long long *>(PyBytes_AS_STRING(beg_out.get()));
    auto *val = reinterpret_cast<double *>(PyBytes_AS_STRING(val_out.get()));
    int *ind[2] = {reinterpret_cast<int *>(PyBytes_AS_STRING(ind_out[0].get())),
                   ntables == 2 ? reinterpret_cast<int *>(PyBytes_AS_STRING(ind_out[1].get())) : nullptr};
    long long q = 0;
    beg[0] = 0;
    for (Py_ssize_t r = 0; r < rows; ++r) {
        for (Py_ssize_t i = 0; i < nblocks; ++i) {
            const Block &b = *blocks[static_cast<size_t>(i)];
            const double *v = b.val.data();
            for (long long p = b.beg.at(r), e = b.beg.at(r + 1); p < e; ++p, ++q) {
                for (int k = 0; k < ntables; ++k) {
                    long long j = b.ind[k].at(p);
                    if (j < 0 || j >= b.length[k])
                        return PyErr_Format(PyExc_ValueError, "term %lld names entry %lld of a table of %lld", p, j,
                                            b.length[k]);
                    ind[k][q] = static_cast<int>(start[static_cast<size_t>(i)][k] + j);
                }
                val[q] = b.factor * v[p];
            }
        }
        beg[r + 1] = q;
    }
    Ref inds(ntables == 2 ? PyTuple_Pack(2, ind_out[0].get(), ind_out[1].get()) : PyTuple_Pack(1, ind_out[0].get()));
    if (!inds) return nullptr;
    return PyTuple_Pack(3, beg_out.get(), inds.get(), val_out.get());
}

/* ------------------------------------------------------------------ a stored part's index arrays */

/* The first of the indices [0, end) outside [0, bound) (bound >= 0), or end. A pass without
 * an exit first, which the compiler vectorises: a negative index compares as a huge one. */
template <typename T>
long long first_outside(const T *indices, long long end, long long bound) {
    const auto limit = static_cast<unsigned long long>(bound);
    bool outside = false;
    for (long long p = 0; p < end; ++p) outside |= static_cast<unsigned long long>(indices[p]) >= limit;
    long long p = 0;
    while (outside && p < end && static_cast<unsigned long long>(indices[p]) < limit) ++p;
    return outside ? p : end;
}

/* judge_part(indptr, indices, stored, lines, bound, read_indices=True) -> end: the index
 * arrays of a stored part judged before anything reads them. `indices` holds one index per
 * stored entry; `indptr` gives lines + 1 pointers from 0, never decreasing, up to at most
 * `stored`, and end is its last one (None: coordinates, every entry read, end = stored). Each
 * index read is in [0, bound) (not read when read_indices is false: the library judges the
 * indices it is handed itself): IndexError names the first that is not, ValueError a fault
 * of the pointers or lengths, TypeError arrays of another kind. No Python code runs while
 * they are read. */
PyObject *py_judge_part(PyObject *, PyObject *args) {
    PyObject *ptr_arg, *ind_arg;
    Py_ssize_t stored, lines;
    long long bound;
    int read_indices = 1;
    if (!PyArg_ParseTuple(args, "OOnnL|p:judge_part", &ptr_arg, &ind_arg, &stored, &lines, &bound, &read_indices))
        return nullptr;
    if (stored < 0 || bound < 0) return PyErr_Format(PyExc_ValueError, "negative count");
    Ints ptr, ind;
    if (!ptr.open(ptr_arg, "the index pointer", true) || !ind.open(ind_arg, "the indices", false)) return nullptr;
    if (ind.n != stored) return PyErr_Format(PyExc_ValueError, "%zd indices for %zd values", ind.n, stored);
    long long end = stored;
    if (!ptr.identity) {
        if (lines < 0 || ptr.n != lines + 1)
            return PyErr_Format(PyExc_ValueError, "an index pointer of %zd entries for %zd lines", ptr.n, lines);
        if (ptr.at(0) != 0) return PyErr_Format(PyExc_ValueError, "the index pointer starts at %lld", ptr.at(0));
        for (Py_ssize_t r = 0; r < lines; ++r)
            if (ptr.at(r + 1) < ptr.at(r)) return PyErr_Format(PyExc_ValueError, "the index pointer decreases at %zd", r);
        end = ptr.at(lines);
        if (end > stored)
            return PyErr_Format(PyExc_ValueError, "the index pointer names %lld of %zd stored entries", end, stored);
    }
    if (!read_indices) return PyLong_FromLongLong(end);
    long long p = ind.wide ? first_outside(static_cast<const long long *>(ind.view.buf), end, bound)
                           : first_outside(static_cast<const int *>(ind.view.buf), end, bound);
    if (p < end)
        return PyErr_Format(PyExc_IndexError, "index %lld of entry %lld is outside [0, %lld)", ind.at(p), p, bound);
    return PyLong_FromLongLong(end);
}

/* load_rows(cmodel, kind, rows, sense, rhs, colids, beg, ind, val, quad=None) -> status:
 * the rows of new constraints (handles of kind 2 or 4 in `rows`), one sense for all, a
 * right-hand side each, linear terms over the column table `colids`, and for kind 4
 * optionally quad = (qbeg, qind1, qind2, qval). */
PyObject *py_load_rows(PyObject *, PyObject *args) {
    PyObject *cm, *rows, *rhs_arg, *colids_arg, *beg, *ind, *val, *quad = Py_None;
    int kind;
    std::string sense;
    QVRmodel *m;
    if (!PyArg_ParseTuple(args, "OiOO&OOOOO|O:load_rows", &cm, &kind, &rows, conv_text, &sense, &rhs_arg, &colids_arg,
                          &beg, &ind, &val, &quad))
        return nullptr;
    if (sense.size() != 1) return PyErr_Format(PyExc_ValueError, "sense must be one character");
    Ref listed(PySequence_Fast(rows, "rows must be a sequence of constraint handles"));
    if (!listed) return nullptr;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(listed.get());
    if (!fits_int(n, "rows")) return nullptr;
    std::vector<long long> rowids;
    std::vector<char> senses;
    try {
        rowids.resize(static_cast<size_t>(n));
        senses.assign(static_cast<size_t>(n), sense[0]);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    for (Py_ssize_t r = 0; r < n; ++r)
        if (!handle_id(PySequence_Fast_GET_ITEM(listed.get(), r), kind, &rowids[static_cast<size_t>(r)])) return nullptr;
    TypedBuffer<double> rhs;
    TypedBuffer<long long> colids;
    Terms lin, qterms;
    if (!rhs.open(rhs_arg, "rhs") || !colids.open(colids_arg, "colids") || !lin.open(beg, &ind, 1, val, n, "linear terms"))
        return nullptr;
    if (rhs.size() != n) return PyErr_Format(PyExc_ValueError, "%zd right-hand sides for %zd rows", rhs.size(), n);
    if (!fits_int(colids.size(), "columns")) return nullptr;
    bool has_quad = quad != Py_None;
    if (has_quad) {
        PyObject *qbeg, *qind[2], *qval;
        if (!PyArg_ParseTuple(quad, "OOOO:quad", &qbeg, &qind[0], &qind[1], &qval) ||
            !qterms.open(qbeg, qind, 2, qval, n, "quadratic terms"))
            return nullptr;
    }
    if (!conv_model(cm, &m)) return nullptr;  // after every conversion that may run Python code
    int st = zvsim_load_rows(m, kind, static_cast<int>(n), rowids.data(), senses.data(), rhs.data(),
                             static_cast<int>(colids.size()), colids.data(), lin.beg.data(), lin.ind[0].data(),
                             lin.val.data(), has_quad ? qterms.beg.data() : nullptr,
                             has_quad ? qterms.ind[0].data() : nullptr, has_quad ? qterms.ind[1].data() : nullptr,
                             has_quad ? qterms.val.data() : nullptr);
    return PyLong_FromLong(st);
}

/* set_objective(cmodel, sense, constant, colids, ind, val, qind1, qind2, qval) -> status:
 * the objective's terms over the column table `colids` (sense 0 keeps the model's). */
PyObject *py_set_objective(PyObject *, PyObject *args) {
    PyObject *cm, *colids_arg, *terms[5];
    int sense;
    double constant;
    QVRmodel *m;
    if (!PyArg_ParseTuple(args, "OidOOOOOO:set_objective", &cm, &sense, &constant, &colids_arg, &terms[0], &terms[1],
                          &terms[2], &terms[3], &terms[4]))
        return nullptr;
    TypedBuffer<long long> colids;
    TypedBuffer<int> ind, qind1, qind2;
    TypedBuffer<double> val, qval;
    if (!colids.open(colids_arg, "colids") || !ind.open(terms[0], "ind") || !val.open(terms[1], "val") ||
        !qind1.open(terms[2], "qind1") || !qind2.open(terms[3], "qind2") || !qval.open(terms[4], "qval"))
        return nullptr;
    if (ind.size() != val.size() || qind1.size() != qval.size() || qind2.size() != qval.size())
        return PyErr_Format(PyExc_ValueError, "index and value arrays differ in length");
    if (!fits_int(colids.size(), "columns") || !conv_model(cm, &m)) return nullptr;
    int st = zvsim_set_objective(m, sense, constant, static_cast<int>(colids.size()), colids.data(), ind.size(),
                                 ind.data(), val.data(), qval.size(), qind1.data(), qind2.data(), qval.data());
    return PyLong_FromLong(st);
}

/* get_qcoeff(cmodel, qrow, col1, col2=None) -> (status, value): the quadratic term
 * (col1, col2) of a committed quadratic constraint, or without col2 the linear one of col1. */
PyObject *py_get_qcoeff(PyObject *, PyObject *args) {
    QVRmodel *m;
    int qrow, col1, col2 = -1;
    if (!PyArg_ParseTuple(args, "O&ii|i", conv_model, &m, &qrow, &col1, &col2)) return nullptr;
    double v = 0.0;
    int st = PyTuple_GET_SIZE(args) == 3 ? zvsim_get_qclcoeff(m, qrow, col1, &v)
                                         : zvsim_get_qcoeff(m, qrow, col1, col2, &v);
    return status_pair(st, PyFloat_FromDouble(v));
}

}  // namespace

PyMethodDef row_functions[] = {
    {"expr_terms", py_expr_terms, METH_O,
     "expr_terms(cells) -> (constant, lin_beg, lin_ids, lin_val, quad_beg, quad_ids1, quad_ids2, quad_val): "
     "the terms of a contiguous object array of Var, LinExpr, QuadExpr or numbers, as array bytes."},
    {"var_ids", py_var_ids, METH_O, "var_ids(cells) -> the library ids of a contiguous object array of Var, as int64 bytes."},
    {"stack_terms", py_stack_terms, METH_VARARGS,
     "stack_terms(rows, blocks, bases) -> (beg, inds, val): blocks of terms over the same rows in one set of "
     "arrays, as array bytes."},
    {"judge_part", py_judge_part, METH_VARARGS,
     "judge_part(indptr, indices, stored, lines, bound, read_indices=True) -> end: a stored part's index "
     "arrays judged; end is the number of entries the pointers name (all `stored` without them)."},
    {"load_rows", py_load_rows, METH_VARARGS,
     "load_rows(cmodel, kind, rows, sense, rhs, colids, beg, ind, val, quad=None) -> status: rows of new constraints."},
    {"set_objective", py_set_objective, METH_VARARGS,
     "set_objective(cmodel, sense, constant, colids, ind, val, qind1, qind2, qval) -> status: replaces the objective."},
    {"get_qcoeff", py_get_qcoeff, METH_VARARGS,
     "get_qcoeff(cmodel, qrow, col1, col2=None) -> (status, value): a quadratic constraint's term."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace standin
