/*
 * kel_nativeextend.h -- The native path of relation extend: the attribute
 * expressions compiled by kel_nativeexpr, the caller's frame checked by
 * kel_predicate, and each new value converted to its attribute's type as
 * the Tcl path converts the value of expr. Whatever cannot be judged for
 * certain (a value, a conversion that fails, a frame the checks refuse)
 * sends the whole call to the Tcl path, which then reports as before.
 */
#ifndef KEL_NATIVEEXTEND_H
#define KEL_NATIVEEXTEND_H

#include <tcl.h>

#include "kel_relation.h"

/* The relation extend of relation by tripleCount attributes (heading:
 * relation's attributes followed by the new ones, in triple order; the
 * triples are name, type, expr words) with tupleVarObj the tuple variable:
 * a new relation (refCount 0) with the tuple variable left as the Tcl
 * path leaves it, or null when the Tcl path must run (nothing changed then).
 * Borrows everything. Reports nothing. */
Kel_Relation *Kel_NativeExtend(Tcl_Interp *interp, Kel_Relation *relation,
                               Kel_TupleHeading *heading, Tcl_Obj *tupleVarObj,
                               Tcl_Obj *const triples[], int tripleCount) noexcept;

#endif /* KEL_NATIVEEXTEND_H */
