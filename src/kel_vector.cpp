/*
 * kel_vector.cpp -- Growable vectors of ints and of untyped pointers.
 */
#include "kel_vector.h"

#include <cstdlib>
#include <cstring>

#include "kel_utils.h"

// Implements two growable arrays, one of ints and one of untyped pointers, each a heap record
// whose pointers mark the block's start, the end of the part in use and the end of the allocation.
// Size and capacity are not stored but computed by subtracting pointers, so code that reallocates
// a block must set all three again. An append calls a grow helper first when finish has reached
// endStorage, and the set-add functions are a linear search followed by an append. A search that
// misses returns finish, which callers compare against.
static int intCompare(const void *a, const void *b) noexcept;
static void intVectorGrow(Kel_IntVector *v) noexcept;
static void ptrVectorGrow(Kel_PtrVector *v) noexcept;

/* Capacity after growing a full vector of capacity c. */
static constexpr int grownCapacity(int c) {
    // The added 1 is what lets tiny vectors grow: c + c / 2 alone would stay at 0 for 0 and at 1
    // for 1. Capacity 10 gives 10 + 5 + 1 = 16.
    return c + c / 2 + 1;
}
static_assert(grownCapacity(0) == 1 && grownCapacity(1) == 2 && grownCapacity(2) == 4 &&
              grownCapacity(4) == 7 && grownCapacity(10) == 16);

/* The ints to compare are offsets and small values: their difference
 * cannot overflow, but compare without subtracting all the same. */
static int intCompare(const void *a, const void *b) noexcept {
    int x = *static_cast<const int *>(a);
    int y = *static_cast<const int *>(b);
    // Each comparison gives 0 or 1, so the result is -1, 0 or 1: for x = 2 and y = 5 it is 0 - 1 =
    // -1, which sorts x first.
    return (x > y) - (x < y);
}

static void intVectorGrow(Kel_IntVector *v) noexcept {
    // Size and capacity must be read before the reallocation, which may move the block and leave
    // finish and endStorage pointing into the old one.
    int size = static_cast<int>(v->finish - v->start);
    int capacity = grownCapacity(static_cast<int>(v->endStorage - v->start));
    v->start = static_cast<int *>(Kel_Realloc(v->start, sizeof(int) * capacity));
    v->finish = v->start + size;
    v->endStorage = v->start + capacity;
}

static void ptrVectorGrow(Kel_PtrVector *v) noexcept {
    int size = static_cast<int>(v->finish - v->start);
    // As in intVectorGrow, the counts are taken before the block can move, and the pointers are
    // rebuilt from them.
    int capacity = grownCapacity(static_cast<int>(v->endStorage - v->start));
    v->start = static_cast<void **>(Kel_Realloc(v->start, sizeof(void *) * capacity));
    v->finish = v->start + size;
    v->endStorage = v->start + capacity;
}

/* ---- integer vector ---- */

Kel_IntVector *Kel_IntVectorNew(int n, int fill) noexcept {
    Kel_IntVector *v = Kel_IntVectorNewEmpty(n);
    // Writing past finish is fine here, because the new vector already has capacity n; finish is
    // moved over the elements once they are filled.
    for (int i = 0; i < n; ++i) v->start[i] = fill;
    v->finish = v->start + n;
    return v;
}

Kel_IntVector *Kel_IntVectorNewEmpty(int n) noexcept {
    KEL_ASSERT(n >= 0);
    Kel_IntVector *v = static_cast<Kel_IntVector *>(Kel_Alloc(sizeof(Kel_IntVector)));
    v->start = static_cast<int *>(Kel_Alloc(sizeof(int) * n));
    v->finish = v->start;
    // With n = 0 all three pointers are equal, so the first append finds the vector full and grows
    // it.
    v->endStorage = v->start + n;
    return v;
}

Kel_IntVector *Kel_IntVectorDup(const Kel_IntVector *v) noexcept {
    int size = Kel_IntVectorSize(v);
    Kel_IntVector *dup = Kel_IntVectorNewEmpty(size);
    if (size > 0) std::memcpy(dup->start, v->start, sizeof(int) * size);
    dup->finish = dup->start + size;
    return dup;
}

void Kel_IntVectorDelete(Kel_IntVector *v) noexcept {
    if (v == nullptr) return;
    // The block goes first, since its address is read from the record.
    Kel_Free(v->start);
    Kel_Free(v);
}

int *Kel_IntVectorBegin(const Kel_IntVector *v) noexcept {
    return v->start;
}

int *Kel_IntVectorEnd(const Kel_IntVector *v) noexcept {
    return v->finish;
}

