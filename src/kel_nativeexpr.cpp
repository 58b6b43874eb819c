/*
 * kel_nativeexpr.cpp -- Per-tuple expressions compiled from a safe subset of
 * Tcl's expr language: the parser, the classification of values as Tcl's
 * operators see them, and the evaluator.
 *
 * Exactness rests on these rules of Tcl's expression engine:
 *  - < <= > >= == != compare as numbers when both operands are numbers
 *    (a value's internal int, wide or double representation counts before
 *    its string), otherwise as strings;
 *  - eq ne in ni compare strings (byte equality of the string forms);
 *  - an integer and a double compare exactly (Tcl's own comparison is
 *    exact), which a double comparison reproduces while the integer is
 *    within 2^53;
 *  - integers are unbounded: a result that leaves 64 bits is not judged;
 *    / and % round towards minus infinity; a double operand makes the
 *    operation a double one;
 *  - abs of a positive number, min, max and ?: yield their operand itself
 *    (its text kept), every other operator and function a new number; the
 *    value of the whole expression is a number in its canonical form when
 *    it is numeric, else the string itself.
 * Whatever the evaluator cannot place under these rules for certain is
 * KEL_VALUE_UNKNOWN, and so is every case in which Tcl raises an error.
 */
#include "kel_nativeexpr.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "kel_attribute.h"
#include "kel_utils.h"

namespace {

/* Tcl's object types that change how a value compares; looked up once. */
struct ObjTypes {
    const Tcl_ObjType *intType;       /* "int" */
    const Tcl_ObjType *wideType;      /* "wideInt" (absent where long is 64 bits) */
    const Tcl_ObjType *doubleType;    /* "double" */
    const Tcl_ObjType *bignumType;    /* "bignum" */
    const Tcl_ObjType *byteArrayType; /* "bytearray" */
    const Tcl_ObjType *stringType;    /* "string" (the unicode representation) */
    int tclMajor;                     /* major version of the Tcl in use */
};

/* The parser's cursor. */
struct Parser {
    Kel_NativeExpr *expr;      /* record being filled */
    const char *p;             /* next byte */
    const char *end;           /* one past the last byte */
    Kel_TupleHeading *heading; /* attributes the operands name */
    const char *tupleVarName;  /* tuple-variable form: the variable; else null */
    int group;                 /* 1: a group expression, tupleVarName the relation variable */
    int depth;                 /* current nesting */
    const char *why;           /* reason of the first refusal */
};

}  // namespace

/* Node kinds. */
enum : int {
    // In a group expression this leaf stands for an aggregate: index is then the aggregate's
    // number, not a heading offset, and the value array given to the evaluator holds the
    // aggregates' results.
    KEL_NODE_ATTR = 0,    /* leaf: a tuple's value */
    KEL_NODE_SLOT = 1,    /* leaf: a literal or a variable's value */
    KEL_NODE_UNARY = 2,   /* op kids[0] */
    KEL_NODE_BINARY = 3,  /* kids[0] op kids[1] */
    KEL_NODE_AND = 4,     /* kids[0] && kids[1] */
    KEL_NODE_OR = 5,      /* kids[0] || kids[1] */
    KEL_NODE_TERNARY = 6, /* kids[0] ? kids[1] : kids[2] */
    KEL_NODE_FUNC = 7,    /* function op of kids */
    KEL_NODE_STRING = 8,  /* string test op of kids */
};

/* Operators (op of UNARY and BINARY nodes). */
enum : int {
    OP_NEG,
    OP_PLUS,
    OP_BITNOT,
    OP_NOT,
    OP_POW,
    OP_MUL,
    OP_DIV,
    OP_MOD,
    OP_ADD,
    OP_SUB,
    OP_SHL,
    OP_SHR,
    // From here to OP_NI the order matters. evalNode and foldTree test OP_LT to OP_NE as one
    // range, and cannotFail tests OP_LT to OP_NI, so an operator of another kind must not be
    // placed between them.
    OP_LT,
    OP_LE,
    OP_GT,
    OP_GE,
    OP_EQ,
    OP_NE,
    OP_STREQ,
    OP_STRNE,
    OP_IN,
    OP_NI,
    OP_BITAND,
    OP_BITXOR,
    OP_BITOR,
};

/* Functions, in the order of kelNativeFuncNames. */
enum : int {
    // A value here is also the function's bit in expr->funcs: FN_MIN is 8, so min sets the bit 1
    // << 8 = 256.
    FN_ABS,
    FN_INT,
    FN_WIDE,
    FN_ENTIER,
    FN_DOUBLE,
    FN_ROUND,
    FN_FLOOR,
    FN_CEIL,
    FN_MIN,
    FN_MAX,
    FN_SQRT,
    FN_BOOL,
    FN_COUNT
};

/* String tests, in the order of kelNativeStringTests. */
enum : int { ST_MATCH, ST_LENGTH, ST_EQUAL, ST_COMPARE, ST_FIRST, ST_IS, ST_COUNT };

/* Classes of "string is". */
enum : int { IS_INTEGER, IS_DOUBLE, IS_BOOLEAN };

/* Node flags. */
enum : int {
    FLAG_NOCASE = 1,  /* -nocase */
    FLAG_STRICT = 2,  /* -strict */
    // Promises that kids[0] is an attribute leaf and kids[1] holds a folded integer, so evalNode
    // reads both without looking at their kinds.
    FLAG_FASTINT = 4, /* comparison of an attribute with a folded integer */
    FLAG_FOLDED = 8,  /* folded holds the node's constant value */
};

const char *const kelNativeFuncNames[] = {"abs",   "int",  "wide", "entier", "double", "round",
                                          "floor", "ceil", "min",  "max",    "sqrt",   "bool"};
const int kelNativeFuncCount = FN_COUNT;
// This checks the number of names, not their order: two names swapped here without the enum would
// still compile, and the parser would then pick the wrong function.
static_assert(sizeof(kelNativeFuncNames) / sizeof(kelNativeFuncNames[0]) == FN_COUNT);
const char *const kelNativeStringTests[] = {"match", "length", "equal", "compare", "first", "is"};
const int kelNativeStringTestCount = ST_COUNT;
static_assert(sizeof(kelNativeStringTests) / sizeof(kelNativeStringTests[0]) == ST_COUNT);
static_assert(int{FN_COUNT} <= int{KEL_NATIVE_MAX_FUNCS} &&
              int{ST_COUNT} <= int{KEL_NATIVE_MAX_FUNCS});
static_assert(FN_COUNT <= 32, "funcs is a 32-bit mask");

static void lookUpObjTypes() noexcept;
static inline const ObjTypes *objTypes() noexcept;
static int isSpace(char c) noexcept;
static int isNameChar(char c) noexcept;
static int isDigit(char c) noexcept;
static Kel_NativeClass classifyText(const char *s, int length, Kel_NativeNumber *num) noexcept;
static int numberCompare(const Kel_NativeNumber *a, const Kel_NativeNumber *b) noexcept;
static int isPureByteArray(Tcl_Obj *obj) noexcept;
static void evalNode(const Kel_NativeExpr *expr, int index, Tcl_Obj *const *values,
                     Kel_NativeValue *out) noexcept;

/* Integers up to 2^53 convert to double exactly. */
static constexpr int64_t exactDoubleLimit = int64_t{1} << 53;
/* Decimal digits an int64 always holds. */
static constexpr int maxIntDigits = 18;
/* 2^63 as a double: the first double beyond int64. */
static constexpr double int64Bound = 9223372036854775808.0;

/* ---------------------------------------------------------------------
 * Small helpers
 * --------------------------------------------------------------------- */

/* Filled by the first compile (Tcl's type table is fixed once Tcl runs);
 * the evaluator runs only after a compile in the same thread. The filling
 * is a function-local static's initialiser, which runs exactly once even
 * when threads race to it, and publishes the values to every thread. */
static ObjTypes knownTypes;

// Kel_NativeClassifyObj calls this too, so an object can be classified before the first compile.
// Later calls find the static already set and cost no more than that test.
static void lookUpObjTypes() noexcept {
    static const bool filled = [] {
        const Kel_TclTypes *types = Kel_TclTypesGet();
        knownTypes.intType = types->intType;
        knownTypes.wideType = types->wideType;
        knownTypes.doubleType = types->doubleType;
        knownTypes.bignumType = types->bignumType;
        knownTypes.byteArrayType = types->byteArrayType;
        knownTypes.stringType = types->stringType;
        int major, minor;
        Tcl_GetVersion(&major, &minor, nullptr, nullptr);
        knownTypes.tclMajor = major;
        return true;
    }();
    (void)filled;
}

// There is no check here that the table is filled: callers depend on lookUpObjTypes having run.
static inline const ObjTypes *objTypes() noexcept {
    return &knownTypes;
}

