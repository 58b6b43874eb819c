/*
 * kel_store.h -- Durable relvars: the ::kel::store command, which keeps the
 * interpreter's relvars and constraints in an SQLite database file and
 * writes every committed change there before the commit is final.
 *
 * The store sits above the relvar layer: it hears of committed transactions
 * and of relvars and constraints made and deleted through the relvar
 * layer's observers, and the relvar layer does not know it.
 */
#ifndef KEL_STORE_H
#define KEL_STORE_H

#include <tcl.h>

/* Creates the command ::kel::store (not exported) with its per-interpreter
 * state; deleting the command, or the interpreter, closes an open store.
 * Returns TCL_OK, or TCL_ERROR when the relvar registry is missing. */
int Kel_StoreInit(Tcl_Interp *interp) noexcept;

#endif /* KEL_STORE_H */
