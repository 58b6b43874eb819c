/*
 * kel_relvarconstraint.cpp -- Relvar constraints: the constraint records,
 * the evaluation of the referential kinds against the current values,
 * their descriptions, creation from the subcommands' arguments, procedural
 * evaluation, the constraint info lists and inspection.
 */
#include "kel_relvarconstraint.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "kel_relation.h"
#include "kel_relationobj.h"
#include "kel_relvarobj.h"
#include "kel_relvartrans.h"
#include "kel_tuple.h"
#include "kel_tupleheading.h"
#include "kel_tupleobj.h"

static void freeDeadConstraints(Kel_RelvarRegistry *registry) noexcept;

static void relvarFindJoinTuples(Kel_Relvar *referring, Kel_Relvar *referredTo, int idNum,
                                 Kel_JoinMap *map) noexcept;
static void relvarConstraintErrorMsg(Tcl_DString *dstring, const char *relvarName,
                                     Kel_Relation *relation, const Kel_IntVector *positions,
                                     const char *message) noexcept;
static int judgeCounts(Tcl_DString *dstring, const char *prefix, Kel_Relvar *relvar,
                       const Kel_IntVector *counts, int cond, int mult, const char *multipleMsg,
                       const char *noneMsg) noexcept;
static int judgeReferences(const char *prefix, Kel_Relvar *referring, Kel_Relvar *referredTo,
                           int idNum, Kel_JoinMap *map, int referringCond, int referringMult,
                           int referredToCond, int referredToMult, Tcl_DString *dstring) noexcept;
static void joinMapClearTuples(Kel_JoinMap *map) noexcept;

/* The multiplicity words, indexed by cond * 2 + mult. */
static constexpr const char *multSpecWords[] = {"1", "+", "?", "*"};
static_assert(std::size(multSpecWords) == 4, "two conditionalities times two multiplicities");
static int compareNames(const void *a, const void *b) noexcept;

/* Frees the detail record of a referential constraint together with its join
 * maps (and, for a partition, its subset records). Detaching from the relvars
 * is the caller's business. Null does nothing. */
static void associationConstraintFree(Kel_AssociationConstraint *association) noexcept;
static void partitionConstraintFree(Kel_PartitionConstraint *partition) noexcept;
static void correlationConstraintFree(Kel_CorrelationConstraint *correlation) noexcept;
/* Frees a procedural detail: its relvar list (not the relvars) and the
 * script reference. */
static void procConstraintFree(Kel_ProcConstraint *procedural) noexcept;

/* Evaluate one referential constraint named name (fully qualified) against
 * the current values. Return 1 when it holds; 0 when not, after appending
 * the failure text (every offence, grouped by check) to dstring. The join
 * map's tuple pairs are used as scratch and left empty. No script runs. */
static int relvarEvalAssociation(const char *name, Kel_AssociationConstraint *association,
                                 Tcl_DString *dstring) noexcept;
static int relvarEvalPartition(const char *name, Kel_PartitionConstraint *partition,
                               Tcl_DString *dstring) noexcept;
static int relvarEvalCorrelation(const char *name, Kel_CorrelationConstraint *correlation,
                                 Tcl_DString *dstring) noexcept;

/* Append the description of a referential constraint to dstring, for
 * example "::A(::Dog [*] ==> [1] ::Owner)". */
static void relvarAssocConstraintToString(const char *name, Kel_AssociationConstraint *association,
                                          Tcl_DString *dstring) noexcept;
static void relvarPartitionConstraintToString(const char *name, Kel_PartitionConstraint *partition,
                                              Tcl_DString *dstring) noexcept;
static void relvarCorrelationConstraintToString(const char *name,
                                                Kel_CorrelationConstraint *correlation,
                                                Tcl_DString *dstring) noexcept;

/* The word ("1", "+", "?", "*") for a conditionality and multiplicity (each
 * 0 or 1; anything else panics); a static string. */
static const char *relvarMultSpecWord(int cond, int mult) noexcept;

/* Evaluates a procedural constraint's script in the current call frame.
 * Returns 1 when it holds, leaving the interpreter result as it was before;
 * 0 when not, with the failure text (or the script's error) as result.
 * name is copied before the script runs, so a script that deletes
 * constraints cannot leave it dangling; procedural is not touched after the
 * script has run. */
static int relvarEvalProcConstraint(Tcl_Interp *interp, const char *name,
                                    Kel_ProcConstraint *procedural) noexcept;

/* The constraint info lists of the four kinds: new lists (refCount 0) in the
 * form of the creation arguments, so that passing one to ::kel::relvar
 * re-creates an equivalent constraint. name is the fully qualified name. */
static Tcl_Obj *relvarAssocConstraintInfo(const char *name,
                                          Kel_AssociationConstraint *association) noexcept;
static Tcl_Obj *relvarPartitionConstraintInfo(const char *name,
                                              Kel_PartitionConstraint *partition) noexcept;
static Tcl_Obj *relvarCorrelationConstraintInfo(const char *name,
                                                Kel_CorrelationConstraint *correlation) noexcept;
static Tcl_Obj *relvarProcConstraintInfo(const char *name, Kel_ProcConstraint *procedural) noexcept;

/* Registers a new constraint of the given type under name (fully
 * qualified) with detail, which it adopts (freed with the constraint by
 * the kind's own free procedure). Returns null, changing nothing and not adopting
 * detail, when the name is taken. */
static Kel_Constraint *constraintCreate(Kel_RelvarRegistry *registry, const char *name,
                                        Kel_ConstraintType type, void *detail) noexcept;

/* The same for an association or a correlation, with a new zero-filled
 * detail of that kind. Null, changing nothing, when the name is taken. The
 * caller fills the detail and attaches the constraint to its relvars
 * (constraintAttach). Partitions and procedural constraints build their
 * detail first (it owns vectors filled while the arguments are checked) and
 * call constraintCreate. */
static Kel_Constraint *assocConstraintCreate(const char *name,
                                             Kel_RelvarRegistry *registry) noexcept;
static Kel_Constraint *correlationConstraintCreate(const char *name,
                                                   Kel_RelvarRegistry *registry) noexcept;

/* Records that constraint mentions relvar: appends it to the relvar's
 * constraints vector and the relvar to constraint->relvars. Call once per
 * mention (a relvar named twice is attached twice), in the order that
 * `constraint member` should list. */
static void constraintAttach(Kel_Constraint *constraint, Kel_Relvar *relvar) noexcept;

/* 1 after deleting the constraint registered under exactly name; 0 when
 * there is none. */
static int constraintDeleteByName(Kel_RelvarRegistry *registry, const char *name) noexcept;

/* Removes constraint from the table and from every relvar's constraints
 * vector and frees it, or, while constraints are being evaluated, marks it
 * deleted (evaluation skips it) and frees it when the evaluation is over. */
static void constraintDelete(Kel_Constraint *constraint) noexcept;

/* ---------------------------------------------------------------------
 * Constraint records
 * --------------------------------------------------------------------- */

static Kel_Constraint *constraintCreate(Kel_RelvarRegistry *registry, const char *name,
                                        Kel_ConstraintType type, void *detail) noexcept {
    int isNew = 0;
    Tcl_HashEntry *entry = Tcl_CreateHashEntry(&registry->constraints, name, &isNew);
    if (!isNew) {
        return nullptr;
    }
    size_t length = std::strlen(name);
    auto *constraint =
        static_cast<Kel_Constraint *>(Kel_Alloc(sizeof(Kel_Constraint) + length + 1));
    std::memset(constraint, 0, sizeof(*constraint));
    constraint->type = type;
    constraint->name = reinterpret_cast<char *>(constraint + 1);
    std::memcpy(constraint->name, name, length + 1);
    constraint->detail = detail;
    constraint->registry = registry;
    constraint->relvars = Kel_PtrVectorNew(2);
    Tcl_SetHashValue(entry, constraint);
    return constraint;
}

template <class Detail>
static Detail *newDetail() noexcept {
    auto *detail = static_cast<Detail *>(Kel_Alloc(sizeof(Detail)));
    std::memset(static_cast<void *>(detail), 0, sizeof(Detail));
    return detail;
}

/* constraintCreate with a new zero-filled detail of the given kind,
 * freed again when the name is taken. */
template <class Detail>
static Kel_Constraint *createWithZeroDetail(Kel_RelvarRegistry *registry, const char *name,
                                            Kel_ConstraintType type) noexcept {
    Detail *detail = newDetail<Detail>();
    Kel_Constraint *constraint = constraintCreate(registry, name, type, detail);
    if (constraint == nullptr) {
        Kel_Free(detail);
    }
    return constraint;
}

