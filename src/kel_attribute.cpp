/*
 * kel_attribute.cpp -- The eight scalar value types, attributes and their
 * type declarations, attribute values (conversion, equality, order,
 * hashing) and the attribute parts of the two-pass string builder.
 */
#include "kel_attribute.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>

#include "kel_tupleheading.h"

/* Scalar type procedures, in table order. */
static int booleanCheck(Tcl_Interp *interp, Tcl_Obj *obj);
static int booleanEqual(Tcl_Obj *a, Tcl_Obj *b);
static int booleanCompare(Tcl_Obj *a, Tcl_Obj *b);
static unsigned int booleanHash(Tcl_Obj *obj);
static int bytearrayCheck(Tcl_Interp *interp, Tcl_Obj *obj);
static int bytearrayEqual(Tcl_Obj *a, Tcl_Obj *b);
static int bytearrayCompare(Tcl_Obj *a, Tcl_Obj *b);
static unsigned int bytearrayHash(Tcl_Obj *obj);
static int doubleCheck(Tcl_Interp *interp, Tcl_Obj *obj);
static int doubleEqual(Tcl_Obj *a, Tcl_Obj *b);
static int doubleCompare(Tcl_Obj *a, Tcl_Obj *b);
static unsigned int doubleHash(Tcl_Obj *obj);
static int intCheck(Tcl_Interp *interp, Tcl_Obj *obj);
static int intEqual(Tcl_Obj *a, Tcl_Obj *b);
static int intCompare(Tcl_Obj *a, Tcl_Obj *b);
static unsigned int intHash(Tcl_Obj *obj);
static int listCheck(Tcl_Interp *interp, Tcl_Obj *obj);
static int stringCheck(Tcl_Interp *interp, Tcl_Obj *obj);
static int stringEqual(Tcl_Obj *a, Tcl_Obj *b);
static int stringCompare(Tcl_Obj *a, Tcl_Obj *b);
static unsigned int stringHash(Tcl_Obj *obj);
static int longCheck(Tcl_Interp *interp, Tcl_Obj *obj);
static int longEqual(Tcl_Obj *a, Tcl_Obj *b);
static int longCompare(Tcl_Obj *a, Tcl_Obj *b);
static unsigned int longHash(Tcl_Obj *obj);
static int wideIntCheck(Tcl_Interp *interp, Tcl_Obj *obj);
static int wideIntEqual(Tcl_Obj *a, Tcl_Obj *b);
static int wideIntCompare(Tcl_Obj *a, Tcl_Obj *b);
static unsigned int wideIntHash(Tcl_Obj *obj);

static unsigned int hashInteger(uint64_t value) noexcept;
static inline const Kel_ScalarType *scalarTypeOf(const Kel_Attribute *a) noexcept;
static const Kel_ScalarType *scalarTypeSearch(const Kel_Attribute *a) noexcept;
static inline const char *stringOf(Tcl_Obj *obj, Tcl_Size *lengthPtr) noexcept;
static inline int isEmptyValue(Tcl_Obj *obj) noexcept;
static int exactIntegerCheck(Tcl_Interp *interp, Tcl_Obj *obj, Tcl_WideInt lo,
                             Tcl_WideInt hi) noexcept;
static Kel_Attribute *newAttribute(const char *name, const char *typeName, Kel_AttrType attrType,
                                   Kel_TupleHeading *heading) noexcept;
static void dropObj(Tcl_Obj *obj) noexcept;

/* ---------------------------------------------------------------------
 * The scalar type table, sorted by name in byte order
 * --------------------------------------------------------------------- */

static constexpr Kel_ScalarType scalarTypes[] = {
    {"boolean", booleanCheck, booleanEqual, booleanCompare, booleanHash},
    {"bytearray", bytearrayCheck, bytearrayEqual, bytearrayCompare, bytearrayHash},
    {"double", doubleCheck, doubleEqual, doubleCompare, doubleHash},
    {"int", intCheck, intEqual, intCompare, intHash},
    {"list", listCheck, stringEqual, stringCompare, stringHash},
    {"long", longCheck, longEqual, longCompare, longHash},
    {"string", stringCheck, stringEqual, stringCompare, stringHash},
    {"wideInt", wideIntCheck, wideIntEqual, wideIntCompare, wideIntHash},
};
static_assert(std::size(scalarTypes) == 8, "eight scalar types");

// Compares neighbours at compile time the way strcmp would at run time. For "list" and "long" the
// shared 'l' is skipped and 'i' < 'o' decides. A name that is a prefix of the next one passes,
// since its terminator is the smaller byte; two equal names fail, as both stop at the terminator.
static constexpr bool scalarTypesSorted() {
    for (std::size_t i = 1; i < std::size(scalarTypes); ++i) {
        const char *a = scalarTypes[i - 1].typeName;
        const char *b = scalarTypes[i].typeName;
        while (*a != '\0' && *a == *b) ++a, ++b;
        // The unsigned casts match strcmp's byte order, which Kel_ScalarTypeFind searches by;
        // plain char may be signed and order bytes from 0x80 up differently.
        if (static_cast<unsigned char>(*a) >= static_cast<unsigned char>(*b)) return false;
    }
    return true;
}
static_assert(scalarTypesSorted(), "the scalar types must be sorted for the binary search");

// These two strings serve three jobs: the parser matches type words against them, attributes point
// at them as their typeName, and Kel_AttributeConvertType writes them back, so a printed type
// parses again.
static constexpr const char tupleKeyword[] = "Tuple";
static constexpr const char relationKeyword[] = "Relation";
/* Fixed text around a nested heading: "{Tuple {" ... "}}". */
static constexpr int tupleTypeExtra = 1 + 5 + 1 + 1 + 2;
static constexpr int relationTypeExtra = 1 + 8 + 1 + 1 + 2;
// Traced for Tuple: "{Tuple {" is 8 characters and "}}" is 2, so 10; "Relation" is three letters
// longer, so 13. Kel_AttributeScanType reserves these amounts and Kel_AttributeConvertType writes
// exactly as many around the heading.
static_assert(tupleTypeExtra == 10 && relationTypeExtra == 13);

/* ---------------------------------------------------------------------
 * Hashing and small helpers
 * --------------------------------------------------------------------- */

/* Mixes an integral value (offset so that 0 does not map to 0, which the
 * empty value owns) and folds it to Tcl's hash width. */
static unsigned int hashInteger(uint64_t value) noexcept {
    // The callers widen signed numbers with their sign, so the same number gives the same hash
    // under int, long and wideInt.
    return Kel_HashFold(Kel_HashMix64(value ^ 0x9e3779b97f4a7c15ULL));
}

/* The string of obj without a call when it already has one (hashing and
 * equality meet every value of a relation; most have their string). */
