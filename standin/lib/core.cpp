// core.cpp - the stand-in library's state: attribute table, element stores, handle
// registries, error texts, counters and faults, and the element/model part of the zvsim_*
// control API (lazy update included). Attribute access, bulk loading and batches are in
// attrs.cpp, load.cpp and batch.cpp.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace zv {

// The fixed order of QVRgetattrname. Pi (a constraint attribute) sits among the
// variable attributes so that the kinds interleave at least once.
AttrDef g_attrs[] = {
    {"NumVars", QVR_DATATYPE_INT, QVR_OBJTYPE_MODEL, false, false, 0, 0, 0, nullptr, 0},
    {"NumConstrs", QVR_DATATYPE_INT, QVR_OBJTYPE_MODEL, false, false, 0, 0, 0, nullptr, 0},
    {"NumQConstrs", QVR_DATATYPE_INT, QVR_OBJTYPE_MODEL, false, false, 0, 0, 0, nullptr, 0},
    {"NumGenConstrs", QVR_DATATYPE_INT, QVR_OBJTYPE_MODEL, false, false, 0, 0, 0, nullptr, 0},
    {"NumNZs", QVR_DATATYPE_INT, QVR_OBJTYPE_MODEL, false, false, 0, 0, 0, nullptr, 0},
    {"NumQNZs", QVR_DATATYPE_INT, QVR_OBJTYPE_MODEL, false, false, 0, 0, 0, nullptr, 0},
    {"ModelSense", QVR_DATATYPE_INT, QVR_OBJTYPE_MODEL, true, false, 0, 1, 0, nullptr, 0},
    {"ObjCon", QVR_DATATYPE_DOUBLE, QVR_OBJTYPE_MODEL, true, false, 0.0, 0, 0, nullptr, 0},
    {"ObjVal", QVR_DATATYPE_DOUBLE, QVR_OBJTYPE_MODEL, false, true, 0.0, 0, 0, nullptr, 0},
    {"ModelName", QVR_DATATYPE_STRING, QVR_OBJTYPE_MODEL, true, false, 0, 0, 0, nullptr, 0},
    {"LB", QVR_DATATYPE_DOUBLE, QVR_OBJTYPE_VAR, true, false, 0.0, 0, 0, nullptr, 0},
    {"UB", QVR_DATATYPE_DOUBLE, QVR_OBJTYPE_VAR, true, false, QVR_INFINITY, 0, 0, nullptr, 0},
    {"Obj", QVR_DATATYPE_DOUBLE, QVR_OBJTYPE_VAR, true, false, 0.0, 0, 0, nullptr, 0},
    {"Start", QVR_DATATYPE_DOUBLE, QVR_OBJTYPE_VAR, true, false, QVR_UNDEFINED, 0, 0, nullptr, 0},
    {"X", QVR_DATATYPE_DOUBLE, QVR_OBJTYPE_VAR, false, true, 0.0, 0, 0, nullptr, 0},
    {"Pi", QVR_DATATYPE_DOUBLE, QVR_OBJTYPE_CONSTR, false, true, 0.0, 0, 0, nullptr, 0},
    {"VType", QVR_DATATYPE_CHAR, QVR_OBJTYPE_VAR, true, false, 0, 0, 'C', "CBISN", 0},
    {"VarName", QVR_DATATYPE_STRING, QVR_OBJTYPE_VAR, true, false, 0, 0, 0, nullptr, 0},
    {"Priority", QVR_DATATYPE_INT, QVR_OBJTYPE_VAR, true, false, 0, 0, 0, nullptr, 0},
    {"RHS", QVR_DATATYPE_DOUBLE, QVR_OBJTYPE_CONSTR, true, false, 0.0, 0, 0, nullptr, 0},
    {"Sense", QVR_DATATYPE_CHAR, QVR_OBJTYPE_CONSTR, true, false, 0, 0, '<', "<>=", 0},
    {"ConstrName", QVR_DATATYPE_STRING, QVR_OBJTYPE_CONSTR, true, false, 0, 0, 0, nullptr, 0},
    {"QCRHS", QVR_DATATYPE_DOUBLE, QVR_OBJTYPE_QCONSTR, true, false, 0.0, 0, 0, nullptr, 0},
    {"QCSense", QVR_DATATYPE_CHAR, QVR_OBJTYPE_QCONSTR, true, false, 0, 0, '<', "<>=", 0},
    {"QCName", QVR_DATATYPE_STRING, QVR_OBJTYPE_QCONSTR, true, false, 0, 0, 0, nullptr, 0},
    {"QCPi", QVR_DATATYPE_DOUBLE, QVR_OBJTYPE_QCONSTR, false, true, 0.0, 0, 0, nullptr, 0},
    {"GenConstrName", QVR_DATATYPE_STRING, QVR_OBJTYPE_GENCONSTR, true, false, 0, 0, 0, nullptr, 0},
    {"GenConstrType", QVR_DATATYPE_INT, QVR_OBJTYPE_GENCONSTR, false, false, 0, 18, 0, nullptr, 0},
    {"IISGenConstrForce", QVR_DATATYPE_INT, QVR_OBJTYPE_GENCONSTR, true, false, 0, -1, 0, nullptr, 0},
};
// Attribute count. g_attrs order is also the index space of find_attr results and of
// Model::prefetch.
const int g_nattrs = static_cast<int>(sizeof(g_attrs) / sizeof(g_attrs[0]));
// Column count per element kind and data type, filled by SlotInit. The second index is a
// QVR_DATATYPE_* value, so those values must stay below 4.
int g_ncols[NKINDS][4];