static Kel_Constraint *assocConstraintCreate(const char *name,
                                             Kel_RelvarRegistry *registry) noexcept {
    return createWithZeroDetail<Kel_AssociationConstraint>(registry, name,
                                                           KEL_CONSTRAINT_ASSOCIATION);
}

static Kel_Constraint *correlationConstraintCreate(const char *name,
                                                   Kel_RelvarRegistry *registry) noexcept {
    return createWithZeroDetail<Kel_CorrelationConstraint>(registry, name,
                                                           KEL_CONSTRAINT_CORRELATION);
}

static void constraintAttach(Kel_Constraint *constraint, Kel_Relvar *relvar) noexcept {
    Kel_PtrVectorPushBack(relvar->constraints, constraint);
    Kel_PtrVectorPushBack(constraint->relvars, relvar);
}

Kel_Constraint *Kel_ConstraintFindByName(Kel_RelvarRegistry *registry, const char *name) noexcept {
    Tcl_HashEntry *entry = Tcl_FindHashEntry(&registry->constraints, name);
    return entry ? static_cast<Kel_Constraint *>(Tcl_GetHashValue(entry)) : nullptr;
}

static int constraintDeleteByName(Kel_RelvarRegistry *registry, const char *name) noexcept {
    Kel_Constraint *constraint = Kel_ConstraintFindByName(registry, name);
    if (constraint == nullptr) {
        return 0;
    }
    constraintDelete(constraint);
    return 1;
}

static void constraintDelete(Kel_Constraint *constraint) noexcept {
    Kel_RelvarRegistry *registry = constraint->registry;
    KEL_ASSERT(!constraint->deleted);
    Tcl_HashEntry *entry = Tcl_FindHashEntry(&registry->constraints, constraint->name);
    if (entry != nullptr && Tcl_GetHashValue(entry) == constraint) {
        Tcl_DeleteHashEntry(entry);
    }
    /* Detach: each mention removes one occurrence, so a relvar mentioned
     * twice loses both. */
    for (void **iter = Kel_PtrVectorBegin(constraint->relvars);
         iter != Kel_PtrVectorEnd(constraint->relvars); ++iter) {
        auto *relvar = static_cast<Kel_Relvar *>(*iter);
        void **found = Kel_PtrVectorFind(relvar->constraints, constraint);
        if (found != Kel_PtrVectorEnd(relvar->constraints)) {
            Kel_PtrVectorErase(relvar->constraints, found, found + 1);
        }
    }
    Kel_PtrVectorErase(constraint->relvars, Kel_PtrVectorBegin(constraint->relvars),
                       Kel_PtrVectorEnd(constraint->relvars));
    if (constraint->suspect) {
        void **found = Kel_PtrVectorFind(registry->suspects, constraint);
        if (found != Kel_PtrVectorEnd(registry->suspects)) {
            Kel_PtrVectorErase(registry->suspects, found, found + 1);
        }
        constraint->suspect = 0;
    }
    if (registry->evalDepth > 0) {
        /* An evaluation may still hold it in its list: it skips deleted
         * constraints, and the record lives until the evaluation is over. */
        constraint->deleted = 1;
        Kel_PtrVectorPushBack(registry->deadConstraints, constraint);
        return;
    }
    constraintFree(constraint);
}

/* Frees a constraint's detail (by kind) and the record; no detaching. */
void constraintFree(Kel_Constraint *constraint) noexcept {
    switch (constraint->type) {
        case KEL_CONSTRAINT_ASSOCIATION:
            associationConstraintFree(constraint->association);
            break;
        case KEL_CONSTRAINT_PARTITION:
            partitionConstraintFree(constraint->partition);
            break;
        case KEL_CONSTRAINT_CORRELATION:
            correlationConstraintFree(constraint->correlation);
            break;
        case KEL_CONSTRAINT_PROCEDURAL:
            procConstraintFree(constraint->procedural);
            break;
        default:
            Tcl_Panic("%s: unknown constraint type, %d", __func__,
                      static_cast<int>(constraint->type));
    }
    Kel_PtrVectorDelete(constraint->relvars);
    Kel_Free(constraint);
}

static void freeDeadConstraints(Kel_RelvarRegistry *registry) noexcept {
    while (Kel_PtrVectorSize(registry->deadConstraints) > 0) {
        auto *constraint =
            static_cast<Kel_Constraint *>(Kel_PtrVectorBack(registry->deadConstraints));
        Kel_PtrVectorPopBack(registry->deadConstraints);
        constraintFree(constraint);
    }
}

void Kel_RelvarEvalBegin(Kel_RelvarRegistry *registry) noexcept {
    ++registry->evalDepth;
}

void Kel_RelvarEvalEnd(Kel_RelvarRegistry *registry) noexcept {
    KEL_ASSERT(registry->evalDepth > 0);
    if (--registry->evalDepth == 0) {
        freeDeadConstraints(registry);
    }
}

int Kel_ConstraintEval(Kel_Constraint *constraint, Tcl_DString *dstring) noexcept {
    int holds = 0;
    switch (constraint->type) {
        case KEL_CONSTRAINT_ASSOCIATION:
            holds = relvarEvalAssociation(constraint->name, constraint->association, dstring);
            break;
        case KEL_CONSTRAINT_PARTITION:
            holds = relvarEvalPartition(constraint->name, constraint->partition, dstring);
            break;
        case KEL_CONSTRAINT_CORRELATION:
            holds = relvarEvalCorrelation(constraint->name, constraint->correlation, dstring);
            break;
        default:
            Tcl_Panic("%s: unknown constraint type, %d", __func__,
                      static_cast<int>(constraint->type));
    }
    /* Each line of the text ends with a newline as it is built; the whole
     * text, which becomes the error message, does not. */
    Tcl_Size length = Tcl_DStringLength(dstring);
    if (!holds && length > 0 && Tcl_DStringValue(dstring)[length - 1] == '\n') {
        Tcl_DStringSetLength(dstring, length - 1);
    }
    return holds;
}

/* ---------------------------------------------------------------------
 * Constraint details
 *
 * Referential constraints against the current values: finding the
 * referred-to tuples through an identifier index, counting the references
 * against conditionality and multiplicity, the failure texts and
 * descriptions; the detail records' release.
 * --------------------------------------------------------------------- */

/* ---- detail records ---- */

static void associationConstraintFree(Kel_AssociationConstraint *association) noexcept {
    if (association == nullptr) return;
    Kel_JoinMapDelete(association->referenceMap);
    Kel_Free(association);
}

static void partitionConstraintFree(Kel_PartitionConstraint *partition) noexcept {
    if (partition == nullptr) return;
    if (partition->subsetReferences != nullptr) {
        for (void **it = Kel_PtrVectorBegin(partition->subsetReferences);
             it != Kel_PtrVectorEnd(partition->subsetReferences); ++it) {
            auto *subset = static_cast<Kel_SubsetReference *>(*it);
            Kel_JoinMapDelete(subset->subsetMap);
            Kel_Free(subset);
        }
        Kel_PtrVectorDelete(partition->subsetReferences);
    }
    Kel_Free(partition);
}

static void correlationConstraintFree(Kel_CorrelationConstraint *correlation) noexcept {
    if (correlation == nullptr) return;
    Kel_JoinMapDelete(correlation->aReferenceMap);
    Kel_JoinMapDelete(correlation->bReferenceMap);
    Kel_Free(correlation);
}

static void procConstraintFree(Kel_ProcConstraint *procedural) noexcept {
    if (procedural == nullptr) return;
    Kel_PtrVectorDelete(procedural->relvarList);
    if (procedural->script != nullptr) Tcl_DecrRefCount(procedural->script);
    Kel_Free(procedural);
}

/* ---- evaluation ---- */

static int relvarEvalAssociation(const char *name, Kel_AssociationConstraint *association,
                                 Tcl_DString *dstring) noexcept {
    Tcl_DString prefix;
    Tcl_DStringInit(&prefix);
    Tcl_DStringAppend(&prefix, "for association ", -1);
    relvarAssocConstraintToString(name, association, &prefix);
    int holds = judgeReferences(Tcl_DStringValue(&prefix), association->referringRelvar,
                                association->referredToRelvar, association->referredToIdNum,
                                association->referenceMap, association->referringCond,
                                association->referringMult, association->referredToCond,
                                association->referredToMult, dstring);
    joinMapClearTuples(association->referenceMap);
    Tcl_DStringFree(&prefix);
    return holds;
}

