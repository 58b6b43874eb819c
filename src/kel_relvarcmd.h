/*
 * kel_relvarcmd.h -- The ::kel::relvar command. Its command procedure,
 * relvarCmd, is declared in kel.h (Kel_Init registers it with the
 * interpreter's Kel_RelvarInfo as client data); the handlers of its 27
 * subcommands are private to kel_relvarcmd.cpp. Each handler receives the
 * interpreter, the full word array (objv[0] the command word, objv[1] the
 * subcommand word) and the registry, checks its own word count, and reports
 * its errors under {KEL relvar <subcommand> ...}.
 */
#ifndef KEL_RELVARCMD_H
#define KEL_RELVARCMD_H

#include "kel.h"

#endif /* KEL_RELVARCMD_H */
