/*
 * kel_tuple.cpp -- Tuple values: creation, reference counting, copies,
 * reshaping, equality and hashing independent of attribute order.
 */
#include "kel_tuple.h"

#include <cstring>

static void releaseSlot(Tcl_Obj **slot) noexcept;

/* ---------------------------------------------------------------------
 * Lifecycle
 * --------------------------------------------------------------------- */

Kel_Tuple *Kel_TupleNew(Kel_TupleHeading *heading) noexcept {
    KEL_ASSERT(heading != nullptr);
    int capacity = Kel_TupleHeadingCapacity(heading);
    size_t slotBytes = sizeof(Tcl_Obj *) * static_cast<size_t>(capacity);
    char *block = static_cast<char *>(Kel_Alloc(sizeof(Kel_Tuple) + slotBytes));
    Kel_Tuple *tuple = reinterpret_cast<Kel_Tuple *>(block);
    tuple->refCount = 0;
    tuple->hash = 0;
    tuple->heading = heading;
    // The slots follow the record in the same block; alignment holds since
    // Kel_Tuple's size is a multiple of a pointer's.
    static_assert(sizeof(Kel_Tuple) % alignof(Tcl_Obj *) == 0);
    if (slotBytes != 0) std::memset(tuple->values, 0, slotBytes);
    Kel_TupleHeadingReference(heading);
    return tuple;
}

void Kel_TupleReference(Kel_Tuple *tuple) noexcept {
    KEL_ASSERT(tuple != nullptr);
    ++tuple->refCount;
}

void Kel_TupleUnreference(Kel_Tuple *tuple) noexcept {
    if (tuple == nullptr) return;
    if (--tuple->refCount <= 0) Kel_TupleDelete(tuple);
}

void Kel_TupleDelete(Kel_Tuple *tuple) noexcept {
    if (tuple == nullptr) return;
    KEL_ASSERT(tuple->refCount <= 0);
    // Release every slot of the capacity, not just those below the degree:
    // a failed Kel_TupleCopy can leave the degree and the filled slots apart.
    int capacity = Kel_TupleHeadingCapacity(tuple->heading);
    for (int i = 0; i < capacity; ++i) releaseSlot(&tuple->values[i]);
    Kel_TupleHeadingUnreference(tuple->heading);
    Kel_Free(tuple);
}

int Kel_TupleDegree(const Kel_Tuple *tuple) noexcept {
    return Kel_TupleHeadingSize(tuple->heading);
}

/* ---------------------------------------------------------------------
 * Changing an unshared tuple
 * --------------------------------------------------------------------- */

int Kel_TupleUpdate(Kel_Tuple *tuple, const char *name, Tcl_Obj *value,
                    Kel_ErrorInfo *info) noexcept {
    if (tuple->refCount > 1) Tcl_Panic("Kel_TupleUpdate: attempt to update a shared tuple");
    int offset = Kel_TupleHeadingIndexOf(tuple->heading, name);
    if (offset < 0) {
        Kel_ErrorInfoSetError(info, KEL_ERR_UNKNOWN_ATTR, name);
        return 0;
    }
    Kel_Attribute *attr = Kel_TupleHeadingFetch(tuple->heading, offset);
    Tcl_Obj *converted = Kel_AttributeConvertValueToType(nullptr, attr, value, info);
    if (converted == nullptr) {
        // Whatever the conversion recorded, this operation's failure is the
        // refused value itself.
        Kel_AttributeSetBadValue(info, attr, value);
        return 0;
    }
    // Reference the new value before releasing the old: they may be the
    // same object.
    Tcl_IncrRefCount(converted);
    tuple->hash = 0;
    releaseSlot(&tuple->values[offset]);
    tuple->values[offset] = converted;
    return 1;
}

int Kel_TupleCopyValues(Tcl_Obj *const *first, Tcl_Obj *const *last, Tcl_Obj **dest) noexcept {
    int count = 0;
    for (; first != last; ++first, ++dest, ++count) {
        Tcl_Obj *value = *first;
        if (value != nullptr) Tcl_IncrRefCount(value);
        releaseSlot(dest);
        *dest = value;
    }
    return count;
}

/* ---------------------------------------------------------------------
 * Copies and reshaping
 * --------------------------------------------------------------------- */

Kel_Tuple *Kel_TupleShallowCopy(const Kel_Tuple *tuple) noexcept {
    Kel_Tuple *copy = Kel_TupleNew(tuple->heading);
    Kel_TupleCopyValues(tuple->values, tuple->values + Kel_TupleDegree(tuple), copy->values);
    return copy;
}