static int relvarEvalPartition(const char *name, Kel_PartitionConstraint *partition,
                               Tcl_DString *dstring) noexcept {
    Tcl_DString prefix;
    Tcl_DStringInit(&prefix);
    Tcl_DStringAppend(&prefix, "for partition ", -1);
    relvarPartitionConstraintToString(name, partition, &prefix);

    int holds = 1;
    Kel_Relation *super = Kel_RelvarRelation(partition->superRelvar);
    Kel_IntVector *superCounts = Kel_IntVectorNew(Kel_RelationCardinality(super), 0);
    for (void **it = Kel_PtrVectorBegin(partition->subsetReferences);
         it != Kel_PtrVectorEnd(partition->subsetReferences); ++it) {
        auto *subset = static_cast<Kel_SubsetReference *>(*it);
        relvarFindJoinTuples(subset->subsetRelvar, partition->superRelvar, partition->superIdNum,
                             subset->subsetMap);
        Kel_JoinMapCountTupleMatches(subset->subsetMap, 1, superCounts);
        Kel_Relation *subRelation = Kel_RelvarRelation(subset->subsetRelvar);
        int subCard = Kel_RelationCardinality(subRelation);
        if (Kel_JoinMapTupleSize(subset->subsetMap) != subCard) {
            Kel_IntVector *unmatched = Kel_JoinMapUnmatchedTuples(subset->subsetMap, 0, subCard);
            Kel_IntVector *positions = Kel_IntVectorNewEmpty(0);
            for (int i = 0; i < subCard; ++i) {
                if (Kel_IntVectorFetch(unmatched, i)) Kel_IntVectorPushBack(positions, i);
            }
            Tcl_DStringAppend(dstring, Tcl_DStringValue(&prefix), Tcl_DStringLength(&prefix));
            relvarConstraintErrorMsg(dstring, subset->subsetRelvar->name, subRelation, positions,
                                     "references no tuple");
            Kel_IntVectorDelete(positions);
            Kel_IntVectorDelete(unmatched);
            holds = 0;
        }
        joinMapClearTuples(subset->subsetMap);
    }
    holds &= judgeCounts(dstring, Tcl_DStringValue(&prefix), partition->superRelvar, superCounts, 0,
                         0, "is referred to by multiple tuples", "is not referred to by any tuple");
    Kel_IntVectorDelete(superCounts);
    Tcl_DStringFree(&prefix);
    return holds;
}

/* One side of a correlation: the referred-to relvar's counts judged by the
 * side's multiplicity, and the correlation tuples' counts judged against
 * exactly one. Stores in refOut, per correlation tuple, the position of the
 * tuple it refers to on this side (-1 for none). */
static int evalCorrelationSide(const char *prefix, Kel_Relvar *correl, Kel_Relvar *refTo, int idNum,
                               Kel_JoinMap *map, int cond, int mult, Kel_IntVector *refOut,
                               Tcl_DString *dstring) noexcept {
    int holds = judgeReferences(prefix, correl, refTo, idNum, map, cond, mult, 0, 0, dstring);
    for (Kel_JoinMapElement *e = Kel_JoinMapTupleBegin(map); e != Kel_JoinMapTupleEnd(map); ++e) {
        Kel_IntVectorStore(refOut, e->m[0], e->m[1]);
    }
    joinMapClearTuples(map);
    return holds;
}

static int relvarEvalCorrelation(const char *name, Kel_CorrelationConstraint *correlation,
                                 Tcl_DString *dstring) noexcept {
    Tcl_DString desc;
    Tcl_DStringInit(&desc);
    relvarCorrelationConstraintToString(name, correlation, &desc);
    Tcl_DString prefix;
    Tcl_DStringInit(&prefix);
    Tcl_DStringAppend(&prefix, "for correlation ", -1);
    Tcl_DStringAppend(&prefix, Tcl_DStringValue(&desc), Tcl_DStringLength(&desc));

    int correlCard = Kel_RelationCardinality(Kel_RelvarRelation(correlation->correlRelvar));
    Kel_IntVector *aOf = Kel_IntVectorNew(correlCard, -1);
    Kel_IntVector *bOf = Kel_IntVectorNew(correlCard, -1);
    int holds = 1;
    holds &= evalCorrelationSide(Tcl_DStringValue(&prefix), correlation->correlRelvar,
                                 correlation->aRefToRelvar, correlation->aRefToIdNum,
                                 correlation->aReferenceMap, correlation->aCond, correlation->aMult,
                                 aOf, dstring);
    holds &= evalCorrelationSide(Tcl_DStringValue(&prefix), correlation->correlRelvar,
                                 correlation->bRefToRelvar, correlation->bRefToIdNum,
                                 correlation->bReferenceMap, correlation->bCond, correlation->bMult,
                                 bOf, dstring);

    if (correlation->complete) {
        int64_t aCard = Kel_RelationCardinality(Kel_RelvarRelation(correlation->aRefToRelvar));
        int64_t bCard = Kel_RelationCardinality(Kel_RelvarRelation(correlation->bRefToRelvar));
        int complete = (correlCard == aCard * bCard);
        if (complete && correlCard > 0) {
            /* Equal cardinalities prove nothing when the correlation relvar's
             * identifiers allow one pairing twice: count the distinct pairings
             * that resolve on both sides. */
            Tcl_HashTable pairs;
            Tcl_InitHashTable(&pairs, TCL_ONE_WORD_KEYS);
            for (int i = 0; i < correlCard; ++i) {
                int a = Kel_IntVectorFetch(aOf, i);
                int b = Kel_IntVectorFetch(bOf, i);
                if (a < 0 || b < 0) continue;
                int isNew;
                Tcl_CreateHashEntry(
                    &pairs, reinterpret_cast<const char *>(static_cast<intptr_t>(a * bCard + b)),
                    &isNew);
            }
            complete = (pairs.numEntries == correlCard);
            Tcl_DeleteHashTable(&pairs);
        }
        if (!complete) {
            Tcl_DStringAppend(dstring, "correlation ", -1);
            Tcl_DStringAppend(dstring, Tcl_DStringValue(&desc), Tcl_DStringLength(&desc));
            Tcl_DStringAppend(dstring, " does not form a complete correlation", -1);
            holds = 0;
        }
    }
    Kel_IntVectorDelete(aOf);
    Kel_IntVectorDelete(bOf);
    Tcl_DStringFree(&prefix);
    Tcl_DStringFree(&desc);
    return holds;
}

/* ---- descriptions ---- */

static const char *relvarMultSpecWord(int cond, int mult) noexcept {
    KEL_ASSERT(cond >= 0 && cond < 2);
    KEL_ASSERT(mult >= 0 && mult < 2);
    return multSpecWords[cond * 2 + mult];
}

static void relvarAssocConstraintToString(const char *name, Kel_AssociationConstraint *association,
                                          Tcl_DString *dstring) noexcept {
    Tcl_DStringAppend(dstring, name, -1);
    Tcl_DStringAppend(dstring, "(", 1);
    Tcl_DStringAppend(dstring, association->referringRelvar->name, -1);
    Tcl_DStringAppend(dstring, " [", 2);
    Tcl_DStringAppend(
        dstring, relvarMultSpecWord(association->referringCond, association->referringMult), -1);
    Tcl_DStringAppend(dstring, "] ==> [", -1);
    Tcl_DStringAppend(
        dstring, relvarMultSpecWord(association->referredToCond, association->referredToMult), -1);
    Tcl_DStringAppend(dstring, "] ", 2);
    Tcl_DStringAppend(dstring, association->referredToRelvar->name, -1);
    Tcl_DStringAppend(dstring, ")", 1);
}

static void relvarPartitionConstraintToString(const char *name, Kel_PartitionConstraint *partition,
                                              Tcl_DString *dstring) noexcept {
    Tcl_DStringAppend(dstring, name, -1);
    Tcl_DStringAppend(dstring, "(", 1);
    Tcl_DStringAppend(dstring, partition->superRelvar->name, -1);
    Tcl_DStringAppend(dstring, " is partitioned [", -1);
    const char *sep = "";
    for (void **it = Kel_PtrVectorBegin(partition->subsetReferences);
         it != Kel_PtrVectorEnd(partition->subsetReferences); ++it) {
        Tcl_DStringAppend(dstring, sep, -1);
        Tcl_DStringAppend(dstring, static_cast<Kel_SubsetReference *>(*it)->subsetRelvar->name, -1);
        sep = " | ";
    }
    Tcl_DStringAppend(dstring, "])", 2);
}

