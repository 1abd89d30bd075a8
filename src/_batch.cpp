// _batch.cpp - quovrapy._batch: the class Batch, the client handle of one job of the
// remote batch service, reached only through the solver library's batch functions.
//
// Owns: the module body, the Batch class (opening by ID, batch attributes by name, the
// job operations, the JSON solution as text or file, release of the library handle).
// Does not own: the library, the environments (the user's Env object is only kept
// alive), the pointer wrappers and message functions (helper and error modules).
#include "runtime/classbuild.h"
#include "runtime/errors.h"
#include "runtime/module.h"

#include "capi.h"
#include "zevodovar130.h"

#include <cstdint>
#include <cstring>
#include <unordered_map>

using rt::Args;
using rt::Ref;

namespace {

rt::Globals g_globals;
PyObject *g_module_name;
quovrapy_ptr_fn g_ptr;
quovrapy_wrapptr_fn g_wrapptr;
quovrapy_errormsg_fn g_env_errormsg;

const char kFreed[] = "Batch has already been freed";


void *unwrap(PyObject *wrapped) { return rt::unwrap(g_ptr, wrapped); }

[[noreturn]] void raise_internal() {
    Ref code = RT_GLOBAL(g_globals, "QVR").attr("INTERNAL");
    rt::raise_quovra(g_globals, code, rt::from("Unexpected internal error"));
}
[[noreturn]] void raise_freed() { rt::raise_quovra(g_globals, rt::from(0), rt::from(kFreed)); }

// One of the handle's own slots, read without falling back to __getattr__: an instance
// that never got the slot (its __new__ bypassed) reads None instead of recursing.
Ref slot(PyObject *self, PyObject *name) {
    Ref v = Ref::steal_or_null(PyObject_GenericGetAttr(self, name));
    if (v) return v;
    if (!rt::catch_if(PyExc_AttributeError)) rt::raise();
    return rt::none();
}

// A released batch is refused before anything else is done.
void require_open(PyObject *self) {
    if (slot(self, RT_STR("_cbatch")).is_none()) raise_freed();
}

// The raw batch handle of an open batch, read right before each library call: the helpers
// run Python code that may have released the batch (and its environment) meanwhile, and a
// released one is refused, so the library never sees a missing or stale handle.
void *open_batch(PyObject *self) {
    Ref cb = slot(self, RT_STR("_cbatch"));
    if (cb.is_none()) raise_freed();
    return unwrap(cb.get());
}

// The library cuts names at the first NUL, so such a string would silently address
// something else: refuse it. `b` must be the bytes or bytearray handed to the library.
const char *c_string(const Ref &b, PyObject *original, const char *what) {
    const char *s;
    Py_ssize_t n;
    if (PyBytes_Check(b.get())) {
        s = PyBytes_AS_STRING(b.get());
        n = PyBytes_GET_SIZE(b.get());
    } else if (PyByteArray_Check(b.get())) {
        s = PyByteArray_AS_STRING(b.get());
        n = PyByteArray_GET_SIZE(b.get());
    } else {
        rt::raisef(PyExc_TypeError, "%s must be str, bytes or bytearray, not '%.200s'", what,
                   Py_TYPE(original)->tp_name);
    }
    rt::refuse_embedded_nul(s, n, what);
    return s;
}

Ref to_bytes(PyObject *s) { return RT_GLOBAL(g_globals, "_stringtobytes")(s); }

// Library text (NULL reads as "") -> str through the helper module.
Ref from_library_text(const char *text) {
    Ref b = Ref::steal(PyBytes_FromString(text ? text : ""));
    return RT_GLOBAL(g_globals, "_bytestostring")(b);
}

// The batch attribute name as the library takes it: lower-cased bytes.
Ref attr_name(PyObject *attrname) {
    Ref lower = Ref::borrow(attrname).call_method(RT_STR("lower"));
    return to_bytes(lower.get());
}

[[noreturn]] void raise_attr_error(PyObject *self) {
    Ref cenv = slot(self, RT_STR("_cenv"));
    void *env = unwrap(cenv.get());
    Ref msg = Ref::steal(g_env_errormsg(env));
    PyErr_SetObject(PyExc_AttributeError, msg.get());
    rt::raise();
}

int attr_flags(PyObject *self, void *batch, const char *name) {
    int flags = 0;
    if (QVRgetbatchattrflags((QVRbatch *)batch, name, &flags) != 0) raise_attr_error(self);
    return flags;
}

// The batch handles this module opened and has not freed, each with the serial number of
// its opening. Python code (a subclass __setattr__, a finaliser, another thread) may free a
// handle while a call still holds it, and the library may hand the freed address out again,
// so every free goes through free_batch: a handle is freed at most once per opening.
std::unordered_map<void *, uint64_t> g_open_batches;
uint64_t g_openings;

uint64_t track_batch(void *handle) { return g_open_batches[handle] = ++g_openings; }

// Frees `handle` if it is still open (and, given a serial, still that opening). Returns the
// library's status, or 0 when there was nothing left to free.
int free_batch(void *handle, uint64_t serial = 0) {
    auto it = g_open_batches.find(handle);
    if (it == g_open_batches.end() || (serial && it->second != serial)) return 0;
    g_open_batches.erase(it);
    return QVRfreebatch((QVRbatch *)handle);
}

// A handle a call opened or took over; freed when the call ends unless handed on, and never
// when something else freed it meanwhile.
class HeldBatch {
    void *h_;
    uint64_t serial_;

public:
    HeldBatch(void *h, uint64_t serial) : h_(h), serial_(serial) {}
    ~HeldBatch() {
        if (h_) free_batch(h_, serial_);
    }
    int free() {
        void *h = h_;
        h_ = nullptr;
        return h ? free_batch(h, serial_) : 0;
    }
    void hand_over() { h_ = nullptr; }
    HeldBatch(const HeldBatch &) = delete;
    HeldBatch &operator=(const HeldBatch &) = delete;
};

// The current opening of `handle`; none for a handle that is not open.
HeldBatch held_if_open(void *handle) {
    auto it = handle ? g_open_batches.find(handle) : g_open_batches.end();
    if (it == g_open_batches.end()) return HeldBatch(nullptr, 0);
    return HeldBatch(handle, it->second);
}

// The JSON text the library hands over; the caller must QVRfree it on every path.
class LibraryText {
    char *p_ = nullptr;

public:
    LibraryText() = default;
    ~LibraryText() {
        if (p_) QVRfree(p_);
    }
    char **out() { return &p_; }
    const char *get() const { return p_; }
    // After a failed call whatever the library left in the out value is not ours to free.
    void disown() { p_ = nullptr; }
    LibraryText(const LibraryText &) = delete;
    LibraryText &operator=(const LibraryText &) = delete;
};

// ---- members

PyObject *batch_new(const Args &a) {
    Ref obj = Ref::borrow((PyObject *)&PyBaseObject_Type).attr(RT_STR("__new__"))(a[0]);
    obj.setattr(RT_STR("_cbatch"), Py_None);
    return obj.release();
}

PyObject *batch_init(const Args &a) {
    PyObject *self = a[0];
    Ref text = Ref::steal(PyObject_Str(a[1]));
    Ref id = to_bytes(text.get());
    const char *cid = c_string(id, text.get(), "batch ID");
    Ref env = Ref::borrow(a[2]);
    if (env.is_none()) env = RT_GLOBAL(g_globals, "quovra").call_method(RT_STR("_getdefaultenv"));
    void *cenv = unwrap(env.attr(RT_STR("_cenv")).get());

    QVRbatch *raw = nullptr;
    int status = QVRgetbatch((QVRenv *)cenv, cid, &raw);
    if (status != 0) rt::raise_quovra(g_globals, rt::from(status), env.get());
    HeldBatch fresh(raw, track_batch(raw));
    Ref wrapped = Ref::steal(g_wrapptr(raw));

    // A second __init__ on an open handle: the old library handle is released once the new
    // one is stored (a failed store keeps the object open on the old one), and while the
    // environment it was opened on is still held by this object. The store runs
    // __setattr__, which may dispose the batch before or after storing: who holds which
    // handle is read from the object afterwards, and nothing is freed twice.
    Ref old = slot(self, RT_STR("_cbatch"));
    HeldBatch previous = held_if_open(old.is_none() ? nullptr : unwrap(old.get()));
    auto settle = [&] {  // whatever the object holds now is its own
        Ref now = slot(self, RT_STR("_cbatch"));
        if (now.is(wrapped)) fresh.hand_over();
        if (now.is(old)) previous.hand_over();
    };
    Ref self_ref = Ref::borrow(self);
    try {
        self_ref.setattr(RT_STR("_cbatch"), wrapped);
    } catch (const rt::PyErr &) {
        rt::ErrorGuard keep;
        settle();
        throw;
    }
    settle();
    int old_status = previous.free();
    Ref wrapped_env = Ref::steal(g_wrapptr(QVRgetbatchenv((QVRbatch *)open_batch(self))));
    self_ref.setattr(RT_STR("_cenv"), wrapped_env);
    self_ref.setattr(RT_STR("_uenv"), env);
    if (old_status != 0) rt::raise_quovra(g_globals, rt::from(old_status), self);
    Py_RETURN_NONE;
}

PyObject *batch_getattr(const Args &a) {
    PyObject *self = a[0];
    require_open(self);
    Ref name = attr_name(a[1]);
    const char *cname = c_string(name, a[1], "attribute name");
    int flags = attr_flags(self, open_batch(self), cname);
    switch (flags & QVR_BATCHATTR_TYPEMASK) {
        case QVR_DATATYPE_INT: {
            int v = 0;
            if (QVRgetbatchintattr((QVRbatch *)open_batch(self), cname, &v) != 0) raise_attr_error(self);
            return PyLong_FromLong(v);
        }
        case QVR_DATATYPE_STRING: {
            char *v = nullptr;
            if (QVRgetbatchstrattr((QVRbatch *)open_batch(self), cname, &v) != 0) raise_attr_error(self);
            return from_library_text(v).release();
        }
        default:
            raise_internal();
    }
}

PyObject *batch_setattr(const Args &a) {
    PyObject *self = a[0], *attrname = a[1];
    Ref first = Ref::steal(PySequence_GetItem(attrname, 0));  // "" raises Python's IndexError
    if (rt::check(PyObject_RichCompareBool(first.get(), RT_STR("_"), Py_EQ))) {
        Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
        rt::check(PyDict_SetItem(dict.get(), attrname, a[2]));
        Py_RETURN_NONE;
    }
    require_open(self);
    Ref name = attr_name(attrname);
    const char *cname = c_string(name, attrname, "attribute name");
    if (attr_flags(self, open_batch(self), cname) & QVR_BATCHATTR_NOTSETTABLE) {
        // Concatenated as text so that a non-str name fails the way str + name does.
        Ref msg = Ref::steal(PyNumber_Add(rt::from("Attribute '").get(), attrname));
        msg = Ref::steal(PyNumber_Add(msg.get(), rt::from("' cannot be set").get()));
        PyErr_SetObject(PyExc_AttributeError, msg.get());
        rt::raise();
    }
    raise_internal();
}

PyObject *batch_del(const Args &a) {
    Ref::borrow(a[0]).call_method(RT_STR("dispose"));
    Py_RETURN_NONE;
}

PyObject *batch_dispose(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    // The batch goes first: its environment may live only through _uenv, and releasing
    // that environment can take the batch handle with it.
    Ref cb = slot(self.get(), RT_STR("_cbatch"));
    int status = 0;
    bool freed = false;
    if (!cb.is_none()) {
        status = free_batch(unwrap(cb.get()));
        freed = true;
        self.setattr(RT_STR("_cbatch"), Py_None);
    }
    self.setattr(RT_STR("_cenv"), Py_None);
    self.setattr(RT_STR("_uenv"), Py_None);
    if (freed && status != 0) rt::raise_quovra(g_globals, rt::from(status), self.get());
    Py_RETURN_NONE;
}

PyObject *batch_close(const Args &a) { return Ref::borrow(a[0]).call_method(RT_STR("dispose")).release(); }

PyObject *batch_enter(const Args &a) { return Ref::borrow(a[0]).release(); }

PyObject *batch_exit(const Args &a) {
    Ref::borrow(a[0]).call_method(RT_STR("close"));
    Py_RETURN_FALSE;
}

PyObject *batch_eq(const Args &a) {
    // The class is held (RT_GLOBAL): isinstance may run Python code.
    if (!Ref::borrow(a[1]).isinstance(RT_GLOBAL(g_globals, "Batch"))) Py_RETURN_FALSE;
    Ref mine = Ref::borrow(a[0]).attr(RT_STR("batchID"));
    Ref theirs = Ref::borrow(a[1]).attr(RT_STR("batchID"));
    return PyObject_RichCompare(mine.get(), theirs.get(), Py_EQ);
}

PyObject *batch_repr(const Args &a) {
    if (slot(a[0], RT_STR("_cbatch")).is_none()) return PyUnicode_FromString("<quovrapy.Batch, invalid or closed state>");
    Ref id = Ref::borrow(a[0]).attr(RT_STR("BatchID"));
    return rt::from("<quovrapy.Batch, ID {}>").call_method(RT_STR("format"), id).release();
}

PyObject *batch_dir(const Args &a) {
    PyObject *self = a[0];
    Ref names = Ref::steal(PySet_New(nullptr));
    for (Ref src : {Ref::steal(PyObject_Dir((PyObject *)Py_TYPE(self))),
                    Ref::steal(PyObject_GenericGetDict(self, nullptr))}) {
        Ref it = Ref::steal(PyObject_GetIter(src.get()));
        while (PyObject *k = PyIter_Next(it.get())) {
            Ref key = Ref::steal(k);
            rt::check(PySet_Add(names.get(), key.get()));
        }
        if (PyErr_Occurred()) rt::raise();
    }
    // A released batch lists no batch attributes: its environment handle is gone. The
    // handle is read afresh for each call, since converting a name runs Python code that
    // may release the batch, and with it the only reference to that environment.
    auto batch_env = [self]() -> QVRenv * {
        Ref cenv = slot(self, RT_STR("_cenv"));
        if (slot(self, RT_STR("_cbatch")).is_none() || cenv.is_none()) return nullptr;
        return (QVRenv *)unwrap(cenv.get());
    };
    QVRenv *env = batch_env();
    int n = env ? QVRgetnumbatchattributes(env) : 0;
    for (int i = 0; i < n && (env = batch_env()) != nullptr; i++) {
        char *name = nullptr;
        if (QVRgetbatchattrname(env, i, &name) != 0 || !name) continue;
        rt::check(PySet_Add(names.get(), from_library_text(name).get()));
    }
    Ref list = Ref::steal(PySequence_List(names.get()));
    rt::check(PyList_Sort(list.get()));
    return list.release();
}

template <int (*Fn)(QVRbatch *)>
PyObject *batch_job(const Args &a) {
    int status = Fn((QVRbatch *)open_batch(a[0]));
    if (status != 0) rt::raise_quovra(g_globals, rt::from(status), a[0]);
    Py_RETURN_NONE;
}

PyObject *batch_get_json(const Args &a) {
    void *batch = open_batch(a[0]);
    LibraryText text;
    int status = QVRgetbatchjsonsolution((QVRbatch *)batch, text.out());
    if (status != 0) {
        text.disown();
        rt::raise_quovra(g_globals, rt::from(status), a[0]);
    }
    const char *s = text.get() ? text.get() : "";
    return PyUnicode_DecodeUTF8(s, (Py_ssize_t)std::strlen(s), "strict");  // text freed on both paths
}

PyObject *batch_write_json(const Args &a) {
    open_batch(a[0]);  // a released batch or a bad handle fails before the name is converted
    Ref name = to_bytes(a[1]);
    const char *cname = c_string(name, a[1], "file name");
    int status = QVRwritebatchjsonsolution((QVRbatch *)open_batch(a[0]), cname);
    if (status != 0) rt::raise_quovra(g_globals, rt::from(status), a[0]);
    Py_RETURN_NONE;
}

// ---- docstrings

const char kClassDoc[] =
    "Quovra batch object.  A handle on one batch request that was submitted to the\n"
    "Jobhub.  Open it with Batch(batchID, env=None); it owns local resources until\n"
    "it is disposed (dispose(), close(), or the end of a 'with' block).\n"
    "\n"
    "Commonly used methods:\n"
    "\n"
    "  abort(): Abort the execution of the batch request.\n"
    "  discard(): Discard all related information to the batch from the Jobhub.\n"
    "  dispose(): Free local resources associated with the object.\n"
    "  getJSONSolution(): Get the solution of the batch request in JSON format.\n"
    "  update(): Refresh all local attributes from the Jobhub.\n"
    "\n"
    "Attributes that can be queried:\n"
    "\n"
    "  BatchErrorCode: Last error code for the batch object.\n"
    "  BatchErrorMessage: Last error string for the batch object.\n"
    "  BatchID: ID of the associated batch request.\n"
    "  BatchStatus: Batch object status.\n";

const char kDisposeDoc[] =
    "ROUTINE:\n"
    "  dispose()\n"
    "\n"
    "PURPOSE:\n"
    "  Free local resources associated with the object.  The batch request\n"
    "  itself is not affected at the Jobhub.\n"
    "\n"
    "ARGUMENTS:\n"
    "  None.\n"
    "\n"
    "RETURN VALUE:\n"
    "  None.\n"
    "\n"
    "EXAMPLE:\n"
    "  batch = Batch(batchID, env)\n"
    "  print(batch.BatchStatus)\n"
    "  batch.dispose()\n"
    "\n"
    "NOTES:\n"
    "  The object must no longer be used after this call.\n";

const char kCloseDoc[] =
    "ROUTINE:\n"
    "  close()\n"
    "\n"
    "Synonymous to Batch.dispose()";

const char kAbortDoc[] =
    "ROUTINE:\n"
    "  abort()\n"
    "\n"
    "PURPOSE:\n"
    "  Abort the execution of the batch request.  The Jobhub aborts the\n"
    "  processing of the request; its status becomes QVR.BATCH_ABORTED.\n"
    "\n"
    "ARGUMENTS:\n"
    "  None.\n"
    "\n"
    "RETURN VALUE:\n"
    "  None.\n"
    "\n"
    "EXAMPLE:\n"
    "  batch.abort()\n"
    "  batch.update()\n"
    "  if batch.BatchStatus == QVR.BATCH_ABORTED:\n"
    "      print('Batch request aborted')\n";

const char kRetryDoc[] =
    "ROUTINE:\n"
    "  retry()\n"
    "\n"
    "PURPOSE:\n"
    "  Retry the optimization of a failed or aborted batch request.  The\n"
    "  Jobhub submits the request again; its status becomes\n"
    "  QVR.BATCH_SUBMITTED.\n"
    "\n"
    "ARGUMENTS:\n"
    "  None.\n"
    "\n"
    "RETURN VALUE:\n"
    "  None.\n"
    "\n"
    "EXAMPLE:\n"
    "  batch.retry()\n"
    "  batch.update()\n"
    "  if batch.BatchStatus == QVR.BATCH_SUBMITTED:\n"
    "      print('Batch request submitted again')\n";

const char kDiscardDoc[] =
    "ROUTINE:\n"
    "  discard()\n"
    "\n"
    "PURPOSE:\n"
    "  Discard all related information to the batch from the Jobhub: its\n"
    "  input and output data, the stored solution included.  Later queries\n"
    "  for the batch fail with the error code QVR_ERROR_DATA_NOT_AVAILABLE.\n"
    "\n"
    "ARGUMENTS:\n"
    "  None.\n"
    "\n"
    "RETURN VALUE:\n"
    "  None.\n"
    "\n"
    "EXAMPLE:\n"
    "  sol = batch.getJSONSolution()\n"
    "  batch.discard()\n";

const char kUpdateDoc[] =
    "ROUTINE:\n"
    "  update()\n"
    "\n"
    "PURPOSE:\n"
    "  Refresh all local attributes from the Jobhub.  Attribute queries read\n"
    "  the values fetched by the last refresh.\n"
    "\n"
    "ARGUMENTS:\n"
    "  None.\n"
    "\n"
    "RETURN VALUE:\n"
    "  None.\n"
    "\n"
    "EXAMPLE:\n"
    "  while batch.BatchStatus == QVR.BATCH_SUBMITTED:\n"
    "      time.sleep(1)\n"
    "      batch.update()\n";

const char kGetJSONDoc[] =
    "ROUTINE:\n"
    "  getJSONSolution()\n"
    "\n"
    "PURPOSE:\n"
    "  Get the solution of the batch request in JSON format.\n"
    "\n"
    "ARGUMENTS:\n"
    "  None.\n"
    "\n"
    "RETURN VALUE:\n"
    "  The solution of the batch request, as a JSON string.\n"
    "\n"
    "EXAMPLE:\n"
    "  batch.update()\n"
    "  if batch.BatchStatus == QVR.BATCH_COMPLETED:\n"
    "      sol = json.loads(batch.getJSONSolution())\n"
    "\n"
    "NOTES:\n"
    "  The batch request must be in status QVR.BATCH_COMPLETED.\n";

const char kWriteJSONDoc[] =
    "ROUTINE:\n"
    "  writeJSONSolution(filename)\n"
    "\n"
    "PURPOSE:\n"
    "  Write the solution of the batch request to a file in JSON format.\n"
    "\n"
    "ARGUMENTS:\n"
    "  filename (str): Name of the file to write.\n"
    "\n"
    "RETURN VALUE:\n"
    "  None.\n"
    "\n"
    "EXAMPLE:\n"
    "  batch.writeJSONSolution('batch-sol.json')\n"
    "\n"
    "NOTES:\n"
    "  The batch request must be in status QVR.BATCH_COMPLETED.\n";

rt::MemberDef batch_members[] = {
    {rt::Kind::Static, {"__new__", "cls, *args, **kwargs", batch_new}},
    {rt::Kind::Method, {"__init__", "self, batchID, env=None", batch_init}},
    {rt::Kind::Method, {"__getattr__", "self, attrname", batch_getattr}},
    {rt::Kind::Method, {"__setattr__", "self, attrname, value", batch_setattr}},
    {rt::Kind::Method, {"__del__", "self", batch_del}},
    {rt::Kind::Method, {"dispose", "self", batch_dispose, kDisposeDoc}},
    {rt::Kind::Method, {"close", "self", batch_close, kCloseDoc}},
    {rt::Kind::Method, {"__enter__", "self", batch_enter}},
    {rt::Kind::Method, {"__exit__", "self, exc_type, exc_value, traceback", batch_exit}},
    {rt::Kind::Method, {"__eq__", "self, other", batch_eq}},
    {rt::Kind::Method, {"__repr__", "self", batch_repr}},
    {rt::Kind::Method, {"__dir__", "self", batch_dir}},
    {rt::Kind::Method, {"abort", "self", batch_job<QVRabortbatch>, kAbortDoc}},
    {rt::Kind::Method, {"retry", "self", batch_job<QVRretrybatch>, kRetryDoc}},
    {rt::Kind::Method, {"discard", "self", batch_job<QVRdiscardbatch>, kDiscardDoc}},
    {rt::Kind::Method, {"update", "self", batch_job<QVRupdatebatch>, kUpdateDoc}},
    {rt::Kind::Method, {"getJSONSolution", "self", batch_get_json, kGetJSONDoc}},
    {rt::Kind::Method, {"writeJSONSolution", "self, filename", batch_write_json, kWriteJSONDoc}},
};

void batch_body(PyObject *m) {
    g_globals.attach(m);
    g_module_name = PyModule_GetNameObject(m);
    if (!g_module_name) rt::raise();
    g_ptr = rt::import_function<quovrapy_ptr_fn>("quovrapy._auxfns", "_ptr", QUOVRAPY_SIG_PTR);
    g_wrapptr = rt::import_function<quovrapy_wrapptr_fn>("quovrapy._auxfns", "_wrapptr", QUOVRAPY_SIG_WRAPPTR);
    g_env_errormsg = rt::import_function<quovrapy_errormsg_fn>("quovrapy._errkit", "_get_env_errormsg_string",
                                                               QUOVRAPY_SIG_ERRORMSG);
    // Bound for the loading contract shared with the bulk loader, though batches report
    // through their environment only.
    rt::import_function("quovrapy._errkit", "_get_model_errormsg_string", QUOVRAPY_SIG_ERRORMSG);

    rt::import_from(m, "quovrapy._nucleus", {"quovra"});
    rt::import_from(m, "quovrapy._errkit", {"QuovraError"});
    rt::import_from(m, "quovrapy._qvr", {"QVR"});
    rt::import_from(m, "quovrapy._auxfns", {"_bytestostring", "_stringtobytes"});

    Ref bases = rt::tuple({(PyObject *)&PyBaseObject_Type});
    Ref cls = rt::build_class(g_module_name, "Batch", bases.get(), kClassDoc, {}, batch_members);
    rt::bind(m, "Batch", cls.get());
}

}  // namespace

QUOVRAPY_MODULE(_batch, batch_body)
