/*
 * kel_relationalg.cpp -- The relational operators of kel_relation.h: set
 * comparisons and set operators, projection and renaming, nesting (group,
 * ungroup, unwrap), ordering (sort, tag), transitive closure and the join
 * family. None changes its operands except
 * the in-place rename; results share the operands' tuples, headings and
 * value objects wherever the heading stays the same.
 */

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "kel_fastpath.h"
#include "kel_keys.h"
#include "kel_relation.h"
#include "kel_relationobj.h"
#include "kel_tupleindex.h"
#include "kel_tupleobj.h"
#include "kel_valueindex.h"

/* ---- prototypes of static functions ---- */

static void *opIntToClientData(int value) noexcept;
static int opClientDataToInt(ClientData data) noexcept;
static void setHeadingNotEqual(const Kel_Relation *relation1, const Kel_Relation *relation2,
                               Kel_ErrorInfo *info) noexcept;
static void setTooLarge(const char *what, Kel_ErrorInfo *info) noexcept;
static Kel_Relation *filterByMembership(const Kel_Relation *relation1,
                                        const Kel_Relation *relation2, bool keep,
                                        Kel_ErrorInfo *info) noexcept;
static int relationCountCommon(const Kel_Relation *relation1,
                               const Kel_Relation *relation2) noexcept;
static void relationReindex(Kel_Relation *relation) noexcept;
static int compareForSort(const Kel_Relation *relation, const Kel_IntVector *attrs, int descending,
                          int position1, int position2) noexcept;
static void siftDown(const Kel_Relation *relation, const Kel_IntVector *attrs, int descending,
                     int *order, int root, int limit) noexcept;
static Kel_TupleHeading *tagHeading(const Kel_Relation *relation, const char *name,
                                    Kel_ErrorInfo *info) noexcept;
static Kel_Tuple *tagTuple(Kel_TupleHeading *heading, const Kel_Tuple *tuple, int tag) noexcept;
static Kel_TupleHeading *flattenHeading(const Kel_TupleHeading *heading, int nestedOffset,
                                        const char *detail, Kel_ErrorInfo *info) noexcept;
static void flattenInto(Kel_Tuple *result, const Kel_Tuple *outer, int nestedOffset,
                        const Kel_TupleHeading *nestedHeading, const Kel_Tuple *inner) noexcept;
static void indexKeyChains(const Kel_Relation *relation, const Kel_IntVector *attrs,
                           Kel_TupleIndex *table, Kel_IntVector **nextPtr,
                           Kel_IntVector **lengthPtr) noexcept;
static Kel_IndexSlot *findKey(const Kel_TupleIndex *table, Kel_Tuple *probe,
                              const Kel_IntVector *probeAttrs, unsigned int hash,
                              const Kel_Relation *indexed,
                              const Kel_IntVector *indexedAttrs) noexcept;
template <typename Build>
static Kel_Tuple *buildPairs(const Kel_Relation *relation1, const Kel_Relation *relation2,
                             const Kel_JoinMapElement *first, const Kel_JoinMapElement *last,
                             Kel_Relation *result, int merge, Build build) noexcept;
static void appendOffsets(Kel_Relation *result, const Kel_Relation *source,
                          const Kel_IntVector *offsets) noexcept;
static int joinTypesAgree(const Kel_Relation *relation1, const Kel_Relation *relation2,
                          Kel_JoinMap *map) noexcept;
static int attrsContained(const Kel_TupleHeading *part, const Kel_TupleHeading *whole) noexcept;
static void tcloseEmit(Kel_Relation *result, Kel_PtrVector *nodes, int from, int to) noexcept;
static int tcloseByMatrix(Kel_Relation *result, Kel_PtrVector *nodes, const Kel_IntVector *edges,
                          Kel_ErrorInfo *info) noexcept;
static int tcloseBySearch(Kel_Relation *result, Kel_PtrVector *nodes, const Kel_IntVector *edges,
                          Kel_ErrorInfo *info) noexcept;

/* ---- small helpers ---- */

/* Client data of the attribute-subset tables holds plain ints (counters,
 * node numbers). */
static void *opIntToClientData(int value) noexcept {
    return reinterpret_cast<void *>(static_cast<intptr_t>(value));
}

static int opClientDataToInt(ClientData data) noexcept {
    return static_cast<int>(reinterpret_cast<intptr_t>(data));
}

/* "HEADING_NOT_EQUAL" with "<heading1> != <heading2>", errorInfo naming
 * the first attribute that differs. */
static void setHeadingNotEqual(const Kel_Relation *relation1, const Kel_Relation *relation2,
                               Kel_ErrorInfo *info) noexcept {
    char *text1 = Kel_TupleHeadingStringOf(relation1->heading);
    char *text2 = Kel_TupleHeadingStringOf(relation2->heading);
    Tcl_DString detail;
    Tcl_DStringInit(&detail);
    Tcl_DStringAppend(&detail, text1, -1);
    Tcl_DStringAppend(&detail, " != ", -1);
    Tcl_DStringAppend(&detail, text2, -1);
    Kel_ErrorInfoSetError(info, KEL_ERR_HEADING_NOT_EQUAL, Tcl_DStringValue(&detail));
    Tcl_DStringFree(&detail);
    Tcl_Obj *where = Kel_TupleHeadingDifference(relation1->heading, relation2->heading);
    if (where != nullptr) Kel_ErrorInfoSetWhere(info, where);
    Kel_Free(text1);
    Kel_Free(text2);
}

/* "INTERNAL_ERROR" for a result that would outgrow KEL_RELATION_MAX_RESULT. */
static void setTooLarge(const char *what, Kel_ErrorInfo *info) noexcept {
    char text[160];
    snprintf(text, sizeof(text), "%s would exceed the limit of %lld tuples", what,
             static_cast<long long>(KEL_RELATION_MAX_RESULT));
    Kel_ErrorInfoSetError(info, KEL_ERR_INTERNAL_ERROR, text);
}

/* Number of relation1's tuples that relation2 holds, or -1 for unequal
 * headings. Lookups match attributes by name, so the attribute orders of
 * the two headings do not matter. */
static int relationCountCommon(const Kel_Relation *relation1,
                               const Kel_Relation *relation2) noexcept {
    if (!Kel_TupleHeadingEqual(relation1->heading, relation2->heading)) {
        return -1;
    }
    Kel_IntVector *orderMap = Kel_TupleHeadingNewOrderMap(relation2->heading, relation1->heading);
    int count = 0;
    for (Kel_Tuple **iter = Kel_RelationBegin(relation1); iter != Kel_RelationEnd(relation1);
         ++iter) {
        if (Kel_RelationFind(relation2, *iter, orderMap) != Kel_RelationEnd(relation2)) {
            ++count;
        }
    }
    Kel_IntVectorDelete(orderMap);
    return count;
}

/* ---- comparisons ---- */

int Kel_RelationEqual(const Kel_Relation *relation1, const Kel_Relation *relation2) noexcept {
    int common = relationCountCommon(relation1, relation2);
    if (common < 0) {
        return -1;
    }
    int size1 = Kel_RelationCardinality(relation1);
    return size1 == Kel_RelationCardinality(relation2) && common == size1;
}

int Kel_RelationNotEqual(const Kel_Relation *relation1, const Kel_Relation *relation2) noexcept {
    int equal = Kel_RelationEqual(relation1, relation2);
    return equal < 0 ? -1 : !equal;
}

int Kel_RelationSubsetOf(const Kel_Relation *relation1, const Kel_Relation *relation2) noexcept {
    int common = relationCountCommon(relation1, relation2);
    if (common < 0) {
        return -1;
    }
    int size1 = Kel_RelationCardinality(relation1);
    return size1 <= Kel_RelationCardinality(relation2) && common == size1;
}

int Kel_RelationProperSubsetOf(const Kel_Relation *relation1,
                               const Kel_Relation *relation2) noexcept {
    int common = relationCountCommon(relation1, relation2);
    if (common < 0) {
        return -1;
    }
    int size1 = Kel_RelationCardinality(relation1);
    return size1 < Kel_RelationCardinality(relation2) && common == size1;
}

int Kel_RelationSupersetOf(const Kel_Relation *relation1, const Kel_Relation *relation2) noexcept {
    int common = relationCountCommon(relation1, relation2);
    if (common < 0) {
        return -1;
    }
    int size2 = Kel_RelationCardinality(relation2);
    return Kel_RelationCardinality(relation1) >= size2 && common == size2;
}

int Kel_RelationProperSupersetOf(const Kel_Relation *relation1,
                                 const Kel_Relation *relation2) noexcept {
    int common = relationCountCommon(relation1, relation2);
    if (common < 0) {
        return -1;
    }
    int size2 = Kel_RelationCardinality(relation2);
    return Kel_RelationCardinality(relation1) > size2 && common == size2;
}

/* ---- set operators ---- */

Kel_Relation *Kel_RelationUnion(const Kel_Relation *relation1, const Kel_Relation *relation2,
                                int disjoint, Kel_ErrorInfo *info) noexcept {
    if (!Kel_TupleHeadingEqual(relation1->heading, relation2->heading)) {
        setHeadingNotEqual(relation1, relation2, info);
        return nullptr;
    }
    Kel_Relation *result = Kel_RelationNew(relation1->heading);
    int64_t bound =
        int64_t{Kel_RelationCardinality(relation1)} + Kel_RelationCardinality(relation2);
    Kel_RelationReserve(result, static_cast<int>(std::min<int64_t>(bound, INT_MAX)));
    /* relation1's tuples go in as they are, with their index slots: a set
     * needs no duplicate check and no tuple is hashed again. */
    relationCopyIndex(result, relation1);
    for (Kel_Tuple **iter = Kel_RelationBegin(relation1); iter != Kel_RelationEnd(relation1);
         ++iter) {
        *result->finish++ = *iter;
        (*iter)->refCount += 2;
    }
    Kel_IntVector *orderMap = Kel_TupleHeadingNewOrderMap(relation1->heading, relation2->heading);
    if (!disjoint) {
        Kel_RelationMergeRange(Kel_RelationBegin(relation2), Kel_RelationEnd(relation2), result,
                               orderMap);
    } else {
        Kel_Tuple **stop = Kel_RelationInsertRange(Kel_RelationBegin(relation2),
                                                   Kel_RelationEnd(relation2), result, orderMap);
        if (stop != Kel_RelationEnd(relation2)) {
            char *text = Kel_TupleStringOf(*stop);
            Kel_ErrorInfoSetError(info, KEL_ERR_DUPLICATE_TUPLE, text);
            Kel_Free(text);
            Kel_RelationDelete(result);
            result = nullptr;
        }
    }
    Kel_IntVectorDelete(orderMap);
    return result;
}

/* relation1's tuples, in order, that are (keep 1) or are not (keep 0) in
 * relation2. One hash per tuple serves the lookup (which matches attributes
 * by name, whatever relation2's order) and the result's index; the tuples
 * are relation1's distinct ones, so no duplicate check. */
static Kel_Relation *filterByMembership(const Kel_Relation *relation1,
                                        const Kel_Relation *relation2, bool keep,
                                        Kel_ErrorInfo *info) noexcept {
    if (!Kel_TupleHeadingEqual(relation1->heading, relation2->heading)) {
        setHeadingNotEqual(relation1, relation2, info);
        return nullptr;
    }
    Kel_Relation *result = Kel_RelationNewDistinct(relation1->heading);
    int card1 = Kel_RelationCardinality(relation1);
    int card2 = Kel_RelationCardinality(relation2);
    if (kelFastPaths.valueIndexes && relation1->indexed && int64_t{card2} * 4 <= card1) {
        /* A small relation2 finds its tuples in relation1's own index; the
         * offsets found, ascending, keep relation1's order. */
        Kel_IntVector *found = Kel_IntVectorNewEmpty(card2);
        for (Kel_Tuple **it = Kel_RelationBegin(relation2); it != Kel_RelationEnd(relation2);
             ++it) {
            Kel_Tuple **at = Kel_RelationFind(relation1, *it, nullptr);
            if (at != Kel_RelationEnd(relation1)) {
                Kel_IntVectorPushBack(found, static_cast<int>(at - relation1->start));
            }
        }
        Kel_IntVectorSort(found);
        const int *next = Kel_IntVectorBegin(found);
        const int *end = Kel_IntVectorEnd(found);
        Kel_Tuple *const *start = relation1->start;
        if (keep) {
            Kel_RelationReserve(result, Kel_IntVectorSize(found));
            for (; next != end; ++next) {
                relationAppendKnown(result, start[*next], Kel_TupleHash(start[*next]));
            }
        } else {
            Kel_RelationReserve(result, card1 - Kel_IntVectorSize(found));
            for (int i = 0; i < card1; ++i) {
                if (next != end && *next == i) {
                    ++next;
                    continue;
                }
                relationAppendKnown(result, start[i], Kel_TupleHash(start[i]));
            }
        }
        Kel_IntVectorDelete(found);
        return result;
    }
    Kel_RelationBuildIndex(relation2);
    Kel_RelationReserve(result, keep ? std::min(card1, Kel_RelationCardinality(relation2)) : card1);
    Kel_Tuple *const *start1 = relation1->start;
    WarmSide side1, side2;
    warmSideInit(&side1, relation1, nullptr);
    warmSideInit(&side2, relation2, nullptr);
    probeInBlocks(
        &relation2->index, card1, &side1, [start1](int i) { return start1[i]; }, &side2,
        [start1, result](int i) {
            unsigned int hash = Kel_TupleHash(start1[i]);
            indexPrefetch(&result->index, hash);
            return hash;
        },
        [start1, relation2, result, keep](int i, unsigned int hash) {
            if ((relationLookup(relation2, start1[i], hash) != nullptr) == keep) {
                relationAppendKnown(result, start1[i], hash);
            }
        });
    return result;
}

