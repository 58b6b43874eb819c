/*
 * kel_relvarcmd.cpp -- The ::kel::relvar command: dispatch and its
 * subcommands, as handlers over the relvar layer.
 *
 * Every changing subcommand follows the same bracket, a Kel_RelvarChange on
 * its stack: find the relvar and make its object unshared, check the
 * arguments, open the command (Kel_RelvarStartCommand), change the value
 * with modInProgress set, and finish: modInProgress reset, the tuple
 * variable unset, and the command ended (Kel_RelvarObjEndCmd), which
 * commits or rolls back an implicit transaction. Scripts run inside the
 * bracket (expressions, update scripts, traces) may convert the relvar's
 * object to another type or make it shared, so the handlers never cache the
 * relation or the object across a script: they ask the relvar again
 * (Kel_RelvarRelation, relvar->relObj).
 */
#include "kel_relvarcmd.h"

#include <cstring>
#include <iterator>

#include "kel_changeset.h"
#include "kel_cmd.h"
#include "kel_fastpath.h"
#include "kel_predicate.h"
#include "kel_relation.h"
#include "kel_relationobj.h"
#include "kel_relvar.h"
#include "kel_relvarconstraint.h"
#include "kel_relvarobj.h"
#include "kel_relvartrace.h"
#include "kel_relvartrans.h"
#include "kel_tuple.h"
#include "kel_tupleheading.h"
#include "kel_tupleobj.h"
#include "kel_utils.h"
#include "kel_vector.h"

/* The subcommands of ::kel::relvar, alphabetical: X(word, handler) for a
 * handler of this file, Y(word, handler) for one of another module. The
 * handlers' prototypes and the dispatch table are made from this list. */
#define KEL_RELVAR_SUBCOMMANDS(X, Y) \
    Y("apply", Kel_RelvarApplyCmd) \
    X("association", relvarAssociationCmd) \
    X("constraint", relvarConstraintCmd) \
    X("correlation", relvarCorrelationCmd) \
    X("create", relvarCreateCmd) \
    X("delete", relvarDeleteCmd) \
    X("deleteone", relvarDeleteoneCmd) \
    X("dunion", relvarDunionCmd) \
    X("eval", relvarEvalCmd) \
    X("exists", relvarExistsCmd) \
    X("identifiers", relvarIdentifiersCmd) \
    X("insert", relvarInsertCmd) \
    X("intersect", relvarIntersectCmd) \
    Y("invert", Kel_RelvarInvertCmd) \
    X("minus", relvarMinusCmd) \
    X("names", relvarNamesCmd) \
    X("partition", relvarPartitionCmd) \
    X("path", relvarPathCmd) \
    X("procedural", relvarProceduralCmd) \
    X("restrictone", relvarRestrictoneCmd) \
    X("set", relvarSetCmd) \
    X("trace", relvarTraceCmd) \
    X("transaction", relvarTransactionCmd) \
    X("uinsert", relvarUinsertCmd) \
    X("union", relvarUnionCmd) \
    X("unset", relvarUnsetCmd) \
    X("update", relvarUpdateCmd) \
    X("updateone", relvarUpdateoneCmd) \
    X("updateper", relvarUpdateperCmd)

#define KEL_X(word, proc) \
    static int proc(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], \
                    Kel_RelvarRegistry *registry) noexcept;
#define KEL_Y(word, proc)
KEL_RELVAR_SUBCOMMANDS(KEL_X, KEL_Y)
#undef KEL_Y
#undef KEL_X

static int installValue(Tcl_Interp *interp, Kel_Relvar *relvar, Tcl_Obj *valueObj,
                        Kel_ErrorInfo *errInfo) noexcept;
static int setOperationCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                           Kel_RelvarRegistry *registry, Kel_OptCode opt) noexcept;
static int insertTuples(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                        Kel_RelvarRegistry *registry, Kel_OptCode opt) noexcept;
static Kel_Relation *takeResultRelation(Kel_Relvar *relvar) noexcept;
static void keepResultRelation(Kel_Relvar *relvar, Kel_Relation *relation) noexcept;
static Tcl_Obj *identifierNames(Kel_Relvar *relvar, int idNum) noexcept;
static int transDepthOf(const Kel_RelvarRegistry *registry, unsigned long serial) noexcept;
static int finishUpdate(Tcl_Interp *interp, Kel_RelvarChange *change, Kel_Relation *updated,
                        int failed, int code) noexcept;
static Kel_IntVector *deleteSelectNative(Tcl_Interp *interp, Kel_Relvar *relvar,
                                         Tcl_Obj *varNameObj, Tcl_Obj *exprObj) noexcept;
static int deleteSelectByScript(Tcl_Interp *interp, Kel_RelvarChange *change, Tcl_Obj *varNameObj,
                                Tcl_Obj *exprObj, Kel_IntVector *positions) noexcept;

/* ---------------------------------------------------------------------
 * Tables
 * --------------------------------------------------------------------- */

static constexpr Kel_RelvarCmdDispatchEntry relvarCmdTable[] = {
// clang-format off
#define KEL_X(word, proc) {word, proc},
    KEL_RELVAR_SUBCOMMANDS(KEL_X, KEL_X)
#undef KEL_X
    {nullptr, nullptr},
    // clang-format on
};
static_assert(kelTableIsSorted(relvarCmdTable), "relvar subcommands must be alphabetical");

/* Keyword tables of the constraint, trace and transaction subcommands. Each
 * is looked up with Tcl_GetIndexFromObjStruct (stride: one pointer). */
enum ConstraintOption : int {
    CONSTRAINT_DELETE,
    CONSTRAINT_EXISTS,
    CONSTRAINT_INFO,
    CONSTRAINT_NAMES,
    CONSTRAINT_MEMBER,
    CONSTRAINT_PATH
};
static const char *const constraintOptions[] = {"delete", "exists", "info", "names",
                                                "member", "path",   nullptr};
static_assert(std::size(constraintOptions) == CONSTRAINT_PATH + 2,
              "one word per constraint option");

enum TraceOption : int { TRACE_ADD, TRACE_REMOVE, TRACE_INFO, TRACE_SUSPEND };
static const char *const traceOptions[] = {"add", "remove", "info", "suspend", nullptr};
static_assert(std::size(traceOptions) == TRACE_SUSPEND + 2, "one word per trace option");

/* Usage of each trace form by option: the variable forms and the
 * transaction forms, both with two leading words. */
static const char *const traceVarUsage[] = {
    "add variable relvarName ops cmdPrefix",
    "remove variable relvarName ops cmdPrefix",
    "info variable relvarName",
    "suspend variable relvarName script",
};
static_assert(std::size(traceVarUsage) == TRACE_SUSPEND + 1, "one usage per trace option");
static const char *const traceTransUsage[] = {
    "add transaction cmdPrefix", "remove transaction cmdPrefix", "info transaction",
    nullptr, /* suspend transaction takes any words: it is refused */
};
static_assert(std::size(traceTransUsage) == TRACE_SUSPEND + 1, "one usage per trace option");
/* Word counts of the variable and transaction forms by option. */
static constexpr int traceVarWords[] = {7, 7, 5, 6};
static constexpr int traceTransWords[] = {5, 5, 4, -1};
static_assert(std::size(traceVarWords) == TRACE_SUSPEND + 1 &&
                  std::size(traceTransWords) == TRACE_SUSPEND + 1,
              "one word count per trace option");

