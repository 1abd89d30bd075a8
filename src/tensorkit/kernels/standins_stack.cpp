// standins_stack.cpp - the native stacks: SciPy's hstack of CSR blocks, and the part matrix of a
// compact sum whose operands broadcast (hstack of blocks, some of them SciPy's kron of a row).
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

// What the stack of CSR blocks stands for: hstack(blocks, format="csr") of csr_matrix blocks.
static ScipyRecord &stack_record() {
    static ScipyRecord *record = new ScipyRecord({"hstack"}, {"csr_matrix", "coo_matrix"});
    return *record;
}

// What the broadcast stack stands for: kron(ones((rows, 1)), B) of a CSR row, which makes a
// COO (or BSR) matrix, and hstack of those and CSR blocks, through COO, to CSR.
static ScipyRecord &broadcast_record() {
    static ScipyRecord *record =
        new ScipyRecord({"hstack", "kron"}, {"csr_matrix", "coo_matrix", "coo_array", "bsr_matrix"});
    return *record;
}

// ---------------------------------------------------------------- CSR stacking

namespace {

// Refuses a stored column of a block outside [0, cols), which a product would read past its
// variables: one pass that the compiler can vectorise, before the rows are copied.
template <class Index>
void check_columns(const CompressedArrays &b) {
    const Index *ind = b.ind<Index>();
    bool outside = false;
    for (Py_ssize_t q = 0; q < b.stored; q++) outside |= (uint64_t)ind[q] >= (uint64_t)b.minor;
    if (!outside) return;
    for (Py_ssize_t q = 0;; q++)
        if ((uint64_t)ind[q] >= (uint64_t)b.minor) raise_out_of_bounds((Py_ssize_t)ind[q], 1, b.minor);
}

// Row `row` of a block, its columns shifted by `offset`, written at index + at and value + at.
template <class Index>
void append_row(const CompressedArrays &b, Py_ssize_t row, int32_t offset, int32_t *index, double *value,
                Py_ssize_t &at) {
    const Index *ptr = b.ptr<Index>(), *ind = b.ind<Index>();
    const double *val = b.val();
    Py_ssize_t first = (Py_ssize_t)ptr[row], n = (Py_ssize_t)ptr[row + 1] - first;
    int32_t *oind = index + at;
    double *oval = value + at;
    for (Py_ssize_t t = 0; t < n; t++) {
        oind[t] = (int32_t)ind[first + t] + offset;
        oval[t] = val[first + t];
    }
    at += n;
}

// The one block's arrays copied whole, its indices and pointers narrowed to int32.
template <class Index>
void copy_block(const CompressedArrays &b, const CsrResult &out) {
    const Index *ptr = b.ptr<Index>(), *ind = b.ind<Index>();
    int32_t *optr = out.ptr<int32_t>(), *oind = out.ind<int32_t>();
    for (Py_ssize_t q = 0; q < b.stored; q++) oind[q] = (int32_t)ind[q];
    for (Py_ssize_t i = 0; i <= b.major; i++) optr[i] = (int32_t)ptr[i];
    if (b.stored) memcpy(out.val(), b.val(), (size_t)b.stored * sizeof(double));
}

}  // namespace

