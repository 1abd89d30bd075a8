// classbuild.cpp - the class statement, done from C++.
#include "classbuild.h"

#include <string>

namespace rt {

// Starts from type and keeps the most derived of the bases' metaclasses. An empty bases tuple
// gives type. For bases whose types are type and M (a subclass of type) the result is M. A
// metaclass unrelated in both directions to the current winner raises TypeError.
static Ref calculate_metaclass(PyObject *bases) {
    PyObject *winner = (PyObject *)&PyType_Type;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(bases); i < n; i++) {
        PyObject *t = (PyObject *)Py_TYPE(PyTuple_GET_ITEM(bases, i));
        // The winner already derives from t, so t adds nothing.
        if (PyType_IsSubtype((PyTypeObject *)winner, (PyTypeObject *)t)) continue;
        if (PyType_IsSubtype((PyTypeObject *)t, (PyTypeObject *)winner)) {
            winner = t;
            continue;
        }
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
              "metaclasses of all its bases");
    }
    return Ref::borrow(winner);
}

Ref build_class(PyObject *module_name, const char *name, PyObject *bases, const char *doc,
                std::initializer_list<ClassAttr> attrs, MemberDef *members, size_t n_members) {
    // Checked before calculate_metaclass reads the bases with the unchecked tuple macros.
    if (!bases || !PyTuple_Check(bases)) raise(PyExc_SystemError, "build_class: bases must be a tuple");
    Ref b = Ref::borrow(bases);
    Ref meta = calculate_metaclass(bases);
    Ref nm = from(name);
    // __prepare__ runs before anything is stored, so the metaclass chooses the namespace mapping.
    // Every setitem below goes into whatever it returned.
    Ref ns = meta.call_method(RT_STR("__prepare__"), nm, b);
    ns.setitem(RT_STR("__module__"), module_name);
    ns.setitem(RT_STR("__qualname__"), nm.get());
    if (doc) ns.setitem(RT_STR("__doc__"), from(doc).get());
    // Class attributes are stored in the given order and before the members, so with a plain dict
    // a member of the same name replaces the attribute.
    for (const ClassAttr &a : attrs) ns.setitem(Ref::steal(PyUnicode_InternFromString(a.name)), a.value);
    for (size_t i = 0; i < n_members; i++) {
        MemberDef &m = members[i];
        // For example, class "Point" and member "norm" give the qualified name "Point.norm".
        std::string qualname = std::string(name) + "." + m.def.name;
        Ref f = Ref::steal(make_function(&m.def, module_name, qualname.c_str()));
        Ref v;
        switch (m.kind) {
            case Kind::Method: v = f; break;
            // Called as the decorators are: their __init__ (not PyStaticMethod_New) copies
            // __module__, __name__, __qualname__, __doc__, ... of the function, as the
            // running version does it (3.10 on).
            case Kind::Static: v = Ref::borrow((PyObject *)&PyStaticMethod_Type)(f); break;
            case Kind::Class: v = Ref::borrow((PyObject *)&PyClassMethod_Type)(f); break;
            case Kind::Property: v = Ref::borrow((PyObject *)&PyProperty_Type)(f); break;
        }
        ns.setitem(Ref::steal(PyUnicode_InternFromString(m.def.name)), v);
    }
    // The final step of a class statement: calling the metaclass with the name, the bases and the
    // filled namespace creates the class.
    return meta(nm, b, ns);
}

Ref member_function(PyObject *cls, const char *name) {
    // Looks only in the class's own __dict__, so members inherited from bases are not found here.
    Ref dict = Ref::borrow(cls).attr(RT_STR("__dict__"));
    Ref v = dict.item(from(name));
    // A property yields its getter, staticmethod and classmethod yield their wrapped function, and
    // any other value is returned as stored.
    if (Py_IS_TYPE(v.get(), &PyProperty_Type)) return v.attr("fget");
    if (Py_IS_TYPE(v.get(), &PyStaticMethod_Type) || Py_IS_TYPE(v.get(), &PyClassMethod_Type))
        return v.attr("__func__");
    return v;
}

}  // namespace rt
