/*
 * kel.h -- The package entry point and the package's name and version.
 */
#ifndef KEL_H
#define KEL_H

#include <tcl.h>

#include "kel_version.h" /* generated: KEL_PACKAGE_VERSION, KEL_TCL_REQUIRE */

/* The package entry point: the only exported symbol. */
extern "C" __attribute__((visibility("default"))) int Kel_Init(Tcl_Interp *interp) noexcept;

#endif /* KEL_H */
