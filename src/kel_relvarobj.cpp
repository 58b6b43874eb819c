/*
 * kel_relvarobj.cpp -- Relation variables in the interpreter: names,
 * lifecycle and the linked variable, value operations from script arguments.
 */
#include "kel_relvarobj.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "kel_attribute.h"
#include "kel_fastpath.h"
#include "kel_relation.h"
#include "kel_relationobj.h"
#include "kel_relvarcheck.h"
#include "kel_relvartrace.h"
#include "kel_relvartrans.h"
#include "kel_tuple.h"
#include "kel_tupleheading.h"
#include "kel_tupleobj.h"

static const char *lastSeparator(const char *name) noexcept;
static int namespaceAlive(Tcl_Interp *interp, const char *name) noexcept;
static void deleteDetached(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                           Kel_Relvar *relvar) noexcept;

static constexpr int kelVarTraceFlags = TCL_TRACE_WRITES | TCL_TRACE_UNSETS | TCL_GLOBAL_ONLY;
// The write trace returns this as a static string. The trace is set without
// TCL_TRACE_RESULT_DYNAMIC, so Tcl puts the text into its error message and does not try to free
// it.
static const char writeRefused[] = "relvar may only be modified using \"::kel::relvar\" command";

/* ---------------------------------------------------------------------
 * Names
 * --------------------------------------------------------------------- */

/* The last "::" in name, or name itself when there is none. */
static const char *lastSeparator(const char *name) noexcept {
    // Starting at name gives two cases the same answer: no separator, and a leading one alone. For
    // "::a::b" the result is offset 3, the "::b"; for "::a" and for "::" it is offset 0. Callers
    // read offset 0 as an empty qualifier, which means the global namespace.
    const char *last = name;
    for (const char *p = name; p[0] != '\0'; ++p) {
        if (p[0] == ':' && p[1] == ':') {
            // The scan moves by one character, so in a run of three colons the later of the two
            // overlapping pairs wins.
            last = p;
        }
    }
    return last;
}

// Appends to dstring, which the caller must have initialised. The return value tells whether a
// non-empty namespace prefix was put in front, and so whether a second lookup under the global
// name makes sense. With ::a::b current, x becomes ::a::x and the result is 1; with ::a or the
// global namespace current, x becomes ::x and the result is 0.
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
    // In the global namespace fullName is "::" itself. The prefix length is then 0, so nothing is
    // copied and the separator added next does not double into four colons.
    Tcl_DStringAppend(dstring, full, prefixLength);
    Tcl_DStringAppend(dstring, "::", 2);
    Tcl_DStringAppend(dstring, name, -1);
    return prefixLength > 0;
}

/* The value registered in table under the name that name denotes (exact
 * when fully qualified, else resolved, then "::name"), or null. */
