/*
 * kel_nativeextend.cpp -- The native path of relation extend.
 */
#include "kel_nativeextend.h"

#include "kel_attribute.h"
#include "kel_fastpath.h"
#include "kel_predicate.h"
#include "kel_tuple.h"
#include "kel_utils.h"

/* Most attributes one call extends natively; more take the Tcl path. */
static constexpr int maxTriples = 8;

Kel_Relation *Kel_NativeExtend(Tcl_Interp *interp, Kel_Relation *relation,
                               Kel_TupleHeading *heading, Tcl_Obj *tupleVarObj,
                               Tcl_Obj *const triples[], int tripleCount) noexcept {
    if (!kelFastPaths.nativeExtend || tripleCount < 1 || tripleCount > maxTriples) return nullptr;
    Kel_Predicate *preds[maxTriples] = {};
    Kel_OnExit dropPreds([&preds, tripleCount] {
        for (int k = 0; k < tripleCount; ++k) Kel_PredicateDelete(preds[k]);
    });
    for (int k = 0; k < tripleCount; ++k) {
        preds[k] = Kel_PredicateNew(interp, relation->heading, triples[3 * k + 2], tupleVarObj);
        if (preds[k] == nullptr) return nullptr;
    }
    int degree = Kel_RelationDegree(relation);
    int cardinality = Kel_RelationCardinality(relation);
    Kel_Relation *result = Kel_RelationNewDistinct(heading);
    Kel_OnExit dropResult([result] { Kel_RelationDelete(result); });
    Kel_RelationReserve(result, cardinality);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_EXTEND);
    /* The walk is bound by memory: each source tuple's values are copied
     * with their references, so fetch the records ahead and their values a
     * little less far ahead. */
    Kel_Tuple *const *sources = Kel_RelationBegin(relation);
    constexpr int tupleAhead = 32;
    constexpr int valueAhead = 12;
    for (int i = 0; i < cardinality; ++i) {
        if (i + tupleAhead < cardinality) __builtin_prefetch(sources[i + tupleAhead]);
        if (i + valueAhead < cardinality) {
            Tcl_Obj *const *values = sources[i + valueAhead]->values;
            for (int a = 0; a < degree; ++a) __builtin_prefetch(values[a]);
        }
        Kel_Tuple *source = sources[i];
        Kel_Tuple *tuple = Kel_TupleExtend(source, heading);
        for (int k = 0; k < tripleCount; ++k) {
            Tcl_Obj *valueObj = Kel_NativeExprValue(&preds[k]->expr, source->values);
            Tcl_Obj *converted = nullptr;
            if (valueObj != nullptr) {
                Kel_ObjRef valueHold(valueObj);
                Kel_Attribute *attr = Kel_TupleHeadingFetch(heading, degree + k);
                converted = Kel_AttributeConvertValueToType(nullptr, attr, valueObj, &info);
                if (converted == nullptr) {
                    Kel_ErrorInfoDiscard(&info);
                } else {
                    Tcl_IncrRefCount(converted); /* the tuple's, before valueHold lets go */
                }
            }
            if (converted == nullptr) {
                /* Not certain, or Tcl's path would report a conversion
                 * error: it runs the whole call instead. */
                Kel_TupleDelete(tuple);
                return nullptr;
            }
            tuple->values[degree + k] = converted;
        }
        /* Distinct sources make distinct extensions. */
        Kel_RelationPushBackDistinct(result, tuple);
    }
    Kel_PredicateUnsetVars(interp, preds[0]);
    dropResult.dismiss();
    return result;
}
