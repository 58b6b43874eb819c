/*
 * kel_format.h -- ::kel::format: a tuple or relation value drawn as an
 * aligned text table for people at a prompt.
 */
#ifndef KEL_FORMAT_H
#define KEL_FORMAT_H

#include <tcl.h>

/* Rows of a relation drawn before the rest is cut to a count, when no
 * -limit is given. */
constexpr int KEL_FORMAT_DEFAULT_LIMIT = 20;
/* Nested tables drawn inside one another; a value nested deeper is shown
 * as a one-line summary ("<Relation: 3 tuples>", "<Tuple: 2 attributes>"),
 * so that the output of a deeply nested value stays near its size. */
constexpr int KEL_FORMAT_MAX_DEPTH = 8;

/* ::kel::format value ?-limit rows? ?-title text?
 * Sets the interpreter result to the table (lines joined by newlines, no
 * newline at the end) and returns TCL_OK; or TCL_ERROR with Tcl's message
 * for bad arguments, or the conversion error of value. The value object
 * may be converted to a Tuple or Relation object; its string is kept. */
int Kel_FormatObjCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                     Tcl_Obj *const objv[]) noexcept;

/* Display width, in terminal columns, of the size bytes at s (Tcl's UTF-8):
 * one column per character, two for East Asian wide and fullwidth ones and
 * for pictographs, none for combining marks and zero-width characters.
 * A character escaped for display (a control character) is not special
 * here: callers escape first. */
int Kel_FormatDisplayWidth(const char *s, int size) noexcept;

#endif /* KEL_FORMAT_H */
