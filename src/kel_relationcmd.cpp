/*
 * kel_relationcmd.cpp -- The ::kel::relation command: its dispatch table
 * and the subcommands that build, inspect and convert relation values,
 * apply the relational operators to them, and hand their tuples to Tcl
 * scripts and expressions.
 *
 * Every handler treats its arguments as immutable values and returns a new
 * Relation object (or another new value). While a handler works on a
 * relation it holds its own reference to the Kel_Relation (Kel_RelationRef), not
 * only to the Tcl object: any later argument conversion, variable trace or
 * script may give the argument object another internal representation,
 * which frees the relation the object held.
 */
#include "kel_relationcmd.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "kel_attribute.h"
#include "kel_cmd.h"
#include "kel_explain.h"
#include "kel_fastpath.h"
#include "kel_joinmap.h"
#include "kel_nativeagg.h"
#include "kel_nativeextend.h"
#include "kel_predicate.h"
#include "kel_relation.h"
#include "kel_relationdict.h"
#include "kel_relationobj.h"
#include "kel_tuple.h"
#include "kel_tupleheading.h"
#include "kel_tupleobj.h"
#include "kel_utils.h"
#include "kel_valueindex.h"
#include "kel_vector.h"

/* ---------------------------------------------------------------------
 * Stack-only holders
 * --------------------------------------------------------------------- */

namespace {

/* Owns an int vector for the scope. */
class IntVecHold {
public:
    explicit IntVecHold(Kel_IntVector *v = nullptr) noexcept : v_(v) {}
    IntVecHold(const IntVecHold &) = delete;
    IntVecHold &operator=(const IntVecHold &) = delete;
    ~IntVecHold() { Kel_IntVectorDelete(v_); }
    Kel_IntVector *get() const noexcept { return v_; }
    void reset(Kel_IntVector *v) noexcept {
        Kel_IntVectorDelete(v_);
        v_ = v;
    }

private:
    Kel_IntVector *v_;
};

/* Owns a join map for the scope. */
class JoinMapHold {
public:
    explicit JoinMapHold(Kel_JoinMap *map) noexcept : map_(map) {}
    JoinMapHold(const JoinMapHold &) = delete;
    JoinMapHold &operator=(const JoinMapHold &) = delete;
    ~JoinMapHold() { Kel_JoinMapDelete(map_); }
    Kel_JoinMap *get() const noexcept { return map_; }

private:
    Kel_JoinMap *map_;
};

/* Owns a heading that no holder has seen yet; release() hands it on. */
class HeadingHold {
public:
    explicit HeadingHold(Kel_TupleHeading *h) noexcept : h_(h) {}
    HeadingHold(const HeadingHold &) = delete;
    HeadingHold &operator=(const HeadingHold &) = delete;
    ~HeadingHold() {
        if (h_ && h_->refCount <= 0) Kel_TupleHeadingDelete(h_);
    }
    Kel_TupleHeading *get() const noexcept { return h_; }
    Kel_TupleHeading *release() noexcept { return std::exchange(h_, nullptr); }

private:
    Kel_TupleHeading *h_;
};

}  // namespace

/* ---------------------------------------------------------------------
 * Prototypes of the static functions
 * --------------------------------------------------------------------- */

/* The subcommands of ::kel::relation, alphabetical: X(word, handler) for a
 * handler of this file, Y(word, handler) for one of another module. The
 * handlers' prototypes and the dispatch table are made from this list. */
#define KEL_RELATION_SUBCOMMANDS(X, Y) \
    X("array", relationArrayCmd) \
    X("assign", relationAssignCmd) \
    X("attributes", relationAttributesCmd) \
    X("body", relationBodyCmd) \
    X("cardinality", relationCardinalityCmd) \
    X("compose", relationComposeCmd) \
    X("create", relationCreateCmd) \
    X("degree", relationDegreeCmd) \
    Y("dict", Kel_RelationDictCmd) \
    X("divide", relationDivideCmd) \
    X("dunion", relationDunionCmd) \
    X("eliminate", relationEliminateCmd) \
    X("emptyof", relationEmptyofCmd) \
    Y("explain", Kel_RelationExplainCmd) \
    X("extend", relationExtendCmd) \
    X("extract", relationExtractCmd) \
    X("foreach", relationForeachCmd) \
    Y("fromdict", Kel_RelationFromdictCmd) \
    Y("fromdicts", Kel_RelationFromdictsCmd) \
    X("fromlist", relationFromlistCmd) \
    X("group", relationGroupCmd) \
    X("heading", relationHeadingCmd) \
    X("indexes", relationIndexesCmd) \
    X("insert", relationInsertCmd) \
    X("intersect", relationIntersectCmd) \
    X("is", relationIsCmd) \
    X("isempty", relationIsemptyCmd) \
    X("isnotempty", relationIsnotemptyCmd) \
    X("issametype", relationIssametypeCmd) \
    X("join", relationJoinCmd) \
    X("list", relationListCmd) \
    X("minus", relationMinusCmd) \
    X("project", relationProjectCmd) \
    X("rank", relationRankCmd) \
    X("rename", relationRenameCmd) \
    X("restrict", relationRestrictCmd) \
    X("restrictwith", relationRestrictwithCmd) \
    X("semijoin", relationSemijoinCmd) \
    X("semiminus", relationSemiminusCmd) \
    X("summarize", relationSummarizeCmd) \
    X("summarizeby", relationSummarizebyCmd) \
    X("table", relationTableCmd) \
    X("tag", relationTagCmd) \
    X("tclose", relationTcloseCmd) \
    X("times", relationTimesCmd) \
    X("tuple", relationTupleCmd) \
    X("uinsert", relationUinsertCmd) \
    X("ungroup", relationUngroupCmd) \
    X("union", relationUnionCmd) \
    X("unwrap", relationUnwrapCmd) \
    X("update", relationUpdateCmd) \
    X("wrap", relationWrapCmd)

#define KEL_X(word, proc) \
    static int proc(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;
#define KEL_Y(word, proc)
KEL_RELATION_SUBCOMMANDS(KEL_X, KEL_Y)
#undef KEL_X
#undef KEL_Y

static int reportArgList(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_ErrorCode code, int objc,
                         Tcl_Obj *const objv[], int first) noexcept;
static int setRelationResult(Tcl_Interp *interp, Kel_Relation *relation) noexcept;
static int flattenAttribute(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], Kel_OptCode opt,
                            const char *usage,
                            Kel_Relation *(*flatten)(const Kel_Relation *, const char *,
                                                     Kel_ErrorInfo *) noexcept) noexcept;
static int attrOffsetOrReport(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_TupleHeading *heading,
                              Tcl_Obj *nameObj) noexcept;
static int checkSortable(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_Relation *relation,
                         const Kel_IntVector *attrs) noexcept;
static int getOrdering(Tcl_Interp *interp, Tcl_Obj *wordObj, int *descendingPtr) noexcept;
static Kel_IntVector *identityOrder(int n) noexcept;
static Kel_IntVector *sortedOrder(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_Relation *relation,
                                  Tcl_Obj *attrListObj, int descending) noexcept;
static void setTupleValue(Kel_Tuple *tuple, int offset, Tcl_Obj *value) noexcept;
static int setVarObj(Tcl_Interp *interp, Tcl_Obj *varNameObj, Tcl_Obj *valueObj) noexcept;
static void unsetVarObj(Tcl_Interp *interp, Tcl_Obj *varNameObj) noexcept;
static int appendOperatorResult(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_RelationRef &acc,
                                Kel_Relation *result) noexcept;
static int nativeRestrict(Tcl_Interp *interp, Kel_Relation *relation, Tcl_Obj *exprObj,
                          Tcl_Obj *tupleVarObj) noexcept;
static int insertLists(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], Kel_OptCode opt,
                       bool skipBad) noexcept;
static int foldSetOperator(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                           Kel_OptCode opt) noexcept;
static int checkJoinTypes(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_Relation *r1,
                          Kel_Relation *r2, Kel_JoinMap *map) noexcept;
static int reportTypesDiffer(Tcl_Interp *interp, Kel_ErrorInfo *info, const Kel_Attribute *a1,
                             const Kel_Attribute *a2) noexcept;
static int checkCommonTypes(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_Relation *r1,
                            Kel_Relation *r2) noexcept;
static int joinFamily(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                      Kel_OptCode opt) noexcept;
static Kel_TupleHeading *extendedHeading(Tcl_Interp *interp, Kel_ErrorInfo *info,
                                         Kel_TupleHeading *base, int tripleCount,
                                         Tcl_Obj *const triples[]) noexcept;
static int evalTriples(Tcl_Interp *interp, Kel_TupleHeading *heading, int firstNew,
                       Tcl_Obj *const triples[], int tripleCount, Kel_Tuple *tuple,
                       Kel_ErrorInfo *info) noexcept;
static int summarizeCore(Tcl_Interp *interp, Kel_Relation *relation, Kel_Relation *per,
                         Kel_TupleHeading *heading, Kel_JoinMap *map, Tcl_Obj *varNameObj,
                         Tcl_Obj *const triples[], int tripleCount, Kel_ErrorInfo *info) noexcept;

/* ---------------------------------------------------------------------
 * Constant tables
 * --------------------------------------------------------------------- */

static constexpr Kel_CmdDispatchEntry relationCmdTable[] = {
// clang-format off
#define KEL_X(word, proc) {word, proc},
    KEL_RELATION_SUBCOMMANDS(KEL_X, KEL_X)
#undef KEL_X
    {nullptr, nullptr},
    // clang-format on
};
static_assert(kelTableIsSorted(relationCmdTable), "relation subcommands must be alphabetical");

/* The operator words of "relation is": each comparison under its word and
 * its symbol. Tcl_GetIndexFromObjStruct takes an exact word before a
 * longer one that it prefixes, so "<" is proper subset, not "<=". */
struct CompareOpEntry {
    const char *name; /* first field: read by Tcl_GetIndexFromObjStruct */
    int (*compare)(const Kel_Relation *,
                   const Kel_Relation *); /* 1, 0, or <0: headings not equal */
};
static_assert(offsetof(CompareOpEntry, name) == 0, "name must be the first field");

static constexpr CompareOpEntry compareOpTable[] = {
    {"equal", Kel_RelationEqual},
    {"==", Kel_RelationEqual},
    {"notequal", Kel_RelationNotEqual},
    {"!=", Kel_RelationNotEqual},
    {"propersubsetof", Kel_RelationProperSubsetOf},
    {"<", Kel_RelationProperSubsetOf},
    {"propersupersetof", Kel_RelationProperSupersetOf},
    {">", Kel_RelationProperSupersetOf},
    {"subsetof", Kel_RelationSubsetOf},
    {"<=", Kel_RelationSubsetOf},
    {"supersetof", Kel_RelationSupersetOf},
    {">=", Kel_RelationSupersetOf},
    {nullptr, nullptr},
};
static_assert(std::size(compareOpTable) == 12 + 1, "six comparisons, two words each");

