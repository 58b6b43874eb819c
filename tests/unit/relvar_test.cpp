/*
 * relvar_test.cpp -- Units for the relvar layer below the command: the undo
 * log against a model over long random sequences of changes in nested
 * transactions (value, tuple order, identifier indexes and sharing checked
 * after every step), the immediate undo of refused single-tuple changes,
 * the bracket's refusals, copy on share for held objects and relations, and
 * interpreter deletion with open transactions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kel.h"
#include "kel_relation.h"
#include "kel_relationobj.h"
#include "kel_relvar.h"
#include "kel_relvarobj.h"
#include "kel_relvartrans.h"
#include "kel_tupleobj.h"
#include "kel_unit.h"

namespace {

/* One tuple of the model: a (identifier {a}) and b (identifier {b}). */
using Row = std::pair<int, std::string>;
using Rows = std::vector<Row>;

/* A fresh interpreter with a registry and the relvar ::R {a int b string}
 * with identifiers {a} and {b}; deleted with everything in it. */
class RelvarTest : public ::testing::Test {
protected:
    void SetUp() override {
        interp = Tcl_CreateInterp();
        info = Kel_RelvarNewInfo("kel", interp);
        Kel_ErrorInfo errorInfo;
        Kel_ErrorInfoInit(&errorInfo, KEL_CMD_RELVAR, KEL_OPT_CREATE);
        Tcl_Obj *headingObj = Tcl_NewStringObj("a int b string", -1);
        Tcl_IncrRefCount(headingObj);
        Kel_TupleHeading *heading = Kel_TupleHeadingNewFromObj(interp, headingObj, &errorInfo);
        Tcl_DecrRefCount(headingObj);
        ASSERT_NE(heading, nullptr);
        Tcl_Obj *ids[2] = {Tcl_NewStringObj("a", -1), Tcl_NewStringObj("b", -1)};
        for (Tcl_Obj *id : ids) Tcl_IncrRefCount(id);
        ASSERT_EQ(Kel_RelvarObjCreate(interp, info, "::R", heading, 2, ids, &errorInfo), TCL_OK)
            << Tcl_GetStringResult(interp);
        for (Tcl_Obj *id : ids) Tcl_DecrRefCount(id);
        relvar = Kel_RelvarFind(info, "::R");
        ASSERT_NE(relvar, nullptr);
        Tcl_ResetResult(interp);
    }
    void TearDown() override { Tcl_DeleteInterp(interp); }

    /* A new tuple over the relvar's heading (refCount 0). */
    Kel_Tuple *tuple(const Row &row) {
        Kel_Tuple *t = Kel_TupleNew(Kel_RelvarRelation(relvar)->heading);
        Kel_ErrorInfo errorInfo;
        Kel_ErrorInfoInit(&errorInfo, KEL_CMD_RELVAR, KEL_OPT_INSERT);
        Tcl_Obj *a = Tcl_NewIntObj(row.first);
        Tcl_Obj *b = Tcl_NewStringObj(row.second.c_str(), -1);
        EXPECT_TRUE(Kel_TupleUpdate(t, "a", a, &errorInfo));
        EXPECT_TRUE(Kel_TupleUpdate(t, "b", b, &errorInfo));
        return t;
    }

    /* A relation object over {b string a int} (the other attribute order). */
    Tcl_Obj *relationObj(const Rows &rows) {
        std::string body;
        for (const Row &row : rows) {
            body += "{b " + row.second + " a " + std::to_string(row.first) + "} ";
        }
        Tcl_Obj *obj = Tcl_NewStringObj(("{b string a int} {" + body + "}").c_str(), -1);
        Tcl_IncrRefCount(obj);
        EXPECT_EQ(Tcl_ConvertToType(interp, obj, &Kel_RelationObjType), TCL_OK)
            << Tcl_GetStringResult(interp);
        return obj;
    }

