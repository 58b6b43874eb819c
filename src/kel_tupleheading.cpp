/*
 * kel_tupleheading.cpp -- Tuple headings: the record, name lookup, the
 * heading algebra, order maps and the heading's text form.
 */
#include "kel_tupleheading.h"

#include <cstring>

// Builds and compares ordered lists of named attributes. A heading's record, slots and cached name
// hashes share one block, while a Tcl hash table maps each name to its slot offset. Attributes
// enter through PushBack or Store, which update slot, hash and table together, so lookups by name
// and by offset agree. The algebra works on copies: it sizes a new heading, duplicates attributes
// into it and treats a returned End as a name clash, which leaves the refused copy for the caller
// to delete. Text output takes two passes, a scan that bounds the length and then a convert that
// writes, and parsing goes through PushBack as well.
static Kel_TupleHeading *copyHeading(const Kel_TupleHeading *h, int extra) noexcept;
static uint64_t nameHash(const Kel_Attribute *attribute) noexcept;

static uint64_t nameHash(const Kel_Attribute *attribute) noexcept {
    // The terminating NUL is not hashed, so anything compared with this value must hash the same
    // strlen bytes.
    return Kel_HashBytes(attribute->name, std::strlen(attribute->name));
}

static int offsetOfEntry(Tcl_HashEntry *entry) noexcept {
    // The offset is held in the entry's pointer-sized value itself, not in memory it points to.
    // Going through intptr_t keeps the integer and pointer widths matched, and deleting an entry
    // leaves nothing extra to free.
    return static_cast<int>(reinterpret_cast<intptr_t>(Tcl_GetHashValue(entry)));
}

static void setEntryOffset(Tcl_HashEntry *entry, int offset) noexcept {
    Tcl_SetHashValue(entry, reinterpret_cast<ClientData>(static_cast<intptr_t>(offset)));
}

/* A copy of h with room for extra more attributes. */
static Kel_TupleHeading *copyHeading(const Kel_TupleHeading *h, int extra) noexcept {
    // The result has refCount 0, and its spare slots follow the copied attributes.
    Kel_TupleHeading *copy = Kel_TupleHeadingNew(Kel_TupleHeadingSize(h) + extra);
    int appended =
        Kel_TupleHeadingAppend(h, Kel_TupleHeadingBegin(h), Kel_TupleHeadingEnd(h), copy);
    // The copy starts empty and the names in h are distinct, so no name can clash; the capacity
    // covers the whole of h, so the append cannot overflow either.
    KEL_ASSERT(appended != 0);
    return copy;
}

/* ---- lifecycle and access ---- */

Kel_TupleHeading *Kel_TupleHeadingNew(int capacity) noexcept {
    KEL_ASSERT(capacity >= 0);
    // One block holds the record, then capacity pointers, then capacity hashes. With 8-byte
    // pointers and capacity 3, that is 24 bytes of slots and 24 bytes of hashes after the record.
    size_t slots = sizeof(Kel_Attribute *) * static_cast<size_t>(capacity);
    size_t hashes = sizeof(uint64_t) * static_cast<size_t>(capacity);
    // The hashes start after the record and a run of pointers whose length varies. Both sizes must
    // be multiples of the uint64_t alignment for the hash array to be aligned at every capacity.
    static_assert(sizeof(Kel_TupleHeading) % alignof(uint64_t) == 0 &&
                  sizeof(Kel_Attribute *) % alignof(uint64_t) == 0);
    Kel_TupleHeading *h =
        static_cast<Kel_TupleHeading *>(Kel_Alloc(sizeof(Kel_TupleHeading) + slots + hashes));
    h->refCount = 0;
    h->start = reinterpret_cast<Kel_Attribute **>(h + 1);
    // Slots and hashes are adjacent, so one call clears both. With capacity 0 there is nothing
    // behind the record to clear.
    if (slots > 0) std::memset(h->start, 0, slots + hashes);
    h->finish = h->start;
    h->endStorage = h->start + capacity;
    // The end of the slots is also the start of the hashes, so endStorage must not move after
    // this.
    h->nameHashes = reinterpret_cast<uint64_t *>(h->endStorage);
    Tcl_InitHashTable(&h->nameMap, TCL_STRING_KEYS);
    return h;
}

