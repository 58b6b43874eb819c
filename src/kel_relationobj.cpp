/*
 * kel_relationobj.cpp -- The "Relation" object type, the relation string
 * form (scan and convert passes into one exactly sized block), parsing, the
 * shared operations on relation objects, and the Relation-valued nested
 * value hooks of the attribute layer.
 */
#include "kel_relationobj.h"

#include <cstring>

#include "kel_fastpath.h"
#include "kel_relationtext.h"
#include "kel_tupleobj.h"
#include "kel_valueindex.h"

/* ---- prototypes of static functions ---- */

static void freeRelationInternalRep(Tcl_Obj *obj) noexcept;
static void dupRelationInternalRep(Tcl_Obj *src, Tcl_Obj *dup) noexcept;
static void updateRelationStringRep(Tcl_Obj *obj) noexcept;
static int setRelationFromAny(Tcl_Interp *interp, Tcl_Obj *obj) noexcept;
static void installRelation(Tcl_Obj *obj, Kel_Relation *relation) noexcept;
static Kel_Relation *relationReordered(Kel_Relation *relation, Kel_TupleHeading *heading) noexcept;
static int relationFromNestedString(Tcl_Obj *obj, Kel_TupleHeading *heading) noexcept;
static int relationValuesEqual(Kel_Relation *relation1, Kel_Relation *relation2) noexcept;
static Tcl_Size convertScannedBody(char *dst, Kel_AttrScan *tf, Kel_ValueScan *vf) noexcept;

/* Scan pass of relation written as a body. tf must describe relation's
 * heading (KEL_ATTR_RELATION or KEL_ATTR_TUPLE record whose children are the heading
 * scan, count == degree); vf must be KEL_ATTR_RELATION with no children yet: it
 * gets degree * cardinality children and records relation in them with one
 * reference, which the convert pass releases: every scan must be followed by
 * its convert. Returns the body's length bound. */
static Tcl_Size relationScanValue(Kel_Relation *relation, Kel_AttrScan *tf,
                                  Kel_ValueScan *vf) noexcept;
/* Convert pass: writes at dst the body of the relation the scan recorded in
 * vf (relation itself, unless a reader re-laid the shared object that held
 * it in between) and releases that record. Returns the characters written
 * (at most the scanned bound). */
static Tcl_Size relationConvertValue(Kel_Relation *relation, char *dst, Kel_AttrScan *tf,
                                     Kel_ValueScan *vf) noexcept;
/* Fills joinMap's attribute pairs from listObj, a list of name pairs (name
 * in relation1's heading, name in relation2's), in order. Reports: Tcl's
 * list message; "BAD_PAIRS_LIST" with listObj for an odd count;
 * "UNKNOWN_ATTR" with the first unknown name of a pair; "DUPLICATE_ATTR"
 * with the name whose attribute is already mapped. Types are not compared. */
static int parseJoinAttrs(Tcl_Interp *interp, Kel_Relation *relation1, Kel_Relation *relation2,
                          Tcl_Obj *listObj, Kel_JoinMap *joinMap, Kel_ErrorInfo *info) noexcept;

/* ---- the object type ---- */

const Tcl_ObjType Kel_RelationObjType = {"Relation",              /* name */
                                         freeRelationInternalRep, /* freeIntRepProc */
                                         dupRelationInternalRep,  /* dupIntRepProc */
                                         updateRelationStringRep, /* updateStringProc */
                                         setRelationFromAny,      /* setFromAnyProc */
                                         KEL_OBJTYPE_TAIL};

static Kel_Relation *relationRep(Tcl_Obj *obj) noexcept {
    KEL_ASSERT(obj->typePtr == &Kel_RelationObjType);
    return static_cast<Kel_Relation *>(obj->internalRep.twoPtrValue.ptr1);
}

static void freeRelationInternalRep(Tcl_Obj *obj) noexcept {
    Kel_RelationUnreference(relationRep(obj));
    obj->internalRep.twoPtrValue.ptr1 = nullptr;
    obj->internalRep.twoPtrValue.ptr2 = nullptr;
    obj->typePtr = nullptr;
}

