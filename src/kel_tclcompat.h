/*
 * kel_tclcompat.h -- What one source needs to build against Tcl 8.6 and
 * Tcl 9.0: the length type and its limit, and the object type layout.
 *
 * Every length kel exchanges with Tcl is a Tcl_Size (int in 8.6,
 * ptrdiff_t in 9.0), so that values of 2 GiB and more pass through 9
 * unnarrowed. An object type is written once with KEL_OBJTYPE_TAIL, which
 * fills 9's version field and optional procedures and is empty in 8.6; a
 * hash key type's hash procedure returns a Kel_TclHashValue, and a
 * Tcl_FreeProc takes a Kel_TclFreeBlock.
 */
#ifndef KEL_TCLCOMPAT_H
#define KEL_TCLCOMPAT_H

#include <tcl.h>

#include <climits>
#include <cstddef>

#if TCL_MAJOR_VERSION < 9
#ifndef TCL_SIZE_MAX
typedef int Tcl_Size; /* 8.6: lengths are int */
#define TCL_SIZE_MAX INT_MAX
#define TCL_SIZE_MODIFIER "" /* printf's length modifier of a Tcl_Size */
#endif
/* 8.6's Tcl_ObjType ends at setFromAnyProc. */
#define KEL_OBJTYPE_TAIL
/* What a custom hash key type's hash procedure returns. */
typedef unsigned int Kel_TclHashValue;
/* The argument of a Tcl_FreeProc (Tcl_EventuallyFree). */
typedef char *Kel_TclFreeBlock;
#else
/* 9.0: the version field (V0: no optional procedure), after the four. */
#define KEL_OBJTYPE_TAIL TCL_OBJTYPE_V0
typedef size_t Kel_TclHashValue;
typedef void *Kel_TclFreeBlock;
#endif

/* A block from Tcl's allocator (an object's string) of n bytes: 8.6's
 * Tcl_Alloc takes an unsigned int, where a string stops short of 2 GiB. */
inline char *Kel_TclAlloc(size_t n) noexcept {
#if TCL_MAJOR_VERSION < 9
    if (n > UINT_MAX) Tcl_Panic("kel: a string of %zu bytes, beyond Tcl 8.6's", n);
    return Tcl_Alloc(static_cast<unsigned int>(n));
#else
    return static_cast<char *>(Tcl_Alloc(n));
#endif
}

/* A count that Tcl gives as a Tcl_Size (a list's length, a hash table's
 * entries) as the int that kel's records count in: true with *count set,
 * or false (count untouched) for a count beyond 2^31-1, which only Tcl 9's
 * lists reach. Relations, headings, identifiers and constraints hold fewer
 * than 2^31 elements; the caller refuses a longer list with "too many
 * elements" (Kel_ListObjGetElements, Kel_ReportTooManyElements). */
[[nodiscard]] inline bool Kel_CountFits(Tcl_Size n, int *count) noexcept {
    if (n > INT_MAX) return false;
    *count = static_cast<int>(n);
    return true;
}

#endif /* KEL_TCLCOMPAT_H */
