// attrs.cpp - the stand-in library's attribute functions: metadata, prefetch, and the
// model, element and list reads and writes. Checks everything before any effect and never
// writes an out-parameter on failure. State and the table live in core.cpp.
#include <cstring>
#include <type_traits>
#include <vector>

#include "internal.h"

using namespace zv;

namespace {

// Maps the C++ value type of a call to the datatype code that resolve compares with the
// attribute's own type; both char * (string reads) and const char * (string writes) map to the
// string code.
template <class T> struct DT;
template <> struct DT<char> { static constexpr int v = QVR_DATATYPE_CHAR; };
template <> struct DT<int> { static constexpr int v = QVR_DATATYPE_INT; };
template <> struct DT<double> { static constexpr int v = QVR_DATATYPE_DOUBLE; };
template <> struct DT<char *> { static constexpr int v = QVR_DATATYPE_STRING; };
template <> struct DT<const char *> { static constexpr int v = QVR_DATATYPE_STRING; };

// Names a datatype for the mismatch message only; any code other than char, int or double is named
// "string".
const char *dtname(int dt) {
    switch (dt) {
        case QVR_DATATYPE_CHAR: return "char";
        case QVR_DATATYPE_INT: return "int";
        case QVR_DATATYPE_DOUBLE: return "double";
        default: return "string";
    }
}

// Judges a call's attribute: name, level (model or element), data type, busy state,
// settability and solution availability.
int resolve(Model *m, const char *name, int dtype, bool element, bool set, const AttrDef **out) {
    // The checks run in a fixed order, so a call with several faults reports the first one: for
    // example, setting an unknown name while busy reports the unknown attribute, not the busy
    // state.
    if (!name) return merr(m, QVR_ERROR_NULL_ARGUMENT, "Attribute name is NULL");
    int k = find_attr(name);
    if (k < 0) return merr(m, QVR_ERROR_UNKNOWN_ATTRIBUTE, "Unknown attribute '%.200s'", name);
    const AttrDef &a = g_attrs[k];
    // Model attributes carry the model kind, and element attributes carry the kind of element they
    // belong to; this rejects a call made at the wrong level.
    if (element && a.kind == QVR_OBJTYPE_MODEL)
        return merr(m, QVR_ERROR_ATTR_TYPE_MISMATCH, "Attribute '%s' is a model attribute, not an element attribute",
                    a.name);
    if (!element && a.kind != QVR_OBJTYPE_MODEL)
        return merr(m, QVR_ERROR_ATTR_TYPE_MISMATCH, "Attribute '%s' is an element attribute, not a model attribute",
                    a.name);
    if (a.dtype != dtype)
        return merr(m, QVR_ERROR_ATTR_TYPE_MISMATCH, "Attribute '%s' is of type %s, not %s", a.name,
                    dtname(a.dtype), dtname(dtype));
    // The busy check comes after the name and type checks, so a wrongly typed call reports the
    // type error even during optimization.
    if (m->busy)
        return merr(m, QVR_ERROR_OPTIMIZATION_IN_PROGRESS, "Cannot access attribute '%s' while optimization is in progress",
                    a.name);
    if (set && !a.settable) return merr(m, QVR_ERROR_ATTR_NOT_SETTABLE, "Attribute '%s' cannot be set", a.name);
    // Solution attributes are refused only on reads without a solution; writes to them are
    // governed by the settable check alone.
    if (!set && a.solution && !m->has_solution)
        return merr(m, QVR_ERROR_DATA_NOT_AVAILABLE, "Unable to retrieve attribute '%s': no solution available", a.name);
    *out = &a;
    // The out pointer is written only on success, which keeps the rule that failed calls leave
    // outputs untouched.
    return 0;
}

// These overloads pick the Store array by C++ type; slot is the attribute's column and pos the
// element index, which is 0 for model attributes.
void read(Store &s, int slot, size_t pos, char *out) { *out = s.c[slot][pos]; }
void read(Store &s, int slot, size_t pos, int *out) { *out = s.i[slot][pos]; }
void read(Store &s, int slot, size_t pos, double *out) { *out = s.d[slot][pos]; }
void write(Store &s, int slot, size_t pos, char v) { s.c[slot][pos] = v; }
void write(Store &s, int slot, size_t pos, int v) { s.i[slot][pos] = v; }
void write(Store &s, int slot, size_t pos, double v) { s.d[slot][pos] = v; }
// A string read hands out a pointer into the stored std::string, or null when the slot holds no
// value; storing a new value into the slot frees that buffer.
void read(Store &s, int slot, size_t pos, char **out) {
    const auto &p = s.s[slot][pos];
    *out = p ? &(*p)[0] : nullptr;
}

// Values ready to store; strings are copied before any old value goes away, so a caller
// may pass back a pointer the library gave out.
struct Prepared {
    // Only the field that matches the attribute's dtype is read by store; the others keep their
    // zero values.
    char c = 0;
    int i = 0;
    double d = 0.0;
    std::unique_ptr<std::string> s;
};
Prepared prep(char v) { Prepared p; p.c = v; return p; }
Prepared prep(int v) { Prepared p; p.i = v; return p; }
Prepared prep(double v) { Prepared p; p.d = v; return p; }
// A null string leaves s empty, so storing it clears the slot and later reads return null.
Prepared prep(const char *v) {
    Prepared p;
    if (v) p.s = std::make_unique<std::string>(v);
    return p;
}

// store switches on the attribute's dtype, not on the value's C++ type; the string branch moves
// the copy out, leaving p.s empty.
void store(Store &s, int dtype, int slot, size_t pos, Prepared &p) {
    switch (dtype) {
        case QVR_DATATYPE_CHAR: s.c[slot][pos] = p.c; break;
        case QVR_DATATYPE_INT: s.i[slot][pos] = p.i; break;
        case QVR_DATATYPE_DOUBLE: s.d[slot][pos] = p.d; break;
        default: s.s[slot][pos] = std::move(p.s); break;
    }
}

// When the attribute lists valid characters, v must be one of them and nonzero, because strchr
// would otherwise match the list's terminator; with a list "CBI", 'B' passes and 'X' fails with
// code 88.
int check_value(Model *m, const AttrDef &a, char v) {
    if (a.valid && (v == 0 || !std::strchr(a.valid, v)))
        return merr(m, QVR_ERROR_INVALID_ARGUMENT, "Invalid value for attribute '%s': character code %d (valid: %s)",
                    a.name, static_cast<unsigned char>(v), a.valid);
    return 0;
}
// Values of other types get no content check.
template <class T> int check_value(Model *, const AttrDef &, T) { return 0; }

// The index must lie in the committed store of the attribute's element kind; the negative test
// runs first, so -1 fails instead of wrapping in the size_t cast. With 3 elements, indices 0 to 2
// pass and 3 fails.
int check_index(Model *m, const AttrDef &a, int idx) {
    size_t n = m->committed[a.kind].size();
    if (idx < 0 || static_cast<size_t>(idx) >= n)
        return merr(m, QVR_ERROR_INDEX_OUT_OF_RANGE, "Index %d out of range for attribute '%s' (%zu elements)", idx,
                    a.name, n);
    return 0;
}

template <class T>
int get_model(Fn fn, QVRmodel *mh, const char *name, T *out) {
    return model_entry(fn, mh, [&](Model *m) {
        const AttrDef *a;
        if (int rc = resolve(m, name, DT<T>::v, false, false, &a)) return rc;
        // The null output is checked after resolve, so name, type and busy errors take precedence.
        if (!out) return merr(m, QVR_ERROR_NULL_ARGUMENT, "Output argument is NULL");
        // Model attributes live at position 0 of the model-level store.
        read(m->committed[QVR_OBJTYPE_MODEL], a->slot, 0, out);
        return 0;
    });
}

template <class T>
int set_model(Fn fn, QVRmodel *mh, const char *name, T v) {
    return model_entry(fn, mh, [&](Model *m) {
        const AttrDef *a;
        if (int rc = resolve(m, name, DT<T>::v, false, true, &a)) return rc;
        // The value is validated before anything is prepared or stored, so a rejected value
        // changes nothing.
        if (int rc = check_value(m, *a, v)) return rc;
        // Preparing copies a string before store frees the old one, so a value that was obtained
        // from a get on this same attribute can be passed back.
        Prepared p = prep(v);
        store(m->committed[QVR_OBJTYPE_MODEL], a->dtype, a->slot, 0, p);
        return 0;
    });
}

template <class T>
int get_elem(Fn fn, QVRmodel *mh, const char *name, int idx, T *out) {
    return model_entry(fn, mh, [&](Model *m) {
        const AttrDef *a;
        if (int rc = resolve(m, name, DT<T>::v, true, false, &a)) return rc;
        // The index is checked before the output pointer, so a range error wins over a null
        // output.
        if (int rc = check_index(m, *a, idx)) return rc;
        if (!out) return merr(m, QVR_ERROR_NULL_ARGUMENT, "Output argument is NULL");
        read(m->committed[a->kind], a->slot, static_cast<size_t>(idx), out);
        return 0;
    });
}

template <class T>
int set_elem(Fn fn, QVRmodel *mh, const char *name, int idx, T v) {
    return model_entry(fn, mh, [&](Model *m) {
        const AttrDef *a;
        if (int rc = resolve(m, name, DT<T>::v, true, true, &a)) return rc;
        if (int rc = check_index(m, *a, idx)) return rc;
        if (int rc = check_value(m, *a, v)) return rc;
        Prepared p = prep(v);
        store(m->committed[a->kind], a->dtype, a->slot, static_cast<size_t>(idx), p);
        return 0;
    });
}

// With len 0, the arrays may be null. Every index is checked before the caller reads or writes
// anything, so ind {0,1,5} on 4 elements fails at 5 with nothing written.
template <class T>
int check_list(Model *m, const AttrDef &a, int len, const int *ind, const T *vals) {
    if (len < 0) return merr(m, QVR_ERROR_INVALID_ARGUMENT, "Negative length %d for attribute '%s'", len, a.name);
    if (len > 0 && !ind) return merr(m, QVR_ERROR_NULL_ARGUMENT, "Index array is NULL");
    if (len > 0 && !vals) return merr(m, QVR_ERROR_NULL_ARGUMENT, "Value array is NULL");
    for (int k = 0; k < len; k++)
        if (int rc = check_index(m, a, ind[k])) return rc;
    return 0;
}

template <class T>
int get_list(Fn fn, QVRmodel *mh, const char *name, int len, int *ind, T *vals) {
    return model_entry(fn, mh, [&](Model *m) {
        const AttrDef *a;
        if (int rc = resolve(m, name, DT<T>::v, true, false, &a)) return rc;
        if (int rc = check_list(m, *a, len, ind, vals)) return rc;
        Store &s = m->committed[a->kind];
        // Each vals[k] receives the element at ind[k]; a repeated index is read twice.
        for (int k = 0; k < len; k++) read(s, a->slot, static_cast<size_t>(ind[k]), &vals[k]);
        return 0;
    });
}

template <class T>
int set_list(Fn fn, QVRmodel *mh, const char *name, int len, int *ind, T *vals) {
    return model_entry(fn, mh, [&](Model *m) {
        const AttrDef *a;
        if (int rc = resolve(m, name, DT<T>::v, true, true, &a)) return rc;
        if (int rc = check_list(m, *a, len, ind, vals)) return rc;
        // All values are validated before the first store, so one bad value leaves the whole list
        // unwritten.
        for (int k = 0; k < len; k++)
            if (int rc = check_value(m, *a, vals[k])) return rc;
        Store &s = m->committed[a->kind];
        // Every string is copied before any slot is replaced, so a vals entry may point into a
        // slot that an earlier entry of the same call overwrites; with a repeated index, the later
        // entry wins.
        if constexpr (std::is_same_v<T, char *>) {
            // All strings are copied first: a caller may pass back pointers the library gave out.
            std::vector<Prepared> ps;
            ps.reserve(static_cast<size_t>(len));
            for (int k = 0; k < len; k++) ps.push_back(prep(vals[k]));
            for (int k = 0; k < len; k++) store(s, a->dtype, a->slot, static_cast<size_t>(ind[k]), ps[k]);
        } else {
            // Plain values are written in order, so with a repeated index the last value stays.
            for (int k = 0; k < len; k++) write(s, a->slot, static_cast<size_t>(ind[k]), vals[k]);
        }
        return 0;
    });
}

}  // namespace

