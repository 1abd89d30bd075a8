// nditer.cpp - NumPy's C iterator behind rt::NdIter, and numpy.nditer's argument parsing.
//
// One of the two units that call NumPy's C API (with ndarray.cpp): the API table is this
// unit's own and is loaded at the first NdIter (PyArray_ImportNumPyAPI), so importing a
// module never imports NumPy.
#include "nditer.h"

#include "errors.h"
#include "ndarray.h"

#include <numpy/arrayobject.h>

#include <cstring>
#include <iterator>

// describe stores NumPy's stride array and inner loop size, and NdIter reads them as Py_ssize_t
// chunk strides and counts, which is only valid when the two types are the same.
static_assert(std::is_same_v<npy_intp, Py_ssize_t>, "chunk strides and counts are read as Py_ssize_t");

namespace rt {

// This unit keeps its own copy of the API table, so it is loaded here independently of
// ndarray.cpp.
static void load_numpy_api() {
    if (PyArray_ImportNumPyAPI() < 0) raise();
}

// ---------------------------------------------------------------- numpy.nditer's arguments

struct FlagName {
    const char *name;
    npy_uint32 flag;
};
// These are the names numpy.nditer accepts in `flags`, each mapped to its C bit; flag_value looks
// them up linearly.
static const FlagName global_flag_names[] = {
    {"buffered", NPY_ITER_BUFFERED},
    {"c_index", NPY_ITER_C_INDEX},
    {"common_dtype", NPY_ITER_COMMON_DTYPE},
    {"copy_if_overlap", NPY_ITER_COPY_IF_OVERLAP},
    {"delay_bufalloc", NPY_ITER_DELAY_BUFALLOC},
    {"external_loop", NPY_ITER_EXTERNAL_LOOP},
    {"f_index", NPY_ITER_F_INDEX},
    {"grow_inner", NPY_ITER_GROWINNER},
    {"multi_index", NPY_ITER_MULTI_INDEX},
    {"ranged", NPY_ITER_RANGED},
    {"refs_ok", NPY_ITER_REFS_OK},
    {"reduce_ok", NPY_ITER_REDUCE_OK},
    {"zerosize_ok", NPY_ITER_ZEROSIZE_OK},
};
// These are the names accepted in one operand's op_flags list.
static const FlagName op_flag_names[] = {
    {"aligned", NPY_ITER_ALIGNED},
    {"allocate", NPY_ITER_ALLOCATE},
    {"arraymask", NPY_ITER_ARRAYMASK},
    {"contig", NPY_ITER_CONTIG},
    {"copy", NPY_ITER_COPY},
    {"nbo", NPY_ITER_NBO},
    {"no_broadcast", NPY_ITER_NO_BROADCAST},
    {"no_subtype", NPY_ITER_NO_SUBTYPE},
    {"overlap_assume_elementwise", NPY_ITER_OVERLAP_ASSUME_ELEMENTWISE},
    {"readonly", NPY_ITER_READONLY},
    {"readwrite", NPY_ITER_READWRITE},
    {"updateifcopy", NPY_ITER_UPDATEIFCOPY},
    {"virtual", NPY_ITER_VIRTUAL},
    {"writemasked", NPY_ITER_WRITEMASKED},
    {"writeonly", NPY_ITER_WRITEONLY},
};

static const char op_flags_shape_error[] = "op_flags must be a tuple or array of per-op flag-tuples";

static bool is_list_or_tuple(PyObject *o) { return PyTuple_Check(o) || PyList_Check(o); }

// One flag name as bytes (str is taken as ASCII); false when it is neither.
static bool flag_bytes(PyObject *item, Ref &bytes) {
    // A str becomes ASCII bytes held in `bytes`, which keeps the char pointer read by flag_value
    // valid for as long as the lookup needs it.
    if (PyUnicode_Check(item)) {
        bytes = Ref::steal(PyUnicode_AsASCIIString(item));
        return true;
    }
    if (!PyBytes_Check(item)) return false;
    bytes = Ref::borrow(item);
    return true;
}

// The match is exact and case-sensitive. An unknown name raises ValueError: for example,
// "readonli" gives: Unexpected per-op iterator flag "readonli".
static npy_uint32 flag_value(const Ref &bytes, const FlagName *table, size_t n, const char *what) {
    const char *s = PyBytes_AS_STRING(bytes.get());
    for (size_t i = 0; i < n; i++)
        if (strcmp(s, table[i].name) == 0) return table[i].flag;
    raisef(PyExc_ValueError, "Unexpected %s flag \"%s\"", what, s);
}

static npy_uint32 global_flags(PyObject *flags) {
    // An absent or None flags argument means no global flags. Names are OR'd together, so
    // ["buffered", "external_loop"] gives NPY_ITER_BUFFERED | NPY_ITER_EXTERNAL_LOOP, and a
    // repeated name changes nothing.
    if (!flags || flags == Py_None) return 0;
    if (!is_list_or_tuple(flags)) raise(PyExc_ValueError, "Iterator global flags must be a list or tuple of strings");
    npy_uint32 out = 0;
    Ref seq = Ref::borrow(flags);
    for (Py_ssize_t i = 0, n = seq.len(); i < n; i++) {
        Ref item = seq.at(i), bytes;
        if (!flag_bytes(item.get(), bytes))
            raisef(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(item.get())->tp_name);
        out |= flag_value(bytes, global_flag_names, std::size(global_flag_names), "iterator global");
    }
    return out;
}

static npy_uint32 one_op_flags(PyObject *flags) {
    if (!is_list_or_tuple(flags)) raise(PyExc_ValueError, op_flags_shape_error);
    npy_uint32 out = 0;
    Ref seq = Ref::borrow(flags);
    for (Py_ssize_t i = 0, n = seq.len(); i < n; i++) {
        Ref item = seq.at(i), bytes;
        // A non-name item inside one operand's list is reported as a shape error, because a nested
        // list there means the lists were nested at the wrong depth.
        if (!flag_bytes(item.get(), bytes)) raise(PyExc_ValueError, op_flags_shape_error);
        out |= flag_value(bytes, op_flag_names, std::size(op_flag_names), "per-op iterator");
    }
    return out;
}

// One list of flags per operand, or one list for all of them (a flat list of names).
static std::vector<npy_uint32> op_flags_of(PyObject *flags, const std::vector<Ref> &ops) {
    size_t nop = ops.size();
    std::vector<npy_uint32> out(nop);
    if (!flags || flags == Py_None) {
        // Operands to allocate are written, the others read.
        for (size_t i = 0; i < nop; i++)
            out[i] = ops[i].is_none() ? NPY_ITER_WRITEONLY | NPY_ITER_ALLOCATE : NPY_ITER_READONLY;
        return out;
    }
    if (!is_list_or_tuple(flags)) raise(PyExc_ValueError, op_flags_shape_error);
    Ref seq = Ref::borrow(flags);
    // A list as long as the operands is read per operand, unless its first item is a name. With
    // two operands, ["readonly", "readonly"] stops at i == 0 and is read as one flat list applied
    // to both operands.
    bool per_op = seq.len() == (Py_ssize_t)nop;
    for (size_t i = 0; per_op && i < nop; i++) {
        Ref one = seq.at((Py_ssize_t)i);
        if (i == 0 && (PyBytes_Check(one.get()) || PyUnicode_Check(one.get()))) per_op = false;
        else out[i] = one_op_flags(one.get());
    }
    if (!per_op) {
        npy_uint32 all = one_op_flags(flags);
        for (auto &f : out) f = all;
    }
    return out;
}

// One dtype per operand, or one for all of them (anything numpy.dtype() takes).
static std::vector<Ref> dtypes_of(PyObject *dtypes, size_t nop) {
    // An empty Ref means no dtype is requested for that operand, and it reaches
    // NpyIter_AdvancedNew as NULL.
    std::vector<Ref> out(nop);
    if (!dtypes || dtypes == Py_None) return out;
    Ref seq = Ref::borrow(dtypes);
    bool per_op = is_list_or_tuple(dtypes) && seq.len() == (Py_ssize_t)nop;
    for (size_t i = 0; per_op && i < nop; i++) {
        PyArray_Descr *d = nullptr;
        Ref item = seq.at((Py_ssize_t)i);
        // The converter gives a null descriptor for None, hence steal_or_null. Any item that fails
        // clears its error and makes the whole argument be converted as one dtype instead, so "f8"
        // and ("f8", "i4") both work when there are two operands.
        per_op = PyArray_DescrConverter2(item.get(), &d) == NPY_SUCCEED;
        if (per_op) out[i] = Ref::steal_or_null((PyObject *)d);
        else PyErr_Clear();
    }
    if (!per_op) {
        PyArray_Descr *d = nullptr;
        if (PyArray_DescrConverter2(dtypes, &d) != NPY_SUCCEED) raise();
        Ref all = Ref::steal_or_null((PyObject *)d);
        for (auto &one : out) one = all;
    }
    return out;
}

// op_axes: one entry per operand, None or a list of axes of a common length (None: -1).
static int axes_of(PyObject *axes, size_t nop, std::vector<std::vector<int>> &out) {
    // The first entry that is not None fixes ndim, and later entries must match it. A None axis
    // becomes -1. For example, [None, [0, None]] with two operands gives ndim 2 and out [[], [0,
    // -1]].
    Ref seq = Ref::borrow(axes);
    if (!is_list_or_tuple(axes) || seq.len() != (Py_ssize_t)nop)
        raise(PyExc_ValueError, "op_axes must be a tuple/list matching the number of ops");
    int ndim = -1;
    out.assign(nop, {});
    for (size_t i = 0; i < nop; i++) {
        Ref entry = seq.at((Py_ssize_t)i);
        if (entry.is_none()) continue;
        if (!is_list_or_tuple(entry.get()))
            raise(PyExc_ValueError, "Each entry of op_axes must be None or a tuple/list");
        Py_ssize_t n = entry.len();
        if (ndim == -1) {
            if (n > NPY_MAXDIMS) raise(PyExc_ValueError, "Too many dimensions in op_axes");
            ndim = (int)n;
        }
        if (n != ndim) raise(PyExc_ValueError, "Each entry of op_axes must have the same size");
        for (Py_ssize_t k = 0; k < n; k++) {
            Ref v = entry.at(k);
            int axis = -1;
            if (!v.is_none()) {
                axis = PyArray_PyIntAsInt(v.get());
                if (axis == -1 && PyErr_Occurred()) raise();
            }
            out[i].push_back(axis);
        }
    }
    if (ndim == -1)
        raise(PyExc_ValueError, "If op_axes is provided, at least one list of axes must be contained within it");
    return ndim;
}

static std::vector<npy_intp> itershape_of(PyObject *shape) {
    std::vector<npy_intp> out;
    Ref seq = Ref::borrow(shape);
    // A plain int is read as a one-dimensional shape. Since -1 is a valid entry, PyErr_Occurred is
    // what tells an error apart from it.
    if (!PySequence_Check(shape)) {
        npy_intp v = PyArray_PyIntAsIntp(shape);
        if (v == -1 && PyErr_Occurred()) raise();
        out.push_back(v);
        return out;
    }
    for (Py_ssize_t k = 0, n = seq.len(); k < n; k++) {
        npy_intp v = PyArray_PyIntAsIntp(seq.at(k).get());
        if (v == -1 && PyErr_Occurred()) raise();
        out.push_back(v);
    }
    return out;
}

// Operands become arrays as numpy.nditer makes them: written ones may need a write-back copy.
// None stays None (NULL), for an operand the iterator allocates.
static std::vector<Ref> as_arrays(const std::vector<Ref> &ops, const std::vector<npy_uint32> &op_flags) {
    std::vector<Ref> arrays(ops.size());
    for (size_t i = 0; i < ops.size(); i++) {
        if (ops[i].is_none()) continue;
        // Only written operands ask for WRITEBACKIFCOPY, so when conversion has to copy, the copy
        // is written back to the original when the iterator is deallocated.
        int req = op_flags[i] & (NPY_ITER_READWRITE | NPY_ITER_WRITEONLY) ? NPY_ARRAY_WRITEBACKIFCOPY : 0;
        arrays[i] = Ref::steal_or_null(PyArray_FROM_OF(ops[i].get(), req));
        if (!arrays[i]) {
            // A TypeError on a written operand is reworded, because it means the object (a list,
            // for example) cannot receive a write-back.
            if (req && PyErr_ExceptionMatches(PyExc_TypeError))
                raise(PyExc_TypeError,
                      "Iterator operand is flagged as writeable, but is an object which cannot be written back "
                      "to via WRITEBACKIFCOPY");
            raise();
        }
    }
    return arrays;
}

NdIter::NdIter(PyObject *ops, PyObject *kwargs) {
    load_numpy_api();
    // The order of these names fixes the value[] slots read below: 0 flags, 1 op_flags, 2
    // op_dtypes, 3 order, 4 casting, 5 op_axes, 6 itershape, 7 buffersize.
    static const char *const known[] = {"flags", "op_flags", "op_dtypes", "order", "casting",
                                        "op_axes", "itershape", "buffersize"};
    PyObject *value[std::size(known)] = {};
    if (kwargs && !PyDict_Check(kwargs)) raise(PyExc_TypeError, "nditer keyword arguments must be a dict");
    if (kwargs) {
        PyObject *key, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &v)) {
            size_t k = 0;
            // A key that is not a str never matches any name, so it falls through to the
            // unexpected-keyword error, which shows the key with %R.
            while (k < std::size(known) &&
                   !(PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, known[k]) == 0))
                k++;
            // nditer() parses with CPython's own argument parser, whose wording changed in 3.13.
#if PY_VERSION_HEX >= 0x030D0000
            if (k == std::size(known)) raisef(PyExc_TypeError, "nditer() got an unexpected keyword argument %R", key);
#else
            if (k == std::size(known)) raisef(PyExc_TypeError, "%R is an invalid keyword argument for nditer()", key);
#endif
            value[k] = v;
        }
    }
    // Held for the whole parse: the conversions below may run Python code.
    std::vector<Ref> held;
    for (PyObject *v : value) held.push_back(Ref::borrow(v));
    npy_uint32 flags = global_flags(value[0]);
    // These defaults are keep order and safe casting; a buffersize of 0 below lets NumPy choose
    // the buffer size.
    NPY_ORDER order = NPY_KEEPORDER;
    if (value[3] && !PyArray_OrderConverter(value[3], &order)) raise();
    NPY_CASTING casting = NPY_SAFE_CASTING;
    if (value[4] && !PyArray_CastingConverter(value[4], &casting)) raise();
    std::vector<npy_intp> itershape;
    bool has_itershape = value[6] && value[6] != Py_None;
    if (has_itershape) itershape = itershape_of(value[6]);
    Py_ssize_t buffersize = 0;
    if (value[7]) {
        buffersize = PyArray_PyIntAsIntp(value[7]);
        if (buffersize == -1 && PyErr_Occurred()) raise();
    }

    std::vector<Ref> arrays;
    // A list or tuple gives one operand per item; anything else is a single operand, so nditer(a)
    // iterates a alone.
    if (is_list_or_tuple(ops)) {
        Ref seq = Ref::borrow(ops);
        for (Py_ssize_t i = 0, n = seq.len(); i < n; i++) arrays.push_back(seq.at(i));
    } else {
        arrays.push_back(Ref::borrow(ops));
    }
    if (arrays.empty()) raise(PyExc_ValueError, "Must provide at least one operand");
    // Flags are worked out from the raw operands because None-ness decides the defaults, and they
    // must come before as_arrays, which reads them to choose WRITEBACKIFCOPY.
    std::vector<npy_uint32> op_flags = op_flags_of(value[1], arrays);
    arrays = as_arrays(arrays, op_flags);
    std::vector<Ref> dtypes = dtypes_of(value[2], arrays.size());
    std::vector<std::vector<int>> axes;
    // An op_ndim of -1 tells open that op_axes was not given.
    int op_ndim = value[5] && value[5] != Py_None ? axes_of(value[5], arrays.size(), axes) : -1;
    open(std::move(arrays), flags, std::move(op_flags), std::move(dtypes), order, casting, op_ndim, std::move(axes),
         std::move(itershape), has_itershape, buffersize);
}

