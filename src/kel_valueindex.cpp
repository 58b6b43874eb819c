/*
 * kel_valueindex.cpp -- Indexes that belong to relation values: the
 * cached indexes (build, upkeep, probe), the owner's identifier indexes,
 * and the equality selection over either.
 */
#include "kel_valueindex.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "kel_fastpath.h"
#include "kel_keys.h"
#include "kel_tupleindex.h"

/* A cached index: distinct keys in a flat table whose slot offset is the
 * key's first node; a node per tuple. Node arrays and table are counted
 * in bytes against KEL_VALUEINDEX_BUDGET. */
struct Kel_ValueIndex {
    Kel_IntVector *attrs; /* heading offsets, ascending, owned */
    Kel_TupleIndex keys;  /* key hash -> first node of the key's chain */
    Kel_Tuple **tuples;   /* nodeCap nodes: the tuple, or null for a free node */
    int *next;            /* next node of the key (-1: last); a free node's next free one */
    int nodeCount;        /* nodes handed out so far (free ones included) */
    int nodeCap;          /* nodes allocated */
    int freeNode;         /* first free node, or -1 */
    int inOrder;          /* 1 while node i holds the tuple at offset i, chains ascending */
    size_t bytes;         /* what is counted against the budget */
};
static_assert(std::is_trivially_destructible_v<Kel_ValueIndex>);

static size_t indexBytesNow(const Kel_ValueIndex *vi) noexcept;
static void account(Kel_ValueIndex *vi) noexcept;
static Kel_ValueIndexes *indexesOf(Kel_Relation *relation) noexcept;
static void releaseIfEmpty(Kel_Relation *relation) noexcept;
static void freeCached(Kel_ValueIndex *vi) noexcept;
static Kel_ValueIndex *buildCached(const Kel_Relation *relation,
                                   const Kel_IntVector *attrs) noexcept;
static int allocNode(Kel_ValueIndex *vi) noexcept;
static void enterTuple(Kel_ValueIndex *vi, Kel_Tuple *tuple) noexcept;
static int removeTuple(Kel_ValueIndex *vi, Kel_Tuple *tuple) noexcept;
static int sameSet(const Kel_IntVector *attrs, const int *set, int size) noexcept;
static int offsetOfStored(const Kel_Relation *relation, Kel_Tuple *tuple) noexcept;
static int cachedIndexable(const Kel_Relation *relation, const Kel_IntVector *attrs) noexcept;
static void fillHandle(Kel_ValueIndexHandle *handle, const int *indexAttrs, int size,
                       const Kel_IntVector *callerAttrs) noexcept;
static const Kel_IndexSlot *cachedKeySlot(const Kel_ValueIndex *vi, Kel_Tuple *probe,
                                          const Kel_IntVector *probeAttrs,
                                          unsigned int hash) noexcept;

int kelValueIndexMinTuples = KEL_VALUEINDEX_MIN_TUPLES;
/* Set by every interpreter's relvar registry (always the same procedure),
 * possibly from several threads at once: atomic. */
static std::atomic<Kel_ValueIndexOwnerProc *> ownerProcSlot{nullptr};
static std::atomic<size_t> totalBytes{0};

static inline Kel_ValueIndexOwnerProc *ownerProc() noexcept {
    return ownerProcSlot.load(std::memory_order_relaxed);
}

/* ---------------------------------------------------------------------
 * Records
 * --------------------------------------------------------------------- */

static size_t indexBytesNow(const Kel_ValueIndex *vi) noexcept {
    return sizeof(Kel_ValueIndex) +
           sizeof(Kel_IndexSlot) * static_cast<size_t>(vi->keys.slotCount) +
           (sizeof(Kel_Tuple *) + sizeof(int)) * static_cast<size_t>(vi->nodeCap);
}

/* Brings the budget's count in line with what vi holds now. */
static void account(Kel_ValueIndex *vi) noexcept {
    size_t now = indexBytesNow(vi);
    if (now >= vi->bytes) {
        totalBytes += now - vi->bytes;
    } else {
        totalBytes -= vi->bytes - now;
    }
    vi->bytes = now;
}

static Kel_ValueIndexes *indexesOf(Kel_Relation *relation) noexcept {
    if (relation->valueIndexes == nullptr) {
        auto *set = static_cast<Kel_ValueIndexes *>(Kel_Alloc(sizeof(Kel_ValueIndexes)));
        std::memset(set, 0, sizeof(*set));
        relation->valueIndexes = set;
    }
    return relation->valueIndexes;
}

static void releaseIfEmpty(Kel_Relation *relation) noexcept {
    Kel_ValueIndexes *set = relation->valueIndexes;
    if (set != nullptr && set->owner == nullptr && set->count == 0) {
        Kel_Free(set);
        relation->valueIndexes = nullptr;
    }
}

static void freeCached(Kel_ValueIndex *vi) noexcept {
    totalBytes -= vi->bytes;
    Kel_IntVectorDelete(vi->attrs);
    indexFree(&vi->keys);
    Kel_Free(vi->tuples);
    Kel_Free(vi->next);
    Kel_Free(vi);
}

