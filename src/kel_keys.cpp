/*
 * kel_keys.cpp -- Typed keys: extraction of a relation's key values into
 * flat cells and their hashes.
 */
#include "kel_keys.h"

#include <cstring>

#include "kel_attribute.h"
#include "kel_fastpath.h"
#include "kel_relation.h"
#include "kel_tupleheading.h"
#include "kel_utils.h"

/* How a column's values are read. */
enum KeyKind : int {
    KEY_INT,     /* Tcl_GetIntFromObj */
    KEY_WIDE,    /* Tcl_GetWideIntFromObj (wideInt) */
    KEY_LONG,    /* Tcl_GetLongFromObj (long, 64 bits here), as the long type reads */
    KEY_BOOLEAN, /* Tcl_GetBooleanFromObj, as 0 or 1 */
    KEY_DOUBLE,  /* Tcl_GetDoubleFromObj, -0.0 as 0.0 */
    KEY_BYTES,   /* the string */
    KEY_NONE,    /* no typed key */
};

static_assert(sizeof(long) == sizeof(Tcl_WideInt), "long keys are 64-bit words");

static KeyKind kindOf(const Kel_Attribute *a) noexcept {
    if (a->attrType != KEL_ATTR_SCALAR) return KEY_NONE;
    const char *t = a->typeName;
    if (std::strcmp(t, "int") == 0) return KEY_INT;
    if (std::strcmp(t, "wideInt") == 0) return KEY_WIDE;
    if (std::strcmp(t, "long") == 0) return KEY_LONG;
    if (std::strcmp(t, "boolean") == 0) return KEY_BOOLEAN;
    if (std::strcmp(t, "double") == 0) return KEY_DOUBLE;
    if (std::strcmp(t, "string") == 0 || std::strcmp(t, "list") == 0) return KEY_BYTES;
    return KEY_NONE;
}

/* Tcl's own object types whose internal representation is read directly. */
struct NumberTypes {
    const Tcl_ObjType *intType;
    const Tcl_ObjType *doubleType;
};

static const NumberTypes *numberTypes() noexcept {
    static const NumberTypes types = {Kel_TclTypesGet()->intType, Kel_TclTypesGet()->doubleType};
    return &types;
}

int Kel_KeysSupported(const Kel_TupleHeading *heading, const Kel_IntVector *attrs) noexcept {
    if (!kelFastPaths.typedKeys) return 0;
    for (const int *it = Kel_IntVectorBegin(attrs); it != Kel_IntVectorEnd(attrs); ++it) {
        if (kindOf(Kel_TupleHeadingFetch(heading, *it)) == KEY_NONE) return 0;
    }
    return 1;
}

/* The cell of value under kind. Stored values were accepted by their type,
 * so the reads succeed; the empty value is recognised first, as the
 * attribute functions do. */
static inline Kel_KeyCell cellOf(KeyKind kind, Tcl_Obj *value, const NumberTypes *types) noexcept {
    Kel_KeyCell cell;
    if (kind == KEY_BYTES) {
        Tcl_Size length = value->length;
        const char *bytes =
            value->bytes != nullptr ? value->bytes : Tcl_GetStringFromObj(value, &length);
        cell.word = reinterpret_cast<uint64_t>(bytes);
        cell.length = length;
        return cell;
    }
    /* A number object without a string cannot be empty; otherwise the
     * string decides. */
    if (value->bytes != nullptr
            ? value->length == 0
            : (value->typePtr != types->intType && value->typePtr != types->doubleType &&
               Tcl_GetString(value)[0] == '\0')) {
        cell.word = 0;
        cell.length = KEL_KEY_EMPTY;
        return cell;
    }
    cell.length = KEL_KEY_NUMBER;
    switch (kind) {
        case KEY_INT: {
            int x = 0;
            if (value->typePtr == types->intType) {
                x = static_cast<int>(value->internalRep.longValue); /* as Tcl_GetIntFromObj wraps */
            } else {
                (void)Tcl_GetIntFromObj(nullptr, value, &x);
            }
            cell.word = static_cast<uint64_t>(static_cast<int64_t>(x));
            break;
        }
        case KEY_WIDE: {
            Tcl_WideInt x = 0;
            if (value->typePtr == types->intType) {
                x = value->internalRep.longValue;
            } else {
                (void)Tcl_GetWideIntFromObj(nullptr, value, &x);
            }
            cell.word = static_cast<uint64_t>(x);
            break;
        }
        case KEY_LONG: {
            /* Tcl 9's Tcl_GetWideIntFromObj refuses what its
             * Tcl_GetLongFromObj wraps (2^63 to 2^64-1): read as the long
             * type's equality does. */
            long x = 0;
            if (value->typePtr == types->intType) {
                x = value->internalRep.longValue;
            } else {
                (void)Tcl_GetLongFromObj(nullptr, value, &x);
            }
            cell.word = static_cast<uint64_t>(x);
            break;
        }
        case KEY_BOOLEAN: {
            int x = 0;
            (void)Tcl_GetBooleanFromObj(nullptr, value, &x);
            cell.word = x != 0;
            break;
        }
        case KEY_DOUBLE: {
            double x = 0.0;
            if (value->typePtr == types->doubleType) {
                x = value->internalRep.doubleValue;
            } else {
                (void)Tcl_GetDoubleFromObj(nullptr, value, &x);
            }
            if (x == 0.0) x = 0.0; /* -0.0 equals 0.0 */
            std::memcpy(&cell.word, &x, sizeof(x));
            break;
        }
        default:
            Tcl_Panic("cellOf: no typed key");
    }
    return cell;
}

