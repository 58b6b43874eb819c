/*
 * kel_joinmap.h -- Join maps: attribute pairs and tuple pairs that match
 * two relations. Column (offset) 0 belongs to the first relation, 1 to the
 * second.
 */
#ifndef KEL_JOINMAP_H
#define KEL_JOINMAP_H

#include <type_traits>

#include "kel_vector.h"

constexpr int MAP_ELEMENT_COUNT = 2;

/* One pair: m[0] for the first relation, m[1] for the second. */
struct Kel_JoinMapElement {
    int m[MAP_ELEMENT_COUNT]; /* attribute indexes or tuple positions */
};

/* A growable array of pairs; grows like the vectors (c + c/2 + 1). */
struct Kel_JoinMapArray {
    Kel_JoinMapElement *start;      /* first pair */
    Kel_JoinMapElement *finish;     /* one past the last pair in use */
    Kel_JoinMapElement *endStorage; /* one past the last allocated pair */
};

struct Kel_JoinMap {
    Kel_JoinMapArray attrMap;  /* attribute pairs, insertion order unless sorted */
    Kel_JoinMapArray tupleMap; /* tuple pairs, insertion order */
};
static_assert(std::is_trivially_destructible_v<Kel_JoinMap>);

/* New map with both arrays empty and the given room reserved (0 allowed).
 * The caller owns it (Kel_JoinMapDelete). */
Kel_JoinMap *Kel_JoinMapNew(int attrCapacity, int tupleCapacity) noexcept;
/* Frees both arrays and the record; null does nothing. */
void Kel_JoinMapDelete(Kel_JoinMap *map) noexcept;
/* Attribute capacity becomes exactly n when smaller. */
void Kel_JoinMapAttrReserve(Kel_JoinMap *map, int n) noexcept;
/* Adds the attribute pair {a1, a2}: 0 appended; 1 a1 already occurs as m[0]
 * of a pair; 2 a2 already occurs as m[1] (whichever the scan meets first). */
int Kel_JoinMapAddAttrMapping(Kel_JoinMap *map, int a1, int a2) noexcept;
/* Appends the tuple pair {p1, p2}. */
void Kel_JoinMapAddTupleMapping(Kel_JoinMap *map, int p1, int p2) noexcept;

Kel_JoinMapElement *Kel_JoinMapAttrBegin(Kel_JoinMap *map) noexcept;
Kel_JoinMapElement *Kel_JoinMapAttrEnd(Kel_JoinMap *map) noexcept;
int Kel_JoinMapAttrSize(const Kel_JoinMap *map) noexcept;
Kel_JoinMapElement *Kel_JoinMapTupleBegin(Kel_JoinMap *map) noexcept;
Kel_JoinMapElement *Kel_JoinMapTupleEnd(Kel_JoinMap *map) noexcept;
int Kel_JoinMapTupleSize(const Kel_JoinMap *map) noexcept;

/* New vector of column offset of every attribute pair, in pair order. */
Kel_IntVector *Kel_JoinMapGetAttr(Kel_JoinMap *map, int offset) noexcept;
/* Sorts the attribute pairs in place by column offset, ascending. */
void Kel_JoinMapSortAttr(Kel_JoinMap *map, int offset) noexcept;
/* New vector of size elements: 1 for every index absent from column offset
 * of the attribute (tuple) pairs, 0 for those present. An index at or past
 * size panics. */
Kel_IntVector *Kel_JoinMapUnmatchedAttrs(Kel_JoinMap *map, int offset, int size) noexcept;
Kel_IntVector *Kel_JoinMapUnmatchedTuples(Kel_JoinMap *map, int offset, int size) noexcept;
/* Adds 1 to counts[m[offset]] for every tuple pair (counts not cleared);
 * returns the number of tuple pairs. */
int Kel_JoinMapCountTupleMatches(Kel_JoinMap *map, int offset, Kel_IntVector *counts) noexcept;
/* New vector of the other column's values of the tuple pairs whose column
 * offset holds position, each once, in order of first appearance. */
Kel_IntVector *Kel_JoinMapTupleMatches(Kel_JoinMap *map, int offset, int position) noexcept;

#endif /* KEL_JOINMAP_H */