static void relvarCorrelationConstraintToString(const char *name,
                                                Kel_CorrelationConstraint *correlation,
                                                Tcl_DString *dstring) noexcept {
    Tcl_DStringAppend(dstring, name, -1);
    Tcl_DStringAppend(dstring, "(", 1);
    Tcl_DStringAppend(dstring, correlation->aRefToRelvar->name, -1);
    Tcl_DStringAppend(dstring, " <== [", -1);
    Tcl_DStringAppend(dstring, relvarMultSpecWord(correlation->aCond, correlation->aMult), -1);
    Tcl_DStringAppend(dstring, "] ", 2);
    Tcl_DStringAppend(dstring, correlation->correlRelvar->name, -1);
    if (correlation->complete) Tcl_DStringAppend(dstring, " (Complete)", -1);
    Tcl_DStringAppend(dstring, " [", 2);
    Tcl_DStringAppend(dstring, relvarMultSpecWord(correlation->bCond, correlation->bMult), -1);
    Tcl_DStringAppend(dstring, "] ==> ", -1);
    Tcl_DStringAppend(dstring, correlation->bRefToRelvar->name, -1);
    Tcl_DStringAppend(dstring, ")", 1);
}

/* ---- static helpers ---- */

/* Fills map's tuple pairs (referring position, referred-to position): one
 * probe of identifier idNum's index of referredTo per referring tuple, keyed
 * on the referring tuple's values at column 0 of the map. Column 0 lines up
 * with the identifier's attributes because the pairs are sorted by the
 * referred-to offsets, as the identifier's attributes are. */
static void relvarFindJoinTuples(Kel_Relvar *referring, Kel_Relvar *referredTo, int idNum,
                                 Kel_JoinMap *map) noexcept {
    KEL_ASSERT(idNum >= 0 && idNum < referredTo->idCount);
    Kel_IntVector *attrs = Kel_JoinMapGetAttr(map, 0);
    Kel_Relation *relation = Kel_RelvarRelation(referring);
    Kel_Relation *referredRelation = Kel_RelvarRelation(referredTo);
    int position = 0;
    for (Kel_Tuple **it = Kel_RelationBegin(relation); it != Kel_RelationEnd(relation);
         ++it, ++position) {
        Kel_Tuple *found = Kel_RelvarFindTupleByAttrs(referredTo, idNum, *it, attrs);
        if (found != nullptr) {
            Kel_Tuple **at = Kel_RelationFind(referredRelation, found, nullptr);
            Kel_JoinMapAddTupleMapping(map, position,
                                       static_cast<int>(at - Kel_RelationBegin(referredRelation)));
        }
    }
    Kel_IntVectorDelete(attrs);
}

/* Appends ", in relvar <name>\n" and one line per offending tuple. */
static void relvarConstraintErrorMsg(Tcl_DString *dstring, const char *relvarName,
                                     Kel_Relation *relation, const Kel_IntVector *positions,
                                     const char *message) noexcept {
    Tcl_DStringAppend(dstring, ", in relvar ", -1);
    Tcl_DStringAppend(dstring, relvarName, -1);
    Tcl_DStringAppend(dstring, "\n", 1);
    for (int *it = Kel_IntVectorBegin(positions); it != Kel_IntVectorEnd(positions); ++it) {
        char *text = Kel_TupleValueStringOf(Kel_RelationFetch(relation, *it));
        Tcl_DStringAppend(dstring, "tuple ", -1);
        Tcl_DStringAppend(dstring, text, -1);
        Tcl_DStringAppend(dstring, " ", 1);
        Tcl_DStringAppend(dstring, message, -1);
        Tcl_DStringAppend(dstring, "\n", 1);
        Kel_Free(text);
    }
}

/* Fills map's tuple pairs from the current values and judges both sides:
 * how many referring tuples each referred-to tuple has, by referringCond
 * and referringMult, then how many referred-to tuples each referring tuple
 * finds, by referredToCond and referredToMult. Returns 1 when nothing
 * offended. The pairs stay in the map for the caller, who clears them. */
static int judgeReferences(const char *prefix, Kel_Relvar *referring, Kel_Relvar *referredTo,
                           int idNum, Kel_JoinMap *map, int referringCond, int referringMult,
                           int referredToCond, int referredToMult, Tcl_DString *dstring) noexcept {
    relvarFindJoinTuples(referring, referredTo, idNum, map);
    int holds = 1;
    Kel_IntVector *counts =
        Kel_IntVectorNew(Kel_RelationCardinality(Kel_RelvarRelation(referredTo)), 0);
    Kel_JoinMapCountTupleMatches(map, 1, counts);
    holds &= judgeCounts(dstring, prefix, referredTo, counts, referringCond, referringMult,
                         "is referenced by multiple tuples", "is not referenced by any tuple");
    Kel_IntVectorDelete(counts);

    counts = Kel_IntVectorNew(Kel_RelationCardinality(Kel_RelvarRelation(referring)), 0);
    Kel_JoinMapCountTupleMatches(map, 0, counts);
    holds &= judgeCounts(dstring, prefix, referring, counts, referredToCond, referredToMult,
                         "references multiple tuples", "references no tuple");
    Kel_IntVectorDelete(counts);
    return holds;
}

/* Judges each tuple's count: 0 offends unless cond, 2 or more unless mult.
 * Appends the group of tuples counted 2 or more, then the group counted 0,
 * each after prefix. Returns 1 when nothing offended. */
static int judgeCounts(Tcl_DString *dstring, const char *prefix, Kel_Relvar *relvar,
                       const Kel_IntVector *counts, int cond, int mult, const char *multipleMsg,
                       const char *noneMsg) noexcept {
    Kel_IntVector *multiple = Kel_IntVectorNewEmpty(0);
    Kel_IntVector *none = Kel_IntVectorNewEmpty(0);
    int size = Kel_IntVectorSize(counts);
    for (int i = 0; i < size; ++i) {
        int count = Kel_IntVectorFetch(counts, i);
        if (count == 0 && !cond) {
            Kel_IntVectorPushBack(none, i);
        } else if (count >= 2 && !mult) {
            Kel_IntVectorPushBack(multiple, i);
        }
    }
    Kel_Relation *relation = Kel_RelvarRelation(relvar);
    int holds = 1;
    if (Kel_IntVectorSize(multiple) > 0) {
        Tcl_DStringAppend(dstring, prefix, -1);
        relvarConstraintErrorMsg(dstring, relvar->name, relation, multiple, multipleMsg);
        holds = 0;
    }
    if (Kel_IntVectorSize(none) > 0) {
        Tcl_DStringAppend(dstring, prefix, -1);
        relvarConstraintErrorMsg(dstring, relvar->name, relation, none, noneMsg);
        holds = 0;
    }
    Kel_IntVectorDelete(multiple);
    Kel_IntVectorDelete(none);
    return holds;
}

/* The tuple pairs are scratch space: empty between evaluations. */
static void joinMapClearTuples(Kel_JoinMap *map) noexcept {
    map->tupleMap.finish = map->tupleMap.start;
}

/* ---------------------------------------------------------------------
 * Constraints
 * --------------------------------------------------------------------- */

int Kel_RelvarObjConstraintEvalResult(Tcl_Interp *interp, Kel_Constraint *constraint) noexcept {
    Kel_RelvarRegistry *registry = constraint->registry;
    int depth = Kel_PtrVectorSize(registry->transactions);
    Kel_RelvarEvalBegin(registry);
    int holds;
    if (constraint->type == KEL_CONSTRAINT_PROCEDURAL) {
        holds = relvarEvalProcConstraint(interp, constraint->name, constraint->procedural);
    } else {
        Tcl_DString failure;
        Tcl_DStringInit(&failure);
        holds = Kel_ConstraintEval(constraint, &failure);
        if (!holds) {
            Tcl_DStringResult(interp, &failure);
        }
        Tcl_DStringFree(&failure);
    }
    /* Transactions the script began and left open are rolled back, as for
     * the scripts of a subcommand. Those below cannot have ended: the one
     * whose end evaluates is marked ending. */
    while (Kel_PtrVectorSize(registry->transactions) > depth) {
        rollbackTop(registry);
    }
    Kel_RelvarEvalEnd(registry);
    return holds;
}

Kel_Constraint *Kel_RelvarObjFindConstraint(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                            const char *name) noexcept {
    auto *constraint =
        static_cast<Kel_Constraint *>(lookupResolved(interp, &registry->constraints, name));
    if (constraint == nullptr) {
        Kel_ReportError(interp, KEL_CMD_RELVAR, KEL_OPT_NONE, KEL_ERR_UNKNOWN_NAME, name);
    }
    return constraint;
}

