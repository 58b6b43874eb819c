/*
 * kel_relvar.h -- Relation variables at the record level: the per-interpreter
 * registry, relvars with their identifiers and identifier indexes, the
 * transaction stack with its undo log, the value operations that change a
 * relvar's relation in place, and the generic constraint record.
 *
 * A relvar holds its own reference to its current Kel_Relation and works only
 * on that relation, so a script that converts the relvar's object to another
 * type cannot pull the value from under it; Kel_RelvarRelation() puts the
 * relation back into the object when it finds it gone.
 *
 * Changes are undone by a log: each open transaction records, per relvar and
 * in order, the inverse of each change. A commit discards the entries (or,
 * for an inner transaction, hands them to the enclosing transaction when that
 * one also changed the relvar); a rollback replays them backwards.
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

/* Detail records of the four constraint kinds; defined in the section on
 * constraint details and traces below. */
struct Kel_AssociationConstraint;
struct Kel_PartitionConstraint;
struct Kel_CorrelationConstraint;
struct Kel_ProcConstraint;

/* ---------------------------------------------------------------------
 * Records
 * --------------------------------------------------------------------- */

/* Trace records (Kel_RelvarTrace, the trace flags) are defined below with
 * the constraint details; the relvar and the registry head their lists. */
struct Kel_RelvarTrace;

/* The registry: one per interpreter, attached as associated data "kel". */
struct Kel_RelvarInfo {
    Tcl_Interp *interp;             /* the interpreter that owns the registry */
    Kel_PtrVector *transactions;    /* Kel_RelvarTransaction stack, innermost last */
    Tcl_HashTable relvars;          /* fully qualified name -> Kel_Relvar */
    Tcl_HashTable constraints;      /* fully qualified name -> Kel_Constraint */
    Kel_RelvarTrace *transTraces;   /* transaction traces, most recent first */
    Kel_PtrVector *runningCmds;     /* relvars between StartCommand and EndCmd, innermost last */
    int evalDepth;                  /* > 0 while constraints are being evaluated */
    unsigned long transSerial;      /* serial of the last transaction begun */
    Kel_PtrVector *deadConstraints; /* deleted during an evaluation; freed when evalDepth is 0 */
    Kel_PtrVector *finalRelvars;    /* Kel_Relvar with a non-empty finalLog, each once */
    struct Kel_RelvarObserver *observers; /* commit observers, most recent first */
    const char *cmdWord;                  /* full subcommand word of the innermost running relvar
                                             command (static text), or null: names a failed commit */
    int generalPaths;                     /* nonzero: fast paths off (tests compare with them) */
    Kel_PtrVector *suspects;              /* Kel_Constraint with suspect set, each once */
    struct Kel_RelvarTransaction *spareTrans; /* an ended transaction kept for the next
                                                 one (its modified set empty), or null */
    struct Kel_RelvarUndoLog *spareLog;       /* a freed undo log kept with its (small)
                                                 storage for the next one, or null */
    int cmdDepth;                             /* ::kel::relvar calls running, outermost included */
    int detachedCount; /* relvars whose namespace went while they were referred to
                          (may count some already linked again) */
};
static_assert(std::is_trivially_destructible_v<Kel_RelvarInfo>);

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
    Kel_RelvarInfo *info;            /* the registry */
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

/* The constraint kinds. */
enum Kel_ConstraintType : int {
    KEL_CONSTRAINT_ASSOCIATION = 0,
    KEL_CONSTRAINT_PARTITION = 1,
    KEL_CONSTRAINT_CORRELATION = 2,
    KEL_CONSTRAINT_PROCEDURAL = 3,
};

