/*
 * kel_tupleindex.h -- The flat tuple index (Kel_TupleIndex, see
 * kel_relation.h), the prefetching probe loop over it, and the relation
 * internals that the operators (kel_relationalg.cpp) share with the
 * relation values (kel_relation.cpp). Internal to those two modules, but
 * for the slot helpers, which the cached indexes (kel_valueindex.cpp) use
 * for their tables of keys.
 */
#ifndef KEL_TUPLEINDEX_H
#define KEL_TUPLEINDEX_H

#include <algorithm>
#include <cstdint>

#include "kel_relation.h"

/* ---- the flat tuple index (see Kel_TupleIndex) ---- */

/* Fewest slots an index allocates (2^4), and most: 2^28 slots are a 2 GiB
 * block, for 2^27 keys at the load limit of one half. */
constexpr int indexMinLog2 = 4;
constexpr int indexMaxLog2 = 28;
static_assert(indexMinLog2 < indexMaxLog2 && indexMaxLog2 < 31);
static_assert(sizeof(Kel_IndexSlot) == 8, "two slots per 16 bytes");

inline void indexInit(Kel_TupleIndex *index) noexcept {
    index->slots = nullptr;
    index->slotCount = 0;
    index->shift = 32;
    index->used = 0;
}

inline void indexFree(Kel_TupleIndex *index) noexcept {
    Kel_Free(index->slots);
    indexInit(index);
}

/* The slot a hash's probe starts at: the top bits of a multiplicative
 * scramble, so that hashes differing only in their high bits spread too. */
inline unsigned int indexHome(const Kel_TupleIndex *index, unsigned int hash) noexcept {
    return static_cast<unsigned int>((static_cast<uint64_t>(hash * 0x9e3779b1u)) >> index->shift);
}

inline unsigned int indexNext(const Kel_TupleIndex *index, unsigned int at) noexcept {
    return (at + 1) & static_cast<unsigned int>(index->slotCount - 1);
}

/* Makes room for count keys at a load of at most one half, re-placing the
 * used slots by their stored hashes. Beyond 2^27 keys the load may rise up
 * to (but never reach) a full block; more keys than slots panic. */
inline void indexReserve(Kel_TupleIndex *index, int count) noexcept {
    int64_t wanted = int64_t{count} * 2;
    if (wanted <= index->slotCount) {
        return;
    }
    int log2 = indexMinLog2;
    while ((int64_t{1} << log2) < wanted && log2 < indexMaxLog2) {
        ++log2;
    }
    int slotCount = 1 << log2;
    if (count >= slotCount) {
        Tcl_Panic("indexReserve: more than %d keys", slotCount - 1);
    }
    if (slotCount <= index->slotCount) {
        return; /* at the largest size already: the load goes past one half */
    }
    Kel_TupleIndex grown;
    grown.slots = static_cast<Kel_IndexSlot *>(
        Kel_Alloc(sizeof(Kel_IndexSlot) * static_cast<size_t>(slotCount)));
    grown.slotCount = slotCount;
    grown.shift = 32 - log2;
    grown.used = index->used;
    for (int i = 0; i < slotCount; ++i) {
        grown.slots[i].hash = 0;
        grown.slots[i].offset = -1;
    }
    for (int i = 0; i < index->slotCount; ++i) {
        const Kel_IndexSlot &old = index->slots[i];
        if (old.offset < 0) {
            continue;
        }
        unsigned int at = indexHome(&grown, old.hash);
        while (grown.slots[at].offset >= 0) {
            at = indexNext(&grown, at);
        }
        grown.slots[at] = old;
    }
    Kel_Free(index->slots);
    *index = grown;
}

/* The used slot with this hash whose offset satisfies equal(offset), or
 * null. */
template <typename Equal>
inline Kel_IndexSlot *indexLookup(const Kel_TupleIndex *index, unsigned int hash,
                                  Equal equal) noexcept {
    if (index->slotCount == 0) {
        return nullptr;
    }
    for (unsigned int at = indexHome(index, hash);; at = indexNext(index, at)) {
        Kel_IndexSlot *slot = &index->slots[at];
        if (slot->offset < 0) {
            return nullptr;
        }
        if (slot->hash == hash && equal(slot->offset)) {
            return slot;
        }
    }
}

/* As indexLookup, but with room made for one more key first, and returning
 * the free slot where the key belongs when it is absent (offset -1): the
 * caller fills it with indexFill or leaves it free. */
