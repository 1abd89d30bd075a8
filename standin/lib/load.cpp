// load.cpp - bulk loading in the stand-in library: QVRXloadmodel (a committed model from
// column-wise arrays) and QVRaddqpterms (quadratic objective terms queued until the next
// update). Judges every count, code and index it can see; array lengths beyond the counts
// are the caller's guarantee.
#include "internal.h"

using namespace zv;

extern "C" {

// Builds committed models from column-wise arrays and queues quadratic objective terms on existing
// models. QVRXloadmodel checks every count, code, pointer and row index before it allocates
// anything, so a rejected call creates no model and takes no ids. It then fills the variable and
// constraint stores, turns the columns into one RowBlock and registers the model. QVRaddqpterms
// maps positions in the committed variable store to element ids and appends them to qpending.
int QVRXloadmodel(QVRenv *env, QVRmodel **modelP, const char *modelname, int numvars, int numconstrs,
                  int objsense, double objcon, const double *obj, const char *sense, const double *rhs,
                  const size_t *vbeg, const int *vlen, const int *vind, const double *vval,
                  const double *lb, const double *ub, const char *vtype, const void *reserved1,
                  const void *reserved2) {
    // Failures are written to the environment's error text through eerr, and whatever the lambda
    // returns becomes the call's status.
    return env_entry(F_QVRXloadmodel, env, [&](Env *e) {
        if (!modelP) return eerr(e, QVR_ERROR_NULL_ARGUMENT, "Model output argument is NULL");
        if (numvars < 0) return eerr(e, QVR_ERROR_INVALID_ARGUMENT, "Negative number of variables: %d", numvars);
        if (numconstrs < 0)
            return eerr(e, QVR_ERROR_INVALID_ARGUMENT, "Negative number of constraints: %d", numconstrs);
        if (reserved1 || reserved2) return eerr(e, QVR_ERROR_INVALID_ARGUMENT, "Reserved arguments must be NULL");
        if (numconstrs > 0 && !sense) return eerr(e, QVR_ERROR_NULL_ARGUMENT, "Constraint sense array is NULL");
        if (numconstrs > 0 && !rhs) return eerr(e, QVR_ERROR_NULL_ARGUMENT, "Right-hand side array is NULL");
        if (numvars > 0 && !vbeg) return eerr(e, QVR_ERROR_NULL_ARGUMENT, "Column start array 'vbeg' is NULL");
        if (numvars > 0 && !vlen) return eerr(e, QVR_ERROR_NULL_ARGUMENT, "Column length array 'vlen' is NULL");
        // Senses are checked before types and column lengths, so the first bad entry in that order
        // decides the message.
        for (int r = 0; r < numconstrs; r++)
            if (sense[r] != '<' && sense[r] != '>' && sense[r] != '=')
                return eerr(e, QVR_ERROR_INVALID_ARGUMENT, "Invalid sense code %d for constraint %d",
                            static_cast<unsigned char>(sense[r]), r);
        // When vtype is NULL, every variable keeps the VType default that push_default gave it.
        if (vtype)
            for (int j = 0; j < numvars; j++) {
                char t = vtype[j];
                if (t != 'C' && t != 'B' && t != 'I' && t != 'S' && t != 'N')
                    return eerr(e, QVR_ERROR_INVALID_ARGUMENT, "Invalid variable type code %d for variable %d",
                                static_cast<unsigned char>(t), j);
            }
        // The sum is kept in long long so that many int lengths cannot overflow it. It sizes the
        // reservations and decides whether vind and vval are required.
        long long nnz = 0;
        for (int j = 0; j < numvars; j++) {
            if (vlen[j] < 0)
                return eerr(e, QVR_ERROR_INVALID_ARGUMENT, "Negative length %d of column %d", vlen[j], j);
            nnz += vlen[j];
        }
        if (nnz > 0 && !vind) return eerr(e, QVR_ERROR_NULL_ARGUMENT, "Row index array 'vind' is NULL");
        if (nnz > 0 && !vval) return eerr(e, QVR_ERROR_NULL_ARGUMENT, "Coefficient array 'vval' is NULL");
        // Every row index is checked before the model exists, so the cid lookup while the terms
        // are built stays in range.
        for (int j = 0; j < numvars; j++)
            for (int k = 0; k < vlen[j]; k++) {
                int r = vind[vbeg[j] + static_cast<size_t>(k)];
                if (r < 0 || r >= numconstrs)
                    return eerr(e, QVR_ERROR_INDEX_OUT_OF_RANGE, "Row index %d of column %d out of range (%d constraints)",
                                r, j, numconstrs);
            }

        // Held by a unique_ptr so that an exception thrown while filling frees the model;
        // env_entry then returns QVR_INTERNAL.
        auto m = std::make_unique<Model>();
        m->env = e;
        // Ids come from the process-wide counter. With next_id at 10, two variables and three
        // constraints, the variables get 10 and 11 and the constraints get 12, 13 and 14.
        long long &next = st().next_id;
        auto slot = [](const char *name) { return g_attrs[find_attr(name)].slot; };
        Store &vs = m->committed[QVR_OBJTYPE_VAR];
        vs.reserve(static_cast<size_t>(numvars));
        std::vector<long long> vid(static_cast<size_t>(numvars));
        for (int j = 0; j < numvars; j++) {
            vid[j] = next++;
            vs.push_default(QVR_OBJTYPE_VAR, vid[j]);
            // Marks the variable as committed at position j, which matches the order of the
            // pushes.
            m->loc[QVR_OBJTYPE_VAR][vid[j]] = Loc{false, static_cast<size_t>(j)};
        }
        if (obj) for (int j = 0; j < numvars; j++) vs.d[slot("Obj")][j] = obj[j];
        if (lb) for (int j = 0; j < numvars; j++) vs.d[slot("LB")][j] = lb[j];
        if (ub) for (int j = 0; j < numvars; j++) vs.d[slot("UB")][j] = ub[j];
        if (vtype) for (int j = 0; j < numvars; j++) vs.c[slot("VType")][j] = vtype[j];
        Store &cs = m->committed[QVR_OBJTYPE_CONSTR];
        cs.reserve(static_cast<size_t>(numconstrs));
        std::vector<long long> cid(static_cast<size_t>(numconstrs));
        for (int r = 0; r < numconstrs; r++) {
            cid[r] = next++;
            cs.push_default(QVR_OBJTYPE_CONSTR, cid[r]);
            m->loc[QVR_OBJTYPE_CONSTR][cid[r]] = Loc{false, static_cast<size_t>(r)};
            cs.d[slot("RHS")][r] = rhs[r];
            cs.c[slot("Sense")][r] = sense[r];
        }
        // Column-wise terms, stored as rows of one term each (a row's element may repeat).
        RowBlock b;
        b.rows.reserve(static_cast<size_t>(nnz));
        b.beg.reserve(static_cast<size_t>(nnz) + 1);
        b.ind.reserve(static_cast<size_t>(nnz));
        b.val.reserve(static_cast<size_t>(nnz));
        // Each term becomes a row of its own. Column j with vlen 2 hitting rows 0 and 2 adds rows
        // cid[0] and cid[2], both with ind j, and beg grows by one per term.
        for (int j = 0; j < numvars; j++)
            for (int k = 0; k < vlen[j]; k++) {
                size_t p = vbeg[j] + static_cast<size_t>(k);
                b.rows.push_back(cid[vind[p]]);
                b.ind.push_back(j);
                b.val.push_back(vval[p]);
                b.beg.push_back(static_cast<long long>(b.val.size()));
            }
        // cols lists every variable id, so ind value j names vid[j], including for variables that
        // have no terms.
        b.cols.assign(vid.begin(), vid.end());
        m->matrix.add(std::move(b));
        // The model's own attributes live in a store of one element, so they are written at index
        // 0.
        Store &ms = m->committed[QVR_OBJTYPE_MODEL];
        ms.i[slot("ModelSense")][0] = objsense;
        ms.d[slot("ObjCon")][0] = objcon;
        if (modelname) ms.s[slot("ModelName")][0] = std::make_unique<std::string>(modelname);
        // Runs after both stores are filled, so the counts reflect the loaded elements.
        refresh_counts(m.get());
        // The model is registered only now, so model_of accepts the handle only after construction
        // has fully succeeded.
        st().models.insert(m.get());
        *modelP = reinterpret_cast<QVRmodel *>(m.release());
        return 0;
    });
}

int QVRaddqpterms(QVRmodel *model, int numqnz, const int *qrow, const int *qcol, const double *qval) {
    return model_entry(F_QVRaddqpterms, model, [&](Model *m) {
        if (m->busy)
            return merr(m, QVR_ERROR_OPTIMIZATION_IN_PROGRESS, "Cannot add quadratic terms while optimization is in progress");
        if (numqnz < 0) return merr(m, QVR_ERROR_INVALID_ARGUMENT, "Negative number of quadratic terms: %d", numqnz);
        if (numqnz > 0 && (!qrow || !qcol || !qval))
            return merr(m, QVR_ERROR_NULL_ARGUMENT, "Quadratic term array is NULL");
        const Store &vs = m->committed[QVR_OBJTYPE_VAR];
        long long n = static_cast<long long>(vs.size());
        // All terms are validated before any is appended, so a bad term leaves qpending unchanged.
        // Indices are positions in the committed store: with 3 committed variables only 0 to 2
        // pass, and pending variables cannot be named.
        for (int k = 0; k < numqnz; k++) {
            if (qrow[k] < 0 || qrow[k] >= n || qcol[k] < 0 || qcol[k] >= n)
                return merr(m, QVR_ERROR_INDEX_OUT_OF_RANGE,
                            "Variable index out of range in quadratic term %d: (%d, %d) with %lld variables", k,
                            qrow[k], qcol[k], n);
        }
        m->qpending.reserve(m->qpending.size() + static_cast<size_t>(numqnz));
        // The queue stores element ids instead of positions, so each term keeps naming the same
        // variable even if store positions later change.
        for (int k = 0; k < numqnz; k++) m->qpending.push_back(Triplet{vs.ids[qrow[k]], vs.ids[qcol[k]], qval[k]});
        return 0;
    });
}

}  // extern "C"