enum TraceType : int { TRACE_VARIABLE, TRACE_TRANSACTION, TRACE_COMMIT, TRACE_ROLLBACK };
static const char *const traceTypes[] = {"variable", "transaction", "commit", "rollback", nullptr};
static_assert(std::size(traceTypes) == TRACE_ROLLBACK + 2, "one word per trace type");
static const char *const traceCommitUsage[] = {"add commit cmdPrefix", "remove commit cmdPrefix",
                                               "info commit", nullptr};
static const char *const traceRollbackUsage[] = {
    "add rollback cmdPrefix", "remove rollback cmdPrefix", "info rollback", nullptr};
static_assert(std::size(traceCommitUsage) == TRACE_SUSPEND + 1 &&
                  std::size(traceRollbackUsage) == TRACE_SUSPEND + 1,
              "one usage per trace option");

enum TransactionOption : int { TRANSACTION_BEGIN, TRANSACTION_END, TRANSACTION_ROLLBACK };
static const char *const transactionOptions[] = {"begin", "end", "rollback", nullptr};
static_assert(std::size(transactionOptions) == TRANSACTION_ROLLBACK + 2,
              "one word per transaction option");

/* ---------------------------------------------------------------------
 * The command procedure
 * --------------------------------------------------------------------- */

int relvarCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    int index = Kel_CmdLookup(interp, objc, objv, relvarCmdTable);
    if (index < 0) return TCL_ERROR;
    /* The word names a failed commit in errorCode; nested relvar commands
     * (from traces and scripts) restore the outer one when they return. */
    auto *registry = static_cast<Kel_RelvarRegistry *>(clientData);
    const char *outerWord = registry->cmdWord;
    registry->cmdWord = relvarCmdTable[index].name;
    ++registry->cmdDepth;
    int code = relvarCmdTable[index].proc(interp, objc, objv, registry);
    --registry->cmdDepth;
    registry->cmdWord = outerWord;
    if (registry->detachedCount > 0 && registry->cmdDepth == 0) {
        /* Relvars whose namespace went while this call referred to them. */
        Tcl_InterpState state = Tcl_SaveInterpState(interp, code);
        Kel_RelvarObjSweepDetached(interp, registry);
        code = Tcl_RestoreInterpState(interp, state);
    }
    if (code == TCL_ERROR) Kel_ErrorCodeOwn(interp, "relvar", relvarCmdTable[index].name);
    return code;
}

/* ---------------------------------------------------------------------
 * Helpers of the changing subcommands
 * --------------------------------------------------------------------- */

/* Installs the relation held in valueObj (borrowed) as the relvar's whole
 * value, after the set traces, which may replace it. Returns 1, or 0 with
 * the error reported. */
static int installValue(Tcl_Interp *interp, Kel_Relvar *relvar, Tcl_Obj *valueObj,
                        Kel_ErrorInfo *errInfo) noexcept {
    Tcl_Obj *installObj = Kel_RelvarObjExecSetTraces(interp, relvar, valueObj, errInfo);
    if (installObj == nullptr) return 0;
    int installed = Kel_RelvarSetRelation(relvar, installObj, errInfo);
    Tcl_DecrRefCount(installObj); /* the reference the traces gave us */
    if (!installed) {
        Kel_ErrorInfoReport(interp, errInfo);
        return 0;
    }
    return 1;
}

/* ---------------------------------------------------------------------
 * Subcommands, alphabetical
 * --------------------------------------------------------------------- */

/* relvar association name refrngRelvar refrngAttrList refToSpec refToRelvar
 *     refToAttrList refrngSpec
 * The usage string names the two multiplicities the other way round (it is
 * kept as users know it); the arguments are taken as name, referring relvar,
 * referring attributes, referring multiplicity, referred-to relvar,
 * referred-to attributes, referred-to multiplicity.
 * Empty result; the constraint must hold at once. */
static int relvarAssociationCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                                Kel_RelvarRegistry *registry) noexcept {
    if (objc != 9) {
        Tcl_WrongNumArgs(
            interp, 2, objv,
            "name refrngRelvar refrngAttrList refToSpec refToRelvar refToAttrList refrngSpec");
        return TCL_ERROR;
    }
    return Kel_RelvarObjCreateAssoc(interp, objv + 2, registry);
}

/* relvar constraint delete ?name ...?
 * relvar constraint exists name
 * relvar constraint info name
 * relvar constraint names ?pattern?
 * relvar constraint member relvarName
 * relvar constraint path name */
static int relvarConstraintCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                               Kel_RelvarRegistry *registry) noexcept {
    if (objc < 3) {
        return Kel_WrongArgs(interp, objv,
                             "delete | info | names ?args? | member <relvar> | path <name>");
    }
    int option;
    if (Tcl_GetIndexFromObjStruct(interp, objv[2], constraintOptions, sizeof(constraintOptions[0]),
                                  "constraint subcommand", 0, &option) != TCL_OK) {
        return TCL_ERROR;
    }
    switch (static_cast<ConstraintOption>(option)) {
        case CONSTRAINT_DELETE:
            /* Left to right; constraints deleted before an error stay deleted. */
            for (int i = 3; i < objc; ++i) {
                if (Kel_RelvarObjConstraintDelete(interp, objv[i], registry) != TCL_OK)
                    return TCL_ERROR;
            }
            Tcl_ResetResult(interp);
            return TCL_OK;
        case CONSTRAINT_EXISTS: {
            if (objc != 4) {
                Tcl_WrongNumArgs(interp, 3, objv, "name");
                return TCL_ERROR;
            }
            int found =
                Kel_RelvarObjFindConstraint(interp, registry, Tcl_GetString(objv[3])) != nullptr;
            Tcl_ResetResult(interp); /* a failed lookup reported: not an error here */
            Tcl_SetObjResult(interp, Tcl_NewBooleanObj(found));
            return TCL_OK;
        }
        case CONSTRAINT_INFO:
            if (objc != 4) {
                Tcl_WrongNumArgs(interp, 3, objv, "name");
                return TCL_ERROR;
            }
            return Kel_RelvarObjConstraintInfo(interp, objv[3], registry);
        case CONSTRAINT_NAMES:
            if (objc > 4) {
                Tcl_WrongNumArgs(interp, 3, objv, "?pattern?");
                return TCL_ERROR;
            }
            return Kel_RelvarObjConstraintNames(interp, objc == 4 ? Tcl_GetString(objv[3]) : "*",
                                                registry);
        case CONSTRAINT_MEMBER:
            if (objc != 4) {
                Tcl_WrongNumArgs(interp, 3, objv, "relvarName");
                return TCL_ERROR;
            }
            return Kel_RelvarObjConstraintMember(interp, objv[3], registry);
        case CONSTRAINT_PATH:
            if (objc != 4) {
                Tcl_WrongNumArgs(interp, 3, objv, "name");
                return TCL_ERROR;
            }
            return Kel_RelvarObjConstraintPath(interp, objv[3], registry);
    }
    Tcl_Panic("%s: unknown constraint option %d", __func__, option);
    return TCL_ERROR;
}

/* relvar correlation ?-complete? name corrRelvar corr-attr-list1 relvar1
 *     attr-list1 spec1 corr-attr-list2 relvar2 attr-list2 spec2
 * Thirteen words exactly when the first argument is "-complete", twelve
 * otherwise. The arguments are taken as name, correlation relvar,
 * correlation attributes 1, multiplicity 1, relvar 1, attributes 1, and
 * the same for side 2. Empty result; the constraint must hold at once. */