/* The ordering options of list, foreach and rank. */
struct OrderingEntry {
    const char *name; /* first field: read by Tcl_GetIndexFromObjStruct */
    int descending;   /* 1 for descending order */
};
static_assert(offsetof(OrderingEntry, name) == 0, "name must be the first field");

static constexpr OrderingEntry orderingTable[] = {
    {"-ascending", 0},
    {"-descending", 1},
    {nullptr, 0},
};
static_assert(kelTableIsSorted(orderingTable) && std::size(orderingTable) == 3,
              "two ordering options");

/* The options of "relation tag". */
enum TagOption : int { TAG_ASCENDING = 0, TAG_DESCENDING = 1, TAG_WITHIN = 2 };
struct TagOptionEntry {
    const char *name; /* first field: read by Tcl_GetIndexFromObjStruct */
    TagOption option; /* what the word selects */
};
static_assert(offsetof(TagOptionEntry, name) == 0, "name must be the first field");

static constexpr TagOptionEntry tagOptionTable[] = {
    {"-ascending", TAG_ASCENDING},
    {"-descending", TAG_DESCENDING},
    {"-within", TAG_WITHIN},
    {nullptr, TAG_ASCENDING},
};
static_assert(kelTableIsSorted(tagOptionTable) && std::size(tagOptionTable) == 4,
              "three tag options");

/* Usage strings shared by several handlers. */
static constexpr const char *summarizeUsage =
    "relationValue perRelation relationVarName ?attr1 type1 expr1 ... attrN typeN exprN?";

/* ---------------------------------------------------------------------
 * The command procedure
 * --------------------------------------------------------------------- */

int relationCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    int index = Kel_CmdLookup(interp, objc, objv, relationCmdTable);
    if (index < 0) return TCL_ERROR;
    int code = relationCmdTable[index].proc(interp, objc, objv);
    if (code == TCL_ERROR) Kel_ErrorCodeOwn(interp, "relation", relationCmdTable[index].name);
    return code;
}

/* ---------------------------------------------------------------------
 * Shared helpers
 * --------------------------------------------------------------------- */

/* Reports code with the list of the arguments from objv[first] on (those
 * that do not come in whole pairs or triples). */
static int reportArgList(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_ErrorCode code, int objc,
                         Tcl_Obj *const objv[], int first) noexcept {
    Kel_ObjRef args(Tcl_NewListObj(objc - first, objv + first));
    return Kel_ErrorInfoSetAndReportObj(interp, info, code, args.get());
}

/* The result object takes its own reference before the caller's holder
 * releases the relation. */
static int setRelationResult(Tcl_Interp *interp, Kel_Relation *relation) noexcept {
    Tcl_SetObjResult(interp, Kel_RelationObjNew(relation));
    return TCL_OK;
}

/* Offset of the attribute named by nameObj, or -1 after reporting
 * "UNKNOWN_ATTR" with the name in the handler's context. */
static int attrOffsetOrReport(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_TupleHeading *heading,
                              Tcl_Obj *nameObj) noexcept {
    int offset = Kel_TupleHeadingIndexOf(heading, Tcl_GetString(nameObj));
    if (offset < 0) Kel_ErrorInfoSetAndReportObj(interp, info, KEL_ERR_UNKNOWN_ATTR, nameObj);
    return offset;
}

/* Values of Tuple and Relation types have no order: such a sort (or rank)
 * attribute is refused before any comparison with "BAD_RANK_TYPE". */
static int checkSortable(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_Relation *relation,
                         const Kel_IntVector *attrs) noexcept {
    if (Kel_RelationCheckOrderAttrs(relation, attrs, info)) return TCL_OK;
    Kel_ErrorInfoReport(interp, info);
    return TCL_ERROR;
}

static int getOrdering(Tcl_Interp *interp, Tcl_Obj *wordObj, int *descendingPtr) noexcept {
    int index;
    if (Tcl_GetIndexFromObjStruct(interp, wordObj, orderingTable, sizeof(orderingTable[0]),
                                  "ordering", 0, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    *descendingPtr = orderingTable[index].descending;
    return TCL_OK;
}

/* The ordering 0, 1, ..., n-1 (tuple-vector order). */
static Kel_IntVector *identityOrder(int n) noexcept {
    Kel_IntVector *order = Kel_IntVectorNew(n, 0);
    Kel_IntVectorFillConsecutive(order, 0);
    return order;
}

/* The ordering of relation's tuples by the attributes listed in
 * attrListObj, or null after reporting: Tcl's list error, "UNKNOWN_ATTR"
 * (reported by the heading), "BAD_RANK_TYPE". */
static Kel_IntVector *sortedOrder(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_Relation *relation,
                                  Tcl_Obj *attrListObj, int descending) noexcept {
    IntVecHold attrs(Kel_TupleHeadingAttrsFromObj(relation->heading, interp, attrListObj));
    if (attrs.get() == nullptr) return nullptr;
    if (checkSortable(interp, info, relation, attrs.get()) != TCL_OK) return nullptr;
    return Kel_RelationSort(relation, attrs.get(), descending);
}

/* Stores value in an unshared tuple's slot, referencing it and releasing
 * what the slot held. */
static void setTupleValue(Kel_Tuple *tuple, int offset, Tcl_Obj *value) noexcept {
    KEL_ASSERT(tuple->refCount <= 1 && "changing a shared tuple");
    Tcl_IncrRefCount(value);
    Tcl_Obj *old = tuple->values[offset];
    tuple->values[offset] = value;
    Kel_TupleForgetHash(tuple);
    if (old) Tcl_DecrRefCount(old);
}

/* Sets the variable named by varNameObj (in the current frame) to valueObj.
 * The value is held across the call so that a new object is freed on
 * failure whatever Tcl does with it. */
static int setVarObj(Tcl_Interp *interp, Tcl_Obj *varNameObj, Tcl_Obj *valueObj) noexcept {
    Kel_ObjRef hold(valueObj);
    return Tcl_ObjSetVar2(interp, varNameObj, nullptr, valueObj, TCL_LEAVE_ERR_MSG) != nullptr
               ? TCL_OK
               : TCL_ERROR;
}

/* Unsets the variable; a failure to unset is ignored (flags 0). */
static void unsetVarObj(Tcl_Interp *interp, Tcl_Obj *varNameObj) noexcept {
    Tcl_UnsetVar2(interp, Tcl_GetString(varNameObj), nullptr, 0);
}

/* Takes an operator's result as the new accumulated relation, or reports
 * the operator's error when it returned null. */
static int appendOperatorResult(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_RelationRef &acc,
                                Kel_Relation *result) noexcept {
    if (result == nullptr) {
        Kel_ErrorInfoReport(interp, info);
        return TCL_ERROR;
    }
    acc.reset(result);
    return TCL_OK;
}

/* =====================================================================
 * Value subcommands
 * ===================================================================== */

/* relation array relation arrayName keyAttr valueAttr
 * Sets arrayName(key) to the value attribute for every tuple, in tuple
 * order (the last tuple with a key wins); returns the empty string. */
static int relationArrayCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 6) return Kel_WrongArgs(interp, objv, "relation arrayName keyAttr valueAttr");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_RelationRef relHold(relation); /* element traces may run scripts */
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_ARRAY);
    int keyOffset = attrOffsetOrReport(interp, &info, relation->heading, objv[4]);
    if (keyOffset < 0) return TCL_ERROR;
    int valueOffset = attrOffsetOrReport(interp, &info, relation->heading, objv[5]);
    if (valueOffset < 0) return TCL_ERROR;

    Kel_ObjRef arrayNameHold(objv[3]);
    int cardinality = Kel_RelationCardinality(relation);
    for (int i = 0; i < cardinality; ++i) {
        Kel_Tuple *tuple = Kel_RelationFetch(relation, i);
        if (Tcl_ObjSetVar2(interp, objv[3], tuple->values[keyOffset], tuple->values[valueOffset],
                           TCL_LEAVE_ERR_MSG) == nullptr) {
            return TCL_ERROR;
        }
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* relation assign relationValue ?attrName | attr-var-list ...?
 * Assigns the attributes of a one-tuple relation to variables; returns the
 * number of variables set. */
static int relationAssignCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 3)
        return Kel_WrongArgs(interp, objv, "relationValue ?attrName | attr-var-list ...?");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_RelationRef relHold(relation); /* variable traces may run scripts */
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_ASSIGN);
    if (Kel_RelationCardinality(relation) != 1)
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_CARDINALITY_ONE, objv[2]);
    return Kel_TupleAssignToVars(Kel_RelationFetch(relation, 0), interp, objc - 3, objv + 3, &info);
}

/* relation attributes relationValue
 * Returns the list of attribute names in heading order. */
static int relationAttributesCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) return Kel_WrongArgs(interp, objv, "relationValue");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Tcl_Obj *listObj = Tcl_NewListObj(0, nullptr);
    for (Kel_Attribute **it = Kel_TupleHeadingBegin(relation->heading);
         it != Kel_TupleHeadingEnd(relation->heading); ++it) {
        Tcl_ListObjAppendElement(nullptr, listObj, Tcl_NewStringObj((*it)->name, -1));
    }
    Tcl_SetObjResult(interp, listObj);
    return TCL_OK;
}

/* relation body relationValue
 * Returns the list of the tuples' name-value lists, in tuple order: the
 * body text without its outer braces. */
static int relationBodyCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) return Kel_WrongArgs(interp, objv, "relationValue");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Tcl_Size length = 0;
    char *body = Kel_RelationBodyStringOf(relation, &length);
    KEL_ASSERT(length >= 2 && body[0] == '{' && body[length - 1] == '}');
    Tcl_SetObjResult(interp, Tcl_NewStringObj(body + 1, length - 2));
    ckfree(body);
    return TCL_OK;
}

/* relation cardinality relationValue
 * Returns the number of tuples. */
static int relationCardinalityCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) return Kel_WrongArgs(interp, objv, "relationValue");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Tcl_SetObjResult(interp, Tcl_NewIntObj(Kel_RelationCardinality(relation)));
    return TCL_OK;
}

/* relation indexes relationValue
 * Returns the indexes the value holds: {attributes kind} pairs, the
 * identifier indexes of the relvar it is the value of, then cached ones. */
static int relationIndexesCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) return Kel_WrongArgs(interp, objv, "relationValue");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Tcl_SetObjResult(interp, Kel_ValueIndexList(relation));
    return TCL_OK;
}

/* relation create heading ?tuple1 tuple2 ...?
 * Returns a relation over heading holding the given name-value lists. */
