/*
 * kel_relvartrans.cpp -- Relvar transactions: the transaction stack, the
 * undo log read backwards (rollback) and forwards (what changed), the commit
 * observers, and the ends of a subcommand and of a transaction with their
 * constraint evaluation.
 */
#include "kel_relvartrans.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel_changeset.h"
#include "kel_fastpath.h"
#include "kel_relation.h"
#include "kel_relationobj.h"
#include "kel_relvarcheck.h"
#include "kel_relvarconstraint.h"
#include "kel_relvarobj.h"
#include "kel_tuple.h"

static Kel_RelvarUndoLog *topLog(Kel_Relvar *relvar) noexcept;
static Kel_RelvarUndoLog *logNew(Kel_RelvarRegistry *registry,
                                 Kel_RelvarTransaction *trans) noexcept;
static void logRecord(Kel_Relvar *relvar, Kel_RelvarUndoKind kind, int position, Kel_Tuple *tuple,
                      Kel_Relation *relation, Kel_Relation *newRelation) noexcept;
static void logAppend(Kel_RelvarUndoLog *log, const Kel_RelvarUndo *entry) noexcept;
static void undoRelease(Kel_RelvarUndo *entry) noexcept;
static void closeAbove(Kel_RelvarRegistry *registry, Kel_RelvarTransaction *trans) noexcept;
static int relvarEndTransaction(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                int failed) noexcept;
static void setCommitErrorCode(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                               Kel_Constraint *failedConstraint) noexcept;
static int constraintHoldsAtEnd(Tcl_Interp *interp, Kel_Constraint *constraint) noexcept;
static void markSuspects(Kel_RelvarRegistry *registry, const Kel_PtrVector *relvars) noexcept;
static void recheckSuspects(Kel_RelvarRegistry *registry) noexcept;
static Kel_PtrVector *constraintsOf(const Kel_PtrVector *relvars) noexcept;
static int finalChangesHold(Tcl_Interp *interp, Kel_RelvarRegistry *registry) noexcept;

static Tcl_Obj *relvarNames(const Kel_PtrVector *relvars, const Kel_PtrVector *more) noexcept;

/* The innermost open transaction (borrowed); panics when none is open. */
static Kel_RelvarTransaction *Kel_RelvarInnermostTrans(const Kel_RelvarRegistry *registry) noexcept;
/* Pops the innermost transaction and frees it (the registry keeps one
 * record for the next transaction, so that a command's implicit entry
 * allocates nothing). */
static void Kel_RelvarPopTransaction(Kel_RelvarRegistry *registry) noexcept;
/* Replays backwards, then drops, the entries that the innermost transaction
 * logged for relvar (rollback); nothing when there are none. The object
 * stays the same; its string is invalidated when something was undone. */
static void Kel_RelvarRestorePrev(Kel_RelvarRegistry *registry, Kel_Relvar *relvar) noexcept;
/* Drops the innermost transaction's entries for relvar (commit): they move
 * to the nearest enclosing transaction that has relvar in its modified set,
 * so that its rollback undoes them too. Without one they are final: an
 * outermost commit frees them; an inner commit moves them to the relvar's
 * finalLog (and the relvar into registry->finalRelvars), where they stay until
 * the outermost transaction ends. */
static void Kel_RelvarDiscardPrev(Kel_RelvarRegistry *registry, Kel_Relvar *relvar) noexcept;
/* Undoes, newest first, and drops the relvar's finalLog (an outermost end
 * that must not keep the changes of committed inner transactions). */
static void Kel_RelvarUndoFinal(Kel_RelvarRegistry *registry, Kel_Relvar *relvar) noexcept;
/* Frees every finalLog and empties registry->finalRelvars (the outermost
 * transaction has ended and its observers have run). */
static void Kel_RelvarDropFinal(Kel_RelvarRegistry *registry) noexcept;
/* Calls every observer with relvars; 1 when all let the commit stand, 0 at
 * the first refusal (its message in interp's result). */
static int Kel_RelvarNotifyObservers(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                     const Kel_PtrVector *relvars, int committing) noexcept;

static const char noBeginning[] = "end transaction with no beginning";

int Kel_RelvarIsTransOnGoing(const Kel_RelvarRegistry *registry) noexcept {
    return Kel_PtrVectorSize(registry->transactions) != 0;
}

static Kel_RelvarTransaction *Kel_RelvarInnermostTrans(
    const Kel_RelvarRegistry *registry) noexcept {
    return static_cast<Kel_RelvarTransaction *>(Kel_PtrVectorBack(registry->transactions));
}

/* ---------------------------------------------------------------------
 * Transactions
 * --------------------------------------------------------------------- */

static void Kel_RelvarPopTransaction(Kel_RelvarRegistry *registry) noexcept {
    auto *trans = static_cast<Kel_RelvarTransaction *>(Kel_PtrVectorBack(registry->transactions));
    Kel_PtrVectorPopBack(registry->transactions);
    if (registry->spareTrans == nullptr) {
        (void)Kel_PtrVectorErase(trans->modified, Kel_PtrVectorBegin(trans->modified),
                                 Kel_PtrVectorEnd(trans->modified));
        registry->spareTrans = trans;
        return;
    }
    Kel_PtrVectorDelete(trans->modified);
    Kel_Free(trans);
}

