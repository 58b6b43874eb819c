/*
 * kel_relationdict.cpp -- Relation values to and from Tcl dicts: relation
 * dict, relation fromdict and relation fromdicts.
 *
 * The tuples are read and built through the same conversions as relation
 * create (Kel_RelationInsertTupleValue), so a dict entry that is not a
 * proper tuple fails exactly as the same name-value list would there.
 */
#include "kel_relationdict.h"

#include <cstring>
#include <utility>

#include "kel_attribute.h"

#include "kel_cmd.h"
#include "kel_relation.h"
#include "kel_relationobj.h"
#include "kel_tupleheading.h"
#include "kel_tupleobj.h"
#include "kel_utils.h"
#include "kel_vector.h"

namespace {

/* Holds one reference to a relation for the scope. */
class RelationRef {
public:
    explicit RelationRef(Kel_Relation *relation) noexcept : rel_(relation) {
        Kel_RelationReference(rel_);
    }
    // A copy would drop the same reference a second time in its destructor, so copying is ruled
    // out.
    RelationRef(const RelationRef &) = delete;
    RelationRef &operator=(const RelationRef &) = delete;
    ~RelationRef() { Kel_RelationUnreference(rel_); }
    Kel_Relation *get() const noexcept { return rel_; }

private:
    Kel_Relation *rel_;
};

/* Owns an int vector for the scope. */
class IntVectorOwner {
public:
    explicit IntVectorOwner(Kel_IntVector *v = nullptr) noexcept : v_(v) {}
    IntVectorOwner(const IntVectorOwner &) = delete;
    IntVectorOwner &operator=(const IntVectorOwner &) = delete;
    ~IntVectorOwner() { Kel_IntVectorDelete(v_); }
    Kel_IntVector *get() const noexcept { return v_; }
    // Leaves null behind, so the destructor no longer holds the vector that the caller now owns.
    Kel_IntVector *release() noexcept { return std::exchange(v_, nullptr); }

private:
    Kel_IntVector *v_;
};

}  // namespace

static Kel_IntVector *attrOffsets(Tcl_Interp *interp, Kel_ErrorInfo *info,
                                  const Kel_TupleHeading *heading, Tcl_Obj *listObj) noexcept;
static Kel_IntVector *otherOffsets(const Kel_TupleHeading *heading,
                                   const Kel_IntVector *named) noexcept;
static Tcl_Obj *joinedValues(const Kel_Tuple *tuple, const Kel_IntVector *offsets,
                             bool asPairs) noexcept;
static Tcl_Obj *entryValue(const Kel_Tuple *tuple, int offset) noexcept;

/* The offsets of the attributes named by listObj, in the order named, or
 * null after reporting Tcl's list error, "UNKNOWN_ATTR" or
 * "DUPLICATE_ATTR" (the name). The caller owns the vector. */
static Kel_IntVector *attrOffsets(Tcl_Interp *interp, Kel_ErrorInfo *info,
                                  const Kel_TupleHeading *heading, Tcl_Obj *listObj) noexcept {
    int namec;
    Tcl_Obj **namev;
    if (Kel_ListObjGetElements(interp, listObj, &namec, &namev) != TCL_OK) return nullptr;
    // An empty list is not an error here: it gives an empty vector, and the size asked for is
    // still at least 1. Callers decide whether empty is acceptable; both refuse it for keys and
    // let it through for values.
    IntVectorOwner offsets(Kel_IntVectorNewEmpty(namec > 0 ? namec : 1));
    for (int i = 0; i < namec; ++i) {
        int offset = Kel_TupleHeadingIndexOf(heading, Tcl_GetString(namev[i]));
        if (offset < 0) {
            (void)Kel_ErrorInfoSetAndReportObj(interp, info, KEL_ERR_UNKNOWN_ATTR, namev[i]);
            return nullptr;
        }
        // Duplicates are found by offset among the names already taken. With a at 0 and b at 1,
        // the list a b a pushes 0 and 1, then finds 0 again and reports the third element.
        if (Kel_IntVectorFind(offsets.get(), offset) != Kel_IntVectorEnd(offsets.get())) {
            (void)Kel_ErrorInfoSetAndReportObj(interp, info, KEL_ERR_DUPLICATE_ATTR, namev[i]);
            return nullptr;
        }
        Kel_IntVectorPushBack(offsets.get(), offset);
    }
    return offsets.release();
}

