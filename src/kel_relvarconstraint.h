/*
 * kel_relvarconstraint.h -- Relvar constraints: the constraint record and
 * the detail records of its four kinds (association, partition,
 * correlation, procedural), their creation from the subcommands' arguments,
 * evaluation, descriptions and inspection. The change-based judgement of
 * the referential kinds is kel_relvarcheck's.
 */
#ifndef KEL_RELVARCONSTRAINT_H
#define KEL_RELVARCONSTRAINT_H

#include <tcl.h>

#include <type_traits>

#include "kel_relvar.h"

/* Detail records of the four constraint kinds; defined in the section on
 * constraint details below. */
struct Kel_AssociationConstraint;
struct Kel_PartitionConstraint;
struct Kel_CorrelationConstraint;
struct Kel_ProcConstraint;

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
    Kel_RelvarRegistry *registry; /* the registry */
    Kel_PtrVector *relvars;       /* every relvar attached, in order (a relvar may repeat) */
    int deleted;                  /* 1 once deleted during an evaluation; freed after it */
    int suspect;                  /* 1: may not hold outside transactions (committed inner changes
                                     stood through an outer rollback): always evaluated in full */
};
static_assert(std::is_trivially_destructible_v<Kel_Constraint>);

/* ---------------------------------------------------------------------
 * Constraint records
 * --------------------------------------------------------------------- */

/* The constraint registered under exactly name, or null. */
Kel_Constraint *Kel_ConstraintFindByName(Kel_RelvarRegistry *registry, const char *name) noexcept;

/* Bracket every constraint evaluation (Kel_RelvarObjConstraintEvalResult and
 * the end of a transaction do): constraints deleted meanwhile are only
 * marked deleted and freed by the outermost Kel_RelvarEvalEnd. */
void Kel_RelvarEvalBegin(Kel_RelvarRegistry *registry) noexcept;
void Kel_RelvarEvalEnd(Kel_RelvarRegistry *registry) noexcept;

/* Evaluates a referential constraint (association, partition,
 * correlation): 1 when it holds, 0 with the failure text appended to
 * dstring (a line for each failing side, then one per failing tuple; no
 * newline at the end). A procedural constraint here is an internal error. */
int Kel_ConstraintEval(Kel_Constraint *constraint, Tcl_DString *dstring) noexcept;

/* ---------------------------------------------------------------------
 * Constraint details
 *
 * The detail records of the referential kinds (association, partition,
 * correlation) and of procedural constraints, and the evaluation of the
 * referential kinds against the current values, which Kel_ConstraintEval
 * dispatches to. The constraint record points at one detail record through
 * its detail field.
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

/* Frees a constraint record with its detail and name; detaching it from
 * its relvars and the table is the caller's business. */
void constraintFree(Kel_Constraint *constraint) noexcept;

/* ---------------------------------------------------------------------
 * Constraints: evaluation and inspection
 * --------------------------------------------------------------------- */

/* Evaluates one constraint of any kind; returns 1 when it holds (the
 * interpreter result untouched), 0 with its failure text as the result.
 * Constraints deleted by a script meanwhile are freed only afterwards. */
int Kel_RelvarObjConstraintEvalResult(Tcl_Interp *interp, Kel_Constraint *constraint) noexcept;

/* The constraint that name denotes (lookup as for relvars), or null after
 * reporting "UNKNOWN_NAME" (relvar NONE, the name as written). */
Kel_Constraint *Kel_RelvarObjFindConstraint(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                            const char *name) noexcept;

/* relvar constraint delete|info|path name: TCL_OK with an empty result, the
 * constraint's defining list, or its fully qualified name; TCL_ERROR with
 * "UNKNOWN_CONSTRAINT" (option constraint, the name as written). */
[[nodiscard]] int Kel_RelvarObjConstraintDelete(Tcl_Interp *interp, Tcl_Obj *nameObj,
                                                Kel_RelvarRegistry *registry) noexcept;
[[nodiscard]] int Kel_RelvarObjConstraintInfo(Tcl_Interp *interp, Tcl_Obj *nameObj,
                                              Kel_RelvarRegistry *registry) noexcept;
[[nodiscard]] int Kel_RelvarObjConstraintPath(Tcl_Interp *interp, Tcl_Obj *nameObj,
                                              Kel_RelvarRegistry *registry) noexcept;

/* relvar constraint names ?pattern?: TCL_OK with the fully qualified names
 * matching pattern (pass "*" for all), sorted. */
[[nodiscard]] int Kel_RelvarObjConstraintNames(Tcl_Interp *interp, const char *pattern,
                                               Kel_RelvarRegistry *registry) noexcept;

/* relvar constraint member relvarName: TCL_OK with the names of the
 * constraints in the relvar's constraints vector, in order (repeats kept);
 * TCL_ERROR after "UNKNOWN_NAME". */
[[nodiscard]] int Kel_RelvarObjConstraintMember(Tcl_Interp *interp, Tcl_Obj *relvarNameObj,
                                                Kel_RelvarRegistry *registry) noexcept;

/* ---------------------------------------------------------------------
 * Constraint creation
 *
 * Creation of referential and procedural constraints from the subcommands'
 * arguments, their constraint info lists, procedural evaluation. Errors are
 * reported with command word "relvar" and the subcommand's option word.
 * --------------------------------------------------------------------- */

/* relvar association: objv holds exactly the seven arguments name,
 * referringRelvar, referringAttrs, referringSpec, referredToRelvar,
 * referredToAttrs, referredToSpec. Returns TCL_OK with an empty result, or
 * TCL_ERROR with the error (or the new constraint's failure text) reported;
 * nothing is left registered on failure. Borrows every argument. */
[[nodiscard]] int Kel_RelvarObjCreateAssoc(Tcl_Interp *interp, Tcl_Obj *const objv[],
                                           Kel_RelvarRegistry *registry) noexcept;

/* relvar partition: objv holds objc arguments (odd, at least 5): name,
 * superRelvar, superAttrs, then pairs subsetRelvar subsetAttrs. As above. */
[[nodiscard]] int Kel_RelvarObjCreatePartition(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                                               Kel_RelvarRegistry *registry) noexcept;

/* relvar correlation: objv holds objc arguments: an optional "-complete",
 * then exactly ten: name, correlRelvar, correlAttrs1, spec1, relvar1, attrs1,
 * correlAttrs2, spec2, relvar2, attrs2. Any other count is a wrong-args
 * error with the subcommand's usage. As above otherwise. */
[[nodiscard]] int Kel_RelvarObjCreateCorrelation(Tcl_Interp *interp, int objc,
                                                 Tcl_Obj *const objv[],
                                                 Kel_RelvarRegistry *registry) noexcept;

/* relvar procedural: objv holds count arguments, the constraint name and then
 * count - 1 (at least one) relvar names; script is the constraint script
 * (one reference taken when the constraint is kept). TCL_OK with an empty
 * result, or TCL_ERROR; on failure nothing is left registered. */
[[nodiscard]] int Kel_RelvarObjCreateProc(Tcl_Interp *interp, int count, Tcl_Obj *const objv[],
                                          Tcl_Obj *script, Kel_RelvarRegistry *registry) noexcept;

#endif
