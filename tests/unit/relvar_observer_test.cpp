/*
 * relvar_observer_test.cpp -- Units for the commit observers and the change
 * entries they read: what an outermost end reports (inner commits included),
 * a refusal rolling back the whole transaction, a rollback that keeps the
 * changes of committed inner transactions, and the entries read forward
 * giving the net change.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kel.h"
#include "kel_relation.h"
#include "kel_relvar.h"
#include "kel_relvartrans.h"
#include "kel_tupleobj.h"
#include "kel_unit.h"

namespace {

/* What one observer call saw: committing, and per relvar its name and the
 * net change read forward from its entries (tuples put in, taken out). */
struct Seen {
    // 1 when the outermost transaction commits, 0 when it rolls back but changes of inner commits
    // remain.
    int committing;
    std::string relvar;
    std::multiset<std::string> in, out;
};

struct Recorder {
    // Holds one element per relvar reported, not per observer call, so a commit that changed two
    // relvars adds two.
    std::vector<Seen> calls;
    int refuse = 0; /* refuse the next call */
};

// Goes through a temporary tuple object to get comparable text; the string is copied before the
// object is released.
std::string tupleText(Kel_Tuple *tuple) {
    Tcl_Obj *obj = Kel_TupleObjNew(tuple);
    Tcl_IncrRefCount(obj);
    std::string text = Tcl_GetString(obj);
    Tcl_DecrRefCount(obj);
    return text;
}

void visitEntry(void *clientData, const Kel_RelvarUndo *entry) {
    auto *seen = static_cast<Seen *>(clientData);
    // A tuple first cancels an equal one on the opposite side and is added only if there is none.
    // Inserting {b 8} and then deleting it finds the text in the in set and removes it, leaving
    // both sets empty.
    auto net = [seen](std::multiset<std::string> &add, std::multiset<std::string> &cancel,
                      const std::string &t) {
        auto it = cancel.find(t);
        if (it != cancel.end()) {
            // Erasing by iterator removes a single copy; erasing by value would remove every equal
            // text.
            cancel.erase(it);
        } else {
            add.insert(t);
        }
    };
    switch (entry->kind) {
        case KEL_UNDO_INSERTED:
            net(seen->in, seen->out, tupleText(entry->newTuple));
            break;
        case KEL_UNDO_ERASED:
            net(seen->out, seen->in, tupleText(entry->tuple));
            break;
        case KEL_UNDO_REPLACED:
            // The old tuple goes out before the new one comes in, so replacing a tuple by an equal
            // one nets to nothing.
            net(seen->out, seen->in, tupleText(entry->tuple));
            net(seen->in, seen->out, tupleText(entry->newTuple));
            break;
        case KEL_UNDO_VALUE:
            // A whole-value change counts as all old tuples out, then all new ones in. Going from
            // {1, 2} to {2, 3} leaves 1 in out and 3 in in, because 2 cancels.
            for (Kel_Tuple **t = Kel_RelationBegin(entry->relation);
                 t != Kel_RelationEnd(entry->relation); ++t) {
                net(seen->out, seen->in, tupleText(*t));
            }
            for (Kel_Tuple **t = Kel_RelationBegin(entry->newRelation);
                 t != Kel_RelationEnd(entry->newRelation); ++t) {
                net(seen->in, seen->out, tupleText(*t));
            }
            break;
    }
}

// Returns 1 to accept and 0 to refuse. Changes are recorded before the refusal is decided, so a
// refused call shows up in calls as well.
int recordCommit(void *clientData, Tcl_Interp *interp, Kel_RelvarRegistry *,
                 const Kel_PtrVector *relvars, int committing) {
    auto *recorder = static_cast<Recorder *>(clientData);
    for (void **iter = Kel_PtrVectorBegin(relvars); iter != Kel_PtrVectorEnd(relvars); ++iter) {
        auto *relvar = static_cast<Kel_Relvar *>(*iter);
        Seen seen{committing, relvar->name, {}, {}};
        Kel_RelvarVisitChanges(relvar, visitEntry, &seen);
        recorder->calls.push_back(seen);
    }
    if (recorder->refuse) {
        // The refusal works once, so a transaction after the refused one can go through.
        recorder->refuse = 0;
        Tcl_SetObjResult(interp, Tcl_NewStringObj("refused by the observer", -1));
        return 0;
    }
    return 1;
}

class ObserverTest : public KelInterpTest {
protected:
    void SetUp() override {
        KelInterpTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked before info is used.
        if (HasFatalFailure()) return;
        Kel_RelvarObserverAdd(info, recordCommit, &recorder);
        eval(
            "::kel::relvar create ::A {a int} a; ::kel::relvar create ::B {b int} b;"
            "::kel::relvar insert ::A {a 1} {a 2}");
        // The observer was already registered while the relvars were created and filled; clearing
        // makes each test count from zero.
        recorder.calls.clear();
    }

    Recorder recorder;
};

