/*
 * kel_predicate.cpp -- The checks of the caller's frame that let a
 * per-tuple expression run natively, and the native walk.
 *
 * Tcl's public interface cannot tell whether a variable has traces or is a
 * link without running them, so this file (and only this file) reads the
 * interpreter's frame and variable records through Tcl 8.6's internal
 * header, as read-only lookups that mirror Tcl's own variable and command
 * resolution.
 */
#include "kel_predicate.h"

#include <cstdlib>
#include <cstring>

#include "kel.h"

/* tclInt.h is C and uses no C++ keyword as a name that matters here. */
#include <tclInt.h>

static int forcedTclPath() noexcept;
static int frameQuiet(Interp *iPtr, int runsCommands) noexcept;
static Var *lookupFrameVar(Tcl_Interp *interp, const char *name, int length) noexcept;
static int plainVar(Tcl_Interp *interp, const char *name, int length, int *existsPtr) noexcept;
static int commandIsKelTuple(Tcl_Interp *interp, const char *name) noexcept;
static int checkFrame(Tcl_Interp *interp, Kel_Predicate *pred) noexcept;
static int keepTuple(void *context, Kel_Tuple *tuple) noexcept;

/* Frames of nested evaluation the Tcl path's "tuple extract" needs. */
static constexpr int nestingRoom = 8;

/* ---------------------------------------------------------------------
 * Checks
 * --------------------------------------------------------------------- */

static int forcedTclPath() noexcept {
    const char *value = std::getenv("KEL_TCL_PREDICATES");
    return value != nullptr && value[0] != '\0' && !(value[0] == '0' && value[1] == '\0');
}

/* Nothing interpreter-wide that the Tcl path would meet: resolvers, limits,
 * a pending cancellation; and, when the expression runs commands, no
 * interpreter trace and room below the nesting limit. */
static int frameQuiet(Interp *iPtr, int runsCommands) noexcept {
    Tcl_Interp *interp = reinterpret_cast<Tcl_Interp *>(iPtr);
    Namespace *nsPtr = iPtr->varFramePtr->nsPtr;
    if (iPtr->resolverPtr != nullptr || nsPtr->varResProc != nullptr ||
        nsPtr->compiledVarResProc != nullptr || nsPtr->cmdResProc != nullptr) {
        return 0;
    }
    if (Tcl_LimitTypeEnabled(interp, TCL_LIMIT_COMMANDS) ||
        Tcl_LimitTypeEnabled(interp, TCL_LIMIT_TIME)) {
        return 0;
    }
    if (Tcl_Canceled(interp, 0) != TCL_OK) return 0;
    if (runsCommands) {
        if (iPtr->tracePtr != nullptr) return 0;
        if (iPtr->numLevels + nestingRoom >= iPtr->maxNestingDepth) return 0;
    }
    return 1;
}

/* The variable a simple name denotes in the current frame, as Tcl's own
 * lookup finds it (no link followed), or null when there is none: a
 * procedure's compiled locals, then its table of other locals; outside
 * procedures the current namespace, then the global one. */
static Var *lookupFrameVar(Tcl_Interp *interp, const char *name, int length) noexcept {
    Interp *iPtr = reinterpret_cast<Interp *>(interp);
    CallFrame *frame = iPtr->varFramePtr;
    if (!(frame->isProcCallFrame & FRAME_IS_PROC)) {
        /* What Tcl_FindNamespaceVar does for a simple name, without its
         * name parsing: the frame's namespace, then the global one. */
        Var *var = TclVarHashFindVar(&frame->nsPtr->varTable, name);
        if (var == nullptr && frame->nsPtr != iPtr->globalNsPtr) {
            var = TclVarHashFindVar(&iPtr->globalNsPtr->varTable, name);
        }
        return var;
    }
    if (frame->numCompiledLocals > 0 && frame->localCachePtr != nullptr) {
        Tcl_Obj **names = &frame->localCachePtr->varName0;
        for (int i = 0; i < frame->numCompiledLocals; ++i) {
            if (names[i] == nullptr) continue;
            int localLength;
            const char *local = Tcl_GetStringFromObj(names[i], &localLength);
            if (localLength == length && std::memcmp(local, name, length) == 0) {
                return &frame->compiledLocals[i];
            }
        }
    }
    if (frame->varTablePtr == nullptr) return nullptr;
    return TclVarHashFindVar(frame->varTablePtr, name); /* name is NUL-terminated */
}

