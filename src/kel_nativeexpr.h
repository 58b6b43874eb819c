/*
 * kel_nativeexpr.h -- Per-tuple expressions compiled from a safe subset of
 * Tcl's expr language and evaluated over a tuple's values as Tcl's expr
 * would evaluate them.
 *
 * The subset:
 *  - operands: $attr, ${attr} (the attribute form) or [tuple extract $t
 *    attr] (the tuple-variable form); the caller's variables ($x, ${x},
 *    $a(index) with a literal index, $::ns::x, $ns::x), bound once per call
 *    by the caller (Kel_NativeExprBindVar); decimal number literals; plain
 *    quoted or braced string literals;
 *  - operators: unary - + ~ !, ** * / % + - << >> < <= > >= == != eq ne
 *    in ni & ^ | && || and ?:, with parentheses;
 *  - the functions abs int wide entier double round floor ceil min max
 *    sqrt bool;
 *  - [string match ?-nocase? p s], [string length s], [string equal
 *    ?-nocase? a b], [string compare ?-nocase? a b], [string first n h],
 *    [string is integer|double|boolean ?-strict? s], whose words are
 *    operands as above or plain words.
 * Anything else is refused at compile time, with the reason. At
 * evaluation, whatever cannot be judged for certain (a spelling of a number
 * other than plain decimal, an integer result beyond 64 bits, a division
 * by zero or any other case where Tcl would raise an error, a NaN or an
 * infinite result, a string order that depends on a value's internal
 * representation, a non-ASCII string under a string test) gives
 * KEL_NATIVE_UNKNOWN, and the caller runs its whole Tcl path instead: so
 * Tcl's own errors and messages are always Tcl's.
 *
 * Numbers are judged in one place (the classification of a text), where
 * the rules of the Tcl version in use apply; spellings on which versions
 * differ (a leading zero, digit separators, radix prefixes) are refused.
 *
 * This module reads values and headings only; whether the caller's frame,
 * its variables and the commands named let an expression run natively is
 * decided by kel_predicate, which also reads the variables.
 */
#ifndef KEL_NATIVEEXPR_H
#define KEL_NATIVEEXPR_H

#include <tcl.h>

#include <cstdint>
#include <type_traits>

#include "kel_tuple.h"
#include "kel_tupleheading.h"

/* Bounds of one compiled expression; a longer expression is refused. */
enum : int {
    KEL_NATIVE_MAX_NODES = 64, /* operators, operands, calls */
    KEL_NATIVE_MAX_SLOTS = 32, /* literals and variables */
    KEL_NATIVE_MAX_VARS = 8,   /* distinct caller's variables */
    KEL_NATIVE_MAX_KIDS = 4,   /* operands of one node (min and max take up to four) */
    KEL_NATIVE_MAX_DEPTH = 24, /* nesting */
    KEL_NATIVE_MAX_FUNCS = 16, /* bound of the function and string test tables */
    KEL_NATIVE_MAX_AGGS = 8,   /* aggregates of one group expression */
};

/* Results of an evaluation as a truth. */
enum Kel_NativeTruth : int {
    KEL_NATIVE_FALSE = 0,
    KEL_NATIVE_TRUE = 1,
    KEL_NATIVE_UNKNOWN = -1, /* a value Tcl might judge otherwise: use the Tcl path */
};

/* What a value or literal is to Tcl's operators. */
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

/* A value during evaluation: a computed number, or an object (a tuple's
 * value, a literal or a variable's value) with its class once known. */
struct Kel_NativeValue {
    int kind;             /* KEL_VALUE_* */
    int klass;            /* OBJ: its Kel_NativeClass once classified, else -1 */
    Kel_NativeNumber num; /* NUM, or OBJ of class NUMBER: the number */
    Tcl_Obj *obj;         /* OBJ: the object (borrowed) */
};
static_assert(std::is_trivially_destructible_v<Kel_NativeValue>);

enum : int {
    KEL_VALUE_UNKNOWN = 0, /* cannot be judged: the Tcl path decides */
    KEL_VALUE_NUM = 1,     /* a number that no object holds */
    KEL_VALUE_OBJ = 2,     /* an object, as Tcl's operators receive it */
};

/* A literal or a variable's value, held for the whole call. */
struct Kel_NativeSlot {
    Tcl_Obj *obj;         /* the value, one reference (null until bound) */
    int klass;            /* its class */
    Kel_NativeNumber num; /* its number when klass is NUMBER */
    int elemc;            /* list operand of in / ni: element count, else -1 */
    Tcl_Obj **elemv;      /* its elements (owned by obj's list rep) */
    int listUse;          /* 1 when in / ni read the slot as a list */
};
static_assert(std::is_trivially_destructible_v<Kel_NativeSlot>);

/* A variable of the caller, read once per call. */
struct Kel_NativeVar {
    Tcl_Obj *name1; /* variable (or array) name as written, one reference */
    Tcl_Obj *name2; /* array element's literal index, one reference, or null */
    int slot;       /* slot that receives its value */
};
static_assert(std::is_trivially_destructible_v<Kel_NativeVar>);

