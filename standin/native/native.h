/* native.h - what the units of quovrapy._standin_native share.
 *
 * Owns: the owned-reference helper, the builder of new lists, the registry of the Python
 * classes and rule objects the native paths hand results and general cases to, and the
 * declarations each unit exports to the others (expression bases in expressions.cpp,
 * element handles in handles.cpp, the module and library controls in standin_native.cpp).
 * Does not own: the system's runtime support (src/runtime), which the stand-in never uses.
 */
#ifndef QUOVRAPY_STANDIN_NATIVE_H
#define QUOVRAPY_STANDIN_NATIVE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

#include "exprlayout.h"
#include "zevodovar130.h"

namespace standin {

/* Owned reference that releases itself on every path. */
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject *o) : p_(o) {}
    static Ref borrow(PyObject *o) { Py_XINCREF(o); return Ref(o); }
    Ref(Ref &&other) noexcept : p_(other.release()) {}
    Ref &operator=(Ref &&other) noexcept {
        PyObject *old = p_;
        p_ = other.release();
        Py_XDECREF(old);
        return *this;
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(p_); }
    PyObject *get() const { return p_; }
    PyObject *release() { PyObject *o = p_; p_ = nullptr; return o; }
    explicit operator bool() const { return p_ != nullptr; }
private:
    PyObject *p_ = nullptr;
};

/* Pauses the cyclic collector while a loop creates many objects; restores the previous
 * state on every exit and never enables a collector the caller had disabled. */
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable()) {}
    ~GcPause() { if (was_enabled_) PyGC_Enable(); }
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;
private:
    int was_enabled_;
};

/* The object fields of a C struct, for its collector slots: visiting, clearing, releasing. */
template <typename T, PyObject *T::*... Fields>
struct ObjectFields {
    static T *of(PyObject *o) { return reinterpret_cast<T *>(o); }
    static int traverse(PyObject *self, visitproc visit, void *arg) {
        for (PyObject *v : {(of(self)->*Fields)...}) Py_VISIT(v);
        return 0;
    }
    static void clear(PyObject *self) { (clear_slot(of(self)->*Fields), ...); }
    static void set_none(PyObject *self) { (none_slot(of(self)->*Fields), ...); }

private:
    static void clear_slot(PyObject *&slot) { Py_CLEAR(slot); }
    static void none_slot(PyObject *&slot) { Py_XSETREF(slot, Py_NewRef(Py_None)); }
};

/* Collector tracking of new expressions: the results of the stand-in's arithmetic, copies
 * and merges hold term lists of floats and element handles, atomic for the cyclic
 * collector, so the lists and expressions made here are left untracked (as CPython leaves
 * tuples and dicts of atomic items untracked): millions of elements then cost no collector
 * time. Whatever could let Python code build a cycle through them tracks them first:
 * reading a field from Python (the expression and the value read), storing into a field,
 * queueing an addition. Expressions made by calling LinExpr()/QuadExpr() without terms stay
 * tracked (their lists are there to be filled); LinExpr(c, var) and LinExpr(le) follow the
 * rule of the arithmetic. */
void track(PyObject *o);                 // tracks o unless it already is
bool untracked(PyObject *o);             // not a GC object, or one the collector does not track

/* The items of a new list, gathered as owned references; the list is made at the end, so
 * a failure part-way leaves nothing half-built and Python code run meanwhile (a coefficient's
 * __float__) never meets a list with empty slots. The first items stay inline: most
 * expressions have a few terms, and the per-element paths should not pay an allocation. */
class ListBuilder {
public:
    ListBuilder() = default;
    ListBuilder(const ListBuilder &) = delete;
    ListBuilder &operator=(const ListBuilder &) = delete;
    ~ListBuilder();
    size_t size() const { return size_; }
    bool push(PyObject *owned);              // steals; false (error set) when owned is NULL
    bool push_float(double v) { return push(PyFloat_FromDouble(v)); }
    bool extend(PyObject *list);             // the items as they are
    bool extend_scaled(PyObject *list, double factor);   // numbers times factor, as floats
    PyObject *take(size_t i);                // item i's reference, handed over (its slot emptied)
    PyObject *finish();                      // a new list; the builder is left empty
    PyObject *finish_terms();                // finish(), untracked when every item is atomic
private:
    static constexpr size_t kInline = 8;
    PyObject *&at(size_t i) { return i < kInline ? inline_[i] : spill_[i - kInline]; }
    PyObject *inline_[kInline];
    std::vector<PyObject *> spill_;
    size_t size_ = 0;
};

/* A buffer view of items of type T, released with its owner. */
template <typename T>
struct BufferView {
    Py_buffer view{};
    bool held = false;
    BufferView() = default;
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;
    ~BufferView() { if (held) PyBuffer_Release(&view); }
    Py_ssize_t size() const { return view.len / static_cast<Py_ssize_t>(sizeof(T)); }
};