Ref csr_hstack(PyObject *blocks) {
    if (!stack_record().open()) return Ref();
    Ref sparse = sp();
    Ref list = Ref::borrow(blocks);
    if (!PyList_CheckExact(blocks) || PyList_GET_SIZE(blocks) == 0) return Ref();
    PyObject *csr_type = sparse.attr(RT_STR("csr_matrix")).get();
    std::vector<CompressedArrays> in((size_t)PyList_GET_SIZE(blocks));
    Py_ssize_t rows = 0, cols = 0, stored = 0;
    for (size_t b = 0; b < in.size(); b++) {
        // Owned: reading an attribute runs Python code, which could shrink the list.
        if ((Py_ssize_t)b >= PyList_GET_SIZE(blocks)) return Ref();
        Ref m = Ref::borrow(PyList_GET_ITEM(blocks, (Py_ssize_t)b));
        if ((PyObject *)Py_TYPE(m.get()) != csr_type || !in[b].read(m, false)) return Ref();
        if (b > 0 && in[b].major != rows) return Ref();  // SciPy reports the mismatch
        rows = in[b].major;
        cols += in[b].minor;
        stored += in[b].stored;
        if (!fits_int32(rows, cols, stored)) return Ref();
    }
    if ((Py_ssize_t)in.size() != PyList_GET_SIZE(blocks)) return Ref();
    CsrResult result(rows, stored, false);
    // The allocations may have run Python code: every array is exported and checked again.
    Py_ssize_t total = 0;
    for (CompressedArrays &b : in) {
        if (!b.open() || b.x.shape(0) != b.stored) return Ref();
        total += b.stored;
    }
    if (total != stored) return Ref();
    {
        for (const CompressedArrays &b : in) {
            if (b.wide) check_columns<int64_t>(b);
            else check_columns<int32_t>(b);
        }
        if (in.size() == 1) {
            const CompressedArrays &b = in[0];
            if (b.wide) copy_block<int64_t>(b, result);
            else copy_block<int32_t>(b, result);
        } else {
            int32_t *optr = result.ptr<int32_t>(), *oind = result.ind<int32_t>();
            double *oval = result.val();
            optr[0] = 0;
            Py_ssize_t at = 0;
            for (Py_ssize_t i = 0; i < rows; i++) {
                int32_t offset = 0;
                for (const CompressedArrays &b : in) {
                    if (b.wide) append_row<int64_t>(b, i, offset, oind, oval, at);
                    else append_row<int32_t>(b, i, offset, oind, oval, at);
                    offset += (int32_t)b.minor;
                }
                optr[i + 1] = (int32_t)at;
            }
        }
    }
    for (CompressedArrays &b : in) b.close();
    return result.matrix(rows, cols, Made::FromArrays);
}

// ---------------------------------------------------------------- stacks of repeated rows

namespace {

bool is_csr_matrix(PyObject *A) {
    return exact_sparse_class(A, RT_STR("csr_matrix"), RT_STR("csr_array")) == SparseClass::Matrix;
}

// 1.0 * v as SciPy's kron computes it (a signalling NaN comes out quiet): the factor is read
// where the compiler cannot see its value, so the product is never folded into v.
double unit_factor() {
    static volatile double one = 1.0;
    return one;
}

// The row kron(ones((rows, 1)), B) repeats, from B's copy (`width` columns, its stored values
// and columns): false when the stack would not keep it as it is (its columns do not strictly
// increase).
bool repeated_row(Py_ssize_t width, const std::vector<double> &values, const std::vector<int32_t> &columns,
                  std::vector<double> &row_values, std::vector<int32_t> &row_columns) {
    size_t stored = values.size();
    double one = unit_factor();
    if (stored == 0) return true;
    if (2 * (Py_ssize_t)stored >= width) {
        std::vector<double> dense((size_t)width, 0.0);
        for (size_t q = 0; q < stored; q++) dense[(size_t)columns[q]] += values[q];
        for (Py_ssize_t j = 0; j < width; j++) {
            row_values.push_back(one * dense[(size_t)j]);
            row_columns.push_back((int32_t)j);
        }
        return true;
    }
    for (size_t q = 0; q < stored; q++) {
        if (q > 0 && columns[q] <= columns[q - 1]) return false;
        row_values.push_back(one * values[q]);
        row_columns.push_back(columns[q]);
    }
    return true;
}

template <class T>
Ref array_copy(const std::vector<T> &values) {
    Ref a = rt::empty_of<T>((Py_ssize_t)values.size());
    std::copy(values.begin(), values.end(), rt::cells_of<T>(a.get()));
    return a;
}

// SciPy's own kron(numpy.ones((rows, 1)), B), which also reports what it refuses.
Ref scipy_kron(const Ref &rows, const Ref &B) {
    Ref column = np().attr(RT_STR("ones"))(rt::tuple({rows.get(), rt::from(1L).get()}));
    return sp().attr(RT_STR("kron"))(column, B);
}

}  // namespace

