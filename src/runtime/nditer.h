// nditer.h - element loops over NumPy arrays, driven from C++ through NumPy's C iterator.
//
// Owns: NdIter, which builds NumPy's own iterator (NpyIter_AdvancedNew) from exact flags,
// op flags, op dtypes and op axes, so semantics and errors are NumPy's; the chunk views
// (ChunkView, and Cells<T> of buffer.h whose element type is checked once per loop, by the
// rule buffer views use). NumPy's C API is loaded at first use, never by a module body;
// only nditer.cpp and ndarray.cpp call into it. Built against NumPy 2 headers for the 1.x and
// 2.x runtimes.
#pragma once
#include "buffer.h"
#include "ndarray.h"

#include <numpy/ndarraytypes.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

namespace rt {

// One operand of a chunk. Everything but `data` and `stride` is fixed for the whole loop; the
// element type is asked once with NdIter::holds<T>().
struct ChunkView {
    char *data;
    Py_ssize_t stride;  // bytes
    Py_ssize_t itemsize;
    Py_ssize_t count;   // cells in this chunk (the n given to the loop)
    int type_num;       // NumPy type number of the element type
};

// One operand of the direct constructor.
struct IterOp {
    PyObject *array;                // borrowed; nullptr (or None) for one the iterator allocates
    npy_uint32 flags;               // NPY_ITER_READONLY, NPY_ITER_WRITEONLY, NPY_ITER_READWRITE | ...
    int dtype = -1;                 // requested element type (NPY_DOUBLE, ...); -1: the operand's own
    std::vector<int> axes = {};     // its op_axes entry (-1: a new axis), used when op_ndim >= 0;
                                    // empty: None
};

class NdIter {
public:
    // ops: the operands (a list or tuple, or one object); kwargs: the keyword arguments of
    // numpy.nditer (flags, op_flags, op_dtypes, order, casting, op_axes, itershape,
    // buffersize), parsed as numpy.nditer parses them; what is written follows the op flags.
    NdIter(PyObject *ops, PyObject *kwargs);
    // The same iterator from C++ values. op_ndim >= 0 passes every operand's `axes`.
    NdIter(std::initializer_list<IterOp> ops, npy_uint32 flags, NPY_ORDER order = NPY_KEEPORDER,
           NPY_CASTING casting = NPY_SAFE_CASTING, int op_ndim = -1, Py_ssize_t buffersize = 0);
    ~NdIter();
    NdIter(const NdIter &) = delete;
    NdIter &operator=(const NdIter &) = delete;

    size_t nops() const { return nops_; }
    const ElemType &elem(size_t op) const;
    // Whether operand `op`'s cells are T (real element type and item size, native order).
    template <class T>
    bool holds(size_t op) const {
        return elem_is<T>(elem(op));
    }
    // The same as a requirement: TypeError when they are not.
    template <class T>
    void expect(size_t op) const {
        if (!holds<T>(op)) wrong_type(op, elem_name<T>());
    }
    Ref operand(size_t op) const;  // the array iterated (allocated ones included)
    Ref iterator() const;          // an object whose `operands` is the tuple of those arrays

    // Calls f(n, views) for every chunk; views[i] describes operand i. If f returns bool,
    // false stops the loop early. Closes the iterator at the end (write-back of buffers).
    template <class F>
    void for_each(F &&f) {
        std::vector<ChunkView> views(views_);
        run([&](Py_ssize_t n) {
            for (size_t i = 0; i < nops_; i++) {
                views[i].data = dataptrs_[i];
                views[i].stride = strides_[i];
                views[i].count = n;
            }
            return invoke(f, n, views.data());
        });
    }

    // The typed loop: T... are the element types of operands 0, 1, ... (all of them), checked
    // once before the first chunk (TypeError if one differs); f(n, Cells<T>...) per chunk.
    template <class... T, class F>
    void for_each_cells(F &&f) {
        if (sizeof...(T) != nops_) wrong_count(sizeof...(T));
        expect_all<T...>(std::index_sequence_for<T...>{});
        cells_loop<T...>(f, std::index_sequence_for<T...>{});
    }

    void close();  // resolves write-back of buffered operands; idempotent

private:
    template <class Step>
    void run(Step &&step) {
        if (closed_) raise_closed();
        if (size_ > 0) {
            do {
                if (!step(*inner_size_)) break;
            } while (iternext_(iter_));
            if (PyErr_Occurred()) raise();  // a cast failure while filling a buffer
        }
        close();
    }
    template <class F, class... A>
    static bool invoke(F &f, A &&...a) {
        if constexpr (std::is_same_v<decltype(f(std::forward<A>(a)...)), bool>) return f(std::forward<A>(a)...);
        else {
            f(std::forward<A>(a)...);
            return true;
        }
    }
    template <class... T, size_t... I>
    void expect_all(std::index_sequence<I...>) const {
        (expect<T>(I), ...);
    }
    template <class... T, class F, size_t... I>
    void cells_loop(F &f, std::index_sequence<I...>) {
        run([&](Py_ssize_t n) { return invoke(f, n, Cells<T>{dataptrs_[I], strides_[I], n}...); });
    }
    void open(std::vector<Ref> arrays, npy_uint32 flags, std::vector<npy_uint32> op_flags, std::vector<Ref> dtypes,
              NPY_ORDER order, NPY_CASTING casting, int op_ndim, std::vector<std::vector<int>> axes,
              std::vector<npy_intp> itershape, bool has_itershape, Py_ssize_t buffersize);
    void describe(size_t nop);  // the loop's view of a new iterator
    [[noreturn]] void wrong_type(size_t op, const char *want) const;
    [[noreturn]] static void wrong_count(size_t given);
    [[noreturn]] static void raise_closed();

    NpyIter *iter_ = nullptr;
    NpyIter_IterNextFunc *iternext_ = nullptr;
    char **dataptrs_ = nullptr;
    npy_intp *strides_ = nullptr;
    npy_intp *inner_size_ = nullptr;
    npy_intp one_ = 1;  // the chunk size without an external loop
    npy_intp size_ = 0;
    size_t nops_ = 0;
    std::vector<ElemType> elems_;
    std::vector<Ref> descrs_;
    std::vector<ChunkView> views_;  // the fixed fields of each operand's views
    bool closed_ = false;
};

// nditer keyword arguments: flags, op_flags per operand, op_axes (or nullptr), op_dtypes
// (or nullptr).
Ref nditer_kwargs(std::initializer_list<const char *> flags,
                  std::initializer_list<std::initializer_list<const char *>> op_flags, PyObject *op_axes = nullptr,
                  PyObject *op_dtypes = nullptr);

}  // namespace rt
