// function.cpp - function object type, parameter-list parsing and argument binding.
//
// Calls bind exactly as Python binds a `def`: the same TypeError texts, defaults read from
// the live __defaults__ / __kwdefaults__, bound methods through the method-descriptor flag
// (so o.f(x) allocates no bound method).
#include "function.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

namespace rt {

// ---------------------------------------------------------------- exception boundary
PyObject *translate_current() noexcept {
    // Rethrows the exception in flight in order to classify it, so this may be called only inside
    // a catch block. Each C++ exception ends as a pending Python error, and NULL is returned for
    // the C API.
    try {
        throw;
    } catch (const PyErr &) {
        // A PyErr normally has its Python error set already. One thrown without it becomes
        // SystemError, so NULL never leaves with nothing pending.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        // Other standard exceptions surface as SystemError carrying their what() text.
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    return nullptr;
}

// Runs the body under the interpreter's recursion guard, which is left on every path once entered.
// A NULL returned without an error and any C++ exception both become a pending error and a NULL
// result.
static inline PyObject *invoke(FuncDef *d, const Args &a) noexcept {
    // C++ -> Python -> C++ recursion must end in RecursionError, not a stack overflow.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject *r;
    try {
        r = d->impl(a);
        if (!r && !PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (...) {
        r = translate_current();
    }
    Py_LeaveRecursiveCall();
    return r;
}

// Called when a body indexes an argument at or past count. The message names the function when the
// Args carry one.
void Args::out_of_range(int i) const {
    const char *name = func ? func->def->name : "a function";
    raisef(PyExc_SystemError, "%s: the body reads argument %d of %d", name, i, count);
}

// ---------------------------------------------------------------- parameter list
static std::string strip(const std::string &s) {
    // Trims spaces, tabs and newlines at both ends; an all-blank string gives the empty string.
    size_t a = s.find_first_not_of(" \t\n"), b = s.find_last_not_of(" \t\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// A literal default: None, True, False, an int, a float or a quoted string.
static PyObject *parse_literal(const std::string &t) {
    if (t == "None") Py_RETURN_NONE;
    if (t == "True") Py_RETURN_TRUE;
    if (t == "False") Py_RETURN_FALSE;
    // The text between matching quotes is taken as it stands, with no escape processing.
    // Mismatched quotes, as in 'x", fall through to the number parsers and fail there.
    if (t.size() >= 2 && (t[0] == '\'' || t[0] == '"') && t.back() == t[0])
        return PyUnicode_FromStringAndSize(t.data() + 1, (Py_ssize_t)t.size() - 2);
    char *end = nullptr;
    long long iv = strtoll(t.c_str(), &end, 10);
    // The empty check is needed because for "" strtoll consumes nothing, yet end already points at
    // the terminating NUL. "12" gives int 12, while "1.5" stops at '.' and falls through to strtod
    // as float 1.5.
    if (!t.empty() && end && *end == '\0') return PyLong_FromLongLong(iv);
    double dv = strtod(t.c_str(), &end);
    if (!t.empty() && end && *end == '\0') return PyFloat_FromDouble(dv);
    // Anything else, such as a name or a list, is refused: only these literals may appear in the
    // parameter text.
    PyErr_Format(PyExc_SystemError, "unsupported default literal '%s'", t.c_str());
    return nullptr;
}

// Splits "a, b=1, *c, d='x', **e" at top-level commas (none occur inside our literals
// except in strings, which are respected).
static std::vector<std::string> split_params(const char *params) {
    std::vector<std::string> out;
    std::string cur;
    char quote = 0;
    // A NULL params string reads as an empty list. Quote characters are kept in the token, so
    // parse_literal later sees them, and commas inside quotes do not split.
    for (const char *p = params ? params : ""; *p; ++p) {
        if (quote) {
            if (*p == quote) quote = 0;
        } else if (*p == '\'' || *p == '"') {
            quote = *p;
        } else if (*p == ',') {
            out.push_back(strip(cur));
            cur.clear();
            continue;
        }
        cur += *p;
    }
    // A blank last token is dropped, so a trailing comma adds nothing. Blank tokens in the middle
    // are kept and skipped by prepare.
    if (!strip(cur).empty()) out.push_back(strip(cur));
    return out;
}

// Parses d->params once and caches the result in the FuncDef. names is filled in the order
// positional, keyword-only, the *args name, then the **kw name, which parse and get_signature
// index by. "a, b=1, *c, d='x', **e" gives positional a and b, keyword-only d, *args c and **kw e.
static int prepare(FuncDef *d) {
    if (d->npos >= 0) return 0;
    std::vector<std::string> pos, kwo, posdef, kwodef;
    std::string va, vk;
    bool kwonly = false;
    for (const std::string &tok : split_params(d->params)) {
        if (tok.empty()) continue;
        std::string name = tok, dflt;
        // Only the first '=' separates the name from its default, so a string default may itself
        // contain '='.
        size_t eq = tok.find('=');
        if (eq != std::string::npos) {
            name = strip(tok.substr(0, eq));
            dflt = strip(tok.substr(eq + 1));
        }
        // A bare '*' only switches to keyword-only. The "**" test must come before the '*' test,
        // since both start with '*'.
        if (name == "*") {
            kwonly = true;
        } else if (name.compare(0, 2, "**") == 0) {
            vk = name.substr(2);
        } else if (name[0] == '*') {
            va = name.substr(1);
            kwonly = true;
        } else if (kwonly) {
            kwo.push_back(name);
            kwodef.push_back(dflt);
        } else {
            pos.push_back(name);
            posdef.push_back(dflt);
        }
    }
    // kMaxParams also sizes the argv arrays on the stack in func_vectorcall and
    // call_with_defaults.
    if (pos.size() + kwo.size() > (size_t)kMaxParams) {
        PyErr_Format(PyExc_SystemError, "%s: too many parameters", d->name);
        return -1;
    }
    int k = 0;
    for (auto &n : pos)
        if (!(d->names[k++] = PyUnicode_InternFromString(n.c_str()))) return -1;
    for (auto &n : kwo)
        if (!(d->names[k++] = PyUnicode_InternFromString(n.c_str()))) return -1;
    // The *args and **kw names follow the named parameters at npos+nkwonly and npos+nkwonly+1. The
    // **kw slot is at k+1 even when there is no *args.
    if (!va.empty() && !(d->names[k] = PyUnicode_InternFromString(va.c_str()))) return -1;
    if (!vk.empty() && !(d->names[k + 1] = PyUnicode_InternFromString(vk.c_str()))) return -1;

    // Positional defaults: the trailing parameters that have one.
    size_t first = pos.size();
    while (first > 0 && !posdef[first - 1].empty()) --first;
    // first is the index of the trailing run of defaulted positionals. Any default before it means
    // a shape like "a=1, b", which is refused as Python refuses it.
    for (size_t i = 0; i < first; i++)
        if (!posdef[i].empty()) {
            PyErr_Format(PyExc_SystemError, "%s: non-default argument follows default argument", d->name);
            return -1;
        }
    // Like __defaults__, the tuple holds only the trailing defaults: for "a, b=1, c=2" first is 1
    // and the tuple is (1, 2).
    if (first < pos.size()) {
        PyObject *t = PyTuple_New((Py_ssize_t)(pos.size() - first));
        if (!t) return -1;
        for (size_t i = first; i < pos.size(); i++) {
            PyObject *v = parse_literal(posdef[i]);
            if (!v) {
                Py_DECREF(t);
                return -1;
            }
            PyTuple_SET_ITEM(t, (Py_ssize_t)(i - first), v);
        }
        d->literal_defaults = t;
    }
    // Keyword-only defaults need not be trailing. Each present one is stored in a dict keyed by
    // the interned name at npos+i.
    for (size_t i = 0; i < kwo.size(); i++) {
        if (kwodef[i].empty()) continue;
        if (!d->literal_kwdefaults && !(d->literal_kwdefaults = PyDict_New())) return -1;
        PyObject *v = parse_literal(kwodef[i]);
        // PyDict_SetItem takes its own reference, so v is released on both paths.
        if (!v || PyDict_SetItem(d->literal_kwdefaults, d->names[pos.size() + i], v) < 0) {
            Py_XDECREF(v);
            return -1;
        }
        Py_DECREF(v);
    }
    d->varargs = !va.empty();
    d->varkw = !vk.empty();
    d->nkwonly = (int)kwo.size();
    // npos is written last because a non-negative npos is what marks the FuncDef as prepared. A
    // failure earlier leaves it to be parsed again on the next make_function.
    d->npos = (int)pos.size();
    return 0;
}

// ---------------------------------------------------------------- CPython's call errors
static void err_too_many(Function *f, Py_ssize_t given, int kwonly_given) {
    // ndef is clamped to npos in case __defaults__ was set longer than the parameter list. For
    // example, npos 3 with one default and 5 given gives "f() takes from 2 to 3 positional
    // arguments but 5 were given".
    int npos = f->def->npos;
    Py_ssize_t ndef = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    if (ndef > npos) ndef = npos;
    char sig[64], kws[96] = "";
    bool plural;
    if (ndef) {
        snprintf(sig, sizeof sig, "from %zd to %d", npos - ndef, npos);
        plural = true;
    } else {
        snprintf(sig, sizeof sig, "%d", npos);
        plural = npos != 1;
    }
    if (kwonly_given)
        snprintf(kws, sizeof kws, " positional argument%s (and %d keyword-only argument%s)", given != 1 ? "s" : "",
                 kwonly_given, kwonly_given != 1 ? "s" : "");
    PyErr_Format(PyExc_TypeError, "%U() takes %s positional argument%s but %zd%s %s given", f->qualname, sig,
                 plural ? "s" : "", given, kws, (given == 1 && !kwonly_given) ? "was" : "were");
}

// Joins the names' reprs as the interpreter does: one name alone, two with " and ", and three or
// more as 'a', 'b', and 'c'.
static void err_missing(Function *f, const std::vector<int> &idx, const char *kind) {
    Ref names = Ref::steal(PyList_New(0));
    for (int i : idx) {
        Ref r = Ref::steal(PyObject_Repr(f->def->names[i]));
        check(PyList_Append(names.get(), r.get()));
    }
    Py_ssize_t n = (Py_ssize_t)idx.size();
    Ref joined;
    if (n == 1) {
        joined = names.at(0);
    } else if (n == 2) {
        joined = Ref::steal(PyUnicode_FromFormat("%U and %U", names.at(0).get(), names.at(1).get()));
    } else {
        Ref tail = Ref::steal(PyUnicode_FromFormat(", %U, and %U", names.at(n - 2).get(), names.at(n - 1).get()));
        Ref head = Ref::steal(PyList_GetSlice(names.get(), 0, n - 2));
        Ref sep = from(", ");
        Ref h = Ref::steal(PyUnicode_Join(sep.get(), head.get()));
        joined = Ref::steal(PyUnicode_Concat(h.get(), tail.get()));
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", f->qualname, n, kind,
                 n == 1 ? "" : "s", joined.get());
}

// General binding: keywords, defaults, *args and **kw. Every argv entry is a NEW reference
// from the moment it is bound: a later step may run Python code (a key's __eq__ in the
// lookup of a keyword or of a keyword-only default) that rebinds __defaults__ or
// __kwdefaults__ and so drops a default bound earlier. On failure nothing is left held.
static int parse(Function *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **argv,
                 PyObject **pva, PyObject **pvk) {
    FuncDef *d = f->def;
    const int npos = d->npos, ntot = npos + d->nkwonly;
    // Positionals beyond npos are not bound to slots; they go into *args or lead to the too-many
    // error.
    Py_ssize_t ncopy = nargs < npos ? nargs : npos;
    auto bind = [argv](int i, PyObject *v) {
        Py_INCREF(v);
        argv[i] = v;
    };
    // NULL means "not yet bound". The keyword, duplicate and default steps test for it, and it
    // lets the catch release exactly what was bound.
    for (int i = 0; i < ntot; i++) argv[i] = nullptr;
    for (int i = 0; i < (int)ncopy; i++) bind(i, args[i]);
    *pva = *pvk = nullptr;
    try {
        if (d->varargs) {
            Py_ssize_t n = nargs > npos ? nargs - npos : 0;
            *pva = check(PyTuple_New(n));
            for (Py_ssize_t i = 0; i < n; i++) {
                Py_INCREF(args[npos + i]);
                PyTuple_SET_ITEM(*pva, i, args[npos + i]);
            }
        }
        if (d->varkw) *pvk = check(PyDict_New());
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        // Keyword values follow the positional ones in args, as vectorcall lays them out: value k
        // is args[nargs + k].
        for (Py_ssize_t k = 0; k < nkw; k++) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k), *val = args[nargs + k];
            int idx = -1;
            for (int j = 0; j < ntot; j++)
                if (d->names[j] == key) {  // interned fast path
                    idx = j;
                    break;
                }
            // Falls back to equality for keys that are not the interned objects themselves. An
            // error from __eq__ aborts the call.
            if (idx < 0)
                for (int j = 0; j < ntot; j++) {
                    int eq = PyObject_RichCompareBool(key, d->names[j], Py_EQ);
                    if (eq < 0) raise();
                    if (eq) {
                        idx = j;
                        break;
                    }
                }
            // An unmatched keyword goes into the **kw dict when the def has one; otherwise it is a
            // TypeError.
            if (idx < 0) {
                if (*pvk) {
                    check(PyDict_SetItem(*pvk, key, val));
                    continue;
                }
                raisef(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
            }
            // The slot was already filled by position or by an earlier keyword. For def f(a), the
            // call f(1, a=2) reports multiple values for 'a'.
            if (argv[idx]) raisef(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
            bind(idx, val);
        }
        // This check comes after the keywords so that the message can count the keyword-only
        // arguments that were given.
        if (nargs > npos && !d->varargs) {
            int kwg = 0;
            for (int i = npos; i < ntot; i++) kwg += argv[i] != nullptr;
            err_too_many(f, nargs, kwg);
            raise();
        }
        // The default containers are held for the lookups, which may replace them.
        Ref defaults = Ref::borrow(f->defaults);
        Py_ssize_t ndef = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
        // first is negative when __defaults__ is longer than npos. Defaults still align with the
        // last positionals: for npos 2 and (7, 8, 9), slot 0 takes 8 and slot 1 takes 9.
        Py_ssize_t first = npos - ndef;
        std::vector<int> missing;
        for (int i = (int)ncopy; i < npos; i++)
            if (!argv[i]) {
                if (i >= first) bind(i, PyTuple_GET_ITEM(defaults.get(), i - first));
                else missing.push_back(i);
            }
        if (!missing.empty()) {
            err_missing(f, missing, "positional");
            raise();
        }
        Ref kwdefaults = Ref::borrow(f->kwdefaults);
        for (int i = npos; i < ntot; i++)
            if (!argv[i]) {
                // A NULL result with an error set aborts the call; a NULL result without one means
                // the argument is missing. bind takes its own reference to the borrowed value.
                PyObject *v = kwdefaults ? PyDict_GetItemWithError(kwdefaults.get(), d->names[i]) : nullptr;
                if (v) bind(i, v);
                else if (PyErr_Occurred()) raise();
                else missing.push_back(i);
            }
        // Missing positionals raised above, so the list now holds only keyword-only names.
        if (!missing.empty()) {
            err_missing(f, missing, "keyword-only");
            raise();
        }
    } catch (...) {
        // Every failure, whether from raise, check or raisef, ends here. The references bound so
        // far are released, and a C++ exception that left no Python error, such as a vector's
        // bad_alloc, is reported as MemoryError.
        for (int i = 0; i < ntot; i++) Py_CLEAR(argv[i]);
        Py_CLEAR(*pva);
        Py_CLEAR(*pvk);
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return -1;
    }
    return 0;
}

// A positional call of a def without *args, **kw or keyword-only parameters that leaves
// trailing parameters to their defaults (o.sum(), o.diagonal()): the arguments, then the
// last entries of __defaults__. The tuple is held for the call, since the body may run Python
// code that rebinds __defaults__; a tuple never changes, so its items stay alive with it.
static PyObject *call_with_defaults(Function *f, PyObject *const *args, Py_ssize_t nargs, PyObject *defaults) {
    // Unlike parse's slots, the argv entries here are borrowed. For example, npos 3, defaults (10,
    // 20) and nargs 1 give first 1 and argv args[0], 10, 20.
    FuncDef *d = f->def;
    PyObject *argv[kMaxParams];
    const Py_ssize_t npos = d->npos, first = npos - PyTuple_GET_SIZE(defaults);
    for (Py_ssize_t i = 0; i < nargs; i++) argv[i] = args[i];
    for (Py_ssize_t i = nargs; i < npos; i++) argv[i] = PyTuple_GET_ITEM(defaults, i - first);
    Py_INCREF(defaults);
    PyObject *r = invoke(d, Args{argv, nullptr, nullptr, f, d->npos});
    Py_DECREF(defaults);
    return r;
}

// Takes one of three routes. An exact positional count calls the body on args directly. Fewer
// positionals that the defaults can cover go through call_with_defaults. Everything else goes
// through parse, whose new references are dropped once the body returns.
static PyObject *func_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Function *f = (Function *)callable;
    FuncDef *d = f->def;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Fast paths: positional calls of a def without *args, **kw or keyword-only parameters,
    // exact or completed by trailing defaults.
    if ((!kwnames || PyTuple_GET_SIZE(kwnames) == 0) && d->nkwonly == 0 && !d->varargs && !d->varkw) {
        if (nargs == d->npos) return invoke(d, Args{args, nullptr, nullptr, f, d->npos});
        PyObject *defaults = f->defaults;
        // Taken only when the defaults can cover every missing argument. Too few or too many
        // arguments fall through to parse, which raises the interpreter's TypeError.
        if (defaults && nargs < d->npos && nargs >= d->npos - PyTuple_GET_SIZE(defaults))
            return call_with_defaults(f, args, nargs, defaults);
    }
    PyObject *argv[kMaxParams];
    PyObject *va, *vk;
    if (parse(f, args, nargs, kwnames, argv, &va, &vk) < 0) return nullptr;
    Args a{argv, va, vk, f, d->npos + d->nkwonly};
    PyObject *r = invoke(d, a);
    // parse leaves every named slot non-NULL on success, so plain Py_DECREF fits; va and vk may be
    // NULL.
    for (int i = 0, n = d->npos + d->nkwonly; i < n; i++) Py_DECREF(argv[i]);
    Py_XDECREF(va);
    Py_XDECREF(vk);
    return r;
}

// ---------------------------------------------------------------- type slots
static PyObject *func_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // Looked up through the class (obj NULL or None), the function itself is returned; through an
    // instance, a bound method is returned.
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Visits each owned object field so that cycles through the defaults, dict or closure can be
// collected. func_clear drops the same set.
static int func_traverse(Function *f, visitproc visit, void *arg) {
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->dict);
    Py_VISIT(f->annotations);
    Py_VISIT(f->signature);
    Py_VISIT(f->closure);
    return 0;
}
static int func_clear(Function *f) {
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->closure);
    return 0;
}
static void func_dealloc(Function *f) {
    // Untracked first so that the collector never visits a half-cleared object. Weak references
    // are cleared while the fields are still intact.
    PyObject_GC_UnTrack(f);
    if (f->weakreflist) PyObject_ClearWeakRefs((PyObject *)f);
    func_clear(f);
    PyObject_GC_Del(f);
}
static PyObject *func_repr(Function *f) { return PyUnicode_FromFormat("<function %U at %p>", f->qualname, f); }

static PyObject *get_field(PyObject *v) {
    // A NULL field reads as None, and the result is always a new reference.
    if (!v) v = Py_None;
    Py_INCREF(v);
    return v;
}
static int set_str(PyObject **slot, PyObject *v, const char *what) {
    // Deletion (v NULL) is refused like a non-string, so name and qualname always stay strings,
    // which func_repr's %U relies on.
    if (!v || !PyUnicode_Check(v)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(v);
    Py_SETREF(*slot, v);
    return 0;
}
static int set_any(PyObject **slot, PyObject *v) {
    // A NULL v, meaning deletion, empties the slot, and the getter then reports None.
    Py_XINCREF(v);
    Py_XSETREF(*slot, v);
    return 0;
}
// The capture-free lambda converts to the plain getter function pointer that PyGetSetDef needs.
#define RT_GETTER(field) [](PyObject *o, void *) -> PyObject * { return get_field(((Function *)o)->field); }

// A stored __signature__ wins. Otherwise a new Signature is built on every read and never cached,
// so it follows later changes to __defaults__ and __kwdefaults__. Parameters are added in Python's
// order: positional, *args, keyword-only, **kw.
static PyObject *get_signature(PyObject *o, void *) {
    Function *f = (Function *)o;
    if (f->signature) {
        Py_INCREF(f->signature);
        return f->signature;
    }
    try {  // built on demand from the def and the current defaults
        static PyObject *inspect_mod;
        Ref inspect = Ref::borrow(lazy_import(&inspect_mod, "inspect"));
        Ref P = inspect.attr("Parameter"), empty = inspect.attr("_empty");
        Ref params = Ref::steal(PyList_New(0));
        FuncDef *d = f->def;
        // Held: building each Parameter runs Python code, which may rebind the defaults.
        Ref defaults = Ref::borrow(f->defaults), kwdefaults = Ref::borrow(f->kwdefaults);
        // The same alignment as parse: the defaults tuple matches the last positionals.
        Py_ssize_t ndef = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0, first = d->npos - ndef;
        auto add = [&](PyObject *name, const char *kind, const Ref &dflt) {
            Ref kindobj = P.attr(kind);
            // A parameter without a default is given inspect's empty marker.
            Ref p = P.call_kw(RT_KWNAMES("default"), name, kindobj, dflt ? dflt : empty);
            check(PyList_Append(params.get(), p.get()));
        };
        for (int i = 0; i < d->npos; i++)
            add(d->names[i], "POSITIONAL_OR_KEYWORD",
                i >= first ? Ref::borrow(PyTuple_GET_ITEM(defaults.get(), i - first)) : Ref());
        // The *args name is stored right after the keyword-only names.
        if (d->varargs) add(d->names[d->npos + d->nkwonly], "VAR_POSITIONAL", Ref());
        for (int i = d->npos; i < d->npos + d->nkwonly; i++) {
            PyObject *v = kwdefaults ? PyDict_GetItemWithError(kwdefaults.get(), d->names[i]) : nullptr;
            if (!v && PyErr_Occurred()) raise();
            add(d->names[i], "KEYWORD_ONLY", Ref::borrow(v));
        }
        if (d->varkw) add(d->names[d->npos + d->nkwonly + 1], "VAR_KEYWORD", Ref());
        return inspect.attr("Signature")(params).release();
    } catch (...) {
        return translate_current();
    }
}

static PyObject *get_annotations(PyObject *o, void *) {
    Function *f = (Function *)o;
    // Created empty on first read and kept, so later reads return the same dict.
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    Py_INCREF(f->annotations);
    return f->annotations;
}

static int set_defaults(PyObject *o, PyObject *v, void *) {
    // None and deletion both clear the defaults. Anything else must be a tuple, since parse,
    // call_with_defaults and get_signature index it as one.
    if (v == Py_None) v = nullptr;
    if (v && !PyTuple_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    return set_any(&((Function *)o)->defaults, v);
}
static int set_kwdefaults(PyObject *o, PyObject *v, void *) {
    // None and deletion both clear it. Anything else must be a dict, since the lookups use
    // PyDict_GetItemWithError.
    if (v == Py_None) v = nullptr;
    if (v && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    return set_any(&((Function *)o)->kwdefaults, v);
}

static PyGetSetDef func_getset[] = {
    {"__name__", RT_GETTER(name),
     [](PyObject *o, PyObject *v, void *) { return set_str(&((Function *)o)->name, v, "__name__"); }, nullptr,
     nullptr},
    {"__qualname__", RT_GETTER(qualname),
     [](PyObject *o, PyObject *v, void *) { return set_str(&((Function *)o)->qualname, v, "__qualname__"); },
     nullptr, nullptr},
    {"__module__", RT_GETTER(module), [](PyObject *o, PyObject *v, void *) { return set_any(&((Function *)o)->module, v); },
     nullptr, nullptr},
    {"__doc__", RT_GETTER(doc), [](PyObject *o, PyObject *v, void *) { return set_any(&((Function *)o)->doc, v); },
     nullptr, nullptr},
    {"__defaults__", RT_GETTER(defaults), set_defaults, nullptr, nullptr},
    {"__kwdefaults__", RT_GETTER(kwdefaults), set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations,
     [](PyObject *o, PyObject *v, void *) { return set_any(&((Function *)o)->annotations, v); }, nullptr, nullptr},
    {"__signature__", get_signature,
     [](PyObject *o, PyObject *v, void *) { return set_any(&((Function *)o)->signature, v); }, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyObject *func_reduce(PyObject *o, PyObject *) {  // pickled by reference, like functions
    // pickle treats a string returned by __reduce__ as a global name looked up in the object's
    // module.
    Function *f = (Function *)o;
    Py_INCREF(f->qualname);
    return f->qualname;
}
static PyMethodDef func_methods[] = {{"__reduce__", func_reduce, METH_NOARGS, nullptr},
                                     {nullptr, nullptr, 0, nullptr}};

// Only the name is set statically; ready_function_type fills every slot.
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0) "quovrapy.function"};

int ready_function_type() {
    PyTypeObject &t = FunctionType;
    // After the first successful call the READY flag makes each later call return at once, so
    // make_function can call it every time.
    if (t.tp_flags & Py_TPFLAGS_READY) return 0;
    t.tp_basicsize = sizeof(Function);
    // With the vectorcall flag and offset, calls go to each object's vectorcall field, and tp_call
    // adapts tuple-and-dict callers. The method-descriptor flag lets the interpreter call o.f(x)
    // without building a bound method.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_vectorcall_offset = offsetof(Function, vectorcall);
    t.tp_call = PyVectorcall_Call;
    t.tp_descr_get = func_descr_get;
    t.tp_dealloc = (destructor)func_dealloc;
    t.tp_traverse = (traverseproc)func_traverse;
    t.tp_clear = (inquiry)func_clear;
    t.tp_repr = (reprfunc)func_repr;
    t.tp_getset = func_getset;
    t.tp_methods = func_methods;
    // These offsets give function objects arbitrary attributes and weak references.
    t.tp_dictoffset = offsetof(Function, dict);
    t.tp_weaklistoffset = offsetof(Function, weakreflist);
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    return PyType_Ready(&t);
}

// Defaults passed in replace the literal defaults parsed from params, and the function takes its
// own reference to them. __kwdefaults__ is copied so that each function owns its dict.
PyObject *make_function(FuncDef *def, PyObject *module_name, const char *qualname, PyObject *defaults,
                        PyObject *kwdefaults) {
    // prepare parses the parameter text only on the first call for a FuncDef.
    if (ready_function_type() < 0 || prepare(def) < 0) return nullptr;
    Function *f = PyObject_GC_New(Function, &FunctionType);
    if (!f) return nullptr;
    f->vectorcall = func_vectorcall;
    f->def = def;
    f->name = PyUnicode_FromString(def->name);
    f->qualname = PyUnicode_FromString(qualname ? qualname : def->name);
    Py_XINCREF(module_name);
    f->module = module_name;
    f->doc = def->doc ? PyUnicode_FromString(def->doc) : (Py_INCREF(Py_None), Py_None);
    if (!defaults) defaults = def->literal_defaults;
    if (!kwdefaults) kwdefaults = def->literal_kwdefaults;
    Py_XINCREF(defaults);
    f->defaults = defaults;
    // Each function owns its __kwdefaults__ dict, as a def does: mutating one is not shared.
    f->kwdefaults = kwdefaults ? PyDict_Copy(kwdefaults) : nullptr;
    // Every object field is set before tracking, since PyObject_GC_New leaves them uninitialised
    // and traverse would read them.
    f->dict = f->annotations = f->signature = f->weakreflist = f->closure = nullptr;
    PyObject_GC_Track(f);
    // The allocations are checked together after tracking. Py_DECREF then runs func_dealloc, which
    // releases whichever fields did succeed.
    if (!f->name || !f->qualname || !f->doc || (kwdefaults && !f->kwdefaults)) {
        Py_DECREF(f);
        return nullptr;
    }
    return (PyObject *)f;
}

PyObject *make_closure(FuncDef *def, PyObject *module_name, const char *qualname, PyObject *closure) {
    // A non-tuple is refused before any function is built. The stored tuple is held, visited and
    // cleared like the other fields.
    if (!closure || !PyTuple_Check(closure)) {
        PyErr_SetString(PyExc_SystemError, "make_closure: the captured values must be a tuple");
        return nullptr;
    }
    PyObject *f = make_function(def, module_name, qualname);
    if (!f) return nullptr;
    Py_INCREF(closure);
    ((Function *)f)->closure = closure;
    return f;
}

}  // namespace rt