static inline const char *stringOf(Tcl_Obj *obj, Tcl_Size *lengthPtr) noexcept {
    // The returned pointer belongs to obj and stays good only while obj keeps this string. The
    // length counts bytes, not characters.
    if (obj->bytes != nullptr) {
        *lengthPtr = obj->length;
        return obj->bytes;
    }
    return Tcl_GetStringFromObj(obj, lengthPtr);
}

/* A number without a string (an expr result, say) is never the empty
 * value: its string is not made just to find that out. */
static inline int isEmptyValue(Tcl_Obj *obj) noexcept {
    // An existing string settles the question, whatever internal type the object has.
    if (obj->bytes != nullptr) return obj->length == 0;
    if (obj->typePtr != nullptr) {
        const Kel_TclTypes *types = Kel_TclTypesGet();
        if (obj->typePtr == types->intType || obj->typePtr == types->doubleType ||
            obj->typePtr == types->wideType || obj->typePtr == types->bignumType) {
            return 0;
        }
    }
    // What is left has no string and is not a known number, such as a pure list or byte array; an
    // empty one yields "" here and counts as empty. The string made for this test stays in the
    // object.
    Tcl_Size length;
    (void)Tcl_GetStringFromObj(obj, &length);
    return length == 0;
}

/* Frees an object nobody holds yet (refCount 0) or drops one reference. */
static void dropObj(Tcl_Obj *obj) noexcept {
    // A count of 0 goes to 1 and back to 0, and that last step frees the object. An object
    // somebody holds ends with the count it had.
    Tcl_IncrRefCount(obj);
    Tcl_DecrRefCount(obj);
}

/* TCL_OK when obj is an integer in [lo, hi], in any spelling Tcl reads as
 * one. Tcl_GetWideIntFromObj wraps magnitudes of 2^63 to 2^64-1 into the
 * other sign (18446744073709551615 reads as -1), so a result whose sign
 * differs from the spelling's is a value out of range. Tcl allows blanks
 * around the number and one sign before it. */
/* Tcl's machine integer type: its internal rep is the value, a long. */
static inline const Tcl_ObjType *machineIntType() noexcept {
    return Kel_TclTypesGet()->intType;
}

// Works in three steps: read the value as a wide integer, check that the spelling's sign agrees
// with the result, then apply the caller's bounds. The last two steps fail without leaving a
// message in interp; Kel_AttributeConvertValueToType builds the error for the user.
static int exactIntegerCheck(Tcl_Interp *interp, Tcl_Obj *obj, Tcl_WideInt lo,
                             Tcl_WideInt hi) noexcept {
    const Tcl_ObjType *intType = machineIntType();
    Tcl_WideInt w;
    if (obj->typePtr == intType) {
        w = obj->internalRep.longValue; /* what Tcl_GetWideIntFromObj reads */
    } else if (Tcl_GetWideIntFromObj(interp, obj, &w) != TCL_OK) {
        return TCL_ERROR;
    }
    /* A pure machine integer (no string) holds its value exactly; only a
     * string or a bignum can have wrapped. */
    const Tcl_ObjType *wideType = Kel_TclTypesGet()->wideType;
    // Read after the conversion above, which may have changed the object's type. An object that
    // still has a string is never taken as exact, even when its type is now an integer one,
    // because the string is what shows the original sign.
    bool exact = obj->bytes == nullptr && obj->typePtr != nullptr &&
                 (obj->typePtr == intType || obj->typePtr == wideType);
    // Zero needs no sign test: magnitudes from 2^63 to 2^64-1 wrap to nonzero values, and "-0"
    // would otherwise be refused for its minus sign.
    if (w != 0 && !exact) {
        Tcl_Size length;
        const char *p = stringOf(obj, &length);
        const char *end = p + length;
        while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
        // Example: "-9223372036854775809" wraps to 9223372036854775807, so the spelling is
        // negative and w is not, and the value is refused. A leading '+' counts as not negative.
        bool negative = p < end && *p == '-';
        if (negative != (w < 0)) return TCL_ERROR;
    }
    // The bounds are tested on the wide value, before any narrowing: for int, 2147483648 is still
    // 2147483648 here and fails against INT_MAX.
    return w >= lo && w <= hi ? TCL_OK : TCL_ERROR;
}

/* ---------------------------------------------------------------------
 * Scalar type procedures
 * --------------------------------------------------------------------- */

static int booleanCheck(Tcl_Interp *interp, Tcl_Obj *obj) {
    int b;
    // Accepts every spelling Tcl reads as a boolean, such as "yes", "off" or "1"; the stored value
    // keeps its spelling, and the procedures below compare the truth values.
    return Tcl_GetBooleanFromObj(interp, obj, &b);
}

// Like the other equality procedures that convert to a number, it passes a null interp and answers
// "not equal" when a value does not convert, so a failure leaves no message behind.
static int booleanEqual(Tcl_Obj *a, Tcl_Obj *b) {
    int x, y;
    if (Tcl_GetBooleanFromObj(nullptr, a, &x) != TCL_OK ||
        Tcl_GetBooleanFromObj(nullptr, b, &y) != TCL_OK) {
        return 0;
    }
    return (x != 0) == (y != 0);
}

// An order has no result that could mean "not convertible", so a failed conversion is an internal
// error and panics. Values are expected to have passed booleanCheck, and empty ones are handled by
// Kel_AttributeValueCompare before this is called.
static int booleanCompare(Tcl_Obj *a, Tcl_Obj *b) {
    int x = 0, y = 0;
    if (Tcl_GetBooleanFromObj(nullptr, a, &x) != TCL_OK ||
        Tcl_GetBooleanFromObj(nullptr, b, &y) != TCL_OK) {
        Tcl_Panic("booleanCompare: cannot convert values to \"boolean\"");
    }
    // False orders before true: for "no" and "yes" this is 0 - 1 = -1.
    return (x != 0) - (y != 0);
}

static unsigned int booleanHash(Tcl_Obj *obj) {
    int x;
    if (Tcl_GetBooleanFromObj(nullptr, obj, &x) != TCL_OK) {
        Tcl_Panic("booleanHash: cannot convert, \"%s\"", Tcl_GetString(obj));
    }
    // Hashing 0 or 1 instead of the string gives "yes", "true" and "1" one hash, as booleanEqual
    // calls them equal. The same rule holds for each type here: equal values must hash alike or a
    // lookup would miss them.
    return hashInteger(x != 0);
}

/* Tcl turns each character of a string into one byte, keeping only its
 * low eight bits: a character above U+00FF would alias another value. A
 * pure byte array (no string) holds bytes only. */
static int bytearrayCheck(Tcl_Interp *, Tcl_Obj *obj) {
    if (obj->bytes == nullptr) return TCL_OK;
    const char *p = obj->bytes;
    const char *end = p + obj->length;
    while (p < end) {
        // ASCII bytes stand for themselves, so the decoder is called only for multibyte
        // characters.
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        Tcl_UniChar ch = 0;
        // Advances by the whole encoded character. Tcl stores a NUL inside a string as two bytes,
        // which decode to 0 and pass.
        p += Tcl_UtfToUniChar(p, &ch);
        if (ch > 0xff) return TCL_ERROR;
    }
    return TCL_OK;
}