RepeatedStack::RepeatedStack(const Ref &rows) : rows_(rows), n_rows_(-1) {
    if (PyLong_CheckExact(rows.get())) {
        n_rows_ = PyLong_AsSsize_t(rows.get());
        if (n_rows_ == -1 && PyErr_Occurred()) PyErr_Clear();
    }
}

void RepeatedStack::add(const Ref &A) {
    Block b;
    b.matrix = A;
    blocks_.push_back(std::move(b));
}

void RepeatedStack::add_repeated(const Ref &B) {
    Block b;
    CompressedArrays in;
    if (broadcast_record().open() && is_csr_matrix(B.get()) && sparse_dims(B).size() == 2 && in.read(B, false) && !in.wide &&
        in.major == 1 && in.open()) {
        Py_ssize_t stored = in.x.shape(0);
        b.columns.resize((size_t)stored);
        if (copy_within(in.ind<int32_t>(), b.columns.data(), stored, last_index(in.minor))) {
            b.repeated = true;
            b.width = in.minor;
            b.values.assign(in.val(), in.val() + stored);
        } else {
            b.columns.clear();
        }
        in.close();
    }
    if (!b.repeated) {
        check_part_for_scipy(B.get());
        b.matrix = scipy_kron(rows_, B);
    }
    blocks_.push_back(std::move(b));
}

Ref RepeatedStack::scipy_blocks() const {
    Ref list = Ref::steal(PyList_New(0));
    for (const Block &b : blocks_) {
        Ref block = b.matrix;
        if (b.repeated) {
            Ref B = new_csr(false, array_copy(b.values), array_copy(b.columns),
                            rt::array_of<int32_t>({0, (int32_t)b.values.size()}), 1, b.width);
            block = scipy_kron(rows_, B);
        }
        rt::check(PyList_Append(list.get(), block.get()));
    }
    return list;
}

Ref RepeatedStack::build() {
    size_t n = blocks_.size();
    std::vector<CompressedArrays> plain(n);
    std::vector<std::vector<double>> row_values(n);
    std::vector<std::vector<int32_t>> row_columns(n);
    std::vector<Py_ssize_t> widths(n);
    Py_ssize_t cols = 0, stored = 0;
    // Blocks that are all CSR take SciPy's own stacking of CSR matrices (csr_hstack's).
    bool any_repeated = std::any_of(blocks_.begin(), blocks_.end(), [](const Block &b) { return b.repeated; });
    // Rows within int32 also keep rows * entries of a repeated row within Py_ssize_t.
    if (n_rows_ < 0 || n_rows_ > INT32_MAX || !any_repeated) return Ref();
    for (size_t k = 0; k < n; k++) {
        Block &b = blocks_[k];
        if (b.repeated) {
            if (!repeated_row(b.width, b.values, b.columns, row_values[k], row_columns[k])) return Ref();
            widths[k] = b.width;
            stored += n_rows_ * (Py_ssize_t)row_values[k].size();
        } else {
            CompressedArrays &in = plain[k];
            if (!is_csr_matrix(b.matrix.get()) || sparse_dims(b.matrix).size() != 2 || !in.read(b.matrix, false) ||
                in.wide || in.major != n_rows_)
                return Ref();
            widths[k] = in.minor;
            stored += in.stored;
        }
        cols += widths[k];
        if (!fits_int32(n_rows_, cols, stored)) return Ref();
    }
    // SciPy makes a stack without entries as an empty matrix of another layout.
    if (stored == 0) return Ref();
    CsrResult result(n_rows_, stored, false);
    // The allocations may have run Python code: every array is exported and checked again.
    Py_ssize_t total = 0;
    for (size_t k = 0; k < n; k++) {
        if (blocks_[k].repeated) {
            total += n_rows_ * (Py_ssize_t)row_values[k].size();
        } else {
            if (!plain[k].open() || plain[k].x.shape(0) != plain[k].stored) return Ref();
            total += plain[k].stored;
        }
    }
    if (total != stored) return Ref();
    bool kept = true;
    {
        int32_t *optr = result.ptr<int32_t>(), *oind = result.ind<int32_t>();
        double *oval = result.val();
        optr[0] = 0;
        Py_ssize_t at = 0;
        for (Py_ssize_t i = 0; i < n_rows_ && kept; i++) {
            int32_t offset = 0;
            for (size_t k = 0; k < n; k++) {
                if (blocks_[k].repeated) {
                    const std::vector<int32_t> &c = row_columns[k];
                    for (size_t t = 0; t < c.size(); t++, at++) {
                        oind[at] = c[t] + offset;
                        oval[at] = row_values[k][t];
                    }
                } else {
                    // Columns in range and strictly increasing: a row SciPy keeps as it is.
                    const CompressedArrays &in = plain[k];
                    const int32_t *ptr = in.ptr<int32_t>(), *ind = in.ind<int32_t>();
                    const double *val = in.val();
                    int32_t last = -1;
                    for (Py_ssize_t q = ptr[i]; q < ptr[i + 1]; q++, at++) {
                        int32_t c = ind[q];
                        kept &= c > last && c < (int32_t)in.minor;
                        last = c;
                        oind[at] = c + offset;
                        oval[at] = val[q];
                    }
                }
                offset += (int32_t)widths[k];
            }
            optr[i + 1] = (int32_t)at;
        }
    }
    for (size_t k = 0; k < n; k++)
        if (!blocks_[k].repeated) plain[k].close();
    if (!kept) return Ref();
    return new_canonical_csr(result.data, result.indices, result.indptr, n_rows_, cols);
}

