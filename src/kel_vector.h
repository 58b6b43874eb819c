/*
 * kel_vector.h -- Growable vectors of ints and of untyped pointers.
 *
 * Both are plain records of three pointers; the record and its element
 * block are two separate allocations. Appends grow a full vector to
 * c + c/2 + 1 elements. Positions (element pointers) stay valid until the
 * next operation that can grow the vector. A bad offset is an internal
 * error and panics.
 */
#ifndef KEL_VECTOR_H
#define KEL_VECTOR_H

#include <type_traits>

struct Kel_IntVector {
    int *start;      /* first element of the block */
    int *finish;     /* one past the last element in use */
    int *endStorage; /* one past the last allocated element */
};
static_assert(std::is_trivially_destructible_v<Kel_IntVector>);

struct Kel_PtrVector {
    void **start;      /* first element of the block */
    void **finish;     /* one past the last element in use */
    void **endStorage; /* one past the last allocated element */
};
static_assert(std::is_trivially_destructible_v<Kel_PtrVector>);

/* ---- integer vector ---- */

/* New vector of size and capacity n, every element set to fill. The caller
 * owns it (Kel_IntVectorDelete). */
Kel_IntVector *Kel_IntVectorNew(int n, int fill) noexcept;
/* New vector of size 0 and capacity n. */
Kel_IntVector *Kel_IntVectorNewEmpty(int n) noexcept;
/* Element-wise copy whose capacity equals the size of v. */
Kel_IntVector *Kel_IntVectorDup(const Kel_IntVector *v) noexcept;
/* Frees block and record; null does nothing. */
void Kel_IntVectorDelete(Kel_IntVector *v) noexcept;

int *Kel_IntVectorBegin(const Kel_IntVector *v) noexcept;
int *Kel_IntVectorEnd(const Kel_IntVector *v) noexcept;
int Kel_IntVectorSize(const Kel_IntVector *v) noexcept;
int Kel_IntVectorCapacity(const Kel_IntVector *v) noexcept;

/* Overwrites the elements in order with first, first+1, ...; size unchanged. */
void Kel_IntVectorFillConsecutive(Kel_IntVector *v, int first) noexcept;
/* Element at offset; an offset at or past the size panics. */
int Kel_IntVectorFetch(const Kel_IntVector *v, int offset) noexcept;
/* Overwrites the element at offset; an offset at or past the size panics. */
void Kel_IntVectorStore(Kel_IntVector *v, int offset, int value) noexcept;
/* Appends value, growing a full vector to c + c/2 + 1. */
void Kel_IntVectorPushBack(Kel_IntVector *v, int value) noexcept;
/* Exchanges two elements; both offsets bounds-tested as by Fetch. */
void Kel_IntVectorSwap(Kel_IntVector *v, int offset1, int offset2) noexcept;
/* First position holding value, else Kel_IntVectorEnd(v). */
int *Kel_IntVectorFind(const Kel_IntVector *v, int value) noexcept;
/* position - start; a position outside [start, finish) panics. */
int Kel_IntVectorOffsetOf(const Kel_IntVector *v, const int *position) noexcept;
/* 1 when a and b have the same size and the same elements in order. */
int Kel_IntVectorEqual(const Kel_IntVector *a, const Kel_IntVector *b) noexcept;
/* 1 when every element of a occurs in b (empty a: 1); quadratic. */
int Kel_IntVectorSubsetOf(const Kel_IntVector *a, const Kel_IntVector *b) noexcept;
/* Appends value unless present: 1 appended, 0 already present. */
int Kel_IntVectorSetAdd(Kel_IntVector *v, int value) noexcept;
/* Sorts ascending in place (qsort). */
void Kel_IntVectorSort(Kel_IntVector *v) noexcept;
/* New vector of every offset in [0, n) that v does not hold, ascending. v
 * must hold distinct offsets within [0, n); v is left sorted. */
Kel_IntVector *Kel_IntVectorIndexComplement(Kel_IntVector *v, int n) noexcept;

/* ---- pointer vector (never owns the pointed-to records) ---- */

/* New vector of size 0, capacity n, block zero-filled. */
Kel_PtrVector *Kel_PtrVectorNew(int n) noexcept;
/* Frees block and record (not the pointed-to records); null does nothing. */
void Kel_PtrVectorDelete(Kel_PtrVector *v) noexcept;

void **Kel_PtrVectorBegin(const Kel_PtrVector *v) noexcept;
void **Kel_PtrVectorEnd(const Kel_PtrVector *v) noexcept;
int Kel_PtrVectorSize(const Kel_PtrVector *v) noexcept;
int Kel_PtrVectorCapacity(const Kel_PtrVector *v) noexcept;

/* Capacity becomes exactly n when below n; otherwise nothing. */
void Kel_PtrVectorReserve(Kel_PtrVector *v, int n) noexcept;
/* Element at offset; an offset at or past the size panics. */
void *Kel_PtrVectorFetch(const Kel_PtrVector *v, int offset) noexcept;
/* The last element (most recently pushed: the top of a stack); empty panics. */
void *Kel_PtrVectorBack(const Kel_PtrVector *v) noexcept;
/* Appends ptr, growing a full vector to c + c/2 + 1. */
void Kel_PtrVectorPushBack(Kel_PtrVector *v, void *ptr) noexcept;
/* Removes the last element; empty panics. */
void Kel_PtrVectorPopBack(Kel_PtrVector *v) noexcept;
/* Removes [first, last) by moving the tail down; returns first. A bound
 * beyond finish panics. */
void **Kel_PtrVectorErase(Kel_PtrVector *v, void **first, void **last) noexcept;
/* First position holding ptr, else Kel_PtrVectorEnd(v). */
void **Kel_PtrVectorFind(const Kel_PtrVector *v, const void *ptr) noexcept;
/* Appends ptr unless present: 1 appended, 0 already present. */
int Kel_PtrVectorSetAdd(Kel_PtrVector *v, void *ptr) noexcept;

#endif /* KEL_VECTOR_H */
