/*
 * store_test.cpp -- Units for the catalog notifications the store relies on:
 * which events relvar and constraint creation and deletion report, and
 * what a refusal does (a creation is undone, leaving neither relvar nor
 * variable nor constraint; a deletion is not made).
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel.h"
#include "kel_relvar.h"
#include "kel_relvarconstraint.h"
#include "kel_relvartrans.h"
#include "kel_unit.h"

namespace {

// The fixture passes the address of its recorder as client data, so a test can set refuseEvent at
// any time and the next matching event is refused.
struct CatalogRecorder {
    std::vector<std::string> events; /* "event name" per call */
    int refuseEvent = -1;            /* the event to refuse, or -1 */
};

// Returns 1 to accept an event and 0 to refuse it. A refused event is still recorded, because the
// push comes before the check, and the message left in the interpreter is what the failing command
// reports.
int recordCatalog(void *clientData, Tcl_Interp *interp, Kel_RelvarRegistry *,
                  Kel_RelvarCatalogEvent event, Kel_Relvar *relvar, Kel_Constraint *constraint) {
    auto *recorder = static_cast<CatalogRecorder *>(clientData);
    // Indexed by the event's value, so the order here must follow the order of the event enum.
    static const char *const names[] = {"relvar+", "relvar-", "constraint+", "constraint-"};
    // Relvar events come before the constraint events in the enum, and exactly one of the two
    // pointers is set. The name lookup below relies on this: it reads constraint->name whenever
    // relvar is null.
    EXPECT_EQ(relvar == nullptr, event >= KEL_CATALOG_CONSTRAINT_CREATED);
    EXPECT_EQ(constraint == nullptr, event < KEL_CATALOG_CONSTRAINT_CREATED);
    recorder->events.push_back(std::string(names[event]) + " " +
                               (relvar != nullptr ? relvar->name : constraint->name));
    if (recorder->refuseEvent == event) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("refused by the catalog", -1));
        return 0;
    }
    return 1;
}

// Registration takes a commit callback as well; this one accepts every commit, so the catalog
// callback alone decides the outcome.
int noCommit(void *, Tcl_Interp *, Kel_RelvarRegistry *, const Kel_PtrVector *, int) {
    return 1;
}

class CatalogTest : public KelInterpTest {
protected:
    void SetUp() override {
        KelInterpTest::SetUp();
        // A fatal failure in the base SetUp returns from that function only, so it has to be
        // checked before info is used.
        if (HasFatalFailure()) return;
        Kel_RelvarCatalogObserverAdd(info, noCommit, recordCatalog, &recorder);
    }

    CatalogRecorder recorder;
};

TEST_F(CatalogTest, EachCreationAndDeletionIsReportedOnce) {
    // The tuples a 1 and b 1 match, so the association made next holds. The inserts add nothing to
    // the expected events.
    value(
        "::kel::relvar create ::A {a int} a; ::kel::relvar create ::B {b int} b;"
        "::kel::relvar insert ::A {a 1}; ::kel::relvar insert ::B {b 1}");
    value("::kel::relvar association ::R ::B b 1 ::A a 1");
    value("::kel::relvar procedural ::P ::A {return 1}");
    // ::R goes first, since a relvar that still has a constraint cannot be unset. ::P stays on ::A
    // and so reports no deletion.
    value("::kel::relvar constraint delete ::R; ::kel::relvar unset ::B");
    EXPECT_EQ(recorder.events,
              (std::vector<std::string>{"relvar+ ::A", "relvar+ ::B", "constraint+ ::R",
                                        "constraint+ ::P", "constraint- ::R", "relvar- ::B"}));
}

TEST_F(CatalogTest, FailedCreationsAndRefusedChecksReportNothing) {
    value("::kel::relvar create ::A {a int} a; ::kel::relvar insert ::A {a 1}");
    // Drops the "relvar+ ::A" of the setup, so the final comparison sees what follows and nothing
    // else.
    recorder.events.clear();
    /* A constraint that does not hold, a duplicate name, a relvar that
     * still has constraints: nothing is made or deleted, nothing told. */
    EXPECT_EQ(eval("::kel::relvar procedural ::P ::A {return 0}"), TCL_ERROR);
    EXPECT_EQ(eval("::kel::relvar create ::A {x int} x"), TCL_ERROR);
    // ::Q holds, so it yields the one expected event, and it is also what makes the unset of ::A
    // fail.
    value("::kel::relvar procedural ::Q ::A {return 1}");
    EXPECT_EQ(eval("::kel::relvar unset ::A"), TCL_ERROR);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"constraint+ ::Q"}));
}

TEST_F(CatalogTest, RefusedRelvarCreationLeavesNoRelvarNorVariable) {
    recorder.refuseEvent = KEL_CATALOG_RELVAR_CREATED;
    EXPECT_EQ(eval("::kel::relvar create ::A {a int} a"), TCL_ERROR);
    EXPECT_STREQ(Tcl_GetStringResult(interp), "refused by the catalog");
    // "{} 0" is an empty list of relvars followed by a false info exists.
    EXPECT_EQ(value("list [::kel::relvar names] [info exists ::A]"), "{} 0");
    recorder.refuseEvent = -1;
    value("::kel::relvar create ::A {a int} a"); /* the name is free again */
    EXPECT_EQ(value("::kel::relvar names"), "::A");
}

TEST_F(CatalogTest, RefusedConstraintCreationLeavesNoConstraint) {
    value("::kel::relvar create ::A {a int} a");
    recorder.refuseEvent = KEL_CATALOG_CONSTRAINT_CREATED;
    // The script returns 1, so the constraint itself holds and the error can come only from the
    // refusal.
    EXPECT_EQ(eval("::kel::relvar procedural ::P ::A {return 1}"), TCL_ERROR);
    EXPECT_STREQ(Tcl_GetStringResult(interp), "refused by the catalog");
    // Looks in both places where a leftover would show: the list of constraints and the membership
    // of ::A.
    EXPECT_EQ(value("list [::kel::relvar constraint names] [::kel::relvar constraint member ::A]"),
              "{} {}");
    value("::kel::relvar unset ::A"); /* no constraint left to hold it */
}

TEST_F(CatalogTest, RefusedDeletionsAreNotMade) {
    value(
        "::kel::relvar create ::A {a int} a; ::kel::relvar insert ::A {a 7};"
        "::kel::relvar procedural ::P ::A {return 1}");
    recorder.refuseEvent = KEL_CATALOG_CONSTRAINT_DELETING;
    EXPECT_EQ(eval("::kel::relvar constraint delete ::P"), TCL_ERROR);
    EXPECT_EQ(value("::kel::relvar constraint names"), "::P");
    // ::P must really go here; otherwise the unset below would fail because of the constraint and
    // not because of the observer.
    recorder.refuseEvent = -1;
    value("::kel::relvar constraint delete ::P");
    recorder.refuseEvent = KEL_CATALOG_RELVAR_DELETING;
    EXPECT_EQ(eval("::kel::relvar unset ::A"), TCL_ERROR);
    EXPECT_STREQ(Tcl_GetStringResult(interp), "refused by the catalog");
    // Reading $::A shows that the variable and its tuple a 7 outlived the refused unset.
    EXPECT_EQ(value("list [::kel::relvar names] $::A"), "::A {{a int} {{a 7}}}");
}

}  // namespace
