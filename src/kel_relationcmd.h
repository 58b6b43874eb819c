/*
 * kel_relationcmd.h -- The ::kel::relation command. Its command procedure,
 * relationCmd, is declared in kel.h (Kel_Init registers it); the handlers
 * of its subcommands are private to kel_relationcmd.cpp; the dict
 * conversions are kel_relationdict's.
 */
#ifndef KEL_RELATIONCMD_H
#define KEL_RELATIONCMD_H

#include <tcl.h>

#include "kel.h"

#endif /* KEL_RELATIONCMD_H */