void Kel_TupleHeadingReference(Kel_TupleHeading *h) noexcept {
    ++h->refCount;
}

void Kel_TupleHeadingUnreference(Kel_TupleHeading *h) noexcept {
    if (h == nullptr) return;
    // The test is <= 0 because a new heading starts at 0: an unreference without an earlier
    // reference gives -1 and still frees it.
    if (--h->refCount <= 0) Kel_TupleHeadingDelete(h);
}

void Kel_TupleHeadingDelete(Kel_TupleHeading *h) noexcept {
    if (h == nullptr) return;
    // Stops at finish, since the slots beyond it hold no attribute.
    for (Kel_Attribute **p = h->start; p < h->finish; ++p) Kel_AttributeDelete(*p);
    // A table with string keys keeps its own copy of each name, so it can still be torn down after
    // the attributes are gone. It has to go before the block, because the table structure lies
    // inside the record.
    Tcl_DeleteHashTable(&h->nameMap);
    Kel_Free(h);
}

Kel_Attribute **Kel_TupleHeadingBegin(const Kel_TupleHeading *h) noexcept {
    return h->start;
}

Kel_Attribute **Kel_TupleHeadingEnd(const Kel_TupleHeading *h) noexcept {
    return h->finish;
}

int Kel_TupleHeadingSize(const Kel_TupleHeading *h) noexcept {
    return static_cast<int>(h->finish - h->start);
}

int Kel_TupleHeadingCapacity(const Kel_TupleHeading *h) noexcept {
    return static_cast<int>(h->endStorage - h->start);
}

Kel_Attribute *Kel_TupleHeadingFetch(const Kel_TupleHeading *h, int offset) noexcept {
    // The bound is the size, not the capacity: a reserved but unfilled slot is out of bounds too.
    // Tcl_Panic does not return.
    if (offset < 0 || offset >= Kel_TupleHeadingSize(h)) {
        Tcl_Panic("Kel_TupleHeadingFetch: out of bounds access at offset \"%d\"", offset);
    }
    return h->start[offset];
}

uint64_t Kel_TupleHeadingNameHash(const Kel_TupleHeading *h, int offset) noexcept {
    if (offset < 0 || offset >= Kel_TupleHeadingSize(h)) {
        Tcl_Panic("Kel_TupleHeadingNameHash: out of bounds access at offset \"%d\"", offset);
    }
    return h->nameHashes[offset];
}

Kel_Attribute **Kel_TupleHeadingFind(const Kel_TupleHeading *h, const char *name) noexcept {
    int offset = Kel_TupleHeadingIndexOf(h, name);
    // A missing name yields finish, the same value as Kel_TupleHeadingEnd, so callers test for it
    // as with an iterator.
    return offset < 0 ? h->finish : h->start + offset;
}

int Kel_TupleHeadingIndexOf(const Kel_TupleHeading *h, const char *name) noexcept {
    /* Tcl_FindHashEntry takes a non-const table; lookups do not change it. */
    Tcl_HashEntry *entry = Tcl_FindHashEntry(const_cast<Tcl_HashTable *>(&h->nameMap), name);
    // Offset 0 is stored as a null value, so absence must be judged by the entry pointer and not
    // by the value it holds.
    return entry == nullptr ? -1 : offsetOfEntry(entry);
}

Kel_Attribute **Kel_TupleHeadingPushBack(Kel_TupleHeading *h, Kel_Attribute *attribute) noexcept {
    // Comes before the duplicate test, so a full heading panics even when the name is already
    // present.
    if (h->finish >= h->endStorage) Tcl_Panic("Kel_TupleHeadingPushBack: overflow");
    int isNew;
    // Finds or creates in one step. For an existing name isNew is 0 and the entry keeps its
    // offset, so returning early leaves the heading unchanged.
    Tcl_HashEntry *entry = Tcl_CreateHashEntry(&h->nameMap, attribute->name, &isNew);
    if (!isNew) return h->finish;
    Kel_Attribute **position = h->finish;
    *position = attribute;
    h->nameHashes[position - h->start] = nameHash(attribute);
    // After this the returned position is one below End, which is how callers tell success from a
    // duplicate. With two attributes present, success returns start + 2 while End has become start
    // + 3; a duplicate returns start + 2 with End still there.
    ++h->finish;
    setEntryOffset(entry, static_cast<int>(position - h->start));
    return position;
}

