/*
 * kel_tupleheading.h -- Tuple headings: a reference-counted, fixed-capacity
 * ordered array of attributes with a name index; the heading algebra, order
 * maps, and the heading's text form.
 */
#ifndef KEL_TUPLEHEADING_H
#define KEL_TUPLEHEADING_H

#include <tcl.h>

#include <type_traits>

#include "kel_attribute.h"
#include "kel_joinmap.h"
#include "kel_utils.h"
#include "kel_vector.h"

/* The attribute slots are allocated with the record (capacity pointers,
 * zero-filled), followed by one cached name hash per slot, which PushBack
 * and Store keep in step with the slot (the whole-tuple hash mixes every
 * name in, and would otherwise hash the names again for every tuple).
 * Shared headings (held by any tuple or relation) are never changed. */
struct Kel_TupleHeading {
    int refCount;               /* holders; a new heading has 0 */
    Kel_Attribute **start;      /* first attribute slot */
    Kel_Attribute **finish;     /* one past the last attribute in use */
    Kel_Attribute **endStorage; /* one past the last slot (fixed capacity) */
    uint64_t *nameHashes;       /* per slot: Kel_HashBytes of the attribute's name */
    Tcl_HashTable nameMap;      /* name -> offset (TCL_STRING_KEYS, value is the int) */
};
static_assert(std::is_trivially_destructible_v<Kel_TupleHeading>);

/* ---- lifecycle and access ---- */

/* Empty heading of the given fixed capacity, refCount 0. */
Kel_TupleHeading *Kel_TupleHeadingNew(int capacity) noexcept;
/* refCount + 1; every holder calls it when it starts to hold h. */
void Kel_TupleHeadingReference(Kel_TupleHeading *h) noexcept;
/* Null does nothing; refCount - 1, deleting h when it reaches 0 or less. */
void Kel_TupleHeadingUnreference(Kel_TupleHeading *h) noexcept;

template <>
struct Kel_RefTraits<Kel_TupleHeading> {
    static void reference(Kel_TupleHeading *h) noexcept { Kel_TupleHeadingReference(h); }
    static void unreference(Kel_TupleHeading *h) noexcept { Kel_TupleHeadingUnreference(h); }
};
/* Holds one reference to a heading for the scope (Kel_Ref). */
using Kel_TupleHeadingRef = Kel_Ref<Kel_TupleHeading>;
/* Deletes attributes, name map and record whatever refCount is; only for
 * headings no holder has seen. Null does nothing. */
void Kel_TupleHeadingDelete(Kel_TupleHeading *h) noexcept;

Kel_Attribute **Kel_TupleHeadingBegin(const Kel_TupleHeading *h) noexcept;
Kel_Attribute **Kel_TupleHeadingEnd(const Kel_TupleHeading *h) noexcept;
int Kel_TupleHeadingSize(const Kel_TupleHeading *h) noexcept;
int Kel_TupleHeadingCapacity(const Kel_TupleHeading *h) noexcept;
/* Attribute at offset (borrowed); an offset at or past the size panics. */
Kel_Attribute *Kel_TupleHeadingFetch(const Kel_TupleHeading *h, int offset) noexcept;
/* Kel_HashBytes of the name of the attribute at offset (cached in the
 * heading); an offset at or past the size panics. */
uint64_t Kel_TupleHeadingNameHash(const Kel_TupleHeading *h, int offset) noexcept;
/* Position of the named attribute, or Kel_TupleHeadingEnd(h). */
Kel_Attribute **Kel_TupleHeadingFind(const Kel_TupleHeading *h, const char *name) noexcept;
/* Offset of the named attribute, or -1. */
int Kel_TupleHeadingIndexOf(const Kel_TupleHeading *h, const char *name) noexcept;
/* Appends attribute (h takes ownership) and returns its position; a name
 * already present returns End(h) and the attribute stays with the caller.
 * A full heading panics. */
