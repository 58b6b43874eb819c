/*
 * kel_valueindex.h -- Indexes that belong to relation values: hash indexes
 * of a relation's tuples by their values at an attribute set, found by the
 * operators that would otherwise walk the whole relation (an equality
 * selection, the join family with one small operand).
 *
 * A relation may hold two kinds:
 *  - the identifier indexes of the relvar whose value it is (unique keys,
 *    owned and kept in step by the relvar layer, which registers an owner
 *    procedure and names itself the value's owner while the value is its);
 *  - cached indexes (repeating keys), built on the first probe of an
 *    attribute set of a relation of at least KEL_VALUEINDEX_MIN_TUPLES
 *    tuples, owned by the relation and freed with it. Every change of the
 *    relation in place (kel_relation's mutators, which a relvar's write
 *    path uses) enters or removes the tuples it touches; a copy or an
 *    operator's result starts without any. All cached indexes of the
 *    process together hold at most KEL_VALUEINDEX_BUDGET bytes: past it, no
 *    new one is built and the caller takes its general path.
 *
 * A cached index is a flat table of distinct keys (hash, first node) and a
 * node per tuple (the tuple pointer and the next node of its key): 12 bytes
 * a tuple plus 16 a distinct key at most. Built in relation order, node i
 * is the tuple at offset i and a key's chain runs in relation order until
 * the first change; after it, the offsets of the tuples found are read
 * from the relation's tuple index and sorted.
 *
 * Every operator that uses an index keeps its general path beside it, taken
 * when the switch kelFastPaths.valueIndexes is 0 (kel_fastpath.h).
 */
#ifndef KEL_VALUEINDEX_H
#define KEL_VALUEINDEX_H

#include <tcl.h>

#include <cstddef>
#include <type_traits>

#include "kel_idindex.h"
#include "kel_nativeexpr.h"
#include "kel_relation.h"
#include "kel_vector.h"

enum : int {
    KEL_VALUEINDEX_MIN_TUPLES = 256, /* smaller relations are walked, never indexed */
    KEL_VALUEINDEX_MAX_CACHED = 8,   /* cached indexes one relation holds at most */
    KEL_VALUEINDEX_MAX_ATTRS = 16,   /* attributes of one index at most */
};
/* The fewest tuples a relation needs for a cached index:
 * KEL_VALUEINDEX_MIN_TUPLES, lowered by the fuzz targets and unit tests so
 * that small relations get cached indexes too (not a user setting). */
extern int kelValueIndexMinTuples;
/* Bytes all cached indexes of the process may hold together (512 MiB). */
constexpr size_t KEL_VALUEINDEX_BUDGET = size_t{512} << 20;

struct Kel_ValueIndex; /* a cached index (kel_valueindex.cpp) */

/* A relation's indexes: its owner (a relvar, whose identifier indexes the
 * owner procedure lists) and its cached indexes. Made when the first one
 * comes, freed with the relation or when the last one goes. */
struct Kel_ValueIndexes {
    void *owner;                                       /* the relvar it is the value of, or null */
    int count;                                         /* cached indexes in use */
    Kel_ValueIndex *cached[KEL_VALUEINDEX_MAX_CACHED]; /* count of them, oldest first */
};
static_assert(std::is_trivially_destructible_v<Kel_ValueIndexes>);

/* One identifier index of an owner: the index (tuple pointers by their
 * values at attrs, unique keys) and its attributes (heading offsets,
 * ascending), both borrowed from the owner. */
struct Kel_ValueIndexRef {
    const Kel_IdIndex *index;   /* the owner's index */
    const Kel_IntVector *attrs; /* its attributes */
};
static_assert(std::is_trivially_destructible_v<Kel_ValueIndexRef>);

/* Lists at most max identifier indexes that owner keeps for relation into
 * refs and returns their number (0 when relation is not its value now). */
typedef int(Kel_ValueIndexOwnerProc)(void *owner, const Kel_Relation *relation,
                                     Kel_ValueIndexRef *refs, int max);

/* The one owner procedure (the relvar layer's), set once per process. */
void Kel_ValueIndexSetOwnerProc(Kel_ValueIndexOwnerProc *proc) noexcept;
/* Names owner (null: nobody) as relation's owner. The previous owner's
 * indexes are no longer the relation's; cached indexes stay. */
void Kel_ValueIndexSetOwner(Kel_Relation *relation, void *owner) noexcept;

/* ---- hooks of kel_relation's mutators (relation->valueIndexes non-null) ---- */

/* tuple has just been stored into relation. */
void Kel_ValueIndexTupleAdded(Kel_Relation *relation, Kel_Tuple *tuple) noexcept;
/* tuple, still stored, is about to leave relation. */
void Kel_ValueIndexTupleRemoved(Kel_Relation *relation, Kel_Tuple *tuple) noexcept;
/* Frees the cached indexes (the relation was emptied, renamed or is going);
 * the owner stays. */
