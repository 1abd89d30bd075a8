// nditer.cpp - numpy.nditer driven from C++ with typed chunk views.
#include "nditer.h"

#include "errors.h"

namespace rt {

NdIter::NdIter(PyObject *ops, PyObject *kwargs, std::vector<bool> writable) : writable_(std::move(writable)) {
    nops_ = writable_.size();
    Ref nditer = Ref::borrow(numpy()).attr(RT_STR("nditer"));
    Ref args = Ref::steal(PyTuple_Pack(1, ops));
    it_ = Ref::steal(PyObject_Call(nditer.get(), args.get(), kwargs));
    iter_ = Ref::steal(PyObject_GetIter(it_.get()));
}

NdIter::~NdIter() {
    if (closed_ || !it_) return;
    ErrorGuard keep;  // `with` semantics: close on every exit, keeping the first error
    PyObject *r = PyObject_CallMethod(it_.get(), "close", nullptr);
    Py_XDECREF(r);
}

void NdIter::close() {
    if (closed_) return;
    closed_ = true;
    Ref r = it_.call_method(RT_STR("close"));
}

Py_ssize_t NdIter::open_chunk(PyObject *chunk, ChunkView *views, Py_buffer *bufs) {
    // One operand: the chunk is the array itself; several: a tuple of arrays.
    size_t opened = 0;
    try {
        for (size_t i = 0; i < nops_; i++) {
            PyObject *a = nops_ == 1 ? chunk : PyTuple_GetItem(chunk, (Py_ssize_t)i);
            if (!a) raise();
            int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable_[i] ? PyBUF_WRITABLE : 0);
            check(PyObject_GetBuffer(a, &bufs[i], flags));
            opened++;
            Py_buffer &b = bufs[i];
            if (b.ndim != 1) raise(PyExc_SystemError, "nditer chunk is not one-dimensional");
            const char *fmt = b.format ? b.format : "B";
            while (*fmt == '<' || *fmt == '=' || *fmt == '@' || *fmt == '|') fmt++;
            views[i] = ChunkView{(char *)b.buf, b.strides[0], *fmt, b.itemsize};
        }
    } catch (...) {
        for (size_t i = 0; i < opened; i++) PyBuffer_Release(&bufs[i]);
        throw;
    }
    return nops_ ? bufs[0].shape[0] : 0;
}

Ref nditer_kwargs(std::initializer_list<const char *> flags,
                  std::initializer_list<std::initializer_list<const char *>> op_flags, PyObject *op_axes,
                  PyObject *op_dtypes) {
    Ref kw = Ref::steal(PyDict_New());
    Ref fl = Ref::steal(PyList_New(0));
    for (const char *f : flags) check(PyList_Append(fl.get(), from(f).get()));
    check(PyDict_SetItemString(kw.get(), "flags", fl.get()));
    Ref of = Ref::steal(PyList_New(0));
    for (auto &one : op_flags) {
        Ref l = Ref::steal(PyList_New(0));
        for (const char *f : one) check(PyList_Append(l.get(), from(f).get()));
        check(PyList_Append(of.get(), l.get()));
    }
    check(PyDict_SetItemString(kw.get(), "op_flags", of.get()));
    if (op_axes) check(PyDict_SetItemString(kw.get(), "op_axes", op_axes));
    if (op_dtypes) check(PyDict_SetItemString(kw.get(), "op_dtypes", op_dtypes));
    return kw;
}

}  // namespace rt
