/*
 * kel.cpp -- The package entry point: binds the stubs table, creates the
 * ::kel namespace with its three exported commands and the relvar registry,
 * creates ::kel::format (for the prompt) and ::kel::store (durable
 * relvars), neither exported, so that "namespace import ::kel::*" brings
 * exactly the three, and provides the package.
 */
#include "kel.h"
#include "kel_fastpath.h"

#include "kel_format.h"
#include "kel_predicate.h"
#include "kel_relationcmd.h"
#include "kel_relvar.h"
#include "kel_relvarcmd.h"
#include "kel_store.h"
#include "kel_tuplecmd.h"

/* The three commands, each created and then exported, in this order (a
 * failing export leaves the commands made before it in place). */
static constexpr struct {
    const char *name;         /* fully qualified command name */
    const char *exportScript; /* exports it from ::kel */
    Tcl_ObjCmdProc *proc;     /* its command procedure */
} kelCommands[] = {
    {"::kel::tuple", "namespace eval ::kel namespace export tuple", tupleCmd},
    {"::kel::relation", "namespace eval ::kel namespace export relation", relationCmd},
    {"::kel::relvar", "namespace eval ::kel namespace export relvar", relvarCmd},
};

extern "C" int Kel_Init(Tcl_Interp *interp) noexcept {
    if (Tcl_InitStubs(interp, KEL_TCL_REQUIRE, 0) == nullptr) {
        return TCL_ERROR; /* Tcl left its message */
    }
    if (Kel_FastPathsInit(interp) != TCL_OK) return TCL_ERROR; /* a misspelt switch name */
    Kel_PredicateInit(interp);
    if (Tcl_Eval(interp, "namespace eval ::kel {}") != TCL_OK) return TCL_ERROR;
    for (const auto &command : kelCommands) {
        /* relvar's client data is the interpreter's relvar registry. */
        ClientData clientData =
            command.proc == relvarCmd ? Kel_RelvarNewInfo("kel", interp) : nullptr;
        Tcl_CreateObjCommand(interp, command.name, command.proc, clientData, nullptr);
        if (Tcl_Eval(interp, command.exportScript) != TCL_OK) return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "::kel::format", Kel_FormatObjCmd, nullptr, nullptr);
    /* The tests' control of the fast-path switches: undocumented, not exported. */
    Tcl_CreateObjCommand(interp, "::kel::_fastpaths", Kel_FastPathsCmd, nullptr, nullptr);
    if (Kel_StoreInit(interp) != TCL_OK) return TCL_ERROR; /* ::kel::store, not exported */
    Tcl_PkgProvideEx(interp, KEL_PACKAGE_NAME, KEL_PACKAGE_VERSION, nullptr);
    return TCL_OK;
}
