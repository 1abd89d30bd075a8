// pyops.cpp - Python statement semantics for the member bodies.
#include "tensorkit/kernels/pyops.h"

#include "runtime/ndarray.h"
#include "tensorkit/kernels/cellloops.h"
#include "tensorkit/kernels/sparseclasses.h"

#include <algorithm>
#include <iterator>
#include <vector>

using rt::Ref;

namespace tk {

bool exit_with_error(PyObject *exit) {
    CaughtError caught;
    PyObject *args[] = {caught.type_or_none(), caught.value_or_none(), caught.traceback_or_none()};
    PyObject *r = PyObject_Vectorcall(exit, args, 3, nullptr);
    int suppress = r ? PyObject_IsTrue(r) : -1;
    Py_XDECREF(r);
    if (suppress < 0) {  // the error of __exit__ replaces the first one, which becomes its context
        caught.chain_pending();
        return false;
    }
    if (!suppress) caught.restore();
    return suppress != 0;
}

Ref format_text(const char *prefix, PyObject *o, const char *suffix) {
    Ref text = Ref::steal(PyObject_Format(o, nullptr));
    return Ref::steal(PyUnicode_FromFormat("%s%U%s", prefix, text.get(), suffix));
}

bool equals_one(PyObject *o) {
    Ref one = rt::from(1L);
    return rt::check(PyObject_RichCompareBool(o, one.get(), Py_EQ)) != 0;
}

namespace {
// The module-level names of `Original`, in its order, and their values; kept for the process.
constexpr const char *kOriginalNames[] = {"MVar",   "MLinExpr",  "MQuadExpr",         "Var",
                                          "NLExpr", "_isscalar", "_broadcast_shapes", "_matmul_shape"};
static_assert(std::size(kOriginalNames) == (size_t)Original::Count);
std::vector<std::pair<Ref, Ref>> *originals = nullptr;
}  // namespace

void keep_module_originals() {
    originals = new std::vector<std::pair<Ref, Ref>>;
    for (const char *name : kOriginalNames) {
        Ref key = Ref::steal(PyUnicode_InternFromString(name));
        originals->emplace_back(key, g_globals.ref(key.get()));
    }
}

Ref helper(Original name, bool &own) {
    own = false;
    // Before the module body has recorded them (a call made while it runs), no name is its own.
    if (!originals) return g_globals.ref(rt::intern(kOriginalNames[(size_t)name]));
    const auto &[key, value] = (*originals)[(size_t)name];
    Ref now = g_globals.ref(key.get());
    own = now.get() == value.get();
    return now;
}

bool is_original(Original name) {
    if (!originals) return false;
    const auto &[key, value] = (*originals)[(size_t)name];
    PyObject *now = PyDict_GetItemWithError(g_globals.dict(), key.get());  // str key: runs no Python code
    if (!now) PyErr_Clear();
    return now == value.get();
}

PyObject *original(Original name) { return originals ? (*originals)[(size_t)name].second.get() : nullptr; }

bool dtype_is(const Ref &arr, DtypeTest test) {
    Ref dtype = arr.attr(RT_STR("dtype"));
    int known = test == DtypeTest::Float64 ? rt::is_float64_dtype(dtype.get()) : rt::is_integer_dtype(dtype.get());
    if (known >= 0) return known == 1;
    Ref numpy = np();
    if (test == DtypeTest::Float64) return rt::equal(dtype, numpy.attr(RT_STR("dtype"))(numpy.attr(RT_STR("float64"))));
    return numpy.attr(RT_STR("issubdtype"))(dtype, numpy.attr(RT_STR("integer"))).truth();
}

bool isscalar(PyObject *o) {
    bool own;
    Ref f = helper(Original::IsScalar, own);
    if (own) {
        if (PyFloat_CheckExact(o) || PyLong_CheckExact(o) || Py_TYPE(o) == rt::float64_type()) return true;
    }
    return f(o).truth();
}

bool issparse(PyObject *o) {
    Ref function = sp().attr(RT_STR("issparse"));
    // SciPy's own function is answered natively where the answer is certain.
    if (is_scipy_function(function.get(), "issparse")) {
        int known = known_sparse(o);
        if (known >= 0) return known == 1;
        // The matrix classes' own objects are no sparse matrices either (a name the module no
        // longer binds names no class).
        for (PyObject *name : {RT_STR("MVar"), RT_STR("MLinExpr"), RT_STR("MQuadExpr"), RT_STR("MNLExpr")}) {
            PyObject *cls = PyDict_GetItemWithError(g_globals.dict(), name);  // str key: runs no Python code
            if (!cls && PyErr_Occurred()) rt::raise();
            if (cls && (PyObject *)Py_TYPE(o) == cls) return false;
        }
    }
    return function(o).truth();
}

PyObject *operand_name(Operand kind) {
    switch (kind) {
    case Operand::Var: return RT_STR("Var");
    case Operand::LinExpr: return RT_STR("LinExpr");
    case Operand::QuadExpr: return RT_STR("QuadExpr");
    case Operand::NLExpr: return RT_STR("NLExpr");
    case Operand::MVar: return RT_STR("MVar");
    case Operand::MLinExpr: return RT_STR("MLinExpr");
    case Operand::MQuadExpr: return RT_STR("MQuadExpr");
    case Operand::MNLExpr: return RT_STR("MNLExpr");
    case Operand::MConstr: return RT_STR("MConstr");
    case Operand::MQConstr: return RT_STR("MQConstr");
    case Operand::MGenConstr: return RT_STR("MGenConstr");
    }
    rt::raise(PyExc_SystemError, "unknown operand kind");
}

bool is_named_operand(PyObject *o, Operand kind) {
    Ref cls = g_globals.ref(operand_name(kind));  // owned: isinstance may run Python code
    return Ref::borrow(o).isinstance(cls);
}

bool is_any_operand(PyObject *o, std::initializer_list<Operand> kinds) {
    for (Operand k : kinds)
        if (is_operand(o, k)) return true;
    return false;
}

Ref temp_constr(PyObject *self, const char *sense, PyObject *rhs) {
    Ref s = RT_GLOBAL(g_globals, "QVR").attr(sense);
    return RT_GLOBAL(g_globals, "TempConstr")(self, s, rhs);
}

Ref cut_before_last_comma(PyObject *text) {
    Ref comma = rt::from(",");
    Py_ssize_t len = PyUnicode_GET_LENGTH(text);
    Py_ssize_t last = PyUnicode_Find(text, comma.get(), 0, len, -1);
    if (last == -2) rt::raise();
    Py_ssize_t keep = last >= 0 ? last : (len > 0 ? len - 1 : 0);
    return Ref::steal(PyUnicode_Substring(text, 0, keep));
}

// " " + str(o): the element formatter of the representations.
static PyObject *repr_element(const rt::Args &a) {
    Ref text = Ref::steal(PyObject_Str(a[0]));
    return PyUnicode_FromFormat(" %U", text.get());
}
static rt::FuncDef repr_element_def = {"<lambda>", "o", repr_element};

Ref object_array_text(PyObject *arr, const char *formatter_qualname) {
    Ref numpy = np();
    Ref formatter = Ref::steal(PyDict_New());
    Ref f = Ref::steal(rt::make_function(&repr_element_def, module_name, formatter_qualname));
    rt::check(PyDict_SetItemString(formatter.get(), "object", f.get()));
    Ref options = numpy.attr(RT_STR("printoptions")).call_kw(RT_KWNAMES("formatter"), formatter);
    Ref text = with_block(options.get(), [&] { return Ref::steal(PyObject_Repr(arr)); });
    if (!text) rt::raise(PyExc_UnboundLocalError, "the print options swallowed the error of the element text");
    return cut_before_last_comma(text.get());
}

Ref shown_positions(PyObject *shape) {
    Shape lengths = shape_of(shape);
    if (lengths.empty()) return Ref();
    Ref options = np().attr(RT_STR("get_printoptions"))();
    Ref threshold = options.item(rt::from("threshold")), edgeitems = options.item(rt::from("edgeitems"));
    Py_ssize_t size = shape_size(lengths);
    if (!rt::compare(rt::from_ssize(size), threshold, Py_GT).truth()) return Ref();
    // NumPy's own slicing decides what the text shows (or how it fails) for an edgeitems
    // that is no index or is negative; one past the index range cuts no axis, as in NumPy.
    if (!PyIndex_Check(edgeitems.get())) return Ref();
    Py_ssize_t edge = PyNumber_AsSsize_t(edgeitems.get(), nullptr);
    if (edge == -1 && PyErr_Occurred()) rt::raise();
    if (edge < 0) return Ref();
    // The shown indices of each axis; nothing is left out unless some axis is cut.
    std::vector<std::vector<Py_ssize_t>> shown(lengths.size());
    bool cut = false;
    for (size_t k = 0; k < lengths.size(); k++) {
        Py_ssize_t n = lengths[k];
        bool summarised = edge < n - edge;  // 2 * edgeitems < n, as NumPy cuts an axis
        cut |= summarised;
        // NumPy writes the last element of a cut axis even when edgeitems is 0.
        Py_ssize_t trailing = std::max<Py_ssize_t>(edge, 1);
        for (Py_ssize_t i = 0; i < n; i++)
            if (!summarised || i < edge || i >= n - trailing) shown[k].push_back(i);
    }
    if (!cut) return Ref();
    // The grid of shown indices, in C order, as flat positions.
    std::vector<Py_ssize_t> flat{0};
    for (size_t k = 0; k < lengths.size(); k++) {
        std::vector<Py_ssize_t> next;
        next.reserve(flat.size() * shown[k].size());
        for (Py_ssize_t base : flat)
            for (Py_ssize_t i : shown[k]) next.push_back(base * lengths[k] + i);
        flat.swap(next);
    }
    Ref numpy = np();
    Ref positions = numpy.attr(RT_STR("empty"))(rt::from_ssize((Py_ssize_t)flat.size()), numpy.attr(RT_STR("intp")));
    rt::BufferView out(positions.get(), PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE);
    if (!flat.empty()) memcpy(out.data(), flat.data(), flat.size() * sizeof(Py_ssize_t));
    return positions;
}

Ref shown_array_text(PyObject *shape, PyObject *positions, PyObject *elements, const char *formatter_qualname) {
    Ref arr = new_object_array(shape);
    Ref flat = Ref::borrow(arr.get()).call_method(RT_STR("reshape"), rt::from(-1L));
    rt::check(PyObject_SetItem(flat.get(), positions, elements));
    return object_array_text(arr.get(), formatter_qualname);
}

}  // namespace tk