void *lookupResolved(Tcl_Interp *interp, Tcl_HashTable *table, const char *name) noexcept {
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

Kel_Relvar *Kel_RelvarObjFindRelvar(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                    const char *name) noexcept {
    auto *relvar = static_cast<Kel_Relvar *>(lookupResolved(interp, &registry->relvars, name));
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
    // The qualifier is the part before the last separator: for ::a::b::x the question is whether
    // ::a::b exists.
    const char *last = lastSeparator(name);
    if (last == name) {
        return 1; /* the global namespace lives as long as the interpreter */
    }
    Tcl_Obj *words[3] = {Tcl_NewStringObj("::namespace", -1), Tcl_NewStringObj("exists", -1),
                         Tcl_NewStringObj(name, static_cast<int>(last - name))};
    // The words are new objects without references. Tcl_EvalObjv needs them to stay alive while
    // the command runs, so references are taken here and dropped after the answer has been read.
    for (Tcl_Obj *word : words) Tcl_IncrRefCount(word);
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    int alive = 0;
    // Global evaluation of ::namespace makes the answer independent of the frame in which the
    // unset happened and of a command called namespace defined elsewhere. A failed evaluation or
    // an unreadable answer counts as not alive, which leaves the variable unset.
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
static void deleteDetached(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                           Kel_Relvar *relvar) noexcept {
    /* The observers hear of it as of relvar unset (the store drops it);
     * the namespace is gone, so a refusal cannot keep it. */
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    (void)Kel_RelvarNotifyCatalog(interp, registry, KEL_CATALOG_RELVAR_DELETING, relvar, nullptr);
    (void)Tcl_RestoreInterpState(interp, saved);
    relvar->deleting = 1;
    (void)Kel_RelvarObjExecUnsetTraces(interp, registry, relvar);
    Kel_RelvarDelete(registry, relvar);
}

void Kel_RelvarObjSweepDetached(Tcl_Interp *interp, Kel_RelvarRegistry *registry) noexcept {
    if (registry->detachedCount == 0 || registry->cmdDepth != 0 ||
        Kel_RelvarIsTransOnGoing(registry)) {
        return;
    }
    registry->detachedCount = 0;
    Kel_PtrVector *detached = Kel_PtrVectorNew(0);
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&registry->relvars, &search); entry != nullptr;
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
            deleteDetached(interp, registry, relvar);
        } else {
            ++registry->detachedCount;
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
        if (Tcl_InterpDeleted(interp) || relvar->deleting || relvar->deleted) {
            return nullptr;
        }
        if (!namespaceAlive(interp, relvar->name)) {
            /* The namespace is being deleted: the relvar goes with it, as by
             * relvar unset, unless something still refers to it; then it
             * waits for the sweep at the end of the outermost relvar call. */
            Kel_RelvarRegistry *registry = relvar->registry;
            if (registry->cmdDepth == 0 && !Kel_RelvarIsTransOnGoing(registry) &&
                Kel_PtrVectorSize(relvar->constraints) == 0 && !relvar->modInProgress) {
                deleteDetached(interp, registry, relvar);
            } else {
                ++registry->detachedCount;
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

// Stores relObj in the variable and makes sure that a trace watches it. It serves both the first
// link and the return of a variable that a script has unset. With TCL_LEAVE_ERR_MSG in flags a
// failed store explains itself in the interpreter result; with 0 it leaves no message, which suits
// the unset trace.
int Kel_RelvarLinkVar(Tcl_Interp *interp, Kel_Relvar *relvar, int flags) noexcept {
    relvar->ownWrite = 1;
    Tcl_Obj *stored =
        Tcl_SetVar2Ex(interp, relvar->name, nullptr, relvar->relObj, TCL_GLOBAL_ONLY | flags);
    // Lowered before the outcome is tested, so that a failed store does not leave later script
    // writes accepted.
    relvar->ownWrite = 0;
    if (stored == nullptr) {
        return TCL_ERROR;
    }
    // Tcl would add a second trace if asked twice with the same arguments, and each write would
    // then be handled twice. linked records that one is in place; the unset branch of the trace
    // procedure clears it, because Tcl has dropped the trace by then.
    if (!relvar->linked) {
        int status = Tcl_TraceVar2(interp, relvar->name, nullptr, kelVarTraceFlags,
                                   Kel_RelvarVarTraceProc, relvar);
        KEL_ASSERT(status == TCL_OK);
        relvar->linked = 1;
    }
    return TCL_OK;
}

// Removes the trace but leaves the variable and its value alone. A relvar that is not linked is
// accepted, so a call after a script's unset does nothing.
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

int Kel_RelvarObjCreate(Tcl_Interp *interp, Kel_RelvarRegistry *registry, const char *name,
                        Kel_TupleHeading *heading, int idCount, Tcl_Obj *const idObjv[],
                        Kel_ErrorInfo *errorInfo) noexcept {
    Kel_TupleHeadingRef heldHeading(heading);
    if (Kel_RelvarIsTransOnGoing(registry)) {
        Kel_ErrorInfoSetError(errorInfo, KEL_ERR_BAD_TRANS_OP, name);
        Kel_ErrorInfoReport(interp, errorInfo);
        return TCL_ERROR;
    }
    Tcl_DString resolved;
    Tcl_DStringInit(&resolved);
    Kel_OnExit freeResolved([&resolved] { Tcl_DStringFree(&resolved); });
    (void)Kel_RelvarResolveName(interp, name, &resolved);
    Kel_Relvar *relvar = Kel_RelvarNew(registry, Tcl_DStringValue(&resolved), heading, idCount);
    if (relvar == nullptr) {
        Kel_ErrorInfoSetError(errorInfo, KEL_ERR_DUP_NAME, Tcl_DStringValue(&resolved));
        Kel_ErrorInfoReport(interp, errorInfo);
        return TCL_ERROR;
    }
    for (int i = 0; i < idCount; ++i) {
        int elemc;
        Tcl_Obj **elemv;
        if (Kel_ListObjGetElements(interp, idObjv[i], &elemc, &elemv) != TCL_OK) {
            Kel_RelvarDelete(registry, relvar);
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
            Kel_RelvarDelete(registry, relvar);
            Kel_ErrorInfoReport(interp, errorInfo);
            return TCL_ERROR;
        }
        Kel_RelvarInitIdentifier(relvar, i, attrs);
    }
    if (Kel_RelvarLinkVar(interp, relvar, TCL_LEAVE_ERR_MSG) != TCL_OK) {
        Kel_RelvarDelete(registry, relvar);
        return TCL_ERROR;
    }
    if (!Kel_RelvarNotifyCatalog(interp, registry, KEL_CATALOG_RELVAR_CREATED, relvar, nullptr)) {
        Kel_RelvarUnlinkVar(interp, relvar);
        (void)Tcl_UnsetVar2(interp, relvar->name, nullptr, TCL_GLOBAL_ONLY);
        Kel_RelvarDelete(registry, relvar);
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, relvar->relObj);
    return TCL_OK;
}

int Kel_RelvarObjDelete(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                        Tcl_Obj *nameObj) noexcept {
    if (Kel_RelvarIsTransOnGoing(registry)) {
        Kel_ReportErrorObj(interp, KEL_CMD_RELVAR, KEL_OPT_UNSET, KEL_ERR_BAD_TRANS_OP, nameObj);
        return TCL_ERROR;
    }
    Kel_Relvar *relvar = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(nameObj));
    if (relvar == nullptr) {
        return TCL_ERROR;
    }
    if (Kel_PtrVectorSize(relvar->constraints) != 0) {
        Kel_ReportError(interp, KEL_CMD_RELVAR, KEL_OPT_UNSET, KEL_ERR_CONSTRAINTS_PRESENT,
                        relvar->name);
        return TCL_ERROR;
    }
    if (!Kel_RelvarNotifyCatalog(interp, registry, KEL_CATALOG_RELVAR_DELETING, relvar, nullptr)) {
        return TCL_ERROR;
    }
    /* From here on the relvar cannot be found, so its unset traces cannot
     * change it, attach constraints to it or delete it again. */
    relvar->deleting = 1;
    (void)Kel_RelvarObjExecUnsetTraces(interp, registry, relvar);
    Kel_RelvarUnlinkVar(interp, relvar);
    (void)Tcl_UnsetVar2(interp, relvar->name, nullptr, TCL_GLOBAL_ONLY);
    Kel_RelvarDelete(registry, relvar);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int Kel_RelvarObjCopyOnShared(Tcl_Interp *interp, Kel_RelvarRegistry *,
                              Kel_Relvar *relvar) noexcept {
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
    Tcl_Size elemc;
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
    int inOrder = !kelFastPaths.leanInsert ? 0
                                           : tupleInHeadingOrder(interp, relvarHeading,
                                                                 nameValueList, errorInfo, &built);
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
            /* Fewer attributes than the relvar has (the names are the
             * relvar's): the first one missing is named. */
            Kel_ErrorInfoSetErrorObj(errorInfo, KEL_ERR_WRONG_NUM_ATTRS, insertObj);
            int count = Kel_TupleHeadingSize(tuple->heading);
            const char **names =
                static_cast<const char **>(Kel_Alloc(sizeof(char *) * (count + 1)));
            for (int i = 0; i < count; ++i) names[i] = tuple->heading->start[i]->name;
            Tcl_Obj *where = Kel_TupleHeadingMismatch(heading, names, count);
            Kel_Free(names);
            if (where != nullptr) Kel_ErrorInfoSetWhere(errorInfo, where);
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
    int lean = kelFastPaths.leanUpdate;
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
    // The script's result becomes the new tuple. Flag 0 evaluates it in the current call frame, so
    // it can use the local variables of the procedure that issued the subcommand.
    int code = Tcl_EvalObjEx(interp, script, 0);
    switch (code) {
        case TCL_ERROR: {
            char msg[120];
            // Adds a line to the error trace that tells where in the body the script failed.
            // snprintf cuts a text that is too long for the buffer instead of writing past it.
            std::snprintf(msg, sizeof(msg), "\n    (\"in ::kel::%s %s\" body line %d)",
                          Kel_ErrorInfoCommandName(errorInfo), Kel_ErrorInfoOptionName(errorInfo),
                          Tcl_GetErrorLine(interp));
            Tcl_AddObjErrorInfo(interp, msg, -1);
            return TCL_ERROR;
        }
        case TCL_OK:
        case TCL_RETURN:
        case TCL_CONTINUE: {
            // The reference has to be taken before the reset, which could otherwise free the
            // value. The reset also clears the return options that a script ending in return
            // leaves behind, so the update starts from a clean state.
            Kel_ObjRef resultHold(Tcl_GetObjResult(interp));
            Tcl_ResetResult(interp);
            return Kel_RelvarObjUpdateTuple(interp, relvar, position, resultHold.get(),
                                            updatedRelation, errorInfo);
        }
        default:
            // TCL_BREAK and other codes go back unchanged and nothing is updated; what they mean
            // for the remaining tuples is up to the caller.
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
            /* The names given, which make no identifier. */
            Kel_ObjRef names(Tcl_NewObj());
            for (int i = 0; i < objc; i += 2) {
                Tcl_ListObjAppendElement(nullptr, names.get(), objv[i]);
            }
            Kel_ErrorInfoSetErrorObj(errorInfo, KEL_ERR_NOT_AN_IDENTIFIER, names.get());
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