/* A constraint of any kind, owned by the registry's constraint table. */
struct Kel_Constraint {
    Kel_ConstraintType type; /* the kind */
    char *name;              /* fully qualified name, stored right after the record */
    union {
        void *detail;                           /* the kind's record, owned */
        Kel_AssociationConstraint *association; /* type ASSOCIATION */
        Kel_PartitionConstraint *partition;     /* type PARTITION */
        Kel_CorrelationConstraint *correlation; /* type CORRELATION */
        Kel_ProcConstraint *procedural;         /* type PROCEDURAL */
    };
    Kel_RelvarInfo *info;   /* the registry */
    Kel_PtrVector *relvars; /* every Kel_ConstraintAttach, in order (a relvar may repeat) */
    int deleted;            /* 1 once deleted during an evaluation; freed after it */
    int suspect;            /* 1: may not hold outside transactions (committed inner changes
                               stood through an outer rollback): always evaluated in full */
};
static_assert(std::is_trivially_destructible_v<Kel_Constraint>);

/* ---------------------------------------------------------------------
 * Registry and relvar records
 * --------------------------------------------------------------------- */

/* Kel_RelvarNewInfo(key, interp) is declared in kel.h: it creates the
 * registry and attaches it as associated data under key; interpreter
 * deletion frees every relvar, constraint, trace, undo log and open
 * transaction. */

/* New relvar registered under name (fully qualified), whose value is a new
 * empty relation over heading (the relation takes a heading reference), with
 * room for idCount >= 1 identifiers whose idAttrs the caller fills (then
 * Kel_RelvarInitIdentifier). Returns null, changing nothing, when name is
 * taken. The variable is not linked here (Kel_RelvarObjCreate does that). */
Kel_Relvar *Kel_RelvarNew(Kel_RelvarInfo *info, const char *name, Kel_TupleHeading *heading,
                          int idCount) noexcept;

/* Gives identifier idNum the attribute offsets attrs (sorted ascending,
 * adopted: the relvar frees them) and an empty index. */
void Kel_RelvarInitIdentifier(Kel_Relvar *relvar, int idNum, Kel_IntVector *attrs) noexcept;

/* The relvar registered under exactly name, or null. No name resolution. */
Kel_Relvar *Kel_RelvarFind(Kel_RelvarInfo *info, const char *name) noexcept;

/* Removes the relvar from the registry and frees it, or, while it is
 * preserved, marks it deleted and frees it at the last Kel_RelvarRelease.
 * Does not touch the Tcl variable. */
void Kel_RelvarDelete(Kel_RelvarInfo *info, Kel_Relvar *relvar) noexcept;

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

/* Enters tuple (a stored tuple of the relvar) into every identifier index.
 * Returns 1; or 0 when an index already holds an equal key: then the
 * entries made by this call are removed again and errorInfo (when not
 * null) holds "IDENTITY_CONSTRAINT" with the tuple's string. */
[[nodiscard]] int Kel_RelvarIdIndexTuple(Kel_Relvar *relvar, Kel_Tuple *tuple,
                                         Kel_ErrorInfo *errorInfo) noexcept;

/* Removes tuple's entry from every identifier index (each must exist). */
void Kel_RelvarIdUnindexTuple(Kel_Relvar *relvar, Kel_Tuple *tuple) noexcept;

/* The relvar's key index on attrs (heading offsets in key order; compared
 * as a sequence, borrowed), made and filled from the current value when
 * missing or dropped: linear in the cardinality then, constant after, the
 * value operations keeping it in step. Borrowed; valid until the next
 * change of the relvar. */
const Kel_RelvarKeyIndex *Kel_RelvarKeyIndexOf(Kel_Relvar *relvar,
                                               const Kel_IntVector *attrs) noexcept;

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

/* ---------------------------------------------------------------------
 * Constraint records
 * --------------------------------------------------------------------- */

/* Registers a new constraint of the given type under name (fully
 * qualified) with detail, which it adopts (freed with the constraint by
 * the kind's Kel_...ConstraintFree). Returns null, changing nothing and not adopting
 * detail, when the name is taken. */
Kel_Constraint *Kel_ConstraintCreate(Kel_RelvarInfo *info, const char *name,
                                     Kel_ConstraintType type, void *detail) noexcept;