static int relationCreateCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 3) return Kel_WrongArgs(interp, objv, "heading ?tuple1 tuple2 ...?");
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_CREATE);
    Kel_TupleHeading *heading = Kel_TupleHeadingNewFromObj(interp, objv[2], &info);
    if (heading == nullptr) return TCL_ERROR;
    Kel_RelationRef result(Kel_RelationNew(heading));
    if (Kel_RelationBulkFill(result.get(), objc - 3, objv + 3, KEL_BULK_NAME_VALUES)) {
        return setRelationResult(interp, result.get());
    }
    Kel_RelationReserve(result.get(), objc - 3);
    for (int i = 3; i < objc; ++i) {
        Kel_ErrorAt at(&info, i - 2, objc - 3);
        if (Kel_RelationInsertTupleValue(result.get(), interp, objv[i], &info) != TCL_OK)
            return TCL_ERROR;
    }
    return setRelationResult(interp, result.get());
}

/* relation degree relationValue
 * Returns the number of attributes. */
static int relationDegreeCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) return Kel_WrongArgs(interp, objv, "relationValue");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Tcl_SetObjResult(interp, Tcl_NewIntObj(Kel_RelationDegree(relation)));
    return TCL_OK;
}

/* relation eliminate relationValue ?attr ... ?
 * Returns the projection onto the attributes not named, in heading order. */
static int relationEliminateCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 3) return Kel_WrongArgs(interp, objv, "relationValue ?attr ... ?");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_RelationRef relHold(relation);
    IntVecHold named(Kel_TupleHeadingAttrsFromObjv(relation->heading, interp, objc - 3, objv + 3));
    if (named.get() == nullptr) return TCL_ERROR;
    IntVecHold kept(Kel_IntVectorIndexComplement(named.get(), Kel_RelationDegree(relation)));
    Kel_RelationRef result(Kel_RelationProject(relation, kept.get()));
    return setRelationResult(interp, result.get());
}

/* relation emptyof relationValue
 * Returns a relation with the same heading and no tuples. */
static int relationEmptyofCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) return Kel_WrongArgs(interp, objv, "relationValue");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_RelationRef result(Kel_RelationNew(relation->heading));
    return setRelationResult(interp, result.get());
}

/* relation extract relationValue attrName ?attrName2 ...?
 * Returns the value of one attribute of a one-tuple relation, or the list
 * of the values of several. */
static int relationExtractCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 4) return Kel_WrongArgs(interp, objv, "relationValue attrName ?attrName2 ...?");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_RelationRef relHold(relation);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_EXTRACT);
    if (Kel_RelationCardinality(relation) != 1)
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_CARDINALITY_ONE, objv[2]);
    Kel_Tuple *tuple = Kel_RelationFetch(relation, 0);
    if (objc == 4) {
        int offset = attrOffsetOrReport(interp, &info, relation->heading, objv[3]);
        if (offset < 0) return TCL_ERROR;
        Tcl_SetObjResult(interp, tuple->values[offset]);
        return TCL_OK;
    }
    Kel_ObjRef listObj(Tcl_NewListObj(0, nullptr)); /* freed on an unknown name */
    for (int i = 3; i < objc; ++i) {
        int offset = attrOffsetOrReport(interp, &info, relation->heading, objv[i]);
        if (offset < 0) return TCL_ERROR;
        Tcl_ListObjAppendElement(nullptr, listObj.get(), tuple->values[offset]);
    }
    Tcl_SetObjResult(interp, listObj.get());
    return TCL_OK;
}

/* relation fromlist list attribute type
 * Returns a relation of one attribute holding each distinct list element. */
static int relationFromlistCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 5) return Kel_WrongArgs(interp, objv, "list attribute type");
    Kel_ObjRef listHold(objv[2]);
    int elemc;
    Tcl_Obj **elemv;
    if (Kel_ListObjGetElements(interp, objv[2], &elemc, &elemv) != TCL_OK) return TCL_ERROR;
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_FROMLIST);
    Kel_Attribute *attr = Kel_AttributeNewFromObjs(interp, objv[3], objv[4], &info);
    if (attr == nullptr) return TCL_ERROR;
    Kel_TupleHeading *heading = Kel_TupleHeadingNew(1);
    if (Kel_TupleHeadingPushBack(heading, attr) == Kel_TupleHeadingEnd(heading)) {
        Tcl_Panic("%s: cannot add the attribute to an empty heading", __func__);
    }
    Kel_RelationRef result(Kel_RelationNew(heading));
    /* The attribute's type parse may have made objv[2] another list object
     * when it is the same object as objv[4]: split it again. */
    if (Kel_ListObjGetElements(interp, objv[2], &elemc, &elemv) != TCL_OK) return TCL_ERROR;
    Kel_RelationReserve(result.get(), elemc);
    for (int i = 0; i < elemc; ++i) {
        Kel_ErrorAt at(&info, i + 1, elemc);
        Kel_Tuple *tuple = Kel_TupleNew(heading);
        if (!Kel_TupleUpdate(tuple, attr->name, elemv[i], &info)) {
            Kel_TupleDelete(tuple);
            Kel_ErrorInfoReport(interp, &info);
            return TCL_ERROR;
        }
        /* Equal elements give equal tuples: the later ones are dropped. */
        (void)Kel_RelationPushBack(result.get(), tuple, nullptr);
    }
    return setRelationResult(interp, result.get());
}

/* relation heading relationValue
 * Returns the heading text. */
static int relationHeadingCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) return Kel_WrongArgs(interp, objv, "relationValue");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    char *text = Kel_TupleHeadingStringOf(relation->heading);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(text, -1));
    Kel_Free(text);
    return TCL_OK;
}

/* Inserts the name-value lists objv[3..] into a copy of the relation; with
 * skipBad, lists that cannot be inserted are skipped. */
static int insertLists(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], Kel_OptCode opt,
                       bool skipBad) noexcept {
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_RelationRef relHold(relation);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, opt);
    Kel_RelationRef result(Kel_RelationShallowCopy(relation));
    Kel_RelationReserve(result.get(), Kel_RelationCardinality(relation) + (objc - 3));
    for (int i = 3; i < objc; ++i) {
        Kel_ErrorAt at(&info, i - 2, objc - 3);
        if (skipBad) {
            /* A null interpreter: the failure is discarded, not reported. */
            (void)Kel_RelationInsertTupleValue(result.get(), nullptr, objv[i], &info);
        } else if (Kel_RelationInsertTupleValue(result.get(), interp, objv[i], &info) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return setRelationResult(interp, result.get());
}

/* relation insert relationValue ?name-value-list ...?
 * Returns the relation with the tuples added; a duplicate is an error. */
static int relationInsertCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 3) return Kel_WrongArgs(interp, objv, "relationValue ?name-value-list ...?");
    return insertLists(interp, objc, objv, KEL_OPT_INSERT, false);
}

/* relation is relation1 compareop relation2
 * Returns the boolean result of a set comparison. */
static int relationIsCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 5) return Kel_WrongArgs(interp, objv, "relation1 compareop relation2");
    Kel_Relation *r1 = Kel_RelationObjGetRelation(interp, objv[2]);
    if (r1 == nullptr) return TCL_ERROR;
    Kel_RelationRef hold1(r1);
    int index;
    if (Tcl_GetIndexFromObjStruct(interp, objv[3], compareOpTable, sizeof(compareOpTable[0]),
                                  "compareop", 0, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    Kel_Relation *r2 = Kel_RelationObjGetRelation(interp, objv[4]);
    if (r2 == nullptr) return TCL_ERROR;
    Kel_RelationRef hold2(r2);
    int status = compareOpTable[index].compare(r1, r2);
    if (status < 0) {
        Kel_ErrorInfo info;
        Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_IS);
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_HEADING_NOT_EQUAL, objv[4]);
    }
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(status));
    return TCL_OK;
}

/* relation isempty relationValue */
static int relationIsemptyCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) return Kel_WrongArgs(interp, objv, "relationValue");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(Kel_RelationCardinality(relation) == 0));
    return TCL_OK;
}

/* relation isnotempty relationValue */
static int relationIsnotemptyCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) return Kel_WrongArgs(interp, objv, "relationValue");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(Kel_RelationCardinality(relation) > 0));
    return TCL_OK;
}

/* relation issametype relation1 relation2
 * Returns whether the headings are equal (attribute order ignored). */
static int relationIssametypeCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 4) return Kel_WrongArgs(interp, objv, "relation1 relation2");
    Kel_Relation *r1 = Kel_RelationObjGetRelation(interp, objv[2]);
    if (r1 == nullptr) return TCL_ERROR;
    Kel_RelationRef hold1(r1);
    Kel_Relation *r2 = Kel_RelationObjGetRelation(interp, objv[3]);
    if (r2 == nullptr) return TCL_ERROR;
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(Kel_TupleHeadingEqual(r1->heading, r2->heading)));
    return TCL_OK;
}

/* relation list relationValue ?attrName ? ?-ascending | -descending? sortAttrList? ?
 * Returns the values of one attribute, one element per tuple, in tuple
 * order or sorted by sortAttrList. */
static int relationListCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 3 || objc > 6) {
        return Kel_WrongArgs(
            interp, objv, "relationValue ?attrName ? ?-ascending | -descending? sortAttrList? ?");
    }
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_RelationRef relHold(relation);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_LIST);
    int offset = 0;
    if (objc == 3) {
        if (Kel_RelationDegree(relation) != 1)
            return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_DEGREE_ONE, objv[2]);
    } else {
        offset = attrOffsetOrReport(interp, &info, relation->heading, objv[3]);
        if (offset < 0) return TCL_ERROR;
    }
    IntVecHold order;
    if (objc >= 5) {
        int descending = 0;
        if (objc == 6 && getOrdering(interp, objv[4], &descending) != TCL_OK) return TCL_ERROR;
        order.reset(sortedOrder(interp, &info, relation, objv[objc - 1], descending));
        if (order.get() == nullptr) return TCL_ERROR;
    } else {
        order.reset(identityOrder(Kel_RelationCardinality(relation)));
    }
    int count = Kel_IntVectorSize(order.get());
    /* One list of the right size at once, not grown element by element. */
    Tcl_Obj **values =
        static_cast<Tcl_Obj **>(Kel_Alloc(sizeof(Tcl_Obj *) * static_cast<size_t>(count) + 1));
    const int *at = Kel_IntVectorBegin(order.get());
    for (int i = 0; i < count; ++i) values[i] = Kel_RelationFetch(relation, at[i])->values[offset];
    Tcl_SetObjResult(interp, Tcl_NewListObj(count, values));
    Kel_Free(values);
    return TCL_OK;
}

/* relation project relationValue ?attr ... ?
 * Returns the projection onto the named attributes, in the order named. */
static int relationProjectCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 3) return Kel_WrongArgs(interp, objv, "relationValue ?attr ... ?");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_RelationRef relHold(relation);
    IntVecHold attrs(Kel_TupleHeadingAttrsFromObjv(relation->heading, interp, objc - 3, objv + 3));
    if (attrs.get() == nullptr) return TCL_ERROR;
    Kel_RelationRef result(Kel_RelationProject(relation, attrs.get()));
    return setRelationResult(interp, result.get());
}

/* relation rename relationValue ?oldname newname ... ?
 * Returns the relation with attributes renamed, pair after pair. */
