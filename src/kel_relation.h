/*
 * kel_relation.h -- Relation values: a heading, a vector of tuples in
 * insertion order and a tuple index that makes them a set; the Tcl hash key
 * types keyed by a tuple's values at an attribute subset.
 *
 * The string form and the "Relation" object type are in kel_relationobj.h.
 */
#ifndef KEL_RELATION_H
#define KEL_RELATION_H

#include <tcl.h>

#include <type_traits>

#include "kel_attribute.h"
#include "kel_joinmap.h"
#include "kel_tuple.h"
#include "kel_tupleheading.h"
#include "kel_utils.h"
#include "kel_vector.h"

/* One slot of a flat tuple index: a key's hash and the offset of a tuple
 * that holds the key; offset -1 marks a free slot. In a relation's own
 * tuple index the offset counts from the start of the vector's block (see
 * Kel_Relation); in the tables the operators build, from the first tuple. */
struct Kel_IndexSlot {
    unsigned int hash; /* hash of the key (meaningless in a free slot) */
    int offset;        /* tuple offset, or -1 when the slot is free */
};
static_assert(std::is_trivially_destructible_v<Kel_IndexSlot>);

/* An open-addressing index of tuple offsets: one block of slots (a power of
 * two, at most half of them used), linear probing from the slot that a
 * multiplicative hash picks, deletion by moving later slots back (so there
 * are no tombstones). Keys are found by hash and then compared through the
 * offset, so the index holds no tuple reference and allocates nothing per
 * key; growth re-places slots by their stored hash without hashing again.
 * The relation's tuple index is one; the join family builds others, keyed
 * by the values at an attribute list. */
struct Kel_TupleIndex {
    Kel_IndexSlot *slots; /* slotCount slots (Kel_Alloc), or null while slotCount is 0 */
    int slotCount;        /* 0 or a power of two of at least 16 */
    int shift; /* 32 - log2(slotCount): a hash's first slot is (hash * golden) >> shift */
    int used;  /* slots holding an offset */
};
static_assert(std::is_trivially_destructible_v<Kel_TupleIndex>);

/* A relation value. Positions are pointers into the tuple vector
 * (Kel_Tuple **, from Kel_RelationBegin to Kel_RelationEnd); a reallocation
 * (reserve, a growing push back) and an erase or insert at an offset
 * invalidate pointer positions but not integer offsets.
 *
 * The vector's block may have free slots before the first tuple: erasing
 * a tuple near the front (Kel_RelationEraseAt) moves the tuples before it
 * up by one instead of the ones after it down, and inserting near the
 * front (Kel_RelationInsertAt) takes a free front slot. The tuple index
 * stores block offsets (a tuple's offset plus the number of free front
 * slots), so the tuples that do not move keep their slots unchanged: a
 * relation emptied one tuple at a time from the front costs linear time.
 * A growing vector closes the front gap, renumbering the index once.
 *
 * The tuple index may be built lazily: a relation whose tuples are known
 * distinct when it is filled (Kel_RelationNewDistinct,
 * Kel_RelationPushBackDistinct: the results of restrict, the join family,
 * intersect, minus, ...) is filled without hashing, and its index is built
 * by Kel_RelationBuildIndex the first time something needs it (a lookup, a
 * set operator, an insert or update). indexed says which state holds.
 *
 * Invariants (Kel_RelationVerify checks them):
 *  1. when indexed is nonzero, every stored tuple has exactly one slot in
 *     index, which holds its Kel_TupleHash and its offset in the vector,
 *     and the index holds no other slot; when it is 0, index is empty
 *     (no block, no slot used);
 *  2. no two stored tuples are equal;
 *  3. every stored tuple's heading equals the relation's heading and its
 *     values are in the order of the relation heading's attributes;
 *  4. tuples keep their insertion order (erasing and inserting at an
     offset move some of them by one, keeping the order of the others);
 *  5. each stored tuple holds two references: one for its vector slot and
 *     one for its index entry (held whether or not the index is built, so
 *     that a stored tuple is always shared).
 *
 * A relation is reference counted: the Relation object's internal rep holds
 * one reference, and code that runs scripts while it walks a relation holds
 * one more so that a script shimmering the object cannot free it. Only the
 * relation's owner changes it in place (an operator building its result, a
 * relvar its unshared value), and never while someone walks it. */
