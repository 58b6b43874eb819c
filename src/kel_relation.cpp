/*
 * kel_relation.cpp -- Relation values: the tuple vector, its tuple index and
 * the Tcl hash key types keyed by a tuple's values at an attribute subset.
 * The operators are in kel_relationalg.cpp; the flat index both use is in
 * kel_tupleindex.h.
 */
#include "kel_relation.h"
#include "kel_valueindex.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kel_fastpath.h"
#include "kel_tupleindex.h"

/* ---- prototypes of static functions ---- */

static Kel_TclHashValue tupleAttrHashKey(Tcl_HashTable *table, void *keyPtr) noexcept;
static int tupleAttrCompareKeys(void *keyPtr, Tcl_HashEntry *hPtr) noexcept;
static Tcl_HashEntry *tupleAttrAllocEntry(Tcl_HashTable *table, void *keyPtr) noexcept;
static void tupleAttrFreeEntry(Tcl_HashEntry *hPtr) noexcept;
static void relationGrow(Kel_Relation *relation, int capacity) noexcept;
static void relationMakeRoom(Kel_Relation *relation) noexcept;
static void relationCloseFront(Kel_Relation *relation) noexcept;
static int relationBlockOffsetOf(const Kel_Relation *relation, Kel_Tuple **position) noexcept;
static void renumberRange(Kel_Relation *relation, int from, int to, int by) noexcept;
static void releaseStored(Kel_Tuple *tuple) noexcept;
static Kel_Relation *subsetInSlotOrder(const Kel_Relation *relation,
                                       const Kel_IntVector *positions) noexcept;

/* ---- attribute-subset hash key types ---- */

const Tcl_HashKeyType tupleAttrHashKeyType = {
    TCL_HASH_KEY_TYPE_VERSION,   /* version */
    TCL_HASH_KEY_RANDOMIZE_HASH, /* flags */
    tupleAttrHashKey,            /* hashKeyProc: values in key order, names ignored */
    tupleAttrCompareKeys,        /* compareKeysProc: position by position */
    tupleAttrAllocEntry,         /* allocEntryProc: copy of the key record, tuple referenced */
    tupleAttrFreeEntry,          /* freeEntryProc */
};

/* An attribute-subset entry carries its own copy of the key record. */
struct TupleAttrEntry {
    Tcl_HashEntry entry;  /* Tcl's part; key.oneWordValue points at key below */
    Kel_TupleAttrKey key; /* copy of the caller's key record */
};

