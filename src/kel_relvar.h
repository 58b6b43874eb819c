/*
 * kel_relvar.h -- Relation variables: the per-interpreter registry, relvar
 * records with their identifiers and identifier indexes, the key indexes,
 * and the value operations that change a relvar's relation in place. The
 * other concerns of the relvar family have their own modules:
 * kel_relvarobj (names, the linked variable, creation, the value operations
 * from script arguments), kel_relvartrans (transactions, undo log, ends,
 * observers), kel_relvarconstraint and kel_relvarcheck (constraints) and
 * kel_relvartrace (traces).
 *
 * A relvar holds its own reference to its current Kel_Relation and works only
 * on that relation, so a script that converts the relvar's object to another
 * type cannot pull the value from under it; Kel_RelvarRelation() puts the
 * relation back into the object when it finds it gone.
 *
 * The identifier indexes (and the key indexes that the referential checks
 * ask for) are flat tables of the stored tuples themselves (kel_idindex.h):
 * a change enters or removes only the tuples it touches, and an offset is
 * found through the relation's own tuple index when one is needed.
 */
#ifndef KEL_RELVAR_H
#define KEL_RELVAR_H

#include <tcl.h>

#include <type_traits>

#include "kel_idindex.h"
#include "kel_joinmap.h"
#include "kel_utils.h"
#include "kel_vector.h"

struct Kel_Tuple;
struct Kel_TupleHeading;
struct Kel_Relation;
struct Kel_Relvar;
struct Kel_RelvarTransaction;
struct Kel_RelvarUndoLog;
struct Kel_Constraint;
struct Kel_RelvarObserver;

/* ---------------------------------------------------------------------
 * Records
 * --------------------------------------------------------------------- */

/* Trace records (Kel_RelvarTrace, the trace flags) are defined in
 * kel_relvartrace.h; the relvar and the registry head their lists. */
struct Kel_RelvarTrace;

/* The registry: one per interpreter, attached as associated data "kel". */
struct Kel_RelvarRegistry {
    Tcl_Interp *interp;              /* the interpreter that owns the registry */
    Kel_PtrVector *transactions;     /* Kel_RelvarTransaction stack, innermost last */
    Tcl_HashTable relvars;           /* fully qualified name -> Kel_Relvar */
    Tcl_HashTable constraints;       /* fully qualified name -> Kel_Constraint */
    Kel_RelvarTrace *transTraces;    /* transaction traces, most recent first */
    Kel_RelvarTrace *commitTraces;   /* commit traces (kel_changeset), most recent first */
    Kel_RelvarTrace *rollbackTraces; /* rollback traces (kel_changeset), most recent first */
    int changeTraceDepth;            /* > 0 while commit or rollback traces run: no relvar
                                        value may change */
    Tcl_Obj *changeWords;            /* {inserted deleted updated} and the empty relations of
                                        the last heading a change set had (kel_changeset), or
                                        null; one reference */
    Tcl_Obj *spareChangeSet;         /* the last one-tuple change set (kel_changeset), refilled
                                        when nobody else holds it, or null; one reference */
    Kel_PtrVector *runningCmds;      /* relvars between StartCommand and EndCmd, innermost last */
    int evalDepth;                   /* > 0 while constraints are being evaluated */
    unsigned long transSerial;       /* serial of the last transaction begun */
    Kel_PtrVector *deadConstraints;  /* deleted during an evaluation; freed when evalDepth is 0 */
    Kel_PtrVector *finalRelvars;     /* Kel_Relvar with a non-empty finalLog, each once */
    struct Kel_RelvarObserver *observers; /* commit observers, most recent first */
    const char *cmdWord;                  /* full subcommand word of the innermost running relvar
                                             command (static text), or null: names a failed commit */
    Kel_PtrVector *suspects;              /* Kel_Constraint with suspect set, each once */
    struct Kel_RelvarTransaction *spareTrans; /* an ended transaction kept for the next
                                                 one (its modified set empty), or null */
    struct Kel_RelvarUndoLog *spareLog;       /* a freed undo log kept with its (small)
                                                 storage for the next one, or null */
    int cmdDepth;                             /* ::kel::relvar calls running, outermost included */
    int detachedCount; /* relvars whose namespace went while they were referred to
                          (may count some already linked again) */
};
static_assert(std::is_trivially_destructible_v<Kel_RelvarRegistry>);

/* One identifier of a relvar and its index. */
struct Kel_RelvarIdentifier {
    Kel_IntVector *idAttrs; /* heading offsets, ascending, no repeats; null while not filled */
    Kel_IdIndex idIndex;    /* values at idAttrs -> the stored tuple (unique keys); holds
                               exactly the relation's tuples, no positions */
};
static_assert(std::is_trivially_destructible_v<Kel_RelvarIdentifier>);