static int relationRenameCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 3) return Kel_WrongArgs(interp, objv, "relationValue ?oldname newname ... ?");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_RENAME);
    if ((objc - 3) % 2 != 0) {
        return reportArgList(interp, &info, KEL_ERR_BAD_PAIRS_LIST, objc, objv, 3);
    }
    /* A deep copy owns its heading, which the renames change in place. */
    Kel_RelationRef result(Kel_RelationDup(relation));
    for (int i = 3; i < objc; i += 2) {
        if (!Kel_RelationRenameAttribute(result.get(), Tcl_GetString(objv[i]),
                                         Tcl_GetString(objv[i + 1]), &info)) {
            Kel_ErrorInfoReport(interp, &info);
            return TCL_ERROR;
        }
    }
    return setRelationResult(interp, result.get());
}

/* relation table heading ?value-list1 value-list2 ...?
 * Returns a relation over heading holding one tuple per list of values in
 * heading order. */
static int relationTableCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 3) return Kel_WrongArgs(interp, objv, "heading ?value-list1 value-list2 ...?");
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_TABLE);
    Kel_TupleHeading *heading = Kel_TupleHeadingNewFromObj(interp, objv[2], &info);
    if (heading == nullptr) return TCL_ERROR;
    Kel_RelationRef result(Kel_RelationNew(heading));
    if (Kel_RelationBulkFill(result.get(), objc - 3, objv + 3, KEL_BULK_VALUES)) {
        return setRelationResult(interp, result.get());
    }
    Kel_RelationReserve(result.get(), objc - 3);
    for (int i = 3; i < objc; ++i) {
        Kel_ErrorAt at(&info, i - 2, objc - 3);
        Kel_Tuple *tuple = Kel_TupleNew(heading);
        if (Kel_TupleSetValuesFromObj(tuple, interp, objv[i], &info) != TCL_OK) {
            Kel_TupleDelete(tuple);
            return TCL_ERROR;
        }
        if (!Kel_RelationPushBack(result.get(), tuple, nullptr)) { /* the refused tuple is freed */
            return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_DUPLICATE_TUPLE, objv[i]);
        }
    }
    return setRelationResult(interp, result.get());
}

/* relation tuple relationValue
 * Returns the one tuple of a relation of cardinality one, as a Tuple with
 * its own copy of the heading. */
static int relationTupleCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) return Kel_WrongArgs(interp, objv, "relationValue");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    if (Kel_RelationCardinality(relation) != 1) {
        Kel_ErrorInfo info;
        Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_TUPLE);
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_CARDINALITY_ONE, objv[2]);
    }
    Tcl_SetObjResult(interp, Kel_TupleObjNew(Kel_TupleDup(Kel_RelationFetch(relation, 0))));
    return TCL_OK;
}

/* relation uinsert relationValue ?name-value-list ...?
 * As insert, but lists that cannot be inserted are skipped. */
static int relationUinsertCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 3) return Kel_WrongArgs(interp, objv, "relationValue ?name-value-list ...?");
    return insertLists(interp, objc, objv, KEL_OPT_UINSERT, true);
}

/* =====================================================================
 * Algebra subcommands
 * ===================================================================== */

/* union, dunion, intersect and times: relations 1 and 2 are combined, then
 * the accumulated result with each further argument, left to right; each
 * intermediate is freed as soon as the next one exists. */
static int foldSetOperator(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                           Kel_OptCode opt) noexcept {
    if (objc < 4) return Kel_WrongArgs(interp, objv, "relation1 relation2 ?relation3 ...?");
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, opt);
    Kel_Relation *first = Kel_RelationObjGetRelation(interp, objv[2]);
    if (first == nullptr) return TCL_ERROR;
    Kel_RelationRef acc(first);
    for (int i = 3; i < objc; ++i) {
        Kel_Relation *next = Kel_RelationObjGetRelation(interp, objv[i]);
        if (next == nullptr) return TCL_ERROR;
        Kel_RelationRef nextHold(next);
        Kel_Relation *result = nullptr;
        switch (opt) {
            case KEL_OPT_UNION:
                result = Kel_RelationUnion(acc.get(), next, 0, &info);
                break;
            case KEL_OPT_DUNION:
                result = Kel_RelationUnion(acc.get(), next, 1, &info);
                break;
            case KEL_OPT_INTERSECT:
                result = Kel_RelationIntersect(acc.get(), next, &info);
                break;
            case KEL_OPT_TIMES:
                result = Kel_RelationTimes(acc.get(), next, &info);
                if (result == nullptr && info.errorCode == KEL_ERR_OK) {
                    /* A shared name: reported with the operand that brought it. */
                    return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_DUPLICATE_ATTR,
                                                        objv[i]);
                }
                break;
            default:
                Tcl_Panic("%s: not a set operator: %d", __func__, static_cast<int>(opt));
        }
        if (appendOperatorResult(interp, &info, acc, result) != TCL_OK) return TCL_ERROR;
    }
    return setRelationResult(interp, acc.get());
}

/* A "-using" pair must pair attributes of one type: the matcher compares
 * and hashes the paired values under the left attribute's type. */
static int checkJoinTypes(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_Relation *r1,
                          Kel_Relation *r2, Kel_JoinMap *map) noexcept {
    for (Kel_JoinMapElement *it = Kel_JoinMapAttrBegin(map); it != Kel_JoinMapAttrEnd(map); ++it) {
        Kel_Attribute *a1 = Kel_TupleHeadingFetch(r1->heading, it->m[0]);
        Kel_Attribute *a2 = Kel_TupleHeadingFetch(r2->heading, it->m[1]);
        if (!Kel_AttributeTypeEqual(a1, a2)) return reportTypesDiffer(interp, info, a1, a2);
    }
    return TCL_OK;
}

/* "TYPE_MISMATCH" with a1's name, errorInfo saying both types. */
static int reportTypesDiffer(Tcl_Interp *interp, Kel_ErrorInfo *info, const Kel_Attribute *a1,
                             const Kel_Attribute *a2) noexcept {
    Kel_ErrorInfoSetError(info, KEL_ERR_TYPE_MISMATCH, a1->name);
    Kel_ErrorInfoSetWhere(info, Kel_AttributeTypesDiffer(a1, a2));
    Kel_ErrorInfoReport(interp, info);
    return TCL_ERROR;
}

/* Attributes of one name in both relations must have one type to be
 * joined on (else the result would have the name twice). */
static int checkCommonTypes(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_Relation *r1,
                            Kel_Relation *r2) noexcept {
    for (Kel_Attribute **it = Kel_TupleHeadingBegin(r1->heading);
         it != Kel_TupleHeadingEnd(r1->heading); ++it) {
        Kel_Attribute **other = Kel_TupleHeadingFind(r2->heading, (*it)->name);
        if (other != Kel_TupleHeadingEnd(r2->heading) && !Kel_AttributeTypeEqual(*it, *other)) {
            return reportTypesDiffer(interp, info, *it, *other);
        }
    }
    return TCL_OK;
}

/* join, compose, semijoin and semiminus:
 *   relation1 relation2 ?-using joinAttrs? ?relation3 ?-using joinAttrs? ...?
 * Each step joins the accumulated relation (first relation1) with the next
 * relation, on the "-using" pairs that follow it or else on the attributes
 * the two share. */
static int joinFamily(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                      Kel_OptCode opt) noexcept {
    const char *usage = opt == KEL_OPT_JOIN
                            ? "relation1 relation2 ?-using joinAttrs relation3 ... ?"
                            : "relation1 relation2 ?-using joinAttrs?";
    if (objc < 4) return Kel_WrongArgs(interp, objv, usage);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, opt);
    Kel_Relation *first = Kel_RelationObjGetRelation(interp, objv[2]);
    if (first == nullptr) return TCL_ERROR;
    Kel_RelationRef acc(first);
    Kel_Relation *second = Kel_RelationObjGetRelation(interp, objv[3]);
    if (second == nullptr) return TCL_ERROR;
    Kel_RelationRef next(second);

    int remaining = objc - 4;
    Tcl_Obj *const *argp = objv + 4;
    for (;;) {
        /* A final "-using" has no list to read: never look past objv. */
        if (remaining == 1 && std::strcmp(Tcl_GetString(argp[0]), "-using") == 0) {
            return Kel_WrongArgs(interp, objv, usage);
        }
        bool using_ = remaining >= 2 && std::strcmp(Tcl_GetString(argp[0]), "-using") == 0;
        JoinMapHold map(Kel_JoinMapNew(0, 0));
        if (Kel_RelationObjParseJoinArgs(interp, &remaining, &argp, acc.get(), next.get(),
                                         map.get(), &info) != TCL_OK) {
            return TCL_ERROR;
        }
        if (using_ && checkJoinTypes(interp, &info, acc.get(), next.get(), map.get()) != TCL_OK)
            return TCL_ERROR;
        if (!using_ && (opt == KEL_OPT_JOIN || opt == KEL_OPT_COMPOSE) &&
            checkCommonTypes(interp, &info, acc.get(), next.get()) != TCL_OK) {
            return TCL_ERROR;
        }

        Kel_Relation *result = nullptr;
        switch (opt) {
            case KEL_OPT_JOIN:
                result = Kel_RelationJoin(acc.get(), next.get(), map.get(), &info);
                break;
            case KEL_OPT_COMPOSE:
                result = Kel_RelationCompose(acc.get(), next.get(), map.get(), &info);
                break;
            case KEL_OPT_SEMIJOIN:
                result = Kel_RelationSemiJoin(acc.get(), next.get(), map.get());
                break;
            case KEL_OPT_SEMIMINUS:
                result = Kel_RelationSemiMinus(acc.get(), next.get(), map.get());
                break;
            default:
                Tcl_Panic("%s: not a join operator: %d", __func__, static_cast<int>(opt));
        }
        if (appendOperatorResult(interp, &info, acc, result) != TCL_OK) return TCL_ERROR;
        if (remaining == 0) break;

        Kel_Relation *relation = Kel_RelationObjGetRelation(interp, argp[0]);
        if (relation == nullptr) return TCL_ERROR;
        next.reset(relation);
        --remaining;
        ++argp;
    }
    return setRelationResult(interp, acc.get());
}

/* relation compose relation1 relation2 ?-using joinAttrs? */
static int relationComposeCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    return joinFamily(interp, objc, objv, KEL_OPT_COMPOSE);
}

/* relation divide dividend divisor mediator
 * Returns the dividend tuples that the mediator pairs with every divisor
 * tuple. */