static Kel_TclHashValue tupleAttrHashKey(Tcl_HashTable *, void *keyPtr) noexcept {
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

/* ---- small helpers ---- */

/* What the relation's own index stores for the tuple at position. */
static int relationBlockOffsetOf(const Kel_Relation *relation, Kel_Tuple **position) noexcept {
    return static_cast<int>(position - relation->block);
}

/* Adds by to the index slot of every tuple whose block offset lies in
 * [from, to), before the tuples themselves move by that much. A few are
 * found by hash one at a time, in the order that never gives two slots the
 * same offset (the highest first when moving up, the lowest first when
 * moving down; the places they move to are free or vacated by then); many,
 * by one sequential pass over the slots with no hashing. */
static void renumberRange(Kel_Relation *relation, int from, int to, int by) noexcept {
    if (!relation->indexed || from >= to) {
        return;
    }
    Kel_TupleIndex *index = &relation->index;
    if (to - from >= index->slotCount / 8) {
        for (int i = 0; i < index->slotCount; ++i) {
            int offset = index->slots[i].offset; /* free slots hold -1, below from */
            index->slots[i].offset += by * static_cast<int>(offset >= from && offset < to);
        }
        return;
    }
    Kel_Tuple *const *block = relation->block;
    if (by > 0) {
        for (int at = to - 1; at >= from; --at) {
            indexSlotOf(index, Kel_TupleHash(block[at]), at)->offset = at + by;
        }
    } else {
        for (int at = from; at < to; ++at) {
            indexSlotOf(index, Kel_TupleHash(block[at]), at)->offset = at + by;
        }
    }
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
Kel_IndexSlot *relationLookup(const Kel_Relation *relation, Kel_Tuple *tuple,
                              unsigned int hash) noexcept {
    KEL_ASSERT(relation->indexed);
    Kel_Tuple *const *block = relation->block;
    return indexLookup(&relation->index, hash, [tuple, block](int offset) {
        return tuple == block[offset] || Kel_TupleEqualValues(tuple, block[offset]);
    });
}

/* Gives the empty copy the index of source, whose tuples (or tuples of the
 * same names and values) it is about to take at the same offsets: the block
 * itself, or its slots re-placed by their stored hashes when the copy has
 * reserved a larger block; offsets shift by source's front gap (the copy
 * has none). No tuple is hashed again. */
void relationCopyIndex(Kel_Relation *copy, const Kel_Relation *source) noexcept {
    KEL_ASSERT(copy->index.used == 0 && copy->start == copy->finish && copy->start == copy->block);
    if (!source->indexed) {
        /* Nothing to copy: the copy builds its own when it needs one. */
        indexFree(&copy->index);
        copy->indexed = 0;
        return;
    }
    const Kel_TupleIndex *from = &source->index;
    int front = relationFront(source);
    if (copy->index.slotCount > from->slotCount) {
        for (int i = 0; i < from->slotCount; ++i) {
            if (from->slots[i].offset >= 0) {
                indexInsertNew(&copy->index, from->slots[i].hash, from->slots[i].offset - front);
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
        for (int i = 0; front != 0 && i < from->slotCount; ++i) {
            if (copy->index.slots[i].offset >= 0) copy->index.slots[i].offset -= front;
        }
    }
}

/* Appends a tuple (relation's order) that the caller knows to be absent,
 * with its hash already computed; takes the two references. */
void relationAppendNew(Kel_Relation *relation, Kel_Tuple *tuple, unsigned int hash) noexcept {
    if (relation->finish == relation->endStorage) {
        relationMakeRoom(relation);
    }
    indexInsertNew(&relation->index, hash, relationBlockOffsetOf(relation, relation->finish));
    *relation->finish++ = tuple;
    tuple->refCount += 2;
    tuple->hash = hash; /* shared from here on, so the hash stays valid */
    if (relation->valueIndexes != nullptr) Kel_ValueIndexTupleAdded(relation, tuple);
}

/* Appends a tuple known to be absent whose hash the caller has computed
 * anyway: into the index when it is built, else only into the vector. */
void relationAppendKnown(Kel_Relation *relation, Kel_Tuple *tuple, unsigned int hash) noexcept {
    if (relation->indexed) {
        relationAppendNew(relation, tuple, hash);
    } else {
        Kel_RelationPushBackDistinct(relation, tuple);
    }
}

/* Moves the tuples to the start of the block, the index's offsets with
 * them (one pass over the slots), so that the block has no free front
 * slots. */
static void relationCloseFront(Kel_Relation *relation) noexcept {
    int front = relationFront(relation);
    if (front == 0) {
        return;
    }
    int size = Kel_RelationCardinality(relation);
    std::memmove(relation->block, relation->start, sizeof(Kel_Tuple *) * static_cast<size_t>(size));
    relation->start = relation->block;
    relation->finish = relation->block + size;
    Kel_TupleIndex *index = &relation->index;
    for (int i = 0; i < index->slotCount; ++i) {
        if (index->slots[i].offset >= 0) index->slots[i].offset -= front;
    }
}

/* Reallocates the tuple vector to exactly capacity slots (never below the
 * cardinality), with the front gap closed. */
static void relationGrow(Kel_Relation *relation, int capacity) noexcept {
    int size = Kel_RelationCardinality(relation);
    KEL_ASSERT(capacity >= size);
    relationCloseFront(relation);
    Kel_Tuple **block = static_cast<Kel_Tuple **>(
        Kel_Realloc(relation->block, sizeof(Kel_Tuple *) * static_cast<size_t>(capacity)));
    relation->block = block;
    relation->start = block;
    relation->finish = block + size;
    relation->endStorage = block + capacity;
}

/* Room for one more tuple at the end of a full vector: a front gap of at
 * least a quarter of the block is closed in place (a queue of tuples,
 * erased at the front and appended at the back, reuses its block), else
 * the vector grows by half. Either costs O(n) after Omega(n) changes. */
static void relationMakeRoom(Kel_Relation *relation) noexcept {
    int capacity = Kel_RelationCapacity(relation);
    if (relationFront(relation) >= capacity / 4 && relationFront(relation) > 0) {
        relationCloseFront(relation);
        return;
    }
    relationGrow(relation, capacity + capacity / 2 + 1);
}

/* ---- lifecycle ---- */

Kel_Relation *Kel_RelationNew(Kel_TupleHeading *heading) noexcept {
    Kel_Relation *relation = static_cast<Kel_Relation *>(Kel_Alloc(sizeof(Kel_Relation)));
    relation->refCount = 0;
    relation->indexed = 1;
    relation->heading = heading;
    Kel_TupleHeadingReference(heading);
    relation->block = nullptr;
    relation->start = nullptr;
    relation->finish = nullptr;
    relation->endStorage = nullptr;
    indexInit(&relation->index);
    relation->valueIndexes = nullptr;
    return relation;
}

Kel_Relation *Kel_RelationNewDistinct(Kel_TupleHeading *heading) noexcept {
    Kel_Relation *relation = Kel_RelationNew(heading);
    relation->indexed = !kelFastPaths.lazyIndex;
    return relation;
}

void Kel_RelationBuildIndex(const Kel_Relation *relation) noexcept {
    if (relation->indexed) {
        return;
    }
    /* Building the index changes no value a reader sees: a const relation
     * (even a shared one) may build it. */
    Kel_Relation *self = const_cast<Kel_Relation *>(relation);
    KEL_ASSERT(self->index.used == 0);
    int cardinality = Kel_RelationCardinality(self);
    indexReserve(&self->index, cardinality);
    Kel_Tuple *const *start = self->start;
    int front = relationFront(self); /* the index holds block offsets */
    constexpr int ahead = 8;
    for (int i = 0; i < cardinality; ++i) {
        if (i + ahead < cardinality) {
            __builtin_prefetch(start[i + ahead]);
        }
        /* The tuples are distinct and shared: each goes in without a
         * lookup, and keeps its hash. */
        unsigned int hash = Kel_TupleHash(start[i]);
        start[i]->hash = hash;
        indexInsertNew(&self->index, hash, i + front);
    }
    self->indexed = 1;
}

void Kel_RelationDelete(Kel_Relation *relation) noexcept {
    if (relation == nullptr) {
        return;
    }
    KEL_ASSERT(relation->refCount <= 0);
    /* Frees the tuples that no other relation or object holds. The tuple
     * records, then the value objects a freed tuple releases, are fetched
     * ahead so that their cache misses overlap. */
    Kel_Tuple *const *start = relation->start;
    int cardinality = Kel_RelationCardinality(relation);
    int degree = Kel_RelationDegree(relation);
    constexpr int far = 16;
    constexpr int near = 8;
    for (int i = 0; i < cardinality; ++i) {
        if (i + far < cardinality) {
            __builtin_prefetch(start[i + far]);
        }
        if (i + near < cardinality && start[i + near]->refCount <= 2) {
            for (int k = 0; k < degree && k < 8; ++k) {
                __builtin_prefetch(start[i + near]->values[k]);
            }
        }
        releaseStored(start[i]);
    }
    Kel_ValueIndexFreeAll(relation);
    indexFree(&relation->index);
    Kel_Free(relation->block);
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
    return static_cast<int>(relation->endStorage - relation->block);
}

Kel_Tuple *Kel_RelationFetch(const Kel_Relation *relation, int offset) noexcept {
    if (offset < 0 || offset >= Kel_RelationCardinality(relation)) {
        Tcl_Panic("Kel_RelationFetch: out of bounds access at offset \"%d\"", offset);
    }
    return relation->start[offset];
}

/* ---- changes ---- */

void Kel_RelationReserve(Kel_Relation *relation, int size) noexcept {
    if (relation->endStorage - relation->start < size) {
        relationGrow(relation, std::max(size, Kel_RelationCardinality(relation)));
    }
    if (relation->indexed) {
        indexReserve(&relation->index, size);
    }
}

int Kel_RelationPushBack(Kel_Relation *relation, Kel_Tuple *tuple,
                         const Kel_IntVector *orderMap) noexcept {
    Kel_RelationBuildIndex(relation);
    return relationPushBackHashed(relation, tuple, orderMap, Kel_TupleHash(tuple));
}

void Kel_RelationPushBackDistinct(Kel_Relation *relation, Kel_Tuple *tuple) noexcept {
    KEL_ASSERT(tuple->heading == relation->heading ||
               Kel_TupleHeadingEqual(relation->heading, tuple->heading));
    if (relation->indexed) {
        relationAppendNew(relation, tuple, Kel_TupleHash(tuple));
        return;
    }
    if (relation->finish == relation->endStorage) {
        relationMakeRoom(relation);
    }
    *relation->finish++ = tuple;
    tuple->refCount += 2;
    if (relation->valueIndexes != nullptr) Kel_ValueIndexTupleAdded(relation, tuple);
}

/* Kel_RelationPushBack with tuple's Kel_TupleHash already computed. */
int relationPushBackHashed(Kel_Relation *relation, Kel_Tuple *tuple, const Kel_IntVector *orderMap,
                           unsigned int hash) noexcept {
    KEL_ASSERT(Kel_TupleHeadingEqual(relation->heading, tuple->heading));
    KEL_ASSERT(relation->indexed);
    if (relation->finish == relation->endStorage) {
        relationMakeRoom(relation);
    }
    Kel_TupleReference(tuple);
    /* Hash and equality ignore attribute order, so a duplicate is found
     * without making the reordered copy first; the copy hashes alike. */
    Kel_Tuple *const *block = relation->block;
    Kel_IndexSlot *slot = indexLookupOrFree(&relation->index, hash, [tuple, block](int offset) {
        return tuple == block[offset] || Kel_TupleEqualValues(tuple, block[offset]);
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
    indexFill(&relation->index, slot, hash, relationBlockOffsetOf(relation, relation->finish));
    *relation->finish++ = stored;
    Kel_TupleReference(stored); /* the vector slot's and the index slot's references */
    stored->hash = hash;        /* shared from here on, so the hash stays valid */
    if (relation->valueIndexes != nullptr) Kel_ValueIndexTupleAdded(relation, stored);
    if (stored != tuple) {
        Kel_TupleUnreference(tuple);
    }
    return 1;
}

void Kel_RelationBulkBegin(Kel_Relation *relation) noexcept {
    if (relation->start != relation->finish || relation->valueIndexes != nullptr) {
        Tcl_Panic("Kel_RelationBulkBegin: relation not empty");
    }
    indexFree(&relation->index);
    relation->indexed = 0;
}

void Kel_RelationBulkAppend(Kel_Relation *relation, Kel_Tuple *tuple) noexcept {
    KEL_ASSERT(!relation->indexed && tuple->heading == relation->heading);
    if (relation->finish == relation->endStorage) {
        relationMakeRoom(relation);
    }
    *relation->finish++ = tuple;
    tuple->refCount += 2;
    /* Hashed while its values are still in cache; shared from here on, so
     * the cached hash stays valid. */
    tuple->hash = Kel_TupleHash(tuple);
}

int Kel_RelationBulkFinish(Kel_Relation *relation) noexcept {
    KEL_ASSERT(!relation->indexed && relation->index.used == 0);
    int cardinality = Kel_RelationCardinality(relation);
    Kel_TupleIndex *index = &relation->index;
    indexReserve(index, cardinality);
    Kel_Tuple *const *start = relation->start;
    Kel_Tuple *const *block = relation->block;
    int front = relationFront(relation); /* the index holds block offsets */
    /* The hashes are known: the first slot of a tuple some way ahead is
     * fetched while this one goes in, so that the slots' cache misses
     * overlap. A slot whose hash matches reads the stored tuple (an equal
     * tuple, or a rare collision). */
    constexpr int ahead = 16;
    for (int i = 0; i < cardinality; ++i) {
        if (i + 2 * ahead < cardinality) {
            __builtin_prefetch(start[i + 2 * ahead]);
        }
        if (i + ahead < cardinality) {
            __builtin_prefetch(&index->slots[indexHome(index, start[i + ahead]->hash)], 1);
        }
        Kel_Tuple *tuple = start[i];
        unsigned int hash = Kel_TupleHash(tuple);
        Kel_IndexSlot *slot = nullptr;
        for (unsigned int at = indexHome(index, hash);; at = indexNext(index, at)) {
            slot = &index->slots[at];
            if (slot->offset < 0) break;
            if (slot->hash == hash && Kel_TupleEqualValues(tuple, block[slot->offset])) {
                return i;
            }
        }
        indexFill(index, slot, hash, i + front);
    }
    relation->indexed = 1;
    return -1;
}

void Kel_RelationBulkAbandon(Kel_Relation *relation) noexcept {
    KEL_ASSERT(relation->valueIndexes == nullptr);
    for (Kel_Tuple **iter = relation->start; iter != relation->finish; ++iter) {
        releaseStored(*iter);
    }
    relation->start = relation->block;
    relation->finish = relation->block;
    indexFree(&relation->index);
    relation->indexed = 1;
}

Kel_Tuple **Kel_RelationFind(const Kel_Relation *relation, Kel_Tuple *tuple,
                             const Kel_IntVector *orderMap) noexcept {
    /* The order map is not needed for the lookup: the tuple hash is a sum
     * over attributes and equality matches attributes by name. */
    (void)orderMap;
    Kel_RelationBuildIndex(relation);
    Kel_IndexSlot *slot = relationLookup(relation, tuple, Kel_TupleHash(tuple));
    return slot == nullptr ? relation->finish : relation->block + slot->offset;
}

int Kel_RelationUpdate(Kel_Relation *relation, Kel_Tuple **position, Kel_Tuple *tuple,
                       const Kel_IntVector *orderMap) noexcept {
    if (position >= relation->finish) {
        Tcl_Panic("Kel_RelationUpdate: attempt to update non-existant tuple");
    }
    KEL_ASSERT(position >= relation->start);
    KEL_ASSERT(*position != nullptr);
    KEL_ASSERT(Kel_TupleHeadingEqual(relation->heading, tuple->heading));
    Kel_Tuple *oldTuple = *position;
    Kel_RelationBuildIndex(relation);
    int offset = relationBlockOffsetOf(relation, position);

    Kel_TupleReference(tuple);
    /* Only another stored tuple can refuse the new value: one equal to the
     * old tuple is accepted. */
    unsigned int hash = Kel_TupleHash(tuple);
    Kel_Tuple *const *block = relation->block;
    if (indexLookup(&relation->index, hash, [tuple, block, offset](int at) {
            return at != offset && (tuple == block[at] || Kel_TupleEqualValues(tuple, block[at]));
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
    if (relation->valueIndexes != nullptr) Kel_ValueIndexTupleRemoved(relation, oldTuple);
    *position = newTuple;
    Kel_TupleReference(newTuple); /* two references: the vector's and the index's */
    newTuple->hash = hash;        /* shared from here on, so the hash stays valid */
    if (relation->valueIndexes != nullptr) Kel_ValueIndexTupleAdded(relation, newTuple);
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
    Kel_RelationBuildIndex(relation);
    if (kelFastPaths.frontErase && relationFront(relation) > 0 && offset < cardinality - offset) {
        /* The tuples before offset move down into the free front slot. */
        KEL_ASSERT(Kel_TupleHeadingEqual(relation->heading, tuple->heading));
        Kel_TupleReference(tuple);
        unsigned int hash = Kel_TupleHash(tuple);
        Kel_Tuple *const *block = relation->block;
        Kel_IndexSlot *slot = indexLookupOrFree(&relation->index, hash, [tuple, block](int at) {
            return tuple == block[at] || Kel_TupleEqualValues(tuple, block[at]);
        });
        if (slot->offset >= 0) {
            Kel_TupleUnreference(tuple);
            return 0;
        }
        /* Renumbering changes used slots' offsets only: slot stays free. */
        int from = relationFront(relation);
        renumberRange(relation, from, from + offset, -1);
        std::memmove(relation->start - 1, relation->start,
                     sizeof(Kel_Tuple *) * static_cast<size_t>(offset));
        --relation->start;
        relation->start[offset] = tuple;
        indexFill(&relation->index, slot, hash, from - 1 + offset);
        Kel_TupleReference(tuple); /* the vector slot's and the index slot's references */
        tuple->hash = hash;        /* shared from here on, so the hash stays valid */
        if (relation->valueIndexes != nullptr) Kel_ValueIndexTupleAdded(relation, tuple);
        return 1;
    }
    if (!Kel_RelationPushBack(relation, tuple, nullptr)) {
        return 0;
    }
    if (offset == cardinality) {
        return 1;
    }
    /* Re-index before moving, while every slot's offset still names its
     * tuple, so that no two slots ever hold the same one: the appended
     * tuple leaves, the tuples from offset take the block offsets above
     * their own, and the appended tuple comes back at offset. (The push
     * back may have closed the front gap: block offsets are read after it.) */
    Kel_Tuple **start = relation->start;
    int front = relationFront(relation);
    Kel_Tuple *moved = start[cardinality];
    unsigned int movedHash = Kel_TupleHash(moved);
    indexRemove(&relation->index, indexSlotOf(&relation->index, movedHash, front + cardinality));
    renumberRange(relation, front + offset, front + cardinality, 1);
    indexInsertNew(&relation->index, movedHash, front + offset);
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
        if (relation->indexed) {
            indexRemove(&relation->index, indexSlotOf(&relation->index, Kel_TupleHash(*iter),
                                                      relationBlockOffsetOf(relation, iter)));
        }
        if (relation->valueIndexes != nullptr) Kel_ValueIndexTupleRemoved(relation, *iter);
        releaseStored(*iter);
    }
    /* The tuples after the range move down by its length. */
    int gap = static_cast<int>(last - first);
    renumberRange(relation, relationBlockOffsetOf(relation, last),
                  relationBlockOffsetOf(relation, relation->finish), -gap);
    std::memmove(first, last, sizeof(Kel_Tuple *) * static_cast<size_t>(relation->finish - last));
    relation->finish -= gap;
    return first;
}

/* ---- erasing one tuple of many (for the relvar layer) ----
 *
 * Only the tuples on the shorter side of the erased one move, and only
 * their index slots are renumbered (see renumberRange): the others keep
 * their block offsets. */
Kel_Tuple **Kel_RelationEraseAt(Kel_Relation *relation, int offset) noexcept {
    int cardinality = Kel_RelationCardinality(relation);
    if (offset < 0 || offset >= cardinality) {
        Tcl_Panic("Kel_RelationEraseAt: offset %d out of bounds", offset);
    }
    Kel_Tuple **at = relation->start + offset;
    int after = cardinality - offset - 1;
    if (!kelFastPaths.frontErase || after <= offset) {
        return Kel_RelationErase(relation, at, at + 1);
    }
    if (relation->indexed) {
        indexRemove(&relation->index, indexSlotOf(&relation->index, Kel_TupleHash(*at),
                                                  relationBlockOffsetOf(relation, at)));
    }
    if (relation->valueIndexes != nullptr) Kel_ValueIndexTupleRemoved(relation, *at);
    releaseStored(*at);
    /* The tuples before it move up by one; the first slot becomes free. */
    renumberRange(relation, relationFront(relation), relationBlockOffsetOf(relation, at), 1);
    std::memmove(relation->start + 1, relation->start,
                 sizeof(Kel_Tuple *) * static_cast<size_t>(offset));
    ++relation->start;
    if (relation->start == relation->finish) {
        relation->start = relation->finish = relation->block; /* empty: the front gap goes */
    }
    return relation->start + offset;
}

/* Kel_RelationPushBackHashed: Kel_RelationPushBack with the tuple's hash
 * already at hand, for the relvar layer, which puts one tuple into two
 * relations (the relvar's value and the command's result). */
int Kel_RelationPushBackHashed(Kel_Relation *relation, Kel_Tuple *tuple,
                               const Kel_IntVector *orderMap, unsigned int hash) noexcept {
#ifdef KEL_DEBUG_CHECKS
    KEL_ASSERT(hash == Kel_TupleHash(tuple)); /* Debug builds only: it costs the hash saved */
#endif
    /* The relvar's value may hold its tuples unindexed (the remaining value
     * of a delete): the membership test needs the index. */
    Kel_RelationBuildIndex(relation);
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
    /* A few tuples in a larger block (a reused one-tuple result) leave by
     * their own slots; more, by a pass freeing every slot. */
    Kel_ValueIndexDropCached(relation);
    bool fewTuples = relation->indexed && relation->index.used * 8 < relation->index.slotCount;
    for (Kel_Tuple **iter = relation->start; iter != relation->finish; ++iter) {
        if (fewTuples) {
            indexRemove(&relation->index, indexSlotOf(&relation->index, Kel_TupleHash(*iter),
                                                      relationBlockOffsetOf(relation, iter)));
        }
        releaseStored(*iter);
    }
    relation->start = relation->block;
    relation->finish = relation->block;
    for (int i = 0; !fewTuples && i < relation->index.slotCount; ++i) {
        relation->index.slots[i].hash = 0;
        relation->index.slots[i].offset = -1;
    }
    relation->index.used = 0;
}

/* Kel_RelationSubsetKeepingHashes in slot order: the subset's vector in
 * one pass over the kept offsets, then its index in one pass over the
 * source's slots, each kept slot's hash placed under the tuple's new
 * offset. A smaller index's home slots keep the order of the larger's, so
 * both blocks are walked front to back instead of at random. */
static Kel_Relation *subsetInSlotOrder(const Kel_Relation *relation,
                                       const Kel_IntVector *positions) noexcept {
    int cardinality = Kel_RelationCardinality(relation);
    int count = Kel_IntVectorSize(positions);
    const int *kept = Kel_IntVectorBegin(positions);
    /* newOffset[o]: the subset's offset of the tuple at o, or -1. */
    auto *newOffset = static_cast<int *>(
        Kel_Alloc(sizeof(int) * static_cast<size_t>(cardinality > 0 ? cardinality : 1)));
    for (int i = 0; i < cardinality; ++i) newOffset[i] = -1;
    int previous = -1;
    for (int i = 0; i < count; ++i) {
        if (kept[i] <= previous || kept[i] >= cardinality) {
            Tcl_Panic("Kel_RelationSubsetKeepingHashes: offsets not ascending in range");
        }
        previous = kept[i];
        newOffset[kept[i]] = i;
    }
    Kel_Relation *subset = Kel_RelationNew(relation->heading);
    Kel_RelationReserve(subset, count);
    constexpr int ahead = 16;
    Kel_Tuple *const *start = relation->start;
    for (int i = 0; i < count; ++i) {
        if (i + ahead < count) __builtin_prefetch(start[kept[i + ahead]], 1);
        Kel_Tuple *tuple = start[kept[i]];
        *subset->finish++ = tuple;
        tuple->refCount += 2; /* its slot and its index entry; its hash is kept */
    }
    const Kel_TupleIndex *from = &relation->index;
    int front = relationFront(relation); /* the source's index holds block offsets */
    for (int s = 0; s < from->slotCount; ++s) {
        if (s + ahead < from->slotCount && from->slots[s + ahead].offset >= 0) {
            __builtin_prefetch(&newOffset[from->slots[s + ahead].offset - front]);
        }
        const Kel_IndexSlot &slot = from->slots[s];
        if (slot.offset < 0) continue;
        int to = newOffset[slot.offset - front];
        if (to >= 0) indexInsertNew(&subset->index, slot.hash, to);
    }
    Kel_Free(newOffset);
    return subset;
}

/* Kel_RelationSubsetKeepingHashes: Kel_RelationSubsetByIndex for offsets
 * given in ascending order, taking each tuple's hash from the source's
 * index slots (one sequential pass over them) instead of hashing the
 * tuple again, for a relvar keeping most of its tuples. */
Kel_Relation *Kel_RelationSubsetKeepingHashes(const Kel_Relation *relation,
                                              const Kel_IntVector *positions) noexcept {
    if (!relation->indexed) {
        return Kel_RelationSubsetByIndex(relation, positions); /* no hashes to keep */
    }
    if (kelFastPaths.slotOrderDelete) return subsetInSlotOrder(relation, positions);
    int cardinality = Kel_RelationCardinality(relation);
    auto *hashOf = static_cast<unsigned int *>(
        Kel_Alloc(sizeof(unsigned int) * static_cast<size_t>(cardinality > 0 ? cardinality : 1)));
    int front = relationFront(relation); /* the index holds block offsets */
    for (int i = 0; i < relation->index.slotCount; ++i) {
        const Kel_IndexSlot &slot = relation->index.slots[i];
        if (slot.offset >= 0) hashOf[slot.offset - front] = slot.hash;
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
    /* Ascending offsets (a deletion's survivors, a group's members) name
     * distinct tuples of a set: no lookup is needed. Any other order goes
     * through the index, which also refuses a repeated offset. */
    const int *first = Kel_IntVectorBegin(positions);
    int count = Kel_IntVectorSize(positions);
    bool ascending = true;
    for (int i = 1; i < count && ascending; ++i) ascending = first[i - 1] < first[i];
    Kel_Relation *subset =
        ascending ? Kel_RelationNewDistinct(relation->heading) : Kel_RelationNew(relation->heading);
    Kel_RelationReserve(subset, count);
    for (int i = 0; i < count; ++i) {
        Kel_Tuple *tuple = Kel_RelationFetch(relation, first[i]);
        if (ascending) {
            Kel_RelationPushBackDistinct(subset, tuple);
        } else if (!Kel_RelationPushBack(subset, tuple, nullptr)) {
            Tcl_Panic("Kel_RelationSubsetByIndex: offset %d repeated", first[i]);
        }
    }
    return subset;
}

Kel_Relation *Kel_RelationFilter(const Kel_Relation *relation, int hintAttr,
                                 int (*keep)(void *context, Kel_Tuple *tuple),
                                 void *context) noexcept {
    /* A subset of a set: its index is built when first needed. */
    Kel_Relation *subset = Kel_RelationNewDistinct(relation->heading);
    int cardinality = Kel_RelationCardinality(relation);
    if (cardinality == 0) return subset;
    relationGrow(subset, cardinality);
    /* The walk is bound by memory: the tuple records (and the line of the
     * hinted value's slot, which follows the record in its block) are
     * fetched far ahead, the hinted value object less far; a kept tuple's
     * counts change while its record is still in cache. */
    constexpr int tupleAhead = 96;
    constexpr int valueAhead = 40;
    Kel_Tuple *const *tuples = relation->start;
    for (int i = 0; i < cardinality; ++i) {
        if (i + tupleAhead < cardinality) {
            const char *record = reinterpret_cast<const char *>(tuples[i + tupleAhead]);
            __builtin_prefetch(record, 1);
            if (hintAttr >= 0) {
                __builtin_prefetch(record + sizeof(Kel_Tuple) + hintAttr * sizeof(Tcl_Obj *));
            }
        }
        if (hintAttr >= 0 && i + valueAhead < cardinality) {
            __builtin_prefetch(tuples[i + valueAhead]->values[hintAttr]);
        }
        Kel_Tuple *tuple = tuples[i];
        int verdict = keep(context, tuple);
        if (verdict == 0) continue;
        if (verdict != 1) {
            Kel_RelationDelete(subset); /* releases the kept tuples */
            return nullptr;
        }
        tuple->refCount += 2; /* its slot and its (future) index entry */
        *subset->finish++ = tuple;
    }
    int count = Kel_RelationCardinality(subset);
    if (count > 0 && count < cardinality / 2)
        relationGrow(subset, count); /* give back a large excess */
    return subset;
}

/* ---- range inserts ---- */

Kel_Tuple **Kel_RelationInsertRange(Kel_Tuple **first, Kel_Tuple **last, Kel_Relation *relation,
                                    const Kel_IntVector *orderMap) noexcept {
    int count = static_cast<int>(last - first);
    Kel_RelationBuildIndex(relation);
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
    Kel_RelationBuildIndex(relation);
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
    if (relation->block > relation->start || relation->start > relation->finish ||
        relation->finish > relation->endStorage ||
        (relation->block == nullptr) != (relation->endStorage == nullptr) ||
        (relation->indexed != 0 && relation->indexed != 1)) {
        return 0;
    }
    int cardinality = Kel_RelationCardinality(relation);
    int front = relationFront(relation);
    /* The index: a well-formed block with one used slot per tuple, each
     * naming an offset in range (each tuple's own slot is checked below,
     * and the count makes those all the used slots). */
    const Kel_TupleIndex *index = &relation->index;
    if (!relation->indexed) {
        /* No index yet: it must be empty, and the tuples distinct, which a
         * scratch index of their hashes shows. */
        if (index->used != 0 || index->slots != nullptr) {
            return 0;
        }
        Kel_TupleIndex scratch;
        indexInit(&scratch);
        indexReserve(&scratch, cardinality);
        Kel_Tuple *const *start = relation->start;
        int distinct = 1;
        for (int offset = 0; offset < cardinality && distinct; ++offset) {
            Kel_Tuple *tuple = start[offset];
            if (tuple == nullptr) {
                distinct = 0;
                break;
            }
            unsigned int hash = Kel_TupleHash(tuple);
            Kel_IndexSlot *slot = indexLookupOrFree(&scratch, hash, [tuple, start](int at) {
                return Kel_TupleEqualValues(tuple, start[at]);
            });
            if (slot->offset >= 0) {
                distinct = 0;
            } else {
                indexFill(&scratch, slot, hash, offset);
            }
        }
        indexFree(&scratch);
        if (!distinct) {
            return 0;
        }
    } else if (index->used != cardinality) {
        return 0;
    }
    if (!relation->indexed) {
        /* checked above */
    } else if (index->slotCount == 0) {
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
            if (offset != -1 && (offset < front || offset >= front + cardinality)) {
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
         * probe reaches it, and no earlier-found equal tuple exists. A
         * cached hash must be the tuple's hash. */
        if (tuple->hash != 0) {
            unsigned int cached = tuple->hash;
            tuple->hash = 0;
            unsigned int fresh = Kel_TupleHash(tuple);
            tuple->hash = cached;
            if (fresh != cached) {
                return 0;
            }
        }
        if (!relation->indexed) {
            continue;
        }
        Kel_IndexSlot *slot = relationLookup(relation, tuple, Kel_TupleHash(tuple));
        if (slot == nullptr || slot->offset != front + offset) {
            return 0;
        }
    }
    return 1;
}

double Kel_RelationIndexProbeLength(const Kel_Relation *relation) noexcept {
    Kel_RelationBuildIndex(relation);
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