/* An index of a relvar's tuples by their values at an attribute list that
 * need not be an identifier (equal keys repeat): the referential checks
 * count referring tuples through it. Made on first use, then kept in step
 * with the value by the value operations; a whole-value change drops its
 * slots and the next use fills them again. */
struct Kel_RelvarKeyIndex {
    Kel_IntVector *attrs; /* heading offsets in key order, owned */
    Kel_IdIndex index;    /* values at attrs -> stored tuples (repeating keys) */
    int filled;           /* 1 while index holds exactly the relation's tuples */
};
static_assert(std::is_trivially_destructible_v<Kel_RelvarKeyIndex>);

/* A relation variable, owned by the registry. */
struct Kel_Relvar {
    char *name;                      /* fully qualified name; key in relvars; the variable's name */
    Kel_RelvarRegistry *registry;    /* the registry */
    Tcl_Obj *relObj;                 /* the value object, one reference; shared with the variable */
    Kel_Relation *relation;          /* the current value, one reference (Kel_RelationReference) */
    Kel_PtrVector *constraints;      /* Kel_Constraint that mention it, creation order, not owned */
    Kel_RelvarTrace *traces;         /* variable traces, most recent first */
    int modInProgress;               /* 1 while a modifying subcommand changes it */
    int traceFlags;                  /* Kel_TraceFlag of the traces running, 64 suspended */
    int useCount;                    /* Kel_RelvarPreserve holds; freeing waits for 0 */
    int deleted;                     /* 1 once deleted while preserved (freed at last release) */
    int deleting;                    /* 1 while Kel_RelvarObjDelete runs its unset traces */
    int linked;                      /* 1 while the variable exists with kel's traces on it */
    int ownWrite;                    /* 1 while kel itself stores relObj into the variable */
    Kel_RelvarTransaction *cmdTrans; /* transaction the running subcommand records into */
    Kel_PtrVector *undoLogs;         /* Kel_RelvarUndoLog, one per transaction, innermost last */
    Kel_RelvarUndoLog *finalLog;     /* entries of inner commits that no open transaction
                                        undoes, oldest first; null when none; emptied when
                                        the outermost transaction ends */
    int idCount;                     /* number of identifiers, at least 1 */
    Kel_RelvarIdentifier *identifiers; /* idCount records, creation order */
    Kel_Relation *spareResult;         /* the last one-tuple result of insert, one reference
                                          held: reused once nobody else holds it; or null */
    int keyIndexCount;                 /* number of key indexes */
    Kel_RelvarKeyIndex *keyIndexes;    /* keyIndexCount records (Kel_Alloc), or null */
};
static_assert(std::is_trivially_destructible_v<Kel_Relvar>);

/* ---------------------------------------------------------------------
 * Registry and relvar records
 * --------------------------------------------------------------------- */

/* Creates the interpreter's relvar registry, attaches it with
 * Tcl_SetAssocData under key and returns it: interpreter deletion frees
 * every relvar, constraint, trace, undo log and open transaction. */
Kel_RelvarRegistry *Kel_RelvarNewInfo(const char *key, Tcl_Interp *interp) noexcept;

/* New relvar registered under name (fully qualified), whose value is a new
 * empty relation over heading (the relation takes a heading reference), with
 * room for idCount >= 1 identifiers whose idAttrs the caller fills (then
 * Kel_RelvarInitIdentifier). Returns null, changing nothing, when name is
 * taken. The variable is not linked here (Kel_RelvarObjCreate does that). */
Kel_Relvar *Kel_RelvarNew(Kel_RelvarRegistry *registry, const char *name, Kel_TupleHeading *heading,
                          int idCount) noexcept;

/* Gives identifier idNum the attribute offsets attrs (sorted ascending,
 * adopted: the relvar frees them) and an empty index. */
void Kel_RelvarInitIdentifier(Kel_Relvar *relvar, int idNum, Kel_IntVector *attrs) noexcept;

/* The relvar registered under exactly name, or null. No name resolution. */
Kel_Relvar *Kel_RelvarFind(Kel_RelvarRegistry *registry, const char *name) noexcept;

/* Removes the relvar from the registry and frees it, or, while it is
 * preserved, marks it deleted and frees it at the last Kel_RelvarRelease.
 * Does not touch the Tcl variable. */
void Kel_RelvarDelete(Kel_RelvarRegistry *registry, Kel_Relvar *relvar) noexcept;

/* Keep the record alive across a script that might delete the relvar;
 * after the script check relvar->deleted before using it further. */
