// batch.cpp - the stand-in library's batch service: an in-process registry of batch jobs
// keyed by ID (filled by the zvsim_batch_* controls), local handles with an attribute
// cache refreshed by QVRupdatebatch, the job operations, and the JSON solution text.
// No network, no threads; the only file written is the JSON output.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

using namespace zv;

namespace {

// One entry per batch attribute. flags combines the data type, extracted with
// QVR_BATCHATTR_TYPEMASK, with property bits such as QVR_BATCHATTR_NOTSETTABLE. The position in
// g_battrs is the index QVRgetbatchattrname accepts.
struct BatchAttr {
    const char *name;
    int flags;
};
// Reported in this order; the last two exist only to reach the callers' error paths.
const BatchAttr g_battrs[] = {
    {"BatchErrorCode", QVR_DATATYPE_INT | QVR_BATCHATTR_NOTSETTABLE},
    {"BatchErrorMessage", QVR_DATATYPE_STRING | QVR_BATCHATTR_NOTSETTABLE},
    {"BatchID", QVR_DATATYPE_STRING | QVR_BATCHATTR_NOTSETTABLE},
    {"BatchStatus", QVR_DATATYPE_INT | QVR_BATCHATTR_NOTSETTABLE},
    {"BatchRuntime", QVR_DATATYPE_DOUBLE | QVR_BATCHATTR_NOTSETTABLE},
    {"BatchTag", QVR_DATATYPE_STRING},
};
// Derived from the array size, so adding a row to g_battrs changes both the count
// QVRgetnumbatchattributes reports and the index range QVRgetbatchattrname accepts.
const int g_nbattrs = static_cast<int>(sizeof(g_battrs) / sizeof(g_battrs[0]));

// Returns the table index of a name compared case-insensitively over ASCII letters only, or -1.
// For example, "batchstatus" and "BATCHSTATUS" both give 3. The inner loop stops at the first
// differing byte, and a match needs both strings to reach their terminator at the same step, so
// "BatchIDs" does not match "BatchID".
int find_battr(const char *name) {
    for (int k = 0; k < g_nbattrs; k++) {
        const char *a = g_battrs[k].name, *b = name;
        for (;; a++, b++) {
            unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
            if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
            if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
            if (ca != cb) break;
            if (!ca) return k;
        }
    }
    return -1;
}

// Looks an ID up in the shared registry. The pointer is only used within one call; handles keep
// just the ID and look the record up again each time.
BatchRec *record(const std::string &id) {
    auto &reg = st().registry;
    auto it = reg.find(id);
    return it == reg.end() ? nullptr : &it->second;
}

// Copies the record's status and error fields into the handle's cache. BatchID and BatchTag are
// not touched, so the handle keeps its own tag.
void snapshot(Batch *b, const BatchRec &r) {
    b->status = r.status;
    b->errcode = r.errcode;
    b->errmsg = r.errmsg;
}

// The record of a live handle that must not be discarded; a status otherwise.
int live_record(Batch *b, Env *e, BatchRec **out) {
    BatchRec *r = record(b->id);
    // The unknown-ID check comes before the discarded check, so a batch cleared from the registry
    // by zvsim_reset gives QVR_ERROR_UNKNOWN_BATCH rather than QVR_ERROR_DATA_NOT_AVAILABLE.
    if (!r) return eerr(e, QVR_ERROR_UNKNOWN_BATCH, "Unknown batch ID '%.200s'", b->id.c_str());
    if (r->discarded)
        return eerr(e, QVR_ERROR_DATA_NOT_AVAILABLE, "Batch '%.200s' has been discarded", b->id.c_str());
    *out = r;
    return 0;
}

// Reads need a non-discarded batch; the values come from the local cache.
int check_readable(Batch *b, Env *e) {
    // Unlike live_record, an ID missing from the registry passes. Cached values can still be read
    // after zvsim_reset, and only an explicit discard blocks reads.
    BatchRec *r = record(b->id);
    if (r && r->discarded)
        return eerr(e, QVR_ERROR_DATA_NOT_AVAILABLE, "Batch '%.200s' has been discarded", b->id.c_str());
    return 0;
}

// Checks run in a fixed order: null name, then unknown name, then type. A bad name is therefore
// reported even when the wrong type was asked for. The type comparison masks off property bits, so
// BatchStatus, which carries INT plus NOTSETTABLE, still matches a request for QVR_DATATYPE_INT.
int resolve_battr(Env *e, const char *name, int type, int *k) {
    if (!name) return eerr(e, QVR_ERROR_NULL_ARGUMENT, "Batch attribute name is NULL");
    int a = find_battr(name);
    if (a < 0) return eerr(e, QVR_ERROR_UNKNOWN_ATTRIBUTE, "Unknown batch attribute '%.200s'", name);
    if ((g_battrs[a].flags & QVR_BATCHATTR_TYPEMASK) != type)
        return eerr(e, QVR_ERROR_ATTR_TYPE_MISMATCH, "Batch attribute '%s' is not of the requested type",
                    g_battrs[a].name);
    *k = a;
    return 0;
}

// Shared precondition of both JSON accessors: the batch must be known, not discarded, in status
// QVR_BATCH_COMPLETED, and carry JSON. has_json is separate from the text, so a batch defined with
// non-null zero-length JSON passes and yields an empty solution.
int json_record(Batch *b, Env *e, BatchRec **out) {
    BatchRec *r = nullptr;
    if (int rc = live_record(b, e, &r)) return rc;
    if (r->status != QVR_BATCH_COMPLETED)
        return eerr(e, QVR_ERROR_BATCH_STATE, "Batch '%.200s' is not completed (status %d)", b->id.c_str(), r->status);
    if (!r->has_json)
        return eerr(e, QVR_ERROR_DATA_NOT_AVAILABLE, "Batch '%.200s' has no JSON solution", b->id.c_str());
    *out = r;
    return 0;
}

}  // namespace

