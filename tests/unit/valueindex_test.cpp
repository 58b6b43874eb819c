/*
 * valueindex_test.cpp -- Units for the cached indexes of relation values:
 * after every random change in place (push back, erase at either end or
 * inside, erase a range, update, insert at an offset, clear) the index
 * agrees with the relation (Kel_ValueIndexVerify) and a probe finds exactly
 * the offsets a walk finds, ascending; the memory the index takes and gives
 * back; copies start without it.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kel_relation.h"
#include "kel_tupleobj.h"
#include "kel_unit.h"
#include "kel_valueindex.h"

namespace {

/* A stored-to-be tuple {a A b B} over h, with b spelled as given. */
Kel_Tuple *tupleAB(Kel_TupleHeading *h, int a, const std::string &b) {
    Kel_Tuple *t = Kel_TupleNew(h);
    t->values[0] = Tcl_NewIntObj(a);
    Tcl_IncrRefCount(t->values[0]);
    t->values[1] = Tcl_NewStringObj(b.c_str(), -1);
    Tcl_IncrRefCount(t->values[1]);
    return t;
}

/* b spelled several ways that the int type reads as the same number. */
std::string spelling(std::mt19937 &rng, int b) {
    switch (rng() % 3) {
        case 0:
            return " " + std::to_string(b);
        case 1:
            return "0x" + [&] {
                char text[16];
                std::snprintf(text, sizeof text, "%x", b);
                return std::string(text);
            }();
        default:
            return std::to_string(b);
    }
}

/* Offsets of r's tuples whose b is the number key, by a walk. */
std::vector<int> walk(Kel_Relation *r, int key) {
    std::vector<int> out;
    int i = 0;
    for (Kel_Tuple **it = Kel_RelationBegin(r); it != Kel_RelationEnd(r); ++it, ++i) {
        int b;
        EXPECT_EQ(Tcl_GetIntFromObj(nullptr, (*it)->values[1], &b), TCL_OK);
        if (b == key) out.push_back(i);
    }
    return out;
}

/* Offsets found through the handle for the number key. */
std::vector<int> probe(Kel_Relation *r, const Kel_ValueIndexHandle *handle, int key,
                       Kel_IntVector *attrs) {
    Kel_Tuple *t = tupleAB(r->heading, 0, std::to_string(key));
    Kel_IntVector *found = Kel_IntVectorNewEmpty(4);
    Kel_ValueIndexMatches(r, handle, t, attrs, found);
    std::vector<int> out(Kel_IntVectorBegin(found), Kel_IntVectorEnd(found));
    Kel_IntVectorDelete(found);
    Kel_TupleDelete(t);
    return out;
}

