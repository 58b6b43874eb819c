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

Kel_Relation *Kel_NativeSummarize(Tcl_Interp *interp, Kel_Relation *relation, Kel_Relation *per,
                                  Kel_TupleHeading *heading, const Kel_IntVector *starts,
                                  const Kel_IntVector *matches, Tcl_Obj *varNameObj,
                                  Tcl_Obj *const triples[], int tripleCount) noexcept {
    if (!kelFastPaths.nativeAggregates || tripleCount < 1 || tripleCount > maxTriples) {
        return nullptr;
    }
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
    Kel_Tuple *const *tuples = Kel_RelationBegin(relation);
    const int *startAt = Kel_IntVectorBegin(starts);
    const int *matchAt = Kel_IntVectorBegin(matches);
    Kel_Relation *result = Kel_RelationNewDistinct(heading);
    Kel_OnExit dropResult([result] { Kel_RelationDelete(result); });
    Kel_RelationReserve(result, perCount);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_SUMMARIZE);
    for (int g = 0; g < perCount; ++g) {
        const int *positions = matchAt + startAt[g];
        int count = startAt[g + 1] - startAt[g];
        Kel_Tuple *perTuple = Kel_RelationFetch(per, g);
        Kel_Tuple *tuple = Kel_TupleNew(heading);
        Kel_TupleCopyValues(perTuple->values, perTuple->values + perDegree, tuple->values);
        for (int k = 0; k < tripleCount; ++k) {
            const Kel_NativeExpr *expr = &preds[k]->expr;
            Tcl_Obj *aggs[KEL_NATIVE_MAX_AGGS];
            int ok = 1;
            int made = 0;
            for (; made < expr->aggCount; ++made) {
                aggs[made] = Kel_NativeExprAggregate(expr, made, tuples, positions, count);
                if (aggs[made] == nullptr) {
                    ok = 0;
                    break;
                }
                Tcl_IncrRefCount(aggs[made]);
            }
            Tcl_Obj *converted = nullptr;
            if (ok) {
                Tcl_Obj *valueObj = Kel_NativeExprValue(expr, aggs);
                if (valueObj != nullptr) {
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