extern "C" {

// ---- metadata ----

int QVRgetattrinfo(QVRmodel *model, const char *name, int *datatype, int *objtype, int *settable) {
    // The object type output is required, and the datatype and settable outputs are optional;
    // unlike attribute access, there is no busy or level check.
    return model_entry(F_QVRgetattrinfo, model, [&](Model *m) {
        if (!name) return merr(m, QVR_ERROR_NULL_ARGUMENT, "Attribute name is NULL");
        int k = find_attr(name);
        if (k < 0) return merr(m, QVR_ERROR_UNKNOWN_ATTRIBUTE, "Unknown attribute '%.200s'", name);
        if (!objtype) return merr(m, QVR_ERROR_NULL_ARGUMENT, "Object type output argument is NULL");
        if (datatype) *datatype = g_attrs[k].dtype;
        *objtype = g_attrs[k].kind;
        if (settable) *settable = g_attrs[k].settable ? 1 : 0;
        return 0;
    });
}

// This runs without model_entry: it takes the state lock, counts the call, returns a status when
// fault_fires reports one, and gives 0 instead of an error for an unknown handle.
int QVRgetnumattributes(QVRmodel *model) {
    State &s = st();
    std::lock_guard<std::recursive_mutex> lk(s.mu);
    s.calls[F_QVRgetnumattributes]++;
    Model *m = model_of(model);
    int status;
    if (fault_fires(F_QVRgetnumattributes, m ? &m->err : nullptr, &status)) return status;
    return m ? g_nattrs : 0;
}

int QVRgetattrname(QVRmodel *model, int index, char **name) {
    return model_entry(F_QVRgetattrname, model, [&](Model *m) {
        if (index < 0 || index >= g_nattrs)
            return merr(m, QVR_ERROR_INDEX_OUT_OF_RANGE, "Attribute index %d out of range", index);
        if (!name) return merr(m, QVR_ERROR_NULL_ARGUMENT, "Output argument is NULL");
        *name = const_cast<char *>(g_attrs[index].name);
        return 0;
    });
}

int QVRprefetchattr(QVRmodel *model, const char *name) {
    return model_entry(F_QVRprefetchattr, model, [&](Model *m) {
        if (!name) return merr(m, QVR_ERROR_NULL_ARGUMENT, "Attribute name is NULL");
        int k = find_attr(name);
        if (k < 0) return merr(m, QVR_ERROR_UNKNOWN_ATTRIBUTE, "Unknown attribute '%.200s'", name);
        // Prefetch only raises a per-attribute counter; no value is read.
        m->prefetch[k]++;
        return 0;
    });
}

// ---- model level ----

int QVRgetintattr(QVRmodel *model, const char *name, int *value) {
    // The pointer type picks T and hence the datatype code, so calling the int getter on a double
    // attribute fails with a type mismatch; each wrapper passes its own function id.
    return get_model(F_QVRgetintattr, model, name, value);
}
int QVRgetdblattr(QVRmodel *model, const char *name, double *value) {
    return get_model(F_QVRgetdblattr, model, name, value);
}
int QVRgetstrattr(QVRmodel *model, const char *name, char **value) {
    return get_model(F_QVRgetstrattr, model, name, value);
}
int QVRsetintattr(QVRmodel *model, const char *name, int value) {
    return set_model(F_QVRsetintattr, model, name, value);
}
int QVRsetdblattr(QVRmodel *model, const char *name, double value) {
    return set_model(F_QVRsetdblattr, model, name, value);
}
int QVRsetstrattr(QVRmodel *model, const char *name, const char *value) {
    return set_model(F_QVRsetstrattr, model, name, value);
}

// ---- single elements ----

int QVRgetcharattrelement(QVRmodel *model, const char *name, int element, char *value) {
    // Element getters add the index check to the model-level path.
    return get_elem(F_QVRgetcharattrelement, model, name, element, value);
}
int QVRgetintattrelement(QVRmodel *model, const char *name, int element, int *value) {
    return get_elem(F_QVRgetintattrelement, model, name, element, value);
}
int QVRgetdblattrelement(QVRmodel *model, const char *name, int element, double *value) {
    return get_elem(F_QVRgetdblattrelement, model, name, element, value);
}
int QVRgetstrattrelement(QVRmodel *model, const char *name, int element, char **value) {
    return get_elem(F_QVRgetstrattrelement, model, name, element, value);
}
int QVRsetcharattrelement(QVRmodel *model, const char *name, int element, char value) {
    return set_elem(F_QVRsetcharattrelement, model, name, element, value);
}
int QVRsetintattrelement(QVRmodel *model, const char *name, int element, int value) {
    return set_elem(F_QVRsetintattrelement, model, name, element, value);
}
int QVRsetdblattrelement(QVRmodel *model, const char *name, int element, double value) {
    return set_elem(F_QVRsetdblattrelement, model, name, element, value);
}
int QVRsetstrattrelement(QVRmodel *model, const char *name, int element, const char *value) {
    return set_elem(F_QVRsetstrattrelement, model, name, element, value);
}

// ---- lists ----

int QVRgetcharattrlist(QVRmodel *model, const char *name, int len, int *ind, char *values) {
    return get_list(F_QVRgetcharattrlist, model, name, len, ind, values);
}
int QVRgetintattrlist(QVRmodel *model, const char *name, int len, int *ind, int *values) {
    return get_list(F_QVRgetintattrlist, model, name, len, ind, values);
}
int QVRgetdblattrlist(QVRmodel *model, const char *name, int len, int *ind, double *values) {
    return get_list(F_QVRgetdblattrlist, model, name, len, ind, values);
}
int QVRgetstrattrlist(QVRmodel *model, const char *name, int len, int *ind, char **values) {
    return get_list(F_QVRgetstrattrlist, model, name, len, ind, values);
}
// List setters validate the entire list before writing any element.
int QVRsetcharattrlist(QVRmodel *model, const char *name, int len, int *ind, char *values) {
    return set_list(F_QVRsetcharattrlist, model, name, len, ind, values);
}
int QVRsetintattrlist(QVRmodel *model, const char *name, int len, int *ind, int *values) {
    return set_list(F_QVRsetintattrlist, model, name, len, ind, values);
}
int QVRsetdblattrlist(QVRmodel *model, const char *name, int len, int *ind, double *values) {
    return set_list(F_QVRsetdblattrlist, model, name, len, ind, values);
}
// T is char * here, which selects the copy-first branch of set_list.
int QVRsetstrattrlist(QVRmodel *model, const char *name, int len, int *ind, char **values) {
    return set_list(F_QVRsetstrattrlist, model, name, len, ind, values);
}

}  // extern "C"