void Kel_ValueIndexSetOwnerProc(Kel_ValueIndexOwnerProc *proc) noexcept {
    ownerProcSlot.store(proc, std::memory_order_relaxed);
}

void Kel_ValueIndexSetOwner(Kel_Relation *relation, void *owner) noexcept {
    if (owner == nullptr && relation->valueIndexes == nullptr) {
        return;
    }
    indexesOf(relation)->owner = owner;
    releaseIfEmpty(relation);
}

/* ---------------------------------------------------------------------
 * Cached indexes: build and upkeep
 * --------------------------------------------------------------------- */

/* 1 when a cached index may hold keys at attrs: scalar attributes other
 * than bytearray (whose values compare by their bytes, which a script may
 * read differently), at most KEL_VALUEINDEX_MAX_ATTRS of them. */
static int cachedIndexable(const Kel_Relation *relation, const Kel_IntVector *attrs) noexcept {
    int size = Kel_IntVectorSize(attrs);
    if (size == 0 || size > KEL_VALUEINDEX_MAX_ATTRS) return 0;
    for (const int *a = Kel_IntVectorBegin(attrs); a != Kel_IntVectorEnd(attrs); ++a) {
        const Kel_Attribute *attr = Kel_TupleHeadingFetch(relation->heading, *a);
        if (attr->attrType != KEL_ATTR_SCALAR || std::strcmp(attr->typeName, "bytearray") == 0)
            return 0;
    }
    return 1;
}

static const Kel_IndexSlot *cachedKeySlot(const Kel_ValueIndex *vi, Kel_Tuple *probe,
                                          const Kel_IntVector *probeAttrs,
                                          unsigned int hash) noexcept {
    Kel_Tuple *const *tuples = vi->tuples;
    const Kel_IntVector *attrs = vi->attrs;
    return indexLookup(&vi->keys, hash, [=](int node) {
        return Kel_TupleAttrEqual(probe, probeAttrs, tuples[node], attrs);
    });
}

/* 1 when every attribute at attrs is of type int, long, wideInt or
 * string, whose values' hashes hashOfCells computes from typed cells. */
static int hashableFromCells(const Kel_TupleHeading *heading, const Kel_IntVector *attrs) noexcept {
    for (const int *a = Kel_IntVectorBegin(attrs); a != Kel_IntVectorEnd(attrs); ++a) {
        const char *type = Kel_TupleHeadingFetch(heading, *a)->typeName;
        if (std::strcmp(type, "int") != 0 && std::strcmp(type, "long") != 0 &&
            std::strcmp(type, "wideInt") != 0 && std::strcmp(type, "string") != 0) {
            return 0;
        }
    }
    return 1;
}

/* Kel_TupleHashAttr of a tuple whose key cells (of integer or string
 * attributes) these are: each value hashed as Kel_AttributeHashValue does
 * (integers mixed and folded, strings' bytes hashed and folded, the empty
 * value 0), then combined in list order. Debug builds check it against
 * Kel_TupleHashAttr, and Kel_ValueIndexVerify checks every stored hash. */
static unsigned int hashOfCells(const Kel_KeyCell *cells, int width) noexcept {
    uint64_t h = 0;
    for (int k = 0; k < width; ++k) {
        unsigned int value = 0;
        if (cells[k].length == KEL_KEY_NUMBER) {
            value = Kel_HashFold(Kel_HashMix64(cells[k].word ^ 0x9e3779b97f4a7c15ULL));
        } else if (cells[k].length > 0) {
            value = Kel_HashFold(Kel_HashBytes(reinterpret_cast<const void *>(cells[k].word),
                                               static_cast<size_t>(cells[k].length)));
        }
        h = Kel_HashMix64(h + value + 0x9e3779b97f4a7c15ULL);
    }
    return Kel_HashFold(h);
}

/* One pass over the relation, backwards, so that each tuple goes in front
 * of its key's chain and chains list their tuples in relation order. */