static inline uint64_t cellHash(const Kel_KeyCell &cell) noexcept {
    if (cell.length == KEL_KEY_NUMBER) return Kel_HashMix64(cell.word ^ 0x9e3779b97f4a7c15ULL);
    if (cell.length == KEL_KEY_EMPTY) return 0x51ed270b27e3c1a5ULL;
    return Kel_HashBytes(reinterpret_cast<const void *>(cell.word),
                         static_cast<size_t>(cell.length));
}

void Kel_KeysExtract(Kel_Keys *keys, const Kel_Relation *relation,
                     const Kel_IntVector *attrs) noexcept {
    int count = Kel_RelationCardinality(relation);
    int width = Kel_IntVectorSize(attrs);
    keys->count = count;
    keys->width = width;
    keys->intKeys = 0;
    keys->cells = static_cast<Kel_KeyCell *>(Kel_Alloc(
        sizeof(Kel_KeyCell) * static_cast<size_t>(count) * static_cast<size_t>(width) + 1));
    keys->hashes = static_cast<unsigned int *>(
        Kel_Alloc(sizeof(unsigned int) * static_cast<size_t>(count) + 1));
    const NumberTypes *types = numberTypes();
    KeyKind kinds[16];
    KeyKind *kind =
        width <= 16 ? kinds : static_cast<KeyKind *>(Kel_Alloc(sizeof(KeyKind) * width));
    const int *offsets = Kel_IntVectorBegin(attrs);
    for (int k = 0; k < width; ++k) {
        kind[k] = kindOf(Kel_TupleHeadingFetch(relation->heading, offsets[k]));
        KEL_ASSERT(kind[k] != KEY_NONE);
    }
    Kel_Tuple *const *start = Kel_RelationBegin(relation);
    /* Two stages of prefetching: the tuple record far ahead, its first key
     * value object nearer, so that both misses overlap the work. With the
     * prefetch pipeline, the record's line that holds the key's value
     * pointer, and both lines of the value object (a Tcl_Obj is 48 bytes,
     * so half of them straddle two lines; the key reads its type, its
     * string and its internal rep), at distances measured on this machine. */
    const bool pipeline = kelFastPaths.prefetchPipeline != 0;
    const int far = pipeline ? 64 : 16;
    const int near = pipeline ? 32 : 8;
    Kel_KeyCell *cell = keys->cells;
    const int first = width > 0 ? offsets[0] : -1;
    for (int i = 0; i < count; ++i) {
        if (i + far < count) {
            __builtin_prefetch(pipeline && first >= 0
                                   ? static_cast<const void *>(&start[i + far]->values[first])
                                   : start[i + far]);
        }
        if (first >= 0 && i + near < count) {
            const char *value = reinterpret_cast<const char *>(start[i + near]->values[first]);
            __builtin_prefetch(value);
            if (pipeline) __builtin_prefetch(value + sizeof(Tcl_Obj) - 1);
        }
        Kel_Tuple *tuple = start[i];
        uint64_t h = 0;
        for (int k = 0; k < width; ++k, ++cell) {
            *cell = cellOf(kind[k], tuple->values[offsets[k]], types);
            h = Kel_HashMix64(h + cellHash(*cell) + 0x9e3779b97f4a7c15ULL);
        }
        keys->hashes[i] = Kel_HashFold(h);
    }
    if (width == 1 && kind[0] == KEY_INT) {
        keys->intKeys = 1;
        for (int i = 0; i < count && keys->intKeys; ++i) {
            keys->intKeys = keys->cells[i].length == KEL_KEY_NUMBER;
        }
    }
    if (kind != kinds) Kel_Free(kind);
}

void Kel_KeysKinds(const Kel_TupleHeading *heading, const Kel_IntVector *attrs,
                   int *kinds) noexcept {
    const int *offsets = Kel_IntVectorBegin(attrs);
    for (int k = 0; k < Kel_IntVectorSize(attrs); ++k) {
        kinds[k] = kindOf(Kel_TupleHeadingFetch(heading, offsets[k]));
        KEL_ASSERT(kinds[k] != KEY_NONE);
    }
}

void Kel_KeysCellsOf(const int *kinds, const Kel_IntVector *attrs, const Kel_Tuple *tuple,
                     Kel_KeyCell *cells) noexcept {
    const NumberTypes *types = numberTypes();
    const int *offsets = Kel_IntVectorBegin(attrs);
    for (int k = 0; k < Kel_IntVectorSize(attrs); ++k) {
        cells[k] = cellOf(static_cast<KeyKind>(kinds[k]), tuple->values[offsets[k]], types);
    }
}

int Kel_KeysHashByValue(Kel_Keys *a, Kel_Keys *b) noexcept {
    if (!a->intKeys || !b->intKeys) return 0;
    for (Kel_Keys *keys : {a, b}) {
        for (int i = 0; i < keys->count; ++i) {
            keys->hashes[i] = static_cast<unsigned int>(keys->cells[i].word);
        }
    }
    return 1;
}

void Kel_KeysFree(Kel_Keys *keys) noexcept {
    Kel_Free(keys->cells);
    Kel_Free(keys->hashes);
    keys->cells = nullptr;
    keys->hashes = nullptr;
    keys->count = 0;
}
