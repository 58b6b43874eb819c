/*
 * kel_relationtext.h -- The fast paths of the relation string form for
 * headings of scalar types: an in-place scanner of "{heading} {body}" that
 * builds the tuples straight from the text, and a one-pass generator.
 *
 * Both give exactly what the general path (kel_relationobj.h) gives. The
 * scanner takes only texts it can prove it reads as Tcl's list parser
 * does, and gives up on anything else (a backslash, a quoted element, a
 * nested type, any error), so that the general path parses the text again
 * and reports its error exactly as it always has.
 */
#ifndef KEL_RELATIONTEXT_H
#define KEL_RELATIONTEXT_H

#include <tcl.h>

#include "kel_relation.h"

/* A new relation (refCount 0) parsed from text[0, length), or null when the
 * scanner cannot prove the text well formed; nothing is reported and
 * nothing is left behind then. */
Kel_Relation *Kel_RelationTextScan(const char *text, int length) noexcept;

/* The full canonical string of relation, NUL-terminated, in a block from
 * Tcl's allocator, as Kel_RelationStringOf makes it; or null when a nested
 * attribute leaves it to the general generator. */
char *Kel_RelationTextGenerate(const Kel_Relation *relation, Tcl_Size *lengthPtr) noexcept;

#endif /* KEL_RELATIONTEXT_H */
