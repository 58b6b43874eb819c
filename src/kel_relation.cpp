/*
 * kel_relation.cpp -- Relation values: the tuple vector, its tuple index and
 * the Tcl hash key types keyed by a tuple's values at an attribute subset.
 */
#include "kel_relation.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

/* ---- prototypes of static functions ---- */

static unsigned int tupleAttrHashKey(Tcl_HashTable *table, void *keyPtr) noexcept;
static int tupleAttrCompareKeys(void *keyPtr, Tcl_HashEntry *hPtr) noexcept;
static Tcl_HashEntry *tupleAttrAllocEntry(Tcl_HashTable *table, void *keyPtr) noexcept;
static void tupleAttrFreeEntry(Tcl_HashEntry *hPtr) noexcept;
static void tupleAttrMultiFreeEntry(Tcl_HashEntry *hPtr) noexcept;
static void relationGrow(Kel_Relation *relation, int capacity) noexcept;
static int relationOffsetOf(const Kel_Relation *relation, Kel_Tuple **position) noexcept;
static void releaseStored(Kel_Tuple *tuple) noexcept;
static void indexInit(Kel_TupleIndex *index) noexcept;
static void indexFree(Kel_TupleIndex *index) noexcept;
static void indexReserve(Kel_TupleIndex *index, int count) noexcept;
static unsigned int indexHome(const Kel_TupleIndex *index, unsigned int hash) noexcept;
static unsigned int indexNext(const Kel_TupleIndex *index, unsigned int at) noexcept;
template <typename Equal>
static Kel_IndexSlot *indexLookup(const Kel_TupleIndex *index, unsigned int hash,
                                  Equal equal) noexcept;
template <typename Equal>
static Kel_IndexSlot *indexLookupOrFree(Kel_TupleIndex *index, unsigned int hash,
                                        Equal equal) noexcept;
static void indexFill(Kel_TupleIndex *index, Kel_IndexSlot *slot, unsigned int hash,
                      int offset) noexcept;
static void indexInsertNew(Kel_TupleIndex *index, unsigned int hash, int offset) noexcept;
static Kel_IndexSlot *indexSlotOf(const Kel_TupleIndex *index, unsigned int hash,
                                  int offset) noexcept;
static void indexRemove(Kel_TupleIndex *index, Kel_IndexSlot *slot) noexcept;
static void indexPrefetch(const Kel_TupleIndex *index, unsigned int hash) noexcept;
struct WarmSide;
static void warmSideInit(WarmSide *side, const Kel_Relation *relation,
                         const Kel_IntVector *attrs) noexcept;
static void warmValues(const WarmSide *side, const Kel_Tuple *tuple) noexcept;
static void warmStrings(const WarmSide *side, const Kel_Tuple *tuple) noexcept;
template <typename TupleOf, typename HashOf, typename Visit>
static void probeInBlocks(const Kel_TupleIndex *index, int count, const WarmSide *probe,
                          TupleOf tupleOf, const WarmSide *indexed, HashOf hashOf,
                          Visit visit) noexcept;
static int relationPushBackHashed(Kel_Relation *relation, Kel_Tuple *tuple,
                                  const Kel_IntVector *orderMap, unsigned int hash) noexcept;
static Kel_IndexSlot *relationLookup(const Kel_Relation *relation, Kel_Tuple *tuple,
                                     unsigned int hash) noexcept;
static void relationAppendNew(Kel_Relation *relation, Kel_Tuple *tuple, unsigned int hash) noexcept;
static void relationCopyIndex(Kel_Relation *copy, const Kel_Relation *source) noexcept;

/* ---- attribute-subset hash key types ---- */

const Tcl_HashKeyType tupleAttrHashKeyType = {
    TCL_HASH_KEY_TYPE_VERSION,   /* version */
    TCL_HASH_KEY_RANDOMIZE_HASH, /* flags */
    tupleAttrHashKey,            /* hashKeyProc: values in key order, names ignored */
    tupleAttrCompareKeys,        /* compareKeysProc: position by position */
    tupleAttrAllocEntry,         /* allocEntryProc: copy of the key record, tuple referenced */
    tupleAttrFreeEntry,          /* freeEntryProc */
};

const Tcl_HashKeyType tupleAttrMultiHashKeyType = {
    TCL_HASH_KEY_TYPE_VERSION,   /* version */
    TCL_HASH_KEY_RANDOMIZE_HASH, /* flags */
    tupleAttrHashKey,            /* hashKeyProc */
    tupleAttrCompareKeys,        /* compareKeysProc */
    tupleAttrAllocEntry,         /* allocEntryProc: client data left for the caller */
    tupleAttrMultiFreeEntry,     /* freeEntryProc: also deletes the Kel_IntVector */
};

/* An attribute-subset entry carries its own copy of the key record. */
struct TupleAttrEntry {
    Tcl_HashEntry entry;  /* Tcl's part; key.oneWordValue points at key below */
    Kel_TupleAttrKey key; /* copy of the caller's key record */
};

static unsigned int tupleAttrHashKey(Tcl_HashTable *, void *keyPtr) noexcept {
    Kel_TupleAttrKey *key = static_cast<Kel_TupleAttrKey *>(keyPtr);
    return Kel_TupleHashAttr(key->tuple, key->attrs);
}

static int tupleAttrCompareKeys(void *keyPtr, Tcl_HashEntry *hPtr) noexcept {
    Kel_TupleAttrKey *key1 = static_cast<Kel_TupleAttrKey *>(keyPtr);
    Kel_TupleAttrKey *key2 = reinterpret_cast<Kel_TupleAttrKey *>(hPtr->key.oneWordValue);
    if (Kel_IntVectorSize(key1->attrs) != Kel_IntVectorSize(key2->attrs)) {
        return 0;
    }
    return Kel_TupleAttrEqual(key1->tuple, key1->attrs, key2->tuple, key2->attrs);
}

static Tcl_HashEntry *tupleAttrAllocEntry(Tcl_HashTable *, void *keyPtr) noexcept {
    Kel_TupleAttrKey *key = static_cast<Kel_TupleAttrKey *>(keyPtr);
    TupleAttrEntry *e = static_cast<TupleAttrEntry *>(Kel_Alloc(sizeof(TupleAttrEntry)));
    e->key = *key;
    e->entry.key.oneWordValue = reinterpret_cast<char *>(&e->key);
    e->entry.clientData = nullptr;
    Kel_TupleReference(key->tuple);
    return &e->entry;
}

static void tupleAttrFreeEntry(Tcl_HashEntry *hPtr) noexcept {
    TupleAttrEntry *e = reinterpret_cast<TupleAttrEntry *>(hPtr);
    Kel_TupleUnreference(e->key.tuple);
    Kel_Free(e);
}

static void tupleAttrMultiFreeEntry(Tcl_HashEntry *hPtr) noexcept {
    Kel_IntVectorDelete(static_cast<Kel_IntVector *>(hPtr->clientData));
    tupleAttrFreeEntry(hPtr);
}

/* ---- the flat tuple index (see Kel_TupleIndex) ---- */

/* Fewest slots an index allocates (2^4), and most: 2^28 slots are a 2 GiB
 * block, for 2^27 keys at the load limit of one half. */
constexpr int indexMinLog2 = 4;
constexpr int indexMaxLog2 = 28;
static_assert(indexMinLog2 < indexMaxLog2 && indexMaxLog2 < 31);
static_assert(sizeof(Kel_IndexSlot) == 8, "two slots per 16 bytes");

static void indexInit(Kel_TupleIndex *index) noexcept {
    index->slots = nullptr;
    index->slotCount = 0;
    index->shift = 32;
    index->used = 0;
}

static void indexFree(Kel_TupleIndex *index) noexcept {
    Kel_Free(index->slots);
    indexInit(index);
}

/* The slot a hash's probe starts at: the top bits of a multiplicative
 * scramble, so that hashes differing only in their high bits spread too. */
static unsigned int indexHome(const Kel_TupleIndex *index, unsigned int hash) noexcept {
    return static_cast<unsigned int>((static_cast<uint64_t>(hash * 0x9e3779b1u)) >> index->shift);
}

static unsigned int indexNext(const Kel_TupleIndex *index, unsigned int at) noexcept {
    return (at + 1) & static_cast<unsigned int>(index->slotCount - 1);
}

/* Makes room for count keys at a load of at most one half, re-placing the
 * used slots by their stored hashes. Beyond 2^27 keys the load may rise up
 * to (but never reach) a full block; more keys than slots panic. */