struct Kel_Relation {
    int refCount;              /* holders; a new relation has 0 */
    int indexed;               /* 1 when index is built (see above), 0 while it is not */
    Kel_TupleHeading *heading; /* the relation's heading, one reference held */
    Kel_Tuple **block;         /* the vector's allocated block (null when none allocated) */
    Kel_Tuple **start;         /* first stored tuple's slot, in block (free slots before it) */
    Kel_Tuple **finish;        /* one past the last stored tuple */
    Kel_Tuple **endStorage;    /* one past the last allocated slot */
    Kel_TupleIndex index;      /* tuple value -> offset: Kel_TupleHash, Kel_TupleEqualValues */
    struct Kel_ValueIndexes *valueIndexes; /* the value's other indexes (kel_valueindex.h), or
                                              null: kept in step by the changes below */
};
static_assert(std::is_trivially_destructible_v<Kel_Relation>);

/* Key of the attribute-subset tables (tupleAttrHashKeyType): the values of tuple at the offsets in
 * attrs, compared position by position. An entry keeps a copy of this record and one reference to
 * the tuple; attrs is borrowed, so whoever fills such a table keeps the vector alive until the
 * table is deleted. */
struct Kel_TupleAttrKey {
    Kel_Tuple *tuple;     /* the tuple whose values form the key */
    Kel_IntVector *attrs; /* attribute offsets into tuple's heading, in key order */
};
static_assert(std::is_trivially_destructible_v<Kel_TupleAttrKey>);

/* The custom key type for Tcl hash tables keyed by a tuple's values at an
 * attribute subset (the tables of group, tag -within and tclose). A
 * relation's own tuple index, keyed by whole tuples, is a Kel_TupleIndex,
 * and a relvar's identifier indexes are Kel_IdIndex tables (kel_idindex.h).
 * Tables using it are initialised with
 * Tcl_InitCustomHashTable(table, TCL_CUSTOM_PTR_KEYS, &tupleAttrHashKeyType).
 * The key is a Kel_TupleAttrKey *; hash Kel_TupleHashAttr (values in list
 * order, names ignored), equal by Kel_TupleAttrEqual; the entry references
 * the tuple; client data starts at 0 (an int offset or counter, stored with
 * INT2PTR). */
extern const Tcl_HashKeyType tupleAttrHashKeyType;

/* ---- lifecycle ---- */

/* New empty relation over heading (referenced once more), refCount 0, no
 * vector storage. The creator fills it and hands it to a holder (usually
 * Kel_RelationObjNew), or deletes it. */
Kel_Relation *Kel_RelationNew(Kel_TupleHeading *heading) noexcept;
/* As Kel_RelationNew, for a relation to be filled with
 * Kel_RelationPushBackDistinct: its index is built when first needed (or
 * at once when the lazy index is switched off, see kel_fastpath.h). */
Kel_Relation *Kel_RelationNewDistinct(Kel_TupleHeading *heading) noexcept;
/* Builds the tuple index of a relation filled without one; nothing when it
 * is built already. O(n) hashes the first time (a shared tuple keeps its
 * hash, so tuples taken over from an indexed relation are not hashed
 * again). It changes no tuple, no order and nothing a reader sees, so it
 * is allowed on a shared relation, which is why it takes a const one. */
void Kel_RelationBuildIndex(const Kel_Relation *relation) noexcept;
/* Releases every stored tuple, the index, the vector and the heading
 * reference, and frees the record. refCount must be 0 or less (a held
 * relation panics); for relations never handed to a holder. Null: nothing. */
void Kel_RelationDelete(Kel_Relation *relation) noexcept;
/* refCount + 1. */
void Kel_RelationReference(Kel_Relation *relation) noexcept;
/* Null does nothing; refCount - 1, deleting the relation at 0 or below. */
void Kel_RelationUnreference(Kel_Relation *relation) noexcept;