// Compares the bytes the values stand for, not their string forms. The length test comes first, so
// memcmp reads no further than either array, and it is skipped for two empty arrays.
static int bytearrayEqual(Tcl_Obj *a, Tcl_Obj *b) {
    Tcl_Size la, lb;
    const unsigned char *x = Tcl_GetByteArrayFromObj(a, &la);
    const unsigned char *y = Tcl_GetByteArrayFromObj(b, &lb);
    return la == lb && (la == 0 || std::memcmp(x, y, la) == 0);
}

/* Byte order over the common prefix, then the shorter array first. */
static int bytearrayCompare(Tcl_Obj *a, Tcl_Obj *b) {
    Tcl_Size la, lb;
    const unsigned char *x = Tcl_GetByteArrayFromObj(a, &la);
    const unsigned char *y = Tcl_GetByteArrayFromObj(b, &lb);
    Tcl_Size n = la < lb ? la : lb;
    // With an empty common prefix memcmp is not called and the lengths decide: an empty array
    // orders before any longer one, and the bytes 01 02 before 01 02 00.
    int c = n == 0 ? 0 : std::memcmp(x, y, n);
    if (c == 0) return (la > lb) - (la < lb);
    // memcmp promises only a sign, so the result is reduced to -1, 0 or 1.
    return (c > 0) - (c < 0);
}

static unsigned int bytearrayHash(Tcl_Obj *obj) {
    Tcl_Size length;
    const unsigned char *bytes = Tcl_GetByteArrayFromObj(obj, &length);
    // Hashes the same bytes that bytearrayEqual compares, so the hash does not depend on which
    // internal form the object had.
    return Kel_HashFold(Kel_HashBytes(bytes, length));
}

// The number is only read, not kept: the procedures below convert again, which is cheap once Tcl
// has cached the double in the object.
static int doubleCheck(Tcl_Interp *interp, Tcl_Obj *obj) {
    double d;
    return Tcl_GetDoubleFromObj(interp, obj, &d);
}

static int doubleEqual(Tcl_Obj *a, Tcl_Obj *b) {
    double x, y;
    if (Tcl_GetDoubleFromObj(nullptr, a, &x) != TCL_OK ||
        Tcl_GetDoubleFromObj(nullptr, b, &y) != TCL_OK) {
        return 0;
    }
    // Compares numbers, so "1", "1.0" and "1e0" are one value.
    return x == y;
}

static int doubleCompare(Tcl_Obj *a, Tcl_Obj *b) {
    double x = 0, y = 0;
    if (Tcl_GetDoubleFromObj(nullptr, a, &x) != TCL_OK ||
        Tcl_GetDoubleFromObj(nullptr, b, &y) != TCL_OK) {
        Tcl_Panic("doubleCompare: cannot convert values to \"double\"");
    }
    return x > y ? 1 : (y > x ? -1 : 0);
}

/* 0.0 and -0.0 are equal, so both hash as 0.0. */
static unsigned int doubleHash(Tcl_Obj *obj) {
    double x;
    if (Tcl_GetDoubleFromObj(nullptr, obj, &x) != TCL_OK) {
        Tcl_Panic("doubleHash: cannot convert, \"%s\"", Tcl_GetString(obj));
    }
    // -0.0 == 0.0 is true, so this assignment replaces the negative zero, whose bits differ, with
    // the positive one.
    if (x == 0.0) x = 0.0;
    uint64_t bits;
    static_assert(sizeof(bits) == sizeof(x));
    // Copies the bit pattern without breaking C++ aliasing rules. "1" and "1.0" convert to the
    // same double and so to the same bits.
    std::memcpy(&bits, &x, sizeof(bits));
    return hashInteger(bits);
}

// Goes through the wide integer check rather than Tcl_GetIntFromObj, so the range is exactly
// INT_MIN to INT_MAX and nothing is narrowed before the test.
static int intCheck(Tcl_Interp *interp, Tcl_Obj *obj) {
    return exactIntegerCheck(interp, obj, INT_MIN, INT_MAX);
}

// Compares numbers, so "16", " 16" and "0x10" are equal although their strings differ.
static int intEqual(Tcl_Obj *a, Tcl_Obj *b) {
    int x, y;
    if (Tcl_GetIntFromObj(nullptr, a, &x) != TCL_OK ||
        Tcl_GetIntFromObj(nullptr, b, &y) != TCL_OK) {
        return 0;
    }
    return x == y;
}

static int intCompare(Tcl_Obj *a, Tcl_Obj *b) {
    int x = 0, y = 0;
    if (Tcl_GetIntFromObj(nullptr, a, &x) != TCL_OK ||
        Tcl_GetIntFromObj(nullptr, b, &y) != TCL_OK) {
        Tcl_Panic("intCompare: cannot convert values to \"int\"");
    }
    // For x = INT_MIN and y = 1 this gives 0 - 1 = -1.
    return (x > y) - (x < y); /* no subtraction: it would wrap */
}

static unsigned int intHash(Tcl_Obj *obj) {
    int x;
    /* A machine integer in int range is read as Tcl_GetIntFromObj would. */
    if (obj->typePtr == machineIntType() && obj->internalRep.longValue >= INT_MIN &&
        obj->internalRep.longValue <= INT_MAX) {
        // The range was tested just above, so the cast loses nothing. A long outside int range
        // takes the other branch and is left to Tcl.
        x = static_cast<int>(obj->internalRep.longValue);
    } else if (Tcl_GetIntFromObj(nullptr, obj, &x) != TCL_OK) {
        Tcl_Panic("intHash: cannot convert, \"%s\"", Tcl_GetString(obj));
    }
    // Widening through int64_t keeps the sign: -1 becomes 64 one bits, the same input longHash and
    // wideIntHash give for -1.
    return hashInteger(static_cast<uint64_t>(static_cast<int64_t>(x)));
}

// Only asks whether the string parses as a list; the element array belongs to the object and is
// dropped. Unbalanced braces fail, with Tcl's message in interp.
static int listCheck(Tcl_Interp *interp, Tcl_Obj *obj) {
    Tcl_Size elemc;
    Tcl_Obj **elemv;
    return Tcl_ListObjGetElements(interp, obj, &elemc, &elemv);
}

// Any object has a string form, so nothing can fail.
static int stringCheck(Tcl_Interp *, Tcl_Obj *) {
    return TCL_OK;
}

/* "list" and "string" compare, order and hash their exact string forms. */
static int stringEqual(Tcl_Obj *a, Tcl_Obj *b) {
    Tcl_Size la, lb;
    const char *x = stringOf(a, &la);
    const char *y = stringOf(b, &lb);
    return la == lb && std::memcmp(x, y, la) == 0;
}

