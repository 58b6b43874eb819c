/*
 * kel_relvarobj.cpp -- Relation variables at the interpreter level: names,
 * lifecycle and the linked variable, the ends of subcommands and
 * transactions, value operations with traces, constraint inspection.
 */
#include "kel_relvarobj.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "kel_attribute.h"
#include "kel_relation.h"
#include "kel_relationobj.h"
#include "kel_relvarcheck.h"
#include "kel_relvartrace.h"
#include "kel_relvartrans.h"
#include "kel_tuple.h"
#include "kel_tupleheading.h"
#include "kel_tupleobj.h"

static void *lookupResolved(Tcl_Interp *interp, Tcl_HashTable *table, const char *name) noexcept;
static int compareNames(const void *a, const void *b) noexcept;
static const char *lastSeparator(const char *name) noexcept;
static int namespaceAlive(Tcl_Interp *interp, const char *name) noexcept;
static void deleteDetached(Tcl_Interp *interp, Kel_RelvarInfo *info, Kel_Relvar *relvar) noexcept;

static constexpr int kelVarTraceFlags = TCL_TRACE_WRITES | TCL_TRACE_UNSETS | TCL_GLOBAL_ONLY;
static const char writeRefused[] = "relvar may only be modified using \"::kel::relvar\" command";

/* ---------------------------------------------------------------------
 * Names
 * --------------------------------------------------------------------- */

/* The last "::" in name, or name itself when there is none. */
static const char *lastSeparator(const char *name) noexcept {
    const char *last = name;
    for (const char *p = name; p[0] != '\0'; ++p) {
        if (p[0] == ':' && p[1] == ':') {
            last = p;
        }
    }
    return last;
}

int Kel_RelvarResolveName(Tcl_Interp *interp, const char *name, Tcl_DString *dstring) noexcept {
    if (name[0] == ':' && name[1] == ':') {
        Tcl_DStringAppend(dstring, name, -1);
        return 0;
    }
    /* The prefix is [namespace qualifiers [namespace current]]: the current
     * namespace's name without its last component. */
    const char *full = Tcl_GetCurrentNamespace(interp)->fullName;
    const char *last = lastSeparator(full);
    int prefixLength = static_cast<int>(last - full);
    Tcl_DStringAppend(dstring, full, prefixLength);
    Tcl_DStringAppend(dstring, "::", 2);
    Tcl_DStringAppend(dstring, name, -1);
    return prefixLength > 0;
}

/* The value registered in table under the name that name denotes (exact
 * when fully qualified, else resolved, then "::name"), or null. */
static void *lookupResolved(Tcl_Interp *interp, Tcl_HashTable *table, const char *name) noexcept {
    if (name[0] == ':' && name[1] == ':') {
        Tcl_HashEntry *entry = Tcl_FindHashEntry(table, name);
        return entry ? Tcl_GetHashValue(entry) : nullptr;
    }
    Tcl_DString resolved;
    Tcl_DStringInit(&resolved);
    int prefixed = Kel_RelvarResolveName(interp, name, &resolved);
    Tcl_HashEntry *entry = Tcl_FindHashEntry(table, Tcl_DStringValue(&resolved));
    if (entry == nullptr && prefixed) {
        Tcl_DStringSetLength(&resolved, 0);
        Tcl_DStringAppend(&resolved, "::", 2);
        Tcl_DStringAppend(&resolved, name, -1);
        entry = Tcl_FindHashEntry(table, Tcl_DStringValue(&resolved));
    }
    Tcl_DStringFree(&resolved);
    return entry ? Tcl_GetHashValue(entry) : nullptr;
}

Kel_Relvar *Kel_RelvarObjFindRelvar(Tcl_Interp *interp, Kel_RelvarInfo *info,
                                    const char *name) noexcept {
    auto *relvar = static_cast<Kel_Relvar *>(lookupResolved(interp, &info->relvars, name));
    if (relvar == nullptr || relvar->deleting) {
        Kel_ReportError(interp, KEL_CMD_RELVAR, KEL_OPT_NONE, KEL_ERR_UNKNOWN_NAME, name);
        return nullptr;
    }
    /* A relvar kept when its namespace went gets its variable back as soon
     * as the namespace exists again. */
    if (!relvar->linked && namespaceAlive(interp, relvar->name)) {
        (void)Kel_RelvarLinkVar(interp, relvar, 0);
    }
    (void)Kel_RelvarRelation(relvar);
    return relvar;
}

/* ---------------------------------------------------------------------
 * The linked variable
 * --------------------------------------------------------------------- */

/* Whether the namespace of a fully qualified variable name exists and is
 * not being deleted: a variable re-created while its namespace is torn
 * down would vanish with it. Tcl_FindNamespace still finds a dying
 * namespace, [namespace exists] does not; unsets are rare, so the script
 * is affordable. The interpreter's state is kept. */
static int namespaceAlive(Tcl_Interp *interp, const char *name) noexcept {
    const char *last = lastSeparator(name);
    if (last == name) {
        return 1; /* the global namespace lives as long as the interpreter */
    }
    Tcl_Obj *words[3] = {Tcl_NewStringObj("::namespace", -1), Tcl_NewStringObj("exists", -1),
                         Tcl_NewStringObj(name, static_cast<int>(last - name))};
    for (Tcl_Obj *word : words) Tcl_IncrRefCount(word);
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    int alive = 0;
    if (Tcl_EvalObjv(interp, 3, words, TCL_EVAL_GLOBAL) != TCL_OK ||
        Tcl_GetBooleanFromObj(nullptr, Tcl_GetObjResult(interp), &alive) != TCL_OK) {
        alive = 0;
    }
    (void)Tcl_RestoreInterpState(interp, saved);
    for (Tcl_Obj *word : words) Tcl_DecrRefCount(word);
    return alive;
}

/* Deletes a relvar whose variable went with its namespace, as relvar unset
 * does: unset traces first, while the relvar can no longer be found. */
static void deleteDetached(Tcl_Interp *interp, Kel_RelvarInfo *info, Kel_Relvar *relvar) noexcept {
    relvar->deleting = 1;
    (void)Kel_RelvarObjExecUnsetTraces(interp, info, relvar);
    Kel_RelvarDelete(info, relvar);
}

void Kel_RelvarObjSweepDetached(Tcl_Interp *interp, Kel_RelvarInfo *info) noexcept {
    if (info->detachedCount == 0 || info->cmdDepth != 0 || Kel_RelvarIsTransOnGoing(info)) {
        return;
    }
    info->detachedCount = 0;
    Kel_PtrVector *detached = Kel_PtrVectorNew(0);
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&info->relvars, &search); entry != nullptr;
         entry = Tcl_NextHashEntry(&search)) {
        auto *relvar = static_cast<Kel_Relvar *>(Tcl_GetHashValue(entry));
        if (!relvar->linked && !relvar->deleting) {
            Kel_RelvarPreserve(relvar);
            Kel_PtrVectorPushBack(detached, relvar);
        }
    }
    /* Unset traces may delete other relvars: the preserved records say so. */
    for (int i = 0; i < Kel_PtrVectorSize(detached); ++i) {
        auto *relvar = static_cast<Kel_Relvar *>(Kel_PtrVectorFetch(detached, i));
        if (relvar->deleted || relvar->deleting || relvar->linked) continue;
        if (namespaceAlive(interp, relvar->name)) {
            (void)Kel_RelvarLinkVar(interp, relvar, 0);
        } else if (Kel_PtrVectorSize(relvar->constraints) == 0) {
            deleteDetached(interp, info, relvar);
        } else {
            ++info->detachedCount;
        }
    }
    for (int i = 0; i < Kel_PtrVectorSize(detached); ++i) {
        Kel_RelvarRelease(static_cast<Kel_Relvar *>(Kel_PtrVectorFetch(detached, i)));
    }
    Kel_PtrVectorDelete(detached);
}