static void dupRelationInternalRep(Tcl_Obj *src, Tcl_Obj *dup) noexcept {
    KEL_ASSERT(src->typePtr == &Kel_RelationObjType);
    /* A full copy: whoever duplicates an object means to change it. */
    Kel_Relation *copy = Kel_RelationDup(relationRep(src));
    Kel_RelationReference(copy);
    dup->internalRep.twoPtrValue.ptr1 = copy;
    dup->internalRep.twoPtrValue.ptr2 = nullptr;
    dup->typePtr = &Kel_RelationObjType;
}

static void updateRelationStringRep(Tcl_Obj *obj) noexcept {
    Tcl_Size length = 0;
    if (kelFastPaths.textGenerator) {
        char *text = Kel_RelationTextGenerate(relationRep(obj), &length);
        if (text != nullptr) {
            obj->bytes = text;
            obj->length = length;
            return;
        }
    }
    obj->bytes = Kel_RelationStringOf(relationRep(obj), &length);
    obj->length = length;
}

static int setRelationFromAny(Tcl_Interp *interp, Tcl_Obj *obj) noexcept {
    /* A text not yet parsed as a list goes to the in-place scanner first;
     * whatever it cannot prove is parsed again below. */
    const Tcl_ObjType *listType = Kel_TclTypesGet()->listType;
    /* (The scanner's offsets are ints: a text of 2 GiB or more, which Tcl 9
     * allows, takes the general path.) */
    if (kelFastPaths.textScanner && obj->bytes != nullptr && obj->typePtr != listType &&
        obj->length <= INT_MAX) {
        Kel_Relation *scanned = Kel_RelationTextScan(obj->bytes, static_cast<int>(obj->length));
        if (scanned != nullptr) {
            installRelation(obj, scanned);
            return TCL_OK;
        }
    }
    Tcl_Size objc = 0;
    Tcl_Obj **objv = nullptr;
    if (Tcl_ListObjGetElements(interp, obj, &objc, &objv) != TCL_OK) {
        return TCL_ERROR;
    }
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_SETFROMANY, KEL_OPT_NONE);
    if (objc != 2) {
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_FORMAT_ERR, obj);
    }
    Kel_TupleHeading *heading = Kel_TupleHeadingNewFromObj(interp, objv[0], &info);
    if (heading == nullptr) {
        return TCL_ERROR;
    }
    /* objv belongs to obj's list rep, which SetFromBody frees only once the
     * tuples hold their own references to the values. On failure the
     * relation's release deletes the unreferenced heading. */
    return Kel_RelationObjSetFromBody(heading, interp, objv[1], obj, &info);
}

/* Makes relation (one more reference) obj's internal rep, freeing the old
 * rep first; the string is not touched. */
static void installRelation(Tcl_Obj *obj, Kel_Relation *relation) noexcept {
    Kel_RelationReference(relation);
    if (obj->typePtr != nullptr && obj->typePtr->freeIntRepProc != nullptr) {
        obj->typePtr->freeIntRepProc(obj);
    }
    obj->internalRep.twoPtrValue.ptr1 = relation;
    obj->internalRep.twoPtrValue.ptr2 = nullptr;
    obj->typePtr = &Kel_RelationObjType;
}

Tcl_Obj *Kel_RelationObjNew(Kel_Relation *relation) noexcept {
#ifdef KEL_DEBUG_CHECKS
    /* Debug builds: every operator's result is checked as it becomes a
     * value (its invariants and its indexes). */
    KEL_ASSERT(Kel_RelationVerify(relation) && Kel_ValueIndexVerify(relation));
#endif
    Tcl_Obj *obj = Tcl_NewObj();
    Tcl_InvalidateStringRep(obj);
    installRelation(obj, relation);
    return obj;
}

Kel_Relation *Kel_RelationOfObj(Tcl_Obj *obj) noexcept {
    return relationRep(obj);
}

Kel_Relation *Kel_RelationObjGetRelation(Tcl_Interp *interp, Tcl_Obj *obj) noexcept {
    if (Tcl_ConvertToType(interp, obj, &Kel_RelationObjType) != TCL_OK) {
        return nullptr;
    }
    return relationRep(obj);
}

/* ---- strings ---- */