static int stringCompare(Tcl_Obj *a, Tcl_Obj *b) {
    // Stopping at the first zero byte is no loss, because Tcl encodes a NUL inside a string as two
    // nonzero bytes.
    int c = std::strcmp(Tcl_GetString(a), Tcl_GetString(b)); /* unsigned byte order */
    return (c > 0) - (c < 0);
}

static unsigned int stringHash(Tcl_Obj *obj) {
    Tcl_Size length;
    const char *s = stringOf(obj, &length);
    // Hashes the same bytes stringEqual compares, so two lists with equal elements but different
    // spacing are also free to hash apart.
    return Kel_HashFold(Kel_HashBytes(s, length));
}

// Where long has 64 bits this accepts the same values as wideInt; where it has 32, the same as
// int.
static int longCheck(Tcl_Interp *interp, Tcl_Obj *obj) {
    return exactIntegerCheck(interp, obj, LONG_MIN, LONG_MAX);
}

static int longEqual(Tcl_Obj *a, Tcl_Obj *b) {
    long x, y;
    if (Tcl_GetLongFromObj(nullptr, a, &x) != TCL_OK ||
        Tcl_GetLongFromObj(nullptr, b, &y) != TCL_OK) {
        return 0;
    }
    // Compares the numbers, as intEqual does, so the spelling does not matter.
    return x == y;
}

static int longCompare(Tcl_Obj *a, Tcl_Obj *b) {
    long x = 0, y = 0;
    if (Tcl_GetLongFromObj(nullptr, a, &x) != TCL_OK ||
        Tcl_GetLongFromObj(nullptr, b, &y) != TCL_OK) {
        Tcl_Panic("longCompare: cannot convert values to \"long\"");
    }
    return (x > y) - (x < y);
}

static unsigned int longHash(Tcl_Obj *obj) {
    long x;
    if (Tcl_GetLongFromObj(nullptr, obj, &x) != TCL_OK) {
        Tcl_Panic("longHash: cannot convert, \"%s\"", Tcl_GetString(obj));
    }
    // The cast through int64_t carries the sign up where long is narrower than 64 bits, so the
    // hash does not depend on the width of long.
    return hashInteger(static_cast<uint64_t>(static_cast<int64_t>(x)));
}

// The bounds span the whole wide range, so the final range test cannot fail; what gets refused is
// text Tcl cannot read as an integer and values whose sign shows that they wrapped.
static int wideIntCheck(Tcl_Interp *interp, Tcl_Obj *obj) {
    return exactIntegerCheck(interp, obj, INT64_MIN, INT64_MAX);
}

static int wideIntEqual(Tcl_Obj *a, Tcl_Obj *b) {
    Tcl_WideInt x, y;
    if (Tcl_GetWideIntFromObj(nullptr, a, &x) != TCL_OK ||
        Tcl_GetWideIntFromObj(nullptr, b, &y) != TCL_OK) {
        return 0;
    }
    return x == y;
}

static int wideIntCompare(Tcl_Obj *a, Tcl_Obj *b) {
    Tcl_WideInt x = 0, y = 0;
    if (Tcl_GetWideIntFromObj(nullptr, a, &x) != TCL_OK ||
        Tcl_GetWideIntFromObj(nullptr, b, &y) != TCL_OK) {
        Tcl_Panic("wideIntCompare: cannot convert values to \"wideInt\"");
    }
    return x > y ? 1 : (x < y ? -1 : 0);
}

static unsigned int wideIntHash(Tcl_Obj *obj) {
    Tcl_WideInt x;
    if (Tcl_GetWideIntFromObj(nullptr, obj, &x) != TCL_OK) {
        Tcl_Panic("wideIntHash: cannot convert, \"%s\"", Tcl_GetString(obj));
    }
    // x already has 64 bits, so the conversion to unsigned keeps its bit pattern.
    return hashInteger(static_cast<uint64_t>(x));
}

// Binary search over the sorted table; names match exactly, including case. For "list" it tries
// "int" (row 3), then "long" (row 5), then hits row 4. An unknown name narrows the range until lo
// passes hi and gives null, with no error set.
const Kel_ScalarType *Kel_ScalarTypeFind(const char *name) noexcept {
    int lo = 0;
    int hi = static_cast<int>(std::size(scalarTypes)) - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = std::strcmp(name, scalarTypes[mid].typeName);
        if (c == 0) return &scalarTypes[mid];
        if (c < 0) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    return nullptr;
}

/* The row of a scalar attribute. Its typeName is the row's own string, so a
 * pointer comparison finds it without string compares (values are hashed
 * and compared on every tuple insert and probe). */
static inline const Kel_ScalarType *scalarTypeOf(const Kel_Attribute *a) noexcept {
    return a->scalar != nullptr ? a->scalar : scalarTypeSearch(a); /* set when a was made */
}

// Tries pointer identity first, which hits for each typeName taken from the table, and falls back
// to a search by name. The type must exist: callers have looked it up before an attribute is made.
static const Kel_ScalarType *scalarTypeSearch(const Kel_Attribute *a) noexcept {
    for (const Kel_ScalarType &row : scalarTypes) {
        if (row.typeName == a->typeName) return &row;
    }
    const Kel_ScalarType *row = Kel_ScalarTypeFind(a->typeName);
    KEL_ASSERT(row != nullptr);
    return row;
}

/* ---------------------------------------------------------------------
 * Attributes
 * --------------------------------------------------------------------- */

/* The record and its name are one allocation; the name follows the record. */
static Kel_Attribute *newAttribute(const char *name, const char *typeName, Kel_AttrType attrType,
                                   Kel_TupleHeading *heading) noexcept {
    size_t nameLength = std::strlen(name);
    Kel_Attribute *a =
        static_cast<Kel_Attribute *>(Kel_Alloc(sizeof(Kel_Attribute) + nameLength + 1));
    // The name starts right behind the record, so freeing the record frees the name too, and a
    // name cannot be replaced in place by a longer one.
    a->name = reinterpret_cast<char *>(a + 1);
    std::memcpy(a->name, name, nameLength + 1);
    a->typeName = typeName;
    a->attrType = attrType;
    a->heading = heading;
    a->scalar = nullptr;
    // Must come after typeName is set, since the search reads it. Nested attributes keep a null
    // row and are handled through their heading.
    if (attrType == KEL_ATTR_SCALAR)
        a->scalar = scalarTypeSearch(a); /* hashing and checks skip the search */
    // The attribute holds its own reference to the heading, which Kel_AttributeDelete gives back.
    if (heading != nullptr) Kel_TupleHeadingReference(heading);
    return a;
}

