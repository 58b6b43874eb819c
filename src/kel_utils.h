/*
 * kel_utils.h -- Error vocabulary and reporting, the allocation switch,
 * stack-only RAII helpers, internal assertions, hashing helpers and the
 * reading of list elements in place, shared by every module of kel.
 */
#ifndef KEL_UTILS_H
#define KEL_UTILS_H

#include <tcl.h>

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
#define KEL_ASSERT(cond)        \
    ((cond)                     \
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

/* Holds one reference to a Tcl object for the scope; shares, never duplicates. */
class Kel_ObjRef {
public:
    explicit Kel_ObjRef(Tcl_Obj *obj = nullptr) noexcept : obj_(obj) {
        if (obj_) Tcl_IncrRefCount(obj_);
    }
    Kel_ObjRef(const Kel_ObjRef &o) noexcept : Kel_ObjRef(o.obj_) {}
    Kel_ObjRef(Kel_ObjRef &&o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
    Kel_ObjRef &operator=(Kel_ObjRef o) noexcept {
        std::swap(obj_, o.obj_);
        return *this;
    }
    ~Kel_ObjRef() {
        if (obj_) Tcl_DecrRefCount(obj_);
    }
    Tcl_Obj *get() const noexcept { return obj_; }

private:
    Tcl_Obj *obj_;
};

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

/* Folds a 64-bit hash to the width of Tcl's hash tables. */
inline unsigned int Kel_HashFold(uint64_t h) noexcept {
    return static_cast<unsigned int>(h ^ (h >> 32));
}

/* ---------------------------------------------------------------------
 * Error vocabulary
 * --------------------------------------------------------------------- */

/* Command codes: index into the command-name table. */
enum Kel_CmdCode : int {
    KEL_CMD_UNKNOWN = 0,   /* "unknown command": no command applies */
    KEL_CMD_TUPLE,         /* "tuple" */
    KEL_CMD_RELATION,      /* "relation" */
    KEL_CMD_RELVAR,        /* "relvar" */
    KEL_CMD_SETFROMANY,    /* "setfromany": converting a string to a value */
    KEL_CMD_UPDATEFROMOBJ, /* "updatefromobj" */
    KEL_CMD_LAST_CMDCODE   /* count, not a code */
};

/* Option codes: index into the option-name table (subcommand words). */
enum Kel_OptCode : int {
    KEL_OPT_NONE = 0,
    KEL_OPT_ARRAY,
    KEL_OPT_ASSIGN,
    KEL_OPT_ASSOCIATION,
    KEL_OPT_BODY,
    KEL_OPT_CARDINALITY,
    KEL_OPT_COMPOSE,
    KEL_OPT_CONSTRAINT,
    KEL_OPT_CORRELATION,
    KEL_OPT_CREATE,
    KEL_OPT_DEGREE,
    KEL_OPT_DELETE,
    KEL_OPT_DELETEONE,
    KEL_OPT_DESTROY,
    KEL_OPT_DICT,
    KEL_OPT_DIVIDE,
    KEL_OPT_DUNION,
    KEL_OPT_ELIMINATE,
    KEL_OPT_EMPTYOF,
    KEL_OPT_EQUAL,
    KEL_OPT_EVAL,
    KEL_OPT_EXTEND,
    KEL_OPT_EXTRACT,
    KEL_OPT_FOREACH,
    KEL_OPT_FROMDICT,
    KEL_OPT_FROMDICTS,
    KEL_OPT_FROMLIST,
    KEL_OPT_GET,
    KEL_OPT_GROUP,
    KEL_OPT_HEADING,
    KEL_OPT_IDENTIFIERS,
    KEL_OPT_INSERT,
    KEL_OPT_INTERSECT,
    KEL_OPT_IS,
    KEL_OPT_ISEMPTY,
    KEL_OPT_ISNOTEMPTY,
    KEL_OPT_ISSAMETYPE,
    KEL_OPT_JOIN,
    KEL_OPT_LIST,
    KEL_OPT_MINUS,
    KEL_OPT_NAMES,
    KEL_OPT_PARTITION,
    KEL_OPT_PROCEDURAL,
    KEL_OPT_PROJECT,
    KEL_OPT_RANK,
    KEL_OPT_RELATION,
    KEL_OPT_RENAME,
    KEL_OPT_RESTRICT,
    KEL_OPT_RESTRICTONE,
    KEL_OPT_RESTRICTWITH,
    KEL_OPT_SEMIJOIN,
    KEL_OPT_SEMIMINUS,
    KEL_OPT_SET,
    KEL_OPT_SUMMARIZE,
    KEL_OPT_SUMMARIZEBY,
    KEL_OPT_TABLE,
    KEL_OPT_TAG,
    KEL_OPT_TCLOSE,
    KEL_OPT_TIMES,
    KEL_OPT_TRACE,
    KEL_OPT_TUPLE,
    KEL_OPT_UINSERT,
    KEL_OPT_UNGROUP,
    KEL_OPT_UNION,
    KEL_OPT_UNSET,
    KEL_OPT_UNWRAP,
    KEL_OPT_UPDATE,
    KEL_OPT_UPDATEONE,
    KEL_OPT_UPDATEPER,
    KEL_OPT_WRAP,
    KEL_OPT_LAST_OPTCODE /* count (70), not a code */
};

/* Error codes: index into the error-name and error-message tables. */
enum Kel_ErrorCode : int {
    KEL_ERR_OK = 0,
    KEL_ERR_UNKNOWN_ATTR,
    KEL_ERR_DUPLICATE_ATTR,
    KEL_ERR_HEADING_ERR,
    KEL_ERR_FORMAT_ERR,
    KEL_ERR_BAD_VALUE,
    KEL_ERR_BAD_TYPE,
    KEL_ERR_BAD_KEYWORD,
    KEL_ERR_WRONG_NUM_ATTRS,
    KEL_ERR_BAD_PAIRS_LIST,
    KEL_ERR_DUPLICATE_OPTION,
    KEL_ERR_NO_IDENTIFIER,
    KEL_ERR_IDENTIFIER_FORMAT,
    KEL_ERR_IDENTIFIER_SUBSET,
    KEL_ERR_IDENTITY_CONSTRAINT,
    KEL_ERR_DUP_ATTR_IN_ID,
    KEL_ERR_DUPLICATE_TUPLE,
    KEL_ERR_HEADING_NOT_EQUAL,
    KEL_ERR_DEGREE_ONE,
    KEL_ERR_DEGREE_TWO,
    KEL_ERR_CARDINALITY_ONE,
    KEL_ERR_BAD_TRIPLE_LIST,
    KEL_ERR_NOT_AN_IDENTIFIER,
    KEL_ERR_NOT_A_RELATION,
    KEL_ERR_NOT_A_TUPLE,
    KEL_ERR_NOT_A_PROJECTION,
    KEL_ERR_NOT_DISJOINT,
    KEL_ERR_NOT_UNION,
    KEL_ERR_TOO_MANY_ATTRS,
    KEL_ERR_TYPE_MISMATCH,
    KEL_ERR_SINGLE_IDENTIFIER,
    KEL_ERR_SINGLE_ATTRIBUTE,
    KEL_ERR_WITHIN_NOT_SUBSET,
    KEL_ERR_BAD_RANK_TYPE,
    KEL_ERR_DUP_NAME,
    KEL_ERR_UNKNOWN_NAME,
    KEL_ERR_REFATTR_MISMATCH,
    KEL_ERR_DUP_CONSTRAINT,
    KEL_ERR_UNKNOWN_CONSTRAINT,
    KEL_ERR_CONSTRAINTS_PRESENT,
    KEL_ERR_BAD_MULT,
    KEL_ERR_BAD_TRANS_OP,
    KEL_ERR_SUPER_NAME,
    KEL_ERR_INCOMPLETE_SPEC,
    KEL_ERR_ONGOING_CMD,
    KEL_ERR_ONGOING_MODIFICATION,
    KEL_ERR_INTERNAL_ERROR,
    KEL_ERR_LAST_ERRORCODE /* count (47), not a code */
};

/* The error context of one command invocation (usually a handler's local).
 * msg is live only between a SetError and the next Report. */
struct Kel_ErrorInfo {
    int cmd;         /* Kel_CmdCode of the command running */
    int opt;         /* Kel_OptCode of the subcommand running */
    int errorCode;   /* Kel_ErrorCode; 0 (KEL_ERR_OK) means no error set yet */
    Tcl_DString msg; /* text parameter; initialised by SetError, freed by Report */
};
static_assert(std::is_trivially_destructible_v<Kel_ErrorInfo>);

/* Sets cmd and opt and clears errorCode; does not touch msg. Null info:
 * nothing. Call once before passing the record down. */
void Kel_ErrorInfoInit(Kel_ErrorInfo *info, Kel_CmdCode cmd, Kel_OptCode opt) noexcept;

/* Records code and a copy of text as the parameter, replacing any earlier
 * error of the record (its text is released first). Null info: nothing. */
void Kel_ErrorInfoSetError(Kel_ErrorInfo *info, Kel_ErrorCode code, const char *text) noexcept;

/* The same with the string form of obj (borrowed, its string is only read). */
void Kel_ErrorInfoSetErrorObj(Kel_ErrorInfo *info, Kel_ErrorCode code, Tcl_Obj *obj) noexcept;

/* Publishes the record: the interpreter result becomes
 * "<message>, \"<parameter>\"" and errorCode {KEL cmd opt CODE parameter};
 * then releases msg. Null interp: only releases msg (discards the error).
 * Null info: nothing. An errorCode out of range panics. */
void Kel_ErrorInfoReport(Tcl_Interp *interp, Kel_ErrorInfo *info) noexcept;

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

/* Tests set this to make every split go through Tcl's own list parse. */
extern bool kelListInPlaceOff;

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
