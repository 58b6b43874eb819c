/*
 * kel_relationtext.cpp -- The in-place scanner and the one-pass generator
 * of the relation string form for headings of scalar types.
 */
#include "kel_relationtext.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "kel_attribute.h"
#include "kel_fastpath.h"
#include "kel_tuple.h"
#include "kel_tupleheading.h"
#include "kel_utils.h"

/* ---------------------------------------------------------------------
 * Scanner
 * --------------------------------------------------------------------- */

/* Tcl's list separators. */
static inline bool isListSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static const char *skipSpace(const char *p, const char *end) noexcept {
    while (p < end && isListSpace(*p)) ++p;
    return p;
}

/* One list element of [p, end): its contents [*first, *last) and the
 * position after it. Returns 0 when the element is not one the scanner
 * reads as Tcl would without doubt: a quoted element, a braced one not
 * followed by a separator, unbalanced braces. The text holds no backslash
 * (checked once), so braces count plainly and contents are literal. p is
 * at the element's first character (not a separator, not end). */
static int nextElement(const char *p, const char *end, const char **first, const char **last,
                       const char **after) noexcept {
    if (*p == '"') return 0;
    if (*p == '{') {
        int depth = 1;
        const char *q = p + 1;
        for (; q < end; ++q) {
            if (*q == '{') {
                ++depth;
            } else if (*q == '}' && --depth == 0) {
                break;
            }
        }
        if (q == end) return 0;
        if (q + 1 < end && !isListSpace(q[1])) return 0;
        *first = p + 1;
        *last = q;
        *after = q + 1;
        return 1;
    }
    const char *q = p;
    while (q < end && !isListSpace(*q)) ++q;
    *first = p;
    *last = q;
    *after = q;
    return 1;
}

/* A braced element is required where the general path would accept a bare
 * word only to refuse it later (a heading, a body, a tuple). */
static int nextBraced(const char *p, const char *end, const char **first, const char **last,
                      const char **after) noexcept {
    return *p == '{' && nextElement(p, end, first, last, after);
}

/* The attribute of heading named [name, name + length): the expected
 * position first, then every position; -1 when none. */
static int attributeNamed(const Kel_TupleHeading *heading, const int *nameLengths, int expected,
                          const char *name, int length) noexcept {
    int degree = Kel_TupleHeadingSize(heading);
    if (expected < degree && nameLengths[expected] == length &&
        std::memcmp(heading->start[expected]->name, name, static_cast<size_t>(length)) == 0) {
        return expected;
    }
    for (int i = 0; i < degree; ++i) {
        if (nameLengths[i] == length &&
            std::memcmp(heading->start[i]->name, name, static_cast<size_t>(length)) == 0) {
            return i;
        }
    }
    return -1;
}

/* Fills tuple from the name-value list [p, end). Returns 0 on anything the
 * general path would refuse or might read otherwise. */
static int scanTuple(Kel_Tuple *tuple, const int *nameLengths, const char *p, const char *end,
                     Kel_ErrorInfo *info) noexcept {
    const Kel_TupleHeading *heading = tuple->heading;
    int degree = Kel_TupleHeadingSize(heading);
    int pairs = 0;
    for (p = skipSpace(p, end); p < end; p = skipSpace(p, end)) {
        const char *name, *nameEnd, *value, *valueEnd;
        if (!nextElement(p, end, &name, &nameEnd, &p)) return 0;
        p = skipSpace(p, end);
        if (p == end || pairs == degree) return 0; /* odd list, or too many pairs */
        if (!nextElement(p, end, &value, &valueEnd, &p)) return 0;
        int offset =
            attributeNamed(heading, nameLengths, pairs, name, static_cast<int>(nameEnd - name));
        if (offset < 0 || tuple->values[offset] != nullptr) return 0; /* unknown or repeated */
        Kel_Attribute *attr = heading->start[offset];
        Tcl_Obj *obj = Tcl_NewStringObj(value, static_cast<int>(valueEnd - value));
        Tcl_Obj *converted = Kel_AttributeConvertValueToType(nullptr, attr, obj, info);
        if (converted == nullptr) {
            Tcl_IncrRefCount(obj);
            Tcl_DecrRefCount(obj);
            return 0;
        }
        KEL_ASSERT(converted == obj); /* a scalar value is kept as it is */
        Tcl_IncrRefCount(converted);
        tuple->values[offset] = converted;
        ++pairs;
    }
    return pairs == degree;
}