template <>
struct Kel_RefTraits<Kel_Relation> {
    static void reference(Kel_Relation *relation) noexcept { Kel_RelationReference(relation); }
    static void unreference(Kel_Relation *relation) noexcept { Kel_RelationUnreference(relation); }
};
/* Holds one reference to a relation for the scope (Kel_Ref): a handler
 * walking a relation while scripts run holds the record, not only its
 * object, which a script may convert. */
using Kel_RelationRef = Kel_Ref<Kel_Relation>;

/* ---- access ---- */

Kel_Tuple **Kel_RelationBegin(const Kel_Relation *relation) noexcept;
Kel_Tuple **Kel_RelationEnd(const Kel_Relation *relation) noexcept;
/* Number of attributes of the heading. */
int Kel_RelationDegree(const Kel_Relation *relation) noexcept;
/* Number of stored tuples. */
int Kel_RelationCardinality(const Kel_Relation *relation) noexcept;
/* Number of allocated tuple slots (free front slots included). */
int Kel_RelationCapacity(const Kel_Relation *relation) noexcept;
/* The tuple at offset (borrowed); an offset outside [0, cardinality) panics. */
Kel_Tuple *Kel_RelationFetch(const Kel_Relation *relation, int offset) noexcept;

/* ---- changes (by the relation's owner only; see Kel_Relation) ----
 *
 * orderMap, where taken, is null when the tuple's heading lists the
 * attributes in the relation's order, else
 * Kel_TupleHeadingNewOrderMap(relation->heading, tuple->heading); it is
 * borrowed. The tuple's heading must equal the relation's (panics). */

/* Room for size tuples from the first one: when there is less, the vector
 * becomes exactly size slots (closing any front gap). The
 * tuple index is sized for size tuples too, so that a bulk insert does not
 * re-place its slots as it grows. */
void Kel_RelationReserve(Kel_Relation *relation, int size) noexcept;
/* Appends tuple (or its copy reordered to the relation's heading). Returns
 * 1 when stored, 0 when an equal tuple is already present; the relation is
 * then unchanged except that a full vector may have grown (c + c/2 + 1).
 * The relation takes its own references: a tuple nobody else references
 * (refCount 0) is freed when refused, so callers that keep a tuple
 * reference it first. */
[[nodiscard]] int Kel_RelationPushBack(Kel_Relation *relation, Kel_Tuple *tuple,
                                       const Kel_IntVector *orderMap) noexcept;
/* Appends tuple, whose heading lists the attributes in the relation's
 * order and which the caller knows equals no stored tuple (a tuple of a set
 * whose other tuples are stored or to come, for instance). Takes the
 * relation's references. No hash and no lookup while the index is not
 * built; otherwise the tuple is hashed into it. */
void Kel_RelationPushBackDistinct(Kel_Relation *relation, Kel_Tuple *tuple) noexcept;
/* Position of the stored tuple equal to tuple, or Kel_RelationEnd. Does not
 * change the relation's value (any refCount; it may build the index). tuple is borrowed and kept
 * alive. */
Kel_Tuple **Kel_RelationFind(const Kel_Relation *relation, Kel_Tuple *tuple,
                             const Kel_IntVector *orderMap) noexcept;
/* Replaces the tuple at position by tuple (or its reordered copy). Returns
 * 1 when replaced (also when tuple equals the old one), 0 when tuple equals
 * another stored tuple: the relation is then exactly as before and tuple is
 * untouched (a refCount 0 tuple is freed, as by PushBack). A position not
 * below End panics. */
[[nodiscard]] int Kel_RelationUpdate(Kel_Relation *relation, Kel_Tuple **position, Kel_Tuple *tuple,
                                     const Kel_IntVector *orderMap) noexcept;