Kel_Attribute **Kel_TupleHeadingStore(Kel_TupleHeading *h, Kel_Attribute **position,
                                      Kel_Attribute *attribute) noexcept {
    int offset = static_cast<int>(position - h->start);
    if (position < h->start || position >= h->finish) {
        Tcl_Panic("Kel_TupleHeadingStore: out of bounds access at offset \"%d\"", offset);
    }
    // The replaced attribute is still in the table here, so its own name also counts as taken.
    // Storing an attribute with the same name but another type is therefore refused.
    if (Tcl_FindHashEntry(&h->nameMap, attribute->name) != nullptr) return h->finish;
    Kel_Attribute *old = *position;
    // The old entry must exist and point back at this slot. If not, table and slots have drifted
    // apart, and going on would remove the wrong name.
    Tcl_HashEntry *entry = Tcl_FindHashEntry(&h->nameMap, old->name);
    if (entry == nullptr) {
        Tcl_Panic("Kel_TupleHeadingStore: cannot find attribute name, \"%s\", in hash table",
                  old->name);
    }
    if (offsetOfEntry(entry) != offset) {
        Tcl_Panic("Kel_TupleHeadingStore: inconsistent index, expected %u, got %u",
                  static_cast<unsigned>(offset), static_cast<unsigned>(offsetOfEntry(entry)));
    }
    // The old name must leave the table, or lookups would go on finding it at an offset that now
    // holds another attribute.
    Tcl_DeleteHashEntry(entry);
    Kel_AttributeDelete(old);
    *position = attribute;
    h->nameHashes[offset] = nameHash(attribute);
    int isNew;
    entry = Tcl_CreateHashEntry(&h->nameMap, attribute->name, &isNew);
    // The lookup at the top found no such name and only the old entry has been removed since, so
    // the entry has to be new.
    KEL_ASSERT(isNew);
    setEntryOffset(entry, offset);
    return position;
}

int Kel_TupleHeadingAppend(const Kel_TupleHeading *source, Kel_Attribute **first,
                           Kel_Attribute **last, Kel_TupleHeading *destination) noexcept {
    // The range must lie within source's used slots. An empty range, first equal to last, is valid
    // and gives 1.
    if (first > source->finish || first < source->start) {
        Tcl_Panic("Kel_TupleHeadingAppend: out of bounds access at source offset \"%d\"",
                  static_cast<int>(first - source->start));
    }
    if (last > source->finish || last < first) {
        Tcl_Panic("Kel_TupleHeadingAppend: out of bounds access at source offset \"%d\"",
                  static_cast<int>(last - source->start));
    }
    // Room for the whole range is checked before anything is copied, so PushBack cannot overflow
    // in the loop. A range that is too long panics even if a duplicate name would have ended it
    // early.
    if (destination->endStorage - destination->finish < last - first) {
        Tcl_Panic("Kel_TupleHeadingAppend: overflow of destination");
    }
    for (Kel_Attribute **p = first; p < last; ++p) {
        Kel_Attribute *copy = Kel_AttributeDup(*p);
        // End is read after the push, as the comparison needs. On a clash the destination has not
        // taken the copy, so it is deleted here.
        if (Kel_TupleHeadingPushBack(destination, copy) == Kel_TupleHeadingEnd(destination)) {
            Kel_AttributeDelete(copy);
            return 0;
        }
    }
    return 1;
}

int Kel_TupleHeadingEqual(const Kel_TupleHeading *h1, const Kel_TupleHeading *h2) noexcept {
    if (h1 == h2) return 1;
    // Names are distinct within a heading, so with equal sizes, finding each attribute of h1 in h2
    // leaves none of h2 unmatched. Without this test, (a) would pass as equal to (a b).
    if (Kel_TupleHeadingSize(h1) != Kel_TupleHeadingSize(h2)) return 0;
    for (Kel_Attribute **p = h1->start; p < h1->finish; ++p) {
        int offset = Kel_TupleHeadingIndexOf(h2, (*p)->name);
        if (offset < 0 || !Kel_AttributeEqual(*p, h2->start[offset])) return 0;
    }
    return 1;
}

