// rows.cpp - what the platform's Model loads into a model in bulk: the rows of linear and
// quadratic constraints (coefficients, sense, right-hand side) and the objective (linear
// coefficients, constant, quadratic terms, sense); and the readers of quadratic-constraint
// terms for tests. Elements are named by id, so rows can be loaded before the update that
// gives them indices. Every argument is judged before anything is stored.
// Does not own: element creation and the update (core.cpp), QVRXloadmodel (load.cpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "internal.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

using namespace zv;

namespace {

// Finds live elements of one kind. The ids of a call mostly come in store order (the new
// rows, the variables of one array) or revisit neighbours (the terms of adjacent rows), so
// the successor of the previous hit and a table of recent hits are tried before the
// model's id map.
class Finder {
public:
    Finder(Model *m, int kind) : m_(m), kind_(kind), recent_(new Recent[kRecent]) {}

    bool find(long long id, Store **store, size_t *pos) {
        if (last_ && next_ < last_->size() && last_->ids[next_] == id) {
            *store = last_;
            *pos = next_;
        } else {
            Recent &r = recent_[static_cast<unsigned long long>(id) % kRecent];
            if (r.store && r.id == id) {
                *store = r.store;
                *pos = r.pos;
            } else {
                if (!in_place(id, store, pos) && !live_cell(m_, kind_, id, store, pos)) return false;
                r = Recent{id, *store, *pos};
            }
        }
        if ((*store)->gone[*pos]) return false;
        last_ = *store;
        next_ = *pos + 1;
        return true;
    }

private:
    // Ids of one kind are handed out in increasing order and kept so in each store: an id
    // usually sits as far from the store's first id as its position says.
    bool in_place(long long id, Store **store, size_t *pos) {
        for (Store *s : {&m_->committed[kind_], &m_->pending[kind_]}) {
            if (s->ids.empty() || id < s->ids.front()) continue;
            auto guess = static_cast<unsigned long long>(id - s->ids.front());
            if (guess < s->size() && s->ids[guess] == id) {
                *store = s;
                *pos = guess;
                return true;
            }
        }
        return false;
    }
    struct Recent {
        long long id = 0;
        Store *store = nullptr;
        size_t pos = 0;
    };
    static constexpr size_t kRecent = 4096;
    Model *m_;
    int kind_;
    Store *last_ = nullptr;
    size_t next_ = 0;
    std::unique_ptr<Recent[]> recent_;
};

struct Cell {
    Store *store;
    size_t pos;
};

// Room for n more items, growing geometrically: models load many rows call by call.
template <typename T>
void make_room(std::vector<T> &v, long long n) {
    size_t need = v.size() + static_cast<size_t>(n);
    if (need > v.capacity()) v.reserve(std::max(need, 2 * v.capacity()));
}

int slot_of(const char *name) { return g_attrs[find_attr(name)].slot; }

// Every column id names a live variable of the model.
int find_columns(Model *m, int numcols, const long long *colids, std::vector<Cell> *cells) {
    if (numcols < 0) return merr(m, QVR_ERROR_INVALID_ARGUMENT, "Negative number of columns: %d", numcols);
    if (numcols > 0 && !colids) return merr(m, QVR_ERROR_NULL_ARGUMENT, "Column id array is NULL");
    Finder vars(m, QVR_OBJTYPE_VAR);
    if (cells) cells->resize(static_cast<size_t>(numcols));
    for (int j = 0; j < numcols; j++) {
        Cell c;
        if (!vars.find(colids[j], &c.store, &c.pos))
            return merr(m, QVR_ERROR_NOT_IN_MODEL, "Variable %lld of column %d is not in the model", colids[j], j);
        if (cells) (*cells)[static_cast<size_t>(j)] = c;
    }
    return 0;
}

// 1 when x is NaN, else 0: its magnitude's bits above infinity's, without a branch.
uint64_t nan_bit(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return ((bits & 0x7fffffffffffffffULL) + 0x000fffffffffffffULL) >> 63;
}

// Whether any of n values is NaN, copying them to dst when given. Branch-free, so the
// compiler can vectorise it.
bool has_nan(const double *src, double *dst, long long n) {
    uint64_t nan = 0;
    if (dst) {
        for (long long k = 0; k < n; k++) {
            double x = src[k];
            dst[k] = x;
            nan |= nan_bit(x);
        }
    } else {
        for (long long k = 0; k < n; k++) nan |= nan_bit(src[k]);
    }
    return nan != 0;
}

// Judges n indices against 0 .. numcols-1 (labelled `first` on, for the message), copying
// them to dst when given.
int judge_indices(Model *m, const char *what, const int *ind, int *dst, long long n, long long first, int numcols) {
    unsigned bad = 0, limit = static_cast<unsigned>(numcols);
    if (dst) {
        for (long long k = 0; k < n; k++) {
            int j = ind[k];
            dst[k] = j;
            bad |= static_cast<unsigned>(j) >= limit;
        }
    } else {
        for (long long k = 0; k < n; k++) bad |= static_cast<unsigned>(ind[k]) >= limit;
    }
    if (!bad) return 0;
    long long k = 0;
    while (ind[k] >= 0 && ind[k] < numcols) k++;
    return merr(m, QVR_ERROR_INDEX_OUT_OF_RANGE, "%s term %lld names column %d of %d", what, first + k, ind[k], numcols);
}

// Term positions beg[r] .. beg[r+1]-1 of numrows rows, ordered, and the arrays present;
// beg may be NULL when there are no rows. Sets [*first, *end) to the positions.
int check_layout(Model *m, const char *what, int numrows, const long long *beg, std::initializer_list<const int *> inds,
                 const double *val, long long *first, long long *end) {
    *first = *end = 0;
    if (numrows == 0) return 0;
    if (!beg) return merr(m, QVR_ERROR_NULL_ARGUMENT, "%s start array is NULL", what);
    if (beg[0] < 0) return merr(m, QVR_ERROR_INVALID_ARGUMENT, "%s start of row 0 is negative", what);
    for (int r = 0; r < numrows; r++)
        if (beg[r + 1] < beg[r])
            return merr(m, QVR_ERROR_INVALID_ARGUMENT, "%s starts decrease at row %d", what, r);
    *first = beg[0];
    *end = beg[numrows];
    if (*end == *first) return 0;
    for (const int *ind : inds)
        if (!ind) return merr(m, QVR_ERROR_NULL_ARGUMENT, "%s index array is NULL", what);
    if (!val) return merr(m, QVR_ERROR_NULL_ARGUMENT, "%s value array is NULL", what);
    return 0;
}

// Each index array entry a column, no value NaN.
int check_terms(Model *m, const char *what, int numrows, const long long *beg, int numcols,
                std::initializer_list<const int *> inds, const double *val) {
    long long first, end;
    if (int st = check_layout(m, what, numrows, beg, inds, val, &first, &end)) return st;
    if (end == first) return 0;
    for (const int *ind : inds)
        if (int st = judge_indices(m, what, ind + first, nullptr, end - first, first, numcols)) return st;
    if (has_nan(val + first, nullptr, end - first)) return merr(m, QVR_ERROR_INVALID_ARGUMENT, "%s coefficient is NaN", what);
    return 0;
}

// check_terms for one index array, copying the terms into b (its starts from 0) on the way,
// so they are read once.
int copy_terms(Model *m, const char *what, int numrows, const long long *beg, int numcols, const int *ind,
               const double *val, RowBlock &b) {
    long long first, end;
    if (int st = check_layout(m, what, numrows, beg, {ind}, val, &first, &end)) return st;
    b.beg.resize(static_cast<size_t>(numrows) + 1);
    for (int r = 1; r <= numrows; r++) b.beg[r] = beg[r] - first;
    if (end == first) return 0;
    auto n = static_cast<size_t>(end - first);
    b.ind.resize(n);
    if (int st = judge_indices(m, what, ind + first, b.ind.data(), end - first, first, numcols)) return st;
    b.val.resize(n);
    if (has_nan(val + first, b.val.data(), end - first)) return merr(m, QVR_ERROR_INVALID_ARGUMENT, "%s coefficient is NaN", what);
    return 0;
}

// The n quadratic terms as pairs of column ids, in one pass that also judges them; false
// when an index or value is refused (check_terms then names the first). A refused index
// reads column 0 meanwhile, so nothing is read outside the table.
bool gather_pairs(const long long *colids, int numcols, long long n, const int *ind1, const int *ind2,
                  const double *val, Triplet *out) {
    if (n == 0) return true;
    if (numcols <= 0) return false;
    auto limit = static_cast<unsigned>(numcols);
    uint64_t bad = 0;
    for (long long p = 0; p < n; p++) {
        auto i = static_cast<unsigned>(ind1[p]), j = static_cast<unsigned>(ind2[p]);
        double v = val[p];
        bad |= static_cast<uint64_t>(i >= limit) | static_cast<uint64_t>(j >= limit) | nan_bit(v);
        out[p] = Triplet{colids[i < limit ? i : 0], colids[j < limit ? j : 0], v};
    }
    return bad == 0;
}

}  // namespace

