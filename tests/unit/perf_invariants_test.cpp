/*
 * perf_invariants_test.cpp -- Units for what the fast paths of the value
 * layer must keep: the flat tuple index through every kind of change
 * (checked against a model), the heading's cached name hashes, and the
 * blocked, prefetching operator loops giving the plain loops' results and
 * orders at sizes around their block size.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kel_fastpath.h"
#include "kel_joinmap.h"
#include "kel_relation.h"
#include "kel_relationobj.h"
#include "kel_tupleobj.h"
#include "kel_unit.h"

namespace {

Kel_TupleHeading *heading(const char *text) {
    return kelUnitHeading(text);
}

/* A new unreferenced tuple over h from a name-value list. */
Kel_Tuple *tuple(Kel_TupleHeading *h, const std::string &nv) {
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_UNKNOWN, KEL_OPT_NONE);
    Kel_Tuple *t = Kel_TupleNew(h);
    Tcl_Obj *obj = kelUnitObj(nv.c_str());
    Tcl_IncrRefCount(obj);
    EXPECT_EQ(Kel_TupleSetFromObj(t, kelUnitInterp(), obj, &info), TCL_OK) << nv;
    Tcl_DecrRefCount(obj);
    return t;
}

/* The value of the named attribute of every tuple, in order. */
std::vector<std::string> column(const Kel_Relation *r, const char *name) {
    std::vector<std::string> out;
    for (Kel_Tuple **it = Kel_RelationBegin(r); it != Kel_RelationEnd(r); ++it) {
        int offset = Kel_TupleHeadingIndexOf((*it)->heading, name);
        EXPECT_GE(offset, 0) << name;
        out.push_back(offset < 0 ? "?" : Tcl_GetString((*it)->values[offset]));
    }
    return out;
}

/* A relation value parsed from its string form, held for the test. */
class Rel {
public:
    explicit Rel(const std::string &text) : obj_(Tcl_NewStringObj(text.c_str(), -1)) {
        Tcl_IncrRefCount(obj_);
        rel_ = Kel_RelationObjGetRelation(kelUnitInterp(), obj_);
        EXPECT_NE(rel_, nullptr) << kelUnitResult();
    }
    ~Rel() { Tcl_DecrRefCount(obj_); }
    Rel(const Rel &) = delete;
    Rel &operator=(const Rel &) = delete;
    Kel_Relation *get() const { return rel_; }

private:
    Tcl_Obj *obj_;
    Kel_Relation *rel_;
};

/* ---------------------------------------------------------------------
 * The tuple index against a model
 * --------------------------------------------------------------------- */

/* Random push backs (new and repeated values), erasures of ranges, updates
 * (to new values, to a stored tuple's value, to the old value) and inserts
 * at offsets, on a relation kept small so that its index stays at 16 to 128
 * slots, where runs wrap around the block end and deletions must move
 * later slots back. After every step the relation must match the model,
 * pass Kel_RelationVerify, and find each value, also through a tuple whose
 * heading lists the attributes in the other order. */