/* Tcl's white space in expressions and in numeric strings. */
static int isSpace(char c) noexcept {
    // The range from tab to carriage return covers codes 9 to 13, so newline, vertical tab and
    // form feed count as well.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// ASCII letters, digits and the underscore, whatever the locale. Bytes from 0x80 up are not name
// characters, and the parser refuses them where a name or a number would run into one.
static int isNameChar(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

static int isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

/* A bytearray with no string form: Tcl compares two of these by bytes and
 * would have to make the string of one to parse it as a number. */
static int isPureByteArray(Tcl_Obj *obj) noexcept {
    // obj->bytes tells whether a string form exists. Once something has asked for the string, this
    // returns 0 and the object is judged by its text.
    return obj->bytes == nullptr && obj->typePtr != nullptr &&
           obj->typePtr == objTypes()->byteArrayType;
}

// Returns 1 for a name that can stand for a plain scalar of the current scope: a colon could
// qualify it with a namespace, and a parenthesis could make it an array element. An empty name
// gives 0.
int Kel_NativeSimpleVarName(const char *name) noexcept {
    if (name[0] == '\0') return 0;
    for (const char *c = name; *c != '\0'; ++c) {
        if (*c == ':' || *c == '(' || *c == ')') return 0;
    }
    return 1;
}

/* ---------------------------------------------------------------------
 * Classification
 * --------------------------------------------------------------------- */

/* A string as Tcl's comparisons see it. NUMBER only for plain decimal
 * spellings (optional '-', no blanks, no leading zeros, an int64 or a
 * normal finite double); STRING only when no Tcl number can start the way
 * the string does; everything else UNKNOWN. */
static Kel_NativeClass classifyText(const char *s, int length, Kel_NativeNumber *num) noexcept {
    // Empty text is undecided here. Against a number it is left to Tcl; against a certain string
    // compareValues still judges it, since one certain string is enough there.
    if (length == 0) return KEL_CLASS_UNKNOWN;
    /* Certainly not a number: after blanks and one sign, every Tcl number
     * starts with a digit, '.', or the I / N of Inf and NaN. */
    int k = 0;
    while (k < length && isSpace(s[k])) ++k;
    if (k < length && (s[k] == '+' || s[k] == '-')) ++k;
    // Blanks alone, or blanks and a sign, leave no character to judge by.
    if (k == length) return KEL_CLASS_UNKNOWN;
    unsigned char first = static_cast<unsigned char>(s[k]);
    if (first >= 0x80) return KEL_CLASS_UNKNOWN;
    // For example abc is settled here as a string, while -7, .5 and nan go on to the tests below.
    if (!isDigit(s[k]) && s[k] != '.' && s[k] != 'i' && s[k] != 'I' && s[k] != 'n' && s[k] != 'N') {
        return KEL_CLASS_STRING;
    }
    if (!isDigit(s[k]) && s[k] != '.') {
        /* Inf, Infinity and NaN (with a parenthesised tail) begin "inf" or
         * "nan" in any case; a text that neither begins so nor is shorter
         * than three letters along one of them is no number. */
        int rest = length - k;
        // Up to three letters are compared without regard to case. Nancy matches nan and stays
        // possible, north fails at its second letter and is a string, and a lone i matches the
        // start of inf and stays possible.
        bool maybe = false;
        for (const char *word : {"inf", "nan"}) {
            int n = rest < 3 ? rest : 3;
            bool same = true;
            for (int m = 0; m < n && same; ++m) {
                char c = s[k + m];
                same = (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) == word[m];
            }
            maybe = maybe || same;
        }
        if (!maybe) return KEL_CLASS_STRING;
    }
    /* Plain decimal number. */
    int i = 0;
    // The number is scanned from the very start of the text, not from k. Leading blanks or a plus
    // sign therefore leave no digits to count, and such text ends as UNKNOWN below.
    int negative = 0;
    if (s[i] == '-') {
        negative = 1;
        ++i;
    }
    int intStart = i;
    while (i < length && isDigit(s[i])) ++i;
    int intDigits = i - intStart;
    // 007 and 08 stop here; 0 and 0.5 pass, because their integer part is a single digit.
    if (intDigits > 1 && s[intStart] == '0') return KEL_CLASS_UNKNOWN; /* octal-looking */
    int isFloat = 0;
    int fracDigits = 0;
    if (i < length && s[i] == '.') {
        isFloat = 1;
        ++i;
        int fracStart = i;
        while (i < length && isDigit(s[i])) ++i;
        fracDigits = i - fracStart;
    }
    // One digit is needed on either side of the point: 5. and .5 go on, while a lone point and the
    // letters of inf stop here.
    if (intDigits + fracDigits == 0) return KEL_CLASS_UNKNOWN;
    if (i < length && (s[i] == 'e' || s[i] == 'E')) {
        isFloat = 1;
        ++i;
        if (i < length && (s[i] == '+' || s[i] == '-')) ++i;
        int expStart = i;
        while (i < length && isDigit(s[i])) ++i;
        if (i == expStart) return KEL_CLASS_UNKNOWN;
    }
    if (i != length) return KEL_CLASS_UNKNOWN;
    if (!isFloat) {
        // At most nineteen digits go on, so that the unsigned sum cannot wrap: the largest,
        // 9999999999999999999, is still below 2^64.
        if (intDigits > maxIntDigits + 1) return KEL_CLASS_UNKNOWN;
        uint64_t value = 0;
        for (int d = intStart; d < i; ++d) value = value * 10 + static_cast<uint64_t>(s[d] - '0');
        /* 19 digits fit in 64 bits unsigned; the signed range decides. */
        uint64_t limit = uint64_t{INT64_MAX} + (negative ? 1 : 0);
        // The negative side reaches one further. 9223372036854775808 is refused as it stands, but
        // with a minus sign before it the text gives INT64_MIN.
        if (value > limit) return KEL_CLASS_UNKNOWN;
        num->isDouble = 0;
        // The negation is done unsigned, so 2^63 becomes INT64_MIN without a signed overflow.
        num->i = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
        num->d = 0.0;
        return KEL_CLASS_NUMBER;
    }
    /* strtod rounds correctly, as Tcl's own conversion does; it needs a
     * terminated copy, and must consume it all (a locale with another
     * decimal point stops early and so refuses). */
    char buffer[64];
    // Leaves room for the terminating NUL: texts of up to 63 bytes are converted, longer ones are
    // left to Tcl.
    if (length >= static_cast<int>(sizeof(buffer))) return KEL_CLASS_UNKNOWN;
    std::memcpy(buffer, s, length);
    buffer[length] = '\0';
    char *stop = nullptr;
    // errno is cleared first because strtod sets it on a range error, as for 1e999, and leaves an
    // older value standing on success.
    errno = 0;
    double d = std::strtod(buffer, &stop);
    if (stop != buffer + length || errno != 0) return KEL_CLASS_UNKNOWN;
    if (!std::isfinite(d)) return KEL_CLASS_UNKNOWN;
    if (d != 0.0 && std::fabs(d) < DBL_MIN) return KEL_CLASS_UNKNOWN; /* subnormal */
    if (d == 0.0) {
        /* Only a spelled zero: a tiny nonzero mantissa that underflowed is
         * left to Tcl. */
        for (int m = 0; m < length && s[m] != 'e' && s[m] != 'E'; ++m) {
            // 0.000 and 0e5 pass as zero. A digit from 1 to 9 before the exponent means that the
            // true value was not zero.
            if (s[m] >= '1' && s[m] <= '9') return KEL_CLASS_UNKNOWN;
        }
    }
    num->isDouble = 1;
    num->i = 0;
    num->d = d;
    return KEL_CLASS_NUMBER;
}

// An internal number decides before any text is looked at; otherwise the string form is judged,
// and Tcl_GetStringFromObj makes it when it is absent. num is filled when the answer is NUMBER and
// must not be read after another answer.
Kel_NativeClass Kel_NativeClassifyObj(Tcl_Obj *obj, Kel_NativeNumber *num) noexcept {
    lookUpObjTypes();
    const ObjTypes *types = objTypes();
    const Tcl_ObjType *type = obj->typePtr;
    if (type != nullptr) {
        if (type == types->intType) {
            num->isDouble = 0;
            num->i = static_cast<int64_t>(obj->internalRep.longValue);
            num->d = 0.0;
            return KEL_CLASS_NUMBER;
        }
        if (types->wideType != nullptr && type == types->wideType) {
            num->isDouble = 0;
            num->i = static_cast<int64_t>(obj->internalRep.wideValue);
            num->d = 0.0;
            return KEL_CLASS_NUMBER;
        }
        if (type == types->doubleType) {
            double d = obj->internalRep.doubleValue;
            // numberCompare relies on not seeing a NaN: both of its tests would be false, and the
            // NaN would count as equal to whatever it is compared with.
            if (std::isnan(d)) return KEL_CLASS_UNKNOWN;
            num->isDouble = 1;
            num->i = 0;
            num->d = d;
            return KEL_CLASS_NUMBER;
        }
        // num has no room for an unbounded integer, so this type is left to Tcl without a look at
        // its text.
        if (types->bignumType != nullptr && type == types->bignumType) return KEL_CLASS_UNKNOWN;
        // This has to come before Tcl_GetStringFromObj, which would give the object a string form
        // and so change how it is compared from then on.
        if (isPureByteArray(obj)) return KEL_CLASS_UNKNOWN;
    }
    Tcl_Size length;
    const char *s = Tcl_GetStringFromObj(obj, &length);
    if (length > INT_MAX) return KEL_CLASS_UNKNOWN; /* 2 GiB or more (Tcl 9): Tcl judges */
    return classifyText(s, static_cast<int>(length), num);
}

/* <0, 0, >0, or 2 when the comparison might not be exact. */
static int numberCompare(const Kel_NativeNumber *a, const Kel_NativeNumber *b) noexcept {
    // Two integers are compared over the full 64 bits. The difference of the two tests gives -1, 0
    // or 1 without subtracting the values, which could overflow.
    if (!a->isDouble && !b->isDouble) return (a->i > b->i) - (a->i < b->i);
    double x, y;
    if (a->isDouble) {
        x = a->d;
    } else {
        // 2^53 + 1 has no exact double: 9007199254740993 would round to 9007199254740992 and then
        // compare equal to it. Integers outside the limit therefore give 2 when the other side is
        // a double.
        if (a->i > exactDoubleLimit || a->i < -exactDoubleLimit) return 2;
        x = static_cast<double>(a->i);
    }
    if (b->isDouble) {
        y = b->d;
    } else {
        if (b->i > exactDoubleLimit || b->i < -exactDoubleLimit) return 2;
        y = static_cast<double>(b->i);
    }
    return (x > y) - (x < y);
}

/* ---------------------------------------------------------------------
 * The parser
 * --------------------------------------------------------------------- */

static int parseTernary(Parser *ps) noexcept;

/* Records the first reason of a refusal; returns -1 (or 0) for the
 * caller to pass on. */
static int refuse(Parser *ps, const char *why) noexcept {
    if (ps->why == nullptr) ps->why = why;
    return -1;
}

// Newlines count as space between the parts of an expression. Inside a bracketed command the
// parser uses skipBlanks instead, since a newline there would end the command.
static void skipSpace(Parser *ps) noexcept {
    while (ps->p < ps->end && isSpace(*ps->p)) ++ps->p;
}

// The length is tested first, so memcmp does not read past the end of a text that need not be
// terminated. This is a prefix test: where a word has to end as well, the caller checks what
// follows.
static int atText(Parser *ps, const char *text) noexcept {
    size_t n = std::strlen(text);
    return static_cast<size_t>(ps->end - ps->p) >= n && std::memcmp(ps->p, text, n) == 0;
}

/* A fresh node's index, or -1 when the record is full. */
static int newNode(Parser *ps, int kind, int op) noexcept {
    Kel_NativeExpr *expr = ps->expr;
    if (expr->nodeCount >= KEL_NATIVE_MAX_NODES) return refuse(ps, "the expression is too long");
    Kel_NativeNode *node = &expr->nodes[expr->nodeCount];
    // Zeroed kids would read as references to node 0, so kidCount alone says how many of them are
    // real. index starts at -1 and is set by the caller for the kinds that use it.
    std::memset(node, 0, sizeof(*node));
    node->kind = kind;
    node->op = op;
    node->index = -1;
    return expr->nodeCount++;
}

// Serves the nodes whose number of operands is known after their words or arguments are parsed, as
// in max($a, $b, $c). It returns the parent n, not the kid.
static int addKid(Parser *ps, int n, int kid) noexcept {
    Kel_NativeNode *node = &ps->expr->nodes[n];
    if (node->kidCount >= KEL_NATIVE_MAX_KIDS) return refuse(ps, "too many arguments");
    node->kids[node->kidCount++] = kid;
    return n;
}

// && and || are built here too: their kind tells them apart, and their op is 0 and not read.
static int binaryNode(Parser *ps, int kind, int op, int left, int right) noexcept {
    int n = newNode(ps, kind, op);
    if (n < 0) return -1;
    ps->expr->nodes[n].kids[0] = left;
    ps->expr->nodes[n].kids[1] = right;
    ps->expr->nodes[n].kidCount = 2;
    return n;
}

/* A slot holding a new literal object of the text; its node's index. */
static int literalNode(Parser *ps, const char *text, int length) noexcept {
    Kel_NativeExpr *expr = ps->expr;
    if (expr->slotCount >= KEL_NATIVE_MAX_SLOTS) return refuse(ps, "too many literals");
    // The node comes before the object: when it is refused, slotCount is unchanged and there is
    // nothing to release.
    int n = newNode(ps, KEL_NODE_SLOT, 0);
    if (n < 0) return -1;
    Kel_NativeSlot *slot = &expr->slots[expr->slotCount];
    std::memset(slot, 0, sizeof(*slot));
    slot->obj = Tcl_NewStringObj(text, length);
    Tcl_IncrRefCount(slot->obj);
    slot->klass = classifyText(text, length, &slot->num);
    // -1 means that no list elements are known. They are filled after the whole text is parsed,
    // when listUse shows whether in or ni reads the slot.
    slot->elemc = -1;
    expr->nodes[n].index = expr->slotCount++;
    return n;
}

/* The named scalar attribute as a leaf, or -1. */
static int attrNode(Parser *ps, const char *name, int length) noexcept {
    char buffer[256];
    if (length >= static_cast<int>(sizeof(buffer))) return refuse(ps, "a name is too long");
    std::memcpy(buffer, name, length);
    buffer[length] = '\0';
    // The lookup takes a terminated name, so a name with a NUL inside would be looked up by its
    // first part alone.
    if (std::strlen(buffer) != static_cast<size_t>(length)) return refuse(ps, "a name holds a NUL");
    int offset = Kel_TupleHeadingIndexOf(ps->heading, buffer);
    if (offset < 0) return refuse(ps, "an attribute named is not in the heading");
    if (Kel_TupleHeadingFetch(ps->heading, offset)->attrType != KEL_ATTR_SCALAR) {
        return refuse(ps, "an attribute named is not of a scalar type");
    }
    int n = newNode(ps, KEL_NODE_ATTR, 0);
    if (n < 0) return -1;
    ps->expr->nodes[n].index = offset;
    // Keeps the first attribute in the order of the text; -1 remains when the expression reads
    // none.
    if (ps->expr->firstAttr < 0) ps->expr->firstAttr = offset;
    return n;
}

/* A leaf for the caller's variable name1 (name2: array index or null),
 * one slot per distinct variable. */
static int varNode(Parser *ps, const char *name1, int length1, const char *name2,
                   int length2) noexcept {
    Kel_NativeExpr *expr = ps->expr;
    // A variable already recorded shares its slot: $limit written twice gives two nodes and one
    // slot, so one binding serves both.
    for (int k = 0; k < expr->varCount; ++k) {
        Kel_NativeVar *var = &expr->vars[k];
        Tcl_Size l1;
        const char *s1 = Tcl_GetStringFromObj(var->name1, &l1);
        if (l1 != length1 || std::memcmp(s1, name1, length1) != 0) continue;
        // An array element and a scalar of the same name are different variables: $a(x) and $a do
        // not share a slot.
        if ((var->name2 == nullptr) != (name2 == nullptr)) continue;
        if (name2 != nullptr) {
            Tcl_Size l2;
            const char *s2 = Tcl_GetStringFromObj(var->name2, &l2);
            if (l2 != length2 || std::memcmp(s2, name2, length2) != 0) continue;
        }
        int n = newNode(ps, KEL_NODE_SLOT, 0);
        if (n < 0) return -1;
        expr->nodes[n].index = var->slot;
        return n;
    }
    // Both limits and the node are settled before varCount grows, so a refusal leaves no entry
    // with unset names for Kel_NativeExprFree to release.
    if (expr->varCount >= KEL_NATIVE_MAX_VARS) return refuse(ps, "too many variables");
    if (expr->slotCount >= KEL_NATIVE_MAX_SLOTS) return refuse(ps, "too many literals");
    int n = newNode(ps, KEL_NODE_SLOT, 0);
    if (n < 0) return -1;
    Kel_NativeSlot *slot = &expr->slots[expr->slotCount];
    std::memset(slot, 0, sizeof(*slot));
    // The slot has no object until Kel_NativeExprBindVar gives it one; until then the leaf
    // evaluates to KEL_VALUE_UNKNOWN.
    slot->klass = KEL_CLASS_UNKNOWN;
    slot->elemc = -1;
    Kel_NativeVar *var = &expr->vars[expr->varCount++];
    var->name1 = Tcl_NewStringObj(name1, length1);
    Tcl_IncrRefCount(var->name1);
    var->name2 = nullptr;
    if (name2 != nullptr) {
        var->name2 = Tcl_NewStringObj(name2, length2);
        Tcl_IncrRefCount(var->name2);
    }
    var->slot = expr->slotCount;
    expr->nodes[n].index = expr->slotCount++;
    return n;
}

/* $name, ${name}, $name(index), with :: in names: an attribute (the
 * attribute form, a simple name of the heading) or a caller's variable. */
static int parseVarRef(Parser *ps) noexcept {
    const char *p = ps->p + 1;
    const char *name;
    int length;
    const char *index = nullptr;
    int indexLength = 0;
    // Cleared by a colon in the name. A qualified name such as ::limit is not looked up in the
    // heading and goes straight to varNode.
    int simple = 1;
    if (p < ps->end && *p == '{') {
        const char *start = ++p;
        while (p < ps->end && *p != '}') ++p;
        if (p == ps->end || p == start) return refuse(ps, "a variable reference is malformed");
        name = start;
        length = static_cast<int>(p - start);
        for (int k = 0; k < length; ++k) {
            // Tcl reads ${a(x)} as an array element, and this form is not taken apart here.
            if (name[k] == '(' || name[k] == ')') {
                return refuse(ps, "a braced variable name holds a parenthesis");
            }
            if (name[k] == ':') simple = 0;
        }
        ps->p = p + 1;
    } else {
        const char *start = p;
        for (;;) {
            if (p < ps->end && isNameChar(*p)) {
                ++p;
            } else if (ps->end - p >= 2 && p[0] == ':' && p[1] == ':') {
                // A run of two or more colons is one separator, so the loop below takes the whole
                // run. A single colon does not reach this branch and is refused after the loop.
                simple = 0;
                while (p < ps->end && *p == ':') ++p;
            } else {
                break;
            }
        }
        if (p == start) return refuse(ps, "a variable reference is malformed");
        if (p < ps->end && static_cast<unsigned char>(*p) >= 0x80) {
            return refuse(ps, "a variable name holds a non-ASCII character");
        }
        if (p < ps->end && *p == ':') return refuse(ps, "a variable name holds a single colon");
        name = start;
        length = static_cast<int>(p - start);
        if (p < ps->end && *p == '(') {
            const char *istart = ++p;
            while (p < ps->end && (isNameChar(*p) || *p == '-' || *p == '.' || *p == ',')) ++p;
            if (p == ps->end || *p != ')') {
                return refuse(ps, "an array index is not a literal word");
            }
            // The index is a literal of letters, digits and the characters _ - . and comma:
            // $a(k-1) is read, while $a($k) has been refused because it needs a substitution.
            index = istart;
            indexLength = static_cast<int>(p - istart);
            ++p;
        }
        ps->p = p;
    }
    // With a tuple or relation variable set, attributes are reached through commands, so a $name
    // here belongs to the caller. The tuple variable itself is refused, as its value changes while
    // a slot holds one value for the whole run.
    if (ps->tupleVarName != nullptr) {
        if (static_cast<size_t>(length) == std::strlen(ps->tupleVarName) &&
            std::memcmp(name, ps->tupleVarName, length) == 0) {
            return refuse(ps, "the tuple variable is read other than by tuple extract");
        }
        return varNode(ps, name, length, index, indexLength);
    }
    // An attribute wins over a caller's variable of the same name; a simple name that is not in
    // the heading becomes a variable.
    if (simple) {
        char buffer[256];
        if (length >= static_cast<int>(sizeof(buffer))) return refuse(ps, "a name is too long");
        std::memcpy(buffer, name, length);
        buffer[length] = '\0';
        if (Kel_TupleHeadingIndexOf(ps->heading, buffer) >= 0) {
            if (index != nullptr) return refuse(ps, "an attribute is read as an array");
            return attrNode(ps, name, length);
        }
    }
    return varNode(ps, name, length, index, indexLength);
}

/* A plain decimal literal; anything Tcl would read another way (0x, 0o,
 * 0b, a leading zero, a digit separator, a trailing letter) refuses. */
static int parseNumber(Parser *ps) noexcept {
    // The scan is loose and classifyText decides afterwards: 1e or an integer beyond 64 bits is
    // taken whole and then refused.
    const char *start = ps->p;
    const char *p = start;
    while (p < ps->end && isDigit(*p)) ++p;
    if (p < ps->end && *p == '.') {
        ++p;
        while (p < ps->end && isDigit(*p)) ++p;
    }
    if (p < ps->end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < ps->end && (*p == '+' || *p == '-')) ++p;
        while (p < ps->end && isDigit(*p)) ++p;
    }
    // Text that runs on, as in 0x10, 1_000 or 1.2.3, would be a longer token to Tcl. Stopping at
    // the digits would read a different number.
    if (p < ps->end &&
        (isNameChar(*p) || *p == '.' || *p == ':' || static_cast<unsigned char>(*p) >= 0x80)) {
        return refuse(ps, "a number is not plain decimal");
    }
    int length = static_cast<int>(p - start);
    Kel_NativeNumber num;
    if (classifyText(start, length, &num) != KEL_CLASS_NUMBER) {
        return refuse(ps, "a number is not plain decimal or not certain");
    }
    ps->p = p;
    return literalNode(ps, start, length);
}

/* "text" with no substitution or backslash, or {text} with no brace or
 * backslash inside. */
static int parseStringLiteral(Parser *ps) noexcept {
    char open = *ps->p;
    char close = open == '"' ? '"' : '}';
    const char *start = ps->p + 1;
    const char *p = start;
    while (p < ps->end && *p != close) {
        // Inside braces $ and [ are ordinary text, so {$5} is accepted as it stands while "$5" is
        // refused. With backslashes and inner braces refused, the first closing character is the
        // true end.
        if (*p == '\\' || *p == '{' || *p == '}' || (open == '"' && (*p == '$' || *p == '['))) {
            return refuse(ps, "a string literal holds a substitution, backslash or brace");
        }
        ++p;
    }
    if (p == ps->end) return refuse(ps, "a string literal is not closed");
    ps->p = p + 1;
    return literalNode(ps, start, static_cast<int>(p - start));
}

/* One word of a command: $var, [tuple extract ...], a braced or quoted
 * literal, or a plain word; followed by blanks or the closing bracket. */
static int parseCommand(Parser *ps) noexcept;
// literalPtr tells whether the word's text is fixed: an option such as -nocase counts when it is
// written out, not when a variable happens to hold that text.
static int parseWord(Parser *ps, int *literalPtr) noexcept {
    *literalPtr = 0;
    int n;
    char c = *ps->p;
    if (c == '$') {
        n = parseVarRef(ps);
    } else if (c == '[') {
        n = parseCommand(ps);
    } else if (c == '"' || c == '{') {
        n = parseStringLiteral(ps);
        *literalPtr = 1;
    } else {
        const char *start = ps->p;
        // These characters would start a substitution, quote something or end the command. strchr
        // also finds its own terminator, so a NUL byte ends the word too.
        while (ps->p < ps->end && !isSpace(*ps->p) &&
               std::strchr(";[]$\\\"{}", *ps->p) == nullptr) {
            ++ps->p;
        }
        if (ps->p == start) return refuse(ps, "a command word is not plain");
        n = literalNode(ps, start, static_cast<int>(ps->p - start));
        *literalPtr = 1;
    }
    if (n < 0) return -1;
    // Refuses pieces glued together, such as $x$y or "a"b, which are not one operand.
    if (ps->p < ps->end && *ps->p != ']' && *ps->p != ' ' && *ps->p != '\t') {
        return refuse(ps, "a command word is not a single operand");
    }
    return n;
}

// Returns the number of blanks passed, so that a caller can insist on a separator: 0 means that
// the next word touches the last one.
static int skipBlanks(Parser *ps) noexcept {
    const char *start = ps->p;
    while (ps->p < ps->end && (*ps->p == ' ' || *ps->p == '\t')) ++ps->p;
    return static_cast<int>(ps->p - start);
}

/* A literal word node's text is exactly text. */
static int literalIs(Parser *ps, int n, const char *text) noexcept {
    const Kel_NativeNode *node = &ps->expr->nodes[n];
    // To be called for words that parseWord marked as literal: a variable's slot has no object yet
    // while the text is being parsed.
    if (node->kind != KEL_NODE_SLOT) return 0;
    Tcl_Size length;
    const char *s = Tcl_GetStringFromObj(ps->expr->slots[node->index].obj, &length);
    return static_cast<size_t>(length) == std::strlen(text) && std::memcmp(s, text, length) == 0;
}

/* [tuple extract $var attr] of the tuple-variable form, the command word
 * "tuple" or "::kel::tuple" (the caller checks what they resolve to). */
static int parseTupleExtract(Parser *ps) noexcept {
    // Without a tuple variable, attributes are read as $name, and the one command allowed is a
    // string test.
    if (ps->tupleVarName == nullptr) return refuse(ps, "a command other than a string test");
    const char *save = ps->p;
    ++ps->p;
    (void)skipBlanks(ps);
    if (atText(ps, "::kel::tuple")) {
        // uses records which spelling of the command was written, since the two names may resolve
        // differently.
        ps->expr->uses |= KEL_USES_KELTUPLE;
        ps->p += 12;
    } else if (atText(ps, "tuple")) {
        ps->expr->uses |= KEL_USES_TUPLE;
        ps->p += 5;
    } else {
        ps->p = save;
        return refuse(ps, "a command other than tuple extract or a string test");
    }
    // The blank demanded here also ends the command word: atText would accept tuples as beginning
    // with tuple, and the missing blank refuses it.
    if (skipBlanks(ps) == 0 || !atText(ps, "extract")) {
        return refuse(ps, "a tuple subcommand other than extract");
    }
    ps->p += 7;
    if (skipBlanks(ps) == 0 || ps->p == ps->end || *ps->p != '$') {
        return refuse(ps, "tuple extract of other than the tuple variable");
    }
    const char *var = ps->p + 1;
    const char *p = var;
    if (p < ps->end && *p == '{') {
        ++var;
        ++p;
        while (p < ps->end && *p != '}') ++p;
        if (p == ps->end) return refuse(ps, "a variable reference is malformed");
    } else {
        while (p < ps->end && isNameChar(*p)) ++p;
    }
    int varLength = static_cast<int>(p - var);
    if (static_cast<size_t>(varLength) != std::strlen(ps->tupleVarName) ||
        std::memcmp(var, ps->tupleVarName, varLength) != 0) {
        return refuse(ps, "tuple extract of other than the tuple variable");
    }
    ps->p = p < ps->end && *p == '}' ? p + 1 : p;
    if (skipBlanks(ps) == 0) return refuse(ps, "tuple extract without an attribute");
    const char *attr = ps->p;
    while (ps->p < ps->end && !isSpace(*ps->p) && std::strchr(";[]$\\\"{}", *ps->p) == nullptr) {
        ++ps->p;
    }
    int attrLength = static_cast<int>(ps->p - attr);
    if (attrLength == 0) return refuse(ps, "tuple extract without a plain attribute name");
    (void)skipBlanks(ps);
    if (ps->p == ps->end || *ps->p != ']') {
        return refuse(ps, "tuple extract of more than one attribute");
    }
    ++ps->p;
    // From here on the command is an ordinary attribute leaf, and evaluation is the same as for
    // $name in the attribute form.
    return attrNode(ps, attr, attrLength);
}

/* [string test ...]: the tests of kelNativeStringTests with the options
 * Tcl reads from literal words in the same positions. */
static int parseStringTest(Parser *ps) noexcept {
    // parseCommand has already seen the word string with a blank after it, so those six bytes are
    // stepped over without another test.
    ++ps->p;
    (void)skipBlanks(ps);
    ps->p += 6;
    if (skipBlanks(ps) == 0) return refuse(ps, "a command other than a string test");
    int test = -1;
    for (int t = 0; t < ST_COUNT; ++t) {
        size_t n = std::strlen(kelNativeStringTests[t]);
        // The name has to end at a blank, a bracket or the end of the text; otherwise lengthy
        // would pass for length.
        if (atText(ps, kelNativeStringTests[t]) &&
            (ps->p + n == ps->end || ps->p[n] == ' ' || ps->p[n] == '\t' || ps->p[n] == ']')) {
            test = t;
            ps->p += n;
            break;
        }
    }
    if (test < 0) return refuse(ps, "a string subcommand outside the subset");
    ps->expr->uses |= KEL_USES_STRING;
    // The node is made before its words are parsed, so a nested command gets higher indices; its
    // kids are added once the options are understood.
    int n = newNode(ps, KEL_NODE_STRING, test);
    if (n < 0) return -1;
    int words[6];
    int literal[6];
    int count = 0;
    for (;;) {
        (void)skipBlanks(ps);
        if (ps->p == ps->end) return refuse(ps, "a command is not closed");
        if (*ps->p == ']') break;
        if (count == 6) return refuse(ps, "a string test with too many words");
        words[count] = parseWord(ps, &literal[count]);
        if (words[count] < 0) return -1;
        ++count;
    }
    ++ps->p;
    Kel_NativeNode *node = &ps->expr->nodes[n];
    // The first word that becomes a kid. Options and the class name before it are kept as flags or
    // in index, and their literal nodes stay outside the tree.
    int first = 0;
    switch (test) {
        case ST_MATCH:
        case ST_EQUAL:
        case ST_COMPARE:
            // Three words are accepted when the first is a written -nocase: [string equal -nocase
            // $a $b]. Another option, or a count that does not fit, is refused.
            if (count == 3 && literal[0] && literalIs(ps, words[0], "-nocase")) {
                node->flags |= FLAG_NOCASE;
                first = 1;
            } else if (count != 2) {
                return refuse(ps, "a string test with options outside the subset");
            }
            break;
        case ST_LENGTH:
            if (count != 1) return refuse(ps, "string length with other than one word");
            break;
        case ST_FIRST:
            if (count != 2) return refuse(ps, "string first with a start index");
            break;
        case ST_IS: {
            if (count < 2 || !literal[0]) return refuse(ps, "string is without a literal class");
            int klass = literalIs(ps, words[0], "integer")   ? IS_INTEGER
                        : literalIs(ps, words[0], "double")  ? IS_DOUBLE
                        : literalIs(ps, words[0], "boolean") ? IS_BOOLEAN
                                                             : -1;
            if (klass < 0) return refuse(ps, "string is of a class outside the subset");
            // stringIs applies the range that Tcl 8.6 accepts, which is not the rule of Tcl 9.
            if (klass == IS_INTEGER && objTypes()->tclMajor >= 9) {
                return refuse(ps, "string is integer under Tcl 9");
            }
            // A string test has no slot or attribute to point at, so index carries the class for
            // stringTest. In [string is double -strict $x] the class is word 0, the option word 1,
            // and the value, word 2, becomes the one kid.
            node->index = klass;
            first = 1;
            if (count == 3 && literal[1] && literalIs(ps, words[1], "-strict")) {
                node->flags |= FLAG_STRICT;
                first = 2;
            } else if (count != 2) {
                return refuse(ps, "string is with options outside the subset");
            }
            break;
        }
    }
    for (int w = first; w < count; ++w) {
        if (addKid(ps, n, words[w]) < 0) return -1;
    }
    return n;
}

/* A bracketed command: a string test or tuple extract. */
static int parseAggregate(Parser *ps) noexcept;
static int parseCommand(Parser *ps) noexcept {
    // Looks ahead with its own pointer and leaves the cursor on the bracket, where each of the
    // three command parsers expects it.
    const char *q = ps->p + 1;
    while (q < ps->end && (*q == ' ' || *q == '\t')) ++q;
    // In a group expression the variable stands for a relation, not for one tuple, so a command
    // that is no string test has to be an aggregate.
    if (ps->group && !(ps->end - q >= 7 && std::memcmp(q, "string", 6) == 0)) {
        return parseAggregate(ps);
    }
    if (ps->end - q >= 7 && std::memcmp(q, "string", 6) == 0 && (q[6] == ' ' || q[6] == '\t')) {
        return parseStringTest(ps);
    }
    return parseTupleExtract(ps);
}

/* $name where name is the relation variable; the cursor after it. */
static int takeRelVar(Parser *ps) noexcept {
    // Moves the cursor on a match alone. Otherwise it returns 0 without recording a reason, and
    // the caller words the refusal to fit its command.
    if (ps->p == ps->end || *ps->p != '$') return 0;
    const char *var = ps->p + 1;
    const char *p = var;
    int braced = p < ps->end && *p == '{';
    if (braced) {
        var = ++p;
        while (p < ps->end && *p != '}') ++p;
        if (p == ps->end) return 0;
    } else {
        while (p < ps->end && isNameChar(*p)) ++p;
    }
    size_t length = static_cast<size_t>(p - var);
    // The whole name has to match: with the relation variable s, $sum is read to its end as sum
    // and gives 0.
    if (length != std::strlen(ps->tupleVarName) ||
        std::memcmp(var, ps->tupleVarName, length) != 0) {
        return 0;
    }
    ps->p = braced ? p + 1 : p;
    return 1;
}

/* "relation" or "::kel::relation" at the cursor, recorded in uses. */
static int takeRelationWord(Parser *ps) noexcept {
    if (atText(ps, "::kel::relation")) {
        ps->expr->uses |= KEL_USES_KELRELATION;
        ps->p += 15;
        return 1;
    }
    if (atText(ps, "relation")) {
        ps->expr->uses |= KEL_USES_RELATION;
        ps->p += 8;
        return 1;
    }
    return 0;
}

/* The aggregates of a group expression: [relation cardinality $s] and
 * [OP {*}[relation list $s attr]] for OP tcl::mathop::+, tcl::mathfunc::min
 * or tcl::mathfunc::max (each with or without a leading ::). */
static int parseAggregate(Parser *ps) noexcept {
    ++ps->p;
    (void)skipBlanks(ps);
    int kind = -1;
    if (takeRelationWord(ps)) {
        if (skipBlanks(ps) == 0 || !atText(ps, "cardinality")) {
            return refuse(ps, "a relation subcommand other than cardinality or list");
        }
        ps->p += 11;
        if (skipBlanks(ps) == 0 || !takeRelVar(ps)) {
            return refuse(ps, "relation cardinality of other than the relation variable");
        }
        kind = KEL_AGG_COUNT;
    } else {
        // A leading :: is stepped over, so both spellings of the command record the same use.
        if (atText(ps, "::")) ps->p += 2;
        if (atText(ps, "tcl::mathop::+")) {
            kind = KEL_AGG_SUM;
            ps->p += 14;
            ps->expr->uses |= KEL_USES_MATHOP;
        } else if (atText(ps, "tcl::mathfunc::min") || atText(ps, "tcl::mathfunc::max")) {
            // The two names first differ at byte 16, counted from 0: the i of min or the a of max.
            kind = ps->p[16] == 'i' ? KEL_AGG_MIN : KEL_AGG_MAX;
            ps->p += 18;
            ps->expr->uses |= KEL_USES_MATHFUNC;
            // Sets the same bit as a written min(...) or max(...) call, because the command and
            // the function are one and the same.
            ps->expr->funcs |= 1u << (kind == KEL_AGG_MIN ? FN_MIN : FN_MAX);
        } else {
            return refuse(ps, "a command other than an aggregate or a string test");
        }
        if (skipBlanks(ps) == 0 || !atText(ps, "{*}[")) {
            return refuse(ps, "an aggregate not over {*}[relation list ...]");
        }
        ps->p += 4;
        (void)skipBlanks(ps);
        if (!takeRelationWord(ps) || skipBlanks(ps) == 0 || !atText(ps, "list")) {
            return refuse(ps, "an aggregate not over {*}[relation list ...]");
        }
        ps->p += 4;
        if (skipBlanks(ps) == 0 || !takeRelVar(ps) || skipBlanks(ps) == 0) {
            return refuse(ps, "relation list of other than the relation variable");
        }
        const char *attr = ps->p;
        while (ps->p < ps->end && !isSpace(*ps->p) &&
               std::strchr(";[]$\\\"{}", *ps->p) == nullptr) {
            ++ps->p;
        }
        int attrLength = static_cast<int>(ps->p - attr);
        char buffer[256];
        if (attrLength == 0 || attrLength >= static_cast<int>(sizeof(buffer))) {
            return refuse(ps, "relation list without a plain attribute name");
        }
        std::memcpy(buffer, attr, attrLength);
        buffer[attrLength] = '\0';
        int offset = Kel_TupleHeadingIndexOf(ps->heading, buffer);
        if (offset < 0) return refuse(ps, "an attribute named is not in the heading");
        if (Kel_TupleHeadingFetch(ps->heading, offset)->attrType != KEL_ATTR_SCALAR) {
            return refuse(ps, "an attribute named is not of a scalar type");
        }
        (void)skipBlanks(ps);
        if (ps->p == ps->end || *ps->p != ']') {
            return refuse(ps, "relation list of more than one attribute");
        }
        ++ps->p;
        ps->expr->aggs[ps->expr->aggCount].attr = offset;
    }
    (void)skipBlanks(ps);
    // An aggregate over a list closes with two brackets: that of relation list, taken above, and
    // its own, taken here.
    if (ps->p == ps->end || *ps->p != ']') return refuse(ps, "an aggregate with more words");
    ++ps->p;
    Kel_NativeExpr *expr = ps->expr;
    if (expr->aggCount >= KEL_NATIVE_MAX_AGGS) return refuse(ps, "too many aggregates");
    // The aggregate becomes a leaf that evaluates like an attribute: with index 1 it reads
    // values[1], the place where Kel_NativeSummarize puts the second aggregate's result.
    int n = newNode(ps, KEL_NODE_ATTR, 0);
    if (n < 0) return -1;
    expr->aggs[expr->aggCount].kind = kind;
    // A count reads no attribute; -1 lets the search for a prefetch address in Kel_NativeSummarize
    // pass over it.
    if (kind == KEL_AGG_COUNT) expr->aggs[expr->aggCount].attr = -1;
    expr->nodes[n].index = expr->aggCount++;
    return n;
}

/* name(arg, ...) for the functions of kelNativeFuncNames. */
static int parseCall(Parser *ps) noexcept {
    const char *start = ps->p;
    while (ps->p < ps->end && isNameChar(*ps->p)) ++ps->p;
    int length = static_cast<int>(ps->p - start);
    // The bare words true and false end here as well, so an expression that uses them is left to
    // Tcl.
    if (ps->p == ps->end || *ps->p != '(') {
        return refuse(ps, "a bare word that is not a function call");
    }
    int fn = -1;
    for (int f = 0; f < FN_COUNT; ++f) {
        if (std::strlen(kelNativeFuncNames[f]) == static_cast<size_t>(length) &&
            std::memcmp(kelNativeFuncNames[f], start, length) == 0) {
            fn = f;
        }
    }
    if (fn < 0) return refuse(ps, "a function outside the subset");
    ++ps->p;
    // The index stays valid while the arguments add nodes of their own, and so do nested calls
    // such as abs(min($a, $b)).
    int n = newNode(ps, KEL_NODE_FUNC, fn);
    if (n < 0) return -1;
    ps->expr->uses |= KEL_USES_MATHFUNC;
    ps->expr->funcs |= 1u << fn;
    for (;;) {
        // An argument is a whole expression, ?: included. No operator level takes a comma, so
        // parsing stops there by itself.
        int arg = parseTernary(ps);
        if (arg < 0) return -1;
        if (addKid(ps, n, arg) < 0) return -1;
        skipSpace(ps);
        if (ps->p < ps->end && *ps->p == ',') {
            ++ps->p;
            continue;
        }
        if (ps->p < ps->end && *ps->p == ')') {
            ++ps->p;
            break;
        }
        return refuse(ps, "a function call is malformed");
    }
    int args = ps->expr->nodes[n].kidCount;
    // min and max take one argument or more, the others exactly one. An empty pair of parentheses
    // has already failed for want of an operand.
    if ((fn == FN_MIN || fn == FN_MAX) ? args < 1 : args != 1) {
        return refuse(ps, "a function call with a wrong number of arguments");
    }
    return n;
}

static int parsePrimary(Parser *ps) noexcept {
    skipSpace(ps);
    if (ps->p == ps->end) return refuse(ps, "an operand is missing");
    char c = *ps->p;
    if (c == '(') {
        // Parentheses make no node: the inner expression's index is returned, and the grouping
        // shows in the shape of the tree.
        ++ps->p;
        int n = parseTernary(ps);
        if (n < 0) return -1;
        skipSpace(ps);
        if (ps->p == ps->end || *ps->p != ')') return refuse(ps, "a parenthesis is not closed");
        ++ps->p;
        return n;
    }
    if (c == '$') return parseVarRef(ps);
    if (c == '[') return parseCommand(ps);
    if (c == '"' || c == '{') return parseStringLiteral(ps);
    // A number has no sign here, because parseUnary has already taken one as an operator.
    if (isDigit(c) || c == '.') return parseNumber(ps);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return parseCall(ps);
    return refuse(ps, "an operand outside the subset");
}

// Calls itself for chains such as !-$x and counts them in depth. A refusal leaves depth raised,
// which does not matter, as it ends the whole parse. Signs bind tighter than ** because parsePow
// takes its left operand from here: -2 ** 2 is (-2) ** 2 = 4.
static int parseUnary(Parser *ps) noexcept {
    if (++ps->depth > KEL_NATIVE_MAX_DEPTH) return refuse(ps, "the expression nests too deeply");
    skipSpace(ps);
    int op = -1;
    if (ps->p < ps->end) {
        char c = *ps->p;
        if (c == '-') op = OP_NEG;
        if (c == '+') op = OP_PLUS;
        if (c == '~') op = OP_BITNOT;
        // != where an operand should stand is not a negation; parsePrimary then refuses it.
        if (c == '!' && !(ps->p + 1 < ps->end && ps->p[1] == '=')) op = OP_NOT;
    }
    int result;
    if (op >= 0) {
        ++ps->p;
        int operand = parseUnary(ps);
        if (operand < 0) return -1;
        result = newNode(ps, KEL_NODE_UNARY, op);
        if (result < 0) return -1;
        ps->expr->nodes[result].kids[0] = operand;
        ps->expr->nodes[result].kidCount = 1;
    } else {
        result = parsePrimary(ps);
    }
    --ps->depth;
    return result;
}

/* ** binds right to left, its operands unary expressions. */
static int parsePow(Parser *ps) noexcept {
    int left = parseUnary(ps);
    if (left < 0) return -1;
    skipSpace(ps);
    if (!atText(ps, "**")) return left;
    ps->p += 2;
    if (++ps->depth > KEL_NATIVE_MAX_DEPTH) return refuse(ps, "the expression nests too deeply");
    // The recursion on the right side groups from the right: 2 ** 3 ** 2 is 2 ** 9 = 512.
    int right = parsePow(ps);
    --ps->depth;
    if (right < 0) return -1;
    return binaryNode(ps, KEL_NODE_BINARY, OP_POW, left, right);
}

/* The binary operator of precedence level at the cursor (consumed), or -1. */
enum : int {
    // Ordered from the loosest binding to the tightest, since parseLevel descends from level to
    // level + 1: 1 + 2 * 3 multiplies first because LEVEL_MUL comes after LEVEL_ADD.
    LEVEL_OR,
    LEVEL_AND,
    LEVEL_BITOR,
    LEVEL_BITXOR,
    LEVEL_BITAND,
    LEVEL_EQUAL,
    LEVEL_COMPARE,
    LEVEL_SHIFT,
    LEVEL_ADD,
    LEVEL_MUL,
};

// The word has to end after its two letters, so that in is not found at the start of a name such
// as inner.
static int wordOp(Parser *ps, const char *word) noexcept {
    if (!atText(ps, word)) return 0;
    const char *after = ps->p + 2;
    if (after < ps->end && (isNameChar(*after) || static_cast<unsigned char>(*after) >= 0x80)) {
        return 0;
    }
    return 1;
}

// A level takes its own operators and keeps away from longer ones that begin alike: a single | is
// not taken before another |, nor < before = or <. When nothing fits, blanks alone have been
// consumed, so a looser level can try at the same place.
static int takeOp(Parser *ps, int level) noexcept {
    skipSpace(ps);
    if (ps->p == ps->end) return -1;
    const char *p = ps->p;
    ptrdiff_t left = ps->end - p;
    char c0 = p[0];
    // At the last byte c1 is NUL, which matches no second character and spares the tests below a
    // bounds check.
    char c1 = left >= 2 ? p[1] : '\0';
    int op = -1;
    int width = 1;
    switch (level) {
        case LEVEL_OR:
            // 0 merely signals a match here; parseLevel tells || and && apart by their level.
            if (c0 == '|' && c1 == '|') op = 0, width = 2;
            break;
        case LEVEL_AND:
            if (c0 == '&' && c1 == '&') op = 0, width = 2;
            break;
        case LEVEL_BITOR:
            if (c0 == '|' && c1 != '|') op = OP_BITOR;
            break;
        case LEVEL_BITXOR:
            if (c0 == '^') op = OP_BITXOR;
            break;
        case LEVEL_BITAND:
            if (c0 == '&' && c1 != '&') op = OP_BITAND;
            break;
        case LEVEL_EQUAL:
            if (c0 == '=' && c1 == '=') op = OP_EQ, width = 2;
            if (c0 == '!' && c1 == '=') op = OP_NE, width = 2;
            if (wordOp(ps, "eq")) op = OP_STREQ, width = 2;
            if (wordOp(ps, "ne")) op = OP_STRNE, width = 2;
            if (wordOp(ps, "in")) op = OP_IN, width = 2;
            if (wordOp(ps, "ni")) op = OP_NI, width = 2;
            break;
        case LEVEL_COMPARE:
            if (c0 == '<' && c1 == '=') op = OP_LE, width = 2;
            if (c0 == '>' && c1 == '=') op = OP_GE, width = 2;
            if (c0 == '<' && c1 != '=' && c1 != '<') op = OP_LT;
            if (c0 == '>' && c1 != '=' && c1 != '>') op = OP_GT;
            break;
        case LEVEL_SHIFT:
            if (c0 == '<' && c1 == '<') op = OP_SHL, width = 2;
            if (c0 == '>' && c1 == '>') op = OP_SHR, width = 2;
            break;
        case LEVEL_ADD:
            if (c0 == '+') op = OP_ADD;
            if (c0 == '-') op = OP_SUB;
            break;
        case LEVEL_MUL:
            // ** is left to parsePow, which binds tighter.
            if (c0 == '*' && c1 != '*') op = OP_MUL;
            if (c0 == '/') op = OP_DIV;
            if (c0 == '%') op = OP_MOD;
            break;
    }
    if (op >= 0) ps->p += width;
    return op;
}

/* Left-to-right binary operators from level down to **. The equality
 * level (== != eq ne in ni) is not chained: which of those binds first
 * has differed between Tcl's documentation and its compiler. */
static int parseLevel(Parser *ps, int level) noexcept {
    auto operand = [ps, level]() {
        return level == LEVEL_MUL ? parsePow(ps) : parseLevel(ps, level + 1);
    };
    int left = operand();
    if (left < 0) return -1;
    // The tree grows to the left: 10 - 4 - 3 becomes (10 - 4) - 3 = 3.
    for (int chained = 0;; ++chained) {
        int op = takeOp(ps, level);
        if (op < 0) return left;
        // $a == $b == $c is refused, while ($a == $b) == $c is accepted, because the parentheses
        // start a fresh parse.
        if (level == LEVEL_EQUAL && chained > 0) {
            return refuse(ps, "a chain of equality operators");
        }
        // Depth is raised for the right operand and lowered again after it, so a long sum does not
        // use it up; the length of a chain is bounded by the number of nodes.
        if (++ps->depth > KEL_NATIVE_MAX_DEPTH) {
            return refuse(ps, "the expression nests too deeply");
        }
        int right = operand();
        --ps->depth;
        if (right < 0) return -1;
        int kind = level == LEVEL_OR    ? KEL_NODE_OR
                   : level == LEVEL_AND ? KEL_NODE_AND
                                        : KEL_NODE_BINARY;
        if (op == OP_IN || op == OP_NI) {
            const Kel_NativeNode *list = &ps->expr->nodes[right];
            // member reads the list from a slot, where it has been split beforehand. An
            // attribute's value would have to be split again for each tuple.
            if (list->kind != KEL_NODE_SLOT) {
                return refuse(ps, "the list of in or ni is not a literal or a variable");
            }
            // The mark is on the slot, so a variable that is also used elsewhere in the expression
            // is still split once per binding.
            ps->expr->slots[list->index].listUse = 1;
        }
        left = binaryNode(ps, kind, op, left, right);
        if (left < 0) return -1;
    }
}

// The entry for a whole expression, a function argument and a parenthesised part. Both branches
// are read by this function again, so a ? b : c ? d : e keeps the second choice inside the first
// one's last branch.
static int parseTernary(Parser *ps) noexcept {
    if (++ps->depth > KEL_NATIVE_MAX_DEPTH) return refuse(ps, "the expression nests too deeply");
    int cond = parseLevel(ps, LEVEL_OR);
    if (cond < 0) return -1;
    skipSpace(ps);
    if (ps->p == ps->end || *ps->p != '?') {
        --ps->depth;
        return cond;
    }
    ++ps->p;
    int yes = parseTernary(ps);
    if (yes < 0) return -1;
    skipSpace(ps);
    if (ps->p == ps->end || *ps->p != ':') return refuse(ps, "a ?: without its :");
    ++ps->p;
    int no = parseTernary(ps);
    if (no < 0) return -1;
    int n = newNode(ps, KEL_NODE_TERNARY, 0);
    if (n < 0) return -1;
    Kel_NativeNode *node = &ps->expr->nodes[n];
    node->kids[0] = cond;
    node->kids[1] = yes;
    node->kids[2] = no;
    node->kidCount = 3;
    --ps->depth;
    return n;
}

/* Sets the list elements of the slots that in / ni read: a literal once,
 * a variable when bound. 0 when the value is not a list. */
static int slotList(Kel_NativeSlot *slot) noexcept {
    // A value that is no list matters where a list is read; other slots pass whatever they hold.
    if (!slot->listUse) return 1;
    int elemc;
    Tcl_Obj **elemv;
    if (Kel_ListObjGetElements(nullptr, slot->obj, &elemc, &elemv) != TCL_OK) return 0;
    // Makes the string of each element now, because member reads bytes and length directly from
    // the element objects.
    for (int e = 0; e < elemc; ++e) (void)Tcl_GetString(elemv[e]);
    slot->elemc = elemc;
    slot->elemv = elemv;
    return 1;
}

// Both compile functions come through here; group decides how bracketed commands are read. The
// record is reset without releasing anything, so one that still holds references has to go through
// Kel_NativeExprFree first. On a refusal the record is left empty, 0 is returned, and the reason
// goes to whyPtr when that is given.
static int compileWith(Kel_NativeExpr *expr, const char *text, int length,
                       Kel_TupleHeading *heading, const char *tupleVarName, int group,
                       const char **whyPtr) noexcept {
    // Has to come before the parser, which asks for the Tcl version when it meets string is
    // integer.
    lookUpObjTypes();
    expr->aggCount = 0;
    expr->root = -1;
    expr->nodeCount = 0;
    expr->slotCount = 0;
    expr->varCount = 0;
    expr->uses = 0;
    expr->funcs = 0;
    expr->firstAttr = -1;
    expr->ready = 0;
    const char *why = nullptr;
    if (length <= 0) {
        why = "the expression is empty";
    } else {
        Parser ps = {expr, text, text + length, heading, tupleVarName, group, 0, nullptr};
        int root = parseTernary(&ps);
        skipSpace(&ps);
        // The parser stops at what it cannot read as an operator. For $a = 1 it returns the leaf
        // $a with the cursor on the =, and this test refuses the text.
        if (root >= 0 && ps.p != ps.end) root = refuse(&ps, "an operator outside the subset");
        why = ps.why;
        if (root >= 0) {
            expr->root = root;
            for (int s = 0; s < expr->slotCount && why == nullptr; ++s) {
                Kel_NativeSlot *slot = &expr->slots[s];
                // Splits the literal lists once for all tuples. A variable's slot has no object at
                // this point and is split when it is bound.
                if (slot->obj != nullptr && !slotList(slot)) why = "a literal list is malformed";
            }
        } else if (why == nullptr) {
            why = "outside the subset";
        }
    }
    if (why != nullptr) {
        Kel_NativeExprFree(expr);
        if (whyPtr != nullptr) *whyPtr = why;
        return 0;
    }
    return 1;
}

// tupleVarName chooses the form: null makes $name an attribute, while a name makes attributes
// readable through tuple extract on that variable.
int Kel_NativeExprCompile(Kel_NativeExpr *expr, const char *text, int length,
                          Kel_TupleHeading *heading, const char *tupleVarName,
                          const char **whyPtr) noexcept {
    return compileWith(expr, text, length, heading, tupleVarName, 0, whyPtr);
}

// The relation variable takes the tuple variable's place in the parser. The compiled leaves then
// number aggregates, so Kel_NativeExprValue has to be given the aggregate results, not a tuple's
// values.
int Kel_NativeExprCompileGroup(Kel_NativeExpr *expr, const char *text, int length,
                               Kel_TupleHeading *heading, const char *relVarName,
                               const char **whyPtr) noexcept {
    return compileWith(expr, text, length, heading, relVarName, 1, whyPtr);
}

// Gives back the references held by slots and variable names. The counts go to 0, so a second call
// finds nothing to release; folded node values borrow from the slots and hold no reference of
// their own.
void Kel_NativeExprFree(Kel_NativeExpr *expr) noexcept {
    for (int s = 0; s < expr->slotCount; ++s) {
        if (expr->slots[s].obj != nullptr) Tcl_DecrRefCount(expr->slots[s].obj);
        expr->slots[s].obj = nullptr;
    }
    for (int k = 0; k < expr->varCount; ++k) {
        Tcl_DecrRefCount(expr->vars[k].name1);
        if (expr->vars[k].name2 != nullptr) Tcl_DecrRefCount(expr->vars[k].name2);
    }
    expr->slotCount = 0;
    expr->varCount = 0;
    expr->nodeCount = 0;
    expr->root = -1;
}

// Folded nodes copy what the slots held, so Kel_NativeExprReady has to run after the last binding
// and before the next evaluation. A 0 says that in or ni reads this variable and its value is no
// list.
int Kel_NativeExprBindVar(Kel_NativeExpr *expr, int k, Tcl_Obj *valueObj) noexcept {
    Kel_NativeSlot *slot = &expr->slots[expr->vars[k].slot];
    // The new reference is taken before the old one is dropped, because the slot may already hold
    // this very object.
    Tcl_IncrRefCount(valueObj);
    if (slot->obj != nullptr) Tcl_DecrRefCount(slot->obj);
    slot->obj = valueObj;
    slot->klass = Kel_NativeClassifyObj(valueObj, &slot->num);
    return slotList(slot);
}
/* ---------------------------------------------------------------------
 * Evaluation
 * --------------------------------------------------------------------- */

static inline void setUnknown(Kel_NativeValue *v) noexcept {
    // The other fields keep what they had, so kind has to be looked at before num, klass or obj.
    v->kind = KEL_VALUE_UNKNOWN;
}

// A computed number has no object; classOf answers for it from kind, without reading klass.
static inline void setInt(Kel_NativeValue *v, int64_t i) noexcept {
    v->kind = KEL_VALUE_NUM;
    v->num.isDouble = 0;
    v->num.i = i;
}

/* A double result; an infinite one is left to Tcl. */
static inline void setDouble(Kel_NativeValue *v, double d) noexcept {
    if (!std::isfinite(d)) {
        setUnknown(v);
        return;
    }
    v->kind = KEL_VALUE_NUM;
    v->num.isDouble = 1;
    v->num.d = d;
}

/* The class of a value: numbers are NUMBER; an object is classified once
 * (an integer or double internal representation read here at once, as
 * Kel_NativeClassifyObj reads it). */
static inline int classOf(Kel_NativeValue *v) noexcept {
    if (v->kind == KEL_VALUE_NUM) return KEL_CLASS_NUMBER;
    if (v->kind != KEL_VALUE_OBJ) return KEL_CLASS_UNKNOWN;
    // A negative klass marks an object not looked at yet. The answer is stored in the value, so a
    // second question about the same value costs nothing.
    if (v->klass < 0) {
        const Tcl_ObjType *type = v->obj->typePtr;
        if (type != nullptr && type == knownTypes.intType) {
            v->num.isDouble = 0;
            v->num.i = static_cast<int64_t>(v->obj->internalRep.longValue);
            v->klass = KEL_CLASS_NUMBER;
        } else if (type != nullptr && type == knownTypes.doubleType &&
                   !std::isnan(v->obj->internalRep.doubleValue)) {
            v->num.isDouble = 1;
            v->num.d = v->obj->internalRep.doubleValue;
            v->klass = KEL_CLASS_NUMBER;
        } else {
            // A NaN arrives here as well and comes back UNKNOWN, as do wide integers and plain
            // text, which need the longer look.
            v->klass = Kel_NativeClassifyObj(v->obj, &v->num);
        }
    }
    return v->klass;
}

/* Tcl's truth of a value in && || ! ?: and at the end: numbers only. */
static int truthOf(Kel_NativeValue *v) noexcept {
    // Text such as yes is not judged, even where Tcl might accept it as a boolean. Callers test
    // for a result below 0, which relies on KEL_NATIVE_UNKNOWN being negative.
    if (classOf(v) != KEL_CLASS_NUMBER) return KEL_NATIVE_UNKNOWN;
    return v->num.isDouble ? v->num.d != 0.0 : v->num.i != 0;
}

/* The string form of a value; buffer (at least TCL_DOUBLE_SPACE bytes)
 * holds the form of a computed number, made as Tcl makes a number's string
 * (Tcl_PrintDouble follows tcl_precision). Null for an unknown value. */
static const char *stringOf(const Kel_NativeValue *v, Tcl_Size *lengthPtr, char *buffer,
                            size_t size) noexcept {
    // An object gives its own text, so a stored 1.50 stays 1.50, while a computed 1.5 is printed
    // anew. A computed result points into buffer, so two operands need two buffers.
    if (v->kind == KEL_VALUE_OBJ) return Tcl_GetStringFromObj(v->obj, lengthPtr);
    if (v->kind != KEL_VALUE_NUM) return nullptr;
    if (v->num.isDouble) {
        Tcl_PrintDouble(nullptr, v->num.d, buffer);
        *lengthPtr = static_cast<int>(std::strlen(buffer));
        return buffer;
    }
    *lengthPtr = std::snprintf(buffer, size, "%lld", static_cast<long long>(v->num.i));
    return buffer;
}

// In ASCII text bytes and characters coincide, so callers may use byte offsets as character
// positions and fold case byte by byte.
static int isAscii(const char *s, Tcl_Size length) noexcept {
    for (Tcl_Size k = 0; k < length; ++k) {
        if (static_cast<unsigned char>(s[k]) >= 0x80) return 0;
    }
    return 1;
}

static inline Tcl_Obj *objOf(const Kel_NativeValue *v) noexcept {
    return v->kind == KEL_VALUE_OBJ ? v->obj : nullptr;
}

/* Byte equality of two string forms (two bytearrays without strings by
 * their bytes, as Tcl does): 1, 0, or -1 when unknown. */
static int valuesEqual(const Kel_NativeValue *a, const Kel_NativeValue *b) noexcept {
    Tcl_Obj *aObj = objOf(a);
    Tcl_Obj *bObj = objOf(b);
    // One object is equal to itself, and this is known without making or reading its string.
    if (aObj != nullptr && aObj == bObj) return 1;
    if (aObj != nullptr && bObj != nullptr && isPureByteArray(aObj) && isPureByteArray(bObj)) {
        Tcl_Size la, lb;
        const unsigned char *x = Tcl_GetByteArrayFromObj(aObj, &la);
        const unsigned char *y = Tcl_GetByteArrayFromObj(bObj, &lb);
        // The lengths are compared first, so memcmp reads no further than both arrays reach.
        return la == lb && std::memcmp(x, y, la) == 0;
    }
    char ba[TCL_DOUBLE_SPACE + 8], bb[TCL_DOUBLE_SPACE + 8];
    Tcl_Size la, lb;
    const char *x = stringOf(a, &la, ba, sizeof(ba));
    const char *y = stringOf(b, &lb, bb, sizeof(bb));
    if (x == nullptr || y == nullptr) return -1;
    return la == lb && std::memcmp(x, y, la) == 0;
}

/* Tcl's string order of two values, or 2 when it may depend on their
 * representations. Tcl compares two bytearrays without strings by their
 * bytes, two unicode-represented strings by their characters, and anything
 * else by the bytes of the UTF-8 forms with its two-byte NUL read as 0. So
 * a bytearray operand, a first difference at a C0 byte, or (when an
 * operand is kept as unicode, as the interpreter's literal may be) a first
 * difference or an end of the shorter string that is not at an ASCII byte
 * gives 2. */
static int valuesOrder(const Kel_NativeValue *a, const Kel_NativeValue *b) noexcept {
    const ObjTypes *types = objTypes();
    int unicode = 0;
    for (Tcl_Obj *obj : {objOf(a), objOf(b)}) {
        if (obj == nullptr || obj->typePtr == nullptr) continue;
        if (isPureByteArray(obj)) return 2;
        if (obj->typePtr == types->stringType) unicode = 1;
    }
    // Comes after the loop on purpose of order: a bytearray without a string gives 2 even against
    // itself.
    if (objOf(a) != nullptr && objOf(a) == objOf(b)) return 0;
    char ba[TCL_DOUBLE_SPACE + 8], bb[TCL_DOUBLE_SPACE + 8];
    Tcl_Size la, lb;
    const char *x = stringOf(a, &la, ba, sizeof(ba));
    const char *y = stringOf(b, &lb, bb, sizeof(bb));
    if (x == nullptr || y == nullptr) return 2;
    Tcl_Size n = la < lb ? la : lb;
    for (Tcl_Size i = 0; i < n; ++i) {
        unsigned char p = static_cast<unsigned char>(x[i]);
        unsigned char q = static_cast<unsigned char>(y[i]);
        if (p != q) {
            if (p == 0xC0 || q == 0xC0) return 2;
            if (unicode && (p >= 0x80 || q >= 0x80)) return 2;
            return p < q ? -1 : 1;
        }
    }
    if (la == lb) return 0;
    if (unicode) {
        // next is the first byte that the longer string has beyond the shorter one. With a unicode
        // operand ab sorts before abc, because c is ASCII, but ab against ab followed by an
        // accented letter gives 2.
        unsigned char next = static_cast<unsigned char>(la > lb ? x[n] : y[n]);
        if (next >= 0x80) return 2;
    }
    return la > lb ? 1 : -1;
}

// order must not be 2 here, as it would read as greater; compareValues filters it out first. For
// == and != any nonzero order means different.
static int orderTruth(int op, int order) noexcept {
    switch (op) {
        case OP_LT:
            return order < 0;
        case OP_LE:
            return order <= 0;
        case OP_GT:
            return order > 0;
        case OP_GE:
            return order >= 0;
        case OP_EQ:
        case OP_STREQ:
            return order == 0;
        default:
            return order != 0;
    }
}

/* < <= > >= == !=: numbers as numbers, anything else as strings. */
static void compareValues(int op, Kel_NativeValue *a, Kel_NativeValue *b,
                          Kel_NativeValue *out) noexcept {
    /* One operand certainly not a number makes it a string comparison,
     * whatever the other is. */
    int ca = classOf(a);
    int cb = classOf(b);
    // A certain string on one side settles the matter: abc < 0x10 is a string comparison however
    // 0x10 is read. A number against an unknown value, or two unknowns, cannot be settled.
    if (ca != KEL_CLASS_STRING && cb != KEL_CLASS_STRING &&
        (ca == KEL_CLASS_UNKNOWN || cb == KEL_CLASS_UNKNOWN)) {
        return setUnknown(out);
    }
    int order;
    if (ca == KEL_CLASS_NUMBER && cb == KEL_CLASS_NUMBER) {
        order = numberCompare(&a->num, &b->num);
    } else if (op == OP_EQ || op == OP_NE) {
        // Equality needs no order, so valuesEqual can answer where valuesOrder would have to give
        // 2, as for a bytearray against a certain string.
        int equal = valuesEqual(a, b);
        // Translates into an order: equal becomes 0, different becomes 1, and unknown becomes 2.
        order = equal < 0 ? 2 : !equal;
    } else {
        order = valuesOrder(a, b);
    }
    if (order == 2) return setUnknown(out);
    setInt(out, orderTruth(op, order));
}

/* Both operands as numbers, or 0 (Tcl would raise an error, or the value
 * is uncertain). */
static inline int bothNumbers(Kel_NativeValue *a, Kel_NativeValue *b) noexcept {
    // A result of 1 also means that num is filled in both operands, since classOf stores it there;
    // arith reads num on the strength of that.
    return classOf(a) == KEL_CLASS_NUMBER && classOf(b) == KEL_CLASS_NUMBER;
}

// An integer beyond 2^53 is rounded to a double here, so this serves arithmetic and functions,
// while comparisons go through numberCompare.
static inline double toDouble(const Kel_NativeNumber *n) noexcept {
    return n->isDouble ? n->d : static_cast<double>(n->i);
}

static void intPower(int64_t base, int64_t exponent, Kel_NativeValue *out) noexcept {
    // Apart from the bases 0, 1 and -1 the true result is a fraction and comes out as 0: 2 ** -1
    // gives 0, and (-1) ** -3 gives -1 because the exponent is odd.
    if (exponent < 0) {
        if (base == 0) return setUnknown(out); /* Tcl's error */
        if (base == 1) return setInt(out, 1);
        if (base == -1) return setInt(out, (exponent & 1) ? -1 : 1);
        return setInt(out, 0);
    }
    int64_t result = 1;
    int64_t square = base;
    // Squares step by step: for 3 ** 5 the exponent's bits 101 multiply in 3 and then 81, giving
    // 243.
    while (exponent > 0) {
        if (exponent & 1) {
            if (__builtin_mul_overflow(result, square, &result)) return setUnknown(out);
        }
        exponent >>= 1;
        // No square is taken after the last bit. 2 ** 62 fits, but one more square would be 2^64
        // and refuse it without need.
        if (exponent > 0 && __builtin_mul_overflow(square, square, &square)) {
            return setUnknown(out);
        }
    }
    setInt(out, result);
}

static void arith(int op, Kel_NativeValue *a, Kel_NativeValue *b, Kel_NativeValue *out) noexcept {
    if (!bothNumbers(a, b)) return setUnknown(out);
    const Kel_NativeNumber *x = &a->num;
    const Kel_NativeNumber *y = &b->num;
    if (!x->isDouble && !y->isDouble) {
        int64_t i = x->i, j = y->i, r;
        switch (op) {
            case OP_ADD:
                if (__builtin_add_overflow(i, j, &r)) return setUnknown(out);
                return setInt(out, r);
            case OP_SUB:
                if (__builtin_sub_overflow(i, j, &r)) return setUnknown(out);
                return setInt(out, r);
            case OP_MUL:
                if (__builtin_mul_overflow(i, j, &r)) return setUnknown(out);
                return setInt(out, r);
            case OP_DIV:
                // INT64_MIN / -1 is 2^63, one past the range and undefined in C++, so it is turned
                // away together with the zero divisor.
                if (j == 0 || (i == INT64_MIN && j == -1)) return setUnknown(out);
                r = i / j;
                // C++ cuts towards zero: -7 / 2 gives -3 with remainder -1, the signs differ, and
                // r becomes -4.
                if (i % j != 0 && ((i < 0) != (j < 0))) --r;
                return setInt(out, r);
            case OP_MOD:
                if (j == 0) return setUnknown(out);
                // Any integer modulo -1 is 0, but INT64_MIN % -1 is undefined in C++, so the case
                // is answered before the division.
                if (j == -1) return setInt(out, 0);
                r = i % j;
                // The result takes the divisor's sign: -7 % 3 starts as -1 and becomes 2, while 7
                // % -3 starts as 1 and becomes -2.
                if (r != 0 && ((r < 0) != (j < 0))) r += j;
                return setInt(out, r);
            case OP_POW:
                return intPower(i, j, out);
            case OP_SHL:
                if (j < 0) return setUnknown(out);
                // Zero stays zero over any distance, so it is answered before the long distances
                // are refused.
                if (i == 0) return setInt(out, 0);
                if (j >= 63) return setUnknown(out);
                r = static_cast<int64_t>(static_cast<uint64_t>(i) << j);
                // Shifting back shows whether bits were lost: 3 << 62 wraps to a negative number
                // that comes back as -1, not 3, and is refused.
                if ((r >> j) != i) return setUnknown(out);
                return setInt(out, r);
            case OP_SHR:
                if (j < 0) return setUnknown(out);
                // A C++ shift by 64 or more is undefined. Here the sign alone is left: -5 >> 70 is
                // -1 and 5 >> 70 is 0.
                if (j >= 64) return setInt(out, i < 0 ? -1 : 0);
                return setInt(out, i >> j);
            case OP_BITAND:
                return setInt(out, i & j);
            case OP_BITOR:
                return setInt(out, i | j);
            case OP_BITXOR:
                return setInt(out, i ^ j);
        }
        return setUnknown(out);
    }
    double p = toDouble(x), q = toDouble(y);
    switch (op) {
        case OP_ADD:
            return setDouble(out, p + q);
        case OP_SUB:
            return setDouble(out, p - q);
        case OP_MUL:
            return setDouble(out, p * q);
        case OP_DIV:
            // This catches -0.0 as well, since it compares equal to 0.0.
            if (q == 0.0) return setUnknown(out);
            return setDouble(out, p / q);
        case OP_POW:
            // A negative base with a fractional exponent has no real result: (-8.0) ** 0.5 is left
            // to Tcl, while (-8.0) ** 2.0 goes on and gives 64.0.
            if (p < 0.0 && q != std::floor(q)) return setUnknown(out);
            if (p == 0.0 && q < 0.0) return setUnknown(out);
            return setDouble(out, std::pow(p, q));
    }
    return setUnknown(out); /* % and the bit operators refuse doubles */
}

static void unary(int op, Kel_NativeValue *a, Kel_NativeValue *out) noexcept {
    if (op == OP_NOT) {
        // Negation asks for the truth of the operand, so !5 is 0 and !0.0 is 1; the other
        // operators work on the number itself.
        int t = truthOf(a);
        if (t < 0) return setUnknown(out);
        return setInt(out, !t);
    }
    if (classOf(a) != KEL_CLASS_NUMBER) return setUnknown(out);
    const Kel_NativeNumber *x = &a->num;
    switch (op) {
        case OP_NEG:
            if (x->isDouble) return setDouble(out, -x->d);
            // The positive counterpart, 2^63, does not fit in 64 bits.
            if (x->i == INT64_MIN) return setUnknown(out);
            return setInt(out, -x->i);
        case OP_PLUS:
            // Builds a new number from the value, so the operand's own text is not kept.
            if (x->isDouble) return setDouble(out, x->d);
            return setInt(out, x->i);
        case OP_BITNOT:
            if (x->isDouble) return setUnknown(out);
            return setInt(out, ~x->i);
    }
    setUnknown(out);
}

/* in / ni: the left operand's string among the list's element strings. */
static void member(const Kel_NativeExpr *expr, int op, const Kel_NativeValue *a, int listNode,
                   Kel_NativeValue *out) noexcept {
    // The comparison is by text: 1 in {1.0 2} gives 0, because 1 and 1.0 differ as strings
    // although they are equal as numbers.
    const Kel_NativeSlot *slot = &expr->slots[expr->nodes[listNode].index];
    char buffer[TCL_DOUBLE_SPACE + 8];
    Tcl_Size length;
    const char *s = stringOf(a, &length, buffer, sizeof(buffer));
    // elemc is below 0 while the slot's value has not been split, as for a variable not bound yet.
    if (s == nullptr || slot->elemc < 0) return setUnknown(out);
    int found = 0;
    for (int e = 0; e < slot->elemc && !found; ++e) {
        found =
            slot->elemv[e]->length == length && std::memcmp(slot->elemv[e]->bytes, s, length) == 0;
    }
    setInt(out, op == OP_IN ? found : !found);
}

/* A double that truncates to an int64, or 0. */
static int truncatesToInt(double d, int64_t *iPtr) noexcept {
    double t = std::trunc(d);
    // -2^63 is itself an int64 and is allowed, 2^63 is not. Written as a negation, the test also
    // turns away a NaN.
    if (!(t >= -int64Bound && t < int64Bound)) return 0;
    *iPtr = static_cast<int64_t>(t);
    return 1;
}

static void callFunc(int fn, Kel_NativeValue *args, int argc, Kel_NativeValue *out) noexcept {
    if (fn == FN_BOOL) {
        int t = truthOf(&args[0]);
        if (t < 0) return setUnknown(out);
        return setInt(out, t);
    }
    for (int k = 0; k < argc; ++k) {
        // Looks at the arguments before any work and fills their num fields, which the cases below
        // read directly.
        if (classOf(&args[k]) != KEL_CLASS_NUMBER) return setUnknown(out);
    }
    const Kel_NativeNumber *x = &args[0].num;
    int64_t i;
    switch (fn) {
        case FN_ABS:
            if (x->isDouble) {
                if (x->d > 0.0) return (void)(*out = args[0]); /* the operand itself */
                if (x->d < 0.0) return setDouble(out, -x->d);
                // A zero that comes from an object is left to Tcl; a computed zero gives 0.0, so a
                // computed -0.0 loses its sign.
                if (args[0].kind == KEL_VALUE_OBJ) return setUnknown(out);
                return setDouble(out, 0.0);
            }
            if (x->i > 0) return (void)(*out = args[0]);
            if (x->i == INT64_MIN) return setUnknown(out);
            if (x->i < 0) return setInt(out, -x->i);
            if (args[0].kind == KEL_VALUE_OBJ) return setUnknown(out);
            return setInt(out, 0);
        case FN_INT:
        case FN_WIDE:
        case FN_ENTIER:
        case FN_ROUND:
            if (!x->isDouble) return setInt(out, x->i);
            // Halves round away from zero: round(2.5) is 3 and round(-2.5) is -3. The other three
            // functions cut the fraction off, so 2.9 gives 2.
            if (!truncatesToInt(fn == FN_ROUND ? std::round(x->d) : x->d, &i)) {
                return setUnknown(out);
            }
            return setInt(out, i);
        case FN_DOUBLE:
            return setDouble(out, toDouble(x));
        case FN_FLOOR:
            return setDouble(out, x->isDouble ? std::floor(x->d) : static_cast<double>(x->i));
        case FN_CEIL:
            return setDouble(out, x->isDouble ? std::ceil(x->d) : static_cast<double>(x->i));
        case FN_SQRT: {
            double d = toDouble(x);
            if (d < 0.0) return setUnknown(out);
            return setDouble(out, std::sqrt(d));
        }
        case FN_MIN:
        case FN_MAX: {
            /* As Tcl's procedures: the first operand wins until another is
             * strictly smaller (larger); infinities are left to Tcl. */
            int best = 0;
            for (int k = 0; k < argc; ++k) {
                if (args[k].num.isDouble && !std::isfinite(args[k].num.d)) {
                    return setUnknown(out);
                }
                if (k == 0) continue;
                // Compares with the best operand so far. On a tie the earlier one stays: min(1,
                // 1.0) yields 1 and min(1.0, 1) yields 1.0.
                int order = numberCompare(&args[k].num, &args[best].num);
                if (order == 2) return setUnknown(out);
                if (fn == FN_MIN ? order < 0 : order > 0) best = k;
            }
            *out = args[best];
            return;
        }
    }
    setUnknown(out);
}

/* "string is integer|double|boolean ?-strict?" of a string. */
static int stringIs(int klass, int strict, const char *s, int length) noexcept {
    // Returns 1, 0, or -1 when the answer is left to Tcl. Without -strict an empty string belongs
    // to the class, with it not.
    if (length == 0) return !strict;
    if (!isAscii(s, length)) return -1;
    if (klass == IS_BOOLEAN) {
        if (length == 1 && (s[0] == '0' || s[0] == '1')) return 1;
        char lower[8];
        if (length <= 5) {
            for (int k = 0; k < length; ++k) {
                char c = s[k];
                lower[k] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            }
            for (const char *word : {"true", "false", "yes", "no", "on", "off"}) {
                size_t n = std::strlen(word);
                int minimum = (word[0] == 'o') ? 2 : 1; /* "o" is ambiguous */
                // Beginnings of the words count too: fal matches false over its three bytes, while
                // yess is longer than yes and matches nothing.
                if (length >= minimum && static_cast<size_t>(length) <= n &&
                    std::memcmp(lower, word, length) == 0) {
                    return 1;
                }
            }
        }
        for (int k = 0; k < length; ++k) {
            char c = s[k];
            // A word of letters that matched nothing is surely no boolean. Digits, blanks or signs
            // could still spell a number, so such text is left undecided.
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return -1;
        }
        return 0;
    }
    Kel_NativeNumber num;
    Kel_NativeClass c = classifyText(s, length, &num);
    if (c == KEL_CLASS_UNKNOWN) return -1;
    if (c == KEL_CLASS_STRING) return 0;
    // An integer is also a valid double, so a certain number of either kind passes here; 2.5 then
    // fails the integer class on the next line.
    if (klass == IS_DOUBLE) return 1;
    if (num.isDouble) return 0;
    /* Tcl 8.6's "integer" is what Tcl_GetIntFromObj accepts. */
    return num.i >= -int64_t{4294967295} && num.i <= int64_t{4294967295};
}

static int lowerAscii(int c) noexcept {
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

static void stringTest(const Kel_NativeNode *node, Kel_NativeValue *args,
                       Kel_NativeValue *out) noexcept {
    int nocase = node->flags & FLAG_NOCASE;
    char b0[TCL_DOUBLE_SPACE + 8], b1[TCL_DOUBLE_SPACE + 8];
    Tcl_Size l0 = 0, l1 = 0;
    for (int k = 0; k < node->kidCount; ++k) {
        Tcl_Obj *obj = objOf(&args[k]);
        // Tested before the strings are fetched, because fetching one would give the bytearray a
        // string form.
        if (obj != nullptr && isPureByteArray(obj)) return setUnknown(out);
    }
    const char *s0 = stringOf(&args[0], &l0, b0, sizeof(b0));
    if (s0 == nullptr) return setUnknown(out);
    const char *s1 = nullptr;
    if (node->kidCount > 1) {
        s1 = stringOf(&args[1], &l1, b1, sizeof(b1));
        if (s1 == nullptr) return setUnknown(out);
    }
    /* Strings of 2 GiB or more (Tcl 9) are judged by Tcl. */
    if (l0 > INT_MAX || l1 > INT_MAX) return setUnknown(out);
    int n0 = static_cast<int>(l0), n1 = static_cast<int>(l1);
    switch (node->op) {
        case ST_MATCH:
            // The limit to ASCII applies to the pattern as well as to the text, so bytes,
            // characters and case folding agree.
            if (!isAscii(s0, n0) || !isAscii(s1, n1)) return setUnknown(out);
            // string match names the pattern first, Tcl_StringCaseMatch wants the text first, so
            // the operands change places.
            return setInt(out, Tcl_StringCaseMatch(s1, s0, nocase ? 1 : 0));
        case ST_LENGTH:
            for (int k = 0; k < n0; ++k) {
                // Such a byte starts a four-byte UTF-8 character, whose count depends on how Tcl
                // was built, so the length is left to Tcl.
                if (static_cast<unsigned char>(s0[k]) >= 0xF0) return setUnknown(out);
            }
            return setInt(out, isAscii(s0, n0) ? n0 : Tcl_NumUtfChars(s0, n0));
        case ST_EQUAL:
            if (!nocase) {
                int equal = valuesEqual(&args[0], &args[1]);
                if (equal < 0) return setUnknown(out);
                return setInt(out, equal);
            }
            if (!isAscii(s0, n0) || !isAscii(s1, n1)) return setUnknown(out);
            if (n0 != n1) return setInt(out, 0);
            for (int k = 0; k < n0; ++k) {
                if (lowerAscii(s0[k]) != lowerAscii(s1[k])) return setInt(out, 0);
            }
            return setInt(out, 1);
        case ST_COMPARE: {
            if (!nocase) {
                int order = valuesOrder(&args[0], &args[1]);
                if (order == 2) return setUnknown(out);
                return setInt(out, order);
            }
            if (!isAscii(s0, n0) || !isAscii(s1, n1)) return setUnknown(out);
            Tcl_Size n = n0 < n1 ? n0 : n1;
            for (int k = 0; k < n; ++k) {
                int p = lowerAscii(s0[k]), q = lowerAscii(s1[k]);
                if (p != q) return setInt(out, p < q ? -1 : 1);
            }
            // The common part is equal, so the shorter string comes first: ab against abc gives
            // -1.
            return setInt(out, (n0 > n1) - (n0 < n1));
        }
        case ST_FIRST: {
            if (n0 == 0 || !isAscii(s0, n0) || !isAscii(s1, n1)) return setUnknown(out);
            // Looks for s0 inside s1: for lo in hello the match is at k = 3. The bound keeps
            // memcmp inside s1, and a search text longer than s1 does not enter the loop and gives
            // -1.
            for (int k = 0; k + n0 <= n1; ++k) {
                if (std::memcmp(s1 + k, s0, n0) == 0) return setInt(out, k);
            }
            return setInt(out, -1);
        }
        case ST_IS: {
            Tcl_Size r = stringIs(node->index, node->flags & FLAG_STRICT, s0, n0);
            if (r < 0) return setUnknown(out);
            return setInt(out, r);
        }
    }
    setUnknown(out);
}

/* An operand: a tuple's value or a folded constant read in place, anything
 * else evaluated. */
static inline void evalKid(const Kel_NativeExpr *expr, int index, Tcl_Obj *const *values,
                           Kel_NativeValue *out) noexcept {
    const Kel_NativeNode *node = &expr->nodes[index];
    if (node->flags & FLAG_FOLDED) {
        *out = node->folded;
    } else if (node->kind == KEL_NODE_ATTR) {
        out->kind = KEL_VALUE_OBJ;
        // The object is classified when a number is asked for; an eq test reads its text without
        // parsing it as a number.
        out->klass = -1;
        out->obj = values[node->index];
    } else {
        evalNode(expr, index, values, out);
    }
}

// values is a tuple's value array or a group's aggregate results; foldTree passes null for
// subtrees that read neither. An object in out is borrowed from values or a slot, without a
// reference of its own.
static void evalNode(const Kel_NativeExpr *expr, int index, Tcl_Obj *const *values,
                     Kel_NativeValue *out) noexcept {
    const Kel_NativeNode *node = &expr->nodes[index];
    if (node->flags & FLAG_FOLDED) {
        *out = node->folded;
        return;
    }
    switch (node->kind) {
        case KEL_NODE_ATTR:
            out->kind = KEL_VALUE_OBJ;
            out->klass = -1;
            out->obj = values[node->index];
            return;
        case KEL_NODE_SLOT: {
            const Kel_NativeSlot *slot = &expr->slots[node->index];
            if (slot->obj == nullptr) return setUnknown(out); /* a variable not bound */
            out->kind = KEL_VALUE_OBJ;
            out->klass = slot->klass;
            out->num = slot->num;
            out->obj = slot->obj;
            return;
        }
        case KEL_NODE_UNARY: {
            Kel_NativeValue a;
            evalKid(expr, node->kids[0], values, &a);
            if (a.kind == KEL_VALUE_UNKNOWN) return setUnknown(out);
            return unary(node->op, &a, out);
        }
        case KEL_NODE_BINARY: {
            if (node->flags & FLAG_FASTINT) {
                /* An integer value against a folded integer. */
                Tcl_Obj *obj = values[expr->nodes[node->kids[0]].index];
                // A value of another representation, such as the text 12, falls through to the
                // general path, which classifies it.
                if (obj->typePtr != nullptr && obj->typePtr == objTypes()->intType) {
                    int64_t x = static_cast<int64_t>(obj->internalRep.longValue);
                    int64_t y = expr->nodes[node->kids[1]].folded.num.i;
                    return setInt(out, orderTruth(node->op, (x > y) - (x < y)));
                }
            }
            Kel_NativeValue a, b;
            evalKid(expr, node->kids[0], values, &a);
            if (a.kind == KEL_VALUE_UNKNOWN) return setUnknown(out);
            // The right side is not evaluated: member takes the list elements straight from the
            // slot.
            if (node->op == OP_IN || node->op == OP_NI) {
                return member(expr, node->op, &a, node->kids[1], out);
            }
            evalKid(expr, node->kids[1], values, &b);
            if (b.kind == KEL_VALUE_UNKNOWN) return setUnknown(out);
            if (node->op >= OP_LT && node->op <= OP_NE) return compareValues(node->op, &a, &b, out);
            if (node->op == OP_STREQ || node->op == OP_STRNE) {
                int equal = valuesEqual(&a, &b);
                if (equal < 0) return setUnknown(out);
                return setInt(out, node->op == OP_STREQ ? equal : !equal);
            }
            return arith(node->op, &a, &b, out);
        }
        case KEL_NODE_AND:
        case KEL_NODE_OR: {
            Kel_NativeValue a;
            evalKid(expr, node->kids[0], values, &a);
            int t = a.kind == KEL_VALUE_UNKNOWN ? -1 : truthOf(&a);
            if (t < 0) return setUnknown(out);
            // When the left side settles the result, the right side is not looked at: 0 && x is 0
            // and 1 || x is 1, even where x is unknown.
            if (node->kind == KEL_NODE_AND ? !t : t) return setInt(out, t);
            evalKid(expr, node->kids[1], values, &a);
            t = a.kind == KEL_VALUE_UNKNOWN ? -1 : truthOf(&a);
            if (t < 0) return setUnknown(out);
            return setInt(out, t);
        }
        case KEL_NODE_TERNARY: {
            Kel_NativeValue a;
            evalKid(expr, node->kids[0], values, &a);
            int t = a.kind == KEL_VALUE_UNKNOWN ? -1 : truthOf(&a);
            if (t < 0) return setUnknown(out);
            // The branch not chosen is not evaluated, so $n == 0 ? 0 : 10 / $n is judged for n = 0
            // as well. The chosen value is passed on as it is, object and text included.
            return evalNode(expr, node->kids[t ? 1 : 2], values, out);
        }
        case KEL_NODE_FUNC:
        case KEL_NODE_STRING: {
            Kel_NativeValue args[KEL_NATIVE_MAX_KIDS];
            for (int k = 0; k < node->kidCount; ++k) {
                evalKid(expr, node->kids[k], values, &args[k]);
                if (args[k].kind == KEL_VALUE_UNKNOWN) return setUnknown(out);
            }
            if (node->kind == KEL_NODE_FUNC) return callFunc(node->op, args, node->kidCount, out);
            return stringTest(node, args, out);
        }
    }
    setUnknown(out);
}

/* 1 when no tuple value is read below node n. */
static int isConstant(const Kel_NativeExpr *expr, int n) noexcept {
    const Kel_NativeNode *node = &expr->nodes[n];
    // A variable's slot counts as constant, as its value stays the same from tuple to tuple once
    // it is bound.
    if (node->kind == KEL_NODE_ATTR) return 0;
    for (int k = 0; k < node->kidCount; ++k) {
        if (!isConstant(expr, node->kids[k])) return 0;
    }
    return 1;
}

/* Folds the constant subtrees under n whose value is certain (a leaf is
 * folded too, with its class). */
static void foldTree(Kel_NativeExpr *expr, int n) noexcept {
    Kel_NativeNode *node = &expr->nodes[n];
    if (node->kind != KEL_NODE_ATTR && isConstant(expr, n)) {
        Kel_NativeValue v;
        // Null is enough for values, since isConstant has just shown that no leaf below n reads
        // them.
        evalNode(expr, n, nullptr, &v);
        // A constant that cannot be judged, such as 1 / 0, is not folded. Evaluation may not reach
        // it, as in $a || 1 / 0 when $a is true, so it must not spoil the whole expression; its
        // kids are still folded below.
        if (v.kind != KEL_VALUE_UNKNOWN) {
            (void)classOf(&v);
            node->folded = v;
            node->flags |= FLAG_FOLDED;
            return;
        }
    }
    for (int k = 0; k < node->kidCount; ++k) foldTree(expr, node->kids[k]);
    if (node->kind == KEL_NODE_BINARY && node->op >= OP_LT && node->op <= OP_NE) {
        const Kel_NativeNode *l = &expr->nodes[node->kids[0]];
        const Kel_NativeNode *r = &expr->nodes[node->kids[1]];
        // $age > 30 qualifies, with the attribute on the left. 30 < $age does not and takes the
        // general path, with the same result.
        if (l->kind == KEL_NODE_ATTR && (r->flags & FLAG_FOLDED) &&
            r->folded.klass == KEL_CLASS_NUMBER && !r->folded.num.isDouble) {
            node->flags |= FLAG_FASTINT;
        }
    }
}

void Kel_NativeExprReady(Kel_NativeExpr *expr) noexcept {
    for (int n = 0; n < expr->nodeCount; ++n) {
        // Folded values are copies of what the slots held, and a variable may have been bound anew
        // since, so the old folding goes first. The -nocase and -strict flags belong to the text
        // and stay.
        expr->nodes[n].flags &= ~(FLAG_FOLDED | FLAG_FASTINT);
    }
    foldTree(expr, expr->root);
    expr->ready = 1;
}

// Gives the truth of the expression for one tuple. KEL_NATIVE_UNKNOWN covers both a value that
// could not be computed and a result that is no number.
int Kel_NativeExprEval(const Kel_NativeExpr *expr, Kel_Tuple *tuple) noexcept {
    Kel_NativeValue v;
    evalNode(expr, expr->root, tuple->values, &v);
    if (v.kind == KEL_VALUE_UNKNOWN) return KEL_NATIVE_UNKNOWN;
    return truthOf(&v);
}

// A number comes back as a new object without a reference, so a stored 1.50 becomes 1.5. A string
// comes back as the object the leaf held, still owned by its slot or value array. Null means that
// the value is not certain.
Tcl_Obj *Kel_NativeExprValue(const Kel_NativeExpr *expr, Tcl_Obj *const *values) noexcept {
    Kel_NativeValue v;
    evalNode(expr, expr->root, values, &v);
    switch (classOf(&v)) {
        case KEL_CLASS_NUMBER:
            /* Numeric values come out in their canonical form. */
            if (v.num.isDouble) return Tcl_NewDoubleObj(v.num.d);
            return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v.num.i));
        case KEL_CLASS_STRING:
            return v.obj;
    }
    return nullptr;
}