static int relvarCorrelationCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                                Kel_RelvarRegistry *registry) noexcept {
    int complete = objc > 2 && std::strcmp(Tcl_GetString(objv[2]), "-complete") == 0;
    if (objc != (complete ? 13 : 12)) {
        return Kel_WrongArgs(interp, objv,
                             "?-complete? name corrRelvar corr-attr-list1 relvar1 attr-list1 spec1 "
                             "corr-attr-list2 relvar2 attr-list2 spec2");
    }
    return Kel_RelvarObjCreateCorrelation(interp, objc - 2, objv + 2, registry);
}

/* relvar create relvarName heading id1 ?id2 id3 ...?
 * Returns the new relvar's (empty) value. */
static int relvarCreateCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                           Kel_RelvarRegistry *registry) noexcept {
    if (objc < 5) {
        return Kel_WrongArgs(interp, objv, "relvarName heading id1 ?id2 id3 ...?");
    }
    Kel_ErrorInfo errInfo;
    Kel_ErrorInfoInit(&errInfo, KEL_CMD_RELVAR, KEL_OPT_CREATE);
    Kel_TupleHeading *heading = Kel_TupleHeadingNewFromObj(interp, objv[3], &errInfo);
    if (heading == nullptr) return TCL_ERROR; /* reported by the parser */
    /* The heading is adopted: held by the relvar, or released on failure. */
    return Kel_RelvarObjCreate(interp, registry, Tcl_GetString(objv[2]), heading, objc - 4,
                               objv + 4, &errInfo);
}

/* The native selector of relvar delete: when no delete trace could run a
 * script and the expression runs natively (kel_predicate), the positions
 * of every match, ascending, in one pass (a new vector); the tuple
 * variable is left as the scripted walk leaves it (set and then unset when
 * there was a tuple). Null when it cannot: the scripted selector decides. */
static Kel_IntVector *deleteSelectNative(Tcl_Interp *interp, Kel_Relvar *relvar,
                                         Tcl_Obj *varNameObj, Tcl_Obj *exprObj) noexcept {
    for (Kel_RelvarTrace *trace = relvar->traces; trace != nullptr; trace = trace->next) {
        if (trace->flags & KEL_TRACE_DELETE) return nullptr;
    }
    Kel_Predicate *pred =
        Kel_PredicateNew(interp, Kel_RelvarRelation(relvar)->heading, exprObj, varNameObj);
    if (pred == nullptr) return nullptr;
    Kel_IntVector *positions = Kel_PredicateSelect(pred, Kel_RelvarRelation(relvar));
    if (positions != nullptr && Kel_RelationCardinality(Kel_RelvarRelation(relvar)) > 0) {
        Kel_PredicateUnsetVars(interp, pred);
    }
    Kel_PredicateDelete(pred);
    return positions;
}

/* The scripted selector of relvar delete: the tuple variable set to each
 * tuple in turn, the expression through Tcl, and each match's delete
 * traces run before its position is appended to positions. 1; 0 at the
 * first error (its message in the result), the matches before it kept. */
static int deleteSelectByScript(Tcl_Interp *interp, Kel_RelvarChange *change, Tcl_Obj *varNameObj,
                                Tcl_Obj *exprObj, Kel_IntVector *positions) noexcept {
    Kel_Relvar *relvar = change->relvar();
    for (int position = 0; position < Kel_RelationCardinality(Kel_RelvarRelation(relvar));
         ++position) {
        Kel_ObjRef tupleObj(
            Kel_TupleObjNew(Kel_RelationFetch(Kel_RelvarRelation(relvar), position)));
        if (change->setTupleVar(varNameObj, tupleObj.get()) != TCL_OK) return 0;
        int matches;
        if (Tcl_ExprBooleanObj(interp, exprObj, &matches) != TCL_OK) return 0;
        if (!matches) continue;
        if (Kel_RelvarObjExecDeleteTraces(interp, relvar, tupleObj.get()) != TCL_OK) {
            return 0; /* this tuple stays; the ones before it go */
        }
        Kel_IntVectorPushBack(positions, position);
    }
    return 1;
}

/* relvar delete relvarName tupleVarName expr
 * Deletes every tuple for which expr is true with tupleVarName set to it
 * (its delete traces run first); returns the number deleted. The matches
 * are erased together at the end in one pass over the relvar, so deleting
 * many tuples stays linear; the walk's positions therefore never shift. */
static int relvarDeleteCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                           Kel_RelvarRegistry *registry) noexcept {
    if (objc != 5) {
        return Kel_WrongArgs(interp, objv, "relvarName tupleVarName expr");
    }
    Kel_RelvarChange change(interp, registry, KEL_OPT_DELETE);
    Kel_Relvar *relvar = change.open(objv[2]);
    if (relvar == nullptr) return TCL_ERROR;

    /* The scripts may overwrite the variables that held these words. */
    Kel_ObjRef varNameObj(objv[3]);
    Kel_ObjRef exprObj(objv[4]);
    int failed = 0;
    Kel_IntVector *positions = deleteSelectNative(interp, relvar, varNameObj.get(), exprObj.get());
    if (positions == nullptr) {
        positions = Kel_IntVectorNewEmpty(0);
        failed = !deleteSelectByScript(interp, &change, varNameObj.get(), exprObj.get(), positions);
    }
    int deleted = 0;
    if (Kel_IntVectorSize(positions) > 0) {
        deleted = Kel_RelvarDeleteTuples(relvar, positions);
        change.valueChanged();
    }
    Kel_IntVectorDelete(positions);
    if (change.finish(failed) != TCL_OK) return TCL_ERROR;
    Tcl_SetObjResult(interp, Tcl_NewIntObj(deleted));
    return TCL_OK;
}

/* relvar deleteone relvarName ?attrName1 value1 attrName2 value2 ...?
 * Deletes the tuple whose identifier values are the given ones; returns 1
 * when one was deleted, 0 when none matched. */
static int relvarDeleteoneCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                              Kel_RelvarRegistry *registry) noexcept {
    if (objc < 3) {
        return Kel_WrongArgs(interp, objv,
                             "relvarName relvarName ?attrName1 value1 attrName2 value2 ...?");
    }
    Kel_RelvarChange change(interp, registry, KEL_OPT_DELETEONE);
    Kel_Relvar *relvar = change.open(objv[2]);
    if (relvar == nullptr) return TCL_ERROR;

    Kel_ErrorInfo errInfo;
    Kel_ErrorInfoInit(&errInfo, KEL_CMD_RELVAR, KEL_OPT_DELETEONE);
    int failed = 0;
    int deleted = 0;
    int idNum;
    Kel_Tuple *key = Kel_RelvarObjKeyTuple(interp, relvar, objc - 3, objv + 3, &idNum, &errInfo);
    if (key == nullptr) {
        failed = 1;
    } else {
        int position = Kel_RelvarFindById(relvar, idNum, key);
        Kel_TupleDelete(key);
        if (position >= 0) {
            Kel_ObjRef tupleObj(
                Kel_TupleObjNew(Kel_RelationFetch(Kel_RelvarRelation(relvar), position)));
            if (Kel_RelvarObjExecDeleteTraces(interp, relvar, tupleObj.get()) != TCL_OK) {
                failed = 1;
            } else {
                (void)Kel_RelvarDeleteTuple(relvar, position);
                change.valueChanged();
                deleted = 1;
            }
        }
    }
    if (change.finish(failed) != TCL_OK) return TCL_ERROR;
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(deleted));
    return TCL_OK;
}

