// _buildaux.cpp - quovrapy._buildaux, the model-building utilities the package's Model class
// calls: scalar expressions from arguments, solver indices of elements (refusing elements not
// in the model), variables of unit-coefficient matrix expressions, per-column data of
// variables, element names, generator-expression keys, keyword broadcasting (_listify) and
// index bit masks.
//
// Owns: the module body and those functions, the lazy iterator behind _instruction_argvals,
// and the one place that knows on which interpreters' instructions the generator keys hold.
// Does not own: the expressions and element handles (core module) or the matrix classes
// (quovrapy._tensorkit); they are used only through their Python-level names and methods,
// never through stored fields.
#include "runtime/classbuild.h"
#include "runtime/errors.h"
#include "runtime/gcpause.h"
#include "runtime/module.h"
#include "runtime/nditer.h"

#include "exprlayout.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

using rt::Args;
using rt::Ref;

namespace {

// Attached to the module object first thing in buildaux_body; every RT_GLOBAL lookup and
// Name::global reads module-level names through it, so no function here may run before that
// attach.
rt::Globals g_globals;
// Set on the first load only and then kept; it is the module name given to the key closures of
// _genexpr_key and to the _listify class.
PyObject *g_module_name;
// Both are filled by rt::import_type in buildaux_body and then used directly for isinstance tests
// and as constructors in _simpleexpr.
PyTypeObject *g_linexpr;   // core module types, bound at load and used directly
PyTypeObject *g_quadexpr;

// Module-level names are read when a function runs (RT_GLOBAL), so a replaced name is seen.

const char kModuleDoc[] = "\nUtility functions that are *only* used by the Model class.\nFree to depend on quovrapy classes.\n";

// ---------------------------------------------------------------- the interpreters' instructions
// Generator-expression keys order the loop variables by the first occurrence of their names in
// the generator's instructions. That was checked on these interpreters, over generators of many
// shapes (tests/buildaux/test_genexpr_keys.py): from 3.11 on every cell variable is first
// opened by a MAKE_CELL at the top of the code (skipped, or captured loop variables would come
// first), and 3.13 fuses loads and stores into instructions whose argument is a pair of names
// (opened in order). An interpreter not listed gets an error instead of a key that may be wrong.
struct InstructionSet {
    // Compared field by field against sys.version_info[0] and sys.version_info[1] of the running
    // interpreter.
    long major, minor;
};
// Only these four (major, minor) pairs let require_known_instruction_set return; any other
// interpreter, older or newer, makes _genexpr_key raise.
constexpr InstructionSet kKnownInstructionSets[] = {{3, 10}, {3, 11}, {3, 12}, {3, 13}};
// argvals_step compares each instruction's opname with this text and drops a match before its
// argval is read.
constexpr const char kSkippedOpname[] = "MAKE_CELL";

// Called first by _genexpr_key, so an unlisted interpreter fails before any generator frame or
// code attribute is touched.
void require_known_instruction_set() {
    // PySys_GetObject gives a borrowed reference, or NULL without setting an exception, which is
    // why the next line raises its own RuntimeError.
    Ref info = Ref::borrow(PySys_GetObject("version_info"));  // the running interpreter's
    if (!info) rt::raise(PyExc_RuntimeError, "lost sys.version_info");
    // -1 is only an error when an exception is set too, since -1 alone could be a valid integer.
    long major = PyLong_AsLong(info.at(0).get());
    if (major == -1 && PyErr_Occurred()) rt::raise();
    long minor = PyLong_AsLong(info.at(1).get());
    if (minor == -1 && PyErr_Occurred()) rt::raise();
    for (const InstructionSet &known : kKnownInstructionSets)
        if (known.major == major && known.minor == minor) return;
    // The QuovraError carries code -1; on 3.14, for example, the message names "Python 3.14".
    rt::raise_quovra(g_globals, rt::from(-1L), Ref::steal(PyUnicode_FromFormat("Generator expression keys are not supported on "
                                                                "Python %ld.%ld: its instructions are not known to "
                                                                "quovrapy._buildaux",
                                                                major, minor)));
}

// ---------------------------------------------------------------- small helpers

[[noreturn]] void raise_not_in_model(const char *text) {
    // The class is looked up before the code, as `raise QuovraError(QVR...)` does.
    Ref cls = RT_GLOBAL(g_globals, "QuovraError");
    // QVR.ERROR_NOT_IN_MODEL is read at each call, so the code reflects the current module binding
    // of QVR.
    Ref code = RT_GLOBAL(g_globals, "QVR").attr(RT_STR("ERROR_NOT_IN_MODEL"));
    // Builds QuovraError(code, text) and raises it; the function never returns.
    rt::raise_new(cls, code, rt::from(text));
}

// A module-level name given as text (tables), interned on first use.
struct Name {
    // Static text of a module-level name; also serves as the switch in ElementKind, where nullptr
    // means no such class.
    const char *text;
    // Interned on first use and kept for the process; after that, only the lookup in g_globals
    // runs, so a rebinding of the module name is still seen.
    PyObject *interned = nullptr;
    Ref global() {
        if (!interned) interned = rt::intern(text);
        return g_globals.ref(interned);
    }
};

// head + digits + tail as one new str; `middle` is ASCII (digits and commas).
Ref concat_name(PyObject *head, const std::string &middle, PyObject *tail) {
    // All three lengths are in code points, not bytes.
    Py_ssize_t lh = PyUnicode_GET_LENGTH(head), lm = (Py_ssize_t)middle.size(), lt = PyUnicode_GET_LENGTH(tail);
    // The start value of 127 covers the ASCII middle; the result then widens to the largest
    // character of head or tail, so a head holding U+00E9 gives 233.
    Py_UCS4 maxchar = 127;
    if (PyUnicode_MAX_CHAR_VALUE(head) > maxchar) maxchar = PyUnicode_MAX_CHAR_VALUE(head);
    if (PyUnicode_MAX_CHAR_VALUE(tail) > maxchar) maxchar = PyUnicode_MAX_CHAR_VALUE(tail);
    // PyUnicode_New returns an uninitialised string; every slot is filled below before it is
    // returned, so it must not be shared earlier.
    Ref u = Ref::steal(PyUnicode_New(lh + lm + lt, maxchar));
    // PyUnicode_CopyCharacters returns the count copied or -1; only -1 is turned into a raise.
    rt::check(PyUnicode_CopyCharacters(u.get(), 0, head, 0, lh) < 0 ? -1 : 0);
    int kind = PyUnicode_KIND(u.get());
    void *data = PyUnicode_DATA(u.get());
    // Each byte of middle becomes one code point; the unsigned char cast keeps ASCII values in
    // 0–127. For example, head "x[", middle "3,1" and tail "]" give "x[3,1]".
    for (Py_ssize_t k = 0; k < lm; k++) PyUnicode_WRITE(kind, data, lh + k, (Py_UCS4)(unsigned char)middle[(size_t)k]);
    rt::check(PyUnicode_CopyCharacters(u.get(), lh + lm, tail, 0, lt) < 0 ? -1 : 0);
    return u;
}

// PyUnicode_Concat needs two str objects; the new reference is stolen into the result.
Ref str_concat(const Ref &a, const Ref &b) { return Ref::steal(PyUnicode_Concat(a.get(), b.get())); }

// format(value, spec): always a str.
Ref format(PyObject *value, const char *spec) {
    // An empty spec gives the same text as str() for ordinary objects; _nd_indexed_names passes
    // "s" for the prefix in its general case.
    Ref s = rt::from(spec);
    return Ref::steal(PyObject_Format(value, s.get()));
}

// ---------------------------------------------------------------- scalar expressions

Ref new_linexpr(const Ref &arg) { return Ref::borrow((PyObject *)g_linexpr)(arg); }

// Takes the Ref by value and returns that same object after _normalize has changed it in place.
Ref normalized(Ref expr) {
    expr.call_method(RT_STR("_normalize"));  // works in place; its result is not used
    return expr;
}

// _simpleexpr(arg)
PyObject *buildaux__simpleexpr(const Args &a) {
    // Cases are tested in order: scalar, Var or LinExpr first, then the one-element matrix
    // classes, then QuadExpr; the first match decides.
    Ref arg = Ref::borrow(a[0]);
    // Scalars, Var and LinExpr are passed to the LinExpr type and the result is normalized.
    if (RT_GLOBAL(g_globals, "_isscalar")(arg).truth() || arg.isinstance(RT_GLOBAL(g_globals, "Var")) ||
        arg.isinstance((PyObject *)g_linexpr))
        return normalized(new_linexpr(arg)).release();
    // A one-element MVar or MLinExpr yields its single entry through item(), wrapped in LinExpr
    // without a _normalize call.
    if (arg.isinstance(RT_GLOBAL(g_globals, "MVar")) || arg.isinstance(RT_GLOBAL(g_globals, "MLinExpr")))
        return new_linexpr(arg.call_method(RT_STR("item"))).release();
    if (arg.isinstance(RT_GLOBAL(g_globals, "MQuadExpr"))) {
        // The check runs only when assertions are enabled; item() is expected on the full form,
        // not the compact one.
        if (rt::assertions_enabled()) rt::check_assert(!arg.attr(RT_STR("_is_compact")).truth());
        Ref qe = arg.call_method(RT_STR("item"));
        // A size of 0 means no quadratic terms, so only the linear part is returned, normalized.
        if (rt::equal(qe.call_method(RT_STR("size")), 0)) return normalized(qe.call_method(RT_STR("getLinExpr"))).release();
        return normalized(qe).release();
    }
    if (arg.isinstance((PyObject *)g_quadexpr)) {
        // A QuadExpr without quadratic terms is reduced to a LinExpr of its linear part; otherwise
        // a QuadExpr is built from the argument and normalized.
        if (rt::equal(arg.call_method(RT_STR("size")), 0))
            return normalized(new_linexpr(arg.call_method(RT_STR("getLinExpr")))).release();
        return normalized(Ref::borrow((PyObject *)g_quadexpr)(arg)).release();
    }
    // Any other argument, such as a str, ends in QuovraError with code -1.
    rt::raise_quovra(g_globals, rt::from(-1L), rt::from("Unable to convert argument to an expression"));
}

// ---------------------------------------------------------------- element indices

struct ElementKind {
    // Looked up through g_globals at each call, so isinstance sees the current binding of the
    // name.
    Name element_class;   // the handle class
    // A nullptr text skips the matrix branch in extract_cindex, so such a source gets the
    // TypeError.
    Name matrix_class;    // its one-element matrix handle; text nullptr when none is accepted
    // Appended to format(source, ""); for a source of 5 with g_var_kind, the message is "5 is not
    // a variable".
    const char *not_a;    // text after the formatted source in the TypeError
    const char *not_in_model;
    // The order matters because each test can call into Python: with owns_first, _owns runs even
    // for a negative index; otherwise a negative index is refused without asking the model.
    bool owns_first;      // asks the model before testing the index (variables only)
};

// The tables are not const because each Name caches its interned string on first use.
ElementKind g_var_kind{{"Var"}, {"MVar"}, " is not a variable", "Variable not in model", true};
ElementKind g_constr_kind{{"Constr"}, {"MConstr"}, " is not a constraint", "Constraint not in model", false};
ElementKind g_qconstr_kind{{"QConstr"}, {"MQConstr"}, " is not a quadratic constraint", "Constraint not in model", false};
ElementKind g_genconstr_kind{
    {"GenConstr"}, {"MGenConstr"}, " is not a general constraint", "General constraint not in model", false};
ElementKind g_sos_kind{{"SOS"}, {nullptr}, " is not an SOS", "SOS not in model", false};

// Arguments are (source, model); the result is the element's own __cindex__ value, returned only
// when it is at least 0 and the model, if given, owns the element.
Ref extract_cindex(const Args &a, ElementKind &kind) {
    Ref source = Ref::borrow(a[0]), model = Ref::borrow(a[1]);
    Ref element;
    if (source.isinstance(kind.element_class.global())) {
        element = source;
    } else if (kind.matrix_class.text && source.isinstance(kind.matrix_class.global())) {
        element = source.call_method(RT_STR("item"));
    } else {
        // format(source, "") is used rather than str() directly.
        Ref text = str_concat(format(source.get(), ""), rt::from(kind.not_a));
        PyErr_SetObject(PyExc_TypeError, text.get());
        rt::raise();
    }
    // __cindex__ is called before either test, so it runs even for elements that are then refused.
    Ref cindex = element.call_method(RT_STR("__cindex__"));
    // A model of None counts as owning every element.
    auto owned = [&] { return model.is_none() || model.call_method(RT_STR("_owns"), element).truth(); };
    auto in_model = [&] { return rt::compare(cindex, rt::from(0L), Py_GE).truth(); };
    // The && short-circuits, so the second test runs only when the first passes; both failures
    // give the same QuovraError with the kind's text.
    bool ok = kind.owns_first ? owned() && in_model() : in_model() && owned();
    if (!ok) raise_not_in_model(kind.not_in_model);
    return cindex;
}

// Each wrapper only picks its ElementKind table; the argument handling is shared in
// extract_cindex.
PyObject *buildaux__extract_varlike_cindex(const Args &a) { return extract_cindex(a, g_var_kind).release(); }
PyObject *buildaux__extract_constrlike_cindex(const Args &a) { return extract_cindex(a, g_constr_kind).release(); }
PyObject *buildaux__extract_qconstrlike_cindex(const Args &a) { return extract_cindex(a, g_qconstr_kind).release(); }
PyObject *buildaux__extract_genconstrlike_cindex(const Args &a) { return extract_cindex(a, g_genconstr_kind).release(); }
PyObject *buildaux__extract_soslike_cindex(const Args &a) { return extract_cindex(a, g_sos_kind).release(); }

// ---------------------------------------------------------------- unit-coefficient expressions

Ref none_pair() { return Ref::steal(PyTuple_Pack(2, Py_None, Py_None)); }

// _convert_mle_to_predvar_predval(mle)
PyObject *buildaux__convert_mle_to_predvar_predval(const Args &a) {
    // Gives the numpy module, used here for numpy.empty.
    Ref numpy = rt::np();
    Ref mle = Ref::borrow(a[0]);
    if (mle.attr(RT_STR("_is_compact")).truth()) mle = mle.call_method(RT_STR("_to_full"));  // the caller's stays
    // _learr is read from the full form; it is the object array of scalar expressions walked twice
    // below.
    Ref learr = mle.attr(RT_STR("_learr"));

    // The tolerance admits a coefficient of 0.9999995, since the distance 5e-7 is below 1e-6, and
    // refuses 1.000001, since the distance 1e-6 is not below it.
    Ref zero = rt::from(0L), one = rt::from(1L), tolerance = rt::from(1e-6);
    // The first pass checks every element before anything is built, and returns (None, None) at
    // the first element that is not a single term with coefficient 1.
    Ref elements = Ref::steal(PyObject_GetIter(learr.attr(RT_STR("flat")).get()));
    while (PyObject *e = PyIter_Next(elements.get())) {
        Ref le = Ref::steal(e);
        // Exactly one term is required, so an element with no terms, only a constant, is refused
        // too.
        if (rt::compare(le.call_method(RT_STR("size")), one, Py_NE).truth()) return none_pair().release();
        // getCoeff(0) is the coefficient of the element's first and only term.
        Ref diff = Ref::steal(PyNumber_Subtract(le.call_method(RT_STR("getCoeff"), zero).get(), one.get()));
        Ref distance = Ref::steal(PyNumber_Absolute(diff.get()));
        if (rt::compare(distance, tolerance, Py_GE).truth()) return none_pair().release();
    }
    // PyIter_Next returns NULL both at the end and on error; only a set exception is raised.
    if (PyErr_Occurred()) rt::raise();

    // The variables, one per element, in an object array of the expression's shape.
    Ref vars = numpy.attr(RT_STR("empty")).call_kw(RT_KWNAMES("dtype"), learr.attr(RT_STR("shape")), RT_STR("O"));
    // A new iterator is needed because the first was exhausted; flat walks in C order, matching
    // NPY_CORDER in the fill iterator, so element k fills cell k.
    elements = Ref::steal(PyObject_GetIter(learr.attr(RT_STR("flat")).get()));
    // REFS_OK is required for an object array, EXTERNAL_LOOP hands cells over in chunks of n, and
    // ZEROSIZE_OK lets an empty expression give an empty MVar.
    rt::NdIter fill({{vars.get(), NPY_ITER_WRITEONLY}}, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK,
                    NPY_CORDER);
    fill.for_each_cells<PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> cells) {
        for (Py_ssize_t i = 0; i < n; i++) {
            // If flat ends before the cells do, the array changed between the two passes; the
            // RuntimeError below reports it.
            Ref le = Ref::steal_or_null(PyIter_Next(elements.get()));
            if (!le) {
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "expression array changed size during iteration");
                rt::raise();
            }
            // getVar(0) is the variable of the single term; cells.set takes the new reference.
            cells.set(i, le.call_method(RT_STR("getVar"), zero).release());
        }
    });
    Ref mvar = RT_GLOBAL(g_globals, "MVar")(vars);
    // The values are the negated constants, so for an element x - 3 the pair is x with value 3.
    Ref values = Ref::steal(PyNumber_Negative(mle.call_method(RT_STR("getConstant")).get()));
    // PyTuple_Pack takes its own references, so the local Refs can release theirs.
    return PyTuple_Pack(2, mvar.get(), values.get());
}