// The integer 0 is already the sum of an empty group, as tcl::mathop::+ gives 0 without operands.
// For min and max the value means nothing until count is above 0.
void Kel_NativeExprAggStart(const Kel_NativeExpr *, int, Kel_NativeAccum *acc) noexcept {
    setInt(&acc->value, 0);
    acc->count = 0;
    acc->failed = 0;
}

void Kel_NativeExprAggAdd(const Kel_NativeExpr *expr, int a, Kel_NativeAccum *acc,
                          Kel_Tuple *tuple) noexcept {
    const Kel_NativeAgg *agg = &expr->aggs[a];
    int first = acc->count++ == 0;
    // A failed state stays failed, and later values are passed over, because the group's result is
    // already out of reach.
    if (agg->kind == KEL_AGG_COUNT || acc->failed) return;
    Tcl_Obj *obj = tuple->values[agg->attr];
    // The first value is kept out of this short way: it decides whether the sum is an integer or a
    // double, which the starting 0 does not tell.
    if (agg->kind == KEL_AGG_SUM && !first && obj->typePtr != nullptr) {
        /* The common sums, as arith adds them: doubles to a double sum,
         * integers to an integer sum. */
        Kel_NativeNumber *sum = &acc->value.num;
        if (sum->isDouble && obj->typePtr == objTypes()->doubleType) {
            double d = obj->internalRep.doubleValue;
            sum->d += d;
            if (std::isnan(d) || !std::isfinite(sum->d)) acc->failed = 1;
            return;
        }
        if (!sum->isDouble && obj->typePtr == objTypes()->intType) {
            int64_t i = static_cast<int64_t>(obj->internalRep.longValue);
            // On overflow sum->i holds a wrapped value, but failed is set and the value is not
            // used again.
            if (__builtin_add_overflow(sum->i, i, &sum->i)) acc->failed = 1;
            return;
        }
    }
    // The general way: a group's first value, a mix of integers and doubles, numeric text, and the
    // values of min and max.
    Kel_NativeValue v;
    v.kind = KEL_VALUE_OBJ;
    v.klass = -1;
    v.obj = obj;
    if (classOf(&v) != KEL_CLASS_NUMBER) {
        acc->failed = 1;
        return;
    }
    if (agg->kind == KEL_AGG_SUM) {
        /* As tcl::mathop::+: the operands added from the left, a single
         * one made a new number. */
        if (first) {
            // Keeps the number and not the object, so the sum of a single 1.50 comes out as 1.5.
            acc->value.kind = KEL_VALUE_NUM;
            acc->value.num = v.num;
            return;
        }
        Kel_NativeValue next;
        arith(OP_ADD, &acc->value, &v, &next);
        if (next.kind == KEL_VALUE_UNKNOWN) acc->failed = 1;
        acc->value = next;
        return;
    }
    /* min and max: Tcl's procedures, as the functions of the same name
     * (infinities are left to Tcl). */
    if (v.num.isDouble && !std::isfinite(v.num.d)) {
        acc->failed = 1;
        return;
    }
    if (first) {
        // The whole value is kept, object included, so that the result has the operand's own text.
        // No reference is taken, so the tuples have to outlive the states.
        acc->value = v;
        return;
    }
    int order = numberCompare(&v.num, &acc->value.num);
    if (order == 2) {
        acc->failed = 1;
        return;
    }
    // The test is strict, so among equal values the first one in relation order is kept: for 2 and
    // then 2.0 the result is 2.
    if (agg->kind == KEL_AGG_MIN ? order < 0 : order > 0) acc->value = v;
}