/* relvar dunion relvarName ?relationValue ...?
 * Replaces the value by its disjoint union with the relations; a tuple
 * already present is an error. Returns the new value. */
static int relvarDunionCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                           Kel_RelvarRegistry *registry) noexcept {
    return setOperationCmd(interp, objc, objv, registry, KEL_OPT_DUNION);
}

/* relvar eval arg ?arg ...?
 * Runs the script (the arguments concatenated) as one transaction: it
 * commits when the script ends normally and all constraints hold, and rolls
 * back otherwise. Returns the script's result and code; a failing
 * constraint makes it an error with the constraint's text. */
static int relvarEvalCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                         Kel_RelvarRegistry *registry) noexcept {
    if (objc < 3) {
        return Kel_WrongArgs(interp, objv, "arg ?arg ...?");
    }
    Kel_ObjRef bodyObj(objc == 3 ? objv[2] : Tcl_ConcatObj(objc - 2, objv + 2));
    unsigned long own = Kel_RelvarStartTransaction(registry, 0);
    Kel_RelvarObjExecTransTraces(interp, registry, 1, Kel_PtrVectorSize(registry->transactions));
    int code = Tcl_EvalObjEx(interp, bodyObj.get(), 0);
    if (code == TCL_ERROR) {
        Tcl_AppendObjToErrorInfo(interp,
                                 Tcl_ObjPrintf("\n    (\"in ::kel::relvar eval\" body line %d)",
                                               Tcl_GetErrorLine(interp)));
    }
    /* The body may have ended this transaction itself (transaction end or
     * rollback): then there is nothing left to end. Transactions it began
     * and left open are rolled back, so that this one, not one of them, is
     * the one that ends here. It is found by its serial: a transaction the
     * body began after ending this one may occupy the same record address. */
    int ownDepth = transDepthOf(registry, own);
    if (ownDepth == 0) return code;
    while (Kel_PtrVectorSize(registry->transactions) > ownDepth) {
        int depth = Kel_PtrVectorSize(registry->transactions);
        (void)Kel_RelvarObjEndTrans(interp, registry, 1); /* failed: the result stays */
        if (Kel_PtrVectorSize(registry->transactions) == depth) break; /* refused: leave it */
    }
    Kel_RelvarObjExecTransTraces(interp, registry, 0, Kel_PtrVectorSize(registry->transactions));
    if (Kel_RelvarObjEndTrans(interp, registry, code == TCL_ERROR) != TCL_OK) return TCL_ERROR;
    return code;
}

/* The depth (1 for the outermost) of the open transaction with the given
 * serial, or 0 when it is no longer open. */
static int transDepthOf(const Kel_RelvarRegistry *registry, unsigned long serial) noexcept {
    for (int level = 0; level < Kel_PtrVectorSize(registry->transactions); ++level) {
        auto *trans =
            static_cast<Kel_RelvarTransaction *>(Kel_PtrVectorFetch(registry->transactions, level));
        if (trans->serial == serial) return level + 1;
    }
    return 0;
}

/* relvar exists relvarName
 * Returns 1 when the name denotes a relvar, else 0. */
static int relvarExistsCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                           Kel_RelvarRegistry *registry) noexcept {
    if (objc != 3) {
        return Kel_WrongArgs(interp, objv, "relvarName");
    }
    int found = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[2])) != nullptr;
    Tcl_ResetResult(interp); /* a failed lookup reported: not an error here */
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(found));
    return TCL_OK;
}

/* The attribute names of identifier idNum, in heading order. */
static Tcl_Obj *identifierNames(Kel_Relvar *relvar, int idNum) noexcept {
    Kel_TupleHeading *heading = Kel_RelvarRelation(relvar)->heading;
    Kel_IntVector *attrs = relvar->identifiers[idNum].idAttrs;
    Tcl_Obj *namesObj = Tcl_NewListObj(0, nullptr);
    for (int *offset = Kel_IntVectorBegin(attrs); offset != Kel_IntVectorEnd(attrs); ++offset) {
        Tcl_ListObjAppendElement(
            nullptr, namesObj, Tcl_NewStringObj(Kel_TupleHeadingFetch(heading, *offset)->name, -1));
    }
    return namesObj;
}

/* relvar identifiers relvarName
 * Returns one list of attribute names per identifier, in creation order. */
static int relvarIdentifiersCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                                Kel_RelvarRegistry *registry) noexcept {
    if (objc != 3) {
        return Kel_WrongArgs(interp, objv, "relvarName");
    }
    Kel_Relvar *relvar = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[2]));
    if (relvar == nullptr) return TCL_ERROR;
    Tcl_Obj *idsObj = Tcl_NewListObj(0, nullptr);
    for (int idNum = 0; idNum < relvar->idCount; ++idNum) {
        Tcl_ListObjAppendElement(nullptr, idsObj, identifierNames(relvar, idNum));
    }
    Tcl_SetObjResult(interp, idsObj);
    return TCL_OK;
}

/* The body of insert and uinsert: each name-value list becomes a tuple of
 * the relvar. insert fails at the first refused list (the command's
 * transaction then undoes the earlier ones); uinsert skips refused lists.
 * Both return a relation of the tuples inserted (as the insert traces left
 * them), not the relvar's whole value. */
static int insertTuples(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                        Kel_RelvarRegistry *registry, Kel_OptCode opt) noexcept {
    Kel_RelvarChange change(interp, registry, opt);
    Kel_Relvar *relvar = change.open(objv[2]);
    if (relvar == nullptr) return TCL_ERROR;

    Kel_ErrorInfo errInfo;
    Kel_ErrorInfoInit(&errInfo, KEL_CMD_RELVAR, opt);
    Kel_Relation *inserted = takeResultRelation(relvar);
    int failed = 0;
    int storedAny = 0;
    for (int i = 3; i < objc; ++i) {
        Kel_ErrorAt at(&errInfo, i - 2, objc - 3);
        Kel_IntVector *orderMap = nullptr;
        unsigned int hash = 0;
        Tcl_Obj *tupleObj = nullptr;
        Kel_Tuple *tuple = Kel_RelvarObjInsertTuple(interp, relvar, objv[i], &tupleObj, &orderMap,
                                                    &hash, &errInfo);
        if (tuple == nullptr) {
            if (opt == KEL_OPT_UINSERT) {
                Tcl_ResetResult(interp); /* refused lists are skipped */
                continue;
            }
            failed = 1;
            break;
        }
        storedAny = 1;
        /* Our reference holds the tuple, so a refusal cannot free it. The
         * only tuple of a one-tuple insert needs no duplicate check. */
        int stored = 1;
        if (objc == 4 && orderMap == nullptr) {
            Kel_RelationPushBackDistinct(inserted, tuple);
        } else {
            Kel_RelationBuildIndex(inserted);
            stored = Kel_RelationPushBackHashed(inserted, tuple, orderMap, hash);
        }
        Kel_IntVectorDelete(orderMap);
        if (!stored && opt == KEL_OPT_INSERT) {
            /* Named by the object the traces left, or by the tuple's own
             * string when no object was made. */
            Kel_ObjRef nameObj(tupleObj != nullptr ? tupleObj : Kel_TupleObjNew(tuple));
            Kel_ErrorInfoSetErrorObj(&errInfo, KEL_ERR_DUPLICATE_TUPLE, nameObj.get());
            Kel_ErrorInfoReport(interp, &errInfo);
            failed = 1;
        }
        Kel_TupleUnreference(tuple);
        if (tupleObj != nullptr) Tcl_DecrRefCount(tupleObj);
        if (failed) break;
    }
    /* Even a failed insert may have stored earlier tuples (they stay inside
     * an explicit transaction), so the string goes whenever one went in. */
    if (storedAny) change.valueChanged();
    if (change.finish(failed) != TCL_OK) {
        Kel_RelationClear(inserted);
        keepResultRelation(relvar, inserted);
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Kel_RelationObjNew(inserted));
    keepResultRelation(relvar, inserted);
    return TCL_OK;
}