/* 1 when the variable is absent or a plain scalar; *existsPtr tells
 * whether it holds a value (and so whether the final unset removes it). */
static int plainVar(Tcl_Interp *interp, const char *name, int length, int *existsPtr) noexcept {
    Var *var = lookupFrameVar(interp, name, length);
    *existsPtr = 0;
    if (var == nullptr) return 1;
    if (var->flags & (VAR_ARRAY | VAR_LINK | VAR_ARRAY_ELEMENT | VAR_DEAD_HASH | VAR_ALL_TRACES |
                      VAR_TRACE_ACTIVE | VAR_SEARCH_ACTIVE)) {
        return 0;
    }
    *existsPtr = !TclIsVarUndefined(var);
    return 1;
}

/* 1 when name resolves (as a command invoked now would) to ::kel::tuple,
 * directly or through imports, kel's own procedure, with no execution
 * trace on the name or on the command it imports. */
static int commandIsKelTuple(Tcl_Interp *interp, const char *name) noexcept {
    Tcl_Command token = Tcl_FindCommand(interp, name, nullptr, 0);
    if (token == nullptr) return 0;
    Tcl_Command origin = TclGetOriginalCommand(token);
    if (origin == nullptr) origin = token;
    for (Tcl_Command t : {token, origin}) {
        if (reinterpret_cast<Command *>(t)->flags & (CMD_HAS_EXEC_TRACES | CMD_IS_DELETED))
            return 0;
    }
    if (origin != Tcl_FindCommand(interp, "::kel::tuple", nullptr, TCL_GLOBAL_ONLY)) return 0;
    return reinterpret_cast<Command *>(origin)->objProc == tupleCmd;
}

static int checkFrame(Tcl_Interp *interp, Kel_Predicate *pred) noexcept {
    Interp *iPtr = reinterpret_cast<Interp *>(interp);
    int tupleForm = pred->tupleVarObj != nullptr;
    if (!frameQuiet(iPtr, tupleForm)) return 0;
    if (tupleForm) {
        int length;
        const char *name = Tcl_GetStringFromObj(pred->tupleVarObj, &length);
        if (!plainVar(interp, name, length, &pred->tupleVarExists)) return 0;
        if (pred->expr.usesShortName && !commandIsKelTuple(interp, "tuple")) return 0;
        if (pred->expr.usesFullName && !commandIsKelTuple(interp, "::kel::tuple")) return 0;
        return 1;
    }
    /* Every attribute's variable: the Tcl path sets and unsets them all,
     * named in the expression or not. */
    pred->existing = 0;
    int degree = Kel_TupleHeadingSize(pred->heading);
    for (int a = 0; a < degree; ++a) {
        const char *name = Kel_TupleHeadingFetch(pred->heading, a)->name;
        if (!Kel_NativeSimpleVarName(name)) return 0;
        int exists;
        if (!plainVar(interp, name, static_cast<int>(std::strlen(name)), &exists)) return 0;
        if (exists) pred->existing |= a < 64 ? uint64_t{1} << a : 0;
        if (exists && a >= 64) pred->existing |= uint64_t{1} << 63; /* unset them all */
    }
    return 1;
}

/* ---------------------------------------------------------------------
 * Public functions
 * --------------------------------------------------------------------- */