Tcl_Obj *Kel_NativeExprAggResult(const Kel_NativeExpr *expr, int a,
                                 const Kel_NativeAccum *acc) noexcept {
    const Kel_NativeAgg *agg = &expr->aggs[a];
    // A count is read from count alone, which AggAdd raises or Kel_NativeSummarize sets from the
    // group's size.
    if (agg->kind == KEL_AGG_COUNT) return Tcl_NewWideIntObj(acc->count);
    if (acc->failed) return nullptr;
    if (agg->kind == KEL_AGG_SUM) {
        const Kel_NativeNumber *n = &acc->value.num;
        return n->isDouble ? Tcl_NewDoubleObj(n->d)
                           : Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(n->i));
    }
    if (acc->count == 0) return nullptr; /* Tcl's "not enough arguments" */
    // This object belongs to a tuple, unlike the new objects returned for sums and counts, so a
    // caller takes a reference before it releases one.
    return acc->value.obj;
}

/* 1 when the subtree at n cannot raise an error in Tcl: comparisons of
 * leaves, under && || and ! of such. */
static int cannotFail(const Kel_NativeExpr *expr, int n, int depth) noexcept {
    const Kel_NativeNode *node = &expr->nodes[n];
    if (depth > KEL_NATIVE_MAX_DEPTH) return 0;
    auto isLeaf = [expr](int k) {
        int kind = expr->nodes[k].kind;
        return kind == KEL_NODE_ATTR || kind == KEL_NODE_SLOT;
    };
    switch (node->kind) {
        case KEL_NODE_AND:
        case KEL_NODE_OR:
            return cannotFail(expr, node->kids[0], depth + 1) &&
                   cannotFail(expr, node->kids[1], depth + 1);
        case KEL_NODE_UNARY:
            // ! of a bare leaf is left out, because Tcl raises an error when the value is neither
            // a number nor a boolean; a comparison gives 0 or 1, which ! accepts.
            return node->op == OP_NOT && expr->nodes[node->kids[0]].kind != KEL_NODE_ATTR &&
                   expr->nodes[node->kids[0]].kind != KEL_NODE_SLOT &&
                   cannotFail(expr, node->kids[0], depth + 1);
        case KEL_NODE_BINARY:
            // Operands have to be leaves: $a + 1 == 2 is left out, as the addition fails for a
            // value that is no number.
            return node->op >= OP_LT && node->op <= OP_NI && isLeaf(node->kids[0]) &&
                   isLeaf(node->kids[1]);
    }
    return 0;
}