char *Kel_RelvarVarTraceProc(ClientData clientData, Tcl_Interp *interp, const char *, const char *,
                             int flags) noexcept {
    auto *relvar = static_cast<Kel_Relvar *>(clientData);
    if (flags & TCL_TRACE_UNSETS) {
        /* Tcl drops a variable's traces when it is unset. A script that
         * unsets the variable gets it back at once, so that the relvar stays
         * visible and the two-reference rule of copy on share holds again. */
        relvar->linked = 0;
        if ((flags & TCL_INTERP_DESTROYED) || Tcl_InterpDeleted(interp) || relvar->deleting ||
            relvar->deleted) {
            return nullptr;
        }
        if (!namespaceAlive(interp, relvar->name)) {
            /* The namespace is being deleted: the relvar goes with it, as by
             * relvar unset, unless something still refers to it; then it
             * waits for the sweep at the end of the outermost relvar call. */
            Kel_RelvarInfo *info = relvar->info;
            if (info->cmdDepth == 0 && !Kel_RelvarIsTransOnGoing(info) &&
                Kel_PtrVectorSize(relvar->constraints) == 0 && !relvar->modInProgress) {
                deleteDetached(interp, info, relvar);
            } else {
                ++info->detachedCount;
            }
            return nullptr;
        }
        (void)Kel_RelvarLinkVar(interp, relvar, 0);
        return nullptr;
    }
    if (!(flags & TCL_TRACE_WRITES)) {
        Tcl_Panic("%s: trace on non-write, flags = %#x", __func__, flags);
    }
    if (relvar->ownWrite) {
        return nullptr;
    }
    /* The trace has the relvar itself, so a write through any alias (upvar,
     * global, variable) is undone all the same. Tcl does not run a
     * variable's traces again while one of them runs. */
    relvar->ownWrite = 1;
    (void)Tcl_SetVar2Ex(interp, relvar->name, nullptr, relvar->relObj, TCL_GLOBAL_ONLY);
    relvar->ownWrite = 0;
    return const_cast<char *>(writeRefused);
}

int Kel_RelvarLinkVar(Tcl_Interp *interp, Kel_Relvar *relvar, int flags) noexcept {
    relvar->ownWrite = 1;
    Tcl_Obj *stored =
        Tcl_SetVar2Ex(interp, relvar->name, nullptr, relvar->relObj, TCL_GLOBAL_ONLY | flags);
    relvar->ownWrite = 0;
    if (stored == nullptr) {
        return TCL_ERROR;
    }
    if (!relvar->linked) {
        int status = Tcl_TraceVar2(interp, relvar->name, nullptr, kelVarTraceFlags,
                                   Kel_RelvarVarTraceProc, relvar);
        KEL_ASSERT(status == TCL_OK);
        relvar->linked = 1;
    }
    return TCL_OK;
}

void Kel_RelvarUnlinkVar(Tcl_Interp *interp, Kel_Relvar *relvar) noexcept {
    if (relvar->linked) {
        Tcl_UntraceVar2(interp, relvar->name, nullptr, kelVarTraceFlags, Kel_RelvarVarTraceProc,
                        relvar);
        relvar->linked = 0;
    }
}

/* ---------------------------------------------------------------------
 * Lifecycle
 * --------------------------------------------------------------------- */

int Kel_RelvarObjCreate(Tcl_Interp *interp, Kel_RelvarInfo *info, const char *name,
                        Kel_TupleHeading *heading, int idCount, Tcl_Obj *const idObjv[],
                        Kel_ErrorInfo *errorInfo) noexcept {
    Kel_TupleHeadingReference(heading);
    Kel_OnExit releaseHeading([heading] { Kel_TupleHeadingUnreference(heading); });
    if (Kel_RelvarIsTransOnGoing(info)) {
        Kel_ErrorInfoSetError(errorInfo, KEL_ERR_BAD_TRANS_OP,
                              "relvar creation not allowed during a transaction");
        Kel_ErrorInfoReport(interp, errorInfo);
        return TCL_ERROR;
    }
    Tcl_DString resolved;
    Tcl_DStringInit(&resolved);
    Kel_OnExit freeResolved([&resolved] { Tcl_DStringFree(&resolved); });
    (void)Kel_RelvarResolveName(interp, name, &resolved);
    Kel_Relvar *relvar = Kel_RelvarNew(info, Tcl_DStringValue(&resolved), heading, idCount);
    if (relvar == nullptr) {
        Kel_ErrorInfoSetError(errorInfo, KEL_ERR_DUP_NAME, Tcl_DStringValue(&resolved));
        Kel_ErrorInfoReport(interp, errorInfo);
        return TCL_ERROR;
    }
    for (int i = 0; i < idCount; ++i) {
        int elemc;
        Tcl_Obj **elemv;
        if (Tcl_ListObjGetElements(interp, idObjv[i], &elemc, &elemv) != TCL_OK) {
            Kel_RelvarDelete(info, relvar);
            return TCL_ERROR;
        }
        Kel_IntVector *attrs = Kel_IntVectorNewEmpty(elemc);
        int failed = 0;
        if (elemc == 0) {
            Kel_ErrorInfoSetErrorObj(errorInfo, KEL_ERR_IDENTIFIER_FORMAT, idObjv[i]);
            failed = 1;
        }
        for (int k = 0; k < elemc && !failed; ++k) {
            int offset = Kel_TupleHeadingIndexOf(heading, Tcl_GetString(elemv[k]));
            if (offset < 0) {
                Kel_ErrorInfoSetErrorObj(errorInfo, KEL_ERR_UNKNOWN_ATTR, elemv[k]);
                failed = 1;
            } else if (!Kel_IntVectorSetAdd(attrs, offset)) {
                Kel_ErrorInfoSetErrorObj(errorInfo, KEL_ERR_DUP_ATTR_IN_ID, idObjv[i]);
                failed = 1;
            }
        }
        if (!failed) {
            Kel_IntVectorSort(attrs);
            for (int j = 0; j < i; ++j) {
                const Kel_IntVector *earlier = relvar->identifiers[j].idAttrs;
                if (Kel_IntVectorSubsetOf(attrs, earlier) ||
                    Kel_IntVectorSubsetOf(earlier, attrs)) {
                    Kel_ErrorInfoSetErrorObj(errorInfo, KEL_ERR_IDENTIFIER_SUBSET, idObjv[i]);
                    failed = 1;
                    break;
                }
            }
        }
        if (failed) {
            Kel_IntVectorDelete(attrs);
            Kel_RelvarDelete(info, relvar);
            Kel_ErrorInfoReport(interp, errorInfo);
            return TCL_ERROR;
        }
        Kel_RelvarInitIdentifier(relvar, i, attrs);
    }
    if (Kel_RelvarLinkVar(interp, relvar, TCL_LEAVE_ERR_MSG) != TCL_OK) {
        Kel_RelvarDelete(info, relvar);
        return TCL_ERROR;
    }
    if (!Kel_RelvarNotifyCatalog(interp, info, KEL_CATALOG_RELVAR_CREATED, relvar, nullptr)) {
        Kel_RelvarUnlinkVar(interp, relvar);
        (void)Tcl_UnsetVar2(interp, relvar->name, nullptr, TCL_GLOBAL_ONLY);
        Kel_RelvarDelete(info, relvar);
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, relvar->relObj);
    return TCL_OK;
}