char *Kel_RelationStringOf(Kel_Relation *relation, Tcl_Size *lengthPtr) noexcept {
    Kel_AttrScan tf;
    std::memset(&tf, 0, sizeof(tf));
    tf.attrType = KEL_ATTR_RELATION;
    Kel_ValueScan vf;
    std::memset(&vf, 0, sizeof(vf));
    vf.attrType = KEL_ATTR_RELATION;
    /* The scan records relation with a reference that the convert pass
     * drops: hold a relation nobody references yet so that drop keeps it. */
    ++relation->refCount;
    Kel_OnExit unhold([relation] { --relation->refCount; });

    Tcl_Size headingLength = Kel_TupleHeadingScan(relation->heading, &tf);
    Tcl_Size bodyLength = relationScanValue(relation, &tf, &vf);
    Tcl_Size bound = headingLength + bodyLength + 4; /* "{", "} " and the NUL */
    char *text = Kel_TclAlloc(static_cast<size_t>(bound));
    char *dst = text;
    *dst++ = '{';
    dst += Kel_TupleHeadingConvert(relation->heading, dst, &tf);
    *dst++ = '}';
    *dst++ = ' ';
    dst += relationConvertValue(relation, dst, &tf, &vf);
    *dst = '\0';
    Kel_AttributeTypeScanFlagsFree(&tf);
    Kel_AttributeValueScanFlagsFree(&vf);

    Tcl_Size length = dst - text;
    KEL_ASSERT(length < bound);
    if (lengthPtr != nullptr) {
        *lengthPtr = length;
    }
    return text;
}

char *Kel_RelationBodyStringOf(Kel_Relation *relation, Tcl_Size *lengthPtr) noexcept {
    Kel_AttrScan tf;
    std::memset(&tf, 0, sizeof(tf));
    tf.attrType = KEL_ATTR_RELATION;
    Kel_ValueScan vf;
    std::memset(&vf, 0, sizeof(vf));
    vf.attrType = KEL_ATTR_RELATION;
    ++relation->refCount; /* as in Kel_RelationStringOf */
    Kel_OnExit unhold([relation] { --relation->refCount; });

    /* The heading scan is needed for the names' quoting flags. */
    (void)Kel_TupleHeadingScan(relation->heading, &tf);
    Tcl_Size bound = relationScanValue(relation, &tf, &vf) + 1;
    char *text = Kel_TclAlloc(static_cast<size_t>(bound));
    Tcl_Size length = relationConvertValue(relation, text, &tf, &vf);
    text[length] = '\0';
    Kel_AttributeTypeScanFlagsFree(&tf);
    Kel_AttributeValueScanFlagsFree(&vf);

    KEL_ASSERT(length < bound);
    if (lengthPtr != nullptr) {
        *lengthPtr = length;
    }
    return text;
}

static Tcl_Size relationScanValue(Kel_Relation *relation, Kel_AttrScan *tf,
                                  Kel_ValueScan *vf) noexcept {
    int degree = Kel_RelationDegree(relation);
    int cardinality = Kel_RelationCardinality(relation);
    KEL_ASSERT(tf->attrType == KEL_ATTR_RELATION);
    KEL_ASSERT(tf->flags.compoundFlags.count == degree);
    KEL_ASSERT(vf->attrType == KEL_ATTR_RELATION);

    int count = degree * cardinality;
    Kel_RelationReference(relation); /* released by the convert pass */
    Kel_ValueScanStart(vf, count, relation);
    Kel_ValueScan *children = vf->flags.compoundFlags.flags;

    Kel_AttrScan *attrFlags = tf->flags.compoundFlags.flags;
    Tcl_Size length = 1; /* the body's opening brace */
    Kel_ValueScan *child = children;
    for (Kel_Tuple **iter = Kel_RelationBegin(relation); iter != Kel_RelationEnd(relation);
         ++iter) {
        Kel_Tuple *tuple = *iter;
        length += 1; /* the tuple's opening brace */
        for (int i = 0; i < degree; ++i, ++child) {
            Kel_Attribute *attr = Kel_TupleHeadingFetch(relation->heading, i);
            KEL_ASSERT(tuple->values[i] != nullptr);
            length += attrFlags[i].nameLength +
                      Kel_AttributeScanValue(attr, tuple->values[i], &attrFlags[i], child) + 2;
        }
        length += degree > 0 ? 1 : 2;
    }
    if (cardinality == 0) {
        length += 1;
    }
    return length;
}

static Tcl_Size relationConvertValue(Kel_Relation *relation, char *dst, Kel_AttrScan *tf,
                                     Kel_ValueScan *vf) noexcept {
    KEL_ASSERT(tf->flags.compoundFlags.count == Kel_RelationDegree(relation));
    return convertScannedBody(dst, tf, vf);
}