/* Inserts tuple (in the relation's attribute order: its heading must list
 * them as the relation's does) at offset, in [0, cardinality], the tuples
 * from offset then following it (undoing an erase puts a tuple back where
 * it was). Near the front with a free front slot, the tuples before offset
 * move down into it; otherwise those from offset move up. Returns 1, or 0 when an equal tuple is
 * already present: the relation is then unchanged except that a full
 * vector may have grown, and a refCount 0 tuple is freed, as by PushBack.
 * An offset outside [0, cardinality] panics. */
[[nodiscard]] int Kel_RelationInsertAt(Kel_Relation *relation, int offset,
                                       Kel_Tuple *tuple) noexcept;
/* Removes the tuples in [first, last), moving the rest down, and returns
 * first (now the first tuple after the range). Bounds outside
 * [Begin, End] or last before first panic. */
Kel_Tuple **Kel_RelationErase(Kel_Relation *relation, Kel_Tuple **first, Kel_Tuple **last) noexcept;

/* Removes the one tuple at offset (in [0, cardinality); otherwise panics),
 * keeping the order of the others, and returns the position of the tuple
 * after it (Kel_RelationBegin + offset, read after the call). The tuples on
 * the shorter side move by one, those before it up (the first stored slot
 * becomes free) or those after it down, so that erasing at either end
 * costs constant time and elsewhere the distance to the nearer end. */
Kel_Tuple **Kel_RelationEraseAt(Kel_Relation *relation, int offset) noexcept;

/* ---- bulk fills: many tuples, one checked index build ----
 *
 * A relation filled from many tuples at once (relation create and table,
 * the string form, a store's load) takes them with Kel_RelationBulkAppend,
 * which stores each tuple without a lookup and keeps its hash, and then
 * builds its index with Kel_RelationBulkFinish in one pass whose slot
 * fetches run ahead of the inserts. Between the two the relation may hold
 * equal tuples, so nothing but these two calls and Kel_RelationDelete may
 * see it. */

/* Starts a bulk fill of an empty relation (no index built, no value
 * indexes); otherwise panics. */
void Kel_RelationBulkBegin(Kel_Relation *relation) noexcept;
/* Appends tuple (the relation's heading object, its values in the
 * relation's order), taking the two references, and caches its hash. */
void Kel_RelationBulkAppend(Kel_Relation *relation, Kel_Tuple *tuple) noexcept;
/* Builds the index over the appended tuples in their order. Returns -1
 * when they are distinct (the relation is then an ordinary indexed one);
 * else the offset of the first tuple equal to an earlier one, which is the
 * tuple that appending one by one would have refused first: the relation
 * may then only be deleted. */
[[nodiscard]] int Kel_RelationBulkFinish(Kel_Relation *relation) noexcept;

/* Releases every tuple a bulk fill appended (also after a refusing
 * Kel_RelationBulkFinish) and leaves the relation empty and indexed, as
 * new, for the caller to fill one tuple at a time instead. */
void Kel_RelationBulkAbandon(Kel_Relation *relation) noexcept;

/* Kel_RelationPushBack of a tuple whose Kel_TupleHash is hash (computed
 * by the caller once for several relations). */
[[nodiscard]] int Kel_RelationPushBackHashed(Kel_Relation *relation, Kel_Tuple *tuple,
                                             const Kel_IntVector *orderMap,
                                             unsigned int hash) noexcept;

/* Asks for the index slot that a tuple of Kel_TupleHash hash probes first
 * to be brought into the cache. */
void Kel_RelationPrefetch(const Kel_Relation *relation, unsigned int hash) noexcept;

/* Removes every tuple, keeping the vector and index storage, for a
 * relation filled again: linear in the tuples and slots, or, for a few
 * tuples in a much larger index, in the tuples alone (each leaves by its
 * own slot, found by its kept hash). The front gap goes too. */
void Kel_RelationClear(Kel_Relation *relation) noexcept;

/* As Kel_RelationSubsetByIndex for ascending offsets (others panic), but
 * with each tuple's hash taken from relation's index instead of computed
 * again. A new relation, refCount 0. */
