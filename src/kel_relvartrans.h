/*
 * kel_relvartrans.h -- Relvar transactions: the transaction stack, the
 * undo log of each open transaction, the bracket of a modifying subcommand,
 * the ends of a subcommand and of a transaction, and the commit observers.
 *
 * Changes are undone by a log: each open transaction records, per relvar and
 * in order, the inverse of each change. A commit discards the entries (or,
 * for an inner transaction, hands them to the enclosing transaction when that
 * one also changed the relvar); a rollback replays them backwards.
 */
#ifndef KEL_RELVARTRANS_H
#define KEL_RELVARTRANS_H

#include <tcl.h>

#include <type_traits>

#include "kel_relvar.h"

/* ---------------------------------------------------------------------
 * Records
 * --------------------------------------------------------------------- */

/* The kinds of undo log entries. */
enum Kel_RelvarUndoKind : int {
    KEL_UNDO_INSERTED = 0, /* a tuple was put at position: erase it */
    KEL_UNDO_ERASED = 1,   /* tuple was erased from position: put it back there */
    KEL_UNDO_REPLACED = 2, /* tuple was replaced at position: put tuple back */
    KEL_UNDO_VALUE = 3,    /* the whole value was replaced: reinstall relation */
};

/* One undo log entry: the inverse of one change, and what the change put
 * in, so that the entries read forward say what changed (the commit
 * observers and the constraint checks read them that way). */
struct Kel_RelvarUndo {
    Kel_RelvarUndoKind kind;   /* what to undo */
    int position;              /* tuple position of the change (tuple kinds) */
    Kel_Tuple *tuple;          /* ERASED, REPLACED: the old tuple, one reference; else null */
    Kel_Relation *relation;    /* VALUE: the old relation, one reference; else null */
    Kel_Tuple *newTuple;       /* INSERTED, REPLACED: the tuple stored, one reference; else null */
    Kel_Relation *newRelation; /* VALUE: the relation installed, one reference; else null */
};
static_assert(std::is_trivially_destructible_v<Kel_RelvarUndo>);

/* The entries one open transaction recorded for one relvar, oldest first. */
struct Kel_RelvarUndoLog {
    Kel_RelvarTransaction *trans; /* the transaction that owns these entries */
    Kel_RelvarUndo *start;        /* first entry */
    Kel_RelvarUndo *finish;       /* one past the last entry */
    Kel_RelvarUndo *endStorage;   /* one past the allocated entries */
};
static_assert(std::is_trivially_destructible_v<Kel_RelvarUndoLog>);

/* One open transaction. */
struct Kel_RelvarTransaction {
    int isSingleCmd;         /* 1: implicit entry of one modifying subcommand; 0: eval/begin */
    Kel_PtrVector *modified; /* Kel_Relvar changed in it, each once, first-change order */
    int busy;                /* running subcommands recording into it: it cannot end now */
    int ending;              /* 1 while its end evaluates constraints */
    unsigned long serial;    /* unique per registry: tells transactions apart even when a
                                record's address is reused */
};
static_assert(std::is_trivially_destructible_v<Kel_RelvarTransaction>);

/* Nonzero when any transaction (implicit or explicit) is open. */
int Kel_RelvarIsTransOnGoing(const Kel_RelvarRegistry *registry) noexcept;

/* ---------------------------------------------------------------------
 * Transactions and the bracket of a modifying subcommand
 *
 * A modifying subcommand:
 *   1. Kel_RelvarObjFindRelvar, Kel_RelvarObjCopyOnShared;
 *   2. argument checks that change nothing;
 *   3. Kel_RelvarStartCommand: 0 -> report "ONGOING_CMD", return;
 *   4. relvar->modInProgress set -> report "ONGOING_MODIFICATION", return
 *      (do NOT call Kel_RelvarObjEndCmd on this path);
 *   5. modInProgress = 1; change with the value operations below;
 *   6. modInProgress = 0; unset the tuple variable the command set;
 *   7. Kel_RelvarObjEndCmd exactly once, with failed when the change failed.
 * Kel_RelvarChange below is that bracket as one stack object; every
 * modifying subcommand goes through it.
 * --------------------------------------------------------------------- */

/* The bracket of one modifying subcommand (stack only):
 *
 *   Kel_RelvarChange change(interp, registry, KEL_OPT_UPDATE);
 *   Kel_Relvar *relvar = change.find(objv[2]);     // step 1
 *   if (relvar == nullptr) return TCL_ERROR;
 *   ... argument checks ...                         // step 2
 *   if (!change.start()) return TCL_ERROR;          // steps 3 to 5
 *   ... the change, change.setTupleVar(...) ...
 *   if (change.finish(failed) != TCL_OK) ...        // steps 6 and 7
 *
 * open() is find() and start() at once. A started change must be finished
 * exactly once (the destructor panics otherwise); one that was not started
 * needs nothing. */