/* The convert pass proper, over the relation the scan recorded. */
static Tcl_Size convertScannedBody(char *dst, Kel_AttrScan *tf, Kel_ValueScan *vf) noexcept {
    KEL_ASSERT(vf->attrType == KEL_ATTR_RELATION);
    Kel_Relation *relation = static_cast<Kel_Relation *>(Kel_ValueScanMeasured(vf));
    auto release = Kel_RelationRef::adopt(relation); /* the scan pass's reference */
    int degree = Kel_RelationDegree(relation);
    KEL_ASSERT(tf->flags.compoundFlags.count == degree);
    KEL_ASSERT(vf->count == degree * Kel_RelationCardinality(relation));

    Kel_AttrScan *attrFlags = tf->flags.compoundFlags.flags;
    Kel_ValueScan *child = vf->flags.compoundFlags.flags;
    char *p = dst;
    *p++ = '{';
    for (Kel_Tuple **iter = Kel_RelationBegin(relation); iter != Kel_RelationEnd(relation);
         ++iter) {
        Kel_Tuple *tuple = *iter;
        *p++ = '{';
        for (int i = 0; i < degree; ++i, ++child) {
            Kel_Attribute *attr = Kel_TupleHeadingFetch(relation->heading, i);
            p += Kel_AttributeConvertName(attr, p, &attrFlags[i]);
            *p++ = ' ';
            p += Kel_AttributeConvertValue(attr, tuple->values[i], p, &attrFlags[i], child);
            *p++ = ' ';
        }
        if (degree > 0) {
            p[-1] = '}'; /* the tuple's last blank closes it */
        } else {
            *p++ = '}';
        }
        *p++ = ' ';
    }
    if (Kel_RelationCardinality(relation) > 0) {
        p[-1] = '}'; /* the last tuple's blank closes the body */
    } else {
        *p++ = '}';
    }
    return p - dst;
}

/* ---- building from text ---- */

int Kel_RelationObjSetFromBody(Kel_TupleHeading *heading, Tcl_Interp *interp, Tcl_Obj *bodyObj,
                               Tcl_Obj *target, Kel_ErrorInfo *info) noexcept {
    Kel_Relation *relation = Kel_RelationNew(heading);
    int elemc = 0;
    Tcl_Obj **elemv = nullptr;
    if (Kel_ListObjGetElements(interp, bodyObj, &elemc, &elemv) != TCL_OK) {
        Kel_RelationDelete(relation);
        return TCL_ERROR;
    }
    /* elemv points into bodyObj's list rep; the value conversions below
     * touch only the elements, and target's old rep (possibly that very
     * list) is freed last. */
    if (Kel_RelationBulkFill(relation, elemc, elemv, KEL_BULK_BODY)) {
        installRelation(target, relation);
        return TCL_OK;
    }
    Kel_RelationReserve(relation, elemc);
    for (int i = 0; i < elemc; ++i) {
        Kel_ErrorAt at(info, i + 1, elemc);
        Kel_Tuple *tuple = Kel_TupleNew(relation->heading);
        if (Kel_TupleSetFromObj(tuple, interp, elemv[i], info) != TCL_OK) {
            Kel_TupleDelete(tuple);
            Kel_RelationDelete(relation);
            return TCL_ERROR;
        }
        if (!Kel_RelationPushBack(relation, tuple, nullptr)) {
            /* The refused tuple is already freed by the push back. */
            Kel_ErrorInfoSetErrorObj(info, KEL_ERR_DUPLICATE_TUPLE, elemv[i]);
            Kel_ErrorInfoReport(interp, info);
            Kel_RelationDelete(relation);
            return TCL_ERROR;
        }
    }
    installRelation(target, relation);
    return TCL_OK;
}

/* ---- inserting and replacing tuples ---- */

/* Fills the empty tuple from a name-value list whose every name is an
 * attribute, once, and whose every value its type accepts, looking each
 * name up once (at its own position first). Returns 0, with the tuple
 * emptied again, on anything else: the general path then reports it. */
