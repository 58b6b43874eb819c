/*
 * kel_relvartrace.cpp -- Relvar traces: the trace lists, variable traces
 * (insert, update, delete, set, unset) and their runners, suspension, and
 * transaction traces.
 */
#include "kel_relvartrace.h"

#include <cstring>
#include <iterator>

#include "kel_relation.h"
#include "kel_relationobj.h"
#include "kel_tuple.h"
#include "kel_tupleheading.h"
#include "kel_tupleobj.h"

/* A snapshot of one trace taken before a list of traces runs, so that trace
 * scripts may add and remove traces of the same list meanwhile. */
struct TraceSnap {
    Kel_RelvarTrace *node; /* the trace when the snapshot was taken */
    Tcl_Obj *command;      /* its command, one reference held by the snapshot */
    int flags;             /* its flags */
};

static int parseOpsList(Tcl_Interp *interp, Tcl_Obj *opsList, int *flagsOut) noexcept;
static Tcl_Obj *traceOpsWords(int flags) noexcept;
static TraceSnap *snapTraces(Kel_RelvarTrace *head, int mask, int *countOut) noexcept;
static int traceStillListed(Kel_RelvarTrace *head, const TraceSnap *snap) noexcept;
static void freeSnap(TraceSnap *snap, int count) noexcept;
static int sameString(Tcl_Obj *a, Tcl_Obj *b) noexcept;
static Tcl_Obj *relvarExecVarTraces(Tcl_Interp *interp, Kel_Relvar *relvar,
                                    const Tcl_ObjType *resultType, Tcl_Obj *value,
                                    Tcl_Obj *newValue) noexcept;
/* Kel_RelvarTraceListAdd and Kel_RelvarTraceListRemove on relvar's own
 * trace list. */
static void relvarTraceAdd(Kel_Relvar *relvar, int flags, Tcl_Obj *command) noexcept;
static int relvarTraceRemove(Kel_Relvar *relvar, int flags, Tcl_Obj *command) noexcept;
static Tcl_Obj *runVarTraces(Tcl_Interp *interp, Kel_Relvar *relvar, int flag,
                             const Tcl_ObjType *resultType, Tcl_Obj *value,
                             Tcl_Obj *newValue) noexcept;

/* Variable trace operations and their flags. */
struct traceOp {
    const char *word; /* first field: Tcl_GetIndexFromObjStruct reads it */
    int flag;         /* Kel_TraceFlag */
};
static constexpr traceOp traceOpsTable[] = {
    {"delete", KEL_TRACE_DELETE}, {"insert", KEL_TRACE_INSERT}, {"set", KEL_TRACE_SET},
    {"unset", KEL_TRACE_UNSET},   {"update", KEL_TRACE_UPDATE}, {nullptr, 0},
};
static_assert(std::size(traceOpsTable) == 6, "five operations and the end row");

static const char badOpsListMsg[] =
    "bad operation list: must be one or more of delete, insert, update, set or unset";

/* ---- trace list ---- */

void Kel_RelvarTraceListAdd(Kel_RelvarTrace **list, int flags, Tcl_Obj *command) noexcept {
    auto *trace = static_cast<Kel_RelvarTrace *>(Kel_Alloc(sizeof(Kel_RelvarTrace)));
    trace->next = *list;
    trace->flags = flags;
    trace->command = command;
    Tcl_IncrRefCount(command);
    *list = trace;
}

static void relvarTraceAdd(Kel_Relvar *relvar, int flags, Tcl_Obj *command) noexcept {
    Kel_RelvarTraceListAdd(&relvar->traces, flags, command);
}

/* Byte comparison of the two objects' strings. */
static int sameString(Tcl_Obj *a, Tcl_Obj *b) noexcept {
    Tcl_Size lenA, lenB;
    const char *sa = Tcl_GetStringFromObj(a, &lenA);
    const char *sb = Tcl_GetStringFromObj(b, &lenB);
    return lenA == lenB && std::memcmp(sa, sb, static_cast<size_t>(lenA)) == 0;
}