int Kel_IntVectorSize(const Kel_IntVector *v) noexcept {
    return static_cast<int>(v->finish - v->start);
}

int Kel_IntVectorCapacity(const Kel_IntVector *v) noexcept {
    return static_cast<int>(v->endStorage - v->start);
}

void Kel_IntVectorFillConsecutive(Kel_IntVector *v, int first) noexcept {
    for (int *p = v->start; p < v->finish; ++p) *p = first++;
}

int Kel_IntVectorFetch(const Kel_IntVector *v, int offset) noexcept {
    if (offset >= Kel_IntVectorSize(v)) {
        Tcl_Panic("Kel_IntVectorFetch: out of bounds access at offset \"%d\"", offset);
    }
    return v->start[offset];
}

void Kel_IntVectorStore(Kel_IntVector *v, int offset, int value) noexcept {
    if (offset >= Kel_IntVectorSize(v)) {
        Tcl_Panic("Kel_IntVectorStore: out of bounds access at offset \"%d\"", offset);
    }
    v->start[offset] = value;
}

void Kel_IntVectorPushBack(Kel_IntVector *v, int value) noexcept {
    if (v->finish >= v->endStorage) intVectorGrow(v);
    *v->finish++ = value;
}

void Kel_IntVectorSwap(Kel_IntVector *v, int offset1, int offset2) noexcept {
    // Both fetches come before either write, so an offset that panics leaves the vector unchanged,
    // and their bounds tests also cover the direct writes below.
    int a = Kel_IntVectorFetch(v, offset1);
    int b = Kel_IntVectorFetch(v, offset2);
    v->start[offset1] = b;
    v->start[offset2] = a;
}

int *Kel_IntVectorFind(const Kel_IntVector *v, int value) noexcept {
    int *p = v->start;
    while (p < v->finish && *p != value) ++p;
    return p;
}

int Kel_IntVectorOffsetOf(const Kel_IntVector *v, const int *position) noexcept {
    // Position finish is refused too, so the result of a search that missed must be recognised
    // before it is passed here.
    if (position < v->start || position >= v->finish) {
        Tcl_Panic("Kel_IntVectorOffsetOf: out of bounds access");
    }
    return static_cast<int>(position - v->start);
}

int Kel_IntVectorEqual(const Kel_IntVector *a, const Kel_IntVector *b) noexcept {
    int size = Kel_IntVectorSize(a);
    if (size != Kel_IntVectorSize(b)) return 0;
    // Equal sizes are established above, so one length serves both blocks; two empty vectors are
    // equal without their blocks being compared.
    return size == 0 || std::memcmp(a->start, b->start, sizeof(int) * size) == 0;
}

int Kel_IntVectorSubsetOf(const Kel_IntVector *a, const Kel_IntVector *b) noexcept {
    // Only presence counts, not how often a value occurs: {3, 3} is a subset of {3}.
    for (const int *p = a->start; p < a->finish; ++p) {
        if (Kel_IntVectorFind(b, *p) == b->finish) return 0;
    }
    return 1;
}

int Kel_IntVectorSetAdd(Kel_IntVector *v, int value) noexcept {
    if (Kel_IntVectorFind(v, value) != v->finish) return 0;
    Kel_IntVectorPushBack(v, value);
    return 1;
}

void Kel_IntVectorSort(Kel_IntVector *v) noexcept {
    int size = Kel_IntVectorSize(v);
    if (size > 1) std::qsort(v->start, size, sizeof(int), intCompare);
}

// Walks the sorted v and the range [0, n) together, storing the gaps between held offsets. For v =
// {4, 1} and n = 6, v becomes {1, 4}; reaching 1 stores 0, reaching 4 stores 2 and 3, and the last
// loop stores 5, giving {0, 2, 3, 5}.
Kel_IntVector *Kel_IntVectorIndexComplement(Kel_IntVector *v, int n) noexcept {
    int size = n - Kel_IntVectorSize(v);
    KEL_ASSERT(size >= 0);
    // The result gets its final size at once because Kel_IntVectorStore accepts only offsets below
    // the size; the -1 values are placeholders that the loops overwrite.
    Kel_IntVector *result = Kel_IntVectorNew(size, -1);
    Kel_IntVectorSort(v);
    int out = 0;
    int i = 0;
    for (const int *p = v->start; p < v->finish; ++p) {
        // i is one past the previous held offset, so a duplicate shows up as *p < i: for {1, 1}
        // the second 1 meets i = 2.
        KEL_ASSERT(*p >= i && *p < n); /* distinct offsets within range */
        for (; i < *p; ++i) Kel_IntVectorStore(result, out++, i);
        i = *p + 1;
    }
    // Stores what follows the largest held offset; for an empty v this is the whole range.
    for (; i < n; ++i) Kel_IntVectorStore(result, out++, i);
    return result;
}