unsigned long Kel_RelvarStartTransaction(Kel_RelvarRegistry *registry, int isSingleCmd) noexcept {
    Kel_RelvarTransaction *trans = registry->spareTrans;
    if (trans != nullptr) {
        registry->spareTrans = nullptr;
    } else {
        trans = static_cast<Kel_RelvarTransaction *>(Kel_Alloc(sizeof(Kel_RelvarTransaction)));
        trans->modified = Kel_PtrVectorNew(1);
    }
    trans->isSingleCmd = isSingleCmd;
    trans->busy = 0;
    trans->ending = 0;
    trans->serial = ++registry->transSerial;
    Kel_PtrVectorPushBack(registry->transactions, trans);
    return trans->serial;
}

int Kel_RelvarStartCommand(Kel_RelvarRegistry *registry, Kel_Relvar *relvar) noexcept {
    /* Commit and rollback traces see the relvars as the transaction left
     * them; they may not change them. */
    if (registry->changeTraceDepth > 0) return 0;
    if (Kel_PtrVectorSize(registry->transactions) == 0) {
        (void)Kel_RelvarStartTransaction(registry, 1);
    } else {
        Kel_RelvarTransaction *top = Kel_RelvarInnermostTrans(registry);
        /* A script run while the innermost transaction's end evaluates its
         * constraints (a procedural script) would slip its changes past the
         * constraints already checked: refused as inside an implicit entry.
         * A transaction of the script's own is checked at its own end. */
        if (top->isSingleCmd || top->ending) {
            return 0;
        }
    }

    Kel_RelvarTransaction *trans = Kel_RelvarInnermostTrans(registry);
    (void)Kel_PtrVectorSetAdd(trans->modified, relvar);
    if (!relvar->modInProgress) {
        /* The command is refused with "ONGOING_MODIFICATION" otherwise and
         * never reaches Kel_RelvarObjEndCmd. */
        relvar->cmdTrans = trans;
        ++trans->busy;
        Kel_PtrVectorPushBack(registry->runningCmds, relvar);
    }
    return 1;
}

/* ---------------------------------------------------------------------
 * The undo log
 * --------------------------------------------------------------------- */

static Kel_RelvarUndoLog *topLog(Kel_Relvar *relvar) noexcept {
    if (Kel_PtrVectorSize(relvar->undoLogs) == 0) {
        return nullptr;
    }
    return static_cast<Kel_RelvarUndoLog *>(Kel_PtrVectorBack(relvar->undoLogs));
}

static void logAppend(Kel_RelvarUndoLog *log, const Kel_RelvarUndo *entry) noexcept {
    if (log->finish == log->endStorage) {
        size_t capacity = static_cast<size_t>(log->endStorage - log->start);
        size_t size = static_cast<size_t>(log->finish - log->start);
        capacity = capacity + capacity / 2 + 4;
        log->start = static_cast<Kel_RelvarUndo *>(
            Kel_Realloc(log->start, sizeof(Kel_RelvarUndo) * capacity));
        log->finish = log->start + size;
        log->endStorage = log->start + capacity;
    }
    *log->finish++ = *entry;
}

/* Records an entry in the log of the transaction the running subcommand
 * started in. Logs are stacked in transaction order; while a subcommand runs
 * no transaction above its own changes its relvar (the relvar is being
 * modified), so its log is the top one or is pushed on top. */
static void logRecord(Kel_Relvar *relvar, Kel_RelvarUndoKind kind, int position, Kel_Tuple *tuple,
                      Kel_Relation *relation, Kel_Relation *newRelation) noexcept {
    Kel_RelvarTransaction *trans = relvar->cmdTrans;
    if (trans == nullptr) {
        return;
    }
    Kel_RelvarUndoLog *log = topLog(relvar);
    if (log == nullptr || log->trans != trans) {
        log = logNew(relvar->registry, trans);
        Kel_PtrVectorPushBack(relvar->undoLogs, log);
    }
    Kel_Tuple *newTuple = nullptr;
    if (kind == KEL_UNDO_INSERTED || kind == KEL_UNDO_REPLACED) {
        newTuple = Kel_RelationFetch(relvar->relation, position);
        Kel_TupleReference(newTuple);
    }
    if (tuple != nullptr) {
        Kel_TupleReference(tuple);
    }
    if (relation != nullptr) {
        Kel_RelationReference(relation);
    }
    if (newRelation != nullptr) {
        Kel_RelationReference(newRelation);
    }
    Kel_RelvarUndo entry = {kind, position, tuple, relation, newTuple, newRelation};
    logAppend(log, &entry);
}

