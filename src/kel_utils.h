/*
 * kel_utils.h -- Error vocabulary and reporting, the allocation switch,
 * stack-only RAII helpers, internal assertions, hashing helpers and the
 * reading of list elements in place, shared by every module of kel.
 */
#ifndef KEL_UTILS_H
#define KEL_UTILS_H

#include <tcl.h>

#include "kel_tclcompat.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

/* ---------------------------------------------------------------------
 * Internal assertions
 *
 * KEL_ASSERT(cond) ends the process through Tcl_Panic, quoting the failed
 * condition and naming the function, in every build (NDEBUG does not turn
 * it off): a broken invariant must never run on into memory corruption.
 * --------------------------------------------------------------------- */
#define KEL_ASSERT(cond) \
    ((cond) \
         ? static_cast<void>(0) \
         : Tcl_Panic("%s: %s:%d: assertion \"%s\" failed", __func__, __FILE__, __LINE__, #cond))

/* ---------------------------------------------------------------------
 * Allocation switch
 *
 * Every record kel allocates goes through these three. The sanitizer build
 * defines KEL_USE_MALLOC so that LeakSanitizer sees each block; otherwise
 * Tcl's allocator is used, which panics when memory is exhausted.
 * --------------------------------------------------------------------- */
inline void *Kel_Alloc(size_t size) noexcept {
#ifdef KEL_USE_MALLOC
    void *p = std::malloc(size ? size : 1);
    if (p == nullptr)
        Tcl_Panic("Kel_Alloc: unable to allocate %lu bytes", static_cast<unsigned long>(size));
    return p;
#elif TCL_MAJOR_VERSION >= 9
    return ckalloc(size); /* Tcl 9 takes a size_t */
#else
    if (size > UINT_MAX)
        Tcl_Panic("Kel_Alloc: unable to allocate %lu bytes", static_cast<unsigned long>(size));
    return ckalloc(static_cast<unsigned int>(size));
#endif
}

inline void *Kel_Realloc(void *ptr, size_t size) noexcept {
#ifdef KEL_USE_MALLOC
    void *p = std::realloc(ptr, size ? size : 1);
    if (p == nullptr)
        Tcl_Panic("Kel_Realloc: unable to allocate %lu bytes", static_cast<unsigned long>(size));
    return p;
#elif TCL_MAJOR_VERSION >= 9
    return ckrealloc(ptr, size);
#else
    if (size > UINT_MAX)
        Tcl_Panic("Kel_Realloc: unable to allocate %lu bytes", static_cast<unsigned long>(size));
    return ckrealloc(static_cast<char *>(ptr), static_cast<unsigned int>(size));
#endif
}

inline void Kel_Free(void *ptr) noexcept {
#ifdef KEL_USE_MALLOC
    std::free(ptr);
#else
    if (ptr != nullptr) ckfree(static_cast<char *>(ptr));
#endif
}

/* ---------------------------------------------------------------------
 * RAII helpers (stack only, never inside a record)
 * --------------------------------------------------------------------- */

/* The reference functions of a counted type, for Kel_Ref. Tcl objects
 * have theirs here; each kel record's header gives its own:
 *   template <> struct Kel_RefTraits<Kel_Tuple> {...};
 *   using Kel_TupleRef = Kel_Ref<Kel_Tuple>; */
template <class T>
struct Kel_RefTraits;

template <>
struct Kel_RefTraits<Tcl_Obj> {
    static void reference(Tcl_Obj *obj) noexcept { Tcl_IncrRefCount(obj); }
    static void unreference(Tcl_Obj *obj) noexcept { Tcl_DecrRefCount(obj); }
};

/* Holds one reference to a Tcl object or a kel record for the scope: the
 * one family of reference holders (Kel_ObjRef, Kel_TupleRef,
 * Kel_RelationRef). Shares, never duplicates; a copy holds one more. */
template <class T>
class Kel_Ref {
public:
    explicit Kel_Ref(T *p = nullptr) noexcept : p_(p) {
        if (p_) Kel_RefTraits<T>::reference(p_);
    }
    /* A holder of the reference the caller already has (taken over, not
     * added). */
    static Kel_Ref adopt(T *p) noexcept {
        Kel_Ref held;
        held.p_ = p;
        return held;
    }
    Kel_Ref(const Kel_Ref &o) noexcept : Kel_Ref(o.p_) {}
    Kel_Ref(Kel_Ref &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Kel_Ref &operator=(Kel_Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Kel_Ref() {
        if (p_) Kel_RefTraits<T>::unreference(p_);
    }
    T *get() const noexcept { return p_; }
    /* Holds p instead of the current one (released afterwards, so that
     * passing the held one itself is harmless). */
    void reset(T *p) noexcept {
        if (p) Kel_RefTraits<T>::reference(p);
        T *old = std::exchange(p_, p);
        if (old) Kel_RefTraits<T>::unreference(old);
    }

private:
    T *p_;
};

using Kel_ObjRef = Kel_Ref<Tcl_Obj>;

/* Runs F at scope exit unless dismissed. */
template <class F>
class Kel_OnExit {
    F f_;
    bool armed_ = true;

public:
    explicit Kel_OnExit(F f) noexcept : f_(std::move(f)) {}
    Kel_OnExit(const Kel_OnExit &) = delete;
    Kel_OnExit &operator=(const Kel_OnExit &) = delete;
    ~Kel_OnExit() {
        if (armed_) f_();
    }
    void dismiss() noexcept { armed_ = false; }
};

/* ---------------------------------------------------------------------
 * Hashing helpers
 * --------------------------------------------------------------------- */

/* splitmix64 finalizer: every input bit affects every output bit. */
inline uint64_t Kel_HashMix64(uint64_t h) noexcept {
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return h;
}

/* Fast, well-distributed 64-bit hash of a byte string (8 bytes per step,
 * each word multiplied in and the result mixed). Returns a value that
 * depends on every byte and on the length. */
uint64_t Kel_HashBytes(const void *data, size_t length) noexcept;

/* Tcl's own object types of the values kel judges, taken from values of
 * each kind (Tcl 9 no longer registers int, bignum and bytearray by name).
 * wideType is 8.6's "wideInt", or intType where there is none. Filled once,
 * on the first call (after the stubs are bound). */
struct Kel_TclTypes {
    const Tcl_ObjType *intType;       /* a machine integer */
    const Tcl_ObjType *wideType;      /* 8.6's wide integer, else intType */
    const Tcl_ObjType *bignumType;    /* an integer beyond 64 bits */
    const Tcl_ObjType *doubleType;    /* a double */
    const Tcl_ObjType *byteArrayType; /* a byte array */
    const Tcl_ObjType *stringType;    /* a Unicode string */
    const Tcl_ObjType *listType;      /* a list */
};
const Kel_TclTypes *Kel_TclTypesGet() noexcept;

/* Folds a 64-bit hash to the width of Tcl's hash tables. */
inline unsigned int Kel_HashFold(uint64_t h) noexcept {
    return static_cast<unsigned int>(h ^ (h >> 32));
}

/* ---------------------------------------------------------------------
 * Error vocabulary
 * --------------------------------------------------------------------- */

/* The vocabularies, each written once: X(CODE, ...) rows from which the
 * enumerations below and the word and message tables of kel_utils.cpp are
 * made, so that adding an entry is adding its row. */

/* Commands named in errorCode: X(CODE, word). */
#define KEL_COMMAND_WORDS(X) \
    X(UNKNOWN, "unknown command") \
    X(TUPLE, "tuple") \
    X(RELATION, "relation") \
    X(RELVAR, "relvar") \
    X(SETFROMANY, "setfromany") \
    X(UPDATEFROMOBJ, "updatefromobj")

/* Options (subcommand words) named in errorCode: X(CODE, word), the word in
 * lower case but for NONE. */
#define KEL_OPTION_WORDS(X) \
    X(NONE, "NONE") \
    X(APPLY, "apply") \
    X(ARRAY, "array") \
    X(ASSIGN, "assign") \
    X(ASSOCIATION, "association") \
    X(BODY, "body") \
    X(CARDINALITY, "cardinality") \
    X(COMPOSE, "compose") \
    X(CONSTRAINT, "constraint") \
    X(CORRELATION, "correlation") \
    X(CREATE, "create") \
    X(DEGREE, "degree") \
    X(DELETE, "delete") \
    X(DELETEONE, "deleteone") \
    X(DESTROY, "destroy") \
    X(DICT, "dict") \
    X(DIVIDE, "divide") \
    X(DUNION, "dunion") \
    X(ELIMINATE, "eliminate") \
    X(EMPTYOF, "emptyof") \
    X(EQUAL, "equal") \
    X(EVAL, "eval") \
    X(EXTEND, "extend") \
    X(EXTRACT, "extract") \
    X(FOREACH, "foreach") \
    X(FROMDICT, "fromdict") \
    X(FROMDICTS, "fromdicts") \
    X(FROMLIST, "fromlist") \
    X(GET, "get") \
    X(GROUP, "group") \
    X(HEADING, "heading") \
    X(IDENTIFIERS, "identifiers") \
    X(INSERT, "insert") \
    X(INTERSECT, "intersect") \
    X(INVERT, "invert") \
    X(IS, "is") \
    X(ISEMPTY, "isempty") \
    X(ISNOTEMPTY, "isnotempty") \
    X(ISSAMETYPE, "issametype") \
    X(JOIN, "join") \
    X(LIST, "list") \
    X(MINUS, "minus") \
    X(NAMES, "names") \
    X(PARTITION, "partition") \
    X(PROCEDURAL, "procedural") \
    X(PROJECT, "project") \
    X(RANK, "rank") \
    X(RELATION, "relation") \
    X(RENAME, "rename") \
    X(RESTRICT, "restrict") \
    X(RESTRICTONE, "restrictone") \
    X(RESTRICTWITH, "restrictwith") \
    X(SEMIJOIN, "semijoin") \
    X(SEMIMINUS, "semiminus") \
    X(SET, "set") \
    X(SUMMARIZE, "summarize") \
    X(SUMMARIZEBY, "summarizeby") \
    X(TABLE, "table") \
    X(TAG, "tag") \
    X(TCLOSE, "tclose") \
    X(TIMES, "times") \
    X(TRACE, "trace") \
    X(TUPLE, "tuple") \
    X(UINSERT, "uinsert") \
    X(UNGROUP, "ungroup") \
    X(UNION, "union") \
    X(UNSET, "unset") \
    X(UNWRAP, "unwrap") \
    X(UPDATE, "update") \
    X(UPDATEONE, "updateone") \
    X(UPDATEPER, "updateper") \
    X(WRAP, "wrap")

/* Error codes: X(NAME, message); NAME is the errorCode word. */
#define KEL_ERROR_CODES(X) \
    X(OK, "no error") \
    X(UNKNOWN_ATTR, "unknown attribute name") \
    X(DUPLICATE_ATTR, "duplicate attribute name") \
    X(HEADING_ERR, "bad heading format") \
    X(FORMAT_ERR, "bad value format") \
    X(BAD_VALUE, "bad value type for value") \
    X(BAD_TYPE, "unknown data type") \
    X(WRONG_NUM_ATTRS, "wrong number of attributes specified") \
    X(BAD_PAIRS_LIST, "bad list of pairs") \
    X(DUPLICATE_OPTION, "duplicate command option") \
    X(IDENTIFIER_FORMAT, "identifiers must have at least one attribute") \
    X(IDENTIFIER_SUBSET, "identifiers must not be subsets of other identifiers") \
    X(IDENTITY_CONSTRAINT, "tuple has duplicate values for an identifier") \
    X(DUP_ATTR_IN_ID, "duplicate attribute name in identifier attribute set") \
    X(DUPLICATE_TUPLE, "duplicate tuple") \
    X(HEADING_NOT_EQUAL, "headings not equal") \
    X(DEGREE_ONE, "relation must have degree of one") \
    X(DEGREE_TWO, "relation must have degree of two") \
    X(CARDINALITY_ONE, "relation must have cardinality of one") \
    X(BAD_TRIPLE_LIST, "bad list of triples") \
    X(NOT_AN_IDENTIFIER, "attributes do not constitute an identifier") \
    X(NOT_A_RELATION, "attribute must be of a Relation type") \
    X(NOT_A_TUPLE, "attribute must be of a Tuple type") \
    X(NOT_A_PROJECTION, "relation is not a projection of the summarized relation") \
    X(NOT_DISJOINT, "divisor heading must be disjoint from the dividend heading") \
    X(NOT_UNION, "mediator heading must be a union of the dividend and divisor headings") \
    X(TOO_MANY_ATTRS, "too many attributes specified") \
    X(TYPE_MISMATCH, "attributes must have the same type") \
    X(BAD_RANK_TYPE, "attribute is not a valid type for rank operation") \
    X(DUP_NAME, "duplicate relvar name") \
    X(UNKNOWN_NAME, "unknown relvar name") \
    X(REFATTR_MISMATCH, "mismatch between referential attributes") \
    X(DUP_CONSTRAINT, "duplicate constraint name") \
    X(UNKNOWN_CONSTRAINT, "unknown constraint name") \
    X(CONSTRAINTS_PRESENT, "relvar has constraints in place") \
    X(BAD_MULT, "referred to identifiers can not have non-singular multiplicities") \
    X(BAD_TRANS_OP, "operation is not allowed during \"eval\" command") \
    X(SUPER_NAME, "a super set relvar may not be named as one of its own sub sets") \
    X(INCOMPLETE_SPEC, "correlation spec is not available for a \"-complete\" correlation") \
    X(ONGOING_CMD, "recursively invoking a relvar command outside of a transaction") \
    X(ONGOING_MODIFICATION, "recursive attempt to modify a relvar already being changed") \
    X(CHANGE_CONFLICT, "tuple of the change set is not in the relvar") \
    X(CHANGE_IN_TRACE, "relvars may not be changed from a commit or rollback trace") \
    X(TOO_MANY_ELEMENTS, "too many elements") \
    X(INTERNAL_ERROR, "serious internal error")

/* Command codes: index into the command-name table. */
enum Kel_CmdCode : int {
#define KEL_X(code, word) KEL_CMD_##code,
    KEL_COMMAND_WORDS(KEL_X)
#undef KEL_X
        KEL_CMD_LAST_CMDCODE /* count, not a code */
};

/* Option codes: index into the option-name table (subcommand words). */
enum Kel_OptCode : int {
#define KEL_X(code, word) KEL_OPT_##code,
    KEL_OPTION_WORDS(KEL_X)
#undef KEL_X
        KEL_OPT_LAST_OPTCODE /* count, not a code */
};

/* Error codes: index into the error-name and error-message tables. */
enum Kel_ErrorCode : int {
#define KEL_X(name, message) KEL_ERR_##name,
    KEL_ERROR_CODES(KEL_X)
#undef KEL_X
        KEL_ERR_LAST_ERRORCODE /* count, not a code */
};

/* The error context of one command invocation (usually a handler's local).
 * msg (and attrObj) are live only between a SetError and the next Report. */
struct Kel_ErrorInfo {
    int cmd;           /* Kel_CmdCode of the command running */
    int opt;           /* Kel_OptCode of the subcommand running */
    int errorCode;     /* Kel_ErrorCode; 0 (KEL_ERR_OK) means no error set yet */
    int tupleIndex;    /* the tuple being read, counted from 1 (0: none); see Kel_ErrorAt */
    int tupleCount;    /* how many tuples are being read */
    Tcl_Obj *attrObj;  /* name of the attribute whose value was refused, or null */
    Tcl_Obj *whereObj; /* what errorInfo says of the place, or null */
    Tcl_DString msg;   /* text parameter; initialised by SetError, freed by Report */
};
static_assert(std::is_trivially_destructible_v<Kel_ErrorInfo>);

/* Sets cmd and opt, clears errorCode and the location; does not touch msg.
 * Null info: nothing. Call once before passing the record down. */
void Kel_ErrorInfoInit(Kel_ErrorInfo *info, Kel_CmdCode cmd, Kel_OptCode opt) noexcept;

/* Records code and a copy of text as the parameter, replacing any earlier
 * error of the record (its text and attribute are released first). Null
 * info: nothing. */
void Kel_ErrorInfoSetError(Kel_ErrorInfo *info, Kel_ErrorCode code, const char *text) noexcept;

/* The same with the string form of obj (borrowed, its string is only read). */
void Kel_ErrorInfoSetErrorObj(Kel_ErrorInfo *info, Kel_ErrorCode code, Tcl_Obj *obj) noexcept;

/* Names the attribute (name and type word, copied) whose value the error
 * set last is about: errorCode then carries the name before the parameter,
 * and errorInfo a line naming both. Call after the SetError; null info or
 * no error set: nothing. */
void Kel_ErrorInfoSetAttribute(Kel_ErrorInfo *info, const char *name, const char *type) noexcept;

/* Says, in errorInfo, where the error set last lies (a text such as
 * "missing attribute \"b\" of type int"), without changing errorCode.
 * Call after the SetError. Takes whereObj (a new object is freed when the
 * record does not keep it: null info or no error set). */
void Kel_ErrorInfoSetWhere(Kel_ErrorInfo *info, Tcl_Obj *whereObj) noexcept;

/* Appends text in double quotes to obj (unshared). */
void Kel_AppendQuoted(Tcl_Obj *obj, const char *text) noexcept;

/* Publishes the record: the interpreter result becomes
 * "<message>, \"<parameter>\"" and errorCode {KEL cmd opt CODE ?attribute?
 * parameter}; when the record names an attribute or a tuple position,
 * errorInfo gets a line "(attribute \"a\" of type int, tuple 12 of 3000)";
 * then releases msg. Null interp: only releases msg (discards the error).
 * Null info: nothing. An errorCode out of range panics. */
void Kel_ErrorInfoReport(Tcl_Interp *interp, Kel_ErrorInfo *info) noexcept;

/* Marks, for its scope, which of count tuples (index counted from 1) the
 * caller is reading, so that an error reported meanwhile names it; the
 * position the record had before comes back at scope exit (a nested
 * value's tuples are read inside an outer tuple). Stack only. */
class Kel_ErrorAt {
public:
    Kel_ErrorAt(Kel_ErrorInfo *info, int index, int count) noexcept
        : info_(info), index_(info ? info->tupleIndex : 0), count_(info ? info->tupleCount : 0) {
        if (info_ != nullptr) {
            info_->tupleIndex = index;
            info_->tupleCount = count;
        }
    }
    Kel_ErrorAt(const Kel_ErrorAt &) = delete;
    Kel_ErrorAt &operator=(const Kel_ErrorAt &) = delete;
    ~Kel_ErrorAt() {
        if (info_ != nullptr) {
            info_->tupleIndex = index_;
            info_->tupleCount = count_;
        }
    }

private:
    Kel_ErrorInfo *info_;
    int index_;
    int count_;
};

/* Gives a kel error that a command left without its place the command and
 * subcommand that ran: when errorCode is {KEL word opt ...} with word
 * "unknown command", "setfromany" or "updatefromobj", or opt "NONE" (a
 * value converted, or a helper reporting, where no command was known),
 * those two elements become cmdWord and optWord. Other codes are kept.
 * Called by each command procedure when its handler failed. */
void Kel_ErrorCodeOwn(Tcl_Interp *interp, const char *cmdWord, const char *optWord) noexcept;

/* Sets code and text (or obj's string) in info and reports it into interp
 * at once: the usual failure path of a handler. Null info reports through a
 * temporary record of command "unknown command", option "NONE". Returns
 * TCL_ERROR. */
int Kel_ErrorInfoSetAndReport(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_ErrorCode code,
                              const char *text) noexcept;
int Kel_ErrorInfoSetAndReportObj(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_ErrorCode code,
                                 Tcl_Obj *obj) noexcept;

/* Discards a set error without reporting it (Kel_ErrorInfoReport(nullptr, info)). */
void Kel_ErrorInfoDiscard(Kel_ErrorInfo *info) noexcept;

/* One-shot reports through a temporary record; null interp: nothing. */
void Kel_ReportError(Tcl_Interp *interp, Kel_CmdCode cmd, Kel_OptCode opt, Kel_ErrorCode code,
                     const char *text) noexcept;
void Kel_ReportErrorObj(Tcl_Interp *interp, Kel_CmdCode cmd, Kel_OptCode opt, Kel_ErrorCode code,
                        Tcl_Obj *obj) noexcept;

/* Reports "too many elements" with the count n as its parameter (a list
 * or table longer than kel's int counts; see Kel_CountFits) through a
 * temporary record of command "unknown command", option "NONE", which the
 * command procedure's Kel_ErrorCodeOwn names. Null interp: nothing.
 * Returns TCL_ERROR. */
int Kel_ReportTooManyElements(Tcl_Interp *interp, long long n) noexcept;

/* Tcl_ListObjGetElements with the count as an int: a list of more than
 * 2^31-1 elements (Tcl 9) is refused with Kel_ReportTooManyElements.
 * Returns TCL_OK, or TCL_ERROR with Tcl's list error or that one in interp
 * (null interp: none); elemv borrows listObj's list rep. */
[[nodiscard]] int Kel_ListObjGetElements(Tcl_Interp *interp, Tcl_Obj *listObj, int *countPtr,
                                         Tcl_Obj ***elemvPtr) noexcept;

/* Table words for the record's cmd and opt (static strings); null info gives "". */
const char *Kel_ErrorInfoCommandName(const Kel_ErrorInfo *info) noexcept;
const char *Kel_ErrorInfoOptionName(const Kel_ErrorInfo *info) noexcept;

/* Direct table access by code (static strings); a code out of range panics. */
const char *Kel_CmdCodeName(int cmd) noexcept;
const char *Kel_OptCodeName(int opt) noexcept;
const char *Kel_ErrorCodeName(int code) noexcept;
const char *Kel_ErrorCodeMessage(int code) noexcept;

/* ---------------------------------------------------------------------
 * List elements read in place
 *
 * Nested headings and values are lists inside lists. Tcl's own parse of a
 * list copies each element into a new object, so a text nested N levels
 * deep would be copied (and kept) once per level. Kel_ListElements reads a
 * list's elements as pieces of the text itself wherever the text is their
 * exact value (braced, quoted and plain elements without backslashes); an
 * element with backslashes outside braces is substituted by Tcl on its own
 * text, and a malformed list goes to Tcl's parse whole, so that its
 * message stays Tcl's own. The matching brace
 * of a braced element is found by counting, and once the counting has
 * covered the text a few times, through an index of the text's braces
 * built in one pass; so reading a whole nesting costs time linear in the
 * text.
 * --------------------------------------------------------------------- */

struct Kel_ListText; /* a string read in place, with its brace index */

/* One list element: an object, or (obj null) a piece of a string that an
 * enclosing Kel_ListElements reads in place and keeps alive. */
struct Kel_ListItem {
    Tcl_Obj *obj;       /* the element as an object, or null */
    const char *start;  /* a piece: its first byte */
    int length;         /* a piece: its length in bytes */
    Kel_ListText *text; /* a piece: the string it lies in */
};

inline Kel_ListItem Kel_ListItemOfObj(Tcl_Obj *obj) noexcept {
    return Kel_ListItem{obj, nullptr, 0, nullptr};
}

/* The elements of one list (stack only). Pieces of the elements stay valid
 * while this record and the string of the item split stay alive. */
class Kel_ListElements {
public:
    Kel_ListElements() noexcept = default;
    Kel_ListElements(const Kel_ListElements &) = delete;
    Kel_ListElements &operator=(const Kel_ListElements &) = delete;
    ~Kel_ListElements();

    /* Splits item (once per record). TCL_ERROR leaves Tcl's list message
     * in interp when it is not null. An object item is borrowed: it may
     * be given a list rep, as Tcl_ListObjGetElements would, and its string
     * must not change while the elements are read. */
    int split(Tcl_Interp *interp, const Kel_ListItem &item) noexcept;
    int size() const noexcept { return count_; }
    Kel_ListItem at(int i) const noexcept {
        return borrowed_ != nullptr ? Kel_ListItemOfObj(borrowed_[i]) : items_[i];
    }
    /* Element i as an object (borrowed; lives as long as this record). */
    Tcl_Obj *obj(int i) noexcept;
    /* The item split, as an object (borrowed, likewise). */
    Tcl_Obj *whole() noexcept;

private:
    int splitInPlace(const char *start, int length, Kel_ListText *text) noexcept;
    int splitByTcl(Tcl_Interp *interp) noexcept;
    void append(const Kel_ListItem &item, Tcl_Obj *held) noexcept;
    void release() noexcept;

    Kel_ListItem whole_{};
    Kel_ListItem *items_ = nullptr;
    Tcl_Obj **borrowed_ = nullptr; /* the elements of a list rep, when Tcl split the item */
    Tcl_Obj **made_ = nullptr;     /* per element: an object held here (one reference), or null */
    int count_ = 0;
    int capacity_ = 0;
    Kel_ListText *ownText_ = nullptr; /* the text of an object item read in place */
    Tcl_Obj *wholeObj_ = nullptr;     /* the item as an object when made here */
};

#endif /* KEL_UTILS_H */