/* The empty relation insert collects its result in, holding one reference
 * for the caller: the relvar's spare one when nobody else holds it any
 * more (its tuples go), so that a one-tuple insert allocates no relation,
 * vector or index; else a new one, whose index is built when first needed. */
static Kel_Relation *takeResultRelation(Kel_Relvar *relvar) noexcept {
    Kel_TupleHeading *heading = Kel_RelvarRelation(relvar)->heading;
    Kel_Relation *spare = relvar->spareResult;
    if (spare != nullptr && spare->refCount == 1 && spare->heading == heading) {
        relvar->spareResult = nullptr;
        Kel_RelationClear(spare);
        return spare;
    }
    Kel_Relation *relation = Kel_RelationNewDistinct(heading);
    Kel_RelationReference(relation);
    return relation;
}

/* Gives back the reference of takeResultRelation: a result of at most one
 * tuple becomes the relvar's spare (replacing one still held elsewhere). */
static void keepResultRelation(Kel_Relvar *relvar, Kel_Relation *relation) noexcept {
    if (Kel_RelationCardinality(relation) <= 1 && !relvar->deleted) {
        Kel_RelationUnreference(relvar->spareResult);
        relvar->spareResult = relation;
        return;
    }
    Kel_RelationUnreference(relation);
}

/* relvar insert relvarName ?name-value-list ...?
 * Inserts each tuple; returns a relation of the inserted tuples. */
static int relvarInsertCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                           Kel_RelvarRegistry *registry) noexcept {
    if (objc < 3) {
        return Kel_WrongArgs(interp, objv, "relvarName ?name-value-list ...?");
    }
    return insertTuples(interp, objc, objv, registry, KEL_OPT_INSERT);
}

/* relvar intersect relvarName ?relationValue ...?
 * Replaces the value by its intersection with the relations; returns the
 * new value. */
static int relvarIntersectCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                              Kel_RelvarRegistry *registry) noexcept {
    return setOperationCmd(interp, objc, objv, registry, KEL_OPT_INTERSECT);
}

/* relvar minus relvarName relationValue
 * Replaces the value by its difference with the relation; returns the new
 * value. */
static int relvarMinusCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                          Kel_RelvarRegistry *registry) noexcept {
    if (objc != 4) {
        return Kel_WrongArgs(interp, objv, "relvarName relationValue");
    }
    return setOperationCmd(interp, objc, objv, registry, KEL_OPT_MINUS);
}

/* relvar names ?pattern?
 * Returns the fully qualified names of the relvars matching pattern (all
 * when it is absent). */
static int relvarNamesCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                          Kel_RelvarRegistry *registry) noexcept {
    if (objc > 3) {
        return Kel_WrongArgs(interp, objv, "?pattern?");
    }
    const char *pattern = objc == 3 ? Tcl_GetString(objv[2]) : nullptr;
    Tcl_Obj *namesObj = Tcl_NewListObj(0, nullptr);
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&registry->relvars, &search); entry != nullptr;
         entry = Tcl_NextHashEntry(&search)) {
        Kel_Relvar *relvar = static_cast<Kel_Relvar *>(Tcl_GetHashValue(entry));
        /* Those that lookup no longer finds (being deleted) are not listed. */
        if (relvar->deleting) continue;
        if (pattern != nullptr && !Tcl_StringMatch(relvar->name, pattern)) continue;
        Tcl_ListObjAppendElement(nullptr, namesObj, Tcl_NewStringObj(relvar->name, -1));
    }
    Tcl_SetObjResult(interp, namesObj);
    return TCL_OK;
}

/* relvar partition name super super-attrs sub1 sub1-attrs ?sub2 sub2-attrs ...?
 * Empty result; the constraint must hold at once. */
static int relvarPartitionCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                              Kel_RelvarRegistry *registry) noexcept {
    if (objc < 7 || objc % 2 == 0) {
        Tcl_WrongNumArgs(
            interp, 2, objv,
            "name super super-attrs sub1 sub1-attrs ?sub2 sub2-attrs sub3 sub3-attrs ...?");
        return TCL_ERROR;
    }
    Tcl_ResetResult(interp);
    return Kel_RelvarObjCreatePartition(interp, objc - 2, objv + 2, registry);
}

/* relvar path relvarName
 * Returns the relvar's fully qualified name. */
static int relvarPathCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                         Kel_RelvarRegistry *registry) noexcept {
    if (objc != 3) {
        return Kel_WrongArgs(interp, objv, "relvarName");
    }
    Kel_Relvar *relvar = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[2]));
    if (relvar == nullptr) return TCL_ERROR;
    Tcl_SetObjResult(interp, Tcl_NewStringObj(relvar->name, -1));
    return TCL_OK;
}

/* relvar procedural name relvarName1 ?relvarName2 ...? script
 * Empty result; the script must hold (return true) at once. */
static int relvarProceduralCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                               Kel_RelvarRegistry *registry) noexcept {
    if (objc < 5) {
        return Kel_WrongArgs(interp, objv, "name relvarName1 ?relvarName2 ...? script");
    }
    return Kel_RelvarObjCreateProc(interp, objc - 3, objv + 2, objv[objc - 1], registry);
}

/* relvar restrictone relvarName attr value ?attr2 value 2 ...?
 * Returns a relation over the relvar's heading holding the tuple whose
 * identifier values are the given ones, or no tuple. */
static int relvarRestrictoneCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                                Kel_RelvarRegistry *registry) noexcept {
    if (objc < 5) {
        return Kel_WrongArgs(interp, objv, "relvarValue attr value ?attr2 value 2 ...?");
    }
    Kel_Relvar *relvar = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[2]));
    if (relvar == nullptr) return TCL_ERROR;
    Kel_ErrorInfo errInfo;
    Kel_ErrorInfoInit(&errInfo, KEL_CMD_RELVAR, KEL_OPT_RESTRICTONE);
    if ((objc - 3) % 2 != 0) {
        Kel_ObjRef args(Tcl_NewListObj(objc - 3, objv + 3));
        Kel_ErrorInfoSetErrorObj(&errInfo, KEL_ERR_BAD_PAIRS_LIST, args.get());
        Kel_ErrorInfoReport(interp, &errInfo);
        return TCL_ERROR;
    }
    int idNum;
    Kel_Tuple *key = Kel_RelvarObjKeyTuple(interp, relvar, objc - 3, objv + 3, &idNum, &errInfo);
    if (key == nullptr) return TCL_ERROR;
    /* The tuple itself is all it needs: no position to look up. */
    Kel_Tuple *match =
        Kel_RelvarFindTupleByAttrs(relvar, idNum, key, relvar->identifiers[idNum].idAttrs);
    Kel_TupleDelete(key);
    Kel_Relation *relation = Kel_RelvarRelation(relvar);
    /* One tuple at most: its index is built when something needs it. */
    Kel_Relation *found = Kel_RelationNewDistinct(relation->heading);
    if (match != nullptr) {
        /* The relvar holds the tuple, so the new relation only shares it. */
        Kel_RelationPushBackDistinct(found, match);
    }
    Tcl_SetObjResult(interp, Kel_RelationObjNew(found));
    return TCL_OK;
}

