/*
 * kel_joinmap.cpp -- Join maps: attribute pairs and tuple pairs matching
 * two relations.
 */
#include "kel_joinmap.h"

#include <cstdlib>

#include "kel_utils.h"

// Keeps two growable arrays of index pairs, one for attributes and one for tuples, that say which
// parts of two relations correspond. Attribute pairs go in first and no value may repeat within a
// column; their columns then serve as the key attributes for matching tuples, and the matches are
// appended as tuple pairs. Both arrays share the same growth and marking helpers. Any addition or
// reserve may move an array, so element pointers taken earlier must be fetched again.
static void arrayInit(Kel_JoinMapArray *a, int capacity) noexcept;
static void arrayReserve(Kel_JoinMapArray *a, int capacity) noexcept;
static void arrayGrowIfFull(Kel_JoinMapArray *a) noexcept;
static int arraySize(const Kel_JoinMapArray *a) noexcept;
static int compareColumn0(const void *a, const void *b) noexcept;
static int compareColumn1(const void *a, const void *b) noexcept;
static Kel_IntVector *unmatched(const Kel_JoinMapArray *a, int offset, int size) noexcept;

// Capacity 0 leaves start, finish and endStorage equal, which reads as both empty and full, so the
// first addition grows the array.
static void arrayInit(Kel_JoinMapArray *a, int capacity) noexcept {
    KEL_ASSERT(capacity >= 0);
    a->start = static_cast<Kel_JoinMapElement *>(Kel_Alloc(sizeof(Kel_JoinMapElement) * capacity));
    a->finish = a->start;
    a->endStorage = a->start + capacity;
}

// Callers pass a capacity no smaller than the pairs in use, otherwise finish would lie past the
// block.
static void arrayReserve(Kel_JoinMapArray *a, int capacity) noexcept {
    // Measured before the reallocation, because finish still points into the old block afterwards.
    int size = arraySize(a);
    a->start = static_cast<Kel_JoinMapElement *>(
        Kel_Realloc(a->start, sizeof(Kel_JoinMapElement) * capacity));
    a->finish = a->start + size;
    a->endStorage = a->start + capacity;
}

// The + 1 lets an array of capacity 0 grow at all: capacities run 0, 1, 2, 4, 7, 11.
static void arrayGrowIfFull(Kel_JoinMapArray *a) noexcept {
    if (a->finish < a->endStorage) return;
    int c = static_cast<int>(a->endStorage - a->start);
    arrayReserve(a, c + c / 2 + 1);
}

static int arraySize(const Kel_JoinMapArray *a) noexcept {
    return static_cast<int>(a->finish - a->start);
}

static int compareColumn0(const void *a, const void *b) noexcept {
    int x = static_cast<const Kel_JoinMapElement *>(a)->m[0];
    int y = static_cast<const Kel_JoinMapElement *>(b)->m[0];
    // Gives -1, 0 or 1 without subtracting, which could overflow for distant ints; 3 against 7
    // gives 0 - 1 = -1.
    return (x > y) - (x < y);
}

static int compareColumn1(const void *a, const void *b) noexcept {
    int x = static_cast<const Kel_JoinMapElement *>(a)->m[1];
    int y = static_cast<const Kel_JoinMapElement *>(b)->m[1];
    return (x > y) - (x < y);
}

// Starts with every index marked 1 and clears those met, so repeated values do no harm: size 4
// with column values 2, 0, 2 gives 1 at indexes 1 and 3 only.
static Kel_IntVector *unmatched(const Kel_JoinMapArray *a, int offset, int size) noexcept {
    KEL_ASSERT(offset < MAP_ELEMENT_COUNT);
    Kel_IntVector *v = Kel_IntVectorNew(size, 1);
    for (const Kel_JoinMapElement *e = a->start; e < a->finish; ++e) {
        Kel_IntVectorStore(v, e->m[offset], 0);
    }
    return v;
}

Kel_JoinMap *Kel_JoinMapNew(int attrCapacity, int tupleCapacity) noexcept {
    Kel_JoinMap *map = static_cast<Kel_JoinMap *>(Kel_Alloc(sizeof(Kel_JoinMap)));
    arrayInit(&map->attrMap, attrCapacity);
    arrayInit(&map->tupleMap, tupleCapacity);
    return map;
}

void Kel_JoinMapDelete(Kel_JoinMap *map) noexcept {
    if (map == nullptr) return;
    Kel_Free(map->attrMap.start);
    Kel_Free(map->tupleMap.start);
    Kel_Free(map);
}

void Kel_JoinMapAttrReserve(Kel_JoinMap *map, int n) noexcept {
    if (map->attrMap.endStorage - map->attrMap.start < n) arrayReserve(&map->attrMap, n);
}

