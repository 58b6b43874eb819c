/*
 * kel_relationobj.h -- The "Relation" object type, the relation string form
 * and the operations on relation objects shared by the command layers.
 *
 * String form: a two-element list, the heading in braces and the body in
 * braces; the body is a list of tuples, each a braced name-value list in
 * heading order: {A int B string} {{A 1 B foo} {A 2 B {a b}}}. A
 * Relation-valued attribute's value is written as its body alone.
 */
#ifndef KEL_RELATIONOBJ_H
#define KEL_RELATIONOBJ_H

#include <tcl.h>

#include "kel_attribute.h"
#include "kel_joinmap.h"
#include "kel_relation.h"
#include "kel_tuple.h"
#include "kel_tupleheading.h"
#include "kel_utils.h"

/* Internal rep: internalRep.otherValuePtr is a Kel_Relation of which the
 * object holds one reference. Not registered with Tcl; convert with
 * Tcl_ConvertToType(interp, obj, &Kel_RelationObjType), whose failure
 * reports under {KEL setfromany NONE ...} (or Tcl's list message). */
extern const Tcl_ObjType Kel_RelationObjType;

/* New object (refCount 0) of Kel_RelationObjType holding relation (which
 * gets one more reference) and no string rep; the string is made on
 * demand. */
Tcl_Obj *Kel_RelationObjNew(Kel_Relation *relation) noexcept;
/* The relation held by a Relation object (borrowed; no reference taken).
 * An object of another type panics. */
Kel_Relation *Kel_RelationOfObj(Tcl_Obj *obj) noexcept;
/* Converts obj to a Relation object and returns its relation (borrowed), or
 * null with the conversion's error left in interp. A script that shimmers
 * obj frees the relation unless the caller took a reference to it. */
Kel_Relation *Kel_RelationObjGetRelation(Tcl_Interp *interp, Tcl_Obj *obj) noexcept;

/* ---- strings (two passes, one exactly sized block) ---- */

/* The full canonical string, NUL-terminated, in a block from Tcl's
 * allocator (free with ckfree; it can become an object's bytes). When
 * lengthPtr is not null it receives the length in bytes. */
char *Kel_RelationStringOf(Kel_Relation *relation, Tcl_Size *lengthPtr = nullptr) noexcept;
/* The body alone, with its outer braces ("{}" when empty), as above. */
char *Kel_RelationBodyStringOf(Kel_Relation *relation, Tcl_Size *lengthPtr = nullptr) noexcept;

/* ---- building from text ---- */

/* Builds a relation over heading (referenced by the relation) from the body
 * list in bodyObj and makes it the internal rep of target (bodyObj itself or
 * another object), freeing target's old rep only after the whole body
 * parsed; target's string is not touched. TCL_OK, or TCL_ERROR with target
 * unchanged: Tcl's list message, a tuple's parse error ("BAD_PAIRS_LIST",
 * "WRONG_NUM_ATTRS", "UNKNOWN_ATTR", "DUPLICATE_ATTR", "BAD_VALUE"), or
 * "DUPLICATE_TUPLE" with the element; reported into interp when not null,
 * info set either way. A heading nobody references is deleted on failure. */
[[nodiscard]] int Kel_RelationObjSetFromBody(Kel_TupleHeading *heading, Tcl_Interp *interp,
                                             Tcl_Obj *bodyObj, Tcl_Obj *target,
                                             Kel_ErrorInfo *info) noexcept;

/* ---- inserting and replacing tuples (by the relation's owner) ---- */

/* The forms a bulk fill reads its tuples in. */
enum Kel_BulkForm {
    KEL_BULK_NAME_VALUES, /* name-value lists (relation create, fromdicts) */
    KEL_BULK_VALUES,      /* lists of values in heading order (relation table) */
    KEL_BULK_BODY,        /* the name-value lists of a relation string's body */
};
/* Fills the empty relation with one tuple per object of objs (count of
 * them) in the given form, in order, with one checked index build for all
 * (Kel_RelationBulkAppend, Kel_RelationBulkFinish). Returns 1 when every
 * object converted and no two tuples are equal. Returns 0, with the
 * relation empty as before and nothing reported, when one did not (or the
 * fast path is switched off, or the relation is not empty): the caller
 * then inserts the objects one by one, which reports the first error in
 * row order exactly as it always has. */
[[nodiscard]] int Kel_RelationBulkFill(Kel_Relation *relation, int count, Tcl_Obj *const objs[],
                                       Kel_BulkForm form) noexcept;

/* Builds a new tuple on relation's heading from the name-value list
 * nvListObj (Kel_TupleSetFromObj, which reports its errors) and appends it.
 * A tuple equal to a stored one reports "DUPLICATE_TUPLE" with nvListObj.
 * TCL_OK or TCL_ERROR (the relation is then unchanged). */
[[nodiscard]] int Kel_RelationInsertTupleValue(Kel_Relation *relation, Tcl_Interp *interp,
                                               Tcl_Obj *nvListObj, Kel_ErrorInfo *info) noexcept;
/* Converts tupleObj to a Tuple (failure: TCL_ERROR with the conversion's
 * result) and appends its tuple, shared, or a copy reordered to relation's
 * attribute order. A tuple whose heading differs from relation's reports
 * "HEADING_NOT_EQUAL" with tupleObj; a duplicate reports "DUPLICATE_TUPLE"
 * with tupleObj. On TCL_ERROR the relation is unchanged (a full vector may
 * have grown). tupleObj keeps its string and its tuple, which the relation
 * references when it stores it. */
[[nodiscard]] int Kel_RelationInsertTupleObj(Kel_Relation *relation, Tcl_Interp *interp,
                                             Tcl_Obj *tupleObj, Kel_ErrorInfo *info) noexcept;
/* As Kel_RelationInsertTupleObj, but replaces the tuple at position
 * (Kel_RelationUpdate; a position not below End panics). A tuple equal to
 * the one at position is accepted; a clash with another stored tuple
 * reports "DUPLICATE_TUPLE" with tupleObj and leaves the relation exactly
 * as it was. */
[[nodiscard]] int Kel_RelationUpdateTupleObj(Kel_Relation *relation, Kel_Tuple **position,
                                             Tcl_Interp *interp, Tcl_Obj *tupleObj,
                                             Kel_ErrorInfo *info) noexcept;

/* ---- join attributes ---- */

/* When *objcPtr > 0 and (*objvPtr)[0] is exactly "-using", parses
 * (*objvPtr)[1] as a list of name pairs (name in relation1's heading, name
 * in relation2's; Tcl's list message, "BAD_PAIRS_LIST" for an odd count,
 * "UNKNOWN_ATTR", "DUPLICATE_ATTR"; types are not compared) and consumes both words
 * (*objcPtr -= 2, *objvPtr += 2; a missing list word is reported as
 * "BAD_PAIRS_LIST" with "-using"). Otherwise fills joinMap with the
 * attributes the two headings share (same name, equal type) and consumes
 * nothing. TCL_OK or TCL_ERROR (reported). */
[[nodiscard]] int Kel_RelationObjParseJoinArgs(Tcl_Interp *interp, int *objcPtr,
                                               Tcl_Obj *const **objvPtr, Kel_Relation *relation1,
                                               Kel_Relation *relation2, Kel_JoinMap *joinMap,
                                               Kel_ErrorInfo *info) noexcept;

#endif /* KEL_RELATIONOBJ_H */
