/*
 * kel_tuplecmd.cpp -- The ::kel::tuple command and its subcommands.
 *
 * Every subcommand treats its tuple arguments as immutable values: changes
 * are made on copies (Kel_TupleShallowCopy for values, Kel_TupleDup for
 * headings) or on new tuples, and subcommands that change nothing return
 * the very argument object. Handlers that do anything with other objects
 * after taking a tuple from an argument hold the tuple (Kel_TupleRef):
 * converting another argument (to a "list" value, say) may shimmer that
 * very object and would free the tuple.
 */
#include "kel_tuplecmd.h"

#include <iterator>

#include "kel_cmd.h"
#include "kel_relation.h"
#include "kel_relationobj.h"
#include "kel_tupleobj.h"

/* The subcommands of ::kel::tuple, alphabetical: X(word, handler). The
 * handlers' prototypes and the dispatch table are made from this list. */
#define KEL_TUPLE_SUBCOMMANDS(X) \
    X("assign", tupleAssignCmd) \
    X("attributes", tupleAttributesCmd) \
    X("create", tupleCreateCmd) \
    X("degree", tupleDegreeCmd) \
    X("eliminate", tupleEliminateCmd) \
    X("equal", tupleEqualCmd) \
    X("extend", tupleExtendCmd) \
    X("extract", tupleExtractCmd) \
    X("get", tupleGetCmd) \
    X("heading", tupleHeadingCmd) \
    X("project", tupleProjectCmd) \
    X("relation", tupleRelationCmd) \
    X("rename", tupleRenameCmd) \
    X("unwrap", tupleUnwrapCmd) \
    X("update", tupleUpdateCmd) \
    X("wrap", tupleWrapCmd)

#define KEL_X(word, proc) \
    static int proc(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;
KEL_TUPLE_SUBCOMMANDS(KEL_X)
#undef KEL_X

static Kel_Tuple *tupleArg(Tcl_Interp *interp, Tcl_Obj *obj) noexcept;

static constexpr Kel_CmdDispatchEntry tupleCmdTable[] = {
// clang-format off
#define KEL_X(word, proc) {word, proc},
    KEL_TUPLE_SUBCOMMANDS(KEL_X)
#undef KEL_X
    {nullptr, nullptr},
    // clang-format on
};
static_assert(kelTableIsSorted(tupleCmdTable), "tuple subcommands must be alphabetical");

int tupleCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    int index = Kel_CmdLookup(interp, objc, objv, tupleCmdTable);
    if (index < 0) return TCL_ERROR;
    int code = tupleCmdTable[index].proc(interp, objc, objv);
    if (code == TCL_ERROR) Kel_ErrorCodeOwn(interp, "tuple", tupleCmdTable[index].name);
    return code;
}

/* tuple assign tupleValue ?attrName | attr-var-pair ... ?
 * Sets variables from attributes; returns the number of variables set. */
static int tupleAssignCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 3) {
        return Kel_WrongArgs(interp, objv, "tupleValue ?attrName | attr-var-pair ... ?");
    }
    Kel_Tuple *tuple = tupleArg(interp, objv[2]);
    if (tuple == nullptr) return TCL_ERROR;
    Kel_TupleRef heldTuple(tuple);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_ASSIGN);
    return Kel_TupleAssignToVars(tuple, interp, objc - 3, objv + 3, &info);
}

/* tuple attributes tupleValue
 * Returns the attribute names in heading order. */
static int tupleAttributesCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) {
        return Kel_WrongArgs(interp, objv, "tupleValue");
    }
    Kel_Tuple *tuple = tupleArg(interp, objv[2]);
    if (tuple == nullptr) return TCL_ERROR;
    Kel_TupleRef heldTuple(tuple);
    Tcl_Obj *listObj = Tcl_NewListObj(0, nullptr);
    for (Kel_Attribute **p = Kel_TupleHeadingBegin(tuple->heading);
         p != Kel_TupleHeadingEnd(tuple->heading); ++p) {
        Tcl_ListObjAppendElement(nullptr, listObj, Tcl_NewStringObj((*p)->name, -1));
    }
    Tcl_SetObjResult(interp, listObj);
    return TCL_OK;
}

