/*
 * kel_predicate.h -- When the per-tuple expression of restrict,
 * restrictwith, update and relvar delete may run natively
 * (kel_nativeexpr), and the native walk over a relation.
 *
 * The Tcl path of those commands sets variables in the caller's frame per
 * tuple, evaluates the expression (reading them, and for the tuple form
 * running "tuple extract") and unsets the variables at the end. The native
 * path gives the same results and leaves the frame in the same state only
 * when nothing could observe the difference, so before it runs this module
 * checks that every variable concerned is absent or a scalar without
 * traces (not an array), that no limit or cancellation is pending, and, for the
 * tuple form, that "tuple" resolves to kel's own untraced command with no
 * interpreter trace active and room below the nesting limit. Whatever it
 * cannot prove sends the caller to its Tcl path, from the start.
 *
 * The fast-path switch nativePredicates at 0 forces the Tcl path (for the
 * tests that compare both).
 */
#ifndef KEL_PREDICATE_H
#define KEL_PREDICATE_H

#include <tcl.h>

#include <cstdint>
#include <type_traits>

#include "kel_nativeexpr.h"
#include "kel_relation.h"
#include "kel_tclcompat.h"
#include "kel_vector.h"

/* A predicate prepared for one call. It is allocated (not kept on the C
 * stack, which handlers that run scripts keep while scripts recurse). */
struct Kel_Predicate {
    Kel_NativeExpr expr;       /* the compiled expression */
    Kel_TupleHeading *heading; /* heading it was compiled for (borrowed) */
    Tcl_Obj *tupleVarObj;      /* the tuple variable's name, or null (borrowed) */
    uint64_t existing;         /* attribute form: bit a set when attribute a's variable exists */
    uint64_t valued;           /* while checking: bit a (63: a >= 63; 0: the tuple or relation
                                  variable) set when that variable held a value */
    int group;                 /* 1: a group expression, tupleVarObj the relation variable */
    const char *why;           /* while checking: the reason the last check would give */
    int tupleVarExists;        /* tuple form: 1 when the tuple variable exists */
};
static_assert(std::is_trivially_destructible_v<Kel_Predicate>);

/* Records the command procedures of Tcl's introspection commands that the
 * frame checks call (trace, info exists, namespace origin), as they are
 * when kel is loaded; Kel_Init calls it. */
void Kel_PredicateInit(Tcl_Interp *interp) noexcept;
/* Compiles exprObj over heading (attribute form when tupleVarObj is null,
 * else the tuple-variable form) and checks the caller's frame. Returns a
 * new predicate when the native path may run (Kel_PredicateDelete frees
 * it), or null when the caller must take its Tcl path. heading and
 * tupleVarObj are borrowed and must outlive the predicate. Reports
 * nothing and touches no variable. */
Kel_Predicate *Kel_PredicateNew(Tcl_Interp *interp, Kel_TupleHeading *heading, Tcl_Obj *exprObj,
                                Tcl_Obj *tupleVarObj) noexcept;
/* As Kel_PredicateNew for an expression of summarize (see
 * Kel_NativeExprCompileGroup) over relations of heading held in the
 * variable relVarObj. */
Kel_Predicate *Kel_PredicateNewGroup(Tcl_Interp *interp, Kel_TupleHeading *heading,
                                     Tcl_Obj *exprObj, Tcl_Obj *relVarObj) noexcept;
/* As Kel_PredicateNew (group 0) or Kel_PredicateNewGroup (group 1), and
 * when the result is null, *whyPtr a static text saying why the call
 * would take the Tcl path. */
Kel_Predicate *Kel_PredicateExplain(Tcl_Interp *interp, Kel_TupleHeading *heading, Tcl_Obj *exprObj,
                                    Tcl_Obj *varObj, int group, const char **whyPtr) noexcept;
/* The frame checks again (after a script may have changed the frame):
 * 1 when the native path may go on. */
[[nodiscard]] int Kel_PredicateStillValid(Tcl_Interp *interp, Kel_Predicate *pred) noexcept;
/* The truth of the predicate for one tuple: KEL_NATIVE_TRUE, _FALSE or
 * _UNKNOWN (kel_nativeexpr). */
int Kel_PredicateEval(const Kel_Predicate *pred, Kel_Tuple *tuple) noexcept;
/* Offsets of relation's tuples (in order) for which the predicate holds, as
 * a new vector the caller owns; null when some tuple's truth is unknown. */
Kel_IntVector *Kel_PredicateSelect(const Kel_Predicate *pred, Kel_Relation *relation) noexcept;
/* New relation (refCount 0) of relation's tuples, in order, for which the
 * predicate holds; null when some tuple's truth is unknown. */
Kel_Relation *Kel_PredicateFilter(const Kel_Predicate *pred, Kel_Relation *relation) noexcept;
/* Unsets what the Tcl path's final unset would remove: the variables the
 * check found existing (the attribute variables, or the tuple variable). */
void Kel_PredicateUnsetVars(Tcl_Interp *interp, const Kel_Predicate *pred) noexcept;
/* Frees the predicate; null does nothing. */
void Kel_PredicateDelete(Kel_Predicate *pred) noexcept;

#endif /* KEL_PREDICATE_H */