class Kel_RelvarChange {
public:
    Kel_RelvarChange(Tcl_Interp *interp, Kel_RelvarRegistry *registry, Kel_OptCode opt) noexcept
        : interp_(interp), info_(registry), opt_(opt) {}
    Kel_RelvarChange(const Kel_RelvarChange &) = delete;
    Kel_RelvarChange &operator=(const Kel_RelvarChange &) = delete;
    ~Kel_RelvarChange();

    /* Step 1: the relvar that nameObj names, with an object that may be
     * changed in place (Kel_RelvarObjCopyOnShared); null with the error
     * reported. nameObj is held: it names the relvar in the errors of
     * start(). */
    Kel_Relvar *find(Tcl_Obj *nameObj) noexcept;

    /* Steps 3 to 5: opens the command and sets modInProgress. 1; or 0 after
     * reporting "ONGOING_CMD" or "ONGOING_MODIFICATION" (then nothing to
     * finish). */
    [[nodiscard]] int start() noexcept;

    /* find() then start(): the relvar, or null with the error reported. */
    Kel_Relvar *open(Tcl_Obj *nameObj) noexcept;

    /* Sets the tuple variable varNameObj (in the caller's frame; the name is
     * held, a script may overwrite the word that held it) to tupleObj and
     * records that it was set. TCL_OK, or TCL_ERROR with Tcl's message (an
     * array of that name, say). */
    [[nodiscard]] int setTupleVar(Tcl_Obj *varNameObj, Tcl_Obj *tupleObj) noexcept;

    /* Records that the tuple variable counts as set without setting it now
     * (a native walk that the Tcl walk would have set it in). */
    void tupleVarCounts(Tcl_Obj *varNameObj) noexcept;

    /* Removes the tuple variable now, when the command set it; a variable
     * it never touched is the caller's and stays. finish() does it too. */
    void unsetTupleVar() noexcept;

    /* Tuples were changed in place: the variable must show the new value.
     * A script may have converted the object meanwhile, so the relation is
     * put back first and only then the string dropped. */
    void valueChanged() noexcept;

    /* Steps 6 and 7: resets modInProgress, unsets the tuple variable (when
     * set and not yet unset) and ends the command (Kel_RelvarObjEndCmd with
     * failed). Its result. */
    [[nodiscard]] int finish(int failed) noexcept;

    Kel_Relvar *relvar() const noexcept { return relvar_; }

private:
    Tcl_Interp *interp_;
    Kel_RelvarRegistry *info_;
    Kel_OptCode opt_;
    Kel_Relvar *relvar_ = nullptr;
    Kel_ObjRef nameObj_;    /* the relvar's name as given */
    Kel_ObjRef tupleVar_;   /* the tuple variable's name, or none */
    bool varSet_ = false;   /* the tuple variable is set and not yet unset */
    bool started_ = false;  /* start() succeeded */
    bool finished_ = false; /* finish() ran */
};

/* Pushes a new transaction with an empty modified set and a new serial,
 * which it returns (eval can find its own entry again by it after its body
 * ran). eval and transaction begin pass 0. */
unsigned long Kel_RelvarStartTransaction(Kel_RelvarRegistry *registry, int isSingleCmd) noexcept;

/* Returns 1 when relvar may be changed now, 0 when a modifying subcommand is
 * already running outside any explicit transaction or the innermost
 * transaction's end is evaluating its constraints, or while commit or
 * rollback traces run (registry->changeTraceDepth > 0). Pushes an implicit
 * entry when the stack is empty and adds relvar to the innermost entry's
 * modified set. When relvar->modInProgress is 0 it also opens the command:
 * the changes of the value operations until Kel_RelvarObjEndCmd are logged
 * in that innermost entry, whatever scripts begin or end meanwhile. */
[[nodiscard]] int Kel_RelvarStartCommand(Kel_RelvarRegistry *registry, Kel_Relvar *relvar) noexcept;

/* Undo log entry points: record the inverse of a change just made to the
 * relvar's relation by the running subcommand (nothing when none runs).
 * Each takes its own references to the tuples and relations it keeps; the
 * tuple put in is read from position of the relvar's relation. */
void Kel_RelvarLogInserted(Kel_Relvar *relvar, int position) noexcept;
void Kel_RelvarLogErased(Kel_Relvar *relvar, int position, Kel_Tuple *oldTuple) noexcept;
void Kel_RelvarLogReplaced(Kel_Relvar *relvar, int position, Kel_Tuple *oldTuple) noexcept;
void Kel_RelvarLogValue(Kel_Relvar *relvar, Kel_Relation *oldRelation,
                        Kel_Relation *newRelation) noexcept;

/* The changes made to relvar since the outermost transaction began and not
 * undone: calls visit for each entry of the relvar's finalLog, then of its
 * undo logs from the outermost transaction's to the innermost's, oldest
 * first within each. Read forward, an entry says: INSERTED, newTuple put in;
 * ERASED, tuple taken out; REPLACED, tuple taken out and newTuple put in at
 * position; VALUE, the whole value relation replaced by newRelation. The
 * entries are borrowed; visit must not change the relvar. */
void Kel_RelvarVisitChanges(const Kel_Relvar *relvar,
                            void (*visit)(void *clientData, const Kel_RelvarUndo *entry),
                            void *clientData) noexcept;

