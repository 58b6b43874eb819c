/*
 * kel_tuplecmd.h -- The ::kel::tuple command. Its command procedure,
 * tupleCmd, is declared in kel.h (Kel_Init registers it); the handlers of
 * its subcommands are private to kel_tuplecmd.cpp.
 */
#ifndef KEL_TUPLECMD_H
#define KEL_TUPLECMD_H

#include "kel.h"

#endif /* KEL_TUPLECMD_H */
