/*
 * kel_attribute.h -- The eight scalar value types, attributes (name plus
 * scalar or nested Tuple/Relation type), attribute values (conversion,
 * equality, order, hashing) and the scan/convert records of the two-pass
 * string builder.
 */
#ifndef KEL_ATTRIBUTE_H
#define KEL_ATTRIBUTE_H

#include <tcl.h>

#include <type_traits>

#include "kel_utils.h"

struct Kel_TupleHeading;

/* ---------------------------------------------------------------------
 * Scalar types
 * --------------------------------------------------------------------- */

/* One constant row per scalar type; the table is sorted by typeName. */
struct Kel_ScalarType {
    const char *typeName;                      /* name as written in headings */
    int (*checkProc)(Tcl_Interp *, Tcl_Obj *); /* TCL_OK when acceptable; may leave Tcl's message */
    int (*equalProc)(Tcl_Obj *, Tcl_Obj *);    /* 1 when equal (typed values), else 0 */
    int (*compareProc)(Tcl_Obj *, Tcl_Obj *);  /* <0, 0, >0 */
    unsigned int (*hashProc)(Tcl_Obj *);       /* well-mixed hash of the typed value */
};

/* The row named exactly name (case-sensitive), or null. */
const Kel_ScalarType *Kel_ScalarTypeFind(const char *name) noexcept;

/* ---------------------------------------------------------------------
 * Attributes
 * --------------------------------------------------------------------- */

enum Kel_AttrType : int {
    KEL_ATTR_SCALAR = 0,   /* scalar type */
    KEL_ATTR_TUPLE = 1,    /* nested tuple type with its heading */
    KEL_ATTR_RELATION = 2, /* nested relation type with its heading */
};

/* An attribute; the record and its name are one allocation. Owned by one
 * heading or by its creator; never shared (nested headings are). */
struct Kel_Attribute {
    char *name;                /* NUL-terminated name, stored right after the record */
    const char *typeName;      /* scalar row's name, or the constant "Tuple"/"Relation" */
    Kel_AttrType attrType;     /* type tag */
    Kel_TupleHeading *heading; /* nested heading (one reference held); null for KEL_ATTR_SCALAR */
    const Kel_ScalarType
        *scalar; /* the scalar type's row; null for KEL_ATTR_TUPLE and KEL_ATTR_RELATION */
};
static_assert(std::is_trivially_destructible_v<Kel_Attribute>);

/* New scalar attribute, or null when typeName is not a scalar type. */
Kel_Attribute *Kel_AttributeNewTclType(const char *name, const char *typeName) noexcept;
/* New nested attribute; adds one reference to heading. */
Kel_Attribute *Kel_AttributeNewTupleType(const char *name, Kel_TupleHeading *heading) noexcept;
Kel_Attribute *Kel_AttributeNewRelationType(const char *name, Kel_TupleHeading *heading) noexcept;
/* Parses a type declaration ("int", {Tuple {heading}}, {Relation {heading}}).
 * Fails with null after reporting into interp: Tcl's list error (no kel
 * code), "HEADING_ERR" or "BAD_TYPE" with the type word (an empty type text:
 * "BAD_TYPE" with an empty parameter), or the nested heading's own error.
 * Borrows both objects. */
Kel_Attribute *Kel_AttributeNewFromObjs(Tcl_Interp *interp, Tcl_Obj *nameObj, Tcl_Obj *typeObj,
                                        Kel_ErrorInfo *info) noexcept;
/* The same for a type text that may be read in place (see
 * Kel_ListElements), at depth: the levels of nested types around it. A
 * nested heading is parsed at depth + 1; past KEL_MAX_NESTING levels the
 * type is refused. */
Kel_Attribute *Kel_AttributeNewFromItem(Tcl_Interp *interp, Tcl_Obj *nameObj,
                                        const Kel_ListItem &typeText, Kel_ErrorInfo *info,
                                        int depth) noexcept;
/* Copy with the same name and type; a nested heading is shared (+1 ref). */
Kel_Attribute *Kel_AttributeDup(const Kel_Attribute *a) noexcept;
/* Copy under newName; the source is untouched. */
Kel_Attribute *Kel_AttributeRename(const Kel_Attribute *a, const char *newName) noexcept;
/* Releases a nested heading, frees the record. Null does nothing. */
void Kel_AttributeDelete(Kel_Attribute *a) noexcept;