Kel_Relation *Kel_RelationIntersect(const Kel_Relation *relation1, const Kel_Relation *relation2,
                                    Kel_ErrorInfo *info) noexcept {
    return filterByMembership(relation1, relation2, true, info);
}

Kel_Relation *Kel_RelationMinus(const Kel_Relation *relation1, const Kel_Relation *relation2,
                                Kel_ErrorInfo *info) noexcept {
    return filterByMembership(relation1, relation2, false, info);
}

Kel_Relation *Kel_RelationTimes(const Kel_Relation *relation1, const Kel_Relation *relation2,
                                Kel_ErrorInfo *info) noexcept {
    Kel_TupleHeading *heading = Kel_TupleHeadingUnion(relation1->heading, relation2->heading);
    if (heading == nullptr) {
        return nullptr;
    }
    int64_t size = int64_t{Kel_RelationCardinality(relation1)} * Kel_RelationCardinality(relation2);
    if (size > KEL_RELATION_MAX_RESULT) {
        Kel_TupleHeadingDelete(heading);
        setTooLarge("product", info);
        return nullptr;
    }
    int degree1 = Kel_RelationDegree(relation1);
    int degree2 = Kel_RelationDegree(relation2);
    Kel_Relation *result = Kel_RelationNewDistinct(heading);
    Kel_RelationReserve(result, static_cast<int>(size));
    for (Kel_Tuple **iter1 = Kel_RelationBegin(relation1); iter1 != Kel_RelationEnd(relation1);
         ++iter1) {
        for (Kel_Tuple **iter2 = Kel_RelationBegin(relation2); iter2 != Kel_RelationEnd(relation2);
             ++iter2) {
            Kel_Tuple *tuple = Kel_TupleNew(heading);
            Kel_TupleCopyValues((*iter1)->values, (*iter1)->values + degree1, tuple->values);
            Kel_TupleCopyValues((*iter2)->values, (*iter2)->values + degree2,
                                tuple->values + degree1);
            Kel_RelationPushBackDistinct(result, tuple); /* pairs of set members are distinct */
        }
    }
    return result;
}

Kel_Relation *Kel_RelationProject(const Kel_Relation *relation,
                                  const Kel_IntVector *attrs) noexcept {
    Kel_TupleHeading *heading = Kel_TupleHeadingSubset(relation->heading, attrs);
    Kel_Relation *result = Kel_RelationNew(heading);
    Kel_RelationReserve(result, Kel_RelationCardinality(relation));
    for (Kel_Tuple **iter = Kel_RelationBegin(relation); iter != Kel_RelationEnd(relation);
         ++iter) {
        /* A projection equal to an earlier one is refused and freed. */
        (void)Kel_RelationPushBack(result, Kel_TupleSubset(*iter, heading, attrs), nullptr);
    }
    return result;
}

/* Rebuilds the tuple index from the vector. The whole-tuple hash mixes in
 * the attribute names, so a rename leaves every entry in a stale bucket. The
 * vector's references keep the tuples alive while the old index goes. */
static void relationReindex(Kel_Relation *relation) noexcept {
    Kel_ValueIndexDropCached(relation);
    if (!relation->indexed) {
        for (Kel_Tuple **iter = relation->start; iter != relation->finish; ++iter) {
            Kel_TupleForgetHash(*iter); /* computed under the old name */
        }
        return;
    }
    indexFree(&relation->index);
    indexReserve(&relation->index, Kel_RelationCardinality(relation));
    Kel_Tuple *const *block = relation->block;
    int offset = relationFront(relation); /* the index holds block offsets */
    for (Kel_Tuple **iter = Kel_RelationBegin(relation); iter != Kel_RelationEnd(relation);
         ++iter, ++offset) {
        /* The renamed heading must be every tuple's own, or names and values
         * of a tuple would no longer agree. */
        Kel_Tuple *tuple = *iter;
        KEL_ASSERT(tuple->heading == relation->heading);
        Kel_TupleForgetHash(tuple); /* computed under the old name */
        unsigned int hash = Kel_TupleHash(tuple);
        Kel_IndexSlot *slot = indexLookupOrFree(&relation->index, hash, [tuple, block](int at) {
            return Kel_TupleEqualValues(tuple, block[at]);
        });
        indexFill(&relation->index, slot, hash, offset); /* panics on a duplicate */
    }
}

int Kel_RelationRenameAttribute(Kel_Relation *relation, const char *oldName, const char *newName,
                                Kel_ErrorInfo *info) noexcept {
    KEL_ASSERT(relation->refCount <= 1);
    Kel_Attribute **position = Kel_TupleHeadingFind(relation->heading, oldName);
    if (position == Kel_TupleHeadingEnd(relation->heading)) {
        Kel_ErrorInfoSetError(info, KEL_ERR_UNKNOWN_ATTR, oldName);
        return 0;
    }
    Kel_Attribute *renamed = Kel_AttributeRename(*position, newName);
    if (Kel_TupleHeadingStore(relation->heading, position, renamed) ==
        Kel_TupleHeadingEnd(relation->heading)) {
        Kel_AttributeDelete(renamed);
        Kel_ErrorInfoSetError(info, KEL_ERR_DUPLICATE_ATTR, newName);
        return 0;
    }
    relationReindex(relation);
    return 1;
}

/* ---- nesting ---- */

Kel_Relation *Kel_RelationGroup(const Kel_Relation *relation, const char *name,
                                Kel_IntVector *grouped) noexcept {
    Kel_TupleHeading *heading = relation->heading;
    int degree = Kel_TupleHeadingSize(heading);
    /* Sorts grouped: the nested heading lists the grouped attributes in the
     * relation heading's order, whatever order the caller named them. */
    Kel_IntVector *kept = Kel_IntVectorIndexComplement(grouped, degree);
    KEL_ASSERT(Kel_IntVectorSize(kept) > 0);
    Kel_TupleHeading *nestedHeading = Kel_TupleHeadingSubset(heading, grouped);

    int keptCount = Kel_IntVectorSize(kept);
    Kel_TupleHeading *resultHeading = Kel_TupleHeadingNew(keptCount + 1);
    for (int *k = Kel_IntVectorBegin(kept); k != Kel_IntVectorEnd(kept); ++k) {
        Kel_Attribute **source = Kel_TupleHeadingBegin(heading) + *k;
        int status = Kel_TupleHeadingAppend(heading, source, source + 1, resultHeading);
        KEL_ASSERT(status != 0);
    }
    Kel_Attribute *groupAttr = Kel_AttributeNewRelationType(name, nestedHeading);
    Kel_Attribute **groupPos = Kel_TupleHeadingPushBack(resultHeading, groupAttr);
    KEL_ASSERT(groupPos != Kel_TupleHeadingEnd(resultHeading));

    /* One result tuple per distinct combination of kept values: distinct. */
    Kel_Relation *result = Kel_RelationNewDistinct(resultHeading);

    /* Group numbers by first appearance of each combination of kept
     * values (the table's client data); the members of a group are chained
     * from first[g] through next[], in input order, up to last[g]. */
    int cardinality = Kel_RelationCardinality(relation);
    Kel_IntVector *first = nullptr;
    Kel_IntVector *last = Kel_IntVectorNewEmpty(8);
    Kel_IntVector *next = Kel_IntVectorNew(cardinality, -1);
    Kel_IntVector *sizes = Kel_IntVectorNewEmpty(8);
    int *nextAt = Kel_IntVectorBegin(next);
    /* One pass numbers the groups (typed keys when the attributes allow
     * them); the chains follow. */
    Kel_IntVector *groupOf = nullptr;
    int groupCount = Kel_RelationGroupTuples(relation, kept, &groupOf, &first);
    const int *groupAt = Kel_IntVectorBegin(groupOf);
    for (int g = 0; g < groupCount; ++g) {
        Kel_IntVectorPushBack(last, Kel_IntVectorFetch(first, g));
        Kel_IntVectorPushBack(sizes, 0);
    }
    int *lastAt = Kel_IntVectorBegin(last);
    int *sizeAt = Kel_IntVectorBegin(sizes);
    for (int p = 0; p < cardinality; ++p) {
        int g = groupAt[p];
        if (sizeAt[g]++ > 0) {
            nextAt[lastAt[g]] = p;
            lastAt[g] = p;
        }
    }
    Kel_IntVectorDelete(groupOf);

    Kel_RelationReserve(result, groupCount);
    for (int g = 0; g < groupCount; ++g) {
        int p = Kel_IntVectorFetch(first, g);
        /* The kept values come from the group's first tuple in input order. */
        Kel_Tuple *tuple = Kel_TupleNew(resultHeading);
        Kel_Tuple *leader = Kel_RelationFetch(relation, p);
        int slot = 0;
        for (int *k = Kel_IntVectorBegin(kept); k != Kel_IntVectorEnd(kept); ++k, ++slot) {
            tuple->values[slot] = leader->values[*k];
            Tcl_IncrRefCount(tuple->values[slot]);
        }
        Kel_Relation *group = Kel_RelationNew(nestedHeading);
        Kel_RelationReserve(group, Kel_IntVectorFetch(sizes, g));
        for (; p >= 0; p = nextAt[p]) {
            Kel_Tuple *member =
                Kel_TupleSubset(Kel_RelationFetch(relation, p), nestedHeading, grouped);
            /* Only an empty grouped list makes members equal: they merge. */
            (void)Kel_RelationPushBack(group, member, nullptr);
        }
        tuple->values[slot] = Kel_RelationObjNew(group);
        Tcl_IncrRefCount(tuple->values[slot]);
        Kel_RelationPushBackDistinct(result, tuple);
    }
    Kel_IntVectorDelete(first);
    Kel_IntVectorDelete(last);
    Kel_IntVectorDelete(next);
    Kel_IntVectorDelete(sizes);
    Kel_IntVectorDelete(kept);
    return result;
}

/* Heading of an ungroup or unwrap: the attributes other than the nested
 * one, in order, then the nested heading's. A nested name already present
 * fills "DUPLICATE_ATTR" with detail and returns null. */
static Kel_TupleHeading *flattenHeading(const Kel_TupleHeading *heading, int nestedOffset,
                                        const char *detail, Kel_ErrorInfo *info) noexcept {
    Kel_Attribute *nested = Kel_TupleHeadingFetch(heading, nestedOffset);
    const Kel_TupleHeading *nestedHeading = nested->heading;
    Kel_TupleHeading *result = Kel_TupleHeadingNew(Kel_TupleHeadingSize(heading) - 1 +
                                                   Kel_TupleHeadingSize(nestedHeading));
    Kel_Attribute **begin = Kel_TupleHeadingBegin(heading);
    int status = Kel_TupleHeadingAppend(heading, begin, begin + nestedOffset, result);
    KEL_ASSERT(status != 0);
    status = Kel_TupleHeadingAppend(heading, begin + nestedOffset + 1, Kel_TupleHeadingEnd(heading),
                                    result);
    KEL_ASSERT(status != 0);
    if (!Kel_TupleHeadingAppend(nestedHeading, Kel_TupleHeadingBegin(nestedHeading),
                                Kel_TupleHeadingEnd(nestedHeading), result)) {
        Kel_TupleHeadingDelete(result);
        Kel_ErrorInfoSetError(info, KEL_ERR_DUPLICATE_ATTR, detail);
        return nullptr;
    }
    return result;
}

/* Fills result (over a flattenHeading) from outer without its nested
 * attribute and from inner, whose values go under the nested attributes by
 * name, so that an inner heading in another attribute order still puts
 * each value under its own attribute. */
