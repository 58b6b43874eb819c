/*
 * kel_nativeexpr.cpp -- Per-tuple predicates compiled from a safe subset of
 * Tcl expressions: the parser, the classification of values as Tcl's
 * comparison operators see them, and the evaluator.
 *
 * Exactness rests on three rules taken from Tcl 8.6's expression engine:
 *  - < <= > >= == != compare as numbers when both operands are numbers
 *    (a value's internal int, wide or double representation counts before
 *    its string), otherwise as strings;
 *  - eq ne in ni compare strings (byte equality of the string forms);
 *  - an integer and a double compare exactly (Tcl's own comparison is
 *    exact), which a double comparison reproduces while the integer is
 *    within 2^53.
 * Whatever the evaluator cannot place under one of these for certain is
 * KEL_NATIVE_UNKNOWN.
 */
#include "kel_nativeexpr.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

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
};

/* The parser's cursor. */
struct Parser {
    Kel_NativeExpr *expr;      /* record being filled */
    const char *p;             /* next byte */
    const char *end;           /* one past the last byte */
    Kel_TupleHeading *heading; /* attributes the operands name */
    const char *tupleVarName;  /* tuple-variable form: the variable; else null */
    int depth;                 /* current nesting */
};

}  // namespace

static void lookUpObjTypes() noexcept;
static inline const ObjTypes *objTypes() noexcept;
static int isSpace(char c) noexcept;
static int isNameChar(char c) noexcept;
static Kel_NativeClass classifyText(const char *s, int length, Kel_NativeNumber *num) noexcept;
static int numberCompare(const Kel_NativeNumber *a, const Kel_NativeNumber *b) noexcept;
static int isPureByteArray(Tcl_Obj *obj) noexcept;
static void skipSpace(Parser *ps) noexcept;
static int newNode(Parser *ps) noexcept;
static int parseOr(Parser *ps) noexcept;
static int parseAnd(Parser *ps) noexcept;
static int parseUnary(Parser *ps) noexcept;
static int parseComparison(Parser *ps) noexcept;
static int parseOperand(Parser *ps, Kel_NativeOperand *operand, int allowSign) noexcept;
static int parseVarRef(Parser *ps, const char **namePtr, int *lengthPtr) noexcept;
static int parseTupleExtract(Parser *ps, Kel_NativeOperand *operand) noexcept;
static int parseNumber(Parser *ps, Kel_NativeOperand *operand, int allowSign) noexcept;
static int parseStringLiteral(Parser *ps, const char **textPtr, int *lengthPtr) noexcept;
static int parseCmpOp(Parser *ps, Kel_NativeOp *opPtr) noexcept;
static int attrOperand(Parser *ps, const char *name, int length,
                       Kel_NativeOperand *operand) noexcept;
static int atBooleanEnd(Parser *ps) noexcept;
static int evalNode(const Kel_NativeExpr *expr, int index, Kel_Tuple *tuple) noexcept;
static int evalCompare(const Kel_NativeNode *node, Kel_Tuple *tuple) noexcept;
static int evalIn(const Kel_NativeExpr *expr, const Kel_NativeNode *node,
                  Kel_Tuple *tuple) noexcept;

/* Integers up to 2^53 convert to double exactly. */
static constexpr int64_t exactDoubleLimit = int64_t{1} << 53;
/* Decimal digits an int64 always holds. */
static constexpr int maxIntDigits = 18;

/* ---------------------------------------------------------------------
 * Small helpers
 * --------------------------------------------------------------------- */

/* Filled by the first compile (Tcl's type table is fixed once Tcl runs);
 * the evaluator runs only after a compile in the same thread. The filling
 * is a function-local static's initialiser, which runs exactly once even
 * when threads race to it, and publishes the values to every thread. */
static ObjTypes knownTypes;

static void lookUpObjTypes() noexcept {
    static const bool filled = [] {
        knownTypes.intType = Tcl_GetObjType("int");
        knownTypes.wideType = Tcl_GetObjType("wideInt");
        knownTypes.doubleType = Tcl_GetObjType("double");
        knownTypes.bignumType = Tcl_GetObjType("bignum");
        knownTypes.byteArrayType = Tcl_GetObjType("bytearray");
        knownTypes.stringType = Tcl_GetObjType("string");
        return true;
    }();
    (void)filled;
}