int Kel_RelvarObjDelete(Tcl_Interp *interp, Kel_RelvarInfo *info, Tcl_Obj *nameObj) noexcept {
    if (Kel_RelvarIsTransOnGoing(info)) {
        Kel_ReportError(interp, KEL_CMD_RELVAR, KEL_OPT_UNSET, KEL_ERR_BAD_TRANS_OP, "unset");
        return TCL_ERROR;
    }
    Kel_Relvar *relvar = Kel_RelvarObjFindRelvar(interp, info, Tcl_GetString(nameObj));
    if (relvar == nullptr) {
        return TCL_ERROR;
    }
    if (Kel_PtrVectorSize(relvar->constraints) != 0) {
        Kel_ReportError(interp, KEL_CMD_RELVAR, KEL_OPT_DELETE, KEL_ERR_CONSTRAINTS_PRESENT,
                        relvar->name);
        return TCL_ERROR;
    }
    if (!Kel_RelvarNotifyCatalog(interp, info, KEL_CATALOG_RELVAR_DELETING, relvar, nullptr)) {
        return TCL_ERROR;
    }
    /* From here on the relvar cannot be found, so its unset traces cannot
     * change it, attach constraints to it or delete it again. */
    relvar->deleting = 1;
    (void)Kel_RelvarObjExecUnsetTraces(interp, info, relvar);
    Kel_RelvarUnlinkVar(interp, relvar);
    (void)Tcl_UnsetVar2(interp, relvar->name, nullptr, TCL_GLOBAL_ONLY);
    Kel_RelvarDelete(info, relvar);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int Kel_RelvarObjCopyOnShared(Tcl_Interp *interp, Kel_RelvarInfo *, Kel_Relvar *relvar) noexcept {
    if (!relvar->linked && Kel_RelvarLinkVar(interp, relvar, TCL_LEAVE_ERR_MSG) != TCL_OK) {
        return TCL_ERROR;
    }
    Kel_RelvarEnsureUnshared(relvar, 0);
    return TCL_OK;
}

/* ---------------------------------------------------------------------
 * Value operations with the interpreter
 * --------------------------------------------------------------------- */

/* The tuple of a name-value list whose names are exactly heading's, in
 * heading's order, built straight on heading (no private heading to build
 * and compare). Returns 1 with *tupleOut (refCount 0); 0, nothing reported,
 * for any other list (the general path takes it); -1 with the conversion's
 * error reported when a value does not fit its attribute (the general path
 * would report that same first error: it converts in list order too). */
static int tupleInHeadingOrder(Tcl_Interp *interp, Kel_TupleHeading *heading,
                               Tcl_Obj *nameValueList, Kel_ErrorInfo *errorInfo,
                               Kel_Tuple **tupleOut) noexcept {
    int elemc;
    Tcl_Obj **elemv;
    int degree = Kel_TupleHeadingSize(heading);
    if (Tcl_ListObjGetElements(nullptr, nameValueList, &elemc, &elemv) != TCL_OK ||
        elemc != 2 * degree) {
        return 0;
    }
    Kel_Attribute *const *attrs = Kel_TupleHeadingBegin(heading);
    for (int i = 0; i < degree; ++i) {
        if (std::strcmp(Tcl_GetString(elemv[2 * i]), attrs[i]->name) != 0) {
            return 0;
        }
    }
    Kel_Tuple *tuple = Kel_TupleNew(heading);
    for (int i = 0; i < degree; ++i) {
        Tcl_Obj *value =
            Kel_AttributeConvertValueToType(interp, attrs[i], elemv[2 * i + 1], errorInfo);
        if (value == nullptr) {
            Kel_TupleDelete(tuple);
            return -1;
        }
        Tcl_IncrRefCount(value); /* the new tuple's slots are empty */
        tuple->values[i] = value;
    }
    *tupleOut = tuple;
    return 1;
}

/* Whether runVarTraces would run the relvar's traces now (see it). */
static bool varTracesRun(const Kel_Relvar *relvar) noexcept {
    return relvar->traces != nullptr && relvar->traceFlags == 0;
}

Kel_Tuple *Kel_RelvarObjInsertTuple(Tcl_Interp *interp, Kel_Relvar *relvar, Tcl_Obj *nameValueList,
                                    Tcl_Obj **tupleObjOut, Kel_IntVector **orderMapOut,
                                    unsigned int *hashOut, Kel_ErrorInfo *errorInfo) noexcept {
    *orderMapOut = nullptr;
    *tupleObjOut = nullptr;
    Kel_TupleHeading *relvarHeading = Kel_RelvarRelation(relvar)->heading;
    Kel_Tuple *built = nullptr;
    int inOrder =
        relvar->info->generalPaths
            ? 0
            : tupleInHeadingOrder(interp, relvarHeading, nameValueList, errorInfo, &built);
    if (inOrder < 0) {
        return nullptr;
    }
    Tcl_Obj *insertObj = nullptr; /* the tuple object, one reference held */
    Kel_Tuple *tuple = built;
    Kel_TupleHeading *heading = relvarHeading;
    if (inOrder == 0 || varTracesRun(relvar)) {
        /* The traces take and give tuple objects. */
        Tcl_Obj *tupleObj = inOrder != 0 ? Kel_TupleObjNew(built)
                                         : Kel_TupleObjNewFromHeading(relvarHeading, interp,
                                                                      nameValueList, errorInfo);
        if (tupleObj == nullptr) {
            return nullptr;
        }
        Kel_ObjRef tupleHold(tupleObj);
        insertObj = Kel_RelvarObjExecInsertTraces(interp, relvar, tupleObj);
        if (insertObj == nullptr) {
            return nullptr;
        }
        if (Tcl_ConvertToType(interp, insertObj, &Kel_TupleObjType) != TCL_OK) {
            Tcl_DecrRefCount(insertObj);
            return nullptr;
        }
        /* A trace may have run scripts: fetch the heading again. */
        heading = Kel_RelvarRelation(relvar)->heading;
        tuple = Kel_TupleObjTuple(insertObj);
        if (!Kel_TupleHeadingEqual(heading, tuple->heading)) {
            Kel_ErrorInfoSetErrorObj(errorInfo, KEL_ERR_HEADING_NOT_EQUAL, insertObj);
            Kel_ErrorInfoReport(interp, errorInfo);
            Tcl_DecrRefCount(insertObj);
            return nullptr;
        }
    }
    /* From here the caller's reference: the tuple lives on when the object
     * goes (or, untraced, it is the only holder). */
    Kel_TupleReference(tuple);
    Kel_OnExit releaseTuple([tuple, insertObj] {
        Kel_TupleUnreference(tuple);
        if (insertObj != nullptr) Tcl_DecrRefCount(insertObj);
    });
    Kel_IntVector *orderMap =
        tuple->heading == heading ? nullptr : Kel_TupleHeadingNewOrderMap(heading, tuple->heading);
    unsigned int idHash = 0;
    unsigned int hash = orderMap == nullptr
                            ? Kel_TupleHashWithKey(tuple, relvar->identifiers[0].idAttrs, &idHash)
                            : Kel_TupleHash(tuple);
    if (!Kel_RelvarInsertTupleHashed(relvar, tuple, orderMap, hash,
                                     orderMap == nullptr ? &idHash : nullptr, errorInfo)) {
        Kel_IntVectorDelete(orderMap);
        Kel_ErrorInfoReport(interp, errorInfo);
        return nullptr;
    }
    releaseTuple.dismiss();
    *tupleObjOut = insertObj;
    *orderMapOut = orderMap;
    *hashOut = hash;
    return tuple;
}

int Kel_RelvarObjUpdateTuple(Tcl_Interp *interp, Kel_Relvar *relvar, int position,
                             Tcl_Obj *newTupleObj, Kel_Relation *updatedRelation,
                             Kel_ErrorInfo *errorInfo) noexcept {
    Kel_ObjRef newHold(newTupleObj);
    if (Tcl_ConvertToType(interp, newTupleObj, &Kel_TupleObjType) != TCL_OK) {
        return TCL_ERROR;
    }
    int lean = !relvar->info->generalPaths;
    Tcl_Obj *resultObj;
    if (lean && !varTracesRun(relvar)) {
        /* No update trace runs: the traces would hand the new tuple back
         * untouched, and the old tuple's object would go unread. */
        resultObj = newTupleObj;
        Tcl_IncrRefCount(resultObj);
    } else {
        Kel_ObjRef oldHold(
            Kel_TupleObjNew(Kel_RelationFetch(Kel_RelvarRelation(relvar), position)));
        resultObj = Kel_RelvarObjExecUpdateTraces(interp, relvar, oldHold.get(), newTupleObj);
        if (resultObj == nullptr) {
            return TCL_ERROR;
        }
    }
    Kel_OnExit releaseResult([resultObj] { Tcl_DecrRefCount(resultObj); });
    if (Tcl_ConvertToType(interp, resultObj, &Kel_TupleObjType) != TCL_OK) {
        return TCL_ERROR;
    }
    Kel_TupleHeading *heading = Kel_RelvarRelation(relvar)->heading;
    Kel_Tuple *tuple = Kel_TupleObjTuple(resultObj);
    if (!Kel_TupleHeadingEqual(heading, tuple->heading)) {
        Kel_ErrorInfoSetErrorObj(errorInfo, KEL_ERR_HEADING_NOT_EQUAL, resultObj);
        Kel_ErrorInfoReport(interp, errorInfo);
        return TCL_ERROR;
    }
    /* A tuple on the relvar's own heading (tuple update keeps it) needs
     * no order map: that one would be the identity, which is null. */
    Kel_IntVector *orderMap = lean && tuple->heading == heading
                                  ? nullptr
                                  : Kel_TupleHeadingNewOrderMap(heading, tuple->heading);
    int updated = Kel_RelvarUpdateTuple(relvar, position, tuple, orderMap, errorInfo);
    Kel_IntVectorDelete(orderMap);
    if (!updated) {
        /* Both refusals name the new tuple object as the script gave it. */
        Kel_ErrorInfoSetErrorObj(errorInfo, static_cast<Kel_ErrorCode>(errorInfo->errorCode),
                                 resultObj);
        Kel_ErrorInfoReport(interp, errorInfo);
        return TCL_ERROR;
    }
    /* Only a change that was applied in full is listed as updated. */
    Kel_Tuple *stored = Kel_RelationFetch(relvar->relation, position);
    if (lean && Kel_RelationCardinality(updatedRelation) == 0) {
        /* A first tuple is distinct from all others: nothing to hash for a
         * relation whose index is built when first needed. */
        Kel_RelationPushBackDistinct(updatedRelation, stored);
    } else {
        (void)Kel_RelationPushBack(updatedRelation, stored, nullptr);
    }
    return TCL_OK;
}

int Kel_RelvarObjUpdateScript(Tcl_Interp *interp, Kel_Relvar *relvar, int position, Tcl_Obj *script,
                              Kel_Relation *updatedRelation, Kel_ErrorInfo *errorInfo) noexcept {
    int code = Tcl_EvalObjEx(interp, script, 0);
    switch (code) {
        case TCL_ERROR: {
            char msg[120];
            std::snprintf(msg, sizeof(msg), "\n    (\"in ::kel::%s %s\" body line %d)",
                          Kel_ErrorInfoCommandName(errorInfo), Kel_ErrorInfoOptionName(errorInfo),
                          Tcl_GetErrorLine(interp));
            Tcl_AddObjErrorInfo(interp, msg, -1);
            return TCL_ERROR;
        }
        case TCL_OK:
        case TCL_RETURN:
        case TCL_CONTINUE: {
            Kel_ObjRef resultHold(Tcl_GetObjResult(interp));
            Tcl_ResetResult(interp);
            return Kel_RelvarObjUpdateTuple(interp, relvar, position, resultHold.get(),
                                            updatedRelation, errorInfo);
        }
        default:
            return code;
    }
}

Kel_Tuple *Kel_RelvarObjKeyTuple(Tcl_Interp *interp, Kel_Relvar *relvar, int objc,
                                 Tcl_Obj *const objv[], int *idNumOut,
                                 Kel_ErrorInfo *errorInfo) noexcept {
    if (objc % 2 != 0) {
        Kel_ErrorInfoSetErrorObj(errorInfo, KEL_ERR_BAD_PAIRS_LIST, objv[0]);
        Kel_ErrorInfoReport(interp, errorInfo);
        return nullptr;
    }
    Kel_TupleHeading *heading = Kel_RelvarRelation(relvar)->heading;
    Kel_Tuple *tuple = Kel_TupleNew(heading);
    Kel_IntVector *offsets = Kel_IntVectorNewEmpty(objc / 2);
    Kel_OnExit freeOffsets([offsets] { Kel_IntVectorDelete(offsets); });
    int failed = 0;
    for (int i = 0; i < objc && !failed; i += 2) {
        const char *name = Tcl_GetString(objv[i]);
        int offset = Kel_TupleHeadingIndexOf(heading, name);
        if (offset < 0) {
            Kel_ErrorInfoSetError(errorInfo, KEL_ERR_UNKNOWN_ATTR, name);
            failed = 1;
        } else {
            Kel_IntVectorPushBack(offsets, offset);
            failed = !Kel_TupleUpdate(tuple, name, objv[i + 1], errorInfo);
        }
    }
    int idNum = -1;
    if (!failed) {
        idNum = Kel_RelvarFindIdentifier(relvar, offsets);
        if (idNum < 0) {
            Kel_ErrorInfoSetError(errorInfo, KEL_ERR_NOT_AN_IDENTIFIER,
                                  "during identifier construction operation");
            failed = 1;
        }
    }
    if (failed) {
        Kel_ErrorInfoReport(interp, errorInfo);
        Kel_TupleDelete(tuple);
        return nullptr;
    }
    if (idNumOut != nullptr) {
        *idNumOut = idNum;
    }
    return tuple;
}

/* ---------------------------------------------------------------------
 * Constraints
 * --------------------------------------------------------------------- */

int Kel_RelvarObjConstraintEvalResult(Tcl_Interp *interp, Kel_Constraint *constraint) noexcept {
    Kel_RelvarInfo *info = constraint->info;
    int depth = Kel_PtrVectorSize(info->transactions);
    Kel_RelvarEvalBegin(info);
    int holds;
    if (constraint->type == KEL_CONSTRAINT_PROCEDURAL) {
        holds = relvarEvalProcConstraint(interp, constraint->name, constraint->procedural);
    } else {
        Tcl_DString failure;
        Tcl_DStringInit(&failure);
        holds = Kel_ConstraintEval(constraint, &failure);
        if (!holds) {
            Tcl_DStringResult(interp, &failure);
        }
        Tcl_DStringFree(&failure);
    }
    /* Transactions the script began and left open are rolled back, as for
     * the scripts of a subcommand. Those below cannot have ended: the one
     * whose end evaluates is marked ending. */
    while (Kel_PtrVectorSize(info->transactions) > depth) {
        rollbackTop(info);
    }
    Kel_RelvarEvalEnd(info);
    return holds;
}

Kel_Constraint *Kel_RelvarObjFindConstraint(Tcl_Interp *interp, Kel_RelvarInfo *info,
                                            const char *name) noexcept {
    auto *constraint =
        static_cast<Kel_Constraint *>(lookupResolved(interp, &info->constraints, name));
    if (constraint == nullptr) {
        Kel_ReportError(interp, KEL_CMD_RELVAR, KEL_OPT_NONE, KEL_ERR_UNKNOWN_NAME, name);
    }
    return constraint;
}

/* The constraint nameObj denotes, or null after "UNKNOWN_CONSTRAINT". */
static Kel_Constraint *findConstraintOrReport(Tcl_Interp *interp, Tcl_Obj *nameObj,
                                              Kel_RelvarInfo *info) noexcept {
    Kel_Constraint *constraint = Kel_RelvarObjFindConstraint(interp, info, Tcl_GetString(nameObj));
    if (constraint == nullptr) {
        Kel_ReportErrorObj(interp, KEL_CMD_RELVAR, KEL_OPT_CONSTRAINT, KEL_ERR_UNKNOWN_CONSTRAINT,
                           nameObj);
    }
    return constraint;
}

int Kel_RelvarObjConstraintDelete(Tcl_Interp *interp, Tcl_Obj *nameObj,
                                  Kel_RelvarInfo *info) noexcept {
    Kel_Constraint *constraint = findConstraintOrReport(interp, nameObj, info);
    if (constraint == nullptr) {
        return TCL_ERROR;
    }
    if (!Kel_RelvarNotifyCatalog(interp, info, KEL_CATALOG_CONSTRAINT_DELETING, nullptr,
                                 constraint)) {
        return TCL_ERROR;
    }
    Kel_ConstraintDelete(constraint);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int Kel_RelvarObjConstraintInfo(Tcl_Interp *interp, Tcl_Obj *nameObj,
                                Kel_RelvarInfo *info) noexcept {
    Kel_Constraint *constraint = findConstraintOrReport(interp, nameObj, info);
    if (constraint == nullptr) {
        return TCL_ERROR;
    }
    Tcl_Obj *list = nullptr;
    switch (constraint->type) {
        case KEL_CONSTRAINT_ASSOCIATION:
            list = relvarAssocConstraintInfo(constraint->name, constraint->association);
            break;
        case KEL_CONSTRAINT_PARTITION:
            list = relvarPartitionConstraintInfo(constraint->name, constraint->partition);
            break;
        case KEL_CONSTRAINT_CORRELATION:
            list = relvarCorrelationConstraintInfo(constraint->name, constraint->correlation);
            break;
        case KEL_CONSTRAINT_PROCEDURAL:
            list = relvarProcConstraintInfo(constraint->name, constraint->procedural);
            break;
        default:
            Tcl_Panic("Kel_RelvarObjConstraintInfo: unknown constraint type, %d",
                      static_cast<int>(constraint->type));
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

int Kel_RelvarObjConstraintPath(Tcl_Interp *interp, Tcl_Obj *nameObj,
                                Kel_RelvarInfo *info) noexcept {
    Kel_Constraint *constraint = findConstraintOrReport(interp, nameObj, info);
    if (constraint == nullptr) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(constraint->name, -1));
    return TCL_OK;
}

static int compareNames(const void *a, const void *b) noexcept {
    return std::strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

int Kel_RelvarObjConstraintNames(Tcl_Interp *interp, const char *pattern,
                                 Kel_RelvarInfo *info) noexcept {
    Kel_PtrVector *names = Kel_PtrVectorNew(info->constraints.numEntries);
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&info->constraints, &search); entry != nullptr;
         entry = Tcl_NextHashEntry(&search)) {
        auto *constraint = static_cast<Kel_Constraint *>(Tcl_GetHashValue(entry));
        if (Tcl_StringMatch(constraint->name, pattern)) {
            Kel_PtrVectorPushBack(names, constraint->name);
        }
    }
    /* Sorted, so that the answer does not depend on the hash table. */
    std::qsort(Kel_PtrVectorBegin(names), static_cast<size_t>(Kel_PtrVectorSize(names)),
               sizeof(void *), compareNames);
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (void **iter = Kel_PtrVectorBegin(names); iter != Kel_PtrVectorEnd(names); ++iter) {
        Tcl_ListObjAppendElement(nullptr, list,
                                 Tcl_NewStringObj(static_cast<const char *>(*iter), -1));
    }
    Kel_PtrVectorDelete(names);
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

int Kel_RelvarObjConstraintMember(Tcl_Interp *interp, Tcl_Obj *relvarNameObj,
                                  Kel_RelvarInfo *info) noexcept {
    Kel_Relvar *relvar = Kel_RelvarObjFindRelvar(interp, info, Tcl_GetString(relvarNameObj));
    if (relvar == nullptr) {
        return TCL_ERROR;
    }
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (void **iter = Kel_PtrVectorBegin(relvar->constraints);
         iter != Kel_PtrVectorEnd(relvar->constraints); ++iter) {
        Tcl_ListObjAppendElement(nullptr, list,
                                 Tcl_NewStringObj(static_cast<Kel_Constraint *>(*iter)->name, -1));
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/* ---------------------------------------------------------------------
 * Constraint creation and traces
 *
 * Creation of referential and procedural constraints from the subcommands'
 * arguments, procedural evaluation, the constraint info lists, and the
 * variable and transaction trace operations.
 * --------------------------------------------------------------------- */

static int reportError(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_ErrorCode code,
                       const char *text) noexcept;
static int reportErrorObj(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_ErrorCode code,
                          Tcl_Obj *obj) noexcept;
static Kel_TupleHeading *relvarHeading(Kel_Relvar *relvar) noexcept;
static int lookupMultSpec(Tcl_Interp *interp, Tcl_Obj *specObj, int *indexOut) noexcept;
static Kel_JoinMap *pairAttrsByName(Kel_TupleHeading *referring, int count,
                                    Tcl_Obj *const *refNames, Kel_TupleHeading *referredTo,
                                    Tcl_Obj *const *toNames, Kel_ErrorInfo *info) noexcept;
static int identifierOfColumn(Kel_Relvar *relvar, Kel_JoinMap *map) noexcept;
static int keepIfHolds(Tcl_Interp *interp, Kel_RelvarInfo *registry, Kel_Constraint *constraint,
                       const char *name) noexcept;
static Tcl_Obj *relvarConstraintAttrNames(Kel_Relvar *relvar, Kel_JoinMap *map,
                                          int column) noexcept;
static Tcl_Obj *relvarMultSpecObj(int cond, int mult) noexcept;

/* Multiplicities: conditionality 1 allows zero, multiplicity 1
 * allows more than one. */
struct multSpec {
    const char *word; /* first field: Tcl_GetIndexFromObjStruct reads it */
    int cond;         /* conditionality */
    int mult;         /* multiplicity */
};
static constexpr multSpec multSpecTable[] = {
    {"1", 0, 0}, {"+", 0, 1}, {"?", 1, 0}, {"*", 1, 1}, {nullptr, 0, 0},
};
static_assert(std::size(multSpecTable) == 5, "four multiplicities and the end row");
static constexpr int multSpecAny = 3; /* "*", the only word a complete correlation takes */

static const char correlationUsage[] =
    "wrong # args: should be \"::kel::relvar correlation ?-complete? name corrRelvar "
    "corr-attr-list1 relvar1 attr-list1 spec1 corr-attr-list2 relvar2 attr-list2 spec2\"";

/* ---- creating referential constraints ---- */

int Kel_RelvarObjCreateAssoc(Tcl_Interp *interp, Tcl_Obj *const objv[],
                             Kel_RelvarInfo *registry) noexcept {
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELVAR, KEL_OPT_ASSOCIATION);
    if (Kel_RelvarIsTransOnGoing(registry)) {
        return reportError(interp, &info, KEL_ERR_BAD_TRANS_OP, "association");
    }
    Kel_Relvar *referring = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[1]));
    if (referring == nullptr) return TCL_ERROR;
    /* The attribute lists are split from private copies: argument words can
     * be shared literals that the multiplicity lookups below would
     * shimmer, which would free the element arrays. */
    Kel_ObjRef refList(Tcl_DuplicateObj(objv[2]));
    int refc;
    Tcl_Obj **refv;
    if (Tcl_ListObjGetElements(interp, refList.get(), &refc, &refv) != TCL_OK) return TCL_ERROR;
    int refSpec;
    if (lookupMultSpec(interp, objv[3], &refSpec) != TCL_OK) return TCL_ERROR;

    Kel_Relvar *referredTo = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[4]));
    if (referredTo == nullptr) return TCL_ERROR;
    Kel_ObjRef toList(Tcl_DuplicateObj(objv[5]));
    int toc;
    Tcl_Obj **tov;
    if (Tcl_ListObjGetElements(interp, toList.get(), &toc, &tov) != TCL_OK) return TCL_ERROR;
    int toSpec;
    if (lookupMultSpec(interp, objv[6], &toSpec) != TCL_OK) return TCL_ERROR;

    if (multSpecTable[toSpec].mult) return reportErrorObj(interp, &info, KEL_ERR_BAD_MULT, objv[6]);
    if (refc != toc) return reportErrorObj(interp, &info, KEL_ERR_REFATTR_MISMATCH, objv[5]);

    Kel_JoinMap *map = pairAttrsByName(relvarHeading(referring), refc, refv,
                                       relvarHeading(referredTo), tov, &info);
    if (map == nullptr) {
        Kel_ErrorInfoReport(interp, &info);
        return TCL_ERROR;
    }
    Kel_OnExit dropMap([&map] { Kel_JoinMapDelete(map); });
    int idNum = identifierOfColumn(referredTo, map);
    if (idNum < 0) return reportErrorObj(interp, &info, KEL_ERR_NOT_AN_IDENTIFIER, objv[5]);

    Tcl_DString name;
    Tcl_DStringInit(&name);
    Kel_OnExit dropName([&name] { Tcl_DStringFree(&name); });
    Kel_RelvarResolveName(interp, Tcl_GetString(objv[0]), &name);

    Kel_Constraint *constraint = Kel_ConstraintAssocCreate(Tcl_DStringValue(&name), registry);
    if (constraint == nullptr) {
        return reportError(interp, &info, KEL_ERR_DUP_CONSTRAINT, Tcl_DStringValue(&name));
    }
    Kel_AssociationConstraint *association = constraint->association;
    association->referringRelvar = referring;
    association->referringCond = multSpecTable[refSpec].cond;
    association->referringMult = multSpecTable[refSpec].mult;
    association->referredToRelvar = referredTo;
    association->referredToCond = multSpecTable[toSpec].cond;
    association->referredToMult = multSpecTable[toSpec].mult;
    association->referredToIdNum = idNum;
    association->referenceMap = map;
    dropMap.dismiss(); /* the detail owns the map now */
    Kel_ConstraintAttach(constraint, referring);
    Kel_ConstraintAttach(constraint, referredTo);
    return keepIfHolds(interp, registry, constraint, Tcl_DStringValue(&name));
}