/* The offsets of heading's attributes not in named, in heading order. */
static Kel_IntVector *otherOffsets(const Kel_TupleHeading *heading,
                                   const Kel_IntVector *named) noexcept {
    // The extra 1 keeps the requested size above zero for a heading without attributes.
    Kel_IntVector *others = Kel_IntVectorNewEmpty(Kel_TupleHeadingSize(heading) + 1);
    int degree = Kel_TupleHeadingSize(heading);
    for (int i = 0; i < degree; ++i) {
        // With heading a b c and only b named, offsets 0 and 2 are kept.
        if (Kel_IntVectorFind(named, i) == Kel_IntVectorEnd(named)) {
            Kel_IntVectorPushBack(others, i);
        }
    }
    return others;
}

/* The tuple's value at offset as relation create reads it back: a scalar
 * value itself; a nested value as a new string object (refCount 0) of its
 * body (a Relation's list of name-value lists, a Tuple's name-value list),
 * since the nested object's own string is the full form with its heading. */
static Tcl_Obj *entryValue(const Kel_Tuple *tuple, int offset) noexcept {
    Tcl_Obj *value = tuple->values[offset];
    const Kel_Attribute *a = Kel_TupleHeadingFetch(tuple->heading, offset);
    char *text = nullptr;
    Tcl_Size length = 0;
    if (a->attrType == KEL_ATTR_TUPLE) {
        // Restoring has to come first, because the tuple is read out of the object just below. The
        // value already belongs to a stored tuple, so a failure here is a broken invariant rather
        // than a user error, hence the panic.
        if (Kel_NestedTupleRestore(value, a->heading) != TCL_OK) {
            Tcl_Panic("%s: a stored nested tuple does not restore", __func__);
        }
        text = Kel_TupleValueStringOf(Kel_TupleObjTuple(value));
        length = static_cast<Tcl_Size>(std::strlen(text));
        // Cuts the enclosing character at each end: for the five characters {a 1}, it copies three
        // starting at the second, giving a 1. Tcl_NewStringObj copies the bytes, so the text can
        // be freed right after.
        Tcl_Obj *result = Tcl_NewStringObj(text + 1, length - 2);
        Kel_Free(text);
        return result;
    }
    if (a->attrType == KEL_ATTR_RELATION) {
        if (Kel_NestedRelationRestore(value, a->heading) != TCL_OK) {
            Tcl_Panic("%s: a stored nested relation does not restore", __func__);
        }
        text = Kel_RelationBodyStringOf(Kel_RelationOfObj(value), &length);
        // The same trimming as for a tuple, but the length comes from the call that made the text,
        // and this text is released with ckfree, not Kel_Free.
        Tcl_Obj *result = Tcl_NewStringObj(text + 1, length - 2);
        ckfree(text);
        return result;
    }
    // This is the tuple's own object, not a copy, so callers may share it but must not modify it.
    return value;
}

/* A new list (refCount 0) of the tuple's values at offsets, each preceded
 * by its attribute's name when asPairs. */
static Tcl_Obj *joinedValues(const Kel_Tuple *tuple, const Kel_IntVector *offsets,
                             bool asPairs) noexcept {
    Tcl_Obj *listObj = Tcl_NewListObj(0, nullptr);
    // The result follows the order of offsets, not of the heading. For a tuple a 1 b 2 c 3 and
    // offsets 2, 0 it is 3 1, or c 3 a 1 when asPairs is set.
    for (const int *at = Kel_IntVectorBegin(offsets); at != Kel_IntVectorEnd(offsets); ++at) {
        if (asPairs) {
            Tcl_ListObjAppendElement(
                nullptr, listObj,
                Tcl_NewStringObj(Kel_TupleHeadingFetch(tuple->heading, *at)->name, -1));
        }
        Tcl_ListObjAppendElement(nullptr, listObj, entryValue(tuple, *at));
    }
    return listObj;
}