/* 1 when same record, or same name, tag and type (nested: equal headings). */
int Kel_AttributeEqual(const Kel_Attribute *a, const Kel_Attribute *b) noexcept;
/* The same without comparing names. */
int Kel_AttributeTypeEqual(const Kel_Attribute *a, const Kel_Attribute *b) noexcept;

/* ---------------------------------------------------------------------
 * Attribute values
 * --------------------------------------------------------------------- */

/* Checks and converts value for storage under a. Returns value itself or a
 * new object (refCount 0); the caller takes a reference when it stores it.
 * An object with refCount > 0 keeps its string: a nested value is then
 * parsed into a duplicate. A nested value object whose heading lists the
 * same attributes in another order gives a new object reordered to a's
 * heading. Fails with null: "BAD_VALUE" (scalar refused), "HEADING_NOT_EQUAL"
 * (nested value of another heading), or the nested parse error; reported
 * into interp when it is not null, info set either way. */
/* Records in info that attribute a refused value (BAD_VALUE with the
 * value's string, and the attribute's name and type word): the form every
 * conversion failure of a value takes. Null info: nothing. */
void Kel_AttributeSetBadValue(Kel_ErrorInfo *info, const Kel_Attribute *a, Tcl_Obj *value) noexcept;

Tcl_Obj *Kel_AttributeConvertValueToType(Tcl_Interp *interp, Kel_Attribute *a, Tcl_Obj *value,
                                         Kel_ErrorInfo *info) noexcept;
/* A nested attribute's value from its text (a name-value list or a
 * relation body over a's heading) that may be read in place: a new object
 * (refCount 0) as Kel_AttributeConvertValueToType makes from a string, or
 * null with the nested error set in info (nothing reported). */
Tcl_Obj *Kel_AttributeNestedValueFromItem(Kel_Attribute *a, const Kel_ListItem &item,
                                          Kel_ErrorInfo *info) noexcept;
/* 1 when the two values (already converted for a) are equal under a's type.
 * An empty value equals only an empty value. */
int Kel_AttributeValueEqual(Kel_Attribute *a, Tcl_Obj *v1, Tcl_Obj *v2) noexcept;
/* Order of two values of a scalar attribute: <0, 0, >0. An empty value
 * orders before every non-empty value and equal to another empty value.
 * Nested attributes have no order (panics). */
int Kel_AttributeValueCompare(Kel_Attribute *a, Tcl_Obj *v1, Tcl_Obj *v2) noexcept;
/* Hash of a value under a's type; equal values hash alike; empty gives 0.
 * Nested values hash through the nested hooks (order-free over attributes). */
unsigned int Kel_AttributeHashValue(Kel_Attribute *a, Tcl_Obj *value) noexcept;
/* value, stored under an attribute type-equal to a, as an object laid out
 * in a's order at every depth: value itself when it already is (a scalar
 * value always is), else a new reordered object (refCount 0). A held
 * nested object is never re-laid in place: another holder may read it in
 * its own order. A nested value that cannot be restored panics. */
Tcl_Obj *Kel_AttributeValueInOrder(Kel_Attribute *a, Tcl_Obj *value) noexcept;

/* ---------------------------------------------------------------------
 * Two-pass string builder records
 * --------------------------------------------------------------------- */

/* Scan flags of one attribute (name and type text). A top-level record is
 * zeroed with attrType KEL_ATTR_TUPLE (or KEL_ATTR_RELATION) and a null child array. */
struct Kel_AttrScan {
    Kel_AttrType attrType; /* tag of the attribute described */
    int nameFlags;         /* Tcl_ScanElement flags of the name */
    Tcl_Size nameLength;   /* length bound of the name */
    union {
        int simpleFlags; /* Tcl_ScanElement flags of the scalar type name */
        struct {
            int count;           /* attributes of the nested heading */
            Kel_AttrScan *flags; /* count children, allocated by the scan */
        } compoundFlags;
    } flags;
};
static_assert(std::is_trivially_destructible_v<Kel_AttrScan>);

/* Scan flags of one value. For a tuple: one child per attribute; for a
 * relation: one per attribute per tuple. */
