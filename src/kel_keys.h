/*
 * kel_keys.h -- Typed keys: the values of a relation's tuples at an
 * attribute list, extracted once into flat arrays, so that the join
 * family, grouping and summaries hash and compare keys without going
 * through the generic attribute functions for every pair.
 *
 * A key column of type int, long, wideInt, boolean or double holds the
 * value as read under the type (the int of 0x10 is 16; -0.0 is kept as
 * 0.0), a column of type string or list holds the value's bytes. Empty
 * values are a state of their own, equal only to empty values. Two keys
 * are equal exactly when Kel_AttributeValueEqual says their values are,
 * attribute by attribute, so the results match the generic path's.
 * Nested and bytearray attributes have no typed key: the caller keeps the
 * generic path for them (Kel_KeysSupported says which).
 */
#ifndef KEL_KEYS_H
#define KEL_KEYS_H

#include <tcl.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kel_vector.h"

struct Kel_Relation;
struct Kel_Tuple;
struct Kel_TupleHeading;

/* One value of a key: a number (length KEL_KEY_NUMBER) in word, the empty
 * value (length KEL_KEY_EMPTY), or a byte string (length >= 0) whose
 * address is in word. The bytes are the value object's own string, alive
 * while the relation holds the object. */
struct Kel_KeyCell {
    uint64_t word;
    int64_t length;
};
static_assert(sizeof(Kel_KeyCell) == 16);
constexpr int64_t KEL_KEY_NUMBER = -1;
constexpr int64_t KEL_KEY_EMPTY = -2;

/* The keys of one relation at one attribute list: width cells per tuple,
 * tuple after tuple, and each tuple's key hash. */
struct Kel_Keys {
    int count;            /* tuples */
    int width;            /* attributes in the key */
    Kel_KeyCell *cells;   /* count * width cells (Kel_Alloc), or null */
    unsigned int *hashes; /* count hashes (Kel_Alloc), or null */
    int intKeys;          /* 1: one int attribute whose every cell is a number, so
                             that the key itself, as 32 bits, may stand for its
                             hash (Kel_KeysHashByValue); else 0 */
};
static_assert(std::is_trivially_destructible_v<Kel_Keys>);

/* 1 when every attribute of heading at attrs has a typed key and the fast
 * path is on (kel_fastpath.h); else 0. */
int Kel_KeysSupported(const Kel_TupleHeading *heading, const Kel_IntVector *attrs) noexcept;
/* Fills keys with relation's keys at attrs (Kel_KeysSupported must hold).
 * Free with Kel_KeysFree. */
void Kel_KeysExtract(Kel_Keys *keys, const Kel_Relation *relation,
                     const Kel_IntVector *attrs) noexcept;
void Kel_KeysFree(Kel_Keys *keys) noexcept;
/* When both a and b have intKeys, makes each hash the key's own 32 bits,
 * so that equal hashes are equal keys and a table of them compares no
 * cell (a multiplicative home slot spreads such hashes as well as mixed
 * ones), and returns 1; else 0, the hashes left as they are. */
int Kel_KeysHashByValue(Kel_Keys *a, Kel_Keys *b) noexcept;

/* Keys one tuple at a time, for a caller that keeps no array of them: the
 * kinds of the attributes at attrs of heading (Kel_KeysSupported must
 * hold) into kinds (one int each), then the cells of a tuple's key into
 * cells (one per attribute), as Kel_KeysExtract would make them. */
void Kel_KeysKinds(const Kel_TupleHeading *heading, const Kel_IntVector *attrs,
                   int *kinds) noexcept;
void Kel_KeysCellsOf(const int *kinds, const Kel_IntVector *attrs, const Kel_Tuple *tuple,
                     Kel_KeyCell *cells) noexcept;

/* Key i of a against key j of b (keys of the same attribute types). */
inline int Kel_KeysEqual(const Kel_Keys *a, int i, const Kel_Keys *b, int j) noexcept {
    const Kel_KeyCell *x = a->cells + static_cast<int64_t>(i) * a->width;
    const Kel_KeyCell *y = b->cells + static_cast<int64_t>(j) * b->width;
    for (int k = 0; k < a->width; ++k) {
        if (x[k].length != y[k].length) return 0;
        if (x[k].length == KEL_KEY_NUMBER) {
            if (x[k].word != y[k].word) return 0;
        } else if (x[k].length > 0 && std::memcmp(reinterpret_cast<const void *>(x[k].word),
                                                  reinterpret_cast<const void *>(y[k].word),
                                                  static_cast<size_t>(x[k].length)) != 0) {
            return 0;
        }
    }
    return 1;
}

#endif /* KEL_KEYS_H */