extern "C" {

// Opens a local handle. The record must exist and not be discarded. The handle takes a copy of the
// ID and a snapshot of status and error, and it is added to st().batches so batch_of accepts it
// later. The unique_ptr is released only after the insert, so a throwing insert still frees the
// handle.
int QVRgetbatch(QVRenv *env, const char *batchID, QVRbatch **batchP) {
    return env_entry(F_QVRgetbatch, env, [&](Env *e) {
        if (!batchID) return eerr(e, QVR_ERROR_NULL_ARGUMENT, "Batch ID is NULL");
        if (!batchP) return eerr(e, QVR_ERROR_NULL_ARGUMENT, "Batch output argument is NULL");
        BatchRec *r = record(batchID);
        if (!r) return eerr(e, QVR_ERROR_UNKNOWN_BATCH, "Unknown batch ID '%.200s'", batchID);
        if (r->discarded) return eerr(e, QVR_ERROR_DATA_NOT_AVAILABLE, "Batch '%.200s' has been discarded", batchID);
        auto b = std::make_unique<Batch>();
        b->env = e;
        b->id = batchID;
        snapshot(b.get(), *r);
        st().batches.insert(b.get());
        *batchP = reinterpret_cast<QVRbatch *>(b.release());
        return 0;
    });
}

QVRenv *QVRgetbatchenv(QVRbatch *batch) {
    QVRenv *out = nullptr;
    // The result stays null when batch_entry rejects the handle, since out is only written inside
    // the callback.
    batch_entry(F_QVRgetbatchenv, batch, [&](Batch *b, Env *) {
        out = reinterpret_cast<QVRenv *>(b->env);
        return 0;
    });
    return out;
}

int QVRgetbatchattrflags(QVRbatch *batch, const char *name, int *flags) {
    // The name checks come before the output check, and the discarded state is not consulted.
    // Flags can therefore be read through any handle that batch_of accepts.
    return batch_entry(F_QVRgetbatchattrflags, batch, [&](Batch *, Env *e) {
        if (!name) return eerr(e, QVR_ERROR_NULL_ARGUMENT, "Batch attribute name is NULL");
        int a = find_battr(name);
        if (a < 0) return eerr(e, QVR_ERROR_UNKNOWN_ATTRIBUTE, "Unknown batch attribute '%.200s'", name);
        if (!flags) return eerr(e, QVR_ERROR_NULL_ARGUMENT, "Output argument is NULL");
        *flags = g_battrs[a].flags;
        return 0;
    });
}

int QVRgetbatchintattr(QVRbatch *batch, const char *name, int *value) {
    return batch_entry(F_QVRgetbatchintattr, batch, [&](Batch *b, Env *e) {
        int a;
        if (int rc = resolve_battr(e, name, QVR_DATATYPE_INT, &a)) return rc;
        if (int rc = check_readable(b, e)) return rc;
        if (!value) return eerr(e, QVR_ERROR_NULL_ARGUMENT, "Output argument is NULL");
        *value = std::strcmp(g_battrs[a].name, "BatchStatus") == 0 ? b->status : b->errcode;
        return 0;
    });
}

int QVRgetbatchstrattr(QVRbatch *batch, const char *name, char **value) {
    return batch_entry(F_QVRgetbatchstrattr, batch, [&](Batch *b, Env *e) {
        int a;
        if (int rc = resolve_battr(e, name, QVR_DATATYPE_STRING, &a)) return rc;
        if (int rc = check_readable(b, e)) return rc;
        if (!value) return eerr(e, QVR_ERROR_NULL_ARGUMENT, "Output argument is NULL");
        const char *n = g_battrs[a].name;
        // Whatever is not BatchID or BatchTag is BatchErrorMessage. The returned pointer points
        // into the handle's own std::string and is not recorded for QVRfree. It can change when
        // QVRupdatebatch reassigns the message or QVRfreebatch resets the handle.
        std::string &s = std::strcmp(n, "BatchID") == 0 ? b->id : std::strcmp(n, "BatchTag") == 0 ? b->tag : b->errmsg;
        *value = &s[0];
        return 0;
    });
}

// Does its own locking and counting instead of env_entry because it returns a count, not a status.
// A fired fault's status is returned in place of the count, and its message reaches the
// environment only when env is valid. A null or unknown env yields 0.
int QVRgetnumbatchattributes(QVRenv *env) {
    State &s = st();
    std::lock_guard<std::recursive_mutex> lk(s.mu);
    s.calls[F_QVRgetnumbatchattributes]++;
    Env *e = env_of(env);
    int status;
    if (fault_fires(F_QVRgetnumbatchattributes, e ? &e->err : nullptr, &status)) return status;
    return e ? g_nbattrs : 0;
}

// Names are handed out from the static table. They are not in st().allocs, so QVRfree ignores
// them.
int QVRgetbatchattrname(QVRenv *env, int index, char **name) {
    return env_entry(F_QVRgetbatchattrname, env, [&](Env *e) {
        if (index < 0 || index >= g_nbattrs)
            return eerr(e, QVR_ERROR_INDEX_OUT_OF_RANGE, "Batch attribute index %d out of range", index);
        if (!name) return eerr(e, QVR_ERROR_NULL_ARGUMENT, "Output argument is NULL");
        *name = const_cast<char *>(g_battrs[index].name);
        return 0;
    });
}

int QVRabortbatch(QVRbatch *batch) {
    return batch_entry(F_QVRabortbatch, batch, [&](Batch *b, Env *e) {
        BatchRec *r = nullptr;
        if (int rc = live_record(b, e, &r)) return rc;
        // Only a batch still in QVR_BATCH_CREATED or QVR_BATCH_SUBMITTED can be aborted. The
        // change is made to the registry record only; every handle keeps its old cached status
        // until QVRupdatebatch.
        if (r->status != QVR_BATCH_CREATED && r->status != QVR_BATCH_SUBMITTED)
            return eerr(e, QVR_ERROR_BATCH_STATE, "Batch '%.200s' cannot be aborted in status %d", b->id.c_str(),
                        r->status);
        r->status = QVR_BATCH_ABORTED;
        return 0;
    });
}

int QVRretrybatch(QVRbatch *batch) {
    return batch_entry(F_QVRretrybatch, batch, [&](Batch *b, Env *e) {
        BatchRec *r = nullptr;
        if (int rc = live_record(b, e, &r)) return rc;
        // Retry is the reverse path: allowed from QVR_BATCH_ABORTED or QVR_BATCH_FAILED, and
        // always leading to QVR_BATCH_SUBMITTED. As with abort, handle caches are not refreshed.
        if (r->status != QVR_BATCH_ABORTED && r->status != QVR_BATCH_FAILED)
            return eerr(e, QVR_ERROR_BATCH_STATE, "Batch '%.200s' cannot be retried in status %d", b->id.c_str(),
                        r->status);
        r->status = QVR_BATCH_SUBMITTED;
        return 0;
    });
}

int QVRdiscardbatch(QVRbatch *batch) {
    return batch_entry(F_QVRdiscardbatch, batch, [&](Batch *b, Env *e) {
        BatchRec *r = nullptr;
        if (int rc = live_record(b, e, &r)) return rc;
        // The record stays in the registry with the flag set, so later lookups can tell a
        // discarded batch from an unknown one. A second discard fails in live_record with
        // QVR_ERROR_DATA_NOT_AVAILABLE. Handles are not freed.
        r->discarded = true;
        return 0;
    });
}

int QVRupdatebatch(QVRbatch *batch) {
    return batch_entry(F_QVRupdatebatch, batch, [&](Batch *b, Env *e) {
        BatchRec *r = nullptr;
        if (int rc = live_record(b, e, &r)) return rc;
        // The only path that brings a handle's cache back in line with the registry after abort,
        // retry or the zvsim_batch_set_* controls. Once the batch is discarded or unknown, it
        // fails and leaves the cache as it was.
        snapshot(b, *r);
        return 0;
    });
}

int QVRfreebatch(QVRbatch *batch) {
    return batch_entry(F_QVRfreebatch, batch, [&](Batch *b, Env *) {
        // Removing the pointer from st().batches comes first, so batch_of rejects it from now on.
        // retire then resets the object and parks it on the retired list instead of deleting it.
        st().batches.erase(b);
        retire(b);
        return 0;
    });
}

int QVRgetbatchjsonsolution(QVRbatch *batch, char **jsonP) {
    return batch_entry(F_QVRgetbatchjsonsolution, batch, [&](Batch *b, Env *e) {
        // The output argument is checked before the batch state, so a null jsonP is reported even
        // for a batch that has no solution.
        if (!jsonP) return eerr(e, QVR_ERROR_NULL_ARGUMENT, "Output argument is NULL");
        BatchRec *r = nullptr;
        if (int rc = json_record(b, e, &r)) return rc;
        char *p = static_cast<char *>(std::malloc(r->json.size() + 1));
        if (!p) return eerr(e, QVR_INTERNAL, "Out of memory");
        std::memcpy(p, r->json.data(), r->json.size());
        p[r->json.size()] = 0;
        // The buffer is recorded in st().allocs so QVRfree will release it and
        // zvsim_outstanding_allocs counts it. If recording throws, the buffer is freed before the
        // exception propagates, so no untracked buffer escapes.
        try {
            st().allocs.insert(p);
        } catch (...) {
            std::free(p);
            throw;
        }
        *jsonP = p;
        return 0;
    });
}

int QVRwritebatchjsonsolution(QVRbatch *batch, const char *filename) {
    return batch_entry(F_QVRwritebatchjsonsolution, batch, [&](Batch *b, Env *e) {
        if (!filename) return eerr(e, QVR_ERROR_NULL_ARGUMENT, "File name is NULL");
        BatchRec *r = nullptr;
        if (int rc = json_record(b, e, &r)) return rc;
        // Binary mode writes the bytes unchanged. The file is created or truncated before anything
        // is known about the write.
        std::FILE *f = std::fopen(filename, "wb");
        if (!f) return eerr(e, QVR_ERROR_FILE_WRITE, "Unable to open file '%.200s' for writing", filename);
        size_t n = r->json.size();
        // A length of zero skips fwrite and leaves an empty file. fclose runs even after a short
        // write, so the file is always closed, and either failure gives QVR_ERROR_FILE_WRITE.
        bool ok = (n == 0 || std::fwrite(r->json.data(), 1, n, f) == n);
        ok = (std::fclose(f) == 0) && ok;
        if (!ok) return eerr(e, QVR_ERROR_FILE_WRITE, "Unable to write file '%.200s'", filename);
        return 0;
    });
}

// The call is counted before the null check, so QVRfree(NULL) still shows in zvsim_calls.
void QVRfree(void *ptr) {
    State &s = st();
    std::lock_guard<std::recursive_mutex> lk(s.mu);
    s.calls[F_QVRfree]++;
    if (!ptr) return;
    // Only what this library handed out is released; anything else is ignored.
    auto it = s.allocs.find(ptr);
    if (it == s.allocs.end()) return;
    s.allocs.erase(it);
    std::free(ptr);
}

// ---- registry controls ----

static int valid_status(int status) { return status >= QVR_BATCH_CREATED && status <= QVR_BATCH_COMPLETED; }

// Replaces any existing record for id with a fresh BatchRec. A null errmsg becomes an empty
// message, and a null json means no JSON. A non-null json copies exactly jsonlen bytes, embedded
// NULs included. The control returns bare codes without setting any error text.
int zvsim_batch_define(const char *id, int status, int errcode, const char *errmsg, const char *json, size_t jsonlen) {
    return ctl_entry([&] {
        if (!id) return QVR_ERROR_NULL_ARGUMENT;
        if (!valid_status(status)) return QVR_ERROR_INVALID_ARGUMENT;
        BatchRec r;
        r.status = status;
        r.errcode = errcode;
        r.errmsg = errmsg ? errmsg : "";
        if (json) {
            r.has_json = true;
            r.json.assign(json, jsonlen);
        }
        st().registry[id] = std::move(r);
        return 0;
    });
}

// Changes only the registry record, without checking the transition or the discarded flag. Open
// handles see the new status after QVRupdatebatch.
int zvsim_batch_set_status(const char *id, int status) {
    return ctl_entry([&] {
        if (!id) return QVR_ERROR_NULL_ARGUMENT;
        if (!valid_status(status)) return QVR_ERROR_INVALID_ARGUMENT;
        BatchRec *r = record(id);
        if (!r) return QVR_ERROR_UNKNOWN_BATCH;
        r->status = status;
        return 0;
    });
}

int zvsim_batch_set_error(const char *id, int code, const char *msg) {
    return ctl_entry([&] {
        if (!id) return QVR_ERROR_NULL_ARGUMENT;
        BatchRec *r = record(id);
        if (!r) return QVR_ERROR_UNKNOWN_BATCH;
        r->errcode = code;
        r->errmsg = msg ? msg : "";
        return 0;
    });
}

// A null json clears both has_json and the text. Both JSON accessors then fail with
// QVR_ERROR_DATA_NOT_AVAILABLE even for a completed batch.
int zvsim_batch_set_json(const char *id, const char *json, size_t jsonlen) {
    return ctl_entry([&] {
        if (!id) return QVR_ERROR_NULL_ARGUMENT;
        BatchRec *r = record(id);
        if (!r) return QVR_ERROR_UNKNOWN_BATCH;
        r->has_json = json != nullptr;
        if (json) r->json.assign(json, jsonlen);
        else r->json.clear();
        return 0;
    });
}

// Reads the registry directly, bypassing any handle cache. The result is -1 for a null or unknown
// ID, -2 for a discarded batch, and the stored status otherwise.
int zvsim_batch_status(const char *id) {
    return ctl_entry([&] {
        if (!id) return -1;
        BatchRec *r = record(id);
        if (!r) return -1;
        return r->discarded ? -2 : r->status;
    });
}

}  // extern "C"