struct Kel_ValueScan {
    Kel_AttrType attrType; /* tag of the value's attribute */
    int count;             /* nested value: its children */
    union {
        int simpleFlags; /* Tcl_ScanElement flags of the value's string */
        struct {
            Kel_ValueScan *flags; /* count children (at least one allocated), by the scan */
            void *measured;       /* the Kel_Tuple or Kel_Relation the scan measured, until
                                     the convert pass takes it; else null */
        } compoundFlags;
    } flags;
};
static_assert(std::is_trivially_destructible_v<Kel_ValueScan>);

/* A nested value's scan keeps the record it measured (its Kel_Tuple or
 * Kel_Relation) in its measured field, so that the convert pass writes
 * exactly what was measured even when a reader of another holder re-lays
 * a shared nested object between the passes. Kel_ValueScanStart gives vf
 * count zeroed children and keeps measured; Kel_ValueScanMeasured takes it
 * back and clears the field (a panic when there is none: a convert
 * without its scan). Reference counts of the record are the caller's. */
void Kel_ValueScanStart(Kel_ValueScan *vf, int count, void *measured) noexcept;
void *Kel_ValueScanMeasured(Kel_ValueScan *vf) noexcept;

/* Scans the name into tf (nameFlags, nameLength); returns the bound. */
Tcl_Size Kel_AttributeScanName(Kel_Attribute *a, Kel_AttrScan *tf) noexcept;
/* Writes the list-quoted name at dst; returns the characters written. */
Tcl_Size Kel_AttributeConvertName(Kel_Attribute *a, char *dst, Kel_AttrScan *tf) noexcept;
/* Scans the type text into tf; returns the bound. Nested: allocates tf's
 * children (Kel_TupleHeadingScan), bound + 10 (Tuple) or + 13 (Relation). */
Tcl_Size Kel_AttributeScanType(Kel_Attribute *a, Kel_AttrScan *tf) noexcept;
/* Writes the type text (scalar name, or {Tuple {...}} / {Relation {...}}). */
Tcl_Size Kel_AttributeConvertType(Kel_Attribute *a, char *dst, Kel_AttrScan *tf) noexcept;
/* Scans a value stored under a: tf is a's own type scan record; fills vf
 * (children for nested values); returns the bound. */
Tcl_Size Kel_AttributeScanValue(Kel_Attribute *a, Tcl_Obj *value, Kel_AttrScan *tf,
                                Kel_ValueScan *vf) noexcept;
/* Writes the value as a list element (nested: braced body, no heading). */
Tcl_Size Kel_AttributeConvertValue(Kel_Attribute *a, Tcl_Obj *value, char *dst, Kel_AttrScan *tf,
                                   Kel_ValueScan *vf) noexcept;
/* Frees the children of a nested record recursively and nulls the array;
 * nothing for a scalar record. */
void Kel_AttributeTypeScanFlagsFree(Kel_AttrScan *tf) noexcept;
void Kel_AttributeValueScanFlagsFree(Kel_ValueScan *vf) noexcept;

/* ---------------------------------------------------------------------
 * Nested value hooks
 *
 * kel_attribute.cpp calls these for KEL_ATTR_TUPLE and KEL_ATTR_RELATION values;
 * the tuple layer defines the Tuple ones (kel_tupleobj.cpp) and the
 * relation layer the Relation ones (kel_relationobj.cpp). All are noexcept,
 * never change the string of an object, and never report into an
 * interpreter unless they are given one.
 *
 * Invariant they keep: every value stored under a nested attribute is a
 * Tuple (Relation) object whose heading equals the attribute's heading with
 * the attributes in the SAME order at every depth (Kel_TupleHeadingSameOrder),
 * so that the scan and convert passes may pair the attribute's type flags
 * with the value's attributes by position. "Reorder" below always means
 * reordering at every depth, nested values included.
 * --------------------------------------------------------------------- */

/* Heading of obj when obj is a Tuple object (its current internal rep),
 * else null. Borrowed; no reference change. */
Kel_TupleHeading *Kel_NestedTupleHeadingOf(Tcl_Obj *obj) noexcept;
/* Parses the string of source as a name-value list over heading and
 * installs the tuple as the internal rep of destination (freeing its old
 * rep; destination's string is left as it is). source and destination may
 * be the same object. TCL_OK, or TCL_ERROR with the error set in info and
 * reported into interp when it is not null. */