struct Kel_NativeNode {
    int kind;                      /* KEL_NODE_* (kel_nativeexpr.cpp) */
    int op;                        /* operator, function or string test */
    int kids[KEL_NATIVE_MAX_KIDS]; /* operand nodes */
    int kidCount;                  /* operands in use */
    int index;                     /* ATTR: attribute offset; SLOT: slot index */
    int flags;                     /* -nocase, -strict, the integer fast path */
    Kel_NativeValue folded;        /* constant value once folded (kind NUM or OBJ) */
};
static_assert(std::is_trivially_destructible_v<Kel_NativeNode>);

/* Commands whose resolution the caller must check (bits of uses). */
enum : int {
    KEL_USES_TUPLE = 1 << 0,       /* "tuple extract" */
    KEL_USES_KELTUPLE = 1 << 1,    /* "::kel::tuple extract" */
    KEL_USES_STRING = 1 << 2,      /* [string ...] */
    KEL_USES_MATHFUNC = 1 << 3,    /* a function call (see funcs) */
    KEL_USES_RELATION = 1 << 4,    /* "relation cardinality|list" */
    KEL_USES_KELRELATION = 1 << 5, /* "::kel::relation cardinality|list" */
    KEL_USES_MATHOP = 1 << 6,      /* "tcl::mathop::+" */
};

/* An aggregate of a group expression over the group's relation. */
enum : int {
    KEL_AGG_COUNT = 0, /* [relation cardinality $s] */
    KEL_AGG_SUM = 1,   /* [tcl::mathop::+ {*}[relation list $s attr]] */
    KEL_AGG_MIN = 2,   /* [tcl::mathfunc::min {*}[relation list $s attr]] */
    KEL_AGG_MAX = 3,   /* [tcl::mathfunc::max {*}[relation list $s attr]] */
};
struct Kel_NativeAgg {
    int kind; /* KEL_AGG_* */
    int attr; /* attribute offset in the grouped heading (-1 for COUNT) */
};
static_assert(std::is_trivially_destructible_v<Kel_NativeAgg>);

/* A compiled expression; a plain record that its user allocates.
 * Kel_NativeExprCompile fills it, Kel_NativeExprFree releases what it
 * holds (the literals, the variables' names and values). */
struct Kel_NativeExpr {
    int root;                                   /* node evaluated first */
    int nodeCount;                              /* nodes in use */
    Kel_NativeNode nodes[KEL_NATIVE_MAX_NODES]; /* the expression's tree */
    int slotCount;                              /* slots in use */
    Kel_NativeSlot slots[KEL_NATIVE_MAX_SLOTS]; /* literals and variables' values */
    int varCount;                               /* variables in use */
    Kel_NativeVar vars[KEL_NATIVE_MAX_VARS];    /* the caller's variables */
    int uses;                                   /* KEL_USES_* bits */
    unsigned funcs;                             /* bit f set when function f is called */
    int firstAttr;                              /* attribute read first (for prefetching) */
    int ready;                                  /* 1 once Kel_NativeExprReady ran */
    int aggCount;                               /* group expressions: aggregates in use */
    Kel_NativeAgg aggs[KEL_NATIVE_MAX_AGGS];    /* their kinds; leaf index a reads value a */
};
static_assert(std::is_trivially_destructible_v<Kel_NativeExpr>);

/* Compiles the expression text (length bytes) over heading. tupleVarName
 * null: the attribute form, where $name reads attribute name; otherwise
 * the tuple-variable form, where [tuple extract $tupleVarName attr] reads
 * attributes and $tupleVarName itself refuses. Other variables are the
 * caller's. Returns 1 with expr filled (release it with
 * Kel_NativeExprFree), or 0 when the text lies outside the subset (expr
 * then holds nothing, and *whyPtr, when whyPtr is not null, a static text
 * saying why). Reports nothing. */
[[nodiscard]] int Kel_NativeExprCompile(Kel_NativeExpr *expr, const char *text, int length,
                                        Kel_TupleHeading *heading, const char *tupleVarName,
                                        const char **whyPtr = nullptr) noexcept;
/* As Kel_NativeExprCompile, for an expression of summarize over the
 * group's relation in the variable relVarName, whose heading is heading:
 * its operands may be the aggregates of Kel_NativeAgg (aggs, in order of
 * appearance), and not the relation variable otherwise; evaluate it with
 * the aggregates' values (Kel_NativeExprAggResult) as the values. */
[[nodiscard]] int Kel_NativeExprCompileGroup(Kel_NativeExpr *expr, const char *text, int length,
                                             Kel_TupleHeading *heading, const char *relVarName,
                                             const char **whyPtr = nullptr) noexcept;