namespace {
// Runs during static initialization and numbers the attributes of each kind and type consecutively
// in table order, giving the column each one uses in a Store. The model kind's INT attributes, for
// example, get slots 0 to 6 from NumVars through ModelSense. The constraint DOUBLE column 0 is Pi,
// because Pi precedes RHS in the table.
struct SlotInit {
    SlotInit() {
        for (int k = 0; k < g_nattrs; k++) {
            AttrDef &a = g_attrs[k];
            a.slot = g_ncols[a.kind][a.dtype]++;
        }
    }
} g_slot_init;

// ASCII case-insensitive equality. The unsigned char casts keep bytes above 127 valid for
// std::tolower, and the strings match only when both reach their terminator at the same step.
bool ieq(const char *a, const char *b) {
    for (;; a++, b++) {
        int ca = std::tolower(static_cast<unsigned char>(*a));
        int cb = std::tolower(static_cast<unsigned char>(*b));
        if (ca != cb) return false;
        if (!ca) return true;
    }
}
}  // namespace

// Linear search returning the index of the first case-insensitive match, or -1 for a null or
// unknown name; "lb" gives 10.
int find_attr(const char *name) {
    if (!name) return -1;
    for (int k = 0; k < g_nattrs; k++)
        if (ieq(name, g_attrs[k].name)) return k;
    return -1;
}

// Built from functions.inc, with ZV_FN turned into a string literal, one name per entry in include
// order. An index from find_fn is used directly to select entries of st().faults and st().calls.
const char *const g_fnames[F_COUNT] = {
#define ZV_FN(n) #n,
#include "functions.inc"
#undef ZV_FN
};

// Function names are matched exactly, case included, unlike attribute names. Returns -1 for a null
// or unknown name.
int find_fn(const char *name) {
    if (!name) return -1;
    for (int k = 0; k < F_COUNT; k++)
        if (std::strcmp(name, g_fnames[k]) == 0) return k;
    return -1;
}

// ---- stores ----

void Store::init(int kind) {
    // Creates one empty column per attribute of this kind and type. The string columns hold
    // unique_ptr cells, which assign cannot copy, so they are cleared and resized instead.
    d.assign(g_ncols[kind][QVR_DATATYPE_DOUBLE], {});
    i.assign(g_ncols[kind][QVR_DATATYPE_INT], {});
    c.assign(g_ncols[kind][QVR_DATATYPE_CHAR], {});
    s.clear();
    s.resize(g_ncols[kind][QVR_DATATYPE_STRING]);
}

// Reserves every column together with ids and gone, so appending n rows grows all of them without
// reallocating in between.
void Store::reserve(size_t n) {
    ids.reserve(n);
    gone.reserve(n);
    for (auto &v : d) v.reserve(n);
    for (auto &v : i) v.reserve(n);
    for (auto &v : c) v.reserve(n);
    for (auto &v : s) v.reserve(n);
}

// The attributes of each kind, in table order: adding an element walks only its own.
static const std::vector<const AttrDef *> &kind_attrs(int kind) {
    // Built once, on first use, from g_attrs after SlotInit has assigned the slots, and shared by
    // every Store.
    static const auto table = [] {
        std::vector<std::vector<const AttrDef *>> t(NKINDS);
        for (int k = 0; k < g_nattrs; k++) t[static_cast<size_t>(g_attrs[k].kind)].push_back(&g_attrs[k]);
        return t;
    }();
    return table[static_cast<size_t>(kind)];
}

// Grows capacity at least geometrically so repeated small additions stay cheap. With 10 rows,
// capacity 10 and 3 more wanted, need is 13 and 20 rows are reserved.
void Store::grow_for(size_t extra) {
    size_t need = size() + extra;
    if (need > ids.capacity()) reserve(std::max(need, 2 * ids.capacity()));
}

// Appends one element with every attribute of its kind at the table default. String cells start as
// null pointers, meaning unset rather than empty.
void Store::push_default(int kind, long long id) {
    ids.push_back(id);
    gone.push_back(0);
    for (const AttrDef *def : kind_attrs(kind)) {
        const AttrDef &a = *def;
        switch (a.dtype) {
            case QVR_DATATYPE_DOUBLE: d[a.slot].push_back(a.ddef); break;
            case QVR_DATATYPE_INT: i[a.slot].push_back(a.idef); break;
            case QVR_DATATYPE_CHAR: c[a.slot].push_back(a.cdef); break;
            default: s[a.slot].emplace_back(); break;
        }
    }
}

// Bulk form of push_default. It appends IDs first_id to first_id + n - 1 in order, and each column
// grows by n copies of its default in one resize.
void Store::push_defaults(int kind, long long first_id, size_t n) {
    grow_for(n);
    for (size_t k = 0; k < n; k++) ids.push_back(first_id + static_cast<long long>(k));
    gone.resize(gone.size() + n, 0);
    for (const AttrDef *def : kind_attrs(kind)) {
        const AttrDef &a = *def;
        switch (a.dtype) {
            case QVR_DATATYPE_DOUBLE: d[a.slot].resize(d[a.slot].size() + n, a.ddef); break;
            case QVR_DATATYPE_INT: i[a.slot].resize(i[a.slot].size() + n, a.idef); break;
            case QVR_DATATYPE_CHAR: c[a.slot].resize(c[a.slot].size() + n, a.cdef); break;
            default: s[a.slot].resize(s[a.slot].size() + n); break;
        }
    }
}

