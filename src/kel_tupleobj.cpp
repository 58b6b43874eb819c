/*
 * kel_tupleobj.cpp -- The "Tuple" object type and the tuple string form.
 *
 * A tuple's string is "{heading} {name value ...}", written by a scan pass
 * (quoting flags and a length bound of every name and value, recursively
 * through nested values) and a convert pass into one block of that size.
 * This file also holds the Tuple-valued nested value hooks that the
 * attribute layer calls.
 */
#include "kel_tupleobj.h"

#include <cstring>

static void freeTupleInternalRep(Tcl_Obj *obj) noexcept;
static void dupTupleInternalRep(Tcl_Obj *src, Tcl_Obj *dup) noexcept;
static void updateTupleStringRep(Tcl_Obj *obj) noexcept;
static int setTupleFromAny(Tcl_Interp *interp, Tcl_Obj *obj) noexcept;

static Kel_Tuple *tupleRep(Tcl_Obj *obj) noexcept;
static void installTuple(Tcl_Obj *obj, Kel_Tuple *tuple) noexcept;
static char *buildTupleString(Kel_Tuple *tuple, Tcl_Size *lengthPtr, bool tclBlock) noexcept;
static Tcl_Size convertScannedValue(char *dst, Kel_AttrScan *tf, Kel_ValueScan *vf) noexcept;
static Kel_Tuple *reheadTuple(Kel_Tuple *tuple, Kel_TupleHeading *heading) noexcept;
static Kel_Tuple *tupleFromFullString(Tcl_Obj *obj, Kel_TupleHeading *heading) noexcept;
static void namesMismatch(Kel_ErrorInfo *info, const Kel_TupleHeading *heading,
                          Kel_ListElements &elements) noexcept;

/* Holds a tuple for a scope without ever deleting it: the string builders
 * may be given a tuple nobody references yet (refCount 0), which the
 * release of the scan pass's own reference must not free. */
class TemporaryHold {
public:
    explicit TemporaryHold(Kel_Tuple *tuple) noexcept : tuple_(tuple) { ++tuple_->refCount; }
    TemporaryHold(const TemporaryHold &) = delete;
    TemporaryHold &operator=(const TemporaryHold &) = delete;
    ~TemporaryHold() { --tuple_->refCount; }

private:
    Kel_Tuple *tuple_;
};

const Tcl_ObjType Kel_TupleObjType = {"Tuple",
                                      freeTupleInternalRep,  // freeIntRepProc
                                      dupTupleInternalRep,   // dupIntRepProc
                                      updateTupleStringRep,  // updateStringProc
                                      setTupleFromAny,       // setFromAnyProc
                                      KEL_OBJTYPE_TAIL};

/* Scan pass of the value part: tf must already hold the scan of tuple's
 * heading (one child per attribute), vf must be a KEL_ATTR_TUPLE record with no
 * children yet; allocates vf's children and records tuple in them with one
 * reference, which the convert pass releases: every scan must be followed
 * by its convert. Returns the length bound. */
static Tcl_Size tupleScanValue(Kel_Tuple *tuple, Kel_AttrScan *tf, Kel_ValueScan *vf) noexcept;
/* Convert pass of the value part at dst ("{name value ...}"); writes the
 * tuple that the scan recorded in vf (tuple itself, unless a reader re-laid
 * the shared object that held it in between) and releases that record.
 * Returns the characters written (at most the scan's bound). */
static Tcl_Size tupleConvertValue(Kel_Tuple *tuple, char *dst, Kel_AttrScan *tf,
                                  Kel_ValueScan *vf) noexcept;

/* ---------------------------------------------------------------------
 * Object type procedures
 * --------------------------------------------------------------------- */

static void freeTupleInternalRep(Tcl_Obj *obj) noexcept {
    Kel_TupleUnreference(tupleRep(obj));
    obj->internalRep.twoPtrValue.ptr1 = nullptr;
    obj->internalRep.twoPtrValue.ptr2 = nullptr;
    obj->typePtr = nullptr;
}