template <typename Equal>
inline Kel_IndexSlot *indexLookupOrFree(Kel_TupleIndex *index, unsigned int hash,
                                        Equal equal) noexcept {
    indexReserve(index, index->used + 1);
    for (unsigned int at = indexHome(index, hash);; at = indexNext(index, at)) {
        Kel_IndexSlot *slot = &index->slots[at];
        if (slot->offset < 0 || (slot->hash == hash && equal(slot->offset))) {
            return slot;
        }
    }
}

inline void indexFill(Kel_TupleIndex *index, Kel_IndexSlot *slot, unsigned int hash,
                      int offset) noexcept {
    KEL_ASSERT(slot->offset < 0 && offset >= 0);
    slot->hash = hash;
    slot->offset = offset;
    ++index->used;
}

/* Adds a key that the caller knows to be absent. */
inline void indexInsertNew(Kel_TupleIndex *index, unsigned int hash, int offset) noexcept {
    indexReserve(index, index->used + 1);
    unsigned int at = indexHome(index, hash);
    while (index->slots[at].offset >= 0) {
        at = indexNext(index, at);
    }
    indexFill(index, &index->slots[at], hash, offset);
}

/* The slot holding exactly this offset, found from its hash; a missing one
 * is a broken index and panics. */
inline Kel_IndexSlot *indexSlotOf(const Kel_TupleIndex *index, unsigned int hash,
                                  int offset) noexcept {
    Kel_IndexSlot *slot = indexLookup(index, hash, [offset](int at) { return at == offset; });
    if (slot == nullptr) {
        Tcl_Panic("indexSlotOf: no index slot for offset %d", offset);
    }
    return slot;
}

/* Frees slot, moving back each later slot of the run whose probe started at
 * or before it, so that every remaining key stays reachable. */
inline void indexRemove(Kel_TupleIndex *index, Kel_IndexSlot *slot) noexcept {
    unsigned int hole = static_cast<unsigned int>(slot - index->slots);
    for (unsigned int at = indexNext(index, hole);; at = indexNext(index, at)) {
        Kel_IndexSlot *next = &index->slots[at];
        if (next->offset < 0) {
            break;
        }
        unsigned int home = indexHome(index, next->hash);
        /* next may move back to the hole when its home is not within the
         * cyclic range (hole, at]. */
        bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
        if (!stays) {
            index->slots[hole] = *next;
            hole = at;
        }
    }
    index->slots[hole].hash = 0;
    index->slots[hole].offset = -1;
    --index->used;
}

/* Asks for the first slot of hash's probe to be brought into the cache. */
inline void indexPrefetch(const Kel_TupleIndex *index, unsigned int hash) noexcept {
    if (index->slotCount != 0) {
        __builtin_prefetch(&index->slots[indexHome(index, hash)]);
    }
}

/* What a lookup reads besides the index, so that it can be fetched ahead:
 * a tuple's record, the value objects at some offsets and, for the string
 * types, their strings. For the probing side the offsets are those its key
 * hash reads; for the indexed side (the tuples that the slots' offsets
 * name) those its equality check reads. */
struct WarmSide {
    const Kel_Relation *relation; /* whose tuples the offsets name (read afresh: it may grow) */
    int count;                    /* offsets kept (at most 8: a key's first values suffice) */
    int offsets[8];               /* attribute offsets read */
    unsigned int strings;         /* bit k: the value at offsets[k] is read as a string */
};
static_assert(std::is_trivially_destructible_v<WarmSide>);

/* The side of relation's tuples for a key at attrs (null: every attribute).
 * A probe side may describe tuples of another relation of the same degree:
 * the offsets are then only a hint of what to fetch. */
inline void warmSideInit(WarmSide *side, const Kel_Relation *relation,
                         const Kel_IntVector *attrs) noexcept {
    side->relation = relation;
    side->count = 0;
    side->strings = 0;
    int total = attrs != nullptr ? Kel_IntVectorSize(attrs) : Kel_RelationDegree(relation);
    for (int k = 0; k < total && k < 8; ++k) {
        int offset = attrs != nullptr ? Kel_IntVectorBegin(attrs)[k] : k;
        const Kel_Attribute *attr = Kel_TupleHeadingFetch(relation->heading, offset);
        if (attr->attrType == KEL_ATTR_SCALAR && (std::strcmp(attr->typeName, "string") == 0 ||
                                                  std::strcmp(attr->typeName, "list") == 0)) {
            side->strings |= 1u << side->count;
        }
        side->offsets[side->count++] = offset;
    }
}

inline void warmValues(const WarmSide *side, const Kel_Tuple *tuple) noexcept {
    for (int k = 0; k < side->count; ++k) {
        __builtin_prefetch(tuple->values[side->offsets[k]]);
    }
}