static int relationDivideCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 5) return Kel_WrongArgs(interp, objv, "dividend divisor mediator");
    Kel_Relation *dividend = Kel_RelationObjGetRelation(interp, objv[2]);
    if (dividend == nullptr) return TCL_ERROR;
    Kel_RelationRef dividendHold(dividend);
    Kel_Relation *divisor = Kel_RelationObjGetRelation(interp, objv[3]);
    if (divisor == nullptr) return TCL_ERROR;
    Kel_RelationRef divisorHold(divisor);
    Kel_Relation *mediator = Kel_RelationObjGetRelation(interp, objv[4]);
    if (mediator == nullptr) return TCL_ERROR;
    Kel_RelationRef mediatorHold(mediator);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_DIVIDE);
    Kel_RelationRef result;
    if (appendOperatorResult(interp, &info, result,
                             Kel_RelationDivide(dividend, divisor, mediator, &info)) != TCL_OK) {
        return TCL_ERROR;
    }
    return setRelationResult(interp, result.get());
}

/* relation dunion relation1 relation2 ?relation3 ...? */
static int relationDunionCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    return foldSetOperator(interp, objc, objv, KEL_OPT_DUNION);
}

/* relation group relation newattribute ?attr1 attr2 ...?
 * Returns the relation with the named attributes gathered into one
 * Relation-valued attribute per combination of the others. */
static int relationGroupCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 4) return Kel_WrongArgs(interp, objv, "relation newattribute ?attr1 attr2 ...?");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_RelationRef relHold(relation);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_GROUP);
    IntVecHold grouped(Kel_IntVectorNewEmpty(objc - 4));
    for (int i = 4; i < objc; ++i) {
        int offset = attrOffsetOrReport(interp, &info, relation->heading, objv[i]);
        if (offset < 0) return TCL_ERROR;
        (void)Kel_IntVectorSetAdd(grouped.get(), offset);
    }
    if (Kel_IntVectorSize(grouped.get()) == Kel_RelationDegree(relation)) {
        return reportArgList(interp, &info, KEL_ERR_TOO_MANY_ATTRS, objc, objv, 4);
    }
    const char *newName = Tcl_GetString(objv[3]);
    int clash = Kel_TupleHeadingIndexOf(relation->heading, newName);
    if (clash >= 0 && Kel_IntVectorFind(grouped.get(), clash) == Kel_IntVectorEnd(grouped.get())) {
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_DUPLICATE_ATTR, objv[3]);
    }
    for (int *g = Kel_IntVectorBegin(grouped.get()); g != Kel_IntVectorEnd(grouped.get()); ++g) {
        Kel_Attribute *attr = Kel_TupleHeadingFetch(relation->heading, *g);
        if (attr->attrType != KEL_ATTR_SCALAR &&
            Kel_TupleHeadingDepth(attr->heading) + 1 >= KEL_MAX_NESTING) {
            return Kel_ErrorInfoSetAndReport(interp, &info, KEL_ERR_HEADING_ERR,
                                             "types nested too deeply");
        }
    }
    Kel_RelationRef result(Kel_RelationGroup(relation, newName, grouped.get()));
    return setRelationResult(interp, result.get());
}

/* relation intersect relation1 relation2 ?relation3 ...? */
static int relationIntersectCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    return foldSetOperator(interp, objc, objv, KEL_OPT_INTERSECT);
}

/* relation join relation1 relation2 ?-using joinAttrs relation3 ... ? */
static int relationJoinCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    return joinFamily(interp, objc, objv, KEL_OPT_JOIN);
}

/* relation minus relation1 relation2
 * Returns the tuples of relation1 that are not in relation2. */
static int relationMinusCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 4) return Kel_WrongArgs(interp, objv, "relation1 relation2");
    Kel_Relation *r1 = Kel_RelationObjGetRelation(interp, objv[2]);
    if (r1 == nullptr) return TCL_ERROR;
    Kel_RelationRef hold1(r1);
    Kel_Relation *r2 = Kel_RelationObjGetRelation(interp, objv[3]);
    if (r2 == nullptr) return TCL_ERROR;
    Kel_RelationRef hold2(r2);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_MINUS);
    Kel_RelationRef result;
    if (appendOperatorResult(interp, &info, result, Kel_RelationMinus(r1, r2, &info)) != TCL_OK)
        return TCL_ERROR;
    return setRelationResult(interp, result.get());
}

/* relation rank relationValue ?-ascending | -descending? rankAttr newAttr
 * Returns the relation extended by an int attribute newAttr: one plus the
 * number of tuples whose rankAttr value orders strictly before (after, for
 * descending) the tuple's own, so equal values share a rank. */
static int relationRankCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 5 && objc != 6) {
        return Kel_WrongArgs(interp, objv,
                             "relationValue ?-ascending | -descending? rankAttr newAttr");
    }
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_RelationRef relHold(relation);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_RANK);
    int rankOffset = attrOffsetOrReport(interp, &info, relation->heading, objv[objc - 2]);
    if (rankOffset < 0) return TCL_ERROR;
    Kel_Attribute *rankAttr = Kel_TupleHeadingFetch(relation->heading, rankOffset);
    IntVecHold sortAttrs(Kel_IntVectorNew(1, rankOffset));
    if (checkSortable(interp, &info, relation, sortAttrs.get()) != TCL_OK) return TCL_ERROR;

    Kel_Attribute *newAttr = Kel_AttributeNewTclType(Tcl_GetString(objv[objc - 1]), "int");
    KEL_ASSERT(newAttr != nullptr);
    HeadingHold heading(Kel_TupleHeadingExtend(relation->heading, 1));
    if (Kel_TupleHeadingPushBack(heading.get(), newAttr) == Kel_TupleHeadingEnd(heading.get())) {
        Kel_AttributeDelete(newAttr);
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_DUPLICATE_ATTR, objv[objc - 1]);
    }
    int degree = Kel_RelationDegree(relation);
    Kel_RelationRef result(Kel_RelationNew(heading.release()));
    int descending = 0;
    if (objc == 6 && getOrdering(interp, objv[3], &descending) != TCL_OK) return TCL_ERROR;

    /* Sorted, tuples with equal values are neighbours: each run shares the
     * rank of its first member, one plus the number of tuples before it. */
    int cardinality = Kel_RelationCardinality(relation);
    IntVecHold order(Kel_RelationSort(relation, sortAttrs.get(), descending));
    IntVecHold ranks(Kel_IntVectorNew(cardinality, 0));
    for (int i = 0; i < cardinality; ++i) {
        int pos = Kel_IntVectorFetch(order.get(), i);
        int rank = i + 1;
        if (i > 0) {
            int prev = Kel_IntVectorFetch(order.get(), i - 1);
            if (Kel_AttributeValueCompare(
                    rankAttr, Kel_RelationFetch(relation, prev)->values[rankOffset],
                    Kel_RelationFetch(relation, pos)->values[rankOffset]) == 0) {
                rank = Kel_IntVectorFetch(ranks.get(), prev);
            }
        }
        Kel_IntVectorStore(ranks.get(), pos, rank);
    }

    Kel_RelationReserve(result.get(), cardinality);
    for (int i = 0; i < cardinality; ++i) {
        Kel_Tuple *tuple = Kel_TupleExtend(Kel_RelationFetch(relation, i), result.get()->heading);
        setTupleValue(tuple, degree, Tcl_NewIntObj(Kel_IntVectorFetch(ranks.get(), i)));
        int status = Kel_RelationPushBack(result.get(), tuple, nullptr);
        KEL_ASSERT(status != 0);
    }
    return setRelationResult(interp, result.get());
}

/* relation semijoin relation1 relation2 ?-using joinAttrs?
 * Returns the tuples of relation2 that match some tuple of relation1. */
static int relationSemijoinCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    return joinFamily(interp, objc, objv, KEL_OPT_SEMIJOIN);
}

/* relation semiminus relation1 relation2 ?-using joinAttrs?
 * Returns the tuples of relation2 that match no tuple of relation1. */
static int relationSemiminusCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    return joinFamily(interp, objc, objv, KEL_OPT_SEMIMINUS);
}

/* relation tag relation attrName ?-ascending | -descending sort-attr-list?
 *     ?-within attr-list?
 * objv[0] and objv[1] are the command and subcommand words. Sets the
 * interpreter result to a new Relation object (refCount 0) holding the
 * relation with an int attribute attrName numbering its tuples (from 0, in
 * the given order, restarting per combination of the -within values).
 * Arguments are borrowed and never changed. Fails with TCL_ERROR: Tcl's
 * wrong-args message (an option word without its list), Tcl's lookup
 * message (unknown option), "DUPLICATE_OPTION", "BAD_RANK_TYPE" (a Tuple or
 * Relation sort attribute), "UNKNOWN_ATTR", "DUPLICATE_ATTR" or the
 * operator's "-within" error, under {KEL relation tag ...}. */
static int relationTagCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    static constexpr const char *usage =
        "relation attrName ?-ascending | -descending sort-attr-list? ?-within attr-list?";
    /* Options come in pairs: an option word without its list is a wrong
     * argument count, so nothing past objv is read. */
    if (objc < 4 || objc > 8 || (objc - 4) % 2 != 0) return Kel_WrongArgs(interp, objv, usage);
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_RelationRef relHold(relation);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_TAG);
    const char *attrName = Tcl_GetString(objv[3]);

    bool haveOrdering = false;
    bool haveWithin = false;
    int descending = 0;
    IntVecHold sortAttrs;
    IntVecHold within;
    for (int i = 4; i < objc; i += 2) {
        int index;
        if (Tcl_GetIndexFromObjStruct(interp, objv[i], tagOptionTable, sizeof(tagOptionTable[0]),
                                      "tag option", 0, &index) != TCL_OK) {
            return TCL_ERROR;
        }
        TagOption option = tagOptionTable[index].option;
        if (option == TAG_WITHIN) {
            if (haveWithin)
                return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_DUPLICATE_OPTION,
                                                    objv[i]);
            haveWithin = true;
            within.reset(Kel_TupleHeadingAttrsFromObj(relation->heading, interp, objv[i + 1]));
            if (within.get() == nullptr) return TCL_ERROR;
        } else {
            if (haveOrdering)
                return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_DUPLICATE_OPTION,
                                                    objv[i]);
            haveOrdering = true;
            descending = option == TAG_DESCENDING;
            sortAttrs.reset(Kel_TupleHeadingAttrsFromObj(relation->heading, interp, objv[i + 1]));
            if (sortAttrs.get() == nullptr) return TCL_ERROR;
            if (checkSortable(interp, &info, relation, sortAttrs.get()) != TCL_OK) return TCL_ERROR;
        }
    }
    IntVecHold order(haveOrdering ? Kel_RelationSort(relation, sortAttrs.get(), descending)
                                  : identityOrder(Kel_RelationCardinality(relation)));
    Kel_Relation *tagged =
        haveWithin ? Kel_RelationTagWithin(relation, attrName, order.get(), within.get(), &info)
                   : Kel_RelationTag(relation, attrName, order.get(), &info);
    Kel_RelationRef result;
    if (appendOperatorResult(interp, &info, result, tagged) != TCL_OK) return TCL_ERROR;
    return setRelationResult(interp, result.get());
}

/* relation tclose relation
 * Returns the transitive closure of a binary relation whose two attributes
 * have one type. */
