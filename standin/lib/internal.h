// internal.h - shared state of the solver library stand-in: handle registries, the
// attribute table, element stores, call counters, faults and the call guards.
// Not part of any public interface; the C entry points live in the .cpp files.
#ifndef QUOVRAPY_STANDIN_INTERNAL_H
#define QUOVRAPY_STANDIN_INTERNAL_H

#include <cstdarg>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zevodovar130.h"
#include "zvsim.h"

namespace zv {

// Kinds are the QVR_OBJTYPE_* values: the model's own attributes (QVR_OBJTYPE_MODEL, a store
// of one element), then the element kinds QVR_OBJTYPE_VAR .. QVR_OBJTYPE_GENCONSTR.
constexpr int NKINDS = QVR_OBJTYPE_GENCONSTR + 1;
inline bool is_kind(int kind) { return kind >= QVR_OBJTYPE_MODEL && kind < NKINDS; }
inline bool is_element_kind(int kind) { return kind >= QVR_OBJTYPE_VAR && kind < NKINDS; }

struct AttrDef {
    const char *name;
    int dtype;          // QVR_DATATYPE_*
    int kind;           // QVR_OBJTYPE_*
    bool settable;
    bool solution;      // needs has_solution to be read
    double ddef;
    int idef;
    char cdef;
    const char *valid;  // valid char codes, or nullptr
    int slot;           // column within (kind, dtype), filled at start-up
};

extern AttrDef g_attrs[];
extern const int g_nattrs;
// Number of columns per kind and data type.
extern int g_ncols[NKINDS][4];
// Case-insensitive lookup; -1 when unknown or name is NULL.
int find_attr(const char *name);

// Column store of the elements of one kind.
struct Store {
    std::vector<long long> ids;
    std::vector<char> gone;  // committed: removal mark; pending: dropped
    std::vector<std::vector<double>> d;
    std::vector<std::vector<int>> i;
    std::vector<std::vector<char>> c;
    std::vector<std::vector<std::unique_ptr<std::string>>> s;