// ---------------------------------------------------------------- column data

// Negative indices would silently pick another column's entry (Python's indexing from the
// end), so a pending or removed variable is refused as the index functions refuse it.
void require_var_in_model(const Ref &cindex) {
    // Called with the raw __cindex__ result, before it is used as an index.
    if (rt::compare(cindex, rt::from(0L), Py_LT).truth()) raise_not_in_model("Variable not in model");
}

// For a variable with cindex 4, the result is coldata[4].
Ref column_entry(const Ref &coldata, const Ref &var) {
    Ref cindex = var.call_method(RT_STR("__cindex__"));
    require_var_in_model(cindex);
    return coldata.item(cindex);
}

// For an MVar every index is checked through any() on _idxarr < 0; other objects go straight to
// _indexed_data without this check.
Ref indexed_data(const Ref &obj, const Ref &coldata, const Ref &dtype) {
    if (obj.isinstance(RT_GLOBAL(g_globals, "MVar"))) {
        Ref below = rt::compare(obj.call_method(RT_STR("_idxarr")), rt::from(0L), Py_LT);
        if (below.call_method(RT_STR("any")).truth()) raise_not_in_model("Variable not in model");
    }
    return obj.call_method(RT_STR("_indexed_data"), coldata, dtype);
}

// _map_coldata_to_vars(coldata, v, dtype=None)
PyObject *buildaux__map_coldata_to_vars(const Args &a) {
    // dtype (None by default) only reaches _indexed_data; a single Var ignores it.
    Ref coldata = Ref::borrow(a[0]), v = Ref::borrow(a[1]), dtype = Ref::borrow(a[2]);
    if (v.isinstance(RT_GLOBAL(g_globals, "Var"))) return column_entry(coldata, v).release();
    if (v.isinstance(RT_GLOBAL(g_globals, "MVar"))) return indexed_data(v, coldata, dtype).release();

    // PyDict_Check also accepts dict subclasses; for those the values are listed and the keys are
    // paired back afterwards.
    bool is_dict = PyDict_Check(v.get());
    // A non-dict v is used as given, so it must support len, item(0) and iteration.
    Ref objlist = is_dict ? Ref::steal(PySequence_List(v.call_method(RT_STR("values")).get())) : v;
    Ref retvals = Ref::steal(PyList_New(0));
    if (objlist.len() != 0) {
        bool of_vars = objlist.item(rt::from(0L)).isinstance(RT_GLOBAL(g_globals, "Var"));  // only the first decides
        Ref objs = Ref::steal(PyObject_GetIter(objlist.get()));
        while (PyObject *o = PyIter_Next(objs.get())) {
            Ref obj = Ref::steal(o);
            // Entries are appended in iteration order, so retvals lines up with v or with
            // v.values().
            Ref entry = of_vars ? column_entry(coldata, obj) : indexed_data(obj, coldata, dtype);
            rt::check(PyList_Append(retvals.get(), entry.get()));
        }
        if (PyErr_Occurred()) rt::raise();
    }
    // A non-dict input gives a plain list in the same order as v.
    if (!is_dict) return retvals.release();
    // zip(keys, retvals) relies on keys() and values() of an unchanged dict iterating in the same
    // order; the pairs become a tupledict.
    Ref pairs = Ref::borrow((PyObject *)&PyZip_Type)(v.call_method(RT_STR("keys")), retvals);
    return RT_GLOBAL(g_globals, "tupledict")(pairs).release();
}