Kel_Relation *Kel_RelationTextScan(const char *text, int length) noexcept {
    const char *end = text + length;
    if (std::memchr(text, '\\', static_cast<size_t>(length)) != nullptr) return nullptr;
    const char *headingFirst, *headingLast, *bodyFirst, *bodyLast;
    const char *p = skipSpace(text, end);
    if (p == end || !nextBraced(p, end, &headingFirst, &headingLast, &p)) return nullptr;
    p = skipSpace(p, end);
    if (p == end || !nextBraced(p, end, &bodyFirst, &bodyLast, &p)) return nullptr;
    if (skipSpace(p, end) != end) return nullptr;

    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_SETFROMANY, KEL_OPT_NONE);
    Kel_OnExit discardInfo([&info] { Kel_ErrorInfoDiscard(&info); });
    Tcl_Obj *headingObj =
        Tcl_NewStringObj(headingFirst, static_cast<int>(headingLast - headingFirst));
    Tcl_IncrRefCount(headingObj);
    Kel_TupleHeading *heading = Kel_TupleHeadingNewFromObj(nullptr, headingObj, &info);
    Tcl_DecrRefCount(headingObj);
    if (heading == nullptr) return nullptr;
    int degree = Kel_TupleHeadingSize(heading);
    bool scalar = degree > 0 && degree <= 64;
    for (int i = 0; scalar && i < degree; ++i)
        scalar = heading->start[i]->attrType == KEL_ATTR_SCALAR;
    if (!scalar) {
        Kel_TupleHeadingDelete(heading);
        return nullptr;
    }
    int nameLengths[64];
    for (int i = 0; i < degree; ++i)
        nameLengths[i] = static_cast<int>(std::strlen(heading->start[i]->name));

    Kel_Relation *relation = Kel_RelationNew(heading);
    bool bulk = kelFastPaths.bulkIndex != 0; /* one checked index build at the end */
    if (bulk) Kel_RelationBulkBegin(relation);
    const char *q = bodyFirst;
    for (q = skipSpace(q, bodyLast); q < bodyLast; q = skipSpace(q, bodyLast)) {
        const char *tupleFirst, *tupleLast;
        Kel_Tuple *tuple = Kel_TupleNew(heading);
        if (!nextBraced(q, bodyLast, &tupleFirst, &tupleLast, &q) ||
            !scanTuple(tuple, nameLengths, tupleFirst, tupleLast, &info)) {
            Kel_TupleDelete(tuple);
            Kel_RelationDelete(relation);
            return nullptr;
        }
        if (Kel_RelationCardinality(relation) == 1) {
            /* Room for the rest, guessed from the bytes the first tuple took. */
            ptrdiff_t each = q - bodyFirst;
            Kel_RelationReserve(
                relation, static_cast<int>((bodyLast - bodyFirst) / (each > 0 ? each : 1)) + 1);
        }
        if (bulk) {
            Kel_RelationBulkAppend(relation, tuple);
        } else if (!Kel_RelationPushBack(relation, tuple, nullptr)) {
            Kel_RelationDelete(relation); /* the refused tuple is freed */
            return nullptr;
        }
    }
    if (bulk && Kel_RelationBulkFinish(relation) >= 0) {
        Kel_RelationDelete(relation); /* two equal tuples: the general path reports them */
        return nullptr;
    }
    return relation;
}

/* ---------------------------------------------------------------------
 * Generator
 * --------------------------------------------------------------------- */

/* Bytes that never make Tcl quote a list element: everything but the
 * separators and control characters, the braces, brackets, dollar,
 * semicolon, backslash and double quote. A leading '#' is quoted too. */
struct PlainBytes {
    bool plain[256];
    constexpr PlainBytes() : plain() {
        for (int c = 0; c < 256; ++c) plain[c] = c > 0x20 && c != 0x7f;
        for (unsigned char c : {'{', '}', '[', ']', '$', ';', '\\', '"'}) plain[c] = false;
    }
};
static constexpr PlainBytes plainBytes;

/* A growing output block from Tcl's allocator. */
struct TextBuffer {
    char *start;   /* the block */
    Tcl_Size used; /* bytes written */
    Tcl_Size size; /* bytes allocated */
};

static void bufferReserve(TextBuffer *b, Tcl_Size more) noexcept {
    int64_t wanted = int64_t{b->used} + more + 1;
    if (wanted <= b->size) return;
    /* Doubling, then growth by a quarter past 64 MiB: a text of gigabytes
     * (Tcl 9) does not reserve as much again. */
    int64_t grown = b->size < (int64_t{1} << 26) ? int64_t{b->size} * 2 : b->size + b->size / 4;
    int64_t size = std::max<int64_t>(wanted, grown);
    /* Tcl's own limit of a value: Tcl panics past it too. */
    if (size > TCL_SIZE_MAX) Tcl_Panic("relation string too large");
    b->start = static_cast<char *>(Tcl_Realloc(b->start, static_cast<size_t>(size)));
    b->size = static_cast<Tcl_Size>(size);
}