void Kel_RelvarLogInserted(Kel_Relvar *relvar, int position) noexcept {
    logRecord(relvar, KEL_UNDO_INSERTED, position, nullptr, nullptr, nullptr);
}

void Kel_RelvarLogErased(Kel_Relvar *relvar, int position, Kel_Tuple *oldTuple) noexcept {
    logRecord(relvar, KEL_UNDO_ERASED, position, oldTuple, nullptr, nullptr);
}

void Kel_RelvarLogReplaced(Kel_Relvar *relvar, int position, Kel_Tuple *oldTuple) noexcept {
    logRecord(relvar, KEL_UNDO_REPLACED, position, oldTuple, nullptr, nullptr);
}

void Kel_RelvarLogValue(Kel_Relvar *relvar, Kel_Relation *oldRelation,
                        Kel_Relation *newRelation) noexcept {
    logRecord(relvar, KEL_UNDO_VALUE, -1, nullptr, oldRelation, newRelation);
}

static Kel_RelvarUndoLog *logNew(Kel_RelvarRegistry *registry,
                                 Kel_RelvarTransaction *trans) noexcept {
    Kel_RelvarUndoLog *log = registry->spareLog;
    if (log != nullptr) {
        registry->spareLog = nullptr;
    } else {
        log = static_cast<Kel_RelvarUndoLog *>(Kel_Alloc(sizeof(Kel_RelvarUndoLog)));
        log->start = log->finish = log->endStorage = nullptr;
    }
    log->trans = trans;
    return log;
}

static void undoRelease(Kel_RelvarUndo *entry) noexcept {
    Kel_TupleUnreference(entry->tuple);
    Kel_RelationUnreference(entry->relation);
    Kel_TupleUnreference(entry->newTuple);
    Kel_RelationUnreference(entry->newRelation);
}

/* Most spare log storage kept: enough for the commands of a small
 * transaction, never the log of a bulk change. */
constexpr ptrdiff_t spareLogEntries = 64;

void logFree(Kel_RelvarRegistry *registry, Kel_RelvarUndoLog *log) noexcept {
    for (Kel_RelvarUndo *entry = log->start; entry != log->finish; ++entry) {
        undoRelease(entry);
    }
    if (registry != nullptr && registry->spareLog == nullptr &&
        log->endStorage - log->start <= spareLogEntries) {
        log->finish = log->start;
        log->trans = nullptr;
        registry->spareLog = log;
        return;
    }
    Kel_Free(log->start);
    Kel_Free(log);
}

static void Kel_RelvarRestorePrev(Kel_RelvarRegistry *registry, Kel_Relvar *relvar) noexcept {
    Kel_RelvarUndoLog *log = topLog(relvar);
    if (log == nullptr || log->trans != Kel_RelvarInnermostTrans(registry)) {
        return; /* added to the modified set by a refused change: nothing to undo */
    }
    Kel_PtrVectorPopBack(relvar->undoLogs);
    if (log->finish != log->start) {
        logReplay(relvar, log);
    }
    logFree(registry, log);
}

static void Kel_RelvarDiscardPrev(Kel_RelvarRegistry *registry, Kel_Relvar *relvar) noexcept {
    Kel_RelvarUndoLog *log = topLog(relvar);
    Kel_RelvarTransaction *trans = Kel_RelvarInnermostTrans(registry);
    if (log == nullptr || log->trans != trans) {
        return;
    }
    /* The entries go to the nearest enclosing transaction that has changed
     * the relvar too: its rollback must return the relvar to the value it
     * had at its first change, whatever levels in between committed. The
     * levels in between never changed it and hold no entries for it. */
    Kel_RelvarTransaction *enclosing = nullptr;
    for (int level = Kel_PtrVectorSize(registry->transactions) - 2; level >= 0; --level) {
        auto *candidate =
            static_cast<Kel_RelvarTransaction *>(Kel_PtrVectorFetch(registry->transactions, level));
        if (Kel_PtrVectorFind(candidate->modified, relvar) !=
            Kel_PtrVectorEnd(candidate->modified)) {
            enclosing = candidate;
            break;
        }
    }
    if (enclosing == nullptr) {
        /* No enclosing transaction changed the relvar: the changes are
         * final as far as any of them is concerned. An inner commit keeps
         * them until the outermost end, for the observers and the
         * constraint checks that read what changed since it began. */
        Kel_PtrVectorPopBack(relvar->undoLogs);
        if (Kel_PtrVectorSize(registry->transactions) <= 1) {
            logFree(registry, log);
        } else if (relvar->finalLog == nullptr) {
            log->trans = nullptr;
            relvar->finalLog = log;
            Kel_PtrVectorPushBack(registry->finalRelvars, relvar);
        } else {
            for (Kel_RelvarUndo *entry = log->start; entry != log->finish; ++entry) {
                logAppend(relvar->finalLog, entry); /* references move with the entries */
            }
            Kel_Free(log->start);
            Kel_Free(log);
        }
        return;
    }
    int count = Kel_PtrVectorSize(relvar->undoLogs);
    Kel_RelvarUndoLog *below =
        count >= 2
            ? static_cast<Kel_RelvarUndoLog *>(Kel_PtrVectorFetch(relvar->undoLogs, count - 2))
            : nullptr;
    if (below == nullptr || below->trans != enclosing) {
        log->trans = enclosing; /* the enclosing transaction's log starts with these */
        return;
    }
    for (Kel_RelvarUndo *entry = log->start; entry != log->finish; ++entry) {
        logAppend(below, entry); /* references move with the entries */
    }
    Kel_PtrVectorPopBack(relvar->undoLogs);
    Kel_Free(log->start);
    Kel_Free(log);
}