int Kel_TupleHeadingSameOrder(const Kel_TupleHeading *h1, const Kel_TupleHeading *h2) noexcept {
    if (h1 == h2) return 1;
    int size = Kel_TupleHeadingSize(h1);
    if (size != Kel_TupleHeadingSize(h2)) return 0;
    for (int i = 0; i < size; ++i) {
        const Kel_Attribute *a = h1->start[i];
        const Kel_Attribute *b = h2->start[i];
        // Matching attrType first means that one check of a below decides for both sides how to
        // compare the rest.
        if (a->attrType != b->attrType || std::strcmp(a->name, b->name) != 0) return 0;
        if (a->attrType == KEL_ATTR_SCALAR) {
            if (std::strcmp(a->typeName, b->typeName) != 0) return 0;
        } else if (!Kel_TupleHeadingSameOrder(a->heading, b->heading)) {
            return 0;
        }
    }
    return 1;
}

int Kel_TupleHeadingDepth(const Kel_TupleHeading *h) noexcept {
    int depth = 0;
    for (Kel_Attribute **p = h->start; p < h->finish; ++p) {
        if ((*p)->attrType != KEL_ATTR_SCALAR) {
            // An attribute whose Tuple type contains a Relation of scalars gives 2: the relation's
            // heading returns 0, the tuple's returns 1 + 0, and this level returns 1 + 1.
            int nested = 1 + Kel_TupleHeadingDepth((*p)->heading);
            if (nested > depth) depth = nested;
        }
    }
    return depth;
}

/* ---- heading algebra ---- */

Kel_TupleHeading *Kel_TupleHeadingDup(const Kel_TupleHeading *h) noexcept {
    return copyHeading(h, 0);
}

Kel_TupleHeading *Kel_TupleHeadingExtend(const Kel_TupleHeading *h, int n) noexcept {
    KEL_ASSERT(n >= 0);
    return copyHeading(h, n);
}

Kel_TupleHeading *Kel_TupleHeadingSubset(const Kel_TupleHeading *h,
                                         const Kel_IntVector *offsets) noexcept {
    // One slot per offset, so the pushes below fill the heading exactly.
    Kel_TupleHeading *newHeading = Kel_TupleHeadingNew(Kel_IntVectorSize(offsets));
    for (const int *p = Kel_IntVectorBegin(offsets); p < Kel_IntVectorEnd(offsets); ++p) {
        Kel_Attribute *copy = Kel_AttributeDup(Kel_TupleHeadingFetch(h, *p));
        Kel_Attribute **hIter = Kel_TupleHeadingPushBack(newHeading, copy);
        // Fails when an offset is repeated, because its name would already be in the new heading.
        // An offset out of range has panicked earlier, in Fetch.
        KEL_ASSERT(hIter != Kel_TupleHeadingEnd(newHeading));
    }
    return newHeading;
}

Kel_TupleHeading *Kel_TupleHeadingUnion(const Kel_TupleHeading *h1,
                                        const Kel_TupleHeading *h2) noexcept {
    // Reserves room for all of h2, which leaves a duplicate name as the only way for the append to
    // return 0.
    Kel_TupleHeading *u = copyHeading(h1, Kel_TupleHeadingSize(h2));
    if (!Kel_TupleHeadingAppend(h2, h2->start, h2->finish, u)) {
        // No one has referenced u yet, so it is deleted directly, along with any attributes of h2
        // already copied.
        Kel_TupleHeadingDelete(u);
        return nullptr;
    }
    return u;
}