NdIter::NdIter(std::initializer_list<IterOp> ops, npy_uint32 flags, NPY_ORDER order, NPY_CASTING casting, int op_ndim,
               Py_ssize_t buffersize) {
    load_numpy_api();
    std::vector<Ref> arrays;
    std::vector<npy_uint32> op_flags;
    std::vector<Ref> dtypes;
    std::vector<std::vector<int>> axes;
    for (const IterOp &op : ops) {
        // A null array stands for None, which the iterator allocates. A negative dtype requests
        // none, and an empty axes vector means that operand gets the default axes.
        arrays.push_back(Ref::borrow(op.array ? op.array : Py_None));
        op_flags.push_back(op.flags);
        dtypes.push_back(op.dtype < 0 ? Ref() : Ref::steal((PyObject *)PyArray_DescrFromType(op.dtype)));
        axes.push_back(op.axes);
    }
    if (arrays.empty()) raise(PyExc_ValueError, "Must provide at least one operand");
    arrays = as_arrays(arrays, op_flags);
    open(std::move(arrays), flags, std::move(op_flags), std::move(dtypes), order, casting, op_ndim, std::move(axes), {},
         false, buffersize);
}

void NdIter::open(std::vector<Ref> arrays, npy_uint32 flags, std::vector<npy_uint32> op_flags, std::vector<Ref> dtypes,
                  NPY_ORDER order, NPY_CASTING casting, int op_ndim, std::vector<std::vector<int>> axes,
                  std::vector<npy_intp> itershape, bool has_itershape, Py_ssize_t buffersize) {
    size_t nop = arrays.size();
    // When itershape is given without op_axes, its length becomes the iterator's ndim and every
    // operand gets default axes; when both are given, their lengths must agree.
    if (has_itershape) {
        if (op_ndim == -1) {
            op_ndim = (int)itershape.size();
            axes.assign(nop, {});
        } else if (op_ndim != (int)itershape.size()) {
            raise(PyExc_ValueError,
                  "'op_axes' and 'itershape' must have the same number of entries equal to the iterator ndim");
        }
    }
    std::vector<PyArrayObject *> op(nop);
    std::vector<PyArray_Descr *> op_dtypes(nop);
    std::vector<int *> op_axes(nop);
    for (size_t i = 0; i < nop; i++) {
        op[i] = (PyArrayObject *)arrays[i].get();
        op_dtypes[i] = (PyArray_Descr *)dtypes[i].get();
        // An operand without axes keeps a null entry, which NumPy treats as default axes. The
        // pointers point into `axes`, which outlives the call that reads them.
        if (op_ndim >= 0 && i < axes.size() && !axes[i].empty()) {
            if ((int)axes[i].size() != op_ndim)
                raise(PyExc_ValueError, "Each entry of op_axes must have the same size");
            op_axes[i] = axes[i].data();
        }
    }
    iter_ = NpyIter_AdvancedNew((int)nop, op.data(), flags, order, casting, op_flags.data(), op_dtypes.data(), op_ndim,
                                op_ndim >= 0 ? op_axes.data() : nullptr, has_itershape ? itershape.data() : nullptr,
                                buffersize);
    if (!iter_) raise();
    // If describe throws, the iterator is freed here and iter_ set to null, so the destructor does
    // nothing; the guard keeps the pending exception across the deallocation, and then it is
    // rethrown.
    try {
        describe(nop);
    } catch (...) {
        ErrorGuard keep;
        NpyIter_Deallocate(iter_);
        iter_ = nullptr;
        throw;
    }
}

