/*
 * kel_relvarcheck.cpp -- Referential constraints judged by what changed
 * since the outermost transaction began.
 */
#include "kel_relvarcheck.h"

#include <cstdint>
#include <iterator>

#include "kel_idindex.h"
#include "kel_joinmap.h"
#include "kel_relation.h"
#include "kel_relvarconstraint.h"
#include "kel_relvartrans.h"
#include "kel_tuple.h"
#include "kel_tupleheading.h"

/* The net change of one relvar since the outermost transaction began: the
 * tuples it holds now and did not hold then (gained), and those it held
 * then and does not hold now (lost), each keyed by all its values. */
/* An attribute list for the lookups here, in a buffer of its own for the
 * usual few attributes (no allocation per check) or on the heap. */
struct AttrList {
    Kel_IntVector vector; /* the list, as the tuple and index functions read it */
    int buffer[8];        /* its elements when there are at most 8 */
};
static_assert(std::is_trivially_destructible_v<AttrList>);

struct NetChange {
    AttrList allAttrs;  /* 0 .. degree - 1 */
    Kel_IdIndex gained; /* tuples put in and still there */
    Kel_IdIndex lost;   /* tuples taken out and not put back */
};
static_assert(std::is_trivially_destructible_v<NetChange>);

/* One side of a reference: referring tuples of one relvar whose values at
 * refAttrs find, through identifier idNum of referredTo, a tuple whose
 * values at idAttrs equal them. */
struct RefSide {
    Kel_Relvar *referring;   /* whose tuples refer */
    Kel_IntVector *refAttrs; /* referring offsets, paired in order with idAttrs (in refList) */
    Kel_Relvar *referredTo;  /* whose tuples are referred to */
    Kel_IntVector *idAttrs;  /* referred-to offsets, the identifier's (in idList) */
    int idNum;               /* identifier of referredTo */
    AttrList refList;        /* holds refAttrs */
    AttrList idList;         /* holds idAttrs */
};
static_assert(std::is_trivially_destructible_v<RefSide>);

static void attrListInit(AttrList *list, int size) noexcept;
static void attrListFree(AttrList *list) noexcept;
static void netInit(NetChange *net, Kel_Relvar *relvar) noexcept;
static void netFree(NetChange *net) noexcept;
static void netPutIn(NetChange *net, Kel_Tuple *tuple) noexcept;
static void netTakeOut(NetChange *net, Kel_Tuple *tuple) noexcept;
static void netVisit(void *clientData, const Kel_RelvarUndo *entry) noexcept;
static void netCollect(NetChange *net, Kel_Relvar *relvar) noexcept;
static int refCount(RefSide *side, Kel_Tuple *probe, const Kel_IntVector *probeAttrs,
                    int upTo) noexcept;
static int judgeKey(RefSide *side, Kel_Tuple *probe, const Kel_IntVector *probeAttrs,
                    int referringCond, int referringMult, int referredToCond) noexcept;
static int judgeSide(RefSide *side, int referringCond, int referringMult,
                     int referredToCond) noexcept;
static int checkAssociation(Kel_AssociationConstraint *association) noexcept;
static int checkPartition(Kel_PartitionConstraint *partition) noexcept;
static int checkCorrelation(Kel_CorrelationConstraint *correlation) noexcept;

/* ---------------------------------------------------------------------
 * Net change
 * --------------------------------------------------------------------- */

/* A list of size elements, to be stored by the caller. */
static void attrListInit(AttrList *list, int size) noexcept {
    int *start = size <= static_cast<int>(std::size(list->buffer))
                     ? list->buffer
                     : static_cast<int *>(Kel_Alloc(sizeof(int) * static_cast<size_t>(size)));
    list->vector.start = start;
    list->vector.finish = start + size;
    list->vector.endStorage = start + size;
}

static void attrListFree(AttrList *list) noexcept {
    if (list->vector.start != list->buffer) Kel_Free(list->vector.start);
}

static void netInit(NetChange *net, Kel_Relvar *relvar) noexcept {
    int degree = Kel_RelationDegree(relvar->relation);
    attrListInit(&net->allAttrs, degree);
    for (int i = 0; i < degree; ++i) net->allAttrs.vector.start[i] = i;
    Kel_IdIndexInit(&net->gained);
    Kel_IdIndexInit(&net->lost);
}

