/*
 * kel_relationcmd.h -- The ::kel::relation command. Its command procedure,
 * relationCmd, is declared in kel.h (Kel_Init registers it); the handlers
 * of its 50 subcommands are private to kel_relationcmd.cpp except
 * Kel_TagCmd, which is public so that other command layers may tag a
 * relation with the same option syntax, and the dict conversions of
 * kel_relationdict.h.
 */
#ifndef KEL_RELATIONCMD_H
#define KEL_RELATIONCMD_H

#include <tcl.h>

#include "kel.h"

/* relation tag relation attrName ?-ascending | -descending sort-attr-list?
 *     ?-within attr-list?
 * objv[0] and objv[1] are the command and subcommand words. Sets the
 * interpreter result to a new Relation object (refCount 0) holding the
 * relation with an int attribute attrName numbering its tuples (from 0, in
 * the given order, restarting per combination of the -within values).
 * Arguments are borrowed and never changed. Fails with TCL_ERROR: Tcl's
 * wrong-args message (an option word without its list), Tcl's lookup
 * message (unknown option), "DUPLICATE_OPTION", "BAD_RANK_TYPE" (a Tuple or
 * Relation sort attribute), "UNKNOWN_ATTR", "DUPLICATE_ATTR" or the
 * operator's "-within" error, under {KEL relation tag ...}. */
int Kel_TagCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;

#endif /* KEL_RELATIONCMD_H */