TEST(TupleIndex, MatchesAModelThroughEveryChange) {
    Kel_TupleHeading *h = heading("a int b string");
    Kel_TupleHeading *reversed = heading("b string a int");
    Kel_TupleHeadingReference(h);
    Kel_TupleHeadingReference(reversed);
    auto nv = [](int a) { return "a " + std::to_string(a) + " b v" + std::to_string(a % 7); };
    Kel_Relation *r = Kel_RelationNew(h);
    std::vector<int> model;
    std::mt19937 rng(20240601);
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int step = 0; step < 3000; ++step) {
        int size = static_cast<int>(model.size());
        int action = pick(8);
        int a = pick(90);
        bool present = std::find(model.begin(), model.end(), a) != model.end();
        if (action <= 2 || size == 0) { /* push back */
            ASSERT_EQ(Kel_RelationPushBack(r, tuple(h, nv(a)), nullptr), present ? 0 : 1) << step;
            if (!present) model.push_back(a);
        } else if (action == 3) { /* erase a short range */
            int first = pick(size);
            int last = first + pick(std::min(4, size - first) + 1);
            Kel_Tuple **at =
                Kel_RelationErase(r, Kel_RelationBegin(r) + first, Kel_RelationBegin(r) + last);
            ASSERT_EQ(at, Kel_RelationBegin(r) + first);
            model.erase(model.begin() + first, model.begin() + last);
        } else if (action == 4) { /* update: new, clashing or same value */
            int position = pick(size);
            int target = pick(3) == 0 ? model[pick(size)] : a;
            bool clash = target != model[position] &&
                         std::find(model.begin(), model.end(), target) != model.end();
            ASSERT_EQ(Kel_RelationUpdate(r, Kel_RelationBegin(r) + position, tuple(h, nv(target)),
                                         nullptr),
                      clash ? 0 : 1)
                << step;
            if (!clash) model[position] = target;
        } else if (action == 5) { /* insert at an offset (as an undone erase does) */
            int offset = pick(size + 1);
            ASSERT_EQ(Kel_RelationInsertAt(r, offset, tuple(h, nv(a))), present ? 0 : 1) << step;
            if (!present) model.insert(model.begin() + offset, a);
        } else if (action == 6 && size > 30) { /* shrink, so that the index refills */
            Kel_RelationErase(r, Kel_RelationBegin(r), Kel_RelationBegin(r) + size / 2);
            model.erase(model.begin(), model.begin() + size / 2);
        } else { /* push back in the other attribute order */
            Kel_Tuple *t =
                tuple(reversed, "b v" + std::to_string(a % 7) + " a " + std::to_string(a));
            Kel_IntVector *orderMap = Kel_TupleHeadingNewOrderMap(h, reversed);
            ASSERT_EQ(Kel_RelationPushBack(r, t, orderMap), present ? 0 : 1) << step;
            Kel_IntVectorDelete(orderMap);
            if (!present) model.push_back(a);
        }
        ASSERT_TRUE(Kel_RelationVerify(r)) << step;
        std::vector<std::string> expected;
        for (int v : model) expected.push_back(std::to_string(v));
        ASSERT_EQ(column(r, "a"), expected) << step;
        for (int i = 0; i < static_cast<int>(model.size()); ++i) {
            Kel_Tuple *probe = tuple(
                reversed, "b v" + std::to_string(model[i] % 7) + " a " + std::to_string(model[i]));
            Kel_TupleReference(probe);
            ASSERT_EQ(Kel_RelationFind(r, probe, nullptr), Kel_RelationBegin(r) + i) << step;
            Kel_TupleUnreference(probe);
        }
    }
    Kel_RelationDelete(r);
    Kel_TupleHeadingUnreference(h);
    Kel_TupleHeadingUnreference(reversed);
}

TEST(TupleIndex, InsertAtPlacesReindexesAndRefuses) {
    Kel_TupleHeading *h = heading("a int");
    Kel_TupleHeadingReference(h);
    for (int offset = 0; offset <= 5; ++offset) {
        Kel_Relation *r = Kel_RelationNew(h);
        for (int a = 0; a < 5; ++a) {
            ASSERT_EQ(Kel_RelationPushBack(r, tuple(h, "a " + std::to_string(a)), nullptr), 1);
        }
        Kel_Tuple *t = tuple(h, "a 9");
        Kel_TupleReference(t);
        ASSERT_EQ(Kel_RelationInsertAt(r, offset, t), 1);
        std::vector<std::string> expected = {"0", "1", "2", "3", "4"};
        expected.insert(expected.begin() + offset, "9");
        EXPECT_EQ(column(r, "a"), expected) << offset;
        EXPECT_EQ(Kel_RelationFetch(r, offset), t);
        EXPECT_EQ(t->refCount, 3); /* ours, the vector slot's and the index slot's */
        EXPECT_TRUE(Kel_RelationVerify(r));
        /* An equal tuple is refused, wherever it was to go, and freed. */
        Tcl_Obj *value = Tcl_NewIntObj(9);
        Tcl_IncrRefCount(value);
        Kel_Tuple *again = Kel_TupleNew(h);
        Kel_TupleCopyValues(&value, &value + 1, again->values);
        EXPECT_EQ(Kel_RelationInsertAt(r, 0, again), 0);
        EXPECT_EQ(value->refCount, 1) << "refused tuple not freed";
        Tcl_DecrRefCount(value);
        EXPECT_EQ(column(r, "a"), expected);
        EXPECT_TRUE(Kel_RelationVerify(r));
        Kel_TupleUnreference(t);
        Kel_RelationDelete(r);
    }
    Kel_TupleHeadingUnreference(h);
}