static Kel_ValueIndex *buildCached(const Kel_Relation *relation,
                                   const Kel_IntVector *attrs) noexcept {
    int cardinality = Kel_RelationCardinality(relation);
    auto *vi = static_cast<Kel_ValueIndex *>(Kel_Alloc(sizeof(Kel_ValueIndex)));
    vi->attrs = Kel_IntVectorDup(attrs);
    Kel_IntVectorSort(vi->attrs);
    indexInit(&vi->keys);
    vi->nodeCap = cardinality;
    vi->nodeCount = cardinality;
    vi->tuples = static_cast<Kel_Tuple **>(
        Kel_Alloc(sizeof(Kel_Tuple *) * static_cast<size_t>(std::max(cardinality, 1))));
    vi->next =
        static_cast<int *>(Kel_Alloc(sizeof(int) * static_cast<size_t>(std::max(cardinality, 1))));
    vi->freeNode = -1;
    vi->inOrder = 1;
    vi->bytes = 0;
    Kel_Tuple *const *start = Kel_RelationBegin(relation);
    const Kel_IntVector *keyAttrs = vi->attrs;
    int first = Kel_IntVectorBegin(keyAttrs)[0];
    Kel_Tuple **tuples = vi->tuples;
    /* Keys repeat: each tuple compares with its key's first tuple, read
     * from flat typed cells where the attributes allow them rather than
     * from that tuple's (randomly placed) value objects. */
    bool typed = Kel_KeysSupported(relation->heading, keyAttrs);
    int kinds[KEL_VALUEINDEX_MAX_ATTRS];
    Kel_KeyCell cells[KEL_VALUEINDEX_MAX_ATTRS];
    Kel_Keys keys = {1, Kel_IntVectorSize(keyAttrs), cells, nullptr, 0}; /* the current tuple's */
    if (typed) Kel_KeysKinds(relation->heading, keyAttrs, kinds);
    /* With typed keys, the table's offsets are distinct key numbers while
     * it is built, each key's cells kept in a dense array that stays in
     * cache (comparing with a key's latest tuple would read a random cell
     * of a large array), its chain head beside; the heads replace the
     * numbers at the end. The tuples' cells are made one at a time: an
     * array of them all would cost more than the index while it is built. */
    int width = typed ? keys.width : 0;
    int keyCap = 64;
    int keyCount = 0;
    Kel_Keys distinct = {0, width, nullptr, nullptr, 0};
    int *heads = nullptr;
    if (typed) {
        distinct.cells = static_cast<Kel_KeyCell *>(
            Kel_Alloc(sizeof(Kel_KeyCell) * static_cast<size_t>(keyCap * width)));
        heads = static_cast<int *>(Kel_Alloc(sizeof(int) * static_cast<size_t>(keyCap)));
    }
    /* Integer and string keys hash from their cells as the attribute
     * functions hash the values, so the pass reads no value object again. */
    bool cellHashes = typed && hashableFromCells(relation->heading, keyAttrs);
    constexpr int tupleAhead = 32;
    constexpr int valueAhead = 16;
    for (int p = cardinality - 1; p >= 0; --p) {
        if (p >= tupleAhead) {
            __builtin_prefetch(start[p - tupleAhead]);
        }
        if (p >= valueAhead) {
            __builtin_prefetch(start[p - valueAhead]->values[first]);
        }
        Kel_Tuple *tuple = start[p];
        if (typed) Kel_KeysCellsOf(kinds, keyAttrs, tuple, cells);
        unsigned int hash =
            cellHashes ? hashOfCells(cells, width) : Kel_TupleHashAttr(tuple, keyAttrs);
#ifdef KEL_DEBUG_CHECKS
        KEL_ASSERT(hash == Kel_TupleHashAttr(tuple, keyAttrs));
#endif
        tuples[p] = tuple;
        if (typed) {
            Kel_IndexSlot *slot = indexLookupOrFree(
                &vi->keys, hash, [&](int k) { return Kel_KeysEqual(&keys, 0, &distinct, k); });
            if (slot->offset >= 0) {
                vi->next[p] = heads[slot->offset];
                heads[slot->offset] = p;
                continue;
            }
            if (keyCount == keyCap) {
                keyCap += keyCap;
                distinct.cells = static_cast<Kel_KeyCell *>(Kel_Realloc(
                    distinct.cells, sizeof(Kel_KeyCell) * static_cast<size_t>(keyCap * width)));
                heads = static_cast<int *>(
                    Kel_Realloc(heads, sizeof(int) * static_cast<size_t>(keyCap)));
            }
            std::memcpy(distinct.cells + static_cast<size_t>(keyCount) * width, cells,
                        sizeof(Kel_KeyCell) * static_cast<size_t>(width));
            heads[keyCount] = p;
            vi->next[p] = -1;
            indexFill(&vi->keys, slot, hash, keyCount++);
            continue;
        }
        Kel_IndexSlot *slot = indexLookupOrFree(&vi->keys, hash, [=](int node) {
            return Kel_TupleAttrEqual(tuple, keyAttrs, tuples[node], keyAttrs);
        });
        if (slot->offset < 0) {
            vi->next[p] = -1;
            indexFill(&vi->keys, slot, hash, p);
        } else {
            vi->next[p] = slot->offset;
            slot->offset = p;
        }
    }
    if (typed) {
        for (int k = 0; k < vi->keys.slotCount; ++k) {
            Kel_IndexSlot *slot = &vi->keys.slots[k];
            if (slot->offset >= 0) slot->offset = heads[slot->offset];
        }
        Kel_Free(distinct.cells);
        Kel_Free(heads);
    }
    account(vi);
    return vi;
}

static int allocNode(Kel_ValueIndex *vi) noexcept {
    if (vi->freeNode >= 0) {
        int node = vi->freeNode;
        vi->freeNode = vi->next[node];
        return node;
    }
    if (vi->nodeCount == vi->nodeCap) {
        int cap = vi->nodeCap + vi->nodeCap / 2 + 16;
        vi->tuples = static_cast<Kel_Tuple **>(
            Kel_Realloc(vi->tuples, sizeof(Kel_Tuple *) * static_cast<size_t>(cap)));
        vi->next =
            static_cast<int *>(Kel_Realloc(vi->next, sizeof(int) * static_cast<size_t>(cap)));
        vi->nodeCap = cap;
    }
    return vi->nodeCount++;
}