// Within a pair the first column is tested before the second, but an earlier pair wins over a
// later one: with {0, 3} and {1, 2} stored, adding {1, 3} returns 2.
int Kel_JoinMapAddAttrMapping(Kel_JoinMap *map, int a1, int a2) noexcept {
    arrayGrowIfFull(&map->attrMap); /* even when the pair is then refused */
    // Taken only after the growth, which may move the block; a scan that finds no clash ends on a
    // free slot.
    Kel_JoinMapElement *iter = map->attrMap.start;
    for (; iter < map->attrMap.finish; ++iter) {
        if (iter->m[0] == a1) return 1;
        if (iter->m[1] == a2) return 2;
    }
    KEL_ASSERT(iter == Kel_JoinMapAttrEnd(map));
    iter->m[0] = a1;
    iter->m[1] = a2;
    ++map->attrMap.finish;
    return 0;
}

// Duplicates are not looked for here, so a pair added twice is also counted twice by
// Kel_JoinMapCountTupleMatches.
void Kel_JoinMapAddTupleMapping(Kel_JoinMap *map, int p1, int p2) noexcept {
    arrayGrowIfFull(&map->tupleMap);
    map->tupleMap.finish->m[0] = p1;
    map->tupleMap.finish->m[1] = p2;
    ++map->tupleMap.finish;
}

Kel_JoinMapElement *Kel_JoinMapAttrBegin(Kel_JoinMap *map) noexcept {
    return map->attrMap.start;
}

Kel_JoinMapElement *Kel_JoinMapAttrEnd(Kel_JoinMap *map) noexcept {
    return map->attrMap.finish;
}

int Kel_JoinMapAttrSize(const Kel_JoinMap *map) noexcept {
    return arraySize(&map->attrMap);
}

Kel_JoinMapElement *Kel_JoinMapTupleBegin(Kel_JoinMap *map) noexcept {
    return map->tupleMap.start;
}

Kel_JoinMapElement *Kel_JoinMapTupleEnd(Kel_JoinMap *map) noexcept {
    return map->tupleMap.finish;
}

int Kel_JoinMapTupleSize(const Kel_JoinMap *map) noexcept {
    return arraySize(&map->tupleMap);
}

// Entry i of both columns comes from the same pair, so the two vectors line up only if no sort
// happens between the two calls.
Kel_IntVector *Kel_JoinMapGetAttr(Kel_JoinMap *map, int offset) noexcept {
    KEL_ASSERT(offset < MAP_ELEMENT_COUNT);
    Kel_IntVector *v = Kel_IntVectorNewEmpty(Kel_JoinMapAttrSize(map));
    for (const Kel_JoinMapElement *e = map->attrMap.start; e < map->attrMap.finish; ++e) {
        Kel_IntVectorPushBack(v, e->m[offset]);
    }
    return v;
}

// Whole pairs move, so each match survives. qsort is not stable, but pairs added through
// Kel_JoinMapAddAttrMapping never tie within a column.
void Kel_JoinMapSortAttr(Kel_JoinMap *map, int offset) noexcept {
    KEL_ASSERT(offset < MAP_ELEMENT_COUNT);
    int size = Kel_JoinMapAttrSize(map);
    if (size > 1) {
        std::qsort(map->attrMap.start, size, sizeof(Kel_JoinMapElement),
                   offset == 0 ? compareColumn0 : compareColumn1);
    }
}

Kel_IntVector *Kel_JoinMapUnmatchedAttrs(Kel_JoinMap *map, int offset, int size) noexcept {
    return unmatched(&map->attrMap, offset, size);
}

Kel_IntVector *Kel_JoinMapUnmatchedTuples(Kel_JoinMap *map, int offset, int size) noexcept {
    return unmatched(&map->tupleMap, offset, size);
}

// With tuple pairs {0, 2} and {1, 2}, offset 1 raises counts[2] by 2 and returns 2.
int Kel_JoinMapCountTupleMatches(Kel_JoinMap *map, int offset, Kel_IntVector *counts) noexcept {
    KEL_ASSERT(offset < MAP_ELEMENT_COUNT);
    Kel_IntVector *v = counts;
    int *c = Kel_IntVectorBegin(v);
    for (const Kel_JoinMapElement *iter = map->tupleMap.start; iter < map->tupleMap.finish;
         ++iter) {
        KEL_ASSERT(iter->m[offset] < Kel_IntVectorSize(v));
        KEL_ASSERT(iter->m[offset] >= 0);
        ++c[iter->m[offset]];
    }
    return Kel_JoinMapTupleSize(map);
}

Kel_IntVector *Kel_JoinMapTupleMatches(Kel_JoinMap *map, int offset, int position) noexcept {
    KEL_ASSERT(offset < MAP_ELEMENT_COUNT);
    // Turns column 0 into 1 and 1 into 0.
    int other = 1 - offset;
    Kel_IntVector *v = Kel_IntVectorNewEmpty(5);
    for (const Kel_JoinMapElement *e = map->tupleMap.start; e < map->tupleMap.finish; ++e) {
        // The set add drops repeats, and each call scans all tuple pairs.
        if (e->m[offset] == position) Kel_IntVectorSetAdd(v, e->m[other]);
    }
    return v;
}