// Returns null for an unknown type without reporting it, so the caller has to. The table's own
// string is passed on instead of the caller's typeName, which may be short-lived.
Kel_Attribute *Kel_AttributeNewTclType(const char *name, const char *typeName) noexcept {
    const Kel_ScalarType *type = Kel_ScalarTypeFind(typeName);
    if (type == nullptr) return nullptr;
    return newAttribute(name, type->typeName, KEL_ATTR_SCALAR, nullptr);
}

Kel_Attribute *Kel_AttributeNewTupleType(const char *name, Kel_TupleHeading *heading) noexcept {
    KEL_ASSERT(heading != nullptr);
    return newAttribute(name, tupleKeyword, KEL_ATTR_TUPLE, heading);
}

Kel_Attribute *Kel_AttributeNewRelationType(const char *name, Kel_TupleHeading *heading) noexcept {
    KEL_ASSERT(heading != nullptr);
    return newAttribute(name, relationKeyword, KEL_ATTR_RELATION, heading);
}

Kel_Attribute *Kel_AttributeNewFromObjs(Tcl_Interp *interp, Tcl_Obj *nameObj, Tcl_Obj *typeObj,
                                        Kel_ErrorInfo *info) noexcept {
    // Starts the parse at nesting depth 0.
    return Kel_AttributeNewFromItem(interp, nameObj, Kel_ListItemOfObj(typeObj), info, 0);
}

// A type is either one scalar word, such as "int", or a keyword and a heading, such as "Tuple {A
// int}". Nested headings recurse through Kel_TupleHeadingNewFromItem with depth + 1. On any
// failure the result is null and no attribute has been made.
Kel_Attribute *Kel_AttributeNewFromItem(Tcl_Interp *interp, Tcl_Obj *nameObj,
                                        const Kel_ListItem &typeText, Kel_ErrorInfo *info,
                                        int depth) noexcept {
    Kel_ListElements words;
    if (words.split(interp, typeText) != TCL_OK) {
        return nullptr; /* Tcl's list error, no code of ours */
    }
    int elemc = words.size();
    // An empty type text is a valid empty list, so split accepts it and it has to be refused here,
    // before word 0 is read.
    if (elemc == 0) {
        Kel_ErrorInfoSetAndReport(interp, info, KEL_ERR_BAD_TYPE, "");
        return nullptr;
    }
    const char *word = Tcl_GetString(words.obj(0));
    const char *name = Tcl_GetString(nameObj);
    bool isTuple = std::strcmp(word, tupleKeyword) == 0;
    if (isTuple || std::strcmp(word, relationKeyword) == 0) {
        // A keyword needs exactly one heading after it: "Tuple" alone and "Tuple {A int} x" both
        // fail, with the keyword as the error's detail.
        if (elemc != 2) {
            Kel_ErrorInfoSetAndReport(interp, info, KEL_ERR_HEADING_ERR, word);
            return nullptr;
        }
        /* Parsing recurses once per nesting level: bound it before the
         * C stack runs out on a hostile type text. */
        if (depth >= KEL_MAX_NESTING) {
            Kel_ErrorInfoSetAndReport(interp, info, KEL_ERR_HEADING_ERR, "types nested too deeply");
            return nullptr;
        }
        Kel_TupleHeading *heading =
            Kel_TupleHeadingNewFromItem(interp, words.at(1), info, depth + 1);
        if (heading == nullptr) return nullptr; /* reported */
        return isTuple ? Kel_AttributeNewTupleType(name, heading)
                       : Kel_AttributeNewRelationType(name, heading);
    }
    // A scalar type is a single word. "int 5" skips the lookup and is reported as a bad type,
    // naming only its first word, "int".
    const Kel_ScalarType *type = elemc == 1 ? Kel_ScalarTypeFind(word) : nullptr;
    if (type == nullptr) {
        Kel_ErrorInfoSetAndReport(interp, info, KEL_ERR_BAD_TYPE, word);
        return nullptr;
    }
    return newAttribute(name, type->typeName, KEL_ATTR_SCALAR, nullptr);
}

Kel_Attribute *Kel_AttributeDup(const Kel_Attribute *a) noexcept {
    // The copy has its own record and name but shares the heading by reference.
    return Kel_AttributeRename(a, a->name);
}

// Leaves a unchanged and returns a new attribute of the same type. The switch checks that the kind
// and the heading agree before both are copied.
Kel_Attribute *Kel_AttributeRename(const Kel_Attribute *a, const char *newName) noexcept {
    switch (a->attrType) {
        case KEL_ATTR_SCALAR:
            KEL_ASSERT(a->heading == NULL);
            break;
        case KEL_ATTR_TUPLE:
        case KEL_ATTR_RELATION:
            KEL_ASSERT(a->heading != NULL);
            break;
        default:
            Tcl_Panic("Kel_AttributeRename: unknown attribute type: %d", a->attrType);
    }
    // newName is copied and the heading gets one more reference, so the result stays valid after a
    // is deleted.
    return newAttribute(newName, a->typeName, a->attrType, a->heading);
}

void Kel_AttributeDelete(Kel_Attribute *a) noexcept {
    // Null is accepted and ignored.
    if (a == nullptr) return;
    switch (a->attrType) {
        case KEL_ATTR_SCALAR:
            KEL_ASSERT(a->heading == NULL);
            break;
        case KEL_ATTR_TUPLE:
        case KEL_ATTR_RELATION:
            KEL_ASSERT(a->heading != NULL);
            // Gives back the reference newAttribute took. It must happen before the record is
            // freed, as the pointer is read from it.
            Kel_TupleHeadingUnreference(a->heading);
            break;
        default:
            Tcl_Panic("Kel_AttributeDelete: unknown attribute type: %d", a->attrType);
    }
    Kel_Free(a);
}

// Names are compared exactly, and the cheaper name test runs before the type test, which may walk
// nested headings.
int Kel_AttributeEqual(const Kel_Attribute *a, const Kel_Attribute *b) noexcept {
    if (a == b) return 1;
    return std::strcmp(a->name, b->name) == 0 && Kel_AttributeTypeEqual(a, b);
}

// Ignores the names. Scalars usually match by pointer, since their typeName comes from the table;
// the string compare is the fallback. Nested types match when their kinds and their headings are
// equal.
int Kel_AttributeTypeEqual(const Kel_Attribute *a, const Kel_Attribute *b) noexcept {
    if (a->attrType != b->attrType) return 0;
    switch (a->attrType) {
        case KEL_ATTR_SCALAR:
            return a->typeName == b->typeName || std::strcmp(a->typeName, b->typeName) == 0;
        case KEL_ATTR_TUPLE:
        case KEL_ATTR_RELATION:
            return Kel_TupleHeadingEqual(a->heading, b->heading);
        default:
            Tcl_Panic("Kel_AttributeTypeEqual: unknown attribute type: %d", a->attrType);
    }
    return 0;
}

/* ---------------------------------------------------------------------
 * Attribute values
 * --------------------------------------------------------------------- */