void Kel_RelvarVisitChanges(const Kel_Relvar *relvar,
                            void (*visit)(void *clientData, const Kel_RelvarUndo *entry),
                            void *clientData) noexcept {
    if (relvar->finalLog != nullptr) {
        for (const Kel_RelvarUndo *entry = relvar->finalLog->start;
             entry != relvar->finalLog->finish; ++entry) {
            visit(clientData, entry);
        }
    }
    for (int i = 0; i < Kel_PtrVectorSize(relvar->undoLogs); ++i) {
        auto *log = static_cast<const Kel_RelvarUndoLog *>(Kel_PtrVectorFetch(relvar->undoLogs, i));
        for (const Kel_RelvarUndo *entry = log->start; entry != log->finish; ++entry) {
            visit(clientData, entry);
        }
    }
}

static void Kel_RelvarUndoFinal(Kel_RelvarRegistry *registry, Kel_Relvar *relvar) noexcept {
    Kel_RelvarUndoLog *log = relvar->finalLog;
    if (log == nullptr) {
        return;
    }
    relvar->finalLog = nullptr;
    if (log->finish != log->start) {
        logReplay(relvar, log);
    }
    logFree(registry, log);
}

static void Kel_RelvarDropFinal(Kel_RelvarRegistry *registry) noexcept {
    for (void **iter = Kel_PtrVectorBegin(registry->finalRelvars);
         iter != Kel_PtrVectorEnd(registry->finalRelvars); ++iter) {
        auto *relvar = static_cast<Kel_Relvar *>(*iter);
        if (relvar->finalLog != nullptr) {
            logFree(registry, relvar->finalLog);
            relvar->finalLog = nullptr;
        }
    }
    (void)Kel_PtrVectorErase(registry->finalRelvars, Kel_PtrVectorBegin(registry->finalRelvars),
                             Kel_PtrVectorEnd(registry->finalRelvars));
}

void Kel_RelvarObserverAdd(Kel_RelvarRegistry *registry, Kel_RelvarCommitProc *proc,
                           void *clientData) noexcept {
    Kel_RelvarCatalogObserverAdd(registry, proc, nullptr, clientData);
}

void Kel_RelvarCatalogObserverAdd(Kel_RelvarRegistry *registry, Kel_RelvarCommitProc *proc,
                                  Kel_RelvarCatalogProc *catalogProc, void *clientData) noexcept {
    auto *observer = static_cast<Kel_RelvarObserver *>(Kel_Alloc(sizeof(Kel_RelvarObserver)));
    observer->commitProc = proc;
    observer->catalogProc = catalogProc;
    observer->clientData = clientData;
    observer->next = registry->observers;
    registry->observers = observer;
}

int Kel_RelvarObserverRemove(Kel_RelvarRegistry *registry, Kel_RelvarCommitProc *proc,
                             void *clientData) noexcept {
    for (Kel_RelvarObserver **link = &registry->observers; *link != nullptr;
         link = &(*link)->next) {
        Kel_RelvarObserver *observer = *link;
        if (observer->commitProc == proc && observer->clientData == clientData) {
            *link = observer->next;
            Kel_Free(observer);
            return 1;
        }
    }
    return 0;
}

static int Kel_RelvarNotifyObservers(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                     const Kel_PtrVector *relvars, int committing) noexcept {
    for (Kel_RelvarObserver *observer = registry->observers; observer != nullptr;
         observer = observer->next) {
        if (!observer->commitProc(observer->clientData, interp, registry, relvars, committing)) {
            return 0;
        }
    }
    return 1;
}

int Kel_RelvarNotifyCatalog(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                            Kel_RelvarCatalogEvent event, Kel_Relvar *relvar,
                            Kel_Constraint *constraint) noexcept {
    for (Kel_RelvarObserver *observer = registry->observers; observer != nullptr;
         observer = observer->next) {
        if (observer->catalogProc != nullptr &&
            !observer->catalogProc(observer->clientData, interp, registry, event, relvar,
                                   constraint)) {
            return 0;
        }
    }
    return 1;
}

/* ---------------------------------------------------------------------
 * Ends of subcommands and transactions
 * --------------------------------------------------------------------- */

/* Rolls back and closes the innermost transaction without evaluating
 * anything (a transaction a script left open). */
