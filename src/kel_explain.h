/*
 * kel_explain.h -- "relation explain": which path a per-tuple expression
 * takes, and why not the native one. The handler is listed in the relation
 * command's dispatch table; objv[0] and objv[1] are the command and
 * subcommand words.
 */
#ifndef KEL_EXPLAIN_H
#define KEL_EXPLAIN_H

#include <tcl.h>

/* relation explain relationValue ?-tuple|-extend|-group varName? expr
 * The path a call with expr over relationValue would take if made now from
 * the caller's frame: the list {path native} or {path tcl reason text}.
 * Without an option, the attribute form of restrictwith; -tuple varName,
 * the tuple-variable form of restrict, relation update, relvar delete and
 * relvar update; -extend varName, an attribute expression of relation
 * extend; -group varName, an attribute expression of summarize and
 * summarizeby with varName holding the group. The tuples' values are
 * judged too (but for -group, and but for their conversion to the new
 * attribute's type for -extend): one that the native path cannot judge
 * gives tcl. Runs nothing through Tcl and changes no variable. Errors:
 * the usage, Tcl's "bad option" for another option word, the relation's
 * parse errors. Linear in the cardinality. */
int Kel_RelationExplainCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;

#endif /* KEL_EXPLAIN_H */