static int fillTupleQuickly(Kel_Tuple *tuple, Tcl_Obj *nvListObj) noexcept {
    const Tcl_ObjType *listType = Kel_TclTypesGet()->listType;
    if (!kelFastPaths.createFill || nvListObj->typePtr != listType) return 0;
    Tcl_Size elemc;
    Tcl_Obj **elemv;
    if (Tcl_ListObjGetElements(nullptr, nvListObj, &elemc, &elemv) != TCL_OK) return 0;
    const Kel_TupleHeading *heading = tuple->heading;
    int degree = Kel_TupleHeadingSize(heading);
    if (elemc != 2 * degree) return 0;
    int filled = 0;
    for (int i = 0; i < elemc; i += 2) {
        Tcl_Size length;
        const char *name = Tcl_GetStringFromObj(elemv[i], &length);
        int offset = i / 2;
        if (std::strcmp(heading->start[offset]->name, name) != 0) {
            offset = Kel_TupleHeadingIndexOf(heading, name);
        }
        if (offset < 0 || tuple->values[offset] != nullptr) break;
        Kel_Attribute *attr = heading->start[offset];
        if (attr->attrType != KEL_ATTR_SCALAR) break;
        Tcl_Obj *converted = Kel_AttributeConvertValueToType(nullptr, attr, elemv[i + 1], nullptr);
        if (converted == nullptr) break;
        Tcl_IncrRefCount(converted);
        tuple->values[offset] = converted;
        ++filled;
    }
    if (filled == degree) return 1;
    for (int i = 0; i < degree; ++i) {
        if (tuple->values[i] != nullptr) {
            Tcl_DecrRefCount(tuple->values[i]);
            tuple->values[i] = nullptr;
        }
    }
    return 0;
}

int Kel_RelationInsertTupleValue(Kel_Relation *relation, Tcl_Interp *interp, Tcl_Obj *nvListObj,
                                 Kel_ErrorInfo *info) noexcept {
    Kel_Tuple *tuple = Kel_TupleNew(relation->heading);
    if (!fillTupleQuickly(tuple, nvListObj) &&
        Kel_TupleSetFromObj(tuple, interp, nvListObj, info) != TCL_OK) {
        Kel_TupleDelete(tuple);
        return TCL_ERROR;
    }
    if (!Kel_RelationPushBack(relation, tuple, nullptr)) {
        return Kel_ErrorInfoSetAndReportObj(interp, info, KEL_ERR_DUPLICATE_TUPLE, nvListObj);
    }
    return TCL_OK;
}

int Kel_RelationBulkFill(Kel_Relation *relation, int count, Tcl_Obj *const objs[],
                         Kel_BulkForm form) noexcept {
    if (!kelFastPaths.bulkIndex || count < 2 || Kel_RelationCardinality(relation) != 0 ||
        relation->valueIndexes != nullptr) {
        return 0;
    }
    Kel_RelationBulkBegin(relation);
    Kel_RelationReserve(relation, count);
    /* A null interpreter: a failure is not reported here, but again by the
     * caller's one-by-one path, in row order. */
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_UNKNOWN, KEL_OPT_NONE);
    for (int i = 0; i < count; ++i) {
        Kel_Tuple *tuple = Kel_TupleNew(relation->heading);
        int filled = 0;
        if (form == KEL_BULK_VALUES) {
            filled = Kel_TupleSetValuesFromObj(tuple, nullptr, objs[i], &info) == TCL_OK;
        } else {
            filled = (form == KEL_BULK_NAME_VALUES && fillTupleQuickly(tuple, objs[i])) ||
                     Kel_TupleSetFromObj(tuple, nullptr, objs[i], &info) == TCL_OK;
        }
        if (!filled) {
            Kel_TupleDelete(tuple);
            Kel_ErrorInfoDiscard(&info);
            Kel_RelationBulkAbandon(relation);
            return 0;
        }
        Kel_RelationBulkAppend(relation, tuple);
    }
    if (Kel_RelationBulkFinish(relation) >= 0) {
        Kel_RelationBulkAbandon(relation);
        return 0;
    }
    return 1;
}

/* Converts tupleObj and returns its tuple with the order map onto the
 * relation's heading (null when the orders agree), or null after leaving the
 * conversion's error, or "HEADING_NOT_EQUAL" with tupleObj, in interp. The
 * object may come from a script, so another heading is an error, not a
 * panic. */