/* The same for an association or a correlation, with a new zero-filled
 * detail of that kind. Null, changing nothing, when the name is taken. The
 * caller fills the detail and attaches the constraint to its relvars
 * (Kel_ConstraintAttach). Partitions and procedural constraints build their
 * detail first (it owns vectors filled while the arguments are checked) and
 * call Kel_ConstraintCreate. */
Kel_Constraint *Kel_ConstraintAssocCreate(const char *name, Kel_RelvarInfo *info) noexcept;
Kel_Constraint *Kel_ConstraintCorrelationCreate(const char *name, Kel_RelvarInfo *info) noexcept;

/* Records that constraint mentions relvar: appends it to the relvar's
 * constraints vector and the relvar to constraint->relvars. Call once per
 * mention (a relvar named twice is attached twice), in the order that
 * `constraint member` should list. */
void Kel_ConstraintAttach(Kel_Constraint *constraint, Kel_Relvar *relvar) noexcept;

/* The constraint registered under exactly name, or null. */
Kel_Constraint *Kel_ConstraintFindByName(Kel_RelvarInfo *info, const char *name) noexcept;

/* 1 after deleting the constraint registered under exactly name; 0 when
 * there is none. */
int Kel_ConstraintDeleteByName(Kel_RelvarInfo *info, const char *name) noexcept;

/* Removes constraint from the table and from every relvar's constraints
 * vector and frees it, or, while constraints are being evaluated, marks it
 * deleted (evaluation skips it) and frees it when the evaluation is over. */
void Kel_ConstraintDelete(Kel_Constraint *constraint) noexcept;

/* Bracket every constraint evaluation (Kel_RelvarObjConstraintEvalResult and
 * the end of a transaction do): constraints deleted meanwhile are only
 * marked deleted and freed by the outermost Kel_RelvarEvalEnd. */
void Kel_RelvarEvalBegin(Kel_RelvarInfo *info) noexcept;
void Kel_RelvarEvalEnd(Kel_RelvarInfo *info) noexcept;

/* Evaluates a referential constraint (association, partition,
 * correlation): 1 when it holds, 0 with the failure text appended to
 * dstring. A procedural constraint here is an internal error. */
int Kel_ConstraintEval(Kel_Constraint *constraint, Tcl_DString *dstring) noexcept;

/* ---------------------------------------------------------------------
 * Constraint details and traces
 *
 * The detail records of the referential kinds (association, partition,
 * correlation) and of procedural constraints, the variable and transaction
 * trace records, and the record-level evaluation of the referential kinds,
 * which Kel_ConstraintEval dispatches to. The constraint record points at
 * one detail record through its detail field; the relvar record heads its
 * list of Kel_RelvarTrace.
 * --------------------------------------------------------------------- */

/* Multiplicity words: conditionality 1 allows zero, multiplicity 1 allows
 * more than one ("1" 0/0, "+" 0/1, "?" 1/0, "*" 1/1). */

/* Every referring tuple refers to at most one referred-to tuple, found through
 * one identifier of the referred-to relvar. */
struct Kel_AssociationConstraint {
    Kel_Relvar *referringRelvar;  /* relvar whose tuples refer */
    int referringCond;            /* 1: a referred-to tuple may be referred to by none */
    int referringMult;            /* 1: ... or by more than one */
    Kel_Relvar *referredToRelvar; /* relvar whose tuples are referred to */
    int referredToCond;           /* 1: a referring tuple may refer to none */
    int referredToMult;           /* always 0: an identifier finds at most one */
    int referredToIdNum;          /* identifier of referredToRelvar that is referred to */
    Kel_JoinMap *referenceMap;    /* owned; pairs (referring, referred-to offset) sorted
                                     by the referred-to offset; tuple pairs are scratch */
};
static_assert(std::is_trivially_destructible_v<Kel_AssociationConstraint>);

/* One subset of a partition. */
struct Kel_SubsetReference {
    Kel_Relvar *subsetRelvar; /* the subset relvar */
    Kel_JoinMap *subsetMap;   /* owned; pairs (subset, super offset) sorted by super offset */
};
static_assert(std::is_trivially_destructible_v<Kel_SubsetReference>);