/* relation dict relationValue keyAttrs ?valueAttrs? */
int Kel_RelationDictCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    // objc counts the command and subcommand words too, so 4 means that valueAttrs was left out.
    if (objc != 4 && objc != 5) {
        return Kel_WrongArgs(interp, objv, "relationValue keyAttrs ?valueAttrs?");
    }
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    RelationRef relHold(relation); /* converting the name lists may shimmer objv[2] */
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_DICT);
    IntVectorOwner keys(attrOffsets(interp, &info, relation->heading, objv[3]));
    if (keys.get() == nullptr) return TCL_ERROR;
    // Without key attributes the key of every tuple would be the same empty list, so a second
    // tuple could never get an entry of its own.
    if (Kel_IntVectorSize(keys.get()) == 0) {
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_IDENTIFIER_FORMAT, objv[3]);
    }
    // When valueAttrs is left out, the values cover all attributes outside the key. An explicit
    // list is taken as given: it may be empty, leave attributes out or repeat key attributes.
    IntVectorOwner values(objc == 5 ? attrOffsets(interp, &info, relation->heading, objv[4])
                                    : otherOffsets(relation->heading, keys.get()));
    if (values.get() == nullptr) return TCL_ERROR;
    bool oneKey = Kel_IntVectorSize(keys.get()) == 1;
    // The bare value is used only when the caller named the single attribute. With heading k v and
    // key k, a tuple k 1 v 10 gives 1 {v 10} if valueAttrs is omitted, but 1 10 if it is v.
    bool oneValue = objc == 5 && Kel_IntVectorSize(values.get()) == 1;

    Kel_ObjRef dictObj(Tcl_NewDictObj());
    int cardinality = Kel_RelationCardinality(relation);
    for (int i = 0; i < cardinality; ++i) {
        const Kel_Tuple *tuple = Kel_RelationFetch(relation, i);
        Kel_ObjRef keyObj(oneKey ? entryValue(tuple, Kel_IntVectorBegin(keys.get())[0])
                                 : joinedValues(tuple, keys.get(), false));
        Kel_ObjRef valueObj(oneValue ? entryValue(tuple, Kel_IntVectorBegin(values.get())[0])
                                     : joinedValues(tuple, values.get(), true));
        Tcl_Size before, after;
        (void)Tcl_DictObjSize(nullptr, dictObj.get(), &before);
        (void)Tcl_DictObjPut(nullptr, dictObj.get(), keyObj.get(), valueObj.get());
        (void)Tcl_DictObjSize(nullptr, dictObj.get(), &after);
        // Putting an existing key replaces its value and leaves the size as it was. With key k,
        // the tuples k 1 v 10 and k 1 v 20 make the second put go from size 1 to 1, so k does not
        // identify the tuples and the command fails without returning a partial dict.
        if (after == before) {
            /* The dict would keep one of the tuples and lose the other. */
            return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_NOT_AN_IDENTIFIER, objv[3]);
        }
    }
    Tcl_SetObjResult(interp, dictObj.get());
    return TCL_OK;
}

