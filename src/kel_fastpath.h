/*
 * kel_fastpath.h -- The switches of the fast paths. Every fast path keeps
 * the general path it shortcuts; a switch set to 0 forces the general path,
 * so that tests can compare the two on the same input. The switches are
 * process-wide and not a user option: unit tests set them directly, script
 * tests through the environment variable KEL_GENERAL_PATHS, read when the
 * package is first loaded.
 */
#ifndef KEL_FASTPATH_H
#define KEL_FASTPATH_H

struct Kel_FastPaths {
    int lazyIndex;        /* derived relations build their tuple index when first needed */
    int typedKeys;        /* join, grouping and tag keys extracted into flat typed arrays */
    int onePassSummarize; /* summarize and summarizeby group in one hash pass */
    int textScanner;      /* relation strings of scalar headings scanned in place; tuples of
                             relation create filled with one name lookup each */
    int textGenerator;    /* relation strings generated in one pass */
    int frontErase;       /* erasing or inserting one tuple at an offset moves the shorter side of
                             the vector (otherwise always the tuples after the offset) */
};

/* All 1 unless KEL_GENERAL_PATHS named them. */
extern Kel_FastPaths kelFastPaths;

/* Reads KEL_GENERAL_PATHS once per process: a list of the names lazyIndex,
 * typedKeys, onePassSummarize, textScanner, textGenerator, frontErase (or
 * "all") whose switches become 0. Unknown words are ignored. */
void Kel_FastPathsFromEnvironment() noexcept;

#endif /* KEL_FASTPATH_H */