namespace {
/* The nested hooks of one kind, so that the Tuple and Relation paths share
 * one implementation. */
struct NestedOps {
    // Null when the value does not currently have the internal form of this kind.
    Kel_TupleHeading *(*headingOf)(Tcl_Obj *) noexcept;
    // Parses the fourth argument's content from the third; both may be the same object. Failures
    // go to the error info.
    int (*setFromString)(Kel_TupleHeading *, Tcl_Interp *, Tcl_Obj *, Tcl_Obj *,
                         Kel_ErrorInfo *) noexcept;
    // Gives back an object laid out in the order of the heading, for values that other holders
    // must go on seeing unchanged.
    Tcl_Obj *(*reorder)(Tcl_Obj *, Kel_TupleHeading *) noexcept;
    // Works on the object itself, where reorder returns another one.
    int (*restore)(Tcl_Obj *, Kel_TupleHeading *) noexcept;
    int (*equal)(Tcl_Obj *, Tcl_Obj *) noexcept;
    unsigned int (*hash)(Tcl_Obj *) noexcept;
    // The two string passes. They share the scan records, so convertValue has to follow scanValue
    // on the same value.
    Tcl_Size (*scanValue)(Tcl_Obj *, Kel_AttrScan *, Kel_ValueScan *) noexcept;
    Tcl_Size (*convertValue)(Tcl_Obj *, char *, Kel_AttrScan *, Kel_ValueScan *) noexcept;
    Tcl_Obj *(*fromItem)(Kel_TupleHeading *, const Kel_ListItem &, Kel_ErrorInfo *) noexcept;
};
}  // namespace

// The initializers are positional: their order must follow the fields of NestedOps, and
// relationOps must list its hooks in the same order.
static const NestedOps tupleOps = {
    Kel_NestedTupleHeadingOf, Kel_NestedTupleSetFromString, Kel_NestedTupleReorder,
    Kel_NestedTupleRestore,   Kel_NestedTupleEqual,         Kel_NestedTupleHash,
    Kel_NestedTupleScanValue, Kel_NestedTupleConvertValue,  Kel_NestedTupleFromItem,
};

static const NestedOps relationOps = {
    Kel_NestedRelationHeadingOf, Kel_NestedRelationSetFromString, Kel_NestedRelationReorder,
    Kel_NestedRelationRestore,   Kel_NestedRelationEqual,         Kel_NestedRelationHash,
    Kel_NestedRelationScanValue, Kel_NestedRelationConvertValue,  Kel_NestedRelationFromItem,
};

static const NestedOps *nestedOps(const Kel_Attribute *a) noexcept {
    KEL_ASSERT(a->heading != NULL);
    // Every kind other than Tuple is taken as Relation; the assertion above keeps scalars out, as
    // they have no heading.
    return a->attrType == KEL_ATTR_TUPLE ? &tupleOps : &relationOps;
}

/* The hooks of a's kind, after restoring value (stored under a) to a's
 * heading: a script may have shimmered it. A stored value always restores,
 * so a failure is an internal error. */
static const NestedOps *restoredNested(const char *caller, Kel_Attribute *a,
                                       Tcl_Obj *value) noexcept {
    const NestedOps *ops = nestedOps(a);
    if (ops->restore(value, a->heading) != TCL_OK) {
        Tcl_Panic("%s: cannot convert nested value", caller);
    }
    return ops;
}

/* Converts a nested value for storage under a (see the header). An object
 * nobody else holds (refCount 0) is converted in place; any other is parsed
 * into, or reordered into, a new object, so its string never changes. */
static Tcl_Obj *convertNestedValue(Tcl_Interp *interp, Kel_Attribute *a, Tcl_Obj *value,
                                   Kel_ErrorInfo *info) noexcept {
    const NestedOps *ops = nestedOps(a);
    Kel_TupleHeading *heading = a->heading;
    Tcl_Obj *candidate = value;
    Tcl_Obj *fresh = nullptr; /* a new object this call made, freed on failure */

    // No internal form of this kind yet, so the text has to be parsed. A value that arrives with
    // one skips this block and keeps its string.
    if (ops->headingOf(value) == nullptr) {
        if (value->refCount > 0) {
            // Somebody else holds value, so a copy takes the parsed form. The copy has count 0,
            // which sends it down the in-place path further on if it needs reordering.
            fresh = Tcl_DuplicateObj(value);
            candidate = fresh;
        }
        if (ops->setFromString(heading, interp, value, candidate, info) != TCL_OK) {
            if (fresh != nullptr) dropObj(fresh);
            return nullptr; /* reported */
        }
        // The user's spelling and attribute order are dropped, so the next request for the string
        // builds it from the parsed form.
        Tcl_InvalidateStringRep(candidate); /* regenerate in canonical form */
    }

    Kel_TupleHeading *valueHeading = ops->headingOf(candidate);
    KEL_ASSERT(valueHeading != nullptr);
    // The same heading object needs no comparison; this is the quick way out.
    if (valueHeading == heading) return candidate;
    // Can differ when the value came with its own heading, for example one with other attributes
    // or types. The error quotes the value as the caller passed it.
    if (!Kel_TupleHeadingEqual(valueHeading, heading)) {
        if (fresh != nullptr) dropObj(fresh);
        Kel_ErrorInfoSetAndReportObj(interp, info, KEL_ERR_HEADING_NOT_EQUAL, value);
        return nullptr;
    }
    /* Equal but listed in another order, at the top or deeper down: the
     * string builder pairs the attribute's flags with the value's
     * attributes by position, so only an identically ordered value may be
     * stored as it is. */
    if (Kel_TupleHeadingSameOrder(heading, valueHeading)) return candidate;
    if (candidate->refCount == 0) {
        /* Ours (or unheld): reorder in place and show the canonical string. */
        if (ops->restore(candidate, heading) != TCL_OK) {
            Tcl_Panic("Kel_AttributeConvertValueToType: cannot reorder nested value");
        }
        Tcl_InvalidateStringRep(candidate);
        return candidate;
    }
    Tcl_Obj *reordered = ops->reorder(candidate, heading);
    if (fresh != nullptr) dropObj(fresh);
    return reordered;
}

// Only fills in the error record; reporting it to an interpreter is a separate step for the
// caller. For nested attributes the type shown is just the keyword.
void Kel_AttributeSetBadValue(Kel_ErrorInfo *info, const Kel_Attribute *a,
                              Tcl_Obj *value) noexcept {
    Kel_ErrorInfoSetErrorObj(info, KEL_ERR_BAD_VALUE, value);
    Kel_ErrorInfoSetAttribute(info, a->name, a->typeName);
}