    /* The relvar's value in tuple order. */
    Rows rows() {
        Rows out;
        Kel_Relation *relation = Kel_RelvarRelation(relvar);
        for (Kel_Tuple **it = Kel_RelationBegin(relation); it != Kel_RelationEnd(relation); ++it) {
            int a = 0;
            EXPECT_EQ(Tcl_GetIntFromObj(nullptr, (*it)->values[0], &a), TCL_OK);
            out.emplace_back(a, Tcl_GetString((*it)->values[1]));
        }
        return out;
    }

    /* The relvar's records agree with the model: value and order, both
     * identifier indexes (one entry per tuple, each at its position), the
     * relation's own invariants, and the object and variable showing it. */
    void verify(const Rows &model, const char *where) {
        SCOPED_TRACE(where);
        ASSERT_EQ(rows(), model);
        Kel_Relation *relation = relvar->relation;
        ASSERT_TRUE(Kel_RelationVerify(relation));
        ASSERT_EQ(relvar->relObj->typePtr, &Kel_RelationObjType);
        ASSERT_EQ(Kel_RelationOfObj(relvar->relObj), relation);
        for (int id = 0; id < relvar->idCount; ++id) {
            ASSERT_EQ(relvar->identifiers[id].idIndex.used, static_cast<int>(model.size()));
            for (int p = 0; p < static_cast<int>(model.size()); ++p) {
                ASSERT_EQ(Kel_RelvarFindByAttrs(relvar, id, Kel_RelationFetch(relation, p),
                                                relvar->identifiers[id].idAttrs),
                          p);
            }
        }
        /* A filled key index holds every tuple once, under its own key. */
        for (int k = 0; k < relvar->keyIndexCount; ++k) {
            const Kel_RelvarKeyIndex *key = &relvar->keyIndexes[k];
            if (!key->filled) continue;
            ASSERT_EQ(key->index.used, static_cast<int>(model.size()));
            for (Kel_Tuple **it = Kel_RelationBegin(relation); it != Kel_RelationEnd(relation);
                 ++it) {
                ASSERT_EQ(Kel_IdIndexCount(&key->index, Kel_TupleHashAttr(*it, key->attrs), *it,
                                           key->attrs, key->attrs),
                          1);
            }
        }
        ASSERT_EQ(Tcl_GetVar2Ex(interp, "::R", nullptr, TCL_GLOBAL_ONLY), relvar->relObj);
        char *text = Kel_RelationStringOf(relation);
        EXPECT_STREQ(Tcl_GetString(relvar->relObj), text);
        Tcl_Free(text);
    }

    Tcl_Interp *interp = nullptr;
    Kel_RelvarRegistry *info = nullptr;
    Kel_Relvar *relvar = nullptr;
};

/* Model of the nesting rule: each open transaction remembers the value the
 * relvar had when that transaction first started a change of it. */
struct Level {
    bool changed = false;
    Rows saved;
};

std::string kelUnitResultOf(Tcl_Interp *interp) {
    return Tcl_GetStringResult(interp);
}

bool clashes(const Rows &rows, const Row &row, int skip = -1) {
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        if (i != skip && (rows[i].first == row.first || rows[i].second == row.second)) return true;
    }
    return false;
}

}  // namespace

/* Thousands of random changes, each its own subcommand inside random
 * nested explicit transactions (or an implicit one at depth 0), some
 * refused for identity; commits and rollbacks at random. After every step
 * the value, its order and both indexes must equal the model's. Scripts'
 * holds on the object and on the relation are simulated, and the held
 * values must never change. */