static void netFree(NetChange *net) noexcept {
    Kel_IdIndexFree(&net->gained);
    Kel_IdIndexFree(&net->lost);
    attrListFree(&net->allAttrs);
}

/* A relvar's value is a set at every moment: a tuple put in was not there,
 * a tuple taken out was. So putting in cancels an earlier taking out of an
 * equal tuple, and the other way round. */
static void netPutIn(NetChange *net, Kel_Tuple *tuple) noexcept {
    const Kel_IntVector *all = &net->allAttrs.vector;
    unsigned int hash = Kel_TupleHashAttr(tuple, all);
    Kel_Tuple *was = Kel_IdIndexFind(&net->lost, hash, tuple, all, all);
    if (was != nullptr) {
        Kel_IdIndexRemove(&net->lost, hash, was);
    } else {
        (void)Kel_IdIndexInsert(&net->gained, hash, tuple, all, 0);
    }
}

static void netTakeOut(NetChange *net, Kel_Tuple *tuple) noexcept {
    const Kel_IntVector *all = &net->allAttrs.vector;
    unsigned int hash = Kel_TupleHashAttr(tuple, all);
    Kel_Tuple *was = Kel_IdIndexFind(&net->gained, hash, tuple, all, all);
    if (was != nullptr) {
        Kel_IdIndexRemove(&net->gained, hash, was);
    } else {
        (void)Kel_IdIndexInsert(&net->lost, hash, tuple, all, 0);
    }
}

/* One undo entry read forward. A whole-value change counts as the tuples
 * of the old value missing from the new one taken out and those of the new
 * one missing from the old put in (the two share the order of their
 * attributes: both are values of the relvar). */
static void netVisit(void *clientData, const Kel_RelvarUndo *entry) noexcept {
    auto *net = static_cast<NetChange *>(clientData);
    switch (entry->kind) {
        case KEL_UNDO_INSERTED:
            netPutIn(net, entry->newTuple);
            break;
        case KEL_UNDO_ERASED:
            netTakeOut(net, entry->tuple);
            break;
        case KEL_UNDO_REPLACED:
            netTakeOut(net, entry->tuple);
            netPutIn(net, entry->newTuple);
            break;
        case KEL_UNDO_VALUE: {
            Kel_Relation *before = entry->relation;
            Kel_Relation *after = entry->newRelation;
            for (Kel_Tuple **it = Kel_RelationBegin(before); it != Kel_RelationEnd(before); ++it) {
                if (Kel_RelationFind(after, *it, nullptr) == Kel_RelationEnd(after)) {
                    netTakeOut(net, *it);
                }
            }
            for (Kel_Tuple **it = Kel_RelationBegin(after); it != Kel_RelationEnd(after); ++it) {
                if (Kel_RelationFind(before, *it, nullptr) == Kel_RelationEnd(before)) {
                    netPutIn(net, *it);
                }
            }
            break;
        }
        default:
            Tcl_Panic("%s: unknown undo entry kind, %d", __func__, static_cast<int>(entry->kind));
    }
}

static void netCollect(NetChange *net, Kel_Relvar *relvar) noexcept {
    netInit(net, relvar);
    Kel_RelvarVisitChanges(relvar, netVisit, net);
}

/* Calls visit(tuple) for every tuple of the index. */
template <typename Visit>
static int eachTuple(const Kel_IdIndex *index, Visit visit) noexcept {
    for (int i = 0; i < index->slotCount; ++i) {
        if (index->slots[i].tuple != nullptr && !visit(index->slots[i].tuple)) return 0;
    }
    return 1;
}

/* ---------------------------------------------------------------------
 * Judging keys
 * --------------------------------------------------------------------- */

/* How many referring tuples hold probe's values at probeAttrs (paired with
 * refAttrs), counting no further than upTo. */
static int refCount(RefSide *side, Kel_Tuple *probe, const Kel_IntVector *probeAttrs,
                    int upTo) noexcept {
    const Kel_RelvarKeyIndex *key = Kel_RelvarKeyIndexOf(side->referring, side->refAttrs);
    unsigned int hash = Kel_TupleHashAttr(probe, probeAttrs);
    if (upTo <= 1) {
        return Kel_IdIndexFind(&key->index, hash, probe, probeAttrs, key->attrs) != nullptr;
    }
    return Kel_IdIndexCount(&key->index, hash, probe, probeAttrs, key->attrs);
}