/* The duplicate gets its own heading copy, so its heading may be changed
 * without touching the source; the value objects are shared. */
static void dupTupleInternalRep(Tcl_Obj *src, Tcl_Obj *dup) noexcept {
    KEL_ASSERT(src->typePtr == &Kel_TupleObjType);
    Kel_Tuple *copy = Kel_TupleDup(tupleRep(src));
    Kel_TupleReference(copy);
    dup->internalRep.twoPtrValue.ptr1 = copy;
    dup->internalRep.twoPtrValue.ptr2 = nullptr;
    dup->typePtr = &Kel_TupleObjType;
}

static void updateTupleStringRep(Tcl_Obj *obj) noexcept {
    Tcl_Size length = 0;
    obj->bytes = buildTupleString(tupleRep(obj), &length, true);
    obj->length = length;
}

/* Accepts any two-element list {heading} {name-value list}. The string is
 * left as it was; a failure leaves the object's list rep in place. */
static int setTupleFromAny(Tcl_Interp *interp, Tcl_Obj *obj) noexcept {
    Tcl_Size elemc;
    Tcl_Obj **elemv;
    if (Tcl_ListObjGetElements(interp, obj, &elemc, &elemv) != TCL_OK) {
        return TCL_ERROR;  // Tcl's own list message
    }
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_SETFROMANY, KEL_OPT_NONE);
    if (elemc != 2) {
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_FORMAT_ERR, obj);
    }
    Kel_TupleHeading *heading = Kel_TupleHeadingNewFromObj(interp, elemv[0], &info);
    if (heading == nullptr) return TCL_ERROR;
    Kel_Tuple *tuple = Kel_TupleNew(heading);
    if (Kel_TupleSetFromObj(tuple, interp, elemv[1], &info) != TCL_OK) {
        Kel_TupleDelete(tuple);  // the heading goes with it
        return TCL_ERROR;
    }
    // The tuple now holds its own value references; only now may the list
    // rep that owns elemv go.
    installTuple(obj, tuple);
    return TCL_OK;
}

/* ---------------------------------------------------------------------
 * Public operations
 * --------------------------------------------------------------------- */

Kel_Tuple *Kel_TupleObjTuple(Tcl_Obj *obj) noexcept {
    return tupleRep(obj);
}

Tcl_Obj *Kel_TupleObjNew(Kel_Tuple *tuple) noexcept {
    Tcl_Obj *obj = Tcl_NewObj();
    Tcl_InvalidateStringRep(obj);
    Kel_TupleReference(tuple);
    obj->internalRep.twoPtrValue.ptr1 = tuple;
    obj->internalRep.twoPtrValue.ptr2 = nullptr;
    obj->typePtr = &Kel_TupleObjType;
    return obj;
}

static Tcl_Size tupleScanValue(Kel_Tuple *tuple, Kel_AttrScan *tf, Kel_ValueScan *vf) noexcept {
    int degree = Kel_TupleDegree(tuple);
    KEL_ASSERT(tf->attrType == KEL_ATTR_TUPLE);
    KEL_ASSERT(vf->attrType == KEL_ATTR_TUPLE);
    KEL_ASSERT(tf->flags.compoundFlags.count == degree);
    Kel_TupleReference(tuple);  // released by the convert pass
    Kel_ValueScanStart(vf, degree, tuple);
    if (degree == 0) return 2;  // "{}"
    Tcl_Size length = 1;        // "{"
    for (int i = 0; i < degree; ++i) {
        Kel_Attribute *attr = Kel_TupleHeadingFetch(tuple->heading, i);
        Tcl_Obj *v = tuple->values[i];
        KEL_ASSERT(v != nullptr);
        Kel_AttrScan *childType = &tf->flags.compoundFlags.flags[i];
        length += childType->nameLength +
                  Kel_AttributeScanValue(attr, v, childType, &vf->flags.compoundFlags.flags[i]) + 2;
    }
    return length + 1;
}