/* tuple create heading name-value-list
 * Returns a new tuple; the pairs may come in any order. */
static int tupleCreateCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 4) {
        return Kel_WrongArgs(interp, objv, "heading name-value-list");
    }
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_CREATE);
    Kel_TupleHeading *heading = Kel_TupleHeadingNewFromObj(interp, objv[2], &info);
    if (heading == nullptr) return TCL_ERROR;
    Kel_Tuple *tuple = Kel_TupleNew(heading);
    if (Kel_TupleSetFromObj(tuple, interp, objv[3], &info) != TCL_OK) {
        Kel_TupleDelete(tuple);  // the heading goes with it
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Kel_TupleObjNew(tuple));
    return TCL_OK;
}

/* tuple degree tupleValue
 * Returns the number of attributes. */
static int tupleDegreeCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) {
        return Kel_WrongArgs(interp, objv, "tupleValue");
    }
    Kel_Tuple *tuple = tupleArg(interp, objv[2]);
    if (tuple == nullptr) return TCL_ERROR;
    Tcl_SetObjResult(interp, Tcl_NewIntObj(Kel_TupleDegree(tuple)));
    return TCL_OK;
}

/* tuple eliminate tupleValue ?attr? ...
 * Returns the tuple without the named attributes (the argument itself when
 * none is named); repeated names are ignored. */
static int tupleEliminateCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 3) {
        return Kel_WrongArgs(interp, objv, "tupleValue ?attr? ...");
    }
    Kel_Tuple *tuple = tupleArg(interp, objv[2]);
    if (tuple == nullptr) return TCL_ERROR;
    if (objc == 3) {
        Tcl_SetObjResult(interp, objv[2]);
        return TCL_OK;
    }
    Kel_TupleRef heldTuple(tuple);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_ELIMINATE);
    Kel_IntVector *offsets = Kel_IntVectorNewEmpty(objc - 3);
    Kel_OnExit dropOffsets([offsets] { Kel_IntVectorDelete(offsets); });
    for (int i = 3; i < objc; ++i) {
        int offset = Kel_TupleHeadingIndexOf(tuple->heading, Tcl_GetString(objv[i]));
        if (offset < 0)
            return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_UNKNOWN_ATTR, objv[i]);
        Kel_IntVectorSetAdd(offsets, offset);
    }
    Kel_IntVector *keep = Kel_IntVectorIndexComplement(offsets, Kel_TupleDegree(tuple));
    Kel_OnExit dropKeep([keep] { Kel_IntVectorDelete(keep); });
    Kel_TupleHeading *heading = Kel_TupleHeadingSubset(tuple->heading, keep);
    Tcl_SetObjResult(interp, Kel_TupleObjNew(Kel_TupleSubset(tuple, heading, keep)));
    return TCL_OK;
}

/* tuple equal tuple1 tuple2
 * Returns 1 when the tuples are equal (attribute order ignored, values
 * compared by type), else 0. */
static int tupleEqualCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 4) {
        return Kel_WrongArgs(interp, objv, "tuple1 tuple2");
    }
    Kel_Tuple *t1 = tupleArg(interp, objv[2]);
    if (t1 == nullptr) return TCL_ERROR;
    Kel_TupleRef heldT1(t1);
    Kel_Tuple *t2 = tupleArg(interp, objv[3]);
    if (t2 == nullptr) return TCL_ERROR;
    Kel_TupleRef heldT2(t2);
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(Kel_TupleEqual(t1, t2)));
    return TCL_OK;
}

/* tuple extend tupleValue ?name type value ... ?
 * Returns the tuple with the new attributes after the old ones, in the
 * order given (the argument itself when none is given). */
