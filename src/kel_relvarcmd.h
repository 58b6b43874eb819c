/*
 * kel_relvarcmd.h -- The ::kel::relvar command: its command procedure,
 * which Kel_Init registers with the interpreter's Kel_RelvarRegistry as client
 * data; the handlers of its subcommands are private to kel_relvarcmd.cpp. Each handler receives the
 * interpreter, the full word array (objv[0] the command word, objv[1] the
 * subcommand word) and the registry, checks its own word count, and reports
 * its errors under {KEL relvar <subcommand> ...}.
 */
#ifndef KEL_RELVARCMD_H
#define KEL_RELVARCMD_H

#include <tcl.h>

/* ::kel::relvar subcommand ?arg ...?: dispatches to the subcommand's handler
 * with the registry (the client data) and sweeps detached relvars at the
 * end of an outermost call. */
int relvarCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;

#endif /* KEL_RELVARCMD_H */