// The native stack of a sample that takes every road (a block as it is with an empty row and an
// explicit zero; a dense repeated row with a duplicate, unsorted columns and a -0.0 alone in its
// column; a sparse one with -0.0 and a NaN; one storing nothing), against SciPy's.
bool RepeatedStack::matches_scipy() {
    uint64_t stamp = broadcast_record().stamp();
    Ref three = rt::from(3L);
    Ref plain = new_csr(false, rt::array_of<double>({1.5, 0.0, -2.0}), rt::array_of<int32_t>({0, 1, 1}),
                        rt::array_of<int32_t>({0, 2, 2, 3}), 3, 2);
    Ref dense = new_csr(false, rt::array_of<double>({-0.0, 2.5, 0.5, 1.0}), rt::array_of<int32_t>({2, 0, 1, 0}),
                        rt::array_of<int32_t>({0, 4}), 1, 3);
    Ref sparse_row = new_csr(false, rt::array_of<double>({-0.0, std::numeric_limits<double>::quiet_NaN()}),
                             rt::array_of<int32_t>({1, 3}), rt::array_of<int32_t>({0, 2}), 1, 5);
    Ref nothing = new_csr(false, rt::array_of<double>({}), rt::array_of<int32_t>({}), rt::array_of<int32_t>({0, 0}), 1, 2);
    RepeatedStack stack(three);
    stack.add(plain);
    Ref blocks = Ref::steal(PyList_New(0));
    rt::check(PyList_Append(blocks.get(), plain.get()));
    for (const Ref &B : {dense, sparse_row, nothing}) {
        stack.add_repeated(B);
        rt::check(PyList_Append(blocks.get(), scipy_kron(three, B).get()));
    }
    Ref built = stack.build();
    Ref expected = sp().attr(RT_STR("hstack")).call_kw(RT_KWNAMES("format"), blocks, RT_STR("csr"));
    return built &&
           self_check(same_sparse(built.get(), expected.get()), "the native broadcast stack differs from SciPy's",
                      broadcast_record(), stamp);
}

Ref RepeatedStack::native() {
    static CheckedOnce matches;
    if (!broadcast_record().open() || !matches.passes(broadcast_record(), matches_scipy)) return Ref();
    return build();
}

}  // namespace tk
