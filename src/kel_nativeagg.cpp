/*
 * kel_nativeagg.cpp -- The native path of summarize and summarizeby.
 */
#include "kel_nativeagg.h"

#include "kel_attribute.h"
#include "kel_fastpath.h"
#include "kel_predicate.h"
#include "kel_tuple.h"
#include "kel_utils.h"

/* Most attributes one call computes natively; more take the scripts' path. */
static constexpr int maxTriples = 8;

// Compiles the expressions, fills one state per group and aggregate, then builds the result group
// by group. A refusal while compiling or in a group's result returns null, and the Kel_OnExit
// guards release what was made so far. Kel_PredicateUnsetVars runs after the last group has
// succeeded. starts needs one entry more than per has tuples, because group g ends at starts[g +
// 1].
Kel_Relation *Kel_NativeSummarize(Tcl_Interp *interp, Kel_Relation *relation, Kel_Relation *per,
                                  Kel_TupleHeading *heading, const Kel_IntVector *starts,
                                  const Kel_IntVector *matches, Tcl_Obj *varNameObj,
                                  Tcl_Obj *const triples[], int tripleCount) noexcept {
    if (!kelFastPaths.nativeAggregates || tripleCount < 1 || tripleCount > maxTriples) {
        return nullptr;
    }
    // The array starts all null and the guard stands before the first compile, so that after a
    // refusal at triple k the guard meets predicates below k and nulls from k up.
    Kel_Predicate *preds[maxTriples] = {};
    Kel_OnExit dropPreds([&preds, tripleCount] {
        for (int k = 0; k < tripleCount; ++k) Kel_PredicateDelete(preds[k]);
    });
    for (int k = 0; k < tripleCount; ++k) {
        preds[k] = Kel_PredicateNewGroup(interp, relation->heading, triples[3 * k + 2], varNameObj);
        if (preds[k] == nullptr) return nullptr;
    }
    int perCount = Kel_RelationCardinality(per);
    int perDegree = Kel_RelationDegree(per);
    int cardinality = Kel_RelationCardinality(relation);
    Kel_Tuple *const *tuples = Kel_RelationBegin(relation);
    const int *startAt = Kel_IntVectorBegin(starts);
    const int *matchAt = Kel_IntVectorBegin(matches);

    /* One state per group and aggregate; the aggregates of every triple
     * side by side. */
    int firstAgg[maxTriples + 1];
    // Running offsets, with the total in the last entry. Triples with 2 and 1 aggregates give 0,
    // 2, 3, so in group 4 the second triple's aggregate sits at 4 * 3 + 2 + 0 = 14.
    firstAgg[0] = 0;
    int valueAggs = 0;
    for (int k = 0; k < tripleCount; ++k) {
        const Kel_NativeExpr *expr = &preds[k]->expr;
        firstAgg[k + 1] = firstAgg[k] + expr->aggCount;
        // Counts the aggregates that read values; at 0 the walk over the relation is skipped, as
        // group sizes come from starts alone.
        for (int a = 0; a < expr->aggCount; ++a) valueAggs += expr->aggs[a].kind != KEL_AGG_COUNT;
    }
    int aggTotal = firstAgg[tripleCount];
    size_t stateCount = static_cast<size_t>(perCount) * static_cast<size_t>(aggTotal);
    Kel_NativeAccum *states = static_cast<Kel_NativeAccum *>(
        Kel_Alloc(sizeof(Kel_NativeAccum) * (stateCount > 0 ? stateCount : 1)));
    Kel_OnExit dropStates([states] { Kel_Free(states); });
    for (int g = 0; g < perCount; ++g) {
        for (int k = 0; k < tripleCount; ++k) {
            for (int a = 0; a < preds[k]->expr.aggCount; ++a) {
                Kel_NativeAccum *acc = &states[static_cast<size_t>(g) * aggTotal + firstAgg[k] + a];
                Kel_NativeExprAggStart(&preds[k]->expr, a, acc);
                /* A count is the group's size; the others count as they add. */
                if (preds[k]->expr.aggs[a].kind == KEL_AGG_COUNT) {
                    acc->count = startAt[g + 1] - startAt[g];
                }
            }
        }
    }
    if (valueAggs > 0) {
        /* One walk over the relation in its order, each tuple added to its
         * group's states: a group's tuples arrive in relation order, as the
         * scripts' group relation lists them. */
        int *groupOf =
            static_cast<int *>(Kel_Alloc(sizeof(int) * (cardinality > 0 ? cardinality : 1)));
        Kel_OnExit dropGroupOf([groupOf] { Kel_Free(groupOf); });
        for (int i = 0; i < cardinality; ++i) groupOf[i] = -1;
        for (int g = 0; g < perCount; ++g) {
            // Turns the position lists into a table by position: starts 0, 2, 3 with matches 5, 1,
            // 4 give groupOf[5] = groupOf[1] = 0 and groupOf[4] = 1. An entry holds one group, so
            // this relies on matches naming a tuple at most once; -1 stays for a tuple in no
            // group.
            for (int j = startAt[g]; j < startAt[g + 1]; ++j) groupOf[matchAt[j]] = g;
        }
        /* The walk is bound by memory: fetch the tuple records ahead, and
         * the first value an aggregate reads a little less far ahead. */
        int firstAttr = -1;
        for (int k = 0; k < tripleCount && firstAttr < 0; ++k) {
            for (int a = 0; a < preds[k]->expr.aggCount && firstAttr < 0; ++a) {
                // A count has attr -1 and does not end the search. As valueAggs is above 0 here,
                // firstAttr is not negative after the loops, which the prefetch addresses need.
                firstAttr = preds[k]->expr.aggs[a].attr;
            }
        }
        constexpr int tupleAhead = 64;
        constexpr int valueAhead = 24;
        for (int i = 0; i < cardinality; ++i) {
            if (i + tupleAhead < cardinality) {
                const char *record = reinterpret_cast<const char *>(tuples[i + tupleAhead]);
                __builtin_prefetch(record);
                __builtin_prefetch(record + sizeof(Kel_Tuple) + firstAttr * sizeof(Tcl_Obj *));
            }
            // Finding this address reads the tuple record itself, so it trails the record's
            // prefetch: at 24 ahead, the record was asked for 40 steps earlier.
            if (i + valueAhead < cardinality)
                __builtin_prefetch(tuples[i + valueAhead]->values[firstAttr]);
            int g = groupOf[i];
            if (g < 0) continue;
            Kel_NativeAccum *groupStates = &states[static_cast<size_t>(g) * aggTotal];
            for (int k = 0; k < tripleCount; ++k) {
                const Kel_NativeExpr *expr = &preds[k]->expr;
                for (int a = 0; a < expr->aggCount; ++a) {
                    if (expr->aggs[a].kind == KEL_AGG_COUNT) continue;
                    Kel_NativeExprAggAdd(expr, a, &groupStates[firstAgg[k] + a], tuples[i]);
                }
            }
        }
    }

    Kel_Relation *result = Kel_RelationNewDistinct(heading);
    Kel_OnExit dropResult([result] { Kel_RelationDelete(result); });
    Kel_RelationReserve(result, perCount);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_SUMMARIZE);
    for (int g = 0; g < perCount; ++g) {
        Kel_Tuple *perTuple = Kel_RelationFetch(per, g);
        Kel_Tuple *tuple = Kel_TupleNew(heading);
        Kel_TupleCopyValues(perTuple->values, perTuple->values + perDegree, tuple->values);
        for (int k = 0; k < tripleCount; ++k) {
            const Kel_NativeExpr *expr = &preds[k]->expr;
            Tcl_Obj *aggs[KEL_NATIVE_MAX_AGGS];
            int ok = 1;
            // made counts the results that hold a reference, so a failure at one aggregate
            // releases exactly those before it.
            int made = 0;
            for (; made < expr->aggCount; ++made) {
                const Kel_NativeAccum *acc =
                    &states[static_cast<size_t>(g) * aggTotal + firstAgg[k] + made];
                aggs[made] = Kel_NativeExprAggResult(expr, made, acc);
                if (aggs[made] == nullptr) {
                    ok = 0;
                    break;
                }
                // Sums and counts are new objects, min and max hand back the tuple's own; a
                // reference on either kind lets one release loop serve both.
                Tcl_IncrRefCount(aggs[made]);
            }
            Tcl_Obj *converted = nullptr;
            if (ok) {
                Tcl_Obj *valueObj = Kel_NativeExprValue(expr, aggs);
                if (valueObj != nullptr) {
                    // The value may be a literal's own object or a new one without a reference, so
                    // it is held during the conversion.
                    Kel_ObjRef valueHold(valueObj);
                    Kel_Attribute *attr = Kel_TupleHeadingFetch(heading, perDegree + k);
                    converted = Kel_AttributeConvertValueToType(nullptr, attr, valueObj, &info);
                    if (converted == nullptr) {
                        Kel_ErrorInfoDiscard(&info);
                    } else {
                        Tcl_IncrRefCount(converted); /* the tuple's */
                    }
                }
            }
            for (int a = 0; a < made; ++a) Tcl_DecrRefCount(aggs[a]);
            // One group that cannot be judged ends the whole call; the result tuples built so far
            // go with the guard.
            if (converted == nullptr) {
                Kel_TupleDelete(tuple);
                return nullptr;
            }
            tuple->values[perDegree + k] = converted;
        }
        /* Distinct per tuples make distinct result tuples. */
        Kel_RelationPushBackDistinct(result, tuple);
    }
    Kel_PredicateUnsetVars(interp, preds[0]);
    dropResult.dismiss();
    return result;
}