static void flattenInto(Kel_Tuple *result, const Kel_Tuple *outer, int nestedOffset,
                        const Kel_TupleHeading *nestedHeading, const Kel_Tuple *inner) noexcept {
    int outerDegree = Kel_TupleDegree(outer);
    Tcl_Obj **dest = result->values;
    dest += Kel_TupleCopyValues(outer->values, outer->values + nestedOffset, dest);
    dest +=
        Kel_TupleCopyValues(outer->values + nestedOffset + 1, outer->values + outerDegree, dest);
    int nestedDegree = Kel_TupleHeadingSize(nestedHeading);
    for (int j = 0; j < nestedDegree; ++j) {
        const char *name = Kel_TupleHeadingFetch(nestedHeading, j)->name;
        int source =
            (inner->heading == nestedHeading) ? j : Kel_TupleHeadingIndexOf(inner->heading, name);
        KEL_ASSERT(source >= 0);
        dest[j] = inner->values[source];
        Tcl_IncrRefCount(dest[j]);
    }
}

Kel_Relation *Kel_RelationUngroup(const Kel_Relation *relation, const char *name,
                                  Kel_ErrorInfo *info) noexcept {
    int nestedOffset = Kel_TupleHeadingIndexOf(relation->heading, name);
    if (nestedOffset < 0) {
        Kel_ErrorInfoSetError(info, KEL_ERR_UNKNOWN_ATTR, name);
        return nullptr;
    }
    Kel_Attribute *nested = Kel_TupleHeadingFetch(relation->heading, nestedOffset);
    if (nested->attrType != KEL_ATTR_RELATION) {
        Kel_ErrorInfoSetError(info, KEL_ERR_NOT_A_RELATION, name);
        return nullptr;
    }
    Kel_TupleHeading *heading =
        flattenHeading(relation->heading, nestedOffset, "while ungrouping relation", info);
    if (heading == nullptr) {
        return nullptr;
    }

    /* First pass: bring every nested value back to a relation over the
     * attribute's heading (a script may have shimmered it) and hold that
     * relation, so that restoring a later value that is the same object
     * cannot free one already taken. */
    int cardinality = Kel_RelationCardinality(relation);
    Kel_PtrVector *inners = Kel_PtrVectorNew(cardinality);
    Kel_OnExit dropInners([inners] {
        for (void **r = Kel_PtrVectorBegin(inners); r != Kel_PtrVectorEnd(inners); ++r) {
            Kel_RelationUnreference(static_cast<Kel_Relation *>(*r));
        }
        Kel_PtrVectorDelete(inners);
    });
    int64_t total = 0;
    for (Kel_Tuple **iter = Kel_RelationBegin(relation); iter != Kel_RelationEnd(relation);
         ++iter) {
        Tcl_Obj *valueObj = (*iter)->values[nestedOffset];
        if (Kel_NestedRelationRestore(valueObj, nested->heading) != TCL_OK) {
            Kel_TupleHeadingDelete(heading);
            Kel_ErrorInfoSetErrorObj(info, KEL_ERR_FORMAT_ERR, valueObj);
            return nullptr;
        }
        Kel_Relation *inner = Kel_RelationOfObj(valueObj);
        Kel_RelationReference(inner);
        Kel_PtrVectorPushBack(inners, inner);
        total += Kel_RelationCardinality(inner);
    }
    if (total > KEL_RELATION_MAX_RESULT) {
        Kel_TupleHeadingDelete(heading);
        setTooLarge("ungrouped relation", info);
        return nullptr;
    }

    Kel_Relation *result = Kel_RelationNew(heading);
    Kel_RelationReserve(result, static_cast<int>(total));
    for (int p = 0; p < cardinality; ++p) {
        Kel_Tuple *outer = Kel_RelationFetch(relation, p);
        Kel_Relation *inner = static_cast<Kel_Relation *>(Kel_PtrVectorFetch(inners, p));
        for (Kel_Tuple **i = Kel_RelationBegin(inner); i != Kel_RelationEnd(inner); ++i) {
            Kel_Tuple *tuple = Kel_TupleNew(heading);
            flattenInto(tuple, outer, nestedOffset, nested->heading, *i);
            (void)Kel_RelationPushBack(result, tuple, nullptr); /* equal results merge */
        }
    }
    return result;
}

Kel_Relation *Kel_RelationUnwrap(const Kel_Relation *relation, const char *name,
                                 Kel_ErrorInfo *info) noexcept {
    int nestedOffset = Kel_TupleHeadingIndexOf(relation->heading, name);
    if (nestedOffset < 0) {
        Kel_ErrorInfoSetError(info, KEL_ERR_UNKNOWN_ATTR, name);
        return nullptr;
    }
    Kel_Attribute *nested = Kel_TupleHeadingFetch(relation->heading, nestedOffset);
    if (nested->attrType != KEL_ATTR_TUPLE) {
        Kel_ErrorInfoSetError(info, KEL_ERR_NOT_A_TUPLE, name);
        return nullptr;
    }
    Kel_TupleHeading *heading =
        flattenHeading(relation->heading, nestedOffset, "while unwrapping tuple", info);
    if (heading == nullptr) {
        return nullptr;
    }
    /* Every value is restored (and its tuple held) before any result is
     * built, for the reasons given in Kel_RelationUngroup. */
    int cardinality = Kel_RelationCardinality(relation);
    Kel_PtrVector *inners = Kel_PtrVectorNew(cardinality);
    Kel_OnExit dropInners([inners] {
        for (void **t = Kel_PtrVectorBegin(inners); t != Kel_PtrVectorEnd(inners); ++t) {
            Kel_TupleUnreference(static_cast<Kel_Tuple *>(*t));
        }
        Kel_PtrVectorDelete(inners);
    });
    for (Kel_Tuple **iter = Kel_RelationBegin(relation); iter != Kel_RelationEnd(relation);
         ++iter) {
        Tcl_Obj *valueObj = (*iter)->values[nestedOffset];
        if (Kel_NestedTupleRestore(valueObj, nested->heading) != TCL_OK) {
            Kel_TupleHeadingDelete(heading);
            Kel_ErrorInfoSetErrorObj(info, KEL_ERR_FORMAT_ERR, valueObj);
            return nullptr;
        }
        Kel_Tuple *inner = Kel_TupleObjTuple(valueObj);
        Kel_TupleReference(inner);
        Kel_PtrVectorPushBack(inners, inner);
    }

    Kel_Relation *result = Kel_RelationNew(heading);
    Kel_RelationReserve(result, cardinality);
    for (int p = 0; p < cardinality; ++p) {
        Kel_Tuple *tuple = Kel_TupleNew(heading);
        flattenInto(tuple, Kel_RelationFetch(relation, p), nestedOffset, nested->heading,
                    static_cast<Kel_Tuple *>(Kel_PtrVectorFetch(inners, p)));
        (void)Kel_RelationPushBack(result, tuple, nullptr); /* equal results merge */
    }
    return result;
}

/* ---- ordering ---- */

int Kel_RelationCheckOrderAttrs(const Kel_Relation *relation, const Kel_IntVector *attrs,
                                Kel_ErrorInfo *info) noexcept {
    for (int *a = Kel_IntVectorBegin(attrs); a != Kel_IntVectorEnd(attrs); ++a) {
        Kel_Attribute *attr = Kel_TupleHeadingFetch(relation->heading, *a);
        if (attr->attrType != KEL_ATTR_SCALAR) {
            Kel_ErrorInfoSetError(info, KEL_ERR_BAD_RANK_TYPE, attr->name);
            return 0;
        }
    }
    return 1;
}

/* Sign of the order of the tuples at two offsets: the first sort attribute
 * that tells them apart decides; inverted when descending. Attributes
 * without an order (nested types) compare equal. */
static int compareForSort(const Kel_Relation *relation, const Kel_IntVector *attrs, int descending,
                          int position1, int position2) noexcept {
    Kel_Tuple *tuple1 = relation->start[position1];
    Kel_Tuple *tuple2 = relation->start[position2];
    for (int *a = Kel_IntVectorBegin(attrs); a != Kel_IntVectorEnd(attrs); ++a) {
        Kel_Attribute *attr = Kel_TupleHeadingFetch(relation->heading, *a);
        if (attr->attrType != KEL_ATTR_SCALAR) {
            continue;
        }
        int order = Kel_AttributeValueCompare(attr, tuple1->values[*a], tuple2->values[*a]);
        if (order != 0) {
            int sign = order < 0 ? -1 : 1;
            return descending ? -sign : sign;
        }
    }
    return 0;
}

/* Sifts order[root] down the heap order[0, limit). Which of two equal
 * elements moves is fixed by these exact steps, and visible to scripts. */
static void siftDown(const Kel_Relation *relation, const Kel_IntVector *attrs, int descending,
                     int *order, int root, int limit) noexcept {
    int child = 2 * root + 1;
    while (child < limit) {
        if (child + 1 < limit &&
            compareForSort(relation, attrs, descending, order[child + 1], order[child]) > 0) {
            ++child;
        }
        if (compareForSort(relation, attrs, descending, order[root], order[child]) >= 0) {
            return;
        }
        std::swap(order[root], order[child]);
        root = child;
        child = 2 * root + 1;
    }
}

Kel_IntVector *Kel_RelationSort(const Kel_Relation *relation, const Kel_IntVector *attrs,
                                int descending) noexcept {
    int n = Kel_RelationCardinality(relation);
    Kel_IntVector *ordering = Kel_IntVectorNew(n, 0);
    Kel_IntVectorFillConsecutive(ordering, 0);
    if (Kel_IntVectorSize(attrs) == 0 || n < 2) {
        return ordering;
    }
    int *order = Kel_IntVectorBegin(ordering);
    for (int start = n / 2 - 1; start >= 0; --start) {
        siftDown(relation, attrs, descending, order, start, n);
    }
    for (int end = n - 1; end > 0; --end) {
        std::swap(order[0], order[end]);
        siftDown(relation, attrs, descending, order, 0, end);
    }
    return ordering;
}

/* The relation's heading extended by an int attribute name at the end, or
 * null with "DUPLICATE_ATTR" when name is taken. */
static Kel_TupleHeading *tagHeading(const Kel_Relation *relation, const char *name,
                                    Kel_ErrorInfo *info) noexcept {
    Kel_Attribute *tagAttr = Kel_AttributeNewTclType(name, "int");
    KEL_ASSERT(tagAttr != nullptr);
    Kel_TupleHeading *heading = Kel_TupleHeadingExtend(relation->heading, 1);
    if (Kel_TupleHeadingPushBack(heading, tagAttr) == Kel_TupleHeadingEnd(heading)) {
        Kel_AttributeDelete(tagAttr);
        Kel_TupleHeadingDelete(heading);
        Kel_ErrorInfoSetError(info, KEL_ERR_DUPLICATE_ATTR, name);
        return nullptr;
    }
    return heading;
}

/* New tuple over a tagHeading: tuple's values (shared) and then tag. */
static Kel_Tuple *tagTuple(Kel_TupleHeading *heading, const Kel_Tuple *tuple, int tag) noexcept {
    Kel_Tuple *tagged = Kel_TupleExtend(tuple, heading);
    Tcl_Obj *tagObj = Tcl_NewIntObj(tag);
    Tcl_IncrRefCount(tagObj);
    tagged->values[Kel_TupleDegree(tuple)] = tagObj;
    return tagged;
}

Kel_Relation *Kel_RelationTag(const Kel_Relation *relation, const char *name,
                              const Kel_IntVector *ordering, Kel_ErrorInfo *info) noexcept {
    Kel_TupleHeading *heading = tagHeading(relation, name, info);
    if (heading == nullptr) {
        return nullptr;
    }
    Kel_Relation *result = Kel_RelationNewDistinct(heading);
    Kel_RelationReserve(result, Kel_IntVectorSize(ordering));
    int counter = 0;
    for (int *p = Kel_IntVectorBegin(ordering); p != Kel_IntVectorEnd(ordering); ++p) {
        /* Distinct tuples, each extended: distinct. */
        Kel_RelationPushBackDistinct(result,
                                     tagTuple(heading, Kel_RelationFetch(relation, *p), counter++));
    }
    return result;
}

