// buffer.h - buffer views and the element types that loops and views read.
//
// Owns: BufferView (one exported buffer, held while the view lives, released on every exit),
// ElemType with the one rule that says whether cells hold a C type T (the kind, the item size
// and the machine's byte order, whether told by a buffer format or by a NumPy descriptor),
// and Cells<T>, the typed strided view that element loops and buffer views hand out.
// Does not own NumPy's iterator (nditer.h), which describes its operands with the same types.
#pragma once
#include "ref.h"

#include <cstring>
#include <type_traits>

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

// The element types a loop or view can ask for: PyObject * (object cells), bool, and the
// fixed-size integer and floating types. Cells may be unaligned, so every access goes through
// memcpy.
template <class T>
struct Cells {
    static_assert(std::is_same_v<T, PyObject *> || std::is_arithmetic_v<T>, "no NumPy element type");
    char *data;
    Py_ssize_t stride;  // bytes
    Py_ssize_t count;

    char *at(Py_ssize_t i) const { return data + i * stride; }
    // The value of cell i; object cells give a borrowed reference (None for an empty cell).
    T operator[](Py_ssize_t i) const {
        if constexpr (std::is_same_v<T, PyObject *>) {
            return cell_load(at(i));
        } else if constexpr (std::is_same_v<T, bool>) {
            return *(const unsigned char *)at(i) != 0;
        } else {
            T v;
            memcpy(&v, at(i), sizeof v);
            return v;
        }
    }
    // Stores v in cell i; object cells take over the new reference and release the old one.
    void set(Py_ssize_t i, T v) const {
        if constexpr (std::is_same_v<T, PyObject *>) {
            cell_store(at(i), v);
        } else if constexpr (std::is_same_v<T, bool>) {
            *(unsigned char *)at(i) = v ? 1 : 0;
        } else {
            memcpy(at(i), &v, sizeof v);
        }
    }
};

// What a view or a loop knows of an element type. `kind` uses NumPy's kind letters for the
// types a C++ loop can read ('b' bool, 'i' signed, 'u' unsigned, 'f' floating, 'O' object);
// 0 for anything else (complex, strings, records, user-defined types).
struct ElemType {
    int type_num;         // NumPy type number; -1 when told by a buffer format
    char kind;
    char type;            // NumPy's type character, or the format's type code
    char byteorder;       // as NumPy shows it: '=' native, '|' not applicable, '<' or '>'
    Py_ssize_t itemsize;
    bool builtin;         // one of NumPy's own types (any type a buffer format names)
    bool native;          // cells in the machine's byte order (or without one)
};

// The one element-type rule: cells hold T when they have T's kind and size, in the machine's
// byte order. Nothing is read through T otherwise.
template <class T>
bool elem_is(const ElemType &e) {
    if (!e.builtin || !e.native) return false;
    if constexpr (std::is_same_v<T, PyObject *>) return e.kind == 'O' && e.itemsize == sizeof(PyObject *);
    else if constexpr (std::is_same_v<T, bool>) return e.kind == 'b' && e.itemsize == 1;
    else if constexpr (std::is_floating_point_v<T>) return e.kind == 'f' && e.itemsize == (Py_ssize_t)sizeof(T);
    else if constexpr (std::is_signed_v<T>) return e.kind == 'i' && e.itemsize == (Py_ssize_t)sizeof(T);
    else return e.kind == 'u' && e.itemsize == (Py_ssize_t)sizeof(T);
}
template <class T>
constexpr const char *elem_name() {
    if constexpr (std::is_same_v<T, PyObject *>) return "object";
    else if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_floating_point_v<T>) return sizeof(T) == 8 ? "float64" : "float32";
    else if constexpr (std::is_signed_v<T>)
        return sizeof(T) == 8 ? "int64" : sizeof(T) == 4 ? "int32" : sizeof(T) == 2 ? "int16" : "int8";
    else return sizeof(T) == 8 ? "uint64" : sizeof(T) == 4 ? "uint32" : sizeof(T) == 2 ? "uint16" : "uint8";
}

// The element type a buffer format names (the struct module's syntax, as exporters give it):
// an optional byte-order prefix ('@' and '=' native; '<', '>' and '!' explicit, native when
// they name the machine's order), then exactly one type code. NULL is "B", as the buffer
// protocol says. A format of several items has kind 0.
ElemType elem_of_format(const char *format, Py_ssize_t itemsize);

// One exported buffer (PyObject_GetBuffer), released when the view goes out of scope, also
// while an exception is pending (which is kept). While held, a bytearray or NumPy array
// cannot be resized.
class BufferView {
    Py_buffer b_{};
    bool held_ = false;

public:
    BufferView() = default;
    BufferView(PyObject *obj, int flags) { acquire(obj, flags); }
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;
    ~BufferView() { release(); }

    // Exports obj's buffer with the PyBUF_* flags; the exporter's error is raised.
    void acquire(PyObject *obj, int flags) {
        if (!try_acquire(obj, flags)) raise();
    }
    // The same, reporting failure by false with the exporter's error pending.
    bool try_acquire(PyObject *obj, int flags) noexcept;
    void release() noexcept;

    bool held() const { return held_; }
    const Py_buffer &get() const { return b_; }
    char *data() const { return (char *)b_.buf; }
    Py_ssize_t len() const { return b_.len; }  // bytes
    int ndim() const { return b_.ndim; }
    Py_ssize_t itemsize() const { return b_.itemsize; }
    Py_ssize_t shape(int axis) const { return b_.shape ? b_.shape[axis] : b_.len / (b_.itemsize ? b_.itemsize : 1); }
    // Bytes between neighbours along `axis`; exports without strides are C-contiguous.
    Py_ssize_t stride(int axis) const;
    // The format as memoryview.format shows it ("B" when the exporter gave none).
    const char *format() const { return b_.format ? b_.format : "B"; }
    ElemType elem() const { return elem_of_format(b_.format, b_.itemsize); }
    template <class T>
    bool holds() const {
        return elem_is<T>(elem());
    }
    // The cells of a one-dimensional view as T; TypeError unless the view is one-dimensional
    // and holds T.
    template <class T>
    Cells<T> cells() const {
        if (b_.ndim != 1 || !holds<T>()) wrong_cells(elem_name<T>());
        return Cells<T>{data(), stride(0), shape(0)};
    }

private:
    [[noreturn]] void wrong_cells(const char *want) const;
};

}  // namespace rt