static Kel_Tuple *tupleForRelation(Kel_Relation *relation, Tcl_Interp *interp, Tcl_Obj *tupleObj,
                                   Kel_IntVector **orderMap, Kel_ErrorInfo *info) noexcept {
    *orderMap = nullptr;
    if (Tcl_ConvertToType(interp, tupleObj, &Kel_TupleObjType) != TCL_OK) {
        return nullptr;
    }
    Kel_Tuple *tuple = Kel_TupleObjTuple(tupleObj);
    if (tuple->heading != relation->heading) {
        if (!Kel_TupleHeadingEqual(relation->heading, tuple->heading)) {
            (void)Kel_ErrorInfoSetAndReportObj(interp, info, KEL_ERR_HEADING_NOT_EQUAL, tupleObj);
            return nullptr;
        }
        *orderMap = Kel_TupleHeadingNewOrderMap(relation->heading, tuple->heading);
    }
    return tuple;
}

int Kel_RelationInsertTupleObj(Kel_Relation *relation, Tcl_Interp *interp, Tcl_Obj *tupleObj,
                               Kel_ErrorInfo *info) noexcept {
    Kel_IntVector *orderMap = nullptr;
    Kel_Tuple *tuple = tupleForRelation(relation, interp, tupleObj, &orderMap, info);
    if (tuple == nullptr) {
        return TCL_ERROR;
    }
    int stored = Kel_RelationPushBack(relation, tuple, orderMap);
    Kel_IntVectorDelete(orderMap);
    if (!stored) {
        return Kel_ErrorInfoSetAndReportObj(interp, info, KEL_ERR_DUPLICATE_TUPLE, tupleObj);
    }
    return TCL_OK;
}

int Kel_RelationUpdateTupleObj(Kel_Relation *relation, Kel_Tuple **position, Tcl_Interp *interp,
                               Tcl_Obj *tupleObj, Kel_ErrorInfo *info) noexcept {
    Kel_IntVector *orderMap = nullptr;
    Kel_Tuple *tuple = tupleForRelation(relation, interp, tupleObj, &orderMap, info);
    if (tuple == nullptr) {
        return TCL_ERROR;
    }
    int replaced = Kel_RelationUpdate(relation, position, tuple, orderMap);
    Kel_IntVectorDelete(orderMap);
    if (!replaced) {
        return Kel_ErrorInfoSetAndReportObj(interp, info, KEL_ERR_DUPLICATE_TUPLE, tupleObj);
    }
    return TCL_OK;
}

/* ---- join attributes ---- */