Kel_Relation *Kel_RelationTagWithin(const Kel_Relation *relation, const char *name,
                                    const Kel_IntVector *ordering, const Kel_IntVector *within,
                                    Kel_ErrorInfo *info) noexcept {
    Kel_TupleHeading *heading = tagHeading(relation, name, info);
    if (heading == nullptr) {
        return nullptr;
    }
    /* The combinations of within values numbered in one pass (typed keys
     * when the attributes allow them), a counter per combination in a flat
     * array. */
    Kel_IntVector *groupOf = nullptr;
    Kel_IntVector *firsts = nullptr;
    int groupCount = Kel_RelationGroupTuples(relation, within, &groupOf, &firsts);
    Kel_IntVector *counters = Kel_IntVectorNew(groupCount, 0);
    int *counterAt = Kel_IntVectorBegin(counters);
    const int *groupAt = Kel_IntVectorBegin(groupOf);
    Kel_Relation *result = Kel_RelationNewDistinct(heading);
    Kel_RelationReserve(result, Kel_IntVectorSize(ordering));
    for (int *p = Kel_IntVectorBegin(ordering); p != Kel_IntVectorEnd(ordering); ++p) {
        int tag = counterAt[groupAt[*p]]++;
        Kel_RelationPushBackDistinct(result,
                                     tagTuple(heading, Kel_RelationFetch(relation, *p), tag));
    }
    Kel_IntVectorDelete(counters);
    Kel_IntVectorDelete(firsts);
    Kel_IntVectorDelete(groupOf);
    return result;
}

/* ---- transitive closure ---- */

/* Largest bit matrix the closure builds; larger node sets are searched
 * node by node instead. */
constexpr uint64_t TCLOSE_MATRIX_BUDGET = uint64_t{64} << 20;

/* Appends the pair (nodes[from], nodes[to]) to result. */
static void tcloseEmit(Kel_Relation *result, Kel_PtrVector *nodes, int from, int to) noexcept {
    Kel_Tuple *tuple = Kel_TupleNew(result->heading);
    tuple->values[0] = static_cast<Tcl_Obj *>(Kel_PtrVectorFetch(nodes, from));
    tuple->values[1] = static_cast<Tcl_Obj *>(Kel_PtrVectorFetch(nodes, to));
    Tcl_IncrRefCount(tuple->values[0]);
    Tcl_IncrRefCount(tuple->values[1]);
    /* Distinct nodes are distinct values of the type: never refused. */
    (void)Kel_RelationPushBack(result, tuple, nullptr);
}

/* Warshall's algorithm over an n x n bit matrix whose rows are words
 * 64-bit words; rows are ORed a word at a time. Then emits the pairs by row,
 * then column. Fails only when the closure is too large. */
static int tcloseByMatrix(Kel_Relation *result, Kel_PtrVector *nodes, const Kel_IntVector *edges,
                          Kel_ErrorInfo *info) noexcept {
    size_t n = static_cast<size_t>(Kel_PtrVectorSize(nodes));
    size_t words = (n + 63) / 64;
    size_t bytes = n * words * sizeof(uint64_t);
    uint64_t *matrix = static_cast<uint64_t *>(Kel_Alloc(bytes));
    Kel_OnExit freeMatrix([matrix] { Kel_Free(matrix); });
    std::memset(matrix, 0, bytes);
    for (const int *e = Kel_IntVectorBegin(edges); e != Kel_IntVectorEnd(edges); e += 2) {
        matrix[static_cast<size_t>(e[0]) * words + static_cast<size_t>(e[1]) / 64] |=
            uint64_t{1} << (e[1] % 64);
    }
    for (size_t k = 0; k < n; ++k) {
        const uint64_t *rowK = matrix + k * words;
        size_t kWord = k / 64;
        uint64_t kBit = uint64_t{1} << (k % 64);
        for (size_t i = 0; i < n; ++i) {
            uint64_t *rowI = matrix + i * words;
            if ((rowI[kWord] & kBit) != 0 && i != k) {
                for (size_t w = 0; w < words; ++w) {
                    rowI[w] |= rowK[w];
                }
            }
        }
    }
    int64_t count = 0;
    for (size_t w = 0; w < n * words; ++w) {
        count += __builtin_popcountll(matrix[w]);
    }
    if (count > KEL_RELATION_MAX_RESULT) {
        setTooLarge("transitive closure", info);
        return 0;
    }
    Kel_RelationReserve(result, static_cast<int>(count));
    for (size_t i = 0; i < n; ++i) {
        const uint64_t *row = matrix + i * words;
        for (size_t w = 0; w < words; ++w) {
            for (uint64_t bits = row[w]; bits != 0; bits &= bits - 1) {
                int j = static_cast<int>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
                tcloseEmit(result, nodes, static_cast<int>(i), j);
            }
        }
    }
    return 1;
}

/* A depth-first search from every node over adjacency lists, for node
 * sets too large or too sparse for the matrix: memory linear in nodes and
 * edges. Each node's reachable set is sorted so that pairs still come out
 * by row, then column. */
static int tcloseBySearch(Kel_Relation *result, Kel_PtrVector *nodes, const Kel_IntVector *edges,
                          Kel_ErrorInfo *info) noexcept {
    int n = Kel_PtrVectorSize(nodes);
    int edgeCount = Kel_IntVectorSize(edges) / 2;
    const int *edge = Kel_IntVectorBegin(edges);
    /* Compressed adjacency: the successors of v are targets[first[v], first[v + 1]). */
    Kel_IntVector *first = Kel_IntVectorNew(n + 1, 0);
    Kel_IntVector *targets = Kel_IntVectorNew(edgeCount, 0);
    Kel_IntVector *seen = Kel_IntVectorNew(n, -1);
    Kel_IntVector *stack = Kel_IntVectorNewEmpty(16);
    Kel_IntVector *reached = Kel_IntVectorNewEmpty(16);
    Kel_OnExit freeAll([=] {
        Kel_IntVectorDelete(first);
        Kel_IntVectorDelete(targets);
        Kel_IntVectorDelete(seen);
        Kel_IntVectorDelete(stack);
        Kel_IntVectorDelete(reached);
    });
    int *firstAt = Kel_IntVectorBegin(first);
    for (int e = 0; e < edgeCount; ++e) {
        ++firstAt[edge[2 * e] + 1];
    }
    for (int v = 0; v < n; ++v) {
        firstAt[v + 1] += firstAt[v];
    }
    {
        Kel_IntVector *fill = Kel_IntVectorDup(first);
        int *fillAt = Kel_IntVectorBegin(fill);
        int *targetAt = Kel_IntVectorBegin(targets);
        for (int e = 0; e < edgeCount; ++e) {
            targetAt[fillAt[edge[2 * e]]++] = edge[2 * e + 1];
        }
        Kel_IntVectorDelete(fill);
    }
    const int *targetAt = Kel_IntVectorBegin(targets);
    int *seenBy = Kel_IntVectorBegin(seen);
    int64_t count = 0;
    for (int source = 0; source < n; ++source) {
        stack->finish = stack->start;
        reached->finish = reached->start;
        Kel_IntVectorPushBack(stack, source);
        while (Kel_IntVectorSize(stack) > 0) {
            int v = *--stack->finish;
            for (int t = firstAt[v]; t < firstAt[v + 1]; ++t) {
                int w = targetAt[t];
                if (seenBy[w] != source) {
                    seenBy[w] = source;
                    Kel_IntVectorPushBack(reached, w);
                    Kel_IntVectorPushBack(stack, w);
                }
            }
        }
        count += Kel_IntVectorSize(reached);
        if (count > KEL_RELATION_MAX_RESULT) {
            setTooLarge("transitive closure", info);
            return 0;
        }
        std::sort(Kel_IntVectorBegin(reached), Kel_IntVectorEnd(reached));
        for (int *w = Kel_IntVectorBegin(reached); w != Kel_IntVectorEnd(reached); ++w) {
            tcloseEmit(result, nodes, source, *w);
        }
    }
    return 1;
}

Kel_Relation *Kel_RelationTclose(const Kel_Relation *relation, Kel_ErrorInfo *info) noexcept {
    KEL_ASSERT(Kel_RelationDegree(relation) == 2);
    KEL_ASSERT(Kel_AttributeTypeEqual(Kel_TupleHeadingFetch(relation->heading, 0),
                                      Kel_TupleHeadingFetch(relation->heading, 1)));
    int cardinality = Kel_RelationCardinality(relation);
    int slots = static_cast<int>(std::min<int64_t>(int64_t{2} * cardinality, INT_MAX));

    /* Number the values by first appearance, first value before second,
     * telling them apart by value under the attributes' type (an int 02 is
     * the node of 2). A node keeps the object of its first appearance. */
    Kel_IntVector *firstAttr = Kel_IntVectorNew(1, 0);
    Kel_IntVector *secondAttr = Kel_IntVectorNew(1, 1);
    Kel_PtrVector *nodes = Kel_PtrVectorNew(slots);
    Kel_IntVector *edges = Kel_IntVectorNewEmpty(slots);
    Tcl_HashTable numbers;
    Tcl_InitCustomHashTable(&numbers, TCL_CUSTOM_PTR_KEYS, &tupleAttrHashKeyType);
    for (Kel_Tuple **iter = Kel_RelationBegin(relation); iter != Kel_RelationEnd(relation);
         ++iter) {
        for (int column = 0; column < 2; ++column) {
            Kel_TupleAttrKey key = {*iter, column == 0 ? firstAttr : secondAttr};
            int isNew = 0;
            Tcl_HashEntry *entry =
                Tcl_CreateHashEntry(&numbers, reinterpret_cast<const char *>(&key), &isNew);
            if (isNew) {
                Tcl_SetHashValue(entry, opIntToClientData(Kel_PtrVectorSize(nodes)));
                Kel_PtrVectorPushBack(nodes, (*iter)->values[column]);
            }
            Kel_IntVectorPushBack(edges, opClientDataToInt(Tcl_GetHashValue(entry)));
        }
    }
    Tcl_DeleteHashTable(&numbers);
    Kel_IntVectorDelete(firstAttr);
    Kel_IntVectorDelete(secondAttr);

    /* The matrix costs about n * n bit tests whatever the edges; the search
     * about the edges reachable from each node. The matrix wins on dense
     * graphs that fit the budget. */
    uint64_t n = static_cast<uint64_t>(Kel_PtrVectorSize(nodes));
    uint64_t matrixBytes = n * ((n + 63) / 64) * sizeof(uint64_t);
    uint64_t edgeCount = static_cast<uint64_t>(cardinality);
    int useMatrix = matrixBytes <= TCLOSE_MATRIX_BUDGET && edgeCount * 64 >= n * n;

    Kel_Relation *result = Kel_RelationNew(relation->heading);
    int ok = useMatrix ? tcloseByMatrix(result, nodes, edges, info)
                       : tcloseBySearch(result, nodes, edges, info);
    Kel_PtrVectorDelete(nodes);
    Kel_IntVectorDelete(edges);
    if (!ok) {
        Kel_RelationDelete(result);
        return nullptr;
    }
    return result;
}

/* ---- the join family ---- */

/* 1 when every attribute pair of map pairs attributes of equal types.
 * Values of different types are never equal, so a pair that mixes types
 * matches nothing (and the key comparison never meets such a pair). */
static int joinTypesAgree(const Kel_Relation *relation1, const Kel_Relation *relation2,
                          Kel_JoinMap *map) noexcept {
    for (Kel_JoinMapElement *e = Kel_JoinMapAttrBegin(map); e != Kel_JoinMapAttrEnd(map); ++e) {
        if (!Kel_AttributeTypeEqual(Kel_TupleHeadingFetch(relation1->heading, e->m[0]),
                                    Kel_TupleHeadingFetch(relation2->heading, e->m[1]))) {
            return 0;
        }
    }
    return 1;
}

/* Indexes relation's tuples by their values at attrs in table (a flat
 * index, initialised here; the caller frees it with indexFree). Each
 * distinct key's slot holds the first offset with that key; *nextPtr (new
 * vector, caller deletes) chains each offset to the next one with the same
 * key, -1 at the end, so a key's tuples are listed in relation order;
 * *lengthPtr (new vector, or not made when lengthPtr is null) gives the
 * length of the chain from each offset. One slot per key in one block: no
 * allocation and no reference per tuple (the relation outlives the table). */
static void indexKeyChains(const Kel_Relation *relation, const Kel_IntVector *attrs,
                           Kel_TupleIndex *table, Kel_IntVector **nextPtr,
                           Kel_IntVector **lengthPtr) noexcept {
    int cardinality = Kel_RelationCardinality(relation);
    indexInit(table);
    indexReserve(table, cardinality);
    Kel_IntVector *next = Kel_IntVectorNew(cardinality, -1);
    Kel_IntVector *length = lengthPtr != nullptr ? Kel_IntVectorNew(cardinality, 1) : nullptr;
    int *nextAt = Kel_IntVectorBegin(next);
    int *lengthAt = length != nullptr ? Kel_IntVectorBegin(length) : nullptr;
    Kel_Tuple *const *start = relation->start;
    WarmSide side;
    warmSideInit(&side, relation, attrs);
    /* Backwards, each offset goes in front of its key's chain. */
    probeInBlocks(
        table, cardinality, &side,
        [start, cardinality](int i) { return start[cardinality - 1 - i]; }, &side,
        [start, attrs, cardinality](int i) {
            return Kel_TupleHashAttr(start[cardinality - 1 - i], attrs);
        },
        [=](int i, unsigned int hash) {
            int p = cardinality - 1 - i;
            Kel_Tuple *tuple = start[p];
            Kel_IndexSlot *slot = indexLookupOrFree(table, hash, [tuple, attrs, start](int at) {
                return Kel_TupleAttrEqual(tuple, attrs, start[at], attrs);
            });
            if (slot->offset < 0) {
                indexFill(table, slot, hash, p);
                return;
            }
            nextAt[p] = slot->offset;
            if (lengthAt != nullptr) {
                lengthAt[p] = lengthAt[nextAt[p]] + 1;
            }
            slot->offset = p;
        });
    *nextPtr = next;
    if (lengthPtr != nullptr) {
        *lengthPtr = length;
    }
}

