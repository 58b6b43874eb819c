/*
 * kel_tupleobj.h -- The "Tuple" object type, the tuple string form (written
 * in two passes into one exactly sized block), its parsing, and the
 * operations that fill tuples from name-value lists, value lists and set
 * variables from tuples.
 */
#ifndef KEL_TUPLEOBJ_H
#define KEL_TUPLEOBJ_H

#include <tcl.h>

#include "kel_attribute.h"
#include "kel_tuple.h"
#include "kel_tupleheading.h"
#include "kel_utils.h"

/* "Tuple": the internal rep (otherValuePtr) is a Kel_Tuple of which the
 * object holds one reference. Not registered with Tcl; conversions go
 * through Tcl_ConvertToType(interp, obj, &Kel_TupleObjType). A failed
 * conversion reports under {KEL setfromany NONE ...}. */
extern const Tcl_ObjType Kel_TupleObjType;

/* The tuple held by a Tuple object (borrowed). obj must be of the type. */
Kel_Tuple *Kel_TupleObjTuple(Tcl_Obj *obj) noexcept;

/* New object (refCount 0) holding tuple (referenced once more), with no
 * string rep; the string is made on demand. */
Tcl_Obj *Kel_TupleObjNew(Kel_Tuple *tuple) noexcept;

/* ---- string form ---- */

/* The value part alone, NUL-terminated, in a new block (Kel_Free). */
char *Kel_TupleValueStringOf(Kel_Tuple *tuple) noexcept;
/* The full canonical form "{heading} {name value ...}", NUL-terminated, in
 * a new block (Kel_Free); *lengthPtr gets its length when not null. */
char *Kel_TupleStringOf(Kel_Tuple *tuple, Tcl_Size *lengthPtr = nullptr) noexcept;

/* ---- filling tuples (every failure is reported into interp, which may be
 * null; info carries the command and option) ---- */

/* Fills a new, unshared tuple from a name-value list naming every attribute
 * exactly once, in any order; each value is converted to its attribute's
 * type. Errors: Tcl's list error, "BAD_PAIRS_LIST" (odd count, the list),
 * "WRONG_NUM_ATTRS" (the list), "UNKNOWN_ATTR" / "DUPLICATE_ATTR" (the
 * name), "BAD_VALUE" (the value). Names are all checked before any value is
 * stored. obj is borrowed. */
[[nodiscard]] int Kel_TupleSetFromObj(Kel_Tuple *tuple, Tcl_Interp *interp, Tcl_Obj *obj,
                                      Kel_ErrorInfo *info) noexcept;
/* The same for a name-value list that may be read in place (see
 * Kel_ListElements); nested values are built from their pieces. */
[[nodiscard]] int Kel_TupleSetFromItem(Kel_Tuple *tuple, Tcl_Interp *interp,
                                       const Kel_ListItem &item, Kel_ErrorInfo *info) noexcept;
/* Kel_TupleUpdate for each pair of a name-value list, in order, stopping at
 * the first failure (earlier pairs stay applied). Errors: Tcl's list error,
 * "BAD_PAIRS_LIST" (the list), "UNKNOWN_ATTR", "BAD_VALUE". */
[[nodiscard]] int Kel_TupleUpdateFromObj(Kel_Tuple *tuple, Tcl_Interp *interp, Tcl_Obj *obj,
                                         Kel_ErrorInfo *info) noexcept;
/* Fills a tuple from a list of values in heading order. Errors: Tcl's list
 * error, "WRONG_NUM_ATTRS" (the list), the conversion's error (the element). */
[[nodiscard]] int Kel_TupleSetValuesFromObj(Kel_Tuple *tuple, Tcl_Interp *interp, Tcl_Obj *obj,
                                            Kel_ErrorInfo *info) noexcept;
/* New Tuple object (refCount 0) from a name-value list whose attributes are
 * copies of the named attributes of heading, in list order (not every
 * attribute need be named). Null on failure: Tcl's list error,
 * "BAD_PAIRS_LIST", "UNKNOWN_ATTR", "DUPLICATE_ATTR", the conversion's error. */
Tcl_Obj *Kel_TupleObjNewFromHeading(Kel_TupleHeading *heading, Tcl_Interp *interp, Tcl_Obj *obj,
                                    Kel_ErrorInfo *info) noexcept;
/* Parses the string of source as a name-value list over heading (shared by
 * reference, not copied) and installs the tuple as destination's internal
 * rep, freeing its old one only after the parse succeeded; destination's
 * string is left as it is. source and destination may be one object. The
 * errors of Kel_TupleSetFromObj. */
[[nodiscard]] int Kel_TupleObjConvertWithHeading(Kel_TupleHeading *heading, Tcl_Interp *interp,
                                                 Tcl_Obj *source, Tcl_Obj *destination,
                                                 Kel_ErrorInfo *info) noexcept;
/* Sets variables from the tuple's attributes: with objc 0 one variable per
 * attribute of the same name; otherwise each objv element is {attr} or
 * {attr var}. On success the interp result is the number set. Errors: Tcl's
 * list / variable errors, "BAD_PAIRS_LIST" (the argument), "UNKNOWN_ATTR"
 * (the name); variables set before a failure keep their values. */
[[nodiscard]] int Kel_TupleAssignToVars(Kel_Tuple *tuple, Tcl_Interp *interp, int objc,
                                        Tcl_Obj *const objv[], Kel_ErrorInfo *info) noexcept;

#endif /* KEL_TUPLEOBJ_H */