/* The constraint nameObj denotes, or null after "UNKNOWN_CONSTRAINT". */
static Kel_Constraint *findConstraintOrReport(Tcl_Interp *interp, Tcl_Obj *nameObj,
                                              Kel_RelvarRegistry *registry) noexcept {
    Kel_Constraint *constraint =
        Kel_RelvarObjFindConstraint(interp, registry, Tcl_GetString(nameObj));
    if (constraint == nullptr) {
        Kel_ReportErrorObj(interp, KEL_CMD_RELVAR, KEL_OPT_CONSTRAINT, KEL_ERR_UNKNOWN_CONSTRAINT,
                           nameObj);
    }
    return constraint;
}

int Kel_RelvarObjConstraintDelete(Tcl_Interp *interp, Tcl_Obj *nameObj,
                                  Kel_RelvarRegistry *registry) noexcept {
    Kel_Constraint *constraint = findConstraintOrReport(interp, nameObj, registry);
    if (constraint == nullptr) {
        return TCL_ERROR;
    }
    if (!Kel_RelvarNotifyCatalog(interp, registry, KEL_CATALOG_CONSTRAINT_DELETING, nullptr,
                                 constraint)) {
        return TCL_ERROR;
    }
    constraintDelete(constraint);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int Kel_RelvarObjConstraintInfo(Tcl_Interp *interp, Tcl_Obj *nameObj,
                                Kel_RelvarRegistry *registry) noexcept {
    Kel_Constraint *constraint = findConstraintOrReport(interp, nameObj, registry);
    if (constraint == nullptr) {
        return TCL_ERROR;
    }
    Tcl_Obj *list = nullptr;
    switch (constraint->type) {
        case KEL_CONSTRAINT_ASSOCIATION:
            list = relvarAssocConstraintInfo(constraint->name, constraint->association);
            break;
        case KEL_CONSTRAINT_PARTITION:
            list = relvarPartitionConstraintInfo(constraint->name, constraint->partition);
            break;
        case KEL_CONSTRAINT_CORRELATION:
            list = relvarCorrelationConstraintInfo(constraint->name, constraint->correlation);
            break;
        case KEL_CONSTRAINT_PROCEDURAL:
            list = relvarProcConstraintInfo(constraint->name, constraint->procedural);
            break;
        default:
            Tcl_Panic("Kel_RelvarObjConstraintInfo: unknown constraint type, %d",
                      static_cast<int>(constraint->type));
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

int Kel_RelvarObjConstraintPath(Tcl_Interp *interp, Tcl_Obj *nameObj,
                                Kel_RelvarRegistry *registry) noexcept {
    Kel_Constraint *constraint = findConstraintOrReport(interp, nameObj, registry);
    if (constraint == nullptr) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(constraint->name, -1));
    return TCL_OK;
}

static int compareNames(const void *a, const void *b) noexcept {
    return std::strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

int Kel_RelvarObjConstraintNames(Tcl_Interp *interp, const char *pattern,
                                 Kel_RelvarRegistry *registry) noexcept {
    int count;
    if (!Kel_CountFits(registry->constraints.numEntries, &count)) {
        return Kel_ReportTooManyElements(interp, registry->constraints.numEntries);
    }
    Kel_PtrVector *names = Kel_PtrVectorNew(count);
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&registry->constraints, &search);
         entry != nullptr; entry = Tcl_NextHashEntry(&search)) {
        auto *constraint = static_cast<Kel_Constraint *>(Tcl_GetHashValue(entry));
        if (Tcl_StringMatch(constraint->name, pattern)) {
            Kel_PtrVectorPushBack(names, constraint->name);
        }
    }
    /* Sorted, so that the answer does not depend on the hash table. */
    std::qsort(Kel_PtrVectorBegin(names), static_cast<size_t>(Kel_PtrVectorSize(names)),
               sizeof(void *), compareNames);
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (void **iter = Kel_PtrVectorBegin(names); iter != Kel_PtrVectorEnd(names); ++iter) {
        Tcl_ListObjAppendElement(nullptr, list,
                                 Tcl_NewStringObj(static_cast<const char *>(*iter), -1));
    }
    Kel_PtrVectorDelete(names);
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

int Kel_RelvarObjConstraintMember(Tcl_Interp *interp, Tcl_Obj *relvarNameObj,
                                  Kel_RelvarRegistry *registry) noexcept {
    Kel_Relvar *relvar = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(relvarNameObj));
    if (relvar == nullptr) {
        return TCL_ERROR;
    }
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (void **iter = Kel_PtrVectorBegin(relvar->constraints);
         iter != Kel_PtrVectorEnd(relvar->constraints); ++iter) {
        Tcl_ListObjAppendElement(nullptr, list,
                                 Tcl_NewStringObj(static_cast<Kel_Constraint *>(*iter)->name, -1));
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/* ---------------------------------------------------------------------
 * Constraint creation
 *
 * Creation of referential and procedural constraints from the subcommands'
 * arguments, procedural evaluation, the constraint info lists.
 * --------------------------------------------------------------------- */

static Kel_TupleHeading *relvarHeading(Kel_Relvar *relvar) noexcept;
static int lookupMultSpec(Tcl_Interp *interp, Tcl_Obj *specObj, int *indexOut) noexcept;
static Kel_JoinMap *pairAttrsByName(Kel_TupleHeading *referring, int count,
                                    Tcl_Obj *const *refNames, Kel_TupleHeading *referredTo,
                                    Tcl_Obj *const *toNames, Kel_ErrorInfo *info) noexcept;
static int identifierOfColumn(Kel_Relvar *relvar, Kel_JoinMap *map) noexcept;
static int keepIfHolds(Tcl_Interp *interp, Kel_RelvarRegistry *registry, Kel_Constraint *constraint,
                       const char *name) noexcept;
static Tcl_Obj *relvarConstraintAttrNames(Kel_Relvar *relvar, Kel_JoinMap *map,
                                          int column) noexcept;
static Tcl_Obj *relvarMultSpecObj(int cond, int mult) noexcept;

/* Multiplicities: conditionality 1 allows zero, multiplicity 1
 * allows more than one. */
struct multSpec {
    const char *word; /* first field: Tcl_GetIndexFromObjStruct reads it */
    int cond;         /* conditionality */
    int mult;         /* multiplicity */
};
static constexpr multSpec multSpecTable[] = {
    {"1", 0, 0}, {"+", 0, 1}, {"?", 1, 0}, {"*", 1, 1}, {nullptr, 0, 0},
};
static_assert(std::size(multSpecTable) == 5, "four multiplicities and the end row");
static constexpr int multSpecAny = 3; /* "*", the only word a complete correlation takes */

static const char correlationUsage[] =
    "wrong # args: should be \"::kel::relvar correlation ?-complete? name corrRelvar "
    "corr-attr-list1 relvar1 attr-list1 spec1 corr-attr-list2 relvar2 attr-list2 spec2\"";

/* ---- creating referential constraints ---- */

int Kel_RelvarObjCreateAssoc(Tcl_Interp *interp, Tcl_Obj *const objv[],
                             Kel_RelvarRegistry *registry) noexcept {
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELVAR, KEL_OPT_ASSOCIATION);
    if (Kel_RelvarIsTransOnGoing(registry)) {
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_BAD_TRANS_OP, objv[0]);
    }
    Kel_Relvar *referring = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[1]));
    if (referring == nullptr) return TCL_ERROR;
    /* The attribute lists are split from private copies: argument words can
     * be shared literals that the multiplicity lookups below would
     * shimmer, which would free the element arrays. */
    Kel_ObjRef refList(Tcl_DuplicateObj(objv[2]));
    int refc;
    Tcl_Obj **refv;
    if (Kel_ListObjGetElements(interp, refList.get(), &refc, &refv) != TCL_OK) return TCL_ERROR;
    int refSpec;
    if (lookupMultSpec(interp, objv[3], &refSpec) != TCL_OK) return TCL_ERROR;

    Kel_Relvar *referredTo = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[4]));
    if (referredTo == nullptr) return TCL_ERROR;
    Kel_ObjRef toList(Tcl_DuplicateObj(objv[5]));
    Tcl_Size toc;
    Tcl_Obj **tov;
    if (Tcl_ListObjGetElements(interp, toList.get(), &toc, &tov) != TCL_OK) return TCL_ERROR;
    int toSpec;
    if (lookupMultSpec(interp, objv[6], &toSpec) != TCL_OK) return TCL_ERROR;

    if (multSpecTable[toSpec].mult)
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_BAD_MULT, objv[6]);
    if (refc != toc)
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_REFATTR_MISMATCH, objv[5]);

    Kel_JoinMap *map = pairAttrsByName(relvarHeading(referring), refc, refv,
                                       relvarHeading(referredTo), tov, &info);
    if (map == nullptr) {
        Kel_ErrorInfoReport(interp, &info);
        return TCL_ERROR;
    }
    Kel_OnExit dropMap([&map] { Kel_JoinMapDelete(map); });
    int idNum = identifierOfColumn(referredTo, map);
    if (idNum < 0)
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_NOT_AN_IDENTIFIER, objv[5]);

    Tcl_DString name;
    Tcl_DStringInit(&name);
    Kel_OnExit dropName([&name] { Tcl_DStringFree(&name); });
    Kel_RelvarResolveName(interp, Tcl_GetString(objv[0]), &name);

    Kel_Constraint *constraint = assocConstraintCreate(Tcl_DStringValue(&name), registry);
    if (constraint == nullptr) {
        return Kel_ErrorInfoSetAndReport(interp, &info, KEL_ERR_DUP_CONSTRAINT,
                                         Tcl_DStringValue(&name));
    }
    Kel_AssociationConstraint *association = constraint->association;
    association->referringRelvar = referring;
    association->referringCond = multSpecTable[refSpec].cond;
    association->referringMult = multSpecTable[refSpec].mult;
    association->referredToRelvar = referredTo;
    association->referredToCond = multSpecTable[toSpec].cond;
    association->referredToMult = multSpecTable[toSpec].mult;
    association->referredToIdNum = idNum;
    association->referenceMap = map;
    dropMap.dismiss(); /* the detail owns the map now */
    constraintAttach(constraint, referring);
    constraintAttach(constraint, referredTo);
    return keepIfHolds(interp, registry, constraint, Tcl_DStringValue(&name));
}

