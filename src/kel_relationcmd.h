/*
 * kel_relationcmd.h -- The ::kel::relation command: its command procedure,
 * which Kel_Init registers; the handlers of its subcommands are private to
 * kel_relationcmd.cpp, but for the dict conversions of kel_relationdict.
 */
#ifndef KEL_RELATIONCMD_H
#define KEL_RELATIONCMD_H

#include <tcl.h>

/* ::kel::relation subcommand ?arg ...?: dispatches to the subcommand's
 * handler (Tcl's lookup message for an unknown one). No client data. */
int relationCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                Tcl_Obj *const objv[]) noexcept;

#endif /* KEL_RELATIONCMD_H */
