/*
 * kel_tuple.h -- Tuple values: a reference-counted heading reference plus
 * one Tcl object per attribute; copies, reshaping, equality and hashing
 * independent of attribute order.
 */
#ifndef KEL_TUPLE_H
#define KEL_TUPLE_H

#include <tcl.h>

#include <type_traits>

#include "kel_attribute.h"
#include "kel_tupleheading.h"
#include "kel_utils.h"
#include "kel_vector.h"

/* The value slots follow the record in the same block (a degree-4 tuple
 * takes 48 bytes, one 64-byte block of Tcl's allocator): one per slot of
 * the heading's capacity (not its size), zero-filled, so attributes
 * appended to a heading made with spare capacity find their slot ready. A
 * tuple held more than once (refCount > 1) is shared and never changed.
 *
 * hash caches Kel_TupleHash while the tuple is shared: it is stored only
 * when the tuple is hashed with refCount > 1, and every change through this
 * module (Kel_TupleUpdate, Kel_TupleCopy, Kel_TupleForgetHash) clears it, so
 * code that writes a slot of an unshared tuple directly calls
 * Kel_TupleForgetHash when the tuple may have been hashed before. */
struct Kel_Tuple {
    int refCount;              /* holders (relations, Tcl objects); a new tuple has 0 */
    unsigned int hash;         /* cached Kel_TupleHash, or 0 when not known */
    Kel_TupleHeading *heading; /* the tuple's heading, one reference held */
    Tcl_Obj *values[];         /* capacity slots; value i is attribute i's */
};
static_assert(sizeof(Kel_Tuple) == 16, "record header of two words before the slots");
static_assert(std::is_trivially_destructible_v<Kel_Tuple>);

/* ---- lifecycle ---- */

/* New tuple over heading (referenced once more), refCount 0, every slot
 * null. The creator fills it and hands it to a holder, or deletes it. */
Kel_Tuple *Kel_TupleNew(Kel_TupleHeading *heading) noexcept;
/* refCount + 1. */
void Kel_TupleReference(Kel_Tuple *tuple) noexcept;
/* Null does nothing; refCount - 1, deleting the tuple at 0 or below. */
void Kel_TupleUnreference(Kel_Tuple *tuple) noexcept;

template <>
struct Kel_RefTraits<Kel_Tuple> {
    static void reference(Kel_Tuple *tuple) noexcept { Kel_TupleReference(tuple); }
    static void unreference(Kel_Tuple *tuple) noexcept { Kel_TupleUnreference(tuple); }
};
/* Holds one reference to a tuple for the scope (Kel_Ref). */
using Kel_TupleRef = Kel_Ref<Kel_Tuple>;
/* Releases every value held, unreferences the heading, frees the record.
 * refCount must be 0 or less (a held tuple panics). Null does nothing. */
void Kel_TupleDelete(Kel_Tuple *tuple) noexcept;
/* Clears the cached hash (after a direct change of an unshared tuple's
 * slots or heading). */
inline void Kel_TupleForgetHash(Kel_Tuple *tuple) noexcept {
    tuple->hash = 0;
}
/* Number of attributes (the heading's size). */
int Kel_TupleDegree(const Kel_Tuple *tuple) noexcept;

/* ---- changing an unshared tuple ---- */

/* Replaces the value of the named attribute by value converted to its type
 * (Kel_AttributeConvertValueToType, nothing reported). Returns 1, or 0 with
 * info set to "UNKNOWN_ATTR" (the name) or "BAD_VALUE" (the value, whatever
 * the conversion's own error was); the tuple is then unchanged. value is
 * borrowed; the slot takes its own reference. A shared tuple panics. */
[[nodiscard]] int Kel_TupleUpdate(Kel_Tuple *tuple, const char *name, Tcl_Obj *value,
                                  Kel_ErrorInfo *info) noexcept;
/* Copies the value pointers of [first, last) into consecutive slots from
 * dest: references each copied value and releases what the slot held.
 * Returns the number copied. */
int Kel_TupleCopyValues(Tcl_Obj *const *first, Tcl_Obj *const *last, Tcl_Obj **dest) noexcept;

