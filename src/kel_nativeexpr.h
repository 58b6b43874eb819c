/*
 * kel_nativeexpr.h -- Per-tuple predicates compiled from a small, safe
 * subset of Tcl expressions and evaluated over a tuple's values as Tcl's
 * expr would judge them.
 *
 * The subset: operands $attr, ${attr} (the attribute form) or
 * [tuple extract $t attr] (the tuple-variable form), decimal number
 * literals, plain quoted or braced string literals; the comparisons
 * < <= > >= == != eq ne between two of them (one at least an attribute),
 * "attr in list" and "attr ni list" with a literal list; && || ! and
 * parentheses. Anything else is refused at compile time. At evaluation a
 * value whose judgement is not certain (an empty value under a comparison,
 * a spelling of a number other than plain decimal, NaN, an integer beyond
 * 2^53 against a double, a string order that depends on the value's
 * internal representation) gives KEL_NATIVE_UNKNOWN, and the caller runs
 * its whole Tcl path instead.
 *
 * This module reads values and headings only; whether the caller's frame
 * lets a predicate run natively is decided by kel_predicate.
 */
#ifndef KEL_NATIVEEXPR_H
#define KEL_NATIVEEXPR_H

#include <tcl.h>

#include <cstdint>
#include <type_traits>

#include "kel_tuple.h"
#include "kel_tupleheading.h"

/* Bounds of one compiled predicate; a longer expression is refused. */
enum : int {
    KEL_NATIVE_MAX_NODES = 48, /* operators and comparisons */
    KEL_NATIVE_MAX_LISTS = 4,  /* literal lists of in / ni */
    KEL_NATIVE_MAX_DEPTH = 24, /* nesting of parentheses and ! */
};

/* Results of an evaluation. */
enum Kel_NativeTruth : int {
    KEL_NATIVE_FALSE = 0,
    KEL_NATIVE_TRUE = 1,
    KEL_NATIVE_UNKNOWN = -1, /* a value Tcl might judge otherwise: use the Tcl path */
};

/* What a value or literal is to Tcl's comparison operators. */
enum Kel_NativeClass : int {
    KEL_CLASS_UNKNOWN = 0, /* cannot tell for sure */
    KEL_CLASS_NUMBER = 1,  /* a number, held in a Kel_NativeNumber */
    KEL_CLASS_STRING = 2,  /* certainly not a number: compared as a string */
};

struct Kel_NativeNumber {
    int isDouble; /* 1: d holds the value; 0: i does */
    int64_t i;    /* integer value */
    double d;     /* double value (never NaN) */
};
static_assert(std::is_trivially_destructible_v<Kel_NativeNumber>);

/* One operand of a comparison: an attribute's value or a literal. */
struct Kel_NativeOperand {
    int attr;              /* attribute offset, or -1 for a literal */
    const char *text;      /* literal text (points into the record's copy) */
    int length;            /* its length in bytes */
    Kel_NativeClass klass; /* literal's class for < <= > >= == != */
    Kel_NativeNumber num;  /* literal's value when klass is NUMBER */
    int bare;              /* 1 for a number written without quotes or braces */
};
static_assert(std::is_trivially_destructible_v<Kel_NativeOperand>);

enum Kel_NativeNodeKind : int {
    KEL_NODE_OR = 0,  /* a || b */
    KEL_NODE_AND = 1, /* a && b */
    KEL_NODE_NOT = 2, /* ! a */
    KEL_NODE_CMP = 3, /* lhs op rhs */
    KEL_NODE_IN = 4,  /* lhs in (or ni) list */
};

enum Kel_NativeOp : int {
    KEL_OP_LT = 0, /* < */
    KEL_OP_LE,     /* <= */
    KEL_OP_GT,     /* > */
    KEL_OP_GE,     /* >= */
    KEL_OP_EQ,     /* == */
    KEL_OP_NE,     /* != */
    KEL_OP_STREQ,  /* eq */
    KEL_OP_STRNE,  /* ne */
    KEL_OP_IN,     /* in */
    KEL_OP_NI,     /* ni */
};

