/*
 * idindex_test.cpp -- Units for the flat key index: against a multiset
 * model over random inserts and removals (unique and repeating keys), with
 * every key's find and count checked after each step, and removal from
 * runs that wrap around the end of the slot block.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "kel_idindex.h"
#include "kel_tuple.h"
#include "kel_unit.h"

namespace {

class IdIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        heading = kelUnitHeading("k int v int");
        ASSERT_NE(heading, nullptr);
        Kel_TupleHeadingReference(heading);
        keyAttrs = Kel_IntVectorNew(1, 0);
        Kel_IdIndexInit(&index);
    }
    void TearDown() override {
        Kel_IdIndexFree(&index);
        for (Kel_Tuple *t : tuples) Kel_TupleUnreference(t);
        Kel_IntVectorDelete(keyAttrs);
        Kel_TupleHeadingUnreference(heading);
    }
    Kel_Tuple *make(int k, int v) {
        Kel_Tuple *t = Kel_TupleNew(heading);
        Tcl_Obj *values[2] = {Tcl_NewIntObj(k), Tcl_NewIntObj(v)};
        Kel_TupleCopyValues(values, values + 2, t->values);
        Kel_TupleReference(t);
        tuples.push_back(t);
        return t;
    }
    unsigned int hashOf(Kel_Tuple *t) { return Kel_TupleHashAttr(t, keyAttrs); }

    Kel_TupleHeading *heading = nullptr;
    Kel_IntVector *keyAttrs = nullptr;
    Kel_IdIndex index;
    std::vector<Kel_Tuple *> tuples;
};

TEST_F(IdIndexTest, MatchesMultisetModel) {
    for (int unique = 0; unique < 2; ++unique) {
        std::mt19937 rng(7 + unique);
        std::map<int, std::vector<Kel_Tuple *>> model;
        int stored = 0;
        for (int step = 0; step < 3000; ++step) {
            int k = static_cast<int>(rng() % 64);
            if (rng() % 3 != 0) {
                Kel_Tuple *t = make(k, step);
                Kel_Tuple *clash = Kel_IdIndexInsert(&index, hashOf(t), t, keyAttrs, unique);
                if (unique && !model[k].empty()) {
                    ASSERT_EQ(clash, model[k].front());
                } else {
                    ASSERT_EQ(clash, nullptr);
                    model[k].push_back(t);
                    ++stored;
                }
            } else if (!model[k].empty()) {
                auto &list = model[k];
                size_t pick = rng() % list.size();
                Kel_IdIndexRemove(&index, hashOf(list[pick]), list[pick]);
                list.erase(list.begin() + static_cast<long>(pick));
                --stored;
            }
            ASSERT_EQ(index.used, stored);
            ASSERT_LE(index.used * 2, index.slotCount);
            for (int probe = 0; probe < 64; ++probe) {
                Kel_Tuple *p = make(probe, -1);
                int count = Kel_IdIndexCount(&index, hashOf(p), p, keyAttrs, keyAttrs);
                Kel_Tuple *found = Kel_IdIndexFind(&index, hashOf(p), p, keyAttrs, keyAttrs);
                const auto &list = model[probe];
                ASSERT_EQ(count, static_cast<int>(list.size())) << "key " << probe;
                if (list.empty()) {
                    ASSERT_EQ(found, nullptr);
                } else {
                    ASSERT_NE(std::find(list.begin(), list.end(), found), list.end());
                }
                Kel_TupleUnreference(p);
                tuples.pop_back();
            }
        }
        Kel_IdIndexFree(&index);
    }
}

TEST_F(IdIndexTest, RemovalInWrappingRunKeepsKeysReachable) {
    std::vector<Kel_Tuple *> in;
    Kel_IdIndexReserve(&index, 7); /* 16 slots: shift 28 */
    ASSERT_EQ(index.slotCount, 16);
    /* Equal hashes put every key in one run (the hash whose home is the
     * last slot makes it wrap around the block's end); removing from its
     * middle must keep the rest reachable. */
    unsigned int hash = 0;
    while (((static_cast<unsigned long long>(hash * 0x9e3779b1u)) >> 28) != 15) ++hash;
    for (int k = 0; k < 7; ++k) {
        Kel_Tuple *t = make(k, k);
        ASSERT_EQ(Kel_IdIndexInsert(&index, hash, t, keyAttrs, 1), nullptr);
        in.push_back(t);
    }
    for (size_t r = 0; r < in.size(); r += 2) {
        Kel_IdIndexRemove(&index, hash, in[r]);
    }
    for (size_t r = 0; r < in.size(); ++r) {
        Kel_Tuple *found = Kel_IdIndexFind(&index, hash, in[r], keyAttrs, keyAttrs);
        EXPECT_EQ(found, r % 2 == 0 ? nullptr : in[r]) << r;
    }
}

}  // namespace