inline void warmStrings(const WarmSide *side, const Kel_Tuple *tuple) noexcept {
    for (int k = 0; k < side->count; ++k) {
        if ((side->strings >> k) & 1u) {
            const char *bytes = tuple->values[side->offsets[k]]->bytes;
            if (bytes != nullptr) {
                __builtin_prefetch(bytes);
            }
        }
    }
}

/* Calls visit(i, hashOf(i)) for i = 0 .. count - 1 in order, where
 * tupleOf(i) is the tuple that hashOf(i) hashes and visit(i) looks up in
 * index. Works through blocks of keys in passes, each pass fetching ahead
 * what the next one reads: the probe tuples, their values and strings,
 * then (hashes computed) the first slots, and, where a slot's hash matches
 * and indexed is given, the indexed tuples and values that visit's
 * equality check will read. In a large relation nearly each of these reads
 * is a cache miss; issued together, the misses overlap instead of stalling
 * one after another. Prefetches are only hints: visit may change index (a
 * stale prefetch is harmless) and results do not depend on them. */
template <typename TupleOf, typename HashOf, typename Visit>
inline void probeInBlocks(const Kel_TupleIndex *index, int count, const WarmSide *probe,
                          TupleOf tupleOf, const WarmSide *indexed, HashOf hashOf,
                          Visit visit) noexcept {
    constexpr int block = 64;
    unsigned int hashes[block];
    Kel_Tuple *stored[block];
    for (int base = 0; base < count; base += block) {
        int size = std::min(block, count - base);
        for (int k = 0; k < size; ++k) {
            __builtin_prefetch(tupleOf(base + k));
        }
        for (int k = 0; k < size; ++k) {
            warmValues(probe, tupleOf(base + k));
        }
        for (int k = 0; k < size; ++k) {
            warmStrings(probe, tupleOf(base + k));
        }
        for (int k = 0; k < size; ++k) {
            hashes[k] = hashOf(base + k);
            indexPrefetch(index, hashes[k]);
        }
        if (indexed != nullptr && index->slotCount != 0) {
            /* A relation's own index holds block offsets (read afresh: the
             * relation may grow); the operators' tables, tuple offsets. */
            Kel_Tuple *const *base = index == &indexed->relation->index ? indexed->relation->block
                                                                        : indexed->relation->start;
            for (int k = 0; k < size; ++k) {
                const Kel_IndexSlot *slot = &index->slots[indexHome(index, hashes[k])];
                stored[k] = nullptr;
                if (slot->offset >= 0 && slot->hash == hashes[k]) {
                    stored[k] = base[slot->offset];
                    __builtin_prefetch(stored[k]);
                }
            }
            for (int k = 0; k < size; ++k) {
                if (stored[k] != nullptr) {
                    warmValues(indexed, stored[k]);
                }
            }
            for (int k = 0; k < size; ++k) {
                if (stored[k] != nullptr) {
                    warmStrings(indexed, stored[k]);
                }
            }
        }
        for (int k = 0; k < size; ++k) {
            visit(base + k, hashes[k]);
        }
    }
}

/* ---- relation internals (kel_relation.cpp) ---- */

/* Free slots before the first tuple: a tuple's block offset, which the
 * relation's own index stores, is its offset plus this. */
inline int relationFront(const Kel_Relation *relation) noexcept {
    return static_cast<int>(relation->start - relation->block);
}

/* Kel_RelationPushBack with tuple's Kel_TupleHash already computed; the
 * index must be built. */
int relationPushBackHashed(Kel_Relation *relation, Kel_Tuple *tuple, const Kel_IntVector *orderMap,
                           unsigned int hash) noexcept;
/* The index slot of the stored tuple equal to tuple (hash is its
 * Kel_TupleHash), or null; the index must be built. */
Kel_IndexSlot *relationLookup(const Kel_Relation *relation, Kel_Tuple *tuple,
                              unsigned int hash) noexcept;
/* Appends a tuple (relation's order) known to be absent, hash computed,
 * into the built index; takes the two references. */
void relationAppendNew(Kel_Relation *relation, Kel_Tuple *tuple, unsigned int hash) noexcept;
/* The same into the index when it is built, else into the vector only. */
void relationAppendKnown(Kel_Relation *relation, Kel_Tuple *tuple, unsigned int hash) noexcept;
/* Gives the empty copy source's index (or leaves it unbuilt like source's). */
void relationCopyIndex(Kel_Relation *copy, const Kel_Relation *source) noexcept;

#endif /* KEL_TUPLEINDEX_H */