struct Kel_NativeNode {
    Kel_NativeNodeKind kind; /* what the node computes */
    Kel_NativeOp op;         /* comparison or membership operator */
    int a, b;                /* operand nodes of OR / AND (b) and NOT (a only) */
    Kel_NativeOperand lhs;   /* CMP and IN: left operand */
    Kel_NativeOperand rhs;   /* CMP: right operand */
    int list;                /* IN: index of the literal list */
    int intLiteral;          /* CMP: 1 when lhs is an attribute and rhs an integer literal */
};
static_assert(std::is_trivially_destructible_v<Kel_NativeNode>);

/* A compiled predicate; a plain record that lives on its user's stack.
 * Kel_NativeExprCompile fills it, Kel_NativeExprFree releases what it
 * holds (the copy of the text and the literal lists). */
struct Kel_NativeExpr {
    int root;                                   /* node evaluated first */
    int nodeCount;                              /* nodes in use */
    Kel_NativeNode nodes[KEL_NATIVE_MAX_NODES]; /* the predicate's tree */
    int listCount;                              /* literal lists in use */
    Tcl_Obj *lists[KEL_NATIVE_MAX_LISTS];       /* list objects, one reference each */
    char *text;                                 /* copy of the expression text (Kel_Alloc) */
    int usesShortName;                          /* 1 when "tuple extract" appears */
    int usesFullName;                           /* 1 when "::kel::tuple extract" appears */
    int firstAttr;                              /* attribute read first (for prefetching) */
};
static_assert(std::is_trivially_destructible_v<Kel_NativeExpr>);

/* Compiles the expression text (length bytes) over heading. tupleVarName
 * null: the attribute form, where $name reads attribute name; otherwise the
 * tuple-variable form, where only [tuple extract $tupleVarName attr]
 * reads attributes (and any other variable refuses). Returns 1 with expr
 * filled (release it with Kel_NativeExprFree), or 0 when the text lies
 * outside the subset (expr then holds nothing). Reports nothing. */
[[nodiscard]] int Kel_NativeExprCompile(Kel_NativeExpr *expr, const char *text, int length,
                                        Kel_TupleHeading *heading,
                                        const char *tupleVarName) noexcept;
/* Releases the text copy and the list references; a zeroed record or one
 * whose compile failed is fine. */
void Kel_NativeExprFree(Kel_NativeExpr *expr) noexcept;

/* The truth of the predicate for tuple (over the heading it was compiled
 * for): KEL_NATIVE_TRUE, KEL_NATIVE_FALSE, or KEL_NATIVE_UNKNOWN. && and ||
 * stop as Tcl's do, so a value Tcl never looks at does not matter. May
 * give a value its string form (as Tcl would); changes nothing else. */
int Kel_NativeExprEval(const Kel_NativeExpr *expr, Kel_Tuple *tuple) noexcept;

/* One conjunct "attribute = value known at the start of the call". */
struct Kel_NativeEquality {
    int attr;              /* attribute offset */
    Kel_NativeOp op;       /* KEL_OP_EQ (==) or KEL_OP_STREQ (eq) */
    const char *text;      /* the value's text (borrowed from the compiled record) */
    int length;            /* its length in bytes */
    Kel_NativeClass klass; /* the value's class under == */
    int isInteger;         /* 1 when klass is NUMBER and the number an integer */
};
static_assert(std::is_trivially_destructible_v<Kel_NativeEquality>);

/* The conjuncts at the top of expr (joined by && only, read left to right)
 * that compare an attribute with == or eq to a value known before the
 * first tuple, taken from the leading conjuncts that evaluate without
 * any effect or error (so that a tuple for which one of them is false
 * would have told nothing else). At most max into out; returns their
 * number (0 when there is none). */
int Kel_NativeExprEqualities(const Kel_NativeExpr *expr, Kel_NativeEquality *out, int max) noexcept;

/* How Tcl's comparison operators see obj (its internal number when it has
 * one, else its string): fills num for KEL_CLASS_NUMBER. Exposed for the
 * units. */
Kel_NativeClass Kel_NativeClassifyObj(Tcl_Obj *obj, Kel_NativeNumber *num) noexcept;

/* 1 when a variable named name (as the attribute form sets it) is one the
 * native path may mirror: non-empty, with no ':' '(' or ')' (which would
 * make it a namespace or array reference). */
int Kel_NativeSimpleVarName(const char *name) noexcept;

#endif /* KEL_NATIVEEXPR_H */