static int tupleExtendCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 3 || (objc - 3) % 3 != 0) {
        return Kel_WrongArgs(interp, objv, "tupleValue ?name type value ... ?");
    }
    Kel_Tuple *tuple = tupleArg(interp, objv[2]);
    if (tuple == nullptr) return TCL_ERROR;
    if (objc == 3) {
        Tcl_SetObjResult(interp, objv[2]);
        return TCL_OK;
    }
    Kel_TupleRef heldTuple(tuple);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_EXTEND);
    Kel_TupleHeading *heading = Kel_TupleHeadingExtend(tuple->heading, (objc - 3) / 3);
    Kel_Tuple *extended = Kel_TupleExtend(tuple, heading);
    Kel_OnExit dropExtended([extended] { Kel_TupleDelete(extended); });
    for (int i = 3; i < objc; i += 3) {
        Kel_Attribute *attr = Kel_AttributeNewFromObjs(interp, objv[i], objv[i + 1], &info);
        if (attr == nullptr) return TCL_ERROR;  // reported
        Kel_Attribute **pos = Kel_TupleHeadingPushBack(heading, attr);
        if (pos == Kel_TupleHeadingEnd(heading)) {
            Kel_AttributeDelete(attr);
            return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_DUPLICATE_ATTR, objv[i]);
        }
        // The value is checked without the interpreter, so a refusal is
        // always this system's message, never Tcl's conversion text.
        Tcl_Obj *value = Kel_AttributeConvertValueToType(nullptr, attr, objv[i + 2], &info);
        if (value == nullptr) {
            Kel_AttributeSetBadValue(&info, attr, objv[i + 2]);
            Kel_ErrorInfoReport(interp, &info);
            return TCL_ERROR;
        }
        Kel_TupleCopyValues(&value, &value + 1,
                            &extended->values[pos - Kel_TupleHeadingBegin(heading)]);
    }
    dropExtended.dismiss();
    Tcl_SetObjResult(interp, Kel_TupleObjNew(extended));
    return TCL_OK;
}

/* tuple extract tupleValue attr ?...?
 * Returns the value object of one attribute itself, or a list of the
 * values of several, in the order named (names may repeat). */
static int tupleExtractCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 4) {
        return Kel_WrongArgs(interp, objv, "tupleValue attr ?...?");
    }
    Kel_Tuple *tuple = tupleArg(interp, objv[2]);
    if (tuple == nullptr) return TCL_ERROR;
    Kel_TupleRef heldTuple(tuple);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_EXTRACT);
    Tcl_Obj *listObj = objc > 4 ? Tcl_NewListObj(0, nullptr) : nullptr;
    Kel_ObjRef holdList(listObj);  // frees the list on an error
    for (int i = 3; i < objc; ++i) {
        int offset = Kel_TupleHeadingIndexOf(tuple->heading, Tcl_GetString(objv[i]));
        if (offset < 0)
            return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_UNKNOWN_ATTR, objv[i]);
        if (listObj == nullptr) {
            Tcl_SetObjResult(interp, tuple->values[offset]);
            return TCL_OK;
        }
        Tcl_ListObjAppendElement(nullptr, listObj, tuple->values[offset]);
    }
    Tcl_SetObjResult(interp, listObj);
    return TCL_OK;
}

/* tuple get tupleValue
 * Returns the name-value list in heading order. */
static int tupleGetCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) {
        return Kel_WrongArgs(interp, objv, "tupleValue");
    }
    Kel_Tuple *tuple = tupleArg(interp, objv[2]);
    if (tuple == nullptr) return TCL_ERROR;
    Kel_TupleRef heldTuple(tuple);
    int degree = Kel_TupleDegree(tuple);
    Tcl_Obj *listObj = Tcl_NewListObj(0, nullptr);
    for (int i = 0; i < degree; ++i) {
        Tcl_ListObjAppendElement(
            nullptr, listObj, Tcl_NewStringObj(Kel_TupleHeadingFetch(tuple->heading, i)->name, -1));
        Tcl_ListObjAppendElement(nullptr, listObj, tuple->values[i]);
    }
    Tcl_SetObjResult(interp, listObj);
    return TCL_OK;
}

/* tuple heading tupleValue
 * Returns the heading text (no enclosing braces). */
