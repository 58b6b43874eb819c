/*
 * kel_relvarobj.h -- Relation variables in the interpreter: name resolution
 * and lookup, creation and deletion with the linked Tcl variable, copy on
 * share, and the value operations that parse script arguments and run
 * traces. Every operation here reports its own errors (command word
 * "relvar").
 */
#ifndef KEL_RELVAROBJ_H
#define KEL_RELVAROBJ_H

#include <tcl.h>

#include "kel_relvar.h"
#include "kel_utils.h"

/* ---------------------------------------------------------------------
 * Names
 * --------------------------------------------------------------------- */

/* Appends to dstring (initialised by the caller) the fully qualified form of
 * a relvar or constraint name: name itself when it begins with "::";
 * otherwise the qualifiers of the current namespace, "::" and name (so at
 * global level and one level below it "::name", in ::a::b "::a::name").
 * Returns 1 when a non-empty prefix was used. Leaves the interpreter result
 * alone. */
int Kel_RelvarResolveName(Tcl_Interp *interp, const char *name, Tcl_DString *dstring) noexcept;

/* The relvar that name denotes: exact when fully qualified, else resolved,
 * then "::name" as a fallback. Puts the relvar's relation back into its
 * object when a script converted it. Null after reporting "UNKNOWN_NAME"
 * (relvar NONE, the name as written). A relvar whose deletion is running its
 * unset traces is not found. */
Kel_Relvar *Kel_RelvarObjFindRelvar(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                    const char *name) noexcept;

/* The entry of table (relvars or constraints) that name denotes: exact
 * when fully qualified, else resolved in the current namespace, then
 * "::name"; null when none. */
void *lookupResolved(Tcl_Interp *interp, Tcl_HashTable *table, const char *name) noexcept;

/* The trace on every relvar's variable (client data: the relvar). A write
 * by any other means than kel puts relObj back and fails with "relvar may
 * only be modified using \"::kel::relvar\" command"; an unset re-creates
 * the variable with its trace (not while the interpreter is being deleted
 * or the relvar is being unset). */
char *Kel_RelvarVarTraceProc(ClientData clientData, Tcl_Interp *interp, const char *name1,
                             const char *name2, int flags) noexcept;

/* Stores relvar->relObj into the relvar's variable and, when not yet there,
 * puts kel's write and unset trace on it (relvar->linked becomes 1). flags
 * are added to the store's (TCL_LEAVE_ERR_MSG to report). TCL_OK or
 * TCL_ERROR (Tcl's message when asked for). */
[[nodiscard]] int Kel_RelvarLinkVar(Tcl_Interp *interp, Kel_Relvar *relvar, int flags) noexcept;

/* The relvars whose namespace was deleted while something referred to them
 * (a constraint, an open transaction, a running relvar subcommand): each
 * gets its variable back when its namespace exists again, and goes as by
 * relvar unset (unset traces run) when its namespace is still gone and
 * nothing refers to it any more. Called at the end of an outermost
 * ::kel::relvar call, when no relvar subcommand holds a relvar. */
void Kel_RelvarObjSweepDetached(Tcl_Interp *interp, Kel_RelvarRegistry *registry) noexcept;

/* Takes kel's trace off the relvar's variable (relvar->linked becomes 0);
 * the variable itself stays. Nothing when the relvar is not linked. */
void Kel_RelvarUnlinkVar(Tcl_Interp *interp, Kel_Relvar *relvar) noexcept;

/* ---------------------------------------------------------------------
 * Lifecycle
 * --------------------------------------------------------------------- */

/* relvar create: creates the relvar named name (resolved) over heading with
 * idCount >= 1 identifiers, idObjv[i] each a list of attribute names, links
 * the variable of its fully qualified name and sets the interpreter result
 * to the new (empty) value. The heading is adopted: on success the relvar
 * holds it, on failure it is released (deleted when nobody else holds it).
 * errorInfo is the caller's record (relvar create). TCL_OK, or TCL_ERROR
 * with nothing left behind. */
[[nodiscard]] int Kel_RelvarObjCreate(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                      const char *name, Kel_TupleHeading *heading, int idCount,
                                      Tcl_Obj *const idObjv[], Kel_ErrorInfo *errorInfo) noexcept;

