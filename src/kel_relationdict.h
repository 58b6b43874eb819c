/*
 * kel_relationdict.h -- Relation values to and from Tcl dicts: the
 * handlers of "relation dict", "relation fromdict" and "relation
 * fromdicts", which the relation command's dispatch table lists.
 *
 * objv[0] and objv[1] are the command and subcommand words. Arguments are
 * borrowed and never changed; each handler sets the interpreter result to
 * a new object (refCount 0) or fails with TCL_ERROR under
 * {KEL relation <subcommand> CODE parameter}.
 */
#ifndef KEL_RELATIONDICT_H
#define KEL_RELATIONDICT_H

#include <tcl.h>

/* relation dict relationValue keyAttrs ?valueAttrs?
 * A dict with one entry per tuple, in tuple order. The key is the value of
 * the one attribute in keyAttrs, or the list of the values of several. The
 * value is the name-value list of the attributes not in keyAttrs, or, with
 * valueAttrs, the value of its one attribute or the name-value list of its
 * several. Errors: Tcl's list error, "IDENTIFIER_FORMAT" (keyAttrs empty),
 * "UNKNOWN_ATTR", "DUPLICATE_ATTR", "NOT_AN_IDENTIFIER" (two tuples with one
 * key; the parameter is keyAttrs). Linear in the cardinality. */
int Kel_RelationDictCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;

/* relation fromdict heading dict keyAttrs ?valueAttrs?
 * The reverse of relation dict: one tuple per dict entry, in dict order,
 * its keyAttrs from the key (a list of as many values when keyAttrs names
 * several) and the other attributes from the entry's value (a name-value
 * list, or the value of valueAttrs' one attribute). Errors: those of
 * relation create, under "fromdict", with the name-value list built from an
 * entry; "WRONG_NUM_ATTRS" (a key of the wrong length, or keyAttrs and
 * valueAttrs not naming the whole heading). */
int Kel_RelationFromdictCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;

/* relation fromdicts heading dictList
 * A relation holding one tuple per name-value list of dictList, as relation
 * create heading {*}dictList, with its errors under "fromdicts". */
int Kel_RelationFromdictsCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;

#endif /* KEL_RELATIONDICT_H */