static void enterTuple(Kel_ValueIndex *vi, Kel_Tuple *tuple) noexcept {
    int node = allocNode(vi);
    vi->tuples[node] = tuple;
    unsigned int hash = Kel_TupleHashAttr(tuple, vi->attrs);
    Kel_Tuple *const *tuples = vi->tuples;
    const Kel_IntVector *attrs = vi->attrs;
    Kel_IndexSlot *slot = indexLookupOrFree(&vi->keys, hash, [=](int at) {
        return at != node && Kel_TupleAttrEqual(tuple, attrs, tuples[at], attrs);
    });
    if (slot->offset < 0) {
        vi->next[node] = -1;
        indexFill(&vi->keys, slot, hash, node);
    } else {
        vi->next[node] = slot->offset;
        slot->offset = node;
    }
    vi->inOrder = 0;
    account(vi);
}

/* Takes tuple's node out of its chain; 0 when it is not there. */
static int removeTuple(Kel_ValueIndex *vi, Kel_Tuple *tuple) noexcept {
    unsigned int hash = Kel_TupleHashAttr(tuple, vi->attrs);
    Kel_IndexSlot *slot = const_cast<Kel_IndexSlot *>(cachedKeySlot(vi, tuple, vi->attrs, hash));
    if (slot == nullptr) return 0;
    int prev = -1;
    int node = slot->offset;
    while (node >= 0 && vi->tuples[node] != tuple) {
        prev = node;
        node = vi->next[node];
    }
    if (node < 0) return 0;
    int after = vi->next[node];
    if (prev >= 0) {
        vi->next[prev] = after;
    } else if (after >= 0) {
        slot->offset = after;
    } else {
        indexRemove(&vi->keys, slot);
    }
    vi->tuples[node] = nullptr;
    vi->next[node] = vi->freeNode;
    vi->freeNode = node;
    vi->inOrder = 0;
    return 1;
}

void Kel_ValueIndexTupleAdded(Kel_Relation *relation, Kel_Tuple *tuple) noexcept {
    Kel_ValueIndexes *set = relation->valueIndexes;
    for (int k = 0; k < set->count; ++k) enterTuple(set->cached[k], tuple);
}

void Kel_ValueIndexTupleRemoved(Kel_Relation *relation, Kel_Tuple *tuple) noexcept {
    Kel_ValueIndexes *set = relation->valueIndexes;
    for (int k = 0; k < set->count; ++k) {
        if (!removeTuple(set->cached[k], tuple)) {
            Tcl_Panic("Kel_ValueIndexTupleRemoved: a stored tuple missing from a cached index");
        }
    }
}

void Kel_ValueIndexDropCached(Kel_Relation *relation) noexcept {
    Kel_ValueIndexes *set = relation->valueIndexes;
    if (set == nullptr) return;
    for (int k = 0; k < set->count; ++k) freeCached(set->cached[k]);
    set->count = 0;
    releaseIfEmpty(relation);
}

void Kel_ValueIndexMoveCached(Kel_Relation *from, Kel_Relation *to) noexcept {
    Kel_ValueIndexes *source = from->valueIndexes;
    if (source == nullptr || source->count == 0 || from == to) return;
    Kel_ValueIndexDropCached(to);
    Kel_ValueIndexes *target = indexesOf(to);
    for (int k = 0; k < source->count; ++k) {
        source->cached[k]->inOrder = 0; /* positions may differ in to */
        target->cached[k] = source->cached[k];
    }
    target->count = source->count;
    source->count = 0;
    releaseIfEmpty(from);
}

void Kel_ValueIndexFreeAll(Kel_Relation *relation) noexcept {
    Kel_ValueIndexes *set = relation->valueIndexes;
    if (set == nullptr) return;
    for (int k = 0; k < set->count; ++k) freeCached(set->cached[k]);
    Kel_Free(set);
    relation->valueIndexes = nullptr;
}

/* ---------------------------------------------------------------------
 * Finding and probing
 * --------------------------------------------------------------------- */

/* 1 when attrs holds exactly the size offsets of set (each once). */
static int sameSet(const Kel_IntVector *attrs, const int *set, int size) noexcept {
    if (Kel_IntVectorSize(attrs) != size) return 0;
    for (int k = 0; k < size; ++k) {
        if (Kel_IntVectorFind(attrs, set[k]) == Kel_IntVectorEnd(attrs)) return 0;
    }
    return 1;
}

static void fillHandle(Kel_ValueIndexHandle *handle, const int *indexAttrs, int size,
                       const Kel_IntVector *callerAttrs) noexcept {
    handle->size = size;
    for (int k = 0; k < size; ++k) {
        handle->callerPos[k] =
            Kel_IntVectorOffsetOf(callerAttrs, Kel_IntVectorFind(callerAttrs, indexAttrs[k]));
    }
}