/* relvar set relvar ?relationValue?
 * Returns the relvar's value; with relationValue it first replaces the
 * value by that relation (after the set traces), whose heading must equal
 * the relvar's. */
static int relvarSetCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                        Kel_RelvarRegistry *registry) noexcept {
    if (objc < 3 || objc > 4) {
        return Kel_WrongArgs(interp, objv, "relvar ?relationValue?");
    }
    if (objc == 3) {
        Kel_Relvar *relvar = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[2]));
        if (relvar == nullptr) return TCL_ERROR;
        Tcl_SetObjResult(interp, relvar->relObj);
        return TCL_OK;
    }
    Kel_RelvarChange change(interp, registry, KEL_OPT_SET);
    Kel_Relvar *relvar = change.find(objv[2]);
    if (relvar == nullptr) return TCL_ERROR;
    Kel_ErrorInfo errInfo;
    Kel_ErrorInfoInit(&errInfo, KEL_CMD_RELVAR, KEL_OPT_SET);
    Kel_Relation *newRelation = Kel_RelationObjGetRelation(interp, objv[3]);
    if (newRelation == nullptr) return TCL_ERROR;
    if (!Kel_TupleHeadingEqual(newRelation->heading, Kel_RelvarRelation(relvar)->heading)) {
        char *headingText = Kel_TupleHeadingStringOf(newRelation->heading);
        Kel_ErrorInfoSetError(&errInfo, KEL_ERR_HEADING_NOT_EQUAL, headingText);
        Kel_Free(headingText);
        Kel_ErrorInfoReport(interp, &errInfo);
        return TCL_ERROR;
    }
    if (!change.start()) return TCL_ERROR;

    int failed = !installValue(interp, relvar, objv[3], &errInfo);
    if (change.finish(failed) != TCL_OK) return TCL_ERROR;
    Tcl_SetObjResult(interp, relvar->relObj);
    return TCL_OK;
}

/* The body of union, dunion, intersect (any number of relation values) and
 * minus (exactly one): the value combined with each relation in turn is
 * installed as the new value after the set traces. With no relation values
 * the value stays as it is and no trace runs. Returns the new value. */
static int setOperationCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                           Kel_RelvarRegistry *registry, Kel_OptCode opt) noexcept {
    if (objc < 3) {
        return Kel_WrongArgs(interp, objv, "relvarName ?relationValue ...?");
    }
    Kel_RelvarChange change(interp, registry, opt);
    Kel_Relvar *relvar = change.find(objv[2]);
    if (relvar == nullptr) return TCL_ERROR;
    Kel_ErrorInfo errInfo;
    Kel_ErrorInfoInit(&errInfo, KEL_CMD_RELVAR, opt);
    if (opt == KEL_OPT_MINUS && Kel_RelationObjGetRelation(interp, objv[3]) == nullptr)
        return TCL_ERROR;
    if (!change.start()) return TCL_ERROR;

    int failed = 0;
    Kel_Relation *combined = nullptr; /* the latest intermediate result, owned */
    for (int i = 3; i < objc; ++i) {
        Kel_Relation *operand = Kel_RelationObjGetRelation(interp, objv[i]);
        if (operand == nullptr) {
            failed = 1;
            break;
        }
        const Kel_Relation *left = combined != nullptr ? combined : Kel_RelvarRelation(relvar);
        Kel_Relation *result =
            opt == KEL_OPT_INTERSECT ? Kel_RelationIntersect(left, operand, &errInfo)
            : opt == KEL_OPT_MINUS
                ? Kel_RelationMinus(left, operand, &errInfo)
                : Kel_RelationUnion(left, operand, opt == KEL_OPT_DUNION, &errInfo);
        if (result == nullptr) {
            Kel_ErrorInfoReport(interp, &errInfo);
            failed = 1;
            break;
        }
        Kel_RelationDelete(combined);
        combined = result;
    }
    if (failed) {
        Kel_RelationDelete(combined);
    } else if (combined != nullptr) {
        /* The object adopts the relation; it goes when the object does. */
        Kel_ObjRef combinedObj(Kel_RelationObjNew(combined));
        failed = !installValue(interp, relvar, combinedObj.get(), &errInfo);
    }
    if (change.finish(failed) != TCL_OK) return TCL_ERROR;
    Tcl_SetObjResult(interp, relvar->relObj);
    return TCL_OK;
}

/* relvar trace add|remove variable relvarName ops cmdPrefix
 * relvar trace info variable relvarName
 * relvar trace suspend variable relvarName script
 * relvar trace add|remove transaction cmdPrefix
 * relvar trace info transaction
 * add, remove: empty result; info: the traces, newest first; suspend: the
 * script's result and code. There is no suspension of transaction traces. */
static int relvarTraceCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                          Kel_RelvarRegistry *registry) noexcept {
    if (objc < 4) {
        return Kel_WrongArgs(interp, objv, "option type ?arg arg ...?");
    }
    int option;
    int type;
    if (Tcl_GetIndexFromObjStruct(interp, objv[2], traceOptions, sizeof(traceOptions[0]),
                                  "trace option", 0, &option) != TCL_OK ||
        Tcl_GetIndexFromObjStruct(interp, objv[3], traceTypes, sizeof(traceTypes[0]), "trace type",
                                  0, &type) != TCL_OK) {
        return TCL_ERROR;
    }
    if (type == TRACE_COMMIT || type == TRACE_ROLLBACK) {
        /* Same word counts as the transaction forms; no suspension. */
        if (option == TRACE_SUSPEND) {
            Tcl_SetObjResult(
                interp, Tcl_ObjPrintf("suspending %s traces not implemented", traceTypes[type]));
            return TCL_ERROR;
        }
        if (objc != traceTransWords[option]) {
            Tcl_WrongNumArgs(
                interp, 2, objv,
                (type == TRACE_COMMIT ? traceCommitUsage : traceRollbackUsage)[option]);
            return TCL_ERROR;
        }
        return Kel_ChangeSetTraceCmd(interp, registry, option, type == TRACE_ROLLBACK, objv);
    }
    if (type == TRACE_TRANSACTION) {
        if (option == TRACE_SUSPEND) {
            Tcl_SetObjResult(interp,
                             Tcl_NewStringObj("suspending eval traces not implemented", -1));
            return TCL_ERROR;
        }
        if (objc != traceTransWords[option]) {
            return Kel_WrongArgs(interp, objv, traceTransUsage[option]);
        }
        switch (static_cast<TraceOption>(option)) {
            case TRACE_ADD:
                return Kel_RelvarObjTraceTransAdd(interp, registry, objv[4]);
            case TRACE_REMOVE:
                return Kel_RelvarObjTraceTransRemove(interp, registry, objv[4]);
            case TRACE_INFO:
                return Kel_RelvarObjTraceTransInfo(interp, registry);
            case TRACE_SUSPEND:
                break;
        }
        Tcl_Panic("%s: unknown trace option %d", __func__, option);
    }
    /* The variable forms name a relvar in word 4: it is found before the
     * form's own word count is checked, so the words must reach it. */
    if (objc < 5) {
        return Kel_WrongArgs(interp, objv, traceVarUsage[option]);
    }
    Kel_Relvar *relvar = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[4]));
    if (relvar == nullptr) return TCL_ERROR;
    if (objc != traceVarWords[option]) {
        return Kel_WrongArgs(interp, objv, traceVarUsage[option]);
    }
    switch (static_cast<TraceOption>(option)) {
        case TRACE_ADD:
            return Kel_RelvarObjTraceVarAdd(interp, relvar, objv[5], objv[6]);
        case TRACE_REMOVE:
            return Kel_RelvarObjTraceVarRemove(interp, relvar, objv[5], objv[6]);
        case TRACE_INFO:
            return Kel_RelvarObjTraceVarInfo(interp, relvar);
        case TRACE_SUSPEND:
            return Kel_RelvarObjTraceVarSuspend(interp, registry, relvar, objv[5]);
    }
    Tcl_Panic("%s: unknown trace option %d", __func__, option);
    return TCL_ERROR;
}

