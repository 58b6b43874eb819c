/*
 * kel_changeset.h -- Change sets: the net change of a transaction as an
 * ordinary value, the commit and rollback traces that hand it over, and
 * relvar apply and relvar invert.
 *
 * A change set is a dict from fully qualified relvar names to dicts with
 * the keys "inserted", "deleted" and "updated": the tuples gained and lost
 * as relations over the relvar's heading, and the tuples replaced as a
 * relation over {old {Tuple H} new {Tuple H}} pairing each lost tuple with
 * the gained one that has its values on the relvar's first identifier. The
 * change is net: a tuple inserted and deleted again is in none of them, and
 * a relvar whose changes cancel out is not in the dict.
 *
 * The relvar layer calls the transaction-end functions below; the trace
 * records are kel_relvartrace's. Commit and rollback traces run after the
 * transaction has ended (and the store has written it): they may read the
 * relvars but not change them (Kel_RelvarStartCommand refuses while
 * registry->changeTraceDepth is not 0), and their errors go to the background
 * error handler, never undoing the commit.
 */
#ifndef KEL_CHANGESET_H
#define KEL_CHANGESET_H

#include <tcl.h>

#include "kel_relvar.h"
#include "kel_vector.h"

/* ---- at the end of a transaction (called by kel_relvartrans) ---- */

/* The net change of relvars (Kel_Relvar *, each once), read from their
 * logs with Kel_RelvarVisitChanges: a list of name-change pairs that reads
 * as a dict, unshared: a new object (refCount 0), or for a commit of one
 * insertion the registry's spare (refCount 1, the registry's), which the
 * next such commit refills if nobody else holds it. The caller holds the
 * result while it uses it and keeps no reference. Call it before the logs
 * are discarded. Linear in the number of log entries. */
Tcl_Obj *Kel_ChangeSetOf(Kel_RelvarRegistry *registry, const Kel_PtrVector *relvars) noexcept;

/* Runs each commit trace (oldest first) as cmdPrefix changeSet, or each
 * rollback trace as cmdPrefix relvarNames, in the current frame. The
 * interpreter's result and error state are kept; a trace's error is
 * reported with Tcl_BackgroundException and the next trace still runs;
 * transactions a trace leaves open are rolled back. The argument is
 * borrowed (held while the traces run). */
void Kel_ChangeSetRunCommitTraces(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                  Tcl_Obj *changeSet) noexcept;
void Kel_ChangeSetRunRollbackTraces(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                    Tcl_Obj *relvarNames) noexcept;

/* ---- the commands (called by kel_relvarcmd) ---- */

/* relvar trace add|remove commit|rollback cmdPrefix, relvar trace info
 * commit|rollback: option 0 add, 1 remove, 2 info; rollback 1 for the
 * rollback kind. add appends the trace, remove drops every trace whose
 * command string equals cmdPrefix's, info returns the prefixes in the order
 * they run. objv is the whole command; the caller checked the word count. */
[[nodiscard]] int Kel_ChangeSetTraceCmd(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                        int option, int rollback, Tcl_Obj *const objv[]) noexcept;

/* relvar apply changeSet
 * Applies changeSet in one transaction: per relvar, in dict order, its
 * deleted tuples and the old tuples of its updated pairs are taken out,
 * then its inserted tuples and the new ones put in; the constraints are
 * judged at the end and the commit and rollback traces run as for any
 * transaction. Variable traces do not run. Empty result; errors:
 * "UNKNOWN_NAME", "HEADING_NOT_EQUAL", "BAD_KEYWORD" (an entry key),
 * "CHANGE_CONFLICT" (a tuple to take out is not there), "DUPLICATE_TUPLE",
 * "IDENTITY_CONSTRAINT", a failed constraint; nothing is changed then. */
int Kel_RelvarApplyCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                       Kel_RelvarRegistry *registry) noexcept;

/* relvar invert changeSet
 * The change set that undoes changeSet: inserted and deleted swapped, each
 * updated pair turned round. A value operation: no relvar is read. */
int Kel_RelvarInvertCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                        Kel_RelvarRegistry *registry) noexcept;

#endif /* KEL_CHANGESET_H */