int Kel_ValueIndexFind(const Kel_Relation *relation, const Kel_IntVector *attrs, int mayBuild,
                       Kel_ValueIndexHandle *handle) noexcept {
    int size = Kel_IntVectorSize(attrs);
    if (size == 0 || size > KEL_VALUEINDEX_MAX_ATTRS) return 0;
    handle->idIndex = nullptr;
    handle->idAttrs = nullptr;
    handle->cached = nullptr;
    Kel_ValueIndexes *set = relation->valueIndexes;
    if (set != nullptr && set->owner != nullptr && ownerProc() != nullptr) {
        Kel_ValueIndexRef refs[KEL_VALUEINDEX_MAX_CACHED];
        int n = ownerProc()(set->owner, relation, refs, KEL_VALUEINDEX_MAX_CACHED);
        for (int k = 0; k < n; ++k) {
            if (sameSet(attrs, Kel_IntVectorBegin(refs[k].attrs),
                        Kel_IntVectorSize(refs[k].attrs))) {
                handle->idIndex = refs[k].index;
                handle->idAttrs = refs[k].attrs;
                fillHandle(handle, Kel_IntVectorBegin(refs[k].attrs), size, attrs);
                return 1;
            }
        }
    }
    if (set != nullptr) {
        for (int k = 0; k < set->count; ++k) {
            const Kel_IntVector *have = set->cached[k]->attrs;
            if (sameSet(attrs, Kel_IntVectorBegin(have), Kel_IntVectorSize(have))) {
                handle->cached = set->cached[k];
                fillHandle(handle, Kel_IntVectorBegin(have), size, attrs);
                return 1;
            }
        }
    }
    if (!mayBuild || Kel_RelationCardinality(relation) < kelValueIndexMinTuples ||
        !cachedIndexable(relation, attrs) ||
        (set != nullptr && set->count == KEL_VALUEINDEX_MAX_CACHED)) {
        return 0;
    }
    /* Within the budget, counting what the new one will take. */
    size_t need = (sizeof(Kel_Tuple *) + sizeof(int) + 2 * sizeof(Kel_IndexSlot)) *
                  static_cast<size_t>(Kel_RelationCardinality(relation));
    if (totalBytes.load() + need > KEL_VALUEINDEX_BUDGET) return 0;
    /* The build changes nothing a reader sees: allowed on a shared value. */
    Kel_Relation *self = const_cast<Kel_Relation *>(relation);
    Kel_ValueIndex *vi = buildCached(relation, attrs);
    set = indexesOf(self);
    set->cached[set->count++] = vi;
    handle->cached = vi;
    fillHandle(handle, Kel_IntVectorBegin(vi->attrs), size, attrs);
    return 1;
}

/* The offset of a tuple stored in relation, by its hash in the tuple
 * index (built when missing: that changes nothing a reader sees). */
static int offsetOfStored(const Kel_Relation *relation, Kel_Tuple *tuple) noexcept {
    Kel_Tuple **at = Kel_RelationFind(relation, tuple, nullptr);
    KEL_ASSERT(at != Kel_RelationEnd(relation));
    return static_cast<int>(at - Kel_RelationBegin(relation));
}

/* The probe's attributes in the index's key order, on the stack. */
struct ProbeOrder {
    int attrs[KEL_VALUEINDEX_MAX_ATTRS]; /* probe attribute of index attribute k */
    Kel_IntVector vector;                /* over attrs */
};

static void probeOrderInit(ProbeOrder *order, const Kel_ValueIndexHandle *handle,
                           const Kel_IntVector *probeAttrs) noexcept {
    const int *from = Kel_IntVectorBegin(probeAttrs);
    for (int k = 0; k < handle->size; ++k) order->attrs[k] = from[handle->callerPos[k]];
    order->vector.start = order->attrs;
    order->vector.finish = order->attrs + handle->size;
    order->vector.endStorage = order->attrs + KEL_VALUEINDEX_MAX_ATTRS;
}

int Kel_ValueIndexMatches(const Kel_Relation *relation, const Kel_ValueIndexHandle *handle,
                          Kel_Tuple *probe, const Kel_IntVector *probeAttrs,
                          Kel_IntVector *offsets) noexcept {
    ProbeOrder order;
    probeOrderInit(&order, handle, probeAttrs);
    unsigned int hash = Kel_TupleHashAttr(probe, &order.vector);
    if (handle->idIndex != nullptr) {
        Kel_Tuple *found =
            Kel_IdIndexFind(handle->idIndex, hash, probe, &order.vector, handle->idAttrs);
        if (found == nullptr) return 0;
        Kel_IntVectorPushBack(offsets, offsetOfStored(relation, found));
        return 1;
    }
    const Kel_ValueIndex *vi = handle->cached;
    const Kel_IndexSlot *slot = cachedKeySlot(vi, probe, &order.vector, hash);
    if (slot == nullptr) return 0;
    int before = Kel_IntVectorSize(offsets);
    for (int node = slot->offset; node >= 0; node = vi->next[node]) {
        Kel_IntVectorPushBack(offsets,
                              vi->inOrder ? node : offsetOfStored(relation, vi->tuples[node]));
    }
    if (!vi->inOrder) std::sort(Kel_IntVectorBegin(offsets) + before, Kel_IntVectorEnd(offsets));
    return Kel_IntVectorSize(offsets) - before;
}