/* The slot of table (built by indexKeyChains over indexed at indexedAttrs)
 * whose key equals probe's values at probeAttrs, position by position, or
 * null; hash is Kel_TupleHashAttr(probe, probeAttrs). */
static Kel_IndexSlot *findKey(const Kel_TupleIndex *table, Kel_Tuple *probe,
                              const Kel_IntVector *probeAttrs, unsigned int hash,
                              const Kel_Relation *indexed,
                              const Kel_IntVector *indexedAttrs) noexcept {
    Kel_Tuple *const *start = indexed->start;
    return indexLookup(table, hash, [probe, probeAttrs, start, indexedAttrs](int at) {
        return Kel_TupleAttrEqual(probe, probeAttrs, start[at], indexedAttrs);
    });
}

/* indexKeyChains over extracted keys: the same table, chains and lengths,
 * with each key hashed once and compared cell by cell. */
static void indexKeyChainsTyped(const Kel_Keys *keys, Kel_TupleIndex *table,
                                Kel_IntVector **nextPtr, Kel_IntVector **lengthPtr) noexcept {
    int cardinality = keys->count;
    indexInit(table);
    indexReserve(table, cardinality);
    Kel_IntVector *next = Kel_IntVectorNew(cardinality, -1);
    Kel_IntVector *length = lengthPtr != nullptr ? Kel_IntVectorNew(cardinality, 1) : nullptr;
    int *nextAt = Kel_IntVectorBegin(next);
    int *lengthAt = length != nullptr ? Kel_IntVectorBegin(length) : nullptr;
    constexpr int ahead = 16;
    /* Backwards, each offset goes in front of its key's chain. */
    for (int p = cardinality - 1; p >= 0; --p) {
        if (p >= ahead) {
            indexPrefetch(table, keys->hashes[p - ahead]);
        }
        Kel_IndexSlot *slot = indexLookupOrFree(
            table, keys->hashes[p], [keys, p](int at) { return Kel_KeysEqual(keys, p, keys, at); });
        if (slot->offset < 0) {
            indexFill(table, slot, keys->hashes[p], p);
            continue;
        }
        nextAt[p] = slot->offset;
        if (lengthAt != nullptr) {
            lengthAt[p] = lengthAt[nextAt[p]] + 1;
        }
        slot->offset = p;
    }
    *nextPtr = next;
    if (lengthPtr != nullptr) {
        *lengthPtr = length;
    }
}

/* Calls visit(q, slot) for every key q of probe in order, with the slot of
 * table (built over indexed) holding the equal key, or null. With the
 * prefetch pipeline, two stages run ahead: a key's first slot far ahead,
 * then nearer, that slot being in cache by then, the indexed key cell its
 * hash names and what warm(offset) says visit will read of that offset;
 * so the equality check and visit do not wait on a miss each. */
template <typename Visit, typename Warm>
static void probeKeysTyped(const Kel_TupleIndex *table, const Kel_Keys *probe,
                           const Kel_Keys *indexed, int byValue, Visit visit, Warm warm) noexcept {
    if (kelFastPaths.prefetchPipeline && table->slotCount != 0) {
        constexpr int slotAhead = 24; /* measured at 10^6: 16 to 96 alike, 12 behind it best */
        constexpr int cellAhead = 12;
        int count = probe->count;
        size_t width = static_cast<size_t>(indexed->width);
        for (int q = 0; q < count; ++q) {
            if (q + slotAhead < count) indexPrefetch(table, probe->hashes[q + slotAhead]);
            if (q + cellAhead < count) {
                unsigned int hash = probe->hashes[q + cellAhead];
                const Kel_IndexSlot *slot = &table->slots[indexHome(table, hash)];
                if (slot->offset >= 0 && slot->hash == hash) {
                    if (!byValue) {
                        __builtin_prefetch(
                            &indexed->cells[static_cast<size_t>(slot->offset) * width]);
                    }
                    warm(slot->offset);
                }
            }
            visit(q, indexLookup(table, probe->hashes[q], [probe, q, indexed, byValue](int at) {
                      return byValue || Kel_KeysEqual(probe, q, indexed, at);
                  }));
        }
        return;
    }
    constexpr int ahead = 16;
    for (int q = 0; q < probe->count; ++q) {
        if (q + ahead < probe->count) {
            indexPrefetch(table, probe->hashes[q + ahead]);
        }
        visit(q, indexLookup(table, probe->hashes[q], [probe, q, indexed](int at) {
                  return Kel_KeysEqual(probe, q, indexed, at);
              }));
    }
}

/* The typed keys of both sides when their attributes allow them (and
 * there is at least one join attribute); else 0 and nothing extracted. */
static int extractJoinKeys(const Kel_Relation *relation1, const Kel_IntVector *attrs1,
                           Kel_Keys *keys1, const Kel_Relation *relation2,
                           const Kel_IntVector *attrs2, Kel_Keys *keys2) noexcept {
    if (Kel_IntVectorSize(attrs1) == 0 || !Kel_KeysSupported(relation1->heading, attrs1) ||
        !Kel_KeysSupported(relation2->heading, attrs2)) {
        return 0;
    }
    Kel_KeysExtract(keys1, relation1, attrs1);
    Kel_KeysExtract(keys2, relation2, attrs2);
    return 1;
}

/* ---- the join family by a value index (kel_valueindex.h) ----
 *
 * When one operand is small beside the other, the small one's keys probe
 * an index of the large one (an identifier index of a relvar's value, or a
 * cached index, built here when the large one is much larger), so that the
 * work follows the small operand and the result, not the large operand.
 * The results and their order are those of the general paths below. */

/* Which operand an index serves: 1 relation2 (probed by relation1's keys),
 * 2 relation1 (probed by relation2's), 0 none; sides says which may. */
static int joinIndexSide(const Kel_Relation *relation1, const Kel_IntVector *attrs1,
                         const Kel_Relation *relation2, const Kel_IntVector *attrs2, int sides,
                         Kel_ValueIndexHandle *handle) noexcept {
    if (!kelFastPaths.valueIndexes || Kel_IntVectorSize(attrs1) == 0) return 0;
    int64_t card1 = Kel_RelationCardinality(relation1);
    int64_t card2 = Kel_RelationCardinality(relation2);
    if ((sides & 1) && card1 * 4 <= card2 &&
        Kel_ValueIndexFind(relation2, attrs2, card1 > 0 && card1 * 64 <= card2, handle)) {
        return 1;
    }
    if ((sides & 2) && card2 * 4 <= card1 &&
        Kel_ValueIndexFind(relation1, attrs1, card2 > 0 && card2 * 64 <= card1, handle)) {
        return 2;
    }
    return 0;
}

static bool pairBefore(const Kel_JoinMapElement &x, const Kel_JoinMapElement &y) noexcept {
    return x.m[0] != y.m[0] ? x.m[0] < y.m[0] : x.m[1] < y.m[1];
}

/* The matching pairs (offset in relation1, offset in relation2) by an
 * index, sorted by relation1 then relation2 offset, in a new block
 * (*countPtr pairs; Kel_Free it); null when there would be more than limit
 * pairs. side as joinIndexSide gives. */
static Kel_JoinMapElement *indexPairs(const Kel_Relation *relation1, const Kel_IntVector *attrs1,
                                      const Kel_Relation *relation2, const Kel_IntVector *attrs2,
                                      int side, const Kel_ValueIndexHandle *handle, int64_t limit,
                                      int *countPtr) noexcept {
    const Kel_Relation *probing = side == 1 ? relation1 : relation2;
    const Kel_Relation *indexed = side == 1 ? relation2 : relation1;
    const Kel_IntVector *probeAttrs = side == 1 ? attrs1 : attrs2;
    Kel_IntVector *found = Kel_IntVectorNewEmpty(16);
    int capacity = 16;
    int count = 0;
    auto *pairs = static_cast<Kel_JoinMapElement *>(Kel_Alloc(sizeof(Kel_JoinMapElement) * 16));
    Kel_Tuple *const *start = Kel_RelationBegin(probing);
    int cardinality = Kel_RelationCardinality(probing);
    for (int i = 0; i < cardinality; ++i) {
        found->finish = found->start;
        int n = Kel_ValueIndexMatches(indexed, handle, start[i], probeAttrs, found);
        if (count + int64_t{n} > limit) {
            Kel_Free(pairs);
            Kel_IntVectorDelete(found);
            return nullptr;
        }
        if (count + n > capacity) {
            capacity = std::max(count + n, capacity + capacity / 2);
            pairs = static_cast<Kel_JoinMapElement *>(
                Kel_Realloc(pairs, sizeof(Kel_JoinMapElement) * static_cast<size_t>(capacity)));
        }
        for (const int *at = Kel_IntVectorBegin(found); at != Kel_IntVectorEnd(found); ++at) {
            pairs[count].m[0] = side == 1 ? i : *at;
            pairs[count].m[1] = side == 1 ? *at : i;
            ++count;
        }
    }
    Kel_IntVectorDelete(found);
    if (side == 2) std::sort(pairs, pairs + count, pairBefore); /* by relation1's offsets first */
    *countPtr = count;
    return pairs;
}

/* Kel_RelationFindJoinTuples by an index: 1 with *okPtr its result, or 0
 * when no index serves (the general path runs). */
static int findJoinTuplesByIndex(const Kel_Relation *relation1, const Kel_IntVector *attrs1,
                                 const Kel_Relation *relation2, const Kel_IntVector *attrs2,
                                 Kel_JoinMap *map, int *okPtr) noexcept {
    Kel_ValueIndexHandle handle;
    int side = joinIndexSide(relation1, attrs1, relation2, attrs2, 3, &handle);
    if (side == 0) return 0;
    int count = 0;
    int64_t room = KEL_RELATION_MAX_RESULT - int64_t{Kel_JoinMapTupleSize(map)};
    Kel_JoinMapElement *pairs =
        indexPairs(relation1, attrs1, relation2, attrs2, side, &handle, room, &count);
    *okPtr = pairs != nullptr;
    for (int k = 0; k < count; ++k) Kel_JoinMapAddTupleMapping(map, pairs[k].m[0], pairs[k].m[1]);
    Kel_Free(pairs);
    return 1;
}

/* An int set for the index paths: offsets in a flat index. */
static int offsetSetAdd(Kel_TupleIndex *set, int offset) noexcept {
    unsigned int hash = Kel_HashFold(Kel_HashMix64(static_cast<uint64_t>(offset) + 1));
    Kel_IndexSlot *slot = indexLookupOrFree(set, hash, [offset](int at) { return at == offset; });
    if (slot->offset >= 0) return 0;
    indexFill(set, slot, hash, offset);
    return 1;
}

/* Kel_RelationSemiJoin of a few relation1 tuples into relation2 by an
 * identifier index of relation2: each finds at most one tuple, in
 * relation1's order, so the tuples go into result as found, without
 * their offsets; a tuple found again is not repeated. 1, or 0 (result
 * untouched) when no identifier index serves. */
static int semiJoinByUniqueIndex(const Kel_Relation *relation1, const Kel_IntVector *attrs1,
                                 const Kel_Relation *relation2, const Kel_IntVector *attrs2,
                                 Kel_Relation *result) noexcept {
    constexpr int few = 8;
    int card1 = Kel_RelationCardinality(relation1);
    if (!kelFastPaths.valueIndexes || card1 > few || Kel_IntVectorSize(attrs1) == 0 ||
        int64_t{card1} * 4 > Kel_RelationCardinality(relation2)) {
        return 0;
    }
    Kel_ValueIndexHandle handle;
    if (!Kel_ValueIndexFind(relation2, attrs2, 0, &handle) || handle.idIndex == nullptr) return 0;
    Kel_Tuple *found[few];
    int count = 0;
    Kel_Tuple *const *start1 = Kel_RelationBegin(relation1);
    for (int q = 0; q < card1; ++q) {
        Kel_Tuple *tuple = Kel_ValueIndexFindUnique(&handle, start1[q], attrs1);
        if (tuple == nullptr || std::find(found, found + count, tuple) != found + count) continue;
        found[count++] = tuple;
        Kel_RelationPushBackDistinct(result, tuple);
    }
    return 1;
}

