/*
 * kel_unit_stubs.cpp -- Binds the stubs table for the unit binary. Compiled
 * with USE_TCL_STUBS like the library, so Tcl_InitStubs here fills the
 * tclStubsPtr that the library objects read.
 */
#include <tcl.h>

int kelUnitBindStubs(Tcl_Interp *interp) {
    return Tcl_InitStubs(interp, "8.6-", 0) != nullptr ? TCL_OK : TCL_ERROR;
}