void Kel_RelvarPreserve(Kel_Relvar *relvar) noexcept;
void Kel_RelvarRelease(Kel_Relvar *relvar) noexcept;

/* The relvar's current relation (borrowed; the relvar holds it). Puts it back
 * into relObj as its internal representation first when a script converted
 * the object to another type (no parse; the string stays). */
Kel_Relation *Kel_RelvarRelation(Kel_Relvar *relvar) noexcept;

/* Makes the relvar's object (and, with relationToo, its relation) safe to
 * change in place: when someone else holds it, the relvar moves to a new
 * object (re-pointing its variable) or a shallow copy of the relation; the
 * other holders keep the old value. The value operations below call it
 * themselves. */
void Kel_RelvarEnsureUnshared(Kel_Relvar *relvar, int relationToo) noexcept;

/* Number (0-based) of the first identifier whose attribute set equals attrs
 * taken as a set, or -1; attrs is not changed. A repeated offset never
 * matches. */
int Kel_RelvarFindIdentifier(const Kel_Relvar *relvar, const Kel_IntVector *attrs) noexcept;

/* Offset of the tuple whose values on identifier idNum equal keyTuple's, or
 * -1. keyTuple's heading must equal the relvar's; only the identifier's
 * attributes need values. One probe of the identifier index, then one of
 * the relation's tuple index for the offset. */
int Kel_RelvarFindById(Kel_Relvar *relvar, int idNum, Kel_Tuple *keyTuple) noexcept;

/* The same lookup with a probe whose identifier values are tuple's values
 * at attrs (offsets into tuple's own heading, paired in order with the
 * identifier's ascending offsets; the types must be equal). -1 when none. */
int Kel_RelvarFindByAttrs(Kel_Relvar *relvar, int idNum, Kel_Tuple *tuple,
                          const Kel_IntVector *attrs) noexcept;

/* The same, giving the stored tuple itself (borrowed) or null: one probe,
 * no offset. */
Kel_Tuple *Kel_RelvarFindTupleByAttrs(const Kel_Relvar *relvar, int idNum, Kel_Tuple *tuple,
                                      const Kel_IntVector *attrs) noexcept;

/* The relvar's key index on attrs (heading offsets in key order; compared
 * as a sequence, borrowed), made and filled from the current value when
 * missing or dropped: linear in the cardinality then, constant after, the
 * value operations keeping it in step. Borrowed; valid until the next
 * change of the relvar. */
const Kel_RelvarKeyIndex *Kel_RelvarKeyIndexOf(Kel_Relvar *relvar,
                                               const Kel_IntVector *attrs) noexcept;

/* How the tuples of a relation of values name tuples of a relvar (relvar
 * updateper): through the relvar's identifiers whose attributes the values'
 * heading carries whole. Stack only: Kel_RelvarIdMatchInit, then
 * Kel_RelvarIdMatchFree. */
struct Kel_RelvarIdMatch {
    Kel_Relvar *relvar;        /* the relvar, borrowed */
    Kel_IntVector *usedIds;    /* numbers of the identifiers used, ascending */
    Kel_PtrVector *keyOffsets; /* per used identifier: the Kel_IntVector of the offsets in
                                  the values' heading of its attributes (idAttrs order) */
    Kel_IntVector *inUsedId;   /* per relvar heading offset: 1 when in a used identifier */
    Kel_Tuple **keys;          /* per used identifier: a key tuple over the relvar's heading */
};
static_assert(std::is_trivially_destructible_v<Kel_RelvarIdMatch>);

/* Fills match for values over valueHeading, whose attributes are the
 * relvar's: 1; 0 (nothing to free) when an identifier is carried only in
 * part or none whole: "NOT_AN_IDENTIFIER" for the caller to report. */
[[nodiscard]] int Kel_RelvarIdMatchInit(Kel_RelvarIdMatch *match, Kel_Relvar *relvar,
                                        Kel_TupleHeading *valueHeading) noexcept;
void Kel_RelvarIdMatchFree(Kel_RelvarIdMatch *match) noexcept;

/* Position of the relvar's tuple that valueTuple (over the values' heading)
 * names through every used identifier, all finding the same one; -1 when
 * one finds none or two disagree; -2 with errorInfo set when a key value
 * is refused. One probe per used identifier. */
int Kel_RelvarIdMatchFind(Kel_RelvarIdMatch *match, Kel_Tuple *valueTuple,
                          Kel_ErrorInfo *errorInfo) noexcept;

/* 1 when the relvar heading's attribute at offset belongs to a used
 * identifier (updateper leaves it as it is). */