Kel_Tuple *Kel_TupleDup(const Kel_Tuple *tuple) noexcept {
    Kel_TupleHeading *heading = Kel_TupleHeadingDup(tuple->heading);
    Kel_Tuple *copy = Kel_TupleNew(heading);
    Kel_TupleCopyValues(tuple->values, tuple->values + Kel_TupleDegree(tuple), copy->values);
    return copy;
}

Kel_Tuple *Kel_TupleSubset(const Kel_Tuple *tuple, Kel_TupleHeading *heading,
                           const Kel_IntVector *offsets) noexcept {
    KEL_ASSERT(Kel_IntVectorSize(offsets) <= Kel_TupleHeadingCapacity(heading));
    Kel_Tuple *subset = Kel_TupleNew(heading);
    int degree = Kel_TupleDegree(tuple);
    Tcl_Obj **dest = subset->values;
    for (const int *it = Kel_IntVectorBegin(offsets); it != Kel_IntVectorEnd(offsets);
         ++it, ++dest) {
        int attrIndex = *it;
        KEL_ASSERT(attrIndex >= 0 && attrIndex < degree);
        Kel_TupleCopyValues(tuple->values + attrIndex, tuple->values + attrIndex + 1, dest);
    }
    return subset;
}

Kel_Tuple *Kel_TupleDupOrdered(const Kel_Tuple *tuple, Kel_TupleHeading *heading,
                               const Kel_IntVector *orderMap) noexcept {
    KEL_ASSERT(Kel_IntVectorSize(orderMap) == Kel_TupleHeadingSize(heading));
    Kel_Tuple *ordered = Kel_TupleNew(heading);
    int degree = Kel_TupleDegree(tuple);
    Tcl_Obj **dest = ordered->values;
    for (const int *it = Kel_IntVectorBegin(orderMap); it != Kel_IntVectorEnd(orderMap);
         ++it, ++dest) {
        int oldAttrIndex = *it;
        KEL_ASSERT(oldAttrIndex >= 0 && oldAttrIndex < degree);
        Kel_TupleCopyValues(tuple->values + oldAttrIndex, tuple->values + oldAttrIndex + 1, dest);
    }
    return ordered;
}

Kel_Tuple *Kel_TupleExtend(const Kel_Tuple *tuple, Kel_TupleHeading *heading) noexcept {
    int degree = Kel_TupleDegree(tuple);
    KEL_ASSERT(Kel_TupleHeadingSize(heading) >= degree);
    Kel_Tuple *extended = Kel_TupleNew(heading);
    Kel_TupleCopyValues(tuple->values, tuple->values + degree, extended->values);
    return extended;
}

int Kel_TupleCopy(const Kel_Tuple *source, Kel_Attribute **first, Kel_Attribute **last,
                  Kel_Tuple *dest) noexcept {
    KEL_ASSERT(dest->refCount <= 1 && "Kel_TupleCopy: destination tuple is shared");
    int oldDegree = Kel_TupleDegree(dest);
    if (!Kel_TupleHeadingAppend(source->heading, first, last, dest->heading)) return 0;
    dest->hash = 0;
    Kel_Attribute **begin = Kel_TupleHeadingBegin(source->heading);
    Kel_TupleCopyValues(source->values + (first - begin), source->values + (last - begin),
                        dest->values + oldDegree);
    return 1;
}

/* ---------------------------------------------------------------------
 * Equality and hashing
 * --------------------------------------------------------------------- */

int Kel_TupleEqual(Kel_Tuple *t1, Kel_Tuple *t2) noexcept {
    if (t1 == t2) return 1;
    return Kel_TupleHeadingEqual(t1->heading, t2->heading) && Kel_TupleEqualValues(t1, t2);
}

/* Stored values were accepted by their attribute's type when they were
 * stored, and no scalar type admits a value unequal to itself (NaN is
 * refused), so one value object shared by both tuples, as operator results
 * share their operands' objects, is equal without being read. */
int Kel_TupleEqualValues(Kel_Tuple *t1, Kel_Tuple *t2) noexcept {
    Kel_TupleHeading *h1 = t1->heading;
    Kel_TupleHeading *h2 = t2->heading;
    int degree = Kel_TupleHeadingSize(h1);
    bool sameHeading = h1 == h2;
    for (int i1 = 0; i1 < degree; ++i1) {
        Kel_Attribute *attr = Kel_TupleHeadingFetch(h1, i1);
        // Headings parsed apart usually list the attributes in one order:
        // try the same position before the name lookup.
        int i2 = i1;
        if (!sameHeading && (i1 >= Kel_TupleHeadingSize(h2) ||
                             std::strcmp(Kel_TupleHeadingFetch(h2, i1)->name, attr->name) != 0)) {
            i2 = Kel_TupleHeadingIndexOf(h2, attr->name);
        }
        KEL_ASSERT(i2 >= 0);
        if (t1->values[i1] != t2->values[i2] &&
            !Kel_AttributeValueEqual(attr, t1->values[i1], t2->values[i2])) {
            return 0;
        }
    }
    return 1;
}