// Collects comparisons of an attribute with a known value that have to hold for the whole
// expression to be true. It walks the terms of && from left to right and stops at the first that
// could raise an error. Variables have to be bound first, as an unbound slot is passed over.
int Kel_NativeExprEqualities(const Kel_NativeExpr *expr, Kel_NativeEquality *out,
                             int max) noexcept {
    // In a group expression the leaves number aggregates, so their indices would be mistaken for
    // attributes.
    if (expr->nodeCount == 0 || expr->aggCount > 0) return 0;
    int count = 0;
    int stack[KEL_NATIVE_MAX_NODES];
    int depth = 0;
    stack[depth++] = expr->root;
    while (depth > 0) {
        int n = stack[--depth];
        const Kel_NativeNode *node = &expr->nodes[n];
        if (node->kind == KEL_NODE_AND) {
            if (depth + 2 > KEL_NATIVE_MAX_NODES) break;
            stack[depth++] = node->kids[1]; /* kids[0] is read first, as Tcl does */
            stack[depth++] = node->kids[0];
            continue;
        }
        if (!cannotFail(expr, n, 0)) break; /* the leading run ends */
        // A term of another kind adds nothing but does not end the run: in $a > 1 && $b == 2 the
        // equality on b is still found.
        if (node->kind != KEL_NODE_BINARY || (node->op != OP_EQ && node->op != OP_STREQ)) continue;
        const Kel_NativeNode *attrSide = &expr->nodes[node->kids[0]];
        const Kel_NativeNode *valueSide = &expr->nodes[node->kids[1]];
        // 5 == $a is turned round. When both sides are attributes, or neither is, the next test
        // passes the term over.
        if (attrSide->kind != KEL_NODE_ATTR) std::swap(attrSide, valueSide);
        if (attrSide->kind != KEL_NODE_ATTR || valueSide->kind != KEL_NODE_SLOT) continue;
        const Kel_NativeSlot *slot = &expr->slots[valueSide->index];
        if (slot->obj == nullptr || count == max) continue;
        Tcl_Size size;
        const char *text = Tcl_GetStringFromObj(slot->obj, &size);
        if (size > INT_MAX) continue; /* a value of 2 GiB or more (Tcl 9) is no key */
        int length = static_cast<int>(size);
        int isInteger = slot->klass == KEL_CLASS_NUMBER && !slot->num.isDouble;
        // == compares integers by value, whereas the entry carries a text. The text -0 reads as
        // the integer 0 but is not spelled 0, so such a term is passed over.
        if (node->op == OP_EQ && isInteger) {
            char canonical[32];
            int n2 = std::snprintf(canonical, sizeof(canonical), "%lld",
                                   static_cast<long long>(slot->num.i));
            if (n2 != length || std::memcmp(canonical, text, length) != 0) continue;
        }
        // text points into the slot's object, so an entry is good until the variable is bound
        // again or the expression is freed.
        out[count++] = {
            attrSide->index, node->op == OP_STREQ ? KEL_OP_STREQ : KEL_OP_EQ, text,
            length,          static_cast<Kel_NativeClass>(slot->klass),       isInteger};
    }
    return count;
}