/* Judges one key that the change touched, given by probe's values at
 * probeAttrs: when a referred-to tuple holds it, the number of referring
 * tuples that refer to it, by referringCond and referringMult; when none
 * does, whether a referring tuple refers to it (allowed by
 * referredToCond). 1 when nothing offends. */
static int judgeKey(RefSide *side, Kel_Tuple *probe, const Kel_IntVector *probeAttrs,
                    int referringCond, int referringMult, int referredToCond) noexcept {
    Kel_Tuple *referred =
        Kel_RelvarFindTupleByAttrs(side->referredTo, side->idNum, probe, probeAttrs);
    if (referred != nullptr) {
        if (referringCond && referringMult) return 1;
        int count = refCount(side, referred, side->idAttrs, 2);
        return (count != 0 || referringCond) && (count < 2 || referringMult);
    }
    return referredToCond || refCount(side, probe, probeAttrs, 1) == 0;
}

/* Judges every key that the net changes of the two relvars touch. */
static int judgeSide(RefSide *side, int referringCond, int referringMult,
                     int referredToCond) noexcept {
    NetChange referringNet, referredNet;
    netCollect(&referringNet, side->referring);
    netCollect(&referredNet, side->referredTo);
    auto byRef = [&](Kel_Tuple *t) {
        return judgeKey(side, t, side->refAttrs, referringCond, referringMult, referredToCond);
    };
    auto byId = [&](Kel_Tuple *t) {
        return judgeKey(side, t, side->idAttrs, referringCond, referringMult, referredToCond);
    };
    int holds = eachTuple(&referringNet.gained, byRef) && eachTuple(&referringNet.lost, byRef) &&
                eachTuple(&referredNet.gained, byId) && eachTuple(&referredNet.lost, byId);
    netFree(&referringNet);
    netFree(&referredNet);
    return holds;
}

/* ---------------------------------------------------------------------
 * The kinds
 * --------------------------------------------------------------------- */

static void sideInit(RefSide *side, Kel_Relvar *referring, Kel_Relvar *referredTo, int idNum,
                     Kel_JoinMap *map) noexcept {
    side->referring = referring;
    side->referredTo = referredTo;
    side->idNum = idNum;
    int size = Kel_JoinMapAttrSize(map);
    attrListInit(&side->refList, size);
    attrListInit(&side->idList, size);
    for (int i = 0; i < size; ++i) {
        side->refList.vector.start[i] = map->attrMap.start[i].m[0];
        side->idList.vector.start[i] = map->attrMap.start[i].m[1];
    }
    side->refAttrs = &side->refList.vector;
    side->idAttrs = &side->idList.vector;
}

static void sideFree(RefSide *side) noexcept {
    attrListFree(&side->refList);
    attrListFree(&side->idList);
}

static int checkAssociation(Kel_AssociationConstraint *association) noexcept {
    RefSide side;
    sideInit(&side, association->referringRelvar, association->referredToRelvar,
             association->referredToIdNum, association->referenceMap);
    int holds = judgeSide(&side, association->referringCond, association->referringMult,
                          association->referredToCond);
    sideFree(&side);
    return holds;
}

/* A complete correlation whose sides hold: every correlation tuple finds
 * one tuple on each side, so the pairings are all there when there are as
 * many correlation tuples as pairings and no two share one. They shared
 * none when the transaction began, so only a gained tuple can share its
 * pairing: counted through a key index on both sides' referring
 * attributes. */
static int checkComplete(Kel_CorrelationConstraint *correlation, const RefSide *a,
                         const RefSide *b) noexcept {
    int64_t correlCard = Kel_RelationCardinality(correlation->correlRelvar->relation);
    int64_t aCard = Kel_RelationCardinality(correlation->aRefToRelvar->relation);
    int64_t bCard = Kel_RelationCardinality(correlation->bRefToRelvar->relation);
    if (correlCard != aCard * bCard) return 0;
    Kel_IntVector *pairAttrs = Kel_IntVectorDup(a->refAttrs);
    for (const int *it = Kel_IntVectorBegin(b->refAttrs); it != Kel_IntVectorEnd(b->refAttrs);
         ++it) {
        Kel_IntVectorPushBack(pairAttrs, *it);
    }
    NetChange net;
    netCollect(&net, correlation->correlRelvar);
    const Kel_RelvarKeyIndex *key = Kel_RelvarKeyIndexOf(correlation->correlRelvar, pairAttrs);
    int holds = eachTuple(&net.gained, [&](Kel_Tuple *t) {
        return Kel_IdIndexCount(&key->index, Kel_TupleHashAttr(t, pairAttrs), t, pairAttrs,
                                key->attrs) == 1;
    });
    netFree(&net);
    Kel_IntVectorDelete(pairAttrs);
    return holds;
}