/* Kel_RelationSemiJoin's offsets of relation2 by an index, in the order
 * of first match, into emitted: 1, or 0 when no index serves. */
static int semiJoinByIndex(const Kel_Relation *relation1, const Kel_IntVector *attrs1,
                           const Kel_Relation *relation2, const Kel_IntVector *attrs2,
                           Kel_IntVector *emitted) noexcept {
    Kel_ValueIndexHandle handle;
    int side = joinIndexSide(relation1, attrs1, relation2, attrs2, 3, &handle);
    if (side == 0) return 0;
    if (side == 1) {
        /* Equal keys find the same tuples: a key's tuples go once, at the
         * first relation1 tuple that has it. */
        Kel_TupleIndex seen;
        indexInit(&seen);
        Kel_IntVector *found = Kel_IntVectorNewEmpty(16);
        Kel_Tuple *const *start1 = Kel_RelationBegin(relation1);
        for (int q = 0; q < Kel_RelationCardinality(relation1); ++q) {
            found->finish = found->start;
            if (Kel_ValueIndexMatches(relation2, &handle, start1[q], attrs1, found) == 0) continue;
            if (!offsetSetAdd(&seen, Kel_IntVectorBegin(found)[0])) continue;
            for (const int *at = Kel_IntVectorBegin(found); at != Kel_IntVectorEnd(found); ++at) {
                Kel_IntVectorPushBack(emitted, *at);
            }
        }
        Kel_IntVectorDelete(found);
        indexFree(&seen);
        return 1;
    }
    /* relation2's matching tuples by (first matching relation1 offset, own
     * offset): the order of first match. */
    int card2 = Kel_RelationCardinality(relation2);
    auto *order = static_cast<Kel_JoinMapElement *>(
        Kel_Alloc(sizeof(Kel_JoinMapElement) * static_cast<size_t>(std::max(card2, 1))));
    int count = 0;
    Kel_Tuple *const *start2 = Kel_RelationBegin(relation2);
    for (int p = 0; p < card2; ++p) {
        int first = -1;
        if (Kel_ValueIndexAny(relation1, &handle, start2[p], attrs2, &first)) {
            order[count].m[0] = first;
            order[count].m[1] = p;
            ++count;
        }
    }
    std::sort(order, order + count, pairBefore);
    for (int k = 0; k < count; ++k) Kel_IntVectorPushBack(emitted, order[k].m[1]);
    Kel_Free(order);
    return 1;
}

/* Kel_RelationSemiMinus's offsets of relation2 by an index of a much
 * larger relation1: 1, or 0 when no index serves. */
static int semiMinusByIndex(const Kel_Relation *relation1, const Kel_IntVector *attrs1,
                            const Kel_Relation *relation2, const Kel_IntVector *attrs2,
                            Kel_IntVector *missed) noexcept {
    Kel_ValueIndexHandle handle;
    if (joinIndexSide(relation1, attrs1, relation2, attrs2, 2, &handle) != 2) return 0;
    Kel_Tuple *const *start2 = Kel_RelationBegin(relation2);
    for (int p = 0; p < Kel_RelationCardinality(relation2); ++p) {
        if (!Kel_ValueIndexAny(relation1, &handle, start2[p], attrs2, nullptr)) {
            Kel_IntVectorPushBack(missed, p);
        }
    }
    return 1;
}

/* The join family with a much smaller relation1 and no index: relation1's
 * keys go into the table (chains in relation1's order) and relation2's
 * probe it in relation2's order, so the table is the small side's. Calls
 * visit(p, q, nextAt) for every relation2 offset p with q the first
 * relation1 offset of its key (or -1) and nextAt the chains; returns 1, or
 * 0 (nothing visited) unless relation1 is at most a quarter of relation2. */
template <typename Visit>
static int probeSmallerFirst(const Kel_Relation *relation1, const Kel_IntVector *attrs1,
                             const Kel_Relation *relation2, const Kel_IntVector *attrs2,
                             Visit visit) noexcept {
    int64_t card1 = Kel_RelationCardinality(relation1);
    int64_t card2 = Kel_RelationCardinality(relation2);
    if (!kelFastPaths.valueIndexes || card1 == 0 || card1 * 4 > card2 ||
        Kel_IntVectorSize(attrs1) == 0) {
        return 0;
    }
    Kel_TupleIndex index;
    Kel_IntVector *next = nullptr;
    Kel_Keys keys1, keys2;
    int typed = extractJoinKeys(relation1, attrs1, &keys1, relation2, attrs2, &keys2);
    if (typed) {
        indexKeyChainsTyped(&keys1, &index, &next, nullptr);
    } else {
        indexKeyChains(relation1, attrs1, &index, &next, nullptr);
    }
    const int *nextAt = Kel_IntVectorBegin(next);
    if (typed) {
        probeKeysTyped(
            &index, &keys2, &keys1, 0,
            [&](int p, const Kel_IndexSlot *slot) {
                visit(p, slot != nullptr ? slot->offset : -1, nextAt);
            },
            [](int) {});
        Kel_KeysFree(&keys1);
        Kel_KeysFree(&keys2);
    } else {
        Kel_Tuple *const *start2 = relation2->start;
        WarmSide side1, side2;
        warmSideInit(&side1, relation1, attrs1);
        warmSideInit(&side2, relation2, attrs2);
        probeInBlocks(
            &index, static_cast<int>(card2), &side2, [start2](int p) { return start2[p]; }, &side1,
            [start2, attrs2](int p) { return Kel_TupleHashAttr(start2[p], attrs2); },
            [&](int p, unsigned int hash) {
                const Kel_IndexSlot *slot =
                    findKey(&index, start2[p], attrs2, hash, relation1, attrs1);
                visit(p, slot != nullptr ? slot->offset : -1, nextAt);
            });
    }
    indexFree(&index);
    Kel_IntVectorDelete(next);
    return 1;
}

/* Orders count (q, p) pairs, p ascending for each q as made, by q: a
 * counting sort over relation1's card1 offsets. Returns a new block. */
static Kel_JoinMapElement *pairsByFirst(const Kel_JoinMapElement *pairs, int count,
                                        int card1) noexcept {
    auto *start = static_cast<int *>(Kel_Alloc(sizeof(int) * (static_cast<size_t>(card1) + 1)));
    std::fill(start, start + card1 + 1, 0);
    for (int k = 0; k < count; ++k) ++start[pairs[k].m[0] + 1];
    for (int q = 0; q < card1; ++q) start[q + 1] += start[q];
    auto *sorted = static_cast<Kel_JoinMapElement *>(
        Kel_Alloc(sizeof(Kel_JoinMapElement) * static_cast<size_t>(std::max(count, 1))));
    for (int k = 0; k < count; ++k) sorted[start[pairs[k].m[0]]++] = pairs[k];
    Kel_Free(start);
    return sorted;
}

/* Kel_RelationFindJoinTuples by probeSmallerFirst: 1 with *okPtr its
 * result, or 0 when it does not apply. */
static int findJoinTuplesSmallerFirst(const Kel_Relation *relation1, const Kel_IntVector *attrs1,
                                      const Kel_Relation *relation2, const Kel_IntVector *attrs2,
                                      Kel_JoinMap *map, int *okPtr) noexcept {
    int64_t room = KEL_RELATION_MAX_RESULT - int64_t{Kel_JoinMapTupleSize(map)};
    int64_t count = 0;
    int capacity = 16;
    auto *pairs = static_cast<Kel_JoinMapElement *>(Kel_Alloc(sizeof(Kel_JoinMapElement) * 16));
    bool tooMany = false;
    int applied = probeSmallerFirst(
        relation1, attrs1, relation2, attrs2, [&](int p, int q, const int *nextAt) {
            for (; q >= 0 && !tooMany; q = nextAt[q]) {
                if (count + 1 > room) {
                    tooMany = true;
                    break;
                }
                if (count == capacity) {
                    capacity += capacity / 2 + 16;
                    pairs = static_cast<Kel_JoinMapElement *>(Kel_Realloc(
                        pairs, sizeof(Kel_JoinMapElement) * static_cast<size_t>(capacity)));
                }
                pairs[count].m[0] = q;
                pairs[count].m[1] = p;
                ++count;
            }
        });
    if (!applied) {
        Kel_Free(pairs);
        return 0;
    }
    *okPtr = !tooMany;
    if (!tooMany) {
        Kel_JoinMapElement *sorted =
            pairsByFirst(pairs, static_cast<int>(count), Kel_RelationCardinality(relation1));
        for (int64_t k = 0; k < count; ++k) {
            Kel_JoinMapAddTupleMapping(map, sorted[k].m[0], sorted[k].m[1]);
        }
        Kel_Free(sorted);
    }
    Kel_Free(pairs);
    return 1;
}

/* Kel_RelationSemiJoin's offsets by probeSmallerFirst, in the order of
 * first match: 1, or 0 when it does not apply. */
static int semiJoinSmallerFirst(const Kel_Relation *relation1, const Kel_IntVector *attrs1,
                                const Kel_Relation *relation2, const Kel_IntVector *attrs2,
                                Kel_IntVector *emitted) noexcept {
    int card2 = Kel_RelationCardinality(relation2);
    auto *firsts = static_cast<Kel_JoinMapElement *>(
        Kel_Alloc(sizeof(Kel_JoinMapElement) * static_cast<size_t>(std::max(card2, 1))));
    int count = 0;
    int applied =
        probeSmallerFirst(relation1, attrs1, relation2, attrs2, [&](int p, int q, const int *) {
            if (q < 0) return;
            firsts[count].m[0] = q; /* the chain's head: its least */
            firsts[count].m[1] = p;
            ++count;
        });
    if (applied) {
        Kel_JoinMapElement *sorted =
            pairsByFirst(firsts, count, Kel_RelationCardinality(relation1));
        for (int k = 0; k < count; ++k) Kel_IntVectorPushBack(emitted, sorted[k].m[1]);
        Kel_Free(sorted);
    }
    Kel_Free(firsts);
    return applied;
}

int Kel_RelationFindJoinTuples(const Kel_Relation *relation1, const Kel_Relation *relation2,
                               Kel_JoinMap *map) noexcept {
    if (!joinTypesAgree(relation1, relation2, map)) {
        return 1;
    }
    Kel_IntVector *attrs1 = Kel_JoinMapGetAttr(map, 0);
    Kel_IntVector *attrs2 = Kel_JoinMapGetAttr(map, 1);
    int byIndex = 0;
    if (findJoinTuplesByIndex(relation1, attrs1, relation2, attrs2, map, &byIndex) ||
        findJoinTuplesSmallerFirst(relation1, attrs1, relation2, attrs2, map, &byIndex)) {
        Kel_IntVectorDelete(attrs1);
        Kel_IntVectorDelete(attrs2);
        return byIndex;
    }
    Kel_TupleIndex index;
    Kel_IntVector *next = nullptr;
    Kel_IntVector *length = nullptr;
    Kel_Keys keys1, keys2;
    int typed = extractJoinKeys(relation1, attrs1, &keys1, relation2, attrs2, &keys2);
    /* With the pipeline, int keys stand for their own hashes: a probe
     * compares no key cell. */
    int byValue = typed && kelFastPaths.prefetchPipeline && Kel_KeysHashByValue(&keys1, &keys2);
    if (typed) {
        indexKeyChainsTyped(&keys2, &index, &next, &length);
    } else {
        indexKeyChains(relation2, attrs2, &index, &next, &length);
    }
    const int *nextAt = Kel_IntVectorBegin(next);
    const int *lengthAt = Kel_IntVectorBegin(length);
    /* Every key of relation2 distinct (the usual join on a key): every
     * chain is one tuple long, and neither chain vector need be read. */
    bool distinct =
        kelFastPaths.prefetchPipeline && index.used == Kel_RelationCardinality(relation2);

    /* Probe once, remembering each tuple's first match, and count the
     * pairs so that too many are refused before any is added. */
    int cardinality1 = Kel_RelationCardinality(relation1);
    Kel_IntVector *firstMatch = Kel_IntVectorNew(cardinality1, -1);
    int *firstAt = Kel_IntVectorBegin(firstMatch);
    int64_t pairs = Kel_JoinMapTupleSize(map);
    Kel_Tuple *const *start1 = relation1->start;
    WarmSide side1, side2;
    warmSideInit(&side1, relation1, attrs1);
    warmSideInit(&side2, relation2, attrs2);
    auto found = [&](int q, const Kel_IndexSlot *slot) {
        if (slot != nullptr) {
            firstAt[q] = slot->offset;
            pairs += distinct ? 1 : lengthAt[firstAt[q]];
        }
    };
    if (typed) {
        probeKeysTyped(
            &index, &keys1, &keys2, byValue,
            [&](int q, const Kel_IndexSlot *slot) {
                if (pairs <= KEL_RELATION_MAX_RESULT) found(q, slot);
            },
            [lengthAt, distinct](int p) {
                if (!distinct) __builtin_prefetch(&lengthAt[p]);
            });
        Kel_KeysFree(&keys1);
        Kel_KeysFree(&keys2);
    } else {
        probeInBlocks(
            &index, cardinality1, &side1, [start1](int q) { return start1[q]; }, &side2,
            [start1, attrs1](int q) { return Kel_TupleHashAttr(start1[q], attrs1); },
            [&](int q, unsigned int hash) {
                if (pairs > KEL_RELATION_MAX_RESULT) {
                    return; /* refused anyway: stop counting */
                }
                found(q, findKey(&index, start1[q], attrs1, hash, relation2, attrs2));
            });
    }
    indexFree(&index);
    int ok = pairs <= KEL_RELATION_MAX_RESULT;
    if (ok) {
        for (int q = 0; q < cardinality1; ++q) {
            if (distinct) {
                if (firstAt[q] >= 0) Kel_JoinMapAddTupleMapping(map, q, firstAt[q]);
                continue;
            }
            for (int p = firstAt[q]; p >= 0; p = nextAt[p]) {
                Kel_JoinMapAddTupleMapping(map, q, p);
            }
        }
    }
    Kel_IntVectorDelete(firstMatch);
    Kel_IntVectorDelete(length);
    Kel_IntVectorDelete(next);
    Kel_IntVectorDelete(attrs1);
    Kel_IntVectorDelete(attrs2);
    return ok;
}