// On success returns the object to store, on failure null with the error reported. A scalar comes
// back as the same object, but a nested value may come back as a new one, so callers must go on
// with the result and not with value.
Tcl_Obj *Kel_AttributeConvertValueToType(Tcl_Interp *interp, Kel_Attribute *a, Tcl_Obj *value,
                                         Kel_ErrorInfo *info) noexcept {
    switch (a->attrType) {
        case KEL_ATTR_SCALAR: {
            KEL_ASSERT(a->heading == NULL);
            // The empty value belongs to every scalar type, so an attribute of type int accepts ""
            // although it is no number. It must be let through before checkProc, which would
            // refuse it for numbers and booleans.
            if (isEmptyValue(value)) return value;
            const Kel_ScalarType *type = scalarTypeOf(a);
            if (type->checkProc(interp, value) != TCL_OK) {
                Kel_AttributeSetBadValue(info, a, value);
                Kel_ErrorInfoReport(interp, info); /* a null interp only discards it */
                return nullptr;
            }
            return value;
        }
        case KEL_ATTR_TUPLE:
        case KEL_ATTR_RELATION:
            return convertNestedValue(interp, a, value, info);
        default:
            Tcl_Panic("Kel_AttributeConvertValueToType: unknown attribute type: %d", a->attrType);
    }
    return nullptr;
}

// Builds a nested value straight from a list item, with no value object as input. Only for Tuple
// and Relation attributes.
Tcl_Obj *Kel_AttributeNestedValueFromItem(Kel_Attribute *a, const Kel_ListItem &item,
                                          Kel_ErrorInfo *info) noexcept {
    KEL_ASSERT(a->attrType != KEL_ATTR_SCALAR);
    return nestedOps(a)->fromItem(a->heading, item, info);
}

int Kel_AttributeValueEqual(Kel_Attribute *a, Tcl_Obj *v1, Tcl_Obj *v2) noexcept {
    switch (a->attrType) {
        case KEL_ATTR_SCALAR: {
            int e1 = isEmptyValue(v1);
            int e2 = isEmptyValue(v2);
            // An empty value equals only another empty one and never reaches equalProc, which
            // could not convert it.
            if (e1 || e2) return e1 && e2;
            const Kel_ScalarType *type = scalarTypeOf(a);
            return type->equalProc(v1, v2);
        }
        case KEL_ATTR_TUPLE:
        case KEL_ATTR_RELATION: {
            // Both values are restored before the comparison, because the equal hook works on
            // their internal forms. Both use the same hooks, so the second result is not needed.
            const NestedOps *ops = restoredNested(__func__, a, v1);
            (void)restoredNested(__func__, a, v2);
            return v1 == v2 || ops->equal(v1, v2);
        }
        default:
            Tcl_Panic("Kel_AttributeValueEqual: unknown attribute type: %d", a->attrType);
    }
    return 0;
}

int Kel_AttributeValueCompare(Kel_Attribute *a, Tcl_Obj *v1, Tcl_Obj *v2) noexcept {
    switch (a->attrType) {
        case KEL_ATTR_SCALAR: {
            /* Empty values order before all others and equal to each other. */
            int e1 = isEmptyValue(v1);
            int e2 = isEmptyValue(v2);
            // With v1 empty and v2 "5" this is 0 - 1 = -1; the other way round it is 1, and for
            // two empty values 0.
            if (e1 || e2) return e2 - e1;
            const Kel_ScalarType *type = scalarTypeOf(a);
            return type->compareProc(v1, v2);
        }
        case KEL_ATTR_TUPLE:
            // Nested values have equality but no order, so callers must keep Tuple and Relation
            // attributes out of sorting and of comparisons by order.
            Tcl_Panic("Kel_AttributeValueCompare: attempt to compare Tuple types");
            break;
        case KEL_ATTR_RELATION:
            Tcl_Panic("Kel_AttributeValueCompare: attempt to compare Relation types");
            break;
        default:
            Tcl_Panic("Kel_AttributeValueCompare: unknown attribute type: %d", a->attrType);
    }
    return 0;
}

unsigned int Kel_AttributeHashValue(Kel_Attribute *a, Tcl_Obj *value) noexcept {
    switch (a->attrType) {
        case KEL_ATTR_SCALAR: {
            // Matches Kel_AttributeValueEqual, where all empty values are equal, and keeps them
            // away from the hash procedures that panic on unconvertible values.
            if (isEmptyValue(value)) return 0;
            const Kel_ScalarType *type = scalarTypeOf(a);
            return type->hashProc(value);
        }
        case KEL_ATTR_TUPLE:
        case KEL_ATTR_RELATION:
            return restoredNested(__func__, a, value)->hash(value);
        default:
            Tcl_Panic("Kel_AttributeHashValue: unknown attribute type: %d", a->attrType);
    }
    return 0;
}

// Returns value itself when its layout already fits a's heading, otherwise a separate reordered
// object. Callers must use the returned object and cannot assume that it is value.
Tcl_Obj *Kel_AttributeValueInOrder(Kel_Attribute *a, Tcl_Obj *value) noexcept {
    if (a->attrType == KEL_ATTR_SCALAR) return value;
    const NestedOps *ops = nestedOps(a);
    /* Only a value a script shimmered is converted (and laid out) here; a
     * value that still has its rep is left as it is for its other holders. */
    if (ops->headingOf(value) == nullptr) (void)restoredNested(__func__, a, value);
    if (Kel_TupleHeadingSameOrder(ops->headingOf(value), a->heading)) return value;
    return ops->reorder(value, a->heading);
}

/* ---------------------------------------------------------------------
 * String form
 * --------------------------------------------------------------------- */

Tcl_Size Kel_AttributeScanName(Kel_Attribute *a, Kel_AttrScan *tf) noexcept {
    tf->attrType = a->attrType;
    tf->nameLength = Tcl_ScanElement(a->name, &tf->nameFlags);
    return tf->nameLength;
}

// Second pass: writes the name as a list element and returns the length actually used, which may
// be less than the scan promised. It must get the tf its scan filled.
Tcl_Size Kel_AttributeConvertName(Kel_Attribute *a, char *dst, Kel_AttrScan *tf) noexcept {
    return Tcl_ConvertElement(a->name, dst, tf->nameFlags);
}

Tcl_Size Kel_AttributeScanType(Kel_Attribute *a, Kel_AttrScan *tf) noexcept {
    // Stored before anything else, since Kel_AttributeTypeScanFlagsFree reads it to know whether
    // tf can own child records.
    tf->attrType = a->attrType;
    switch (a->attrType) {
        case KEL_ATTR_SCALAR:
            KEL_ASSERT(a->heading == NULL);
            return Tcl_ScanElement(a->typeName, &tf->flags.simpleFlags);
        case KEL_ATTR_TUPLE:
            KEL_ASSERT(a->heading != NULL);
            // The heading's scan fills tf with the records of its attributes; the fixed text
            // around the heading is added here.
            return Kel_TupleHeadingScan(a->heading, tf) + tupleTypeExtra;
        case KEL_ATTR_RELATION:
            KEL_ASSERT(a->heading != NULL);
            return Kel_TupleHeadingScan(a->heading, tf) + relationTypeExtra;
        default:
            Tcl_Panic("Kel_AttributeScanType: unknown attribute type: %d", a->attrType);
    }
    return 0;
}