void Kel_ValueIndexDropCached(Kel_Relation *relation) noexcept;
/* Moves from's cached indexes to to, a relation holding the same tuples
 * (a shallow copy) or the same but some that the caller then removes with
 * Kel_ValueIndexTupleRemoved (a relvar's remaining value after a deletion);
 * to's own cached indexes are freed first. The owner stays with each. */
void Kel_ValueIndexMoveCached(Kel_Relation *from, Kel_Relation *to) noexcept;
/* Frees everything (Kel_RelationDelete). */
void Kel_ValueIndexFreeAll(Kel_Relation *relation) noexcept;

/* ---- finding and probing ---- */

/* An index chosen for a probe: an identifier index or a cached one, and for
 * each of its attributes the position in the caller's attribute list. */
struct Kel_ValueIndexHandle {
    const Kel_IdIndex *idIndex;              /* the identifier index, or null */
    const Kel_IntVector *idAttrs;            /* its attributes (borrowed) */
    Kel_ValueIndex *cached;                  /* the cached index, or null */
    int size;                                /* attributes of the index */
    int callerPos[KEL_VALUEINDEX_MAX_ATTRS]; /* index attribute k is the caller's callerPos[k] */
};
static_assert(std::is_trivially_destructible_v<Kel_ValueIndexHandle>);

/* Finds an index of relation on exactly the attribute set at attrs
 * (heading offsets, distinct, any order): an owner's identifier index
 * first, then a cached one; with mayBuild nonzero, a relation of at least
 * KEL_VALUEINDEX_MIN_TUPLES tuples with no such index gets a cached one
 * within the budget. Returns 1 with handle filled, or 0 (no index; the
 * caller walks). The relation's value is not changed (a shared one may
 * gain a cached index). Nested and bytearray attributes are never indexed
 * by a cached index. */
[[nodiscard]] int Kel_ValueIndexFind(const Kel_Relation *relation, const Kel_IntVector *attrs,
                                     int mayBuild, Kel_ValueIndexHandle *handle) noexcept;
/* Appends to offsets, ascending, the offsets of relation's tuples whose
 * values at the handle's attributes equal probe's values at probeAttrs
 * (parallel to the attrs given to Kel_ValueIndexFind; the paired types
 * equal). Returns the number appended. */
int Kel_ValueIndexMatches(const Kel_Relation *relation, const Kel_ValueIndexHandle *handle,
                          Kel_Tuple *probe, const Kel_IntVector *probeAttrs,
                          Kel_IntVector *offsets) noexcept;
/* With an identifier index: the stored tuple whose values at the handle's
 * attributes equal probe's at probeAttrs, or null (no offset is looked
 * up). The handle must hold an identifier index. */
Kel_Tuple *Kel_ValueIndexFindUnique(const Kel_ValueIndexHandle *handle, Kel_Tuple *probe,
                                    const Kel_IntVector *probeAttrs) noexcept;
/* 1 when some tuple matches (as Kel_ValueIndexMatches, without listing);
 * *firstPtr (when not null) gets the smallest matching offset. */
int Kel_ValueIndexAny(const Kel_Relation *relation, const Kel_ValueIndexHandle *handle,
                      Kel_Tuple *probe, const Kel_IntVector *probeAttrs, int *firstPtr) noexcept;

/* The equality selection: when expr's top-level conjuncts fix an indexed
 * (or indexable) attribute set of relation to literals in a way whose
 * truth under Tcl's expr implies equality under the attributes' types,
 * returns 1 with *positions the ascending offsets of the tuples, among
 * those the index finds, for which expr holds (a new vector; null when
 * some such tuple's truth is unknown, so that the caller takes its Tcl
 * path). Returns 0 when no index applies (the caller walks). expr must be
 * compiled over relation's heading. */
[[nodiscard]] int Kel_ValueIndexSelect(const Kel_Relation *relation, const Kel_NativeExpr *expr,
                                       Kel_IntVector **positions) noexcept;

/* Kel_ValueIndexSelect for a new relation (refCount 0) of those tuples in
 * *resultPtr (null when some truth is unknown), without looking up the
 * offset of the one tuple an identifier index finds. */
[[nodiscard]] int Kel_ValueIndexFilter(const Kel_Relation *relation, const Kel_NativeExpr *expr,
                                       Kel_Relation **resultPtr) noexcept;

/* ---- introspection and checks ---- */

/* A new list object (refCount 0) of relation's indexes, identifier indexes
 * first: one {attributeNames kind} pair each, kind "identifier" or
 * "cached". */
Tcl_Obj *Kel_ValueIndexList(const Kel_Relation *relation) noexcept;
/* Bytes held by relation's cached indexes, and by all of the process's. */
size_t Kel_ValueIndexBytes(const Kel_Relation *relation) noexcept;
size_t Kel_ValueIndexTotalBytes() noexcept;
/* 1 when every index of relation agrees with its tuples (each tuple found
 * under its key exactly once, nothing else held), else 0. */
int Kel_ValueIndexVerify(const Kel_Relation *relation) noexcept;

#endif /* KEL_VALUEINDEX_H */