static int relationTcloseCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) return Kel_WrongArgs(interp, objv, "relation");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_RelationRef relHold(relation);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_TCLOSE);
    if (Kel_RelationDegree(relation) != 2)
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_DEGREE_TWO, objv[2]);
    if (!Kel_AttributeTypeEqual(Kel_TupleHeadingFetch(relation->heading, 0),
                                Kel_TupleHeadingFetch(relation->heading, 1))) {
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_TYPE_MISMATCH, objv[2]);
    }
    Kel_RelationRef result;
    if (appendOperatorResult(interp, &info, result, Kel_RelationTclose(relation, &info)) !=
        TCL_OK) {
        return TCL_ERROR;
    }
    return setRelationResult(interp, result.get());
}

/* relation times relation1 relation2 ?relation3 ...? */
static int relationTimesCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    return foldSetOperator(interp, objc, objv, KEL_OPT_TIMES);
}

/* The body of ungroup and unwrap: relation attribute, the nested attribute
 * flattened by flatten (the operator of opt). */
static int flattenAttribute(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], Kel_OptCode opt,
                            const char *usage,
                            Kel_Relation *(*flatten)(const Kel_Relation *, const char *,
                                                     Kel_ErrorInfo *) noexcept) noexcept {
    if (objc != 4) return Kel_WrongArgs(interp, objv, usage);
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_RelationRef relHold(relation);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, opt);
    Kel_RelationRef result;
    if (appendOperatorResult(interp, &info, result,
                             flatten(relation, Tcl_GetString(objv[3]), &info)) != TCL_OK) {
        return TCL_ERROR;
    }
    return setRelationResult(interp, result.get());
}

/* relation ungroup relation attribute
 * Returns the relation with a Relation-valued attribute flattened. */
static int relationUngroupCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    return flattenAttribute(interp, objc, objv, KEL_OPT_UNGROUP, "relation attribute",
                            Kel_RelationUngroup);
}

/* relation union relation1 relation2 ?relation3 ...? */
static int relationUnionCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    return foldSetOperator(interp, objc, objv, KEL_OPT_UNION);
}

/* relation unwrap relationValue attribute
 * Returns the relation with a Tuple-valued attribute flattened. */
static int relationUnwrapCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    return flattenAttribute(interp, objc, objv, KEL_OPT_UNWRAP, "relationValue attribute",
                            Kel_RelationUnwrap);
}

/* relation wrap relationValue newAttr ?attr attr2 ...?
 * Returns the relation with the named attributes moved into one
 * Tuple-valued attribute newAttr (last), in the order named. */
static int relationWrapCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 4) return Kel_WrongArgs(interp, objv, "relationValue newAttr ?attr attr2 ...?");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_RelationRef relHold(relation);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_WRAP);
    Kel_TupleHeading *heading = relation->heading;
    int wrapCount = objc - 4;

    /* W: the wrapped attributes in the order named; listed: their offsets. */
    HeadingHold wrapHeading(Kel_TupleHeadingNew(wrapCount));
    IntVecHold listed(Kel_IntVectorNewEmpty(wrapCount));
    for (int i = 4; i < objc; ++i) {
        int offset = attrOffsetOrReport(interp, &info, heading, objv[i]);
        if (offset < 0) return TCL_ERROR;
        Kel_Attribute **pos = Kel_TupleHeadingBegin(heading) + offset;
        if (!Kel_TupleHeadingAppend(heading, pos, pos + 1, wrapHeading.get())) {
            return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_DUPLICATE_ATTR, objv[i]);
        }
        Kel_IntVectorPushBack(listed.get(), offset);
    }
    /* R: the attributes not listed, in heading order, then newAttr. The
     * complement sorts its argument, so it gets a copy. */
    IntVecHold listedSorted(Kel_IntVectorDup(listed.get()));
    IntVecHold kept(Kel_IntVectorIndexComplement(listedSorted.get(), Kel_RelationDegree(relation)));
    int keptCount = Kel_IntVectorSize(kept.get());
    HeadingHold resultHeading(Kel_TupleHeadingNew(keptCount + 1));
    for (int *it = Kel_IntVectorBegin(kept.get()); it != Kel_IntVectorEnd(kept.get()); ++it) {
        Kel_Attribute **pos = Kel_TupleHeadingBegin(heading) + *it;
        int appended = Kel_TupleHeadingAppend(heading, pos, pos + 1, resultHeading.get());
        KEL_ASSERT(appended != 0);
    }
    if (Kel_TupleHeadingDepth(wrapHeading.get()) >= KEL_MAX_NESTING) {
        return Kel_ErrorInfoSetAndReport(interp, &info, KEL_ERR_HEADING_ERR,
                                         "types nested too deeply");
    }
    Kel_TupleHeading *w = wrapHeading.release();
    Kel_Attribute *newAttr = Kel_AttributeNewTupleType(Tcl_GetString(objv[3]), w); /* holds w */
    if (Kel_TupleHeadingPushBack(resultHeading.get(), newAttr) ==
        Kel_TupleHeadingEnd(resultHeading.get())) {
        Kel_AttributeDelete(newAttr); /* releases w with it */
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_DUPLICATE_ATTR, objv[3]);
    }

    int cardinality = Kel_RelationCardinality(relation);
    Kel_RelationRef result(Kel_RelationNew(resultHeading.release()));
    Kel_RelationReserve(result.get(), cardinality);
    for (int i = 0; i < cardinality; ++i) {
        Kel_Tuple *source = Kel_RelationFetch(relation, i);
        Kel_Tuple *outer = Kel_TupleNew(result.get()->heading);
        for (int k = 0; k < keptCount; ++k) {
            setTupleValue(outer, k, source->values[Kel_IntVectorFetch(kept.get(), k)]);
        }
        Kel_Tuple *inner = Kel_TupleNew(w);
        for (int k = 0; k < wrapCount; ++k) {
            setTupleValue(inner, k, source->values[Kel_IntVectorFetch(listed.get(), k)]);
        }
        setTupleValue(outer, keptCount, Kel_TupleObjNew(inner));
        int status = Kel_RelationPushBack(result.get(), outer, nullptr);
        KEL_ASSERT(status != 0);
    }
    return setRelationResult(interp, result.get());
}

/* =====================================================================
 * Script-driven subcommands
 *
 * Each holds the objects it evaluates (variable name, expressions,
 * scripts) and its own reference to every relation it walks, so a script
 * that rebinds or shimmers an argument neither frees what is walked nor
 * changes the result: the walk sees the value as it was at the start.
 * ===================================================================== */

/* A new heading (refCount 0): base's attributes followed by the triple
 * attributes (name, type, expr) of triples[0 .. 3*tripleCount), in order;
 * null after reporting a bad type or "DUPLICATE_ATTR" with the clashing
 * name. */
static Kel_TupleHeading *extendedHeading(Tcl_Interp *interp, Kel_ErrorInfo *info,
                                         Kel_TupleHeading *base, int tripleCount,
                                         Tcl_Obj *const triples[]) noexcept {
    HeadingHold heading(Kel_TupleHeadingExtend(base, tripleCount));
    for (int k = 0; k < tripleCount; ++k) {
        Kel_Attribute *attr =
            Kel_AttributeNewFromObjs(interp, triples[3 * k], triples[3 * k + 1], info);
        if (attr == nullptr) return nullptr;
        if (Kel_TupleHeadingPushBack(heading.get(), attr) == Kel_TupleHeadingEnd(heading.get())) {
            Kel_AttributeDelete(attr);
            Kel_ErrorInfoSetAndReportObj(interp, info, KEL_ERR_DUPLICATE_ATTR, triples[3 * k]);
            return nullptr;
        }
    }
    return heading.release();
}

/* Evaluates each triple's expression and stores its value, converted to
 * the attribute's type, in the slots of tuple from firstNew on. TCL_OK, or
 * TCL_ERROR with Tcl's or the conversion's error. */
static int evalTriples(Tcl_Interp *interp, Kel_TupleHeading *heading, int firstNew,
                       Tcl_Obj *const triples[], int tripleCount, Kel_Tuple *tuple,
                       Kel_ErrorInfo *info) noexcept {
    for (int k = 0; k < tripleCount; ++k) {
        Tcl_Obj *valueObj;
        if (Tcl_ExprObj(interp, triples[3 * k + 2], &valueObj) != TCL_OK) return TCL_ERROR;
        Kel_ObjRef valueHold(valueObj);
        Tcl_DecrRefCount(valueObj); /* Tcl_ExprObj's reference; valueHold keeps it alive */
        Kel_Attribute *attr = Kel_TupleHeadingFetch(heading, firstNew + k);
        Tcl_Obj *converted = Kel_AttributeConvertValueToType(interp, attr, valueObj, info);
        if (converted == nullptr) return TCL_ERROR;
        setTupleValue(tuple, firstNew + k, converted);
    }
    return TCL_OK;
}

/* relation extend relationValue tupleVarName ?attr1 type1 expr1 ... attrN typeN exprN?
 * Returns the relation extended by one attribute per triple, its value
 * computed by the expression with tupleVarName holding the tuple. */
static int relationExtendCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 4) {
        return Kel_WrongArgs(
            interp, objv, "relationValue tupleVarName ?attr1 type1 expr1 ... attrN typeN exprN?");
    }
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_RelationRef relHold(relation);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_EXTEND);
    if ((objc - 4) % 3 != 0)
        return reportArgList(interp, &info, KEL_ERR_BAD_TRIPLE_LIST, objc, objv, 4);
    int tripleCount = (objc - 4) / 3;
    Kel_TupleHeading *heading =
        extendedHeading(interp, &info, relation->heading, tripleCount, objv + 4);
    if (heading == nullptr) return TCL_ERROR;
    /* Held while the native path may build and drop a relation over it. */
    Kel_TupleHeadingRef heldHeading(heading);
    Kel_RelationRef result(
        Kel_NativeExtend(interp, relation, heading, objv[3], objv + 4, tripleCount));
    if (result.get() != nullptr) return setRelationResult(interp, result.get());
    result.reset(Kel_RelationNew(heading));

    Kel_ObjRef varHold(objv[3]);
    Kel_ObjRef relObjHold(objv[2]);
    for (int k = 0; k < tripleCount; ++k) Tcl_IncrRefCount(objv[4 + 3 * k + 2]);
    Kel_OnExit releaseExprs([objv, tripleCount] {
        for (int k = 0; k < tripleCount; ++k) Tcl_DecrRefCount(objv[4 + 3 * k + 2]);
    });
    Kel_OnExit unsetVar([interp, objv] { unsetVarObj(interp, objv[3]); });

    int degree = Kel_RelationDegree(relation);
    int cardinality = Kel_RelationCardinality(relation);
    Kel_RelationReserve(result.get(), cardinality);
    for (int i = 0; i < cardinality; ++i) {
        Kel_Tuple *source = Kel_RelationFetch(relation, i);
        if (setVarObj(interp, objv[3], Kel_TupleObjNew(source)) != TCL_OK) return TCL_ERROR;
        Kel_Tuple *tuple = Kel_TupleExtend(source, heading);
        if (evalTriples(interp, heading, degree, objv + 4, tripleCount, tuple, &info) != TCL_OK) {
            Kel_TupleDelete(tuple);
            return TCL_ERROR;
        }
        int status = Kel_RelationPushBack(result.get(), tuple, nullptr);
        KEL_ASSERT(status != 0);
    }
    unsetVar.dismiss();
    unsetVarObj(interp, objv[3]);
    return setRelationResult(interp, result.get());
}