TEST(TupleIndexDeathTest, InsertAtOutsideTheRelationPanics) {
    for (int offset : {-1, 2}) {
        EXPECT_DEATH(
            {
                Kel_TupleHeading *h = heading("a int");
                Kel_Relation *r = Kel_RelationNew(h);
                (void)Kel_RelationPushBack(r, tuple(h, "a 1"), nullptr);
                (void)Kel_RelationInsertAt(r, offset, tuple(h, "a 2"));
            },
            "Kel_RelationInsertAt: out of bounds access");
    }
}

/* Copies take the source's index as it is: it must fit their tuples. */
TEST(TupleIndex, CopiesAndRenameKeepAWorkingIndex) {
    for (int n : {0, 1, 20, 300}) {
        std::string body;
        for (int i = 0; i < n; ++i)
            body += " {a " + std::to_string(i * 7) + " b x" + std::to_string(i) + "}";
        Rel source("{a int b string} {" + body + "}");
        Kel_Relation *copies[] = {Kel_RelationShallowCopy(source.get()),
                                  Kel_RelationDup(source.get())};
        for (Kel_Relation *copy : copies) {
            EXPECT_TRUE(Kel_RelationVerify(copy)) << n;
            EXPECT_EQ(column(copy, "a"), column(source.get(), "a"));
        }
        /* The deep copy owns its heading: renaming re-indexes under the new
         * name, and every tuple is found again. */
        Kel_ErrorInfo info;
        Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_NONE);
        ASSERT_EQ(Kel_RelationRenameAttribute(copies[1], "b", "c", &info), 1);
        EXPECT_TRUE(Kel_RelationVerify(copies[1])) << n;
        Kel_RelationDelete(copies[0]);
        Kel_RelationDelete(copies[1]);
    }
}

/* Erasing one tuple at an offset moves the shorter side of the vector (the
 * tuples before it up into a free front slot, or those after it down), and
 * inserting at an offset near the front takes a free front slot back. The
 * same random sequence of erasures at the front, the middle and the back,
 * push backs, inserts at offsets, updates, lookups, clears and copies runs
 * once with the shorter-side moves and once with the general path (always
 * the tuples after the offset); after every step both relations must hold
 * the model's tuples in the model's order, pass Verify and find every tuple
 * at its own offset. Sizes drift from empty to a few hundred tuples, so
 * that both ways of renumbering (slots by hash, and the sweep of all
 * slots) and the closing of the front gap on growth are met. */
