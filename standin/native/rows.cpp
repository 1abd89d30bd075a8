/* rows.cpp - the native side of the model's bulk loading: the terms of expression cells
 * read into flat arrays, the library ids of variable handles, and the calls that load
 * constraint rows and the objective into the library (and read quadratic-constraint terms
 * back for tests).
 *
 * Owns: expr_terms, var_ids, load_rows, set_objective, get_qcoeff, and the buffer views
 * ObjectCells and TypedBuffer.
 * Does not own: how the sides of a constraint become rows (quovrapy._rows, with NumPy),
 * or the library's checks and storage (standin/lib/rows.cpp).
 *
 * The library trusts array lengths beyond its counts, so every buffer is measured here
 * before a call: no index or start handed over can reach past the buffer it names.
 */
#include "native.h"

#include <cstdint>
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
    Py_buffer &view = this->view;
    if (PyObject_GetBuffer(o, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
    this->held = true;
    char c = plain_format(view.format);
    bool fits = view.itemsize == static_cast<Py_ssize_t>(sizeof(T)) &&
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

/* Rows of terms, one per cell: row r's linear terms are lin_beg[r] .. lin_beg[r+1]-1. */
struct TermArrays {
    std::vector<double> constant;
    std::vector<long long> lin_beg{0}, lin_ids;
    std::vector<double> lin_val;
    std::vector<long long> quad_beg{0}, quad_ids1, quad_ids2;
    std::vector<double> quad_val;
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

/* A LinExpr's constant and terms (pending additions merged first). */
bool read_linear(PyObject *le, double *constant, TermArrays &t) {
    if (flatten_linexpr(le) < 0) return false;
    auto *f = reinterpret_cast<LinExprObject *>(le);
    Ref coeffs = Ref::borrow(f->coeffs), vars = Ref::borrow(f->vars);
    *constant += f->constant;
    Py_ssize_t n = PyList_GET_SIZE(coeffs.get());
    if (!same_size(vars.get(), n)) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        double c;
        long long id;
        if (!term_at(coeffs.get(), {vars.get()}, n, i, &c, &id)) return false;
        t.lin_val.push_back(c);
        t.lin_ids.push_back(id);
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
    for (Py_ssize_t i = 0; i < n; ++i) {
        double c;
        long long ids[2];
        if (!term_at(coeffs.get(), {vars1.get(), vars2.get()}, n, i, &c, ids)) return false;
        t.quad_val.push_back(c);
        t.quad_ids1.push_back(ids[0]);
        t.quad_ids2.push_back(ids[1]);
    }
    return true;
}

/* One cell: a Var, LinExpr, QuadExpr or Python number. */
bool read_cell(PyObject *cell, TermArrays &t) {
    double constant = 0.0;
    if (is_var(cell)) {
        long long id;
        if (!handle_id(cell, KIND_VAR, &id)) return false;
        t.lin_val.push_back(1.0);
        t.lin_ids.push_back(id);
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
    t.constant.push_back(constant);
    t.lin_beg.push_back(static_cast<long long>(t.lin_ids.size()));
    t.quad_beg.push_back(static_cast<long long>(t.quad_ids1.size()));
    return true;
}

template <typename T>
PyObject *bytes_of(const std::vector<T> &v) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(v.data()),
                                     static_cast<Py_ssize_t>(v.size() * sizeof(T)));
}

/* expr_terms(cells) -> (constant, lin_beg, lin_ids, lin_val, quad_beg, quad_ids1, quad_ids2,
 * quad_val), each the bytes of a float64 or int64 array. */
PyObject *py_expr_terms(PyObject *, PyObject *cells_arg) {
    ObjectCells cells;
    if (!cells.open(cells_arg, false)) return nullptr;
    TermArrays t;
    try {
        for (Py_ssize_t i = 0; i < cells.size(); ++i) {
            Ref cell = Ref::borrow(cells.at(i));  // Python code run below may replace the cell
            if (!cell) return PyErr_Format(PyExc_ValueError, "empty cell");
            if (!read_cell(cell.get(), t)) return nullptr;
        }
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    return Py_BuildValue("(NNNNNNNN)", bytes_of(t.constant), bytes_of(t.lin_beg), bytes_of(t.lin_ids),
                         bytes_of(t.lin_val), bytes_of(t.quad_beg), bytes_of(t.quad_ids1), bytes_of(t.quad_ids2),
                         bytes_of(t.quad_val));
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
    {"load_rows", py_load_rows, METH_VARARGS,
     "load_rows(cmodel, kind, rows, sense, rhs, colids, beg, ind, val, quad=None) -> status: rows of new constraints."},
    {"set_objective", py_set_objective, METH_VARARGS,
     "set_objective(cmodel, sense, constant, colids, ind, val, qind1, qind2, qval) -> status: replaces the objective."},
    {"get_qcoeff", py_get_qcoeff, METH_VARARGS,
     "get_qcoeff(cmodel, qrow, col1, col2=None) -> (status, value): a quadratic constraint's term."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace standin