// ---------------------------------------------------------------- names

// The index text of _indexname inside its TypeError guard: str(index) for a string index,
// else the elements' str joined by ",". An empty Ref means a Python error is set.
Ref index_text(const Ref &index) {
    Ref isstr_fn = RT_GLOBAL(g_globals, "_isstr");
    // Errors here are returned as an empty Ref rather than raised, so _indexname can catch only
    // TypeError.
    Ref isstr = Ref::steal_or_null(PyObject_CallOneArg(isstr_fn.get(), index.get()));
    if (!isstr) return isstr;
    int is = PyObject_IsTrue(isstr.get());
    if (is < 0) return Ref();
    // A string index is used whole: "ab" gives "ab", not "a,b".
    if (is) return Ref::steal_or_null(PyObject_Str(index.get()));
    Ref parts = Ref::steal_or_null(PyList_New(0));
    Ref it = parts ? Ref::steal_or_null(PyObject_GetIter(index.get())) : Ref();
    if (!it) return Ref();
    // Each element goes through str(), so (1, 'a') gives "1,a".
    while (PyObject *e = PyIter_Next(it.get())) {
        Ref part = Ref::steal_or_null(PyObject_Str(e));
        Py_DECREF(e);
        if (!part || PyList_Append(parts.get(), part.get()) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    return Ref::steal_or_null(PyUnicode_Join(RT_STR(","), parts.get()));
}

// _indexname(name, index)
PyObject *buildaux__indexname(const Args &a) {
    Ref name = Ref::borrow(a[0]), index = Ref::borrow(a[1]);
    // A falsy name such as "" or None gives "" without reading the index.
    if (!name.truth()) return PyUnicode_FromStringAndSize("", 0);
    Ref istr = index_text(index);
    if (!istr) {
        // Only a TypeError, such as iterating the int 5, falls back to str(index), giving "x[5]";
        // any other error propagates.
        if (!rt::catch_if(PyExc_TypeError)) rt::raise();
        istr = Ref::steal(PyObject_Str(index.get()));
    }
    Ref sname = Ref::steal(PyObject_Str(name.get()));
    // With name "x" and index (1, 2), the result is "x[1,2]".
    return PyUnicode_FromFormat("%U[%U]", sname.get(), istr.get());
}

// A shape extent or the largest one as a C int, as range() and a 32-bit int take it.
long long as_index(PyObject *o) {
    // PyNumber_Index accepts ints and objects with __index__, such as numpy integers; a float
    // raises TypeError.
    Ref i = Ref::steal(PyNumber_Index(o));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) rt::raise();
    // Overflow is clamped instead of raised, so callers can compare against their own limits.
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return v;
}

// _nd_indexed_names(prefix, shape)
PyObject *buildaux__nd_indexed_names(const Args &a) {
    Ref numpy = rt::np();
    Ref prefix = Ref::borrow(a[0]), shape = Ref::borrow(a[1]);
    // Only an empty tuple compares equal here; shape () gives the one-element list [prefix], with
    // the prefix object itself and not its text.
    if (rt::equal(shape, Ref::steal(PyTuple_New(0)))) return Py_BuildValue("[O]", prefix.get());

    static PyObject *builtins;
    // The largest extent, read through builtins.max, sets n for the single-axis case; an empty
    // shape never gets here.
    Ref largest = Ref::borrow(rt::lazy_import(&builtins, "builtins")).attr(RT_STR("max"))(shape);
    long long n64 = as_index(largest.get());
    // Only the largest extent is checked against the 32-bit range.
    if (n64 > INT32_MAX || n64 < INT32_MIN) rt::raise(PyExc_OverflowError, "value too large to convert to int");
    const long n = (long)n64;

    // At most one extent above 1: the names differ only in one position.
    if (rt::equal(numpy.attr(RT_STR("prod"))(shape), rt::from(n))) {
        Ref npos = numpy.attr(RT_STR("argmax"))(shape);
        Ref idxpre = Ref::steal(PyNumber_Multiply(rt::from("0,").get(), npos.get()));
        // after = len(shape) - npos - 1, the number of positions after the varying one.
        Ref after = Ref::steal(PyNumber_Subtract(rt::from_ssize(shape.len()).get(), npos.get()));
        after = Ref::steal(PyNumber_Subtract(after.get(), rt::from(1L).get()));
        Ref idxpost = Ref::steal(PyNumber_Multiply(rt::from(",0").get(), after.get()));
        // The list is preallocated with n slots, each set below before it is returned; n <= 0, as
        // for shape (0,), gives an empty list.
        Ref idxnames = Ref::steal(PyList_New(n > 0 ? n : 0));
        if (n <= 0) return idxnames.release();
        // Everything before the varying digits, for example "x[0,"; only the digits change from
        // name to name.
        Ref head = str_concat(str_concat(format(prefix.get(), ""), rt::from("[")), format(idxpre.get(), ""));
        Ref tail = str_concat(format(idxpost.get(), ""), rt::from("]"));
        char digits[24];
        for (long i = 0; i < n; i++) {
            // 24 bytes hold any long in decimal with its sign and terminator.
            int len = snprintf(digits, sizeof digits, "%ld", i);
            // SET_ITEM steals the new string into the empty slot of the preallocated list.
            PyList_SET_ITEM(idxnames.get(), i, concat_name(head.get(), std::string(digits, (size_t)len), tail.get()).release());
        }
        return idxnames.release();
    }

    // Every index tuple of the extents, the last position varying fastest.
    std::vector<long long> extents;
    Ref dims = Ref::steal(PyObject_GetIter(shape.get()));
    while (PyObject *d = PyIter_Next(dims.get())) {
        Ref dim = Ref::steal(d);
        long long e = as_index(dim.get());
        // An extent beyond long long is an OverflowError; negative extents are clamped to 0 and so
        // make the product empty.
        if (e == LLONG_MAX) rt::raise(PyExc_OverflowError, "Python int too large to convert to C long");
        extents.push_back(e > 0 ? e : 0);
    }
    if (PyErr_Occurred()) rt::raise();
    // Any zero extent makes total 0; a product beyond Py_ssize_t is reported as MemoryError before
    // anything is allocated.
    Py_ssize_t total = 1;
    for (long long e : extents) {
        if (e == 0) total = 0;
        else if (total > PY_SSIZE_T_MAX / (Py_ssize_t)e) return PyErr_NoMemory();
        else total *= (Py_ssize_t)e;
    }
    Ref idxnames = Ref::steal(PyList_New(total));
    if (total == 0) return idxnames.release();
    // Here the prefix is formatted with spec "s", unlike the "" of the single-axis case.
    Ref head = str_concat(format(prefix.get(), "s"), rt::from("["));
    Ref tail = rt::from("]");
    // An odometer of positions, starting at all zeros.
    std::vector<long long> tup(extents.size(), 0);
    std::string idxstr;
    char digits[24];
    // Shape (2, 3) gives x[0,0], x[0,1], x[0,2], x[1,0], x[1,1], x[1,2].
    for (Py_ssize_t k = 0; k < total; k++) {
        idxstr.clear();
        for (size_t p = 0; p < tup.size(); p++) {
            int len = snprintf(digits, sizeof digits, "%lld", tup[p]);
            if (p) idxstr += ',';
            idxstr.append(digits, (size_t)len);
        }
        PyList_SET_ITEM(idxnames.get(), k, concat_name(head.get(), idxstr, tail.get()).release());
        // Steps the last position and carries leftward; after the final key every position wraps
        // to 0, and the k bound ends the loop.
        for (size_t p = tup.size(); p-- > 0;) {
            if (++tup[p] < extents[p]) break;
            tup[p] = 0;
        }
    }
    return idxnames.release();
}

// simplify_tuple(tup)
PyObject *buildaux_simplify_tuple(const Args &a) {
    Ref tup = Ref::borrow(a[0]);
    // Any object of length 1 gives its item 0; other lengths, including 0, return the argument
    // unchanged.
    if (tup.len() == 1) return tup.item(rt::from(0L)).release();
    return tup.release();
}

// ---------------------------------------------------------------- instruction arguments

// The generator of _instruction_argvals: lazy, finished once exhausted or failed, and refusing
// a step from inside its own step, as a generator does.
struct ArgvalsIterator {
    PyObject_HEAD
    PyObject *code;          // the argument, until the first step asks dis for its instructions
    PyObject *instructions;  // iterator over dis.get_instructions(code)
    // Non-null only while the elements of a tuple argval are being yielded.
    PyObject *pending;       // iterator over the tuple argument being yielded from
    // running refuses reentry during a step; finished makes each later call end at once.
    bool running, finished;
};
// Created once in buildaux_body and never released, so a second module load reuses it.
PyTypeObject *g_argvals_type;  // process lifetime

// Drops every reference, so a finished iterator keeps nothing alive.
void argvals_finish(ArgvalsIterator *it) {
    it->finished = true;
    Py_CLEAR(it->code);
    Py_CLEAR(it->instructions);
    Py_CLEAR(it->pending);
}

// Returns a new reference to the next value, or nullptr: with no exception set that means the end;
// errors are thrown as C++ exceptions.
PyObject *argvals_step(ArgvalsIterator *it) {
    for (;;) {
        // Tuple elements are drained first, in order and of any type, so a pair argval ('a', 'b')
        // yields 'a' then 'b'.
        if (it->pending) {
            if (PyObject *v = PyIter_Next(it->pending)) return v;
            if (PyErr_Occurred()) rt::raise();
            Py_CLEAR(it->pending);
        }
        if (!it->instructions) {
            // Both fields can be null before the end only after argvals_clear has run.
            if (!it->code) return nullptr;  // cleared by the collector
            Ref instructions = RT_GLOBAL(g_globals, "dis").attr(RT_STR("get_instructions"))(it->code);
            it->instructions = rt::check(PyObject_GetIter(instructions.get()));
            // The code is released once the instruction iterator holds what it needs.
            Py_CLEAR(it->code);
        }
        PyObject *next = PyIter_Next(it->instructions);
        if (!next) {
            if (PyErr_Occurred()) rt::raise();
            return nullptr;
        }
        Ref instruction = Ref::steal(next);
        Ref opname = instruction.attr(RT_STR("opname"));
        if (rt::equal(opname, Ref::borrow(RT_STR(kSkippedOpname)))) continue;
        Ref argval = instruction.attr(RT_STR("argval"));
        // Tuple argvals are queued and str argvals yielded; every other argval, such as ints or
        // None, is skipped by looping again.
        if (PyTuple_Check(argval.get())) {
            it->pending = rt::check(PyObject_GetIter(argval.get()));
        } else if (PyUnicode_Check(argval.get())) {
            return argval.release();
        }
    }
}

// This is the tp_iternext slot: NULL with no exception set is taken as StopIteration.
PyObject *argvals_next(PyObject *self) {
    auto *it = (ArgvalsIterator *)self;
    // A step reached again from inside itself gets ValueError, and the outer step's state is left
    // as it was, since the check comes first.
    if (it->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    if (it->finished) return nullptr;
    it->running = true;
    PyObject *r = nullptr;
    // C++ exceptions must not cross into the interpreter; after rt::PyErr the Python exception is
    // already set and r stays null.
    try {
        r = argvals_step(it);
    } catch (const rt::PyErr &) {
    } catch (const std::bad_alloc &) {
        // bad_alloc becomes a Python MemoryError.
        PyErr_NoMemory();
    }
    it->running = false;
    // Both the end and an error finish the iterator, so after raising it only stops, as a
    // generator does.
    if (!r) argvals_finish(it);
    return r;
}

int argvals_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *it = (ArgvalsIterator *)self;
    // Instances of a heap type hold a reference to their type, so the type is visited too.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(it->code);
    Py_VISIT(it->instructions);
    Py_VISIT(it->pending);
    return 0;
}

int argvals_clear(PyObject *self) {
    auto *it = (ArgvalsIterator *)self;
    Py_CLEAR(it->code);
    Py_CLEAR(it->instructions);
    Py_CLEAR(it->pending);
    return 0;
}

void argvals_dealloc(PyObject *self) {
    // The type is saved before the object is freed and released last, balancing the reference each
    // instance holds.
    PyTypeObject *type = Py_TYPE(self);
    // Untracked before clearing, so the collector never sees a half-cleared object.
    PyObject_GC_UnTrack(self);
    argvals_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyType_Slot g_argvals_slots[] = {
    {Py_tp_dealloc, (void *)argvals_dealloc}, {Py_tp_traverse, (void *)argvals_traverse},
    {Py_tp_clear, (void *)argvals_clear},     {Py_tp_iter, (void *)PyObject_SelfIter},
    {Py_tp_iternext, (void *)argvals_next},   {0, nullptr}};
// DISALLOW_INSTANTIATION keeps Python code from calling the type; instances come only from
// _instruction_argvals.
PyType_Spec g_argvals_spec{"quovrapy._buildaux.instruction_argvals_iterator", sizeof(ArgvalsIterator), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           g_argvals_slots};

// _instruction_argvals(c)
PyObject *buildaux__instruction_argvals(const Args &a) {
    // PyObject_GC_New leaves the fields uninitialised; every one is set before tracking.
    auto *it = PyObject_GC_New(ArgvalsIterator, g_argvals_type);
    if (!it) return nullptr;
    Py_INCREF(a[0]);
    it->code = a[0];
    it->instructions = it->pending = nullptr;
    it->running = it->finished = false;
    // Tracked only after all fields are set, so argvals_traverse never reads garbage.
    PyObject_GC_Track((PyObject *)it);
    return (PyObject *)it;
}

// ---------------------------------------------------------------- generator-expression keys

// The key of a generator expression with at most one variable name: f.f_locals[myvars[0]].
PyObject *genexpr_key_single(const Args &a) {
    // The closure is (frame, names) from _genexpr_key; f_locals is read at each call, so the key
    // reflects the current iteration.
    Ref f = Ref::borrow(PyTuple_GET_ITEM(a.func->closure, 0)), myvars = Ref::borrow(PyTuple_GET_ITEM(a.func->closure, 1));
    Ref locals = f.attr(RT_STR("f_locals"));
    return locals.item(myvars.at(0)).release();
}

// simplify_tuple of the values of the bound variables of varorder, read from one fresh
// f.f_locals; a name not bound yet is left out.
PyObject *genexpr_key_tuple(const Args &a) {
    // varorder is the list of names in their first-occurrence order, built by _genexpr_key.
    Ref f = Ref::borrow(PyTuple_GET_ITEM(a.func->closure, 0)), varorder = Ref::borrow(PyTuple_GET_ITEM(a.func->closure, 1));
    Ref simplify = RT_GLOBAL(g_globals, "simplify_tuple");
    Ref locals = f.attr(RT_STR("f_locals"));
    // An exact dict allows a lookup where a missing name is not an error; any other mapping is
    // tested with `in` before it is indexed.
    bool exact_dict = PyDict_CheckExact(locals.get());
    Ref values = Ref::steal(PyList_New(0));
    Ref names = Ref::steal(PyObject_GetIter(varorder.get()));
    while (PyObject *n = PyIter_Next(names.get())) {
        Ref name = Ref::steal(n);
        Ref value;
        if (exact_dict) {
            value = Ref::borrow(PyDict_GetItemWithError(locals.get(), name.get()));
            if (!value && PyErr_Occurred()) rt::raise();
        } else if (rt::check(PySequence_Contains(locals.get(), name.get()))) {
            value = locals.item(name);
        }
        // Unbound names are skipped: with varorder [i, j] and only i bound, the key is i's value
        // alone, after simplify_tuple.
        if (value) rt::check(PyList_Append(values.get(), value.get()));
    }
    if (PyErr_Occurred()) rt::raise();
    // One bound value gives that value itself, several give a tuple, and none gives ().
    return simplify(Ref::steal(PyList_AsTuple(values.get()))).release();
}

rt::FuncDef g_key_single_def{"<lambda>", "", genexpr_key_single};
rt::FuncDef g_key_tuple_def{"<lambda>", "", genexpr_key_tuple};

// _genexpr_key(x)
PyObject *buildaux__genexpr_key(const Args &a) {
    // The check comes first, so an unlisted interpreter fails before gi_frame is read.
    require_known_instruction_set();
    Ref f = Ref::borrow(a[0]).attr(RT_STR("gi_frame"));
    Ref c = f.attr(RT_STR("f_code"));
    Ref cellvars = c.attr(RT_STR("co_cellvars"));
    // co_varnames[1:] drops the first local, the implicit iterator argument of a generator
    // expression.
    Ref varnames = Ref::steal(PySequence_GetSlice(c.attr(RT_STR("co_varnames")).get(), 1, PY_SSIZE_T_MAX));
    // Cell variables come first, then the other locals; (v for i in a for j in b) gives ('i',
    // 'j').
    Ref myvars = Ref::steal(PyNumber_Add(cellvars.get(), varnames.get()));
    const char *qualname = "_genexpr_key.<locals>.<lambda>";
    // With fewer than two names, the key is that one local, and no instruction scan is needed.
    if (myvars.len() < 2) {
        Ref closure = rt::tuple({f.get(), myvars.get()});
        return rt::make_closure(&g_key_single_def, g_module_name, qualname, closure.get());
    }
    Ref varorder = Ref::steal(PyList_New(0));
    // A set of the candidates, each removed once recorded, so every name is kept only at its first
    // occurrence.
    Ref candidates = Ref::steal(PySet_New(myvars.get()));
    Ref argvals = Ref::steal(PyObject_GetIter(RT_GLOBAL(g_globals, "_instruction_argvals")(c).get()));
    while (PyObject *v = PyIter_Next(argvals.get())) {
        Ref name = Ref::steal(v);
        // Names are kept in the order their first load or store appears in the code, not in the
        // order of myvars.
        if (rt::check(PySet_Contains(candidates.get(), name.get()))) {
            rt::check(PyList_Append(varorder.get(), name.get()));
            rt::check(PySet_Discard(candidates.get(), name.get()));
        }
    }
    if (PyErr_Occurred()) rt::raise();
    // The closure keeps the frame alive for as long as the key function exists.
    Ref closure = rt::tuple({f.get(), varorder.get()});
    return rt::make_closure(&g_key_tuple_def, g_module_name, qualname, closure.get());
}

// ---------------------------------------------------------------- keyword broadcasting

// The keys of several index sets: for each combination of itertools.product, the tuple of its
// components, an exact tuple contributing its elements.
Ref product_keys(const std::vector<Ref> &sets) {
    std::vector<Ref> pools;
    // Each set is read once into a tuple, so one-shot iterables work and positions can be indexed
    // directly.
    for (const Ref &s : sets) pools.push_back(Ref::steal(PySequence_Tuple(s.get())));
    Py_ssize_t total = 1;
    for (const Ref &p : pools) {
        Py_ssize_t len = PyTuple_GET_SIZE(p.get());
        // An empty set makes the whole product empty; a product beyond Py_ssize_t is a
        // MemoryError.
        if (len == 0) total = 0;
        else if (total > PY_SSIZE_T_MAX / len) {
            PyErr_NoMemory();
            rt::raise();
        }
        else total *= len;
    }
    rt::GcPause pause;  // one new tuple per key
    Ref index = Ref::steal(PyList_New(total));
    std::vector<Py_ssize_t> pos(pools.size(), 0);
    for (Py_ssize_t k = 0; k < total; k++) {
        // A first pass sizes the key exactly; tuple subclasses, failing CheckExact, count as one
        // component.
        Py_ssize_t width = 0;
        for (size_t p = 0; p < pools.size(); p++) {
            PyObject *c = PyTuple_GET_ITEM(pools[p].get(), pos[p]);
            width += PyTuple_CheckExact(c) ? PyTuple_GET_SIZE(c) : 1;
        }
        // PyTuple_New leaves empty slots; each is filled below before the key is released into the
        // list.
        Ref key = Ref::steal(PyTuple_New(width));
        Py_ssize_t w = 0;
        for (size_t p = 0; p < pools.size(); p++) {
            PyObject *c = PyTuple_GET_ITEM(pools[p].get(), pos[p]);
            if (PyTuple_CheckExact(c)) {
                for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(c); j++) {
                    Py_INCREF(PyTuple_GET_ITEM(c, j));
                    PyTuple_SET_ITEM(key.get(), w++, PyTuple_GET_ITEM(c, j));
                }
            } else {
                Py_INCREF(c);
                PyTuple_SET_ITEM(key.get(), w++, c);
            }
        }
        PyList_SET_ITEM(index.get(), k, key.release());
        // The same odometer as in _nd_indexed_names; the last set varies fastest, matching
        // itertools.product.
        for (size_t p = pools.size(); p-- > 0;) {
            if (++pos[p] < PyTuple_GET_SIZE(pools[p].get())) break;
            pos[p] = 0;
        }
    }
    return index;
}

// _listify.__init__(self, *indexes, **kwargs)
PyObject *listify___init__(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    std::vector<Ref> sets;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a.varargs); i++) {
        Ref ix = Ref::borrow(PyTuple_GET_ITEM(a.varargs, i));
        // Only an exact int becomes range(n), so _listify(2, ['a']) gives keys (0,'a'), (1,'a'); a
        // bool stays as it is.
        if (Py_IS_TYPE(ix.get(), &PyLong_Type)) ix = Ref::borrow((PyObject *)&PyRange_Type)(ix);
        sets.push_back(ix);
    }
    Ref index;
    // Two or more sets give the product; a single set gives the list of its elements, unwrapped
    // and unspliced.
    if (sets.size() >= 2) {
        index = product_keys(sets);
    } else {
        // No positional indexes raises the same IndexError that indexing an empty tuple would.
        if (sets.empty()) rt::raise(PyExc_IndexError, "list index out of range");
        index = Ref::steal(PySequence_List(sets[0].get()));
    }
    self.setattr(RT_STR("index"), index);
    self.setattr(RT_STR("kwargs"), a.varkw);
    // len is stored as an int attribute and used by repeated to size broadcast lists.
    self.setattr(RT_STR("len"), rt::from_ssize(index.len()));
    Py_RETURN_NONE;
}