static int tupleHeadingCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) {
        return Kel_WrongArgs(interp, objv, "tupleValue");
    }
    Kel_Tuple *tuple = tupleArg(interp, objv[2]);
    if (tuple == nullptr) return TCL_ERROR;
    char *text = Kel_TupleHeadingStringOf(tuple->heading);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(text, -1));
    Kel_Free(text);
    return TCL_OK;
}

/* tuple project tupleValue ?attr? ...
 * Returns the tuple of the named attributes, in the order first named;
 * repeats are ignored; no names give the tuple of degree 0. */
static int tupleProjectCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 3) {
        return Kel_WrongArgs(interp, objv, "tupleValue ?attr? ...");
    }
    Kel_Tuple *tuple = tupleArg(interp, objv[2]);
    if (tuple == nullptr) return TCL_ERROR;
    Kel_TupleRef heldTuple(tuple);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_PROJECT);
    Kel_IntVector *offsets = Kel_IntVectorNewEmpty(objc - 3);
    Kel_OnExit dropOffsets([offsets] { Kel_IntVectorDelete(offsets); });
    for (int i = 3; i < objc; ++i) {
        int offset = Kel_TupleHeadingIndexOf(tuple->heading, Tcl_GetString(objv[i]));
        if (offset < 0)
            return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_UNKNOWN_ATTR, objv[i]);
        Kel_IntVectorSetAdd(offsets, offset);
    }
    Kel_TupleHeading *heading = Kel_TupleHeadingSubset(tuple->heading, offsets);
    Tcl_SetObjResult(interp, Kel_TupleObjNew(Kel_TupleSubset(tuple, heading, offsets)));
    return TCL_OK;
}

/* tuple relation tupleValue
 * Returns a relation over the tuple's heading holding just this tuple. */
static int tupleRelationCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) {
        return Kel_WrongArgs(interp, objv, "tupleValue");
    }
    Kel_Tuple *tuple = tupleArg(interp, objv[2]);
    if (tuple == nullptr) return TCL_ERROR;
    Kel_TupleRef heldTuple(tuple);
    Kel_Relation *relation = Kel_RelationNew(tuple->heading);
    Kel_RelationReserve(relation, 1);
    // The relation shares the very tuple; an empty relation cannot refuse it.
    int stored = Kel_RelationPushBack(relation, tuple, nullptr);
    KEL_ASSERT(stored == 1);
    Tcl_SetObjResult(interp, Kel_RelationObjNew(relation));
    return TCL_OK;
}

/* tuple rename tupleValue ?oldname newname ... ?
 * Returns a tuple whose attributes carry the new names; pairs apply in
 * order, so a later pair sees earlier renames. */
static int tupleRenameCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 3) {
        return Kel_WrongArgs(interp, objv, "tupleValue ?oldname newname ... ?");
    }
    Kel_Tuple *tuple = tupleArg(interp, objv[2]);
    if (tuple == nullptr) return TCL_ERROR;
    Kel_TupleRef heldTuple(tuple);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_RENAME);
    if ((objc - 3) % 2 != 0) {
        return Kel_ErrorInfoSetAndReport(interp, &info, KEL_ERR_BAD_PAIRS_LIST,
                                         "for oldname / newname arguments");
    }
    Kel_Tuple *copy = Kel_TupleDup(tuple);  // its own heading, changed below
    Kel_OnExit dropCopy([copy] { Kel_TupleDelete(copy); });
    for (int i = 3; i < objc; i += 2) {
        Kel_Attribute **pos = Kel_TupleHeadingFind(copy->heading, Tcl_GetString(objv[i]));
        if (pos == Kel_TupleHeadingEnd(copy->heading)) {
            return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_UNKNOWN_ATTR, objv[i]);
        }
        Kel_Attribute *renamed = Kel_AttributeRename(*pos, Tcl_GetString(objv[i + 1]));
        if (Kel_TupleHeadingStore(copy->heading, pos, renamed) ==
            Kel_TupleHeadingEnd(copy->heading)) {
            Kel_AttributeDelete(renamed);
            return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_DUPLICATE_ATTR, objv[i + 1]);
        }
    }
    dropCopy.dismiss();
    Tcl_SetObjResult(interp, Kel_TupleObjNew(copy));
    return TCL_OK;
}