TEST_F(RelvarTest, UndoLogMatchesModel) {
    std::mt19937 random(12345);
    auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    Rows value;
    std::vector<Level> levels;
    int nextA = 0;
    /* A key index on b, as the referential checks make them. */
    Kel_IntVector *keyAttrs = Kel_IntVectorNew(1, 1);
    (void)Kel_RelvarKeyIndexOf(relvar, keyAttrs);
    for (int step = 0; step < 4000; ++step) {
        int action = pick(100);
        if (action < 8 && levels.size() < 5) {
            Kel_RelvarStartTransaction(info, 0);
            levels.emplace_back();
            continue;
        }
        if (action < 16 && !levels.empty()) {
            bool rollback = pick(2) == 0;
            int code = Kel_RelvarObjEndTrans(interp, info, rollback);
            EXPECT_EQ(code, rollback ? TCL_ERROR : TCL_OK);
            if (rollback && levels.back().changed) value = levels.back().saved;
            levels.pop_back();
            verify(value, rollback ? "after rollback" : "after commit");
            continue;
        }
        /* One subcommand. */
        if (levels.empty()) {
            /* an implicit transaction: no model level, it ends with the command */
        } else if (!levels.back().changed) {
            levels.back().changed = true;
            levels.back().saved = value;
        }
        ASSERT_EQ(Kel_RelvarObjCopyOnShared(interp, info, relvar), TCL_OK);
        ASSERT_TRUE(Kel_RelvarStartCommand(info, relvar));
        relvar->modInProgress = 1;

        /* Sometimes a script holds the object or a walker holds the relation. */
        Tcl_Obj *heldObj = pick(10) == 0 ? relvar->relObj : nullptr;
        Kel_Relation *heldRelation = pick(10) == 0 ? relvar->relation : nullptr;
        std::string heldText;
        if (heldObj) {
            Tcl_IncrRefCount(heldObj);
            heldText = Tcl_GetString(heldObj);
        }
        Rows heldRows = heldRelation ? rows() : Rows();
        if (heldRelation) Kel_RelationReference(heldRelation);

        Kel_ErrorInfo errorInfo;
        Kel_ErrorInfoInit(&errorInfo, KEL_CMD_RELVAR, KEL_OPT_INSERT);
        Rows before = value;
        int failed = 0;
        int kind = pick(6);
        int n = static_cast<int>(value.size());
        if (kind <= 1 || n == 0) {
            /* insert; every third one repeats an existing a or b */
            Row row(nextA, "v" + std::to_string(nextA));
            if (n > 0 && pick(3) == 0) {
                const Row &other = value[pick(n)];
                row = pick(2) ? Row(other.first, row.second) : Row(row.first, other.second);
            }
            ++nextA;
            bool expectOk = !clashes(value, row);
            int ok = Kel_RelvarInsertTuple(relvar, tuple(row), nullptr, &errorInfo);
            EXPECT_EQ(ok, expectOk ? 1 : 0);
            if (ok) {
                value.push_back(row);
            } else {
                EXPECT_EQ(errorInfo.errorCode, KEL_ERR_IDENTITY_CONSTRAINT);
                Kel_ErrorInfoDiscard(&errorInfo);
                failed = 1;
            }
        } else if (kind == 2) {
            int p = pick(n);
            EXPECT_EQ(Kel_RelvarDeleteTuple(relvar, p), p);
            value.erase(value.begin() + p);
        } else if (kind == 3) {
            Kel_IntVector *positions = Kel_IntVectorNewEmpty(0);
            Rows kept;
            for (int p = 0; p < n; ++p) {
                if (pick(3) == 0) {
                    Kel_IntVectorPushBack(positions, p);
                } else {
                    kept.push_back(value[p]);
                }
            }
            EXPECT_EQ(Kel_RelvarDeleteTuples(relvar, positions), n - static_cast<int>(kept.size()));
            Kel_IntVectorDelete(positions);
            value = kept;
        } else if (kind == 4) {
            /* update: keep a and change b, or take another tuple's a or b */
            int p = pick(n);
            Row row(value[p].first, "u" + std::to_string(step));
            if (pick(3) == 0) {
                const Row &other = value[pick(n)];
                row = pick(2) ? Row(other.first, row.second) : Row(row.first, other.second);
            }
            bool expectOk = !clashes(value, row, p);
            int ok = Kel_RelvarUpdateTuple(relvar, p, tuple(row), nullptr, &errorInfo);
            EXPECT_EQ(ok, expectOk ? 1 : 0);
            if (ok) {
                value[p] = row;
            } else {
                EXPECT_EQ(errorInfo.errorCode, KEL_ERR_IDENTITY_CONSTRAINT);
                Kel_ErrorInfoDiscard(&errorInfo);
                failed = 1;
            }
        } else {
            /* a whole new value in the other attribute order, sometimes
             * repeating an identifier value */
            Rows next;
            int count = pick(8);
            for (int i = 0; i < count; ++i) {
                next.emplace_back(nextA, "w" + std::to_string(nextA));
                ++nextA;
            }
            if (count >= 2 && pick(4) == 0) next[1].second = next[0].second;
            Tcl_Obj *obj = relationObj(next);
            bool expectOk = !(count >= 2 && next[1].second == next[0].second);
            int ok = Kel_RelvarSetRelation(relvar, obj, &errorInfo);
            Tcl_DecrRefCount(obj);
            EXPECT_EQ(ok, expectOk ? 1 : 0);
            if (ok) {
                value = next;
            } else {
                EXPECT_EQ(errorInfo.errorCode, KEL_ERR_IDENTITY_CONSTRAINT);
                Kel_ErrorInfoDiscard(&errorInfo);
                failed = 1;
            }
        }
        Tcl_InvalidateStringRep(relvar->relObj);
        /* A refused change leaves the value exactly as it was. */
        if (failed) {
            EXPECT_EQ(rows(), before);
        }

        if (heldObj) {
            EXPECT_EQ(Tcl_GetString(heldObj), heldText) << "a held object changed";
            Tcl_DecrRefCount(heldObj);
        }
        if (heldRelation) {
            Rows seen;
            for (Kel_Tuple **it = Kel_RelationBegin(heldRelation);
                 it != Kel_RelationEnd(heldRelation); ++it) {
                int a = 0;
                Tcl_GetIntFromObj(nullptr, (*it)->values[0], &a);
                seen.emplace_back(a, Tcl_GetString((*it)->values[1]));
            }
            EXPECT_EQ(seen, heldRows) << "a held relation changed";
            Kel_RelationUnreference(heldRelation);
        }
        relvar->modInProgress = 0;
        /* Inside an explicit transaction a failure is only passed on; an
         * implicit one rolls the command back (nothing is left to undo). */
        int code = Kel_RelvarObjEndCmd(interp, info, failed);
        EXPECT_EQ(code, failed ? TCL_ERROR : TCL_OK);
        verify(value, "after a subcommand");
        /* The key index (dropped by whole-value changes) is filled again
         * now and then, so that the changes keep a filled one in step. */
        if (pick(8) == 0) (void)Kel_RelvarKeyIndexOf(relvar, keyAttrs);
    }
    Kel_IntVectorDelete(keyAttrs);
    while (!levels.empty()) {
        ASSERT_EQ(Kel_RelvarObjEndTrans(interp, info, 1), TCL_ERROR);
        if (levels.back().changed) value = levels.back().saved;
        levels.pop_back();
        verify(value, "final rollbacks");
    }
    EXPECT_FALSE(Kel_RelvarIsTransOnGoing(info));
    EXPECT_EQ(Kel_PtrVectorSize(relvar->undoLogs), 0);
}