Kel_Relation *Kel_RelationSubsetKeepingHashes(const Kel_Relation *relation,
                                              const Kel_IntVector *positions) noexcept;

/* ---- copies: each returns a new relation, refCount 0 ---- */

/* Deep copy: a new heading of copied attributes (Kel_TupleHeadingDup) and a
 * new tuple for every tuple, in order, holding the same value objects. The
 * copy shares no heading or tuple with the source, so its heading may be
 * edited in place. */
Kel_Relation *Kel_RelationDup(const Kel_Relation *relation) noexcept;
/* The same heading and the very same tuples, in order. */
Kel_Relation *Kel_RelationShallowCopy(const Kel_Relation *relation) noexcept;
/* New relation on relation's heading holding the tuples at the given
 * (distinct, in range) offsets, in the order of the vector; repeated
 * offsets panic. Ascending offsets give a relation without its index (see
 * Kel_RelationNewDistinct), built when first needed. */
Kel_Relation *Kel_RelationSubsetByIndex(const Kel_Relation *relation,
                                        const Kel_IntVector *positions) noexcept;

/* New relation on relation's heading holding, in order, the tuples for
 * which keep(context, tuple) returns 1 (0: left out); null as soon as it
 * returns anything else (nothing is left allocated). keep must not change
 * relation. hintAttr, or -1, names the attribute whose value keep reads
 * first, so that the walk can fetch it ahead. */
Kel_Relation *Kel_RelationFilter(const Kel_Relation *relation, int hintAttr,
                                 int (*keep)(void *context, Kel_Tuple *tuple),
                                 void *context) noexcept;

/* ---- range inserts: [first, last) are positions in another relation ---- */

/* Reserves last - first slots (not added to the current size), then pushes
 * back each tuple with orderMap; stops at the first duplicate and returns
 * its position in the source range, or last when all were stored. */
Kel_Tuple **Kel_RelationInsertRange(Kel_Tuple **first, Kel_Tuple **last, Kel_Relation *relation,
                                    const Kel_IntVector *orderMap) noexcept;
/* The same, but duplicates are skipped silently. */
void Kel_RelationMergeRange(Kel_Tuple **first, Kel_Tuple **last, Kel_Relation *relation,
                            const Kel_IntVector *orderMap) noexcept;

/* ---- checking ---- */

/* 1 when every invariant listed at Kel_Relation holds (index size equals
 * cardinality, each tuple found at its own offset, headings equal in the
 * same order, reference counts at least 2 per stored tuple); else 0. Costs
 * a full pass; meant for tests. */
int Kel_RelationVerify(const Kel_Relation *relation) noexcept;
/* Average number of slots a successful lookup in relation's tuple index
 * visits (1.0 when every tuple sits in its first slot; 0.0 for an empty
 * relation). Linear probing with a uniformly spread hash visits about
 * (1 + 1 / (1 - load)) / 2 at load = used / slotCount; far more shows that
 * the hash clusters keys. For tests of hash quality. */
double Kel_RelationIndexProbeLength(const Kel_Relation *relation) noexcept;

// ---- Relational operators ----

/* Results whose tuples are distinct by construction (intersect, minus,
 * times, the join, semijoin, semiminus, divide, group, tag) are made
 * without their tuple index; the first lookup builds it (O(n)).
 *
 * Operators never change their operands (except the in-place rename) and
 * return new relations with refCount 0 and no holder: the caller wraps the
 * result in an object (Kel_RelationObjNew) or deletes it. Tuples taken
 * over unchanged are the operands' very tuple objects; new tuples share the
 * operands' value objects. Attribute index lists (Kel_IntVector) are
 * borrowed. A failing operator fills info (not reported; a null info is
 * allowed) and returns null, leaving nothing behind. */

/* Largest number of tuples an operator builds into one result (and of
 * tuple pairs it collects while matching). Bigger results are refused with
 * "INTERNAL_ERROR" instead of being attempted: their vectors would
 * outgrow what the allocator can be asked for in one block. */
constexpr int64_t KEL_RELATION_MAX_RESULT = int64_t{1} << 28;