// Step 2 of flatten, under its TypeError guard: x, flatten(w), or an empty Ref with the error set.
Ref flatten_one_level(const Ref &self, const Ref &x) {
    // One level of flattening: w concatenates the items of each element of x.
    Ref w = Ref::steal_or_null(PyList_New(0));
    Ref outer = w ? Ref::steal_or_null(PyObject_GetIter(x.get())) : Ref();
    if (!outer) return Ref();
    while (PyObject *e = PyIter_Next(outer.get())) {
        Ref inner = Ref::steal_or_null(PyObject_GetIter(e));
        Py_DECREF(e);
        if (!inner) return Ref();
        while (PyObject *item = PyIter_Next(inner.get())) {
            int r = PyList_Append(w.get(), item);
            Py_DECREF(item);
            if (r < 0) return Ref();
        }
        if (PyErr_Occurred()) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    // Flattening stops when a level changes nothing: [[1, [2]]] becomes [1, [2]], whose next level
    // fails on the 1 with TypeError, so [1, [2]] is the result.
    Ref same = Ref::steal_or_null(PyObject_RichCompare(w.get(), x.get(), Py_EQ));
    int is_same = same ? PyObject_IsTrue(same.get()) : -1;
    if (is_same < 0) return Ref();
    if (is_same) return x;
    // The recursion goes through the method, so an override of flatten on the instance's class is
    // used.
    return Ref::steal_or_null(PyObject_CallMethodOneArg(self.get(), RT_STR("flatten"), w.get()));
}

// _listify.flatten(self, x)
PyObject *listify_flatten(const Args &a) {
    Ref self = Ref::borrow(a[0]), x = Ref::borrow(a[1]);
    Ref elements = Ref::steal(PyObject_GetIter(x.get()));
    // Any str element returns x unchanged, so ['a', [1]] is not flattened.
    while (PyObject *e = PyIter_Next(elements.get())) {
        bool is_str = PyUnicode_Check(e);
        Py_DECREF(e);
        if (is_str) return x.release();
    }
    if (PyErr_Occurred()) rt::raise();
    Ref flat = flatten_one_level(self, x);
    if (flat) return flat.release();
    // Only a TypeError, such as from a non-iterable element, means x is already flat; other errors
    // propagate.
    if (!rt::catch_if(PyExc_TypeError)) rt::raise();
    return x.release();
}

// [val] * self.len
Ref repeated(const Ref &self, const Ref &val) {
    // The same object is repeated self.len times: val 0 with len 3 gives [0, 0, 0].
    Ref one = Ref::steal(PyList_New(1));
    PyList_SET_ITEM(one.get(), 0, val.new_ref());
    return Ref::steal(PyNumber_Multiply(one.get(), self.attr(RT_STR("len")).get()));
}

// _listify.listify(self, arg, default)
PyObject *listify_listify(const Args &a) {
    Ref self = Ref::borrow(a[0]), arg = Ref::borrow(a[1]), dflt = Ref::borrow(a[2]);
    // The keyword is looked up by name; an absent keyword takes the default.
    Ref val = self.attr(RT_STR("kwargs")).call_method(RT_STR("get"), arg, dflt);
    // A dict maps per key in index order, with missing keys taking the default: index [0, 1, 2],
    // {1: 5} and default 0 give [0, 5, 0].
    if (PyDict_Check(val.get())) {
        Ref values = Ref::steal(PyList_New(0));
        Ref keys = Ref::steal(PyObject_GetIter(self.attr(RT_STR("index")).get()));
        while (PyObject *k = PyIter_Next(keys.get())) {
            Ref key = Ref::steal(k);
            Ref value;
            // An exact dict is read directly; subclasses go through their own get.
            if (PyDict_CheckExact(val.get())) {
                value = Ref::borrow(PyDict_GetItemWithError(val.get(), key.get()));
                if (!value && PyErr_Occurred()) rt::raise();
                if (!value) value = dflt;
            } else {
                value = val.call_method(RT_STR("get"), key, dflt);
            }
            rt::check(PyList_Append(values.get(), value.get()));
        }
        if (PyErr_Occurred()) rt::raise();
        return values.release();
    }
    // A str is a scalar here and is repeated, not iterated.
    if (PyUnicode_Check(val.get())) return repeated(self, val).release();
    // Other iterables are listed and flattened; their length is not compared with self.len.
    if (val.isinstance(RT_GLOBAL(g_globals, "Iterable")))
        return self.call_method(RT_STR("flatten"), Ref::steal(PySequence_List(val.get()))).release();
    return repeated(self, val).release();
}

rt::MemberDef g_listify_members[] = {
    {rt::Kind::Method, {"__init__", "self, *indexes, **kwargs", listify___init__}},
    {rt::Kind::Method, {"flatten", "self, x", listify_flatten}},
    {rt::Kind::Method, {"listify", "self, arg, default", listify_listify}},
};

// ---------------------------------------------------------------- index bit masks

// _wheres_bitvector(wheres): functools.reduce(operator.or_, (1 << w for w in wheres), 0)
PyObject *buildaux__wheres_bitvector(const Args &a) {
    // Each w sets bit w: wheres [0, 3] give 1 | 8 = 9, and an empty iterable gives 0.
    Ref mask = rt::from(0L), one = rt::from(1L);
    Ref wheres = Ref::steal(PyObject_GetIter(a[0]));
    while (PyObject *w = PyIter_Next(wheres.get())) {
        Ref where = Ref::steal(w);
        Ref bit = Ref::steal(PyNumber_Lshift(one.get(), where.get()));
        mask = Ref::steal(PyNumber_Or(mask.get(), bit.get()));
    }
    if (PyErr_Occurred()) rt::raise();
    return mask.release();
}

// ---------------------------------------------------------------- the module

rt::FuncDef g_functions[] = {
    {"_simpleexpr", "arg", buildaux__simpleexpr},
    {"_extract_varlike_cindex", "source, model=None", buildaux__extract_varlike_cindex},
    {"_extract_constrlike_cindex", "source, model=None", buildaux__extract_constrlike_cindex},
    {"_extract_qconstrlike_cindex", "source, model=None", buildaux__extract_qconstrlike_cindex},
    {"_extract_genconstrlike_cindex", "source, model=None", buildaux__extract_genconstrlike_cindex},
    {"_extract_soslike_cindex", "source, model=None", buildaux__extract_soslike_cindex},
    {"_convert_mle_to_predvar_predval", "mle", buildaux__convert_mle_to_predvar_predval},
    {"_indexname", "name, index", buildaux__indexname},
    {"simplify_tuple", "tup", buildaux_simplify_tuple},
    {"_instruction_argvals", "c", buildaux__instruction_argvals},
    {"_genexpr_key", "x", buildaux__genexpr_key},
    {"_nd_indexed_names", "prefix, shape", buildaux__nd_indexed_names},
    {"_map_coldata_to_vars", "coldata, v, dtype=None", buildaux__map_coldata_to_vars},
};
// Kept apart from g_functions so it is bound after the _listify class, in definition order.
rt::FuncDef g_wheres_bitvector{"_wheres_bitvector", "wheres", buildaux__wheres_bitvector};

void bind_module(PyObject *m, const char *name) {
    // Imports the module and binds it under the same name; a failed import raises.
    rt::bind(m, name, Ref::steal(PyImport_ImportModule(name)).get());
}

void buildaux_body(PyObject *m) {
    // Must come first: every RT_GLOBAL lookup goes through the attached module.
    g_globals.attach(m);
    if (!g_module_name) g_module_name = rt::check(PyModule_GetNameObject(m));  // kept for the process
    rt::check(PyObject_SetAttrString(m, "__doc__", rt::from(kModuleDoc).get()));

    // C-level bindings, before any Python-level import.
    g_linexpr = rt::import_type("quovrapy._nucleus", "LinExpr", QUOVRAPY_LINEXPR_MINSIZE);
    g_quadexpr = rt::import_type("quovrapy._nucleus", "QuadExpr", QUOVRAPY_QUADEXPR_MINSIZE);

    // Python-level imports, in namespace order.
    for (const char *name : {"dis", "functools", "itertools", "operator"}) bind_module(m, name);
    rt::import_from(m, "collections.abc", {"Iterable"});
    rt::import_from(m, "quovrapy._nucleus",
                    {"Constr", "QuovraError", "QConstr", "Var", "SOS", "GenConstr", "_isscalar", "tupledict"});
    rt::import_from(m, "quovrapy._qvr", {"QVR"});
    rt::import_from(m, "quovrapy._tensorkit", {"MConstr", "MLinExpr", "MQConstr", "MQuadExpr", "MVar", "MGenConstr"});
    rt::import_from(m, "quovrapy._auxfns", {"_isstr"});

    // The iterator type is created on the first load only and reused by later loads.
    if (!g_argvals_type) g_argvals_type = (PyTypeObject *)rt::check(PyType_FromSpec(&g_argvals_spec));

    // Functions, the class and the bit mask, in definition order.
    rt::bind_functions(m, g_functions);
    Ref bases = rt::tuple({(PyObject *)&PyBaseObject_Type});
    // _listify is built with object as its only base and the three methods in g_listify_members.
    Ref listify = rt::build_class(g_module_name, "_listify", bases.get(), nullptr, {}, g_listify_members);
    rt::bind(m, "_listify", listify.get());
    rt::bind_function(m, g_wheres_bitvector);
}

}  // namespace

// Ties the module name _buildaux to buildaux_body, which fills in the module when it is loaded.
QUOVRAPY_MODULE(_buildaux, buildaux_body)
