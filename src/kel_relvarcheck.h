/*
 * kel_relvarcheck.h -- Referential constraints judged by what changed: at
 * the end of a transaction, an association, partition or correlation is
 * decided from the tuples its relvars gained and lost since the outermost
 * transaction began, in time proportional to that change.
 *
 * The decision rests on the constraint having held when the outermost
 * transaction began (constraints are made outside transactions and checked
 * at every end; a suspect one is never judged here). Only the keys that the
 * change touches can then offend: the referred-to tuples gained or lost,
 * and the keys of referring tuples gained or lost. Each such key is looked
 * up in the referred-to relvar's identifier index and counted in a key
 * index of each referring relvar.
 */
#ifndef KEL_RELVARCHECK_H
#define KEL_RELVARCHECK_H

#include "kel_relvar.h"
#include "kel_relvarconstraint.h"

/* Decides the referential constraint from the changes of its relvars:
 * 1 when it holds, 0 when it does not, -1 when this cannot tell (a
 * suspect constraint, a procedural one): the caller then evaluates it in
 * full. No text is produced: a failing constraint's message is the
 * full evaluation's. Runs no script. */
int Kel_ConstraintCheckChanges(Kel_Constraint *constraint) noexcept;

#endif