/* relvar transaction begin|end|rollback
 * begin opens an explicit transaction; end commits it when every
 * constraint of its changed relvars holds (else it rolls back and fails with
 * the constraint's text); rollback undoes it and returns normally. end and
 * rollback with no transaction leave "end transaction with no beginning". */
static int relvarTransactionCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                                Kel_RelvarRegistry *registry) noexcept {
    if (objc != 3) {
        return Kel_WrongArgs(interp, objv, "transaction option");
    }
    int option;
    if (Tcl_GetIndexFromObjStruct(interp, objv[2], transactionOptions,
                                  sizeof(transactionOptions[0]), "transaction option", 0,
                                  &option) != TCL_OK) {
        return TCL_ERROR;
    }
    int depth = Kel_PtrVectorSize(registry->transactions);
    switch (static_cast<TransactionOption>(option)) {
        case TRANSACTION_BEGIN:
            Kel_RelvarStartTransaction(registry, 0);
            Kel_RelvarObjExecTransTraces(interp, registry, 1, depth + 1);
            return TCL_OK;
        case TRANSACTION_END:
            /* With nothing open there is no transaction whose end to trace. */
            if (depth > 0) Kel_RelvarObjExecTransTraces(interp, registry, 0, depth);
            return Kel_RelvarObjEndTrans(interp, registry, 0);
        case TRANSACTION_ROLLBACK:
            if (depth > 0) Kel_RelvarObjExecTransTraces(interp, registry, 0, depth);
            (void)Kel_RelvarObjEndTrans(interp, registry, 1);
            return TCL_OK;
    }
    Tcl_Panic("%s: unknown transaction option %d", __func__, option);
    return TCL_ERROR;
}

/* relvar uinsert relvarName ?name-value-list ...?
 * As insert, but lists that cannot be inserted are skipped; returns a
 * relation of the tuples inserted. */
static int relvarUinsertCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                            Kel_RelvarRegistry *registry) noexcept {
    if (objc < 3) {
        return Kel_WrongArgs(interp, objv, "relvarName ?name-value-list ...?");
    }
    return insertTuples(interp, objc, objv, registry, KEL_OPT_UINSERT);
}

/* relvar union relvarName ?relationValue ...?
 * Replaces the value by its union with the relations; returns the new
 * value. */
static int relvarUnionCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                          Kel_RelvarRegistry *registry) noexcept {
    return setOperationCmd(interp, objc, objv, registry, KEL_OPT_UNION);
}

/* relvar unset ?relvar1 relvar2 ...?
 * Deletes the relvars left to right; those deleted before an error stay
 * deleted. Empty result. */
static int relvarUnsetCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                          Kel_RelvarRegistry *registry) noexcept {
    for (int i = 2; i < objc; ++i) {
        if (Kel_RelvarObjDelete(interp, registry, objv[i]) != TCL_OK) return TCL_ERROR;
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* The end of update, updateone and updateper: the value's string goes when
 * a tuple changed, the change finishes, and the relation of the updated
 * tuples (adopted) becomes the result with code; TCL_ERROR, the relation
 * freed, when the command's end failed. */
static int finishUpdate(Tcl_Interp *interp, Kel_RelvarChange *change, Kel_Relation *updated,
                        int failed, int code) noexcept {
    if (Kel_RelationCardinality(updated) > 0) change->valueChanged();
    if (change->finish(failed) != TCL_OK) {
        Kel_RelationDelete(updated);
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Kel_RelationObjNew(updated));
    return code;
}

/* relvar update relvarName tupleVarName expr script
 * For each tuple for which expr is true (tupleVarName set to it), the
 * script's result replaces it. Returns a relation of the updated tuples; a
 * break in the script stops the walk, any other unusual code stops it and
 * becomes the command's code. */
static int relvarUpdateCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                           Kel_RelvarRegistry *registry) noexcept {
    if (objc != 6) {
        return Kel_WrongArgs(interp, objv, "relvarName tupleVarName expr script");
    }
    Kel_RelvarChange change(interp, registry, KEL_OPT_UPDATE);
    Kel_Relvar *relvar = change.open(objv[2]);
    if (relvar == nullptr) return TCL_ERROR;

    Kel_ErrorInfo errInfo;
    Kel_ErrorInfoInit(&errInfo, KEL_CMD_RELVAR, KEL_OPT_UPDATE);
    Kel_ObjRef varNameObj(objv[3]);
    Kel_ObjRef exprObj(objv[4]);
    Kel_ObjRef scriptObj(objv[5]);
    Kel_Relation *updated = Kel_RelationNew(Kel_RelvarRelation(relvar)->heading);
    int failed = 0;
    int code = TCL_OK;
    /* The selection may be native (kel_predicate), tuple by tuple as the
     * walk reaches it; after each script (and its traces) the frame is
     * checked again, and from a check that fails or a tuple whose truth is
     * unknown on, the expression goes through Tcl. A tuple not selected
     * natively needs no variable (nothing reads it before the next set);
     * the variable counts as set, as the Tcl walk would have set it. */
    Kel_Predicate *pred = Kel_PredicateNew(interp, Kel_RelvarRelation(relvar)->heading,
                                           exprObj.get(), varNameObj.get());
    Kel_OnExit dropPred([&pred] { Kel_PredicateDelete(pred); });
    int scriptRan = 0;
    /* An update keeps the tuple at its position, so the walk goes on at the
     * next position whatever the script returned. */
    for (int position = 0; position < Kel_RelationCardinality(Kel_RelvarRelation(relvar));
         ++position) {
        Kel_Tuple *tuple = Kel_RelationFetch(Kel_RelvarRelation(relvar), position);
        int matches = KEL_NATIVE_UNKNOWN;
        if (pred != nullptr && scriptRan) {
            scriptRan = 0;
            if (!Kel_PredicateStillValid(interp, pred)) {
                Kel_PredicateDelete(pred);
                pred = nullptr;
            }
        }
        if (pred != nullptr) {
            matches = Kel_PredicateEval(pred, tuple);
            if (matches == KEL_NATIVE_UNKNOWN) {
                Kel_PredicateDelete(pred);
                pred = nullptr;
            } else {
                change.tupleVarCounts(varNameObj.get());
                if (!matches) continue;
            }
        }
        Kel_ObjRef tupleObj(Kel_TupleObjNew(tuple));
        if (change.setTupleVar(varNameObj.get(), tupleObj.get()) != TCL_OK) {
            failed = 1;
            break;
        }
        if (matches == KEL_NATIVE_UNKNOWN &&
            Tcl_ExprBooleanObj(interp, exprObj.get(), &matches) != TCL_OK) {
            failed = 1;
            break;
        }
        if (!matches) continue;
        scriptRan = 1;
        int scriptCode =
            Kel_RelvarObjUpdateScript(interp, relvar, position, scriptObj.get(), updated, &errInfo);
        if (scriptCode == TCL_ERROR) {
            failed = 1;
            break;
        }
        if (scriptCode == TCL_BREAK) break;
        if (scriptCode != TCL_OK) {
            code = scriptCode;
            break;
        }
    }
    return finishUpdate(interp, &change, updated, failed, code);
}

/* relvar updateone relvarName tupleVarName idValueList script
 * The tuple whose identifier values are given in idValueList (name value
 * ...) is set into tupleVarName and replaced by the script's result.
 * Returns a relation of the updated tuple (empty when none matched or the
 * script broke off) with the script's code. */
static int relvarUpdateoneCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                              Kel_RelvarRegistry *registry) noexcept {
    if (objc != 6) {
        return Kel_WrongArgs(interp, objv, "relvarName tupleVarName idValueList script");
    }
    Kel_RelvarChange change(interp, registry, KEL_OPT_UPDATEONE);
    Kel_Relvar *relvar = change.find(objv[2]);
    if (relvar == nullptr) return TCL_ERROR;
    Kel_ErrorInfo errInfo;
    Kel_ErrorInfoInit(&errInfo, KEL_CMD_RELVAR, KEL_OPT_UPDATEONE);
    int position;
    {
        Kel_ObjRef idListObj(objv[4]); /* keeps the elements alive while the key is built */
        int elemc;
        Tcl_Obj **elemv;
        if (Kel_ListObjGetElements(interp, idListObj.get(), &elemc, &elemv) != TCL_OK)
            return TCL_ERROR;
        int idNum;
        Kel_Tuple *key = Kel_RelvarObjKeyTuple(interp, relvar, elemc, elemv, &idNum, &errInfo);
        if (key == nullptr) return TCL_ERROR;
        position = Kel_RelvarFindById(relvar, idNum, key);
        Kel_TupleDelete(key);
    }
    if (!change.start()) return TCL_ERROR;

    Kel_ObjRef varNameObj(objv[3]);
    Kel_ObjRef scriptObj(objv[5]);
    /* At most one tuple: its index is built only if something asks. */
    Kel_Relation *updated = !kelFastPaths.leanUpdate
                                ? Kel_RelationNew(Kel_RelvarRelation(relvar)->heading)
                                : Kel_RelationNewDistinct(Kel_RelvarRelation(relvar)->heading);
    int failed = 0;
    int code = TCL_OK;
    if (position >= 0) {
        Kel_ObjRef tupleObj(
            Kel_TupleObjNew(Kel_RelationFetch(Kel_RelvarRelation(relvar), position)));
        if (change.setTupleVar(varNameObj.get(), tupleObj.get()) != TCL_OK) {
            failed = 1;
        } else {
            code = Kel_RelvarObjUpdateScript(interp, relvar, position, scriptObj.get(), updated,
                                             &errInfo);
            if (code == TCL_ERROR) failed = 1;
        }
        change.unsetTupleVar();
    }
    return finishUpdate(interp, &change, updated, failed, code);
}

