// scipystandins.h - the native stand-ins for SciPy's constructions of sparse matrices: the
// conversions (standins_convert.cpp), the stacks (standins_stack.cpp), the identity and the
// part copies (standins_copy.cpp) and the block diagonal (standins_blockdiag.cpp). Each makes
// what SciPy's own call gives for the inputs it takes, only while what that call runs is
// SciPy's own (its record, scipyrecord.h, declared beside it), checks itself against that call
// at its first use, and gives a null result for anything else: the caller then takes SciPy's
// road.
// The index type of a native result is the one SciPy's own operation gives for the same input
// in the SciPy version in use: SciPy's matrix constructors narrow 64-bit index arrays whose
// contents fit int32 (in every version), its sparse-array constructors keep them in recent
// versions and narrow them in older ones, so a result that SciPy would build as a sparse array
// is handed to SciPy's csr_array constructor, which applies the rule of the version in use.
// Reading the operands' arrays safely is csrparts.h's.
#pragma once
#include "tensorkit/_tensorkit.h"

#include <cstdint>
#include <vector>

namespace tk {

// scipy.sparse.csr_matrix(A, dtype=float64, copy=True) for an A that is exactly a
// two-dimensional float64 ndarray of any strides: its nonzero entries (NaN included, zeros
// of either sign left out) row by row, in ascending column order, found in one native pass
// and handed to SciPy as (data, indices, indptr) of the index type SciPy picks for them
// (int32 while the shape and the entry count fit, else int64). The result equals SciPy's
// own conversion, which goes through a coordinate matrix. Null for any other A: the caller
// converts through SciPy.
rt::Ref dense_to_csr(PyObject *A);

// scipy.sparse.coo_matrix(A, copy=True) for an A that is exactly a scipy.sparse.csr_matrix
// whose arrays are one-dimensional contiguous ndarrays (float64 values, indices and pointers
// of one signed width) of a sound structure (pointers from 0 up to the stored count, every
// column in range): the entries in stored order (duplicates, explicit zeros and unsorted
// columns kept), rows and columns of the indices' type, in new arrays laid out as SciPy's
// conversion lays them out. Null for any other A: the caller converts through SciPy, which
// also reports a broken structure.
rt::Ref csr_to_coo(PyObject *A);

// scipy.sparse.hstack(blocks, format="csr") for a list of blocks that are each exactly a
// scipy.sparse.csr_matrix of one row count, whose arrays are one-dimensional contiguous
// ndarrays (float64 values, indices and pointers of one signed width, pointers from 0 up to
// the stored count), and whose result fits int32 indices: row i holds the blocks' rows i in
// block order, columns shifted past the blocks before, in new arrays. The indices are int32
// whatever the blocks' widths, as SciPy's stack of matrices is (its matrix constructor narrows
// them); a result past int32 is SciPy's. Null for anything else: the caller stacks through SciPy, which also reports
// mismatched blocks. Such a block whose structure SciPy's kernels would read past (pointers of
// the wrong length, decreasing or past the stored entries) or with a column out of range
// raises ValueError or IndexError instead.
rt::Ref csr_hstack(PyObject *blocks);

// The part matrix of a compact sum whose operands broadcast: scipy.sparse.hstack(blocks,
// format="csr") where each block is a part's matrix as it is, or
// scipy.sparse.kron(numpy.ones((rows, 1)), B) for the one-row matrix B of an operand of one
// element (its row repeated on every row of the sum). Blocks are added in order, each read
// where the general road reads it: a repeated block's B when it is added (where that road calls
// kron), a block as it is when the stack is made (where hstack reads it).
//
// What SciPy gives, and so the native stack: kron makes a B of 2 * stored >= columns dense
// (B.toarray(): duplicates summed in stored order from +0.0, so -0.0 alone becomes +0.0) and
// repeats every column, value 1.0 * d[j]; any other B's stored entries are repeated in stored
// order, value 1.0 * v (a B storing nothing gives no entry). hstack joins blocks that are not
// all CSR through COO, the entries block by block, and its conversion to CSR sums duplicates
// and sorts each row unless every row already holds strictly increasing columns, when it only
// records the matrix canonical and sorted.
class RepeatedStack {
public:
    // `rows`: the number of rows of the sum, the int the general road gives numpy.ones.
    explicit RepeatedStack(const rt::Ref &rows);
    void add(const rt::Ref &A);
    // B is read now: copied when it is exactly a csr_matrix of float64 values and int32
    // indices of one row, every column in range (a pointer array SciPy's kernels would read
    // past raises ValueError); anything else gets SciPy's kron now, a sparse B's structure
    // checked first (check_sparse_structure), as SciPy's compiled kron trusts its arrays.
    void add_repeated(const rt::Ref &B);
    bool empty() const { return blocks_.empty(); }
    // The stack made natively, once the native stack was checked against SciPy's own road, for
    // at least one repeated block and blocks that are each exactly a csr_matrix of float64
    // values and int32 indices of a sound structure, every column in range and every row of the
    // stack strictly increasing, with at least one entry, the result within int32; null for
    // anything else (a pointer array SciPy's kernels would read past raises ValueError).
    rt::Ref native();
    // The blocks as SciPy's hstack takes them: a repeated block's kron made (of its copy where
    // it was read natively).
    rt::Ref scipy_blocks() const;

private:
    rt::Ref build();  // native() without the check
    struct Block {
        rt::Ref matrix;            // as it is, or SciPy's kron of a repeated block not copied
        bool repeated = false;     // copied: B's width, stored values and columns
        Py_ssize_t width = 0;
        std::vector<double> values;
        std::vector<int32_t> columns;
    };
    rt::Ref rows_;
    Py_ssize_t n_rows_;
    std::vector<Block> blocks_;
    static bool matches_scipy();
};

// scipy.sparse.csr_matrix(A, dtype=float64, copy=True) for an A that is exactly a
// scipy.sparse.csc_matrix or csc_array with the arrays csr_hstack reads (the matrix's columns
// in place of rows): the transpose of its arrays, each row's entries in ascending column
// order (duplicates and explicit zeros kept), as SciPy's conversion gives them. Indices int32
// for a csc_matrix (SciPy narrows them), of the index type SciPy's csr_array constructor gives
// for a csc_array of 64-bit indices; a result past int32 is SciPy's. The sorted indices are not
// flagged on the result. Null for anything else: the caller converts through
// SciPy. A broken structure raises as in csr_hstack (an index out of range: IndexError).
rt::Ref csc_to_csr(PyObject *A);

// scipy.sparse.csr_matrix(A, dtype=float64, copy=True) for an A that is exactly a
// scipy.sparse.csr_matrix or csr_array of two dimensions with the arrays csr_hstack reads: the
// arrays copied natively, every column checked in the copying pass, and handed to SciPy's
// constructor as SciPy's own copy does (csr_array's first for a csr_array, so the index type
// is the one SciPy's copy gives). Null for anything else, a broken structure included:
// the caller copies through SciPy and checks the copy.
rt::Ref csr_copy(PyObject *A);

// scipy.sparse.csr_matrix(scipy.sparse.eye(n), dtype=float64, copy=True): the n x n identity
// (ones, int32 indices), made natively for 0 < n within int32 once the native result was
// checked against SciPy's own conversion; null otherwise (the caller takes SciPy's road).
// With `value`, that matrix with its stored values set to it.
rt::Ref identity_csr(Py_ssize_t n, double value = 1.0);

// A.copy() of an A that is exactly a scipy.sparse.csr_matrix of float64 values and int32
// indices with the arrays csr_hstack reads, made natively once checked against SciPy's own
// copy; with `factor`, type(A)((A.data * *factor, A.indices.copy(), A.indptr.copy()),
// shape=A.shape). Null for anything else: the caller calls SciPy.
rt::Ref csr_same_copy(PyObject *A, const double *factor = nullptr);
// Q.copy(), or scipy.sparse.coo_matrix(Q, copy=True) with `constructor` (which also carries Q's
// has_canonical_format in SciPy's recent versions), of a Q that is exactly a
// scipy.sparse.coo_matrix of float64 values and int32 coordinates within its shape in
// one-dimensional contiguous arrays; made natively once both were checked against SciPy's own
// copies. Null for anything else, a coordinate out of range included: the caller calls SciPy,
// which refuses that.
rt::Ref coo_same_copy(PyObject *Q, bool constructor);

// scipy.sparse.block_diag(Qs, format="coo") for a list of blocks that are each exactly a
// scipy.sparse.coo_matrix of float64 values and int32 coordinates in one-dimensional contiguous
// arrays of the machine's byte order, every coordinate within its block's shape, the result
// within int32: the blocks' coordinates shifted past the blocks before them and their values,
// concatenated block by block into new arrays (has_canonical_format False). It is also what
// coo_matrix(that, dtype=float64, copy=False) gives (another object over the same arrays), so
// it stands for the part MQuadExpr._add_quadpart stores of it. Made natively once checked
// against both of SciPy's results; null for anything else: the caller takes SciPy's road
// (whose constructor refuses a coordinate past the whole shape, not one past its block's).
rt::Ref coo_block_diag(PyObject *Qs);

}  // namespace tk