Kel_Predicate *Kel_PredicateNew(Tcl_Interp *interp, Kel_TupleHeading *heading, Tcl_Obj *exprObj,
                                Tcl_Obj *tupleVarObj) noexcept {
    if (forcedTclPath()) return nullptr;
    const char *varName = nullptr;
    if (tupleVarObj != nullptr) {
        varName = Tcl_GetString(tupleVarObj);
        if (!Kel_NativeSimpleVarName(varName)) return nullptr;
    }
    Kel_Predicate *pred = static_cast<Kel_Predicate *>(Kel_Alloc(sizeof(Kel_Predicate)));
    pred->heading = heading;
    pred->tupleVarObj = tupleVarObj;
    pred->existing = 0;
    pred->tupleVarExists = 0;
    int length;
    const char *text = Tcl_GetStringFromObj(exprObj, &length);
    if (!Kel_NativeExprCompile(&pred->expr, text, length, heading, varName)) {
        Kel_Free(pred);
        return nullptr;
    }
    if (!checkFrame(interp, pred)) {
        Kel_PredicateDelete(pred);
        return nullptr;
    }
    return pred;
}

int Kel_PredicateStillValid(Tcl_Interp *interp, Kel_Predicate *pred) noexcept {
    return checkFrame(interp, pred);
}

Kel_IntVector *Kel_PredicateSelect(const Kel_Predicate *pred, Kel_Relation *relation) noexcept {
    int cardinality = Kel_RelationCardinality(relation);
    Kel_IntVector *positions = Kel_IntVectorNewEmpty(cardinality);
    Kel_Tuple **tuples = Kel_RelationBegin(relation);
    /* The walk is bound by memory: fetch the tuple records ahead, and the
     * first value the predicate reads a little less far ahead. */
    constexpr int tupleAhead = 96;
    constexpr int valueAhead = 40;
    int attr = pred->expr.firstAttr;
    for (int i = 0; i < cardinality; ++i) {
        if (i + tupleAhead < cardinality) {
            /* The record, and the line of its value slot, which follows
             * the record in the same block and may start a new line. */
            const char *record = reinterpret_cast<const char *>(tuples[i + tupleAhead]);
            __builtin_prefetch(record);
            if (attr >= 0)
                __builtin_prefetch(record + sizeof(Kel_Tuple) + attr * sizeof(Tcl_Obj *));
        }
        if (attr >= 0 && i + valueAhead < cardinality) {
            __builtin_prefetch(tuples[i + valueAhead]->values[attr]);
        }
        int truth = Kel_NativeExprEval(&pred->expr, tuples[i]);
        if (truth == KEL_NATIVE_UNKNOWN) {
            Kel_IntVectorDelete(positions);
            return nullptr;
        }
        if (truth) *positions->finish++ = i; /* capacity is the cardinality */
    }
    return positions;
}

/* Kel_RelationFilter's test: the truth, or 2 (stop) when unknown. */
static int keepTuple(void *context, Kel_Tuple *tuple) noexcept {
    int truth = Kel_NativeExprEval(&static_cast<const Kel_Predicate *>(context)->expr, tuple);
    return truth == KEL_NATIVE_UNKNOWN ? 2 : truth;
}

Kel_Relation *Kel_PredicateFilter(const Kel_Predicate *pred, Kel_Relation *relation) noexcept {
    return Kel_RelationFilter(relation, pred->expr.firstAttr, keepTuple,
                              const_cast<Kel_Predicate *>(pred));
}

void Kel_PredicateUnsetVars(Tcl_Interp *interp, const Kel_Predicate *pred) noexcept {
    if (pred->tupleVarObj != nullptr) {
        if (pred->tupleVarExists)
            Tcl_UnsetVar2(interp, Tcl_GetString(pred->tupleVarObj), nullptr, 0);
        return;
    }
    if (pred->existing == 0) return;
    int degree = Kel_TupleHeadingSize(pred->heading);
    for (int a = 0; a < degree; ++a) {
        uint64_t bit = uint64_t{1} << (a < 64 ? a : 63);
        if (pred->existing & bit) {
            Tcl_UnsetVar2(interp, Kel_TupleHeadingFetch(pred->heading, a)->name, nullptr, 0);
        }
    }
}

int Kel_PredicateEval(const Kel_Predicate *pred, Kel_Tuple *tuple) noexcept {
    return Kel_NativeExprEval(&pred->expr, tuple);
}

void Kel_PredicateDelete(Kel_Predicate *pred) noexcept {
    if (pred == nullptr) return;
    Kel_NativeExprFree(&pred->expr);
    Kel_Free(pred);
}
