/*
 * kel_idindex.h -- Flat key indexes of stored tuples: an open-addressing
 * table of (key hash, tuple) slots keyed by a tuple's values at an
 * attribute list. A relvar keeps one per identifier; the incremental
 * referential checks use them as multiset counts of referring keys.
 *
 * Slots hold the tuple pointer itself, not its position, so that erasing
 * or moving tuples in the relation never renumbers the index: only the
 * tuples that enter or leave it are touched. The index holds no
 * reference: whoever fills it keeps the tuples alive while they are in it
 * (a relvar's relation does).
 */
#ifndef KEL_IDINDEX_H
#define KEL_IDINDEX_H

#include <type_traits>

#include "kel_tuple.h"
#include "kel_vector.h"

/* One slot: the key's hash and the tuple holding the key; a null tuple
 * marks a free slot. */
struct Kel_IdSlot {
    unsigned int hash; /* Kel_TupleHashAttr of the key (meaningless when free) */
    Kel_Tuple *tuple;  /* the stored tuple, or null when the slot is free */
};
static_assert(std::is_trivially_destructible_v<Kel_IdSlot>);

/* The table: a power-of-two block of slots, at most half used, linear
 * probing from a multiplicative home slot, removal by moving later slots
 * of the run back (no tombstones). Growth re-places slots by their stored
 * hashes. */
struct Kel_IdIndex {
    Kel_IdSlot *slots; /* slotCount slots (Kel_Alloc), or null while slotCount is 0 */
    int slotCount;     /* 0 or a power of two of at least 16 */
    int shift;         /* 32 - log2(slotCount) */
    int used;          /* slots holding a tuple */
};
static_assert(std::is_trivially_destructible_v<Kel_IdIndex>);

/* An empty index (no storage). */
void Kel_IdIndexInit(Kel_IdIndex *index) noexcept;
/* Frees the slots and leaves the index empty; the tuples are not touched. */
void Kel_IdIndexFree(Kel_IdIndex *index) noexcept;
/* Room for count keys without growing. */
void Kel_IdIndexReserve(Kel_IdIndex *index, int count) noexcept;

/* The stored tuple whose values at attrs equal probe's values at
 * probeAttrs (paired in order; types equal), or null. hash is
 * Kel_TupleHashAttr(probe, probeAttrs). With several equal keys (a count
 * index), the first one the probe meets. */
Kel_Tuple *Kel_IdIndexFind(const Kel_IdIndex *index, unsigned int hash, Kel_Tuple *probe,
                           const Kel_IntVector *probeAttrs, const Kel_IntVector *attrs) noexcept;

/* Number of stored tuples with that key (for an index that allows equal
 * keys); same arguments as Kel_IdIndexFind. */
int Kel_IdIndexCount(const Kel_IdIndex *index, unsigned int hash, Kel_Tuple *probe,
                     const Kel_IntVector *probeAttrs, const Kel_IntVector *attrs) noexcept;

/* Enters tuple under its values at attrs (hash is Kel_TupleHashAttr(tuple,
 * attrs)). With unique nonzero: returns the stored tuple with an equal key
 * and enters nothing when there is one; else null after entering. With
 * unique 0 the key may repeat and the result is always null. */
Kel_Tuple *Kel_IdIndexInsert(Kel_IdIndex *index, unsigned int hash, Kel_Tuple *tuple,
                             const Kel_IntVector *attrs, int unique) noexcept;

/* Removes the slot of this very tuple (found by hash and pointer); a
 * missing one panics. */
void Kel_IdIndexRemove(Kel_IdIndex *index, unsigned int hash, Kel_Tuple *tuple) noexcept;

/* Removes the slots of count tuples (tuples[i] entered under hashes[i];
 * each present, else panics) in the order of their home slots, so that a
 * mass delete walks the block once instead of visiting it at random. */
void Kel_IdIndexRemoveMany(Kel_IdIndex *index, int count, const unsigned int *hashes,
                           Kel_Tuple *const *tuples) noexcept;

/* Asks for the first slot a key with this hash probes to be brought into
 * the cache (an insert that is about to probe several tables issues the
 * fetches together). */
void Kel_IdIndexPrefetch(const Kel_IdIndex *index, unsigned int hash) noexcept;

#endif
