/*
 * kel.cpp -- The package entry point: binds the stubs table, creates the
 * ::kel namespace with its three exported commands and the relvar registry,
 * and provides the package.
 */
#include "kel.h"

#include "kel_utils.h"

extern "C" int Kel_Init(Tcl_Interp *interp) noexcept {
    if (Tcl_InitStubs(interp, "8.4", 0) == nullptr) {
        return TCL_ERROR; /* Tcl left its message */
    }

    Tcl_DString cmdName;
    Tcl_DStringInit(&cmdName);
    Kel_OnExit freeName([&cmdName] { Tcl_DStringFree(&cmdName); });
    Tcl_DStringAppend(&cmdName, "::", -1);
    Tcl_DStringAppend(&cmdName, "kel", -1);

    if (Tcl_Eval(interp, "namespace eval ::kel {}") != TCL_OK) return TCL_ERROR;

    Tcl_DStringAppend(&cmdName, "::", -1);
    int prefixLength = Tcl_DStringLength(&cmdName);

    Tcl_DStringAppend(&cmdName, "tuple", -1);
    Tcl_CreateObjCommand(interp, Tcl_DStringValue(&cmdName), tupleCmd, nullptr, nullptr);
    if (Tcl_Eval(interp, "namespace eval ::kel namespace export tuple") != TCL_OK) return TCL_ERROR;

    Tcl_DStringSetLength(&cmdName, prefixLength);
    Tcl_DStringAppend(&cmdName, "relation", -1);
    Tcl_CreateObjCommand(interp, Tcl_DStringValue(&cmdName), relationCmd, nullptr, nullptr);
    if (Tcl_Eval(interp, "namespace eval ::kel namespace export relation") != TCL_OK)
        return TCL_ERROR;

    Tcl_DStringSetLength(&cmdName, prefixLength);
    Tcl_DStringAppend(&cmdName, "relvar", -1);
    Kel_RelvarInfo *registry = Kel_RelvarNewInfo("kel", interp);
    Tcl_CreateObjCommand(interp, Tcl_DStringValue(&cmdName), relvarCmd, registry, nullptr);
    if (Tcl_Eval(interp, "namespace eval ::kel namespace export relvar") != TCL_OK)
        return TCL_ERROR;

    Tcl_PkgProvideEx(interp, KEL_PACKAGE_NAME, KEL_PACKAGE_VERSION, nullptr);
    return TCL_OK;
}