/* relation foreach tupleVarName relationValue ?-ascending | -descending? ?attr-list? script
 * Runs script once per tuple, with tupleVarName holding a relation of just
 * that tuple; break and continue work as in Tcl's loops. */
static int relationForeachCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 5 || objc > 7) {
        return Kel_WrongArgs(
            interp, objv,
            "tupleVarName relationValue ?-ascending | -descending? ?attr-list?script");
    }
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[3]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_RelationRef relHold(relation);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_FOREACH);
    IntVecHold order;
    if (objc == 5) {
        order.reset(identityOrder(Kel_RelationCardinality(relation)));
    } else {
        int descending = 0;
        if (objc == 7 && getOrdering(interp, objv[4], &descending) != TCL_OK) return TCL_ERROR;
        order.reset(sortedOrder(interp, &info, relation, objv[objc - 2], descending));
        if (order.get() == nullptr) return TCL_ERROR;
    }
    Tcl_Obj *varObj = objv[2];
    Tcl_Obj *scriptObj = objv[objc - 1];
    Kel_ObjRef varHold(varObj);
    Kel_ObjRef relObjHold(objv[3]);
    Kel_ObjRef scriptHold(scriptObj);
    Tcl_ResetResult(interp);

    int code = TCL_OK;
    int count = Kel_IntVectorSize(order.get());
    for (int i = 0; i < count; ++i) {
        Kel_Relation *one = Kel_RelationNew(relation->heading);
        Kel_Tuple *tuple = Kel_RelationFetch(relation, Kel_IntVectorFetch(order.get(), i));
        int status = Kel_RelationPushBack(one, tuple, nullptr);
        KEL_ASSERT(status != 0);
        if (setVarObj(interp, varObj, Kel_RelationObjNew(one)) != TCL_OK) {
            code = TCL_ERROR;
            break;
        }
        code = Tcl_EvalObjEx(interp, scriptObj, 0);
        if (code == TCL_OK || code == TCL_CONTINUE) {
            code = TCL_OK;
            continue;
        }
        if (code == TCL_BREAK) {
            code = TCL_OK;
        } else if (code == TCL_ERROR) {
            char line[64];
            std::snprintf(line, sizeof(line), "\n    (\"relation foreach\" body line %d)",
                          Tcl_GetErrorLine(interp));
            Tcl_AddObjErrorInfo(interp, line, -1);
        }
        break;
    }
    if (count > 0) unsetVarObj(interp, varObj);
    return code;
}

/* The native path of restrict and restrictwith (kel_predicate): TCL_OK
 * with the result set and the variables left as the Tcl path leaves them,
 * or TCL_CONTINUE when it does not apply and the Tcl path must run. */
static int nativeRestrict(Tcl_Interp *interp, Kel_Relation *relation, Tcl_Obj *exprObj,
                          Tcl_Obj *tupleVarObj) noexcept {
    Kel_Predicate *pred = Kel_PredicateNew(interp, relation->heading, exprObj, tupleVarObj);
    if (pred == nullptr) return TCL_CONTINUE;
    Kel_RelationRef result(Kel_PredicateFilter(pred, relation));
    if (result.get() != nullptr) Kel_PredicateUnsetVars(interp, pred);
    Kel_PredicateDelete(pred);
    if (result.get() == nullptr) return TCL_CONTINUE;
    return setRelationResult(interp, result.get());
}

/* relation restrict relValue tupleVarName expr
 * Returns the tuples for which expr, with tupleVarName holding the tuple,
 * is true. */
static int relationRestrictCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 5) return Kel_WrongArgs(interp, objv, "relValue tupleVarName expr");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_RelationRef relHold(relation);
    int code = nativeRestrict(interp, relation, objv[4], objv[3]);
    if (code != TCL_CONTINUE) return code;
    Kel_RelationRef result(Kel_RelationNew(relation->heading));
    Kel_ObjRef relObjHold(objv[2]);
    Kel_ObjRef varHold(objv[3]);
    Kel_ObjRef exprHold(objv[4]);
    Kel_OnExit unsetVar([interp, objv] { unsetVarObj(interp, objv[3]); });

    int cardinality = Kel_RelationCardinality(relation);
    for (int i = 0; i < cardinality; ++i) {
        Kel_Tuple *tuple = Kel_RelationFetch(relation, i);
        if (setVarObj(interp, objv[3], Kel_TupleObjNew(tuple)) != TCL_OK) return TCL_ERROR;
        int truth;
        if (Tcl_ExprBooleanObj(interp, objv[4], &truth) != TCL_OK) return TCL_ERROR;
        if (truth) {
            int status = Kel_RelationPushBack(result.get(), tuple, nullptr);
            KEL_ASSERT(status != 0);
        }
    }
    unsetVar.dismiss();
    unsetVarObj(interp, objv[3]);
    return setRelationResult(interp, result.get());
}

/* relation restrictwith relValue expr
 * Returns the tuples for which expr is true, with one variable per
 * attribute, named like it, holding the tuple's value. */
static int relationRestrictwithCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 4) return Kel_WrongArgs(interp, objv, "relValue expr");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_RelationRef relHold(relation);
    int code = nativeRestrict(interp, relation, objv[3], nullptr);
    if (code != TCL_CONTINUE) return code;
    Kel_RelationRef result(Kel_RelationNew(relation->heading));
    Kel_ObjRef relObjHold(objv[2]);
    Kel_ObjRef exprHold(objv[3]);
    Kel_TupleHeading *heading = relation->heading;
    Kel_OnExit unsetVars([interp, heading] {
        for (Kel_Attribute **it = Kel_TupleHeadingBegin(heading);
             it != Kel_TupleHeadingEnd(heading); ++it) {
            Tcl_UnsetVar2(interp, (*it)->name, nullptr, 0);
        }
    });

    int degree = Kel_RelationDegree(relation);
    int cardinality = Kel_RelationCardinality(relation);
    for (int i = 0; i < cardinality; ++i) {
        Kel_Tuple *tuple = Kel_RelationFetch(relation, i);
        for (int a = 0; a < degree; ++a) {
            if (Tcl_SetVar2Ex(interp, Kel_TupleHeadingFetch(heading, a)->name, nullptr,
                              tuple->values[a], TCL_LEAVE_ERR_MSG) == nullptr) {
                return TCL_ERROR;
            }
        }
        int truth;
        if (Tcl_ExprBooleanObj(interp, objv[3], &truth) != TCL_OK) return TCL_ERROR;
        if (truth) {
            int status = Kel_RelationPushBack(result.get(), tuple, nullptr);
            KEL_ASSERT(status != 0);
        }
    }
    return setRelationResult(interp, result.get());
}

/* The shared loop of summarize and summarizeby: map pairs per's attributes
 * with relation's; the result over heading holds, per tuple of per, its
 * values followed by the triples' values computed with varNameObj holding
 * the relation of the matching tuples. Sets the interpreter result. */
static int summarizeGroups(Tcl_Interp *interp, Kel_Relation *relation, Kel_Relation *per,
                           Kel_TupleHeading *heading, const Kel_IntVector *starts,
                           const Kel_IntVector *matches, Tcl_Obj *varNameObj,
                           Tcl_Obj *const triples[], int tripleCount, Kel_ErrorInfo *info) noexcept;

static int summarizeCore(Tcl_Interp *interp, Kel_Relation *relation, Kel_Relation *per,
                         Kel_TupleHeading *heading, Kel_JoinMap *map, Tcl_Obj *varNameObj,
                         Tcl_Obj *const triples[], int tripleCount, Kel_ErrorInfo *info) noexcept {
    HeadingHold headingHold(heading);
    if (!Kel_RelationFindJoinTuples(per, relation, map)) {
        return Kel_ErrorInfoSetAndReport(interp, info, KEL_ERR_INTERNAL_ERROR,
                                         "too many matching tuples");
    }

    /* Bucket the matches by per position in one pass (a counting sort that
     * keeps the pairs' order), instead of scanning all pairs per tuple. */
    int perCount = Kel_RelationCardinality(per);
    IntVecHold counts(Kel_IntVectorNew(perCount, 0));
    int pairCount = Kel_JoinMapCountTupleMatches(map, 0, counts.get());
    IntVecHold starts(Kel_IntVectorNew(perCount + 1, 0));
    for (int k = 0; k < perCount; ++k) {
        Kel_IntVectorStore(
            starts.get(), k + 1,
            Kel_IntVectorFetch(starts.get(), k) + Kel_IntVectorFetch(counts.get(), k));
    }
    IntVecHold fill(Kel_IntVectorDup(starts.get()));
    IntVecHold matches(Kel_IntVectorNew(pairCount, 0));
    for (Kel_JoinMapElement *it = Kel_JoinMapTupleBegin(map); it != Kel_JoinMapTupleEnd(map);
         ++it) {
        int slot = Kel_IntVectorFetch(fill.get(), it->m[0]);
        Kel_IntVectorStore(matches.get(), slot, it->m[1]);
        Kel_IntVectorStore(fill.get(), it->m[0], slot + 1);
    }
    return summarizeGroups(interp, relation, per, headingHold.release(), starts.get(),
                           matches.get(), varNameObj, triples, tripleCount, info);
}

/* The evaluation loop of summarize and summarizeby: per tuple k, the
 * group of relation's tuples at matches[starts[k] .. starts[k + 1]) (in
 * relation order) goes into varNameObj, and the result over heading (taken
 * over) receives per tuple k's values followed by the triples' values.
 * Sets the interpreter result. */