Kel_TupleHeading *Kel_TupleHeadingJoin(const Kel_TupleHeading *h1, const Kel_TupleHeading *h2,
                                       Kel_JoinMap *joinMap, Kel_IntVector **map,
                                       Kel_ErrorInfo *info) noexcept {
    int size1 = Kel_TupleHeadingSize(h1);
    int size2 = Kel_TupleHeadingSize(h2);
    // Each attribute pair in joinMap drops one attribute of h2, so only the remainder needs room
    // after h1's.
    Kel_TupleHeading *result = copyHeading(h1, size2 - Kel_JoinMapAttrSize(joinMap));
    // The vector serves two purposes. It arrives with 0 marking each matched attribute of h2, and
    // the loop overwrites every element with a result offset or -1.
    Kel_IntVector *m = Kel_JoinMapUnmatchedAttrs(joinMap, 1, size2);
    // Tracks the offset the next push will get. For h1 (a b) and h2 (b c) joined on b, the result
    // is (a b c) and the map is -1, 2.
    int next = size1;
    for (int j = 0; j < size2; ++j) {
        if (Kel_IntVectorFetch(m, j) == 0) {
            Kel_IntVectorStore(m, j, -1); /* a join attribute: dropped */
            continue;
        }
        Kel_Attribute *copy = Kel_AttributeDup(h2->start[j]);
        if (Kel_TupleHeadingPushBack(result, copy) == Kel_TupleHeadingEnd(result)) {
            // Must come before the copy is deleted, because the message takes its name from it.
            // This happens when h2 has an attribute that is not joined but shares a name with one
            // of h1.
            Kel_ErrorInfoSetError(info, KEL_ERR_DUPLICATE_ATTR, copy->name);
            Kel_AttributeDelete(copy);
            Kel_TupleHeadingDelete(result);
            Kel_IntVectorDelete(m);
            *map = nullptr;
            return nullptr;
        }
        Kel_IntVectorStore(m, j, next++);
    }
    *map = m;
    return result;
}

Kel_TupleHeading *Kel_TupleHeadingCompose(const Kel_TupleHeading *h1, const Kel_TupleHeading *h2,
                                          Kel_JoinMap *joinMap, Kel_IntVector **map1,
                                          Kel_IntVector **map2, Kel_ErrorInfo *info) noexcept {
    int size1 = Kel_TupleHeadingSize(h1);
    int size2 = Kel_TupleHeadingSize(h2);
    Kel_TupleHeading *result =
        Kel_TupleHeadingNew(size1 + size2 - 2 * Kel_JoinMapAttrSize(joinMap));
    Kel_IntVector *maps[2] = {Kel_JoinMapUnmatchedAttrs(joinMap, 0, size1),
                              Kel_JoinMapUnmatchedAttrs(joinMap, 1, size2)};
    const Kel_TupleHeading *sides[2] = {h1, h2};
    // Runs on across both sides, as h2's attributes follow h1's in the result. For (a b) and (b c)
    // matched on b, the result is (a c), map1 is 0, -1 and map2 is -1, 1.
    int next = 0;
    for (int side = 0; side < 2; ++side) {
        const Kel_TupleHeading *h = sides[side];
        Kel_IntVector *m = maps[side];
        for (int j = 0; j < Kel_TupleHeadingSize(h); ++j) {
            if (Kel_IntVectorFetch(m, j) == 0) {
                Kel_IntVectorStore(m, j, -1);
                continue;
            }
            Kel_Attribute *copy = Kel_AttributeDup(h->start[j]);
            // Clashes when attributes outside the join share a name across the two sides. Both
            // maps are freed whichever side was being copied, since both were made before the
            // loop.
            if (Kel_TupleHeadingPushBack(result, copy) == Kel_TupleHeadingEnd(result)) {
                Kel_ErrorInfoSetError(info, KEL_ERR_DUPLICATE_ATTR, copy->name);
                Kel_AttributeDelete(copy);
                Kel_TupleHeadingDelete(result);
                Kel_IntVectorDelete(maps[0]);
                Kel_IntVectorDelete(maps[1]);
                *map1 = nullptr;
                *map2 = nullptr;
                return nullptr;
            }
            Kel_IntVectorStore(m, j, next++);
        }
    }
    *map1 = maps[0];
    *map2 = maps[1];
    return result;
}