/* ---- comparisons: 1 true, 0 false, -1 when the headings are not equal
 * (attribute order ignored; tuples matched by value through an order map) ---- */

int Kel_RelationEqual(const Kel_Relation *relation1, const Kel_Relation *relation2) noexcept;
int Kel_RelationNotEqual(const Kel_Relation *relation1, const Kel_Relation *relation2) noexcept;
/* relation1 is a subset of relation2. */
int Kel_RelationSubsetOf(const Kel_Relation *relation1, const Kel_Relation *relation2) noexcept;
int Kel_RelationProperSubsetOf(const Kel_Relation *relation1,
                               const Kel_Relation *relation2) noexcept;
/* relation1 is a superset of relation2. */
int Kel_RelationSupersetOf(const Kel_Relation *relation1, const Kel_Relation *relation2) noexcept;
int Kel_RelationProperSupersetOf(const Kel_Relation *relation1,
                                 const Kel_Relation *relation2) noexcept;

/* ---- set operators ---- */

/* relation1's tuples in order, then relation2's tuples that are not in
 * relation1, in relation2's order (its very tuples when the attribute
 * orders agree, reordered copies otherwise); on relation1's heading object.
 * Fails: "HEADING_NOT_EQUAL" with "<heading1> != <heading2>"; disjoint
 * nonzero and a tuple of relation2 already in relation1: "DUPLICATE_TUPLE"
 * with that tuple's string (relation2's attribute order). */
Kel_Relation *Kel_RelationUnion(const Kel_Relation *relation1, const Kel_Relation *relation2,
                                int disjoint, Kel_ErrorInfo *info) noexcept;
/* relation1's tuples (the same objects, relation1's order and heading)
 * that are (Intersect) or are not (Minus) in relation2. Fails:
 * "HEADING_NOT_EQUAL" as for union. */
Kel_Relation *Kel_RelationIntersect(const Kel_Relation *relation1, const Kel_Relation *relation2,
                                    Kel_ErrorInfo *info) noexcept;
Kel_Relation *Kel_RelationMinus(const Kel_Relation *relation1, const Kel_Relation *relation2,
                                Kel_ErrorInfo *info) noexcept;
/* Cartesian product on relation1's attributes then relation2's,
 * relation1-major. Null with info left untouched (errorCode still 0) when
 * the headings share an attribute name, whatever the types: the caller
 * reports "DUPLICATE_ATTR". Null with "INTERNAL_ERROR" set when the product
 * would exceed KEL_RELATION_MAX_RESULT tuples. */
Kel_Relation *Kel_RelationTimes(const Kel_Relation *relation1, const Kel_Relation *relation2,
                                Kel_ErrorInfo *info = nullptr) noexcept;
/* Projection onto the attributes at the distinct valid offsets of attrs,
 * in attrs' order; equal results merge, keeping the first occurrence's
 * position. An empty list gives degree 0 with one tuple (none when the
 * relation is empty). Never fails. */
Kel_Relation *Kel_RelationProject(const Kel_Relation *relation,
                                  const Kel_IntVector *attrs) noexcept;
/* Renames attribute oldName to newName in relation's own heading, in
 * place, keeping position and type, and re-indexes its tuples (the tuple
 * hash mixes in attribute names). The relation must be unshared and own its
 * heading alone, every tuple holding that very heading (as after
 * Kel_RelationDup; otherwise panics). Returns 1, or 0 with
 * "UNKNOWN_ATTR" (oldName) or "DUPLICATE_ATTR" (newName, also when it is
 * oldName itself); the relation is then unchanged. */
[[nodiscard]] int Kel_RelationRenameAttribute(Kel_Relation *relation, const char *oldName,
                                              const char *newName, Kel_ErrorInfo *info) noexcept;

/* ---- nesting ---- */

/* Groups the attributes at the offsets in grouped (distinct, valid, not
 * every attribute; sorted in place here) into a Relation-valued attribute
 * named name, appended after the kept attributes in heading order. name
 * must not name a kept attribute (it may name a grouped one). One result
 * tuple per distinct combination of kept values, in order of first
 * appearance; each nested relation holds its group's tuples in input
 * order. Never fails. */
