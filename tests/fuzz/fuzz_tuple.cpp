/*
 * fuzz_tuple.cpp -- libFuzzer target: the tuple string form. Any bytes are
 * converted to a tuple; a refusal must leave a message. An accepted tuple's
 * canonical string must parse again to an equal tuple with the same
 * canonical string, and the conversion must not change the input's string.
 */
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "kel_tupleobj.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Tcl_Interp *interp = kelFuzzInterp();
    KelFuzzRef obj(kelFuzzInput(data, size));
    std::string input = kelFuzzText(obj.get());
    if (Tcl_ConvertToType(interp, obj.get(), &Kel_TupleObjType) != TCL_OK) {
        if (Tcl_GetCharLength(Tcl_GetObjResult(interp)) == 0) {
            kelFuzzFail(nullptr, "a refused tuple left no message");
        }
        Tcl_ResetResult(interp);
        return 0;
    }
    if (kelFuzzText(obj.get()) != input) {
        kelFuzzFail(nullptr, "conversion changed the string of its argument");
    }
    KelFuzzRef canon(Kel_TupleObjNew(Kel_TupleObjTuple(obj.get())));
    std::string canonText = kelFuzzText(canon.get());
    KelFuzzRef again(kelFuzzObj(canonText));
    if (Tcl_ConvertToType(interp, again.get(), &Kel_TupleObjType) != TCL_OK) {
        kelFuzzFail(interp, "the canonical string does not parse: " + canonText);
    }
    KelFuzzRef canonAgain(Kel_TupleObjNew(Kel_TupleObjTuple(again.get())));
    if (canonText != kelFuzzText(canonAgain.get())) {
        kelFuzzFail(nullptr, "canonical string not stable: " + canonText + " then " +
                                 Tcl_GetString(canonAgain.get()));
    }
    Tcl_Obj *equal = kelFuzzMust(
        interp, {kelFuzzStr("::kel::tuple"), kelFuzzStr("equal"), obj.get(), again.get()});
    if (std::strcmp(Tcl_GetString(equal), "1") != 0) {
        kelFuzzFail(nullptr, "tuple not equal to its canonical string: " + canonText);
    }
    Tcl_DecrRefCount(equal);
    /* The degree is the heading's pair count and the get list's. */
    Tcl_Obj *degree =
        kelFuzzMust(interp, {kelFuzzStr("::kel::tuple"), kelFuzzStr("degree"), obj.get()});
    Tcl_Obj *heading =
        kelFuzzMust(interp, {kelFuzzStr("::kel::tuple"), kelFuzzStr("heading"), obj.get()});
    Tcl_Obj *get = kelFuzzMust(interp, {kelFuzzStr("::kel::tuple"), kelFuzzStr("get"), obj.get()});
    int n = -1, headingLength = -1, getLength = -1;
    if (Tcl_GetIntFromObj(nullptr, degree, &n) != TCL_OK ||
        Tcl_ListObjLength(nullptr, heading, &headingLength) != TCL_OK ||
        Tcl_ListObjLength(nullptr, get, &getLength) != TCL_OK || headingLength != 2 * n ||
        getLength != 2 * n) {
        kelFuzzFail(nullptr, "degree, heading and get disagree: " + canonText);
    }
    Tcl_DecrRefCount(degree);
    Tcl_DecrRefCount(heading);
    Tcl_DecrRefCount(get);
    Tcl_ResetResult(interp);
    return 0;
}