/* ---------------------------------------------------------------------
 * Commit observers: modules above the relvar layer (the store) that must
 * see every change that becomes final. An observer is called when the
 * outermost transaction ends, after its constraints have held and before
 * its commit is final, with the relvars whose changes stand (relvars,
 * Kel_Relvar *, each once; Kel_RelvarVisitChanges gives the changes) and
 * committing 1; it returns 1 to let the commit stand, or 0 with a message
 * in interp's result to refuse it, and the whole transaction, committed
 * inner transactions included, is then rolled back. When the outermost
 * transaction rolls back while changes of committed inner transactions
 * stand, the observers are called after the rollback with committing 0:
 * a refusal undoes those changes too.
 * --------------------------------------------------------------------- */
typedef int Kel_RelvarCommitProc(void *clientData, Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                 const Kel_PtrVector *relvars, int committing);
/* What a catalog notification is about: a relvar or constraint that has
 * just been created (and may still be undone), or one about to be deleted. */
enum Kel_RelvarCatalogEvent : int {
    KEL_CATALOG_RELVAR_CREATED = 0,
    KEL_CATALOG_RELVAR_DELETING = 1,
    KEL_CATALOG_CONSTRAINT_CREATED = 2,
    KEL_CATALOG_CONSTRAINT_DELETING = 3,
};
/* Called for each catalog event with the relvar (relvar events) or the
 * constraint (constraint events), the other null. Returns 1 to let it
 * stand, or 0 with a message in interp's result: a creation is then undone
 * and a deletion not made, and the command fails. */
typedef int Kel_RelvarCatalogProc(void *clientData, Tcl_Interp *interp,
                                  Kel_RelvarRegistry *registry, Kel_RelvarCatalogEvent event,
                                  Kel_Relvar *relvar, Kel_Constraint *constraint);
struct Kel_RelvarObserver {
    Kel_RelvarCommitProc *commitProc;   /* called at each outermost end with changes */
    Kel_RelvarCatalogProc *catalogProc; /* relvars and constraints made or deleted; or null */
    void *clientData;                   /* passed to both */
    Kel_RelvarObserver *next;           /* the next observer */
};
static_assert(std::is_trivially_destructible_v<Kel_RelvarObserver>);

/* Adds an observer (first in the list). */
void Kel_RelvarObserverAdd(Kel_RelvarRegistry *registry, Kel_RelvarCommitProc *proc,
                           void *clientData) noexcept;
/* Adds an observer that also hears of relvars and constraints created and
 * deleted (first in the list). */
void Kel_RelvarCatalogObserverAdd(Kel_RelvarRegistry *registry, Kel_RelvarCommitProc *proc,
                                  Kel_RelvarCatalogProc *catalogProc, void *clientData) noexcept;
/* Removes the observer added with proc and clientData; 1 if found. */
int Kel_RelvarObserverRemove(Kel_RelvarRegistry *registry, Kel_RelvarCommitProc *proc,
                             void *clientData) noexcept;
/* Calls every catalog procedure; 1 when all let the event stand, 0 at the
 * first refusal (its message in interp's result). */
int Kel_RelvarNotifyCatalog(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                            Kel_RelvarCatalogEvent event, Kel_Relvar *relvar,
                            Kel_Constraint *constraint) noexcept;

/* Frees an undo log: its entries' references and its storage (kept as the
 * registry's spare log when info is not null and has none). */
void logFree(Kel_RelvarRegistry *registry, Kel_RelvarUndoLog *log) noexcept;

/* Rolls back and closes the innermost transaction without evaluating
 * anything (a transaction a script left open). */
void rollbackTop(Kel_RelvarRegistry *registry) noexcept;

/* ---------------------------------------------------------------------
 * Ends of a subcommand and of a transaction
 * --------------------------------------------------------------------- */

/* Ends the subcommand opened by Kel_RelvarStartCommand; failed is nonzero
 * when its change failed. Transactions that the subcommand's scripts began
 * and left open are rolled back and closed first. Inside an explicit
 * transaction it returns TCL_ERROR when failed, else TCL_OK (the
 * transaction's end decides). Ending an implicit transaction: constraints
 * are evaluated unless failed, then commit (TCL_OK) or rollback (TCL_ERROR,
 * the result being the change's error or the failed constraint's text). */
[[nodiscard]] int Kel_RelvarObjEndCmd(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                      int failed) noexcept;

/* eval, transaction end/rollback: ends the innermost transaction. Not
 * failed: constraints of the changed relvars evaluated, each once; all hold:
 * commit, TCL_OK; one fails: rollback, TCL_ERROR with its text. failed:
 * rollback without evaluation, TCL_ERROR, result unchanged. With no
 * transaction, or when the innermost one belongs to a running subcommand
 * (or is being ended), TCL_ERROR with the result "end transaction with no
 * beginning" and nothing changes. */
[[nodiscard]] int Kel_RelvarObjEndTrans(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                        int failed) noexcept;

#endif
