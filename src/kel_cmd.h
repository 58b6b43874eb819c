/*
 * kel_cmd.h -- What the command modules share: the handler types of a
 * subcommand and the row of a subcommand dispatch table, with the
 * compile-time check that a table is alphabetical.
 */
#ifndef KEL_CMD_H
#define KEL_CMD_H

#include <tcl.h>

#include <cstddef>

struct Kel_RelvarRegistry;

/* Handler of a tuple or relation subcommand: objv[0] is the command word,
 * objv[1] the subcommand word, its own arguments start at objv[2]. */
typedef int Kel_CmdProc(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
/* Handler of a relvar subcommand: the same plus the interpreter's registry. */
typedef int Kel_RelvarCmdProc(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                              Kel_RelvarRegistry *registry);

/* One row {subcommand name, handler} of a command's table. Tables are
 * alphabetical by name and end with a {nullptr, nullptr} row, the form
 * Tcl_GetIndexFromObjStruct walks with sizeof(row) as its stride. */
template <class Proc>
struct Kel_CmdDispatchRow {
    const char *name; /* first field: Tcl_GetIndexFromObjStruct reads it */
    Proc *proc;       /* handler */
};
using Kel_CmdDispatchEntry = Kel_CmdDispatchRow<Kel_CmdProc>;
using Kel_RelvarCmdDispatchEntry = Kel_CmdDispatchRow<Kel_RelvarCmdProc>;
static_assert(offsetof(Kel_CmdDispatchEntry, name) == 0, "name must be the first field");
static_assert(offsetof(Kel_RelvarCmdDispatchEntry, name) == 0, "name must be the first field");

/* Byte-wise (unsigned) compare of two NUL-terminated strings, usable in
 * constant expressions. */
constexpr int kelConstStrCmp(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return static_cast<int>(static_cast<unsigned char>(*a)) -
           static_cast<int>(static_cast<unsigned char>(*b));
}

/* True when every named row's name is strictly greater than the one before
 * and the last row (only the last) has a null name:
 *   static_assert(kelTableIsSorted(tupleCmdTable), "alphabetical"); */
template <class Row, std::size_t N>
constexpr bool kelTableIsSorted(const Row (&table)[N]) {
    if (N == 0 || table[N - 1].name != nullptr) return false;
    for (std::size_t i = 0; i + 1 < N; ++i) {
        if (table[i].name == nullptr) return false;
        if (i > 0 && kelConstStrCmp(table[i - 1].name, table[i].name) >= 0) return false;
    }
    return true;
}

/* The row of table that objv[1] names: its index; or -1 after Tcl's own
 * message (fewer than two words: wrong # args; a word that is no row's,
 * nor a unique abbreviation of one: bad subcommand). */
template <class Row, std::size_t N>
int Kel_CmdLookup(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                  const Row (&table)[N]) noexcept {
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "subcommand ?arg? ...");
        return -1;
    }
    int index;
    if (Tcl_GetIndexFromObjStruct(interp, objv[1], table, sizeof(table[0]), "subcommand", 0,
                                  &index) != TCL_OK) {
        return -1;
    }
    return index;
}

/* Reports Tcl's wrong-args message of a subcommand (the command and
 * subcommand words, then usage) and returns TCL_ERROR. */
inline int Kel_WrongArgs(Tcl_Interp *interp, Tcl_Obj *const objv[], const char *usage) noexcept {
    Tcl_WrongNumArgs(interp, 2, objv, usage);
    return TCL_ERROR;
}

#endif /* KEL_CMD_H */