/* The cells of a C-contiguous object array (a buffer of format "O"). The cells stay the
 * array's: a loop that may run Python code takes its own reference to each cell it uses. */
struct ObjectCells : BufferView<PyObject *> {
    bool open(PyObject *o, bool writable);
    PyObject *&at(Py_ssize_t i) { return static_cast<PyObject **>(view.buf)[i]; }
};

/* A C-contiguous buffer of T (double, or a signed integer of T's size, in native byte
 * order), as NumPy exports its arrays. */
template <typename T>
struct TypedBuffer : BufferView<T> {
    /* False with TypeError naming `what` when o is no such buffer. */
    bool open(PyObject *o, const char *what);
    const T *data() const { return static_cast<const T *>(this->view.buf); }
};

/* Python numbers the fast paths take: floats and ints (bool and float subclasses
 * included). 0 when `o` is not one, 1 with *v set, -1 on error (an int too large). */
int fast_number(PyObject *o, double *v);

/* ------------------------------------------------------------------ registry
 * Classes and rule objects of quovrapy._nucleus, registered when it loads. */
struct Registry {
    PyTypeObject *linexpr = nullptr;   // LinExpr: type of new linear results
    PyTypeObject *quadexpr = nullptr;  // QuadExpr: type of new quadratic results
    PyObject *var_rules = nullptr;     // the general rules of Var's operators
};
extern Registry registry;

/* Interned method names of the general rules. */
struct Names {
    PyObject *init_general, *add_general, *add, *radd, *sub, *rsub, *mul, *rmul, *truediv, *rtruediv, *pow,
        *rpow, *eq, *le, *ge;
};
extern Names names;
int intern_names();

/* ------------------------------------------------------------------ expressions.cpp */
extern PyTypeObject LinExprBase_Type;
extern PyTypeObject QuadExprBase_Type;
int ready_expression_types();
inline bool is_linexpr(PyObject *o) { return PyObject_TypeCheck(o, &LinExprBase_Type); }
inline bool is_quadexpr(PyObject *o) { return PyObject_TypeCheck(o, &QuadExprBase_Type); }
PyObject *var_nb_add(PyObject *a, PyObject *b);
PyObject *var_nb_subtract(PyObject *a, PyObject *b);
PyObject *var_nb_multiply(PyObject *a, PyObject *b);
PyObject *var_nb_true_divide(PyObject *a, PyObject *b);
PyObject *var_nb_power(PyObject *a, PyObject *b, PyObject *c);
PyObject *var_nb_negative(PyObject *self);
PyObject *var_nb_positive(PyObject *self);
PyObject *var_richcompare(PyObject *self, PyObject *other, int op);
/* A new LinExpr built straight from the stored fields of a and b (b may be NULL), each a
 * Var (1.0 * var) or a LinExpr read as stored: the per-element floor the benchmarks hold
 * the operators against. */
PyObject *linexpr_from_fields(PyObject *a, PyObject *b);

/* Flattens pending additions (QuadExpr: its own and its linear part's) and checks that
 * the term fields are lists: 0, or -1 with a Python error. */
int flatten_linexpr(PyObject *self);
int flatten_quadexpr(PyObject *self);
/* Item i of a list of numbers that held n items when the loop began (a converted item may
 * run Python code, which must not change the list's size). */
bool number_at(PyObject *list, Py_ssize_t n, Py_ssize_t i, double *out);

/* ------------------------------------------------------------------ handles.cpp */
enum ElementKind {
    KIND_VAR = QVR_OBJTYPE_VAR,
    KIND_CONSTR = QVR_OBJTYPE_CONSTR,
    KIND_SOS = QVR_OBJTYPE_SOS,
    KIND_QCONSTR = QVR_OBJTYPE_QCONSTR,
    KIND_GENCONSTR = QVR_OBJTYPE_GENCONSTR
};
extern PyTypeObject Var_Type;
int ready_handle_types(PyObject *module);
inline bool is_var(PyObject *o) { return PyObject_TypeCheck(o, &Var_Type); }
/* An element handle the cyclic collector does not track (its fields hold no container). */
bool is_untracked_handle(PyObject *o);
extern PyMethodDef handle_functions[];
/* The library id of a handle of element kind `kind` that a model made; false with a Python
 * error (TypeError) for any other object. */
bool handle_id(PyObject *h, int kind, long long *id);

/* ------------------------------------------------------------------ rows.cpp */
extern PyMethodDef row_functions[];

/* ------------------------------------------------------------------ standin_native.cpp */
int conv_model(PyObject *o, void *out);
int conv_text(PyObject *o, void *out);
PyObject *status_pair(int status, PyObject *value);
/* Sets one raw attribute value of an element from a Python value by type code ("d", "i",
 * "c", "s"): -1 with a Python error when the value does not convert, else 0 with *status
 * set to the library's status. */
int raw_set_value(QVRmodel *m, int kind, long long id, const char *name, int code, PyObject *value, int *status);

}  // namespace standin

#endif /* QUOVRAPY_STANDIN_NATIVE_H */