/* ---- copies and reshaping: each returns a new tuple, refCount 0 ---- */

/* Same heading (referenced again), same value objects (referenced again). */
Kel_Tuple *Kel_TupleShallowCopy(const Kel_Tuple *tuple) noexcept;
/* A new heading of copied attributes (capacity = degree), same value
 * objects; the copy's heading may be changed while the copy is unshared. */
Kel_Tuple *Kel_TupleDup(const Kel_Tuple *tuple) noexcept;
/* Tuple over heading whose value i is tuple's value at offsets[i]; heading
 * is normally Kel_TupleHeadingSubset of tuple's heading with the same
 * offsets. An offset at or past the degree panics. */
Kel_Tuple *Kel_TupleSubset(const Kel_Tuple *tuple, Kel_TupleHeading *heading,
                           const Kel_IntVector *offsets) noexcept;
/* Tuple over heading (equal to tuple's, another order) whose value i is
 * tuple's value at orderMap[i] (Kel_TupleHeadingNewOrderMap(heading,
 * tuple's heading)). A map of the wrong size panics. */
Kel_Tuple *Kel_TupleDupOrdered(const Kel_Tuple *tuple, Kel_TupleHeading *heading,
                               const Kel_IntVector *orderMap) noexcept;
/* Tuple over heading (tuple's attributes first, spare capacity after, as
 * made by Kel_TupleHeadingExtend) holding tuple's values in the first slots;
 * the remaining slots are null for the caller to fill. */
Kel_Tuple *Kel_TupleExtend(const Kel_Tuple *tuple, Kel_TupleHeading *heading) noexcept;
/* Appends copies of source's attributes [first, last) (positions in
 * source's heading) to dest's heading and the matching values to the slots
 * after dest's previous degree. Returns 1, or 0 when a name is already in
 * dest (attributes appended before it stay, no value of the range is
 * copied). dest must be unshared and own its heading alone. */
[[nodiscard]] int Kel_TupleCopy(const Kel_Tuple *source, Kel_Attribute **first,
                                Kel_Attribute **last, Kel_Tuple *dest) noexcept;

/* ---- equality and hashing ---- */

/* 1 when the same record, or equal headings (order ignored) and equal
 * values matched by name; else 0. */
int Kel_TupleEqual(Kel_Tuple *t1, Kel_Tuple *t2) noexcept;
/* Values equal attribute by attribute, matched by name; the headings must
 * be equal (a name of t1 missing from t2 panics). */
int Kel_TupleEqualValues(Kel_Tuple *t1, Kel_Tuple *t2) noexcept;
/* Order-free hash of the whole tuple: each attribute's name is mixed into
 * its value's hash before the sum, so equal tuples hash alike whatever
 * their attribute order. Degree 0 hashes to 0. A shared tuple keeps its
 * hash (see Kel_Tuple), so hashing it again costs nothing. */
unsigned int Kel_TupleHash(Kel_Tuple *tuple) noexcept;
/* Hash of the values at the listed offsets, depending on the values in list
 * order only (never on names), so that keys of two attribute lists with
 * different names compare. An offset at or past the degree panics. */
unsigned int Kel_TupleHashAttr(Kel_Tuple *tuple, const Kel_IntVector *offsets) noexcept;
/* Kel_TupleHash(tuple), with Kel_TupleHashAttr(tuple, offsets) in *keyHash:
 * each value is hashed once for both (an insert needs the tuple's hash and
 * its first identifier's). */
unsigned int Kel_TupleHashWithKey(Kel_Tuple *tuple, const Kel_IntVector *offsets,
                                  unsigned int *keyHash) noexcept;
/* 1 when t1's value at offsets1[k] equals t2's value at offsets2[k] for
 * every k, under t1's attribute; the vectors must have equal size and the
 * paired attributes equal types (panics otherwise). */
int Kel_TupleAttrEqual(Kel_Tuple *t1, const Kel_IntVector *offsets1, Kel_Tuple *t2,
                       const Kel_IntVector *offsets2) noexcept;

#endif /* KEL_TUPLE_H */