void NdIter::describe(size_t nop) {
    nops_ = nop;
    // A loop runs all of the iteration: a delayed buffer allocation is made now.
    if (NpyIter_HasDelayedBufAlloc(iter_) && NpyIter_Reset(iter_, nullptr) != NPY_SUCCEED) raise();
    iternext_ = NpyIter_GetIterNext(iter_, nullptr);
    if (!iternext_) raise();
    // These pointers stay fixed while NumPy updates their targets on each iternext_ call. Without
    // an external loop, the inner size points at one_, so each step covers one element.
    dataptrs_ = NpyIter_GetDataPtrArray(iter_);
    strides_ = NpyIter_GetInnerStrideArray(iter_);
    inner_size_ = NpyIter_HasExternalLoop(iter_) ? NpyIter_GetInnerLoopSizePtr(iter_) : &one_;
    size_ = NpyIter_GetIterSize(iter_);
    PyArray_Descr **descrs = NpyIter_GetDescrArray(iter_);
    for (size_t i = 0; i < nop; i++) {
        PyArray_Descr *d = descrs[i];
        descrs_.push_back(Ref::borrow((PyObject *)d));
        elems_.push_back(elem_of_descr((PyObject *)d));
        // The initial view of each operand uses its item size as the stride; the data pointer and
        // count are left for the loop to fill in.
        views_.push_back(ChunkView{nullptr, 0, elems_.back().itemsize, 0, d->type_num});
    }
}