/* The nesting rule, case by case: an inner commit hands its changes to the
 * nearest enclosing transaction that changed the relvar too (through any
 * levels in between that did not), and to none when none did. */
TEST_F(RelvarTest, NestedCommitThenOuterRollback) {
    struct Case {
        const char *name;
        bool outerBefore; /* the outer transaction changes R before the inner one */
        bool middle;      /* a level between them that never changes R */
        bool outerAfter;  /* the outer transaction changes R after the inner one */
        Rows expected;    /* after the outer rollback */
    };
    const Rows initial = {{1, "x"}};
    const Case cases[] = {
        {"outer changed first: back to its first change", true, false, false, {{1, "x"}}},
        {"... through a middle level that never changed R", true, true, false, {{1, "x"}}},
        {"outer changed after: back to the inner commit", false, false, true, {{1, "x"}, {3, "z"}}},
        {"... through a middle level", false, true, true, {{1, "x"}, {3, "z"}}},
        {"outer never changed: inner commit stays", false, false, false, {{1, "x"}, {3, "z"}}},
        {"... through a middle level", false, true, false, {{1, "x"}, {3, "z"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Kel_ErrorInfo errorInfo;
        Kel_ErrorInfoInit(&errorInfo, KEL_CMD_RELVAR, KEL_OPT_INSERT);
        Tcl_Obj *start = relationObj(initial);
        ASSERT_TRUE(Kel_RelvarStartCommand(info, relvar));
        ASSERT_TRUE(Kel_RelvarSetRelation(relvar, start, &errorInfo));
        ASSERT_EQ(Kel_RelvarObjEndCmd(interp, info, 0), TCL_OK);
        Tcl_DecrRefCount(start);

        auto command = [&](const Row &row) {
            ASSERT_TRUE(Kel_RelvarStartCommand(info, relvar));
            ASSERT_TRUE(Kel_RelvarInsertTuple(relvar, tuple(row), nullptr, &errorInfo));
            Tcl_InvalidateStringRep(relvar->relObj);
            ASSERT_EQ(Kel_RelvarObjEndCmd(interp, info, 0), TCL_OK);
        };
        Kel_RelvarStartTransaction(info, 0);
        if (c.outerBefore) command({2, "y"});
        if (c.middle) Kel_RelvarStartTransaction(info, 0);
        Kel_RelvarStartTransaction(info, 0);
        command({3, "z"});
        ASSERT_EQ(Kel_RelvarObjEndTrans(interp, info, 0), TCL_OK);
        if (c.middle) {
            ASSERT_EQ(Kel_RelvarObjEndTrans(interp, info, 0), TCL_OK);
        }
        if (c.outerAfter) command({4, "w"});
        ASSERT_EQ(Kel_RelvarObjEndTrans(interp, info, 1), TCL_ERROR);
        verify(c.expected, c.name);
    }
}

/* A refused insert or update is undone at once: no index keeps an entry of
 * the refused tuple, the old tuple is back in every index. */
TEST_F(RelvarTest, RefusedSingleTupleChangesLeaveNoTrace) {
    Kel_ErrorInfo errorInfo;
    Kel_ErrorInfoInit(&errorInfo, KEL_CMD_RELVAR, KEL_OPT_INSERT);
    Kel_RelvarStartTransaction(info, 0);
    ASSERT_TRUE(Kel_RelvarStartCommand(info, relvar));
    ASSERT_TRUE(Kel_RelvarInsertTuple(relvar, tuple({1, "x"}), nullptr, &errorInfo));
    ASSERT_TRUE(Kel_RelvarInsertTuple(relvar, tuple({2, "y"}), nullptr, &errorInfo));
    /* a = 3 is new (entered into index {a}), b = x clashes in index {b}. */
    EXPECT_FALSE(Kel_RelvarInsertTuple(relvar, tuple({3, "x"}), nullptr, &errorInfo));
    EXPECT_EQ(errorInfo.errorCode, KEL_ERR_IDENTITY_CONSTRAINT);
    Kel_ErrorInfoDiscard(&errorInfo);
    Tcl_InvalidateStringRep(relvar->relObj); /* the subcommand's job */
    verify({{1, "x"}, {2, "y"}}, "after the refused insert");
    /* a = 3 is free again. */
    EXPECT_TRUE(Kel_RelvarInsertTuple(relvar, tuple({3, "z"}), nullptr, &errorInfo));
    /* An equal tuple is a duplicate, not an identity clash. */
    EXPECT_FALSE(Kel_RelvarInsertTuple(relvar, tuple({3, "z"}), nullptr, &errorInfo));
    EXPECT_EQ(errorInfo.errorCode, KEL_ERR_DUPLICATE_TUPLE);
    Kel_ErrorInfoDiscard(&errorInfo);
    /* Updates refused as a duplicate and for identity. */
    EXPECT_FALSE(Kel_RelvarUpdateTuple(relvar, 0, tuple({2, "y"}), nullptr, &errorInfo));
    EXPECT_EQ(errorInfo.errorCode, KEL_ERR_DUPLICATE_TUPLE);
    Kel_ErrorInfoDiscard(&errorInfo);
    EXPECT_FALSE(Kel_RelvarUpdateTuple(relvar, 0, tuple({1, "z"}), nullptr, &errorInfo));
    EXPECT_EQ(errorInfo.errorCode, KEL_ERR_IDENTITY_CONSTRAINT);
    Kel_ErrorInfoDiscard(&errorInfo);
    Tcl_InvalidateStringRep(relvar->relObj);
    verify({{1, "x"}, {2, "y"}, {3, "z"}}, "after the refused updates");
    /* Updating a tuple to itself is allowed. */
    EXPECT_TRUE(Kel_RelvarUpdateTuple(relvar, 1, tuple({2, "y"}), nullptr, &errorInfo));
    ASSERT_EQ(Kel_RelvarObjEndCmd(interp, info, 0), TCL_OK);
    ASSERT_EQ(Kel_RelvarObjEndTrans(interp, info, 0), TCL_OK);
    verify({{1, "x"}, {2, "y"}, {3, "z"}}, "committed");
}

/* The bracket's refusals: a second subcommand while an implicit entry is
 * innermost; ending a transaction a running subcommand records into; a
 * transaction that a subcommand's script left open is rolled back when the
 * subcommand ends. */
TEST_F(RelvarTest, BracketRefusals) {
    Kel_ErrorInfo errorInfo;
    Kel_ErrorInfoInit(&errorInfo, KEL_CMD_RELVAR, KEL_OPT_INSERT);
    ASSERT_TRUE(Kel_RelvarStartCommand(info, relvar)); /* implicit */
    relvar->modInProgress = 1;
    ASSERT_TRUE(Kel_RelvarInsertTuple(relvar, tuple({1, "x"}), nullptr, &errorInfo));
    Tcl_InvalidateStringRep(relvar->relObj);
    EXPECT_FALSE(Kel_RelvarStartCommand(info, relvar)) << "ONGOING_CMD";

    /* "a script" tries to end the implicit entry */
    EXPECT_EQ(Kel_RelvarObjEndTrans(interp, info, 0), TCL_ERROR);
    EXPECT_EQ(kelUnitResultOf(interp), "end transaction with no beginning");
    EXPECT_EQ(Kel_PtrVectorSize(info->transactions), 1);

    /* "a script" begins a transaction, changes the relvar's value through
     * another subcommand... which is refused (modInProgress), and leaves
     * the transaction open */
    Kel_RelvarStartTransaction(info, 0);
    EXPECT_TRUE(Kel_RelvarStartCommand(info, relvar)); /* refused by the caller: in progress */
    EXPECT_EQ(Kel_PtrVectorSize(info->runningCmds), 1);
    Kel_RelvarStartTransaction(info, 0);
    EXPECT_EQ(Kel_PtrVectorSize(info->transactions), 3);

    relvar->modInProgress = 0;
    EXPECT_EQ(Kel_RelvarObjEndCmd(interp, info, 0), TCL_OK);
    EXPECT_FALSE(Kel_RelvarIsTransOnGoing(info));
    verify({{1, "x"}}, "committed after closing the leftovers");

    /* An explicit transaction that a running subcommand started in cannot
     * be ended from its script either. */
    Kel_RelvarStartTransaction(info, 0);
    ASSERT_TRUE(Kel_RelvarStartCommand(info, relvar));
    EXPECT_EQ(Kel_RelvarObjEndTrans(interp, info, 1), TCL_ERROR);
    EXPECT_EQ(kelUnitResultOf(interp), "end transaction with no beginning");
    EXPECT_EQ(Kel_RelvarObjEndCmd(interp, info, 1), TCL_ERROR); /* failure passed on */
    EXPECT_EQ(Kel_RelvarObjEndTrans(interp, info, 0), TCL_OK);
    /* With nothing open. */
    EXPECT_EQ(Kel_RelvarObjEndTrans(interp, info, 0), TCL_ERROR);
    EXPECT_EQ(kelUnitResultOf(interp), "end transaction with no beginning");
}

/* Kel_RelvarVerify holds on sound records and sees each kind of damage:
 * an identifier index short of a tuple or holding a stranger's key, a key
 * index claiming to be filled without every tuple, a change marked in
 * progress or an undo log left over outside transactions. */
TEST_F(RelvarTest, VerifySeesDamage) {
    Kel_ErrorInfo errorInfo;
    Kel_ErrorInfoInit(&errorInfo, KEL_CMD_RELVAR, KEL_OPT_INSERT);
    ASSERT_TRUE(Kel_RelvarStartCommand(info, relvar));
    relvar->modInProgress = 1;
    for (const Row &row : Rows{{1, "x"}, {2, "y"}, {3, "z"}}) {
        ASSERT_TRUE(Kel_RelvarInsertTuple(relvar, tuple(row), nullptr, &errorInfo));
    }
    Tcl_InvalidateStringRep(relvar->relObj);
    relvar->modInProgress = 0;
    ASSERT_EQ(Kel_RelvarObjEndCmd(interp, info, 0), TCL_OK);
    ASSERT_TRUE(Kel_RelvarVerify(relvar));

    Kel_Relation *relation = Kel_RelvarRelation(relvar);
    Kel_Tuple *second = Kel_RelationFetch(relation, 1);
    Kel_RelvarIdentifier *idB = &relvar->identifiers[1];
    unsigned int hashB = Kel_TupleHashAttr(second, idB->idAttrs);
    Kel_IdIndexRemove(&idB->idIndex, hashB, second);
    EXPECT_FALSE(Kel_RelvarVerify(relvar)) << "a tuple missing from an identifier index";
    ASSERT_EQ(Kel_IdIndexInsert(&idB->idIndex, hashB, second, idB->idAttrs, 1), nullptr);
    ASSERT_TRUE(Kel_RelvarVerify(relvar));

    /* The first tuple's slot of identifier {a} given to the second. */
    Kel_Tuple *first = Kel_RelationFetch(relation, 0);
    Kel_RelvarIdentifier *idA = &relvar->identifiers[0];
    unsigned int hashA = Kel_TupleHashAttr(first, idA->idAttrs);
    Kel_IdIndexRemove(&idA->idIndex, hashA, first);
    ASSERT_EQ(Kel_IdIndexInsert(&idA->idIndex, hashA, second, idA->idAttrs, 0), nullptr);
    EXPECT_FALSE(Kel_RelvarVerify(relvar)) << "an identifier slot holding another tuple";
    Kel_IdIndexRemove(&idA->idIndex, hashA, second);
    ASSERT_EQ(Kel_IdIndexInsert(&idA->idIndex, hashA, first, idA->idAttrs, 1), nullptr);
    ASSERT_TRUE(Kel_RelvarVerify(relvar));

    /* A key index on {b}, filled, then short of a tuple. */
    Kel_IntVector *attrs = Kel_IntVectorNew(1, 1);
    const Kel_RelvarKeyIndex *key = Kel_RelvarKeyIndexOf(relvar, attrs);
    Kel_IntVectorDelete(attrs);
    ASSERT_TRUE(key->filled);
    ASSERT_TRUE(Kel_RelvarVerify(relvar));
    auto *keyIndex = const_cast<Kel_RelvarKeyIndex *>(key);
    unsigned int keyHash = Kel_TupleHashAttr(second, keyIndex->attrs);
    Kel_IdIndexRemove(&keyIndex->index, keyHash, second);
    EXPECT_FALSE(Kel_RelvarVerify(relvar)) << "a filled key index short of a tuple";
    keyIndex->filled = 0;
    EXPECT_TRUE(Kel_RelvarVerify(relvar)) << "an index not filled is not read";

    relvar->modInProgress = 1;
    EXPECT_FALSE(Kel_RelvarVerify(relvar)) << "a change in progress outside transactions";
    relvar->modInProgress = 0;
    Kel_RelvarStartTransaction(info, 0);
    ASSERT_TRUE(Kel_RelvarStartCommand(info, relvar));
    relvar->modInProgress = 1;
    (void)Kel_RelvarDeleteTuple(relvar, 0);
    Tcl_InvalidateStringRep(relvar->relObj);
    relvar->modInProgress = 0;
    ASSERT_EQ(Kel_RelvarObjEndCmd(interp, info, 0), TCL_OK);
    EXPECT_TRUE(Kel_RelvarVerify(relvar)) << "an undo log inside a transaction";
    auto *trans = static_cast<Kel_RelvarTransaction *>(Kel_PtrVectorBack(info->transactions));
    Kel_PtrVectorPopBack(info->transactions);
    EXPECT_FALSE(Kel_RelvarVerify(relvar)) << "an undo log outside transactions";
    Kel_PtrVectorPushBack(info->transactions, trans);
    EXPECT_EQ(Kel_RelvarObjEndTrans(interp, info, 1), TCL_ERROR); /* roll back */
    EXPECT_TRUE(Kel_RelvarVerify(relvar));
    verify({{1, "x"}, {2, "y"}, {3, "z"}}, "rolled back");
}

/* Deleting the interpreter in the middle of nested transactions with
 * logged changes, a whole-value entry and a held object frees everything
 * (the sanitizer build checks for leaks). */
TEST(RelvarInterp, DeletedWithOpenTransactions) {
    Tcl_Interp *interp = Tcl_CreateInterp();
    Kel_RelvarRegistry *info = Kel_RelvarNewInfo("kel", interp);
    Kel_ErrorInfo errorInfo;
    Kel_ErrorInfoInit(&errorInfo, KEL_CMD_RELVAR, KEL_OPT_CREATE);
    Tcl_Obj *headingObj = Tcl_NewStringObj("a int", -1);
    Tcl_IncrRefCount(headingObj);
    Kel_TupleHeading *heading = Kel_TupleHeadingNewFromObj(interp, headingObj, &errorInfo);
    Tcl_DecrRefCount(headingObj);
    Tcl_Obj *id = Tcl_NewStringObj("a", -1);
    Tcl_IncrRefCount(id);
    ASSERT_EQ(Kel_RelvarObjCreate(interp, info, "::R", heading, 1, &id, &errorInfo), TCL_OK);
    Tcl_DecrRefCount(id);
    Kel_Relvar *relvar = Kel_RelvarFind(info, "::R");
    Kel_RelvarStartTransaction(info, 0);
    Kel_RelvarStartTransaction(info, 0);
    ASSERT_TRUE(Kel_RelvarStartCommand(info, relvar));
    Tcl_Obj *value = Tcl_NewStringObj("{a int} {{a 1} {a 2} {a 3}}", -1);
    Tcl_IncrRefCount(value);
    ASSERT_EQ(Tcl_ConvertToType(interp, value, &Kel_RelationObjType), TCL_OK);
    ASSERT_TRUE(Kel_RelvarSetRelation(relvar, value, &errorInfo));
    Kel_RelvarDeleteTuple(relvar, 0);
    Tcl_DecrRefCount(value);
    ASSERT_EQ(Kel_RelvarObjEndCmd(interp, info, 0), TCL_OK);
    ASSERT_EQ(Tcl_Eval(interp, "set ::keep $::R"), TCL_OK);
    Tcl_DeleteInterp(interp);
}