    void init(int kind);
    size_t size() const { return ids.size(); }
    void push_default(int kind, long long id);
    void push_defaults(int kind, long long first_id, size_t n);  // ids first_id, first_id + 1, ...
    void append_from(Store &src, size_t k);  // moves element k of src to the end
    void reserve(size_t n);
    void grow_for(size_t extra);  // room for `extra` more, growing geometrically
};

struct Env;

struct Loc {
    bool pending;
    size_t pos;
};

struct Triplet {
    long long a, b;  // matrix: constr id, var id; Q: var ids
    double v;
};

// Memory for big arrays: on Linux, 4 MiB or more is aligned to and advised for huge pages
// (as NumPy does), which makes touching it the first time several times cheaper.
void *bulk_alloc(size_t bytes);
void bulk_free(void *p, size_t bytes) noexcept;

// An allocator for arrays about to be written in full: resize leaves new elements
// uninitialised, so a big load writes its memory once, into bulk memory.
template <class T>
struct Bulk {
    using value_type = T;
    Bulk() = default;
    template <class U>
    Bulk(const Bulk<U> &) noexcept {}
    T *allocate(size_t n) {
        if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T *>(bulk_alloc(n * sizeof(T)));
    }
    void deallocate(T *p, size_t n) noexcept { bulk_free(p, n * sizeof(T)); }
    template <class U>
    void construct(U *p) noexcept {
        ::new (static_cast<void *>(p)) U;
    }
    template <class U, class... A>
    void construct(U *p, A &&...a) {
        ::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
    }
    template <class U>
    bool operator==(const Bulk<U> &) const noexcept { return true; }
    template <class U>
    bool operator!=(const Bulk<U> &) const noexcept { return false; }
};
template <class T>
using BulkVector = std::vector<T, Bulk<T>>;

// Coefficients of rows (a row: an element id; a column: a variable id) in blocks of
// compressed rows: row r of a block is element rows[r] (repeats allowed), its terms
// beg[r] .. beg[r+1]-1 name variables cols[ind[p]] with values val[p].
struct RowBlock {
    BulkVector<long long> rows, beg{0}, cols;
    BulkVector<int> ind;
    BulkVector<double> val;
    size_t terms() const { return val.size(); }
};

// Loads append to the last block while it stays small; a big load keeps its own block at
// its exact size, so storing never copies what earlier loads stored.
class RowStore {
public:
    static constexpr size_t kSmall = size_t(1) << 16;  // terms
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void add(RowBlock &&b);
    void clear() {
        blocks_.clear();
        size_ = 0;
    }
    // Drops the rows whose element, and the terms whose variable, alive(id, is_row) refuses.
    template <class Alive>
    void keep(Alive alive);
    // f(row id, variable id, value) for every term, in load order.
    template <class F>
    void each(F f) const {
        for (const RowBlock &b : blocks_)
            for (size_t r = 0; r < b.rows.size(); r++)
                for (long long p = b.beg[r]; p < b.beg[r + 1]; p++) f(b.rows[r], b.cols[b.ind[p]], b.val[p]);
    }

private:
    std::vector<RowBlock> blocks_;
    size_t size_ = 0;
};

template <class Alive>
void RowStore::keep(Alive alive) {
    size_ = 0;
    for (RowBlock &b : blocks_) {
        std::vector<char> live_col(b.cols.size());
        for (size_t j = 0; j < b.cols.size(); j++) live_col[j] = alive(b.cols[j], false);
        size_t out_rows = 0, q = 0;
        long long from = 0;  // compacting in place: read each start before it is overwritten
        for (size_t r = 0; r < b.rows.size(); r++) {
            long long to = b.beg[r + 1];
            if (alive(b.rows[r], true)) {
                for (long long p = from; p < to; p++)
                    if (live_col[static_cast<size_t>(b.ind[p])]) {
                        b.ind[q] = b.ind[p];
                        b.val[q] = b.val[p];
                        q++;
                    }
                b.rows[out_rows] = b.rows[r];
                b.beg[++out_rows] = static_cast<long long>(q);
            }
            from = to;
        }
        b.rows.resize(out_rows);
        b.beg.resize(out_rows + 1);
        b.ind.resize(q);
        b.val.resize(q);
        size_ += q;
    }
}

struct QTerm {
    long long row, a, b;  // quadratic constraint id, var ids
    double v;
};

struct Model {
    Env *env = nullptr;
    std::string err;
    Store committed[NKINDS];
    Store pending[NKINDS];
    std::unordered_map<long long, Loc> loc[NKINDS];
    std::unordered_set<long long> removed[NKINDS];
    RowStore matrix;
    BulkVector<Triplet> q, qpending;
    bool qreplace = false;  // the next update drops the committed objective terms first
    RowStore qclin;  // linear terms of quadratic constraints
    std::vector<QTerm> qcquad;   // their quadratic terms
    bool has_solution = false;
    bool busy = false;
    bool dirty = false;  // elements were removed since the last update
    std::vector<int> prefetch;