int Kel_RelvarObjCreatePartition(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                                 Kel_RelvarRegistry *registry) noexcept {
    KEL_ASSERT(objc >= 5 && (objc - 3) % 2 == 0);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELVAR, KEL_OPT_PARTITION);
    if (Kel_RelvarIsTransOnGoing(registry)) {
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_BAD_TRANS_OP, objv[0]);
    }
    Kel_Relvar *super = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[1]));
    if (super == nullptr) return TCL_ERROR;
    Kel_ObjRef superList(Tcl_DuplicateObj(objv[2]));
    int superc;
    Tcl_Obj **superv;
    if (Kel_ListObjGetElements(interp, superList.get(), &superc, &superv) != TCL_OK)
        return TCL_ERROR;

    Kel_TupleHeading *superHeading = relvarHeading(super);
    Kel_IntVector *superAttrs = Kel_IntVectorNewEmpty(superc);
    Kel_OnExit dropSuperAttrs([superAttrs] { Kel_IntVectorDelete(superAttrs); });
    for (int i = 0; i < superc; ++i) {
        const char *attrName = Tcl_GetString(superv[i]);
        int offset = Kel_TupleHeadingIndexOf(superHeading, attrName);
        if (offset < 0)
            return Kel_ErrorInfoSetAndReport(interp, &info, KEL_ERR_UNKNOWN_ATTR, attrName);
        if (!Kel_IntVectorSetAdd(superAttrs, offset)) {
            return Kel_ErrorInfoSetAndReport(interp, &info, KEL_ERR_DUP_ATTR_IN_ID, attrName);
        }
    }
    int superIdNum = Kel_RelvarFindIdentifier(super, superAttrs);
    if (superIdNum < 0)
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_NOT_AN_IDENTIFIER, objv[2]);

    Tcl_DString name;
    Tcl_DStringInit(&name);
    Kel_OnExit dropName([&name] { Tcl_DStringFree(&name); });
    Kel_RelvarResolveName(interp, Tcl_GetString(objv[0]), &name);
    if (Kel_ConstraintFindByName(registry, Tcl_DStringValue(&name)) != nullptr) {
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_DUP_CONSTRAINT, objv[0]);
    }

    /* The detail and its subset references are built before the constraint
     * is registered, so a failure leaves nothing to detach. */
    auto *partition =
        static_cast<Kel_PartitionConstraint *>(Kel_Alloc(sizeof(Kel_PartitionConstraint)));
    partition->superRelvar = super;
    partition->superIdNum = superIdNum;
    partition->subsetReferences = Kel_PtrVectorNew(2);
    Kel_OnExit dropPartition([partition] { partitionConstraintFree(partition); });
    Kel_PtrVector *subsets = partition->subsetReferences;
    for (int k = 3; k < objc; k += 2) {
        Kel_Relvar *sub = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[k]));
        if (sub == nullptr) return TCL_ERROR;
        /* Compare the relvars the names denote, not the spellings. */
        if (sub == super)
            return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_SUPER_NAME, objv[1]);
        for (void **it = Kel_PtrVectorBegin(subsets); it != Kel_PtrVectorEnd(subsets); ++it) {
            if (static_cast<Kel_SubsetReference *>(*it)->subsetRelvar == sub) {
                return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_DUP_NAME, objv[k]);
            }
        }
        Kel_ObjRef subList(Tcl_DuplicateObj(objv[k + 1]));
        int subc;
        Tcl_Obj **subv;
        if (Kel_ListObjGetElements(interp, subList.get(), &subc, &subv) != TCL_OK) return TCL_ERROR;
        if (subc != superc)
            return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_REFATTR_MISMATCH,
                                                objv[k + 1]);

        Kel_TupleHeading *subHeading = relvarHeading(sub);
        Kel_JoinMap *map = Kel_JoinMapNew(subc, 0);
        for (int j = 0; j < subc; ++j) {
            const char *attrName = Tcl_GetString(subv[j]);
            int subOffset = Kel_TupleHeadingIndexOf(subHeading, attrName);
            int superOffset = Kel_IntVectorFetch(superAttrs, j);
            if (subOffset < 0 ||
                !Kel_AttributeTypeEqual(Kel_TupleHeadingFetch(subHeading, subOffset),
                                        Kel_TupleHeadingFetch(superHeading, superOffset))) {
                Kel_JoinMapDelete(map);
                return Kel_ErrorInfoSetAndReport(
                    interp, &info, subOffset < 0 ? KEL_ERR_UNKNOWN_ATTR : KEL_ERR_TYPE_MISMATCH,
                    attrName);
            }
            /* The super offsets are distinct, so only a subset attribute
             * named twice can repeat; skipping it would leave the map
             * shorter than the identifier that evaluation probes. */
            if (Kel_JoinMapAddAttrMapping(map, subOffset, superOffset) != 0) {
                Kel_JoinMapDelete(map);
                return Kel_ErrorInfoSetAndReport(interp, &info, KEL_ERR_DUP_ATTR_IN_ID, attrName);
            }
        }
        Kel_JoinMapSortAttr(map, 1);
        auto *subset = static_cast<Kel_SubsetReference *>(Kel_Alloc(sizeof(Kel_SubsetReference)));
        subset->subsetRelvar = sub;
        subset->subsetMap = map;
        Kel_PtrVectorPushBack(subsets, subset);
    }

    Kel_Constraint *constraint =
        constraintCreate(registry, Tcl_DStringValue(&name), KEL_CONSTRAINT_PARTITION, partition);
    if (constraint == nullptr) {
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_DUP_CONSTRAINT, objv[0]);
    }
    dropPartition.dismiss(); /* the constraint owns the detail now */
    constraintAttach(constraint, super);
    for (void **it = Kel_PtrVectorBegin(subsets); it != Kel_PtrVectorEnd(subsets); ++it) {
        constraintAttach(constraint, static_cast<Kel_SubsetReference *>(*it)->subsetRelvar);
    }
    return keepIfHolds(interp, registry, constraint, Tcl_DStringValue(&name));
}