NdIter::~NdIter() {
    // A destructor cannot throw, so a failed deallocation is only reported as unraisable, and only
    // when no error was already pending on entry.
    if (closed_ || !iter_) return;
    ErrorGuard keep;  // `with` semantics: close on every exit, keeping the first error
    if (NpyIter_Deallocate(iter_) != NPY_SUCCEED && !keep.had_error()) PyErr_WriteUnraisable(nullptr);
}

void NdIter::close() {
    if (closed_) return;
    // closed_ is set before deallocating, so even a failed close is never followed by a second
    // deallocation in the destructor.
    closed_ = true;
    if (NpyIter_Deallocate(iter_) != NPY_SUCCEED) raise();
}

const ElemType &NdIter::elem(size_t op) const {
    // An out-of-range operand index raises SystemError instead of reading past the vectors.
    if (op >= nops_) raisef(PyExc_SystemError, "iterator operand %zu of %zu", op, nops_);
    return elems_[op];
}

Ref NdIter::operand(size_t op) const {
    if (op >= nops_) raisef(PyExc_SystemError, "iterator operand %zu of %zu", op, nops_);
    // After close the iterator's memory is gone, so asking for an operand raises the same
    // ValueError a closed numpy.nditer gives.
    if (closed_) raise_closed();
    // The operand array is borrowed from the iterator; taking a reference here lets iterator()
    // hand it to a tuple with release().
    return Ref::borrow((PyObject *)NpyIter_GetOperandArray(iter_)[op]);
}