    Model();
};

struct Env {
    std::string err;
};

struct BatchRec {
    int status = QVR_BATCH_CREATED;
    int errcode = 0;
    std::string errmsg;
    bool has_json = false;
    std::string json;
    bool discarded = false;
};

struct Batch {
    Env *env = nullptr;
    std::string id;
    // local cache, refreshed by QVRupdatebatch only
    int status = 0, errcode = 0;
    std::string errmsg, tag;
    double runtime = 0.0;
};

// Function ids for counters and faults.
enum Fn {
#define ZV_FN(n) F_##n,
#include "functions.inc"
#undef ZV_FN
    F_COUNT
};
extern const char *const g_fnames[F_COUNT];
int find_fn(const char *name);

struct Fault {
    bool armed = false;
    bool always = false;
    int status = 0;
    std::string message;
};

struct State {
    std::recursive_mutex mu;
    std::unordered_set<Env *> envs;
    std::unordered_set<Model *> models;
    std::unordered_set<Batch *> batches;
    std::map<std::string, BatchRec> registry;
    std::unordered_set<void *> allocs;
    long calls[F_COUNT] = {};
    Fault faults[F_COUNT];
    long long next_id = 1;
    Env *default_env = nullptr;
    // Freed handles keep their address for the life of the process, so a stale handle
    // can never name a newer object that happens to reuse the allocation.
    std::vector<Env *> retired_envs;
    std::vector<Model *> retired_models;
    std::vector<Batch *> retired_batches;
};
void retire(Env *e);
void retire(Model *m);
void retire(Batch *b);
State &st();

Model *model_of(QVRmodel *m);  // nullptr when not live
Env *env_of(QVRenv *e);
Batch *batch_of(QVRbatch *b);

void set_text(std::string &dst, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Stores the text on the model (when given) and returns code.
int merr(Model *m, int code, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
int eerr(Env *e, int code, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// Checks an armed fault for fn; when it fires, stores the message into *sink (if any)
// and returns true with *status set.
bool fault_fires(Fn fn, std::string *sink, int *status);

// Guarded entry: lock, count, fault, exception barrier. Sink: where texts go.
template <class Body>
int model_entry(Fn fn, QVRmodel *mh, Body body) {
    State &s = st();
    std::lock_guard<std::recursive_mutex> lk(s.mu);
    s.calls[fn]++;
    Model *m = model_of(mh);
    int status;
    if (fault_fires(fn, m ? &m->err : nullptr, &status)) return status;
    try {
        if (!mh) return QVR_ERROR_NULL_ARGUMENT;
        if (!m) return QVR_ERROR_INVALID_ARGUMENT;
        return body(m);
    } catch (...) {
        if (m) {
            try { m->err = "Internal error in the solver library"; } catch (...) {}
        }
        return QVR_INTERNAL;
    }
}

template <class Body>
int env_entry(Fn fn, QVRenv *eh, Body body) {
    State &s = st();
    std::lock_guard<std::recursive_mutex> lk(s.mu);
    s.calls[fn]++;
    Env *e = env_of(eh);
    int status;
    if (fault_fires(fn, e ? &e->err : nullptr, &status)) return status;
    try {
        if (!eh) return QVR_ERROR_NULL_ARGUMENT;
        if (!e) return QVR_ERROR_INVALID_ARGUMENT;
        return body(e);
    } catch (...) {
        if (e) {
            try { e->err = "Internal error in the solver library"; } catch (...) {}
        }
        return QVR_INTERNAL;
    }
}

template <class Body>
int batch_entry(Fn fn, QVRbatch *bh, Body body) {
    State &s = st();
    std::lock_guard<std::recursive_mutex> lk(s.mu);
    s.calls[fn]++;
    Batch *b = batch_of(bh);
    Env *e = b ? env_of(reinterpret_cast<QVRenv *>(b->env)) : nullptr;
    int status;
    if (fault_fires(fn, e ? &e->err : nullptr, &status)) return status;
    try {
        if (!bh) return QVR_ERROR_NULL_ARGUMENT;
        if (!b) return QVR_ERROR_INVALID_ARGUMENT;
        return body(b, e);
    } catch (...) {
        if (e) {
            try { e->err = "Internal error in the solver library"; } catch (...) {}
        }
        return QVR_INTERNAL;
    }
}

// Exception barrier for the control API (no counting, no faults).
template <class Body>
int ctl_entry(Body body) {
    State &s = st();
    std::lock_guard<std::recursive_mutex> lk(s.mu);
    try {
        return body();
    } catch (...) {
        return QVR_INTERNAL;
    }
}

// Element index helpers.
int index_of(Model *m, int kind, long long id);  // >=0, -1, -2, -3
// The store and position of a live element (pending or committed, not removed nor marked
// for removal); false otherwise.
bool live_cell(Model *m, int kind, long long id, Store **store, size_t *pos);
// Creates a model registered under env.
Model *new_model(Env *env);
// Brings counts in the model store up to date.
void refresh_counts(Model *m);

}  // namespace zv

#endif