// Writes what Kel_AttributeScanType measured. A scalar is one quoted element; a nested type comes
// out as, for example, "{Relation {" followed by the heading and "}}". No terminator is written.
Tcl_Size Kel_AttributeConvertType(Kel_Attribute *a, char *dst, Kel_AttrScan *tf) noexcept {
    if (a->attrType == KEL_ATTR_SCALAR) {
        return Tcl_ConvertElement(a->typeName, dst, tf->flags.simpleFlags);
    }
    const char *keyword = a->attrType == KEL_ATTR_TUPLE ? tupleKeyword : relationKeyword;
    char *p = dst;
    *p++ = '{';
    size_t n = std::strlen(keyword);
    std::memcpy(p, keyword, n);
    p += n;
    *p++ = ' ';
    *p++ = '{';
    // Advances by the length really written, not the scanned bound, so the closing braces follow
    // directly.
    p += Kel_TupleHeadingConvert(a->heading, p, tf);
    *p++ = '}';
    *p++ = '}';
    // The length written, which the caller adds to its own position.
    return p - dst;
}

Tcl_Size Kel_AttributeScanValue(Kel_Attribute *a, Tcl_Obj *value, Kel_AttrScan *tf,
                                Kel_ValueScan *vf) noexcept {
    // Set before the scan, because the value pass frees its records by this kind, as the type pass
    // does.
    vf->attrType = a->attrType;
    switch (a->attrType) {
        case KEL_ATTR_SCALAR: {
            Tcl_Size length;
            const char *s = Tcl_GetStringFromObj(value, &length);
            return Tcl_ScanCountedElement(s, length, &vf->flags.simpleFlags);
        }
        case KEL_ATTR_TUPLE:
        case KEL_ATTR_RELATION:
            // Restoring here puts the value in a's attribute order, which the scan needs to pair
            // each nested attribute with its flags by position.
            return restoredNested(__func__, a, value)->scanValue(value, tf, vf);
        default:
            Tcl_Panic("Kel_AttributeScanValue: unknown attribute type: %d", a->attrType);
    }
    return 0;
}

Tcl_Size Kel_AttributeConvertValue(Kel_Attribute *a, Tcl_Obj *value, char *dst, Kel_AttrScan *tf,
                                   Kel_ValueScan *vf) noexcept {
    switch (a->attrType) {
        case KEL_ATTR_SCALAR: {
            Tcl_Size length;
            // Reads the same string as the scan did. The flags fit only that string, so the value
            // must not change between the passes.
            const char *s = Tcl_GetStringFromObj(value, &length);
            return Tcl_ConvertCountedElement(s, length, dst, vf->flags.simpleFlags);
        }
        case KEL_ATTR_TUPLE:
        case KEL_ATTR_RELATION:
            /* The scan pass restored the value; nothing runs in between. */
            return nestedOps(a)->convertValue(value, dst, tf, vf);
        default:
            Tcl_Panic("Kel_AttributeConvertValue: unknown attribute type: %d", a->attrType);
    }
    return 0;
}

// Frees the child records that a type scan hung under tf, deepest first, but not tf itself, which
// belongs to the caller. Scalar records own nothing.
void Kel_AttributeTypeScanFlagsFree(Kel_AttrScan *tf) noexcept {
    KEL_ASSERT(tf != NULL);
    switch (tf->attrType) {
        case KEL_ATTR_SCALAR:
            return;
        case KEL_ATTR_TUPLE:
        case KEL_ATTR_RELATION: {
            Kel_AttrScan *children = tf->flags.compoundFlags.flags;
            if (children == nullptr) return; /* never scanned */
            for (int i = 0; i < tf->flags.compoundFlags.count; ++i) {
                Kel_AttributeTypeScanFlagsFree(&children[i]);
            }
            Kel_Free(children);
            // Clearing the pointer makes a second call on the same record do nothing.
            tf->flags.compoundFlags.flags = nullptr;
            return;
        }
        default:
            Tcl_Panic("Kel_AttributeTypeScanFlagsFree: unknown flags type: %d", tf->attrType);
    }
}

// Called by a nested value's scan to give vf one child record per nested value. measured is a
// pointer the scan leaves for the convert pass, which collects it with Kel_ValueScanMeasured. The
// assertion demands a record without children, as a second array would lose the first.
void Kel_ValueScanStart(Kel_ValueScan *vf, int count, void *measured) noexcept {
    KEL_ASSERT(vf->flags.compoundFlags.flags == nullptr);
    /* At least one child, so that a scanned empty value has its array. */
    size_t bytes = sizeof(Kel_ValueScan) * static_cast<size_t>(count > 0 ? count : 1);
    Kel_ValueScan *children = static_cast<Kel_ValueScan *>(Kel_Alloc(bytes));
    // Zeroing leaves each child with a null child array: the assertion above needs that when the
    // child is itself nested, and the free procedure reads it as never scanned.
    std::memset(children, 0, bytes);
    // The true number, which is 0 for an empty value although one record was allocated, so the
    // free loop visits no child then.
    vf->count = count;
    vf->flags.compoundFlags.flags = children;
    vf->flags.compoundFlags.measured = measured;
}

// Hands the pointer over once: it is cleared on the way out, so a second convert without a new
// scan trips the assertion instead of using a stale pointer.
void *Kel_ValueScanMeasured(Kel_ValueScan *vf) noexcept {
    void *measured = vf->flags.compoundFlags.measured;
    KEL_ASSERT(measured != nullptr && "a nested value converted without its scan");
    vf->flags.compoundFlags.measured = nullptr;
    return measured;
}

// Counterpart of Kel_AttributeTypeScanFlagsFree for values: frees the child arrays that
// Kel_ValueScanStart made at each level and leaves vf itself to its owner.
void Kel_AttributeValueScanFlagsFree(Kel_ValueScan *vf) noexcept {
    KEL_ASSERT(vf != NULL);
    switch (vf->attrType) {
        case KEL_ATTR_SCALAR:
            return;
        case KEL_ATTR_TUPLE:
        case KEL_ATTR_RELATION: {
            Kel_ValueScan *children = vf->flags.compoundFlags.flags;
            if (children == nullptr) return; /* never scanned */
            // Children go first, since their own arrays can be reached only through this one.
            for (int i = 0; i < vf->count; ++i) {
                Kel_AttributeValueScanFlagsFree(&children[i]);
            }
            Kel_Free(children);
            // With the pointer null again, vf can be freed once more without effect or passed to
            // Kel_ValueScanStart for a new scan.
            vf->flags.compoundFlags.flags = nullptr;
            return;
        }
        default:
            Tcl_Panic("Kel_AttributeValueScanFlagsFree: unknown flags type: %d", vf->attrType);
    }
}
