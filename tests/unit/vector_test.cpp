// vector_test.cpp -- Integer and pointer vectors: growth, bounds panics,
// set operations and the index complement.
#include <gtest/gtest.h>

#include <vector>

#include "kel_unit.h"
#include "kel_vector.h"

namespace {

// Copies the half-open range from Begin to End into a std::vector, so EXPECT_EQ can compare whole
// contents and print both sides on failure. The copy stays valid when v later grows or is deleted.
std::vector<int> contents(const Kel_IntVector *v) {
    return std::vector<int>(Kel_IntVectorBegin(v), Kel_IntVectorEnd(v));
}

// Builds a vector holding values in order, duplicates included. The caller owns the result and
// must pass it to Kel_IntVectorDelete. An empty list goes through Kel_IntVectorNewEmpty(0).
Kel_IntVector *makeInts(const std::vector<int> &values) {
    Kel_IntVector *v = Kel_IntVectorNewEmpty(static_cast<int>(values.size()));
    for (int x : values) Kel_IntVectorPushBack(v, x);
    return v;
}

TEST(IntVector, GrowthRuleFromEmpty) {
    // Capacities after each append that finds the vector full: 0 -> 1 -> 2 -> 4 -> 7 -> 11 -> 17.
    Kel_IntVector *v = Kel_IntVectorNewEmpty(0);
    // Entry i is the capacity after push i + 1; a repeated number means the push fitted without
    // growth. The steps match old + old / 2 + 1 in integer arithmetic: 4 + 2 + 1 = 7, 7 + 3 + 1 =
    // 11, 11 + 5 + 1 = 17.
    const std::vector<int> expectedCapacity = {1, 2, 4, 4, 7, 7, 7, 11, 11, 11, 11, 17};
    for (size_t i = 0; i < expectedCapacity.size(); ++i) {
        Kel_IntVectorPushBack(v, static_cast<int>(i) * 10);
        EXPECT_EQ(Kel_IntVectorSize(v), static_cast<int>(i) + 1);
        EXPECT_EQ(Kel_IntVectorCapacity(v), expectedCapacity[i]) << "after push " << i;
    }
    // Reads the values back after several growths, to show that moving to a larger block keeps
    // contents and order.
    for (int i = 0; i < Kel_IntVectorSize(v); ++i) EXPECT_EQ(Kel_IntVectorFetch(v, i), i * 10);
    Kel_IntVectorDelete(v);
}

TEST(IntVector, ThreeAppendsToEmptyGiveCapacityFour) {
    Kel_IntVector *v = Kel_IntVectorNewEmpty(0);
    for (int x : {5, 6, 7}) Kel_IntVectorPushBack(v, x);
    EXPECT_EQ(Kel_IntVectorCapacity(v), 4);
    EXPECT_EQ(contents(v), (std::vector<int>{5, 6, 7}));
    Kel_IntVectorDelete(v);
}

TEST(IntVector, NewDupFillSwapFind) {
    Kel_IntVector *v = Kel_IntVectorNew(4, -1);
    EXPECT_EQ(contents(v), (std::vector<int>{-1, -1, -1, -1}));
    EXPECT_EQ(Kel_IntVectorCapacity(v), 4);
    // Overwrites the existing four elements, counting up from 3; the size does not change.
    Kel_IntVectorFillConsecutive(v, 3);
    EXPECT_EQ(contents(v), (std::vector<int>{3, 4, 5, 6}));
    // The swap turns 3 4 5 6 into 6 4 5 3, then the store replaces the 4 with 9.
    Kel_IntVectorSwap(v, 0, 3);
    Kel_IntVectorStore(v, 1, 9);
    EXPECT_EQ(contents(v), (std::vector<int>{6, 9, 5, 3}));

    Kel_IntVectorPushBack(v, 1);  // capacity 4 -> 7
    Kel_IntVector *dup = Kel_IntVectorDup(v);
    EXPECT_EQ(contents(dup), contents(v));
    // The copy is sized to the five elements in use, not to the source's capacity of 7.
    EXPECT_EQ(Kel_IntVectorCapacity(dup), Kel_IntVectorSize(v));
    EXPECT_TRUE(Kel_IntVectorEqual(v, dup));
    // Changes only the last element, so the sizes still match and Equal has to compare through to
    // the end to see the difference.
    Kel_IntVectorStore(dup, 4, 2);
    EXPECT_FALSE(Kel_IntVectorEqual(v, dup));
    EXPECT_EQ(Kel_IntVectorFetch(v, 4), 1) << "the copy must not share the block";

    int *pos = Kel_IntVectorFind(v, 5);
    // Find reports a miss by returning End, and OffsetOf panics on End, so the test must stop here
    // if the value is missing.
    ASSERT_NE(pos, Kel_IntVectorEnd(v));
    EXPECT_EQ(Kel_IntVectorOffsetOf(v, pos), 2);
    EXPECT_EQ(Kel_IntVectorFind(v, 42), Kel_IntVectorEnd(v));
    Kel_IntVectorDelete(v);
    Kel_IntVectorDelete(dup);
    Kel_IntVectorDelete(nullptr);  // allowed
}

TEST(IntVector, EqualComparesSizeAndOrder) {
    // The expected result is compared as an int, so Equal must return exactly 1 or 0, not just
    // some nonzero value.
    struct Case {
        std::vector<int> a, b;
        int equal;
    } cases[] = {
        {{}, {}, 1}, {{1, 2}, {1, 2}, 1}, {{1, 2}, {2, 1}, 0}, {{1}, {1, 1}, 0}, {{}, {0}, 0},
    };
    for (const Case &c : cases) {
        Kel_IntVector *a = makeInts(c.a);
        Kel_IntVector *b = makeInts(c.b);
        EXPECT_EQ(Kel_IntVectorEqual(a, b), c.equal);
        Kel_IntVectorDelete(a);
        Kel_IntVectorDelete(b);
    }
}

// SetAdd appends only a value that is not yet present and returns 1 if it did, 0 if the vector was
// left alone. The new value goes at the end: 4 2 becomes 4 2 7, unsorted.
TEST(IntVector, SetAddAndSubsetOf) {
    Kel_IntVector *v = makeInts({4, 2});
    EXPECT_EQ(Kel_IntVectorSetAdd(v, 2), 0);
    EXPECT_EQ(contents(v), (std::vector<int>{4, 2}));
    EXPECT_EQ(Kel_IntVectorSetAdd(v, 7), 1);
    EXPECT_EQ(contents(v), (std::vector<int>{4, 2, 7}));
    Kel_IntVectorDelete(v);

    // Order and repeats do not count: {1, 1} is a subset of {1}, and {2, 1} of {1, 2, 3}. The
    // empty vector is a subset even of another empty one.
    struct Case {
        std::vector<int> a, b;
        int subset;
    } cases[] = {
        {{}, {}, 1},  {{}, {3}, 1},           {{1, 1}, {1}, 1},
        {{1}, {}, 0}, {{2, 1}, {1, 2, 3}, 1}, {{1, 4}, {1, 2, 3}, 0},
    };
    for (const Case &c : cases) {
        Kel_IntVector *a = makeInts(c.a);
        Kel_IntVector *b = makeInts(c.b);
        EXPECT_EQ(Kel_IntVectorSubsetOf(a, b), c.subset);
        Kel_IntVectorDelete(a);
        Kel_IntVectorDelete(b);
    }
}

TEST(IntVector, SortHandlesExtremes) {
    // The extremes would break a comparison done by subtraction, since INT32_MIN - 3 overflows an
    // int. The two 3s check that sorting keeps duplicates.
    Kel_IntVector *v = makeInts({3, INT32_MIN, 0, INT32_MAX, -5, 3});
    Kel_IntVectorSort(v);
    EXPECT_EQ(contents(v), (std::vector<int>{INT32_MIN, -5, 0, 3, 3, INT32_MAX}));
    Kel_IntVectorDelete(v);
}

// The complement is the ascending list of offsets in 0 to n - 1 that the source lacks: {3, 0} with
// n = 5 gives 1 2 4. As n itself is excluded, {4} with n = 5 is the highest offset possible.
TEST(IntVector, IndexComplement) {
    struct Case {
        std::vector<int> source;
        int n;
        std::vector<int> complement, sortedSource;
    } cases[] = {
        {{3, 0}, 5, {1, 2, 4}, {0, 3}}, {{}, 4, {0, 1, 2, 3}, {}}, {{2, 0, 1}, 3, {}, {0, 1, 2}},
        {{4}, 5, {0, 1, 2, 3}, {4}},    {{}, 0, {}, {}},
    };
    for (const Case &c : cases) {
        Kel_IntVector *v = makeInts(c.source);
        // The result is a separate vector that the caller must delete, while the call also
        // reorders v itself. Callers that need the source's original order must copy it first.
        Kel_IntVector *r = Kel_IntVectorIndexComplement(v, c.n);
        EXPECT_EQ(contents(r), c.complement);
        EXPECT_EQ(contents(v), c.sortedSource) << "the source is left sorted";
        Kel_IntVectorDelete(r);
        Kel_IntVectorDelete(v);
    }
}

using IntVectorDeathTest = ::testing::Test;

// EXPECT_DEATH runs its statement in a child process, so v is still intact here after each panic
// and has to be deleted at the end.
TEST(IntVectorDeathTest, BoundsPanics) {
    Kel_IntVector *v = Kel_IntVectorNew(2, 0);
    EXPECT_DEATH(Kel_IntVectorFetch(v, 2),
                 "Kel_IntVectorFetch: out of bounds access at offset \"2\"");
    // The expected text names Fetch because Swap's bounds check reports under that name.
    EXPECT_DEATH(Kel_IntVectorSwap(v, 0, 5),
                 "Kel_IntVectorFetch: out of bounds access at offset \"5\"");
    EXPECT_DEATH(Kel_IntVectorStore(v, 3, 1),
                 "Kel_IntVectorStore: out of bounds access at offset \"3\"");
    // End is not the position of an element, so OffsetOf rejects it; a Find result has to be
    // compared with End first.
    EXPECT_DEATH(Kel_IntVectorOffsetOf(v, Kel_IntVectorEnd(v)),
                 "Kel_IntVectorOffsetOf: out of bounds access");
    Kel_IntVectorDelete(v);
}

TEST(PtrVector, NewReserveAndGrowth) {
    Kel_PtrVector *v = Kel_PtrVectorNew(3);
    EXPECT_EQ(Kel_PtrVectorSize(v), 0);
    EXPECT_EQ(Kel_PtrVectorCapacity(v), 3);
    // Walks the raw block up to endStorage, because the size is 0 and there are no elements to
    // fetch yet.
    for (void **p = v->start; p < v->endStorage; ++p) EXPECT_EQ(*p, nullptr) << "block zero-filled";
    Kel_PtrVectorReserve(v, 2);
    EXPECT_EQ(Kel_PtrVectorCapacity(v), 3) << "reserve never shrinks";
    Kel_PtrVectorReserve(v, 10);
    EXPECT_EQ(Kel_PtrVectorCapacity(v), 10) << "reserve sets exactly the size asked for";
    Kel_PtrVectorDelete(v);

    // Only the addresses are used, the ints are never read. They live on the stack, so the vector
    // must not free what its pointers refer to.
    int items[8];
    v = Kel_PtrVectorNew(0);
    const int expectedCapacity[] = {1, 2, 4, 4, 7, 7, 7, 11};
    for (int i = 0; i < 8; ++i) {
        Kel_PtrVectorPushBack(v, &items[i]);
        EXPECT_EQ(Kel_PtrVectorCapacity(v), expectedCapacity[i]);
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Kel_PtrVectorFetch(v, i), &items[i]);
    Kel_PtrVectorDelete(v);
}

TEST(PtrVector, FrontIsTheLastPushed) {
    int a, b, c;
    Kel_PtrVector *v = Kel_PtrVectorNew(0);
    Kel_PtrVectorPushBack(v, &a);
    Kel_PtrVectorPushBack(v, &b);
    Kel_PtrVectorPushBack(v, &c);
    EXPECT_EQ(Kel_PtrVectorBack(v), &c);
    Kel_PtrVectorPopBack(v);
    EXPECT_EQ(Kel_PtrVectorBack(v), &b);
    EXPECT_EQ(Kel_PtrVectorSize(v), 2);
    Kel_PtrVectorDelete(v);
}

TEST(PtrVector, EraseFindSetAdd) {
    int items[5];
    // Room for five means the pushes and the later SetAdd, which brings the size from 3 to 4,
    // never need a larger block, so begin stays valid through the erases.
    Kel_PtrVector *v = Kel_PtrVectorNew(5);
    for (int &item : items) Kel_PtrVectorPushBack(v, &item);

    void **begin = Kel_PtrVectorBegin(v);
    EXPECT_EQ(Kel_PtrVectorErase(v, begin + 2, begin + 2), begin + 2)
        << "empty range removes nothing";
    EXPECT_EQ(Kel_PtrVectorSize(v), 5);
    EXPECT_EQ(Kel_PtrVectorErase(v, Kel_PtrVectorEnd(v), Kel_PtrVectorEnd(v)), Kel_PtrVectorEnd(v));

    // The range is half-open: items 1 and 2 go, items 3 and 4 move down. The returned position is
    // the slot where the first survivor after the gap, item 3, now sits.
    EXPECT_EQ(Kel_PtrVectorErase(v, begin + 1, begin + 3), begin + 1);
    ASSERT_EQ(Kel_PtrVectorSize(v), 3);
    EXPECT_EQ(Kel_PtrVectorFetch(v, 0), &items[0]);
    EXPECT_EQ(Kel_PtrVectorFetch(v, 1), &items[3]);
    EXPECT_EQ(Kel_PtrVectorFetch(v, 2), &items[4]);

    EXPECT_EQ(Kel_PtrVectorFind(v, &items[1]), Kel_PtrVectorEnd(v));
    EXPECT_EQ(Kel_PtrVectorFind(v, &items[4]), Kel_PtrVectorBegin(v) + 2);
    EXPECT_EQ(Kel_PtrVectorSetAdd(v, &items[3]), 0);
    EXPECT_EQ(Kel_PtrVectorSize(v), 3);
    EXPECT_EQ(Kel_PtrVectorSetAdd(v, &items[1]), 1);
    EXPECT_EQ(Kel_PtrVectorBack(v), &items[1]);

    Kel_PtrVectorErase(v, Kel_PtrVectorBegin(v), Kel_PtrVectorEnd(v));
    EXPECT_EQ(Kel_PtrVectorSize(v), 0);
    Kel_PtrVectorDelete(v);
    Kel_PtrVectorDelete(nullptr);  // allowed
}

using PtrVectorDeathTest = ::testing::Test;

TEST(PtrVectorDeathTest, BoundsPanics) {
    int a;
    Kel_PtrVector *v = Kel_PtrVectorNew(4);
    EXPECT_DEATH(Kel_PtrVectorBack(v), "Kel_PtrVectorBack: access to empty vector");
    EXPECT_DEATH(Kel_PtrVectorPopBack(v), "Kel_PtrVectorPopBack: access to empty vector");
    Kel_PtrVectorPushBack(v, &a);
    // Bounds follow the size, not the capacity: offset 1 lies inside the block of four but past
    // the single element.
    EXPECT_DEATH(Kel_PtrVectorFetch(v, 1),
                 "Kel_PtrVectorFetch: out of bounds access at offset \"1\"");
    void **begin = Kel_PtrVectorBegin(v);
    // End is begin + 1 here, so the start of the range is already outside and its offset, 2, is
    // reported. In the next case the start is valid and the end of the range, 3, is the one named.
    EXPECT_DEATH(Kel_PtrVectorErase(v, begin + 2, begin + 3),
                 "Kel_PtrVectorErase: out of bounds access at offset \"2\"");
    EXPECT_DEATH(Kel_PtrVectorErase(v, begin, begin + 3),
                 "Kel_PtrVectorErase: out of bounds access at offset \"3\"");
    Kel_PtrVectorDelete(v);
}

}  // namespace