void rollbackTop(Kel_RelvarRegistry *registry) noexcept {
    Kel_RelvarTransaction *trans = Kel_RelvarInnermostTrans(registry);
    KEL_ASSERT(trans->busy == 0);
    /* The rollback traces hear of it too, unless they are the ones that
     * left it open. */
    Kel_ObjRef undone(registry->rollbackTraces != nullptr && registry->changeTraceDepth == 0
                          ? relvarNames(trans->modified, nullptr)
                          : nullptr);
    for (int i = 0; i < Kel_PtrVectorSize(trans->modified); ++i) {
        Kel_RelvarRestorePrev(registry,
                              static_cast<Kel_Relvar *>(Kel_PtrVectorFetch(trans->modified, i)));
    }
    Kel_RelvarPopTransaction(registry);
    if (undone.get() != nullptr) {
        Kel_ChangeSetRunRollbackTraces(registry->interp, registry, undone.get());
    }
}

/* A new list (refCount 0) of the names of relvars and then of those of
 * more (may be null) not already named. */
static Tcl_Obj *relvarNames(const Kel_PtrVector *relvars, const Kel_PtrVector *more) noexcept {
    Tcl_Obj *names = Tcl_NewListObj(0, nullptr);
    for (void **it = Kel_PtrVectorBegin(relvars); it != Kel_PtrVectorEnd(relvars); ++it) {
        Tcl_ListObjAppendElement(nullptr, names,
                                 Tcl_NewStringObj(static_cast<Kel_Relvar *>(*it)->name, -1));
    }
    if (more != nullptr) {
        for (void **it = Kel_PtrVectorBegin(more); it != Kel_PtrVectorEnd(more); ++it) {
            if (Kel_PtrVectorFind(relvars, *it) == Kel_PtrVectorEnd(relvars)) {
                Tcl_ListObjAppendElement(
                    nullptr, names, Tcl_NewStringObj(static_cast<Kel_Relvar *>(*it)->name, -1));
            }
        }
    }
    return names;
}

/* Closes (rolling back) every transaction above trans. */
static void closeAbove(Kel_RelvarRegistry *registry, Kel_RelvarTransaction *trans) noexcept {
    while (Kel_RelvarInnermostTrans(registry) != trans) {
        rollbackTop(registry);
    }
}

/* The relvars whose changes stand if the innermost (outermost) transaction
 * commits: its modified set, then those changed only by committed inner
 * transactions. A new vector the caller deletes. */
static Kel_PtrVector *changedRelvars(Kel_RelvarRegistry *registry,
                                     Kel_RelvarTransaction *trans) noexcept {
    Kel_PtrVector *changed = Kel_PtrVectorNew(Kel_PtrVectorSize(trans->modified));
    for (void **iter = Kel_PtrVectorBegin(trans->modified);
         iter != Kel_PtrVectorEnd(trans->modified); ++iter) {
        (void)Kel_PtrVectorSetAdd(changed, *iter);
    }
    for (void **iter = Kel_PtrVectorBegin(registry->finalRelvars);
         iter != Kel_PtrVectorEnd(registry->finalRelvars); ++iter) {
        (void)Kel_PtrVectorSetAdd(changed, *iter);
    }
    return changed;
}

/* errorCode of a commit that a constraint failed:
 *   KEL relvar <subcommand> CONSTRAINT_FAILED <constraint name> ...
 * naming the constraints whose failure texts make up the result, in the
 * order of the texts (evaluation stops at the first, so it is one name).
 * The subcommand is the relvar command that ended the transaction (eval,
 * transaction, or the changing subcommand of an implicit one). Set after
 * the failing evaluation, so it replaces whatever a procedural script's
 * own error left there. */
static void setCommitErrorCode(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                               Kel_Constraint *failedConstraint) noexcept {
    Tcl_Obj *codeObj = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, codeObj, Tcl_NewStringObj("KEL", -1));
    Tcl_ListObjAppendElement(nullptr, codeObj, Tcl_NewStringObj("relvar", -1));
    Tcl_ListObjAppendElement(nullptr, codeObj,
                             Tcl_NewStringObj(registry->cmdWord ? registry->cmdWord : "NONE", -1));
    Tcl_ListObjAppendElement(nullptr, codeObj, Tcl_NewStringObj("CONSTRAINT_FAILED", -1));
    Tcl_ListObjAppendElement(nullptr, codeObj, Tcl_NewStringObj(failedConstraint->name, -1));
    Tcl_SetObjErrorCode(interp, codeObj);
}

/* A constraint at a transaction's end: a referential one is first judged
 * by what changed; when that finds it holding, that is the answer (it is
 * exactly the full evaluation's); otherwise the full evaluation decides
 * and gives the text. */
static int constraintHoldsAtEnd(Tcl_Interp *interp, Kel_Constraint *constraint) noexcept {
    if (constraint->type != KEL_CONSTRAINT_PROCEDURAL && kelFastPaths.changeChecks &&
        Kel_ConstraintCheckChanges(constraint) == 1) {
        return 1;
    }
    return Kel_RelvarObjConstraintEvalResult(interp, constraint);
}