static void indexReserve(Kel_TupleIndex *index, int count) noexcept {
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
static Kel_IndexSlot *indexLookup(const Kel_TupleIndex *index, unsigned int hash,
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
static Kel_IndexSlot *indexLookupOrFree(Kel_TupleIndex *index, unsigned int hash,
                                        Equal equal) noexcept {
    indexReserve(index, index->used + 1);
    for (unsigned int at = indexHome(index, hash);; at = indexNext(index, at)) {
        Kel_IndexSlot *slot = &index->slots[at];
        if (slot->offset < 0 || (slot->hash == hash && equal(slot->offset))) {
            return slot;
        }
    }
}

static void indexFill(Kel_TupleIndex *index, Kel_IndexSlot *slot, unsigned int hash,
                      int offset) noexcept {
    KEL_ASSERT(slot->offset < 0 && offset >= 0);
    slot->hash = hash;
    slot->offset = offset;
    ++index->used;
}

/* Adds a key that the caller knows to be absent. */
static void indexInsertNew(Kel_TupleIndex *index, unsigned int hash, int offset) noexcept {
    indexReserve(index, index->used + 1);
    unsigned int at = indexHome(index, hash);
    while (index->slots[at].offset >= 0) {
        at = indexNext(index, at);
    }
    indexFill(index, &index->slots[at], hash, offset);
}

/* The slot holding exactly this offset, found from its hash; a missing one
 * is a broken index and panics. */
static Kel_IndexSlot *indexSlotOf(const Kel_TupleIndex *index, unsigned int hash,
                                  int offset) noexcept {
    Kel_IndexSlot *slot = indexLookup(index, hash, [offset](int at) { return at == offset; });
    if (slot == nullptr) {
        Tcl_Panic("indexSlotOf: no index slot for offset %d", offset);
    }
    return slot;
}

/* Frees slot, moving back each later slot of the run whose probe started at
 * or before it, so that every remaining key stays reachable. */
static void indexRemove(Kel_TupleIndex *index, Kel_IndexSlot *slot) noexcept {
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
static void indexPrefetch(const Kel_TupleIndex *index, unsigned int hash) noexcept {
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
    int count;                /* offsets kept (at most 8: a key's first values suffice) */
    int offsets[8];           /* attribute offsets read */
    unsigned int strings;     /* bit k: the value at offsets[k] is read as a string */
};
static_assert(std::is_trivially_destructible_v<WarmSide>);

/* The side of relation's tuples for a key at attrs (null: every attribute).
 * A probe side may describe tuples of another relation of the same degree:
 * the offsets are then only a hint of what to fetch. */
static void warmSideInit(WarmSide *side, const Kel_Relation *relation,
                         const Kel_IntVector *attrs) noexcept {
    side->relation = relation;
    side->count = 0;
    side->strings = 0;
    int total = attrs != nullptr ? Kel_IntVectorSize(attrs) : Kel_RelationDegree(relation);
    for (int k = 0; k < total && k < 8; ++k) {
        int offset = attrs != nullptr ? Kel_IntVectorBegin(attrs)[k] : k;
        const Kel_Attribute *attr = Kel_TupleHeadingFetch(relation->heading, offset);
        if (attr->attrType == Tcl_Type &&
            (std::strcmp(attr->typeName, "string") == 0 || std::strcmp(attr->typeName, "list") == 0)) {
            side->strings |= 1u << side->count;
        }
        side->offsets[side->count++] = offset;
    }
}

static void warmValues(const WarmSide *side, const Kel_Tuple *tuple) noexcept {
    for (int k = 0; k < side->count; ++k) {
        __builtin_prefetch(tuple->values[side->offsets[k]]);
    }
}

static void warmStrings(const WarmSide *side, const Kel_Tuple *tuple) noexcept {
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
static void probeInBlocks(const Kel_TupleIndex *index, int count, const WarmSide *probe,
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
            for (int k = 0; k < size; ++k) {
                const Kel_IndexSlot *slot = &index->slots[indexHome(index, hashes[k])];
                stored[k] = nullptr;
                if (slot->offset >= 0 && slot->hash == hashes[k]) {
                    stored[k] = indexed->relation->start[slot->offset];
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

/* ---- small helpers ---- */

static int relationOffsetOf(const Kel_Relation *relation, Kel_Tuple **position) noexcept {
    return static_cast<int>(position - relation->start);
}

/* Drops the two references a stored tuple holds (its vector slot's and its
 * index slot's). */
static void releaseStored(Kel_Tuple *tuple) noexcept {
    KEL_ASSERT(tuple->refCount >= 2);
    --tuple->refCount;
    Kel_TupleUnreference(tuple);
}

/* The index slot of the stored tuple equal to tuple (hash is its
 * Kel_TupleHash), or null. Equality matches attributes by name, so tuple
 * may list them in another order. */
static Kel_IndexSlot *relationLookup(const Kel_Relation *relation, Kel_Tuple *tuple,
                                     unsigned int hash) noexcept {
    Kel_Tuple *const *start = relation->start;
    return indexLookup(&relation->index, hash, [tuple, start](int offset) {
        return tuple == start[offset] || Kel_TupleEqualValues(tuple, start[offset]);
    });
}

/* Gives the empty copy the index of source, whose tuples (or tuples of the
 * same names and values) it is about to take at the same offsets: the block
 * itself, or its slots re-placed by their stored hashes when the copy has
 * reserved a larger block. No tuple is hashed again. */
static void relationCopyIndex(Kel_Relation *copy, const Kel_Relation *source) noexcept {
    KEL_ASSERT(copy->index.used == 0 && copy->start == copy->finish);
    const Kel_TupleIndex *from = &source->index;
    if (copy->index.slotCount > from->slotCount) {
        for (int i = 0; i < from->slotCount; ++i) {
            if (from->slots[i].offset >= 0) {
                indexInsertNew(&copy->index, from->slots[i].hash, from->slots[i].offset);
            }
        }
        return;
    }
    indexFree(&copy->index);
    copy->index = *from;
    if (from->slotCount > 0) {
        size_t bytes = sizeof(Kel_IndexSlot) * static_cast<size_t>(from->slotCount);
        copy->index.slots = static_cast<Kel_IndexSlot *>(Kel_Alloc(bytes));
        std::memcpy(copy->index.slots, from->slots, bytes);
    }
}

/* Appends a tuple (relation's order) that the caller knows to be absent,
 * with its hash already computed; takes the two references. */
static void relationAppendNew(Kel_Relation *relation, Kel_Tuple *tuple, unsigned int hash) noexcept {
    if (relation->finish == relation->endStorage) {
        int capacity = Kel_RelationCapacity(relation);
        relationGrow(relation, capacity + capacity / 2 + 1);
    }
    indexInsertNew(&relation->index, hash, Kel_RelationCardinality(relation));
    *relation->finish++ = tuple;
    tuple->refCount += 2;
}

/* Reallocates the tuple vector to exactly capacity slots (never below the
 * cardinality). */
static void relationGrow(Kel_Relation *relation, int capacity) noexcept {
    int size = Kel_RelationCardinality(relation);
    KEL_ASSERT(capacity >= size);
    Kel_Tuple **block = static_cast<Kel_Tuple **>(
        Kel_Realloc(relation->start, sizeof(Kel_Tuple *) * static_cast<size_t>(capacity)));
    relation->start = block;
    relation->finish = block + size;
    relation->endStorage = block + capacity;
}

/* ---- lifecycle ---- */

Kel_Relation *Kel_RelationNew(Kel_TupleHeading *heading) noexcept {
    Kel_Relation *relation = static_cast<Kel_Relation *>(Kel_Alloc(sizeof(Kel_Relation)));
    relation->refCount = 0;
    relation->heading = heading;
    Kel_TupleHeadingReference(heading);
    relation->start = nullptr;
    relation->finish = nullptr;
    relation->endStorage = nullptr;
    indexInit(&relation->index);
    return relation;
}

void Kel_RelationDelete(Kel_Relation *relation) noexcept {
    if (relation == nullptr) {
        return;
    }
    KEL_ASSERT(relation->refCount <= 0);
    /* Frees the tuples that no other relation or object holds. */
    for (Kel_Tuple **iter = relation->start; iter != relation->finish; ++iter) {
        releaseStored(*iter);
    }
    indexFree(&relation->index);
    Kel_Free(relation->start);
    Kel_TupleHeadingUnreference(relation->heading);
    Kel_Free(relation);
}

void Kel_RelationReference(Kel_Relation *relation) noexcept {
    ++relation->refCount;
}

void Kel_RelationUnreference(Kel_Relation *relation) noexcept {
    if (relation == nullptr) {
        return;
    }
    if (--relation->refCount <= 0) {
        Kel_RelationDelete(relation);
    }
}

/* ---- access ---- */

Kel_Tuple **Kel_RelationBegin(const Kel_Relation *relation) noexcept {
    return relation->start;
}

Kel_Tuple **Kel_RelationEnd(const Kel_Relation *relation) noexcept {
    return relation->finish;
}

int Kel_RelationDegree(const Kel_Relation *relation) noexcept {
    return Kel_TupleHeadingSize(relation->heading);
}

int Kel_RelationCardinality(const Kel_Relation *relation) noexcept {
    return static_cast<int>(relation->finish - relation->start);
}

int Kel_RelationCapacity(const Kel_Relation *relation) noexcept {
    return static_cast<int>(relation->endStorage - relation->start);
}

Kel_Tuple *Kel_RelationFetch(const Kel_Relation *relation, int offset) noexcept {
    if (offset < 0 || offset >= Kel_RelationCardinality(relation)) {
        Tcl_Panic("Kel_RelationFetch: out of bounds access at offset \"%d\"", offset);
    }
    return relation->start[offset];
}

/* ---- changes ---- */

void Kel_RelationReserve(Kel_Relation *relation, int size) noexcept {
    if (Kel_RelationCapacity(relation) < size) {
        relationGrow(relation, size);
    }
    indexReserve(&relation->index, size);
}

int Kel_RelationPushBack(Kel_Relation *relation, Kel_Tuple *tuple,
                         const Kel_IntVector *orderMap) noexcept {
    return relationPushBackHashed(relation, tuple, orderMap, Kel_TupleHash(tuple));
}

/* Kel_RelationPushBack with tuple's Kel_TupleHash already computed. */
static int relationPushBackHashed(Kel_Relation *relation, Kel_Tuple *tuple,
                                  const Kel_IntVector *orderMap, unsigned int hash) noexcept {
    KEL_ASSERT(Kel_TupleHeadingEqual(relation->heading, tuple->heading));
    if (relation->finish == relation->endStorage) {
        int capacity = Kel_RelationCapacity(relation);
        relationGrow(relation, capacity + capacity / 2 + 1);
    }
    Kel_TupleReference(tuple);
    /* Hash and equality ignore attribute order, so a duplicate is found
     * without making the reordered copy first; the copy hashes alike. */
    Kel_Tuple *const *start = relation->start;
    Kel_IndexSlot *slot = indexLookupOrFree(&relation->index, hash, [tuple, start](int offset) {
        return tuple == start[offset] || Kel_TupleEqualValues(tuple, start[offset]);
    });
    if (slot->offset >= 0) {
        Kel_TupleUnreference(tuple);
        return 0;
    }
    Kel_Tuple *stored = tuple;
    if (orderMap != nullptr) {
        stored = Kel_TupleDupOrdered(tuple, relation->heading, orderMap);
        Kel_TupleReference(stored);
    }
    indexFill(&relation->index, slot, hash, Kel_RelationCardinality(relation));
    *relation->finish++ = stored;
    Kel_TupleReference(stored); /* the vector slot's and the index slot's references */
    if (stored != tuple) {
        Kel_TupleUnreference(tuple);
    }
    return 1;
}

Kel_Tuple **Kel_RelationFind(const Kel_Relation *relation, Kel_Tuple *tuple,
                             const Kel_IntVector *orderMap) noexcept {
    /* The order map is not needed for the lookup: the tuple hash is a sum
     * over attributes and equality matches attributes by name. */
    (void)orderMap;
    Kel_IndexSlot *slot = relationLookup(relation, tuple, Kel_TupleHash(tuple));
    return slot == nullptr ? relation->finish : relation->start + slot->offset;
}

int Kel_RelationUpdate(Kel_Relation *relation, Kel_Tuple **position, Kel_Tuple *tuple,
                       const Kel_IntVector *orderMap) noexcept {
    if (position >= relation->finish) {
        Tcl_Panic("Kel_RelationUpdate: attempt to update non-existant tuple");
    }
    KEL_ASSERT(position >= relation->start);
    KEL_ASSERT(*position != nullptr);
    KEL_ASSERT(Kel_TupleHeadingEqual(relation->heading, tuple->heading));
    int offset = relationOffsetOf(relation, position);
    Kel_Tuple *oldTuple = *position;

    Kel_TupleReference(tuple);
    /* Only another stored tuple can refuse the new value: one equal to the
     * old tuple is accepted. */
    unsigned int hash = Kel_TupleHash(tuple);
    Kel_Tuple *const *start = relation->start;
    if (indexLookup(&relation->index, hash, [tuple, start, offset](int at) {
            return at != offset && (tuple == start[at] || Kel_TupleEqualValues(tuple, start[at]));
        }) != nullptr) {
        Kel_TupleUnreference(tuple);
        return 0;
    }
    Kel_Tuple *newTuple = tuple;
    if (orderMap != nullptr) {
        newTuple = Kel_TupleDupOrdered(tuple, relation->heading, orderMap);
        Kel_TupleReference(newTuple);
    }
    Kel_IndexSlot *slot = indexSlotOf(&relation->index, Kel_TupleHash(oldTuple), offset);
    indexRemove(&relation->index, slot);
    indexInsertNew(&relation->index, hash, offset);
    *position = newTuple;
    Kel_TupleReference(newTuple); /* two references: the vector's and the index's */
    releaseStored(oldTuple);
    if (newTuple != tuple) {
        Kel_TupleUnreference(tuple);
    }
    return 1;
}

int Kel_RelationInsertAt(Kel_Relation *relation, int offset, Kel_Tuple *tuple) noexcept {
    int cardinality = Kel_RelationCardinality(relation);
    if (offset < 0 || offset > cardinality) {
        Tcl_Panic("Kel_RelationInsertAt: out of bounds access at offset \"%d\"", offset);
    }
    if (!Kel_RelationPushBack(relation, tuple, nullptr)) {
        return 0;
    }
    if (offset == cardinality) {
        return 1;
    }
    /* Re-index before moving, while every slot's offset still names its
     * tuple, one offset at a time so that no two slots ever hold the same
     * one: the appended tuple leaves, each tuple from the top down takes the
     * offset above its own, and the appended tuple comes back at offset. */
    Kel_Tuple **start = relation->start;
    Kel_Tuple *moved = start[cardinality];
    unsigned int movedHash = Kel_TupleHash(moved);
    indexRemove(&relation->index, indexSlotOf(&relation->index, movedHash, cardinality));
    for (int p = cardinality - 1; p >= offset; --p) {
        indexSlotOf(&relation->index, Kel_TupleHash(start[p]), p)->offset = p + 1;
    }
    indexInsertNew(&relation->index, movedHash, offset);
    std::memmove(start + offset + 1, start + offset,
                 sizeof(Kel_Tuple *) * static_cast<size_t>(cardinality - offset));
    start[offset] = moved;
    return 1;
}

Kel_Tuple **Kel_RelationErase(Kel_Relation *relation, Kel_Tuple **first,
                              Kel_Tuple **last) noexcept {
    if (first < relation->start || first > relation->finish) {
        Tcl_Panic("Kel_RelationErase: first iterator out of bounds");
    }
    if (last < relation->start || last > relation->finish) {
        Tcl_Panic("Kel_RelationErase: last iterator out of bounds");
    }
    if (last < first) {
        Tcl_Panic("Kel_RelationErase: first iterator greater than last");
    }
    if (first == last) {
        return first;
    }
    for (Kel_Tuple **iter = first; iter != last; ++iter) {
        int offset = relationOffsetOf(relation, iter);
        indexRemove(&relation->index, indexSlotOf(&relation->index, Kel_TupleHash(*iter), offset));
        releaseStored(*iter);
    }
    /* Each moved tuple's slot takes its new offset, lowest first: the
     * offsets it moves to are free by then, so no two slots share one. */
    int gap = static_cast<int>(last - first);
    for (Kel_Tuple **iter = last; iter != relation->finish; ++iter) {
        int offset = relationOffsetOf(relation, iter);
        indexSlotOf(&relation->index, Kel_TupleHash(*iter), offset)->offset = offset - gap;
    }
    std::memmove(first, last, sizeof(Kel_Tuple *) * static_cast<size_t>(relation->finish - last));
    relation->finish -= gap;
    return first;
}

/* ---- erasing one tuple of many (for the relvar layer) ----
 *
 * Kel_RelationErase finds the index slot of every tuple it moves by that
 * tuple's hash. Erasing one tuple near the front of a large relation moves
 * nearly all of them, so Kel_RelationEraseAt instead renumbers in one
 * sequential pass over the slots (every offset above the erased one drops
 * by one) once the moved tuples outnumber an eighth of the slots: no
 * hashing, a fraction of the time per moved tuple. */
Kel_Tuple **Kel_RelationEraseAt(Kel_Relation *relation, int offset) noexcept {
    if (offset < 0 || offset >= Kel_RelationCardinality(relation)) {
        Tcl_Panic("Kel_RelationEraseAt: offset %d out of bounds", offset);
    }
    Kel_Tuple **at = relation->start + offset;
    int moved = static_cast<int>(relation->finish - at) - 1;
    if (moved < relation->index.slotCount / 8) {
        return Kel_RelationErase(relation, at, at + 1);
    }
    indexRemove(&relation->index, indexSlotOf(&relation->index, Kel_TupleHash(*at), offset));
    releaseStored(*at);
    Kel_IndexSlot *slots = relation->index.slots;
    for (int i = 0; i < relation->index.slotCount; ++i) {
        slots[i].offset -= static_cast<int>(slots[i].offset > offset); /* free slots hold -1 */
    }
    std::memmove(at, at + 1, sizeof(Kel_Tuple *) * static_cast<size_t>(moved));
    --relation->finish;
    return at;
}

/* Kel_RelationPushBackHashed: Kel_RelationPushBack with the tuple's hash
 * already at hand, for the relvar layer, which puts one tuple into two
 * relations (the relvar's value and the command's result). */
int Kel_RelationPushBackHashed(Kel_Relation *relation, Kel_Tuple *tuple,
                               const Kel_IntVector *orderMap, unsigned int hash) noexcept {
#ifndef NDEBUG
    KEL_ASSERT(hash == Kel_TupleHash(tuple)); /* debug builds only: it costs the hash saved */
#endif
    return relationPushBackHashed(relation, tuple, orderMap, hash);
}

/* Kel_RelationPrefetch: the first index slot a tuple of this hash probes,
 * asked for ahead of a push back. */
void Kel_RelationPrefetch(const Kel_Relation *relation, unsigned int hash) noexcept {
    indexPrefetch(&relation->index, hash);
}

/* Kel_RelationClear: every tuple out, the vector and index storage kept,
 * with no hashing (every slot is freed at once), for a relation that is
 * filled again, as the relvar layer's reused result relations are. */
void Kel_RelationClear(Kel_Relation *relation) noexcept {
    for (Kel_Tuple **iter = relation->start; iter != relation->finish; ++iter) {
        releaseStored(*iter);
    }
    relation->finish = relation->start;
    for (int i = 0; i < relation->index.slotCount; ++i) {
        relation->index.slots[i].hash = 0;
        relation->index.slots[i].offset = -1;
    }
    relation->index.used = 0;
}

/* Kel_RelationSubsetKeepingHashes: Kel_RelationSubsetByIndex for offsets
 * given in ascending order, taking each tuple's hash from the source's
 * index slots (one sequential pass over them) instead of hashing the
 * tuple again, for a relvar keeping most of its tuples. */
Kel_Relation *Kel_RelationSubsetKeepingHashes(const Kel_Relation *relation,
                                              const Kel_IntVector *positions) noexcept {
    int cardinality = Kel_RelationCardinality(relation);
    auto *hashOf = static_cast<unsigned int *>(
        Kel_Alloc(sizeof(unsigned int) * static_cast<size_t>(cardinality > 0 ? cardinality : 1)));
    for (int i = 0; i < relation->index.slotCount; ++i) {
        const Kel_IndexSlot &slot = relation->index.slots[i];
        if (slot.offset >= 0) hashOf[slot.offset] = slot.hash;
    }
    Kel_Relation *subset = Kel_RelationNew(relation->heading);
    Kel_RelationReserve(subset, Kel_IntVectorSize(positions));
    int previous = -1;
    for (const int *iter = Kel_IntVectorBegin(positions); iter != Kel_IntVectorEnd(positions);
         ++iter) {
        if (*iter <= previous || *iter >= cardinality) {
            Tcl_Panic("Kel_RelationSubsetKeepingHashes: offsets not ascending in range");
        }
        previous = *iter;
        relationAppendNew(subset, relation->start[*iter], hashOf[*iter]);
    }
    Kel_Free(hashOf);
    return subset;
}

/* ---- copies ---- */

Kel_Relation *Kel_RelationDup(const Kel_Relation *relation) noexcept {
    Kel_TupleHeading *heading = Kel_TupleHeadingDup(relation->heading);
    Kel_Relation *copy = Kel_RelationNew(heading);
    int degree = Kel_RelationDegree(relation);
    Kel_RelationReserve(copy, Kel_RelationCardinality(relation));
    /* Same names and values at the same offsets hash alike: the copy takes
     * the source's index as it is. */
    relationCopyIndex(copy, relation);
    for (Kel_Tuple **iter = relation->start; iter != relation->finish; ++iter) {
        Kel_Tuple *tuple = Kel_TupleNew(heading);
        Kel_TupleCopyValues((*iter)->values, (*iter)->values + degree, tuple->values);
        *copy->finish++ = tuple;
        tuple->refCount += 2;
    }
    return copy;
}

Kel_Relation *Kel_RelationShallowCopy(const Kel_Relation *relation) noexcept {
    Kel_Relation *copy = Kel_RelationNew(relation->heading);
    Kel_RelationReserve(copy, Kel_RelationCardinality(relation));
    relationCopyIndex(copy, relation);
    for (Kel_Tuple **iter = relation->start; iter != relation->finish; ++iter) {
        *copy->finish++ = *iter;
        (*iter)->refCount += 2;
    }
    return copy;
}

Kel_Relation *Kel_RelationSubsetByIndex(const Kel_Relation *relation,
                                        const Kel_IntVector *positions) noexcept {
    Kel_Relation *subset = Kel_RelationNew(relation->heading);
    Kel_RelationReserve(subset, Kel_IntVectorSize(positions));
    for (int *iter = Kel_IntVectorBegin(positions); iter != Kel_IntVectorEnd(positions); ++iter) {
        int status = Kel_RelationPushBack(subset, Kel_RelationFetch(relation, *iter), nullptr);
        KEL_ASSERT(status != 0);
    }
    return subset;
}

/* ---- range inserts ---- */

Kel_Tuple **Kel_RelationInsertRange(Kel_Tuple **first, Kel_Tuple **last, Kel_Relation *relation,
                                    const Kel_IntVector *orderMap) noexcept {
    int count = static_cast<int>(last - first);
    Kel_RelationReserve(relation, count);
    int stop = count;
    WarmSide side;
    warmSideInit(&side, relation, nullptr);
    probeInBlocks(
        &relation->index, count, &side, [first](int i) { return first[i]; }, &side,
        [first](int i) { return Kel_TupleHash(first[i]); },
        [&stop, count, first, relation, orderMap](int i, unsigned int hash) {
            if (stop == count && !relationPushBackHashed(relation, first[i], orderMap, hash)) {
                stop = i;
            }
        });
    return first + stop;
}

void Kel_RelationMergeRange(Kel_Tuple **first, Kel_Tuple **last, Kel_Relation *relation,
                            const Kel_IntVector *orderMap) noexcept {
    int count = static_cast<int>(last - first);
    Kel_RelationReserve(relation, count);
    WarmSide side;
    warmSideInit(&side, relation, nullptr);
    probeInBlocks(
        &relation->index, count, &side, [first](int i) { return first[i]; }, &side,
        [first](int i) { return Kel_TupleHash(first[i]); },
        [first, relation, orderMap](int i, unsigned int hash) {
            (void)relationPushBackHashed(relation, first[i], orderMap, hash);
        });
}

/* ---- checking ---- */

int Kel_RelationVerify(const Kel_Relation *relation) noexcept {
    if (relation->refCount < 0 || relation->heading == nullptr || relation->heading->refCount < 1) {
        return 0;
    }
    if (relation->start > relation->finish || relation->finish > relation->endStorage) {
        return 0;
    }
    int cardinality = Kel_RelationCardinality(relation);
    /* The index: a well-formed block with one used slot per tuple, each
     * naming an offset in range (each tuple's own slot is checked below,
     * and the count makes those all the used slots). */
    const Kel_TupleIndex *index = &relation->index;
    if (index->used != cardinality) {
        return 0;
    }
    if (index->slotCount == 0) {
        if (index->slots != nullptr || cardinality != 0) {
            return 0;
        }
    } else {
        int log2 = 32 - index->shift;
        if (index->slots == nullptr || log2 < indexMinLog2 || log2 > indexMaxLog2 ||
            index->slotCount != 1 << log2 || index->used >= index->slotCount) {
            return 0;
        }
        int used = 0;
        for (int i = 0; i < index->slotCount; ++i) {
            int offset = index->slots[i].offset;
            if (offset >= cardinality || offset < -1) {
                return 0;
            }
            used += offset >= 0;
        }
        if (used != index->used) {
            return 0;
        }
    }
    for (int offset = 0; offset < cardinality; ++offset) {
        Kel_Tuple *tuple = relation->start[offset];
        if (tuple == nullptr || tuple->refCount < 2) {
            return 0;
        }
        if (tuple->heading != relation->heading) {
            if (!Kel_TupleHeadingEqual(relation->heading, tuple->heading)) {
                return 0;
            }
            Kel_IntVector *orderMap =
                Kel_TupleHeadingNewOrderMap(relation->heading, tuple->heading);
            if (orderMap != nullptr) {
                Kel_IntVectorDelete(orderMap);
                return 0;
            }
        }
        for (int i = 0; i < Kel_TupleDegree(tuple); ++i) {
            if (tuple->values[i] == nullptr) {
                return 0;
            }
        }
        /* Found by value at its own offset: its slot holds its hash, the
         * probe reaches it, and no earlier-found equal tuple exists. */
        Kel_IndexSlot *slot = relationLookup(relation, tuple, Kel_TupleHash(tuple));
        if (slot == nullptr || slot->offset != offset) {
            return 0;
        }
    }
    return 1;
}

double Kel_RelationIndexProbeLength(const Kel_Relation *relation) noexcept {
    const Kel_TupleIndex *index = &relation->index;
    if (index->used == 0) {
        return 0.0;
    }
    /* A key's lookup visits every slot from its home to its own. */
    int64_t visits = 0;
    unsigned int count = static_cast<unsigned int>(index->slotCount);
    for (unsigned int at = 0; at < count; ++at) {
        if (index->slots[at].offset >= 0) {
            unsigned int home = indexHome(index, index->slots[at].hash);
            visits += ((at - home) & (count - 1)) + 1;
        }
    }
    return static_cast<double>(visits) / index->used;
}

// ---- Relational operators ----
/*
 * The relational operators: set comparisons and set operators, projection
 * and renaming, nesting (group, ungroup, unwrap), ordering (sort, tag),
 * transitive closure and the join family. None changes its operands except
 * the in-place rename; results share the operands' tuples, headings and
 * value objects wherever the heading stays the same.
 */

#include <algorithm>
#include <cstdio>
#include <climits>

#include "kel_relationobj.h"
#include "kel_tupleobj.h"

/* ---- prototypes of static functions ---- */

static void *opIntToClientData(int value) noexcept;
static int opClientDataToInt(ClientData data) noexcept;
static void setHeadingNotEqual(const Kel_Relation *relation1, const Kel_Relation *relation2,
                               Kel_ErrorInfo *info) noexcept;
static void setTooLarge(const char *what, Kel_ErrorInfo *info) noexcept;
static Kel_Relation *filterByMembership(const Kel_Relation *relation1,
                                        const Kel_Relation *relation2, bool keep,
                                        Kel_ErrorInfo *info) noexcept;
static int relationCountCommon(const Kel_Relation *relation1, const Kel_Relation *relation2) noexcept;
static void relationReindex(Kel_Relation *relation) noexcept;
static int compareForSort(const Kel_Relation *relation, const Kel_IntVector *attrs, int descending,
                          int position1, int position2) noexcept;
static void siftDown(const Kel_Relation *relation, const Kel_IntVector *attrs, int descending,
                     int *order, int root, int limit) noexcept;
static Kel_TupleHeading *tagHeading(const Kel_Relation *relation, const char *name,
                                    Kel_ErrorInfo *info) noexcept;
static Kel_Tuple *tagTuple(Kel_TupleHeading *heading, const Kel_Tuple *tuple, int tag) noexcept;
static Kel_TupleHeading *flattenHeading(const Kel_TupleHeading *heading, int nestedOffset,
                                        const char *detail, Kel_ErrorInfo *info) noexcept;
static void flattenInto(Kel_Tuple *result, const Kel_Tuple *outer, int nestedOffset,
                        const Kel_TupleHeading *nestedHeading, const Kel_Tuple *inner) noexcept;
static void indexKeyChains(const Kel_Relation *relation, const Kel_IntVector *attrs,
                           Kel_TupleIndex *table, Kel_IntVector **nextPtr,
                           Kel_IntVector **lengthPtr) noexcept;
static Kel_IndexSlot *findKey(const Kel_TupleIndex *table, Kel_Tuple *probe,
                              const Kel_IntVector *probeAttrs, unsigned int hash,
                              const Kel_Relation *indexed,
                              const Kel_IntVector *indexedAttrs) noexcept;
template <typename Build>
static Kel_Tuple *buildPairs(const Kel_Relation *relation1, const Kel_Relation *relation2,
                             const Kel_JoinMapElement *first, const Kel_JoinMapElement *last,
                             Kel_Relation *result, int merge, Build build) noexcept;
static void appendOffsets(Kel_Relation *result, const Kel_Relation *source,
                          const Kel_IntVector *offsets) noexcept;
static int joinTypesAgree(const Kel_Relation *relation1, const Kel_Relation *relation2,
                          Kel_JoinMap *map) noexcept;
static int attrsContained(const Kel_TupleHeading *part, const Kel_TupleHeading *whole) noexcept;
static void tcloseEmit(Kel_Relation *result, Kel_PtrVector *nodes, int from, int to) noexcept;
static int tcloseByMatrix(Kel_Relation *result, Kel_PtrVector *nodes, const Kel_IntVector *edges,
                          Kel_ErrorInfo *info) noexcept;
static int tcloseBySearch(Kel_Relation *result, Kel_PtrVector *nodes, const Kel_IntVector *edges,
                          Kel_ErrorInfo *info) noexcept;

/* ---- small helpers ---- */

/* Client data of the attribute-subset tables holds plain ints (counters,
 * node numbers). */
static void *opIntToClientData(int value) noexcept {
    return reinterpret_cast<void *>(static_cast<intptr_t>(value));
}

static int opClientDataToInt(ClientData data) noexcept {
    return static_cast<int>(reinterpret_cast<intptr_t>(data));
}

/* "HEADING_NOT_EQUAL" with "<heading1> != <heading2>". */
static void setHeadingNotEqual(const Kel_Relation *relation1, const Kel_Relation *relation2,
                               Kel_ErrorInfo *info) noexcept {
    char *text1 = Kel_TupleHeadingStringOf(relation1->heading);
    char *text2 = Kel_TupleHeadingStringOf(relation2->heading);
    Tcl_DString detail;
    Tcl_DStringInit(&detail);
    Tcl_DStringAppend(&detail, text1, -1);
    Tcl_DStringAppend(&detail, " != ", -1);
    Tcl_DStringAppend(&detail, text2, -1);
    Kel_ErrorInfoSetError(info, KEL_ERR_HEADING_NOT_EQUAL, Tcl_DStringValue(&detail));
    Tcl_DStringFree(&detail);
    Kel_Free(text1);
    Kel_Free(text2);
}

/* "INTERNAL_ERROR" for a result that would outgrow KEL_RELATION_MAX_RESULT. */
static void setTooLarge(const char *what, Kel_ErrorInfo *info) noexcept {
    char text[160];
    snprintf(text, sizeof(text), "%s would exceed the limit of %lld tuples", what,
             static_cast<long long>(KEL_RELATION_MAX_RESULT));
    Kel_ErrorInfoSetError(info, KEL_ERR_INTERNAL_ERROR, text);
}

/* Number of relation1's tuples that relation2 holds, or -1 for unequal
 * headings. Lookups match attributes by name, so the attribute orders of
 * the two headings do not matter. */
static int relationCountCommon(const Kel_Relation *relation1, const Kel_Relation *relation2) noexcept {
    if (!Kel_TupleHeadingEqual(relation1->heading, relation2->heading)) {
        return -1;
    }
    Kel_IntVector *orderMap = Kel_TupleHeadingNewOrderMap(relation2->heading, relation1->heading);
    int count = 0;
    for (Kel_Tuple **iter = Kel_RelationBegin(relation1); iter != Kel_RelationEnd(relation1); ++iter) {
        if (Kel_RelationFind(relation2, *iter, orderMap) != Kel_RelationEnd(relation2)) {
            ++count;
        }
    }
    Kel_IntVectorDelete(orderMap);
    return count;
}

/* ---- comparisons ---- */

int Kel_RelationEqual(const Kel_Relation *relation1, const Kel_Relation *relation2) noexcept {
    int common = relationCountCommon(relation1, relation2);
    if (common < 0) {
        return -1;
    }
    int size1 = Kel_RelationCardinality(relation1);
    return size1 == Kel_RelationCardinality(relation2) && common == size1;
}

int Kel_RelationNotEqual(const Kel_Relation *relation1, const Kel_Relation *relation2) noexcept {
    int equal = Kel_RelationEqual(relation1, relation2);
    return equal < 0 ? -1 : !equal;
}

int Kel_RelationSubsetOf(const Kel_Relation *relation1, const Kel_Relation *relation2) noexcept {
    int common = relationCountCommon(relation1, relation2);
    if (common < 0) {
        return -1;
    }
    int size1 = Kel_RelationCardinality(relation1);
    return size1 <= Kel_RelationCardinality(relation2) && common == size1;
}

int Kel_RelationProperSubsetOf(const Kel_Relation *relation1, const Kel_Relation *relation2) noexcept {
    int common = relationCountCommon(relation1, relation2);
    if (common < 0) {
        return -1;
    }
    int size1 = Kel_RelationCardinality(relation1);
    return size1 < Kel_RelationCardinality(relation2) && common == size1;
}

int Kel_RelationSupersetOf(const Kel_Relation *relation1, const Kel_Relation *relation2) noexcept {
    int common = relationCountCommon(relation1, relation2);
    if (common < 0) {
        return -1;
    }
    int size2 = Kel_RelationCardinality(relation2);
    return Kel_RelationCardinality(relation1) >= size2 && common == size2;
}

int Kel_RelationProperSupersetOf(const Kel_Relation *relation1, const Kel_Relation *relation2) noexcept {
    int common = relationCountCommon(relation1, relation2);
    if (common < 0) {
        return -1;
    }
    int size2 = Kel_RelationCardinality(relation2);
    return Kel_RelationCardinality(relation1) > size2 && common == size2;
}

/* ---- set operators ---- */

Kel_Relation *Kel_RelationUnion(const Kel_Relation *relation1, const Kel_Relation *relation2,
                                int disjoint, Kel_ErrorInfo *info) noexcept {
    if (!Kel_TupleHeadingEqual(relation1->heading, relation2->heading)) {
        setHeadingNotEqual(relation1, relation2, info);
        return nullptr;
    }
    Kel_Relation *result = Kel_RelationNew(relation1->heading);
    int64_t bound = int64_t{Kel_RelationCardinality(relation1)} + Kel_RelationCardinality(relation2);
    Kel_RelationReserve(result, static_cast<int>(std::min<int64_t>(bound, INT_MAX)));
    /* relation1's tuples go in as they are, with their index slots: a set
     * needs no duplicate check and no tuple is hashed again. */
    relationCopyIndex(result, relation1);
    for (Kel_Tuple **iter = Kel_RelationBegin(relation1); iter != Kel_RelationEnd(relation1); ++iter) {
        *result->finish++ = *iter;
        (*iter)->refCount += 2;
    }
    Kel_IntVector *orderMap = Kel_TupleHeadingNewOrderMap(relation1->heading, relation2->heading);
    if (!disjoint) {
        Kel_RelationMergeRange(Kel_RelationBegin(relation2), Kel_RelationEnd(relation2), result, orderMap);
    } else {
        Kel_Tuple **stop = Kel_RelationInsertRange(Kel_RelationBegin(relation2), Kel_RelationEnd(relation2),
                                                   result, orderMap);
        if (stop != Kel_RelationEnd(relation2)) {
            char *text = Kel_TupleStringOf(*stop);
            Kel_ErrorInfoSetError(info, KEL_ERR_DUPLICATE_TUPLE, text);
            Kel_Free(text);
            Kel_RelationDelete(result);
            result = nullptr;
        }
    }
    Kel_IntVectorDelete(orderMap);
    return result;
}

/* relation1's tuples, in order, that are (keep 1) or are not (keep 0) in
 * relation2. One hash per tuple serves the lookup (which matches attributes
 * by name, whatever relation2's order) and the result's index; the tuples
 * are relation1's distinct ones, so no duplicate check. */
static Kel_Relation *filterByMembership(const Kel_Relation *relation1,
                                        const Kel_Relation *relation2, bool keep,
                                        Kel_ErrorInfo *info) noexcept {
    if (!Kel_TupleHeadingEqual(relation1->heading, relation2->heading)) {
        setHeadingNotEqual(relation1, relation2, info);
        return nullptr;
    }
    Kel_Relation *result = Kel_RelationNew(relation1->heading);
    int card1 = Kel_RelationCardinality(relation1);
    Kel_RelationReserve(result, keep ? std::min(card1, Kel_RelationCardinality(relation2)) : card1);
    Kel_Tuple *const *start1 = relation1->start;
    WarmSide side1, side2;
    warmSideInit(&side1, relation1, nullptr);
    warmSideInit(&side2, relation2, nullptr);
    probeInBlocks(
        &relation2->index, card1, &side1, [start1](int i) { return start1[i]; }, &side2,
        [start1, result](int i) {
            unsigned int hash = Kel_TupleHash(start1[i]);
            indexPrefetch(&result->index, hash);
            return hash;
        },
        [start1, relation2, result, keep](int i, unsigned int hash) {
            if ((relationLookup(relation2, start1[i], hash) != nullptr) == keep) {
                relationAppendNew(result, start1[i], hash);
            }
        });
    return result;
}

Kel_Relation *Kel_RelationIntersect(const Kel_Relation *relation1, const Kel_Relation *relation2,
                                    Kel_ErrorInfo *info) noexcept {
    return filterByMembership(relation1, relation2, true, info);
}

Kel_Relation *Kel_RelationMinus(const Kel_Relation *relation1, const Kel_Relation *relation2,
                                Kel_ErrorInfo *info) noexcept {
    return filterByMembership(relation1, relation2, false, info);
}

Kel_Relation *Kel_RelationTimes(const Kel_Relation *relation1, const Kel_Relation *relation2,
                                Kel_ErrorInfo *info) noexcept {
    Kel_TupleHeading *heading = Kel_TupleHeadingUnion(relation1->heading, relation2->heading);
    if (heading == nullptr) {
        return nullptr;
    }
    int64_t size = int64_t{Kel_RelationCardinality(relation1)} * Kel_RelationCardinality(relation2);
    if (size > KEL_RELATION_MAX_RESULT) {
        Kel_TupleHeadingDelete(heading);
        setTooLarge("product", info);
        return nullptr;
    }
    int degree1 = Kel_RelationDegree(relation1);
    int degree2 = Kel_RelationDegree(relation2);
    Kel_Relation *result = Kel_RelationNew(heading);
    Kel_RelationReserve(result, static_cast<int>(size));
    for (Kel_Tuple **iter1 = Kel_RelationBegin(relation1); iter1 != Kel_RelationEnd(relation1); ++iter1) {
        for (Kel_Tuple **iter2 = Kel_RelationBegin(relation2); iter2 != Kel_RelationEnd(relation2); ++iter2) {
            Kel_Tuple *tuple = Kel_TupleNew(heading);
            Kel_TupleCopyValues((*iter1)->values, (*iter1)->values + degree1, tuple->values);
            Kel_TupleCopyValues((*iter2)->values, (*iter2)->values + degree2, tuple->values + degree1);
            int status = Kel_RelationPushBack(result, tuple, nullptr);
            KEL_ASSERT(status != 0);
        }
    }
    return result;
}

Kel_Relation *Kel_RelationProject(const Kel_Relation *relation, const Kel_IntVector *attrs) noexcept {
    Kel_TupleHeading *heading = Kel_TupleHeadingSubset(relation->heading, attrs);
    Kel_Relation *result = Kel_RelationNew(heading);
    Kel_RelationReserve(result, Kel_RelationCardinality(relation));
    for (Kel_Tuple **iter = Kel_RelationBegin(relation); iter != Kel_RelationEnd(relation); ++iter) {
        /* A projection equal to an earlier one is refused and freed. */
        (void)Kel_RelationPushBack(result, Kel_TupleSubset(*iter, heading, attrs), nullptr);
    }
    return result;
}

/* Rebuilds the tuple index from the vector. The whole-tuple hash mixes in
 * the attribute names, so a rename leaves every entry in a stale bucket. The
 * vector's references keep the tuples alive while the old index goes. */
static void relationReindex(Kel_Relation *relation) noexcept {
    indexFree(&relation->index);
    indexReserve(&relation->index, Kel_RelationCardinality(relation));
    Kel_Tuple *const *start = relation->start;
    int offset = 0;
    for (Kel_Tuple **iter = Kel_RelationBegin(relation); iter != Kel_RelationEnd(relation); ++iter, ++offset) {
        /* The renamed heading must be every tuple's own, or names and values
         * of a tuple would no longer agree. */
        Kel_Tuple *tuple = *iter;
        KEL_ASSERT(tuple->heading == relation->heading);
        unsigned int hash = Kel_TupleHash(tuple);
        Kel_IndexSlot *slot = indexLookupOrFree(&relation->index, hash, [tuple, start](int at) {
            return Kel_TupleEqualValues(tuple, start[at]);
        });
        indexFill(&relation->index, slot, hash, offset); /* panics on a duplicate */
    }
}

int Kel_RelationRenameAttribute(Kel_Relation *relation, const char *oldName, const char *newName,
                                Kel_ErrorInfo *info) noexcept {
    KEL_ASSERT(relation->refCount <= 1);
    Kel_Attribute **position = Kel_TupleHeadingFind(relation->heading, oldName);
    if (position == Kel_TupleHeadingEnd(relation->heading)) {
        Kel_ErrorInfoSetError(info, KEL_ERR_UNKNOWN_ATTR, oldName);
        return 0;
    }
    Kel_Attribute *renamed = Kel_AttributeRename(*position, newName);
    if (Kel_TupleHeadingStore(relation->heading, position, renamed) == Kel_TupleHeadingEnd(relation->heading)) {
        Kel_AttributeDelete(renamed);
        Kel_ErrorInfoSetError(info, KEL_ERR_DUPLICATE_ATTR, newName);
        return 0;
    }
    relationReindex(relation);
    return 1;
}

/* ---- nesting ---- */

Kel_Relation *Kel_RelationGroup(const Kel_Relation *relation, const char *name,
                                Kel_IntVector *grouped) noexcept {
    Kel_TupleHeading *heading = relation->heading;
    int degree = Kel_TupleHeadingSize(heading);
    /* Sorts grouped: the nested heading lists the grouped attributes in the
     * relation heading's order, whatever order the caller named them. */
    Kel_IntVector *kept = Kel_IntVectorIndexComplement(grouped, degree);
    KEL_ASSERT(Kel_IntVectorSize(kept) > 0);
    Kel_TupleHeading *nestedHeading = Kel_TupleHeadingSubset(heading, grouped);

    int keptCount = Kel_IntVectorSize(kept);
    Kel_TupleHeading *resultHeading = Kel_TupleHeadingNew(keptCount + 1);
    for (int *k = Kel_IntVectorBegin(kept); k != Kel_IntVectorEnd(kept); ++k) {
        Kel_Attribute **source = Kel_TupleHeadingBegin(heading) + *k;
        int status = Kel_TupleHeadingAppend(heading, source, source + 1, resultHeading);
        KEL_ASSERT(status != 0);
    }
    Kel_Attribute *groupAttr = Kel_AttributeNewRelationType(name, nestedHeading);
    Kel_Attribute **groupPos = Kel_TupleHeadingPushBack(resultHeading, groupAttr);
    KEL_ASSERT(groupPos != Kel_TupleHeadingEnd(resultHeading));

    Kel_Relation *result = Kel_RelationNew(resultHeading);

    /* Group numbers by first appearance of each combination of kept
     * values (the table's client data); the members of a group are chained
     * from first[g] through next[], in input order, up to last[g]. */
    Tcl_HashTable groups;
    Tcl_InitCustomHashTable(&groups, TCL_CUSTOM_PTR_KEYS, &tupleAttrHashKeyType);
    int cardinality = Kel_RelationCardinality(relation);
    Kel_IntVector *first = Kel_IntVectorNewEmpty(8);
    Kel_IntVector *last = Kel_IntVectorNewEmpty(8);
    Kel_IntVector *next = Kel_IntVectorNew(cardinality, -1);
    Kel_IntVector *sizes = Kel_IntVectorNewEmpty(8);
    int *nextAt = Kel_IntVectorBegin(next);
    for (int p = 0; p < cardinality; ++p) {
        Kel_TupleAttrKey key = {Kel_RelationFetch(relation, p), kept};
        int isNew = 0;
        Tcl_HashEntry *entry = Tcl_CreateHashEntry(&groups, reinterpret_cast<const char *>(&key), &isNew);
        if (isNew) {
            Tcl_SetHashValue(entry, opIntToClientData(Kel_IntVectorSize(first)));
            Kel_IntVectorPushBack(first, p);
            Kel_IntVectorPushBack(last, p);
            Kel_IntVectorPushBack(sizes, 1);
        } else {
            int g = opClientDataToInt(Tcl_GetHashValue(entry));
            nextAt[Kel_IntVectorFetch(last, g)] = p;
            Kel_IntVectorStore(last, g, p);
            Kel_IntVectorStore(sizes, g, Kel_IntVectorFetch(sizes, g) + 1);
        }
    }
    Tcl_DeleteHashTable(&groups);

    int groupCount = Kel_IntVectorSize(first);
    Kel_RelationReserve(result, groupCount);
    for (int g = 0; g < groupCount; ++g) {
        int p = Kel_IntVectorFetch(first, g);
        /* The kept values come from the group's first tuple in input order. */
        Kel_Tuple *tuple = Kel_TupleNew(resultHeading);
        Kel_Tuple *leader = Kel_RelationFetch(relation, p);
        int slot = 0;
        for (int *k = Kel_IntVectorBegin(kept); k != Kel_IntVectorEnd(kept); ++k, ++slot) {
            tuple->values[slot] = leader->values[*k];
            Tcl_IncrRefCount(tuple->values[slot]);
        }
        Kel_Relation *group = Kel_RelationNew(nestedHeading);
        Kel_RelationReserve(group, Kel_IntVectorFetch(sizes, g));
        for (; p >= 0; p = nextAt[p]) {
            Kel_Tuple *member = Kel_TupleSubset(Kel_RelationFetch(relation, p), nestedHeading, grouped);
            /* Only an empty grouped list makes members equal: they merge. */
            (void)Kel_RelationPushBack(group, member, nullptr);
        }
        tuple->values[slot] = Kel_RelationObjNew(group);
        Tcl_IncrRefCount(tuple->values[slot]);
        int status = Kel_RelationPushBack(result, tuple, nullptr);
        KEL_ASSERT(status != 0);
    }
    Kel_IntVectorDelete(first);
    Kel_IntVectorDelete(last);
    Kel_IntVectorDelete(next);
    Kel_IntVectorDelete(sizes);
    Kel_IntVectorDelete(kept);
    return result;
}

/* Heading of an ungroup or unwrap: the attributes other than the nested
 * one, in order, then the nested heading's. A nested name already present
 * fills "DUPLICATE_ATTR" with detail and returns null. */
static Kel_TupleHeading *flattenHeading(const Kel_TupleHeading *heading, int nestedOffset,
                                        const char *detail, Kel_ErrorInfo *info) noexcept {
    Kel_Attribute *nested = Kel_TupleHeadingFetch(heading, nestedOffset);
    const Kel_TupleHeading *nestedHeading = nested->heading;
    Kel_TupleHeading *result =
        Kel_TupleHeadingNew(Kel_TupleHeadingSize(heading) - 1 + Kel_TupleHeadingSize(nestedHeading));
    Kel_Attribute **begin = Kel_TupleHeadingBegin(heading);
    int status = Kel_TupleHeadingAppend(heading, begin, begin + nestedOffset, result);
    KEL_ASSERT(status != 0);
    status = Kel_TupleHeadingAppend(heading, begin + nestedOffset + 1, Kel_TupleHeadingEnd(heading), result);
    KEL_ASSERT(status != 0);
    if (!Kel_TupleHeadingAppend(nestedHeading, Kel_TupleHeadingBegin(nestedHeading),
                                Kel_TupleHeadingEnd(nestedHeading), result)) {
        Kel_TupleHeadingDelete(result);
        Kel_ErrorInfoSetError(info, KEL_ERR_DUPLICATE_ATTR, detail);
        return nullptr;
    }
    return result;
}

/* Fills result (over a flattenHeading) from outer without its nested
 * attribute and from inner, whose values go under the nested attributes by
 * name, so that an inner heading in another attribute order still puts
 * each value under its own attribute. */
static void flattenInto(Kel_Tuple *result, const Kel_Tuple *outer, int nestedOffset,
                        const Kel_TupleHeading *nestedHeading, const Kel_Tuple *inner) noexcept {
    int outerDegree = Kel_TupleDegree(outer);
    Tcl_Obj **dest = result->values;
    dest += Kel_TupleCopyValues(outer->values, outer->values + nestedOffset, dest);
    dest += Kel_TupleCopyValues(outer->values + nestedOffset + 1, outer->values + outerDegree, dest);
    int nestedDegree = Kel_TupleHeadingSize(nestedHeading);
    for (int j = 0; j < nestedDegree; ++j) {
        const char *name = Kel_TupleHeadingFetch(nestedHeading, j)->name;
        int source = (inner->heading == nestedHeading) ? j : Kel_TupleHeadingIndexOf(inner->heading, name);
        KEL_ASSERT(source >= 0);
        dest[j] = inner->values[source];
        Tcl_IncrRefCount(dest[j]);
    }
}

Kel_Relation *Kel_RelationUngroup(const Kel_Relation *relation, const char *name,
                                  Kel_ErrorInfo *info) noexcept {
    int nestedOffset = Kel_TupleHeadingIndexOf(relation->heading, name);
    if (nestedOffset < 0) {
        Kel_ErrorInfoSetError(info, KEL_ERR_UNKNOWN_ATTR, name);
        return nullptr;
    }
    Kel_Attribute *nested = Kel_TupleHeadingFetch(relation->heading, nestedOffset);
    if (nested->attrType != Relation_Type) {
        Kel_ErrorInfoSetError(info, KEL_ERR_NOT_A_RELATION, name);
        return nullptr;
    }
    Kel_TupleHeading *heading = flattenHeading(relation->heading, nestedOffset, "while ungrouping relation", info);
    if (heading == nullptr) {
        return nullptr;
    }

    /* First pass: bring every nested value back to a relation over the
     * attribute's heading (a script may have shimmered it) and hold that
     * relation, so that restoring a later value that is the same object
     * cannot free one already taken. */
    int cardinality = Kel_RelationCardinality(relation);
    Kel_PtrVector *inners = Kel_PtrVectorNew(cardinality);
    Kel_OnExit dropInners([inners] {
        for (void **r = Kel_PtrVectorBegin(inners); r != Kel_PtrVectorEnd(inners); ++r) {
            Kel_RelationUnreference(static_cast<Kel_Relation *>(*r));
        }
        Kel_PtrVectorDelete(inners);
    });
    int64_t total = 0;
    for (Kel_Tuple **iter = Kel_RelationBegin(relation); iter != Kel_RelationEnd(relation); ++iter) {
        Tcl_Obj *valueObj = (*iter)->values[nestedOffset];
        if (Kel_NestedRelationRestore(valueObj, nested->heading) != TCL_OK) {
            Kel_TupleHeadingDelete(heading);
            Kel_ErrorInfoSetErrorObj(info, KEL_ERR_FORMAT_ERR, valueObj);
            return nullptr;
        }
        Kel_Relation *inner = Kel_RelationOfObj(valueObj);
        Kel_RelationReference(inner);
        Kel_PtrVectorPushBack(inners, inner);
        total += Kel_RelationCardinality(inner);
    }
    if (total > KEL_RELATION_MAX_RESULT) {
        Kel_TupleHeadingDelete(heading);
        setTooLarge("ungrouped relation", info);
        return nullptr;
    }

    Kel_Relation *result = Kel_RelationNew(heading);
    Kel_RelationReserve(result, static_cast<int>(total));
    for (int p = 0; p < cardinality; ++p) {
        Kel_Tuple *outer = Kel_RelationFetch(relation, p);
        Kel_Relation *inner = static_cast<Kel_Relation *>(Kel_PtrVectorFetch(inners, p));
        for (Kel_Tuple **i = Kel_RelationBegin(inner); i != Kel_RelationEnd(inner); ++i) {
            Kel_Tuple *tuple = Kel_TupleNew(heading);
            flattenInto(tuple, outer, nestedOffset, nested->heading, *i);
            (void)Kel_RelationPushBack(result, tuple, nullptr); /* equal results merge */
        }
    }
    return result;
}

Kel_Relation *Kel_RelationUnwrap(const Kel_Relation *relation, const char *name,
                                 Kel_ErrorInfo *info) noexcept {
    int nestedOffset = Kel_TupleHeadingIndexOf(relation->heading, name);
    if (nestedOffset < 0) {
        Kel_ErrorInfoSetError(info, KEL_ERR_UNKNOWN_ATTR, name);
        return nullptr;
    }
    Kel_Attribute *nested = Kel_TupleHeadingFetch(relation->heading, nestedOffset);
    if (nested->attrType != Tuple_Type) {
        Kel_ErrorInfoSetError(info, KEL_ERR_NOT_A_TUPLE, name);
        return nullptr;
    }
    Kel_TupleHeading *heading = flattenHeading(relation->heading, nestedOffset, "while unwrapping tuple", info);
    if (heading == nullptr) {
        return nullptr;
    }
    /* Every value is restored (and its tuple held) before any result is
     * built, for the reasons given in Kel_RelationUngroup. */
    int cardinality = Kel_RelationCardinality(relation);
    Kel_PtrVector *inners = Kel_PtrVectorNew(cardinality);
    Kel_OnExit dropInners([inners] {
        for (void **t = Kel_PtrVectorBegin(inners); t != Kel_PtrVectorEnd(inners); ++t) {
            Kel_TupleUnreference(static_cast<Kel_Tuple *>(*t));
        }
        Kel_PtrVectorDelete(inners);
    });
    for (Kel_Tuple **iter = Kel_RelationBegin(relation); iter != Kel_RelationEnd(relation); ++iter) {
        Tcl_Obj *valueObj = (*iter)->values[nestedOffset];
        if (Kel_NestedTupleRestore(valueObj, nested->heading) != TCL_OK) {
            Kel_TupleHeadingDelete(heading);
            Kel_ErrorInfoSetErrorObj(info, KEL_ERR_FORMAT_ERR, valueObj);
            return nullptr;
        }
        Kel_Tuple *inner = Kel_TupleObjTuple(valueObj);
        Kel_TupleReference(inner);
        Kel_PtrVectorPushBack(inners, inner);
    }

    Kel_Relation *result = Kel_RelationNew(heading);
    Kel_RelationReserve(result, cardinality);
    for (int p = 0; p < cardinality; ++p) {
        Kel_Tuple *tuple = Kel_TupleNew(heading);
        flattenInto(tuple, Kel_RelationFetch(relation, p), nestedOffset, nested->heading,
                    static_cast<Kel_Tuple *>(Kel_PtrVectorFetch(inners, p)));
        (void)Kel_RelationPushBack(result, tuple, nullptr); /* equal results merge */
    }
    return result;
}

/* ---- ordering ---- */

int Kel_RelationCheckOrderAttrs(const Kel_Relation *relation, const Kel_IntVector *attrs,
                                Kel_ErrorInfo *info) noexcept {
    for (int *a = Kel_IntVectorBegin(attrs); a != Kel_IntVectorEnd(attrs); ++a) {
        Kel_Attribute *attr = Kel_TupleHeadingFetch(relation->heading, *a);
        if (attr->attrType != Tcl_Type) {
            Kel_ErrorInfoSetError(info, KEL_ERR_BAD_RANK_TYPE, attr->name);
            return 0;
        }
    }
    return 1;
}

/* Sign of the order of the tuples at two offsets: the first sort attribute
 * that tells them apart decides; inverted when descending. Attributes
 * without an order (nested types) compare equal. */
static int compareForSort(const Kel_Relation *relation, const Kel_IntVector *attrs, int descending,
                          int position1, int position2) noexcept {
    Kel_Tuple *tuple1 = relation->start[position1];
    Kel_Tuple *tuple2 = relation->start[position2];
    for (int *a = Kel_IntVectorBegin(attrs); a != Kel_IntVectorEnd(attrs); ++a) {
        Kel_Attribute *attr = Kel_TupleHeadingFetch(relation->heading, *a);
        if (attr->attrType != Tcl_Type) {
            continue;
        }
        int order = Kel_AttributeValueCompare(attr, tuple1->values[*a], tuple2->values[*a]);
        if (order != 0) {
            int sign = order < 0 ? -1 : 1;
            return descending ? -sign : sign;
        }
    }
    return 0;
}

/* Sifts order[root] down the heap order[0, limit). Which of two equal
 * elements moves is fixed by these exact steps, and visible to scripts. */
static void siftDown(const Kel_Relation *relation, const Kel_IntVector *attrs, int descending,
                     int *order, int root, int limit) noexcept {
    int child = 2 * root + 1;
    while (child < limit) {
        if (child + 1 < limit &&
            compareForSort(relation, attrs, descending, order[child + 1], order[child]) > 0) {
            ++child;
        }
        if (compareForSort(relation, attrs, descending, order[root], order[child]) >= 0) {
            return;
        }
        std::swap(order[root], order[child]);
        root = child;
        child = 2 * root + 1;
    }
}

Kel_IntVector *Kel_RelationSort(const Kel_Relation *relation, const Kel_IntVector *attrs,
                                int descending) noexcept {
    int n = Kel_RelationCardinality(relation);
    Kel_IntVector *ordering = Kel_IntVectorNew(n, 0);
    Kel_IntVectorFillConsecutive(ordering, 0);
    if (Kel_IntVectorSize(attrs) == 0 || n < 2) {
        return ordering;
    }
    int *order = Kel_IntVectorBegin(ordering);
    for (int start = n / 2 - 1; start >= 0; --start) {
        siftDown(relation, attrs, descending, order, start, n);
    }
    for (int end = n - 1; end > 0; --end) {
        std::swap(order[0], order[end]);
        siftDown(relation, attrs, descending, order, 0, end);
    }
    return ordering;
}

/* The relation's heading extended by an int attribute name at the end, or
 * null with "DUPLICATE_ATTR" when name is taken. */
static Kel_TupleHeading *tagHeading(const Kel_Relation *relation, const char *name,
                                    Kel_ErrorInfo *info) noexcept {
    Kel_Attribute *tagAttr = Kel_AttributeNewTclType(name, "int");
    KEL_ASSERT(tagAttr != nullptr);
    Kel_TupleHeading *heading = Kel_TupleHeadingExtend(relation->heading, 1);
    if (Kel_TupleHeadingPushBack(heading, tagAttr) == Kel_TupleHeadingEnd(heading)) {
        Kel_AttributeDelete(tagAttr);
        Kel_TupleHeadingDelete(heading);
        Kel_ErrorInfoSetError(info, KEL_ERR_DUPLICATE_ATTR, name);
        return nullptr;
    }
    return heading;
}

/* New tuple over a tagHeading: tuple's values (shared) and then tag. */
static Kel_Tuple *tagTuple(Kel_TupleHeading *heading, const Kel_Tuple *tuple, int tag) noexcept {
    Kel_Tuple *tagged = Kel_TupleExtend(tuple, heading);
    Tcl_Obj *tagObj = Tcl_NewIntObj(tag);
    Tcl_IncrRefCount(tagObj);
    tagged->values[Kel_TupleDegree(tuple)] = tagObj;
    return tagged;
}

Kel_Relation *Kel_RelationTag(const Kel_Relation *relation, const char *name,
                              const Kel_IntVector *ordering, Kel_ErrorInfo *info) noexcept {
    Kel_TupleHeading *heading = tagHeading(relation, name, info);
    if (heading == nullptr) {
        return nullptr;
    }
    Kel_Relation *result = Kel_RelationNew(heading);
    Kel_RelationReserve(result, Kel_IntVectorSize(ordering));
    int counter = 0;
    for (int *p = Kel_IntVectorBegin(ordering); p != Kel_IntVectorEnd(ordering); ++p) {
        int status = Kel_RelationPushBack(result, tagTuple(heading, Kel_RelationFetch(relation, *p), counter++), nullptr);
        KEL_ASSERT(status != 0);
    }
    return result;
}

Kel_Relation *Kel_RelationTagWithin(const Kel_Relation *relation, const char *name,
                                    const Kel_IntVector *ordering, const Kel_IntVector *within,
                                    Kel_ErrorInfo *info) noexcept {
    Kel_TupleHeading *heading = tagHeading(relation, name, info);
    if (heading == nullptr) {
        return nullptr;
    }
    Kel_Relation *result = Kel_RelationNew(heading);
    Kel_RelationReserve(result, Kel_IntVectorSize(ordering));
    /* One counter per combination of within values, as the entry's data. */
    Tcl_HashTable counters;
    Tcl_InitCustomHashTable(&counters, TCL_CUSTOM_PTR_KEYS, &tupleAttrHashKeyType);
    Kel_IntVector *withinAttrs = const_cast<Kel_IntVector *>(within);
    for (int *p = Kel_IntVectorBegin(ordering); p != Kel_IntVectorEnd(ordering); ++p) {
        Kel_Tuple *tuple = Kel_RelationFetch(relation, *p);
        Kel_TupleAttrKey key = {tuple, withinAttrs};
        int isNew = 0;
        Tcl_HashEntry *entry = Tcl_CreateHashEntry(&counters, reinterpret_cast<const char *>(&key), &isNew);
        int tag = opClientDataToInt(Tcl_GetHashValue(entry));
        Tcl_SetHashValue(entry, opIntToClientData(tag + 1));
        int status = Kel_RelationPushBack(result, tagTuple(heading, tuple, tag), nullptr);
        KEL_ASSERT(status != 0);
    }
    Tcl_DeleteHashTable(&counters);
    return result;
}

/* ---- transitive closure ---- */

/* Largest bit matrix the closure builds; larger node sets are searched
 * node by node instead. */
constexpr uint64_t TCLOSE_MATRIX_BUDGET = uint64_t{64} << 20;

/* Appends the pair (nodes[from], nodes[to]) to result. */
static void tcloseEmit(Kel_Relation *result, Kel_PtrVector *nodes, int from, int to) noexcept {
    Kel_Tuple *tuple = Kel_TupleNew(result->heading);
    tuple->values[0] = static_cast<Tcl_Obj *>(Kel_PtrVectorFetch(nodes, from));
    tuple->values[1] = static_cast<Tcl_Obj *>(Kel_PtrVectorFetch(nodes, to));
    Tcl_IncrRefCount(tuple->values[0]);
    Tcl_IncrRefCount(tuple->values[1]);
    /* Distinct nodes are distinct values of the type: never refused. */
    (void)Kel_RelationPushBack(result, tuple, nullptr);
}

/* Warshall's algorithm over an n x n bit matrix whose rows are words
 * 64-bit words; rows are ORed a word at a time. Then emits the pairs by row,
 * then column. Fails only when the closure is too large. */
static int tcloseByMatrix(Kel_Relation *result, Kel_PtrVector *nodes, const Kel_IntVector *edges,
                          Kel_ErrorInfo *info) noexcept {
    size_t n = static_cast<size_t>(Kel_PtrVectorSize(nodes));
    size_t words = (n + 63) / 64;
    size_t bytes = n * words * sizeof(uint64_t);
    uint64_t *matrix = static_cast<uint64_t *>(Kel_Alloc(bytes));
    Kel_OnExit freeMatrix([matrix] { Kel_Free(matrix); });
    std::memset(matrix, 0, bytes);
    for (const int *e = Kel_IntVectorBegin(edges); e != Kel_IntVectorEnd(edges); e += 2) {
        matrix[static_cast<size_t>(e[0]) * words + static_cast<size_t>(e[1]) / 64] |= uint64_t{1} << (e[1] % 64);
    }
    for (size_t k = 0; k < n; ++k) {
        const uint64_t *rowK = matrix + k * words;
        size_t kWord = k / 64;
        uint64_t kBit = uint64_t{1} << (k % 64);
        for (size_t i = 0; i < n; ++i) {
            uint64_t *rowI = matrix + i * words;
            if ((rowI[kWord] & kBit) != 0 && i != k) {
                for (size_t w = 0; w < words; ++w) {
                    rowI[w] |= rowK[w];
                }
            }
        }
    }
    int64_t count = 0;
    for (size_t w = 0; w < n * words; ++w) {
        count += __builtin_popcountll(matrix[w]);
    }
    if (count > KEL_RELATION_MAX_RESULT) {
        setTooLarge("transitive closure", info);
        return 0;
    }
    Kel_RelationReserve(result, static_cast<int>(count));
    for (size_t i = 0; i < n; ++i) {
        const uint64_t *row = matrix + i * words;
        for (size_t w = 0; w < words; ++w) {
            for (uint64_t bits = row[w]; bits != 0; bits &= bits - 1) {
                int j = static_cast<int>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
                tcloseEmit(result, nodes, static_cast<int>(i), j);
            }
        }
    }
    return 1;
}

/* A depth-first search from every node over adjacency lists, for node
 * sets too large or too sparse for the matrix: memory linear in nodes and
 * edges. Each node's reachable set is sorted so that pairs still come out
 * by row, then column. */
static int tcloseBySearch(Kel_Relation *result, Kel_PtrVector *nodes, const Kel_IntVector *edges,
                          Kel_ErrorInfo *info) noexcept {
    int n = Kel_PtrVectorSize(nodes);
    int edgeCount = Kel_IntVectorSize(edges) / 2;
    const int *edge = Kel_IntVectorBegin(edges);
    /* Compressed adjacency: the successors of v are targets[first[v], first[v + 1]). */
    Kel_IntVector *first = Kel_IntVectorNew(n + 1, 0);
    Kel_IntVector *targets = Kel_IntVectorNew(edgeCount, 0);
    Kel_IntVector *seen = Kel_IntVectorNew(n, -1);
    Kel_IntVector *stack = Kel_IntVectorNewEmpty(16);
    Kel_IntVector *reached = Kel_IntVectorNewEmpty(16);
    Kel_OnExit freeAll([=] {
        Kel_IntVectorDelete(first);
        Kel_IntVectorDelete(targets);
        Kel_IntVectorDelete(seen);
        Kel_IntVectorDelete(stack);
        Kel_IntVectorDelete(reached);
    });
    int *firstAt = Kel_IntVectorBegin(first);
    for (int e = 0; e < edgeCount; ++e) {
        ++firstAt[edge[2 * e] + 1];
    }
    for (int v = 0; v < n; ++v) {
        firstAt[v + 1] += firstAt[v];
    }
    {
        Kel_IntVector *fill = Kel_IntVectorDup(first);
        int *fillAt = Kel_IntVectorBegin(fill);
        int *targetAt = Kel_IntVectorBegin(targets);
        for (int e = 0; e < edgeCount; ++e) {
            targetAt[fillAt[edge[2 * e]]++] = edge[2 * e + 1];
        }
        Kel_IntVectorDelete(fill);
    }
    const int *targetAt = Kel_IntVectorBegin(targets);
    int *seenBy = Kel_IntVectorBegin(seen);
    int64_t count = 0;
    for (int source = 0; source < n; ++source) {
        stack->finish = stack->start;
        reached->finish = reached->start;
        Kel_IntVectorPushBack(stack, source);
        while (Kel_IntVectorSize(stack) > 0) {
            int v = *--stack->finish;
            for (int t = firstAt[v]; t < firstAt[v + 1]; ++t) {
                int w = targetAt[t];
                if (seenBy[w] != source) {
                    seenBy[w] = source;
                    Kel_IntVectorPushBack(reached, w);
                    Kel_IntVectorPushBack(stack, w);
                }
            }
        }
        count += Kel_IntVectorSize(reached);
        if (count > KEL_RELATION_MAX_RESULT) {
            setTooLarge("transitive closure", info);
            return 0;
        }
        std::sort(Kel_IntVectorBegin(reached), Kel_IntVectorEnd(reached));
        for (int *w = Kel_IntVectorBegin(reached); w != Kel_IntVectorEnd(reached); ++w) {
            tcloseEmit(result, nodes, source, *w);
        }
    }
    return 1;
}

Kel_Relation *Kel_RelationTclose(const Kel_Relation *relation, Kel_ErrorInfo *info) noexcept {
    KEL_ASSERT(Kel_RelationDegree(relation) == 2);
    KEL_ASSERT(Kel_AttributeTypeEqual(Kel_TupleHeadingFetch(relation->heading, 0),
                                      Kel_TupleHeadingFetch(relation->heading, 1)));
    int cardinality = Kel_RelationCardinality(relation);
    int slots = static_cast<int>(std::min<int64_t>(int64_t{2} * cardinality, INT_MAX));

    /* Number the values by first appearance, first value before second,
     * telling them apart by value under the attributes' type (an int 02 is
     * the node of 2). A node keeps the object of its first appearance. */
    Kel_IntVector *firstAttr = Kel_IntVectorNew(1, 0);
    Kel_IntVector *secondAttr = Kel_IntVectorNew(1, 1);
    Kel_PtrVector *nodes = Kel_PtrVectorNew(slots);
    Kel_IntVector *edges = Kel_IntVectorNewEmpty(slots);
    Tcl_HashTable numbers;
    Tcl_InitCustomHashTable(&numbers, TCL_CUSTOM_PTR_KEYS, &tupleAttrHashKeyType);
    for (Kel_Tuple **iter = Kel_RelationBegin(relation); iter != Kel_RelationEnd(relation); ++iter) {
        for (int column = 0; column < 2; ++column) {
            Kel_TupleAttrKey key = {*iter, column == 0 ? firstAttr : secondAttr};
            int isNew = 0;
            Tcl_HashEntry *entry = Tcl_CreateHashEntry(&numbers, reinterpret_cast<const char *>(&key), &isNew);
            if (isNew) {
                Tcl_SetHashValue(entry, opIntToClientData(Kel_PtrVectorSize(nodes)));
                Kel_PtrVectorPushBack(nodes, (*iter)->values[column]);
            }
            Kel_IntVectorPushBack(edges, opClientDataToInt(Tcl_GetHashValue(entry)));
        }
    }
    Tcl_DeleteHashTable(&numbers);
    Kel_IntVectorDelete(firstAttr);
    Kel_IntVectorDelete(secondAttr);

    /* The matrix costs about n * n bit tests whatever the edges; the search
     * about the edges reachable from each node. The matrix wins on dense
     * graphs that fit the budget. */
    uint64_t n = static_cast<uint64_t>(Kel_PtrVectorSize(nodes));
    uint64_t matrixBytes = n * ((n + 63) / 64) * sizeof(uint64_t);
    uint64_t edgeCount = static_cast<uint64_t>(cardinality);
    int useMatrix = matrixBytes <= TCLOSE_MATRIX_BUDGET && edgeCount * 64 >= n * n;

    Kel_Relation *result = Kel_RelationNew(relation->heading);
    int ok = useMatrix ? tcloseByMatrix(result, nodes, edges, info) : tcloseBySearch(result, nodes, edges, info);
    Kel_PtrVectorDelete(nodes);
    Kel_IntVectorDelete(edges);
    if (!ok) {
        Kel_RelationDelete(result);
        return nullptr;
    }
    return result;
}

/* ---- the join family ---- */

/* 1 when every attribute pair of map pairs attributes of equal types.
 * Values of different types are never equal, so a pair that mixes types
 * matches nothing (and the key comparison never meets such a pair). */
static int joinTypesAgree(const Kel_Relation *relation1, const Kel_Relation *relation2,
                          Kel_JoinMap *map) noexcept {
    for (Kel_JoinMapElement *e = Kel_JoinMapAttrBegin(map); e != Kel_JoinMapAttrEnd(map); ++e) {
        if (!Kel_AttributeTypeEqual(Kel_TupleHeadingFetch(relation1->heading, e->m[0]),
                                    Kel_TupleHeadingFetch(relation2->heading, e->m[1]))) {
            return 0;
        }
    }
    return 1;
}

/* Indexes relation's tuples by their values at attrs in table (a flat
 * index, initialised here; the caller frees it with indexFree). Each
 * distinct key's slot holds the first offset with that key; *nextPtr (new
 * vector, caller deletes) chains each offset to the next one with the same
 * key, -1 at the end, so a key's tuples are listed in relation order;
 * *lengthPtr (new vector, or not made when lengthPtr is null) gives the
 * length of the chain from each offset. One slot per key in one block: no
 * allocation and no reference per tuple (the relation outlives the table). */
static void indexKeyChains(const Kel_Relation *relation, const Kel_IntVector *attrs,
                           Kel_TupleIndex *table, Kel_IntVector **nextPtr,
                           Kel_IntVector **lengthPtr) noexcept {
    int cardinality = Kel_RelationCardinality(relation);
    indexInit(table);
    indexReserve(table, cardinality);
    Kel_IntVector *next = Kel_IntVectorNew(cardinality, -1);
    Kel_IntVector *length = lengthPtr != nullptr ? Kel_IntVectorNew(cardinality, 1) : nullptr;
    int *nextAt = Kel_IntVectorBegin(next);
    int *lengthAt = length != nullptr ? Kel_IntVectorBegin(length) : nullptr;
    Kel_Tuple *const *start = relation->start;
    WarmSide side;
    warmSideInit(&side, relation, attrs);
    /* Backwards, each offset goes in front of its key's chain. */
    probeInBlocks(
        table, cardinality, &side, [start, cardinality](int i) { return start[cardinality - 1 - i]; },
        &side,
        [start, attrs, cardinality](int i) { return Kel_TupleHashAttr(start[cardinality - 1 - i], attrs); },
        [=](int i, unsigned int hash) {
            int p = cardinality - 1 - i;
            Kel_Tuple *tuple = start[p];
            Kel_IndexSlot *slot = indexLookupOrFree(table, hash, [tuple, attrs, start](int at) {
                return Kel_TupleAttrEqual(tuple, attrs, start[at], attrs);
            });
            if (slot->offset < 0) {
                indexFill(table, slot, hash, p);
                return;
            }
            nextAt[p] = slot->offset;
            if (lengthAt != nullptr) {
                lengthAt[p] = lengthAt[nextAt[p]] + 1;
            }
            slot->offset = p;
        });
    *nextPtr = next;
    if (lengthPtr != nullptr) {
        *lengthPtr = length;
    }
}

/* The slot of table (built by indexKeyChains over indexed at indexedAttrs)
 * whose key equals probe's values at probeAttrs, position by position, or
 * null; hash is Kel_TupleHashAttr(probe, probeAttrs). */
static Kel_IndexSlot *findKey(const Kel_TupleIndex *table, Kel_Tuple *probe,
                              const Kel_IntVector *probeAttrs, unsigned int hash,
                              const Kel_Relation *indexed,
                              const Kel_IntVector *indexedAttrs) noexcept {
    Kel_Tuple *const *start = indexed->start;
    return indexLookup(table, hash,
                       [probe, probeAttrs, start, indexedAttrs](int at) {
                           return Kel_TupleAttrEqual(probe, probeAttrs, start[at], indexedAttrs);
                       });
}

int Kel_RelationFindJoinTuples(const Kel_Relation *relation1, const Kel_Relation *relation2,
                               Kel_JoinMap *map) noexcept {
    if (!joinTypesAgree(relation1, relation2, map)) {
        return 1;
    }
    Kel_IntVector *attrs1 = Kel_JoinMapGetAttr(map, 0);
    Kel_IntVector *attrs2 = Kel_JoinMapGetAttr(map, 1);
    Kel_TupleIndex index;
    Kel_IntVector *next = nullptr;
    Kel_IntVector *length = nullptr;
    indexKeyChains(relation2, attrs2, &index, &next, &length);
    const int *nextAt = Kel_IntVectorBegin(next);
    const int *lengthAt = Kel_IntVectorBegin(length);

    /* Probe once, remembering each tuple's first match, and count the
     * pairs so that too many are refused before any is added. */
    int cardinality1 = Kel_RelationCardinality(relation1);
    Kel_IntVector *firstMatch = Kel_IntVectorNew(cardinality1, -1);
    int *firstAt = Kel_IntVectorBegin(firstMatch);
    int64_t pairs = Kel_JoinMapTupleSize(map);
    Kel_Tuple *const *start1 = relation1->start;
    WarmSide side1, side2;
    warmSideInit(&side1, relation1, attrs1);
    warmSideInit(&side2, relation2, attrs2);
    probeInBlocks(
        &index, cardinality1, &side1, [start1](int q) { return start1[q]; }, &side2,
        [start1, attrs1](int q) { return Kel_TupleHashAttr(start1[q], attrs1); },
        [&](int q, unsigned int hash) {
            if (pairs > KEL_RELATION_MAX_RESULT) {
                return; /* refused anyway: stop counting */
            }
            Kel_IndexSlot *slot = findKey(&index, start1[q], attrs1, hash, relation2, attrs2);
            if (slot != nullptr) {
                firstAt[q] = slot->offset;
                pairs += lengthAt[firstAt[q]];
            }
        });
    indexFree(&index);
    int ok = pairs <= KEL_RELATION_MAX_RESULT;
    if (ok) {
        for (int q = 0; q < cardinality1; ++q) {
            for (int p = firstAt[q]; p >= 0; p = nextAt[p]) {
                Kel_JoinMapAddTupleMapping(map, q, p);
            }
        }
    }
    Kel_IntVectorDelete(firstMatch);
    Kel_IntVectorDelete(length);
    Kel_IntVectorDelete(next);
    Kel_IntVectorDelete(attrs1);
    Kel_IntVectorDelete(attrs2);
    return ok;
}

/* Appends source's tuples at offsets (distinct, so no equality check) to
 * result (on source's heading), in the offsets' order, fetching each block's
 * tuples, values and first result slots ahead (see probeInBlocks). */
static void appendOffsets(Kel_Relation *result, const Kel_Relation *source,
                          const Kel_IntVector *offsets) noexcept {
    Kel_Tuple *const *start = source->start;
    const int *at = Kel_IntVectorBegin(offsets);
    WarmSide side;
    warmSideInit(&side, source, nullptr);
    probeInBlocks(
        &result->index, Kel_IntVectorSize(offsets), &side, [start, at](int i) { return start[at[i]]; },
        nullptr, [start, at](int i) { return Kel_TupleHash(start[at[i]]); },
        [start, at, result](int i, unsigned int hash) { relationAppendNew(result, start[at[i]], hash); });
}

/* Pushes build(tuple1, tuple2) (a new tuple) into result for each pair
 * [first, last) of a join map, in order. The pairs go in blocks, in passes
 * that fetch ahead what the next reads (the pairs' tuples, their values
 * and strings, then the result's first slot for each new tuple's hash), so
 * that the cache misses of the randomly placed tuples overlap. When merge
 * is 1, a tuple equal to one already in result is dropped; otherwise the
 * first one refused stops the work and is returned (one reference held,
 * for the caller's error text; the tuples built after it are freed).
 * Returns null when every tuple went in or merged. */
template <typename Build>
static Kel_Tuple *buildPairs(const Kel_Relation *relation1, const Kel_Relation *relation2,
                             const Kel_JoinMapElement *first, const Kel_JoinMapElement *last,
                             Kel_Relation *result, int merge, Build build) noexcept {
    constexpr int block = 64;
    Kel_Tuple *made[block];
    unsigned int hashes[block];
    WarmSide side1, side2;
    warmSideInit(&side1, relation1, nullptr);
    warmSideInit(&side2, relation2, nullptr);
    Kel_Tuple *const *start1 = relation1->start;
    Kel_Tuple *const *start2 = relation2->start;
    for (const Kel_JoinMapElement *e = first; e < last; e += block) {
        int size = static_cast<int>(std::min<ptrdiff_t>(block, last - e));
        for (int k = 0; k < size; ++k) {
            __builtin_prefetch(&start2[e[k].m[1]]);
        }
        for (int k = 0; k < size; ++k) {
            __builtin_prefetch(start1[e[k].m[0]]);
            __builtin_prefetch(start2[e[k].m[1]]);
        }
        for (int k = 0; k < size; ++k) {
            warmValues(&side1, start1[e[k].m[0]]);
            warmValues(&side2, start2[e[k].m[1]]);
        }
        for (int k = 0; k < size; ++k) {
            warmStrings(&side1, start1[e[k].m[0]]);
            warmStrings(&side2, start2[e[k].m[1]]);
        }
        for (int k = 0; k < size; ++k) {
            made[k] = build(start1[e[k].m[0]], start2[e[k].m[1]]);
            hashes[k] = Kel_TupleHash(made[k]);
            indexPrefetch(&result->index, hashes[k]);
        }
        for (int k = 0; k < size; ++k) {
            if (merge) {
                (void)relationPushBackHashed(result, made[k], nullptr, hashes[k]);
                continue;
            }
            Kel_TupleReference(made[k]); /* kept for the error text should it be refused */
            if (!relationPushBackHashed(result, made[k], nullptr, hashes[k])) {
                for (int rest = k + 1; rest < size; ++rest) {
                    Kel_TupleDelete(made[rest]);
                }
                return made[k];
            }
            Kel_TupleUnreference(made[k]);
        }
    }
    return nullptr;
}

Kel_Relation *Kel_RelationJoin(const Kel_Relation *relation1, const Kel_Relation *relation2,
                               Kel_JoinMap *map, Kel_ErrorInfo *info) noexcept {
    Kel_IntVector *offsets2 = nullptr;
    Kel_TupleHeading *heading = Kel_TupleHeadingJoin(relation1->heading, relation2->heading, map, &offsets2, info);
    if (heading == nullptr) {
        return nullptr;
    }
    Kel_OnExit freeOffsets([offsets2] { Kel_IntVectorDelete(offsets2); });
    int before = Kel_JoinMapTupleSize(map);
    if (!Kel_RelationFindJoinTuples(relation1, relation2, map)) {
        Kel_TupleHeadingDelete(heading);
        setTooLarge("join", info);
        return nullptr;
    }
    int degree1 = Kel_RelationDegree(relation1);
    int degree2 = Kel_RelationDegree(relation2);
    const int *target2 = Kel_IntVectorBegin(offsets2);
    Kel_Relation *result = Kel_RelationNew(heading);
    Kel_RelationReserve(result, Kel_JoinMapTupleSize(map) - before);
    /* Distinct pairs of set members make distinct tuples: a refusal would
     * be a fault of this code, reported rather than hidden. */
    Kel_Tuple *refused = buildPairs(
        relation1, relation2, Kel_JoinMapTupleBegin(map) + before, Kel_JoinMapTupleEnd(map), result, 0,
        [heading, degree1, degree2, target2](Kel_Tuple *tuple1, Kel_Tuple *tuple2) {
            Kel_Tuple *tuple = Kel_TupleNew(heading);
            Kel_TupleCopyValues(tuple1->values, tuple1->values + degree1, tuple->values);
            for (int j = 0; j < degree2; ++j) {
                if (target2[j] >= 0) {
                    tuple->values[target2[j]] = tuple2->values[j];
                    Tcl_IncrRefCount(tuple2->values[j]);
                }
            }
            return tuple;
        });
    if (refused != nullptr) {
        char *text = Kel_TupleStringOf(refused);
        Kel_ErrorInfoSetError(info, KEL_ERR_INTERNAL_ERROR, text);
        Kel_Free(text);
        Kel_TupleUnreference(refused);
        Kel_RelationDelete(result);
        return nullptr;
    }
    return result;
}

Kel_Relation *Kel_RelationCompose(const Kel_Relation *relation1, const Kel_Relation *relation2,
                                  Kel_JoinMap *map, Kel_ErrorInfo *info) noexcept {
    Kel_IntVector *offsets1 = nullptr;
    Kel_IntVector *offsets2 = nullptr;
    Kel_TupleHeading *heading =
        Kel_TupleHeadingCompose(relation1->heading, relation2->heading, map, &offsets1, &offsets2, info);
    if (heading == nullptr) {
        return nullptr;
    }
    Kel_OnExit freeOffsets([offsets1, offsets2] {
        Kel_IntVectorDelete(offsets1);
        Kel_IntVectorDelete(offsets2);
    });
    int before = Kel_JoinMapTupleSize(map);
    if (!Kel_RelationFindJoinTuples(relation1, relation2, map)) {
        Kel_TupleHeadingDelete(heading);
        setTooLarge("composition", info);
        return nullptr;
    }
    int degree1 = Kel_RelationDegree(relation1);
    int degree2 = Kel_RelationDegree(relation2);
    const int *target1 = Kel_IntVectorBegin(offsets1);
    const int *target2 = Kel_IntVectorBegin(offsets2);
    Kel_Relation *result = Kel_RelationNew(heading);
    Kel_RelationReserve(result, Kel_JoinMapTupleSize(map) - before);
    /* Equal combinations merge. */
    (void)buildPairs(
        relation1, relation2, Kel_JoinMapTupleBegin(map) + before, Kel_JoinMapTupleEnd(map), result, 1,
        [heading, degree1, degree2, target1, target2](Kel_Tuple *tuple1, Kel_Tuple *tuple2) {
            Kel_Tuple *tuple = Kel_TupleNew(heading);
            for (int i = 0; i < degree1; ++i) {
                if (target1[i] >= 0) {
                    tuple->values[target1[i]] = tuple1->values[i];
                    Tcl_IncrRefCount(tuple1->values[i]);
                }
            }
            for (int j = 0; j < degree2; ++j) {
                if (target2[j] >= 0) {
                    tuple->values[target2[j]] = tuple2->values[j];
                    Tcl_IncrRefCount(tuple2->values[j]);
                }
            }
            return tuple;
        });
    return result;
}

Kel_Relation *Kel_RelationSemiJoin(const Kel_Relation *relation1, const Kel_Relation *relation2,
                                   Kel_JoinMap *map) noexcept {
    Kel_Relation *result = Kel_RelationNew(relation2->heading);
    if (!joinTypesAgree(relation1, relation2, map)) {
        return result;
    }
    Kel_IntVector *attrs1 = Kel_JoinMapGetAttr(map, 0);
    Kel_IntVector *attrs2 = Kel_JoinMapGetAttr(map, 1);
    Kel_TupleIndex index;
    Kel_IntVector *next = nullptr;
    indexKeyChains(relation2, attrs2, &index, &next, nullptr);
    int *nextAt = Kel_IntVectorBegin(next);
    /* The first relation1 tuple that meets a key emits that key's
     * relation2 tuples in their order and marks the chain spent (its head's
     * next becomes -2), so later meetings emit nothing more. This is the
     * order of first match, without listing every pair. The offsets are
     * collected first, then their tuples (relation2's distinct ones) go in
     * without an equality check. */
    Kel_IntVector *emitted = Kel_IntVectorNewEmpty(Kel_RelationCardinality(relation2));
    Kel_Tuple *const *start1 = relation1->start;
    WarmSide side1, side2;
    warmSideInit(&side1, relation1, attrs1);
    warmSideInit(&side2, relation2, attrs2);
    probeInBlocks(
        &index, Kel_RelationCardinality(relation1), &side1, [start1](int q) { return start1[q]; },
        &side2, [start1, attrs1](int q) { return Kel_TupleHashAttr(start1[q], attrs1); },
        [&](int q, unsigned int hash) {
            Kel_IndexSlot *slot = findKey(&index, start1[q], attrs1, hash, relation2, attrs2);
            if (slot == nullptr || nextAt[slot->offset] == -2) {
                return;
            }
            int p = slot->offset;
            while (p >= 0) {
                Kel_IntVectorPushBack(emitted, p);
                int following = nextAt[p];
                if (p == slot->offset) {
                    nextAt[p] = -2;
                }
                p = following;
            }
        });
    indexFree(&index);
    Kel_IntVectorDelete(next);
    Kel_RelationReserve(result, Kel_IntVectorSize(emitted));
    appendOffsets(result, relation2, emitted);
    Kel_IntVectorDelete(emitted);
    Kel_IntVectorDelete(attrs1);
    Kel_IntVectorDelete(attrs2);
    return result;
}

Kel_Relation *Kel_RelationSemiMinus(const Kel_Relation *relation1, const Kel_Relation *relation2,
                                    Kel_JoinMap *map) noexcept {
    Kel_Relation *result = Kel_RelationNew(relation2->heading);
    if (!joinTypesAgree(relation1, relation2, map)) {
        Kel_RelationMergeRange(Kel_RelationBegin(relation2), Kel_RelationEnd(relation2), result, nullptr);
        return result;
    }
    Kel_IntVector *attrs1 = Kel_JoinMapGetAttr(map, 0);
    Kel_IntVector *attrs2 = Kel_JoinMapGetAttr(map, 1);
    /* The set of relation1's keys; relation2's tuples probe it, and those
     * that miss (distinct tuples of relation2) go in without an equality
     * check. */
    Kel_TupleIndex keys;
    Kel_IntVector *next = nullptr;
    indexKeyChains(relation1, attrs1, &keys, &next, nullptr);
    Kel_IntVectorDelete(next);
    Kel_Tuple *const *start2 = relation2->start;
    WarmSide side1, side2;
    warmSideInit(&side1, relation1, attrs1);
    warmSideInit(&side2, relation2, attrs2);
    Kel_IntVector *missed = Kel_IntVectorNewEmpty(Kel_RelationCardinality(relation2));
    probeInBlocks(
        &keys, Kel_RelationCardinality(relation2), &side2, [start2](int i) { return start2[i]; },
        &side1, [start2, attrs2](int i) { return Kel_TupleHashAttr(start2[i], attrs2); },
        [&](int i, unsigned int hash) {
            if (findKey(&keys, start2[i], attrs2, hash, relation1, attrs1) == nullptr) {
                Kel_IntVectorPushBack(missed, i);
            }
        });
    indexFree(&keys);
    Kel_RelationReserve(result, Kel_IntVectorSize(missed));
    appendOffsets(result, relation2, missed);
    Kel_IntVectorDelete(missed);
    Kel_IntVectorDelete(attrs1);
    Kel_IntVectorDelete(attrs2);
    return result;
}

/* 1 when every attribute of part has an equal namesake in whole. */
static int attrsContained(const Kel_TupleHeading *part, const Kel_TupleHeading *whole) noexcept {
    for (Kel_Attribute **a = Kel_TupleHeadingBegin(part); a != Kel_TupleHeadingEnd(part); ++a) {
        Kel_Attribute **b = Kel_TupleHeadingFind(whole, (*a)->name);
        if (b == Kel_TupleHeadingEnd(whole) || !Kel_AttributeEqual(*a, *b)) {
            return 0;
        }
    }
    return 1;
}

Kel_Relation *Kel_RelationDivide(const Kel_Relation *dividend, const Kel_Relation *divisor,
                                 const Kel_Relation *mediator, Kel_ErrorInfo *info) noexcept {
    if (Kel_TupleHeadingCommonAttributes(dividend->heading, divisor->heading, nullptr) != 0) {
        Kel_ErrorInfoSetError(info, KEL_ERR_NOT_DISJOINT, "while computing quotient");
        return nullptr;
    }
    if (!attrsContained(dividend->heading, mediator->heading) ||
        !attrsContained(divisor->heading, mediator->heading) ||
        Kel_RelationDegree(mediator) != Kel_RelationDegree(dividend) + Kel_RelationDegree(divisor)) {
        Kel_ErrorInfoSetError(info, KEL_ERR_NOT_UNION, "while computing quotient");
        return nullptr;
    }
    Kel_Relation *result = Kel_RelationNew(dividend->heading);
    /* The union cannot clash: a name shared with another type would have
     * made the mediator miss one of the two attributes. */
    Kel_TupleHeading *scratchHeading = Kel_TupleHeadingUnion(dividend->heading, divisor->heading);
    KEL_ASSERT(scratchHeading != nullptr);
    Kel_Tuple *scratch = Kel_TupleNew(scratchHeading);
    Kel_TupleReference(scratch);
    Kel_IntVector *orderMap = Kel_TupleHeadingNewOrderMap(mediator->heading, scratchHeading);
    int degree1 = Kel_RelationDegree(dividend);
    int degree2 = Kel_RelationDegree(divisor);
    int needed = Kel_RelationCardinality(divisor);
    for (Kel_Tuple **d = Kel_RelationBegin(dividend); d != Kel_RelationEnd(dividend); ++d) {
        Kel_TupleCopyValues((*d)->values, (*d)->values + degree1, scratch->values);
        int hits = 0;
        for (Kel_Tuple **s = Kel_RelationBegin(divisor); s != Kel_RelationEnd(divisor); ++s) {
            Kel_TupleCopyValues((*s)->values, (*s)->values + degree2, scratch->values + degree1);
            if (Kel_RelationFind(mediator, scratch, orderMap) == Kel_RelationEnd(mediator)) {
                break; /* one miss settles it */
            }
            ++hits;
        }
        if (hits == needed) {
            int status = Kel_RelationPushBack(result, *d, nullptr);
            KEL_ASSERT(status != 0);
        }
    }
    Kel_IntVectorDelete(orderMap);
    Kel_TupleUnreference(scratch); /* releases the scratch heading too */
    return result;
}
