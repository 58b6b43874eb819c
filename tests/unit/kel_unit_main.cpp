/*
 * kel_unit_main.cpp -- main of the GoogleTest unit binary: creates the
 * interpreter through Tcl's real library (not the stubs, which are not bound
 * yet), binds the stubs table, then runs every test.
 */
#undef USE_TCL_STUBS
#include <tcl.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "kel_unit.h"

int kelUnitBindStubs(Tcl_Interp *interp);

static Tcl_Interp *theInterp = nullptr;

Tcl_Interp *kelUnitInterp() {
    return theInterp;
}

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    Tcl_FindExecutable(argv[0]);
    theInterp = Tcl_CreateInterp();
    if (kelUnitBindStubs(theInterp) != TCL_OK) {
        std::fprintf(stderr, "kel_unit: cannot bind the Tcl stubs table: %s\n",
                     Tcl_GetStringResult(theInterp));
        return 2;
    }
    // Death tests fork; "threadsafe" re-executes the binary, which is safe
    // with the interpreter's state.
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    int status = RUN_ALL_TESTS();
    Tcl_DeleteInterp(theInterp);
    Tcl_Finalize();
    return status;
}
