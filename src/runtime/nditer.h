// nditer.h - element loops over NumPy arrays, driven from C++.
//
// Owns: NdIter, which runs the Python-level numpy.nditer with exact flags, op_flags,
// op_axes and op_dtypes (so its semantics are NumPy's own) and hands every 1-D chunk to
// C++ as raw views through the buffer protocol; and the cell helpers for object arrays.
// NumPy is imported at first use, never by a module body. No NumPy C API, so the modules
// do not depend on the NumPy build they were compiled against.
#pragma once
#include "ref.h"

#include <cstring>
#include <vector>

namespace rt {

// Object-array cells: fresh arrays may hold NULL; a store releases the old value.
inline PyObject *cell_load(const char *p) {
    PyObject *o;
    memcpy(&o, p, sizeof o);
    return o ? o : Py_None;
}
inline void cell_store(char *p, PyObject *new_ref) {
    PyObject *old;
    memcpy(&old, p, sizeof old);
    memcpy(p, &new_ref, sizeof new_ref);
    Py_XDECREF(old);
}

struct ChunkView {
    char *data;
    Py_ssize_t stride;
    char format;  // buffer format character ('O', 'd', 'i', 'q', ...)
    Py_ssize_t itemsize;
};

class NdIter {
public:
    // ops: a list of operands; kwargs: the keyword arguments of numpy.nditer.
    // `writable[i]` says whether operand i is written (its chunks are requested writable).
    NdIter(PyObject *ops, PyObject *kwargs, std::vector<bool> writable);
    ~NdIter();
    NdIter(const NdIter &) = delete;
    NdIter &operator=(const NdIter &) = delete;

    Ref iterator() const { return it_; }  // the numpy.nditer object (operands, itviews, ...)

    // Calls f(n, views) for every chunk; views[i] describes operand i.
    template <class F>
    void for_each(F &&f) {
        std::vector<ChunkView> views(nops_);
        std::vector<Py_buffer> bufs(nops_);
        for (;;) {
            PyObject *c = PyIter_Next(iter_.get());
            if (!c) {
                if (PyErr_Occurred()) raise();
                break;
            }
            Ref chunk = Ref::steal(c);
            Py_ssize_t n = open_chunk(chunk.get(), views.data(), bufs.data());
            struct Release {
                std::vector<Py_buffer> &b;
                size_t k;
                ~Release() {
                    for (size_t i = 0; i < k; i++) PyBuffer_Release(&b[i]);
                }
            } release{bufs, nops_};
            f(n, views.data());
        }
        close();
    }

    void close();  // resolves write-back of buffered operands; idempotent

private:
    Py_ssize_t open_chunk(PyObject *chunk, ChunkView *views, Py_buffer *bufs);
    Ref it_, iter_;
    size_t nops_;
    std::vector<bool> writable_;
    bool closed_ = false;
};

// nditer keyword arguments: flags, op_flags per operand, op_axes (or nullptr), op_dtypes
// (or nullptr).
Ref nditer_kwargs(std::initializer_list<const char *> flags,
                  std::initializer_list<std::initializer_list<const char *>> op_flags, PyObject *op_axes = nullptr,
                  PyObject *op_dtypes = nullptr);

}  // namespace rt