int Kel_RelvarObjCreatePartition(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                                 Kel_RelvarInfo *registry) noexcept {
    KEL_ASSERT(objc >= 5 && (objc - 3) % 2 == 0);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELVAR, KEL_OPT_PARTITION);
    if (Kel_RelvarIsTransOnGoing(registry)) {
        return reportError(interp, &info, KEL_ERR_BAD_TRANS_OP, "partition");
    }
    Kel_Relvar *super = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[1]));
    if (super == nullptr) return TCL_ERROR;
    Kel_ObjRef superList(Tcl_DuplicateObj(objv[2]));
    int superc;
    Tcl_Obj **superv;
    if (Tcl_ListObjGetElements(interp, superList.get(), &superc, &superv) != TCL_OK)
        return TCL_ERROR;

    Kel_TupleHeading *superHeading = relvarHeading(super);
    Kel_IntVector *superAttrs = Kel_IntVectorNewEmpty(superc);
    Kel_OnExit dropSuperAttrs([superAttrs] { Kel_IntVectorDelete(superAttrs); });
    for (int i = 0; i < superc; ++i) {
        const char *attrName = Tcl_GetString(superv[i]);
        int offset = Kel_TupleHeadingIndexOf(superHeading, attrName);
        if (offset < 0) return reportError(interp, &info, KEL_ERR_UNKNOWN_ATTR, attrName);
        if (!Kel_IntVectorSetAdd(superAttrs, offset)) {
            return reportError(interp, &info, KEL_ERR_DUP_ATTR_IN_ID, attrName);
        }
    }
    int superIdNum = Kel_RelvarFindIdentifier(super, superAttrs);
    if (superIdNum < 0) return reportErrorObj(interp, &info, KEL_ERR_NOT_AN_IDENTIFIER, objv[2]);

    Tcl_DString name;
    Tcl_DStringInit(&name);
    Kel_OnExit dropName([&name] { Tcl_DStringFree(&name); });
    Kel_RelvarResolveName(interp, Tcl_GetString(objv[0]), &name);
    if (Kel_ConstraintFindByName(registry, Tcl_DStringValue(&name)) != nullptr) {
        return reportErrorObj(interp, &info, KEL_ERR_DUP_CONSTRAINT, objv[0]);
    }

    /* The detail and its subset references are built before the constraint
     * is registered, so a failure leaves nothing to detach. */
    auto *partition =
        static_cast<Kel_PartitionConstraint *>(Kel_Alloc(sizeof(Kel_PartitionConstraint)));
    partition->superRelvar = super;
    partition->superIdNum = superIdNum;
    partition->subsetReferences = Kel_PtrVectorNew(2);
    Kel_OnExit dropPartition([partition] { Kel_PartitionConstraintFree(partition); });
    Kel_PtrVector *subsets = partition->subsetReferences;
    for (int k = 3; k < objc; k += 2) {
        Kel_Relvar *sub = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[k]));
        if (sub == nullptr) return TCL_ERROR;
        /* Compare the relvars the names denote, not the spellings. */
        if (sub == super) return reportErrorObj(interp, &info, KEL_ERR_SUPER_NAME, objv[1]);
        for (void **it = Kel_PtrVectorBegin(subsets); it != Kel_PtrVectorEnd(subsets); ++it) {
            if (static_cast<Kel_SubsetReference *>(*it)->subsetRelvar == sub) {
                return reportErrorObj(interp, &info, KEL_ERR_DUP_NAME, objv[k]);
            }
        }
        Kel_ObjRef subList(Tcl_DuplicateObj(objv[k + 1]));
        int subc;
        Tcl_Obj **subv;
        if (Tcl_ListObjGetElements(interp, subList.get(), &subc, &subv) != TCL_OK) return TCL_ERROR;
        if (subc != superc)
            return reportErrorObj(interp, &info, KEL_ERR_REFATTR_MISMATCH, objv[k + 1]);

        Kel_TupleHeading *subHeading = relvarHeading(sub);
        Kel_JoinMap *map = Kel_JoinMapNew(subc, 0);
        for (int j = 0; j < subc; ++j) {
            const char *attrName = Tcl_GetString(subv[j]);
            int subOffset = Kel_TupleHeadingIndexOf(subHeading, attrName);
            int superOffset = Kel_IntVectorFetch(superAttrs, j);
            if (subOffset < 0 ||
                !Kel_AttributeTypeEqual(Kel_TupleHeadingFetch(subHeading, subOffset),
                                        Kel_TupleHeadingFetch(superHeading, superOffset))) {
                Kel_JoinMapDelete(map);
                return reportError(interp, &info,
                                   subOffset < 0 ? KEL_ERR_UNKNOWN_ATTR : KEL_ERR_TYPE_MISMATCH,
                                   attrName);
            }
            /* The super offsets are distinct, so only a subset attribute
             * named twice can repeat; skipping it would leave the map
             * shorter than the identifier that evaluation probes. */
            if (Kel_JoinMapAddAttrMapping(map, subOffset, superOffset) != 0) {
                Kel_JoinMapDelete(map);
                return reportError(interp, &info, KEL_ERR_DUP_ATTR_IN_ID, attrName);
            }
        }
        Kel_JoinMapSortAttr(map, 1);
        auto *subset = static_cast<Kel_SubsetReference *>(Kel_Alloc(sizeof(Kel_SubsetReference)));
        subset->subsetRelvar = sub;
        subset->subsetMap = map;
        Kel_PtrVectorPushBack(subsets, subset);
    }

    Kel_Constraint *constraint = Kel_ConstraintCreate(registry, Tcl_DStringValue(&name),
                                                      KEL_CONSTRAINT_PARTITION, partition);
    if (constraint == nullptr) {
        return reportErrorObj(interp, &info, KEL_ERR_DUP_CONSTRAINT, objv[0]);
    }
    dropPartition.dismiss(); /* the constraint owns the detail now */
    Kel_ConstraintAttach(constraint, super);
    for (void **it = Kel_PtrVectorBegin(subsets); it != Kel_PtrVectorEnd(subsets); ++it) {
        Kel_ConstraintAttach(constraint, static_cast<Kel_SubsetReference *>(*it)->subsetRelvar);
    }
    return keepIfHolds(interp, registry, constraint, Tcl_DStringValue(&name));
}