/* An outermost rollback kept the changes of committed inner transactions:
 * the referential constraints on those relvars were judged with changes
 * that are now undone, so they may not hold any more. */
static void markSuspects(Kel_RelvarRegistry *registry, const Kel_PtrVector *relvars) noexcept {
    for (int i = 0; i < Kel_PtrVectorSize(relvars); ++i) {
        auto *relvar = static_cast<Kel_Relvar *>(Kel_PtrVectorFetch(relvars, i));
        for (void **iter = Kel_PtrVectorBegin(relvar->constraints);
             iter != Kel_PtrVectorEnd(relvar->constraints); ++iter) {
            auto *constraint = static_cast<Kel_Constraint *>(*iter);
            if (constraint->type != KEL_CONSTRAINT_PROCEDURAL && !constraint->suspect) {
                constraint->suspect = 1;
                Kel_PtrVectorPushBack(registry->suspects, constraint);
            }
        }
    }
}

/* Outside every transaction: a suspect constraint that holds in full is
 * trusted again (the change-based judgement needs it to hold when a
 * transaction begins). */
static void recheckSuspects(Kel_RelvarRegistry *registry) noexcept {
    Kel_RelvarEvalBegin(registry);
    for (int i = Kel_PtrVectorSize(registry->suspects) - 1; i >= 0; --i) {
        auto *constraint = static_cast<Kel_Constraint *>(Kel_PtrVectorFetch(registry->suspects, i));
        Tcl_DString failure;
        Tcl_DStringInit(&failure);
        if (Kel_ConstraintEval(constraint, &failure)) {
            constraint->suspect = 0;
            void **at = Kel_PtrVectorBegin(registry->suspects) + i;
            Kel_PtrVectorErase(registry->suspects, at, at + 1);
        }
        Tcl_DStringFree(&failure);
    }
    Kel_RelvarEvalEnd(registry);
}

/* The constraints that mention any of relvars, each once, in the order the
 * relvars and their constraints list them. A new vector the caller deletes. */
static Kel_PtrVector *constraintsOf(const Kel_PtrVector *relvars) noexcept {
    Kel_PtrVector *constraints = Kel_PtrVectorNew(0);
    for (void **iter = Kel_PtrVectorBegin(relvars); iter != Kel_PtrVectorEnd(relvars); ++iter) {
        auto *relvar = static_cast<Kel_Relvar *>(*iter);
        for (void **c = Kel_PtrVectorBegin(relvar->constraints);
             c != Kel_PtrVectorEnd(relvar->constraints); ++c) {
            (void)Kel_PtrVectorSetAdd(constraints, *c);
        }
    }
    return constraints;
}

/* Whether every constraint on the relvars that committed inner transactions
 * changed holds in full (evaluated as at a commit: a procedural script
 * runs), leaving the interpreter's result and errorCode as they were. */
static int finalChangesHold(Tcl_Interp *interp, Kel_RelvarRegistry *registry) noexcept {
    Kel_PtrVector *toCheck = constraintsOf(registry->finalRelvars);
    int holds = 1;
    /* The rollback's own result and error stay what the caller sees. */
    Tcl_InterpState state = Tcl_SaveInterpState(interp, TCL_OK);
    Kel_RelvarEvalBegin(registry);
    for (int i = 0; i < Kel_PtrVectorSize(toCheck) && holds; ++i) {
        auto *constraint = static_cast<Kel_Constraint *>(Kel_PtrVectorFetch(toCheck, i));
        if (constraint->deleted) {
            continue;
        }
        holds = Kel_RelvarObjConstraintEvalResult(interp, constraint);
    }
    Kel_RelvarEvalEnd(registry);
    (void)Tcl_RestoreInterpState(interp, state);
    Kel_PtrVectorDelete(toCheck);
    return holds;
}

/* Ends the innermost transaction: evaluates the constraints of its changed
 * relvars unless failed, then commits or rolls back. Returns 1 after a
 * commit, 0 after a rollback. */