TEST(TupleIndex, EraseAtEitherSideMatchesTheGeneralPath) {
    Kel_TupleHeading *h = heading("a int b string");
    Kel_TupleHeadingReference(h);
    auto nv = [](int a) { return "a " + std::to_string(a) + " b v" + std::to_string(a % 5); };
    std::mt19937 rng(20261229);
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    Kel_Relation *relations[2] = {Kel_RelationNew(h), Kel_RelationNew(h)};
    std::vector<int> model;
    int growing = 1; /* phases of mostly inserts, then mostly erasures */
    for (int step = 0; step < 6000; ++step) {
        int size = static_cast<int>(model.size());
        if (size > 400) growing = 0;
        if (size == 0) growing = 1;
        int action = pick(10);
        int a = pick(2000);
        bool present = std::find(model.begin(), model.end(), a) != model.end();
        /* Where an erasure or insert goes: the very front or back, near
         * them, or anywhere. */
        auto where = [&](int n) {
            switch (pick(5)) {
                case 0:
                    return 0;
                case 1:
                    return n - 1;
                case 2:
                    return std::min(n - 1, pick(3));
                case 3:
                    return std::max(0, n - 1 - pick(3));
                default:
                    return pick(n);
            }
        };
        enum { ERASE, INSERT_AT, UPDATE, CLEAR, PUSH_BACK } kind = PUSH_BACK;
        int at = 0;
        if (size > 0 && action < (growing ? 3 : 7)) {
            kind = ERASE;
            at = where(size);
        } else if (action == 7) {
            kind = INSERT_AT;
            at = size == 0 ? 0 : where(size + 1);
        } else if (action == 8 && size > 0) {
            kind = UPDATE;
            at = pick(size);
            if (pick(3) == 0) a = model[pick(size)];
        } else if (action == 9 && pick(40) == 0) {
            kind = CLEAR;
        }
        present = std::find(model.begin(), model.end(), a) != model.end();
        bool clash = kind == UPDATE && present && a != model[at];
        for (int fast = 1; fast >= 0; --fast) {
            kelFastPaths.frontErase = fast;
            Kel_Relation *r = relations[fast];
            switch (kind) {
                case ERASE: {
                    Kel_Tuple **next = Kel_RelationEraseAt(r, at);
                    ASSERT_EQ(next, Kel_RelationBegin(r) + at) << step;
                    break;
                }
                case INSERT_AT:
                    ASSERT_EQ(Kel_RelationInsertAt(r, at, tuple(h, nv(a))), present ? 0 : 1)
                        << step;
                    break;
                case UPDATE:
                    ASSERT_EQ(
                        Kel_RelationUpdate(r, Kel_RelationBegin(r) + at, tuple(h, nv(a)), nullptr),
                        clash ? 0 : 1)
                        << step;
                    break;
                case CLEAR:
                    Kel_RelationClear(r);
                    break;
                case PUSH_BACK:
                    ASSERT_EQ(Kel_RelationPushBack(r, tuple(h, nv(a)), nullptr), present ? 0 : 1)
                        << step;
                    break;
            }
        }
        kelFastPaths.frontErase = 1;
        switch (kind) {
            case ERASE:
                model.erase(model.begin() + at);
                break;
            case INSERT_AT:
                if (!present) model.insert(model.begin() + at, a);
                break;
            case UPDATE:
                if (!clash) model[at] = a;
                break;
            case CLEAR:
                model.clear();
                break;
            case PUSH_BACK:
                if (!present) model.push_back(a);
                break;
        }
        std::vector<std::string> expected;
        for (int v : model) expected.push_back(std::to_string(v));
        for (Kel_Relation *r : relations) {
            ASSERT_EQ(column(r, "a"), expected) << step;
            ASSERT_TRUE(Kel_RelationVerify(r)) << step;
        }
        if (step % 97 == 0) {
            /* Lookups by value, and copies of a relation with a front gap. */
            Kel_Relation *r = relations[1];
            for (int i = 0; i < static_cast<int>(model.size()); ++i) {
                Kel_Tuple *probe = tuple(h, nv(model[i]));
                Kel_TupleReference(probe);
                ASSERT_EQ(Kel_RelationFind(r, probe, nullptr), Kel_RelationBegin(r) + i) << step;
                Kel_TupleUnreference(probe);
            }
            Kel_Relation *copies[] = {Kel_RelationShallowCopy(r), Kel_RelationDup(r),
                                      Kel_RelationUnion(r, relations[0], 0, nullptr)};
            for (Kel_Relation *copy : copies) {
                ASSERT_NE(copy, nullptr);
                EXPECT_TRUE(Kel_RelationVerify(copy)) << step;
                EXPECT_EQ(column(copy, "a"), expected) << step;
                Kel_RelationDelete(copy);
            }
        }
    }
    for (Kel_Relation *r : relations) Kel_RelationDelete(r);
    Kel_TupleHeadingUnreference(h);
}

/* The whole-tuple hash mixes in the cached name hashes: a heading changed
 * by Store must hash like a heading parsed with the new name. */
TEST(TupleIndex, NameHashFollowsTheHeading) {
    Kel_TupleHeading *h = heading("a int b string");
    Kel_Tuple *t = tuple(h, "a 1 b x");
    Kel_TupleReference(t);
    unsigned int before = Kel_TupleHash(t);
    Kel_Attribute **b = Kel_TupleHeadingFind(h, "b");
    Kel_Attribute *c = Kel_AttributeRename(*b, "c");
    ASSERT_NE(Kel_TupleHeadingStore(h, b, c), Kel_TupleHeadingEnd(h));
    EXPECT_EQ(Kel_TupleHeadingNameHash(h, 1), Kel_HashBytes("c", 1));
    Kel_TupleHeading *parsed = heading("c string a int");
    Kel_Tuple *fresh = tuple(parsed, "c x a 1");
    Kel_TupleReference(fresh);
    EXPECT_EQ(Kel_TupleHash(t), Kel_TupleHash(fresh));
    EXPECT_NE(Kel_TupleHash(t), before) << "the renamed attribute's hash was not updated";
    EXPECT_TRUE(Kel_TupleEqual(t, fresh));
    Kel_TupleUnreference(fresh);
    Kel_TupleUnreference(t);
}