/* Every super tuple is referred to by exactly one tuple over all subsets and
 * every subset tuple refers to a super tuple. */
struct Kel_PartitionConstraint {
    Kel_Relvar *superRelvar;         /* the partitioned relvar */
    int superIdNum;                  /* identifier of superRelvar the subsets refer to */
    Kel_PtrVector *subsetReferences; /* owned Kel_SubsetReference records, argument order */
};
static_assert(std::is_trivially_destructible_v<Kel_PartitionConstraint>);

/* Every tuple of correlRelvar refers to exactly one tuple of each side. */
struct Kel_CorrelationConstraint {
    Kel_Relvar *correlRelvar;   /* the correlation relvar, whose tuples refer */
    Kel_Relvar *aRefToRelvar;   /* first referred-to relvar */
    int aCond;                  /* 1: an a tuple may be referred to by no correlation tuple */
    int aMult;                  /* 1: ... or by more than one */
    int aRefToIdNum;            /* identifier of aRefToRelvar used */
    Kel_JoinMap *aReferenceMap; /* owned; (correlation, a offset) sorted by the a offset */
    Kel_Relvar *bRefToRelvar;   /* second referred-to relvar */
    int bCond;                  /* as aCond for side b */
    int bMult;                  /* as aMult for side b */
    int bRefToIdNum;            /* identifier of bRefToRelvar used */
    Kel_JoinMap *bReferenceMap; /* owned; (correlation, b offset) sorted by the b offset */
    int complete;               /* 1: correlRelvar must hold every pairing of a and b */
};
static_assert(std::is_trivially_destructible_v<Kel_CorrelationConstraint>);

/* A script whose boolean result decides whether a transaction may commit. */
struct Kel_ProcConstraint {
    Kel_PtrVector *relvarList; /* the relvars, not owned, argument order (repeats kept) */
    Tcl_Obj *script;           /* the constraint script, one reference held */
};
static_assert(std::is_trivially_destructible_v<Kel_ProcConstraint>);

/* Frees the detail record of a referential constraint together with its join
 * maps (and, for a partition, its subset records). Detaching from the relvars
 * is the caller's business. Null does nothing. */
void Kel_AssociationConstraintFree(Kel_AssociationConstraint *association) noexcept;
void Kel_PartitionConstraintFree(Kel_PartitionConstraint *partition) noexcept;
void Kel_CorrelationConstraintFree(Kel_CorrelationConstraint *correlation) noexcept;
/* Frees a procedural detail: its relvar list (not the relvars) and the
 * script reference. */
void Kel_ProcConstraintFree(Kel_ProcConstraint *procedural) noexcept;

/* Evaluate one referential constraint named name (fully qualified) against
 * the current values. Return 1 when it holds; 0 when not, after appending
 * the failure text (every offence, grouped by check) to dstring. The join
 * map's tuple pairs are used as scratch and left empty. No script runs. */
int relvarEvalAssociation(const char *name, Kel_AssociationConstraint *association,
                          Tcl_DString *dstring) noexcept;
int relvarEvalPartition(const char *name, Kel_PartitionConstraint *partition,
                        Tcl_DString *dstring) noexcept;
int relvarEvalCorrelation(const char *name, Kel_CorrelationConstraint *correlation,
                          Tcl_DString *dstring) noexcept;

/* Append the description of a referential constraint to dstring, for
 * example "::A(::Dog [*] ==> [1] ::Owner)". */
void relvarAssocConstraintToString(const char *name, Kel_AssociationConstraint *association,
                                   Tcl_DString *dstring) noexcept;
void relvarPartitionConstraintToString(const char *name, Kel_PartitionConstraint *partition,
                                       Tcl_DString *dstring) noexcept;
void relvarCorrelationConstraintToString(const char *name, Kel_CorrelationConstraint *correlation,
                                         Tcl_DString *dstring) noexcept;

/* The word ("1", "+", "?", "*") for a conditionality and multiplicity (each
 * 0 or 1; anything else panics); a static string. */
const char *relvarMultSpecWord(int cond, int mult) noexcept;

#endif