// Appends row k of src with its gone mark cleared. src must be of the same kind, since the loops
// run over this store's column counts. Strings are moved, so src's cell is left null.
void Store::append_from(Store &src, size_t k) {
    ids.push_back(src.ids[k]);
    gone.push_back(0);
    for (size_t n = 0; n < d.size(); n++) d[n].push_back(src.d[n][k]);
    for (size_t n = 0; n < i.size(); n++) i[n].push_back(src.i[n][k]);
    for (size_t n = 0; n < c.size(); n++) c[n].push_back(src.c[n][k]);
    for (size_t n = 0; n < s.size(); n++) s[n].push_back(std::move(src.s[n][k]));
}

// Every kind gets empty committed and pending stores. The model kind then receives its single row,
// with ID 0, which raw_cell and refresh_counts address at position 0. prefetch holds one counter
// per attribute in g_attrs order.
Model::Model() {
    for (int k = 0; k < NKINDS; k++) {
        committed[k].init(k);
        pending[k].init(k);
    }
    committed[QVR_OBJTYPE_MODEL].push_default(QVR_OBJTYPE_MODEL, 0);
    prefetch.assign(g_nattrs, 0);
}

// ---- state, registries, texts ----

State &st() {
    static State *s = new State();  // never destroyed: no teardown order issues at exit
    return *s;
}

// A handle is accepted only if its pointer value is in the registry set; the argument is never
// dereferenced, so a freed or foreign pointer yields null. env_of and batch_of apply the same
// check to their own sets.
Model *model_of(QVRmodel *m) {
    if (!m) return nullptr;
    auto &ms = st().models;
    auto it = ms.find(reinterpret_cast<Model *>(m));
    return it == ms.end() ? nullptr : *it;
}

Env *env_of(QVRenv *e) {
    if (!e) return nullptr;
    auto &es = st().envs;
    auto it = es.find(reinterpret_cast<Env *>(e));
    return it == es.end() ? nullptr : *it;
}

Batch *batch_of(QVRbatch *b) {
    if (!b) return nullptr;
    auto &bs = st().batches;
    auto it = bs.find(reinterpret_cast<Batch *>(b));
    return it == bs.end() ? nullptr : *it;
}

// Formats into a 512-byte buffer and truncates longer texts. Callers cap inserted strings with
// %.200s to stay within it.
static void vset(std::string &dst, const char *fmt, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    dst = buf;
}

void set_text(std::string &dst, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vset(dst, fmt, ap);
    va_end(ap);
}

// Stores the formatted text only when there is a model to hold it, and returns code either way.
// Callers can therefore write return merr(...) even with a null model; eerr does the same for
// environments.
int merr(Model *m, int code, const char *fmt, ...) {
    if (m) {
        va_list ap;
        va_start(ap, fmt);
        vset(m->err, fmt, ap);
        va_end(ap);
    }
    return code;
}

int eerr(Env *e, int code, const char *fmt, ...) {
    if (e) {
        va_list ap;
        va_start(ap, fmt);
        vset(e->err, fmt, ap);
        va_end(ap);
    }
    return code;
}

// When a fault is armed for fn, the caller receives its status and the message is copied to sink
// if one is given. A failed copy is swallowed so the fault still fires. A one-shot fault disarms
// itself here.
bool fault_fires(Fn fn, std::string *sink, int *status) {
    Fault &f = st().faults[fn];
    if (!f.armed) return false;
    *status = f.status;
    if (sink) {
        try { *sink = f.message; } catch (...) {}
    }
    if (!f.always) f.armed = false;
    return true;
}

// The model is registered before ownership is released, so a throwing insert deletes it.
Model *new_model(Env *env) {
    auto m = std::make_unique<Model>();
    m->env = env;
    st().models.insert(m.get());
    return m.release();
}

// Maps an ID to a position or a code. -3 means a non-element kind or an ID never seen. -2 means
// removed, whether already recorded in removed or marked gone and awaiting the update. -1 means
// still pending. Otherwise the result is the committed index. After zvsim_add an ID gives -1;
// after zvsim_update it gives its committed position.
int index_of(Model *m, int kind, long long id) {
    if (!is_element_kind(kind)) return -3;
    auto it = m->loc[kind].find(id);
    if (it == m->loc[kind].end()) return m->removed[kind].count(id) ? -2 : -3;
    if (it->second.pending) return m->pending[kind].gone[it->second.pos] ? -2 : -1;
    if (m->committed[kind].gone[it->second.pos]) return -2;
    return static_cast<int>(it->second.pos);
}

// Finds the cell of a live element in whichever store holds it, pending or committed. Returns
// false for gone or unknown elements.
bool live_cell(Model *m, int kind, long long id, Store **store, size_t *pos) {
    if (!is_element_kind(kind)) return false;
    auto it = m->loc[kind].find(id);
    if (it == m->loc[kind].end()) return false;
    Store &s = it->second.pending ? m->pending[kind] : m->committed[kind];
    if (s.gone[it->second.pos]) return false;
    *store = &s;
    *pos = it->second.pos;
    return true;
}