int Kel_RelvarObjCreateCorrelation(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                                   Kel_RelvarInfo *registry) noexcept {
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELVAR, KEL_OPT_CORRELATION);
    int complete = objc > 0 && std::strcmp(Tcl_GetString(objv[0]), "-complete") == 0;
    if (objc != 10 + complete) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(correlationUsage, -1));
        return TCL_ERROR;
    }
    objv += complete;
    if (Kel_RelvarIsTransOnGoing(registry)) {
        return reportError(interp, &info, KEL_ERR_BAD_TRANS_OP, "correlation");
    }

    Kel_Relvar *correl = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[1]));
    if (correl == nullptr) return TCL_ERROR;
    Kel_ObjRef correlList1(Tcl_DuplicateObj(objv[2]));
    Kel_ObjRef correlList2(Tcl_DuplicateObj(objv[6]));
    int c1c, c2c;
    Tcl_Obj **c1v, **c2v;
    if (Tcl_ListObjGetElements(interp, correlList1.get(), &c1c, &c1v) != TCL_OK ||
        Tcl_ListObjGetElements(interp, correlList2.get(), &c2c, &c2v) != TCL_OK) {
        return TCL_ERROR;
    }
    int spec1, spec2;
    if (lookupMultSpec(interp, objv[3], &spec1) != TCL_OK) return TCL_ERROR;
    if (complete && spec1 != multSpecAny) {
        return reportErrorObj(interp, &info, KEL_ERR_INCOMPLETE_SPEC, objv[3]);
    }
    if (lookupMultSpec(interp, objv[7], &spec2) != TCL_OK) return TCL_ERROR;
    if (complete && spec2 != multSpecAny) {
        return reportErrorObj(interp, &info, KEL_ERR_INCOMPLETE_SPEC, objv[7]);
    }

    Kel_Relvar *relvar1 = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[4]));
    if (relvar1 == nullptr) return TCL_ERROR;
    Kel_ObjRef list1(Tcl_DuplicateObj(objv[5]));
    int a1c;
    Tcl_Obj **a1v;
    if (Tcl_ListObjGetElements(interp, list1.get(), &a1c, &a1v) != TCL_OK) return TCL_ERROR;
    Kel_Relvar *relvar2 = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[8]));
    if (relvar2 == nullptr) return TCL_ERROR;
    Kel_ObjRef list2(Tcl_DuplicateObj(objv[9]));
    int a2c;
    Tcl_Obj **a2v;
    if (Tcl_ListObjGetElements(interp, list2.get(), &a2c, &a2v) != TCL_OK) return TCL_ERROR;

    if (a1c != c1c) return reportErrorObj(interp, &info, KEL_ERR_REFATTR_MISMATCH, objv[5]);
    if (a2c != c2c) return reportErrorObj(interp, &info, KEL_ERR_REFATTR_MISMATCH, objv[9]);

    Tcl_DString name;
    Tcl_DStringInit(&name);
    Kel_OnExit dropName([&name] { Tcl_DStringFree(&name); });
    Kel_RelvarResolveName(interp, Tcl_GetString(objv[0]), &name);
    if (Kel_ConstraintFindByName(registry, Tcl_DStringValue(&name)) != nullptr) {
        return reportError(interp, &info, KEL_ERR_DUP_CONSTRAINT, Tcl_DStringValue(&name));
    }

    Kel_JoinMap *aMap = nullptr;
    Kel_JoinMap *bMap = nullptr;
    Kel_OnExit dropMaps([&aMap, &bMap] {
        Kel_JoinMapDelete(aMap);
        Kel_JoinMapDelete(bMap);
    });
    Kel_TupleHeading *correlHeading = relvarHeading(correl);
    aMap = pairAttrsByName(correlHeading, c1c, c1v, relvarHeading(relvar1), a1v, &info);
    if (aMap == nullptr) {
        Kel_ErrorInfoReport(interp, &info);
        return TCL_ERROR;
    }
    int aIdNum = identifierOfColumn(relvar1, aMap);
    if (aIdNum < 0) return reportErrorObj(interp, &info, KEL_ERR_NOT_AN_IDENTIFIER, objv[5]);
    bMap = pairAttrsByName(correlHeading, c2c, c2v, relvarHeading(relvar2), a2v, &info);
    if (bMap == nullptr) {
        Kel_ErrorInfoReport(interp, &info);
        return TCL_ERROR;
    }
    int bIdNum = identifierOfColumn(relvar2, bMap);
    if (bIdNum < 0) return reportErrorObj(interp, &info, KEL_ERR_NOT_AN_IDENTIFIER, objv[9]);

    Kel_Constraint *constraint = Kel_ConstraintCorrelationCreate(Tcl_DStringValue(&name), registry);
    if (constraint == nullptr) {
        return reportError(interp, &info, KEL_ERR_DUP_CONSTRAINT, Tcl_DStringValue(&name));
    }
    Kel_CorrelationConstraint *correlation = constraint->correlation;
    correlation->correlRelvar = correl;
    correlation->aRefToRelvar = relvar1;
    correlation->aCond = multSpecTable[spec1].cond;
    correlation->aMult = multSpecTable[spec1].mult;
    correlation->aRefToIdNum = aIdNum;
    correlation->aReferenceMap = aMap;
    correlation->bRefToRelvar = relvar2;
    correlation->bCond = multSpecTable[spec2].cond;
    correlation->bMult = multSpecTable[spec2].mult;
    correlation->bRefToIdNum = bIdNum;
    correlation->bReferenceMap = bMap;
    correlation->complete = complete;
    dropMaps.dismiss(); /* the detail owns the maps now */
    Kel_ConstraintAttach(constraint, relvar1);
    Kel_ConstraintAttach(constraint, relvar2);
    Kel_ConstraintAttach(constraint, correl);
    return keepIfHolds(interp, registry, constraint, Tcl_DStringValue(&name));
}