/* The running state of one aggregate over one group. */
struct Kel_NativeAccum {
    Kel_NativeValue value; /* SUM: the sum so far; MIN, MAX: the operand kept */
    int count;             /* tuples added */
    int failed;            /* 1 once a value could not be judged for certain */
};
static_assert(std::is_trivially_destructible_v<Kel_NativeAccum>);

/* An empty group's state for aggregate a of expr. */
void Kel_NativeExprAggStart(const Kel_NativeExpr *expr, int a, Kel_NativeAccum *acc) noexcept;
/* Adds tuple (of the grouped relation, the group's tuples in relation
 * order) to the state, as Tcl computes the aggregate: the sum from the
 * left, the first of equal minima or maxima kept. */
void Kel_NativeExprAggAdd(const Kel_NativeExpr *expr, int a, Kel_NativeAccum *acc,
                          Kel_Tuple *tuple) noexcept;
/* The aggregate's value: a new object (refCount 0), one of the tuples'
 * values (borrowed), or null when it cannot be judged for certain (an
 * operand not a number, a sum beyond 64 bits, the min or max of no value:
 * Tcl's path decides). */
Tcl_Obj *Kel_NativeExprAggResult(const Kel_NativeExpr *expr, int a,
                                 const Kel_NativeAccum *acc) noexcept;
/* Releases the literals and variables; a zeroed record or one whose
 * compile failed is fine. */
void Kel_NativeExprFree(Kel_NativeExpr *expr) noexcept;

/* Gives variable k (0 <= k < varCount) the value valueObj (borrowed; the
 * record adds a reference). Returns 0 when the value cannot serve (a list
 * operand that is not a list), and the call must take the Tcl path. */
[[nodiscard]] int Kel_NativeExprBindVar(Kel_NativeExpr *expr, int k, Tcl_Obj *valueObj) noexcept;
/* After every variable is bound: folds the parts that do not depend on the
 * tuple. Must run before the first evaluation. */
void Kel_NativeExprReady(Kel_NativeExpr *expr) noexcept;

/* The truth of the expression for tuple (over the heading it was compiled
 * for): KEL_NATIVE_TRUE, KEL_NATIVE_FALSE, or KEL_NATIVE_UNKNOWN. && || and
 * ?: evaluate only what Tcl's would. May give a value its string form (as
 * Tcl would); changes nothing else. */
int Kel_NativeExprEval(const Kel_NativeExpr *expr, Kel_Tuple *tuple) noexcept;
/* The value of the expression, as Tcl's expr returns it, for the operand
 * values (a tuple's values; a group's aggregates, see
 * Kel_NativeExprCompileGroup): a new object (refCount 0) or one of the
 * values or literals (borrowed), or null when it cannot be judged for
 * certain. */
Tcl_Obj *Kel_NativeExprValue(const Kel_NativeExpr *expr, Tcl_Obj *const *values) noexcept;

/* Operators of an equality conjunct. */
enum : int {
    KEL_OP_EQ = 1,    /* == */
    KEL_OP_STREQ = 2, /* eq */
};

/* One conjunct "attribute = value known at the start of the call". */
struct Kel_NativeEquality {
    int attr;              /* attribute offset */
    int op;                /* KEL_OP_EQ (==) or KEL_OP_STREQ (eq) */
    const char *text;      /* the value's text (borrowed from the compiled record) */
    int length;            /* its length in bytes */
    Kel_NativeClass klass; /* the value's class under == */
    int isInteger;         /* 1 when klass is NUMBER and the number an integer */
};
static_assert(std::is_trivially_destructible_v<Kel_NativeEquality>);

/* The conjuncts at the top of expr (joined by && only, read left to right)
 * that compare an attribute with == or eq to a literal or a variable's
 * value (bound: after Kel_NativeExprReady), taken from the leading
 * conjuncts that evaluate without any effect or error (comparisons of
 * operands, && || and ! of such: so that a tuple for which one of them is
 * false would have told nothing else). An integer under == is taken only
 * when its text is its canonical decimal. At most max into out; returns
 * their number (0 when there is none). */
int Kel_NativeExprEqualities(const Kel_NativeExpr *expr, Kel_NativeEquality *out, int max) noexcept;

/* The names of the math functions, indexed as the bits of funcs. */
extern const char *const kelNativeFuncNames[];
/* Their number. */
extern const int kelNativeFuncCount;
/* The string tests, "match" "length" "equal" "compare" "first" "is". */
extern const char *const kelNativeStringTests[];
extern const int kelNativeStringTestCount;

/* How Tcl's operators see obj (its internal number when it has one, else
 * its string): fills num for KEL_CLASS_NUMBER. Exposed for the units. */
Kel_NativeClass Kel_NativeClassifyObj(Tcl_Obj *obj, Kel_NativeNumber *num) noexcept;

/* 1 when a variable named name (as the attribute form sets it) is one the
 * native path may mirror: non-empty, with no ':' '(' or ')' (which would
 * make it a namespace or array reference). */
int Kel_NativeSimpleVarName(const char *name) noexcept;

#endif /* KEL_NATIVEEXPR_H */