/* relation fromdict heading dict keyAttrs ?valueAttrs? */
int Kel_RelationFromdictCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 5 && objc != 6) {
        return Kel_WrongArgs(interp, objv, "heading dict keyAttrs ?valueAttrs?");
    }
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_FROMDICT);
    Kel_TupleHeading *heading = Kel_TupleHeadingNewFromObj(interp, objv[2], &info);
    if (heading == nullptr) return TCL_ERROR;
    // Held from the start, so that the error returns below also drop the reference.
    RelationRef result(Kel_RelationNew(heading));
    IntVectorOwner keys(attrOffsets(interp, &info, heading, objv[4]));
    if (keys.get() == nullptr) return TCL_ERROR;
    int keyCount = Kel_IntVectorSize(keys.get());
    if (keyCount == 0) {
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_IDENTIFIER_FORMAT, objv[4]);
    }
    /* The value's attribute when valueAttrs names one; -1 otherwise. */
    int valueOffset = -1;
    if (objc == 6) {
        IntVectorOwner values(attrOffsets(interp, &info, heading, objv[5]));
        if (values.get() == nullptr) return TCL_ERROR;
        for (const int *at = Kel_IntVectorBegin(values.get()); at != Kel_IntVectorEnd(values.get());
             ++at) {
            // Key and value lists must be disjoint, or an attribute would be given twice in the
            // tuple built below.
            if (Kel_IntVectorFind(keys.get(), *at) != Kel_IntVectorEnd(keys.get())) {
                return Kel_ErrorInfoSetAndReport(interp, &info, KEL_ERR_DUPLICATE_ATTR,
                                                 Kel_TupleHeadingFetch(heading, *at)->name);
            }
        }
        // Neither list has duplicates and they don't overlap, so comparing counts is enough to
        // prove that together they cover the heading. Three attributes with one key and one value
        // name give 2, not 3, and are refused.
        if (keyCount + Kel_IntVectorSize(values.get()) != Kel_TupleHeadingSize(heading)) {
            return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_WRONG_NUM_ATTRS, objv[5]);
        }
        // Only a single named attribute makes the dict values bare. With none or several named,
        // each dict value is read as a name-value list, just as when valueAttrs is omitted.
        if (Kel_IntVectorSize(values.get()) == 1) valueOffset = Kel_IntVectorBegin(values.get())[0];
    }

    Kel_ObjRef dictHold(objv[3]);
    Tcl_DictSearch search;
    Tcl_Obj *keyObj, *valueObj;
    int done;
    if (Tcl_DictObjFirst(interp, objv[3], &search, &keyObj, &valueObj, &done) != TCL_OK) {
        return TCL_ERROR;
    }
    // Returns from inside the loop abandon the search midway, and Tcl then requires
    // Tcl_DictObjDone to release it. This is set up only after Tcl_DictObjFirst has succeeded,
    // since a failed start leaves no search to end.
    Kel_OnExit endSearch([&search] { Tcl_DictObjDone(&search); });
    for (; !done; Tcl_DictObjNext(&search, &keyObj, &valueObj, &done)) {
        Kel_ObjRef nvList(Tcl_NewListObj(0, nullptr));
        Tcl_Size keyc = 1;
        // A single key is used whole, as an array of one element. Splitting it as a list would
        // turn a key such as New York into two values.
        Tcl_Obj **keyv = &keyObj;
        if (keyCount > 1) {
            if (Tcl_ListObjGetElements(interp, keyObj, &keyc, &keyv) != TCL_OK) return TCL_ERROR;
            // A compound key must have one element per key attribute, since the loop below indexes
            // keyv up to keyCount.
            if (keyc != keyCount) {
                return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_WRONG_NUM_ATTRS, keyObj);
            }
        }
        for (int k = 0; k < keyCount; ++k) {
            const char *name =
                Kel_TupleHeadingFetch(heading, Kel_IntVectorBegin(keys.get())[k])->name;
            Tcl_ListObjAppendElement(nullptr, nvList.get(), Tcl_NewStringObj(name, -1));
            Tcl_ListObjAppendElement(nullptr, nvList.get(), keyv[k]);
        }
        // Both branches complete the same name-value list. With key k, the entry 1 10 and value
        // attribute v give k 1 v 10; without a bare value, the entry 1 {v 10} has its elements
        // appended one by one to the same effect.
        if (valueOffset >= 0) {
            Tcl_ListObjAppendElement(
                nullptr, nvList.get(),
                Tcl_NewStringObj(Kel_TupleHeadingFetch(heading, valueOffset)->name, -1));
            Tcl_ListObjAppendElement(nullptr, nvList.get(), valueObj);
        } else if (Tcl_ListObjAppendList(interp, nvList.get(), valueObj) != TCL_OK) {
            return TCL_ERROR;
        }
        if (Kel_RelationInsertTupleValue(result.get(), interp, nvList.get(), &info) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    Tcl_SetObjResult(interp, Kel_RelationObjNew(result.get()));
    return TCL_OK;
}

/* relation fromdicts heading dictList */
int Kel_RelationFromdictsCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 4) {
        return Kel_WrongArgs(interp, objv, "heading dictList");
    }
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_FROMDICTS);
    Kel_TupleHeading *heading = Kel_TupleHeadingNewFromObj(interp, objv[2], &info);
    if (heading == nullptr) return TCL_ERROR;
    RelationRef result(Kel_RelationNew(heading));
    Kel_ObjRef listHold(objv[3]); /* its elements are read in place */
    int elemc;
    Tcl_Obj **elemv;
    if (Kel_ListObjGetElements(interp, objv[3], &elemc, &elemv) != TCL_OK) return TCL_ERROR;
    // A false result is not reported as an error; the loop below then inserts the tuples one at a
    // time. It starts again from the first element, so it relies on an unsuccessful bulk fill
    // leaving no tuples behind.
    bool filled = Kel_RelationBulkFill(result.get(), elemc, elemv, KEL_BULK_NAME_VALUES);
    if (!filled) Kel_RelationReserve(result.get(), elemc);
    for (int i = 0; !filled && i < elemc; ++i) {
        // Positions count from 1, so a failure in the first of three dicts is placed at 1 of 3.
        Kel_ErrorAt at(&info, i + 1, elemc);
        if (Kel_RelationInsertTupleValue(result.get(), interp, elemv[i], &info) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    Tcl_SetObjResult(interp, Kel_RelationObjNew(result.get()));
    return TCL_OK;
}