static int relvarEndTransaction(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                int failed) noexcept {
    Kel_RelvarTransaction *trans = Kel_RelvarInnermostTrans(registry);
    trans->ending = 1;
    int constrained = 0;
    for (int i = 0; i < Kel_PtrVectorSize(trans->modified) && !constrained; ++i) {
        auto *relvar = static_cast<Kel_Relvar *>(Kel_PtrVectorFetch(trans->modified, i));
        constrained = Kel_PtrVectorSize(relvar->constraints) > 0;
    }
    if (!failed && constrained) {
        Kel_RelvarEvalBegin(registry);
        Kel_PtrVector *toCheck = constraintsOf(trans->modified);
        for (int i = 0; i < Kel_PtrVectorSize(toCheck); ++i) {
            auto *constraint = static_cast<Kel_Constraint *>(Kel_PtrVectorFetch(toCheck, i));
            if (constraint->deleted) {
                continue; /* deleted by an earlier constraint's script */
            }
            if (!constraintHoldsAtEnd(interp, constraint)) {
                failed = 1;
                setCommitErrorCode(interp, registry, constraint);
                break;
            }
        }
        Kel_PtrVectorDelete(toCheck);
        Kel_RelvarEvalEnd(registry);
    }
    /* A procedural script may have begun transactions and left them open. */
    closeAbove(registry, trans);
    int outermost = Kel_PtrVectorSize(registry->transactions) == 1;
    int refused = 0;
    if (!failed && outermost && registry->observers != nullptr) {
        /* The observers see the commit before it is final and may refuse it. */
        Kel_PtrVector *changed = changedRelvars(registry, trans);
        if (Kel_PtrVectorSize(changed) > 0 &&
            !Kel_RelvarNotifyObservers(interp, registry, changed, 1)) {
            failed = refused = 1;
        }
        Kel_PtrVectorDelete(changed);
    }
    /* What the commit and rollback traces are given, taken while the logs
     * still say it; they run once the transaction has ended. */
    Kel_ObjRef changeSet;
    int traced = registry->changeTraceDepth == 0; /* none for a trace's own transactions */
    if (traced && !failed && outermost && registry->commitTraces != nullptr &&
        (Kel_PtrVectorSize(trans->modified) > 0 || Kel_PtrVectorSize(registry->finalRelvars) > 0)) {
        if (Kel_PtrVectorSize(registry->finalRelvars) == 0) {
            /* The modified set alone: no union to make. */
            changeSet = Kel_ObjRef(Kel_ChangeSetOf(registry, trans->modified));
        } else {
            Kel_PtrVector *changed = changedRelvars(registry, trans);
            changeSet = Kel_ObjRef(Kel_ChangeSetOf(registry, changed));
            Kel_PtrVectorDelete(changed);
        }
    }
    Kel_ObjRef undone;
    if (traced && failed && registry->rollbackTraces != nullptr) {
        undone = Kel_ObjRef(relvarNames(trans->modified, nullptr));
    }
    for (int i = 0; i < Kel_PtrVectorSize(trans->modified); ++i) {
        auto *relvar = static_cast<Kel_Relvar *>(Kel_PtrVectorFetch(trans->modified, i));
        if (failed) {
            Kel_RelvarRestorePrev(registry, relvar);
        } else {
            Kel_RelvarDiscardPrev(registry, relvar);
        }
    }
    if (outermost) {
        /* Committed inner transactions stand after a rollback when every
         * constraint on their relvars still holds without the rest of the
         * transaction, and no observer refuses them; otherwise they are
         * undone too and memory returns to what it was when the outermost
         * transaction began, so that a rollback never leaves a constraint
         * broken. */
        if (failed && !refused && Kel_PtrVectorSize(registry->finalRelvars) > 0 &&
            !finalChangesHold(interp, registry)) {
            refused = 1;
        }
        if (failed && !refused && registry->observers != nullptr &&
            Kel_PtrVectorSize(registry->finalRelvars) > 0 &&
            !Kel_RelvarNotifyObservers(interp, registry, registry->finalRelvars, 0)) {
            refused = 1;
        }
        if (refused) {
            if (undone.get() != nullptr && Kel_PtrVectorSize(registry->finalRelvars) > 0) {
                undone = Kel_ObjRef(relvarNames(trans->modified, registry->finalRelvars));
            }
            for (int i = Kel_PtrVectorSize(registry->finalRelvars) - 1; i >= 0; --i) {
                Kel_RelvarUndoFinal(registry, static_cast<Kel_Relvar *>(
                                                  Kel_PtrVectorFetch(registry->finalRelvars, i)));
            }
        } else if (failed) {
            markSuspects(registry, registry->finalRelvars);
            /* The committed inner transactions' changes stand: a commit. */
            if (traced && registry->commitTraces != nullptr &&
                Kel_PtrVectorSize(registry->finalRelvars) > 0) {
                changeSet = Kel_ObjRef(Kel_ChangeSetOf(registry, registry->finalRelvars));
            }
        }
        Kel_RelvarDropFinal(registry);
    }
    Kel_RelvarPopTransaction(registry);
    if (outermost && Kel_PtrVectorSize(registry->suspects) > 0) {
        recheckSuspects(registry);
    }
    if (undone.get() != nullptr) Kel_ChangeSetRunRollbackTraces(interp, registry, undone.get());
    if (changeSet.get() != nullptr) Kel_ChangeSetRunCommitTraces(interp, registry, changeSet.get());
    return !failed;
}