int Kel_TupleHeadingCommonAttributes(const Kel_TupleHeading *h1, const Kel_TupleHeading *h2,
                                     Kel_JoinMap *joinMap) noexcept {
    int count = 0;
    for (Kel_Attribute **p = h1->start; p < h1->finish; ++p) {
        int offset2 = Kel_TupleHeadingIndexOf(h2, (*p)->name);
        // A shared name with a different type is skipped without an error, so it is neither
        // counted nor joined.
        if (offset2 < 0 || !Kel_AttributeEqual(*p, h2->start[offset2])) continue;
        ++count;
        if (joinMap != nullptr) {
            (void)Kel_JoinMapAddAttrMapping(joinMap, static_cast<int>(p - h1->start), offset2);
        }
    }
    return count;
}

Kel_IntVector *Kel_TupleHeadingNewOrderMap(const Kel_TupleHeading *h1,
                                           const Kel_TupleHeading *h2) noexcept {
    // Equality is what guarantees that each lookup below finds its name.
    KEL_ASSERT(Kel_TupleHeadingEqual(h1, h2));
    int size = Kel_TupleHeadingSize(h1);
    Kel_IntVector *map = Kel_IntVectorNew(size, -1);
    bool inOrder = true;
    for (int j = 0; j < size; ++j) {
        int index2 = Kel_TupleHeadingIndexOf(h2, h1->start[j]->name);
        KEL_ASSERT(index2 >= 0);
        Kel_IntVectorStore(map, j, index2);
        // Stays true only while each attribute has the same offset in both headings. For h1 (a b)
        // and h2 (b a) the map is 1, 0.
        inOrder = inOrder && index2 == j;
    }
    if (inOrder) {
        // An identity map is not returned: null tells the caller that no reordering is needed, and
        // is not a failure. Two empty headings end here as well.
        Kel_IntVectorDelete(map);
        return nullptr;
    }
    return map;
}

/* ---- text ---- */

Tcl_Size Kel_TupleHeadingScan(const Kel_TupleHeading *h, Kel_AttrScan *tf) noexcept {
    // The pointer is overwritten below, so children from an earlier scan would be lost.
    KEL_ASSERT(tf->flags.compoundFlags.flags == NULL);
    int size = Kel_TupleHeadingSize(h);
    tf->flags.compoundFlags.count = size;
    size_t bytes = sizeof(Kel_AttrScan) * static_cast<size_t>(size);
    Kel_AttrScan *children = static_cast<Kel_AttrScan *>(Kel_Alloc(bytes));
    // Each child starts zeroed, which also meets this function's own demand that a nested scan
    // begins without children.
    if (bytes > 0) std::memset(children, 0, bytes);
    tf->flags.compoundFlags.flags = children;
    Tcl_Size length = 0;
    for (int i = 0; i < size; ++i) {
        Kel_Attribute *a = h->start[i];
        // The 2 counts the blank after the name and the blank after the type. The last one is
        // trimmed by the convert pass but is written first, so the buffer needs room for it.
        length +=
            Kel_AttributeScanName(a, &children[i]) + Kel_AttributeScanType(a, &children[i]) + 2;
    }
    return length;
}

Tcl_Size Kel_TupleHeadingConvert(const Kel_TupleHeading *h, char *dst, Kel_AttrScan *tf) noexcept {
    // Child i must describe attribute i, so tf has to come from a scan of this same heading.
    KEL_ASSERT(tf->flags.compoundFlags.count == Kel_TupleHeadingSize(h));
    Kel_AttrScan *children = tf->flags.compoundFlags.flags;
    char *p = dst;
    int size = Kel_TupleHeadingSize(h);
    for (int i = 0; i < size; ++i) {
        Kel_Attribute *a = h->start[i];
        p += Kel_AttributeConvertName(a, p, &children[i]);
        *p++ = ' ';
        p += Kel_AttributeConvertType(a, p, &children[i]);
        *p++ = ' ';
    }
    // Only the count drops the last blank; the byte itself stays in dst until the caller
    // overwrites it. With no attributes p has not moved, and stepping back would give -1.
    if (size > 0) --p; /* no trailing blank */
    return p - dst;
}