Kel_Relation *Kel_RelationGroup(const Kel_Relation *relation, const char *name,
                                Kel_IntVector *grouped) noexcept;
/* Replaces the Relation-valued attribute name by the nested attributes
 * (other attributes first, in order; then the nested heading's), one tuple
 * per nested tuple, ordered by outer then nested tuple; equal results
 * merge. Nested values are re-converted first (a script may have changed
 * their type). Fails: "UNKNOWN_ATTR" (name), "NOT_A_RELATION" (name),
 * "DUPLICATE_ATTR" ("while ungrouping relation"), "FORMAT_ERR" (the
 * nested value's string). */
Kel_Relation *Kel_RelationUngroup(const Kel_Relation *relation, const char *name,
                                  Kel_ErrorInfo *info) noexcept;
/* The same for a Tuple-valued attribute: one result tuple per input tuple.
 * Fails: "UNKNOWN_ATTR", "NOT_A_TUPLE" (name), "DUPLICATE_ATTR" ("while
 * unwrapping tuple"), "FORMAT_ERR". */
Kel_Relation *Kel_RelationUnwrap(const Kel_Relation *relation, const char *name,
                                 Kel_ErrorInfo *info) noexcept;

/* ---- ordering and closure ---- */

/* 1 when every attribute at the offsets in attrs has a scalar type, the
 * only types with an order; else 0 with "BAD_RANK_TYPE" and the first
 * Tuple- or Relation-valued attribute's name. For the command layer's
 * sort, rank and tag attributes, checked before sorting. */
[[nodiscard]] int Kel_RelationCheckOrderAttrs(const Kel_Relation *relation,
                                              const Kel_IntVector *attrs,
                                              Kel_ErrorInfo *info) noexcept;
/* New ordering (caller deletes): every tuple offset once, sorted by the
 * attributes at attrs (compared in list order; descending nonzero inverts)
 * with an in-place heap sort whose order of equal tuples is part of the
 * result (all equal: 1, 2, ..., n-1, 0). An empty attrs gives 0..n-1.
 * Nested attributes in attrs compare equal (check them first). */
Kel_IntVector *Kel_RelationSort(const Kel_Relation *relation, const Kel_IntVector *attrs,
                                int descending) noexcept;
/* New relation on relation's attributes plus an int attribute name holding
 * 0, 1, 2, ... in the order of ordering (every offset once, as made by
 * Kel_RelationSort), stored in that order. Fails: "DUPLICATE_ATTR" (name). */
Kel_Relation *Kel_RelationTag(const Kel_Relation *relation, const char *name,
                              const Kel_IntVector *ordering, Kel_ErrorInfo *info) noexcept;
/* The same, numbering from 0 afresh for each combination of values of the
 * attributes at the offsets in within. Fails: "DUPLICATE_ATTR" (name). */
Kel_Relation *Kel_RelationTagWithin(const Kel_Relation *relation, const char *name,
                                    const Kel_IntVector *ordering, const Kel_IntVector *within,
                                    Kel_ErrorInfo *info) noexcept;
/* Transitive closure of a degree-2 relation whose attributes have equal
 * types (the caller checks; otherwise panics): every pair (a, b) with b
 * reachable from a, on relation's heading. Values are nodes by value under
 * the attributes' type, numbered by first appearance (first value before
 * second, tuple by tuple); a node keeps the object of its first appearance.
 * Tuples are ordered by the first value's node, then the second's. Fails
 * only with "INTERNAL_ERROR" when the closure would exceed
 * KEL_RELATION_MAX_RESULT pairs. */
Kel_Relation *Kel_RelationTclose(const Kel_Relation *relation, Kel_ErrorInfo *info) noexcept;