/* ---- procedural constraints ---- */

int Kel_RelvarObjCreateProc(Tcl_Interp *interp, int count, Tcl_Obj *const objv[], Tcl_Obj *script,
                            Kel_RelvarInfo *registry) noexcept {
    KEL_ASSERT(count >= 2); /* the name and at least one relvar */
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELVAR, KEL_OPT_PROCEDURAL);
    if (Kel_RelvarIsTransOnGoing(registry)) {
        return reportError(interp, &info, KEL_ERR_BAD_TRANS_OP, "procedural");
    }
    Tcl_DString name;
    Tcl_DStringInit(&name);
    Kel_OnExit dropName([&name] { Tcl_DStringFree(&name); });
    Kel_RelvarResolveName(interp, Tcl_GetString(objv[0]), &name);
    if (Kel_ConstraintFindByName(registry, Tcl_DStringValue(&name)) != nullptr) {
        return reportErrorObj(interp, &info, KEL_ERR_DUP_CONSTRAINT, objv[0]);
    }
    Kel_PtrVector *relvars = Kel_PtrVectorNew(count - 1);
    for (int i = 1; i < count; ++i) {
        Kel_Relvar *relvar = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[i]));
        if (relvar == nullptr) {
            Kel_PtrVectorDelete(relvars);
            return TCL_ERROR;
        }
        Kel_PtrVectorPushBack(relvars, relvar);
    }
    auto *procedural = static_cast<Kel_ProcConstraint *>(Kel_Alloc(sizeof(Kel_ProcConstraint)));
    procedural->relvarList = relvars;
    procedural->script = script;
    Tcl_IncrRefCount(script);
    Kel_Constraint *constraint = Kel_ConstraintCreate(registry, Tcl_DStringValue(&name),
                                                      KEL_CONSTRAINT_PROCEDURAL, procedural);
    if (constraint == nullptr) {
        Kel_ProcConstraintFree(procedural);
        return reportErrorObj(interp, &info, KEL_ERR_DUP_CONSTRAINT, objv[0]);
    }
    for (void **it = Kel_PtrVectorBegin(relvars); it != Kel_PtrVectorEnd(relvars); ++it) {
        Kel_ConstraintAttach(constraint, static_cast<Kel_Relvar *>(*it));
    }
    return keepIfHolds(interp, registry, constraint, Tcl_DStringValue(&name));
}