char *Kel_RelationTextGenerate(const Kel_Relation *relation, Tcl_Size *lengthPtr) noexcept {
    const Kel_TupleHeading *heading = relation->heading;
    int degree = Kel_TupleHeadingSize(heading);
    if (degree == 0 || degree > 64) return nullptr;
    for (int i = 0; i < degree; ++i) {
        if (heading->start[i]->attrType != KEL_ATTR_SCALAR) return nullptr;
    }
    /* The heading and the names, quoted once. */
    Kel_AttrScan tf;
    std::memset(&tf, 0, sizeof(tf));
    tf.attrType = KEL_ATTR_RELATION;
    Tcl_Size headingLength = Kel_TupleHeadingScan(heading, &tf);
    Kel_AttrScan *attrFlags = tf.flags.compoundFlags.flags;
    Tcl_Size nameBytes = 0;
    for (int i = 0; i < degree; ++i) nameBytes += attrFlags[i].nameLength + 1;
    char *names = static_cast<char *>(Kel_Alloc(static_cast<size_t>(nameBytes) + 1));
    Tcl_Size nameAt[65];
    Tcl_Size at = 0;
    for (int i = 0; i < degree; ++i) {
        nameAt[i] = at;
        at += Kel_AttributeConvertName(heading->start[i], names + at, &attrFlags[i]);
    }
    nameAt[degree] = at;

    int cardinality = Kel_RelationCardinality(relation);
    TextBuffer b = {nullptr, 0, 0};
    bufferReserve(&b, headingLength + 4 +
                          static_cast<int>(std::min<int64_t>(
                              int64_t{cardinality} * (at + 8 * degree + 3), INT_MAX / 2)));
    b.start[b.used++] = '{';
    b.used += Kel_TupleHeadingConvert(heading, b.start + b.used, &tf);
    b.start[b.used++] = '}';
    b.start[b.used++] = ' ';
    Kel_AttributeTypeScanFlagsFree(&tf);

    b.start[b.used++] = '{';
    Kel_Tuple *const *start = Kel_RelationBegin(relation);
    for (int t = 0; t < cardinality; ++t) {
        if (t + 8 < cardinality) __builtin_prefetch(start[t + 8]);
        Kel_Tuple *tuple = start[t];
        bufferReserve(&b, at + degree + 3);
        b.start[b.used++] = '{';
        for (int i = 0; i < degree; ++i) {
            Tcl_Size length;
            const char *s = Tcl_GetStringFromObj(tuple->values[i], &length);
            bool plain = length > 0 && s[0] != '#';
            for (Tcl_Size k = 0; plain && k < length; ++k)
                plain = plainBytes.plain[static_cast<unsigned char>(s[k])];
            Tcl_Size nameLength = nameAt[i + 1] - nameAt[i];
            if (plain) {
                bufferReserve(&b, nameLength + length + 2);
                std::memcpy(b.start + b.used, names + nameAt[i], static_cast<size_t>(nameLength));
                b.used += nameLength;
                b.start[b.used++] = ' ';
                std::memcpy(b.start + b.used, s, static_cast<size_t>(length));
                b.used += length;
            } else {
                int flags = 0;
                Tcl_Size bound = Tcl_ScanCountedElement(s, length, &flags);
                bufferReserve(&b, nameLength + bound + 2);
                std::memcpy(b.start + b.used, names + nameAt[i], static_cast<size_t>(nameLength));
                b.used += nameLength;
                b.start[b.used++] = ' ';
                b.used += Tcl_ConvertCountedElement(s, length, b.start + b.used, flags);
            }
            b.start[b.used++] = ' ';
        }
        b.start[b.used - 1] = '}'; /* the tuple's last blank closes it */
        b.start[b.used++] = ' ';
    }
    bufferReserve(&b, 2);
    if (cardinality > 0) {
        b.start[b.used - 1] = '}'; /* the last tuple's blank closes the body */
    } else {
        b.start[b.used++] = '}';
    }
    b.start[b.used] = '\0';
    Kel_Free(names);
    if (b.size - b.used > 4096) {
        b.start = static_cast<char *>(Tcl_Realloc(b.start, static_cast<size_t>(b.used) + 1));
    }
    if (lengthPtr != nullptr) *lengthPtr = b.used;
    return b.start;
}