static int parseJoinAttrs(Tcl_Interp *interp, Kel_Relation *relation1, Kel_Relation *relation2,
                          Tcl_Obj *listObj, Kel_JoinMap *joinMap, Kel_ErrorInfo *info) noexcept {
    int objc = 0;
    Tcl_Obj **objv = nullptr;
    if (Kel_ListObjGetElements(interp, listObj, &objc, &objv) != TCL_OK) {
        return TCL_ERROR;
    }
    if (objc % 2 != 0) {
        return Kel_ErrorInfoSetAndReportObj(interp, info, KEL_ERR_BAD_PAIRS_LIST, listObj);
    }
    Kel_JoinMapAttrReserve(joinMap, objc / 2);
    for (int i = 0; i < objc; i += 2) {
        int index1 = Kel_TupleHeadingIndexOf(relation1->heading, Tcl_GetString(objv[i]));
        int index2 = Kel_TupleHeadingIndexOf(relation2->heading, Tcl_GetString(objv[i + 1]));
        Tcl_Obj *badObj = nullptr;
        Kel_ErrorCode code = KEL_ERR_OK;
        if (index1 < 0) {
            code = KEL_ERR_UNKNOWN_ATTR;
            badObj = objv[i];
        } else if (index2 < 0) {
            code = KEL_ERR_UNKNOWN_ATTR;
            badObj = objv[i + 1];
        } else {
            switch (Kel_JoinMapAddAttrMapping(joinMap, index1, index2)) {
                case 0:
                    break;
                case 1:
                    code = KEL_ERR_DUPLICATE_ATTR;
                    badObj = objv[i];
                    break;
                default:
                    code = KEL_ERR_DUPLICATE_ATTR;
                    badObj = objv[i + 1];
                    break;
            }
        }
        if (code != KEL_ERR_OK) {
            Kel_ErrorInfoSetErrorObj(info, code, badObj);
            Kel_ErrorInfoReport(interp, info);
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

int Kel_RelationObjParseJoinArgs(Tcl_Interp *interp, int *objcPtr, Tcl_Obj *const **objvPtr,
                                 Kel_Relation *relation1, Kel_Relation *relation2,
                                 Kel_JoinMap *joinMap, Kel_ErrorInfo *info) noexcept {
    Tcl_Obj *const *objv = *objvPtr;
    if (*objcPtr > 0 && std::strcmp(Tcl_GetString(objv[0]), "-using") == 0) {
        if (*objcPtr < 2) {
            /* "-using" must be followed by its list of attribute pairs. */
            return Kel_ErrorInfoSetAndReportObj(interp, info, KEL_ERR_BAD_PAIRS_LIST, objv[0]);
        }
        if (parseJoinAttrs(interp, relation1, relation2, objv[1], joinMap, info) != TCL_OK) {
            return TCL_ERROR;
        }
        *objcPtr -= 2;
        *objvPtr += 2;
        return TCL_OK;
    }
    (void)Kel_TupleHeadingCommonAttributes(relation1->heading, relation2->heading, joinMap);
    return TCL_OK;
}

/* ---- nested Relation values (hooks of the attribute layer) ---- */

/* New relation over heading (equal to relation's) holding relation's tuples
 * laid out in heading's order at every depth: the very tuples where nothing
 * changes, new tuples (sharing the unchanged values) otherwise. */
static Kel_Relation *relationReordered(Kel_Relation *relation, Kel_TupleHeading *heading) noexcept {
    KEL_ASSERT(Kel_TupleHeadingEqual(heading, relation->heading));
    Kel_IntVector *orderMap = Kel_TupleHeadingNewOrderMap(heading, relation->heading);
    int degree = Kel_TupleHeadingSize(heading);
    Kel_Relation *reordered = Kel_RelationNew(heading);
    Kel_RelationReserve(reordered, Kel_RelationCardinality(relation));
    for (Kel_Tuple **iter = Kel_RelationBegin(relation); iter != Kel_RelationEnd(relation);
         ++iter) {
        Kel_Tuple *source = *iter;
        Kel_Tuple *tuple = Kel_TupleNew(heading);
        int changed = orderMap != nullptr;
        for (int i = 0; i < degree; ++i) {
            Tcl_Obj *value =
                source->values[orderMap != nullptr ? Kel_IntVectorFetch(orderMap, i) : i];
            Tcl_Obj *laid = Kel_AttributeValueInOrder(Kel_TupleHeadingFetch(heading, i), value);
            changed |= laid != value;
            tuple->values[i] = laid;
            Tcl_IncrRefCount(laid);
        }
        if (!changed) {
            /* Same layout: share the stored tuple itself. */
            Kel_TupleDelete(tuple);
            tuple = source;
        }
        int appended = Kel_RelationPushBack(reordered, tuple, nullptr);
        KEL_ASSERT(appended != 0);
    }
    Kel_IntVectorDelete(orderMap);
    return reordered;
}

/* 1 when the two relations hold equal sets of tuples over equal headings. */
static int relationValuesEqual(Kel_Relation *relation1, Kel_Relation *relation2) noexcept {
    if (relation1 == relation2) {
        return 1;
    }
    if (Kel_RelationCardinality(relation1) != Kel_RelationCardinality(relation2) ||
        !Kel_TupleHeadingEqual(relation1->heading, relation2->heading)) {
        return 0;
    }
    for (Kel_Tuple **iter = Kel_RelationBegin(relation1); iter != Kel_RelationEnd(relation1);
         ++iter) {
        if (Kel_RelationFind(relation2, *iter, nullptr) == Kel_RelationEnd(relation2)) {
            return 0;
        }
    }
    return 1;
}

Kel_TupleHeading *Kel_NestedRelationHeadingOf(Tcl_Obj *obj) noexcept {
    if (obj->typePtr != &Kel_RelationObjType) {
        return nullptr;
    }
    return relationRep(obj)->heading;
}

int Kel_NestedRelationSetFromString(Kel_TupleHeading *heading, Tcl_Interp *interp, Tcl_Obj *source,
                                    Tcl_Obj *destination, Kel_ErrorInfo *info) noexcept {
    return Kel_RelationObjSetFromBody(heading, interp, source, destination, info);
}

Tcl_Obj *Kel_NestedRelationFromItem(Kel_TupleHeading *heading, const Kel_ListItem &item,
                                    Kel_ErrorInfo *info) noexcept {
    Kel_ListElements tuples;
    if (tuples.split(nullptr, item) != TCL_OK) {
        return nullptr;
    }
    Kel_Relation *relation = Kel_RelationNew(heading);
    Kel_RelationReserve(relation, tuples.size());
    for (int i = 0; i < tuples.size(); ++i) {
        Kel_ErrorAt at(info, i + 1, tuples.size());
        Kel_Tuple *tuple = Kel_TupleNew(relation->heading);
        if (Kel_TupleSetFromItem(tuple, nullptr, tuples.at(i), info) != TCL_OK) {
            Kel_TupleDelete(tuple);
            Kel_RelationDelete(relation);
            return nullptr;
        }
        if (!Kel_RelationPushBack(relation, tuple, nullptr)) {
            /* The refused tuple is already freed by the push back. */
            Kel_ErrorInfoSetErrorObj(info, KEL_ERR_DUPLICATE_TUPLE, tuples.obj(i));
            Kel_RelationDelete(relation);
            return nullptr;
        }
    }
    return Kel_RelationObjNew(relation);
}

Tcl_Obj *Kel_NestedRelationReorder(Tcl_Obj *obj, Kel_TupleHeading *heading) noexcept {
    Kel_Relation *relation = relationRep(obj);
    KEL_ASSERT(Kel_TupleHeadingEqual(heading, relation->heading));
    return Kel_RelationObjNew(relationReordered(relation, heading));
}

/* Makes a nested value that a script shimmered a Relation object again,
 * from its string; nothing for a Relation object. A stored nested value's
 * string is the canonical full form (it was invalidated when the value was
 * converted), so it parses back as a relation; a bare body over heading is
 * accepted as a fallback. TCL_OK or TCL_ERROR, nothing reported. */
static int relationFromNestedString(Tcl_Obj *obj, Kel_TupleHeading *heading) noexcept {
    if (obj->typePtr == &Kel_RelationObjType) {
        return TCL_OK;
    }
    if (Tcl_ConvertToType(nullptr, obj, &Kel_RelationObjType) == TCL_OK &&
        Kel_TupleHeadingEqual(heading, relationRep(obj)->heading)) {
        return TCL_OK;
    }
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_SETFROMANY, KEL_OPT_NONE);
    return Kel_RelationObjSetFromBody(heading, nullptr, obj, obj, &info);
}

int Kel_NestedRelationRestore(Tcl_Obj *obj, Kel_TupleHeading *heading) noexcept {
    if (relationFromNestedString(obj, heading) != TCL_OK) {
        return TCL_ERROR;
    }
    Kel_Relation *relation = relationRep(obj);
    if (Kel_TupleHeadingSameOrder(relation->heading, heading)) {
        return TCL_OK;
    }
    if (!Kel_TupleHeadingEqual(heading, relation->heading)) {
        return TCL_ERROR;
    }
    /* The same value laid out in the attribute's order. A holder sees the
     * string of the old layout, so make sure it exists before the rep goes;
     * it stays valid, the value being equal. */
    if (obj->refCount > 0) {
        (void)Tcl_GetString(obj);
    }
    installRelation(obj, relationReordered(relation, heading));
    return TCL_OK;
}

int Kel_NestedRelationEqual(Tcl_Obj *a, Tcl_Obj *b) noexcept {
    return relationValuesEqual(relationRep(a), relationRep(b));
}

unsigned int Kel_NestedRelationHash(Tcl_Obj *obj) noexcept {
    Kel_Relation *relation = relationRep(obj);
    /* A sum of mixed tuple hashes: independent of tuple order. */
    uint64_t sum = 0;
    for (Kel_Tuple **iter = Kel_RelationBegin(relation); iter != Kel_RelationEnd(relation);
         ++iter) {
        sum += Kel_HashMix64(Kel_TupleHash(*iter));
    }
    return Kel_HashFold(Kel_HashMix64(sum));
}

Tcl_Size Kel_NestedRelationScanValue(Tcl_Obj *obj, Kel_AttrScan *tf, Kel_ValueScan *vf) noexcept {
    vf->attrType = KEL_ATTR_RELATION;
    return relationScanValue(relationRep(obj), tf, vf);
}

Tcl_Size Kel_NestedRelationConvertValue(Tcl_Obj *obj, char *dst, Kel_AttrScan *tf,
                                        Kel_ValueScan *vf) noexcept {
    (void)obj; /* the scan pass recorded which relation to write */
    return convertScannedBody(dst, tf, vf);
}