/* ---- pointer vector ---- */

Kel_PtrVector *Kel_PtrVectorNew(int n) noexcept {
    KEL_ASSERT(n >= 0);
    Kel_PtrVector *v = static_cast<Kel_PtrVector *>(Kel_Alloc(sizeof(Kel_PtrVector)));
    v->start = static_cast<void **>(Kel_Alloc(sizeof(void *) * n));
    // This clears spare slots, not elements, as the size is still 0. Slots gained later by growing
    // or reserving are not cleared.
    if (n > 0) std::memset(v->start, 0, sizeof(void *) * n);
    v->finish = v->start;
    v->endStorage = v->start + n;
    return v;
}

void Kel_PtrVectorDelete(Kel_PtrVector *v) noexcept {
    if (v == nullptr) return;
    Kel_Free(v->start);
    Kel_Free(v);
}

void **Kel_PtrVectorBegin(const Kel_PtrVector *v) noexcept {
    return v->start;
}

void **Kel_PtrVectorEnd(const Kel_PtrVector *v) noexcept {
    return v->finish;
}

int Kel_PtrVectorSize(const Kel_PtrVector *v) noexcept {
    return static_cast<int>(v->finish - v->start);
}

int Kel_PtrVectorCapacity(const Kel_PtrVector *v) noexcept {
    return static_cast<int>(v->endStorage - v->start);
}

void Kel_PtrVectorReserve(Kel_PtrVector *v, int n) noexcept {
    // Never shrinks. After reserving n, appends up to n elements cause no reallocation, so
    // positions stay valid meanwhile.
    if (Kel_PtrVectorCapacity(v) >= n) return;
    int size = Kel_PtrVectorSize(v);
    v->start = static_cast<void **>(Kel_Realloc(v->start, sizeof(void *) * n));
    v->finish = v->start + size;
    v->endStorage = v->start + n;
}

void *Kel_PtrVectorFetch(const Kel_PtrVector *v, int offset) noexcept {
    if (offset >= Kel_PtrVectorSize(v)) {
        Tcl_Panic("Kel_PtrVectorFetch: out of bounds access at offset \"%d\"", offset);
    }
    return v->start[offset];
}

void *Kel_PtrVectorBack(const Kel_PtrVector *v) noexcept {
    if (v->finish == v->start) Tcl_Panic("Kel_PtrVectorBack: access to empty vector");
    return v->finish[-1];
}

void Kel_PtrVectorPushBack(Kel_PtrVector *v, void *ptr) noexcept {
    if (v->finish >= v->endStorage) ptrVectorGrow(v);
    *v->finish++ = ptr;
}

void Kel_PtrVectorPopBack(Kel_PtrVector *v) noexcept {
    if (v->finish == v->start) Tcl_Panic("Kel_PtrVectorPopBack: access to empty vector");
    // Only finish moves; the capacity stays for later pushes.
    --v->finish;
}

void **Kel_PtrVectorErase(Kel_PtrVector *v, void **first, void **last) noexcept {
    if (first > v->finish) {
        Tcl_Panic("Kel_PtrVectorErase: out of bounds access at offset \"%d\"",
                  static_cast<int>(first - v->start));
    }
    if (last > v->finish) {
        Tcl_Panic("Kel_PtrVectorErase: out of bounds access at offset \"%d\"",
                  static_cast<int>(last - v->start));
    }
    KEL_ASSERT(first >= v->start && first <= last);
    // The tail may overlap its destination, hence memmove. Erasing offsets 1 and 2 of five
    // elements moves the last two down to offsets 1 and 2 and leaves size 3; the returned first
    // then points at the element that followed the erased ones, or equals finish if there was
    // none.
    std::memmove(first, last, sizeof(void *) * (v->finish - last));
    v->finish -= last - first;
    return first;
}

// Compares addresses, not the records behind them.
void **Kel_PtrVectorFind(const Kel_PtrVector *v, const void *ptr) noexcept {
    void **p = v->start;
    while (p < v->finish && *p != ptr) ++p;
    return p;
}

int Kel_PtrVectorSetAdd(Kel_PtrVector *v, void *ptr) noexcept {
    if (Kel_PtrVectorFind(v, ptr) != v->finish) return 0;
    Kel_PtrVectorPushBack(v, ptr);
    return 1;
}