// Writes the model-level counts from committed sizes and term lists, so pending elements are not
// counted until the update. Sizes are narrowed to int.
void refresh_counts(Model *m) {
    Store &ms = m->committed[QVR_OBJTYPE_MODEL];
    auto put = [&](const char *name, size_t v) {
        ms.i[g_attrs[find_attr(name)].slot][0] = static_cast<int>(v);
    };
    put("NumVars", m->committed[QVR_OBJTYPE_VAR].size());
    put("NumConstrs", m->committed[QVR_OBJTYPE_CONSTR].size());
    put("NumQConstrs", m->committed[QVR_OBJTYPE_QCONSTR].size());
    put("NumGenConstrs", m->committed[QVR_OBJTYPE_GENCONSTR].size());
    put("NumNZs", m->matrix.size());
    put("NumQNZs", m->q.size());
}

// Retiring resets the object, releasing what it owns, and keeps its memory on a retired list
// rather than deleting it. Since the address stays allocated, no new handle can receive it, and a
// stale pointer is turned away by the registry lookups.
void retire(Env *e) {
    *e = Env();
    st().retired_envs.push_back(e);
}
void retire(Model *m) {
    *m = Model();
    st().retired_models.push_back(m);
}
void retire(Batch *b) {
    *b = Batch();
    st().retired_batches.push_back(b);
}

static void free_model(Model *m) {
    st().models.erase(m);
    retire(m);
}

// Frees the models and batch handles that belong to e. They are collected first because freeing
// erases from the very sets being walked. Clearing default_env lets the next zvsim_newmodel with a
// null env create a fresh default.
static void free_env(Env *e) {
    State &s = st();
    std::vector<Model *> ms;
    for (Model *m : s.models)
        if (m->env == e) ms.push_back(m);
    for (Model *m : ms) free_model(m);
    std::vector<Batch *> bs;
    for (Batch *b : s.batches)
        if (b->env == e) bs.push_back(b);
    for (Batch *b : bs) {
        s.batches.erase(b);
        retire(b);
    }
    if (s.default_env == e) s.default_env = nullptr;
    s.envs.erase(e);
    retire(e);
}

// Runs the lazy update. Returns true when anything changed.
static bool do_update(Model *m) {
    // Nothing is done, and false is returned, unless the model is dirty, a replacement or queued
    // objective terms are pending, or some element kind has pending elements.
    bool changed = m->dirty || m->qreplace || !m->qpending.empty();
    for (int k = QVR_OBJTYPE_VAR; k < NKINDS && !changed; k++)
        if (m->pending[k].size()) changed = true;
    if (!changed) return false;
    // Compacts each element kind: surviving committed rows in order, then surviving pending rows,
    // with the IDs of gone committed rows added to removed. For example, committed IDs 5, 6, 7
    // with 6 gone and pending ID 9 become 5, 7, 9. removed gains 6, and loc is rebuilt with 5, 7,
    // 9 at positions 0, 1, 2, all committed.
    for (int k = QVR_OBJTYPE_VAR; k < NKINDS; k++) {
        Store &old = m->committed[k];
        Store &pend = m->pending[k];
        bool anygone = false;
        for (char g : old.gone) anygone |= (g != 0);
        // A kind with nothing gone and nothing pending keeps its store and loc unchanged.
        if (!anygone && pend.size() == 0) continue;
        Store fresh;
        fresh.init(k);
        fresh.reserve(old.size() + pend.size());
        for (size_t j = 0; j < old.size(); j++) {
            if (old.gone[j]) m->removed[k].insert(old.ids[j]);
            else fresh.append_from(old, j);
        }
        for (size_t j = 0; j < pend.size(); j++)
            if (!pend.gone[j]) fresh.append_from(pend, j);
        old = std::move(fresh);
        // The pending store is re-initialised with its columns, because a default Store has none
        // and push_default indexes columns by slot.
        pend = Store();
        pend.init(k);
        auto &loc = m->loc[k];
        loc.clear();
        loc.reserve(old.size());
        for (size_t j = 0; j < old.size(); j++) loc[old.ids[j]] = Loc{false, j};
    }
    // After the rebuild, loc holds exactly the live elements. Pending removals left loc at once,
    // and gone committed rows were not re-entered. Membership in loc is therefore the liveness
    // test for every list below.
    auto live = [&](int kind, long long id) { return m->loc[kind].count(id) != 0; };
    // Entries of removed elements go with them.
    auto keep = [](auto &entries, auto alive) {
        entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const auto &t) { return !alive(t); }),
                      entries.end());
    };
    auto live_pair = [&](const Triplet &t) { return live(QVR_OBJTYPE_VAR, t.a) && live(QVR_OBJTYPE_VAR, t.b); };
    // The filters run only when dirty is set. matrix and qclin go through their keep callbacks,
    // where the row flag chooses the kind checked. q, qcquad and qpending go through keep.
    if (m->dirty) {
        m->matrix.keep([&](long long id, bool row) { return live(row ? QVR_OBJTYPE_CONSTR : QVR_OBJTYPE_VAR, id); });
        keep(m->q, live_pair);
        m->qclin.keep([&](long long id, bool row) { return live(row ? QVR_OBJTYPE_QCONSTR : QVR_OBJTYPE_VAR, id); });
        keep(m->qcquad, [&](const QTerm &t) {
            return live(QVR_OBJTYPE_QCONSTR, t.row) && live(QVR_OBJTYPE_VAR, t.a) && live(QVR_OBJTYPE_VAR, t.b);
        });
        // Queued terms named live variables when queued: only a removal since drops any.
        keep(m->qpending, live_pair);
    }
    // A replacement discards the committed objective terms before the queued ones are added. After
    // the update, q then holds only what was queued since.
    if (m->qreplace) m->q.clear();
    m->qreplace = false;
    if (m->q.empty())
        m->q.swap(m->qpending);  // a new objective: its terms move, not copied
    else
        m->q.insert(m->q.end(), m->qpending.begin(), m->qpending.end());
    // Queued terms and the dirty flag are cleared, any solution is dropped because the model
    // changed, and the counts are recomputed from the compacted stores.
    m->qpending.clear();
    m->dirty = false;
    m->has_solution = false;
    refresh_counts(m);
    return true;
}

}  // namespace zv