char *Kel_TupleHeadingStringOf(const Kel_TupleHeading *h) noexcept {
    Kel_AttrScan tf;
    std::memset(&tf, 0, sizeof(tf));
    // Makes the local record stand for a tuple type, whose children are the attributes of h.
    tf.attrType = KEL_ATTR_TUPLE;
    Tcl_Size bound = Kel_TupleHeadingScan(h, &tf);
    // The bound leaves out the terminating NUL, hence the extra byte.
    char *text = static_cast<char *>(Kel_Alloc(static_cast<size_t>(bound) + 1));
    Tcl_Size length = Kel_TupleHeadingConvert(h, text, &tf);
    KEL_ASSERT(length <= bound);
    text[length] = '\0';
    Kel_AttributeTypeScanFlagsFree(&tf);
    return text;
}

Kel_TupleHeading *Kel_TupleHeadingNewFromObj(Tcl_Interp *interp, Tcl_Obj *obj,
                                             Kel_ErrorInfo *info) noexcept {
    // Attributes of a heading parsed from the top lie at depth 0.
    return Kel_TupleHeadingNewFromItem(interp, Kel_ListItemOfObj(obj), info, 0);
}

Kel_TupleHeading *Kel_TupleHeadingNewFromItem(Tcl_Interp *interp, const Kel_ListItem &item,
                                              Kel_ErrorInfo *info, int depth) noexcept {
    Kel_ListElements elements;
    if (elements.split(interp, item) != TCL_OK) {
        return nullptr; /* Tcl's list error */
    }
    int elemc = elements.size();
    if (elemc % 2 != 0) {
        Kel_ErrorInfoSetAndReportObj(interp, info, KEL_ERR_BAD_PAIRS_LIST, elements.whole());
        return nullptr;
    }
    /* The elements live as long as `elements`: parsing a type never
     * touches the list that holds it. An object item is not referenced
     * here, so a caller's unheld (refCount 0) object is left to the caller. */
    Kel_TupleHeading *h = Kel_TupleHeadingNew(elemc / 2);
    for (int i = 0; i < elemc; i += 2) {
        // Even elements are names and odd ones types: four elements give the pairs 0, 1 and 2, 3.
        Kel_Attribute *a =
            Kel_AttributeNewFromItem(interp, elements.obj(i), elements.at(i + 1), info, depth);
        if (a == nullptr) {
            // Frees the attributes parsed before this one too, so a failure leaves no partial
            // heading.
            Kel_TupleHeadingDelete(h);
            return nullptr; /* reported */
        }
        if (Kel_TupleHeadingPushBack(h, a) == Kel_TupleHeadingEnd(h)) {
            Kel_ErrorInfoSetAndReportObj(interp, info, KEL_ERR_DUPLICATE_ATTR, elements.obj(i));
            // PushBack refused a, so h does not own it and deleting h alone would leak it.
            Kel_AttributeDelete(a);
            Kel_TupleHeadingDelete(h);
            return nullptr;
        }
    }
    return h;
}

Kel_IntVector *Kel_TupleHeadingAttrsFromObjv(const Kel_TupleHeading *h, Tcl_Interp *interp,
                                             int objc, Tcl_Obj *const objv[]) noexcept {
    // Sized for the case where no name repeats; repeated names leave it shorter than objc.
    Kel_IntVector *offsets = Kel_IntVectorNewEmpty(objc);
    for (int i = 0; i < objc; ++i) {
        int offset = Kel_TupleHeadingIndexOf(h, Tcl_GetString(objv[i]));
        // The first unknown name ends the search, so later ones are not reported.
        if (offset < 0) {
            Kel_ReportErrorObj(interp, KEL_CMD_UNKNOWN, KEL_OPT_NONE, KEL_ERR_UNKNOWN_ATTR,
                               objv[i]);
            Kel_IntVectorDelete(offsets);
            return nullptr;
        }
        (void)Kel_IntVectorSetAdd(offsets, offset);
    }
    return offsets;
}

Kel_IntVector *Kel_TupleHeadingAttrsFromObj(const Kel_TupleHeading *h, Tcl_Interp *interp,
                                            Tcl_Obj *listObj) noexcept {
    int elemc;
    Tcl_Obj **elemv;
    if (Kel_ListObjGetElements(interp, listObj, &elemc, &elemv) != TCL_OK) return nullptr;
    return Kel_TupleHeadingAttrsFromObjv(h, interp, elemc, elemv);
}