static int summarizeGroups(Tcl_Interp *interp, Kel_Relation *relation, Kel_Relation *per,
                           Kel_TupleHeading *heading, const Kel_IntVector *starts,
                           const Kel_IntVector *matches, Tcl_Obj *varNameObj,
                           Tcl_Obj *const triples[], int tripleCount,
                           Kel_ErrorInfo *info) noexcept {
    /* Held while the native path may build and drop a relation over it. */
    Kel_TupleHeadingRef heldHeading(heading);
    Kel_RelationRef result(Kel_NativeSummarize(interp, relation, per, heading, starts, matches,
                                               varNameObj, triples, tripleCount));
    if (result.get() != nullptr) return setRelationResult(interp, result.get());
    result.reset(Kel_RelationNewDistinct(heading));
    int perCount = Kel_RelationCardinality(per);
    Kel_ObjRef varHold(varNameObj);
    for (int k = 0; k < tripleCount; ++k) Tcl_IncrRefCount(triples[3 * k + 2]);
    Kel_OnExit releaseExprs([triples, tripleCount] {
        for (int k = 0; k < tripleCount; ++k) Tcl_DecrRefCount(triples[3 * k + 2]);
    });
    Kel_OnExit unsetVar([interp, varNameObj] { unsetVarObj(interp, varNameObj); });

    int perDegree = Kel_RelationDegree(per);
    Kel_RelationReserve(result.get(), perCount);
    for (int k = 0; k < perCount; ++k) {
        int first = Kel_IntVectorFetch(starts, k);
        int last = Kel_IntVectorFetch(starts, k + 1);
        IntVecHold positions(Kel_IntVectorNewEmpty(last - first));
        for (int j = first; j < last; ++j)
            Kel_IntVectorPushBack(positions.get(), Kel_IntVectorFetch(matches, j));
        Kel_Relation *group = Kel_RelationSubsetByIndex(relation, positions.get());
        if (setVarObj(interp, varNameObj, Kel_RelationObjNew(group)) != TCL_OK) return TCL_ERROR;

        Kel_Tuple *perTuple = Kel_RelationFetch(per, k);
        Kel_Tuple *tuple = Kel_TupleNew(heading);
        Kel_TupleCopyValues(perTuple->values, perTuple->values + perDegree, tuple->values);
        if (evalTriples(interp, heading, perDegree, triples, tripleCount, tuple, info) != TCL_OK) {
            Kel_TupleDelete(tuple);
            return TCL_ERROR;
        }
        /* Distinct per tuples make distinct result tuples. */
        Kel_RelationPushBackDistinct(result.get(), tuple);
    }
    unsetVar.dismiss();
    unsetVarObj(interp, varNameObj);
    return setRelationResult(interp, result.get());
}

/* relation summarize relationValue perRelation relationVarName ?attr1 type1 expr1 ...?
 * Returns perRelation extended by one attribute per triple, computed with
 * relationVarName holding the tuples of relationValue that match the per
 * tuple. */
static int relationSummarizeCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 5) return Kel_WrongArgs(interp, objv, summarizeUsage);
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_RelationRef relHold(relation);
    Kel_Relation *per = Kel_RelationObjGetRelation(interp, objv[3]);
    if (per == nullptr) return TCL_ERROR;
    Kel_RelationRef perHold(per);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_SUMMARIZE);
    JoinMapHold map(Kel_JoinMapNew(Kel_RelationDegree(per), 0));
    if (Kel_TupleHeadingCommonAttributes(per->heading, relation->heading, map.get()) !=
        Kel_RelationDegree(per)) {
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_NOT_A_PROJECTION, objv[3]);
    }
    if ((objc - 5) % 3 != 0)
        return reportArgList(interp, &info, KEL_ERR_BAD_TRIPLE_LIST, objc, objv, 5);
    int tripleCount = (objc - 5) / 3;
    HeadingHold heading(extendedHeading(interp, &info, per->heading, tripleCount, objv + 5));
    if (heading.get() == nullptr) return TCL_ERROR;
    Kel_ObjRef relObjHold(objv[2]);
    Kel_ObjRef perObjHold(objv[3]);
    return summarizeCore(interp, relation, per, heading.release(), map.get(), objv[4], objv + 5,
                         tripleCount, &info);
}

/* relation summarizeby relationValue attrList relationVarName ?attr1 type1 expr1 ...?
 * As summarize, with the projection of relationValue onto attrList (in
 * list order) as the per relation. */
static int relationSummarizebyCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 5) return Kel_WrongArgs(interp, objv, summarizeUsage);
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_RelationRef relHold(relation);
    Kel_ObjRef attrListHold(objv[3]);
    int attrc;
    Tcl_Obj **attrv;
    if (Kel_ListObjGetElements(interp, objv[3], &attrc, &attrv) != TCL_OK) return TCL_ERROR;
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_SUMMARIZEBY);
    if ((objc - 5) % 3 != 0)
        return reportArgList(interp, &info, KEL_ERR_BAD_TRIPLE_LIST, objc, objv, 5);
    int tripleCount = (objc - 5) / 3;
    if (attrc > INT_MAX - tripleCount) {
        return Kel_ReportTooManyElements(interp, static_cast<long long>(attrc) + tripleCount);
    }

    HeadingHold heading(Kel_TupleHeadingNew(attrc + tripleCount));
    JoinMapHold map(Kel_JoinMapNew(attrc, 0));
    IntVecHold offsets(Kel_IntVectorNewEmpty(attrc));
    for (int i = 0; i < attrc; ++i) {
        int offset = attrOffsetOrReport(interp, &info, relation->heading, attrv[i]);
        if (offset < 0) return TCL_ERROR;
        Kel_Attribute **pos = Kel_TupleHeadingBegin(relation->heading) + offset;
        if (!Kel_TupleHeadingAppend(relation->heading, pos, pos + 1, heading.get())) {
            return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_DUPLICATE_ATTR, attrv[i]);
        }
        (void)Kel_JoinMapAddAttrMapping(map.get(), i, offset);
        Kel_IntVectorPushBack(offsets.get(), offset);
    }
    for (int k = 0; k < tripleCount; ++k) {
        Kel_Attribute *attr =
            Kel_AttributeNewFromObjs(interp, objv[5 + 3 * k], objv[6 + 3 * k], &info);
        if (attr == nullptr) return TCL_ERROR;
        if (Kel_TupleHeadingPushBack(heading.get(), attr) == Kel_TupleHeadingEnd(heading.get())) {
            Kel_AttributeDelete(attr);
            return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_DUPLICATE_ATTR,
                                                objv[5 + 3 * k]);
        }
    }
    /* The per relation: each distinct combination of the listed values
     * once, in order of first occurrence. */
    IntVecHold perAttrs(Kel_JoinMapGetAttr(map.get(), 1));
    Kel_ObjRef relObjHold(objv[2]);
    if (!kelFastPaths.onePassSummarize) {
        Kel_RelationRef per(Kel_RelationProject(relation, perAttrs.get()));
        return summarizeCore(interp, relation, per.get(), heading.release(), map.get(), objv[4],
                             objv + 5, tripleCount, &info);
    }
    /* One hash pass groups the tuples (kel_relationalg). */
    Kel_IntVector *startsRaw = nullptr;
    Kel_IntVector *matchesRaw = nullptr;
    Kel_RelationRef per(Kel_RelationGroupBy(relation, perAttrs.get(), &startsRaw, &matchesRaw));
    IntVecHold starts(startsRaw);
    IntVecHold matches(matchesRaw);
    return summarizeGroups(interp, relation, per.get(), heading.release(), starts.get(),
                           matches.get(), objv[4], objv + 5, tripleCount, &info);
}

/* relation update relationValue tupleVarName expr script
 * Returns the relation in which each tuple for which expr is true is
 * replaced by the tuple that script returns (tupleVarName holding the
 * tuple); tuples that become equal are merged. break ends the update,
 * keeping only the tuples placed before. */
static int relationUpdateCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 6) return Kel_WrongArgs(interp, objv, "relationValue tupleVarName expr script");
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    Kel_RelationRef relHold(relation);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_UPDATE);
    Kel_ObjRef relObjHold(objv[2]);
    Kel_ObjRef varHold(objv[3]);
    Kel_ObjRef exprHold(objv[4]);
    Kel_ObjRef scriptHold(objv[5]);
    Kel_RelationRef result(Kel_RelationNew(relation->heading));

    /* The selection may be native: every tuple's truth is known before any
     * script runs (or the whole call takes the Tcl path), and after each
     * script the frame is checked again; once the check fails, the rest of
     * the walk evaluates the expression through Tcl. A tuple not selected
     * then needs no variable: nothing reads it before the next set. */
    IntVecHold selected;
    Kel_Predicate *pred = Kel_PredicateNew(interp, relation->heading, objv[4], objv[3]);
    Kel_OnExit dropPred([&pred] { Kel_PredicateDelete(pred); });
    if (pred != nullptr) {
        selected.reset(Kel_PredicateSelect(pred, relation));
        if (selected.get() == nullptr) {
            Kel_PredicateDelete(pred);
            pred = nullptr;
        }
    }
    int nextSelected = 0;
    int scriptRan = 0;

    int code = TCL_OK;
    int cardinality = Kel_RelationCardinality(relation);
    Kel_RelationReserve(result.get(), cardinality);
    for (int i = 0; i < cardinality; ++i) {
        Kel_Tuple *tuple = Kel_RelationFetch(relation, i);
        if (pred != nullptr && scriptRan) {
            scriptRan = 0;
            if (!Kel_PredicateStillValid(interp, pred)) {
                Kel_PredicateDelete(pred);
                pred = nullptr;
            }
        }
        int truth;
        if (pred != nullptr) {
            truth = nextSelected < Kel_IntVectorSize(selected.get()) &&
                    Kel_IntVectorFetch(selected.get(), nextSelected) == i;
            if (truth) ++nextSelected;
            if (truth && setVarObj(interp, objv[3], Kel_TupleObjNew(tuple)) != TCL_OK) {
                code = TCL_ERROR;
                break;
            }
        } else {
            if (setVarObj(interp, objv[3], Kel_TupleObjNew(tuple)) != TCL_OK) {
                code = TCL_ERROR;
                break;
            }
            if (Tcl_ExprBooleanObj(interp, objv[4], &truth) != TCL_OK) {
                code = TCL_ERROR;
                break;
            }
        }
        if (!truth) {
            /* May equal an updated tuple placed before: merged as a set. */
            (void)Kel_RelationPushBack(result.get(), tuple, nullptr);
            continue;
        }
        code = Tcl_EvalObjEx(interp, objv[5], 0);
        scriptRan = 1;
        if (code == TCL_ERROR) {
            char line[80];
            std::snprintf(line, sizeof(line), "\n    (\"in ::kel::relation update\" body line %d)",
                          Tcl_GetErrorLine(interp));
            Tcl_AddObjErrorInfo(interp, line, -1);
            break;
        }
        if (code == TCL_BREAK) {
            code = TCL_OK;
            break;
        }
        Kel_ObjRef newObj(Tcl_GetObjResult(interp));
        if (Tcl_ConvertToType(interp, newObj.get(), &Kel_TupleObjType) != TCL_OK) {
            code = TCL_ERROR;
            break;
        }
        Kel_Tuple *newTuple = Kel_TupleObjTuple(newObj.get());
        if (!Kel_TupleHeadingEqual(newTuple->heading, relation->heading)) {
            code = Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_HEADING_NOT_EQUAL,
                                                newObj.get());
            break;
        }
        /* newObj keeps the tuple alive if it is refused as a repeat. */
        IntVecHold orderMap(Kel_TupleHeadingNewOrderMap(relation->heading, newTuple->heading));
        (void)Kel_RelationPushBack(result.get(), newTuple, orderMap.get());
    }
    unsetVarObj(interp, objv[3]);
    if (code != TCL_OK) return code;
    return setRelationResult(interp, result.get());
}