static Tcl_Size tupleConvertValue(Kel_Tuple *tuple, char *dst, Kel_AttrScan *tf,
                                  Kel_ValueScan *vf) noexcept {
    KEL_ASSERT(Kel_TupleDegree(tuple) == vf->count);
    return convertScannedValue(dst, tf, vf);
}

char *Kel_TupleValueStringOf(Kel_Tuple *tuple) noexcept {
    TemporaryHold hold(tuple);
    Kel_AttrScan tf{};
    tf.attrType = KEL_ATTR_TUPLE;
    Kel_ValueScan vf{};
    vf.attrType = KEL_ATTR_TUPLE;
    Kel_TupleHeadingScan(tuple->heading, &tf);
    Tcl_Size scanLen = tupleScanValue(tuple, &tf, &vf);
    char *text = static_cast<char *>(Kel_Alloc(static_cast<size_t>(scanLen) + 1));
    Tcl_Size length = tupleConvertValue(tuple, text, &tf, &vf);
    KEL_ASSERT(length <= scanLen);
    text[length] = '\0';
    Kel_AttributeTypeScanFlagsFree(&tf);
    Kel_AttributeValueScanFlagsFree(&vf);
    return text;
}

char *Kel_TupleStringOf(Kel_Tuple *tuple, Tcl_Size *lengthPtr) noexcept {
    Tcl_Size length = 0;
    char *text = buildTupleString(tuple, &length, false);
    if (lengthPtr != nullptr) *lengthPtr = length;
    return text;
}

int Kel_TupleSetFromObj(Kel_Tuple *tuple, Tcl_Interp *interp, Tcl_Obj *obj,
                        Kel_ErrorInfo *info) noexcept {
    return Kel_TupleSetFromItem(tuple, interp, Kel_ListItemOfObj(obj), info);
}