int Kel_RelationGroupTuples(const Kel_Relation *relation, const Kel_IntVector *attrs,
                            Kel_IntVector **groupOfPtr, Kel_IntVector **firstsPtr) noexcept {
    int cardinality = Kel_RelationCardinality(relation);
    Kel_IntVector *groupOf = Kel_IntVectorNew(cardinality, 0);
    Kel_IntVector *firsts = Kel_IntVectorNewEmpty(16);
    *groupOfPtr = groupOf;
    *firstsPtr = firsts;
    int *groupAt = Kel_IntVectorBegin(groupOf);
    /* The table maps a key to the first tuple holding it; that tuple's
     * group is the key's. */
    Kel_TupleIndex table;
    indexInit(&table);
    indexReserve(&table, cardinality);
    auto place = [&](int p, Kel_IndexSlot *slot, unsigned int hash) {
        if (slot->offset < 0) {
            indexFill(&table, slot, hash, p);
            groupAt[p] = Kel_IntVectorSize(firsts);
            Kel_IntVectorPushBack(firsts, p);
        } else {
            groupAt[p] = groupAt[slot->offset];
        }
    };
    if (Kel_KeysSupported(relation->heading, attrs)) {
        Kel_Keys keys;
        Kel_KeysExtract(&keys, relation, attrs);
        constexpr int ahead = 16;
        for (int p = 0; p < cardinality; ++p) {
            if (p + ahead < cardinality) {
                indexPrefetch(&table, keys.hashes[p + ahead]);
            }
            Kel_IndexSlot *slot = indexLookupOrFree(&table, keys.hashes[p], [&keys, p](int at) {
                return Kel_KeysEqual(&keys, p, &keys, at);
            });
            place(p, slot, keys.hashes[p]);
        }
        Kel_KeysFree(&keys);
    } else {
        Kel_Tuple *const *start = relation->start;
        WarmSide side;
        warmSideInit(&side, relation, attrs);
        probeInBlocks(
            &table, cardinality, &side, [start](int i) { return start[i]; }, &side,
            [start, attrs](int i) { return Kel_TupleHashAttr(start[i], attrs); },
            [&](int p, unsigned int hash) {
                Kel_Tuple *tuple = start[p];
                Kel_IndexSlot *slot =
                    indexLookupOrFree(&table, hash, [tuple, attrs, start](int at) {
                        return Kel_TupleAttrEqual(tuple, attrs, start[at], attrs);
                    });
                place(p, slot, hash);
            });
    }
    indexFree(&table);
    return Kel_IntVectorSize(firsts);
}

Kel_Relation *Kel_RelationGroupBy(const Kel_Relation *relation, const Kel_IntVector *attrs,
                                  Kel_IntVector **startsPtr, Kel_IntVector **matchesPtr) noexcept {
    /* Each group's first tuple gives its per tuple, and a counting sort
     * lists each group's members in relation order. */
    Kel_IntVector *groupOf = nullptr;
    Kel_IntVector *firsts = nullptr;
    int groupCount = Kel_RelationGroupTuples(relation, attrs, &groupOf, &firsts);
    Kel_TupleHeading *perHeading = Kel_TupleHeadingSubset(relation->heading, attrs);
    Kel_Relation *per = Kel_RelationNewDistinct(perHeading);
    Kel_RelationReserve(per, groupCount);
    for (int g = 0; g < groupCount; ++g) {
        Kel_Tuple *first = Kel_RelationFetch(relation, Kel_IntVectorFetch(firsts, g));
        Kel_RelationPushBackDistinct(per, Kel_TupleSubset(first, perHeading, attrs));
    }
    int cardinality = Kel_RelationCardinality(relation);
    Kel_IntVector *starts = Kel_IntVectorNew(groupCount + 1, 0);
    int *startAt = Kel_IntVectorBegin(starts);
    const int *groupAt = Kel_IntVectorBegin(groupOf);
    for (int p = 0; p < cardinality; ++p) ++startAt[groupAt[p] + 1];
    for (int g = 0; g < groupCount; ++g) startAt[g + 1] += startAt[g];
    Kel_IntVector *fill = Kel_IntVectorDup(starts);
    int *fillAt = Kel_IntVectorBegin(fill);
    Kel_IntVector *matches = Kel_IntVectorNew(cardinality, 0);
    int *matchAt = Kel_IntVectorBegin(matches);
    for (int p = 0; p < cardinality; ++p) matchAt[fillAt[groupAt[p]]++] = p;
    Kel_IntVectorDelete(fill);
    Kel_IntVectorDelete(firsts);
    Kel_IntVectorDelete(groupOf);
    *startsPtr = starts;
    *matchesPtr = matches;
    return per;
}

/* Appends source's tuples at offsets (distinct, so no equality check) to
 * result (on source's heading), in the offsets' order, fetching each block's
 * tuples, values and first result slots ahead (see probeInBlocks). */
static void appendOffsets(Kel_Relation *result, const Kel_Relation *source,
                          const Kel_IntVector *offsets) noexcept {
    Kel_Tuple *const *start = source->start;
    const int *at = Kel_IntVectorBegin(offsets);
    if (!result->indexed) {
        for (int i = 0; i < Kel_IntVectorSize(offsets); ++i) {
            Kel_RelationPushBackDistinct(result, start[at[i]]);
        }
        return;
    }
    WarmSide side;
    warmSideInit(&side, source, nullptr);
    probeInBlocks(
        &result->index, Kel_IntVectorSize(offsets), &side,
        [start, at](int i) { return start[at[i]]; }, nullptr,
        [start, at](int i) { return Kel_TupleHash(start[at[i]]); },
        [start, at, result](int i, unsigned int hash) {
            relationAppendNew(result, start[at[i]], hash);
        });
}

/* Pushes build(tuple1, tuple2) (a new tuple) into result for each pair
 * [first, last) of a join map, in order. The pairs go in blocks, in passes
 * that fetch ahead what the next reads (the pairs' tuples, their values
 * and strings, then the result's first slot for each new tuple's hash), so
 * that the cache misses of the randomly placed tuples overlap. When merge
 * is 1, a tuple equal to one already in result is dropped; otherwise the
 * first one refused stops the work and is returned (one reference held,
 * for the caller's error text; the tuples built after it are freed).
 * Returns null when every tuple went in or merged. */
template <typename Build>
static Kel_Tuple *buildPairs(const Kel_Relation *relation1, const Kel_Relation *relation2,
                             const Kel_JoinMapElement *first, const Kel_JoinMapElement *last,
                             Kel_Relation *result, int merge, Build build) noexcept {
    constexpr int block = 64;
    Kel_Tuple *made[block];
    unsigned int hashes[block];
    WarmSide side1, side2;
    warmSideInit(&side1, relation1, nullptr);
    warmSideInit(&side2, relation2, nullptr);
    Kel_Tuple *const *start1 = relation1->start;
    Kel_Tuple *const *start2 = relation2->start;
    for (const Kel_JoinMapElement *e = first; e < last; e += block) {
        int size = static_cast<int>(std::min<ptrdiff_t>(block, last - e));
        for (int k = 0; k < size; ++k) {
            __builtin_prefetch(&start2[e[k].m[1]]);
        }
        for (int k = 0; k < size; ++k) {
            __builtin_prefetch(start1[e[k].m[0]]);
            __builtin_prefetch(start2[e[k].m[1]]);
        }
        for (int k = 0; k < size; ++k) {
            warmValues(&side1, start1[e[k].m[0]]);
            warmValues(&side2, start2[e[k].m[1]]);
        }
        for (int k = 0; k < size; ++k) {
            warmStrings(&side1, start1[e[k].m[0]]);
            warmStrings(&side2, start2[e[k].m[1]]);
        }
        if (!merge && !result->indexed) {
            /* Distinct pairs make distinct tuples: no hash, no check. */
            for (int k = 0; k < size; ++k) {
                Kel_RelationPushBackDistinct(result, build(start1[e[k].m[0]], start2[e[k].m[1]]));
            }
            continue;
        }
        for (int k = 0; k < size; ++k) {
            made[k] = build(start1[e[k].m[0]], start2[e[k].m[1]]);
            hashes[k] = Kel_TupleHash(made[k]);
            indexPrefetch(&result->index, hashes[k]);
        }
        for (int k = 0; k < size; ++k) {
            if (merge) {
                (void)relationPushBackHashed(result, made[k], nullptr, hashes[k]);
                continue;
            }
            Kel_TupleReference(made[k]); /* kept for the error text should it be refused */
            if (!relationPushBackHashed(result, made[k], nullptr, hashes[k])) {
                for (int rest = k + 1; rest < size; ++rest) {
                    Kel_TupleDelete(made[rest]);
                }
                return made[k];
            }
            Kel_TupleUnreference(made[k]);
        }
    }
    return nullptr;
}

Kel_Relation *Kel_RelationJoin(const Kel_Relation *relation1, const Kel_Relation *relation2,
                               Kel_JoinMap *map, Kel_ErrorInfo *info) noexcept {
    Kel_IntVector *offsets2 = nullptr;
    Kel_TupleHeading *heading =
        Kel_TupleHeadingJoin(relation1->heading, relation2->heading, map, &offsets2, info);
    if (heading == nullptr) {
        return nullptr;
    }
    Kel_OnExit freeOffsets([offsets2] { Kel_IntVectorDelete(offsets2); });
    int before = Kel_JoinMapTupleSize(map);
    if (!Kel_RelationFindJoinTuples(relation1, relation2, map)) {
        Kel_TupleHeadingDelete(heading);
        setTooLarge("join", info);
        return nullptr;
    }
    int degree1 = Kel_RelationDegree(relation1);
    int degree2 = Kel_RelationDegree(relation2);
    const int *target2 = Kel_IntVectorBegin(offsets2);
    Kel_Relation *result = Kel_RelationNewDistinct(heading);
    Kel_RelationReserve(result, Kel_JoinMapTupleSize(map) - before);
    /* Distinct pairs of set members make distinct tuples: with the index
     * built eagerly, a refusal would be a fault of this code, reported
     * rather than hidden. */
    Kel_Tuple *refused = buildPairs(
        relation1, relation2, Kel_JoinMapTupleBegin(map) + before, Kel_JoinMapTupleEnd(map), result,
        0, [heading, degree1, degree2, target2](Kel_Tuple *tuple1, Kel_Tuple *tuple2) {
            Kel_Tuple *tuple = Kel_TupleNew(heading);
            Kel_TupleCopyValues(tuple1->values, tuple1->values + degree1, tuple->values);
            for (int j = 0; j < degree2; ++j) {
                if (target2[j] >= 0) {
                    tuple->values[target2[j]] = tuple2->values[j];
                    Tcl_IncrRefCount(tuple2->values[j]);
                }
            }
            return tuple;
        });
    if (refused != nullptr) {
        char *text = Kel_TupleStringOf(refused);
        Kel_ErrorInfoSetError(info, KEL_ERR_INTERNAL_ERROR, text);
        Kel_Free(text);
        Kel_TupleUnreference(refused);
        Kel_RelationDelete(result);
        return nullptr;
    }
    return result;
}