static int checkCorrelation(Kel_CorrelationConstraint *correlation) noexcept {
    RefSide a, b;
    sideInit(&a, correlation->correlRelvar, correlation->aRefToRelvar, correlation->aRefToIdNum,
             correlation->aReferenceMap);
    sideInit(&b, correlation->correlRelvar, correlation->bRefToRelvar, correlation->bRefToIdNum,
             correlation->bReferenceMap);
    int holds = judgeSide(&a, correlation->aCond, correlation->aMult, 0) &&
                judgeSide(&b, correlation->bCond, correlation->bMult, 0) &&
                (!correlation->complete || checkComplete(correlation, &a, &b));
    sideFree(&a);
    sideFree(&b);
    return holds;
}

/* A key of the super relvar touched by the change: held by a super tuple,
 * it must be referred to by exactly one tuple over all subsets; held by
 * none, by no subset tuple. */
static int judgePartitionKey(Kel_PartitionConstraint *partition, RefSide *sides, int count,
                             Kel_Tuple *probe, const Kel_IntVector *probeAttrs) noexcept {
    Kel_Tuple *super = Kel_RelvarFindTupleByAttrs(partition->superRelvar, partition->superIdNum,
                                                  probe, probeAttrs);
    int total = 0;
    for (int i = 0; i < count; ++i) {
        if (super != nullptr) {
            total += refCount(&sides[i], super, sides[i].idAttrs, 2);
            if (total >= 2) return 0;
        } else if (refCount(&sides[i], probe, probeAttrs, 1) != 0) {
            return 0;
        }
    }
    return super == nullptr || total == 1;
}

static int checkPartition(Kel_PartitionConstraint *partition) noexcept {
    int count = Kel_PtrVectorSize(partition->subsetReferences);
    auto *sides = static_cast<RefSide *>(Kel_Alloc(sizeof(RefSide) * static_cast<size_t>(count)));
    for (int i = 0; i < count; ++i) {
        auto *subset =
            static_cast<Kel_SubsetReference *>(Kel_PtrVectorFetch(partition->subsetReferences, i));
        sideInit(&sides[i], subset->subsetRelvar, partition->superRelvar, partition->superIdNum,
                 subset->subsetMap);
    }
    NetChange superNet;
    netCollect(&superNet, partition->superRelvar);
    auto bySuper = [&](Kel_Tuple *t) {
        return judgePartitionKey(partition, sides, count, t, sides[0].idAttrs);
    };
    int holds = eachTuple(&superNet.gained, bySuper) && eachTuple(&superNet.lost, bySuper);
    netFree(&superNet);
    for (int i = 0; holds && i < count; ++i) {
        NetChange subNet;
        netCollect(&subNet, sides[i].referring);
        auto bySub = [&](Kel_Tuple *t) {
            return judgePartitionKey(partition, sides, count, t, sides[i].refAttrs);
        };
        holds = eachTuple(&subNet.gained, bySub) && eachTuple(&subNet.lost, bySub);
        netFree(&subNet);
    }
    for (int i = 0; i < count; ++i) sideFree(&sides[i]);
    Kel_Free(sides);
    return holds;
}

int Kel_ConstraintCheckChanges(Kel_Constraint *constraint) noexcept {
    if (constraint->suspect) return -1;
    switch (constraint->type) {
        case KEL_CONSTRAINT_ASSOCIATION:
            return checkAssociation(constraint->association);
        case KEL_CONSTRAINT_PARTITION:
            return checkPartition(constraint->partition);
        case KEL_CONSTRAINT_CORRELATION:
            return checkCorrelation(constraint->correlation);
        default:
            return -1;
    }
}