int Kel_TupleSetFromItem(Kel_Tuple *tuple, Tcl_Interp *interp, const Kel_ListItem &item,
                         Kel_ErrorInfo *info) noexcept {
    Kel_ListElements elements;
    if (elements.split(interp, item) != TCL_OK) return TCL_ERROR;
    int elemc = elements.size();
    if (elemc % 2 != 0) {
        return Kel_ErrorInfoSetAndReportObj(interp, info, KEL_ERR_BAD_PAIRS_LIST, elements.whole());
    }
    int degree = Kel_TupleDegree(tuple);
    if (elemc / 2 != degree) {
        Kel_ErrorInfoSetErrorObj(info, KEL_ERR_WRONG_NUM_ATTRS, elements.whole());
        namesMismatch(info, tuple->heading, elements);
        Kel_ErrorInfoReport(interp, info);
        return TCL_ERROR;
    }
    // Check every name before storing any value.
    Kel_IntVector *seen = Kel_IntVectorNew(degree, 0);
    Kel_OnExit dropSeen([seen] { Kel_IntVectorDelete(seen); });
    for (int i = 0; i < elemc; i += 2) {
        const char *name = Tcl_GetString(elements.obj(i));
        int offset = Kel_TupleHeadingIndexOf(tuple->heading, name);
        if (offset < 0) {
            return Kel_ErrorInfoSetAndReport(interp, info, KEL_ERR_UNKNOWN_ATTR, name);
        }
        if (Kel_IntVectorFetch(seen, offset)) {
            return Kel_ErrorInfoSetAndReport(interp, info, KEL_ERR_DUPLICATE_ATTR, name);
        }
        Kel_IntVectorStore(seen, offset, 1);
    }
    // The values in order, as Kel_TupleUpdateFromObj stores them. A nested
    // value read in place is built from its piece of the text, never from
    // a copy of it; whatever its parse reports, the failure is the value.
    for (int i = 0; i < elemc; i += 2) {
        const char *name = Tcl_GetString(elements.obj(i));
        Kel_Attribute *attr =
            Kel_TupleHeadingFetch(tuple->heading, Kel_TupleHeadingIndexOf(tuple->heading, name));
        Tcl_Obj *value = nullptr;
        if (elements.at(i + 1).obj == nullptr && attr->attrType != KEL_ATTR_SCALAR) {
            value = Kel_AttributeNestedValueFromItem(attr, elements.at(i + 1), info);
            if (value == nullptr) {
                Kel_AttributeSetBadValue(info, attr, elements.obj(i + 1));
                Kel_ErrorInfoReport(interp, info);
                return TCL_ERROR;
            }
        }
        Kel_ObjRef held(value != nullptr ? value : elements.obj(i + 1));
        if (!Kel_TupleUpdate(tuple, name, held.get(), info)) {
            Kel_ErrorInfoReport(interp, info);
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

int Kel_TupleUpdateFromObj(Kel_Tuple *tuple, Tcl_Interp *interp, Tcl_Obj *obj,
                           Kel_ErrorInfo *info) noexcept {
    Tcl_Size elemc;
    Tcl_Obj **elemv;
    if (Tcl_ListObjGetElements(interp, obj, &elemc, &elemv) != TCL_OK) return TCL_ERROR;
    if (elemc % 2 != 0) {
        return Kel_ErrorInfoSetAndReportObj(interp, info, KEL_ERR_BAD_PAIRS_LIST, obj);
    }
    // Converting a value never touches obj's list rep (nested values are
    // parsed into duplicates), so elemv stays valid through the loop.
    for (int i = 0; i < elemc; i += 2) {
        if (!Kel_TupleUpdate(tuple, Tcl_GetString(elemv[i]), elemv[i + 1], info)) {
            Kel_ErrorInfoReport(interp, info);
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

int Kel_TupleSetValuesFromObj(Kel_Tuple *tuple, Tcl_Interp *interp, Tcl_Obj *obj,
                              Kel_ErrorInfo *info) noexcept {
    KEL_ASSERT(tuple->refCount <= 1 && "Kel_TupleSetValuesFromObj: shared tuple");
    Tcl_Size elemc;
    Tcl_Obj **elemv;
    if (Tcl_ListObjGetElements(interp, obj, &elemc, &elemv) != TCL_OK) return TCL_ERROR;
    int degree = Kel_TupleDegree(tuple);
    if (elemc != degree) {
        return Kel_ErrorInfoSetAndReportObj(interp, info, KEL_ERR_WRONG_NUM_ATTRS, obj);
    }
    for (int i = 0; i < elemc; ++i) {
        Kel_Attribute *attr = Kel_TupleHeadingFetch(tuple->heading, i);
        Tcl_Obj *value = Kel_AttributeConvertValueToType(interp, attr, elemv[i], info);
        if (value == nullptr) return TCL_ERROR;  // reported by the conversion
        Kel_TupleCopyValues(&value, &value + 1, &tuple->values[i]);
    }
    return TCL_OK;
}

Tcl_Obj *Kel_TupleObjNewFromHeading(Kel_TupleHeading *heading, Tcl_Interp *interp, Tcl_Obj *obj,
                                    Kel_ErrorInfo *info) noexcept {
    int elemc;
    Tcl_Obj **elemv;
    if (Kel_ListObjGetElements(interp, obj, &elemc, &elemv) != TCL_OK) return nullptr;
    if (elemc % 2 != 0) {
        Kel_ErrorInfoSetErrorObj(info, KEL_ERR_BAD_PAIRS_LIST, obj);
        Kel_ErrorInfoReport(interp, info);
        return nullptr;
    }
    Kel_TupleHeading *newHeading = Kel_TupleHeadingNew(elemc / 2);
    Kel_Tuple *tuple = Kel_TupleNew(newHeading);
    Kel_OnExit dropTuple([tuple] { Kel_TupleDelete(tuple); });
    for (int i = 0; i < elemc; i += 2) {
        const char *name = Tcl_GetString(elemv[i]);
        Kel_Attribute **pos = Kel_TupleHeadingFind(heading, name);
        if (pos == Kel_TupleHeadingEnd(heading)) {
            Kel_ErrorInfoSetError(info, KEL_ERR_UNKNOWN_ATTR, name);
            Kel_ErrorInfoReport(interp, info);
            return nullptr;
        }
        Kel_Attribute *attr = Kel_AttributeDup(*pos);
        Kel_Attribute **newPos = Kel_TupleHeadingPushBack(newHeading, attr);
        if (newPos == Kel_TupleHeadingEnd(newHeading)) {
            Kel_AttributeDelete(attr);
            Kel_ErrorInfoSetError(info, KEL_ERR_DUPLICATE_ATTR, name);
            Kel_ErrorInfoReport(interp, info);
            return nullptr;
        }
        Tcl_Obj *value = Kel_AttributeConvertValueToType(interp, attr, elemv[i + 1], info);
        if (value == nullptr) return nullptr;  // reported by the conversion
        int slot = static_cast<int>(newPos - Kel_TupleHeadingBegin(newHeading));
        Kel_TupleCopyValues(&value, &value + 1, &tuple->values[slot]);
    }
    dropTuple.dismiss();
    return Kel_TupleObjNew(tuple);
}

int Kel_TupleObjConvertWithHeading(Kel_TupleHeading *heading, Tcl_Interp *interp, Tcl_Obj *source,
                                   Tcl_Obj *destination, Kel_ErrorInfo *info) noexcept {
    Kel_Tuple *tuple = Kel_TupleNew(heading);
    if (Kel_TupleSetFromObj(tuple, interp, source, info) != TCL_OK) {
        Kel_TupleDelete(tuple);
        return TCL_ERROR;
    }
    installTuple(destination, tuple);
    return TCL_OK;
}

int Kel_TupleAssignToVars(Kel_Tuple *tuple, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                          Kel_ErrorInfo *info) noexcept {
    // A variable trace may run a script that drops or shimmers the object
    // that holds this tuple: hold the tuple for the whole call.
    Kel_TupleRef heldTuple(tuple);
    int degree = Kel_TupleDegree(tuple);
    if (objc == 0) {
        for (int i = 0; i < degree; ++i) {
            Kel_Attribute *attr = Kel_TupleHeadingFetch(tuple->heading, i);
            if (Tcl_SetVar2Ex(interp, attr->name, nullptr, tuple->values[i], TCL_LEAVE_ERR_MSG) ==
                nullptr) {
                return TCL_ERROR;
            }
        }
        Tcl_SetObjResult(interp, Tcl_NewIntObj(degree));
        return TCL_OK;
    }
    for (int i = 0; i < objc; ++i) {
        Tcl_Size elemc;
        Tcl_Obj **elemv;
        if (Tcl_ListObjGetElements(interp, objv[i], &elemc, &elemv) != TCL_OK) return TCL_ERROR;
        if (elemc != 1 && elemc != 2) {
            return Kel_ErrorInfoSetAndReportObj(interp, info, KEL_ERR_BAD_PAIRS_LIST, objv[i]);
        }
        const char *name = Tcl_GetString(elemv[0]);
        int offset = Kel_TupleHeadingIndexOf(tuple->heading, name);
        if (offset < 0) {
            return Kel_ErrorInfoSetAndReport(interp, info, KEL_ERR_UNKNOWN_ATTR, name);
        }
        // Hold the variable name: a trace may shimmer the list that owns it.
        Kel_ObjRef varName(elemv[elemc - 1]);
        if (Tcl_ObjSetVar2(interp, varName.get(), nullptr, tuple->values[offset],
                           TCL_LEAVE_ERR_MSG) == nullptr) {
            return TCL_ERROR;
        }
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(objc));
    return TCL_OK;
}

/* ---------------------------------------------------------------------
 * Nested value hooks (KEL_ATTR_TUPLE attributes)
 * --------------------------------------------------------------------- */

Kel_TupleHeading *Kel_NestedTupleHeadingOf(Tcl_Obj *obj) noexcept {
    return obj->typePtr == &Kel_TupleObjType ? tupleRep(obj)->heading : nullptr;
}

int Kel_NestedTupleSetFromString(Kel_TupleHeading *heading, Tcl_Interp *interp, Tcl_Obj *source,
                                 Tcl_Obj *destination, Kel_ErrorInfo *info) noexcept {
    return Kel_TupleObjConvertWithHeading(heading, interp, source, destination, info);
}

Tcl_Obj *Kel_NestedTupleFromItem(Kel_TupleHeading *heading, const Kel_ListItem &item,
                                 Kel_ErrorInfo *info) noexcept {
    Kel_Tuple *tuple = Kel_TupleNew(heading);
    if (Kel_TupleSetFromItem(tuple, nullptr, item, info) != TCL_OK) {
        Kel_TupleDelete(tuple);
        return nullptr;
    }
    return Kel_TupleObjNew(tuple);
}

Tcl_Obj *Kel_NestedTupleReorder(Tcl_Obj *obj, Kel_TupleHeading *heading) noexcept {
    KEL_ASSERT(obj->typePtr == &Kel_TupleObjType);
    return Kel_TupleObjNew(reheadTuple(tupleRep(obj), heading));
}

int Kel_NestedTupleRestore(Tcl_Obj *obj, Kel_TupleHeading *heading) noexcept {
    if (obj->typePtr == &Kel_TupleObjType) {
        Kel_Tuple *tuple = tupleRep(obj);
        // The readers pair the attribute's scan records with the values by
        // position at every depth; an identical layout is enough.
        if (Kel_TupleHeadingSameOrder(tuple->heading, heading)) return TCL_OK;
        if (!Kel_TupleHeadingEqual(tuple->heading, heading)) return TCL_ERROR;
        // Another attribute order somewhere: keep the string of an object
        // someone holds as they see it, then hold the equal value in
        // heading's order.
        if (obj->refCount > 0) Tcl_GetString(obj);
        installTuple(obj, reheadTuple(tuple, heading));
        return TCL_OK;
    }
    // A script shimmered the value: its string converts back.
    Kel_Tuple *tuple = tupleFromFullString(obj, heading);
    if (tuple == nullptr) {
        // Not the full form: the name-value list over heading.
        Kel_ErrorInfo info;
        Kel_ErrorInfoInit(&info, KEL_CMD_SETFROMANY, KEL_OPT_NONE);
        tuple = Kel_TupleNew(heading);
        if (Kel_TupleSetFromObj(tuple, nullptr, obj, &info) != TCL_OK) {
            Kel_ErrorInfoDiscard(&info);
            Kel_TupleDelete(tuple);
            return TCL_ERROR;
        }
    }
    installTuple(obj, tuple);
    return TCL_OK;
}

int Kel_NestedTupleEqual(Tcl_Obj *a, Tcl_Obj *b) noexcept {
    KEL_ASSERT(a->typePtr == &Kel_TupleObjType && b->typePtr == &Kel_TupleObjType);
    return Kel_TupleEqual(tupleRep(a), tupleRep(b));
}

unsigned int Kel_NestedTupleHash(Tcl_Obj *obj) noexcept {
    KEL_ASSERT(obj->typePtr == &Kel_TupleObjType);
    return Kel_TupleHash(tupleRep(obj));
}

Tcl_Size Kel_NestedTupleScanValue(Tcl_Obj *obj, Kel_AttrScan *tf, Kel_ValueScan *vf) noexcept {
    KEL_ASSERT(obj->typePtr == &Kel_TupleObjType);
    return tupleScanValue(tupleRep(obj), tf, vf);
}

Tcl_Size Kel_NestedTupleConvertValue(Tcl_Obj *obj, char *dst, Kel_AttrScan *tf,
                                     Kel_ValueScan *vf) noexcept {
    (void)obj;  // the scan pass recorded which tuple to write
    return convertScannedValue(dst, tf, vf);
}

/* ---------------------------------------------------------------------
 * Static helpers
 * --------------------------------------------------------------------- */

/* Names in info's errorInfo line the attribute that a name-value list
 * (elements) lacks or has beyond heading. */
static void namesMismatch(Kel_ErrorInfo *info, const Kel_TupleHeading *heading,
                          Kel_ListElements &elements) noexcept {
    int count = elements.size() / 2;
    const char **names = static_cast<const char **>(Kel_Alloc(sizeof(char *) * (count + 1)));
    for (int i = 0; i < count; ++i) names[i] = Tcl_GetString(elements.obj(2 * i));
    Tcl_Obj *where = Kel_TupleHeadingMismatch(heading, names, count);
    Kel_Free(names);
    if (where != nullptr) Kel_ErrorInfoSetWhere(info, where);
}

static Kel_Tuple *tupleRep(Tcl_Obj *obj) noexcept {
    KEL_ASSERT(obj->typePtr == &Kel_TupleObjType && "not a Tuple object");
    return static_cast<Kel_Tuple *>(obj->internalRep.twoPtrValue.ptr1);
}

/* Frees obj's old internal rep (Tcl 8.6 has no Tcl_FreeInternalRep) and
 * makes tuple, referenced once more, its Tuple rep. The string is kept. The
 * new tuple is referenced before the old rep goes, since the old rep may
 * hold the only reference to something the new one shares. */
static void installTuple(Tcl_Obj *obj, Kel_Tuple *tuple) noexcept {
    Kel_TupleReference(tuple);
    if (obj->typePtr != nullptr && obj->typePtr->freeIntRepProc != nullptr) {
        obj->typePtr->freeIntRepProc(obj);
    }
    obj->internalRep.twoPtrValue.ptr1 = tuple;
    obj->internalRep.twoPtrValue.ptr2 = nullptr;
    obj->typePtr = &Kel_TupleObjType;
}

/* The full string form in one block sized by the scan pass: from Tcl's
 * allocator when it becomes an object's string (Tcl frees it), else from
 * Kel_Alloc. */
static char *buildTupleString(Kel_Tuple *tuple, Tcl_Size *lengthPtr, bool tclBlock) noexcept {
    TemporaryHold hold(tuple);
    Kel_AttrScan tf{};
    tf.attrType = KEL_ATTR_TUPLE;
    Kel_ValueScan vf{};
    vf.attrType = KEL_ATTR_TUPLE;
    Tcl_Size scanLen = Kel_TupleHeadingScan(tuple->heading, &tf);
    scanLen += tupleScanValue(tuple, &tf, &vf) + 3;  // "{", "} "
    size_t size = static_cast<size_t>(scanLen) + 1;
    char *text = static_cast<char *>(tclBlock ? Kel_TclAlloc(size) : Kel_Alloc(size));
    char *p = text;
    *p++ = '{';
    p += Kel_TupleHeadingConvert(tuple->heading, p, &tf);
    *p++ = '}';
    *p++ = ' ';
    p += tupleConvertValue(tuple, p, &tf, &vf);
    Tcl_Size length = p - text;
    KEL_ASSERT(length <= scanLen);
    *p = '\0';
    Kel_AttributeTypeScanFlagsFree(&tf);
    Kel_AttributeValueScanFlagsFree(&vf);
    *lengthPtr = length;
    return text;
}

/* The convert pass proper. It writes the very tuple the scan measured:
 * between the passes a reader of another holder may have re-laid a shared
 * nested object, whose current tuple would not match the scan records. */
static Tcl_Size convertScannedValue(char *dst, Kel_AttrScan *tf, Kel_ValueScan *vf) noexcept {
    Kel_Tuple *tuple = static_cast<Kel_Tuple *>(Kel_ValueScanMeasured(vf));
    auto release = Kel_TupleRef::adopt(tuple); /* the scan pass's reference */
    int degree = Kel_TupleDegree(tuple);
    KEL_ASSERT(tf->attrType == KEL_ATTR_TUPLE);
    KEL_ASSERT(vf->attrType == KEL_ATTR_TUPLE);
    KEL_ASSERT(tf->flags.compoundFlags.count == degree);
    KEL_ASSERT(vf->count == degree);
    char *p = dst;
    *p++ = '{';
    for (int i = 0; i < degree; ++i) {
        Kel_Attribute *attr = Kel_TupleHeadingFetch(tuple->heading, i);
        Kel_AttrScan *childType = &tf->flags.compoundFlags.flags[i];
        p += Kel_AttributeConvertName(attr, p, childType);
        *p++ = ' ';
        p += Kel_AttributeConvertValue(attr, tuple->values[i], p, childType,
                                       &vf->flags.compoundFlags.flags[i]);
        *p++ = ' ';
    }
    if (degree > 0) --p;  // the last blank becomes the closing brace
    *p++ = '}';
    return p - dst;
}

/* New tuple (refCount 0) over heading, which equals tuple's heading, holding
 * tuple's values laid out in heading's order at every depth: nested values
 * already in order are shared, others are replaced by reordered new
 * objects (a shared nested object is never re-laid in place here). */
static Kel_Tuple *reheadTuple(Kel_Tuple *tuple, Kel_TupleHeading *heading) noexcept {
    KEL_ASSERT(Kel_TupleHeadingEqual(heading, tuple->heading));
    Kel_IntVector *orderMap = Kel_TupleHeadingNewOrderMap(heading, tuple->heading);
    int degree = Kel_TupleHeadingSize(heading);
    Kel_Tuple *laidOut = Kel_TupleNew(heading);
    for (int i = 0; i < degree; ++i) {
        Tcl_Obj *value = tuple->values[orderMap != nullptr ? Kel_IntVectorFetch(orderMap, i) : i];
        Tcl_Obj *laid = Kel_AttributeValueInOrder(Kel_TupleHeadingFetch(heading, i), value);
        Kel_TupleCopyValues(&laid, &laid + 1, &laidOut->values[i]);
    }
    Kel_IntVectorDelete(orderMap);
    return laidOut;
}

/* Parses obj's string as the full tuple form "{heading} {name value ...}"
 * whose heading equals heading, into a new tuple over heading itself; null
 * (nothing reported) when the string is not such a form. */
static Kel_Tuple *tupleFromFullString(Tcl_Obj *obj, Kel_TupleHeading *heading) noexcept {
    Tcl_Size elemc;
    Tcl_Obj **elemv;
    if (Tcl_ListObjGetElements(nullptr, obj, &elemc, &elemv) != TCL_OK || elemc != 2)
        return nullptr;
    // Hold both elements: parsing them must not depend on obj's list rep.
    Kel_ObjRef headingObj(elemv[0]);
    Kel_ObjRef valuesObj(elemv[1]);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_SETFROMANY, KEL_OPT_NONE);
    Kel_TupleHeading *given = Kel_TupleHeadingNewFromObj(nullptr, headingObj.get(), &info);
    if (given == nullptr) {
        Kel_ErrorInfoDiscard(&info);
        return nullptr;
    }
    bool equal = Kel_TupleHeadingEqual(given, heading);
    Kel_TupleHeadingDelete(given);
    if (!equal) return nullptr;
    Kel_Tuple *tuple = Kel_TupleNew(heading);
    if (Kel_TupleSetFromObj(tuple, nullptr, valuesObj.get(), &info) != TCL_OK) {
        Kel_ErrorInfoDiscard(&info);
        Kel_TupleDelete(tuple);
        return nullptr;
    }
    return tuple;
}
