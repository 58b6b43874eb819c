// joinmap_test.cpp -- Join maps: attribute pair refusal, sorting, unmatched
// vectors and tuple match queries.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "kel_joinmap.h"
#include "kel_unit.h"

namespace {

// Copies the elements out so that a whole vector can be compared with a literal in one
// expectation. The argument stays the caller's to delete.
std::vector<int> contents(const Kel_IntVector *v) {
    return std::vector<int>(Kel_IntVectorBegin(v), Kel_IntVectorEnd(v));
}

// Reads the pairs in their stored order, so a comparison against the result also checks what a
// sort did to the map.
std::vector<std::pair<int, int>> attrPairs(Kel_JoinMap *map) {
    std::vector<std::pair<int, int>> out;
    for (Kel_JoinMapElement *e = Kel_JoinMapAttrBegin(map); e < Kel_JoinMapAttrEnd(map); ++e) {
        out.emplace_back(e->m[0], e->m[1]);
    }
    return out;
}

TEST(JoinMap, AddAttrMappingRefusesRepeats) {
    struct Case {
        std::pair<int, int> first, second;
        int result;
    } cases[] = {
        {{0, 1}, {0, 2}, 1},  // first index repeated
        {{0, 1}, {2, 1}, 2},  // second index repeated
        {{0, 1}, {1, 0}, 0},  // crossed, no repeat
        {{0, 1}, {0, 1}, 1},  // both repeated: the first column is tested first
    };
    for (const Case &c : cases) {
        Kel_JoinMap *map = Kel_JoinMapNew(0, 0);
        // A fresh map holds nothing to clash with, so the first pair must return 0; only the
        // second call is under test.
        EXPECT_EQ(Kel_JoinMapAddAttrMapping(map, c.first.first, c.first.second), 0);
        EXPECT_EQ(Kel_JoinMapAddAttrMapping(map, c.second.first, c.second.second), c.result);
        // A refused pair must not be stored: the size stays 1 for results 1 and 2, and reaches 2
        // only when the second pair is accepted.
        EXPECT_EQ(Kel_JoinMapAttrSize(map), c.result == 0 ? 2 : 1);
        Kel_JoinMapDelete(map);
    }
}

TEST(JoinMap, PairsGrowFromZeroCapacityAndSortByColumn) {
    Kel_JoinMap *map = Kel_JoinMapNew(0, 0);
    const std::pair<int, int> pairs[] = {{4, 0}, {1, 3}, {3, 1}, {0, 4}, {2, 2}};
    for (auto p : pairs) ASSERT_EQ(Kel_JoinMapAddAttrMapping(map, p.first, p.second), 0);
    Kel_IntVector *col0 = Kel_JoinMapGetAttr(map, 0);
    EXPECT_EQ(contents(col0), (std::vector<int>{4, 1, 3, 0, 2}));
    Kel_IntVectorDelete(col0);

    Kel_IntVector *col1 = Kel_JoinMapGetAttr(map, 1);
    EXPECT_EQ(contents(col1), (std::vector<int>{0, 3, 1, 4, 2})) << "insertion order until sorted";
    Kel_IntVectorDelete(col1);

    // Each column holds 0 to 4 once, so either sort has a single right order and ties play no
    // part. Pairs must move whole: {0, 4}, added fourth, comes first here and last after the sort
    // on column 1.
    Kel_JoinMapSortAttr(map, 0);
    EXPECT_EQ(attrPairs(map),
              (std::vector<std::pair<int, int>>{{0, 4}, {1, 3}, {2, 2}, {3, 1}, {4, 0}}));
    Kel_JoinMapSortAttr(map, 1);
    EXPECT_EQ(attrPairs(map),
              (std::vector<std::pair<int, int>>{{4, 0}, {3, 1}, {2, 2}, {1, 3}, {0, 4}}));

    Kel_JoinMapAttrReserve(map, 50);
    // The pointer difference counts pairs, not bytes, so this is the capacity in elements.
    EXPECT_EQ(map->attrMap.endStorage - map->attrMap.start, 50);
    EXPECT_EQ(Kel_JoinMapAttrSize(map), 5) << "reserve keeps the pairs";
    Kel_JoinMapDelete(map);
}

TEST(JoinMap, GetAttrLeaksNothing) {
    Kel_JoinMap *map = Kel_JoinMapNew(2, 0);
    Kel_JoinMapAddAttrMapping(map, 1, 0);
    Kel_IntVector *v = Kel_JoinMapGetAttr(map, 0);
    EXPECT_EQ(contents(v), (std::vector<int>{1}));
    // The returned vector is separate from the map and is deleted on its own.
    Kel_IntVectorDelete(v);
    Kel_JoinMapDelete(map);
}

TEST(JoinMap, UnmatchedVectors) {
    Kel_JoinMap *map = Kel_JoinMapNew(2, 4);
    Kel_JoinMapAddAttrMapping(map, 2, 0);
    Kel_JoinMapAddTupleMapping(map, 5, 0);
    Kel_JoinMapAddTupleMapping(map, 6, 2);
    Kel_JoinMapAddTupleMapping(map, 7, 0);

    // The result starts as all ones over positions 0 to 2, and each position found in column 1
    // becomes 0. The mapped positions are 0, 2 and 0, so only position 1 stays set; the repeated 0
    // changes nothing.
    Kel_IntVector *tuples = Kel_JoinMapUnmatchedTuples(map, 1, 3);
    EXPECT_EQ(contents(tuples), (std::vector<int>{0, 1, 0}));
    // Attribute pairs are kept apart from tuple pairs: only attribute 2 is cleared, and the tuple
    // positions 5, 6 and 7 have no effect.
    Kel_IntVector *attrs = Kel_JoinMapUnmatchedAttrs(map, 0, 4);
    EXPECT_EQ(contents(attrs), (std::vector<int>{1, 1, 0, 1}));
    Kel_IntVectorDelete(tuples);
    Kel_IntVectorDelete(attrs);
    Kel_JoinMapDelete(map);
}

TEST(JoinMap, TupleMatchesAndCounts) {
    Kel_JoinMap *map = Kel_JoinMapNew(0, 0);
    const std::pair<int, int> pairs[] = {{0, 3}, {1, 2}, {0, 1}, {0, 3}, {2, 2}, {0, 2}};
    for (auto p : pairs) Kel_JoinMapAddTupleMapping(map, p.first, p.second);
    // Unlike attribute pairs, tuple pairs may repeat: {0, 3} is stored twice and counted twice.
    EXPECT_EQ(Kel_JoinMapTupleSize(map), 6);

    // The offset names the column searched for the position; the matches come from the other
    // column.
    struct Case {
        int offset, position;
        std::vector<int> matches;
    } cases[] = {
        {0, 0, {3, 1, 2}},  // each once, in order of first appearance
        {0, 1, {2}},
        {0, 9, {}},
        {1, 2, {1, 2, 0}},
    };
    for (const Case &c : cases) {
        Kel_IntVector *m = Kel_JoinMapTupleMatches(map, c.offset, c.position);
        EXPECT_EQ(contents(m), c.matches) << "offset " << c.offset << " position " << c.position;
        Kel_IntVectorDelete(m);
    }

    Kel_IntVector *counts = Kel_IntVectorNew(4, 1);  // not cleared by the count
    EXPECT_EQ(Kel_JoinMapCountTupleMatches(map, 1, counts), 6);
    // Column 1 holds position 1 once, 2 three times and 3 twice. Added to the initial ones, that
    // gives 1, 2, 4, 3, while the return value of 6 covers only the pairs counted.
    EXPECT_EQ(contents(counts), (std::vector<int>{1, 2, 4, 3}));
    Kel_IntVectorDelete(counts);
    Kel_JoinMapDelete(map);
}

using JoinMapDeathTest = ::testing::Test;

TEST(JoinMapDeathTest, IndexesBeyondTheVectorPanic) {
    Kel_JoinMap *map = Kel_JoinMapNew(1, 1);
    Kel_JoinMapAddTupleMapping(map, 0, 3);
    // Size 3 allows positions 0 to 2, so the mapped position 3 is the first one out of range.
    EXPECT_DEATH(Kel_JoinMapUnmatchedTuples(map, 1, 3),
                 "Kel_IntVectorStore: out of bounds access at offset \"3\"");
    Kel_IntVector *counts = Kel_IntVectorNew(2, 0);
    EXPECT_DEATH(Kel_JoinMapCountTupleMatches(map, 1, counts),
                 "iter->m\\[offset\\] < Kel_IntVectorSize\\(v\\)");
    EXPECT_DEATH(Kel_JoinMapGetAttr(map, 2), "offset < MAP_ELEMENT_COUNT");
    // Each death statement runs in a child process, so the map and the vector are still intact
    // here and must be deleted.
    Kel_IntVectorDelete(counts);
    Kel_JoinMapDelete(map);
}

}  // namespace