int Kel_RelvarObjCreateCorrelation(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                                   Kel_RelvarRegistry *registry) noexcept {
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELVAR, KEL_OPT_CORRELATION);
    int complete = objc > 0 && std::strcmp(Tcl_GetString(objv[0]), "-complete") == 0;
    if (objc != 10 + complete) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(correlationUsage, -1));
        return TCL_ERROR;
    }
    objv += complete;
    if (Kel_RelvarIsTransOnGoing(registry)) {
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_BAD_TRANS_OP, objv[0]);
    }

    Kel_Relvar *correl = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[1]));
    if (correl == nullptr) return TCL_ERROR;
    Kel_ObjRef correlList1(Tcl_DuplicateObj(objv[2]));
    Kel_ObjRef correlList2(Tcl_DuplicateObj(objv[6]));
    int c1c, c2c;
    Tcl_Obj **c1v, **c2v;
    if (Kel_ListObjGetElements(interp, correlList1.get(), &c1c, &c1v) != TCL_OK ||
        Kel_ListObjGetElements(interp, correlList2.get(), &c2c, &c2v) != TCL_OK) {
        return TCL_ERROR;
    }
    int spec1, spec2;
    if (lookupMultSpec(interp, objv[3], &spec1) != TCL_OK) return TCL_ERROR;
    if (complete && spec1 != multSpecAny) {
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_INCOMPLETE_SPEC, objv[3]);
    }
    if (lookupMultSpec(interp, objv[7], &spec2) != TCL_OK) return TCL_ERROR;
    if (complete && spec2 != multSpecAny) {
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_INCOMPLETE_SPEC, objv[7]);
    }

    Kel_Relvar *relvar1 = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[4]));
    if (relvar1 == nullptr) return TCL_ERROR;
    Kel_ObjRef list1(Tcl_DuplicateObj(objv[5]));
    Tcl_Size a1c;
    Tcl_Obj **a1v;
    if (Tcl_ListObjGetElements(interp, list1.get(), &a1c, &a1v) != TCL_OK) return TCL_ERROR;
    Kel_Relvar *relvar2 = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[8]));
    if (relvar2 == nullptr) return TCL_ERROR;
    Kel_ObjRef list2(Tcl_DuplicateObj(objv[9]));
    Tcl_Size a2c;
    Tcl_Obj **a2v;
    if (Tcl_ListObjGetElements(interp, list2.get(), &a2c, &a2v) != TCL_OK) return TCL_ERROR;

    if (a1c != c1c)
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_REFATTR_MISMATCH, objv[5]);
    if (a2c != c2c)
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_REFATTR_MISMATCH, objv[9]);

    Tcl_DString name;
    Tcl_DStringInit(&name);
    Kel_OnExit dropName([&name] { Tcl_DStringFree(&name); });
    Kel_RelvarResolveName(interp, Tcl_GetString(objv[0]), &name);
    if (Kel_ConstraintFindByName(registry, Tcl_DStringValue(&name)) != nullptr) {
        return Kel_ErrorInfoSetAndReport(interp, &info, KEL_ERR_DUP_CONSTRAINT,
                                         Tcl_DStringValue(&name));
    }

    Kel_JoinMap *aMap = nullptr;
    Kel_JoinMap *bMap = nullptr;
    Kel_OnExit dropMaps([&aMap, &bMap] {
        Kel_JoinMapDelete(aMap);
        Kel_JoinMapDelete(bMap);
    });
    Kel_TupleHeading *correlHeading = relvarHeading(correl);
    aMap = pairAttrsByName(correlHeading, c1c, c1v, relvarHeading(relvar1), a1v, &info);
    if (aMap == nullptr) {
        Kel_ErrorInfoReport(interp, &info);
        return TCL_ERROR;
    }
    int aIdNum = identifierOfColumn(relvar1, aMap);
    if (aIdNum < 0)
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_NOT_AN_IDENTIFIER, objv[5]);
    bMap = pairAttrsByName(correlHeading, c2c, c2v, relvarHeading(relvar2), a2v, &info);
    if (bMap == nullptr) {
        Kel_ErrorInfoReport(interp, &info);
        return TCL_ERROR;
    }
    int bIdNum = identifierOfColumn(relvar2, bMap);
    if (bIdNum < 0)
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_NOT_AN_IDENTIFIER, objv[9]);

    Kel_Constraint *constraint = correlationConstraintCreate(Tcl_DStringValue(&name), registry);
    if (constraint == nullptr) {
        return Kel_ErrorInfoSetAndReport(interp, &info, KEL_ERR_DUP_CONSTRAINT,
                                         Tcl_DStringValue(&name));
    }
    Kel_CorrelationConstraint *correlation = constraint->correlation;
    correlation->correlRelvar = correl;
    correlation->aRefToRelvar = relvar1;
    correlation->aCond = multSpecTable[spec1].cond;
    correlation->aMult = multSpecTable[spec1].mult;
    correlation->aRefToIdNum = aIdNum;
    correlation->aReferenceMap = aMap;
    correlation->bRefToRelvar = relvar2;
    correlation->bCond = multSpecTable[spec2].cond;
    correlation->bMult = multSpecTable[spec2].mult;
    correlation->bRefToIdNum = bIdNum;
    correlation->bReferenceMap = bMap;
    correlation->complete = complete;
    dropMaps.dismiss(); /* the detail owns the maps now */
    constraintAttach(constraint, relvar1);
    constraintAttach(constraint, relvar2);
    constraintAttach(constraint, correl);
    return keepIfHolds(interp, registry, constraint, Tcl_DStringValue(&name));
}

/* ---- procedural constraints ---- */

int Kel_RelvarObjCreateProc(Tcl_Interp *interp, int count, Tcl_Obj *const objv[], Tcl_Obj *script,
                            Kel_RelvarRegistry *registry) noexcept {
    KEL_ASSERT(count >= 2); /* the name and at least one relvar */
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELVAR, KEL_OPT_PROCEDURAL);
    if (Kel_RelvarIsTransOnGoing(registry)) {
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_BAD_TRANS_OP, objv[0]);
    }
    Tcl_DString name;
    Tcl_DStringInit(&name);
    Kel_OnExit dropName([&name] { Tcl_DStringFree(&name); });
    Kel_RelvarResolveName(interp, Tcl_GetString(objv[0]), &name);
    if (Kel_ConstraintFindByName(registry, Tcl_DStringValue(&name)) != nullptr) {
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_DUP_CONSTRAINT, objv[0]);
    }
    Kel_PtrVector *relvars = Kel_PtrVectorNew(count - 1);
    for (int i = 1; i < count; ++i) {
        Kel_Relvar *relvar = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(objv[i]));
        if (relvar == nullptr) {
            Kel_PtrVectorDelete(relvars);
            return TCL_ERROR;
        }
        Kel_PtrVectorPushBack(relvars, relvar);
    }
    auto *procedural = static_cast<Kel_ProcConstraint *>(Kel_Alloc(sizeof(Kel_ProcConstraint)));
    procedural->relvarList = relvars;
    procedural->script = script;
    Tcl_IncrRefCount(script);
    Kel_Constraint *constraint =
        constraintCreate(registry, Tcl_DStringValue(&name), KEL_CONSTRAINT_PROCEDURAL, procedural);
    if (constraint == nullptr) {
        procConstraintFree(procedural);
        return Kel_ErrorInfoSetAndReportObj(interp, &info, KEL_ERR_DUP_CONSTRAINT, objv[0]);
    }
    for (void **it = Kel_PtrVectorBegin(relvars); it != Kel_PtrVectorEnd(relvars); ++it) {
        constraintAttach(constraint, static_cast<Kel_Relvar *>(*it));
    }
    return keepIfHolds(interp, registry, constraint, Tcl_DStringValue(&name));
}

static int relvarEvalProcConstraint(Tcl_Interp *interp, const char *name,
                                    Kel_ProcConstraint *procedural) noexcept {
    /* The script may delete constraints, this one among them: keep our own
     * copies of the name and the script, and do not touch procedural after
     * the script has run. */
    Kel_ObjRef nameObj(Tcl_NewStringObj(name, -1));
    Kel_ObjRef script(procedural->script);
    /* A constraint that holds leaves the interpreter as it found it (the
     * result of the eval body that is committing, for example). */
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    int code = Tcl_EvalObjEx(interp, script.get(), 0);
    const char *which = nullptr;
    switch (code) {
        case TCL_OK:
        case TCL_RETURN: {
            /* Take the value and clear any pending return options before
             * reading it, so a failure message starts from a clean state. */
            Kel_ObjRef resultObj(Tcl_GetObjResult(interp));
            Tcl_ResetResult(interp);
            int holds;
            if (Tcl_GetBooleanFromObj(interp, resultObj.get(), &holds) != TCL_OK) {
                Tcl_DiscardInterpState(saved);
                return 0;
            }
            if (holds) {
                (void)Tcl_RestoreInterpState(interp, saved);
                return 1;
            }
            Tcl_DiscardInterpState(saved);
            Tcl_AppendResult(interp, "procedural constraint, \"", Tcl_GetString(nameObj.get()),
                             "\", failed", nullptr);
            return 0;
        }
        case TCL_BREAK:
            which = "break";
            break;
        case TCL_CONTINUE:
            which = "continue";
            break;
        default: /* TCL_ERROR or a non-standard code: the script's own result stays */
            Tcl_DiscardInterpState(saved);
            return 0;
    }
    Tcl_DiscardInterpState(saved);
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "returned \"", which,
                     "\" from procedural constraint script for constraint, \"",
                     Tcl_GetString(nameObj.get()), "\"", nullptr);
    return 0;
}