Kel_Attribute **Kel_TupleHeadingPushBack(Kel_TupleHeading *h, Kel_Attribute *attribute) noexcept;
/* Replaces (and deletes) the attribute at position; returns position. A
 * name already present (including the replaced one's) returns End(h), h
 * unchanged, the attribute stays with the caller. */
Kel_Attribute **Kel_TupleHeadingStore(Kel_TupleHeading *h, Kel_Attribute **position,
                                      Kel_Attribute *attribute) noexcept;
/* Appends copies of source's [first, last) to destination: 1, or 0 at the
 * first name already present (copies made before it stay). */
int Kel_TupleHeadingAppend(const Kel_TupleHeading *source, Kel_Attribute **first,
                           Kel_Attribute **last, Kel_TupleHeading *destination) noexcept;
/* 1 when same size and every attribute has an AttributeEqual namesake
 * (attribute order ignored). */
int Kel_TupleHeadingEqual(const Kel_TupleHeading *h1, const Kel_TupleHeading *h2) noexcept;

/* 1 when h1 and h2 list the same attributes in the same order at every
 * depth (nested headings included); then values built for one may be
 * scanned and written under the other. Names and types are compared at
 * each position. */
int Kel_TupleHeadingSameOrder(const Kel_TupleHeading *h1, const Kel_TupleHeading *h2) noexcept;

/* The deepest nesting of Tuple and Relation types that kel builds. Parsing,
 * printing, comparing and freeing nested values recurse once per level, so
 * the bound keeps them well within the C stack; headings nested deeper are
 * refused with "HEADING_ERR". */
constexpr int KEL_MAX_NESTING = 1000;

/* Levels of Tuple and Relation types nested in h: 0 when every attribute is
 * scalar, 1 + the deepest nested heading otherwise. */
int Kel_TupleHeadingDepth(const Kel_TupleHeading *h) noexcept;

/* ---- heading algebra: each returns a new heading (refCount 0) of copies ---- */

/* Same attributes and order, capacity = size. */
Kel_TupleHeading *Kel_TupleHeadingDup(const Kel_TupleHeading *h) noexcept;
/* Same attributes, capacity = size + n. */
Kel_TupleHeading *Kel_TupleHeadingExtend(const Kel_TupleHeading *h, int n) noexcept;
/* The attributes at the (distinct) offsets, in the vector's order. */
Kel_TupleHeading *Kel_TupleHeadingSubset(const Kel_TupleHeading *h,
                                         const Kel_IntVector *offsets) noexcept;
/* h1's attributes then h2's; null when a name of h2 occurs in h1. */
Kel_TupleHeading *Kel_TupleHeadingUnion(const Kel_TupleHeading *h1,
                                        const Kel_TupleHeading *h2) noexcept;
/* h1's attributes, then h2's that are not join attributes (second column of
 * joinMap's attribute pairs). *map (new vector, caller frees) gives for each
 * attribute of h2 its offset in the result or -1. A duplicate name: null,
 * *map null, "DUPLICATE_ATTR" set in info (not reported). */
Kel_TupleHeading *Kel_TupleHeadingJoin(const Kel_TupleHeading *h1, const Kel_TupleHeading *h2,
                                       Kel_JoinMap *joinMap, Kel_IntVector **map,
                                       Kel_ErrorInfo *info) noexcept;
/* Non-join attributes of h1 then of h2; *map1 and *map2 give each attribute's
 * result offset or -1. A duplicate name: null, both maps null,
 * "DUPLICATE_ATTR" set in info (not reported). */
Kel_TupleHeading *Kel_TupleHeadingCompose(const Kel_TupleHeading *h1, const Kel_TupleHeading *h2,
                                          Kel_JoinMap *joinMap, Kel_IntVector **map1,
                                          Kel_IntVector **map2, Kel_ErrorInfo *info) noexcept;
/* Number of h1's attributes whose namesake in h2 is AttributeEqual; when
 * joinMap is not null, each such pair (offset in h1, offset in h2) is added. */
