/*
 * fuzz_relation.cpp -- libFuzzer target: the relation string form. Any
 * bytes are converted to a relation; a refusal must leave a message. An
 * accepted relation's canonical string must parse again to the same set of
 * tuples with the same canonical string; its cardinality is its body's
 * length; the union with itself, the intersection with itself and the
 * projection on all its attributes are the relation itself.
 */
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "kel_relationobj.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Tcl_Interp *interp = kelFuzzInterp();
    KelFuzzRef obj(kelFuzzInput(data, size));
    std::string input = kelFuzzText(obj.get());
    if (Tcl_ConvertToType(interp, obj.get(), &Kel_RelationObjType) != TCL_OK) {
        if (Tcl_GetCharLength(Tcl_GetObjResult(interp)) == 0) {
            kelFuzzFail(nullptr, "a refused relation left no message");
        }
        Tcl_ResetResult(interp);
        return 0;
    }
    if (kelFuzzText(obj.get()) != input) {
        kelFuzzFail(nullptr, "conversion changed the string of its argument");
    }
    KelFuzzRef canon(Kel_RelationObjNew(Kel_RelationOfObj(obj.get())));
    std::string canonText = kelFuzzText(canon.get());
    KelFuzzRef again(kelFuzzObj(canonText));
    if (Tcl_ConvertToType(interp, again.get(), &Kel_RelationObjType) != TCL_OK) {
        kelFuzzFail(interp, "the canonical string does not parse: " + canonText);
    }
    KelFuzzRef canonAgain(Kel_RelationObjNew(Kel_RelationOfObj(again.get())));
    if (canonText != kelFuzzText(canonAgain.get())) {
        kelFuzzFail(nullptr, "canonical string not stable: " + canonText + " then " +
                                 Tcl_GetString(canonAgain.get()));
    }
    if (!kelFuzzSameRelation(interp, obj.get(), again.get())) {
        kelFuzzFail(nullptr, "relation not equal to its canonical string: " + canonText);
    }
    Tcl_Obj *body =
        kelFuzzMust(interp, {kelFuzzStr("::kel::relation"), kelFuzzStr("body"), obj.get()});
    int bodyLength = -1;
    if (Tcl_ListObjLength(nullptr, body, &bodyLength) != TCL_OK ||
        bodyLength != kelFuzzCardinality(interp, obj.get())) {
        kelFuzzFail(nullptr, "cardinality is not the body's length: " + canonText);
    }
    Tcl_DecrRefCount(body);
    Tcl_Obj *attrs =
        kelFuzzMust(interp, {kelFuzzStr("::kel::relation"), kelFuzzStr("attributes"), obj.get()});
    int attrc;
    Tcl_Obj **attrv;
    if (Tcl_ListObjGetElements(nullptr, attrs, &attrc, &attrv) != TCL_OK) {
        kelFuzzFail(nullptr, "relation attributes gave no list");
    }
    std::vector<Tcl_Obj *> project = {kelFuzzStr("::kel::relation"), kelFuzzStr("project"),
                                      obj.get()};
    project.insert(project.end(), attrv, attrv + attrc);
    const std::vector<Tcl_Obj *> same[] = {
        {kelFuzzStr("::kel::relation"), kelFuzzStr("union"), obj.get(), again.get()},
        {kelFuzzStr("::kel::relation"), kelFuzzStr("intersect"), obj.get(), again.get()},
        {kelFuzzStr("::kel::relation"), kelFuzzStr("join"), obj.get(), again.get()},
        project};
    for (const auto &words : same) {
        Tcl_Obj *result = kelFuzzMust(interp, words);
        if (!kelFuzzSameRelation(interp, result, obj.get())) {
            kelFuzzFail(nullptr,
                        std::string(Tcl_GetString(words[1])) + " with itself changed " + canonText);
        }
        Tcl_DecrRefCount(result);
    }
    Tcl_DecrRefCount(attrs);
    Tcl_ResetResult(interp);
    return 0;
}