/* ---- constraint info lists ---- */

static Tcl_Obj *relvarAssocConstraintInfo(const char *name,
                                          Kel_AssociationConstraint *association) noexcept {
    Tcl_Obj *elems[] = {
        Tcl_NewStringObj("association", -1),
        Tcl_NewStringObj(name, -1),
        Tcl_NewStringObj(association->referringRelvar->name, -1),
        relvarConstraintAttrNames(association->referringRelvar, association->referenceMap, 0),
        relvarMultSpecObj(association->referringCond, association->referringMult),
        Tcl_NewStringObj(association->referredToRelvar->name, -1),
        relvarConstraintAttrNames(association->referredToRelvar, association->referenceMap, 1),
        relvarMultSpecObj(association->referredToCond, association->referredToMult),
    };
    return Tcl_NewListObj(static_cast<int>(std::size(elems)), elems);
}

static Tcl_Obj *relvarPartitionConstraintInfo(const char *name,
                                              Kel_PartitionConstraint *partition) noexcept {
    KEL_ASSERT(Kel_PtrVectorSize(partition->subsetReferences) > 0);
    auto *first =
        static_cast<Kel_SubsetReference *>(Kel_PtrVectorFetch(partition->subsetReferences, 0));
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj("partition", -1));
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(name, -1));
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(partition->superRelvar->name, -1));
    Tcl_ListObjAppendElement(
        nullptr, list, relvarConstraintAttrNames(partition->superRelvar, first->subsetMap, 1));
    for (void **it = Kel_PtrVectorBegin(partition->subsetReferences);
         it != Kel_PtrVectorEnd(partition->subsetReferences); ++it) {
        auto *subset = static_cast<Kel_SubsetReference *>(*it);
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(subset->subsetRelvar->name, -1));
        Tcl_ListObjAppendElement(
            nullptr, list, relvarConstraintAttrNames(subset->subsetRelvar, subset->subsetMap, 0));
    }
    return list;
}

static Tcl_Obj *relvarCorrelationConstraintInfo(const char *name,
                                                Kel_CorrelationConstraint *correlation) noexcept {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj("correlation", -1));
    if (correlation->complete)
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj("-complete", -1));
    Tcl_Obj *elems[] = {
        Tcl_NewStringObj(name, -1),
        Tcl_NewStringObj(correlation->correlRelvar->name, -1),
        relvarConstraintAttrNames(correlation->correlRelvar, correlation->aReferenceMap, 0),
        relvarMultSpecObj(correlation->aCond, correlation->aMult),
        Tcl_NewStringObj(correlation->aRefToRelvar->name, -1),
        relvarConstraintAttrNames(correlation->aRefToRelvar, correlation->aReferenceMap, 1),
        relvarConstraintAttrNames(correlation->correlRelvar, correlation->bReferenceMap, 0),
        relvarMultSpecObj(correlation->bCond, correlation->bMult),
        Tcl_NewStringObj(correlation->bRefToRelvar->name, -1),
        relvarConstraintAttrNames(correlation->bRefToRelvar, correlation->bReferenceMap, 1),
    };
    for (Tcl_Obj *elem : elems) Tcl_ListObjAppendElement(nullptr, list, elem);
    return list;
}

static Tcl_Obj *relvarProcConstraintInfo(const char *name,
                                         Kel_ProcConstraint *procedural) noexcept {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj("procedural", -1));
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(name, -1));
    for (void **it = Kel_PtrVectorBegin(procedural->relvarList);
         it != Kel_PtrVectorEnd(procedural->relvarList); ++it) {
        Tcl_ListObjAppendElement(nullptr, list,
                                 Tcl_NewStringObj(static_cast<Kel_Relvar *>(*it)->name, -1));
    }
    Tcl_ListObjAppendElement(nullptr, list, procedural->script);
    return list;
}

/* ---- static helpers ---- */

static Kel_TupleHeading *relvarHeading(Kel_Relvar *relvar) noexcept {
    return Kel_RelvarRelation(relvar)->heading;
}

static int lookupMultSpec(Tcl_Interp *interp, Tcl_Obj *specObj, int *indexOut) noexcept {
    return Tcl_GetIndexFromObjStruct(interp, specObj, multSpecTable, sizeof(multSpecTable[0]),
                                     "multiplicity specification", 0, indexOut);
}

/* A new map pairing refNames[i] (offset in referring) with toNames[i]
 * (offset in referredTo), sorted by the referred-to offsets. A pair whose
 * offset on either side is already mapped is skipped. Null with info set:
 * "UNKNOWN_ATTR" (the referring name is tested first) or "TYPE_MISMATCH"
 * with the referring name when the two attributes' types differ (identifier
 * probes compare values pairwise and require equal types). */
static Kel_JoinMap *pairAttrsByName(Kel_TupleHeading *referring, int count,
                                    Tcl_Obj *const *refNames, Kel_TupleHeading *referredTo,
                                    Tcl_Obj *const *toNames, Kel_ErrorInfo *info) noexcept {
    Kel_JoinMap *map = Kel_JoinMapNew(count, 0);
    for (int i = 0; i < count; ++i) {
        const char *refName = Tcl_GetString(refNames[i]);
        int refOffset = Kel_TupleHeadingIndexOf(referring, refName);
        if (refOffset < 0) {
            Kel_ErrorInfoSetError(info, KEL_ERR_UNKNOWN_ATTR, refName);
            Kel_JoinMapDelete(map);
            return nullptr;
        }
        const char *toName = Tcl_GetString(toNames[i]);
        int toOffset = Kel_TupleHeadingIndexOf(referredTo, toName);
        if (toOffset < 0) {
            Kel_ErrorInfoSetError(info, KEL_ERR_UNKNOWN_ATTR, toName);
            Kel_JoinMapDelete(map);
            return nullptr;
        }
        if (!Kel_AttributeTypeEqual(Kel_TupleHeadingFetch(referring, refOffset),
                                    Kel_TupleHeadingFetch(referredTo, toOffset))) {
            Kel_ErrorInfoSetError(info, KEL_ERR_TYPE_MISMATCH, refName);
            Kel_JoinMapDelete(map);
            return nullptr;
        }
        (void)Kel_JoinMapAddAttrMapping(map, refOffset, toOffset);
    }
    Kel_JoinMapSortAttr(map, 1);
    return map;
}

/* The identifier of relvar formed by column 1 of map, or -1. */
static int identifierOfColumn(Kel_Relvar *relvar, Kel_JoinMap *map) noexcept {
    Kel_IntVector *attrs = Kel_JoinMapGetAttr(map, 1);
    int idNum = Kel_RelvarFindIdentifier(relvar, attrs);
    Kel_IntVectorDelete(attrs);
    return idNum;
}

/* Evaluates a newly registered constraint; keeps it when it holds (TCL_OK,
 * empty result), else deletes it again (TCL_ERROR, its failure text as the
 * result). name is the caller's copy of the fully qualified name: the
 * constraint itself is not touched after the evaluation, whose scripts may
 * have deleted it. */
static int keepIfHolds(Tcl_Interp *interp, Kel_RelvarRegistry *registry, Kel_Constraint *constraint,
                       const char *name) noexcept {
    if (!Kel_RelvarObjConstraintEvalResult(interp, constraint)) {
        (void)constraintDeleteByName(registry, name);
        return TCL_ERROR;
    }
    /* The evaluation's scripts may have deleted it: look it up again. */
    constraint = Kel_ConstraintFindByName(registry, name);
    if (constraint != nullptr && !constraint->deleted &&
        !Kel_RelvarNotifyCatalog(interp, registry, KEL_CATALOG_CONSTRAINT_CREATED, nullptr,
                                 constraint)) {
        (void)constraintDeleteByName(registry, name);
        return TCL_ERROR;
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* The list of the names of relvar's attributes at column of map's pairs. */
static Tcl_Obj *relvarConstraintAttrNames(Kel_Relvar *relvar, Kel_JoinMap *map,
                                          int column) noexcept {
    Kel_TupleHeading *heading = relvarHeading(relvar);
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (Kel_JoinMapElement *e = Kel_JoinMapAttrBegin(map); e != Kel_JoinMapAttrEnd(map); ++e) {
        Tcl_ListObjAppendElement(
            nullptr, list,
            Tcl_NewStringObj(Kel_TupleHeadingFetch(heading, e->m[column])->name, -1));
    }
    return list;
}

static Tcl_Obj *relvarMultSpecObj(int cond, int mult) noexcept {
    return Tcl_NewStringObj(relvarMultSpecWord(cond, mult), -1);
}