TEST_F(ObserverTest, AutocommitReportsEachChangeOnce) {
    ASSERT_EQ(eval("::kel::relvar insert ::A {a 3}"), TCL_OK);
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].committing, 1);
    EXPECT_EQ(recorder.calls[0].relvar, "::A");
    EXPECT_EQ(recorder.calls[0].in, (std::multiset<std::string>{"{a int} {a 3}"}));
    EXPECT_TRUE(recorder.calls[0].out.empty());
}

TEST_F(ObserverTest, OutermostEndSeesNetChangeOfInnerCommits) {
    /* B changes only inside a committed inner eval; A outside it. The
     * inserted-then-deleted tuple nets out. */
    ASSERT_EQ(eval("::kel::relvar eval {\n"
                   "  ::kel::relvar eval {::kel::relvar insert ::B {b 7} {b 8}}\n"
                   "  ::kel::relvar deleteone ::B b 8\n"
                   "  ::kel::relvar updateone ::A t {a 1} {::kel::tuple update $t a 10}\n"
                   "}"),
              TCL_OK)
        << Tcl_GetStringResult(interp);
    // Two records for three changing commands: the insert and the delete on ::B are reported
    // together at the outermost end.
    ASSERT_EQ(recorder.calls.size(), 2u);
    std::multiset<std::string> inA, outA, inB, outB;
    // Sorts the records by relvar name, so the test does not depend on the order in which relvars
    // are reported.
    for (const Seen &s : recorder.calls) {
        EXPECT_EQ(s.committing, 1);
        (s.relvar == "::A" ? inA : inB) = s.in;
        (s.relvar == "::A" ? outA : outB) = s.out;
    }
    EXPECT_EQ(inA, (std::multiset<std::string>{"{a int} {a 10}"}));
    EXPECT_EQ(outA, (std::multiset<std::string>{"{a int} {a 1}"}));
    EXPECT_EQ(inB, (std::multiset<std::string>{"{b int} {b 7}"}));
    EXPECT_TRUE(outB.empty());
}

TEST_F(ObserverTest, RefusalRollsBackInnerCommitsToo) {
    recorder.refuse = 1;
    EXPECT_EQ(eval("::kel::relvar eval {\n"
                   "  ::kel::relvar eval {::kel::relvar insert ::B {b 7}}\n"
                   "  ::kel::relvar set ::A [::kel::relation create {a int} {a 5}]\n"
                   "}"),
              TCL_ERROR);
    EXPECT_EQ(std::string(Tcl_GetStringResult(interp)), "refused by the observer");
    // The inner eval had committed its insert into ::B, yet the refusal takes that back too.
    EXPECT_EQ(value("::kel::relation cardinality $::B"), "0");
    EXPECT_EQ(value("lsort [::kel::relation list $::A a]"), "1 2");
    /* The next transaction starts clean: nothing left over from the refused one. */
    ASSERT_EQ(eval("::kel::relvar insert ::B {b 9}"), TCL_OK);
    // The refused end left two records, one for ::A and one for ::B, so the new insert is the
    // third, at index 2.
    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls[2].in, (std::multiset<std::string>{"{b int} {b 9}"}));
}

TEST_F(ObserverTest, RollbackReportsTheInnerCommitsThatStand) {
    /* The outer transaction fails after an inner one committed B: B keeps
     * its change and the observers hear of it with committing 0. */
    EXPECT_EQ(eval("::kel::relvar eval {\n"
                   "  ::kel::relvar eval {::kel::relvar insert ::B {b 7}}\n"
                   "  ::kel::relvar insert ::A {a 3}\n"
                   "  error boom\n"
                   "}"),
              TCL_ERROR);
    EXPECT_EQ(value("::kel::relation cardinality $::B"), "1");
    // The two tuples from SetUp remain; {a 3} belonged to the failed outer transaction and is not
    // reported either.
    EXPECT_EQ(value("::kel::relation cardinality $::A"), "2");
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].committing, 0);
    EXPECT_EQ(recorder.calls[0].relvar, "::B");
    EXPECT_EQ(recorder.calls[0].in, (std::multiset<std::string>{"{b int} {b 7}"}));
}

TEST_F(ObserverTest, RefusedRollbackUndoesTheInnerCommits) {
    // Here the refusal meets the call made with committing 0. Without it the inner insert into ::B
    // would stand, as in the test before.
    recorder.refuse = 1;
    EXPECT_EQ(eval("::kel::relvar eval {\n"
                   "  ::kel::relvar eval {::kel::relvar insert ::B {b 7}}\n"
                   "  error boom\n"
                   "}"),
              TCL_ERROR);
    EXPECT_EQ(value("::kel::relation cardinality $::B"), "0");
}

TEST_F(ObserverTest, RemovedObserverIsNotCalled) {
    EXPECT_EQ(Kel_RelvarObserverRemove(info, recordCommit, &recorder), 1);
    // The second removal finds no such registration and returns 0. A registration is named by
    // function and client data together.
    EXPECT_EQ(Kel_RelvarObserverRemove(info, recordCommit, &recorder), 0);
    ASSERT_EQ(eval("::kel::relvar insert ::A {a 3}"), TCL_OK);
    EXPECT_TRUE(recorder.calls.empty());
}

}  // namespace