void *zv::bulk_alloc(size_t bytes) {
    void *p = ::operator new(bytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // The huge pages wholly inside the allocation; the memory stays the allocator's.
    constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
    if (bytes >= 2 * kHugePage) {
        uintptr_t from = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
        uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHugePage - 1);
        if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);  // advice only
    }
#endif
    return p;
}

void zv::bulk_free(void *p, size_t) noexcept { ::operator delete(p); }

void zv::RowStore::add(RowBlock &&b) {
    size_t n = b.terms();
    if (b.rows.empty()) return;
    size_ += n;
    auto weight = [](const RowBlock &x) { return x.terms() + x.rows.size() + x.cols.size(); };
    if (blocks_.empty() || weight(blocks_.back()) + weight(b) > kSmall) {
        blocks_.push_back(std::move(b));
        return;
    }
    // Both small: the terms join the last block, their starts and columns moved past its own.
    RowBlock &last = blocks_.back();
    long long term_base = static_cast<long long>(last.terms());
    int col_base = static_cast<int>(last.cols.size());
    last.rows.insert(last.rows.end(), b.rows.begin(), b.rows.end());
    for (size_t r = 1; r < b.beg.size(); r++) last.beg.push_back(term_base + b.beg[r]);
    last.cols.insert(last.cols.end(), b.cols.begin(), b.cols.end());
    for (int j : b.ind) last.ind.push_back(col_base + j);
    last.val.insert(last.val.end(), b.val.begin(), b.val.end());
}