Kel_Tuple *Kel_ValueIndexFindUnique(const Kel_ValueIndexHandle *handle, Kel_Tuple *probe,
                                    const Kel_IntVector *probeAttrs) noexcept {
    KEL_ASSERT(handle->idIndex != nullptr);
    ProbeOrder order;
    probeOrderInit(&order, handle, probeAttrs);
    unsigned int hash = Kel_TupleHashAttr(probe, &order.vector);
    return Kel_IdIndexFind(handle->idIndex, hash, probe, &order.vector, handle->idAttrs);
}

int Kel_ValueIndexAny(const Kel_Relation *relation, const Kel_ValueIndexHandle *handle,
                      Kel_Tuple *probe, const Kel_IntVector *probeAttrs, int *firstPtr) noexcept {
    ProbeOrder order;
    probeOrderInit(&order, handle, probeAttrs);
    unsigned int hash = Kel_TupleHashAttr(probe, &order.vector);
    if (handle->idIndex != nullptr) {
        Kel_Tuple *found =
            Kel_IdIndexFind(handle->idIndex, hash, probe, &order.vector, handle->idAttrs);
        if (found != nullptr && firstPtr != nullptr) *firstPtr = offsetOfStored(relation, found);
        return found != nullptr;
    }
    const Kel_ValueIndex *vi = handle->cached;
    const Kel_IndexSlot *slot = cachedKeySlot(vi, probe, &order.vector, hash);
    if (slot == nullptr) return 0;
    if (firstPtr != nullptr) {
        int least = -1;
        for (int node = slot->offset; node >= 0; node = vi->next[node]) {
            int at = vi->inOrder ? node : offsetOfStored(relation, vi->tuples[node]);
            if (least < 0 || at < least) least = at;
            if (vi->inOrder) break; /* the chain ascends */
        }
        *firstPtr = least;
    }
    return 1;
}

/* ---------------------------------------------------------------------
 * The equality selection
 * --------------------------------------------------------------------- */

/* 1 when Tcl's judgement of "value op literal" true implies that value
 * equals the literal under attr's type, for every value attr can hold:
 *  - eq: the strings are the same, and for these types equal strings
 *    are equal values;
 *  - ==: for the integer types, an integer literal (Tcl then compares the
 *    numbers, and the types compare the same numbers); for strings, a
 *    literal that is certainly no number (Tcl then compares the strings).
 * Other types (double, boolean, bytearray, nested) never take the index. */
static int equalityImpliesValueEqual(const Kel_Attribute *attr,
                                     const Kel_NativeEquality *eq) noexcept {
    if (attr->attrType != KEL_ATTR_SCALAR) return 0;
    const char *type = attr->typeName;
    bool integer = std::strcmp(type, "int") == 0 || std::strcmp(type, "long") == 0 ||
                   std::strcmp(type, "wideInt") == 0;
    bool string = std::strcmp(type, "string") == 0;
    if (!integer && !string) return 0;
    if (eq->op == KEL_OP_STREQ) return 1;
    if (eq->op != KEL_OP_EQ) return 0;
    if (integer) return eq->isInteger;
    return eq->klass == KEL_CLASS_STRING;
}

/* The equalities of expr an index may decide, each attribute once (the
 * first), at most max. */
static int indexableEqualities(const Kel_NativeExpr *expr, const Kel_TupleHeading *heading,
                               Kel_NativeEquality *out, int max) noexcept {
    Kel_NativeEquality all[KEL_NATIVE_MAX_NODES];
    int n = Kel_NativeExprEqualities(expr, all, KEL_NATIVE_MAX_NODES);
    int count = 0;
    for (int k = 0; k < n && count < max; ++k) {
        if (!equalityImpliesValueEqual(Kel_TupleHeadingFetch(heading, all[k].attr), &all[k])) {
            continue;
        }
        bool seen = false;
        for (int j = 0; j < count; ++j) seen = seen || out[j].attr == all[k].attr;
        if (!seen) out[count++] = all[k];
    }
    return count;
}

/* Among the fixed attributes, an index whose attributes are all fixed: an
 * identifier first, then a cached index, else a new cached index on all of
 * them. Returns 1 with handle (callerPos relative to fixed). */