int Kel_RelvarTraceListRemove(Kel_RelvarTrace **list, int flags, Tcl_Obj *command) noexcept {
    int removed = 0;
    Kel_RelvarTrace **link = list;
    while (*link != nullptr) {
        Kel_RelvarTrace *trace = *link;
        if (trace->flags == flags && sameString(trace->command, command)) {
            *link = trace->next;
            Tcl_DecrRefCount(trace->command);
            Kel_Free(trace);
            ++removed;
        } else {
            link = &trace->next;
        }
    }
    return removed;
}

static int relvarTraceRemove(Kel_Relvar *relvar, int flags, Tcl_Obj *command) noexcept {
    return Kel_RelvarTraceListRemove(&relvar->traces, flags, command);
}

void Kel_RelvarTraceListFree(Kel_RelvarTrace *head) noexcept {
    while (head != nullptr) {
        Kel_RelvarTrace *next = head->next;
        Tcl_DecrRefCount(head->command);
        Kel_Free(head);
        head = next;
    }
}

/* ---- variable traces ---- */

int Kel_RelvarObjTraceVarAdd(Tcl_Interp *interp, Kel_Relvar *relvar, Tcl_Obj *opsList,
                             Tcl_Obj *command) noexcept {
    int flags;
    if (parseOpsList(interp, opsList, &flags) != TCL_OK) return TCL_ERROR;
    relvarTraceAdd(relvar, flags, command);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int Kel_RelvarObjTraceVarRemove(Tcl_Interp *interp, Kel_Relvar *relvar, Tcl_Obj *opsList,
                                Tcl_Obj *command) noexcept {
    int flags;
    if (parseOpsList(interp, opsList, &flags) != TCL_OK) return TCL_ERROR;
    (void)relvarTraceRemove(relvar, flags, command);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int Kel_RelvarObjTraceVarInfo(Tcl_Interp *interp, Kel_Relvar *relvar) noexcept {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (Kel_RelvarTrace *trace = relvar->traces; trace != nullptr; trace = trace->next) {
        Tcl_Obj *pair[] = {traceOpsWords(trace->flags), trace->command};
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewListObj(2, pair));
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

int Kel_RelvarObjTraceVarSuspend(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                 Kel_Relvar *relvar, Tcl_Obj *script) noexcept {
    Kel_ObjRef scriptHold(script);
    /* The script may unset the relvar: the preserved record tells us so
     * afterwards instead of being freed under us. */
    Kel_RelvarPreserve(relvar);
    int savedFlags = relvar->traceFlags; /* nested suspends, or a suspend from a trace */
    relvar->traceFlags = KEL_TRACE_SUSPENDED;
    int code = Tcl_EvalObjEx(interp, script, 0);
    if (code == TCL_ERROR) {
        Tcl_AppendObjToErrorInfo(
            interp,
            Tcl_ObjPrintf("\n    (\"in ::kel::relvar trace suspend variable\" body line %d)",
                          Tcl_GetErrorLine(interp)));
    }
    if (!relvar->deleted) {
        KEL_ASSERT(Kel_RelvarFind(registry, relvar->name) == relvar);
        relvar->traceFlags = savedFlags;
    }
    Kel_RelvarRelease(relvar);
    return code;
}

Tcl_Obj *Kel_RelvarObjExecInsertTraces(Tcl_Interp *interp, Kel_Relvar *relvar,
                                       Tcl_Obj *tupleObj) noexcept {
    return runVarTraces(interp, relvar, KEL_TRACE_INSERT, &Kel_TupleObjType, tupleObj, nullptr);
}

Tcl_Obj *Kel_RelvarObjExecUpdateTraces(Tcl_Interp *interp, Kel_Relvar *relvar, Tcl_Obj *oldTupleObj,
                                       Tcl_Obj *newTupleObj) noexcept {
    return runVarTraces(interp, relvar, KEL_TRACE_UPDATE, &Kel_TupleObjType, oldTupleObj,
                        newTupleObj);
}

int Kel_RelvarObjExecDeleteTraces(Tcl_Interp *interp, Kel_Relvar *relvar,
                                  Tcl_Obj *tupleObj) noexcept {
    Tcl_Obj *result = runVarTraces(interp, relvar, KEL_TRACE_DELETE, nullptr, tupleObj, nullptr);
    if (result == nullptr) return TCL_ERROR;
    Tcl_DecrRefCount(result);
    return TCL_OK;
}

Tcl_Obj *Kel_RelvarObjExecSetTraces(Tcl_Interp *interp, Kel_Relvar *relvar, Tcl_Obj *relationObj,
                                    Kel_ErrorInfo *errorInfo) noexcept {
    Tcl_Obj *result =
        runVarTraces(interp, relvar, KEL_TRACE_SET, &Kel_RelationObjType, relationObj, nullptr);
    if (result == nullptr || result == relationObj) return result;
    Kel_TupleHeading *heading = Kel_RelationOfObj(result)->heading;
    if (!Kel_TupleHeadingEqual(heading, Kel_RelvarRelation(relvar)->heading)) {
        char *text = Kel_TupleHeadingStringOf(heading);
        Kel_ErrorInfoSetError(errorInfo, KEL_ERR_HEADING_NOT_EQUAL, text);
        Kel_Free(text);
        Kel_ErrorInfoReport(interp, errorInfo);
        Tcl_DecrRefCount(result);
        return nullptr;
    }
    return result;
}

int Kel_RelvarObjExecUnsetTraces(Tcl_Interp *interp, Kel_RelvarRegistry *,
                                 Kel_Relvar *relvar) noexcept {
    if (relvar->traces == nullptr || (relvar->traceFlags & KEL_TRACE_UNSET)) return 1;
    /* Results and errors of unset traces are ignored: keep the result and
     * error state of the deletion as they were. */
    Tcl_InterpState state = Tcl_SaveInterpState(interp, TCL_OK);
    Kel_RelvarPreserve(relvar);
    int savedFlags = relvar->traceFlags;
    relvar->traceFlags = KEL_TRACE_UNSET;
    Tcl_Obj *result = relvarExecVarTraces(interp, relvar, nullptr, nullptr, nullptr);
    if (result != nullptr) Tcl_DecrRefCount(result);
    int alive = !relvar->deleted;
    if (alive) relvar->traceFlags = savedFlags;
    Kel_RelvarRelease(relvar);
    (void)Tcl_RestoreInterpState(interp, state);
    return alive;
}

/* ---- transaction traces ---- */

int Kel_RelvarObjTraceTransAdd(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                               Tcl_Obj *command) noexcept {
    Kel_RelvarTraceListAdd(&registry->transTraces, KEL_TRACE_TRANSACTION, command);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int Kel_RelvarObjTraceTransRemove(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                  Tcl_Obj *command) noexcept {
    /* Every transaction trace carries the same flags: only the string decides. */
    (void)Kel_RelvarTraceListRemove(&registry->transTraces, KEL_TRACE_TRANSACTION, command);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int Kel_RelvarObjTraceTransInfo(Tcl_Interp *interp, Kel_RelvarRegistry *registry) noexcept {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (Kel_RelvarTrace *trace = registry->transTraces; trace != nullptr; trace = trace->next) {
        Tcl_ListObjAppendElement(nullptr, list, trace->command);
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

void Kel_RelvarObjExecTransTraces(Tcl_Interp *interp, Kel_RelvarRegistry *registry, int isBegin,
                                  int depth) noexcept {
    if (registry->transTraces == nullptr) return;
    int count;
    TraceSnap *snap = snapTraces(registry->transTraces, KEL_TRACE_TRANSACTION, &count);
    /* Transaction traces cannot change or fail anything: their results,
     * errors and error codes are dropped again. */
    Tcl_InterpState state = Tcl_SaveInterpState(interp, TCL_OK);
    Kel_ObjRef wordObj(Tcl_NewStringObj("transaction", -1));
    Kel_ObjRef whichObj(Tcl_NewStringObj(isBegin ? "begin" : "end", -1));
    Kel_ObjRef depthObj(Tcl_NewIntObj(depth));
    for (int k = 0; k < count; ++k) {
        if (!traceStillListed(registry->transTraces, &snap[k])) continue;
        Kel_ObjRef cmd(Tcl_NewListObj(0, nullptr));
        if (Tcl_ListObjAppendList(nullptr, cmd.get(), snap[k].command) != TCL_OK) continue;
        Tcl_ListObjAppendElement(nullptr, cmd.get(), wordObj.get());
        Tcl_ListObjAppendElement(nullptr, cmd.get(), whichObj.get());
        Tcl_ListObjAppendElement(nullptr, cmd.get(), depthObj.get());
        Tcl_Size objc;
        Tcl_Obj **objv;
        (void)Tcl_ListObjGetElements(nullptr, cmd.get(), &objc, &objv);
        (void)Tcl_EvalObjv(interp, objc, objv, TCL_EVAL_DIRECT);
    }
    freeSnap(snap, count);
    (void)Tcl_RestoreInterpState(interp, state);
}

static int parseOpsList(Tcl_Interp *interp, Tcl_Obj *opsList, int *flagsOut) noexcept {
    Tcl_Size opc;
    Tcl_Obj **opv;
    if (Tcl_ListObjGetElements(interp, opsList, &opc, &opv) != TCL_OK) return TCL_ERROR;
    if (opc == 0) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(badOpsListMsg, -1));
        return TCL_ERROR;
    }
    int flags = 0;
    for (int i = 0; i < opc; ++i) {
        int index;
        if (Tcl_GetIndexFromObjStruct(interp, opv[i], traceOpsTable, sizeof(traceOpsTable[0]),
                                      "traceOp", 0, &index) != TCL_OK) {
            return TCL_ERROR;
        }
        flags |= traceOpsTable[index].flag;
    }
    *flagsOut = flags;
    return TCL_OK;
}

/* The words of the operations in flags, in table order. */
static Tcl_Obj *traceOpsWords(int flags) noexcept {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (const traceOp *op = traceOpsTable; op->word != nullptr; ++op) {
        if (flags & op->flag)
            Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(op->word, -1));
    }
    return list;
}

/* The traces of a list whose flags share a bit with mask, in list order. */
static TraceSnap *snapTraces(Kel_RelvarTrace *head, int mask, int *countOut) noexcept {
    int count = 0;
    for (Kel_RelvarTrace *trace = head; trace != nullptr; trace = trace->next) {
        if (trace->flags & mask) ++count;
    }
    auto *snap = static_cast<TraceSnap *>(Kel_Alloc(sizeof(TraceSnap) * (count ? count : 1)));
    int k = 0;
    for (Kel_RelvarTrace *trace = head; trace != nullptr; trace = trace->next) {
        if (!(trace->flags & mask)) continue;
        snap[k].node = trace;
        snap[k].command = trace->command;
        snap[k].flags = trace->flags;
        Tcl_IncrRefCount(trace->command);
        ++k;
    }
    *countOut = count;
    return snap;
}

/* Whether the snapshot's trace is still registered. The snapshot holds its
 * command, so no other trace can carry that object at a reused address
 * unless it was registered with the very same command and flags. */
static int traceStillListed(Kel_RelvarTrace *head, const TraceSnap *snap) noexcept {
    for (Kel_RelvarTrace *trace = head; trace != nullptr; trace = trace->next) {
        if (trace == snap->node)
            return trace->command == snap->command && trace->flags == snap->flags;
    }
    return 0;
}

static void freeSnap(TraceSnap *snap, int count) noexcept {
    for (int k = 0; k < count; ++k) Tcl_DecrRefCount(snap[k].command);
    Kel_Free(snap);
}

/* Runs the relvar's traces for the operation in traceFlags as a pipeline:
 * each command gets its prefix, the operation word, the relvar name, value
 * and newValue (those not null); with a resultType its result, converted
 * to that type, replaces the last of value and newValue for the traces that
 * follow. Returns the final value (value for an operation without
 * resultType, null for unset) with one reference for the caller, or null
 * after a failure left in the interpreter result (a trace's non-OK code or
 * a conversion error). */
static Tcl_Obj *relvarExecVarTraces(Tcl_Interp *interp, Kel_Relvar *relvar,
                                    const Tcl_ObjType *resultType, Tcl_Obj *value,
                                    Tcl_Obj *newValue) noexcept {
    int count;
    TraceSnap *snap = snapTraces(relvar->traces, relvar->traceFlags, &count);
    Tcl_Obj *args[2] = {value, newValue};
    const int last = newValue != nullptr ? 1 : 0;
    Tcl_Obj *current = args[last];
    if (current != nullptr) Tcl_IncrRefCount(current);
    Kel_ObjRef nameObj(Tcl_NewStringObj(relvar->name, -1));
    Kel_ObjRef opObj(traceOpsWords(relvar->traceFlags));
    int ok = 1;
    for (int k = 0; ok && k < count; ++k) {
        if (relvar->deleted) break;
        if (!traceStillListed(relvar->traces, &snap[k])) continue;
        Kel_ObjRef cmd(Tcl_NewListObj(0, nullptr));
        if (Tcl_ListObjAppendList(interp, cmd.get(), snap[k].command) != TCL_OK) {
            ok = 0;
            break;
        }
        Tcl_ListObjAppendList(nullptr, cmd.get(), opObj.get());
        Tcl_ListObjAppendElement(nullptr, cmd.get(), nameObj.get());
        for (Tcl_Obj *arg : args) {
            if (arg != nullptr) Tcl_ListObjAppendElement(nullptr, cmd.get(), arg);
        }
        Tcl_Size objc;
        Tcl_Obj **objv;
        (void)Tcl_ListObjGetElements(nullptr, cmd.get(), &objc, &objv);
        if (Tcl_EvalObjv(interp, objc, objv, TCL_EVAL_DIRECT) != TCL_OK) {
            ok = 0;
            break;
        }
        if (resultType != nullptr) {
            Tcl_Obj *result = Tcl_GetObjResult(interp);
            Tcl_IncrRefCount(result);
            if (current != nullptr) Tcl_DecrRefCount(current);
            current = result;
            Tcl_ResetResult(interp);
            if (Tcl_ConvertToType(interp, current, resultType) != TCL_OK) {
                ok = 0;
                break;
            }
            args[last] = current;
        }
    }
    freeSnap(snap, count);
    if (!ok) {
        if (current != nullptr) Tcl_DecrRefCount(current);
        return nullptr;
    }
    return current;
}

/* The guarded runner of the insert, update, set and delete traces: nothing
 * runs while the relvar's traces run or are suspended (traceFlags not 0);
 * the input (the last of value, newValue) comes back with one reference. */
static Tcl_Obj *runVarTraces(Tcl_Interp *interp, Kel_Relvar *relvar, int flag,
                             const Tcl_ObjType *resultType, Tcl_Obj *value,
                             Tcl_Obj *newValue) noexcept {
    if (relvar->traces == nullptr || relvar->traceFlags != 0) {
        Tcl_Obj *input = newValue != nullptr ? newValue : value;
        Tcl_IncrRefCount(input);
        return input;
    }
    Kel_RelvarPreserve(relvar);
    relvar->traceFlags = flag;
    Tcl_Obj *result = relvarExecVarTraces(interp, relvar, resultType, value, newValue);
    relvar->traceFlags = 0;
    Kel_RelvarRelease(relvar);
    return result;
}