int Kel_RelvarObjEndCmd(Tcl_Interp *interp, Kel_RelvarRegistry *registry, int failed) noexcept {
    Kel_RelvarTransaction *trans;
    if (Kel_PtrVectorSize(registry->runningCmds) > 0) {
        auto *relvar = static_cast<Kel_Relvar *>(Kel_PtrVectorBack(registry->runningCmds));
        Kel_PtrVectorPopBack(registry->runningCmds);
        trans = relvar->cmdTrans;
        relvar->cmdTrans = nullptr;
        KEL_ASSERT(trans != nullptr && trans->busy > 0);
        --trans->busy;
        /* Transactions that the subcommand's scripts began and left open
         * are rolled back and closed before its own entry ends. */
        closeAbove(registry, trans);
    } else if (Kel_PtrVectorSize(registry->transactions) > 0) {
        trans = Kel_RelvarInnermostTrans(registry);
    } else {
        return failed ? TCL_ERROR : TCL_OK;
    }
    if (!trans->isSingleCmd) {
        return failed ? TCL_ERROR : TCL_OK;
    }
    KEL_ASSERT(Kel_PtrVectorSize(registry->transactions) == 1);
    return relvarEndTransaction(interp, registry, failed) ? TCL_OK : TCL_ERROR;
}

int Kel_RelvarObjEndTrans(Tcl_Interp *interp, Kel_RelvarRegistry *registry, int failed) noexcept {
    /* A transaction that a running subcommand records into (its implicit
     * entry, or the explicit one it started in), or whose end is running,
     * cannot be ended from a script: it has no beginning the script can see. */
    if (Kel_PtrVectorSize(registry->transactions) == 0 ||
        Kel_RelvarInnermostTrans(registry)->busy > 0 ||
        Kel_RelvarInnermostTrans(registry)->ending) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(noBeginning, -1));
        return TCL_ERROR;
    }
    return relvarEndTransaction(interp, registry, failed) ? TCL_OK : TCL_ERROR;
}

/* ---------------------------------------------------------------------
 * The bracket of a modifying subcommand
 * --------------------------------------------------------------------- */

Kel_RelvarChange::~Kel_RelvarChange() {
    KEL_ASSERT((!started_ || finished_) && "a started relvar change must be finished");
}

Kel_Relvar *Kel_RelvarChange::find(Tcl_Obj *nameObj) noexcept {
    nameObj_ = Kel_ObjRef(nameObj);
    relvar_ = Kel_RelvarObjFindRelvar(interp_, info_, Tcl_GetString(nameObj));
    if (relvar_ == nullptr) return nullptr;
    if (Kel_RelvarObjCopyOnShared(interp_, info_, relvar_) != TCL_OK) {
        relvar_ = nullptr;
        return nullptr;
    }
    return relvar_;
}

int Kel_RelvarChange::start() noexcept {
    KEL_ASSERT(relvar_ != nullptr && !started_);
    if (!Kel_RelvarStartCommand(info_, relvar_)) {
        Kel_ReportErrorObj(
            interp_, KEL_CMD_RELVAR, opt_,
            info_->changeTraceDepth > 0 ? KEL_ERR_CHANGE_IN_TRACE : KEL_ERR_ONGOING_CMD,
            nameObj_.get());
        return 0;
    }
    if (relvar_->modInProgress) {
        Kel_ReportErrorObj(interp_, KEL_CMD_RELVAR, opt_, KEL_ERR_ONGOING_MODIFICATION,
                           nameObj_.get());
        return 0;
    }
    relvar_->modInProgress = 1;
    started_ = true;
    return 1;
}

Kel_Relvar *Kel_RelvarChange::open(Tcl_Obj *nameObj) noexcept {
    if (find(nameObj) == nullptr) return nullptr;
    return start() ? relvar_ : nullptr;
}

int Kel_RelvarChange::setTupleVar(Tcl_Obj *varNameObj, Tcl_Obj *tupleObj) noexcept {
    if (tupleVar_.get() != varNameObj) tupleVar_ = Kel_ObjRef(varNameObj);
    if (Tcl_ObjSetVar2(interp_, varNameObj, nullptr, tupleObj, TCL_LEAVE_ERR_MSG) == nullptr) {
        return TCL_ERROR;
    }
    varSet_ = true;
    return TCL_OK;
}

void Kel_RelvarChange::tupleVarCounts(Tcl_Obj *varNameObj) noexcept {
    if (tupleVar_.get() != varNameObj) tupleVar_ = Kel_ObjRef(varNameObj);
    varSet_ = true;
}

void Kel_RelvarChange::unsetTupleVar() noexcept {
    if (varSet_) Tcl_UnsetVar2(interp_, Tcl_GetString(tupleVar_.get()), nullptr, 0);
    varSet_ = false;
}

void Kel_RelvarChange::valueChanged() noexcept {
    (void)Kel_RelvarRelation(relvar_);
    Tcl_InvalidateStringRep(relvar_->relObj);
}

int Kel_RelvarChange::finish(int failed) noexcept {
    KEL_ASSERT(started_ && !finished_);
    finished_ = true;
    relvar_->modInProgress = 0;
    unsetTupleVar();
    int code = Kel_RelvarObjEndCmd(interp_, info_, failed);
#ifdef KEL_DEBUG_CHECKS
    /* Debug builds: the records agree after every changing subcommand,
     * whether it committed, rolled back or stays in a transaction. */
    KEL_ASSERT(Kel_RelvarVerify(relvar_));
#endif
    return code;
}
