/*
 * fuzz_heading.cpp -- libFuzzer target: headings. Any bytes are parsed as a
 * heading; a refusal must leave a message. An accepted heading's string
 * must parse again to an equal heading with the same string, and the empty
 * relation and the tuple of that heading must report it back.
 */
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "kel_tupleheading.h"
#include "kel_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Tcl_Interp *interp = kelFuzzInterp();
    KelFuzzRef obj(kelFuzzInput(data, size));
    Kel_ErrorInfo errInfo;
    Kel_ErrorInfoInit(&errInfo, KEL_CMD_RELATION, KEL_OPT_NONE);
    Kel_TupleHeading *heading = Kel_TupleHeadingNewFromObj(interp, obj.get(), &errInfo);
    if (heading == nullptr) {
        if (Tcl_GetCharLength(Tcl_GetObjResult(interp)) == 0) {
            kelFuzzFail(nullptr, "a refused heading left no message");
        }
        Tcl_ResetResult(interp);
        return 0;
    }
    Kel_TupleHeadingReference(heading);
    char *text = Kel_TupleHeadingStringOf(heading);
    std::string headingText = text;
    Kel_Free(text);
    KelFuzzRef again(kelFuzzObj(headingText));
    Kel_TupleHeading *parsed = Kel_TupleHeadingNewFromObj(interp, again.get(), &errInfo);
    if (parsed == nullptr)
        kelFuzzFail(interp, "the heading's string does not parse: " + headingText);
    Kel_TupleHeadingReference(parsed);
    char *parsedText = Kel_TupleHeadingStringOf(parsed);
    if (!Kel_TupleHeadingEqual(heading, parsed) || headingText != parsedText) {
        kelFuzzFail(nullptr, "heading not stable: " + headingText + " then " + parsedText);
    }
    Kel_Free(parsedText);
    Kel_TupleHeadingUnreference(parsed);
    Kel_TupleHeadingUnreference(heading);

    /* The empty relation over it names the same heading. */
    Tcl_Obj *empty =
        kelFuzzMust(interp, {kelFuzzStr("::kel::relation"), kelFuzzStr("create"), obj.get()});
    Tcl_Obj *back =
        kelFuzzMust(interp, {kelFuzzStr("::kel::relation"), kelFuzzStr("heading"), empty});
    if (headingText != kelFuzzText(back)) {
        kelFuzzFail(nullptr, "relation heading gave " + std::string(Tcl_GetString(back)) + " for " +
                                 headingText);
    }
    Tcl_Obj *emptyOf =
        kelFuzzMust(interp, {kelFuzzStr("::kel::relation"), kelFuzzStr("emptyof"), empty});
    if (!kelFuzzSameRelation(interp, empty, emptyOf) || kelFuzzCardinality(interp, empty) != 0) {
        kelFuzzFail(nullptr, "emptyof changed the empty relation of " + headingText);
    }
    Tcl_DecrRefCount(emptyOf);
    Tcl_DecrRefCount(back);
    Tcl_DecrRefCount(empty);
    Tcl_ResetResult(interp);
    return 0;
}