/* Numbers the tuples by their values at attrs (any attributes, possibly
 * none), in one hash pass: *groupOfPtr (new vector, caller deletes) gives
 * each tuple's group, groups being numbered 0, 1, ... in order of first
 * appearance; *firstsPtr (new vector) each group's first tuple offset.
 * Returns the number of groups. Typed keys serve when the attributes allow
 * them (kel_keys.h), the attribute functions otherwise. */
int Kel_RelationGroupTuples(const Kel_Relation *relation, const Kel_IntVector *attrs,
                            Kel_IntVector **groupOfPtr, Kel_IntVector **firstsPtr) noexcept;

/* The grouping of summarizeby, in one hash pass (Kel_RelationGroupTuples):
 * returns the per relation, a new relation (refCount 0) over the subset of
 * relation's heading at attrs holding each distinct combination of values
 * once, in order of first appearance (as a projection keeps them), and the
 * members of each group g in relation order: offsets
 * (*matchesPtr)[(*startsPtr)[g]] up to (*matchesPtr)[(*startsPtr)[g + 1]]
 * (new vectors, the caller deletes them; starts has one entry per group
 * and one more). */
Kel_Relation *Kel_RelationGroupBy(const Kel_Relation *relation, const Kel_IntVector *attrs,
                                  Kel_IntVector **startsPtr, Kel_IntVector **matchesPtr) noexcept;

/* ---- the join family (map: attribute pairs filled by the caller, tuple
 * pairs empty; the caller owns and deletes the map) ---- */

/* Appends to map's tuple pairs every (offset in relation1, offset in
 * relation2) whose values agree at the paired attributes, by relation1 then
 * relation2 offset: one hash pass over relation2, one probe pass over
 * relation1. No pairs: every tuple matches every tuple. A pair of
 * attributes of different types never matches. Returns 1, or 0 (map
 * unchanged) when there would be more than KEL_RELATION_MAX_RESULT pairs. */
[[nodiscard]] int Kel_RelationFindJoinTuples(const Kel_Relation *relation1,
                                             const Kel_Relation *relation2,
                                             Kel_JoinMap *map) noexcept;
/* relation1's attributes, then relation2's that are not join attributes,
 * one tuple per matching pair in pair order. Fails: "DUPLICATE_ATTR" (the
 * clashing name of relation2); "INTERNAL_ERROR" (too many pairs, or a
 * refused tuple's string with inconsistent operands). */
Kel_Relation *Kel_RelationJoin(const Kel_Relation *relation1, const Kel_Relation *relation2,
                               Kel_JoinMap *map, Kel_ErrorInfo *info) noexcept;
/* Non-join attributes of relation1 then of relation2, one tuple per
 * distinct combination in pair order. Fails: "DUPLICATE_ATTR" (the name),
 * "INTERNAL_ERROR" (too many pairs). */
Kel_Relation *Kel_RelationCompose(const Kel_Relation *relation1, const Kel_Relation *relation2,
                                  Kel_JoinMap *map, Kel_ErrorInfo *info) noexcept;
/* relation2's tuples (the same objects, its heading) that match some tuple
 * of relation1, ordered by first match (relation1's order, then
 * relation2's). Linear in the operands: the map's tuple pairs are not
 * filled. Never fails. */
Kel_Relation *Kel_RelationSemiJoin(const Kel_Relation *relation1, const Kel_Relation *relation2,
                                   Kel_JoinMap *map) noexcept;
/* relation2's tuples that match no tuple of relation1, in relation2's
 * order. Linear; the map's tuple pairs are not filled. Never fails. */
Kel_Relation *Kel_RelationSemiMinus(const Kel_Relation *relation1, const Kel_Relation *relation2,
                                    Kel_JoinMap *map) noexcept;
/* The dividend tuples d (same objects, dividend order and heading) such
 * that d combined with every divisor tuple is in mediator. Fails:
 * "NOT_DISJOINT" / "NOT_UNION" with "while computing quotient". */
Kel_Relation *Kel_RelationDivide(const Kel_Relation *dividend, const Kel_Relation *divisor,
                                 const Kel_Relation *mediator, Kel_ErrorInfo *info) noexcept;

#endif