Tcl_Obj *Kel_TupleHeadingMismatch(const Kel_TupleHeading *h, const char *const names[],
                                  int count) noexcept {
    for (Kel_Attribute **it = Kel_TupleHeadingBegin(h); it != Kel_TupleHeadingEnd(h); ++it) {
        bool given = false;
        // Plain comparison of each attribute with the given names, as names is an array without an
        // index. The loop ends at the first match.
        for (int i = 0; i < count && !given; ++i) given = std::strcmp(names[i], (*it)->name) == 0;
        if (!given) {
            Tcl_Obj *text = Tcl_NewStringObj("missing attribute ", -1);
            Kel_AppendQuoted(text, (*it)->name);
            // The cast gives the variadic call a terminator of pointer type, which a bare NULL
            // need not have.
            Tcl_AppendStringsToObj(text, " of type ", (*it)->typeName,
                                   static_cast<char *>(nullptr));
            return text;
        }
    }
    // Reached only when no attribute of h is missing, so a missing attribute is reported ahead of
    // an extra one.
    for (int i = 0; i < count; ++i) {
        if (Kel_TupleHeadingFind(h, names[i]) == Kel_TupleHeadingEnd(h)) {
            Tcl_Obj *text = Tcl_NewStringObj("extra attribute ", -1);
            Kel_AppendQuoted(text, names[i]);
            return text;
        }
    }
    // For a heading (a b), the names a, b, b end here: nothing is missing and nothing is extra.
    return nullptr;
}

Tcl_Obj *Kel_AttributeTypesDiffer(const Kel_Attribute *a1, const Kel_Attribute *a2) noexcept {
    Tcl_Obj *text = Tcl_NewStringObj("attribute ", -1);
    Kel_AppendQuoted(text, a1->name);
    Tcl_AppendStringsToObj(text, " of type ", a1->typeName, " in the first relation and ",
                           static_cast<char *>(nullptr));
    // The second name is written only when it differs, giving for example: attribute "a" of type
    // int in the first relation and "b" of type string in the second.
    if (std::strcmp(a1->name, a2->name) != 0) {
        Kel_AppendQuoted(text, a2->name);
        Tcl_AppendToObj(text, " of type ", -1);
    }
    Tcl_AppendStringsToObj(text, a2->typeName, " in the second", static_cast<char *>(nullptr));
    return text;
}

/* "attribute "a" of type int is not in the <which> relation". */
static Tcl_Obj *absentText(const Kel_Attribute *a, const char *which) noexcept {
    Tcl_Obj *text = Tcl_NewStringObj("attribute ", -1);
    Kel_AppendQuoted(text, a->name);
    Tcl_AppendStringsToObj(text, " of type ", a->typeName, " is not in the ", which, " relation",
                           static_cast<char *>(nullptr));
    return text;
}

Tcl_Obj *Kel_TupleHeadingDifference(const Kel_TupleHeading *h1,
                                    const Kel_TupleHeading *h2) noexcept {
    for (Kel_Attribute **it = Kel_TupleHeadingBegin(h1); it != Kel_TupleHeadingEnd(h1); ++it) {
        Kel_Attribute **other = Kel_TupleHeadingFind(h2, (*it)->name);
        if (other == Kel_TupleHeadingEnd(h2)) return absentText(*it, "second");
        // The name is in both headings here, so the difference lies in the type.
        if (!Kel_AttributeEqual(*it, *other)) return Kel_AttributeTypesDiffer(*it, *other);
    }
    // Shared names have already had their types compared, so this pass only looks for names that
    // h1 lacks.
    for (Kel_Attribute **it = Kel_TupleHeadingBegin(h2); it != Kel_TupleHeadingEnd(h2); ++it) {
        if (Kel_TupleHeadingFind(h1, (*it)->name) == Kel_TupleHeadingEnd(h1)) {
            return absentText(*it, "first");
        }
    }
    return nullptr;
}