int relvarEvalProcConstraint(Tcl_Interp *interp, const char *name,
                             Kel_ProcConstraint *procedural) noexcept {
    /* The script may delete constraints, this one among them: keep our own
     * copies of the name and the script, and do not touch procedural after
     * the script has run. */
    Kel_ObjRef nameObj(Tcl_NewStringObj(name, -1));
    Kel_ObjRef script(procedural->script);
    /* A constraint that holds leaves the interpreter as it found it (the
     * result of the eval body that is committing, for example). */
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    int code = Tcl_EvalObjEx(interp, script.get(), 0);
    const char *which = nullptr;
    switch (code) {
        case TCL_OK:
        case TCL_RETURN: {
            /* Take the value and clear any pending return options before
             * reading it, so a failure message starts from a clean state. */
            Kel_ObjRef resultObj(Tcl_GetObjResult(interp));
            Tcl_ResetResult(interp);
            int holds;
            if (Tcl_GetBooleanFromObj(interp, resultObj.get(), &holds) != TCL_OK) {
                Tcl_DiscardInterpState(saved);
                return 0;
            }
            if (holds) {
                (void)Tcl_RestoreInterpState(interp, saved);
                return 1;
            }
            Tcl_DiscardInterpState(saved);
            Tcl_AppendResult(interp, "procedural contraint, \"", Tcl_GetString(nameObj.get()),
                             "\", failed", nullptr);
            return 0;
        }
        case TCL_BREAK:
            which = "break";
            break;
        case TCL_CONTINUE:
            which = "continue";
            break;
        default: /* TCL_ERROR or a non-standard code: the script's own result stays */
            Tcl_DiscardInterpState(saved);
            return 0;
    }
    Tcl_DiscardInterpState(saved);
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "returned \"", which,
                     "\" from procedural contraint script for constraint, \"",
                     Tcl_GetString(nameObj.get()), "\"", nullptr);
    return 0;
}

/* ---- constraint info lists ---- */

Tcl_Obj *relvarAssocConstraintInfo(const char *name,
                                   Kel_AssociationConstraint *association) noexcept {
    Tcl_Obj *elems[] = {
        Tcl_NewStringObj("association", -1),
        Tcl_NewStringObj(name, -1),
        Tcl_NewStringObj(association->referringRelvar->name, -1),
        relvarConstraintAttrNames(association->referringRelvar, association->referenceMap, 0),
        relvarMultSpecObj(association->referringCond, association->referringMult),
        Tcl_NewStringObj(association->referredToRelvar->name, -1),
        relvarConstraintAttrNames(association->referredToRelvar, association->referenceMap, 1),
        relvarMultSpecObj(association->referredToCond, association->referredToMult),
    };
    return Tcl_NewListObj(static_cast<int>(std::size(elems)), elems);
}