Ref NdIter::iterator() const {
    // The types module is cached in this static by lazy_import. The result is a SimpleNamespace
    // whose one attribute, operands, mirrors numpy.nditer's, and it raises ValueError if the
    // iterator is closed.
    static PyObject *types;
    Ref operands = Ref::steal(PyTuple_New((Py_ssize_t)nops_));
    for (size_t i = 0; i < nops_; i++) PyTuple_SET_ITEM(operands.get(), (Py_ssize_t)i, operand(i).release());
    Ref ns = Ref::borrow(lazy_import(&types, "types")).attr(RT_STR("SimpleNamespace"));
    return ns.call_kw(RT_KWNAMES("operands"), operands);
}

void NdIter::wrong_type(size_t op, const char *want) const {
    // %S prints the dtype's str, for example: iterator operand 1 holds float32 elements, not
    // float64.
    raisef(PyExc_TypeError, "iterator operand %zu holds %S elements, not %s", op, descrs_[op].get(), want);
}
void NdIter::wrong_count(size_t given) {
    raisef(PyExc_SystemError, "a typed loop names %zu element types, not one per operand", given);
}
void NdIter::raise_closed() { raise(PyExc_ValueError, "Iterator is closed"); }

Ref nditer_kwargs(std::initializer_list<const char *> flags,
                  std::initializer_list<std::initializer_list<const char *>> op_flags, PyObject *op_axes,
                  PyObject *op_dtypes) {
    // This builds the keyword dict that the NdIter(ops, kwargs) constructor parses. Each op_flags
    // entry is a list, so it is always read per operand; for example, {"external_loop"} with
    // {{"readonly"}, {"writeonly", "allocate"}} gives flags ["external_loop"] and op_flags
    // [["readonly"], ["writeonly", "allocate"]].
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
    // op_axes and op_dtypes are added only when given; the dict takes its own reference to each.
    if (op_axes) check(PyDict_SetItemString(kw.get(), "op_axes", op_axes));
    if (op_dtypes) check(PyDict_SetItemString(kw.get(), "op_dtypes", op_dtypes));
    return kw;
}

}  // namespace rt
