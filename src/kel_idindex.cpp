/*
 * kel_idindex.cpp -- Flat key indexes of stored tuples (identifier indexes
 * and referring-key counts).
 */
#include "kel_idindex.h"

#include <cstdint>

#include "kel_utils.h"

// Keeps tuple pointers in one circular block of slots, probed one by one from a home slot that the
// hash selects. Lookups and removals walk until they meet a free slot and have no other bound, so
// inserting reserves room first and at least one slot stays free. Growing moves slots by their
// stored hashes without reading tuple values, whereas finding, counting and unique inserts compare
// values once the hashes agree. Hashes passed in must therefore be computed the same way
// throughout an index's life.
static unsigned int homeSlot(const Kel_IdIndex *index, unsigned int hash) noexcept;
static unsigned int nextSlot(const Kel_IdIndex *index, unsigned int at) noexcept;
static void growTo(Kel_IdIndex *index, int log2) noexcept;
static int keyEqual(const Kel_IdSlot *slot, unsigned int hash, Kel_Tuple *probe,
                    const Kel_IntVector *probeAttrs, const Kel_IntVector *attrs) noexcept;

/* Fewest slots (2^4) and most (2^30 slots of 16 bytes) an index takes. */
constexpr int minLog2 = 4;
constexpr int maxLog2 = 30;
static_assert(sizeof(Kel_IdSlot) == 16, "a hash and a pointer");

void Kel_IdIndexInit(Kel_IdIndex *index) noexcept {
    index->slots = nullptr;
    index->slotCount = 0;
    // A shift of 32 gives home slot 0 for every hash; callers check used or slotCount before they
    // touch the null block.
    index->shift = 32;
    index->used = 0;
}

void Kel_IdIndexFree(Kel_IdIndex *index) noexcept {
    Kel_Free(index->slots);
    Kel_IdIndexInit(index);
}

static unsigned int homeSlot(const Kel_IdIndex *index, unsigned int hash) noexcept {
    // The product wraps to 32 bits and its top bits become the slot: with 16 slots the shift is 28
    // and hash 1 lands in slot 9. Widening to 64 bits keeps a shift by 32 defined.
    return static_cast<unsigned int>(static_cast<uint64_t>(hash * 0x9e3779b1u) >> index->shift);
}

static unsigned int nextSlot(const Kel_IdIndex *index, unsigned int at) noexcept {
    return (at + 1) & static_cast<unsigned int>(index->slotCount - 1);
}

static void growTo(Kel_IdIndex *index, int log2) noexcept {
    int slotCount = 1 << log2;
    auto *slots =
        static_cast<Kel_IdSlot *>(Kel_Alloc(sizeof(Kel_IdSlot) * static_cast<size_t>(slotCount)));
    for (int i = 0; i < slotCount; ++i) {
        slots[i].hash = 0;
        slots[i].tuple = nullptr;
    }
    Kel_IdIndex grown = {slots, slotCount, 32 - log2, index->used};
    // The walk starts at slot 0, not at the start of a run, so equal keys in a run that wraps past
    // the end may change their relative order.
    for (int i = 0; i < index->slotCount; ++i) {
        const Kel_IdSlot &old = index->slots[i];
        if (old.tuple == nullptr) continue;
        unsigned int at = homeSlot(&grown, old.hash);
        while (grown.slots[at].tuple != nullptr) at = nextSlot(&grown, at);
        grown.slots[at] = old;
    }
    Kel_Free(index->slots);
    *index = grown;
}

void Kel_IdIndexReserve(Kel_IdIndex *index, int count) noexcept {
    // Doubled in 64 bits, since a large count would overflow an int. Eight keys fit 16 slots; a
    // ninth wants 18 and takes 32.
    int64_t wanted = int64_t{count} * 2;
    if (wanted <= index->slotCount) return;
    int log2 = minLog2;
    while ((int64_t{1} << log2) < wanted && log2 < maxLog2) ++log2;
    // Can only fail at the largest size, where the table may fill past half but must keep one slot
    // free to end the probes.
    if (count >= (1 << log2)) {
        Tcl_Panic("Kel_IdIndexReserve: more than %d keys", (1 << log2) - 1);
    }
    if ((1 << log2) > index->slotCount) growTo(index, log2);
}

static int keyEqual(const Kel_IdSlot *slot, unsigned int hash, Kel_Tuple *probe,
                    const Kel_IntVector *probeAttrs, const Kel_IntVector *attrs) noexcept {
    return slot->hash == hash && ((slot->tuple == probe && probeAttrs == attrs) ||
                                  Kel_TupleAttrEqual(probe, probeAttrs, slot->tuple, attrs));
}

Kel_Tuple *Kel_IdIndexFind(const Kel_IdIndex *index, unsigned int hash, Kel_Tuple *probe,
                           const Kel_IntVector *probeAttrs, const Kel_IntVector *attrs) noexcept {
    if (index->used == 0) return nullptr;
    for (unsigned int at = homeSlot(index, hash);; at = nextSlot(index, at)) {
        const Kel_IdSlot *slot = &index->slots[at];
        if (slot->tuple == nullptr) return nullptr;
        if (keyEqual(slot, hash, probe, probeAttrs, attrs)) return slot->tuple;
    }
}

