/*
 * kel_tuplecmd.h -- The ::kel::tuple command: its command procedure, which
 * Kel_Init registers; the handlers of its subcommands are private to
 * kel_tuplecmd.cpp.
 */
#ifndef KEL_TUPLECMD_H
#define KEL_TUPLECMD_H

#include <tcl.h>

/* ::kel::tuple subcommand ?arg ...?: dispatches to the subcommand's handler
 * (Tcl's lookup message for an unknown one). No client data. */
int tupleCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;

#endif /* KEL_TUPLECMD_H */