static int chooseIndex(const Kel_Relation *relation, const Kel_IntVector *fixed,
                       Kel_ValueIndexHandle *handle) noexcept {
    Kel_ValueIndexes *set = relation->valueIndexes;
    handle->idIndex = nullptr;
    handle->idAttrs = nullptr;
    handle->cached = nullptr;
    if (set != nullptr && set->owner != nullptr && ownerProc() != nullptr) {
        Kel_ValueIndexRef refs[KEL_VALUEINDEX_MAX_CACHED];
        int n = ownerProc()(set->owner, relation, refs, KEL_VALUEINDEX_MAX_CACHED);
        for (int k = 0; k < n; ++k) {
            if (Kel_IntVectorSize(refs[k].attrs) <= KEL_VALUEINDEX_MAX_ATTRS &&
                Kel_IntVectorSubsetOf(refs[k].attrs, fixed)) {
                handle->idIndex = refs[k].index;
                handle->idAttrs = refs[k].attrs;
                fillHandle(handle, Kel_IntVectorBegin(refs[k].attrs),
                           Kel_IntVectorSize(refs[k].attrs), fixed);
                return 1;
            }
        }
    }
    for (int k = 0; set != nullptr && k < set->count; ++k) {
        const Kel_IntVector *have = set->cached[k]->attrs;
        if (Kel_IntVectorSubsetOf(have, fixed)) {
            handle->cached = set->cached[k];
            fillHandle(handle, Kel_IntVectorBegin(have), Kel_IntVectorSize(have), fixed);
            return 1;
        }
    }
    return Kel_ValueIndexFind(relation, fixed, 1, handle);
}

/* The probe of an equality selection: the literals as values of their
 * attributes in a tuple over the relation's heading (the other slots stay
 * empty and are never read), and the index chosen. 1 when an index
 * applies (the caller deletes *probePtr and *fixedPtr), else 0. */
static int prepareSelect(const Kel_Relation *relation, const Kel_NativeExpr *expr,
                         Kel_Tuple **probePtr, Kel_IntVector **fixedPtr,
                         Kel_ValueIndexHandle *handle) noexcept {
    Kel_NativeEquality conjuncts[KEL_VALUEINDEX_MAX_ATTRS];
    int count = indexableEqualities(expr, relation->heading, conjuncts, KEL_VALUEINDEX_MAX_ATTRS);
    if (count == 0) return 0;
    Kel_Tuple *probe = Kel_TupleNew(relation->heading);
    Kel_IntVector *fixed = Kel_IntVectorNewEmpty(count);
    for (int k = 0; k < count; ++k) {
        const Kel_Attribute *attr = Kel_TupleHeadingFetch(relation->heading, conjuncts[k].attr);
        Tcl_Obj *value = Tcl_NewStringObj(conjuncts[k].text, conjuncts[k].length);
        Tcl_IncrRefCount(value);
        probe->values[conjuncts[k].attr] = value;
        if (value->length == 0 || attr->scalar->checkProc(nullptr, value) != TCL_OK) {
            break; /* no stored value can equal it: the walk says so */
        }
        Kel_IntVectorPushBack(fixed, conjuncts[k].attr);
    }
    if (Kel_IntVectorSize(fixed) != count || !chooseIndex(relation, fixed, handle)) {
        Kel_TupleDelete(probe);
        Kel_IntVectorDelete(fixed);
        return 0;
    }
    *probePtr = probe;
    *fixedPtr = fixed;
    return 1;
}

int Kel_ValueIndexSelect(const Kel_Relation *relation, const Kel_NativeExpr *expr,
                         Kel_IntVector **positions) noexcept {
    Kel_Tuple *probe;
    Kel_IntVector *fixed;
    Kel_ValueIndexHandle handle;
    if (!prepareSelect(relation, expr, &probe, &fixed, &handle)) return 0;
    Kel_IntVector *found = Kel_IntVectorNewEmpty(4);
    (void)Kel_ValueIndexMatches(relation, &handle, probe, fixed, found);
    Kel_TupleDelete(probe);
    Kel_IntVectorDelete(fixed);
    /* The rest of the expression, on the tuples found, in relation order. */
    int kept = 0;
    int *at = Kel_IntVectorBegin(found);
    for (int i = 0; i < Kel_IntVectorSize(found); ++i) {
        int truth = Kel_NativeExprEval(expr, Kel_RelationFetch(relation, at[i]));
        if (truth == KEL_NATIVE_UNKNOWN) {
            Kel_IntVectorDelete(found);
            *positions = nullptr;
            return 1;
        }
        if (truth) at[kept++] = at[i];
    }
    found->finish = found->start + kept;
    *positions = found;
    return 1;
}

int Kel_ValueIndexFilter(const Kel_Relation *relation, const Kel_NativeExpr *expr,
                         Kel_Relation **resultPtr) noexcept {
    Kel_Tuple *probe;
    Kel_IntVector *fixed;
    Kel_ValueIndexHandle handle;
    if (!prepareSelect(relation, expr, &probe, &fixed, &handle)) return 0;
    Kel_Relation *result = Kel_RelationNewDistinct(relation->heading);
    *resultPtr = result;
    if (handle.idIndex != nullptr) {
        /* One tuple at most: no offset to look up. */
        Kel_Tuple *found = Kel_ValueIndexFindUnique(&handle, probe, fixed);
        Kel_TupleDelete(probe);
        Kel_IntVectorDelete(fixed);
        int truth = found == nullptr ? KEL_NATIVE_FALSE : Kel_NativeExprEval(expr, found);
        if (truth == KEL_NATIVE_UNKNOWN) {
            Kel_RelationDelete(result);
            *resultPtr = nullptr;
        } else if (truth) {
            Kel_RelationPushBackDistinct(result, found);
        }
        return 1;
    }
    Kel_IntVector *found = Kel_IntVectorNewEmpty(4);
    (void)Kel_ValueIndexMatches(relation, &handle, probe, fixed, found);
    Kel_TupleDelete(probe);
    Kel_IntVectorDelete(fixed);
    Kel_RelationReserve(result, Kel_IntVectorSize(found));
    for (const int *at = Kel_IntVectorBegin(found); at != Kel_IntVectorEnd(found); ++at) {
        Kel_Tuple *tuple = Kel_RelationFetch(relation, *at);
        int truth = Kel_NativeExprEval(expr, tuple);
        if (truth == KEL_NATIVE_UNKNOWN) {
            Kel_RelationDelete(result);
            *resultPtr = nullptr;
            break;
        }
        if (truth) Kel_RelationPushBackDistinct(result, tuple);
    }
    Kel_IntVectorDelete(found);
    return 1;
}