static inline const ObjTypes *objTypes() noexcept {
    return &knownTypes;
}

/* Tcl's white space in expressions and in numeric strings. */
static int isSpace(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

static int isNameChar(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

static int isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

/* A bytearray with no string form: Tcl compares two of these by bytes and
 * would have to make the string of one to parse it as a number. */
static int isPureByteArray(Tcl_Obj *obj) noexcept {
    return obj->bytes == nullptr && obj->typePtr != nullptr &&
           obj->typePtr == objTypes()->byteArrayType;
}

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
    if (length == 0) return KEL_CLASS_UNKNOWN;
    /* Certainly not a number: after blanks and one sign, every Tcl number
     * starts with a digit, '.', or the I / N of Inf and NaN. */
    int k = 0;
    while (k < length && isSpace(s[k])) ++k;
    if (k < length && (s[k] == '+' || s[k] == '-')) ++k;
    if (k == length) return KEL_CLASS_UNKNOWN;
    unsigned char first = static_cast<unsigned char>(s[k]);
    if (first >= 0x80) return KEL_CLASS_UNKNOWN;
    if (!isDigit(s[k]) && s[k] != '.' && s[k] != 'i' && s[k] != 'I' && s[k] != 'n' && s[k] != 'N') {
        return KEL_CLASS_STRING;
    }
    /* Plain decimal number. */
    int i = 0;
    int negative = 0;
    if (s[i] == '-') {
        negative = 1;
        ++i;
    }
    int intStart = i;
    while (i < length && isDigit(s[i])) ++i;
    int intDigits = i - intStart;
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
        if (intDigits > maxIntDigits) return KEL_CLASS_UNKNOWN;
        int64_t value = 0;
        for (int d = intStart; d < i; ++d) value = value * 10 + (s[d] - '0');
        num->isDouble = 0;
        num->i = negative ? -value : value;
        num->d = 0.0;
        return KEL_CLASS_NUMBER;
    }
    /* strtod rounds correctly, as Tcl's own conversion does; it needs a
     * terminated copy, and must consume it all (a locale with another
     * decimal point stops early and so refuses). */
    char buffer[64];
    if (length >= static_cast<int>(sizeof(buffer))) return KEL_CLASS_UNKNOWN;
    std::memcpy(buffer, s, length);
    buffer[length] = '\0';
    char *stop = nullptr;
    errno = 0;
    double d = std::strtod(buffer, &stop);
    if (stop != buffer + length || errno != 0) return KEL_CLASS_UNKNOWN;
    if (!std::isfinite(d)) return KEL_CLASS_UNKNOWN;
    if (d != 0.0 && std::fabs(d) < DBL_MIN) return KEL_CLASS_UNKNOWN; /* subnormal */
    if (d == 0.0) {
        /* Only a spelled zero: a tiny nonzero mantissa that underflowed is
         * left to Tcl. */
        for (int m = 0; m < length && s[m] != 'e' && s[m] != 'E'; ++m) {
            if (s[m] >= '1' && s[m] <= '9') return KEL_CLASS_UNKNOWN;
        }
    }
    num->isDouble = 1;
    num->i = 0;
    num->d = d;
    return KEL_CLASS_NUMBER;
}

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
            if (std::isnan(d)) return KEL_CLASS_UNKNOWN;
            num->isDouble = 1;
            num->i = 0;
            num->d = d;
            return KEL_CLASS_NUMBER;
        }
        if (types->bignumType != nullptr && type == types->bignumType) return KEL_CLASS_UNKNOWN;
        if (isPureByteArray(obj)) return KEL_CLASS_UNKNOWN;
    }
    int length;
    const char *s = Tcl_GetStringFromObj(obj, &length);
    return classifyText(s, length, num);
}