/* tuple unwrap tupleValue tupleAttribute
 * Returns the tuple with a Tuple-valued attribute replaced, in its place,
 * by the attributes of its value. */
static int tupleUnwrapCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 4) {
        return Kel_WrongArgs(interp, objv, "tupleValue tupleAttribute");
    }
    Kel_Tuple *tuple = tupleArg(interp, objv[2]);
    if (tuple == nullptr) return TCL_ERROR;
    Kel_TupleRef heldTuple(tuple);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_UNWRAP);
    int offset = Kel_TupleHeadingIndexOf(tuple->heading, Tcl_GetString(objv[3]));
    if (offset < 0)
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_UNKNOWN_ATTR, objv[3]);
    Kel_Attribute *attr = Kel_TupleHeadingFetch(tuple->heading, offset);
    if (attr->attrType != KEL_ATTR_TUPLE)
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_NOT_A_TUPLE, objv[3]);
    // A script may have shimmered the stored value: convert it back first.
    Tcl_Obj *valueObj = tuple->values[offset];
    if (Kel_NestedTupleRestore(valueObj, attr->heading) != TCL_OK) {
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_INTERNAL_ERROR, valueObj);
    }
    Kel_Tuple *inner = Kel_TupleObjTuple(valueObj);
    Kel_TupleRef heldInner(inner);
    int outerDegree = Kel_TupleDegree(tuple);
    Kel_Tuple *result = Kel_TupleNew(Kel_TupleHeadingNew(outerDegree + Kel_TupleDegree(inner) - 1));
    Kel_OnExit dropResult([result] { Kel_TupleDelete(result); });
    Kel_Attribute **outer = Kel_TupleHeadingBegin(tuple->heading);
    if (!Kel_TupleCopy(tuple, outer, outer + offset, result) ||
        !Kel_TupleCopy(inner, Kel_TupleHeadingBegin(inner->heading),
                       Kel_TupleHeadingEnd(inner->heading), result) ||
        !Kel_TupleCopy(tuple, outer + offset + 1, outer + outerDegree, result)) {
        return Kel_ErrorInfoSetAndReport(interp, &info, KEL_ERR_DUPLICATE_ATTR,
                                         "while unwrapping tuple");
    }
    dropResult.dismiss();
    Tcl_SetObjResult(interp, Kel_TupleObjNew(result));
    return TCL_OK;
}

/* tuple update tupleValue ?attr1 value1 attr2 value2?
 * Returns the tuple with the named attributes given new values, each
 * converted to its attribute's type. */
static int tupleUpdateCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 3) {
        return Kel_WrongArgs(interp, objv, "tupleValue ?attr1 value1 attr2 value2?");
    }
    Kel_Tuple *tuple = tupleArg(interp, objv[2]);
    if (tuple == nullptr) return TCL_ERROR;
    Kel_TupleRef heldTuple(tuple);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_UPDATE);
    if ((objc - 3) % 2 != 0) {
        Kel_ObjRef args(Tcl_NewListObj(objc - 3, objv + 3));
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_BAD_PAIRS_LIST, args.get());
    }
    Kel_Tuple *copy = Kel_TupleShallowCopy(tuple);
    Kel_OnExit dropCopy([copy] { Kel_TupleDelete(copy); });
    for (int i = 3; i < objc; i += 2) {
        if (!Kel_TupleUpdate(copy, Tcl_GetString(objv[i]), objv[i + 1], &info)) {
            Kel_ErrorInfoReport(interp, &info);  // UNKNOWN_ATTR or BAD_VALUE
            return TCL_ERROR;
        }
    }
    dropCopy.dismiss();
    Tcl_SetObjResult(interp, Kel_TupleObjNew(copy));
    return TCL_OK;
}

/* tuple wrap tupleValue newAttr ?attr attr2 ...?
 * Returns the tuple with the named attributes moved, in the order named,
 * into a new Tuple-valued attribute newAttr placed last. */
