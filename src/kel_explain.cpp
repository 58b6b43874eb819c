/*
 * kel_explain.cpp -- "relation explain": the path of a per-tuple
 * expression and the reason.
 */
#include "kel_explain.h"

#include "kel_nativeexpr.h"
#include "kel_predicate.h"
#include "kel_relationobj.h"
#include "kel_utils.h"

/* The forms, in the order of the option words. */
enum : int { FORM_TUPLE, FORM_EXTEND, FORM_GROUP, FORM_ATTR };

// A null why is itself the verdict "native" and gives the two-element list; any text gives the
// four-element one. Both return TCL_OK, because an answer of tcl is a result and not an error.
static int reportPath(Tcl_Interp *interp, const char *why) noexcept {
    Tcl_Obj *words[4] = {Tcl_NewStringObj("path", -1),
                         Tcl_NewStringObj(why == nullptr ? "native" : "tcl", -1), nullptr, nullptr};
    int count = 2;
    if (why != nullptr) {
        words[2] = Tcl_NewStringObj("reason", -1);
        words[3] = Tcl_NewStringObj(why, -1);
        count = 4;
    }
    Tcl_SetObjResult(interp, Tcl_NewListObj(count, words));
    return TCL_OK;
}

int Kel_RelationExplainCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    static const char *const options[] = {"-tuple", "-extend", "-group", nullptr};
    if (objc != 4 && objc != 6) {
        Tcl_WrongNumArgs(interp, 2, objv, "relationValue ?-tuple|-extend|-group varName? expr");
        return TCL_ERROR;
    }
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, objv[2]);
    if (relation == nullptr) return TCL_ERROR;
    // This reference keeps the relation alive until every return below, even if objv[2] loses its
    // internal representation meanwhile.
    Kel_RelationReference(relation);
    Kel_OnExit dropRelation([relation] { Kel_RelationUnreference(relation); });
    int form = FORM_ATTR;
    Tcl_Obj *varObj = nullptr;
    if (objc == 6) {
        // The index goes straight into form, so options and the enum must keep the same order:
        // "-group" is index 2, FORM_GROUP. FORM_ATTR, 3, lies past the words and stays the
        // default.
        if (Tcl_GetIndexFromObj(interp, objv[3], options, "option", 0, &form) != TCL_OK) {
            return TCL_ERROR;
        }
        varObj = objv[4];
    }
    Kel_ObjRef exprHold(objv[objc - 1]);
    Kel_ObjRef varHold(varObj);
    const char *why = nullptr;
    Kel_Predicate *pred = Kel_PredicateExplain(interp, relation->heading, objv[objc - 1], varObj,
                                               form == FORM_GROUP, &why);
    // The expression was refused before any tuple is read, so even an empty relation can answer
    // tcl.
    if (pred == nullptr) return reportPath(interp, why);
    // Guards run in reverse order, so the predicate goes before the relation whose heading it was
    // built on.
    Kel_OnExit dropPred([pred] { Kel_PredicateDelete(pred); });
    if (form == FORM_GROUP) return reportPath(interp, nullptr);
    int cardinality = Kel_RelationCardinality(relation);
    // One unknown tuple decides the answer and ends the loop; with no tuples the answer is native.
    for (int i = 0; i < cardinality; ++i) {
        Kel_Tuple *tuple = Kel_RelationFetch(relation, i);
        int known;
        if (form == FORM_EXTEND) {
            Kel_ObjRef valueHold(Kel_NativeExprValue(&pred->expr, tuple->values));
            known = valueHold.get() != nullptr;
        } else {
            // A false result is as known as a true one.
            known = Kel_PredicateEval(pred, tuple) != KEL_NATIVE_UNKNOWN;
        }
        if (!known) {
            return reportPath(interp,
                              "a value of the relation cannot be judged natively, or Tcl "
                              "would raise an error");
        }
    }
    return reportPath(interp, nullptr);
}
