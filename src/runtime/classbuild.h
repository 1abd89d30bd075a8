// classbuild.h - ordinary Python classes whose members are C++ bodies.
//
// Owns: MemberDef (a member and its kind) and build_class, which creates a class exactly
// as a class statement does: metaclass derived from the bases, __prepare__, __module__,
// __qualname__, __doc__, class attributes, the members in order, then meta(name, bases, ns).
#pragma once
#include "function.h"

#include <utility>

namespace rt {

enum class Kind { Method, Static, Class, Property };

struct MemberDef {
    Kind kind;
    FuncDef def;
};

struct ClassAttr {
    const char *name;
    Ref value;
};

// `bases` is a tuple (empty for a class statement without bases). Creates each member's
// function object with __qualname__ "<name>.<member>" and __module__ = module_name.
Ref build_class(PyObject *module_name, const char *name, PyObject *bases, const char *doc,
                std::initializer_list<ClassAttr> attrs, MemberDef *members, size_t n_members);

template <size_t N>
Ref build_class(PyObject *module_name, const char *name, PyObject *bases, const char *doc,
                std::initializer_list<ClassAttr> attrs, MemberDef (&members)[N]) {
    return build_class(module_name, name, bases, doc, attrs, members, N);
}

// The member's function object in a finished class (unwrapping staticmethod, classmethod
// and property); used to adjust defaults that are not literals.
Ref member_function(PyObject *cls, const char *name);

}  // namespace rt