int Kel_NestedTupleSetFromString(Kel_TupleHeading *heading, Tcl_Interp *interp, Tcl_Obj *source,
                                 Tcl_Obj *destination, Kel_ErrorInfo *info) noexcept;
/* New Tuple object (refCount 0, no string rep) over exactly heading from a
 * name-value list that may be read in place (see Kel_ListElements); null
 * with the error set in info (nothing reported). */
Tcl_Obj *Kel_NestedTupleFromItem(Kel_TupleHeading *heading, const Kel_ListItem &item,
                                 Kel_ErrorInfo *info) noexcept;
/* New Tuple object (refCount 0, no string rep) holding obj's tuple
 * reordered to heading (at every depth), which must equal obj's heading.
 * obj is borrowed. A nested value whose order differs from its attribute's
 * in heading must be stored as a new, reordered object (pass it through
 * Kel_AttributeConvertValueToType), never reordered in place: another
 * tuple may hold that same object under a differently ordered heading. */
Tcl_Obj *Kel_NestedTupleReorder(Tcl_Obj *obj, Kel_TupleHeading *heading) noexcept;
/* Readers call this first, since a script may have shimmered the value:
 * makes obj a Tuple object over exactly heading's order again (converting
 * from its string when needed; when its heading is not in the same order
 * as heading at every depth, replaces the internal rep by the reordered
 * equal tuple; the string is kept). TCL_OK, or TCL_ERROR (nothing
 * reported). */
int Kel_NestedTupleRestore(Tcl_Obj *obj, Kel_TupleHeading *heading) noexcept;
/* 1 when the tuples of two restored Tuple objects are equal. */
int Kel_NestedTupleEqual(Tcl_Obj *a, Tcl_Obj *b) noexcept;
/* Hash of a restored Tuple object's tuple (independent of attribute order). */
unsigned int Kel_NestedTupleHash(Tcl_Obj *obj) noexcept;
/* Scan / convert passes of a restored Tuple object's value part (braced
 * name-value list without heading); tf is the attribute's type record whose
 * children describe the nested heading. */
Tcl_Size Kel_NestedTupleScanValue(Tcl_Obj *obj, Kel_AttrScan *tf, Kel_ValueScan *vf) noexcept;
Tcl_Size Kel_NestedTupleConvertValue(Tcl_Obj *obj, char *dst, Kel_AttrScan *tf,
                                     Kel_ValueScan *vf) noexcept;

/* The Relation counterparts, with the same contracts; the string parsed by
 * Kel_NestedRelationSetFromString is a relation body over heading. */
Kel_TupleHeading *Kel_NestedRelationHeadingOf(Tcl_Obj *obj) noexcept;
int Kel_NestedRelationSetFromString(Kel_TupleHeading *heading, Tcl_Interp *interp, Tcl_Obj *source,
                                    Tcl_Obj *destination, Kel_ErrorInfo *info) noexcept;
Tcl_Obj *Kel_NestedRelationFromItem(Kel_TupleHeading *heading, const Kel_ListItem &item,
                                    Kel_ErrorInfo *info) noexcept;
Tcl_Obj *Kel_NestedRelationReorder(Tcl_Obj *obj, Kel_TupleHeading *heading) noexcept;
int Kel_NestedRelationRestore(Tcl_Obj *obj, Kel_TupleHeading *heading) noexcept;
int Kel_NestedRelationEqual(Tcl_Obj *a, Tcl_Obj *b) noexcept;
/* Hash of a restored Relation object: order-free over its tuples (e.g. a
 * sum of mixed tuple hashes), so equal relations hash alike. */
unsigned int Kel_NestedRelationHash(Tcl_Obj *obj) noexcept;
Tcl_Size Kel_NestedRelationScanValue(Tcl_Obj *obj, Kel_AttrScan *tf, Kel_ValueScan *vf) noexcept;
Tcl_Size Kel_NestedRelationConvertValue(Tcl_Obj *obj, char *dst, Kel_AttrScan *tf,
                                        Kel_ValueScan *vf) noexcept;

#endif /* KEL_ATTRIBUTE_H */