using namespace zv;

// ---- control API: environments and models ----

extern "C" {

int zvsim_newenv(QVRenv **envP) {
    return ctl_entry([&] {
        if (!envP) return QVR_ERROR_NULL_ARGUMENT;
        auto e = std::make_unique<Env>();
        st().envs.insert(e.get());
        *envP = reinterpret_cast<QVRenv *>(e.release());
        return 0;
    });
}

// A null handle gives QVR_ERROR_NULL_ARGUMENT and a non-null unknown one gives
// QVR_ERROR_INVALID_ARGUMENT. ZV_MODEL applies the same rule to models.
int zvsim_freeenv(QVRenv *env) {
    return ctl_entry([&] {
        Env *e = env_of(env);
        if (!e) return env ? QVR_ERROR_INVALID_ARGUMENT : QVR_ERROR_NULL_ARGUMENT;
        free_env(e);
        return 0;
    });
}

// A null env uses a shared default environment, created on first need and kept until it is freed.
// A null name leaves ModelName unset.
int zvsim_newmodel(QVRenv *env, const char *name, QVRmodel **modelP) {
    return ctl_entry([&] {
        if (!modelP) return QVR_ERROR_NULL_ARGUMENT;
        Env *e;
        if (env) {
            e = env_of(env);
            if (!e) return QVR_ERROR_INVALID_ARGUMENT;
        } else {
            State &s = st();
            if (!s.default_env) {
                auto de = std::make_unique<Env>();
                s.envs.insert(de.get());
                s.default_env = de.release();
            }
            e = s.default_env;
        }
        Model *m = new_model(e);
        if (name)
            m->committed[QVR_OBJTYPE_MODEL].s[g_attrs[find_attr("ModelName")].slot][0] =
                std::make_unique<std::string>(name);
        *modelP = reinterpret_cast<QVRmodel *>(m);
        return 0;
    });
}

int zvsim_freemodel(QVRmodel *model) {
    return ctl_entry([&] {
        Model *m = model_of(model);
        if (!m) return model ? QVR_ERROR_INVALID_ARGUMENT : QVR_ERROR_NULL_ARGUMENT;
        free_model(m);
        return 0;
    });
}

int zvsim_model_env(QVRmodel *model, QVRenv **envP) {
    return ctl_entry([&] {
        Model *m = model_of(model);
        if (!m) return model ? QVR_ERROR_INVALID_ARGUMENT : QVR_ERROR_NULL_ARGUMENT;
        if (!envP) return QVR_ERROR_NULL_ARGUMENT;
        *envP = reinterpret_cast<QVRenv *>(m->env);
        return 0;
    });
}

int zvsim_env_valid(QVRenv *env) {
    return ctl_entry([&] { return env_of(env) ? 1 : 0; });
}

int zvsim_model_valid(QVRmodel *model) {
    return ctl_entry([&] { return model_of(model) ? 1 : 0; });
}

// The pointer refers to the environment's own error string, which the next error stored for that
// environment overwrites. A null or unknown env gives an empty literal.
const char *zvsim_env_errormsg(QVRenv *env) {
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    Env *e = env_of(env);
    return e ? e->err.c_str() : "";
}

const char *zvsim_model_errormsg(QVRmodel *model) {
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    Model *m = model_of(model);
    return m ? m->err.c_str() : "";
}

// ---- elements ----

#define ZV_MODEL(m, model)                                                            \
    Model *m = model_of(model);                                                       \
    if (!m) return model ? QVR_ERROR_INVALID_ARGUMENT : QVR_ERROR_NULL_ARGUMENT;

// IDs come from one counter in the shared state, so they are unique across models and kinds. The
// element goes to the pending store and is not counted or indexed until zvsim_update.
int zvsim_add(QVRmodel *model, int kind, long long *id) {
    return ctl_entry([&] {
        ZV_MODEL(m, model)
        if (!is_element_kind(kind)) return QVR_ERROR_INVALID_ARGUMENT;
        if (!id) return QVR_ERROR_NULL_ARGUMENT;
        long long nid = st().next_id++;
        Store &p = m->pending[kind];
        p.push_default(kind, nid);
        m->loc[kind][nid] = Loc{true, p.size() - 1};
        *id = nid;
        return 0;
    });
}

// n of zero is accepted with a null ids. For example, with pending size 2, next_id 40 and n 3, the
// new IDs are 40, 41, 42 at pending positions 2, 3, 4, and next_id becomes 43.
int zvsim_add_n(QVRmodel *model, int kind, int n, long long *ids) {
    return ctl_entry([&] {
        ZV_MODEL(m, model)
        if (!is_element_kind(kind) || n < 0) return QVR_ERROR_INVALID_ARGUMENT;
        if (n > 0 && !ids) return QVR_ERROR_NULL_ARGUMENT;
        Store &p = m->pending[kind];
        auto &loc = m->loc[kind];
        long long first = st().next_id;
        size_t at = p.size();
        p.push_defaults(kind, first, static_cast<size_t>(n));
        st().next_id += n;
        loc.reserve(loc.size() + static_cast<size_t>(n));
        for (int k = 0; k < n; k++) {
            loc[first + k] = Loc{true, at + static_cast<size_t>(k)};
            ids[k] = first + k;
        }
        return 0;
    });
}

// Removing an ID already in removed succeeds again; an unknown ID gives QVR_ERROR_NOT_IN_MODEL. A
// committed element only gets its gone mark and stays in loc until the update moves its ID to
// removed, though index_of already reports it as -2.
int zvsim_remove(QVRmodel *model, int kind, long long id) {
    return ctl_entry([&] {
        ZV_MODEL(m, model)
        if (!is_element_kind(kind)) return QVR_ERROR_INVALID_ARGUMENT;
        auto it = m->loc[kind].find(id);
        if (it == m->loc[kind].end()) return m->removed[kind].count(id) ? 0 : QVR_ERROR_NOT_IN_MODEL;
        if (it->second.pending) {
            // A dropped pending element is forgotten at once; the update drops its matrix entries.
            m->pending[kind].gone[it->second.pos] = 1;
            m->loc[kind].erase(it);
            m->removed[kind].insert(id);
            m->dirty = true;
        } else {
            m->committed[kind].gone[it->second.pos] = 1;
            m->dirty = true;
        }
        return 0;
    });
}

// The changed result of do_update is dropped; the call succeeds either way.
int zvsim_update(QVRmodel *model) {
    return ctl_entry([&] {
        ZV_MODEL(m, model)
        do_update(m);
        return 0;
    });
}

// An invalid model is folded into -3, the same code as an unknown ID.
int zvsim_index(QVRmodel *model, int kind, long long id) {
    return ctl_entry([&] {
        Model *m = model_of(model);
        if (!m) return -3;
        return index_of(m, kind, id);
    });
}

// Index counts committed rows only; pending elements have no index yet.
int zvsim_id_at(QVRmodel *model, int kind, int index, long long *id) {
    return ctl_entry([&] {
        ZV_MODEL(m, model)
        if (!is_element_kind(kind)) return QVR_ERROR_INVALID_ARGUMENT;
        if (!id) return QVR_ERROR_NULL_ARGUMENT;
        const Store &c = m->committed[kind];
        if (index < 0 || static_cast<size_t>(index) >= c.size()) return QVR_ERROR_INDEX_OUT_OF_RANGE;
        *id = c.ids[index];
        return 0;
    });
}

// Counts committed elements only. Returns -1 for an invalid model or kind.
int zvsim_count(QVRmodel *model, int kind) {
    return ctl_entry([&] {
        Model *m = model_of(model);
        if (!m || !is_element_kind(kind)) return -1;
        return static_cast<int>(m->committed[kind].size());
    });
}

// ---- raw values ----

namespace {

// Finds the cell of an attribute for a raw access; returns a status.
int raw_cell(QVRmodel *model, int kind, long long id, const char *name, int dtype, Store **store,
             size_t *pos, const AttrDef **attr) {
    // Checks run in order: model, name, kind (the model kind allowed), attribute known, then
    // attribute of this kind with the requested type. For the model kind the ID is ignored and row
    // 0 is used; for elements, loc selects the pending or committed store.
    ZV_MODEL(m, model)
    if (!name) return QVR_ERROR_NULL_ARGUMENT;
    if (!is_kind(kind)) return QVR_ERROR_INVALID_ARGUMENT;
    int a = find_attr(name);
    if (a < 0) return QVR_ERROR_UNKNOWN_ATTRIBUTE;
    if (g_attrs[a].kind != kind || g_attrs[a].dtype != dtype) return QVR_ERROR_ATTR_TYPE_MISMATCH;
    if (kind == QVR_OBJTYPE_MODEL) {
        *store = &m->committed[QVR_OBJTYPE_MODEL];
        *pos = 0;
    } else {
        auto it = m->loc[kind].find(id);
        if (it == m->loc[kind].end()) return QVR_ERROR_NOT_IN_MODEL;
        *store = it->second.pending ? &m->pending[kind] : &m->committed[kind];
        *pos = it->second.pos;
    }
    *attr = &g_attrs[a];
    return 0;
}

}  // namespace

// Declares s, pos, a and rc in the calling lambda, and returns raw_cell's status from it on
// failure.
#define ZV_RAW(DT)                                                  \
    Store *s;                                                       \
    size_t pos;                                                     \
    const AttrDef *a;                                               \
    int rc = raw_cell(model, kind, id, name, DT, &s, &pos, &a);     \
    if (rc) return rc;

// Writes the cell directly, with no range check, without marking the model dirty and without
// dropping its solution.
int zvsim_raw_setdbl(QVRmodel *model, int kind, long long id, const char *name, double value) {
    return ctl_entry([&] {
        ZV_RAW(QVR_DATATYPE_DOUBLE)
        s->d[a->slot][pos] = value;
        return 0;
    });
}

int zvsim_raw_setdbl_n(QVRmodel *model, int kind, const char *name, int n, const long long *ids, const double *v) {
    return ctl_entry([&] {
        ZV_MODEL(m, model)
        if (!name) return QVR_ERROR_NULL_ARGUMENT;
        if (!is_element_kind(kind) || n < 0) return QVR_ERROR_INVALID_ARGUMENT;
        if (n > 0 && (!ids || !v)) return QVR_ERROR_NULL_ARGUMENT;
        int a = find_attr(name);
        if (a < 0) return QVR_ERROR_UNKNOWN_ATTRIBUTE;
        if (g_attrs[a].kind != kind || g_attrs[a].dtype != QVR_DATATYPE_DOUBLE) return QVR_ERROR_ATTR_TYPE_MISMATCH;
        // Every element is found before any value changes.
        std::vector<std::pair<Store *, size_t>> cells(static_cast<size_t>(n));
        for (int k = 0; k < n; k++) {
            auto it = m->loc[kind].find(ids[k]);
            if (it == m->loc[kind].end()) return QVR_ERROR_NOT_IN_MODEL;
            cells[static_cast<size_t>(k)] = {it->second.pending ? &m->pending[kind] : &m->committed[kind], it->second.pos};
        }
        int slot = g_attrs[a].slot;
        // Duplicated IDs are allowed, and the later entry wins. For example, ids 4, 4 with values
        // 1, 2 leave 2 in the cell.
        for (int k = 0; k < n; k++) cells[static_cast<size_t>(k)].first->d[slot][cells[static_cast<size_t>(k)].second] = v[k];
        return 0;
    });
}

int zvsim_raw_setint(QVRmodel *model, int kind, long long id, const char *name, int value) {
    return ctl_entry([&] {
        ZV_RAW(QVR_DATATYPE_INT)
        s->i[a->slot][pos] = value;
        return 0;
    });
}

// The allowed characters listed in the table, such as CBISN for VType, are not checked here.
int zvsim_raw_setchar(QVRmodel *model, int kind, long long id, const char *name, char value) {
    return ctl_entry([&] {
        ZV_RAW(QVR_DATATYPE_CHAR)
        s->c[a->slot][pos] = value;
        return 0;
    });
}

// A null value makes the cell unset, which zvsim_raw_getstr reports as a null pointer, distinct
// from an empty string.
int zvsim_raw_setstr(QVRmodel *model, int kind, long long id, const char *name, const char *value) {
    return ctl_entry([&] {
        ZV_RAW(QVR_DATATYPE_STRING)
        if (value) s->s[a->slot][pos] = std::make_unique<std::string>(value);
        else s->s[a->slot][pos].reset();
        return 0;
    });
}

int zvsim_raw_getdbl(QVRmodel *model, int kind, long long id, const char *name, double *value) {
    return ctl_entry([&] {
        ZV_RAW(QVR_DATATYPE_DOUBLE)
        if (!value) return QVR_ERROR_NULL_ARGUMENT;
        *value = s->d[a->slot][pos];
        return 0;
    });
}

int zvsim_raw_getint(QVRmodel *model, int kind, long long id, const char *name, int *value) {
    return ctl_entry([&] {
        ZV_RAW(QVR_DATATYPE_INT)
        if (!value) return QVR_ERROR_NULL_ARGUMENT;
        *value = s->i[a->slot][pos];
        return 0;
    });
}

int zvsim_raw_getchar(QVRmodel *model, int kind, long long id, const char *name, char *value) {
    return ctl_entry([&] {
        ZV_RAW(QVR_DATATYPE_CHAR)
        if (!value) return QVR_ERROR_NULL_ARGUMENT;
        *value = s->c[a->slot][pos];
        return 0;
    });
}

// The result points into the stored string and is null for an unset cell.
int zvsim_raw_getstr(QVRmodel *model, int kind, long long id, const char *name, const char **value) {
    return ctl_entry([&] {
        ZV_RAW(QVR_DATATYPE_STRING)
        if (!value) return QVR_ERROR_NULL_ARGUMENT;
        const auto &p = s->s[a->slot][pos];
        *value = p ? p->c_str() : nullptr;
        return 0;
    });
}

// Fills the first n committed elements by position and leaves the rest, and all pending elements,
// unchanged. An n above the committed count is rejected before anything is written.
int zvsim_raw_setdbl_all(QVRmodel *model, int kind, const char *name, int n, const double *v) {
    return ctl_entry([&] {
        ZV_MODEL(m, model)
        if (!name) return QVR_ERROR_NULL_ARGUMENT;
        if (!is_element_kind(kind)) return QVR_ERROR_INVALID_ARGUMENT;
        int a = find_attr(name);
        if (a < 0) return QVR_ERROR_UNKNOWN_ATTRIBUTE;
        if (g_attrs[a].kind != kind || g_attrs[a].dtype != QVR_DATATYPE_DOUBLE) return QVR_ERROR_ATTR_TYPE_MISMATCH;
        Store &c = m->committed[kind];
        if (n < 0 || static_cast<size_t>(n) > c.size()) return QVR_ERROR_INVALID_ARGUMENT;
        if (n > 0 && !v) return QVR_ERROR_NULL_ARGUMENT;
        auto &col = c.d[g_attrs[a].slot];
        for (int k = 0; k < n; k++) col[k] = v[k];
        return 0;
    });
}

// ---- model state ----

int zvsim_set_has_solution(QVRmodel *model, int flag) {
    return ctl_entry([&] {
        ZV_MODEL(m, model)
        m->has_solution = flag != 0;
        return 0;
    });
}

int zvsim_set_busy(QVRmodel *model, int flag) {
    return ctl_entry([&] {
        ZV_MODEL(m, model)
        m->busy = flag != 0;
        return 0;
    });
}

int zvsim_has_solution(QVRmodel *model) {
    return ctl_entry([&] {
        Model *m = model_of(model);
        return m ? (m->has_solution ? 1 : 0) : -1;
    });
}

int zvsim_is_busy(QVRmodel *model) {
    return ctl_entry([&] {
        Model *m = model_of(model);
        return m ? (m->busy ? 1 : 0) : -1;
    });
}

// A null name fails find_attr, so it gives -1 like an unknown model or name.
int zvsim_prefetch_count(QVRmodel *model, const char *name) {
    return ctl_entry([&] {
        Model *m = model_of(model);
        int a = find_attr(name);
        if (!m || a < 0) return -1;
        return m->prefetch[a];
    });
}

// row and col are committed positions, translated to IDs. Every matrix entry for that pair is
// summed, so duplicates add up: entries 1.5 and 2.0 give 3.5, and an absent pair gives 0.
int zvsim_get_coeff(QVRmodel *model, int row, int col, double *value) {
    return ctl_entry([&] {
        ZV_MODEL(m, model)
        if (!value) return QVR_ERROR_NULL_ARGUMENT;
        const Store &cs = m->committed[QVR_OBJTYPE_CONSTR];
        const Store &vs = m->committed[QVR_OBJTYPE_VAR];
        if (row < 0 || static_cast<size_t>(row) >= cs.size() || col < 0 || static_cast<size_t>(col) >= vs.size())
            return QVR_ERROR_INDEX_OUT_OF_RANGE;
        long long cid = cs.ids[row], vid = vs.ids[col];
        double sum = 0.0;
        m->matrix.each([&](long long r, long long c, double v) {
            if (r == cid && c == vid) sum += v;
        });
        *value = sum;
        return 0;
    });
}

// Counts committed objective terms only; queued ones are counted by zvsim_pending_qterm_count.
int zvsim_get_qterm_count(QVRmodel *model) {
    return ctl_entry([&] {
        Model *m = model_of(model);
        return m ? static_cast<int>(m->q.size()) : -1;
    });
}

int zvsim_pending_qterm_count(QVRmodel *model) {
    return ctl_entry([&] {
        Model *m = model_of(model);
        return m ? static_cast<int>(m->qpending.size()) : -1;
    });
}

// Terms are reported in q order, with variable IDs mapped through index_of. A term can therefore
// show -1 or -2 when its variable is pending or removed at the time of the call.
int zvsim_get_qterm(QVRmodel *model, int k, int *row, int *col, double *value) {
    return ctl_entry([&] {
        ZV_MODEL(m, model)
        if (!row || !col || !value) return QVR_ERROR_NULL_ARGUMENT;
        if (k < 0 || static_cast<size_t>(k) >= m->q.size()) return QVR_ERROR_INDEX_OUT_OF_RANGE;
        const Triplet &t = m->q[k];
        int r = index_of(m, QVR_OBJTYPE_VAR, t.a), c = index_of(m, QVR_OBJTYPE_VAR, t.b);
        *row = r;
        *col = c;
        *value = t.v;
        return 0;
    });
}

// ---- faults and counters ----

static int arm(const char *function, int status, const char *message, bool always) {
    // Rejects unknown functions and QVRfree, which returns nothing and does not call fault_fires.
    // Arming again overwrites the previous fault for that function.
    return ctl_entry([&] {
        int f = find_fn(function);
        if (f < 0 || f == F_QVRfree) return QVR_ERROR_INVALID_ARGUMENT;
        Fault &ft = st().faults[f];
        ft.armed = true;
        ft.always = always;
        ft.status = status;
        ft.message = message ? message : "";
        return 0;
    });
}

// Fires once, then fault_fires disarms it.
int zvsim_fail_next(const char *function, int status, const char *message) {
    return arm(function, status, message, false);
}

// Stays armed until zvsim_clear_faults or zvsim_reset.
int zvsim_fail_always(const char *function, int status, const char *message) {
    return arm(function, status, message, true);
}

int zvsim_clear_faults(void) {
    return ctl_entry([&] {
        for (Fault &f : st().faults) f = Fault();
        return 0;
    });
}

long zvsim_calls(const char *function) {
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    int f = find_fn(function);
    return f < 0 ? -1 : st().calls[f];
}

int zvsim_reset_counters(void) {
    return ctl_entry([&] {
        for (long &c : st().calls) c = 0;
        return 0;
    });
}

// Buffers recorded in st().allocs that have not yet been passed to QVRfree.
long zvsim_outstanding_allocs(void) {
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    return static_cast<long>(st().allocs.size());
}

// Batch handles neither freed directly nor freed with their environment.
int zvsim_live_batches(void) {
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    return static_cast<int>(st().batches.size());
}

// Clears the batch registry, faults and counters, but leaves environments, models, handles and
// outstanding allocations in place. Open batch handles then fail with QVR_ERROR_UNKNOWN_BATCH in
// every operation that needs the record.
int zvsim_reset(void) {
    return ctl_entry([&] {
        State &s = st();
        s.registry.clear();
        for (Fault &f : s.faults) f = Fault();
        for (long &c : s.calls) c = 0;
        return 0;
    });
}

}  // extern "C"