TEST(ValueIndex, followsEveryChangeInPlace) {
    std::mt19937 rng(23);
    Kel_TupleHeading *h = kelUnitHeading("a int b int");
    Kel_Relation *r = Kel_RelationNew(h);
    Kel_RelationReference(r);
    int nextA = 0;
    for (; nextA < 600; ++nextA) {
        ASSERT_TRUE(Kel_RelationPushBack(r, tupleAB(h, nextA, spelling(rng, nextA % 37)), nullptr));
    }
    Kel_IntVector *attrs = Kel_IntVectorNew(1, 1);
    Kel_ValueIndexHandle handle;
    ASSERT_TRUE(Kel_ValueIndexFind(r, attrs, 1, &handle));
    ASSERT_NE(handle.cached, nullptr);
    for (int step = 0; step < 400; ++step) {
        int card = Kel_RelationCardinality(r);
        switch (rng() % 7) {
            case 0:
                (void)Kel_RelationPushBack(r, tupleAB(h, nextA++, spelling(rng, rng() % 40)),
                                           nullptr);
                break;
            case 1:
                if (card > 0)
                    Kel_RelationEraseAt(r, static_cast<int>(rng() % 3 == 0 ? 0 : rng() % card));
                break;
            case 2:
                if (card > 0) Kel_RelationEraseAt(r, card - 1);
                break;
            case 3:
                if (card > 4) {
                    Kel_Tuple **first = Kel_RelationBegin(r) + rng() % (card - 4);
                    Kel_RelationErase(r, first, first + 1 + rng() % 3);
                }
                break;
            case 4:
                if (card > 0) {
                    Kel_Tuple **at = Kel_RelationBegin(r) + rng() % card;
                    (void)Kel_RelationUpdate(r, at, tupleAB(h, nextA++, spelling(rng, rng() % 40)),
                                             nullptr);
                }
                break;
            case 5:
                (void)Kel_RelationInsertAt(r, static_cast<int>(rng() % (card + 1)),
                                           tupleAB(h, nextA++, spelling(rng, rng() % 40)));
                break;
            case 6:
                if (rng() % 40 == 0) Kel_RelationClear(r); /* drops the cached index */
                break;
        }
        ASSERT_TRUE(Kel_RelationVerify(r)) << "step " << step;
        ASSERT_TRUE(Kel_ValueIndexVerify(r)) << "step " << step;
        if (!Kel_ValueIndexFind(r, attrs, 1, &handle)) {
            ASSERT_LT(Kel_RelationCardinality(r), kelValueIndexMinTuples);
            continue;
        }
        int key = static_cast<int>(rng() % 42);
        ASSERT_EQ(probe(r, &handle, key, attrs), walk(r, key)) << "step " << step << " key " << key;
    }
    Kel_IntVectorDelete(attrs);
    Kel_RelationUnreference(r);
}

TEST(ValueIndex, memoryIsCountedAndGivenBack) {
    size_t before = Kel_ValueIndexTotalBytes();
    Kel_TupleHeading *h = kelUnitHeading("a int b int");
    Kel_Relation *r = Kel_RelationNew(h);
    Kel_RelationReference(r);
    const int n = 20000;
    for (int a = 0; a < n; ++a) {
        ASSERT_TRUE(Kel_RelationPushBack(r, tupleAB(h, a, std::to_string(a / 20)), nullptr));
    }
    Kel_IntVector *attrs = Kel_IntVectorNew(1, 1);
    Kel_ValueIndexHandle handle;
    ASSERT_TRUE(Kel_ValueIndexFind(r, attrs, 1, &handle));
    size_t bytes = Kel_ValueIndexBytes(r);
    /* 12 bytes a tuple, 16 a distinct key at most (n / 20 keys). */
    EXPECT_LE(bytes, size_t{12} * n + size_t{16} * 2 * (n / 20) + 256);
    EXPECT_EQ(Kel_ValueIndexTotalBytes(), before + bytes);
    /* A copy holds the same tuples but no index. */
    Kel_Relation *copy = Kel_RelationShallowCopy(r);
    EXPECT_EQ(copy->valueIndexes, nullptr);
    Kel_RelationDelete(copy);
    Kel_IntVectorDelete(attrs);
    Kel_RelationUnreference(r);
    EXPECT_EQ(Kel_ValueIndexTotalBytes(), before);
}

TEST(ValueIndex, smallRelationsAndUnindexableAttributesWalk) {
    Kel_TupleHeading *h = kelUnitHeading("a int b int");
    Kel_Relation *r = Kel_RelationNew(h);
    Kel_RelationReference(r);
    for (int a = 0; a < kelValueIndexMinTuples - 1; ++a) {
        ASSERT_TRUE(Kel_RelationPushBack(r, tupleAB(h, a, "1"), nullptr));
    }
    Kel_IntVector *attrs = Kel_IntVectorNew(1, 1);
    Kel_ValueIndexHandle handle;
    EXPECT_FALSE(Kel_ValueIndexFind(r, attrs, 1, &handle));
    ASSERT_TRUE(Kel_RelationPushBack(r, tupleAB(h, -1, "1"), nullptr));
    EXPECT_FALSE(Kel_ValueIndexFind(r, attrs, 0, &handle)); /* not built unless allowed */
    EXPECT_TRUE(Kel_ValueIndexFind(r, attrs, 1, &handle));
    Kel_IntVectorDelete(attrs);
    Kel_RelationUnreference(r);
}

}  // namespace