static int tupleWrapCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 4) {
        return Kel_WrongArgs(interp, objv, "tupleValue newAttr ?attr attr2 ...?");
    }
    Kel_Tuple *tuple = tupleArg(interp, objv[2]);
    if (tuple == nullptr) return TCL_ERROR;
    Kel_TupleRef heldTuple(tuple);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_WRAP);
    int wrapCount = objc - 4;

    // The wrapped tuple, and which attributes went into it.
    Kel_Tuple *wrapped = Kel_TupleNew(Kel_TupleHeadingNew(wrapCount));
    Kel_OnExit dropWrapped([wrapped] { Kel_TupleDelete(wrapped); });
    Kel_IntVector *taken = Kel_IntVectorNew(Kel_TupleDegree(tuple), 0);
    Kel_OnExit dropTaken([taken] { Kel_IntVectorDelete(taken); });
    for (int i = 4; i < objc; ++i) {
        Kel_Attribute **pos = Kel_TupleHeadingFind(tuple->heading, Tcl_GetString(objv[i]));
        if (pos == Kel_TupleHeadingEnd(tuple->heading)) {
            return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_UNKNOWN_ATTR, objv[i]);
        }
        if (!Kel_TupleCopy(tuple, pos, pos + 1, wrapped)) {
            return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_DUPLICATE_ATTR, objv[i]);
        }
        Kel_IntVectorStore(taken, static_cast<int>(pos - Kel_TupleHeadingBegin(tuple->heading)), 1);
    }
    dropWrapped.dismiss();
    Kel_ObjRef wrappedObj(Kel_TupleObjNew(wrapped));  // now owns the wrapped tuple

    // The remaining attributes in the argument's order, then newAttr.
    int degree = Kel_TupleDegree(tuple);
    Kel_Tuple *result = Kel_TupleNew(Kel_TupleHeadingNew(degree - wrapCount + 1));
    Kel_OnExit dropResult([result] { Kel_TupleDelete(result); });
    for (int i = 0; i < degree; ++i) {
        if (Kel_IntVectorFetch(taken, i)) continue;
        Kel_Attribute **pos = Kel_TupleHeadingBegin(tuple->heading) + i;
        if (!Kel_TupleCopy(tuple, pos, pos + 1, result)) {
            Tcl_Panic("failed to copy attribute, \"%s\"", (*pos)->name);
        }
    }
    if (Kel_TupleHeadingDepth(wrapped->heading) >= KEL_MAX_NESTING) {
        return Kel_ErrorInfoSetAndReport(interp, &info, KEL_ERR_HEADING_ERR,
                                         "types nested too deeply");
    }
    const char *newName = Tcl_GetString(objv[3]);
    Kel_Attribute *newAttr = Kel_AttributeNewTupleType(newName, wrapped->heading);
    if (Kel_TupleHeadingPushBack(result->heading, newAttr) ==
        Kel_TupleHeadingEnd(result->heading)) {
        Kel_AttributeDelete(newAttr);
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_DUPLICATE_ATTR, objv[3]);
    }
    if (!Kel_TupleUpdate(result, newName, wrappedObj.get(), &info)) {
        Kel_ErrorInfoReport(interp, &info);
        return TCL_ERROR;
    }
    dropResult.dismiss();
    Tcl_SetObjResult(interp, Kel_TupleObjNew(result));
    return TCL_OK;
}

/* ---------------------------------------------------------------------
 * Static helpers
 * --------------------------------------------------------------------- */

/* Converts obj to a Tuple object and returns its tuple (borrowed: callers
 * that convert anything else afterwards hold it with a Kel_TupleRef), or null
 * with the conversion's error in interp (under {KEL setfromany NONE ...}). */
static Kel_Tuple *tupleArg(Tcl_Interp *interp, Tcl_Obj *obj) noexcept {
    if (Tcl_ConvertToType(interp, obj, &Kel_TupleObjType) != TCL_OK) return nullptr;
    return Kel_TupleObjTuple(obj);
}