/* relvar unset, one name: deletes the relvar (its unset traces run first),
 * removes the variable and resets the interpreter result. TCL_ERROR with
 * "BAD_TRANS_OP" inside a transaction, "UNKNOWN_NAME", or
 * "CONSTRAINTS_PRESENT" when constraints mention it. */
[[nodiscard]] int Kel_RelvarObjDelete(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                      Tcl_Obj *nameObj) noexcept;

/* Makes relvar->relObj safe to change in place: when a script holds another
 * reference to the object, the relvar (and its variable) moves to a new
 * object; when someone else holds the relation (a command walking it), the
 * relvar moves to a copy of it. Re-creates the variable if a script unset
 * it. TCL_OK, or TCL_ERROR with Tcl's message when the variable cannot be
 * set. Call right after finding the relvar, before Kel_RelvarStartCommand. */
[[nodiscard]] int Kel_RelvarObjCopyOnShared(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                            Kel_Relvar *relvar) noexcept;

/* ---------------------------------------------------------------------
 * Value operations with the interpreter (inside the bracket)
 * --------------------------------------------------------------------- */

/* Parses nameValueList against the relvar's heading, runs the insert
 * traces, checks the heading and inserts. Returns the inserted tuple (as
 * the traces left it) with one reference for the caller, and in
 * *tupleObjOut the tuple object it came from, with one reference for the
 * caller, or null when no object was made (no insert trace ran: a list in
 * the heading's order is read straight into a tuple); in *orderMapOut the
 * map from the relvar heading to the tuple's heading (null when the orders
 * agree; the caller frees it with Kel_IntVectorDelete), and in *hashOut its
 * Kel_TupleHash (for the caller's result relation). Null after reporting
 * the error (errorInfo: command relvar, the subcommand's option); nothing
 * inserted. */
Kel_Tuple *Kel_RelvarObjInsertTuple(Tcl_Interp *interp, Kel_Relvar *relvar, Tcl_Obj *nameValueList,
                                    Tcl_Obj **tupleObjOut, Kel_IntVector **orderMapOut,
                                    unsigned int *hashOut, Kel_ErrorInfo *errorInfo) noexcept;

/* Replaces the tuple at position by the tuple in newTupleObj (after the
 * update traces) and adds the stored tuple to updatedRelation (the caller's
 * relation of updated tuples, over the relvar's heading). TCL_OK; or
 * TCL_ERROR reported ("HEADING_NOT_EQUAL", "DUPLICATE_TUPLE",
 * "IDENTITY_CONSTRAINT", a conversion or trace error) with the old tuple
 * still in place and indexed. newTupleObj is only read. */
[[nodiscard]] int Kel_RelvarObjUpdateTuple(Tcl_Interp *interp, Kel_Relvar *relvar, int position,
                                           Tcl_Obj *newTupleObj, Kel_Relation *updatedRelation,
                                           Kel_ErrorInfo *errorInfo) noexcept;

/* Evaluates script (the caller has set the tuple variable) in the current
 * frame and applies its result with Kel_RelvarObjUpdateTuple on TCL_OK,
 * TCL_RETURN and TCL_CONTINUE. Returns TCL_ERROR (the error trace naming
 * "in ::kel::relvar <option>"), the update's code, or any other code of the
 * script unchanged (TCL_BREAK: the tuple is not changed). */
int Kel_RelvarObjUpdateScript(Tcl_Interp *interp, Kel_Relvar *relvar, int position, Tcl_Obj *script,
                              Kel_Relation *updatedRelation, Kel_ErrorInfo *errorInfo) noexcept;

/* Builds a key tuple over the relvar's heading from objc words (name value
 * ...): only the named attributes have values. Returns it with refCount 0
 * (the caller frees it with Kel_TupleDelete) and the identifier those
 * attributes form in *idNumOut (when not null); null after reporting
 * "BAD_PAIRS_LIST", "UNKNOWN_ATTR", a value error, or "NOT_AN_IDENTIFIER"
 * ("during identifier construction operation"). */
Kel_Tuple *Kel_RelvarObjKeyTuple(Tcl_Interp *interp, Kel_Relvar *relvar, int objc,
                                 Tcl_Obj *const objv[], int *idNumOut,
                                 Kel_ErrorInfo *errorInfo) noexcept;

#endif