Tcl_Obj *relvarPartitionConstraintInfo(const char *name,
                                       Kel_PartitionConstraint *partition) noexcept {
    KEL_ASSERT(Kel_PtrVectorSize(partition->subsetReferences) > 0);
    auto *first =
        static_cast<Kel_SubsetReference *>(Kel_PtrVectorFetch(partition->subsetReferences, 0));
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj("partition", -1));
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(name, -1));
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(partition->superRelvar->name, -1));
    Tcl_ListObjAppendElement(
        nullptr, list, relvarConstraintAttrNames(partition->superRelvar, first->subsetMap, 1));
    for (void **it = Kel_PtrVectorBegin(partition->subsetReferences);
         it != Kel_PtrVectorEnd(partition->subsetReferences); ++it) {
        auto *subset = static_cast<Kel_SubsetReference *>(*it);
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(subset->subsetRelvar->name, -1));
        Tcl_ListObjAppendElement(
            nullptr, list, relvarConstraintAttrNames(subset->subsetRelvar, subset->subsetMap, 0));
    }
    return list;
}

Tcl_Obj *relvarCorrelationConstraintInfo(const char *name,
                                         Kel_CorrelationConstraint *correlation) noexcept {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj("correlation", -1));
    if (correlation->complete)
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj("-complete", -1));
    Tcl_Obj *elems[] = {
        Tcl_NewStringObj(name, -1),
        Tcl_NewStringObj(correlation->correlRelvar->name, -1),
        relvarConstraintAttrNames(correlation->correlRelvar, correlation->aReferenceMap, 0),
        relvarMultSpecObj(correlation->aCond, correlation->aMult),
        Tcl_NewStringObj(correlation->aRefToRelvar->name, -1),
        relvarConstraintAttrNames(correlation->aRefToRelvar, correlation->aReferenceMap, 1),
        relvarConstraintAttrNames(correlation->correlRelvar, correlation->bReferenceMap, 0),
        relvarMultSpecObj(correlation->bCond, correlation->bMult),
        Tcl_NewStringObj(correlation->bRefToRelvar->name, -1),
        relvarConstraintAttrNames(correlation->bRefToRelvar, correlation->bReferenceMap, 1),
    };
    for (Tcl_Obj *elem : elems) Tcl_ListObjAppendElement(nullptr, list, elem);
    return list;
}

Tcl_Obj *relvarProcConstraintInfo(const char *name, Kel_ProcConstraint *procedural) noexcept {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj("procedural", -1));
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(name, -1));
    for (void **it = Kel_PtrVectorBegin(procedural->relvarList);
         it != Kel_PtrVectorEnd(procedural->relvarList); ++it) {
        Tcl_ListObjAppendElement(nullptr, list,
                                 Tcl_NewStringObj(static_cast<Kel_Relvar *>(*it)->name, -1));
    }
    Tcl_ListObjAppendElement(nullptr, list, procedural->script);
    return list;
}

/* ---- static helpers ---- */

static int reportError(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_ErrorCode code,
                       const char *text) noexcept {
    Kel_ErrorInfoSetError(info, code, text);
    Kel_ErrorInfoReport(interp, info);
    return TCL_ERROR;
}

static int reportErrorObj(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_ErrorCode code,
                          Tcl_Obj *obj) noexcept {
    Kel_ErrorInfoSetErrorObj(info, code, obj);
    Kel_ErrorInfoReport(interp, info);
    return TCL_ERROR;
}

static Kel_TupleHeading *relvarHeading(Kel_Relvar *relvar) noexcept {
    return Kel_RelvarRelation(relvar)->heading;
}

static int lookupMultSpec(Tcl_Interp *interp, Tcl_Obj *specObj, int *indexOut) noexcept {
    return Tcl_GetIndexFromObjStruct(interp, specObj, multSpecTable, sizeof(multSpecTable[0]),
                                     "multiplicity specification", 0, indexOut);
}

/* A new map pairing refNames[i] (offset in referring) with toNames[i]
 * (offset in referredTo), sorted by the referred-to offsets. A pair whose
 * offset on either side is already mapped is skipped. Null with info set:
 * "UNKNOWN_ATTR" (the referring name is tested first) or "TYPE_MISMATCH"
 * with the referring name when the two attributes' types differ (identifier
 * probes compare values pairwise and require equal types). */
static Kel_JoinMap *pairAttrsByName(Kel_TupleHeading *referring, int count,
                                    Tcl_Obj *const *refNames, Kel_TupleHeading *referredTo,
                                    Tcl_Obj *const *toNames, Kel_ErrorInfo *info) noexcept {
    Kel_JoinMap *map = Kel_JoinMapNew(count, 0);
    for (int i = 0; i < count; ++i) {
        const char *refName = Tcl_GetString(refNames[i]);
        int refOffset = Kel_TupleHeadingIndexOf(referring, refName);
        if (refOffset < 0) {
            Kel_ErrorInfoSetError(info, KEL_ERR_UNKNOWN_ATTR, refName);
            Kel_JoinMapDelete(map);
            return nullptr;
        }
        const char *toName = Tcl_GetString(toNames[i]);
        int toOffset = Kel_TupleHeadingIndexOf(referredTo, toName);
        if (toOffset < 0) {
            Kel_ErrorInfoSetError(info, KEL_ERR_UNKNOWN_ATTR, toName);
            Kel_JoinMapDelete(map);
            return nullptr;
        }
        if (!Kel_AttributeTypeEqual(Kel_TupleHeadingFetch(referring, refOffset),
                                    Kel_TupleHeadingFetch(referredTo, toOffset))) {
            Kel_ErrorInfoSetError(info, KEL_ERR_TYPE_MISMATCH, refName);
            Kel_JoinMapDelete(map);
            return nullptr;
        }
        (void)Kel_JoinMapAddAttrMapping(map, refOffset, toOffset);
    }
    Kel_JoinMapSortAttr(map, 1);
    return map;
}

/* The identifier of relvar formed by column 1 of map, or -1. */
static int identifierOfColumn(Kel_Relvar *relvar, Kel_JoinMap *map) noexcept {
    Kel_IntVector *attrs = Kel_JoinMapGetAttr(map, 1);
    int idNum = Kel_RelvarFindIdentifier(relvar, attrs);
    Kel_IntVectorDelete(attrs);
    return idNum;
}

/* Evaluates a newly registered constraint; keeps it when it holds (TCL_OK,
 * empty result), else deletes it again (TCL_ERROR, its failure text as the
 * result). name is the caller's copy of the fully qualified name: the
 * constraint itself is not touched after the evaluation, whose scripts may
 * have deleted it. */
static int keepIfHolds(Tcl_Interp *interp, Kel_RelvarInfo *registry, Kel_Constraint *constraint,
                       const char *name) noexcept {
    if (!Kel_RelvarObjConstraintEvalResult(interp, constraint)) {
        (void)Kel_ConstraintDeleteByName(registry, name);
        return TCL_ERROR;
    }
    /* The evaluation's scripts may have deleted it: look it up again. */
    constraint = Kel_ConstraintFindByName(registry, name);
    if (constraint != nullptr && !constraint->deleted &&
        !Kel_RelvarNotifyCatalog(interp, registry, KEL_CATALOG_CONSTRAINT_CREATED, nullptr,
                                 constraint)) {
        (void)Kel_ConstraintDeleteByName(registry, name);
        return TCL_ERROR;
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* The list of the names of relvar's attributes at column of map's pairs. */
static Tcl_Obj *relvarConstraintAttrNames(Kel_Relvar *relvar, Kel_JoinMap *map,
                                          int column) noexcept {
    Kel_TupleHeading *heading = relvarHeading(relvar);
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (Kel_JoinMapElement *e = Kel_JoinMapAttrBegin(map); e != Kel_JoinMapAttrEnd(map); ++e) {
        Tcl_ListObjAppendElement(
            nullptr, list,
            Tcl_NewStringObj(Kel_TupleHeadingFetch(heading, e->m[column])->name, -1));
    }
    return list;
}

static Tcl_Obj *relvarMultSpecObj(int cond, int mult) noexcept {
    return Tcl_NewStringObj(relvarMultSpecWord(cond, mult), -1);
}
