/*
 * kel_relvartrace.h -- Relvar traces: the trace records and lists, the
 * variable traces of a relvar (insert, update, delete, set, unset) with
 * their runners and suspension, and the transaction traces. The operations
 * with an interpreter report their own errors (command word "relvar").
 */
#ifndef KEL_RELVARTRACE_H
#define KEL_RELVARTRACE_H

#include <tcl.h>

#include <type_traits>

#include "kel_relvar.h"

/* Trace flags: the operations of variable traces, the flag of transaction
 * traces, and the relvar traceFlags value while a suspend script runs. */
enum Kel_TraceFlag : int {
    KEL_TRACE_DELETE = 1,
    KEL_TRACE_INSERT = 2,
    KEL_TRACE_SET = 4,
    KEL_TRACE_UNSET = 8,
    KEL_TRACE_UPDATE = 16,
    KEL_TRACE_TRANSACTION = 32,
    KEL_TRACE_SUSPENDED = 64,
};

/* One registered trace; lists are singly linked, newest first. */
struct Kel_RelvarTrace {
    Kel_RelvarTrace *next; /* next (older) trace of the list */
    int flags;             /* OR of Kel_TraceFlag operations, or KEL_TRACE_TRANSACTION */
    Tcl_Obj *command;      /* command prefix (a list), one reference held */
};
static_assert(std::is_trivially_destructible_v<Kel_RelvarTrace>);

/* Puts a new trace at the head of the list *list (a relvar's traces or the
 * registry's transaction traces); takes one reference to command. */
void Kel_RelvarTraceListAdd(Kel_RelvarTrace **list, int flags, Tcl_Obj *command) noexcept;

/* Unlinks and frees every trace of *list whose flags equal flags exactly and
 * whose command string equals command's (byte comparison); returns how many
 * were removed. */
int Kel_RelvarTraceListRemove(Kel_RelvarTrace **list, int flags, Tcl_Obj *command) noexcept;

/* Frees a whole trace list (releasing each command). For relvar and registry
 * teardown; null does nothing. */
void Kel_RelvarTraceListFree(Kel_RelvarTrace *head) noexcept;

/* ---- variable traces ---- */

/* relvar trace add|remove variable relvar ops cmdPrefix: opsList is a list
 * of operation words (delete insert set unset update, unique abbreviations);
 * removal matches exactly the same set of operations and the same command
 * string. TCL_OK with an empty result (also when nothing was removed);
 * TCL_ERROR on a bad operation list. Borrows the arguments. */
[[nodiscard]] int Kel_RelvarObjTraceVarAdd(Tcl_Interp *interp, Kel_Relvar *relvar, Tcl_Obj *opsList,
                                           Tcl_Obj *command) noexcept;
[[nodiscard]] int Kel_RelvarObjTraceVarRemove(Tcl_Interp *interp, Kel_Relvar *relvar,
                                              Tcl_Obj *opsList, Tcl_Obj *command) noexcept;

/* relvar trace info variable relvar: TCL_OK with the list of {ops command}
 * pairs, newest first. */
[[nodiscard]] int Kel_RelvarObjTraceVarInfo(Tcl_Interp *interp, Kel_Relvar *relvar) noexcept;

/* relvar trace suspend variable relvar script: evaluates script in the
 * current frame with the relvar's insert, update, set and delete traces
 * suspended and returns its completion code (an error gets the line "in
 * ::kel::relvar trace suspend variable" in its trace). The record is held
 * across the script, which may unset the relvar: the suspension then ends
 * without touching it. Suspensions nest. */
[[nodiscard]] int Kel_RelvarObjTraceVarSuspend(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                               Kel_Relvar *relvar, Tcl_Obj *script) noexcept;

/* The runners for the modifying operations. Each does nothing when the relvar
 * has no traces or its traces are already running or suspended (traceFlags
 * not 0). Trace commands run in the current call frame, newest first, each
 * receiving the value the previous one returned. */

/* Insert traces for one tuple object about to be inserted. Returns the tuple
 * object to insert (converted to a tuple) holding one reference for the
 * caller (tupleObj itself, with one more reference, when no trace ran), or
 * nullptr after an error left in the interpreter result. */
Tcl_Obj *Kel_RelvarObjExecInsertTraces(Tcl_Interp *interp, Kel_Relvar *relvar,
                                       Tcl_Obj *tupleObj) noexcept;

/* Update traces for one tuple: oldTupleObj the stored tuple, newTupleObj its
 * replacement. Returns the replacement to store, one reference for the
 * caller (newTupleObj itself when no trace ran), or nullptr after an error. */
Tcl_Obj *Kel_RelvarObjExecUpdateTraces(Tcl_Interp *interp, Kel_Relvar *relvar, Tcl_Obj *oldTupleObj,
                                       Tcl_Obj *newTupleObj) noexcept;

/* Delete traces for one tuple about to be deleted; results are ignored.
 * TCL_OK, or TCL_ERROR with the trace's error as result. */
[[nodiscard]] int Kel_RelvarObjExecDeleteTraces(Tcl_Interp *interp, Kel_Relvar *relvar,
                                                Tcl_Obj *tupleObj) noexcept;

/* Set traces for a new whole value. Returns the relation object to install,
 * holding one reference for the caller (relationObj itself when no trace
 * ran), or nullptr after an error has been reported: a trace error, a result
 * that is not a relation, or "HEADING_NOT_EQUAL" through errorInfo when the
 * result's heading differs from the relvar's. */
Tcl_Obj *Kel_RelvarObjExecSetTraces(Tcl_Interp *interp, Kel_Relvar *relvar, Tcl_Obj *relationObj,
                                    Kel_ErrorInfo *errorInfo) noexcept;

/* Unset traces of a relvar about to be deleted, newest first; their results
 * are ignored, an error stops the older ones, and the interpreter's result
 * and error state are left as they were. Runs also while the relvar's other
 * traces are suspended, but not again from within its own unset traces.
 * Returns 1 when the relvar still exists afterwards, 0 when a trace script
 * deleted it (the caller, holding it with Kel_RelvarPreserve, must then not
 * use it further). */
[[nodiscard]] int Kel_RelvarObjExecUnsetTraces(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                               Kel_Relvar *relvar) noexcept;

/* ---- transaction traces ---- */

/* relvar trace add|remove transaction cmdPrefix, relvar trace info
 * transaction: add puts a new trace at the head of the registry's list;
 * remove drops every trace whose command string equals command's; info
 * returns the list of command prefixes, newest first. All return TCL_OK. */
[[nodiscard]] int Kel_RelvarObjTraceTransAdd(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                             Tcl_Obj *command) noexcept;
[[nodiscard]] int Kel_RelvarObjTraceTransRemove(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                                Tcl_Obj *command) noexcept;
[[nodiscard]] int Kel_RelvarObjTraceTransInfo(Tcl_Interp *interp,
                                              Kel_RelvarRegistry *registry) noexcept;

/* Runs the transaction traces with "transaction", "begin" or "end" and depth
 * (the number of open transactions including this one) after each prefix, in
 * the current call frame. Completion codes and results are ignored; the
 * interpreter result is left as it was. */
void Kel_RelvarObjExecTransTraces(Tcl_Interp *interp, Kel_RelvarRegistry *registry, int isBegin,
                                  int depth) noexcept;

#endif