inline int Kel_RelvarIdMatchKeyAttr(const Kel_RelvarIdMatch *match, int offset) noexcept {
    return Kel_IntVectorFetch(match->inUsedId, offset);
}

/* 1 when the relvar's records agree: its relation passes Kel_RelationVerify
 * and Kel_ValueIndexVerify, every identifier index holds exactly the
 * relation's tuples (each found under its own key, no two sharing one), a
 * filled key index holds as many entries as there are tuples and finds each
 * tuple's key, and outside transactions no undo log or finalLog is left and
 * no change is marked in progress; else 0. Costs a pass over the value; the
 * Debug build runs it at the end of every changing subcommand. */
int Kel_RelvarVerify(const Kel_Relvar *relvar) noexcept;

/* ---------------------------------------------------------------------
 * Value operations (inside the bracket: after Kel_RelvarObjCopyOnShared and
 * Kel_RelvarStartCommand). They change the relvar's relation in place, keep
 * the identifier indexes in step, log their inverse, and leave invalidating
 * relObj's string to the caller (except Kel_RelvarSetRelation, which does).
 * A failed operation leaves value and indexes exactly as before.
 * --------------------------------------------------------------------- */

/* Appends tuple (a reordered copy when orderMap, relvar heading -> tuple
 * heading, is not null). Returns 1; 0 with "DUPLICATE_TUPLE" (an equal tuple
 * is stored) or "IDENTITY_CONSTRAINT" in errorInfo. A tuple with refCount 0
 * that is refused is freed; callers keeping it hold their own reference. */
/* The same with tuple's Kel_TupleHash already computed (hash), and, when
 * idHash is not null (only without an order map), the first identifier's
 * key hash (Kel_TupleHashAttr of tuple at its attributes). */
[[nodiscard]] int Kel_RelvarInsertTupleHashed(Kel_Relvar *relvar, Kel_Tuple *tuple,
                                              Kel_IntVector *orderMap, unsigned int hash,
                                              const unsigned int *idHash,
                                              Kel_ErrorInfo *errorInfo) noexcept;
[[nodiscard]] int Kel_RelvarInsertTuple(Kel_Relvar *relvar, Kel_Tuple *tuple,
                                        Kel_IntVector *orderMap, Kel_ErrorInfo *errorInfo) noexcept;

/* Erases the tuple at position (0-based, < cardinality); the following
 * tuples take offsets one lower. Returns position (now the next tuple, or
 * the end). The identifier indexes lose the one tuple (they hold no
 * positions); the relation moves the tuples on the shorter side of it
 * (Kel_RelationEraseAt), constant time at either end: to delete many
 * tuples at once use Kel_RelvarDeleteTuples. */
int Kel_RelvarDeleteTuple(Kel_Relvar *relvar, int position) noexcept;

/* Erases the tuples at the given positions (ascending, distinct, each below
 * the cardinality) in one pass linear in the cardinality; the remaining
 * tuples keep their order and their identifier index entries (only the
 * erased ones leave). Returns the number erased. `relvar delete`
 * collects the positions of its matches (after running each one's delete
 * traces) and erases them with this single call. */
int Kel_RelvarDeleteTuples(Kel_Relvar *relvar, const Kel_IntVector *positions) noexcept;

/* Replaces the tuple at position by tuple (reordered through orderMap when
 * not null). Returns 1; 0 with "DUPLICATE_TUPLE" (equal to another stored
 * tuple) or "IDENTITY_CONSTRAINT" (clash in an identifier) in errorInfo, the
 * old tuple then back in place and in every index. */
[[nodiscard]] int Kel_RelvarUpdateTuple(Kel_Relvar *relvar, int position, Kel_Tuple *tuple,
                                        Kel_IntVector *orderMap, Kel_ErrorInfo *errorInfo) noexcept;

/* Replaces the whole value by the relation held in relationObj (a relation
 * object whose heading equals the relvar's: the caller checks). Returns 1
 * with relObj's string invalidated; 0 with "IDENTITY_CONSTRAINT" in
 * errorInfo when two of its tuples share an identifier's values (value and
 * indexes unchanged). relationObj is only read. */
[[nodiscard]] int Kel_RelvarSetRelation(Kel_Relvar *relvar, Tcl_Obj *relationObj,
                                        Kel_ErrorInfo *errorInfo) noexcept;

/* Undoes the log's entries, newest first (a rollback): a whole-value entry
 * reinstates the old relation, the identifier indexes are rebuilt once
 * before the next tuple entry or at the end. The log keeps its entries. */
void logReplay(Kel_Relvar *relvar, Kel_RelvarUndoLog *log) noexcept;

#endif
