/*
 * kel_fastpath.h -- The switch registry of the fast paths. Every fast path
 * keeps the general path it shortcuts; its switch set to 0 forces the
 * general path, so that tests can compare the two on the same input. The
 * switches are process-wide and not a user option. Their first values come
 * from the environment variable KEL_GENERAL_PATHS, read once per process
 * (a thread-safe static initialiser) when the package is first loaded;
 * afterwards unit tests set the fields directly and script tests use the
 * undocumented command ::kel::_fastpaths. Both refuse unknown names.
 */
#ifndef KEL_FASTPATH_H
#define KEL_FASTPATH_H

#include <tcl.h>

/* The fast paths, one row each: X(name, what the switch turns off). A new
 * fast path is one row here and its reading where it starts. */
#define KEL_FAST_PATHS(X) \
    X(lazyIndex, "derived relations build their tuple index when first needed") \
    X(typedKeys, "join, grouping and tag keys extracted into flat typed arrays") \
    X(onePassSummarize, "summarize and summarizeby group in one hash pass") \
    X(textScanner, "relation strings of scalar headings scanned in place") \
    X(createFill, "tuples of relation create filled with one name lookup each") \
    X(textGenerator, "relation strings generated in one pass") \
    X(frontErase, "erasing or inserting one tuple moves the shorter side of the vector") \
    X(nativePredicates, "per-tuple expressions run natively when provably safe") \
    X(listInPlace, "list elements read as pieces of the enclosing text") \
    X(changeChecks, "referential constraints judged by what changed") \
    X(leanInsert, "relvar insert builds tuples straight on the relvar's heading") \
    X(leanUpdate, "relvar update and updateone without tuple objects nothing reads") \
    X(valueIndexes, "selections and the join family probe the indexes of relation values") \
    X(nativeExtend, "relation extend evaluates its expressions natively when provably safe") \
    X(nativeAggregates, "summarize and summarizeby compute recognised aggregates natively") \
    X(bulkIndex, "relations filled from many tuples build their index in one checked pass") \
    X(slotOrderDelete, "a mass delete re-indexes and unindexes in slot order") \
    X(insertOnlyChanges, "a change set of insertions only taken without the net-change walk") \
    X(prefetchPipeline, "the join family's keys and probes fetch in two stages ahead") \
    X(spareChangeSet, "a one-tuple commit's change set refills the last one when nobody holds it")

/* One field per fast path: 1 (the fast path runs) or 0 (the general path). */
struct Kel_FastPaths {
#define KEL_X(name, what) int name;
    KEL_FAST_PATHS(KEL_X)
#undef KEL_X
};

/* All 1 but for the names KEL_GENERAL_PATHS gave. */
extern Kel_FastPaths kelFastPaths;

/* Reads KEL_GENERAL_PATHS the first time any thread calls it: a list of
 * switch names (blanks, tabs or commas between them), or "all", whose
 * switches become 0. Returns TCL_OK; TCL_ERROR, with a message in interp
 * (when not null), when the variable names a switch that does not exist (the
 * switches are then left as they are). Every call gives the same answer. */
int Kel_FastPathsInit(Tcl_Interp *interp) noexcept;

/* ::kel::_fastpaths ?name value ...?: sets each named switch (or "all") to
 * value (a boolean), then returns the list of every switch name and its
 * value in registry order. An unknown name or a value that is not a boolean
 * fails with nothing changed. Not documented: for the tests only. */
int Kel_FastPathsCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                     Tcl_Obj *const objv[]) noexcept;

#endif /* KEL_FASTPATH_H */
