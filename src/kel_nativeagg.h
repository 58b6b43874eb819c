/*
 * kel_nativeagg.h -- The native path of summarize and summarizeby: each
 * attribute expression compiled as a group expression (kel_nativeexpr),
 * whose aggregates (count by relation cardinality; sum, min and max of one
 * attribute by tcl::mathop::+ and tcl::mathfunc::min / max over relation
 * list) are computed in one pass over each group, with Tcl's own results.
 * Anything else, or any group whose values cannot be judged for certain,
 * sends the whole call to the scripts' path.
 */
#ifndef KEL_NATIVEAGG_H
#define KEL_NATIVEAGG_H

#include <tcl.h>

#include "kel_relation.h"
#include "kel_vector.h"

/* The result of summarize over relation grouped as summarize's script
 * path groups it: per tuple k of per, the tuples of relation at positions
 * matches[starts[k] .. starts[k + 1]) in that order, the relation variable
 * varNameObj, the triples (name, type, expr words) whose attributes follow
 * per's in heading. A new relation (refCount 0) with the variable left as
 * the script path leaves it, or null when that path must run (nothing
 * changed then). Borrows everything. Reports nothing. */
Kel_Relation *Kel_NativeSummarize(Tcl_Interp *interp, Kel_Relation *relation, Kel_Relation *per,
                                  Kel_TupleHeading *heading, const Kel_IntVector *starts,
                                  const Kel_IntVector *matches, Tcl_Obj *varNameObj,
                                  Tcl_Obj *const triples[], int tripleCount) noexcept;

#endif /* KEL_NATIVEAGG_H */