unsigned int Kel_TupleHash(Kel_Tuple *tuple) noexcept {
    if (tuple->hash != 0) return tuple->hash;
    // A sum keeps the hash independent of attribute order; mixing the name
    // into each term keeps tuples with two values swapped apart.
    // The name hashes are cached in the heading.
    const Kel_TupleHeading *h = tuple->heading;
    uint64_t sum = 0;
    int degree = Kel_TupleHeadingSize(h);
    for (int i = 0; i < degree; ++i) {
        uint64_t valueHash = Kel_AttributeHashValue(h->start[i], tuple->values[i]);
        sum += Kel_HashMix64(h->nameHashes[i] ^ (valueHash * 0x9e3779b97f4a7c15ULL));
    }
    return Kel_HashFold(sum);
}

unsigned int Kel_TupleHashAttr(Kel_Tuple *tuple, const Kel_IntVector *offsets) noexcept {
    // Sequential combination: depends on the values and their list order,
    // never on the names (keys of differently named attribute lists meet).
    int degree = Kel_TupleDegree(tuple);
    uint64_t h = 0;
    for (const int *it = Kel_IntVectorBegin(offsets); it != Kel_IntVectorEnd(offsets); ++it) {
        KEL_ASSERT(*it >= 0 && *it < degree);
        Kel_Attribute *attr = Kel_TupleHeadingFetch(tuple->heading, *it);
        h = Kel_HashMix64(h + Kel_AttributeHashValue(attr, tuple->values[*it]) +
                          0x9e3779b97f4a7c15ULL);
    }
    return Kel_HashFold(h);
}

unsigned int Kel_TupleHashWithKey(Kel_Tuple *tuple, const Kel_IntVector *offsets,
                                  unsigned int *keyHash) noexcept {
    constexpr int most = 32; /* value hashes kept on the stack */
    const Kel_TupleHeading *h = tuple->heading;
    int degree = Kel_TupleHeadingSize(h);
    if (tuple->hash != 0 || degree > most) {
        *keyHash = Kel_TupleHashAttr(tuple, offsets);
        return Kel_TupleHash(tuple);
    }
    /* The two combinations of Kel_TupleHash and Kel_TupleHashAttr, over
     * one hash per value. */
    uint64_t valueHashes[most];
    uint64_t sum = 0;
    for (int i = 0; i < degree; ++i) {
        valueHashes[i] = Kel_AttributeHashValue(h->start[i], tuple->values[i]);
        sum += Kel_HashMix64(h->nameHashes[i] ^ (valueHashes[i] * 0x9e3779b97f4a7c15ULL));
    }
    uint64_t key = 0;
    for (const int *it = Kel_IntVectorBegin(offsets); it != Kel_IntVectorEnd(offsets); ++it) {
        KEL_ASSERT(*it >= 0 && *it < degree);
        key = Kel_HashMix64(key + valueHashes[*it] + 0x9e3779b97f4a7c15ULL);
    }
    *keyHash = Kel_HashFold(key);
    return Kel_HashFold(sum);
}

int Kel_TupleAttrEqual(Kel_Tuple *t1, const Kel_IntVector *offsets1, Kel_Tuple *t2,
                       const Kel_IntVector *offsets2) noexcept {
    KEL_ASSERT(Kel_IntVectorSize(offsets1) == Kel_IntVectorSize(offsets2));
    const int *it2 = Kel_IntVectorBegin(offsets2);
    for (const int *it1 = Kel_IntVectorBegin(offsets1); it1 != Kel_IntVectorEnd(offsets1);
         ++it1, ++it2) {
        Kel_Attribute *a1 = Kel_TupleHeadingFetch(t1->heading, *it1);
        Kel_Attribute *a2 = Kel_TupleHeadingFetch(t2->heading, *it2);
        KEL_ASSERT(Kel_AttributeTypeEqual(a1, a2));
        if (t1->values[*it1] != t2->values[*it2] &&
            !Kel_AttributeValueEqual(a1, t1->values[*it1], t2->values[*it2])) {
            return 0;
        }
    }
    return 1;
}

/* ---------------------------------------------------------------------
 * Static helpers
 * --------------------------------------------------------------------- */

/* Drops the reference a slot holds and empties it. */
static void releaseSlot(Tcl_Obj **slot) noexcept {
    if (*slot != nullptr) {
        Tcl_DecrRefCount(*slot);
        *slot = nullptr;
    }
}