/* relvar updateper relvarName relationValue
 * Each tuple of relationValue names, through the identifiers it carries, a
 * tuple of the relvar, whose other attributes take relationValue's values.
 * Returns a relation of the updated tuples. */
static int relvarUpdateperCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                              Kel_RelvarRegistry *registry) noexcept {
    if (objc != 4) {
        return Kel_WrongArgs(interp, objv, "relvarName relationValue");
    }
    Kel_RelvarChange change(interp, registry, KEL_OPT_UPDATEPER);
    Kel_Relvar *relvar = change.find(objv[2]);
    if (relvar == nullptr) return TCL_ERROR;
    Kel_ErrorInfo errInfo;
    Kel_ErrorInfoInit(&errInfo, KEL_CMD_RELVAR, KEL_OPT_UPDATEPER);
    Kel_Relation *values = Kel_RelationObjGetRelation(interp, objv[3]);
    if (values == nullptr) return TCL_ERROR;
    Kel_TupleHeading *heading = Kel_RelvarRelation(relvar)->heading;
    Kel_TupleHeading *valueHeading = values->heading;

    /* Every attribute given must be the relvar's, with the same type. */
    for (Kel_Attribute **attr = Kel_TupleHeadingBegin(valueHeading);
         attr != Kel_TupleHeadingEnd(valueHeading); ++attr) {
        int offset = Kel_TupleHeadingIndexOf(heading, (*attr)->name);
        if (offset < 0 || !Kel_AttributeEqual(*attr, Kel_TupleHeadingFetch(heading, offset))) {
            Kel_ErrorInfoSetError(
                &errInfo, offset < 0 ? KEL_ERR_UNKNOWN_ATTR : KEL_ERR_TYPE_MISMATCH, (*attr)->name);
            Kel_ErrorInfoReport(interp, &errInfo);
            return TCL_ERROR;
        }
    }

    /* The identifiers that relationValue carries whole find the tuples;
     * one carried only in part is an error. */
    Kel_RelvarIdMatch match;
    if (!Kel_RelvarIdMatchInit(&match, relvar, valueHeading)) {
        return Kel_ErrorInfoSetAndReportObj(interp, &errInfo, KEL_ERR_NOT_AN_IDENTIFIER, objv[3]);
    }
    Kel_OnExit freeMatch([&match] { Kel_RelvarIdMatchFree(&match); });
    if (!change.start()) return TCL_ERROR;

    /* Update traces may shimmer relationValue's object: hold its relation. */
    Kel_RelationRef heldValues(values);
    Kel_Relation *updated = Kel_RelationNew(heading);
    int failed = 0;
    for (int i = 0; i < Kel_RelationCardinality(values) && !failed; ++i) {
        Kel_Tuple *valueTuple = Kel_RelationFetch(values, i);
        int position = Kel_RelvarIdMatchFind(&match, valueTuple, &errInfo);
        if (position == -2) {
            Kel_ErrorInfoReport(interp, &errInfo);
            failed = 1;
            break;
        }
        if (position < 0) continue; /* matches nothing, or not one tuple */

        Kel_Tuple *newTuple =
            Kel_TupleShallowCopy(Kel_RelationFetch(Kel_RelvarRelation(relvar), position));
        Kel_ObjRef newTupleObj(Kel_TupleObjNew(newTuple));
        for (int j = 0; j < Kel_TupleHeadingSize(valueHeading); ++j) {
            Kel_Attribute *attr = Kel_TupleHeadingFetch(valueHeading, j);
            if (Kel_RelvarIdMatchKeyAttr(&match, Kel_TupleHeadingIndexOf(heading, attr->name)))
                continue;
            if (!Kel_TupleUpdate(newTuple, attr->name, valueTuple->values[j], &errInfo)) {
                Kel_ErrorInfoReport(interp, &errInfo);
                failed = 1;
                break;
            }
        }
        if (!failed && Kel_RelvarObjUpdateTuple(interp, relvar, position, newTupleObj.get(),
                                                updated, &errInfo) != TCL_OK) {
            failed = 1;
        }
    }
    return finishUpdate(interp, &change, updated, failed, TCL_OK);
}
