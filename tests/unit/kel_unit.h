/*
 * kel_unit.h -- Shared fixture of the GoogleTest units: one interpreter,
 * created by the harness's main before any test runs, with the stubs table
 * bound so that the library objects (compiled with USE_TCL_STUBS) work.
 */
#ifndef KEL_UNIT_H
#define KEL_UNIT_H

#include <gtest/gtest.h>
#include <tcl.h>

#include <string>

#include "kel.h"
#include "kel_relvar.h"
#include "kel_tupleheading.h"

/* The harness's interpreter; lives for the whole run. */
Tcl_Interp *kelUnitInterp();

/* Helpers for tests: a new object with refCount 0 from a C string, and the
 * interpreter result / errorCode as std::string. */
inline Tcl_Obj *kelUnitObj(const char *s) {
    return Tcl_NewStringObj(s, -1);
}
inline std::string kelUnitResult() {
    return Tcl_GetStringResult(kelUnitInterp());
}
/* The -errorcode of the interpreter's return options (what ::errorCode
 * shows once the error reaches a script; C calls do not set the variable). */
inline Tcl_Obj *kelUnitErrorCodeObj() {
    Tcl_Interp *interp = kelUnitInterp();
    Tcl_Obj *options = Tcl_GetReturnOptions(interp, TCL_ERROR);
    Tcl_IncrRefCount(options);
    Tcl_Obj *key = Tcl_NewStringObj("-errorcode", -1);
    Tcl_IncrRefCount(key);
    Tcl_Obj *codeObj = nullptr;
    Tcl_DictObjGet(nullptr, options, key, &codeObj);
    Tcl_Obj *result = codeObj ? Tcl_DuplicateObj(codeObj) : Tcl_NewObj();
    Tcl_DecrRefCount(key);
    Tcl_DecrRefCount(options);
    return result; /* refCount 0 */
}
inline std::string kelUnitErrorCode() {
    Tcl_Obj *codeObj = kelUnitErrorCodeObj();
    Tcl_IncrRefCount(codeObj);
    std::string text = Tcl_GetString(codeObj);
    Tcl_DecrRefCount(codeObj);
    return text;
}

/* Parses a heading from its text (refCount 0: the test, or a tuple or
 * relation it hands the heading to, owns it); a parse failure fails the
 * calling test and returns null. */
inline Kel_TupleHeading *kelUnitHeading(const char *text) {
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_UNKNOWN, KEL_OPT_NONE);
    Tcl_Obj *obj = kelUnitObj(text);
    Tcl_IncrRefCount(obj);
    Kel_TupleHeading *h = Kel_TupleHeadingNewFromObj(kelUnitInterp(), obj, &info);
    Tcl_DecrRefCount(obj);
    EXPECT_NE(h, nullptr) << text << ": " << kelUnitResult();
    return h;
}

/* A fixture with an interpreter of its own that has the package loaded
 * (Kel_Init) and its relvar registry at hand; deleted with everything in
 * it after each test. */
class KelInterpTest : public ::testing::Test {
protected:
    void SetUp() override {
        interp = Tcl_CreateInterp();
        ASSERT_EQ(Kel_Init(interp), TCL_OK);
        info = static_cast<Kel_RelvarRegistry *>(Tcl_GetAssocData(interp, "kel", nullptr));
        ASSERT_NE(info, nullptr);
    }
    void TearDown() override { Tcl_DeleteInterp(interp); }
    int eval(const char *script) { return Tcl_Eval(interp, script); }
    /* The result of a script that must succeed. */
    std::string value(const char *script) {
        EXPECT_EQ(eval(script), TCL_OK) << Tcl_GetStringResult(interp);
        return Tcl_GetStringResult(interp);
    }

    Tcl_Interp *interp = nullptr;
    Kel_RelvarRegistry *info = nullptr;
};

#endif /* KEL_UNIT_H */