Kel_Relation *Kel_RelationCompose(const Kel_Relation *relation1, const Kel_Relation *relation2,
                                  Kel_JoinMap *map, Kel_ErrorInfo *info) noexcept {
    Kel_IntVector *offsets1 = nullptr;
    Kel_IntVector *offsets2 = nullptr;
    Kel_TupleHeading *heading = Kel_TupleHeadingCompose(relation1->heading, relation2->heading, map,
                                                        &offsets1, &offsets2, info);
    if (heading == nullptr) {
        return nullptr;
    }
    Kel_OnExit freeOffsets([offsets1, offsets2] {
        Kel_IntVectorDelete(offsets1);
        Kel_IntVectorDelete(offsets2);
    });
    int before = Kel_JoinMapTupleSize(map);
    if (!Kel_RelationFindJoinTuples(relation1, relation2, map)) {
        Kel_TupleHeadingDelete(heading);
        setTooLarge("composition", info);
        return nullptr;
    }
    int degree1 = Kel_RelationDegree(relation1);
    int degree2 = Kel_RelationDegree(relation2);
    const int *target1 = Kel_IntVectorBegin(offsets1);
    const int *target2 = Kel_IntVectorBegin(offsets2);
    Kel_Relation *result = Kel_RelationNew(heading);
    Kel_RelationReserve(result, Kel_JoinMapTupleSize(map) - before);
    /* Equal combinations merge. */
    (void)buildPairs(
        relation1, relation2, Kel_JoinMapTupleBegin(map) + before, Kel_JoinMapTupleEnd(map), result,
        1, [heading, degree1, degree2, target1, target2](Kel_Tuple *tuple1, Kel_Tuple *tuple2) {
            Kel_Tuple *tuple = Kel_TupleNew(heading);
            for (int i = 0; i < degree1; ++i) {
                if (target1[i] >= 0) {
                    tuple->values[target1[i]] = tuple1->values[i];
                    Tcl_IncrRefCount(tuple1->values[i]);
                }
            }
            for (int j = 0; j < degree2; ++j) {
                if (target2[j] >= 0) {
                    tuple->values[target2[j]] = tuple2->values[j];
                    Tcl_IncrRefCount(tuple2->values[j]);
                }
            }
            return tuple;
        });
    return result;
}

Kel_Relation *Kel_RelationSemiJoin(const Kel_Relation *relation1, const Kel_Relation *relation2,
                                   Kel_JoinMap *map) noexcept {
    Kel_Relation *result = Kel_RelationNewDistinct(relation2->heading);
    if (!joinTypesAgree(relation1, relation2, map)) {
        return result;
    }
    Kel_IntVector *attrs1 = Kel_JoinMapGetAttr(map, 0);
    Kel_IntVector *attrs2 = Kel_JoinMapGetAttr(map, 1);
    if (semiJoinByUniqueIndex(relation1, attrs1, relation2, attrs2, result)) {
        Kel_IntVectorDelete(attrs1);
        Kel_IntVectorDelete(attrs2);
        return result;
    }
    Kel_IntVector *byIndex = Kel_IntVectorNewEmpty(16);
    if (semiJoinByIndex(relation1, attrs1, relation2, attrs2, byIndex) ||
        semiJoinSmallerFirst(relation1, attrs1, relation2, attrs2, byIndex)) {
        Kel_RelationReserve(result, Kel_IntVectorSize(byIndex));
        appendOffsets(result, relation2, byIndex);
        Kel_IntVectorDelete(byIndex);
        Kel_IntVectorDelete(attrs1);
        Kel_IntVectorDelete(attrs2);
        return result;
    }
    Kel_IntVectorDelete(byIndex);
    Kel_TupleIndex index;
    Kel_IntVector *next = nullptr;
    Kel_Keys keys1, keys2;
    int typed = extractJoinKeys(relation1, attrs1, &keys1, relation2, attrs2, &keys2);
    if (typed) {
        indexKeyChainsTyped(&keys2, &index, &next, nullptr);
    } else {
        indexKeyChains(relation2, attrs2, &index, &next, nullptr);
    }
    int *nextAt = Kel_IntVectorBegin(next);
    /* The first relation1 tuple that meets a key emits that key's
     * relation2 tuples in their order and marks the chain spent (its head's
     * next becomes -2), so later meetings emit nothing more. This is the
     * order of first match, without listing every pair. The offsets are
     * collected first, then their tuples (relation2's distinct ones) go in
     * without an equality check. */
    Kel_IntVector *emitted = Kel_IntVectorNewEmpty(Kel_RelationCardinality(relation2));
    Kel_Tuple *const *start1 = relation1->start;
    WarmSide side1, side2;
    warmSideInit(&side1, relation1, attrs1);
    warmSideInit(&side2, relation2, attrs2);
    auto emit = [&](const Kel_IndexSlot *slot) {
        if (slot == nullptr || nextAt[slot->offset] == -2) {
            return;
        }
        int p = slot->offset;
        while (p >= 0) {
            Kel_IntVectorPushBack(emitted, p);
            int following = nextAt[p];
            if (p == slot->offset) {
                nextAt[p] = -2;
            }
            p = following;
        }
    };
    if (typed) {
        probeKeysTyped(
            &index, &keys1, &keys2, 0, [&](int, const Kel_IndexSlot *slot) { emit(slot); },
            [](int) {});
        Kel_KeysFree(&keys1);
        Kel_KeysFree(&keys2);
    } else {
        probeInBlocks(
            &index, Kel_RelationCardinality(relation1), &side1,
            [start1](int q) { return start1[q]; }, &side2,
            [start1, attrs1](int q) { return Kel_TupleHashAttr(start1[q], attrs1); },
            [&](int q, unsigned int hash) {
                emit(findKey(&index, start1[q], attrs1, hash, relation2, attrs2));
            });
    }
    indexFree(&index);
    Kel_IntVectorDelete(next);
    Kel_RelationReserve(result, Kel_IntVectorSize(emitted));
    appendOffsets(result, relation2, emitted);
    Kel_IntVectorDelete(emitted);
    Kel_IntVectorDelete(attrs1);
    Kel_IntVectorDelete(attrs2);
    return result;
}

Kel_Relation *Kel_RelationSemiMinus(const Kel_Relation *relation1, const Kel_Relation *relation2,
                                    Kel_JoinMap *map) noexcept {
    Kel_Relation *result = Kel_RelationNewDistinct(relation2->heading);
    if (!joinTypesAgree(relation1, relation2, map)) {
        for (Kel_Tuple **iter = Kel_RelationBegin(relation2); iter != Kel_RelationEnd(relation2);
             ++iter) {
            Kel_RelationPushBackDistinct(result, *iter);
        }
        return result;
    }
    Kel_IntVector *attrs1 = Kel_JoinMapGetAttr(map, 0);
    Kel_IntVector *attrs2 = Kel_JoinMapGetAttr(map, 1);
    Kel_IntVector *byIndex = Kel_IntVectorNewEmpty(16);
    if (semiMinusByIndex(relation1, attrs1, relation2, attrs2, byIndex)) {
        Kel_RelationReserve(result, Kel_IntVectorSize(byIndex));
        appendOffsets(result, relation2, byIndex);
        Kel_IntVectorDelete(byIndex);
        Kel_IntVectorDelete(attrs1);
        Kel_IntVectorDelete(attrs2);
        return result;
    }
    Kel_IntVectorDelete(byIndex);
    /* The set of relation1's keys; relation2's tuples probe it, and those
     * that miss (distinct tuples of relation2) go in without an equality
     * check. */
    Kel_TupleIndex keys;
    Kel_IntVector *next = nullptr;
    Kel_Keys keys1, keys2;
    int typed = extractJoinKeys(relation1, attrs1, &keys1, relation2, attrs2, &keys2);
    if (typed) {
        indexKeyChainsTyped(&keys1, &keys, &next, nullptr);
    } else {
        indexKeyChains(relation1, attrs1, &keys, &next, nullptr);
    }
    Kel_IntVectorDelete(next);
    Kel_Tuple *const *start2 = relation2->start;
    WarmSide side1, side2;
    warmSideInit(&side1, relation1, attrs1);
    warmSideInit(&side2, relation2, attrs2);
    Kel_IntVector *missed = Kel_IntVectorNewEmpty(Kel_RelationCardinality(relation2));
    if (typed) {
        probeKeysTyped(
            &keys, &keys2, &keys1, 0,
            [&](int i, const Kel_IndexSlot *slot) {
                if (slot == nullptr) Kel_IntVectorPushBack(missed, i);
            },
            [](int) {});
        Kel_KeysFree(&keys1);
        Kel_KeysFree(&keys2);
    } else {
        probeInBlocks(
            &keys, Kel_RelationCardinality(relation2), &side2,
            [start2](int i) { return start2[i]; }, &side1,
            [start2, attrs2](int i) { return Kel_TupleHashAttr(start2[i], attrs2); },
            [&](int i, unsigned int hash) {
                if (findKey(&keys, start2[i], attrs2, hash, relation1, attrs1) == nullptr) {
                    Kel_IntVectorPushBack(missed, i);
                }
            });
    }
    indexFree(&keys);
    Kel_RelationReserve(result, Kel_IntVectorSize(missed));
    appendOffsets(result, relation2, missed);
    Kel_IntVectorDelete(missed);
    Kel_IntVectorDelete(attrs1);
    Kel_IntVectorDelete(attrs2);
    return result;
}

/* 1 when every attribute of part has an equal namesake in whole. */
static int attrsContained(const Kel_TupleHeading *part, const Kel_TupleHeading *whole) noexcept {
    for (Kel_Attribute **a = Kel_TupleHeadingBegin(part); a != Kel_TupleHeadingEnd(part); ++a) {
        Kel_Attribute **b = Kel_TupleHeadingFind(whole, (*a)->name);
        if (b == Kel_TupleHeadingEnd(whole) || !Kel_AttributeEqual(*a, *b)) {
            return 0;
        }
    }
    return 1;
}

Kel_Relation *Kel_RelationDivide(const Kel_Relation *dividend, const Kel_Relation *divisor,
                                 const Kel_Relation *mediator, Kel_ErrorInfo *info) noexcept {
    if (Kel_TupleHeadingCommonAttributes(dividend->heading, divisor->heading, nullptr) != 0) {
        char *text = Kel_TupleHeadingStringOf(divisor->heading);
        Kel_ErrorInfoSetError(info, KEL_ERR_NOT_DISJOINT, text);
        Kel_Free(text);
        return nullptr;
    }
    if (!attrsContained(dividend->heading, mediator->heading) ||
        !attrsContained(divisor->heading, mediator->heading) ||
        Kel_RelationDegree(mediator) !=
            Kel_RelationDegree(dividend) + Kel_RelationDegree(divisor)) {
        char *text = Kel_TupleHeadingStringOf(mediator->heading);
        Kel_ErrorInfoSetError(info, KEL_ERR_NOT_UNION, text);
        Kel_Free(text);
        return nullptr;
    }
    Kel_Relation *result = Kel_RelationNewDistinct(dividend->heading);
    /* The union cannot clash: a name shared with another type would have
     * made the mediator miss one of the two attributes. */
    Kel_TupleHeading *scratchHeading = Kel_TupleHeadingUnion(dividend->heading, divisor->heading);
    KEL_ASSERT(scratchHeading != nullptr);
    Kel_Tuple *scratch = Kel_TupleNew(scratchHeading);
    Kel_TupleReference(scratch);
    Kel_IntVector *orderMap = Kel_TupleHeadingNewOrderMap(mediator->heading, scratchHeading);
    int degree1 = Kel_RelationDegree(dividend);
    int degree2 = Kel_RelationDegree(divisor);
    int needed = Kel_RelationCardinality(divisor);
    for (Kel_Tuple **d = Kel_RelationBegin(dividend); d != Kel_RelationEnd(dividend); ++d) {
        Kel_TupleCopyValues((*d)->values, (*d)->values + degree1, scratch->values);
        int hits = 0;
        for (Kel_Tuple **s = Kel_RelationBegin(divisor); s != Kel_RelationEnd(divisor); ++s) {
            Kel_TupleCopyValues((*s)->values, (*s)->values + degree2, scratch->values + degree1);
            if (Kel_RelationFind(mediator, scratch, orderMap) == Kel_RelationEnd(mediator)) {
                break; /* one miss settles it */
            }
            ++hits;
        }
        if (hits == needed) {
            Kel_RelationPushBackDistinct(result, *d);
        }
    }
    Kel_IntVectorDelete(orderMap);
    Kel_TupleUnreference(scratch); /* releases the scratch heading too */
    return result;
}