extern "C" {

int zvsim_load_rows(QVRmodel *model, int kind, int numrows, const long long *rowids, const char *sense,
                    const double *rhs, int numcols, const long long *colids, const long long *beg, const int *ind,
                    const double *val, const long long *qbeg, const int *qind1, const int *qind2,
                    const double *qval) {
    return model_entry(F_zvsim_load_rows, model, [&](Model *m) {
        if (m->busy)
            return merr(m, QVR_ERROR_OPTIMIZATION_IN_PROGRESS, "Cannot load constraints while optimization is in progress");
        if (kind != QVR_OBJTYPE_CONSTR && kind != QVR_OBJTYPE_QCONSTR)
            return merr(m, QVR_ERROR_INVALID_ARGUMENT,
                        "Rows load into linear (%d) or quadratic (%d) constraints, not kind %d", QVR_OBJTYPE_CONSTR,
                        QVR_OBJTYPE_QCONSTR, kind);
        if (numrows < 0) return merr(m, QVR_ERROR_INVALID_ARGUMENT, "Negative number of rows: %d", numrows);
        if (numrows > 0 && (!rowids || !sense || !rhs))
            return merr(m, QVR_ERROR_NULL_ARGUMENT, "Row id, sense or right-hand side array is NULL");
        bool quad = qbeg || qind1 || qind2 || qval;
        if (quad && kind != QVR_OBJTYPE_QCONSTR)
            return merr(m, QVR_ERROR_INVALID_ARGUMENT, "Quadratic terms need quadratic constraints");
        RowBlock lin;
        int st = find_columns(m, numcols, colids, nullptr);
        if (!st) st = copy_terms(m, "Linear", numrows, beg, numcols, ind, val, lin);
        if (!st && quad) st = check_terms(m, "Quadratic", numrows, qbeg, numcols, {qind1, qind2}, qval);
        if (st) return st;
        if (numrows > 0 && has_nan(rhs, nullptr, numrows))
            return merr(m, QVR_ERROR_INVALID_ARGUMENT, "Right-hand side is NaN");
        for (int r = 0; r < numrows; r++)
            if (sense[r] != '<' && sense[r] != '>' && sense[r] != '=')
                return merr(m, QVR_ERROR_INVALID_ARGUMENT, "Invalid sense code %d for row %d",
                            static_cast<unsigned char>(sense[r]), r);
        std::vector<Cell> rows(static_cast<size_t>(numrows));
        Finder constrs(m, kind);
        for (int r = 0; r < numrows; r++)
            if (!constrs.find(rowids[r], &rows[r].store, &rows[r].pos))
                return merr(m, QVR_ERROR_NOT_IN_MODEL, "Constraint %lld of row %d is not in the model", rowids[r], r);

        int sense_slot = slot_of(kind == QVR_OBJTYPE_CONSTR ? "Sense" : "QCSense");
        int rhs_slot = slot_of(kind == QVR_OBJTYPE_CONSTR ? "RHS" : "QCRHS");
        if (numrows > 0 && quad) make_room(m->qcquad, qbeg[numrows] - qbeg[0]);
        for (int r = 0; r < numrows; r++) {
            rows[r].store->c[sense_slot][rows[r].pos] = sense[r];
            rows[r].store->d[rhs_slot][rows[r].pos] = rhs[r];
            if (quad)
                for (long long p = qbeg[r]; p < qbeg[r + 1]; p++)
                    m->qcquad.push_back(QTerm{rowids[r], colids[qind1[p]], colids[qind2[p]], qval[p]});
        }
        if (lin.terms()) {  // a row without terms needs no place in the coefficient store
            lin.rows.assign(rowids, rowids + numrows);
            lin.cols.assign(colids, colids + numcols);
            (kind == QVR_OBJTYPE_CONSTR ? m->matrix : m->qclin).add(std::move(lin));
        }
        return 0;
    });
}

int zvsim_set_objective(QVRmodel *model, int sense, double constant, int numcols, const long long *colids,
                        long long numnz, const int *ind, const double *val, long long numqnz, const int *qind1,
                        const int *qind2, const double *qval) {
    return model_entry(F_zvsim_set_objective, model, [&](Model *m) {
        if (m->busy)
            return merr(m, QVR_ERROR_OPTIMIZATION_IN_PROGRESS, "Cannot set the objective while optimization is in progress");
        if (sense != 0 && sense != 1 && sense != -1)
            return merr(m, QVR_ERROR_INVALID_ARGUMENT, "Invalid objective sense %d", sense);
        if (numnz < 0 || numqnz < 0)
            return merr(m, QVR_ERROR_INVALID_ARGUMENT, "Negative number of terms: %lld, %lld", numnz, numqnz);
        if (std::isnan(constant)) return merr(m, QVR_ERROR_INVALID_ARGUMENT, "Objective constant is NaN");
        std::vector<Cell> cols;
        int st = find_columns(m, numcols, colids, &cols);
        const long long lin_beg[2] = {0, numnz}, quad_beg[2] = {0, numqnz};
        if (!st) st = check_terms(m, "Linear", 1, lin_beg, numcols, {ind}, val);
        long long first, end;
        if (!st) st = check_layout(m, "Quadratic", 1, quad_beg, {qind1, qind2}, qval, &first, &end);
        if (st) return st;
        // The terms go to a fresh array, kept only once everything is judged.
        BulkVector<Triplet> pairs(static_cast<size_t>(numqnz));
        if (!gather_pairs(colids, numcols, numqnz, qind1, qind2, qval, pairs.data())) {
            st = check_terms(m, "Quadratic", 1, quad_beg, numcols, {qind1, qind2}, qval);
            return st ? st : merr(m, QVR_INTERNAL, "Quadratic terms refused without a cause");
        }

        Store &ms = m->committed[QVR_OBJTYPE_MODEL];
        if (sense) ms.i[slot_of("ModelSense")][0] = sense;
        ms.d[slot_of("ObjCon")][0] = constant;
        int obj = slot_of("Obj");
        for (Store *s : {&m->committed[QVR_OBJTYPE_VAR], &m->pending[QVR_OBJTYPE_VAR]})
            s->d[obj].assign(s->size(), 0.0);
        for (long long p = 0; p < numnz; p++) cols[ind[p]].store->d[obj][cols[ind[p]].pos] += val[p];
        m->qpending.swap(pairs);
        m->qreplace = true;
        return 0;
    });
}

// Sums the entries of committed quadratic constraint `qrow` with these columns: the
// quadratic term (col1, col2), or the linear term of col1.
static int qconstr_coeff(QVRmodel *model, int qrow, int col1, int col2, bool linear, double *value) {
    return ctl_entry([&] {
        Model *m = model_of(model);
        if (!m) return model ? QVR_ERROR_INVALID_ARGUMENT : QVR_ERROR_NULL_ARGUMENT;
        if (!value) return QVR_ERROR_NULL_ARGUMENT;
        const Store &qs = m->committed[QVR_OBJTYPE_QCONSTR], &vs = m->committed[QVR_OBJTYPE_VAR];
        auto bad = [&](int k) { return k < 0 || static_cast<size_t>(k) >= vs.size(); };
        if (qrow < 0 || static_cast<size_t>(qrow) >= qs.size() || bad(col1) || (!linear && bad(col2)))
            return QVR_ERROR_INDEX_OUT_OF_RANGE;
        long long rid = qs.ids[qrow], a = vs.ids[col1];
        double sum = 0.0;
        if (linear) {
            m->qclin.each([&](long long row, long long col, double v) {
                if (row == rid && col == a) sum += v;
            });
        } else {
            long long b = vs.ids[col2];
            for (const QTerm &t : m->qcquad)
                if (t.row == rid && t.a == a && t.b == b) sum += t.v;
        }
        *value = sum;
        return 0;
    });
}

int zvsim_get_qcoeff(QVRmodel *model, int qrow, int col1, int col2, double *value) {
    return qconstr_coeff(model, qrow, col1, col2, false, value);
}

int zvsim_get_qclcoeff(QVRmodel *model, int qrow, int col, double *value) {
    return qconstr_coeff(model, qrow, col, 0, true, value);
}

}  // extern "C"