int Kel_TupleHeadingCommonAttributes(const Kel_TupleHeading *h1, const Kel_TupleHeading *h2,
                                     Kel_JoinMap *joinMap) noexcept;
/* For equal headings: new vector whose element j is the offset in h2 of
 * h1's attribute j, or null when the orders agree. Unequal headings panic. */
Kel_IntVector *Kel_TupleHeadingNewOrderMap(const Kel_TupleHeading *h1,
                                           const Kel_TupleHeading *h2) noexcept;

/* ---- text ---- */

/* Scan pass: tf must have no children yet; allocates one child per
 * attribute; returns the length bound. */
Tcl_Size Kel_TupleHeadingScan(const Kel_TupleHeading *h, Kel_AttrScan *tf) noexcept;
/* Convert pass at dst; returns the characters written (no trailing blank). */
Tcl_Size Kel_TupleHeadingConvert(const Kel_TupleHeading *h, char *dst, Kel_AttrScan *tf) noexcept;
/* The heading's text, NUL-terminated, in a new block the caller frees with
 * Kel_Free. The empty heading gives "". */
char *Kel_TupleHeadingStringOf(const Kel_TupleHeading *h) noexcept;
/* Parses a heading (name type ...). Fails with null after reporting: Tcl's
 * list error, "BAD_PAIRS_LIST" (odd count, the whole list), an attribute
 * type error, "DUPLICATE_ATTR" (the name). Returns refCount 0. */
Kel_TupleHeading *Kel_TupleHeadingNewFromObj(Tcl_Interp *interp, Tcl_Obj *obj,
                                             Kel_ErrorInfo *info) noexcept;
/* The same for a heading text that may be read in place (see
 * Kel_ListElements), whose attributes lie depth levels of nested types
 * deep. */
Kel_TupleHeading *Kel_TupleHeadingNewFromItem(Tcl_Interp *interp, const Kel_ListItem &item,
                                              Kel_ErrorInfo *info, int depth) noexcept;
/* Offsets of the named attributes in first-occurrence order (repeats
 * ignored); a missing name reports "UNKNOWN_ATTR" under command 0 option 0
 * and returns null. The caller frees the vector. */
Kel_IntVector *Kel_TupleHeadingAttrsFromObjv(const Kel_TupleHeading *h, Tcl_Interp *interp,
                                             int objc, Tcl_Obj *const objv[]) noexcept;
/* The same for the elements of a list (Tcl's list error: null). */
Kel_IntVector *Kel_TupleHeadingAttrsFromObj(const Kel_TupleHeading *h, Tcl_Interp *interp,
                                            Tcl_Obj *listObj) noexcept;

/* What errorInfo says of a name-value list that does not fit h, from its
 * names: "missing attribute \"b\" of type int" for the first attribute of h
 * that the names lack, else "extra attribute \"c\"" for the first name h
 * lacks; null when neither is so (a name given twice). Returns refCount 0. */
Tcl_Obj *Kel_TupleHeadingMismatch(const Kel_TupleHeading *h, const char *const names[],
                                  int count) noexcept;

/* What errorInfo says of two attributes that should have one type:
 * "attribute \"a\" of type int in the first relation and string in the
 * second" (with the second's name too when the names differ). Returns
 * refCount 0. */
Tcl_Obj *Kel_AttributeTypesDiffer(const Kel_Attribute *a1, const Kel_Attribute *a2) noexcept;

/* What errorInfo says of two headings that should be equal: the first
 * attribute of one that the other lacks (by name), or whose type differs,
 * e.g. "attribute \"b\" of type int is not in the second relation"; null
 * when they are equal. Returns refCount 0. */
Tcl_Obj *Kel_TupleHeadingDifference(const Kel_TupleHeading *h1,
                                    const Kel_TupleHeading *h2) noexcept;

#endif /* KEL_TUPLEHEADING_H */
