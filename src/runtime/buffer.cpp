// buffer.cpp - buffer views and the element-type rule of buffer formats.
#include "buffer.h"

#include "errors.h"

namespace rt {

// Reads an optional byte-order prefix and then requires exactly one type code. For example, on a
// little-endian machine "<i" gives type 'i', kind 'i', byteorder '=' and native true, while ">d"
// gives kind 'f', byteorder '>' and native false.
ElemType elem_of_format(const char *format, Py_ssize_t itemsize) {
    const char *f = format ? format : "B";
    bool native = true;
    switch (*f) {
    case '@':
    case '=':
        f++;
        break;
    case '<':
        native = PY_LITTLE_ENDIAN;
        f++;
        break;
    case '>':
    case '!':
        native = !PY_LITTLE_ENDIAN;
        f++;
        break;
    }
    // Kind stays 0 and type_num stays -1 unless one known code follows. Codes outside the switch,
    // such as 'c', 's' or 'x', keep kind 0, so elem_is never matches them. builtin is true for
    // every format.
    ElemType e{-1, 0, 0, native ? '=' : (PY_LITTLE_ENDIAN ? '>' : '<'), itemsize, true, native};
    if (!f[0] || f[1]) return e;  // no type code, or several items
    e.type = f[0];
    switch (f[0]) {
    case '?':
        e.kind = 'b';
        break;
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
        e.kind = 'i';
        break;
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
        e.kind = 'u';
        break;
    case 'e': case 'f': case 'd': case 'g':
        e.kind = 'f';
        break;
    case 'O':
        e.kind = 'O';
        break;
    }
    return e;
}

bool BufferView::try_acquire(PyObject *obj, int flags) noexcept {
    // Any buffer held before is released first, so one view can be acquired again. On failure the
    // view is left not held and the exporter's error is pending.
    release();
    if (PyObject_GetBuffer(obj, &b_, flags) < 0) return false;
    held_ = true;
    return true;
}

void BufferView::release() noexcept {
    if (!held_) return;
    held_ = false;
    ErrorGuard keep;  // the exporter's release may run Python code
    PyBuffer_Release(&b_);
}

Py_ssize_t BufferView::stride(int axis) const {
    if (b_.strides) return b_.strides[axis];
    Py_ssize_t s = b_.itemsize;
    // Without strides, an axis's stride is the item size times the extents of all later axes. For
    // shape (2, 3, 4) with 8-byte items this gives 96, 32 and 8 for axes 0, 1 and 2.
    for (int i = b_.ndim - 1; i > axis; i--) s *= shape(i);
    return s;
}

void BufferView::wrong_cells(const char *want) const {
    raisef(PyExc_TypeError, "buffer of format '%s' and %d dimension(s) read as one-dimensional %s cells", format(),
           b_.ndim, want);
}

}  // namespace rt