int Kel_IdIndexCount(const Kel_IdIndex *index, unsigned int hash, Kel_Tuple *probe,
                     const Kel_IntVector *probeAttrs, const Kel_IntVector *attrs) noexcept {
    if (index->used == 0) return 0;
    int count = 0;
    // Equal keys need not be adjacent, as runs of different home slots merge, so counting goes on
    // to the free slot.
    for (unsigned int at = homeSlot(index, hash);; at = nextSlot(index, at)) {
        const Kel_IdSlot *slot = &index->slots[at];
        if (slot->tuple == nullptr) return count;
        if (keyEqual(slot, hash, probe, probeAttrs, attrs)) ++count;
    }
}

Kel_Tuple *Kel_IdIndexInsert(Kel_IdIndex *index, unsigned int hash, Kel_Tuple *tuple,
                             const Kel_IntVector *attrs, int unique) noexcept {
    // Must precede the probe, because growing replaces the block and changes home slots. It may
    // grow even when a duplicate is then found.
    Kel_IdIndexReserve(index, index->used + 1);
    unsigned int at = homeSlot(index, hash);
    for (;; at = nextSlot(index, at)) {
        Kel_IdSlot *slot = &index->slots[at];
        if (slot->tuple == nullptr) break;
        if (unique && slot->hash == hash && Kel_TupleAttrEqual(tuple, attrs, slot->tuple, attrs)) {
            return slot->tuple;
        }
    }
    index->slots[at].hash = hash;
    index->slots[at].tuple = tuple;
    ++index->used;
    return nullptr;
}

void Kel_IdIndexRemove(Kel_IdIndex *index, unsigned int hash, Kel_Tuple *tuple) noexcept {
    if (index->slotCount == 0) Tcl_Panic("%s: tuple not in the index", __func__);
    unsigned int hole = homeSlot(index, hash);
    for (;; hole = nextSlot(index, hole)) {
        const Kel_IdSlot *slot = &index->slots[hole];
        if (slot->tuple == nullptr) Tcl_Panic("%s: tuple not in the index", __func__);
        if (slot->tuple == tuple) break;
    }
    /* Move back each later slot of the run whose home is not within the
     * cyclic range (hole, at], so every remaining key stays reachable. */
    for (unsigned int at = nextSlot(index, hole);; at = nextSlot(index, at)) {
        Kel_IdSlot *next = &index->slots[at];
        if (next->tuple == nullptr) break;
        unsigned int home = homeSlot(index, next->hash);
        // The second form handles a range that wraps. With 16 slots, hole 14 and at 1, homes 15, 0
        // and 1 stay, while home 14 moves back into the hole.
        bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
        if (!stays) {
            index->slots[hole] = *next;
            hole = at;
        }
    }
    index->slots[hole].hash = 0;
    index->slots[hole].tuple = nullptr;
    --index->used;
}

void Kel_IdIndexRemoveMany(Kel_IdIndex *index, int count, const unsigned int *hashes,
                           Kel_Tuple *const *tuples) noexcept {
    if (count <= 0) return;
    if (index->slotCount == 0) Tcl_Panic("%s: tuple not in the index", __func__);
    /* A counting sort by the top bits of the home slot: buckets of a few
     * hundred slots, whose removals then fall on lines already in cache. */
    int log2 = 32 - index->shift;
    // With 2^20 slots this gives 4096 buckets of 256 slots; with 2^12 or fewer, each slot is its
    // own bucket.
    int bucketLog2 = log2 < 12 ? log2 : 12;
    int bucketCount = 1 << bucketLog2;
    int drop = log2 - bucketLog2;
    auto *starts =
        static_cast<int *>(Kel_Alloc(sizeof(int) * static_cast<size_t>(bucketCount + 1)));
    auto *order = static_cast<int *>(Kel_Alloc(sizeof(int) * static_cast<size_t>(count)));
    for (int b = 0; b <= bucketCount; ++b) starts[b] = 0;
    // Counts go one place up, so that the running sum leaves each bucket's first position: counts
    // 2 and 3 become starts 0, 2, 5.
    for (int i = 0; i < count; ++i) ++starts[(homeSlot(index, hashes[i]) >> drop) + 1];
    for (int b = 0; b < bucketCount; ++b) starts[b + 1] += starts[b];
    for (int i = 0; i < count; ++i) order[starts[homeSlot(index, hashes[i]) >> drop]++] = i;
    // Removals shift slots but never resize the block, so the home slots sorted by remain valid
    // throughout.
    for (int i = 0; i < count; ++i) Kel_IdIndexRemove(index, hashes[order[i]], tuples[order[i]]);
    Kel_Free(order);
    Kel_Free(starts);
}

void Kel_IdIndexPrefetch(const Kel_IdIndex *index, unsigned int hash) noexcept {
    if (index->slotCount != 0) __builtin_prefetch(&index->slots[homeSlot(index, hash)]);
}