/* ---------------------------------------------------------------------
 * Introspection and checks
 * --------------------------------------------------------------------- */

static Tcl_Obj *describe(const Kel_Relation *relation, const Kel_IntVector *attrs,
                         const char *kind) noexcept {
    Tcl_Obj *names = Tcl_NewListObj(0, nullptr);
    for (const int *a = Kel_IntVectorBegin(attrs); a != Kel_IntVectorEnd(attrs); ++a) {
        Tcl_ListObjAppendElement(
            nullptr, names,
            Tcl_NewStringObj(Kel_TupleHeadingFetch(relation->heading, *a)->name, -1));
    }
    Tcl_Obj *pair[2] = {names, Tcl_NewStringObj(kind, -1)};
    return Tcl_NewListObj(2, pair);
}

Tcl_Obj *Kel_ValueIndexList(const Kel_Relation *relation) noexcept {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    Kel_ValueIndexes *set = relation->valueIndexes;
    if (set == nullptr) return list;
    if (set->owner != nullptr && ownerProc() != nullptr) {
        Kel_ValueIndexRef refs[KEL_VALUEINDEX_MAX_CACHED];
        int n = ownerProc()(set->owner, relation, refs, KEL_VALUEINDEX_MAX_CACHED);
        for (int k = 0; k < n; ++k) {
            Tcl_ListObjAppendElement(nullptr, list,
                                     describe(relation, refs[k].attrs, "identifier"));
        }
    }
    for (int k = 0; k < set->count; ++k) {
        Tcl_ListObjAppendElement(nullptr, list,
                                 describe(relation, set->cached[k]->attrs, "cached"));
    }
    return list;
}

size_t Kel_ValueIndexBytes(const Kel_Relation *relation) noexcept {
    size_t bytes = 0;
    Kel_ValueIndexes *set = relation->valueIndexes;
    for (int k = 0; set != nullptr && k < set->count; ++k) bytes += set->cached[k]->bytes;
    return bytes;
}

size_t Kel_ValueIndexTotalBytes() noexcept {
    return totalBytes.load();
}

int Kel_ValueIndexVerify(const Kel_Relation *relation) noexcept {
    Kel_ValueIndexes *set = relation->valueIndexes;
    if (set == nullptr) return 1;
    int cardinality = Kel_RelationCardinality(relation);
    Kel_Tuple *const *start = Kel_RelationBegin(relation);
    if (set->owner != nullptr && ownerProc() != nullptr) {
        Kel_ValueIndexRef refs[KEL_VALUEINDEX_MAX_CACHED];
        int n = ownerProc()(set->owner, relation, refs, KEL_VALUEINDEX_MAX_CACHED);
        for (int k = 0; k < n; ++k) {
            if (refs[k].index->used != cardinality) return 0;
            for (int i = 0; i < cardinality; ++i) {
                unsigned int hash = Kel_TupleHashAttr(start[i], refs[k].attrs);
                if (Kel_IdIndexFind(refs[k].index, hash, start[i], refs[k].attrs, refs[k].attrs) !=
                    start[i]) {
                    return 0;
                }
            }
        }
    }
    for (int k = 0; k < set->count; ++k) {
        const Kel_ValueIndex *vi = set->cached[k];
        /* Every tuple once, under its own key, and nothing else. */
        int held = 0;
        for (int s = 0; s < vi->keys.slotCount; ++s) {
            const Kel_IndexSlot *slot = &vi->keys.slots[s];
            if (slot->offset < 0) continue;
            for (int node = slot->offset; node >= 0; node = vi->next[node]) {
                Kel_Tuple *tuple = vi->tuples[node];
                if (tuple == nullptr || ++held > cardinality) return 0;
                if (Kel_TupleHashAttr(tuple, vi->attrs) != slot->hash) return 0;
                if (!Kel_TupleAttrEqual(tuple, vi->attrs, vi->tuples[slot->offset], vi->attrs))
                    return 0;
                Kel_Tuple **at = Kel_RelationFind(relation, tuple, nullptr);
                if (at == Kel_RelationEnd(relation) || *at != tuple) return 0;
                if (vi->inOrder && at - start != node) return 0;
            }
        }
        if (held != cardinality) return 0;
    }
    return 1;
}