/* ---------------------------------------------------------------------
 * The blocked operator loops against plain models
 * --------------------------------------------------------------------- */

struct Side {
    std::vector<int> keys;           /* K of each tuple, in order */
    std::vector<std::string> others; /* the other attribute's value */
};

std::string relationText(const char *headingText, const char *other, const Side &side,
                         bool keyFirst) {
    std::string text = std::string("{") + headingText + "} {";
    for (size_t i = 0; i < side.keys.size(); ++i) {
        std::string k = "K " + std::to_string(side.keys[i]);
        std::string o = std::string(other) + " " + side.others[i];
        text += " {" + (keyFirst ? k + " " + o : o + " " + k) + "}";
    }
    return text + "}";
}

Kel_JoinMap *onK() {
    Kel_JoinMap *map = Kel_JoinMapNew(1, 0);
    EXPECT_EQ(Kel_JoinMapAddAttrMapping(map, 0, 0), 0);
    return map;
}

/* Sizes on both sides of the loops' block size (64), with repeated keys
 * (chains that cross blocks), unmatched keys on both sides, and a second
 * union operand listing its attributes in the other order. */
TEST(BlockedOperators, AgreeWithPlainLoopsAroundTheBlockSize) {
    for (int n : {0, 1, 2, 63, 64, 65, 129, 700}) {
        std::mt19937 rng(static_cast<unsigned>(n) + 7);
        int keyRange = n / 3 + 2;
        Side left, right, other;
        for (int i = 0; i < n; ++i) {
            left.keys.push_back(static_cast<int>(rng() % static_cast<unsigned>(keyRange)));
            left.others.push_back("a" + std::to_string(i));
            right.keys.push_back(
                static_cast<int>(rng() % static_cast<unsigned>(keyRange + keyRange / 2)));
            right.others.push_back("b" + std::to_string(i % 5));
            /* every third tuple equal to one of left's */
            other.keys.push_back(i % 3 == 0 ? left.keys[i] : 1000 + i);
            other.others.push_back(i % 3 == 0 ? left.others[i] : "c" + std::to_string(i));
        }
        /* right's tuples must be distinct: K and B together */
        std::set<std::pair<int, std::string>> seen;
        Side rightSet;
        for (size_t j = 0; j < right.keys.size(); ++j) {
            if (seen.insert({right.keys[j], right.others[j]}).second) {
                rightSet.keys.push_back(right.keys[j]);
                rightSet.others.push_back(right.others[j]);
            }
        }
        right = rightSet;
        Rel r1(relationText("K int A string", "A", left, true));
        Rel r2(relationText("K int B string", "B", right, true));
        Rel r3(relationText("A string K int", "A", other, false));

        /* Plain models. */
        std::vector<std::string> semijoin, semiminus, joinA, joinB, composeAB, unionA, minusA,
            interA;
        std::vector<bool> emitted(right.keys.size(), false);
        std::set<int> leftKeys(left.keys.begin(), left.keys.end());
        std::set<std::pair<std::string, std::string>> composed;
        for (size_t q = 0; q < left.keys.size(); ++q) {
            for (size_t j = 0; j < right.keys.size(); ++j) {
                if (right.keys[j] != left.keys[q]) continue;
                if (!emitted[j]) {
                    /* first match of this key emits all its tuples */
                    for (size_t k = 0; k < right.keys.size(); ++k) {
                        if (right.keys[k] == left.keys[q] && !emitted[k]) {
                            emitted[k] = true;
                            semijoin.push_back(right.others[k] + "/" +
                                               std::to_string(right.keys[k]));
                        }
                    }
                }
                joinA.push_back(left.others[q]);
                joinB.push_back(right.others[j]);
                if (composed.insert({left.others[q], right.others[j]}).second) {
                    composeAB.push_back(left.others[q] + "/" + right.others[j]);
                }
            }
        }
        for (size_t j = 0; j < right.keys.size(); ++j) {
            if (!leftKeys.count(right.keys[j])) semiminus.push_back(right.others[j]);
        }
        std::set<std::pair<int, std::string>> otherSet, leftSet;
        for (size_t i = 0; i < other.keys.size(); ++i)
            otherSet.insert({other.keys[i], other.others[i]});
        for (size_t i = 0; i < left.keys.size(); ++i) {
            leftSet.insert({left.keys[i], left.others[i]});
            unionA.push_back(left.others[i]);
            (otherSet.count({left.keys[i], left.others[i]}) ? interA : minusA)
                .push_back(left.others[i]);
        }
        for (size_t i = 0; i < other.keys.size(); ++i) {
            if (!leftSet.count({other.keys[i], other.others[i]})) unionA.push_back(other.others[i]);
        }

        auto pairsOf = [](Kel_Relation *r, const char *x, const char *y) {
            std::vector<std::string> out;
            std::vector<std::string> xs = column(r, x), ys = column(r, y);
            for (size_t i = 0; i < xs.size(); ++i) out.push_back(xs[i] + "/" + ys[i]);
            return out;
        };
        Kel_ErrorInfo info;
        Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_NONE);
        Kel_JoinMap *map = onK();
        Kel_Relation *semi = Kel_RelationSemiJoin(r1.get(), r2.get(), map);
        EXPECT_TRUE(Kel_RelationVerify(semi)) << n;
        EXPECT_EQ(pairsOf(semi, "B", "K"), semijoin) << n;
        Kel_RelationDelete(semi);
        Kel_Relation *minus = Kel_RelationSemiMinus(r1.get(), r2.get(), map);
        EXPECT_TRUE(Kel_RelationVerify(minus)) << n;
        EXPECT_EQ(column(minus, "B"), semiminus) << n;
        Kel_RelationDelete(minus);
        Kel_Relation *join = Kel_RelationJoin(r1.get(), r2.get(), map, &info);
        ASSERT_NE(join, nullptr) << n;
        EXPECT_TRUE(Kel_RelationVerify(join)) << n;
        EXPECT_EQ(column(join, "A"), joinA) << n;
        EXPECT_EQ(column(join, "B"), joinB) << n;
        Kel_RelationDelete(join);
        Kel_JoinMapDelete(map);
        map = onK();
        Kel_Relation *compose = Kel_RelationCompose(r1.get(), r2.get(), map, &info);
        ASSERT_NE(compose, nullptr) << n;
        EXPECT_TRUE(Kel_RelationVerify(compose)) << n;
        EXPECT_EQ(pairsOf(compose, "A", "B"), composeAB) << n;
        Kel_RelationDelete(compose);
        Kel_JoinMapDelete(map);

        struct SetCase {
            const char *name;
            Kel_Relation *result;
            const std::vector<std::string> *expected;
        };
        const SetCase setCases[] = {
            {"union", Kel_RelationUnion(r1.get(), r3.get(), 0, &info), &unionA},
            {"minus", Kel_RelationMinus(r1.get(), r3.get(), &info), &minusA},
            {"intersect", Kel_RelationIntersect(r1.get(), r3.get(), &info), &interA},
        };
        for (const SetCase &c : setCases) {
            ASSERT_NE(c.result, nullptr) << c.name;
            EXPECT_TRUE(Kel_RelationVerify(c.result)) << c.name << " " << n;
            EXPECT_EQ(column(c.result, "A"), *c.expected) << c.name << " " << n;
            Kel_RelationDelete(c.result);
        }
        /* Disjoint union of overlapping operands refuses the first shared
         * tuple of r3, in r3's attribute order. */
        Kel_Relation *disjoint = Kel_RelationUnion(r1.get(), r3.get(), 1, &info);
        if (n == 0) {
            ASSERT_NE(disjoint, nullptr);
            Kel_RelationDelete(disjoint);
        } else {
            EXPECT_EQ(disjoint, nullptr);
            EXPECT_EQ(info.errorCode, KEL_ERR_DUPLICATE_TUPLE);
            EXPECT_EQ(std::string(Tcl_DStringValue(&info.msg)),
                      "{A string K int} {A " + other.others[0] + " K " +
                          std::to_string(other.keys[0]) + "}");
            Kel_ErrorInfoDiscard(&info);
        }
    }
}

}  // namespace