/* <0, 0, >0, or 2 when the comparison might not be exact. */
static int numberCompare(const Kel_NativeNumber *a, const Kel_NativeNumber *b) noexcept {
    if (!a->isDouble && !b->isDouble) return (a->i > b->i) - (a->i < b->i);
    double x, y;
    if (a->isDouble) {
        x = a->d;
    } else {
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

static void skipSpace(Parser *ps) noexcept {
    while (ps->p < ps->end && isSpace(*ps->p)) ++ps->p;
}

/* A fresh node's index, or -1 when the record is full. */
static int newNode(Parser *ps) noexcept {
    Kel_NativeExpr *expr = ps->expr;
    if (expr->nodeCount >= KEL_NATIVE_MAX_NODES) return -1;
    Kel_NativeNode *node = &expr->nodes[expr->nodeCount];
    std::memset(node, 0, sizeof(*node));
    node->lhs.attr = -1;
    node->rhs.attr = -1;
    node->list = -1;
    return expr->nodeCount++;
}

/* After a boolean term only && || ) or the end may follow: anything else
 * (a comparison operator, say) would bind differently in Tcl. */
static int atBooleanEnd(Parser *ps) noexcept {
    skipSpace(ps);
    if (ps->p == ps->end || *ps->p == ')') return 1;
    if (ps->end - ps->p >= 2 &&
        ((ps->p[0] == '&' && ps->p[1] == '&') || (ps->p[0] == '|' && ps->p[1] == '|'))) {
        return 1;
    }
    return 0;
}

static int parseOr(Parser *ps) noexcept {
    int left = parseAnd(ps);
    if (left < 0) return -1;
    for (;;) {
        skipSpace(ps);
        if (!(ps->end - ps->p >= 2 && ps->p[0] == '|' && ps->p[1] == '|')) return left;
        ps->p += 2;
        int right = parseAnd(ps);
        if (right < 0) return -1;
        int n = newNode(ps);
        if (n < 0) return -1;
        ps->expr->nodes[n].kind = KEL_NODE_OR;
        ps->expr->nodes[n].a = left;
        ps->expr->nodes[n].b = right;
        left = n;
    }
}

static int parseAnd(Parser *ps) noexcept {
    int left = parseUnary(ps);
    if (left < 0) return -1;
    for (;;) {
        skipSpace(ps);
        if (!(ps->end - ps->p >= 2 && ps->p[0] == '&' && ps->p[1] == '&')) return left;
        ps->p += 2;
        int right = parseUnary(ps);
        if (right < 0) return -1;
        int n = newNode(ps);
        if (n < 0) return -1;
        ps->expr->nodes[n].kind = KEL_NODE_AND;
        ps->expr->nodes[n].a = left;
        ps->expr->nodes[n].b = right;
        left = n;
    }
}

/* ! applies to the next operand only (it binds tighter than any
 * comparison), so it is taken before a parenthesis or another ! only. */
static int parseUnary(Parser *ps) noexcept {
    if (++ps->depth > KEL_NATIVE_MAX_DEPTH) return -1;
    skipSpace(ps);
    int result;
    if (ps->p < ps->end && *ps->p == '!' && !(ps->p + 1 < ps->end && ps->p[1] == '=')) {
        ++ps->p;
        skipSpace(ps);
        if (ps->p == ps->end || (*ps->p != '!' && *ps->p != '(')) return -1;
        int operand = parseUnary(ps);
        if (operand < 0) return -1;
        result = newNode(ps);
        if (result < 0) return -1;
        ps->expr->nodes[result].kind = KEL_NODE_NOT;
        ps->expr->nodes[result].a = operand;
    } else if (ps->p < ps->end && *ps->p == '(') {
        ++ps->p;
        result = parseOr(ps);
        if (result < 0) return -1;
        skipSpace(ps);
        if (ps->p == ps->end || *ps->p != ')') return -1;
        ++ps->p;
    } else {
        result = parseComparison(ps);
        if (result < 0) return -1;
    }
    --ps->depth;
    return atBooleanEnd(ps) ? result : -1;
}

static int parseComparison(Parser *ps) noexcept {
    Kel_NativeOperand lhs;
    if (!parseOperand(ps, &lhs, 1)) return -1;
    Kel_NativeOp op;
    if (!parseCmpOp(ps, &op)) return -1;
    int n = newNode(ps);
    if (n < 0) return -1;
    Kel_NativeNode *node = &ps->expr->nodes[n];
    node->op = op;
    node->lhs = lhs;
    if (op == KEL_OP_IN || op == KEL_OP_NI) {
        /* attr in {literal list}: the list's elements, compared as strings. */
        if (lhs.attr < 0) return -1;
        skipSpace(ps);
        const char *text;
        int length;
        if (!parseStringLiteral(ps, &text, &length)) return -1;
        if (ps->expr->listCount >= KEL_NATIVE_MAX_LISTS) return -1;
        Tcl_Obj *listObj = Tcl_NewStringObj(text, length);
        Tcl_IncrRefCount(listObj);
        int elemc;
        Tcl_Obj **elemv;
        if (Tcl_ListObjGetElements(nullptr, listObj, &elemc, &elemv) != TCL_OK) {
            Tcl_DecrRefCount(listObj);
            return -1;
        }
        for (int e = 0; e < elemc; ++e) (void)Tcl_GetString(elemv[e]);
        node->kind = KEL_NODE_IN;
        node->list = ps->expr->listCount;
        ps->expr->lists[ps->expr->listCount++] = listObj;
        return n;
    }
    Kel_NativeOperand rhs;
    if (!parseOperand(ps, &rhs, 1)) return -1;
    if (lhs.attr < 0 && rhs.attr < 0) return -1; /* constant: not worth a native path */
    node = &ps->expr->nodes[n];
    node->kind = KEL_NODE_CMP;
    node->rhs = rhs;
    node->intLiteral = lhs.attr >= 0 && rhs.attr < 0 && rhs.klass == KEL_CLASS_NUMBER &&
                       !rhs.num.isDouble && op <= KEL_OP_NE;
    bool stringOp = op == KEL_OP_STREQ || op == KEL_OP_STRNE;
    for (Kel_NativeOperand *o : {&node->lhs, &node->rhs}) {
        if (o->attr >= 0) continue;
        if (stringOp) {
            /* A number literal under eq keeps its written text, except a
             * negated one, which Tcl folds to its canonical form. */
            if (o->bare && o->text[0] == '-') return -1;
        } else if (o->klass == KEL_CLASS_UNKNOWN) {
            return -1; /* a literal Tcl might or might not read as a number */
        }
    }
    return n;
}

static int parseCmpOp(Parser *ps, Kel_NativeOp *opPtr) noexcept {
    skipSpace(ps);
    const char *p = ps->p;
    ptrdiff_t left = ps->end - p;
    if (left <= 0) return 0;
    auto two = [p, left](char a, char b) { return left >= 2 && p[0] == a && p[1] == b; };
    int width;
    if (two('<', '=')) {
        *opPtr = KEL_OP_LE, width = 2;
    } else if (two('>', '=')) {
        *opPtr = KEL_OP_GE, width = 2;
    } else if (two('=', '=')) {
        *opPtr = KEL_OP_EQ, width = 2;
    } else if (two('!', '=')) {
        *opPtr = KEL_OP_NE, width = 2;
    } else if (p[0] == '<' && !two('<', '<')) {
        *opPtr = KEL_OP_LT, width = 1;
    } else if (p[0] == '>' && !two('>', '>')) {
        *opPtr = KEL_OP_GT, width = 1;
    } else if (isNameChar(p[0])) {
        /* The word operators, as a whole word (a longer word is refused,
         * whatever Tcl would make of it). */
        int w = 0;
        while (w < left && isNameChar(p[w])) ++w;
        if (w != 2 || (w < left && static_cast<unsigned char>(p[w]) >= 0x80)) return 0;
        if (two('e', 'q')) {
            *opPtr = KEL_OP_STREQ;
        } else if (two('n', 'e')) {
            *opPtr = KEL_OP_STRNE;
        } else if (two('i', 'n')) {
            *opPtr = KEL_OP_IN;
        } else if (two('n', 'i')) {
            *opPtr = KEL_OP_NI;
        } else {
            return 0;
        }
        width = 2;
    } else {
        return 0;
    }
    ps->p += width;
    return 1;
}

/* The operand at the cursor: an attribute reference or a literal. */
static int parseOperand(Parser *ps, Kel_NativeOperand *operand, int allowSign) noexcept {
    skipSpace(ps);
    if (ps->p == ps->end) return 0;
    std::memset(operand, 0, sizeof(*operand));
    operand->attr = -1;
    char c = *ps->p;
    if (c == '$') {
        if (ps->tupleVarName != nullptr) return 0; /* a caller's variable */
        const char *name;
        int length;
        if (!parseVarRef(ps, &name, &length)) return 0;
        return attrOperand(ps, name, length, operand);
    }
    if (c == '[') {
        if (ps->tupleVarName == nullptr) return 0;
        return parseTupleExtract(ps, operand);
    }
    if (c == '"' || c == '{') {
        if (!parseStringLiteral(ps, &operand->text, &operand->length)) return 0;
        operand->klass = classifyText(operand->text, operand->length, &operand->num);
        return 1;
    }
    if (isDigit(c) || c == '.' || (c == '-' && allowSign))
        return parseNumber(ps, operand, allowSign);
    return 0;
}

/* $name or ${name}; name is left pointing into the text. */
static int parseVarRef(Parser *ps, const char **namePtr, int *lengthPtr) noexcept {
    const char *p = ps->p + 1;
    if (p < ps->end && *p == '{') {
        const char *start = ++p;
        while (p < ps->end && *p != '}') ++p;
        if (p == ps->end || p == start) return 0;
        *namePtr = start;
        *lengthPtr = static_cast<int>(p - start);
        ps->p = p + 1;
        return 1;
    }
    const char *start = p;
    while (p < ps->end && isNameChar(*p)) ++p;
    if (p == start) return 0;
    /* "::" continues a namespace name, "(" opens an array element, and a
     * non-ASCII byte may be read as part of the name: all refused. */
    if (p < ps->end && (*p == ':' || *p == '(' || static_cast<unsigned char>(*p) >= 0x80)) {
        return 0;
    }
    *namePtr = start;
    *lengthPtr = static_cast<int>(p - start);
    ps->p = p;
    return 1;
}

/* The named scalar attribute as an operand. */
static int attrOperand(Parser *ps, const char *name, int length,
                       Kel_NativeOperand *operand) noexcept {
    char buffer[256];
    if (length >= static_cast<int>(sizeof(buffer))) return 0;
    std::memcpy(buffer, name, length);
    buffer[length] = '\0';
    if (std::strlen(buffer) != static_cast<size_t>(length)) return 0;
    int offset = Kel_TupleHeadingIndexOf(ps->heading, buffer);
    if (offset < 0) return 0;
    if (Kel_TupleHeadingFetch(ps->heading, offset)->attrType != Tcl_Type) return 0;
    operand->attr = offset;
    if (ps->expr->firstAttr < 0) ps->expr->firstAttr = offset;
    return 1;
}

/* [tuple extract $var attr], words separated by blanks or tabs; the
 * command word "tuple" or "::kel::tuple" (the caller checks what they
 * resolve to). */
static int parseTupleExtract(Parser *ps, Kel_NativeOperand *operand) noexcept {
    const char *p = ps->p + 1;
    const char *end = ps->end;
    auto blanks = [&p, end] {
        const char *start = p;
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        return static_cast<int>(p - start);
    };
    auto word = [&p, end](const char *w) {
        size_t n = std::strlen(w);
        if (static_cast<size_t>(end - p) < n || std::memcmp(p, w, n) != 0) return 0;
        p += n;
        return 1;
    };
    (void)blanks();
    if (word("::kel::tuple")) {
        ps->expr->usesFullName = 1;
    } else if (word("tuple")) {
        ps->expr->usesShortName = 1;
    } else {
        return 0;
    }
    if (blanks() == 0 || !word("extract") || blanks() == 0) return 0;
    if (p == end || *p != '$') return 0;
    const char *save = ps->p;
    ps->p = p;
    const char *var;
    int varLength;
    if (!parseVarRef(ps, &var, &varLength)) {
        ps->p = save;
        return 0;
    }
    p = ps->p;
    if (static_cast<size_t>(varLength) != std::strlen(ps->tupleVarName) ||
        std::memcmp(var, ps->tupleVarName, varLength) != 0) {
        return 0;
    }
    if (blanks() == 0) return 0;
    const char *attr = p;
    while (p < end && !isSpace(*p) && std::strchr(";[]$\\\"{}", *p) == nullptr) ++p;
    int attrLength = static_cast<int>(p - attr);
    if (attrLength == 0) return 0;
    (void)blanks();
    if (p == end || *p != ']') return 0;
    ps->p = p + 1;
    return attrOperand(ps, attr, attrLength, operand);
}

/* A plain decimal literal, optionally negated; anything Tcl would read
 * another way (0x, 0o, 0b, a leading zero, a trailing letter) refuses. */
static int parseNumber(Parser *ps, Kel_NativeOperand *operand, int allowSign) noexcept {
    const char *start = ps->p;
    const char *p = start;
    if (*p == '-') {
        if (!allowSign) return 0;
        ++p;
    }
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
    if (p < ps->end &&
        (isNameChar(*p) || *p == '.' || *p == ':' || static_cast<unsigned char>(*p) >= 0x80)) {
        return 0;
    }
    int length = static_cast<int>(p - start);
    if (classifyText(start, length, &operand->num) != KEL_CLASS_NUMBER) return 0;
    operand->klass = KEL_CLASS_NUMBER;
    operand->bare = 1;
    operand->text = start;
    operand->length = length;
    ps->p = p;
    return 1;
}

/* "text" with no substitution or backslash, or {text} with no brace or
 * backslash inside. */
static int parseStringLiteral(Parser *ps, const char **textPtr, int *lengthPtr) noexcept {
    if (ps->p == ps->end) return 0;
    char open = *ps->p;
    if (open != '"' && open != '{') return 0;
    char close = open == '"' ? '"' : '}';
    const char *start = ps->p + 1;
    const char *p = start;
    while (p < ps->end && *p != close) {
        if (*p == '\\' || *p == '{' || *p == '}' || (open == '"' && (*p == '$' || *p == '[')))
            return 0;
        ++p;
    }
    if (p == ps->end) return 0;
    *textPtr = start;
    *lengthPtr = static_cast<int>(p - start);
    ps->p = p + 1;
    return 1;
}

int Kel_NativeExprCompile(Kel_NativeExpr *expr, const char *text, int length,
                          Kel_TupleHeading *heading, const char *tupleVarName) noexcept {
    lookUpObjTypes();
    expr->root = -1;
    expr->nodeCount = 0;
    expr->listCount = 0;
    expr->usesShortName = 0;
    expr->usesFullName = 0;
    expr->firstAttr = -1;
    expr->text = nullptr;
    if (length <= 0) return 0;
    /* NUL bytes do not occur in Tcl's strings (it writes them as C0 80);
     * the copy keeps the literal texts alive. */
    expr->text = static_cast<char *>(Kel_Alloc(length + 1));
    std::memcpy(expr->text, text, length);
    expr->text[length] = '\0';
    Parser ps = {expr, expr->text, expr->text + length, heading, tupleVarName, 0};
    int root = parseOr(&ps);
    skipSpace(&ps);
    if (root < 0 || ps.p != ps.end) {
        Kel_NativeExprFree(expr);
        return 0;
    }
    expr->root = root;
    return 1;
}

void Kel_NativeExprFree(Kel_NativeExpr *expr) noexcept {
    for (int i = 0; i < expr->listCount; ++i) Tcl_DecrRefCount(expr->lists[i]);
    expr->listCount = 0;
    if (expr->text != nullptr) Kel_Free(expr->text);
    expr->text = nullptr;
    expr->nodeCount = 0;
    expr->root = -1;
}

/* ---------------------------------------------------------------------
 * Evaluation
 * --------------------------------------------------------------------- */

int Kel_NativeExprEval(const Kel_NativeExpr *expr, Kel_Tuple *tuple) noexcept {
    const Kel_NativeNode *root = &expr->nodes[expr->root];
    if (root->kind == KEL_NODE_CMP) return evalCompare(root, tuple);
    return evalNode(expr, expr->root, tuple);
}

static int evalNode(const Kel_NativeExpr *expr, int index, Kel_Tuple *tuple) noexcept {
    const Kel_NativeNode *node = &expr->nodes[index];
    switch (node->kind) {
        case KEL_NODE_OR: {
            int a = evalNode(expr, node->a, tuple);
            if (a != KEL_NATIVE_FALSE) return a; /* true stops, as Tcl's || does */
            return evalNode(expr, node->b, tuple);
        }
        case KEL_NODE_AND: {
            int a = evalNode(expr, node->a, tuple);
            if (a != KEL_NATIVE_TRUE) return a;
            return evalNode(expr, node->b, tuple);
        }
        case KEL_NODE_NOT: {
            int a = evalNode(expr, node->a, tuple);
            return a == KEL_NATIVE_UNKNOWN ? a : !a;
        }
        case KEL_NODE_CMP:
            return evalCompare(node, tuple);
        case KEL_NODE_IN:
            return evalIn(expr, node, tuple);
    }
    return KEL_NATIVE_UNKNOWN;
}

/* An operand's object (a value of the tuple), or null for a literal. */
static Tcl_Obj *operandObj(const Kel_NativeOperand *o, Kel_Tuple *tuple) noexcept {
    return o->attr >= 0 ? tuple->values[o->attr] : nullptr;
}

static const char *operandString(const Kel_NativeOperand *o, Tcl_Obj *obj,
                                 int *lengthPtr) noexcept {
    if (obj == nullptr) {
        *lengthPtr = o->length;
        return o->text;
    }
    return Tcl_GetStringFromObj(obj, lengthPtr);
}

/* Byte equality of the two string forms (two bytearrays without strings
 * by their bytes, as Tcl does). */
static int stringsEqual(const Kel_NativeOperand *l, Tcl_Obj *lObj, const Kel_NativeOperand *r,
                        Tcl_Obj *rObj) noexcept {
    if (lObj != nullptr && lObj == rObj) return 1;
    if (lObj != nullptr && rObj != nullptr && isPureByteArray(lObj) && isPureByteArray(rObj)) {
        int la, lb;
        const unsigned char *a = Tcl_GetByteArrayFromObj(lObj, &la);
        const unsigned char *b = Tcl_GetByteArrayFromObj(rObj, &lb);
        return la == lb && std::memcmp(a, b, la) == 0;
    }
    int la, lb;
    const char *a = operandString(l, lObj, &la);
    const char *b = operandString(r, rObj, &lb);
    return la == lb && std::memcmp(a, b, la) == 0;
}

/* Tcl's string order of two strings, or 2 when it may depend on their
 * representations. Tcl compares two bytearrays without strings by their
 * bytes, two unicode-represented strings by their characters, and anything
 * else by the bytes of the UTF-8 forms with its two-byte NUL read as 0. So
 * a bytearray operand, a first difference at a C0 byte, or (when an
 * operand is kept as unicode, as the interpreter's literal may be) a first
 * difference or an end of the shorter string that is not at an ASCII byte
 * gives 2. */
static int stringsOrder(const Kel_NativeOperand *l, Tcl_Obj *lObj, const Kel_NativeOperand *r,
                        Tcl_Obj *rObj) noexcept {
    const ObjTypes *types = objTypes();
    int unicode = 0;
    for (Tcl_Obj *obj : {lObj, rObj}) {
        if (obj == nullptr || obj->typePtr == nullptr) continue;
        if (isPureByteArray(obj)) return 2;
        if (obj->typePtr == types->stringType) unicode = 1;
    }
    if (lObj != nullptr && lObj == rObj) return 0;
    int la, lb;
    const char *a = operandString(l, lObj, &la);
    const char *b = operandString(r, rObj, &lb);
    int n = la < lb ? la : lb;
    for (int i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x != y) {
            if (x == 0xC0 || y == 0xC0) return 2;
            if (unicode && (x >= 0x80 || y >= 0x80)) return 2;
            return x < y ? -1 : 1;
        }
    }
    if (la == lb) return 0;
    if (unicode) {
        unsigned char next = static_cast<unsigned char>(la > lb ? a[n] : b[n]);
        if (next >= 0x80) return 2;
    }
    return la > lb ? 1 : -1;
}

static int truthOf(Kel_NativeOp op, int order) noexcept {
    switch (op) {
        case KEL_OP_LT:
            return order < 0;
        case KEL_OP_LE:
            return order <= 0;
        case KEL_OP_GT:
            return order > 0;
        case KEL_OP_GE:
            return order >= 0;
        case KEL_OP_EQ:
        case KEL_OP_STREQ:
            return order == 0;
        default:
            return order != 0;
    }
}

static int evalCompare(const Kel_NativeNode *node, Kel_Tuple *tuple) noexcept {
    const Kel_NativeOperand *l = &node->lhs;
    const Kel_NativeOperand *r = &node->rhs;
    Tcl_Obj *lObj = operandObj(l, tuple);
    Tcl_Obj *rObj = operandObj(r, tuple);
    /* The common case first: an integer value against an integer literal. */
    if (node->intLiteral && lObj->typePtr != nullptr && lObj->typePtr == objTypes()->intType) {
        int64_t x = static_cast<int64_t>(lObj->internalRep.longValue);
        return truthOf(node->op, (x > r->num.i) - (x < r->num.i));
    }
    if (node->op == KEL_OP_STREQ || node->op == KEL_OP_STRNE) {
        int equal = stringsEqual(l, lObj, r, rObj);
        return node->op == KEL_OP_STREQ ? equal : !equal;
    }
    Kel_NativeNumber lNum, rNum;
    Kel_NativeClass lClass = lObj ? Kel_NativeClassifyObj(lObj, &lNum) : l->klass;
    if (lClass == KEL_CLASS_UNKNOWN) return KEL_NATIVE_UNKNOWN;
    Kel_NativeClass rClass = rObj ? Kel_NativeClassifyObj(rObj, &rNum) : r->klass;
    if (rClass == KEL_CLASS_UNKNOWN) return KEL_NATIVE_UNKNOWN;
    int order;
    if (lClass == KEL_CLASS_NUMBER && rClass == KEL_CLASS_NUMBER) {
        order = numberCompare(lObj ? &lNum : &l->num, rObj ? &rNum : &r->num);
    } else if (node->op == KEL_OP_EQ || node->op == KEL_OP_NE) {
        order = stringsEqual(l, lObj, r, rObj) ? 0 : 1;
    } else {
        order = stringsOrder(l, lObj, r, rObj);
    }
    if (order == 2) return KEL_NATIVE_UNKNOWN;
    return truthOf(node->op, order);
}

static int evalIn(const Kel_NativeExpr *expr, const Kel_NativeNode *node,
                  Kel_Tuple *tuple) noexcept {
    int length;
    const char *s = Tcl_GetStringFromObj(tuple->values[node->lhs.attr], &length);
    int elemc;
    Tcl_Obj **elemv;
    (void)Tcl_ListObjGetElements(nullptr, expr->lists[node->list], &elemc, &elemv);
    int found = 0;
    for (int e = 0; e < elemc && !found; ++e) {
        found = elemv[e]->length == length && std::memcmp(elemv[e]->bytes, s, length) == 0;
    }
    return node->op == KEL_OP_IN ? found : !found;
}

int Kel_NativeExprEqualities(const Kel_NativeExpr *expr, Kel_NativeEquality *out,
                             int max) noexcept {
    /* Every node of this subset evaluates without effect or error, so the
     * whole && chain at the top qualifies; a node kind of another kind
     * would end the leading run. */
    if (expr->nodeCount == 0) return 0;
    int count = 0;
    int stack[KEL_NATIVE_MAX_NODES];
    int depth = 0;
    stack[depth++] = expr->root;
    while (depth > 0) {
        const Kel_NativeNode *node = &expr->nodes[stack[--depth]];
        if (node->kind == KEL_NODE_AND) {
            if (depth + 2 > KEL_NATIVE_MAX_NODES) break;
            stack[depth++] = node->b; /* a is read first, as Tcl does */
            stack[depth++] = node->a;
            continue;
        }
        if (node->kind != KEL_NODE_CMP && node->kind != KEL_NODE_IN && node->kind != KEL_NODE_OR &&
            node->kind != KEL_NODE_NOT) {
            break;
        }
        if (node->kind != KEL_NODE_CMP || (node->op != KEL_OP_EQ && node->op != KEL_OP_STREQ)) {
            continue;
        }
        const Kel_NativeOperand *attr = &node->lhs;
        const Kel_NativeOperand *value = &node->rhs;
        if (attr->attr < 0) {
            attr = &node->rhs;
            value = &node->lhs;
        }
        if (attr->attr < 0 || value->attr >= 0 || count == max) continue;
        out[count++] = {attr->attr,   node->op,
                        value->text,  value->length,
                        value->klass, value->klass == KEL_CLASS_NUMBER && !value->num.isDouble};
    }
    return count;
}
